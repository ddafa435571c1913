// Calibration transfer at NIR sizes: DS fit (one factorisation of the 1001 x 1001 normal
// equations shared by every output column) and piecewise DS fit and transform.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "virazo.h"

namespace {

// Smooth spectra with per-sample offset and scale, and a slightly shifted target instrument.
std::vector<double> spectra(int64_t rows, int64_t cols, double shift, uint64_t seed) {
  // Row-major storage: column j of row i is at i * cols + j, the layout that view() describes.
  std::vector<double> x(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    // A linear congruential step in wrapping 64-bit arithmetic. The state advances once per row
    // for a and once per column for the noise, so equal seeds and sizes give the same a and the
    // same noise whatever the shift.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits scaled by 2^-53 give a value in [0, 1). The one draw sets both the offset,
    // 0.1 to 0.4, and the band scale, 0.8 to 1.8, so the two rise together across rows.
    const double a = static_cast<double>(seed >> 11) * 0x1.0p-53;
    for (int64_t j = 0; j < cols; ++j) {
      // A positive shift moves the bands to lower columns: with 1000 columns the band at t = 0.3
      // peaks at column 300 for shift 0 and at 298.5 for shift 1.5.
      const double t = (static_cast<double>(j) + shift) / static_cast<double>(cols);
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Centred on zero, between -0.0005 and 0.0005.
      const double noise = (static_cast<double>(seed >> 11) * 0x1.0p-53 - 0.5) * 1e-3;
      x[static_cast<size_t>(i * cols + j)] =
          0.1 + 0.3 * a +
          (0.8 + a) * (std::exp(-(t - 0.3) * (t - 0.3) / 0.01) + 0.5 * std::exp(-(t - 0.7) * (t - 0.7) / 0.004)) +
          noise;
    }
  }
  return x;
}

// Borrows the vector's storage without copying, so the vector must outlive the view and must not
// be resized while it is in use. Rows are cols values apart and columns 1 apart.
qmx_matrix_view_t view(std::vector<double>& m, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{m.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

void BM_DirectStandardizationFit(benchmark::State& state) {
  const int64_t rows = state.range(0), cols = state.range(1);
  // Both sets use seed 1, so row i of T is the same sample as row i of X with its bands displaced
  // by 1.5 columns.
  std::vector<double> X = spectra(rows, cols, 0.0, 1), T = spectra(rows, cols, 1.5, 1);
  qmx_pp_direct_standardization_handle_t* h = nullptr;
  qmx_domain_adaptation_direct_standardization_create(&h, 1, 1e-3);
  for (auto _ : state) {
    // The one handle is refitted in every iteration, which leaves its creation and destruction out
    // of the timing.
    benchmark::DoNotOptimize(
        qmx_domain_adaptation_direct_standardization_fit(h, view(X, rows, cols), view(T, rows, cols)));
  }
  qmx_domain_adaptation_direct_standardization_destroy(h);
}
BENCHMARK(BM_DirectStandardizationFit)->Args({200, 1000})->Unit(benchmark::kMillisecond);

void BM_PiecewiseDirectStandardizationFit(benchmark::State& state) {
  const int64_t rows = state.range(0), cols = state.range(1);
  // Paired samples as in the direct standardization benchmark, from another seed and with 500 rows
  // instead of 200.
  std::vector<double> X = spectra(rows, cols, 0.0, 2), T = spectra(rows, cols, 1.5, 2);
  qmx_pp_piecewise_direct_standardization_handle_t* h = nullptr;
  qmx_domain_adaptation_piecewise_direct_standardization_create(&h, 5, 1, 1e-6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qmx_domain_adaptation_piecewise_direct_standardization_fit(h, view(X, rows, cols), view(T, rows, cols)));
  }
  qmx_domain_adaptation_piecewise_direct_standardization_destroy(h);
}
BENCHMARK(BM_PiecewiseDirectStandardizationFit)->Args({500, 1000})->Unit(benchmark::kMillisecond);

void BM_PiecewiseDirectStandardizationTransform(benchmark::State& state) {
  const int64_t rows = state.range(0), cols = state.range(1);
  // X is initialised before out in this declaration, so X.size() is already 500 * 1000 values when
  // out is sized.
  std::vector<double> X = spectra(rows, cols, 0.0, 3), T = spectra(rows, cols, 1.5, 3), out(X.size());
  qmx_pp_piecewise_direct_standardization_handle_t* h = nullptr;
  qmx_domain_adaptation_piecewise_direct_standardization_create(&h, 5, 1, 1e-6);
  // Fitted once before the loop, so the timing covers the transform alone. The transform reads X
  // and writes to out, leaving the input the same for every iteration.
  qmx_domain_adaptation_piecewise_direct_standardization_fit(h, view(X, rows, cols), view(T, rows, cols));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_domain_adaptation_piecewise_direct_standardization_transform(h, view(X, rows, cols),
                                                                                              view(out, rows, cols)));
  }
  qmx_domain_adaptation_piecewise_direct_standardization_destroy(h);
}
BENCHMARK(BM_PiecewiseDirectStandardizationTransform)->Args({500, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
