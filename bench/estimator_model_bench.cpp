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

// The shared data, a context, the fit-input record and a prediction buffer.
struct Setup {
  const bench::Spectra& d;
  qmx_context_s* ctx = nullptr;
  qmx_matrix_view_t X, Y, out_view;
  qmx_fit_inputs_v1_t in{};
  std::vector<double> out;

  Setup() : d(data()), X(view(d.X, d.n, d.p)), Y(view(d.Y, d.n, d.q)), out(static_cast<size_t>(d.n)) {
    qmx_context_create(&ctx);
    out_view = view(out, d.n, 1);
    in.struct_size = sizeof in;
    in.X = &X;
    in.y = &Y;
  }
  ~Setup() { qmx_context_destroy(ctx); }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  static const bench::Spectra& data() {
    static const bench::Spectra spectra = make_spectra(kRows, kCols, 1, 56);
    return spectra;
  }

  // A new, unfitted "models.pls.pls_regression" estimator with 20 components.
  qmx_estimator_s* make_estimator() const {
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
};

void BM_ModelFitPredict(benchmark::State& state) {
  Setup s;
  qmx_config_s* config = nullptr;
  qmx_config_create(&config);
  qmx_config_set_n_components(config, kComponents);
  for (auto _ : state) {
    qmx_model_s* model = nullptr;
    if (qmx_model_fit(s.ctx, config, &s.X, &s.Y, &model) != QMX_STATUS_OK ||
        qmx_model_predict(s.ctx, model, &s.X, &s.out_view) != QMX_STATUS_OK) {
      state.SkipWithError("model fit or predict failed");
    }
    qmx_model_destroy(model);
    benchmark::DoNotOptimize(s.out.data());
  }
  qmx_config_destroy(config);
}

void BM_EstimatorFitPredict(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    qmx_estimator_s* est = s.make_estimator();
    if (qmx_estimator_fit(s.ctx, est, &s.in) != QMX_STATUS_OK ||
        qmx_estimator_predict(s.ctx, est, &s.X, &s.out_view) != QMX_STATUS_OK) {
      state.SkipWithError("estimator fit or predict failed");
    }
    qmx_estimator_destroy(est);
    benchmark::DoNotOptimize(s.out.data());
  }
}

// export_size + export_to_buffer + import of the fitted estimator (a 20-component model of
// 2000 features: its weights, loadings and rotations make a buffer of about 1 MB).
void BM_EstimatorExportImport(benchmark::State& state) {
  Setup s;
  qmx_estimator_s* est = s.make_estimator();
  if (qmx_estimator_fit(s.ctx, est, &s.in) != QMX_STATUS_OK) {
    state.SkipWithError("estimator fit failed");
    qmx_estimator_destroy(est);
    return;
  }
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    uint64_t size = 0, written = 0;
    qmx_estimator_export_size(s.ctx, est, 0, &size);
    bytes.resize(size);
    qmx_estimator_export_to_buffer(s.ctx, est, 0, bytes.data(), size, &written);
    qmx_estimator_s* back = nullptr;
    if (qmx_estimator_import_from_buffer(s.ctx, bytes.data(), written, &back) != QMX_STATUS_OK) {
      state.SkipWithError("import failed");
    }
    qmx_estimator_destroy(back);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  qmx_estimator_destroy(est);
}

// One FNV-1a pass over a buffer of the exported size: the checksum every "QMXM" and "QMXE"
// buffer carries, byte-serial by construction. The round trip above makes two such passes:
// export_size writes nothing, export_to_buffer seals the container and the model buffer
// inside it in one pass, and the import verifies both in one pass.
void BM_Fnv1aPassOfTheExport(benchmark::State& state) {
  const std::vector<uint8_t> bytes(1008660, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(qmx::core::fnv1a64(bytes.data(), bytes.size()));
}

BENCHMARK(BM_ModelFitPredict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimatorFitPredict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimatorExportImport)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fnv1aPassOfTheExport)->Unit(benchmark::kMicrosecond);

}  // namespace
