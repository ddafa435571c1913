// What the estimator interface adds to a PLS model: qmx_estimator_fit + qmx_estimator_predict
// of "models.pls.pls_regression" (NIPALS, 20 components, 500 x 2000) beside the direct
// qmx_model_fit + qmx_model_predict with the same configuration, and the estimator's
// export + import through the "QMXE" container. The peer figures (scikit-learn
// PLSRegression fit + predict, pickle round trip) come from bench/estimator_model_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "core/fnv1a.hpp"
#include "virazo.h"

namespace {

using bench::make_spectra;
using bench::view;

constexpr int64_t kRows = 500, kCols = 2000, kComponents = 20;

const bench::Spectra& data() {
  static const bench::Spectra d = make_spectra(kRows, kCols, 1, 56);
  return d;
}

qmx_estimator_s* make_estimator(qmx_context_s* ctx) {
  int32_t index = -1;
  qmx_method_find("models.pls.pls_regression", &index);
  qmx_params_s* params = nullptr;
  qmx_params_create(ctx, index, &params);
  qmx_params_set_int(params, "n_components", kComponents);
  qmx_estimator_s* est = nullptr;
  qmx_estimator_create(ctx, "models.pls.pls_regression", params, &est);
  qmx_params_destroy(params);
  return est;
}

void BM_ModelFitPredict(benchmark::State& state) {
  const bench::Spectra& d = data();
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  qmx_config_s* config = nullptr;
  qmx_config_create(&config);
  qmx_config_set_n_components(config, kComponents);
  const qmx_matrix_view_t X = view(d.X, d.n, d.p), Y = view(d.Y, d.n, d.q);
  std::vector<double> out(static_cast<size_t>(d.n));
  const qmx_matrix_view_t o = view(out, d.n, 1);
  for (auto _ : state) {
    qmx_model_s* model = nullptr;
    if (qmx_model_fit(ctx, config, &X, &Y, &model) != QMX_STATUS_OK || qmx_model_predict(ctx, model, &X, &o) != 0) {
      state.SkipWithError("model fit or predict failed");
    }
    qmx_model_destroy(model);
    benchmark::DoNotOptimize(out.data());
  }
  qmx_config_destroy(config);
  qmx_context_destroy(ctx);
}

void BM_EstimatorFitPredict(benchmark::State& state) {
  const bench::Spectra& d = data();
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  const qmx_matrix_view_t X = view(d.X, d.n, d.p), Y = view(d.Y, d.n, d.q);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  in.y = &Y;
  std::vector<double> out(static_cast<size_t>(d.n));
  const qmx_matrix_view_t o = view(out, d.n, 1);
  for (auto _ : state) {
    qmx_estimator_s* est = make_estimator(ctx);
    if (qmx_estimator_fit(ctx, est, &in) != QMX_STATUS_OK || qmx_estimator_predict(ctx, est, &X, &o) != 0) {
      state.SkipWithError("estimator fit or predict failed");
    }
    qmx_estimator_destroy(est);
    benchmark::DoNotOptimize(out.data());
  }
  qmx_context_destroy(ctx);
}

// export_size + export_to_buffer + import of the fitted estimator (a 20-component model of
// 2000 features: its weights, loadings and rotations make a buffer of about 1 MB).
void BM_EstimatorExportImport(benchmark::State& state) {
  const bench::Spectra& d = data();
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  const qmx_matrix_view_t X = view(d.X, d.n, d.p), Y = view(d.Y, d.n, d.q);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  in.y = &Y;
  qmx_estimator_s* est = make_estimator(ctx);
  if (qmx_estimator_fit(ctx, est, &in) != QMX_STATUS_OK) {
    state.SkipWithError("estimator fit failed");
    return;
  }
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    uint64_t size = 0, written = 0;
    qmx_estimator_export_size(ctx, est, 0, &size);
    bytes.resize(size);
    qmx_estimator_export_to_buffer(ctx, est, 0, bytes.data(), size, &written);
    qmx_estimator_s* back = nullptr;
    if (qmx_estimator_import_from_buffer(ctx, bytes.data(), written, &back) != QMX_STATUS_OK) {
      state.SkipWithError("import failed");
    }
    qmx_estimator_destroy(back);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  qmx_estimator_destroy(est);
  qmx_context_destroy(ctx);
}

// One FNV-1a pass over a buffer of the exported size: the checksum every "QMXM" and "QMXE"
// buffer carries, byte-serial by construction. The round trip above makes six such passes
// (the model buffer is written once for export_size and once for export_to_buffer, the
// container is sealed once and verified once, the model buffer is verified by the
// inspection and again by the import).
void BM_Fnv1aPassOfTheExport(benchmark::State& state) {
  const std::vector<uint8_t> bytes(1008660, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(qmx::core::fnv1a64(bytes.data(), bytes.size()));
}

BENCHMARK(BM_ModelFitPredict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimatorFitPredict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimatorExportImport)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fnv1aPassOfTheExport)->Unit(benchmark::kMicrosecond);

}  // namespace
