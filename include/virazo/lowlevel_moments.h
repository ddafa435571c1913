/* virazo: low-level moment statistics of X (n x p) and Y (n x q) for callers that downdate
 * cross-validation folds themselves: compute the statistics of all rows once, those of each
 * held-out fold, and subtract to get each training fold's statistics.
 *
 * A moment result is a method-result container with the double matrices "x_sum" (1 x p),
 * "y_sum" (1 x q), "xtx" (p x p), "xty" (p x q), "yty" (q x q), "x_mean" (1 x p), "y_mean"
 * (1 x q), "cxx" (p x p), "cxy" (p x q), "cyy" (q x q) and the double scalars "n_samples",
 * "n_features" and "n_targets". Raw entries are sums over rows (xtx(k, l) = sum of x_k x_l);
 * the centred entries are derived from them. Subtraction reads only the counts and the five
 * raw entries. On any failure *out is null; free a result with qmx_method_result_destroy. */
#ifndef VIRAZO_LOWLEVEL_MOMENTS_H
#define VIRAZO_LOWLEVEL_MOMENTS_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statistics of all rows. X and Y are F64 or F32 views of any strides, non-empty, finite,
 * with equal row counts. */
QMX_API qmx_status_t qmx_lowlevel_moments_compute(qmx_context_s* ctx, const qmx_matrix_view_t* X,
                                                  const qmx_matrix_view_t* Y, qmx_method_result_s** out);
/* Statistics of the listed rows, in list order; a row listed twice counts twice. At least
 * one index is required. */
QMX_API qmx_status_t qmx_lowlevel_moments_subset_compute(qmx_context_s* ctx, const qmx_matrix_view_t* X,
                                                         const qmx_matrix_view_t* Y, const int64_t* row_indices,
                                                         uint64_t n_indices, qmx_method_result_s** out);
/* Statistics of the rows of `full` not in `held_out`; held_out must count fewer rows. */
QMX_API qmx_status_t qmx_lowlevel_moments_subtract(qmx_context_s* ctx, const qmx_method_result_s* full,
                                                   const qmx_method_result_s* held_out, qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
