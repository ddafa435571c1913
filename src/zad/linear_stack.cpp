#include "zad/linear_stack.hpp"

#include "core/view.hpp"
#include "zad/dense_view.hpp"

namespace qmx::core {

qmx_status_t compress_linear_stack(const qmx_matrix_view_t& base_coefficients, const qmx_matrix_view_t& base_intercepts,
                                   const qmx_matrix_view_t& meta_weights, const qmx_matrix_view_t& meta_intercept,
                                   const qmx_matrix_view_t& coefficients_out,
                                   const qmx_matrix_view_t& intercept_out) noexcept {
  const qmx_matrix_view_t* views[] = {&base_coefficients, &base_intercepts, &meta_weights,
                                      &meta_intercept,    &coefficients_out, &intercept_out};
  for (const qmx_matrix_view_t* v : views) {
    if (validate_nonnull_view(*v) != QMX_STATUS_OK) return QMX_STATUS_INVALID_ARGUMENT;
    if (v->dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  }
  const int64_t F = base_coefficients.rows;
  const int64_t B = base_coefficients.cols;
  const int64_t T = meta_weights.cols;
  if (F <= 0 || B <= 0 || T <= 0 || meta_weights.rows != B || base_intercepts.rows != 1 || base_intercepts.cols != B ||
      meta_intercept.rows != 1 || meta_intercept.cols != T || coefficients_out.rows != F ||
      coefficients_out.cols != T || intercept_out.rows != 1 || intercept_out.cols != T) {
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  for (const qmx_matrix_view_t* v : {&base_coefficients, &base_intercepts, &meta_weights, &meta_intercept}) {
    if (!view_all_finite(*v)) return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (int64_t t = 0; t < T; ++t) {
    double s = 0.0;
    for (int64_t j = 0; j < B; ++j) s += at(base_intercepts, 0, j) * at(meta_weights, j, t);
    at(intercept_out, 0, t) = at(meta_intercept, 0, t) + s;
    for (int64_t i = 0; i < F; ++i) {
      double c = 0.0;
      for (int64_t j = 0; j < B; ++j) c += at(base_coefficients, i, j) * at(meta_weights, j, t);
      at(coefficients_out, i, t) = c;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
