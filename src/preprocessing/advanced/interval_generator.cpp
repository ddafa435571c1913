/*
 * Copies chosen column windows of a matrix side by side into an output matrix, behind a C
 * interface. Fitting looks only at the column count: set_width turns it into a list of windows and
 * their total length, and transform replays that list on each row. Loading a saved state takes the
 * same path as fitting, since the windows follow from the parameters and the width. A handle must
 * be fitted or loaded before transform or output_cols gives a result.
 */
#include "preprocessing/advanced/interval_generator.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/alloc.hpp"

namespace qmx::pp::advanced {

namespace {

// Fits the record for width n: windows, their total length, fitted. Throws on allocation.
void set_width(IntervalGeneratorState& state, int64_t n) {
  // What can throw, the window list and the checked sum, comes before the first assignment to
  // state, so a failed refit leaves the earlier fit whole.
  WindowList windows = interval_generator_windows(state.interval_size, state.step, n);
  int64_t total = 0;
  for (const Window& w : windows) {
    if (!qmx::core::checked_add(total, w.end - w.start, &total)) throw std::length_error("interval length overflows");
  }
  state.intervals = std::move(windows);
  state.output_width = total;
  state.width = n;
  state.fitted = 1;
}

}  // namespace

// A step below 1 stands for interval_size, which makes the windows abut: size 32 with step 0
// starts them 32 columns apart, while step 16 makes neighbours share 16 columns.
WindowList interval_generator_windows(int32_t interval_size, int32_t step, int64_t n) {
  return intervals(n, interval_size, step >= 1 ? step : interval_size);
}

qmx_status_t interval_generator_state_save(const qmx_interval_generator_handle_t* handle,
                                           qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return QMX_STATUS_OK;
}

qmx_status_t interval_generator_state_load(qmx_interval_generator_handle_t* handle, qmx_state_reader_s* /*reader*/,
                                           int64_t n_features) noexcept {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    set_width(*handle, n_features);
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::pp::advanced

namespace adv = qmx::pp::advanced;

extern "C" QMX_API qmx_status_t qmx_feature_selection_interval_generator_create(qmx_interval_generator_handle_t** out,
                                                                                int interval_size, int step) {
  return adv::create_handle(out, [&](qmx_interval_generator_handle_t& h) {
    h.interval_size = interval_size;
    h.step = step;
  });
}

extern "C" QMX_API void qmx_feature_selection_interval_generator_destroy(qmx_interval_generator_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_interval_generator_fit(qmx_interval_generator_handle_t* handle,
                                                                             qmx_matrix_view_t X) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_view(X); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    adv::set_width(*handle, X.cols);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_interval_generator_transform(
    qmx_interval_generator_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (handle->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (const qmx_status_t s = adv::check_view(X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = adv::check_view(out); s != QMX_STATUS_OK) return s;
  if (X.cols != handle->width || out.rows != X.rows) return QMX_STATUS_SHAPE_MISMATCH;
  // With no windows the only matching output has no columns, and the call ends before either data
  // pointer is used.
  if (handle->intervals.empty()) return out.cols != 0 ? QMX_STATUS_SHAPE_MISMATCH : QMX_STATUS_OK;
  if (out.cols != handle->output_width) return QMX_STATUS_SHAPE_MISMATCH;
  const auto* x = static_cast<const double*>(X.data);
  auto* o = static_cast<double*>(out.data);
  for (int64_t i = 0; i < X.rows; ++i) {
    const double* xi = x + i * X.cols;
    double* oi = o + i * out.cols;
    // std::copy returns the position after the last value written, so the windows follow one
    // another without gaps. Windows [0, 3) and [2, 5) turn a row of 5 columns into columns 0 1 2 2
    // 3 4, and oi ends exactly out.cols further on.
    for (const adv::Window& w : handle->intervals) oi = std::copy(xi + w.start, xi + w.end, oi);
  }
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_interval_generator_output_cols(
    const qmx_interval_generator_handle_t* handle, int64_t* out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  // A null handle is reported as not fitted, not as a null pointer; out is written only on
  // success.
  if (handle == nullptr || handle->fitted == 0) return QMX_STATUS_NOT_FITTED;
  *out = handle->output_width;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_feature_selection_interval_generator_is_fitted(
    const qmx_interval_generator_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}
