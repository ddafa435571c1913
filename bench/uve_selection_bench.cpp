// UVE at calibration sizes: the R-exact path (a leave-one-out component choice per
// resample; bench/uve_r_exact_peer.R times R's procedure on the same sizes) and the
// standard path (one fit per fold on the noise-augmented matrix).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "selection/uve_selection.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

// Monte-Carlo folds: each trains on n - test rows.
ValidationPlan monte_carlo_plan(int64_t n, int64_t test, int32_t folds) {
  Context ctx;
  ValidationPlan plan;
  qmx::core::make_monte_carlo_validation_plan(ctx, n, test, folds, 5, plan);
  return plan;
}

void run_uve(benchmark::State& state, const Config& config, int64_t n, int64_t p, int32_t folds, int noise_features) {
  const bench::Spectra d = bench::make_spectra(n, p, 1, 3);
  const ValidationPlan plan = monte_carlo_plan(n, n / 5, folds);
  Context ctx;
  for (auto _ : state) {
    qmx::core::UveSelectionResult out;
    if (qmx::core::select_by_uve(ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), plan, noise_features,
                                 42, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(out.selected_indices.data());
  }
}

// R = 50 resamples of m = 64 of 80 rows, 100 features (200 with the noise), K = 10.
void BM_UveRExact(benchmark::State& state) {
  Config config;
  config.rng_kind = 2;
  config.n_components = static_cast<int32_t>(state.range(3));
  run_uve(state, config, state.range(1), state.range(2), static_cast<int32_t>(state.range(0)), 1);
}
BENCHMARK(BM_UveRExact)->ArgNames({"R", "n", "p", "K"})->Args({50, 80, 100, 10})->Unit(benchmark::kMillisecond);

// 20 Monte-Carlo folds over 200 x 700 spectra with 700 noise columns, 10 components.
void BM_UveStandard(benchmark::State& state) {
  Config config;
  config.n_components = 10;
  run_uve(state, config, state.range(1), state.range(2), static_cast<int32_t>(state.range(0)),
          static_cast<int>(state.range(2)));
}
BENCHMARK(BM_UveStandard)->ArgNames({"folds", "n", "p"})->Args({20, 200, 700})->Unit(benchmark::kMillisecond);

}  // namespace
