// SIMPLS and its sparse and domain-invariant relatives at NIR calibration sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "models/di_pls.hpp"
#include "models/fits.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::core::Config;
using qmx::core::ModelHolder;

// Smooth spectra: a few broad bands with random intensities plus noise; targets are
// linear in the band intensities.
struct Data {
  int64_t n, p, q;
  std::vector<double> X, Y;
};

Data make_spectra(int64_t n, int64_t p, int64_t q, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  constexpr int kBands = 6;
  Data d{n, p, q, std::vector<double>(static_cast<size_t>(n * p)), std::vector<double>(static_cast<size_t>(n * q))};
  std::vector<double> shapes(static_cast<size_t>(kBands * p));
  for (int b = 0; b < kBands; ++b) {
    const double centre = (0.1 + 0.15 * b) * static_cast<double>(p);
    const double width = 0.05 * static_cast<double>(p);
    for (int64_t j = 0; j < p; ++j) {
      const double z = (static_cast<double>(j) - centre) / width;
      shapes[b * p + j] = std::exp(-0.5 * z * z);
    }
  }
  std::vector<double> y_weights(static_cast<size_t>(kBands * q));
  for (double& v : y_weights) v = rng.next_double() - 0.5;
  for (int64_t i = 0; i < n; ++i) {
    double c[kBands];
    for (double& v : c) v = rng.next_double();
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.01 * (rng.next_double() - 0.5);
      for (int b = 0; b < kBands; ++b) s += c[b] * shapes[b * p + j];
      d.X[i * p + j] = s;
    }
    for (int64_t m = 0; m < q; ++m) {
      double s = 0.01 * (rng.next_double() - 0.5);
      for (int b = 0; b < kBands; ++b) s += c[b] * y_weights[b * q + m];
      d.Y[i * q + m] = s;
    }
  }
  return d;
}

qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Arguments: n, p, q, components.
void BM_Simpls(benchmark::State& state) {
  const Data d = make_spectra(state.range(0), state.range(1), state.range(2), 7);
  Config config;
  config.solver = QMX_SOLVER_SIMPLS;
  config.n_components = static_cast<int32_t>(state.range(3));
  for (auto _ : state) {
    ModelHolder model;
    if (qmx::core::fit_model(nullptr, config, view(d.X, d.n, d.p), view(d.Y, d.n, d.q), model) != QMX_STATUS_OK)
      state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

// Arguments: n, p, components, lambda in thousandths. One SIMPLS refit per component count.
void BM_SparseSimpls(benchmark::State& state) {
  const Data d = make_spectra(state.range(0), state.range(1), 1, 8);
  Config config;
  config.algorithm = QMX_ALGO_SPARSE_PLS;
  config.solver = QMX_SOLVER_SIMPLS;
  config.n_components = static_cast<int32_t>(state.range(2));
  config.sparsity_lambda = static_cast<double>(state.range(3)) / 1000.0;
  for (auto _ : state) {
    ModelHolder model;
    if (qmx::core::fit_model(nullptr, config, view(d.X, d.n, d.p), view(d.Y, d.n, 1), model) != QMX_STATUS_OK)
      state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

// Arguments: n, p, target rows, components. lambda > 0: one p x p eigen-decomposition
// per component.
void BM_DiPls(benchmark::State& state) {
  const Data source = make_spectra(state.range(0), state.range(1), 1, 9);
  const Data target = make_spectra(state.range(2), state.range(1), 1, 10);
  Config config;
  config.solver = QMX_SOLVER_SIMPLS;
  config.scale_x = 0;
  config.scale_y = 0;
  config.n_components = static_cast<int32_t>(state.range(3));
  config.di_lambda = 10.0;
  for (auto _ : state) {
    ModelHolder model;
    if (qmx::core::fit_di_pls(nullptr, config, view(source.X, source.n, source.p), view(source.Y, source.n, 1),
                              view(target.X, target.n, target.p), model) != QMX_STATUS_OK)
      state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

// With several targets the late components of these six-band spectra fit noise whose
// singular values crowd together, and the power iteration needs more than max_iter steps.
BENCHMARK(BM_Simpls)
    ->Args({500, 2000, 1, 20})
    ->Args({2000, 1000, 1, 20})
    ->Args({2000, 1000, 5, 10})
    ->Args({1000, 4000, 1, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseSimpls)->Args({500, 1000, 10, 500})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiPls)->Args({300, 200, 100, 5})->Unit(benchmark::kMillisecond);

}  // namespace
