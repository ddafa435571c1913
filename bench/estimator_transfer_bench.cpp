// MSC and direct standardization through the estimator interface beside their typed
// kernels: the transform of 1000 x 2000 spectra (contiguous views reach the kernel without a
// copy, so the pairs should time alike), and the DS fit on 200 x 1000 paired spectra, whose
// peer, NumPy's lstsq of the target on [source, 1], is timed by
// bench/estimator_transfer_peer.py.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_spectra.hpp"
#include "virazo/advanced_transforms.h"
#include "virazo/estimator.h"
#include "virazo/transform_scatter.h"

namespace {

constexpr int64_t kRows = 1000;
constexpr int64_t kCols = 2000;
constexpr int64_t kFitRows = 200;
constexpr int64_t kFitCols = 1000;

qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Spectra of one instrument and the same samples on another: a gain, an offset and a slight
// shift between neighbouring channels.
struct Paired {
  int64_t rows, cols;
  std::vector<double> source, target;
};

Paired make_paired(int64_t rows, int64_t cols, uint64_t seed) {
  Paired d{rows, cols, bench::make_spectra(rows, cols, 1, seed).X, {}};
  d.target.resize(d.source.size());
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const double next = d.source[i * cols + (j + 1 < cols ? j + 1 : j)];
      d.target[i * cols + j] = 1.05 * (0.8 * d.source[i * cols + j] + 0.2 * next) + 0.01;
    }
  }
  return d;
}

const Paired& wide() {
  static const Paired d = make_paired(kRows, kCols, 49);
  return d;
}

const Paired& fit_data() {
  static const Paired d = make_paired(kFitRows, kFitCols, 50);
  return d;
}

// An estimator of `method_id` fitted on `d` (with the target domain when `paired`).
qmx_estimator_s* fitted(const char* method_id, qmx_params_s* params, const Paired& d, bool paired) {
  qmx_estimator_s* est = nullptr;
  if (qmx_estimator_create(nullptr, method_id, params, &est) != QMX_STATUS_OK) return nullptr;
  const qmx_matrix_view_t X = view(d.source.data(), d.rows, d.cols);
  const qmx_matrix_view_t T = view(d.target.data(), d.rows, d.cols);
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof in;
  in.X = &X;
  if (paired) in.target_domain = &T;
  if (qmx_estimator_fit(nullptr, est, &in) != QMX_STATUS_OK) {
    qmx_estimator_destroy(est);
    return nullptr;
  }
  return est;
}

template <class Transform>
void transform_loop(benchmark::State& state, Transform&& transform) {
  std::vector<double> out(wide().source.size());
  const qmx_matrix_view_t X = view(wide().source.data(), kRows, kCols);
  const qmx_matrix_view_t O = view(out.data(), kRows, kCols);
  for (auto _ : state) {
    if (transform(X, O) != QMX_STATUS_OK) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Msc_Transform_Estimator(benchmark::State& state) {
  qmx_estimator_s* est = fitted("preprocessing.scatter.msc", nullptr, wide(), false);
  if (est == nullptr) return state.SkipWithError("fit failed");
  transform_loop(state, [est](const qmx_matrix_view_t& X, const qmx_matrix_view_t& O) {
    return qmx_estimator_transform(nullptr, est, &X, &O);
  });
  qmx_estimator_destroy(est);
}
BENCHMARK(BM_Msc_Transform_Estimator)->Unit(benchmark::kMillisecond);

void BM_Msc_Transform_Kernel(benchmark::State& state) {
  qmx_pp_msc_handle_t* h = nullptr;
  if (qmx_transform_msc_create(&h) != QMX_STATUS_OK ||
      qmx_transform_msc_fit(h, view(wide().source.data(), kRows, kCols)) != QMX_STATUS_OK) {
    return state.SkipWithError("fit failed");
  }
  transform_loop(state, [h](const qmx_matrix_view_t& X, const qmx_matrix_view_t& O) {
    return qmx_transform_msc_transform(h, X, O);
  });
  qmx_transform_msc_destroy(h);
}
BENCHMARK(BM_Msc_Transform_Kernel)->Unit(benchmark::kMillisecond);

// The 2000-column map is fitted once per benchmark, outside the timed loop.
void BM_Ds_Transform_Estimator(benchmark::State& state) {
  qmx_estimator_s* est = fitted("preprocessing.transfer.direct_standardization", nullptr, wide(), true);
  if (est == nullptr) return state.SkipWithError("fit failed");
  transform_loop(state, [est](const qmx_matrix_view_t& X, const qmx_matrix_view_t& O) {
    return qmx_estimator_transform(nullptr, est, &X, &O);
  });
  qmx_estimator_destroy(est);
}
BENCHMARK(BM_Ds_Transform_Estimator)->Unit(benchmark::kMillisecond);

void BM_Ds_Transform_Kernel(benchmark::State& state) {
  qmx_pp_direct_standardization_handle_t* h = nullptr;
  if (qmx_domain_adaptation_direct_standardization_create(&h, 1, 0.0) != QMX_STATUS_OK ||
      qmx_domain_adaptation_direct_standardization_fit(h, view(wide().source.data(), kRows, kCols),
                                                       view(wide().target.data(), kRows, kCols)) != QMX_STATUS_OK) {
    return state.SkipWithError("fit failed");
  }
  transform_loop(state, [h](const qmx_matrix_view_t& X, const qmx_matrix_view_t& O) {
    return qmx_domain_adaptation_direct_standardization_transform(h, X, O);
  });
  qmx_domain_adaptation_direct_standardization_destroy(h);
}
BENCHMARK(BM_Ds_Transform_Kernel)->Unit(benchmark::kMillisecond);

// Default parameters: an intercept and no ridge.
void BM_Ds_Fit_200x1000(benchmark::State& state) {
  for (auto _ : state) {
    qmx_estimator_s* est = fitted("preprocessing.transfer.direct_standardization", nullptr, fit_data(), true);
    if (est == nullptr) state.SkipWithError("fit failed");
    qmx_estimator_destroy(est);
  }
  state.SetItemsProcessed(state.iterations() * kFitRows);
}
BENCHMARK(BM_Ds_Fit_200x1000)->Unit(benchmark::kMillisecond);

}  // namespace
