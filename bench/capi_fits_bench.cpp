// The cost of the method-result frame (argument copies, packing, in-sample prediction and
// error) beside the bare algorithm, for weighted PLS, ridge regression and GPR-PLS (whose
// n x n Cholesky factor the wrapper moves into the container) at NIR calibration size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/method_result.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/gpr_pls.hpp"
#include "models/extended/ridge.hpp"
#include "virazo/estimators_fit.h"

namespace {

using qmx::core::Config;
using qmx::core::Context;

// Pairs each fit called directly in C++ with the same fit called through its exported function, so
// that the gap between the two timings is the wrapper's cost. Setup turns the benchmark arguments
// into data, views, weights and config before the loop, and its fixed seed gives both halves of a
// pair the same numbers. Each pass then starts from a new Context and a new result, so those carry
// nothing over from the pass before. The views point into d, so a copied Setup would still view
// the original's data.
struct Setup {
  // Stays first: members are initialised in declaration order, and X, Y and weights all read d.
  bench::Spectra d;
  qmx_matrix_view_t X, Y;
  std::vector<double> weights;
  Config config;
  explicit Setup(const benchmark::State& state)
      : d(bench::make_spectra(state.range(0), state.range(1), 1, 41)),
        X(bench::view(d.X, d.n, d.p)),
        Y(bench::view(d.Y, d.n, 1)),
        weights(static_cast<size_t>(d.n)) {
    // The weights cycle through 0.5, 0.75, 1.0, 1.25 and 1.5, which average 1, so 500 rows have a
    // total weight of 500.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5 + static_cast<double>(i % 5) * 0.25;
    config.n_components = static_cast<int32_t>(state.range(2));
    config.solver = QMX_SOLVER_SIMPLS;
  }
};

// Arguments: n, p, components.
void BM_WeightedPlsAlgorithm(benchmark::State& state) {
  Setup s(state);
  for (auto _ : state) {
    Context ctx;
    // Freed at the end of the pass, inside the timing, just as the wrapper's loop times
    // qmx_method_result_destroy.
    qmx::core::WeightedPlsResult out;
    if (qmx::core::fit_weighted_pls(ctx, s.config, s.X, s.Y, s.weights, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

void BM_WeightedPlsWrapper(benchmark::State& state) {
  Setup s(state);
  for (auto _ : state) {
    Context ctx;
    qmx_method_result_s* out = nullptr;
    if (qmx_estimators_weighted_pls_fit(&ctx, &s.config, &s.X, &s.Y, s.weights.data(), s.weights.size(), &out) !=
        QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    // Each successful call hands over a new result that the caller owns, so it is released in
    // every pass rather than after the loop.
    qmx_method_result_destroy(out);
  }
}

// Arguments: n, p, components (unused). lambda 1, automatic solver.
void BM_RidgeAlgorithm(benchmark::State& state) {
  Setup s(state);
  for (auto _ : state) {
    Context ctx;
    qmx::core::RidgeResult out;
    if (qmx::core::fit_ridge(ctx, s.config, s.X, s.Y, 1.0, qmx::core::RidgeSolver::Auto, true, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

void BM_RidgeWrapper(benchmark::State& state) {
  Setup s(state);
  // The exported ridge fit takes no lambda argument and gets it through the config. It must equal
  // the 1.0 passed in BM_RidgeAlgorithm, or the pair would time different problems.
  s.config.ridge_lambda = 1.0;
  for (auto _ : state) {
    Context ctx;
    qmx_method_result_s* out = nullptr;
    if (qmx_estimators_ridge_fit(&ctx, &s.config, &s.X, &s.Y, nullptr, 0, &out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    qmx_method_result_destroy(out);
  }
}

// Arguments: n, p, components. Length scale 1, noise 0.01.
void BM_GprPlsAlgorithm(benchmark::State& state) {
  Setup s(state);
  for (auto _ : state) {
    Context ctx;
    qmx::core::GprPlsResult out;
    if (qmx::core::fit_gpr_pls(ctx, s.config, s.X, s.Y, 1.0, 0.01, 0, out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    benchmark::DoNotOptimize(out.predictions.data());
  }
}

void BM_GprPlsWrapper(benchmark::State& state) {
  Setup s(state);
  for (auto _ : state) {
    Context ctx;
    qmx_method_result_s* out = nullptr;
    // The values 1.0, 0.01 and 0 repeat those of BM_GprPlsAlgorithm and have to change with them.
    if (qmx_estimators_gpr_pls_fit(&ctx, &s.config, &s.X, &s.Y, 1.0, 0.01, 0, &out) != QMX_STATUS_OK) {
      state.SkipWithError(ctx.error);
    }
    qmx_method_result_destroy(out);
  }
}

}  // namespace

BENCHMARK(BM_WeightedPlsAlgorithm)->Args({500, 2000, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeightedPlsWrapper)->Args({500, 2000, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RidgeAlgorithm)->Args({500, 2000, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RidgeWrapper)->Args({500, 2000, 20})->Unit(benchmark::kMillisecond);
// With n = 2000 the n x n factor holds 4 million doubles, 32 MB, so copying it instead of moving
// it would show in the wrapper's time.
BENCHMARK(BM_GprPlsAlgorithm)->Args({2000, 400, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GprPlsWrapper)->Args({2000, 400, 10})->Unit(benchmark::kMillisecond);
