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
#include "rng/splitmix64.hpp"

namespace {

using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

struct Data {
  int64_t n, p;
  std::vector<double> X, y;
  qmx_matrix_view_t x_view() const { return {const_cast<double*>(X.data()), n, p, p, 1, QMX_DTYPE_F64, 0}; }
  qmx_matrix_view_t y_view() const { return {const_cast<double*>(y.data()), n, 1, 1, 1, QMX_DTYPE_F64, 0}; }
};

// Smooth absorption bands with random intensities, a multiplicative scatter and a
// baseline per sample, and noise; y follows the second band.
Data make_spectra(int64_t n, int64_t p, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  constexpr int kBands = 8;
  Data d{n, p, std::vector<double>(static_cast<size_t>(n * p)), std::vector<double>(static_cast<size_t>(n))};
  std::vector<double> shapes(static_cast<size_t>(kBands * p));
  for (int b = 0; b < kBands; ++b) {
    const double centre = (0.08 + 0.11 * b) * static_cast<double>(p);
    const double width = (0.02 + 0.01 * (b % 3)) * static_cast<double>(p);
    for (int64_t j = 0; j < p; ++j) {
      const double z = (static_cast<double>(j) - centre) / width;
      shapes[b * p + j] = std::exp(-0.5 * z * z);
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    double c[kBands];
    for (double& v : c) v = rng.next_double();
    const double scatter = 0.8 + 0.4 * rng.next_double();
    const double offset = 0.1 * (rng.next_double() - 0.5);
    const double slope = 0.05 * (rng.next_double() - 0.5);
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.0;
      for (int b = 0; b < kBands; ++b) s += c[b] * shapes[b * p + j];
      const double t = static_cast<double>(j) / static_cast<double>(p);
      d.X[i * p + j] = scatter * s + offset + slope * t + 0.002 * (rng.next_double() - 0.5);
    }
    d.y[i] = 10.0 * c[1] + 0.05 * (rng.next_double() - 0.5);
  }
  return d;
}

ValidationPlan kfold_plan(int64_t n, int32_t k) {
  Context ctx;
  ValidationPlan plan;
  qmx::core::make_kfold_validation_plan(ctx, n, k, plan);
  return plan;
}

// Every count 1 .. 20 of PLS1 scored by 10-fold cross-validation.
void BM_ComponentCountCv(benchmark::State& state) {
  const int64_t n = state.range(0), p = state.range(1);
  const auto solver = static_cast<qmx_solver_t>(state.range(2));
  const Data d = make_spectra(n, p, 7);
  const ValidationPlan plan = kfold_plan(n, 10);
  Config config;
  config.solver = solver;
  Context ctx;
  for (auto _ : state) {
    qmx::core::ComponentCvResult result;
    if (qmx::core::cross_validate_component_prefixes(ctx, config, d.x_view(), d.y_view(), plan, 20, result) !=
        QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(result.best_n_components);
  }
}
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
  const Data d = make_spectra(n, p, 11);
  const ValidationPlan plan = kfold_plan(n, 10);
  Config config;
  config.n_components = 10;
  Context ctx;
  for (auto _ : state) {
    qmx::core::CrossValidationResult result;
    if (qmx::core::cross_validate_regression(ctx, config, d.x_view(), d.y_view(), plan, result) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
      break;
    }
    benchmark::DoNotOptimize(result.metrics.rmse);
  }
}
BENCHMARK(BM_CrossValidateRegression)
    ->ArgNames({"n", "p"})
    ->Args({200, 700})
    ->Args({500, 2000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
