// Dense decompositions at NIR sizes: the compact SVD (tall and wide), the symmetric
// eigen-decomposition, the truncated routes and the PCA fit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "numerics/eigen.hpp"
#include "numerics/pca.hpp"
#include "numerics/svd.hpp"
#include "numerics/truncated_svd.hpp"
#include "rng/splitmix64.hpp"

namespace {

// Smooth low-rank "spectra" plus noise, like absorbance rows over a wavelength axis.
std::vector<double> spectra(int64_t rows, int64_t cols) {
  // The fixed seed makes each size reproducible. A row draws its three coefficients first and then
  // one noise value per column, so reordering the loops or draws changes the matrix.
  qmx::rng::SplitMix64 rng(42);
  std::vector<double> x(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    const double a = rng.next_double(), b = rng.next_double(), c = rng.next_double();
    for (int64_t j = 0; j < cols; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(cols);
      // Without noise every row mixes the same three curves, so the rank is at most 3. The noise
      // term, within 0.005 either way for draws in [0, 1), fills the remaining directions, and a
      // 10-component fit has to resolve some of them.
      x[static_cast<size_t>(i * cols + j)] =
          a * (1.0 - t) + b * t * t + c * (t - 0.5) * (t - 0.5) * (t - 0.5) + 0.01 * (rng.next_double() - 0.5);
    }
  }
  return x;
}

void BM_SvdCompact(benchmark::State& state) {
  // The compact form keeps k = min(m, n) triplets: 500 x 1000 gives u of 500 x 500 and vt of 500 x
  // 1000.
  const int64_t m = state.range(0), n = state.range(1), k = std::min(m, n);
  const std::vector<double> x = spectra(m, n);
  std::vector<double> a(x.size()), u(static_cast<size_t>(m * k)), s(static_cast<size_t>(k)),
      vt(static_cast<size_t>(k * n));
  for (auto _ : state) {
    // The routine takes a mutable matrix, so every pass restarts from the untouched x. The sizes
    // match, so this timed copy allocates nothing.
    a = x;
    benchmark::DoNotOptimize(qmx_svd_compact(a.data(), m, n, u.data(), s.data(), vt.data()));
  }
}
BENCHMARK(BM_SvdCompact)->Args({500, 1000})->Args({1000, 200})->Args({200, 2000})->Unit(benchmark::kMillisecond);

void BM_SymmetricEigh(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> x = spectra(n, n);
  std::vector<double> a(static_cast<size_t>(n * n));
  // Adding the transpose makes the matrix exactly symmetric, as the eigen-solver requires; x alone
  // is not.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) a[i * n + j] = x[i * n + j] + x[j * n + i];
  std::vector<double> d(static_cast<size_t>(n)), z(a.size());
  for (auto _ : state) benchmark::DoNotOptimize(qmx_symmetric_eigh(a.data(), n, d.data(), z.data()));
}
BENCHMARK(BM_SymmetricEigh)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);

// The route is a template argument, so one body times any function with this signature and each
// instantiation registers under its own name.
template <qmx_status_t (*Route)(const double*, int64_t, int64_t, int64_t, double*, double*, double*) noexcept>
void BM_Truncated(benchmark::State& state) {
  const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
  const std::vector<double> x = spectra(m, n);
  // Only k triplets are stored: 200 x 2000 with k = 10 needs 2000, 10 and 20000 values.
  std::vector<double> u(static_cast<size_t>(m * k)), s(static_cast<size_t>(k)), vt(static_cast<size_t>(k * n));
  for (auto _ : state) benchmark::DoNotOptimize(Route(x.data(), m, n, k, u.data(), s.data(), vt.data()));
}
BENCHMARK(BM_Truncated<qmx_svd_truncated_dual_wide>)->Args({200, 2000, 10})->Unit(benchmark::kMillisecond);
// The mirrored shape of the wide case, so both routes read 400,000 values.
BENCHMARK(BM_Truncated<qmx_svd_truncated_tall_gram>)->Args({2000, 200, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Truncated<qmx_svd_truncated_randomized>)->Args({500, 1000, 10})->Unit(benchmark::kMillisecond);

void BM_PcaFit(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1), k = state.range(2);
  const std::vector<double> x = spectra(n, p);
  for (auto _ : state) {
    // Each pass starts from a zeroed struct and frees the fit before the next one; without the
    // free, memory would grow with the iteration count. Both steps are part of the measured time.
    qmx_pca_fit_t fit{};
    benchmark::DoNotOptimize(qmx_pca_fit(x.data(), n, p, k, 1, &fit));
    qmx_pca_fit_free(&fit);
  }
}
BENCHMARK(BM_PcaFit)
    ->Args({500, 1000, 10})   // randomized route
    ->Args({200, 1000, 10})   // wide Gram route
    ->Args({1000, 50, 10})    // tall Gram route
    ->Args({100, 1000, 0})    // every component: compact SVD
    ->Unit(benchmark::kMillisecond);

}  // namespace
