// What the role pipeline adds: fit and predict of [snv, savitzky_golay, pls_regression]
// (window 11, order 2; 10 components) on 2000 x 1000 spectra. The headline is a pipeline
// created, fitted and predicted per call, as a user fits a fresh pipeline once and serves it,
// beside the same three estimators created, fitted and applied one after the other by hand;
// then predict alone on a pipeline fitted once, and one handle refitted in a loop (a figure
// of its own, not the user's case). The peer figure (a scikit-learn Pipeline of an SNV
// FunctionTransformer, a savgol_filter FunctionTransformer and PLSRegression) comes from
// bench/role_pipeline_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "virazo.h"

namespace {

using bench::make_spectra;
using bench::view;

constexpr int64_t kRows = 2000, kCols = 1000, kComponents = 10;
const char* const kIds[] = {"preprocessing.scatter.snv", "preprocessing.derivatives.savitzky_golay",
                            "models.pls.pls_regression"};

struct Setup {
  const bench::Spectra& d;
  qmx_context_s* ctx = nullptr;
  qmx_matrix_view_t X, Y, out_view;
  qmx_fit_inputs_v1_t in{};
  std::vector<double> out;
  qmx_params_s* params[3] = {};

  Setup() : d(data()), X(view(d.X, d.n, d.p)), Y(view(d.Y, d.n, d.q)), out(static_cast<size_t>(d.n)) {
    qmx_context_create(&ctx);
    out_view = view(out, d.n, 1);
    in.struct_size = sizeof in;
    in.X = &X;
    in.y = &Y;
    for (int i = 0; i < 3; ++i) {
      int32_t index = -1;
      qmx_method_find(kIds[i], &index);
      qmx_params_create(ctx, index, &params[i]);
    }
    qmx_params_set_int(params[1], "window_length", 11);
    qmx_params_set_int(params[1], "polyorder", 2);
    qmx_params_set_int(params[2], "n_components", kComponents);
  }
  ~Setup() {
    for (qmx_params_s* p : params) qmx_params_destroy(p);
    qmx_context_destroy(ctx);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  static const bench::Spectra& data() {
    static const bench::Spectra spectra = make_spectra(kRows, kCols, 1, 60);
    return spectra;
  }
};

// The headline: a fresh pipeline per call, as a user who fits once and serves.
void BM_RolePipelineCreateFitPredict(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    qmx_role_pipeline_s* p = nullptr;
    if (qmx_role_pipeline_create(s.ctx, 3, kIds, s.params, &p) != QMX_STATUS_OK ||
        qmx_role_pipeline_fit(s.ctx, p, &s.in) != QMX_STATUS_OK ||
        qmx_role_pipeline_predict(s.ctx, p, &s.X, &s.out_view) != QMX_STATUS_OK) {
      state.SkipWithError(qmx_context_last_error(s.ctx));
      qmx_role_pipeline_destroy(p);
      break;
    }
    benchmark::DoNotOptimize(s.out.data());
    qmx_role_pipeline_destroy(p);
  }
}

void BM_RolePipelinePredict(benchmark::State& state) {
  Setup s;
  qmx_role_pipeline_s* p = nullptr;
  qmx_role_pipeline_create(s.ctx, 3, kIds, s.params, &p);
  if (qmx_role_pipeline_fit(s.ctx, p, &s.in) != QMX_STATUS_OK) state.SkipWithError(qmx_context_last_error(s.ctx));
  for (auto _ : state) {
    if (qmx_role_pipeline_predict(s.ctx, p, &s.X, &s.out_view) != QMX_STATUS_OK) {
      state.SkipWithError(qmx_context_last_error(s.ctx));
      break;
    }
    benchmark::DoNotOptimize(s.out.data());
  }
  qmx_role_pipeline_destroy(p);
}

// One handle refitted in a loop.
void BM_RolePipelineRefitPredict(benchmark::State& state) {
  Setup s;
  qmx_role_pipeline_s* p = nullptr;
  qmx_role_pipeline_create(s.ctx, 3, kIds, s.params, &p);
  for (auto _ : state) {
    if (qmx_role_pipeline_fit(s.ctx, p, &s.in) != QMX_STATUS_OK ||
        qmx_role_pipeline_predict(s.ctx, p, &s.X, &s.out_view) != QMX_STATUS_OK) {
      state.SkipWithError(qmx_context_last_error(s.ctx));
      break;
    }
    benchmark::DoNotOptimize(s.out.data());
  }
  qmx_role_pipeline_destroy(p);
}

// The same work through the three estimators by hand, created per call with their
// intermediate matrices as the pipeline is: each transformer's output feeds the next.
void BM_DirectEstimatorsCreateFitPredict(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    std::vector<double> a(static_cast<size_t>(kRows * kCols)), b(a.size()), c(a.size()), e(a.size());
    qmx_estimator_s* est[3] = {};
    for (int i = 0; i < 3; ++i) qmx_estimator_create(s.ctx, kIds[i], s.params[i], &est[i]);
    // Fit: snv, then savgol on its output, then PLS.
    qmx_fit_inputs_v1_t in = s.in;
    qmx_estimator_fit(s.ctx, est[0], &in);
    int64_t w0 = 0, w1 = 0;
    qmx_estimator_transform_cols(est[0], &w0);
    const qmx_matrix_view_t av = view(a, kRows, w0);
    qmx_estimator_transform(s.ctx, est[0], &s.X, &av);
    in.X = &av;
    qmx_estimator_fit(s.ctx, est[1], &in);
    qmx_estimator_transform_cols(est[1], &w1);
    const qmx_matrix_view_t bv = view(b, kRows, w1);
    qmx_estimator_transform(s.ctx, est[1], &av, &bv);
    in.X = &bv;
    qmx_estimator_fit(s.ctx, est[2], &in);
    // Predict.
    const qmx_matrix_view_t cv = view(c, kRows, w0);
    qmx_estimator_transform(s.ctx, est[0], &s.X, &cv);
    const qmx_matrix_view_t ev = view(e, kRows, w1);
    qmx_estimator_transform(s.ctx, est[1], &cv, &ev);
    const qmx_status_t predicted = qmx_estimator_predict(s.ctx, est[2], &ev, &s.out_view);
    if (predicted != QMX_STATUS_OK) state.SkipWithError(qmx_context_last_error(s.ctx));
    benchmark::DoNotOptimize(s.out.data());
    for (qmx_estimator_s* x : est) qmx_estimator_destroy(x);
    if (predicted != QMX_STATUS_OK) break;
  }
}

BENCHMARK(BM_RolePipelineCreateFitPredict)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectEstimatorsCreateFitPredict)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RolePipelinePredict)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RolePipelineRefitPredict)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
