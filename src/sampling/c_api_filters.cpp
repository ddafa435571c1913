// The typed C interface of the y outlier filter: reference values as a plain vector.
#include "sampling/filter_common.hpp"
#include "sampling/y_outlier.hpp"
#include "virazo/outlier_detection.h"

using namespace qmx::sampling;

// Puts the y outlier kernel behind a C handle, working on a plain array and its length where the
// matrix filters take a view. Creation tests the parameters and boxes a new kernel state. The
// later calls test their pointers, and the length where there is one, before entering the guard,
// so a call refused by those tests never reaches the kernel.
extern "C" QMX_API qmx_status_t qmx_outlier_detection_y_outlier_create(qmx_filter_y_outlier_handle_t** handle,
                                                                       int32_t method, double threshold,
                                                                       double lower_percentile,
                                                                       double upper_percentile) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  *handle = nullptr;
  // Parameters are refused here, so a null state afterwards can only mean out of memory.
  if (!y_outlier_params_valid(method, threshold, lower_percentile, upper_percentile)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return create_filter_box(
      handle, [&] { return qmx_filter_y_outlier_state_new(method, threshold, lower_percentile, upper_percentile); },
      qmx_filter_y_outlier_state_free, QMX_STATUS_OUT_OF_MEMORY);
}

// Takes the same free function as creation, so the state and its release stay paired.
extern "C" QMX_API void qmx_outlier_detection_y_outlier_destroy(qmx_filter_y_outlier_handle_t* handle) {
  destroy_filter_box(handle, qmx_filter_y_outlier_state_free);
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_y_outlier_fit(qmx_filter_y_outlier_handle_t* handle,
                                                                    const double* y, int64_t n) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // A null y passes only with n = 0, which still goes on to the kernel. With n = 3 it is refused
  // here, while n = -1 has already been answered as an invalid argument.
  if (y == nullptr && n >= 1) return QMX_STATUS_NULL_POINTER;
  return filter_guard([&] { return qmx_filter_y_outlier_state_fit(handle->state, y, n); });
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_y_outlier_apply(const qmx_filter_y_outlier_handle_t* handle,
                                                                      const double* y, int64_t n, uint8_t* mask,
                                                                      qmx_filter_stats_t* stats) {
  // Here stats is required, unlike in the X outlier call, where null means that no counts are
  // wanted.
  if (mask == nullptr || stats == nullptr || handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (y == nullptr && n >= 1) return QMX_STATUS_NULL_POINTER;
  return filter_guard([&] { return qmx_filter_y_outlier_state_apply(handle->state, y, n, mask, stats); });
}

extern "C" QMX_API qmx_status_t qmx_outlier_detection_y_outlier_is_fitted(const qmx_filter_y_outlier_handle_t* handle,
                                                                          int32_t* fitted) {
  // Both pointers are tested outside the guard because the lambda dereferences handle at once.
  if (handle == nullptr || fitted == nullptr) return QMX_STATUS_NULL_POINTER;
  return filter_guard([&] { return qmx_filter_y_outlier_state_is_fitted(handle->state, fitted); });
}
