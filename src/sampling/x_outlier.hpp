// X outlier filter kernel: multivariate outliers in X by one of six scorers (Mahalanobis,
// MCD robust Mahalanobis, PCA residual Q, PCA Hotelling T2, isolation forest, LOF). Takes
// no context, works on row-major contiguous doubles and returns status codes only.
#pragma once

#include <cstdint>

#include "numerics/pca.hpp"
#include "sampling/filter_common.hpp"
#include "sampling/isolation_forest.hpp"
#include "sampling/lof.hpp"
#include "sampling/min_cov_det.hpp"

namespace qmx::sampling {
// Scorer codes of the X outlier filter.
enum XOutlierMethod : int32_t {
  kMahalanobis = 0,
  kRobustMahalanobis = 1,
  kPcaResidual = 2,
  kPcaLeverage = 3,
  kIsolationForest = 4,
  kLof = 5,
};
}  // namespace qmx::sampling

struct qmx_filter_x_outlier_state_t {
  int32_t method;
  int32_t use_threshold;
  double threshold;
  int32_t n_components;  // 0: the method's default
  double contamination;  // (0, 0.5], methods 4 and 5
  uint64_t seed;         // methods 1 and 4
  int32_t n_estimators;
  int64_t max_samples;
  int32_t fitted;
  int64_t n_features;
  double cut;  // NaN until fitted
  qmx_pca_fit_t* reduction;  // methods 0 and 1, when the rows were reduced
  double* mean;              // method 0: mean of the (reduced) training rows
  double* qr;                // method 0: QR factor of the regularised covariance
  double* tau;
  double* inverse;  // method 0: inverse of the regularised covariance, row-major
  int64_t dim;      // methods 0 and 1: width after the reduction
  qmx_mcd_t* mcd;
  qmx_pca_fit_t* pca;  // methods 2 and 3
  qmx_iforest_t* forest;
  qmx_lof_t* lof;
};

struct qmx_filter_x_outlier_handle : qmx::sampling::FilterBox<qmx_filter_x_outlier_state_t> {};

// Null for method above 5, a negative given threshold, contamination outside (0, 0.5],
// negative n_components, or out of memory. n_estimators < 1 means 100, max_samples < 1 256.
qmx_filter_x_outlier_state_t* qmx_filter_x_outlier_state_new(int32_t method, int32_t use_threshold, double threshold,
                                                             int32_t n_components, double contamination,
                                                             uint64_t seed, int32_t n_estimators,
                                                             int64_t max_samples) noexcept;
void qmx_filter_x_outlier_state_free(qmx_filter_x_outlier_state_t* state) noexcept;
int32_t qmx_filter_x_outlier_state_is_fitted(const qmx_filter_x_outlier_state_t* state) noexcept;

// 2 null state or X, 1 n <= 1 or p <= 0 or a NaN or infinite cell in X, 9 out of memory, and the statuses of the PCA, QR,
// MCD, forest and LOF routines (7 for a singular covariance; methods 0 and 1 give it for rows
// all the same without decomposing them). A failed fit leaves it unfitted.
qmx_status_t qmx_filter_x_outlier_state_fit(qmx_filter_x_outlier_state_t* state, const double* X, int64_t n,
                                            int64_t p) noexcept;

// mask[i] = 1 keeps row i. 2 null state or mask (or X with n > 0), 6 unfitted, 1 negative
// counts, 3 width differs, 9. stats may be null. A failure writes neither mask nor stats.
qmx_status_t qmx_filter_x_outlier_state_apply(const qmx_filter_x_outlier_state_t* state, const double* X, int64_t n,
                                              int64_t p, uint8_t* mask, qmx_filter_stats_t* stats) noexcept;

namespace qmx::sampling {

// The score of each of n rows (p = the fitted width) under the fitted scorer.
qmx_status_t x_outlier_scores(const qmx_filter_x_outlier_state_t* state, const double* X, int64_t n, int64_t p,
                              double* scores) noexcept;

// sqrt of the Wilson-Hilferty approximation of the 0.975 chi-square quantile with d degrees
// of freedom; 0 when d < 1.
double chi2_975_distance_cut(int32_t d) noexcept;

}  // namespace qmx::sampling
