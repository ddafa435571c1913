/*
 * Collapses a set of base models and the linear meta-model over their outputs into one coefficient
 * matrix and one intercept row. The entry point checks the views, then the shapes, then that the
 * inputs are finite, and writes nothing until those checks have passed. The arithmetic sits in one
 * helper, which writes straight to the outputs when they share no memory with an input, and
 * otherwise to row-major scratch that is copied out afterwards.
 */
#include "zad/linear_stack.hpp"

#include <new>
#include <vector>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "zad/dense_view.hpp"

namespace qmx::core {

namespace {

// intercept_out = base_intercepts * meta_weights + meta_intercept and coefficients_out =
// base_coefficients * meta_weights, column by column, each sum over j in order.
void fold_stack(const qmx_matrix_view_t& base_coefficients, const qmx_matrix_view_t& base_intercepts,
                const qmx_matrix_view_t& meta_weights, const qmx_matrix_view_t& meta_intercept,
                const qmx_matrix_view_t& coefficients_out, const qmx_matrix_view_t& intercept_out) noexcept {
  const int64_t F = base_coefficients.rows;
  const int64_t B = base_coefficients.cols;
  const int64_t T = meta_weights.cols;
  for (int64_t t = 0; t < T; ++t) {
    double s = 0.0;
    for (int64_t j = 0; j < B; ++j) s += at(base_intercepts, 0, j) * at(meta_weights, j, t);
    // The meta intercept joins the finished sum last. With base intercepts 1 and 2, weights 0.5
    // and 1 and meta intercept 10, s is 2.5 and the output 12.5.
    at(intercept_out, 0, t) = at(meta_intercept, 0, t) + s;
    for (int64_t i = 0; i < F; ++i) {
      double c = 0.0;
      for (int64_t j = 0; j < B; ++j) c += at(base_coefficients, i, j) * at(meta_weights, j, t);
      at(coefficients_out, i, t) = c;
    }
  }
}

}  // namespace

qmx_status_t compress_linear_stack(const qmx_matrix_view_t& base_coefficients, const qmx_matrix_view_t& base_intercepts,
                                   const qmx_matrix_view_t& meta_weights, const qmx_matrix_view_t& meta_intercept,
                                   const qmx_matrix_view_t& coefficients_out,
                                   const qmx_matrix_view_t& intercept_out) noexcept {
  const qmx_matrix_view_t* views[] = {&base_coefficients, &base_intercepts, &meta_weights,
                                      &meta_intercept,    &coefficients_out, &intercept_out};
  for (const qmx_matrix_view_t* v : views) {
    // The view itself is checked before its dtype, and both before the shapes and the element
    // reads below, which rely on them.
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
  const qmx_matrix_view_t* inputs[] = {&base_coefficients, &base_intercepts, &meta_weights, &meta_intercept};
  bool shared = false;
  for (const qmx_matrix_view_t* v : inputs) {
    // Only inputs are scanned, as the outputs' old contents do not matter. One overlap with either
    // output is enough to send both through scratch.
    if (!view_all_finite(*v)) return QMX_STATUS_INVALID_ARGUMENT;
    shared = shared || views_overlap(*v, coefficients_out) || views_overlap(*v, intercept_out);
  }
  if (!shared) {
    fold_stack(base_coefficients, base_intercepts, meta_weights, meta_intercept, coefficients_out, intercept_out);
    return QMX_STATUS_OK;
  }
  // An output on an input's memory would overwrite values still to be read: fold into
  // scratch, then copy both outputs out.
  int64_t n_coefficients = 0;
  if (!checked_mul(F, T, &n_coefficients)) return QMX_STATUS_OUT_OF_MEMORY;
  try {
    std::vector<double> coefficients(static_cast<size_t>(n_coefficients));
    std::vector<double> intercept(static_cast<size_t>(T));
    fold_stack(base_coefficients, base_intercepts, meta_weights, meta_intercept,
               rowmajor_f64_view(coefficients.data(), F, T), rowmajor_f64_view(intercept.data(), 1, T));
    // Both buffers are allocated and filled before the first write, so running out of memory
    // cannot leave one output replaced and the other old.
    write_dense(coefficients, coefficients_out);
    write_dense(intercept, intercept_out);
  } catch (const std::bad_alloc&) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
