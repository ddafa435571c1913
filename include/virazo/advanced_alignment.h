/* virazo: spectral alignment and local scatter corrections (advanced transforms).
 *
 * Each handle is the transform's state record: create stores the parameters (no value is
 * refused), fit learns the fitted state, transform applies it row by row. No context, no
 * message: every call returns a status. Common rules:
 * - create: null out gives 2; *out is null after any failure (9 out of memory). An array
 *   parameter (reference, weights) counts as given only with a non-null pointer and a
 *   count of at least 1; it is copied.
 * - destroy: a null handle is ignored.
 * - is_fitted: null out gives 2; a null handle reads as not fitted.
 * - fit / transform: null handle 2; a transform before the first successful fit gives 6
 *   before any view is looked at; views must be contiguous row-major F64 (the view's own
 *   validity code, then 4 for another type, 5 for other strides); out must have the shape
 *   of X and X the fitted width, else 3. A transform of 0 rows writes nothing.
 * - a fit that learns from the values of X (the column-mean reference of the aligners and
 *   the local MSCs when none is given, VSN, local centering with T as well) gives 1 for a
 *   NaN or infinite one.
 * - a fit that fails leaves the handle exactly as it was (a fitted handle keeps its state).
 * - out may be X itself, except for localized MSC, whose out must not overlap X.
 * - the aligners, weighted SNV, VSN, piecewise SNV and local centering: a transform of
 *   finite X that writes a NaN or an infinity (an overflow) gives 7, out as written; with
 *   a NaN or infinite eps, which reaches the output, the output passes as it is. */
#ifndef VIRAZO_ADVANCED_ALIGNMENT_H
#define VIRAZO_ADVANCED_ALIGNMENT_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Spectral alignment ------------------------------------------------------------------
 * All four aligners map each row onto a reference spectrum: the reference given at creation
 * (fit gives 3 when its length differs from the columns of X) or else the column means of
 * the fitted X.
 * - xcorr_align: shifts the whole row by the shift in [-max_shift, max_shift] whose
 *   covariance with the reference is largest (ties: the more negative shift); vacated
 *   positions repeat the row's end value. interval_size is not used.
 * - icoshift_align: the same search on each window of interval_size columns on its own.
 * - cow_align: correlation-optimised warping of segments of max(interval_size, 3) columns
 *   with a slack of max(1, min(max(1, L - 3), max_shift)); short rows (fewer than 7
 *   columns, or fewer than two segments) fall back to the whole-row shift.
 * - dtw_align: dynamic time warping onto the reference; each reference position takes the
 *   mean of the row values mapped onto it (its own value when none is). Needs (n + 1)^2
 *   doubles of scratch for n columns. interval_size and max_shift are not used. */
typedef struct qmx_pp_xcorr_align_handle qmx_pp_xcorr_align_handle_t;
typedef struct qmx_pp_icoshift_align_handle qmx_pp_icoshift_align_handle_t;
typedef struct qmx_pp_cow_align_handle qmx_pp_cow_align_handle_t;
typedef struct qmx_pp_dtw_align_handle qmx_pp_dtw_align_handle_t;

QMX_API qmx_status_t qmx_transform_xcorr_align_create(qmx_pp_xcorr_align_handle_t** out, const double* reference,
                                                      int64_t n_reference, int32_t interval_size, int32_t max_shift);
QMX_API void qmx_transform_xcorr_align_destroy(qmx_pp_xcorr_align_handle_t* handle);
QMX_API qmx_status_t qmx_transform_xcorr_align_fit(qmx_pp_xcorr_align_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_xcorr_align_transform(qmx_pp_xcorr_align_handle_t* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_xcorr_align_is_fitted(const qmx_pp_xcorr_align_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_transform_icoshift_align_create(qmx_pp_icoshift_align_handle_t** out, const double* reference,
                                                         int64_t n_reference, int32_t interval_size, int32_t max_shift);
QMX_API void qmx_transform_icoshift_align_destroy(qmx_pp_icoshift_align_handle_t* handle);
QMX_API qmx_status_t qmx_transform_icoshift_align_fit(qmx_pp_icoshift_align_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_icoshift_align_transform(qmx_pp_icoshift_align_handle_t* handle, qmx_matrix_view_t X,
                                                            qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_icoshift_align_is_fitted(const qmx_pp_icoshift_align_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_transform_cow_align_create(qmx_pp_cow_align_handle_t** out, const double* reference,
                                                    int64_t n_reference, int32_t interval_size, int32_t max_shift);
QMX_API void qmx_transform_cow_align_destroy(qmx_pp_cow_align_handle_t* handle);
QMX_API qmx_status_t qmx_transform_cow_align_fit(qmx_pp_cow_align_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_cow_align_transform(qmx_pp_cow_align_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_cow_align_is_fitted(const qmx_pp_cow_align_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_transform_dtw_align_create(qmx_pp_dtw_align_handle_t** out, const double* reference,
                                                    int64_t n_reference, int32_t interval_size, int32_t max_shift);
QMX_API void qmx_transform_dtw_align_destroy(qmx_pp_dtw_align_handle_t* handle);
QMX_API qmx_status_t qmx_transform_dtw_align_fit(qmx_pp_dtw_align_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_dtw_align_transform(qmx_pp_dtw_align_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_dtw_align_is_fitted(const qmx_pp_dtw_align_handle_t* handle, int32_t* out);

/* ---- Piecewise and localized MSC -----------------------------------------------------------
 * Each row x is regressed on the reference r (given, else the column means of the fitted X)
 * as x ~ a + b r over a column range and replaced there by (x - a) / b, with the reference
 * variance sum and |b| floored at eps. Piecewise MSC: one regression per window of
 * window_size columns. Localized MSC: one regression per column over the columns within
 * window_size / 2 of it. With eps 0 a window the reference cannot regress, or a row flat
 * against it there, divides by 0: the arithmetic result (NaN or an infinity), never an
 * error. No fitted rows learn a NaN reference, and a given reference that is not finite
 * reaches the output: both give the arithmetic result too. Otherwise (eps above 0) a
 * finite X gives finite values, and a call that wrote a NaN or an infinity (an overflow, as
 * on finite rows near the top of the doubles) answers 7 with `out` holding what it wrote.
 * eps is in the data's units and serves twice: as a floor of the reference's variance sum
 * over a window (units squared) and of |b| (a pure ratio). The registry's 1e-12 is far
 * below either on data near 1; on derivative spectra near 1e-5 a window's variance sum is
 * near 1e-10 times its length, so eps floors only flat windows there, and on data below
 * about 1e-6 it takes over: scale eps with the square of the data's magnitude. */
typedef struct qmx_pp_piecewise_msc_handle qmx_pp_piecewise_msc_handle_t;
typedef struct qmx_pp_localized_msc_handle qmx_pp_localized_msc_handle_t;

QMX_API qmx_status_t qmx_transform_piecewise_msc_create(qmx_pp_piecewise_msc_handle_t** out, const double* reference,
                                                        int64_t n_reference, int32_t window_size, double eps);
QMX_API void qmx_transform_piecewise_msc_destroy(qmx_pp_piecewise_msc_handle_t* handle);
QMX_API qmx_status_t qmx_transform_piecewise_msc_fit(qmx_pp_piecewise_msc_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_piecewise_msc_transform(qmx_pp_piecewise_msc_handle_t* handle, qmx_matrix_view_t X,
                                                           qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_piecewise_msc_is_fitted(const qmx_pp_piecewise_msc_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_transform_localized_msc_create(qmx_pp_localized_msc_handle_t** out, const double* reference,
                                                        int64_t n_reference, int32_t window_size, double eps);
QMX_API void qmx_transform_localized_msc_destroy(qmx_pp_localized_msc_handle_t* handle);
QMX_API qmx_status_t qmx_transform_localized_msc_fit(qmx_pp_localized_msc_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_localized_msc_transform(qmx_pp_localized_msc_handle_t* handle, qmx_matrix_view_t X,
                                                           qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_localized_msc_is_fitted(const qmx_pp_localized_msc_handle_t* handle, int32_t* out);

/* ---- Weighted SNV, VSN, piecewise SNV and local centering -----------------------------------
 * - weighted_snv: (x - sum w x) / sqrt(max(eps, var)) with var = sum w (x - mean)^2 and the
 *   weights normalised to sum 1 (uniform when none are given); a ddof other than 0 and below p
 *   scales var by p / (p - ddof). Fit reads only the width of X: no columns or a weight
 *   sum not above 0 give 1, given weights of another count 3.
 * - vsn: weighted SNV (ddof 0) whose weights are the absolute correlations of each column
 *   with the row means of the fitted X, floored at eps. No columns or a weight sum not
 *   above 0 give 1.
 * - piecewise_snv: plain SNV inside each window of window_size columns (variance divisor
 *   window length - ddof when that is at least 1, else the window length), the variance
 *   floored at eps as in weighted_snv.
 * eps is in the data's units squared where it floors a variance (weighted SNV, VSN and
 * piecewise SNV); VSN also floors the product of a column's and the row means' centred
 * norms (units squared) and each weight (a pure number) at it. The registry's 1e-12 is far
 * below a row's variance on data near 1; on derivative spectra near 1e-5 variances are near
 * 1e-10, so 1e-12 already floors flat rows and windows, and data below about 1e-6 are all
 * floored: scale eps with the square of the data's magnitude.
 * - local_centering: fit takes X and a target of the same shape (else 3) and learns the
 *   column means of target - X; the transform adds them to every row. */
typedef struct qmx_pp_weighted_snv_handle qmx_pp_weighted_snv_handle_t;
typedef struct qmx_pp_vsn_handle qmx_pp_vsn_handle_t;
typedef struct qmx_pp_piecewise_snv_handle qmx_pp_piecewise_snv_handle_t;
typedef struct qmx_pp_local_centering_handle qmx_pp_local_centering_handle_t;

QMX_API qmx_status_t qmx_transform_weighted_snv_create(qmx_pp_weighted_snv_handle_t** out, const double* weights,
                                                       int64_t n_weights, int32_t ddof, double eps);
QMX_API void qmx_transform_weighted_snv_destroy(qmx_pp_weighted_snv_handle_t* handle);
QMX_API qmx_status_t qmx_transform_weighted_snv_fit(qmx_pp_weighted_snv_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_weighted_snv_transform(qmx_pp_weighted_snv_handle_t* handle, qmx_matrix_view_t X,
                                                          qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_weighted_snv_is_fitted(const qmx_pp_weighted_snv_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_transform_vsn_create(qmx_pp_vsn_handle_t** out, double eps);
QMX_API void qmx_transform_vsn_destroy(qmx_pp_vsn_handle_t* handle);
QMX_API qmx_status_t qmx_transform_vsn_fit(qmx_pp_vsn_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_vsn_transform(qmx_pp_vsn_handle_t* handle, qmx_matrix_view_t X,
                                                 qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_vsn_is_fitted(const qmx_pp_vsn_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_transform_piecewise_snv_create(qmx_pp_piecewise_snv_handle_t** out, int32_t window_size,
                                                        int32_t ddof, double eps);
QMX_API void qmx_transform_piecewise_snv_destroy(qmx_pp_piecewise_snv_handle_t* handle);
QMX_API qmx_status_t qmx_transform_piecewise_snv_fit(qmx_pp_piecewise_snv_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_piecewise_snv_transform(qmx_pp_piecewise_snv_handle_t* handle, qmx_matrix_view_t X,
                                                           qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_piecewise_snv_is_fitted(const qmx_pp_piecewise_snv_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_transform_local_centering_create(qmx_pp_local_centering_handle_t** out);
QMX_API void qmx_transform_local_centering_destroy(qmx_pp_local_centering_handle_t* handle);
QMX_API qmx_status_t qmx_transform_local_centering_fit(qmx_pp_local_centering_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t target);
QMX_API qmx_status_t qmx_transform_local_centering_transform(qmx_pp_local_centering_handle_t* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_local_centering_is_fitted(const qmx_pp_local_centering_handle_t* handle,
                                                             int32_t* out);

#ifdef __cplusplus
}
#endif

#endif
