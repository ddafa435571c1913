/* virazo: scatter corrections (SNV, robust SNV, local SNV, MSC, EMSC).
 *
 * Typed transforms: no context, no message; every function returns the status of its
 * checks or of the kernel, and 255 when anything unexpected happens. Matrices are
 * contiguous row-major F64 views; the output has the input's shape and may be the
 * input itself. A transform
 * whose input is finite writes only finite values: where one is not (an overflow, an
 * imported state no fit leaves) it gives 7, with the output as the kernel wrote it; NaN or
 * infinite values of X, or of a parameter that reaches the output, pass through. */
#ifndef VIRAZO_TRANSFORM_SCATTER_H
#define VIRAZO_TRANSFORM_SCATTER_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_pp_snv_handle qmx_pp_snv_handle_t;
typedef struct qmx_pp_rnv_handle qmx_pp_rnv_handle_t;
typedef struct qmx_pp_lsnv_handle qmx_pp_lsnv_handle_t;
typedef struct qmx_pp_msc_handle qmx_pp_msc_handle_t;
typedef struct qmx_pp_emsc_handle qmx_pp_emsc_handle_t;

/* Standard normal variate: each row centred on its mean (with_mean) and divided by its
 * standard deviation with divisor cols - ddof (with_std). A row whose deviation is 0,
 * or with cols - ddof < 1, is only centred. ddof < 0 gives 1. */
QMX_API qmx_status_t qmx_transform_snv_create(qmx_pp_snv_handle_t** out, int32_t with_mean, int32_t with_std,
                                              int32_t ddof);
QMX_API void qmx_transform_snv_destroy(qmx_pp_snv_handle_t* handle);
QMX_API qmx_status_t qmx_transform_snv_transform(qmx_pp_snv_handle_t* handle, qmx_matrix_view_t X,
                                                 qmx_matrix_view_t out);

/* Robust SNV: each row centred on its median (with_center) and divided by k times the
 * median absolute deviation (with_scale; the median of |x| without centring); a zero
 * scale divides by 1. Any k is accepted. */
QMX_API qmx_status_t qmx_transform_robust_snv_create(qmx_pp_rnv_handle_t** out, int32_t with_center,
                                                     int32_t with_scale, double k);
QMX_API void qmx_transform_robust_snv_destroy(qmx_pp_rnv_handle_t* handle);
QMX_API qmx_status_t qmx_transform_robust_snv_transform(qmx_pp_rnv_handle_t* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);

/* Local SNV: each value centred and scaled by the mean and population deviation of the
 * odd `window` (at least 3) around it; pad_mode 0 reflect, 1 edge, 2 constant
 * (constant_value) at the row ends. */
QMX_API qmx_status_t qmx_transform_local_snv_create(qmx_pp_lsnv_handle_t** out, int32_t window, int32_t pad_mode,
                                                    double constant_value);
QMX_API void qmx_transform_local_snv_destroy(qmx_pp_lsnv_handle_t* handle);
QMX_API qmx_status_t qmx_transform_local_snv_transform(qmx_pp_lsnv_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);

/* Multiplicative scatter correction against a reference spectrum (the column mean of the
 * fitting matrix, or one set by the caller): each row x = intercept + slope * reference
 * becomes (x - intercept) / slope. A transform remembers its per-row coefficients, and
 * the inverse transform (same row count, right after a transform) undoes it. The fit
 * gives 1 for a NaN or infinite value of X and leaves the handle as it was. */
QMX_API qmx_status_t qmx_transform_msc_create(qmx_pp_msc_handle_t** out);
QMX_API void qmx_transform_msc_destroy(qmx_pp_msc_handle_t* handle);
QMX_API qmx_status_t qmx_transform_msc_fit(qmx_pp_msc_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_msc_transform(qmx_pp_msc_handle_t* handle, qmx_matrix_view_t X,
                                                 qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_msc_inverse_transform(qmx_pp_msc_handle_t* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_msc_is_fitted(const qmx_pp_msc_handle_t* handle, int32_t* out);
/* Length of the fitted reference (6 when unfitted). */
QMX_API qmx_status_t qmx_transform_msc_reference_size(const qmx_pp_msc_handle_t* handle, int64_t* out);
/* Copies the reference into dst, whose count must equal the reference size (else 3). */
QMX_API qmx_status_t qmx_transform_msc_get_reference(const qmx_pp_msc_handle_t* handle, double* dst,
                                                     int64_t count);
/* Fits from a given reference of count >= 2 finite, non-constant values. */
QMX_API qmx_status_t qmx_transform_msc_set_reference(qmx_pp_msc_handle_t* handle, const double* values,
                                                     int64_t count);

/* Extended MSC: each row is regressed on the reference and polynomial terms of degree 1
 * to `degree` (at least 1) in the column position; the polynomial part is removed and the
 * result divided by the reference coefficient. Fitting needs cols >= degree + 2 and
 * finite values (else 1, the handle as it was). */
QMX_API qmx_status_t qmx_transform_emsc_create(qmx_pp_emsc_handle_t** out, int32_t degree);
QMX_API void qmx_transform_emsc_destroy(qmx_pp_emsc_handle_t* handle);
QMX_API qmx_status_t qmx_transform_emsc_fit(qmx_pp_emsc_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_emsc_transform(qmx_pp_emsc_handle_t* handle, qmx_matrix_view_t X,
                                                  qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_emsc_is_fitted(const qmx_pp_emsc_handle_t* handle, int32_t* out);
QMX_API qmx_status_t qmx_transform_emsc_reference_size(const qmx_pp_emsc_handle_t* handle, int64_t* out);
QMX_API qmx_status_t qmx_transform_emsc_get_reference(const qmx_pp_emsc_handle_t* handle, double* dst,
                                                      int64_t count);
QMX_API qmx_status_t qmx_transform_emsc_set_reference(qmx_pp_emsc_handle_t* handle, const double* values,
                                                      int64_t count);

#ifdef __cplusplus
}
#endif

#endif
