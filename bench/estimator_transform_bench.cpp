// Transforms through the estimator interface against the direct typed call on 1000 x 2000
// spectra: SNV and Savitzky-Golay (11, 2). Contiguous views should cost nothing extra;
// strided views (column-major X, padded output rows) pay one copy in and one out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "virazo/estimator.h"
#include "virazo/transform_derivative.h"
#include "virazo/transform_scatter.h"

namespace {

// Times two spectral transforms, each through its typed handle and through an estimator, over the
// same matrix. Both paths end in loop, which calls a closure once per pass and checks its status,
// so handle creation, fitting and output allocation stay untimed. The estimator path runs in two
// layouts chosen by the benchmark argument; the strided one reads a transposed-storage copy of the
// same values, so only the memory layout differs.
constexpr int64_t kRows = 1000;
constexpr int64_t kCols = 2000;
// Unused elements at the end of each strided output row: rows then start 2008 elements apart
// instead of 2000.
constexpr int64_t kPad = 8;

const std::vector<double>& spectra() {
  static const std::vector<double> X = bench::make_spectra(kRows, kCols, 1, 45).X;
  return X;
}

const std::vector<double>& spectra_column_major() {
  static const std::vector<double> X = [] {
    const std::vector<double>& rm = spectra();
    std::vector<double> cm(rm.size());
    for (int64_t i = 0; i < kRows; ++i) {
      // Element (2, 3) moves from rm[4003] to cm[3 * 1000 + 2] = cm[3002]. The strided view must
      // use the matching strides, 1 between rows and kRows between columns.
      for (int64_t j = 0; j < kCols; ++j) cm[j * kRows + i] = rm[i * kCols + j];
    }
    return cm;
  }();
  return X;
}

qmx_matrix_view_t rowmajor(const double* data) {
  return qmx_matrix_view_t{const_cast<double*>(data), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
}

// Run takes no arguments and returns a status; whatever it captures by reference must live until
// this returns.
template <class Run>
void loop(benchmark::State& state, Run run) {
  for (auto _ : state) {
    if (run() != QMX_STATUS_OK) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The typed call on contiguous row-major data.
template <class H, class Create, class Apply, class Destroy>
void direct(benchmark::State& state, Create create, Apply apply, Destroy destroy) {
  // H cannot be deduced from the callables, so callers name it explicitly. No fit happens between
  // create and apply, so this helper suits only transforms that work without one.
  H* handle = nullptr;
  if (create(&handle) != QMX_STATUS_OK) return state.SkipWithError("create failed");
  std::vector<double> out(spectra().size());
  loop(state, [&] { return apply(handle, rowmajor(spectra().data()), rowmajor(out.data())); });
  destroy(handle);
}

// The estimator: state.range(0) 0 contiguous views, 1 strided views.
void through_estimator(benchmark::State& state, const char* method_id, qmx_params_s* params) {
  qmx_estimator_s* est = nullptr;
  if (qmx_estimator_create(nullptr, method_id, params, &est) != QMX_STATUS_OK) {
    return state.SkipWithError("create failed");
  }
  // The fit reads the contiguous view in both layouts; only the transform sees strided data.
  const qmx_matrix_view_t X = rowmajor(spectra().data());
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  if (qmx_estimator_fit(nullptr, est, &in) != QMX_STATUS_OK) return state.SkipWithError("fit failed");
  const bool strided = state.range(0) != 0;
  // Padding enlarges the buffer from 2,000,000 to 1000 * 2008 = 2,008,000 doubles, enough for the
  // stride of kCols + kPad set below.
  std::vector<double> out(static_cast<size_t>(kRows * (kCols + (strided ? kPad : 0))));
  const qmx_matrix_view_t x = strided ? qmx_matrix_view_t{const_cast<double*>(spectra_column_major().data()), kRows,
                                                          kCols, 1, kRows, QMX_DTYPE_F64, 0}
                                      : X;
  const qmx_matrix_view_t o =
      strided ? qmx_matrix_view_t{out.data(), kRows, kCols, kCols + kPad, 1, QMX_DTYPE_F64, 0} : rowmajor(out.data());
  loop(state, [&] { return qmx_estimator_transform(nullptr, est, &x, &o); });
  qmx_estimator_destroy(est);
}

void BM_Snv_Direct(benchmark::State& state) {
  // The lambda fixes the extra creation arguments so that direct can call create with the handle
  // pointer alone.
  direct<qmx_pp_snv_handle_t>(
      state, [](qmx_pp_snv_handle_t** h) { return qmx_transform_snv_create(h, 1, 1, 0); }, qmx_transform_snv_transform,
      qmx_transform_snv_destroy);
}
BENCHMARK(BM_Snv_Direct)->Unit(benchmark::kMillisecond);

void BM_Snv_Estimator(benchmark::State& state) { through_estimator(state, "preprocessing.scatter.snv", nullptr); }
// Registers two runs, strided:0 and strided:1, which through_estimator reads back as
// state.range(0).
BENCHMARK(BM_Snv_Estimator)->ArgName("strided")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SavitzkyGolay_11_2_Direct(benchmark::State& state) {
  direct<qmx_pp_savgol_handle_t>(
      state,
      [](qmx_pp_savgol_handle_t** h) { return qmx_transform_savitzky_golay_create(h, 11, 2, 0, 1.0, 0, 0.0); },
      qmx_transform_savitzky_golay_transform, qmx_transform_savitzky_golay_destroy);
}
BENCHMARK(BM_SavitzkyGolay_11_2_Direct)->Unit(benchmark::kMillisecond);

void BM_SavitzkyGolay_11_2_Estimator(benchmark::State& state) {
  int32_t index = -1;
  qmx_method_find("preprocessing.derivatives.savitzky_golay", &index);
  qmx_params_s* params = nullptr;
  qmx_params_create(nullptr, index, &params);
  // Window 11 and order 2 match the arguments of the direct benchmark; both places must change
  // together for the times to stay comparable.
  qmx_params_set_int(params, "window_length", 11);
  qmx_params_set_int(params, "polyorder", 2);
  through_estimator(state, "preprocessing.derivatives.savitzky_golay", params);
  // through_estimator only borrows the parameter set, so it is released here, after the estimator
  // is done.
  qmx_params_destroy(params);
}
BENCHMARK(BM_SavitzkyGolay_11_2_Estimator)->ArgName("strided")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
