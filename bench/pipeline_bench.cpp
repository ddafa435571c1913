// The preprocessing pipeline at NIR sizes: fit + transform of a derivative chain and of
// the AsLS baseline on 10000 x 1000, the derivative chain's transform alone, and the "QMXP"
// export / import round trip.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "virazo.h"

namespace {

constexpr int64_t kRows = 10000;
constexpr int64_t kCols = 1000;

const std::vector<double>& spectra() {
  static const std::vector<double> x = [] {
    std::vector<double> v(static_cast<size_t>(kRows * kCols));
    for (int64_t r = 0; r < kRows; ++r) {
      for (int64_t j = 0; j < kCols; ++j) {
        const double t = static_cast<double>(j) / kCols;
        v[r * kCols + j] = (1.0 + 0.001 * static_cast<double>(r % 97)) *
                               (std::exp(-(t - 0.4) * (t - 0.4) / 0.01) + 0.5 * std::exp(-(t - 0.7) * (t - 0.7) / 0.002)) +
                           0.3 * t + 0.01 * std::sin(static_cast<double>(r * 31 + j * 7));
      }
    }
    return v;
  }();
  return x;
}

struct Chain {
  uint32_t kind;
  std::vector<double> params;
};

// Fits the chain and transforms the spectra in every iteration, or, with `fit_once`, fits it
// before timing and transforms alone.
void fit_transform(benchmark::State& state, const std::vector<Chain>& chain, bool fit_once = false) {
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  qmx_pipeline_s* p = nullptr;
  qmx_pipeline_create(&p);
  for (const Chain& c : chain) {
    qmx_pipeline_add_operator(p, c.kind, c.params.data(), static_cast<int32_t>(c.params.size()));
  }
  const std::vector<double>& x = spectra();
  std::vector<double> out(x.size());
  qmx_matrix_view_t xv{const_cast<double*>(x.data()), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  qmx_matrix_view_t ov{out.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  bool ok = !fit_once || qmx_pipeline_fit(ctx, p, &xv, nullptr) == QMX_STATUS_OK;
  for (auto _ : state) {
    ok = ok && (fit_once || qmx_pipeline_fit(ctx, p, &xv, nullptr) == QMX_STATUS_OK) &&
         qmx_pipeline_transform(ctx, p, &xv, &ov) == QMX_STATUS_OK;
    if (!ok) {
      state.SkipWithError(qmx_context_last_error(ctx));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  qmx_pipeline_destroy(p);
  qmx_context_destroy(ctx);
}

const std::vector<Chain> kSnvSavgolDerivative = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_DERIVATIVE, {11, 2, 1}}};

void BM_PipelineSnvSavgolDerivative(benchmark::State& state) { fit_transform(state, kSnvSavgolDerivative); }
BENCHMARK(BM_PipelineSnvSavgolDerivative)->Unit(benchmark::kMillisecond);

// The transform alone of the fitted chain (its kernels made at fit): the steps, the check that
// every value written is finite, and the write into the caller's view.
void BM_PipelineTransformSnvSavgolDerivative(benchmark::State& state) {
  fit_transform(state, kSnvSavgolDerivative, true);
}
BENCHMARK(BM_PipelineTransformSnvSavgolDerivative)->Unit(benchmark::kMillisecond);

void BM_PipelineAsls(benchmark::State& state) { fit_transform(state, {{QMX_OPERATOR_ASLS, {}}}); }
BENCHMARK(BM_PipelineAsls)->Unit(benchmark::kMillisecond);

// Export and import of a fitted chain whose states carry column statistics and
// projection vectors (MSC, autoscale, EPO), at the width of the other benchmarks.
void BM_PipelineBufferRoundTrip(benchmark::State& state) {
  qmx_context_s* ctx = nullptr;
  qmx_context_create(&ctx);
  qmx_pipeline_s* p = nullptr;
  qmx_pipeline_create(&p);
  qmx_pipeline_add_operator(p, QMX_OPERATOR_MSC, nullptr, 0);
  qmx_pipeline_add_operator(p, QMX_OPERATOR_AUTOSCALE, nullptr, 0);
  qmx_pipeline_add_operator(p, QMX_OPERATOR_EPO, nullptr, 0);
  const std::vector<double>& x = spectra();
  constexpr int64_t kFitRows = 500;
  std::vector<double> y(kFitRows);
  for (int64_t r = 0; r < kFitRows; ++r) y[r] = static_cast<double>(r % 97);
  qmx_matrix_view_t xv{const_cast<double*>(x.data()), kFitRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  qmx_matrix_view_t yv{y.data(), kFitRows, 1, 1, 1, QMX_DTYPE_F64, 0};
  if (qmx_pipeline_fit(ctx, p, &xv, &yv) != QMX_STATUS_OK) state.SkipWithError(qmx_context_last_error(ctx));
  uint64_t size = 0;
  qmx_pipeline_export_size(p, &size);
  std::vector<uint8_t> buffer(size);
  for (auto _ : state) {
    uint64_t written = 0;
    qmx_pipeline_s* copy = nullptr;
    if (qmx_pipeline_export_to_buffer(p, buffer.data(), buffer.size(), &written) != QMX_STATUS_OK ||
        qmx_pipeline_import_from_buffer(ctx, buffer.data(), written, &copy) != QMX_STATUS_OK) {
      state.SkipWithError("round trip failed");
      break;
    }
    qmx_pipeline_destroy(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
  qmx_pipeline_destroy(p);
  qmx_context_destroy(ctx);
}
BENCHMARK(BM_PipelineBufferRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
