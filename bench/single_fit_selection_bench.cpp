// The selections built on one fit over all features: SPA on a wide calibration (one fit,
// then 20 projection steps over 2000 columns), T2-PLS over 10 significance levels (one fit,
// ten cross-validated subsets) and the randomization test with 200 permutations (201
// fits). Their NumPy and scikit-learn rewrites: bench/single_fit_selection_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "selection/randomization_selection.hpp"
#include "selection/spa_selection.hpp"
#include "selection/t2_selection.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;

Config components(int32_t k) {
  Config config;
  config.n_components = k;
  return config;
}

// Runs one selection over an n x p calibration per iteration; `select` returns the status.
template <class Select>
void run(benchmark::State& state, uint64_t seed, Select select) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, seed);
  Context ctx;
  for (auto _ : state) {
    if (select(ctx, bench::view(d.X, n, p), bench::view(d.Y, n, 1)) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
  }
}

// 10 components; top_k 1 is the fit and the copy alone.
void BM_Spa(benchmark::State& state) {
  const auto top_k = static_cast<int>(state.range(2));
  run(state, 31, [top_k](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
    qmx::core::SpaSelectionResult result;
    return qmx::core::select_by_spa(ctx, components(10), X, Y, top_k, result);
  });
}
BENCHMARK(BM_Spa)
    ->ArgNames({"n", "p", "top_k"})
    ->Args({200, 2000, 1})
    ->Args({200, 2000, 20})
    ->Unit(benchmark::kMillisecond);

// 10 components, ten alphas from 0.001 to 0.5, at least 10 features, 5 contiguous folds.
void BM_T2(benchmark::State& state) {
  Context plan_ctx;
  qmx::core::ValidationPlan plan;
  qmx::core::make_kfold_validation_plan(plan_ctx, state.range(0), 5, plan);
  const std::vector<double> alphas = {0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5};
  run(state, 32, [&](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
    qmx::core::T2SelectionResult result;
    return qmx::core::select_by_t2(ctx, components(10), X, Y, plan, alphas, 10, result);
  });
}
BENCHMARK(BM_T2)->ArgNames({"n", "p"})->Args({200, 500})->Unit(benchmark::kMillisecond);

// 5 components, 200 permutations.
void BM_Randomization(benchmark::State& state) {
  run(state, 33, [](Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
    qmx::core::RandomizationSelectionResult result;
    return qmx::core::select_by_randomization_test(ctx, components(5), X, Y, 200, 7, 0.05, result);
  });
}
BENCHMARK(BM_Randomization)->ArgNames({"n", "p"})->Args({100, 500})->Unit(benchmark::kMillisecond);

}  // namespace
