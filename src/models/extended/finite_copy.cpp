/*
 * Turns a strided F64 or F32 view into a dense row-major vector of doubles, checking the view
 * first and then each cell as it is widened.
 */
#include "models/extended/finite_copy.hpp"

#include <cmath>
#include <new>

#include "core/alloc.hpp"
#include "core/view.hpp"

namespace qmx::core {

double widened_value(const qmx_matrix_view_t& view, int64_t i, int64_t j) noexcept {
  // Strides count elements, not bytes: with row_stride 4 and col_stride 1, cell (2, 3) is element
  // 11.
  const int64_t at = i * view.row_stride + j * view.col_stride;
  if (view.dtype == QMX_DTYPE_F32) return static_cast<double>(static_cast<const float*>(view.data)[at]);
  return static_cast<const double*>(view.data)[at];
}

qmx_status_t copy_finite_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, FiniteCopyTypes types,
                                std::vector<double>& values) {
  const bool f32_ok = types == FiniteCopyTypes::kF64OrF32;
  // Must precede the loop, since widened_value reads every type but F32 as double.
  if (validate_nonnull_view(view) != QMX_STATUS_OK ||
      !(view.dtype == QMX_DTYPE_F64 || (f32_ok && view.dtype == QMX_DTYPE_F32))) {
    if (f32_ok) {
      ctx.set_errorf("%s must be a finite row-major matrix", name);
    } else {
      ctx.set_errorf("%s must be a finite F64 row-major matrix", name);
    }
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int64_t count = 0;
  // Extents no buffer can hold are an allocation failure, never a wrapped size.
  if (!checked_mul(view.rows, view.cols, &count)) throw std::bad_alloc();
  values.assign(static_cast<size_t>(count), 0.0);
  // An empty matrix succeeds with `values` empty and no cell read.
  if (count == 0) return QMX_STATUS_OK;
  double* out = values.data();
  for (int64_t i = 0; i < view.rows; ++i) {
    for (int64_t j = 0; j < view.cols; ++j) {
      const double x = widened_value(view, i, j);
      // Tested after widening, which keeps NaN and Inf; on refusal `values` keeps the cells before
      // this one, then zeros.
      if (!std::isfinite(x)) {
        ctx.set_errorf("%s contains NaN or Inf", name);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      *out++ = x;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
