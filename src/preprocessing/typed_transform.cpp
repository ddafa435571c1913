/*
 * Tests the matrix views of a fit or transform before a kernel gets raw pointers, and judges
 * afterwards what the kernel wrote. The three view sequences share most of their tests but run
 * them in different orders, so a call with several faults gets a different status from each. A
 * transform runs one sequence, then builds the guard, then the kernel, then asks for the verdict.
 * The guard keeps references to both views, so they must outlive it.
 */
#include "preprocessing/typed_transform.hpp"

#include "core/output_guard.hpp"
#include "core/status.hpp"
#include "sampling/filter_common.hpp"

namespace qmx::pp {

namespace {

// Kernels find row i at data + i * cols, so padding between rows would shift every row after the
// first. A view of 3 x 4 passes with row_stride 4 and fails with 5; an empty view passes with any
// stride, as no row is read.
bool contiguous_rows(const qmx_matrix_view_t& v) noexcept { return qmx::core::view_is_empty(v) || v.row_stride == v.cols; }

// Steps 2 to 5 of order B on one view.
qmx_status_t check_one_view_b(const qmx_matrix_view_t& v, qmx_dtype_t dtype) noexcept {
  if (const qmx_status_t s = qmx::core::validate_nonnull_view(v); s != QMX_STATUS_OK) return s;
  if (v.dtype != dtype) return QMX_STATUS_DTYPE_MISMATCH;
  if (v.col_stride != 1) return QMX_STATUS_STRIDE_INVALID;
  if (!contiguous_rows(v)) return QMX_STATUS_STRIDE_INVALID;
  return QMX_STATUS_OK;
}

}  // namespace

OutputGuard::OutputGuard(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out, bool inputs_finite) noexcept
    : X_(X), out_(out), inputs_finite_(inputs_finite), in_place_(qmx::core::views_overlap(X, out)) {
  // With inputs_finite_ false the verdict returns before it looks at x_finite_, so the scan is
  // left out.
  if (inputs_finite_ && in_place_) x_finite_ = !qmx::core::first_non_finite(X).found();
}

qmx::core::KernelResult OutputGuard::verdict(const qmx::core::KernelResult& kernel) const noexcept {
  using qmx::core::KernelResult;
  using qmx::core::Written;
  // A kernel that failed may have stopped part way, so nothing is claimed about out and its own
  // status goes through.
  if (kernel.status != QMX_STATUS_OK) return {kernel.status, Written::kNotAll};
  if (!inputs_finite_) return {QMX_STATUS_OK};
  if (kernel.written == Written::kAllFinite) return {QMX_STATUS_OK, Written::kAllFinite};
  const qmx::core::Cell at = qmx::core::first_non_finite(out_);
  if (!at.found()) return {QMX_STATUS_OK, Written::kAllFinite};
  // Only now, for a call that writes elsewhere: most outputs are finite.
  const bool x_finite = in_place_ ? x_finite_ : !qmx::core::first_non_finite(X_).found();
  // An infinity in out answers 7 with its cell when X is finite, but 0 when X itself holds a NaN.
  return x_finite ? KernelResult{QMX_STATUS_NUMERICAL_FAILURE, Written::kNonFinite, at} : KernelResult{QMX_STATUS_OK};
}

qmx_status_t check_fit_view(const qmx_matrix_view_t& X) noexcept { return check_one_view_b(X, QMX_DTYPE_F64); }

qmx_status_t check_finite_values(const double* values, int64_t n) noexcept {
  // The search answers an index, negative when every value is finite.
  return qmx::sampling::first_non_finite(values, n) < 0 ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT;
}

qmx_status_t check_views_order_b(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out, qmx_dtype_t out_dtype,
                                 bool rows_only) noexcept {
  if (const qmx_status_t s = check_one_view_b(X, QMX_DTYPE_F64); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_one_view_b(out, out_dtype); s != QMX_STATUS_OK) return s;
  // With rows_only the kernel must check out.cols itself, as the wavelet apply does against its
  // component count.
  if (!rows_only && X.cols != out.cols) return QMX_STATUS_SHAPE_MISMATCH;
  if (X.rows != out.rows) return QMX_STATUS_SHAPE_MISMATCH;
  return QMX_STATUS_OK;
}

qmx_status_t check_views_order_a(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) noexcept {
  if (X.dtype != QMX_DTYPE_F64 || out.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  if (X.rows < 0 || X.cols < 0 || out.rows < 0 || out.cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // out.col_stride is not tested here; the next line refuses anything but 1 with the same status.
  if (X.row_stride < 0 || X.col_stride < 0 || out.row_stride < 0) return QMX_STATUS_STRIDE_INVALID;
  if (out.col_stride != 1 || X.col_stride != 1) return QMX_STATUS_STRIDE_INVALID;
  if (!contiguous_rows(X) || !contiguous_rows(out)) return QMX_STATUS_STRIDE_INVALID;
  if (!qmx::core::view_is_empty(X) && X.data == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!qmx::core::view_is_empty(out) && out.data == nullptr) return QMX_STATUS_NULL_POINTER;
  if (X.rows != out.rows || X.cols != out.cols) return QMX_STATUS_SHAPE_MISMATCH;
  if (!qmx::core::view_reach_fits(X) || !qmx::core::view_reach_fits(out)) return QMX_STATUS_STRIDE_INVALID;
  return QMX_STATUS_OK;
}

qmx_status_t check_views_order_c(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out, bool* both_empty) noexcept {
  *both_empty = false;
  if (!qmx::core::dtype_is_valid(X.dtype) || !qmx::core::dtype_is_valid(out.dtype)) return QMX_STATUS_INVALID_ARGUMENT;
  if (out.dtype != QMX_DTYPE_F64 || X.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  if (X.rows < 0 || X.cols < 0 || out.rows < 0 || out.cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (X.col_stride != 1 || out.col_stride != 1) return QMX_STATUS_STRIDE_INVALID;
  if (!contiguous_rows(X) || !contiguous_rows(out)) return QMX_STATUS_STRIDE_INVALID;
  if (X.rows != out.rows || X.cols != out.cols) return QMX_STATUS_SHAPE_MISMATCH;
  // The shapes are equal by now, so an empty X means an empty out.
  if (qmx::core::view_is_empty(X)) {
    *both_empty = true;
    return QMX_STATUS_OK;
  }
  if (X.data == nullptr || out.data == nullptr) return QMX_STATUS_NULL_POINTER;
  if (!qmx::core::view_reach_fits(X) || !qmx::core::view_reach_fits(out)) return QMX_STATUS_STRIDE_INVALID;
  return QMX_STATUS_OK;
}

}  // namespace qmx::pp
