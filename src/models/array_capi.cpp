// Queries on the library-allocated arrays returned by the _alloc calls and
// qmx_model_get_array (qmx_array_free lives with the array record).
#include "core/array.hpp"
#include "virazo/model.h"

extern "C" QMX_API qmx_status_t qmx_array_dtype(const qmx_array_s* array, int32_t* out) {
  if (array == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = static_cast<int32_t>(array->dtype);
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_array_shape(const qmx_array_s* array, int64_t* rows, int64_t* cols) {
  if (array == nullptr || rows == nullptr || cols == nullptr) return QMX_STATUS_NULL_POINTER;
  *rows = array->rows;
  *cols = array->cols;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_array_view(const qmx_array_s* array, qmx_matrix_view_t* out) {
  if (array == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  // The view is the caller's window on the array's own storage.
  void* data = array->data.empty() ? nullptr : const_cast<double*>(array->data.data());
  *out = qmx_matrix_view_t{data, array->rows, array->cols, array->cols > 0 ? array->cols : 1, 1, array->dtype, 0};
  return QMX_STATUS_OK;
}
