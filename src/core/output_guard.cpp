#include "core/output_guard.hpp"

#include <cfloat>
#include <cmath>

namespace qmx::core {

namespace {

template <class T>
Cell first_in(const qmx_matrix_view_t& v) noexcept {
  const T* data = static_cast<const T*>(v.data);
  for (int64_t i = 0; i < v.rows; ++i) {
    const T* row = data + i * v.row_stride;
    for (int64_t j = 0; j < v.cols; ++j) {
      if (!(std::fabs(static_cast<double>(row[j * v.col_stride])) <= DBL_MAX)) return Cell{i, j};
    }
  }
  return Cell{};
}

}  // namespace

Cell first_non_finite(const qmx_matrix_view_t& view) noexcept {
  if (view.data == nullptr || view.rows <= 0 || view.cols <= 0) return Cell{};
  if (view.dtype == QMX_DTYPE_F64) return first_in<double>(view);
  if (view.dtype == QMX_DTYPE_F32) return first_in<float>(view);
  return Cell{};
}

Cell first_non_finite(const double* values, int64_t n) noexcept {
  for (int64_t i = 0; i < n; ++i) {
    if (!(std::fabs(values[i]) <= DBL_MAX)) return Cell{0, i};
  }
  return Cell{};
}

bool all_finite(std::initializer_list<const qmx_matrix_view_t*> views) noexcept {
  for (const qmx_matrix_view_t* v : views) {
    if (v != nullptr && first_non_finite(*v).found()) return false;
  }
  return true;
}

qmx_status_t refuse_non_finite_output(Context* ctx, const char* method, Cell at) noexcept {
  if (ctx != nullptr) {
    set_errorf(ctx, "%s wrote a non-finite value at row %lld, column %lld from finite input", method,
               static_cast<long long>(at.row), static_cast<long long>(at.col));
  }
  return QMX_STATUS_NUMERICAL_FAILURE;
}

qmx_status_t guard_finite_output(Context* ctx, const char* method,
                                 std::initializer_list<const qmx_matrix_view_t*> inputs,
                                 const qmx_matrix_view_t& out) noexcept {
  const Cell at = first_non_finite(out);
  if (!at.found() || !all_finite(inputs)) return QMX_STATUS_OK;
  return refuse_non_finite_output(ctx, method, at);
}

}  // namespace qmx::core
