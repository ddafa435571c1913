// Fitted transforms through the estimator interface at 10 000 x 2000: standard scaling fit
// and transform, k-bins discretization (5 uniform bins) fit and transform. The peer timings
// of scikit-learn's StandardScaler and KBinsDiscretizer on the same shape come from
// bench/estimator_fitted_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "virazo/estimator.h"

namespace {

// Times the fit and the transform of two estimators, each chosen by a method id string, on one
// shared matrix. Each benchmark hands its id to fit_loop or transform_loop, which creates the
// estimator, runs the timed loop and destroys the handle. The matrix is built on first use and
// then kept, so the four benchmarks read the same values.
constexpr int64_t kRows = 10000;
constexpr int64_t kCols = 2000;

const std::vector<double>& spectra() {
  static const std::vector<double> X = bench::make_spectra(kRows, kCols, 1, 48).X;
  return X;
}

// Rows lie kCols elements apart and columns 1 apart, so element (2, 3) is data[2 * 2000 + 3] =
// data[4003]. The const_cast is there because the view's pointer is mutable; transform_loop wraps
// its output buffer with the same helper.
qmx_matrix_view_t view(const double* data) {
  return qmx_matrix_view_t{const_cast<double*>(data), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
}

qmx_status_t fit(qmx_estimator_s* est) {
  const qmx_matrix_view_t X = view(spectra().data());
  // Zeroing leaves each input other than X unset.
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  return qmx_estimator_fit(nullptr, est, &in);
}

// One estimator is refitted on each pass, so its creation and destruction stay outside the timed
// loop.
void fit_loop(benchmark::State& state, const char* method_id) {
  qmx_estimator_s* est = nullptr;
  if (qmx_estimator_create(nullptr, method_id, nullptr, &est) != QMX_STATUS_OK) return state.SkipWithError("create");
  for (auto _ : state) {
    if (fit(est) != QMX_STATUS_OK) state.SkipWithError("fit failed");
  }
  // Counts rows as items, so the reported rate is rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
  qmx_estimator_destroy(est);
}

void transform_loop(benchmark::State& state, const char* method_id) {
  qmx_estimator_s* est = nullptr;
  if (qmx_estimator_create(nullptr, method_id, nullptr, &est) != QMX_STATUS_OK || fit(est) != QMX_STATUS_OK) {
    return state.SkipWithError("create or fit failed");
  }
  std::vector<double> out(spectra().size());
  const qmx_matrix_view_t X = view(spectra().data());
  const qmx_matrix_view_t O = view(out.data());
  for (auto _ : state) {
    if (qmx_estimator_transform(nullptr, est, &X, &O) != QMX_STATUS_OK) state.SkipWithError("transform failed");
    // Makes the compiler treat the writes to out as observed, since nothing here reads them back.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  qmx_estimator_destroy(est);
}

void BM_StandardScale_Fit(benchmark::State& state) { fit_loop(state, "preprocessing.scaling.standard_scale"); }
BENCHMARK(BM_StandardScale_Fit)->Unit(benchmark::kMillisecond);

void BM_StandardScale_Transform(benchmark::State& state) {
  transform_loop(state, "preprocessing.scaling.standard_scale");
}
BENCHMARK(BM_StandardScale_Transform)->Unit(benchmark::kMillisecond);

void BM_KbinsUniform5_Fit(benchmark::State& state) { fit_loop(state, "preprocessing.resampling.kbins_discretizer"); }
BENCHMARK(BM_KbinsUniform5_Fit)->Unit(benchmark::kMillisecond);

void BM_KbinsUniform5_Transform(benchmark::State& state) {
  transform_loop(state, "preprocessing.resampling.kbins_discretizer");
}
BENCHMARK(BM_KbinsUniform5_Transform)->Unit(benchmark::kMillisecond);

}  // namespace
