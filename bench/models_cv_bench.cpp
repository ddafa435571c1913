// Cross-validation of PLS models at NIR calibration sizes: 10-fold component-count
// selection (20 components) and a single cross-validated regression.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/cross_validation.hpp"
#include "models/model_selection.hpp"
#include "bench_spectra.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

using bench::make_spectra;
using bench::view;
using Data = bench::Spectra;

// Callers build the plan before their timing loop, so assigning folds is not measured. For 500
// rows and k = 10, each fold holds out 50 rows and trains on 450.
ValidationPlan kfold_plan(int64_t n, int32_t k) {
  Context ctx;
  ValidationPlan plan;
  qmx::core::make_kfold_validation_plan(ctx, n, k, plan);
  return plan;
}

// Every count 1 .. 20 of PLS1 scored by 10-fold cross-validation.
void BM_ComponentCountCv(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  // Benchmark arguments are plain integers, so the solver enum travels as one and is cast back
  // here.
  const auto solver = static_cast<qmx_solver_t>(state.range(2));
  const Data d = make_spectra(n, p, 1, 7);
  const ValidationPlan plan = kfold_plan(n, 10);
  Config config;
  config.solver = solver;
  Context ctx;
  for (auto _ : state) {
    // Declared inside the loop so that no iteration starts with the previous one's results. Its
    // construction and destruction are therefore timed too.
    qmx::core::ComponentCvResult result;
    if (qmx::core::cross_validate_component_prefixes(ctx, config, view(d.X, d.n, d.p), view(d.Y, d.n, 1), plan, 20, result) !=
        QMX_STATUS_OK) {
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(result.best_n_components);
  }
}
// Pairs a wide shape (500 x 2000) and a tall one (2000 x 1000) with both solvers, giving four
// runs.
BENCHMARK(BM_ComponentCountCv)
    ->ArgNames({"n", "p", "solver"})
    ->Args({500, 2000, QMX_SOLVER_NIPALS})
    ->Args({500, 2000, QMX_SOLVER_SIMPLS})
    ->Args({2000, 1000, QMX_SOLVER_NIPALS})
    ->Args({2000, 1000, QMX_SOLVER_SIMPLS})
    ->Unit(benchmark::kMillisecond);

// One 10-component model per fold, the scoring service other methods call repeatedly.
void BM_CrossValidateRegression(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const Data d = make_spectra(n, p, 1, 11);
  const ValidationPlan plan = kfold_plan(n, 10);
  Config config;
  // Fixes one component count, so each iteration scores a single setting over the ten folds,
  // unlike the sweep above.
  config.n_components = 10;
  Context ctx;
  for (auto _ : state) {
    qmx::core::CrossValidationResult result;
    if (qmx::core::cross_validate_regression(ctx, config, view(d.X, d.n, d.p), view(d.Y, d.n, 1), plan, result) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(result.metrics.rmse);
  }
}
// Both shapes have more columns than rows. With ten folds they train on 180 and 450 rows at a
// time.
BENCHMARK(BM_CrossValidateRegression)
    ->ArgNames({"n", "p"})
    ->Args({200, 700})
    ->Args({500, 2000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
