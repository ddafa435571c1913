/* virazo: sample filters (X outliers, leverage, spectral quality, y outliers, composites).
 *
 * A filter decides, row by row, whether a sample stays: its apply call writes a keep mask of
 * one byte per row (1 keep, 0 drop) and, when asked, a statistics record. These functions take
 * no context and leave no message; every one answers 255 when anything unexpected happens,
 * running out of memory included, except the two composite add calls, which answer 9 when
 * their member list cannot grow.
 *
 * Matrices are contiguous row-major F64 views, tested in this order: view validity (1, 2 or 5
 * as the view test answers), data type (4), column stride 1 (5), row stride equal to the column
 * count on a non-empty view (5). A filter fitted on one width refuses another (3); applying an
 * unfitted filter gives 6. */
#ifndef VIRAZO_OUTLIER_DETECTION_H
#define VIRAZO_OUTLIER_DETECTION_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The statistics of one apply call. */
typedef struct qmx_filter_stats_t {
  int64_t n_total;         /* rows seen */
  int64_t n_kept;          /* rows whose mask byte is 1 */
  int64_t n_removed;       /* n_total - n_kept */
  double removed_fraction; /* n_removed / n_total; 0 when n_total is 0 */
} qmx_filter_stats_t;

typedef struct qmx_filter_x_outlier_handle qmx_filter_x_outlier_handle_t;
typedef struct qmx_filter_leverage_handle qmx_filter_leverage_handle_t;
typedef struct qmx_filter_quality_handle qmx_filter_quality_handle_t;
typedef struct qmx_filter_y_outlier_handle qmx_filter_y_outlier_handle_t;
typedef struct qmx_filter_composite_handle qmx_filter_composite_handle_t;

/* --- X outlier filter ------------------------------------------------------------------- */

/* Multivariate outliers in X by one of six scorers (method):
 *   0 mahalanobis         Mahalanobis distance after an optional PCA reduction; kept when <= cut
 *   1 robust_mahalanobis  the same with a minimum covariance determinant fit; kept when <= cut
 *   2 pca_residual        squared PCA reconstruction error (Q); kept when <= cut
 *   3 pca_leverage        Hotelling T2 of the PCA scores; kept when <= cut
 *   4 isolation_forest    normalised mean path length (lower is more isolated); kept when > cut
 *   5 lof                 local outlier factor; kept when < cut
 * A row whose score is not a number is dropped. With use_threshold the cut is `threshold`
 * (>= 0; NaN drops every row); otherwise it is derived at fit time: the 0.975 chi-square
 * quantile of the working width (methods 0, 1; square root), the 0.95 training quantile
 * (2, 3), or the training score at the `contamination` share (4, 5; contamination in
 * (0, 0.5]). n_components 0 takes the method's default (negative gives 1); n_estimators
 * below 1 means 100 trees and max_samples below 1 means 256 rows per tree; seed drives the
 * random draws of methods 1 and 4. Refused parameters give 1.
 * Units: every score but Q is free of the data's units; Q (method 2) is a squared distance
 * in the data's units, so a given threshold for method 2 is in those units squared (on
 * derivative spectra, values near 1e-5, Q of a row is near 1e-10 times its column count).
 * The derived cuts follow the data. */
QMX_API qmx_status_t qmx_outlier_detection_x_outlier_create(qmx_filter_x_outlier_handle_t** handle, int32_t method,
                                                            int32_t use_threshold, double threshold,
                                                            int32_t n_components, double contamination,
                                                            uint64_t seed, int32_t n_estimators,
                                                            int64_t max_samples);
QMX_API void qmx_outlier_detection_x_outlier_destroy(qmx_filter_x_outlier_handle_t* handle);
/* Fits on X (at least 2 rows and 1 column, else 1). A failed fit leaves the filter unfitted. */
QMX_API qmx_status_t qmx_outlier_detection_x_outlier_fit(qmx_filter_x_outlier_handle_t* handle,
                                                         qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_outlier_detection_x_outlier_is_fitted(const qmx_filter_x_outlier_handle_t* handle,
                                                               int32_t* fitted);
/* mask receives X.rows bytes; stats may be null, and is zeroed before any check. */
QMX_API qmx_status_t qmx_outlier_detection_x_outlier_apply(const qmx_filter_x_outlier_handle_t* handle,
                                                           qmx_matrix_view_t X, uint8_t* mask,
                                                           qmx_filter_stats_t* stats);

/* --- Leverage filter -------------------------------------------------------------------- */

/* Drops rows whose leverage (x^T (Xc^T Xc)^-1 x of the centred row) exceeds the cut. method 0
 * uses the hat matrix, 1 the leading principal axes (n_components below 1: up to 50); the PCA
 * form is also used whenever the training set has at least as many columns as rows. The cut
 * is absolute_threshold (strictly between 0 and 1) when use_absolute_threshold is set, else
 * threshold_multiplier (> 0) times the mean training leverage. center 1 centres the columns on
 * the training means. Refused parameters give 1. */
QMX_API qmx_status_t qmx_outlier_detection_high_leverage_create(qmx_filter_leverage_handle_t** handle,
                                                                int32_t method, double threshold_multiplier,
                                                                int32_t use_absolute_threshold,
                                                                double absolute_threshold, int32_t n_components,
                                                                int32_t center);
QMX_API void qmx_outlier_detection_high_leverage_destroy(qmx_filter_leverage_handle_t* handle);
/* Fits on X (at least 2 rows and 1 column, else 1); 7 for a singular cross-product. */
QMX_API qmx_status_t qmx_outlier_detection_high_leverage_fit(qmx_filter_leverage_handle_t* handle,
                                                             qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_outlier_detection_high_leverage_is_fitted(const qmx_filter_leverage_handle_t* handle,
                                                                   int32_t* fitted);
/* mask receives X.rows bytes; stats may be null, and is zeroed before any check. A zero-row X
 * still needs a data pointer (2). */
QMX_API qmx_status_t qmx_outlier_detection_high_leverage_apply(const qmx_filter_leverage_handle_t* handle,
                                                               qmx_matrix_view_t X, uint8_t* mask,
                                                               qmx_filter_stats_t* stats);
/* The fitted cut; NaN when unfitted, 0.0 for a null handle. */
QMX_API double qmx_outlier_detection_high_leverage_threshold(const qmx_filter_leverage_handle_t* handle);

/* --- Spectral quality filter ------------------------------------------------------------ */

/* Drops unusable spectra by fixed rules on each row alone (no fit): a share of NaN above
 * max_nan_ratio, an infinity (with check_inf), a share of exact zeros above max_zero_ratio, no
 * value that is a number, a population variance of the non-NaN values below min_variance, a
 * maximum above max_value (with use_max_value) or a minimum below min_value (with
 * use_min_value). Ratios outside [0, 1] and a negative min_variance give 1.
 * Units: max_value and min_value are in the data's units and min_variance in those units
 * squared; they are compared as given. A min_variance of 1e-8 (the registry's default) is a
 * standard deviation of 1e-4: derivative spectra, values near 1e-5 and variances near 1e-10,
 * all fall below it, so set it to the data's scale (or 0) there. */
QMX_API qmx_status_t qmx_outlier_detection_spectral_quality_create(qmx_filter_quality_handle_t** handle,
                                                                   double max_nan_ratio, double max_zero_ratio,
                                                                   double min_variance, int32_t use_max_value,
                                                                   double max_value, int32_t use_min_value,
                                                                   double min_value, int32_t check_inf);
QMX_API void qmx_outlier_detection_spectral_quality_destroy(qmx_filter_quality_handle_t* handle);
/* mask receives X.rows bytes; stats may be null, and is zeroed before any check. */
QMX_API qmx_status_t qmx_outlier_detection_spectral_quality_apply(const qmx_filter_quality_handle_t* handle,
                                                                  qmx_matrix_view_t X, uint8_t* mask,
                                                                  qmx_filter_stats_t* stats);

/* --- Y outlier filter ------------------------------------------------------------------- */

/* Drops reference values outside bounds learned from the training values (NaNs ignored):
 *   0 iqr         [Q1 - t (Q3 - Q1), Q3 + t (Q3 - Q1)]
 *   1 zscore      mean -/+ t std (population)
 *   2 percentile  [P(lower_percentile), P(upper_percentile)]; t plays no part
 *   3 mad         median -/+ t 1.4826 MAD
 * with t = threshold (> 0) and 0 <= lower_percentile < upper_percentile <= 100 (else 1).
 * Training values without spread (one value, std 0 for zscore, MAD 0 for mad) give bounds
 * 1e-10 either side, in the values' own unit (the power of two nearest their largest
 * magnitude), so y in other units keeps the same values. A value is kept when it is a number
 * and lower <= value <= upper. A failed fit keeps the previous bounds. */
QMX_API qmx_status_t qmx_outlier_detection_y_outlier_create(qmx_filter_y_outlier_handle_t** handle, int32_t method,
                                                            double threshold, double lower_percentile,
                                                            double upper_percentile);
QMX_API void qmx_outlier_detection_y_outlier_destroy(qmx_filter_y_outlier_handle_t* handle);
QMX_API qmx_status_t qmx_outlier_detection_y_outlier_fit(qmx_filter_y_outlier_handle_t* handle, const double* y,
                                                         int64_t n);
/* mask receives n bytes; stats is required. */
QMX_API qmx_status_t qmx_outlier_detection_y_outlier_apply(const qmx_filter_y_outlier_handle_t* handle,
                                                           const double* y, int64_t n, uint8_t* mask,
                                                           qmx_filter_stats_t* stats);
QMX_API qmx_status_t qmx_outlier_detection_y_outlier_is_fitted(const qmx_filter_y_outlier_handle_t* handle,
                                                               int32_t* fitted);

/* --- Composite filter ------------------------------------------------------------------- */

/* Joins the masks of leverage and spectral quality filters: mode 0 keeps the rows every member
 * keeps (AND), mode 1 the rows at least one member keeps (OR); with no members every row is
 * kept. Members are borrowed: the caller keeps them alive (and fitted) while the composite is
 * applied and destroys them itself; a member may be added more than once. */
QMX_API qmx_status_t qmx_outlier_detection_composite_create(qmx_filter_composite_handle_t** handle, int32_t mode);
/* Releases the composite only, never its members. */
QMX_API void qmx_outlier_detection_composite_destroy(qmx_filter_composite_handle_t* handle);
QMX_API qmx_status_t qmx_outlier_detection_composite_add_leverage(qmx_filter_composite_handle_t* handle,
                                                                  qmx_filter_leverage_handle_t* leverage);
QMX_API qmx_status_t qmx_outlier_detection_composite_add_quality(qmx_filter_composite_handle_t* handle,
                                                                 qmx_filter_quality_handle_t* quality);
/* Runs the leverage members, then the quality members, in the order added; the first that
 * fails ends the call with its status and nothing written to mask. stats may be null, and is
 * zeroed before any check. */
QMX_API qmx_status_t qmx_outlier_detection_composite_apply(const qmx_filter_composite_handle_t* handle,
                                                           qmx_matrix_view_t X, uint8_t* mask,
                                                           qmx_filter_stats_t* stats);

#ifdef __cplusplus
}
#endif

#endif
