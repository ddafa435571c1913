// The singular-pair PLS fits, PCR, canonical PLS, PLS-SVD and OPLS beside NIPALS, at NIR
// calibration sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/fits.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::core::Config;
using qmx::core::ModelHolder;

// Smooth spectra: a few broad bands with random intensities plus noise; targets are
// linear in the band intensities plus their own noise.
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
void fit_bench(benchmark::State& state, qmx_algorithm_t algorithm, qmx_solver_t solver, qmx_deflation_t deflation) {
  const Data d = make_spectra(state.range(0), state.range(1), state.range(2), 7);
  Config config;
  config.algorithm = algorithm;
  config.solver = solver;
  config.deflation = deflation;
  config.n_components = static_cast<int32_t>(state.range(3));
  qmx::core::Context ctx;
  ctx.seed = 42;
  for (auto _ : state) {
    ModelHolder model;
    const qmx_status_t s = qmx::core::fit_model(&ctx, config, view(d.X, d.n, d.p), view(d.Y, d.n, d.q), model);
    if (s != QMX_STATUS_OK) state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(model);
  }
}

void BM_Nipals(benchmark::State& s) {
  fit_bench(s, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION);
}
void BM_SvdPls(benchmark::State& s) { fit_bench(s, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION); }
void BM_PowerPls(benchmark::State& s) {
  fit_bench(s, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_POWER, QMX_DEFLATION_REGRESSION);
}
void BM_RandomizedSvdPls(benchmark::State& s) {
  fit_bench(s, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_RANDOMIZED_SVD, QMX_DEFLATION_REGRESSION);
}
// One thin one-sided Jacobi SVD of the whole X dominates.
void BM_Pcr(benchmark::State& s) { fit_bench(s, QMX_ALGO_PCR, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION); }
void BM_CanonicalNipals(benchmark::State& s) {
  fit_bench(s, QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_NIPALS, QMX_DEFLATION_CANONICAL);
}
void BM_CanonicalSvd(benchmark::State& s) {
  fit_bench(s, QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL);
}
void BM_PlsSvd(benchmark::State& s) { fit_bench(s, QMX_ALGO_PLS_SVD, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL); }
// The p x p filter makes each orthogonal component O(p^2) on top of the passes over X.
void BM_Opls(benchmark::State& s) { fit_bench(s, QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL); }

void regression_sizes(benchmark::internal::Benchmark* b) {
  b->Args({500, 2000, 1, 20})->Args({2000, 1000, 1, 20})->Args({2000, 1000, 5, 20})->Unit(benchmark::kMillisecond);
}
// Canonical PLS and PLS-SVD need at least as many targets as components.
void two_block_sizes(benchmark::internal::Benchmark* b) {
  b->Args({500, 2000, 25, 20})->Args({2000, 1000, 25, 20})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Nipals)->Apply(regression_sizes);
BENCHMARK(BM_SvdPls)->Apply(regression_sizes);
BENCHMARK(BM_PowerPls)->Apply(regression_sizes);
BENCHMARK(BM_RandomizedSvdPls)->Apply(regression_sizes);
BENCHMARK(BM_Pcr)->Args({500, 2000, 1, 20})->Args({2000, 1000, 1, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Opls)->Args({500, 2000, 1, 20})->Args({2000, 1000, 1, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalNipals)->Apply(two_block_sizes);
BENCHMARK(BM_CanonicalSvd)->Apply(two_block_sizes);
BENCHMARK(BM_PlsSvd)->Apply(two_block_sizes);

}  // namespace
