// The typed C interface of the X outlier filter: a boxed kernel state behind the handle.
#include "sampling/filter_common.hpp"
#include "sampling/x_outlier.hpp"
#include "virazo/outlier_detection.h"

using namespace qmx::sampling;

// Puts the X outlier kernel behind a C handle, from creation through fitting and applying to
// release. Most calls hand a kernel function to a shared box helper, which does the handle work,
// so they hold no logic of their own. Apply differs: it tests its pointers, clears the statistics,
// checks the view and only then runs the kernel on the state inside the handle.
extern "C" QMX_API qmx_status_t qmx_outlier_detection_x_outlier_create(qmx_filter_x_outlier_handle_t** handle,
                                                                       int32_t method, int32_t use_threshold,
                                                                       double threshold, int32_t n_components,
                                                                       double contamination, uint64_t seed,
                                                                       int32_t n_estimators, int64_t max_samples) {
  // The kernel's parameter test and its allocation failure both surface as a null state.
  return create_filter_box(
      handle,
      [&] {
        return qmx_filter_x_outlier_state_new(method, use_threshold, threshold, n_components, contamination, seed,
                                              n_estimators, max_samples);
      },
      qmx_filter_x_outlier_state_free, QMX_STATUS_INVALID_ARGUMENT);
}

// The free function is the one given at creation, so the state is released by the counterpart of
// its constructor.
extern "C" QMX_API void qmx_outlier_detection_x_outlier_destroy(qmx_filter_x_outlier_handle_t* handle) {
  destroy_filter_box(handle, qmx_filter_x_outlier_state_free);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_x_outlier_fit(qmx_filter_x_outlier_handle_t* handle,
                                                                    qmx_matrix_view_t X) {
  return fit_filter_box(handle, X, qmx_filter_x_outlier_state_fit);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_x_outlier_is_fitted(const qmx_filter_x_outlier_handle_t* handle,
                                                                          int32_t* fitted) {
  return is_fitted_filter_box(handle, fitted, qmx_filter_x_outlier_state_is_fitted);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_x_outlier_apply(const qmx_filter_x_outlier_handle_t* handle,
                                                                      qmx_matrix_view_t X, uint8_t* mask,
                                                                      qmx_filter_stats_t* stats) {
  // These tests come before the first write, so a call refused here leaves stats as it was. Only
  // stats may be null.
  if (handle == nullptr || mask == nullptr) return QMX_STATUS_NULL_POINTER;
  // Cleared ahead of the view check, so a refused view leaves zero counts and not those of an
  // earlier call.
  if (stats != nullptr) *stats = qmx_filter_stats_t{};
  return filter_guard([&]() -> qmx_status_t {
    // The cast below reads X.data as doubles, so the view has to be accepted first.
    if (const qmx_status_t s = check_filter_view(X); s != QMX_STATUS_OK) return s;
    return qmx_filter_x_outlier_state_apply(handle->state, static_cast<const double*>(X.data), X.rows, X.cols, mask,
                                            stats);
  });
}
