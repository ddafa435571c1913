/* virazo: figures of merit, multivariate control statistics and transfer metrics.
 *
 * None of these functions takes a context; they return a status only and write their outputs
 * only on success. Matrix views must be F64 with column stride 1 and row stride equal to the
 * column count (4 for another data type, 5 for another layout). */
#ifndef VIRAZO_METRICS_H
#define VIRAZO_METRICS_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Regression figures of merit of n predictions against reference values. Every sum runs
 * in index order; standard deviations divide by n. A null pointer gives 2 (even with n 0),
 * n < 1 gives 1.
 *   rmse   sqrt(mean((y_true - y_pred)^2))
 *   mae    mean(|y_true - y_pred|)
 *   bias   mean(y_pred - y_true) (positive when the predictions are too high)
 *   sep    population standard deviation of y_pred - y_true
 *   rpd    SD(y_true) / SEP, +infinity when SEP is exactly 0
 *   rpiq   (Q3 - Q1 of y_true, linear interpolation) / RMSE, +infinity when RMSE is exactly 0;
 *          9 when its sorted copy cannot be allocated
 *   r2     1 - SS_res / SS_tot; with SS_tot exactly 0: 1 for a perfect fit, else 0
 *   nrmse  RMSE / mean(y_true), +infinity when the mean is exactly 0 (negative for a negative mean)
 * Non-finite inputs propagate; a NaN denominator gives NaN. */
QMX_API qmx_status_t qmx_metrics_regression_metrics_rmse(const double* y_true, const double* y_pred, int64_t n,
                                                         double* out);
QMX_API qmx_status_t qmx_metrics_regression_metrics_mae(const double* y_true, const double* y_pred, int64_t n,
                                                        double* out);
QMX_API qmx_status_t qmx_metrics_regression_metrics_bias(const double* y_true, const double* y_pred, int64_t n,
                                                         double* out);
QMX_API qmx_status_t qmx_metrics_regression_metrics_sep(const double* y_true, const double* y_pred, int64_t n,
                                                        double* out);
QMX_API qmx_status_t qmx_metrics_regression_metrics_rpd(const double* y_true, const double* y_pred, int64_t n,
                                                        double* out);
QMX_API qmx_status_t qmx_metrics_regression_metrics_rpiq(const double* y_true, const double* y_pred, int64_t n,
                                                         double* out);
QMX_API qmx_status_t qmx_metrics_regression_metrics_r2(const double* y_true, const double* y_pred, int64_t n,
                                                       double* out);
QMX_API qmx_status_t qmx_metrics_regression_metrics_nrmse(const double* y_true, const double* y_pred, int64_t n,
                                                          double* out);

/* ---- Hotelling T2 and Q residuals (squared prediction error) of every row of X from the
 * principal components of the column-centred X, with their upper control limits at
 * probability 1 - alpha: the F-distribution limit for a new observation (T2) and the
 * Jackson-Mudholkar limit (Q; 0 when no component is discarded).
 * values receives one statistic per row (n_values must equal the row count: 3); alpha strictly
 * inside (0, 1); 1 <= n_components <= cols and n_components < rows; the routines need at least
 * as many rows as columns (1 otherwise). 8 when the decomposition does not converge, 9 out of
 * memory, 255 internal error. */
QMX_API qmx_status_t qmx_outlier_detection_hotelling_t2(qmx_matrix_view_t X, int32_t n_components, double alpha,
                                                        double* values, int64_t n_values, double* limit);
QMX_API qmx_status_t qmx_outlier_detection_q_residuals(qmx_matrix_view_t X, int32_t n_components, double alpha,
                                                       double* values, int64_t n_values, double* limit);

/* ---- Transfer metrics: how far a target data set lies from a source data set with the same
 * meaning of columns. Each domain is centred on its own means and reduced by its own PCA
 * (n_components at most); the score spaces and subspaces are compared over the components
 * both domains keep. NaN marks a value that was not computed.
 * Units: centroid_distance is in the data's units and the other values are free of them,
 * except spread_distance, which adds a difference of covariances (units squared) to a
 * distance (units): it has no single unit, so on the same data in other units it changes
 * other than in proportion (on derivative spectra, values near 1e-5, the distance term
 * dominates). Compare it only between data sets in the same units. */
typedef struct qmx_transfer_metrics_t {
  double centroid_distance;    /* distance between the mean score vectors */
  double cka_similarity;       /* alignment of the score covariances (1 = same) */
  double grassmann_distance;   /* principal-angle distance of the subspaces; NaN for different widths */
  double rv_coefficient;       /* RV coefficient of the score covariances */
  double procrustes_disparity; /* Procrustes disparity of the first one or two score columns */
  double trustworthiness;      /* how well source neighbourhoods survive in the target scores */
  double spread_distance;      /* covariance difference plus mean nearest-neighbour distance */
  double evr_source;           /* share of the source variance in its kept components */
  double evr_target;           /* the same for the target */
} qmx_transfer_metrics_t;

/* n_components >= 1, k_neighbors >= 2, at least 2 rows and 1 column per domain (1 otherwise).
 * The nearest-neighbour part of spread_distance compares at most 100 rows of each domain,
 * chosen reproducibly from seed. 7 when a domain's eigen-decomposition does not converge,
 * 9 out of memory. out is written only on success. */
QMX_API qmx_status_t qmx_domain_adaptation_transfer_metrics_compute(qmx_matrix_view_t source, qmx_matrix_view_t target,
                                                                    int32_t n_components, int32_t k_neighbors,
                                                                    uint64_t seed, qmx_transfer_metrics_t* out);

#ifdef __cplusplus
}
#endif

#endif
