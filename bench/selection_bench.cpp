// Variable selection at NIR calibration sizes: one cross-validated subset score (the unit
// every selection method repeats), a CARS run, a SCARS run, BVE and biPLS runs (their
// scikit-learn replays: bench/interval_selection_peer.py), the checked column copy, and
// VIP ranking of a fitted model.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/fits.hpp"
#include "selection/bipls_selection.hpp"
#include "selection/bve_selection.hpp"
#include "selection/cars_selection.hpp"
#include "selection/scars_selection.hpp"
#include "selection/selection_frame.hpp"
#include "selection/variable_selection.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

ValidationPlan kfold_plan(int64_t n, int32_t k) {
  Context ctx;
  ValidationPlan plan;
  qmx::core::make_kfold_validation_plan(ctx, n, k, plan);
  return plan;
}

Config components(int32_t k) {
  Config config;
  config.n_components = k;
  return config;
}

// All p columns of an n x p calibration scored by 5-fold cross-validation, 10 components.
void BM_SubsetScore(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 5);
  const ValidationPlan plan = kfold_plan(n, 5);
  const Config config = components(10);
  std::vector<int64_t> subset(static_cast<size_t>(p));
  std::iota(subset.begin(), subset.end(), int64_t{0});
  Context ctx;
  for (auto _ : state) {
    double rmse = 0.0;
    if (qmx::core::selection::subset_rmse(ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), plan, subset,
                                          "CARS", rmse) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(rmse);
  }
}
BENCHMARK(BM_SubsetScore)->ArgNames({"n", "p"})->Args({200, 700})->Unit(benchmark::kMillisecond);

// Runs a selection over an n x p calibration (10 components, 5 folds, down to 10
// features) once per benchmark iteration; `select` returns the status.
template <class Select>
void run_selection(benchmark::State& state, Select select) {
  const int64_t n = state.range(0), p = state.range(1);
  const auto iterations = static_cast<int>(state.range(2));
  const bench::Spectra d = bench::make_spectra(n, p, 1, 6);
  const ValidationPlan plan = kfold_plan(n, 5);
  const Config config = components(10);
  Context ctx;
  for (auto _ : state) {
    if (select(ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), plan, iterations) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
  }
}

void BM_Cars(benchmark::State& state) {
  run_selection(state, [](Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int iterations) {
    qmx::core::CarsSelectionResult result;
    return qmx::core::select_by_cars(ctx, config, X, Y, plan, iterations, 10, result);
  });
}
BENCHMARK(BM_Cars)->ArgNames({"n", "p", "N"})->Args({200, 700, 50})->Unit(benchmark::kMillisecond);

// SCARS fitting on 80 % of the rows per iteration.
void BM_Scars(benchmark::State& state) {
  run_selection(state, [](Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int iterations) {
    qmx::core::ScarsSelectionResult result;
    return qmx::core::select_by_scars(ctx, config, X, Y, plan, iterations, 10, 0.8, 42, result);
  });
}
BENCHMARK(BM_Scars)->ArgNames({"n", "p", "N"})->Args({200, 700, 50})->Unit(benchmark::kMillisecond);

// BVE from 60 columns, N steps: one cross-validation per remaining column and step (555).
void BM_Bve(benchmark::State& state) {
  run_selection(state, [](Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int n_steps) {
    qmx::core::BveSelectionResult result;
    return qmx::core::select_by_bve(ctx, config, X, Y, plan, n_steps, 10, result);
  });
}
BENCHMARK(BM_Bve)->ArgNames({"n", "p", "N"})->Args({200, 60, 10})->Unit(benchmark::kMillisecond);

// biPLS over K = p / w intervals down to one: about K^2 / 2 cross-validations (210).
void BM_Bipls(benchmark::State& state) {
  run_selection(state, [](Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int width) {
    qmx::core::BiplsSelectionResult result;
    return qmx::core::select_by_bipls(ctx, config, X, Y, plan, width, 1, result);
  });
}
BENCHMARK(BM_Bipls)->ArgNames({"n", "p", "w"})->Args({200, 200, 10})->Unit(benchmark::kMillisecond);

// Every other column of a row-major calibration, copied and tested for finiteness.
void BM_CopyColumns(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 7);
  std::vector<int64_t> subset;
  for (int64_t j = 0; j < p; j += 2) subset.push_back(j);
  std::vector<double> out;
  Context ctx;
  for (auto _ : state) {
    if (qmx::core::selection::copy_columns(ctx, bench::view(d.X, n, p), subset, "CARS", out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(subset.size()) * 8);
}
BENCHMARK(BM_CopyColumns)->ArgNames({"n", "p"})->Args({200, 700})->Args({2000, 2000});

// VIP of a 10-component model over 2000 features, ranked.
void BM_SelectVariablesVip(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const bench::Spectra d = bench::make_spectra(n, p, 1, 8);
  Config config = components(10);
  config.store_scores = 1;
  Context ctx;
  qmx::core::ModelHolder model;
  if (qmx::core::fit_model(&ctx, config, bench::view(d.X, n, p), bench::view(d.Y, n, 1), model) != QMX_STATUS_OK) {
    state.SkipWithError(ctx.error);
    return;
  }
  for (auto _ : state) {
    qmx::core::VariableSelectionResult result;
    if (qmx::core::select_variables(ctx, *model, bench::view(d.X, n, p), qmx::core::VariableSelectionMethod::kVip, 50,
                                    result) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(result.selected_indices.data());
  }
}
BENCHMARK(BM_SelectVariablesVip)->ArgNames({"n", "p"})->Args({500, 2000})->Unit(benchmark::kMicrosecond);

}  // namespace
