// The singular-pair PLS fits, PCR, canonical PLS, PLS-SVD and OPLS beside NIPALS, at NIR
// calibration sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/fits.hpp"
#include "bench_spectra.hpp"

namespace {

using qmx::core::Config;
using qmx::core::ModelHolder;

using bench::make_spectra;
using bench::view;
using Data = bench::Spectra;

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
