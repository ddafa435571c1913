/*
 * Fits one of six outlier scorers on the rows of a training matrix, then marks which rows of a
 * later matrix stay within the learned cut. A caller creates a state with its settings, fits it,
 * and then applies it. Fitting builds the model the method needs and settles a single cut, either
 * the given threshold, a chi-square distance, or a value taken from the sorted training scores.
 * Applying runs the same scoring routine as fitting and compares its result with that cut. The
 * state owns what a fit allocates, and a new fit, a failed fit or freeing the state releases it.
 */
#include "sampling/x_outlier.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/ordering.hpp"
#include "core/alloc.hpp"
#include "numerics/centring.hpp"
#include "numerics/qr.hpp"

namespace {

using qmx::core::checked_mul;
using qmx::core::xmalloc_array;
using namespace qmx::sampling;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two releases are needed: qmx_pca_fit_free for what the fit holds, then std::free for the record,
// which fit_pca allocated. The pointer is taken by reference and nulled, so a second call does
// nothing.
void free_pca(qmx_pca_fit_t*& fit) noexcept {
  if (fit == nullptr) return;
  qmx_pca_fit_free(fit);
  std::free(fit);
  fit = nullptr;
}

// Drops the learned model but leaves the settings (method, threshold, seed and so on) alone, so
// the same state can be fitted again. It also has to cope with a half-built fit, because the
// fitting helpers return early on failure and leave their allocations in the state.
void clear_fit(qmx_filter_x_outlier_state_t* st) noexcept {
  free_pca(st->reduction);
  free_pca(st->pca);
  std::free(st->mean);
  std::free(st->qr);
  std::free(st->tau);
  std::free(st->inverse);
  st->mean = st->qr = st->tau = st->inverse = nullptr;
  qmx_mcd_free(st->mcd);
  st->mcd = nullptr;
  qmx_iforest_free(st->forest);
  st->forest = nullptr;
  qmx_lof_free(st->lof);
  st->lof = nullptr;
  st->fitted = 0;
  st->dim = 0;
  st->n_features = 0;
  // Comparisons with NaN are false, so keep would reject rows rather than use a stale cut.
  st->cut = kNaN;
}

// A fresh PCA record owned by the state, fitted on X; its status.
qmx_status_t fit_pca(const double* X, int64_t n, int64_t p, int64_t k, qmx_pca_fit_t*& out) noexcept {
  // The record is stored in the state before the fit runs, so when qmx_pca_fit fails, clear_fit
  // still finds it and releases it.
  out = static_cast<qmx_pca_fit_t*>(qmx::core::xcalloc(1, sizeof(qmx_pca_fit_t)));
  if (out == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  return qmx_pca_fit(X, n, p, k, 1, out);
}

// Methods 0 and 1: reduce X by PCA when fewer components than columns are kept. Z points
// at the reduced training scores or at X itself.
qmx_status_t reduce(qmx_filter_x_outlier_state_t* st, const double* X, int64_t n, int64_t p, const double** Z) noexcept {
  const int64_t k0 = st->n_components >= 1 ? st->n_components : 20;
  // Limits the components to a third of the rows, or to 2 when there are at most five, so the
  // later covariance has several rows per dimension. With n = 30, p = 50 and the default 20, cap
  // is 10 and PCA keeps 10; with n = 300 and p = 8, k is 20, which is not below 8, so X is used
  // unreduced.
  const int64_t cap = n > 5 ? n / 3 : 2;
  const int64_t k = k0 < cap ? k0 : cap;
  if (k < p) {
    if (const qmx_status_t s = fit_pca(X, n, p, k, st->reduction); s != QMX_STATUS_OK) return s;
    *Z = st->reduction->scores;
    // The width is read back from the fit rather than taken from k, since it is the stride of the
    // score rows that Z now points at.
    st->dim = st->reduction->n_components;
  } else {
    *Z = X;
    st->dim = p;
  }
  return QMX_STATUS_OK;
}

// Method 0: mean, covariance (divisor n) plus a relative ridge, its QR factor and inverse.
qmx_status_t fit_mahalanobis(qmx_filter_x_outlier_state_t* st, const double* Z, int64_t n) noexcept {
  const int64_t d = st->dim;
  int64_t dd = 0;
  if (!checked_mul(d, d, &dd)) return QMX_STATUS_OUT_OF_MEMORY;
  st->mean = xmalloc_array<double>(d);
  st->qr = xmalloc_array<double>(dd);
  st->tau = xmalloc_array<double>(d);
  st->inverse = xmalloc_array<double>(dd);
  double* dz = xmalloc_array<double>(d);
  double* e = xmalloc_array<double>(d);
  qmx_status_t status = QMX_STATUS_OK;
  // One check covers all six buffers. Those in the state are left for clear_fit, while dz and e
  // are released at the end on success and failure alike.
  if (st->mean == nullptr || st->qr == nullptr || st->tau == nullptr || st->inverse == nullptr || dz == nullptr ||
      e == nullptr) {
    status = QMX_STATUS_OUT_OF_MEMORY;
  }
  if (status == QMX_STATUS_OK) {
    double* mean = st->mean;
    // The covariance is built directly in the qr buffer and later overwritten there by its
    // factorization, so S means the covariance only up to the qmx_householder_qr call.
    double* S = st->qr;
    for (int64_t j = 0; j < d; ++j) mean[j] = 0.0;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < d; ++j) mean[j] += Z[i * d + j];
    for (int64_t j = 0; j < d; ++j) mean[j] /= static_cast<double>(n);
    // Each entry sums over the rows in order; the lower triangle mirrors the upper.
    for (int64_t j = 0; j < dd; ++j) S[j] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < d; ++j) dz[j] = Z[i * d + j] - mean[j];
      for (int64_t j = 0; j < d; ++j)
        for (int64_t l = j; l < d; ++l) S[j * d + l] += dz[j] * dz[l];
    }
    for (int64_t j = 0; j < d; ++j) {
      for (int64_t l = j; l < d; ++l) {
        S[j * d + l] /= static_cast<double>(n);
        S[l * d + j] = S[j * d + l];
      }
    }
    double trace = 0.0;
    for (int64_t j = 0; j < d; ++j) trace += S[j * d + j];
    // The ridge is 1e-10 of the mean diagonal entry, so it follows the scale of the data:
    // variances 4 and 2 give a trace of 6 and a ridge of 3e-10. It keeps collinear columns from
    // making the matrix exactly singular.
    const double ridge = trace * 1e-10 / static_cast<double>(d);
    for (int64_t j = 0; j < d; ++j) S[j * d + j] += ridge;
    status = qmx_householder_qr(S, d, d, st->tau);
    // Inverse column by column: solve S x = e_i through Q^T and R.
    for (int64_t i = 0; i < d && status == QMX_STATUS_OK; ++i) {
      // e is reused through the three steps: it starts as the unit vector, becomes Q^T e_i, and
      // ends as the solution, which is column i of the inverse.
      for (int64_t j = 0; j < d; ++j) e[j] = j == i ? 1.0 : 0.0;
      status = qmx_apply_qt(S, d, d, st->tau, e);
      if (status == QMX_STATUS_OK) status = qmx_back_solve_R(S, d, d, e, e);
      if (status == QMX_STATUS_OK)
        for (int64_t j = 0; j < d; ++j) st->inverse[j * d + i] = e[j];
    }
  }
  std::free(dz);
  std::free(e);
  return status;
}

// The 0.95 quantile of the sorted scores, by linear interpolation between order statistics.
double quantile_95(const double* s, int64_t n) noexcept {
  // With n = 11 the position is 9.5, so the result lies halfway between s[9] and s[10]. A whole
  // position returns that order statistic directly.
  const double pos = static_cast<double>(n - 1) * 0.95;
  const double lo = std::floor(pos);
  const double hi = std::ceil(pos);
  const auto ilo = static_cast<int64_t>(lo);
  const auto ihi = static_cast<int64_t>(hi);
  if (ilo == ihi) return s[ilo];
  const double frac = pos - lo;
  return (1.0 - frac) * s[ilo] + frac * s[ihi];
}

// The cut derived from the sorted training scores (methods 2 to 5).
double derived_cut(int32_t method, double contamination, const double* s, int64_t n) noexcept {
  // s must be ascending, and the end it is read from depends on the method: low forest scores are
  // the outlying ones, high LOF scores are. With n = 10 and contamination 0.1 the forest cut is
  // s[1] and the LOF cut is s[8]. Because keep compares strictly for both, a row equal to the cut
  // is dropped too, so without ties two rows go in either case.
  switch (method) {
    case kIsolationForest: {
      int64_t i = static_cast<int64_t>(std::floor(static_cast<double>(n) * contamination));
      if (i < 0) i = 0;
      if (i >= n) i = n - 1;
      return s[i];
    }
    case kLof: {
      const auto m = static_cast<int64_t>(std::floor(static_cast<double>(n) * contamination));
      return s[m >= n ? 0 : n - 1 - m];
    }
    default:
      return quantile_95(s, n);
  }
}

// Methods 2 to 5: the cut from the training scores unless a threshold is given.
qmx_status_t place_cut_from_scores(qmx_filter_x_outlier_state_t* st, const double* X, int64_t n, int64_t p) noexcept {
  // A given threshold is used as it stands, on the method's own score scale, and the training rows
  // are not scored at all.
  if (st->use_threshold != 0) {
    st->cut = st->threshold;
    return QMX_STATUS_OK;
  }
  double* s = xmalloc_array<double>(n);
  if (s == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  // This runs before fitted is set, which works because x_outlier_scores looks only at the method
  // and its model. The model must therefore be complete before this function is called.
  const qmx_status_t status = x_outlier_scores(st, X, n, p, s);
  if (status == QMX_STATUS_OK) {
    std::qsort(s, static_cast<size_t>(n), sizeof(double), qmx::core::compare_nan_last_qsort);
    st->cut = derived_cut(st->method, st->contamination, s, n);
  }
  std::free(s);
  return status;
}

// Builds the model for the chosen method first and places the cut last. On failure it returns with
// whatever was already allocated still in the state; the public fit function clears it.
qmx_status_t fit_method(qmx_filter_x_outlier_state_t* st, const double* X, int64_t n, int64_t p) noexcept {
  switch (st->method) {
    case kMahalanobis:
    case kRobustMahalanobis: {
      // Rows all the same have a zero covariance, and so a zero ridge: there is no distance
      // to measure. Their means' rounding would otherwise leave a covariance of rounding.
      if (qmx::numerics::rows_all_equal(X, n, p)) return QMX_STATUS_NUMERICAL_FAILURE;
      // Z borrows either X or the scores held by st->reduction, so it is not freed here.
      const double* Z = nullptr;
      if (const qmx_status_t s = reduce(st, X, n, p, &Z); s != QMX_STATUS_OK) return s;
      if (st->method == kMahalanobis) {
        if (const qmx_status_t s = fit_mahalanobis(st, Z, n); s != QMX_STATUS_OK) return s;
      } else {
        st->mcd = qmx_mcd_new();
        if (st->mcd == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
        if (const qmx_status_t s = qmx_mcd_fit(st->mcd, Z, n, st->dim, st->seed); s != QMX_STATUS_OK) return s;
      }
      // The chi-square quantile takes the working width as a 32-bit count.
      const int32_t d = st->dim > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st->dim);
      // The cut applies to distances, not squared distances, and so does a given threshold. No
      // training rows need scoring for these two methods.
      st->cut = st->use_threshold != 0 ? st->threshold : chi2_975_distance_cut(d);
      return QMX_STATUS_OK;
    }
    case kPcaResidual:
    case kPcaLeverage: {
      const int64_t k0 = st->n_components >= 1 ? st->n_components : 10;
      // A PCA of n rows and p columns has at most min(n, p) components, so the default of 10
      // becomes 8 for a 50 by 8 matrix.
      const int64_t k_max = n < p ? n : p;
      if (const qmx_status_t s = fit_pca(X, n, p, k0 < k_max ? k0 : k_max, st->pca); s != QMX_STATUS_OK) return s;
      return place_cut_from_scores(st, X, n, p);
    }
    case kIsolationForest: {
      st->forest = qmx_iforest_new();
      if (st->forest == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
      // A tree cannot sample more rows than exist: with the default 256 and 40 training rows, psi
      // is 40.
      const int64_t psi = st->max_samples < n ? st->max_samples : n;
      if (const qmx_status_t s = qmx_iforest_fit(st->forest, X, n, p, st->n_estimators, psi, st->seed);
          s != QMX_STATUS_OK) {
        return s;
      }
      return place_cut_from_scores(st, X, n, p);
    }
    case kLof: {
      st->lof = qmx_lof_new();
      if (st->lof == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
      // A row has only n - 1 others to be its neighbours, so 8 rows give k = 7 and from 21 rows on
      // k stays 20. The caller guarantees n >= 2, which keeps k at least 1.
      const int32_t k = n <= 20 ? static_cast<int32_t>(n - 1) : 20;
      if (const qmx_status_t s = qmx_lof_fit(st->lof, X, n, p, k); s != QMX_STATUS_OK) return s;
      return place_cut_from_scores(st, X, n, p);
    }
    default:
      return QMX_STATUS_INVALID_ARGUMENT;
  }
}

// Method 0 on the (projected) rows: sqrt of (z - mean)^T inverse (z - mean).
void mahalanobis_scores(const qmx_filter_x_outlier_state_t* st, const double* Z, int64_t n, double* dz,
                        double* scores) noexcept {
  const int64_t d = st->dim;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < d; ++j) dz[j] = Z[i * d + j] - st->mean[j];
    double q = 0.0;
    for (int64_t j = 0; j < d; ++j) {
      const double* inv = st->inverse + j * d;
      double inner = 0.0;
      for (int64_t l = 0; l < d; ++l) inner += dz[l] * inv[l];
      q += dz[j] * inner;
    }
    // Rounding can push a tiny quadratic form below zero, which would turn the root into NaN and
    // drop a row lying at the mean. A q that is already NaN fails the comparison and stays NaN.
    scores[i] = q < 0.0 ? 0.0 : std::sqrt(q);
  }
}

// Methods 0 and 1.
qmx_status_t distance_scores(const qmx_filter_x_outlier_state_t* st, const double* X, int64_t n,
                             double* scores) noexcept {
  const int64_t d = st->dim;
  double* projected = nullptr;
  const double* Z = X;
  // Rows must go through the PCA stored at fit time, so that they share the coordinates of the
  // mean and inverse or of the MCD model. Without a reduction, dim equals the column count and X
  // is read directly.
  if (st->reduction != nullptr) {
    int64_t count = 0;
    if (!checked_mul(n, d, &count)) return QMX_STATUS_OUT_OF_MEMORY;
    projected = xmalloc_array<double>(count);
    if (projected == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    if (const qmx_status_t s = qmx_pca_transform(st->reduction, X, n, projected); s != QMX_STATUS_OK) {
      std::free(projected);
      return s;
    }
    Z = projected;
  }
  qmx_status_t status = QMX_STATUS_OK;
  if (st->method == kMahalanobis) {
    double* dz = xmalloc_array<double>(d);
    if (dz == nullptr) {
      status = QMX_STATUS_OUT_OF_MEMORY;
    } else {
      mahalanobis_scores(st, Z, n, dz, scores);
      std::free(dz);
    }
  } else {
    // The MCD model yields squared distances; the root below puts them on the same scale as method
    // 0 and the shared cut.
    status = qmx_mcd_mahalanobis_sq(st->mcd, Z, n, d, scores);
    if (status == QMX_STATUS_OK)
      for (int64_t i = 0; i < n; ++i) scores[i] = scores[i] < 0.0 ? 0.0 : std::sqrt(scores[i]);
  }
  std::free(projected);
  return status;
}

// Methods 2 (Q, squared reconstruction error) and 3 (T2 over the explained variances),
// one row at a time through the stored PCA.
qmx_status_t pca_scores(const qmx_filter_x_outlier_state_t* st, const double* X, int64_t n, int64_t p,
                        double* scores) noexcept {
  const qmx_pca_fit_t* pca = st->pca;
  const int64_t k = pca->n_components;
  double* t = xmalloc_array<double>(k);
  double* xhat = st->method == kPcaResidual ? xmalloc_array<double>(p) : nullptr;
  // A null xhat is an error only for the residual method, since leverage never allocates it.
  if (t == nullptr || (st->method == kPcaResidual && xhat == nullptr)) {
    std::free(t);
    std::free(xhat);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  qmx_status_t status = QMX_STATUS_OK;
  for (int64_t i = 0; i < n && status == QMX_STATUS_OK; ++i) {
    const double* x = X + i * p;
    status = qmx_pca_transform(pca, x, 1, t);
    if (status != QMX_STATUS_OK) break;
    double score = 0.0;
    if (st->method == kPcaResidual) {
      status = qmx_pca_inverse_transform(pca, t, 1, xhat);
      for (int64_t j = 0; j < p; ++j) {
        const double r = x[j] - xhat[j];
        score += r * r;
      }
    } else {
      for (int64_t c = 0; c < k; ++c) {
        const double ev = pca->explained_variance[c];
        // A component with zero variance is skipped instead of dividing by zero. Otherwise a score
        // of 3 on a component with variance 4 adds 9 / 4 = 2.25.
        if (ev > 0.0) score += t[c] * t[c] / ev;
      }
    }
    scores[i] = score;
  }
  std::free(t);
  std::free(xhat);
  return status;
}

// Turns a score into a decision, with the direction set by the method. A score equal to the cut is
// kept for the distance and PCA methods but dropped for the forest and LOF. A NaN score is dropped
// whatever the method.
bool keep(int32_t method, double score, double cut) noexcept {
  if (std::isnan(score)) return false;
  switch (method) {
    case kIsolationForest:
      return score > cut;
    case kLof:
      return score < cut;
    default:
      return score <= cut;
  }
}

}  // namespace

namespace qmx::sampling {

double chi2_975_distance_cut(int32_t d) noexcept {
  if (d < 1) return 0.0;
  // Wilson-Hilferty: chi2_d(q) ~ d (1 - 2/(9d) + z_q sqrt(2/(9d)))^3, z_0.975 below.
  const double dd = static_cast<double>(d);
  // For d = 2, a is 0.111 and t is 1 - 0.111 + 1.960 * 0.333 = 1.542; its cube times 2 is about
  // 7.34, and the root gives a cut near 2.71.
  const double a = 2.0 / (9.0 * dd);
  const double t = 1.0 - a + 1.959963984540054 * std::sqrt(a);
  return std::sqrt(dd * (t * t * t));
}

// Shared by fitting and applying, so the cut and the scores compared with it come from the same
// computation. It does not check the fitted flag: the caller must make sure the model for
// st->method exists and that p matches the training width.
qmx_status_t x_outlier_scores(const qmx_filter_x_outlier_state_t* st, const double* X, int64_t n, int64_t p,
                              double* scores) noexcept {
  switch (st->method) {
    case kMahalanobis:
    case kRobustMahalanobis:
      return distance_scores(st, X, n, scores);
    case kPcaResidual:
    case kPcaLeverage:
      return pca_scores(st, X, n, p, scores);
    case kIsolationForest:
      return qmx_iforest_score(st->forest, X, n, p, scores);
    case kLof:
      return qmx_lof_score(st->lof, X, n, p, scores);
    default:
      return QMX_STATUS_INVALID_ARGUMENT;
  }
}

}  // namespace qmx::sampling

qmx_filter_x_outlier_state_t* qmx_filter_x_outlier_state_new(int32_t method, int32_t use_threshold, double threshold,
                                                             int32_t n_components, double contamination,
                                                             uint64_t seed, int32_t n_estimators,
                                                             int64_t max_samples) noexcept {
  // The unsigned cast turns a negative method into a huge value, so one comparison rejects both
  // ends of the range 0 to 5.
  if (static_cast<uint32_t>(method) > 5u) return nullptr;
  if (use_threshold != 0 && threshold < 0.0) return nullptr;
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(contamination > 0.0 && contamination <= 0.5)) return nullptr;
  if (n_components < 0) return nullptr;
  // Zeroed memory leaves the model pointers null, which lets the first fit call clear_fit on a
  // state that has never held a model.
  auto* st = static_cast<qmx_filter_x_outlier_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_filter_x_outlier_state_t)));
  if (st == nullptr) return nullptr;
  st->method = method;
  st->use_threshold = use_threshold != 0 ? 1 : 0;
  st->threshold = threshold;
  // Zero is stored as it is and means the method's default, chosen at fit time: 20 for the
  // distance methods, 10 for the PCA ones.
  st->n_components = n_components;
  st->contamination = contamination;
  st->seed = seed;
  st->n_estimators = n_estimators < 1 ? 100 : n_estimators;
  st->max_samples = max_samples < 1 ? 256 : max_samples;
  st->cut = kNaN;
  return st;
}

void qmx_filter_x_outlier_state_free(qmx_filter_x_outlier_state_t* state) noexcept {
  if (state == nullptr) return;
  clear_fit(state);
  std::free(state);
}

int32_t qmx_filter_x_outlier_state_is_fitted(const qmx_filter_x_outlier_state_t* state) noexcept {
  return (state != nullptr && state->fitted != 0) ? 1 : 0;
}

// The state ends up either fully fitted or cleared once the argument checks pass. Those checks
// come before clear_fit, so a null X or a bad shape leaves an earlier fit usable, while non-finite
// data or a failed fit discards it.
qmx_status_t qmx_filter_x_outlier_state_fit(qmx_filter_x_outlier_state_t* state, const double* X, int64_t n,
                                            int64_t p) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 1 || p <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  clear_fit(state);
  // A NaN or infinite training cell would leave every scorer's model NaN, and apply would
  // then keep or drop rows arbitrarily.
  if (first_non_finite(X, n * p) >= 0) return QMX_STATUS_INVALID_ARGUMENT;
  state->n_features = p;
  if (const qmx_status_t s = fit_method(state, X, n, p); s != QMX_STATUS_OK) {
    clear_fit(state);
    return s;
  }
  // Set last, so that apply accepts the state only after both the model and the cut are in place.
  state->fitted = 1;
  return QMX_STATUS_OK;
}

// Writes 1 in mask for a kept row and 0 for a dropped one, and fills stats when it is given. The
// mask is touched only after scoring has succeeded, so a failure leaves the caller's mask and
// stats as they were.
qmx_status_t qmx_filter_x_outlier_state_apply(const qmx_filter_x_outlier_state_t* state, const double* X, int64_t n,
                                              int64_t p, uint8_t* mask, qmx_filter_stats_t* stats) noexcept {
  if (state == nullptr || mask == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (n < 0 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (p != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  // An empty batch succeeds with zeroed stats, and X may be null for it, which is why X is checked
  // only afterwards. The state must still be fitted and p must still match.
  if (n == 0) {
    if (stats != nullptr) *stats = qmx_filter_stats_t{};
    return QMX_STATUS_OK;
  }
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  double* scores = xmalloc_array<double>(n);
  if (scores == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  const qmx_status_t status = x_outlier_scores(state, X, n, p, scores);
  if (status == QMX_STATUS_OK) {
    for (int64_t i = 0; i < n; ++i) mask[i] = keep(state->method, scores[i], state->cut) ? 1 : 0;
    if (stats != nullptr) *stats = make_stats(n, count_kept(mask, n));
  }
  std::free(scores);
  return status;
}
