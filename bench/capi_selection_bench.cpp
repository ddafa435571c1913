// The selection wrappers' own cost beside the selection they run: CARS at NIR calibration
// size (10 components, 5 folds, down to 10 features) bare and through the exported
// function, and the packing of a CARS record of that size alone (moves, shape checks, the
// count series and the echoes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "bench_spectra.hpp"
#include "capi/selection_wrappers.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/feature_selection.h"

namespace {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

struct Setup {
  bench::Spectra d;
  qmx_matrix_view_t X, Y;
  ValidationPlan plan;
  Config config;
  int iterations;
  explicit Setup(const benchmark::State& state)
      : d(bench::make_spectra(state.range(0), state.range(1), 1, 50)),
        X(bench::view(d.X, d.n, d.p)),
        Y(bench::view(d.Y, d.n, 1)),
        iterations(static_cast<int>(state.range(2))) {
    Context ctx;
    qmx::core::make_kfold_validation_plan(ctx, d.n, 5, plan);
    config.n_components = 10;
  }
};

// Arguments: n, p, iterations.
void BM_CarsAlgorithm(benchmark::State& state) {
  Setup s(state);
  for (auto _ : state) {
    Context ctx;
    qmx::core::CarsSelectionResult out;
    if (qmx::core::select_by_cars(ctx, s.config, s.X, s.Y, s.plan, s.iterations, 10, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(out.selected_indices.data());
  }
}

void BM_CarsWrapper(benchmark::State& state) {
  Setup s(state);
  for (auto _ : state) {
    Context ctx;
    qmx_method_result_s* out = nullptr;
    if (qmx_feature_selection_cars_select(&ctx, &s.config, &s.X, &s.Y, &s.plan, s.iterations, 10, &out) !=
        QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    qmx_method_result_destroy(out);
  }
}

// The packing alone, on a copy of one finished record per iteration (the copy untimed).
void BM_CarsPacking(benchmark::State& state) {
  Setup s(state);
  Context ctx;
  qmx::core::CarsSelectionResult done;
  if (qmx::core::select_by_cars(ctx, s.config, s.X, s.Y, s.plan, s.iterations, 10, done) != QMX_STATUS_OK) {
    state.SkipWithError(ctx.error);
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    qmx::core::CarsSelectionResult record = done;
    state.ResumeTiming();
    qmx::capi::MethodResult r;
    qmx::capi::pack_selection(r, record);
    benchmark::DoNotOptimize(r.double_matrices.size());
  }
}

BENCHMARK(BM_CarsAlgorithm)->ArgNames({"n", "p", "N"})->Args({200, 1000, 50})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarsWrapper)->ArgNames({"n", "p", "N"})->Args({200, 1000, 50})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarsPacking)->ArgNames({"n", "p", "N"})->Args({200, 1000, 50})->Unit(benchmark::kMicrosecond);

}  // namespace
