/*
 * Decides whether a strided matrix view can be used, and builds such views. The layout test covers
 * type, extents, strides and data pointer; the reach test then makes sure that the last element's
 * offset fits in int64. The stricter row-major tests and the C entry points build on these two.
 * The overlap test reuses the same last-element offset to turn a view into a byte span. Nothing
 * here reads or writes matrix elements.
 */
#include "core/view.hpp"

#include "core/alloc.hpp"
#include "core/status.hpp"
#include "virazo/view.h"

namespace qmx::core {

namespace {

// The byte offset of a non-empty view's last element, (rows - 1) * row_stride +
// (cols - 1) * col_stride times the element size; false when it does not fit in int64.
// Every step checked: a product formed first may already have wrapped.
bool last_element_byte(const qmx_matrix_view_t& v, int64_t* bytes) noexcept {
  // A 3 x 4 F64 view with row stride 5 and column stride 1 reaches element 2 * 5 + 3 * 1 = 13,
  // which is byte 104. The reaches start at 0 so that an extent of 1 adds nothing. Callers must
  // rule out empty views first.
  int64_t row_reach = 0;
  int64_t col_reach = 0;
  int64_t reach = 0;
  if (v.rows > 1 && !checked_mul(v.rows - 1, v.row_stride, &row_reach)) return false;
  if (v.cols > 1 && !checked_mul(v.cols - 1, v.col_stride, &col_reach)) return false;
  return checked_add(row_reach, col_reach, &reach) &&
         checked_mul(reach, static_cast<int64_t>(dtype_size(v.dtype)), bytes);
}

}  // namespace

bool view_reach_fits(const qmx_matrix_view_t& v) noexcept {
  int64_t bytes = 0;
  return view_is_empty(v) || last_element_byte(v, &bytes);
}

qmx_status_t validate_nonnull_view(const qmx_matrix_view_t& v) noexcept {
  // The layout goes first because the reach is computed from extents, strides and an element size
  // that it has already accepted.
  if (const qmx_status_t s = validate_view_layout(v); s != QMX_STATUS_OK) return s;
  if (!view_reach_fits(v)) return QMX_STATUS_STRIDE_INVALID;
  return QMX_STATUS_OK;
}

qmx_status_t validate_view_layout(const qmx_matrix_view_t& v) noexcept {
  if (!dtype_is_valid(v.dtype)) return QMX_STATUS_INVALID_ARGUMENT;
  if (v.rows < 0 || v.cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (v.row_stride < 0 || v.col_stride < 0) return QMX_STATUS_STRIDE_INVALID;
  // A zero stride would put several rows on the same elements. It is tolerated for an extent of at
  // most 1, where the stride is never applied.
  if (v.rows > 1 && v.row_stride == 0) return QMX_STATUS_STRIDE_INVALID;
  if (v.cols > 1 && v.col_stride == 0) return QMX_STATUS_STRIDE_INVALID;
  // An empty view may carry a null pointer, so this return must come before the data test.
  if (view_is_empty(v)) return QMX_STATUS_OK;
  if (v.data == nullptr) return QMX_STATUS_NULL_POINTER;
  return QMX_STATUS_OK;
}

qmx_status_t check_rowmajor_f64(const qmx_matrix_view_t& v) noexcept {
  if (const qmx_status_t s = validate_nonnull_view(v); s != QMX_STATUS_OK) return s;
  if (v.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  if (v.col_stride != 1) return QMX_STATUS_STRIDE_INVALID;
  // Stricter than the compact test below: a single row must also have row stride cols. Empty views
  // are let off because their stride may be 1 with 0 columns.
  if (!view_is_empty(v) && v.row_stride != v.cols) return QMX_STATUS_STRIDE_INVALID;
  return QMX_STATUS_OK;
}

qmx_status_t check_compact_rowmajor_f64(const qmx_matrix_view_t& v) noexcept {
  if (v.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  if (v.rows < 0 || v.cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (v.cols > 1 && v.col_stride != 1) return QMX_STATUS_STRIDE_INVALID;
  if (v.rows > 1 && v.row_stride != v.cols) return QMX_STATUS_STRIDE_INVALID;
  if (!view_is_empty(v) && v.data == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!view_reach_fits(v)) return QMX_STATUS_STRIDE_INVALID;
  return QMX_STATUS_OK;
}

qmx_matrix_view_t rowmajor_f64_view(double* data, int64_t rows, int64_t cols) noexcept {
  // With no columns the row stride becomes 1, since validate_view_layout refuses a zero stride
  // once there is more than one row.
  return qmx_matrix_view_t{data, rows, cols, cols > 0 ? cols : 1, 1, QMX_DTYPE_F64, 0};
}

bool byte_ranges_overlap(const void* a, size_t a_bytes, const void* b, size_t b_bytes) noexcept {
  // The ranges meet when the later start lies less than the earlier range's length away. For 8
  // bytes at 100, a range at 104 overlaps (4 < 8) and one at 108 only touches (8 is not below 8).
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  // Differences, not end addresses, so a range near the top of the address space cannot wrap.
  return pa <= pb ? pb - pa < a_bytes : pa - pb < b_bytes;
}

bool views_overlap(const qmx_matrix_view_t& a, const qmx_matrix_view_t& b) noexcept {
  if (view_is_empty(a) || view_is_empty(b)) return false;
  // With a negative stride the first element need not have the lowest address, so a span starting
  // at data would not cover the view.
  if (a.row_stride < 0 || a.col_stride < 0 || b.row_stride < 0 || b.col_stride < 0) return true;
  int64_t a_last = 0, b_last = 0;
  if (!last_element_byte(a, &a_last) || !last_element_byte(b, &b_last)) return true;
  // From the first element to the end of the last.
  return byte_ranges_overlap(a.data, static_cast<size_t>(a_last) + dtype_size(a.dtype), b.data,
                             static_cast<size_t>(b_last) + dtype_size(b.dtype));
}

}  // namespace qmx::core

namespace {

// The tests shared by the three initialisers, in their order.
qmx_status_t check_init_args(const qmx_matrix_view_t* view, int64_t rows, int64_t cols, qmx_dtype_t dtype) {
  if (view == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!qmx::core::dtype_is_valid(dtype) || rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

bool missing_data(const void* data, int64_t rows, int64_t cols) { return data == nullptr && rows > 0 && cols > 0; }

}  // namespace

extern "C" QMX_API qmx_status_t qmx_matrix_view_init_rowmajor(qmx_matrix_view_t* view, void* data, int64_t rows,
                                                              int64_t cols, qmx_dtype_t dtype) {
  // All refusals return before *view is assigned, so a failed call leaves it as it was.
  if (const qmx_status_t s = check_init_args(view, rows, cols, dtype); s != QMX_STATUS_OK) return s;
  if (missing_data(data, rows, cols)) return QMX_STATUS_NULL_POINTER;
  *view = qmx_matrix_view_t{data, rows, cols, cols == 0 ? 1 : cols, 1, dtype, 0};
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_matrix_view_init_colmajor(qmx_matrix_view_t* view, void* data, int64_t rows,
                                                              int64_t cols, qmx_dtype_t dtype) {
  // The mirror of the row-major case: neighbours in a column are 1 apart and columns are rows
  // apart. A view without rows gets column stride 1 to avoid a zero stride.
  if (const qmx_status_t s = check_init_args(view, rows, cols, dtype); s != QMX_STATUS_OK) return s;
  if (missing_data(data, rows, cols)) return QMX_STATUS_NULL_POINTER;
  *view = qmx_matrix_view_t{data, rows, cols, 1, rows == 0 ? 1 : rows, dtype, 0};
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_matrix_view_init_strided(qmx_matrix_view_t* view, void* data, int64_t rows,
                                                             int64_t cols, int64_t row_stride, int64_t col_stride,
                                                             qmx_dtype_t dtype) {
  if (const qmx_status_t s = check_init_args(view, rows, cols, dtype); s != QMX_STATUS_OK) return s;
  if (row_stride < 0 || col_stride < 0) return QMX_STATUS_STRIDE_INVALID;
  if (missing_data(data, rows, cols)) return QMX_STATUS_NULL_POINTER;
  *view = qmx_matrix_view_t{data, rows, cols, row_stride, col_stride, dtype, 0};
  // Zero strides along longer extents and an oversized reach are found here, after *view has been
  // filled in, so the caller must go by the status.
  return qmx::core::validate_nonnull_view(*view);
}

extern "C" QMX_API qmx_status_t qmx_matrix_view_validate(const qmx_matrix_view_t* view) {
  if (view == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::core::validate_nonnull_view(*view);
}
