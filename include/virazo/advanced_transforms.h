/* virazo: advanced transforms (calibration transfer, SAPS, slope/bias correction, column
 * filters, interval generator).
 *
 * Each handle is the transform's state record: create stores the parameters (no value is
 * refused), fit learns the fitted state, transform applies it. No context, no message:
 * every call returns a status. Common rules:
 * - create: null out gives 2; *out is null after any failure (9 out of memory).
 * - destroy: a null handle is ignored.
 * - is_fitted: null out gives 2; a null handle reads as not fitted.
 * - fit / transform: null handle 2; a transform before the first successful fit gives 6
 *   before any view is looked at; views must be contiguous row-major F64 (the view's own
 *   validity code, then 4 for another type, 5 for other strides); shapes that do not match
 *   each other or the fitted width give 3.
 * - the calibration transfers, SAPS and slope/bias give 1 for a NaN or infinite value of
 *   what they fit on (X and T; x and y).
 * - a fit that fails leaves the handle exactly as it was (a fitted handle keeps its state). */
#ifndef VIRAZO_ADVANCED_TRANSFORMS_H
#define VIRAZO_ADVANCED_TRANSFORMS_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Direct standardization family ------------------------------------------------
 * Maps spectra of a source instrument (X) onto a target instrument (T, same samples and
 * shape) by ridge-regularised least squares (the ridge also penalises the intercept).
 * DS: every target column from all source columns. Robust DS: refitted max_iter times on
 * the rows whose residual norm lies at or below the trim_quantile point. Piecewise DS:
 * target column j from the source columns within window_size / 2 of j. A fit on no rows or
 * columns gives 1 (robust DS accepts no rows), PDS window_size below 1 gives 1, and normal
 * equations that stay singular give 7. The transforms' out must not overlap X.
 * Units: the normal equations are solved in X's unit (the power of two nearest max|X|): the
 * intercept column holds that unit and the pivot floor and the fallback shift are taken in
 * its square, so the same data in other units give the same map (the intercept scaled with
 * them). ridge is the caller's and is in X's units squared (it is added to X'X): 1e-4 on
 * data near 1 acts like 1e-14 on derivative spectra near 1e-5, so scale it with the data.
 * With an intercept it also weighs the intercept's square, in T's units squared, so that
 * map is proportional to the data's scale only with ridge 0. */
typedef struct qmx_pp_direct_standardization_handle qmx_pp_direct_standardization_handle_t;
typedef struct qmx_pp_robust_direct_standardization_handle qmx_pp_robust_direct_standardization_handle_t;
typedef struct qmx_pp_piecewise_direct_standardization_handle qmx_pp_piecewise_direct_standardization_handle_t;

QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_create(qmx_pp_direct_standardization_handle_t** out,
                                                                         int fit_intercept, double ridge);
QMX_API void qmx_domain_adaptation_direct_standardization_destroy(qmx_pp_direct_standardization_handle_t* handle);
QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_fit(qmx_pp_direct_standardization_handle_t* handle,
                                                                      qmx_matrix_view_t X, qmx_matrix_view_t T);
QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_transform(
    qmx_pp_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_is_fitted(
    const qmx_pp_direct_standardization_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_create(
    qmx_pp_robust_direct_standardization_handle_t** out, int fit_intercept, double ridge, double trim_quantile,
    int max_iter);
QMX_API void qmx_domain_adaptation_robust_direct_standardization_destroy(
    qmx_pp_robust_direct_standardization_handle_t* handle);
QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_fit(
    qmx_pp_robust_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T);
QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_transform(
    qmx_pp_robust_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_is_fitted(
    const qmx_pp_robust_direct_standardization_handle_t* handle, int32_t* out);

QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_create(
    qmx_pp_piecewise_direct_standardization_handle_t** out, int window_size, int fit_intercept, double ridge);
QMX_API void qmx_domain_adaptation_piecewise_direct_standardization_destroy(
    qmx_pp_piecewise_direct_standardization_handle_t* handle);
QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_fit(
    qmx_pp_piecewise_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T);
QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_transform(
    qmx_pp_piecewise_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_is_fitted(
    const qmx_pp_piecewise_direct_standardization_handle_t* handle, int32_t* out);

/* ---- SAPS ----------------------------------------------------------------------------
 * Least-squares map of X onto T (same shape) whose design row is the spectrum followed by
 * score_weight times its scores on the leading min(max(n_components, 1), width) principal
 * directions of X (power iteration), plus an intercept. The transform's out may be X.
 * score_weight is a pure number; ridge is in X's units squared, as for the direct
 * standardization family (whose solver SAPS shares, in the unit of X). */
typedef struct qmx_pp_saps_handle qmx_pp_saps_handle_t;

QMX_API qmx_status_t qmx_transform_saps_create(qmx_pp_saps_handle_t** out, int n_components, double score_weight,
                                               int fit_intercept, double ridge);
QMX_API void qmx_transform_saps_destroy(qmx_pp_saps_handle_t* handle);
QMX_API qmx_status_t qmx_transform_saps_fit(qmx_pp_saps_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T);
QMX_API qmx_status_t qmx_transform_saps_transform(qmx_pp_saps_handle_t* handle, qmx_matrix_view_t X,
                                                  qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_saps_is_fitted(const qmx_pp_saps_handle_t* handle, int32_t* out);

/* ---- Slope/bias correction -------------------------------------------------------------
 * Fits y ~ slope * x + bias by ordinary least squares over n pairs (n below 1 gives 1; x
 * without spread, n = 1 included, gives 7: n sum x^2 - (sum x)^2 at most 2^-52 in the
 * square of x's unit, the power of two nearest max|x|, so x in any units is judged alike)
 * and maps x to slope * x + bias (out may be x; n <= 0 writes nothing). Created with the
 * identity line, unfitted. */
typedef struct qmx_pp_slope_bias_handle qmx_pp_slope_bias_handle_t;

QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_create(qmx_pp_slope_bias_handle_t** out);
QMX_API void qmx_domain_adaptation_slope_bias_destroy(qmx_pp_slope_bias_handle_t* handle);
QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_fit(qmx_pp_slope_bias_handle_t* handle, const double* x,
                                                          const double* y, int64_t n);
QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_transform(const qmx_pp_slope_bias_handle_t* handle,
                                                                const double* x, int64_t n, double* out);
QMX_API qmx_status_t qmx_domain_adaptation_slope_bias_is_fitted(const qmx_pp_slope_bias_handle_t* handle,
                                                                int32_t* out);

/* ---- Variance and correlation filters ---------------------------------------------------
 * Score every column (population variance; or |Pearson correlation| with y, 0 for a
 * constant column or y) and keep, when top_k >= 1, the min(top_k, cols) best scores listed
 * by increasing score (ties at the cut keep the higher indices), otherwise every column
 * scoring strictly above threshold in increasing order. The transform copies the kept
 * columns in that order into out (output_cols wide; out must not overlap X). The
 * correlation fit needs n_y equal to the rows of X (else 3). output_cols: null out 2,
 * null or unfitted handle 6. */
typedef struct qmx_filter_variance_handle qmx_filter_variance_handle_t;
typedef struct qmx_filter_correlation_handle qmx_filter_correlation_handle_t;

QMX_API qmx_status_t qmx_feature_selection_variance_create(qmx_filter_variance_handle_t** out, double threshold,
                                                           int top_k);
QMX_API void qmx_feature_selection_variance_destroy(qmx_filter_variance_handle_t* handle);
QMX_API qmx_status_t qmx_feature_selection_variance_fit(qmx_filter_variance_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_feature_selection_variance_transform(qmx_filter_variance_handle_t* handle,
                                                              qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_feature_selection_variance_output_cols(const qmx_filter_variance_handle_t* handle,
                                                                int64_t* out);
QMX_API qmx_status_t qmx_feature_selection_variance_is_fitted(const qmx_filter_variance_handle_t* handle,
                                                              int32_t* out);

QMX_API qmx_status_t qmx_feature_selection_correlation_create(qmx_filter_correlation_handle_t** out,
                                                              double threshold, int top_k);
QMX_API void qmx_feature_selection_correlation_destroy(qmx_filter_correlation_handle_t* handle);
QMX_API qmx_status_t qmx_feature_selection_correlation_fit(qmx_filter_correlation_handle_t* handle,
                                                           qmx_matrix_view_t X, const double* y, int64_t n_y);
QMX_API qmx_status_t qmx_feature_selection_correlation_transform(qmx_filter_correlation_handle_t* handle,
                                                                 qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_feature_selection_correlation_output_cols(const qmx_filter_correlation_handle_t* handle,
                                                                   int64_t* out);
QMX_API qmx_status_t qmx_feature_selection_correlation_is_fitted(const qmx_filter_correlation_handle_t* handle,
                                                                 int32_t* out);

/* ---- Interval generator -------------------------------------------------------------------
 * Cuts the columns into windows of interval_size columns starting every step columns (step
 * 0: step = interval_size; a size or step below 1 counts as 1) and lays them side by side:
 * output_cols is the total window length (null out 2, null or unfitted handle 6). Fitting
 * records the width only. out must not overlap X. */
typedef struct qmx_interval_generator_handle qmx_interval_generator_handle_t;

QMX_API qmx_status_t qmx_feature_selection_interval_generator_create(qmx_interval_generator_handle_t** out,
                                                                     int interval_size, int step);
QMX_API void qmx_feature_selection_interval_generator_destroy(qmx_interval_generator_handle_t* handle);
QMX_API qmx_status_t qmx_feature_selection_interval_generator_fit(qmx_interval_generator_handle_t* handle,
                                                                  qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_feature_selection_interval_generator_transform(qmx_interval_generator_handle_t* handle,
                                                                        qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_feature_selection_interval_generator_output_cols(
    const qmx_interval_generator_handle_t* handle, int64_t* out);
QMX_API qmx_status_t qmx_feature_selection_interval_generator_is_fitted(const qmx_interval_generator_handle_t* handle,
                                                                        int32_t* out);

#ifdef __cplusplus
}
#endif

#endif
