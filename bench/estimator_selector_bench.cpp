// A registered selector's transform: 20 columns kept out of 2000, gathered from 10^5 rows
// (1.6 GB) through the estimator interface, and through column-major strides
// into a padded output (every stride honoured, no copy). The peer
// (bench/estimator_selector_peer.py) times NumPy's X[:, sorted_idx] on the same shape.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "virazo/estimator.h"

namespace {

constexpr int64_t kRows = 100000;
constexpr int64_t kCols = 2000;
constexpr int64_t kKept = 20;
constexpr int64_t kFitRows = 1000;

// Column j spreads by its own factor, so the top 20 variances fall on scattered columns.
const std::vector<double>& spectra() {
  static const std::vector<double> X = [] {
    std::vector<double> x(static_cast<size_t>(kRows * kCols));
    for (int64_t j = 0; j < kCols; ++j) {
      const double scale = 1.0 + static_cast<double>((j * 7919) % 2003) / 2003.0;
      for (int64_t i = 0; i < kRows; ++i) {
        x[static_cast<size_t>(i * kCols + j)] = scale * static_cast<double>((i * 131 + j * 7) % 1009);
      }
    }
    return x;
  }();
  return X;
}

// filters.variance with top_k 20, fitted on the first rows.
qmx_estimator_s* fitted_selector() {
  int32_t index = -1;
  qmx_method_find("filters.variance", &index);
  qmx_params_s* params = nullptr;
  qmx_params_create(nullptr, index, &params);
  qmx_params_set_int(params, "top_k", kKept);
  qmx_estimator_s* est = nullptr;
  qmx_estimator_create(nullptr, "filters.variance", params, &est);
  qmx_params_destroy(params);
  const qmx_matrix_view_t X{const_cast<double*>(spectra().data()), kFitRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  if (est == nullptr || qmx_estimator_fit(nullptr, est, &in) != QMX_STATUS_OK) {
    qmx_estimator_destroy(est);
    return nullptr;
  }
  return est;
}

void BM_SelectorTransform(benchmark::State& state) {
  qmx_estimator_s* est = fitted_selector();
  if (est == nullptr) return state.SkipWithError("fit failed");
  const qmx_matrix_view_t X{const_cast<double*>(spectra().data()), kRows, kCols, kCols, 1, QMX_DTYPE_F64, 0};
  std::vector<double> out(static_cast<size_t>(kRows * kKept));
  const qmx_matrix_view_t o{out.data(), kRows, kKept, kKept, 1, QMX_DTYPE_F64, 0};
  for (auto _ : state) {
    if (qmx_estimator_transform(nullptr, est, &X, &o) != QMX_STATUS_OK) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  qmx_estimator_destroy(est);
}
BENCHMARK(BM_SelectorTransform)->Unit(benchmark::kMillisecond);

// The buffer read as a column-major matrix (other values, same size) into an output with
// padded rows: any strides are served without a copy, and here each kept column is one
// contiguous run, so the gather streams instead of touching a cache line per value.
void BM_SelectorTransform_Strided(benchmark::State& state) {
  qmx_estimator_s* est = fitted_selector();
  if (est == nullptr) return state.SkipWithError("fit failed");
  const qmx_matrix_view_t X{const_cast<double*>(spectra().data()), kRows, kCols, 1, kRows, QMX_DTYPE_F64, 0};
  std::vector<double> out(static_cast<size_t>(kRows * (kKept + 4)));
  const qmx_matrix_view_t o{out.data(), kRows, kKept, kKept + 4, 1, QMX_DTYPE_F64, 0};
  for (auto _ : state) {
    if (qmx_estimator_transform(nullptr, est, &X, &o) != QMX_STATUS_OK) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  qmx_estimator_destroy(est);
}
BENCHMARK(BM_SelectorTransform_Strided)->Unit(benchmark::kMillisecond);

}  // namespace
