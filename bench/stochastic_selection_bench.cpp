// The stochastic subset searches at calibration sizes: one IRIV round (K (m + 1)
// cross-validations), a GA-PLS run of 10 generations of 20, and IRF over 20000 columns in
// windows of 10000 (its columns are built per model, never stored per interval). Their
// scikit-learn replays: bench/stochastic_selection_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "selection/ga_selection.hpp"
#include "selection/irf_selection.hpp"
#include "selection/iriv_selection.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

// Runs one selection over an n x p calibration (5 contiguous folds) per iteration.
template <class Select>
void run(benchmark::State& state, int32_t n_components, Select select) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 11);
  Context ctx;
  ValidationPlan plan;
  qmx::core::make_kfold_validation_plan(ctx, n, 5, plan);
  Config config;
  config.n_components = n_components;
  for (auto _ : state) {
    if (select(ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), plan) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
  }
}

// The first round over 60 features: 100 sub-models, each scored as drawn and with every
// feature flipped (6100 cross-validations).
void BM_IrivRound(benchmark::State& state) {
  run(state, 5, [](Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                   const ValidationPlan& plan) {
    qmx::core::IrivSelectionResult result;
    return qmx::core::select_by_iriv(ctx, config, X, Y, plan, 1, 1, result);
  });
}
BENCHMARK(BM_IrivRound)->ArgNames({"n", "p"})->Args({100, 60})->Unit(benchmark::kMillisecond);

// 10 generations of 20 subsets of 10 to 30 features: 200 cross-validations and one fit.
void BM_Ga(benchmark::State& state) {
  run(state, 10, [](Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                    const ValidationPlan& plan) {
    qmx::core::GaSelectionResult result;
    return qmx::core::select_by_ga(ctx, config, X, Y, plan, 10, 20, 10, 30, 0.2, 1, result);
  });
}
BENCHMARK(BM_Ga)->ArgNames({"n", "p"})->Args({100, 60})->Unit(benchmark::kMillisecond);

// Five IRF iterations over 10001 windows of 10000 columns, two to start.
void BM_IrfWide(benchmark::State& state) {
  run(state, 3, [](Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                   const ValidationPlan& plan) {
    qmx::core::IrfSelectionResult result;
    return qmx::core::select_by_irf(ctx, config, X, Y, plan, 5, 10000, 2, 3, 1, result);
  });
}
BENCHMARK(BM_IrfWide)->ArgNames({"n", "p"})->Args({50, 20000})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
