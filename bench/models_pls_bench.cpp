// PLS fits and prediction at NIR calibration sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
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
void fit_bench(benchmark::State& state, qmx_solver_t solver) {
  const Data d = make_spectra(state.range(0), state.range(1), state.range(2), 7);
  Config config;
  config.solver = solver;
  config.n_components = static_cast<int32_t>(state.range(3));
  for (auto _ : state) {
    ModelHolder model;
    const qmx_status_t s = qmx::core::fit_model(nullptr, config, view(d.X, d.n, d.p), view(d.Y, d.n, d.q), model);
    if (s != QMX_STATUS_OK) state.SkipWithError("fit failed");
    benchmark::DoNotOptimize(model);
  }
}

void BM_Nipals(benchmark::State& state) { fit_bench(state, QMX_SOLVER_NIPALS); }
void BM_OrthogonalScores(benchmark::State& state) { fit_bench(state, QMX_SOLVER_ORTHOGONAL_SCORES); }
void BM_Kernel(benchmark::State& state) { fit_bench(state, QMX_SOLVER_KERNEL_ALGORITHM); }

void BM_Predict(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const Data train = make_spectra(200, p, 1, 8);
  const Data test = make_spectra(n, p, 1, 9);
  Config config;
  config.n_components = 10;
  ModelHolder model;
  if (qmx::core::fit_model(nullptr, config, view(train.X, train.n, p), view(train.Y, train.n, 1), model) !=
      QMX_STATUS_OK) {
    state.SkipWithError("fit failed");
    return;
  }
  std::vector<double> out(static_cast<size_t>(n));
  for (auto _ : state) {
    qmx::core::predict_into(nullptr, *model, view(test.X, n, p), view(out, n, 1));
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_Nipals)
    ->Args({500, 2000, 1, 20})
    ->Args({2000, 1000, 1, 20})
    ->Args({2000, 1000, 5, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrthogonalScores)
    ->Args({500, 2000, 1, 20})
    ->Args({2000, 1000, 1, 20})
    ->Args({2000, 1000, 5, 20})
    ->Unit(benchmark::kMillisecond);
// G = X X^T is rebuilt at every component: n^2 p work each.
BENCHMARK(BM_Kernel)->Args({500, 2000, 1, 20})->Args({2000, 1000, 1, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Predict)->Args({10000, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
