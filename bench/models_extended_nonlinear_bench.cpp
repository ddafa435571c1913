// Locally weighted PLS, GPR-PLS, kernel PLS and PLS-GLM at NIR calibration sizes. Peer
// timings on the same sizes: models_extended_nonlinear_peers.py; the kernel-PLS fit with its
// in-sample predictions beside its peer, alternately in one run: kernel_pls_fit_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/gpr_pls.hpp"
#include "models/extended/kernel_pls.hpp"
#include "models/extended/lw_pls.hpp"
#include "models/extended/pls_glm.hpp"
#include "virazo/estimators_fit.h"
#include "virazo/method_result.h"

namespace {

using qmx::core::Config;
using qmx::core::Context;

Config components(int64_t A, qmx_solver_t solver = QMX_SOLVER_NIPALS) {
  Config config;
  config.n_components = static_cast<int32_t>(A);
  config.solver = solver;
  return config;
}

// Arguments: training rows, features, queries, neighbours, components. The "knn" mode
// predicting new rows from a kept training set.
void BM_LwPlsKnnPredict(benchmark::State& state) {
  const bench::Spectra train = bench::make_spectra(state.range(0), state.range(1), 1, 41);
  const bench::Spectra queries = bench::make_spectra(state.range(2), state.range(1), 1, 42);
  const Config config = components(state.range(4), QMX_SOLVER_SIMPLS);
  std::vector<double> out;
  for (auto _ : state) {
    Context ctx;
    if (qmx::core::predict_lw_pls(ctx, config, train.X, train.Y, train.n, static_cast<int32_t>(state.range(3)),
                                  bench::view(queries.X, queries.n, queries.p), out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.data());
  }
}

// Arguments: rows, features, neighbours, components. The "weighted" mode's in-sample fit.
void BM_LwPlsWeightedFit(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 43);
  const Config config = components(state.range(3));
  for (auto _ : state) {
    Context ctx;
    qmx::core::LwPlsResult out;
    if (qmx::core::fit_predict_lw_pls(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, 1),
                                      static_cast<int32_t>(state.range(2)), out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.predictions.data());
  }
}

// Arguments: rows, features, components. The fit with the in-sample latent variances.
void BM_GprPlsFit(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 44);
  const Config config = components(state.range(2));
  for (auto _ : state) {
    Context ctx;
    qmx::core::GprPlsResult out;
    if (qmx::core::fit_gpr_pls(ctx, config, bench::view(d.X, d.n, d.p), bench::view(d.Y, d.n, 1), 0.1, 1e-3, 0, out) !=
        QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.predictive_variance.data());
  }
}

// Arguments: rows, features, components. RBF kernel.
void BM_KernelPlsRbfFit(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 45);
  const Config config = components(state.range(2));
  for (auto _ : state) {
    Context ctx;
    qmx::core::KernelPlsResult out;
    if (qmx::core::fit_kernel_pls(ctx, config, qmx::core::KernelType::Rbf, 0.0, 1.0, 3, bench::view(d.X, d.n, d.p),
                                  bench::view(d.Y, d.n, 1), out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.alpha.data());
  }
}

// Arguments: rows, features, components. RBF kernel, through the method-result wrapper: the
// fit, its in-sample predictions and their RMSE.
void BM_KernelPlsRbfFitWrapper(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 45);
  const Config config = components(state.range(2));
  const qmx_matrix_view_t X = bench::view(d.X, d.n, d.p), Y = bench::view(d.Y, d.n, 1);
  for (auto _ : state) {
    Context ctx;
    qmx_method_result_s* out = nullptr;
    if (qmx_estimators_kernel_pls_fit(&ctx, &config, 1, 0.0, 1.0, 3, &X, &Y, &out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    qmx_method_result_destroy(out);
  }
}

// Arguments: rows, features, components. Counts drawn around exp of a linear predictor.
void BM_PlsGlmPoisson(benchmark::State& state) {
  const bench::Spectra d = bench::make_spectra(state.range(0), state.range(1), 1, 46);
  std::vector<double> counts(d.Y.size());
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<double>(static_cast<int64_t>(4.0 + 8.0 * d.Y[i]));
  for (double& c : counts) c = c < 0.0 ? 0.0 : c;
  for (auto _ : state) {
    Context ctx;
    qmx::core::PlsGlmResult out;
    if (qmx::core::fit_pls_glm(ctx, static_cast<int32_t>(state.range(2)), qmx::core::GlmFamily::Poisson, 100, 1e-10,
                               bench::view(d.X, d.n, d.p), bench::view(counts, d.n, 1), out) != QMX_STATUS_OK)
      state.SkipWithError(ctx.error);
    benchmark::DoNotOptimize(out.coefficients.data());
  }
}

}  // namespace

BENCHMARK(BM_LwPlsKnnPredict)->Args({500, 200, 100, 30, 5})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LwPlsWeightedFit)->Args({500, 200, 30, 5})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GprPlsFit)->Args({1000, 200, 10})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelPlsRbfFit)->Args({1000, 1000, 5})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelPlsRbfFitWrapper)->Args({2000, 1000, 5})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlsGlmPoisson)->Args({200, 500, 5})->Unit(benchmark::kMillisecond);
