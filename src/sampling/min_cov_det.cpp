#include "sampling/min_cov_det.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/ordering.hpp"
#include "core/alloc.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/qr.hpp"
#include "rng/pcg64.hpp"

namespace {

using qmx::core::checked_mul;
using qmx::core::xmalloc_array;

constexpr int kMaxPasses = 30;

struct Pair {
  double d2;
  int64_t row;
};

// (d2, row) ascending, equal d2 by the smaller row, so the chosen subset never depends on
// the sort's stability. NaN distances sort last to keep the order total.
bool mcd_pair_cmp(const Pair& a, const Pair& b) noexcept {
  const int order = qmx::core::compare_nan_last(a.d2, b.d2);
  return order != 0 ? order < 0 : a.row < b.row;
}

// Everything one fit works with; released by the destructor unless handed to the model.
struct Work {
  int64_t* subset = nullptr;
  int64_t* perm = nullptr;
  double* mean = nullptr;
  double* cov = nullptr;
  double* factor = nullptr;
  double* tau = nullptr;
  double* v = nullptr;
  double* w = nullptr;
  Pair* pairs = nullptr;
  ~Work() {
    std::free(subset);
    std::free(perm);
    std::free(mean);
    std::free(cov);
    std::free(factor);
    std::free(tau);
    std::free(v);
    std::free(w);
    std::free(pairs);
  }
};

void subset_mean(const double* X, const int64_t* subset, int64_t h, int64_t p, double* mean) noexcept {
  std::fill(mean, mean + p, 0.0);
  for (int64_t r = 0; r < h; ++r) {
    const double* x = X + subset[r] * p;
    for (int64_t j = 0; j < p; ++j) mean[j] += x[j];
  }
  for (int64_t j = 0; j < p; ++j) mean[j] /= static_cast<double>(h);
}

// Sample covariance (divisor h - 1) of the subset rows; zero when h = 1. Each entry sums
// over the subset rows in subset order; the lower triangle mirrors the upper.
void compute_cov(const double* X, const int64_t* subset, int64_t h, int64_t p, const double* mean, double* cov,
                 double* v) noexcept {
  std::fill(cov, cov + p * p, 0.0);
  if (h == 1) return;
  for (int64_t r = 0; r < h; ++r) {
    const double* x = X + subset[r] * p;
    for (int64_t j = 0; j < p; ++j) v[j] = x[j] - mean[j];
    for (int64_t j = 0; j < p; ++j) {
      double* row = cov + j * p;
      for (int64_t l = j; l < p; ++l) row[l] += v[j] * v[l];
    }
  }
  const double div = static_cast<double>(h - 1);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t l = j; l < p; ++l) {
      cov[j * p + l] /= div;
      cov[l * p + j] = cov[j * p + l];
    }
  }
}

// QR of cov + trace(cov) * 1e-10 / p on the diagonal; log_det from the diagonal of R, each
// |R_ii| raised by `log_floor` (1e-300 in the unit of cov) so that a zero gives no -infinity.
qmx_status_t factor_cov(const double* cov, int64_t p, double log_floor, double* factor, double* tau,
                        double* log_det) noexcept {
  std::memcpy(factor, cov, static_cast<size_t>(p * p) * sizeof(double));
  double trace = 0.0;
  for (int64_t i = 0; i < p; ++i) trace += cov[i * p + i];
  const double ridge = trace * 1e-10 / static_cast<double>(p);
  for (int64_t i = 0; i < p; ++i) factor[i * p + i] += ridge;
  if (const qmx_status_t s = qmx_householder_qr(factor, p, p, tau); s != QMX_STATUS_OK) return s;
  double sum = 0.0;
  for (int64_t i = 0; i < p; ++i) sum += std::log(std::fabs(factor[i * p + i]) + log_floor);
  *log_det = sum;
  return QMX_STATUS_OK;
}

// d2 = v^T (cov + ridge)^-1 v with v = x - mean, through the QR factor; v and w are scratch.
qmx_status_t mahal_sq_row(const double* x, const double* mean, const double* factor, const double* tau, int64_t p,
                          double* v, double* w, double* d2) noexcept {
  for (int64_t j = 0; j < p; ++j) {
    v[j] = x[j] - mean[j];
    w[j] = v[j];
  }
  if (const qmx_status_t s = qmx_apply_qt(factor, p, p, tau, w); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = qmx_back_solve_R(factor, p, p, w, w); s != QMX_STATUS_OK) return s;
  double sum = 0.0;
  for (int64_t j = 0; j < p; ++j) sum += w[j] * v[j];
  *d2 = sum;
  return QMX_STATUS_OK;
}

// d2 of every row, sorted into `pairs`.
qmx_status_t ranked_distances(const double* X, int64_t n, int64_t p, Work& wk) noexcept {
  for (int64_t i = 0; i < n; ++i) {
    double d2 = 0.0;
    if (const qmx_status_t s = mahal_sq_row(X + i * p, wk.mean, wk.factor, wk.tau, p, wk.v, wk.w, &d2);
        s != QMX_STATUS_OK) {
      return s;
    }
    wk.pairs[i] = Pair{d2, i};
  }
  std::sort(wk.pairs, wk.pairs + n, mcd_pair_cmp);
  return QMX_STATUS_OK;
}

void release(qmx_mcd_t* model) noexcept {
  std::free(model->location);
  std::free(model->covariance);
  std::free(model->factor);
  std::free(model->tau);
  model->location = nullptr;
  model->covariance = nullptr;
  model->factor = nullptr;
  model->tau = nullptr;
  model->fitted = 0;
}

}  // namespace

qmx_mcd_t* qmx_mcd_new() noexcept { return static_cast<qmx_mcd_t*>(qmx::core::xcalloc(1, sizeof(qmx_mcd_t))); }

void qmx_mcd_free(qmx_mcd_t* model) noexcept {
  if (model == nullptr) return;
  release(model);
  std::free(model);
}

const double* qmx_mcd_location(const qmx_mcd_t* model) noexcept {
  return (model != nullptr && model->fitted != 0) ? model->location : nullptr;
}

qmx_status_t qmx_mcd_fit(qmx_mcd_t* model, const double* X, int64_t n, int64_t p, uint64_t seed) noexcept {
  if (model == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n <= 1 || p <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  release(model);
  model->n_features = p;
  // h is a 32-bit count: a larger one is refused rather than truncated.
  const int64_t h = (n + p + 1) / 2;
  if (h <= 0 || h > n || h > INT32_MAX) return QMX_STATUS_INVALID_ARGUMENT;

  int64_t pp = 0;
  if (!checked_mul(p, p, &pp)) return QMX_STATUS_OUT_OF_MEMORY;
  Work wk;
  wk.subset = xmalloc_array<int64_t>(n);
  wk.perm = xmalloc_array<int64_t>(n);
  wk.mean = xmalloc_array<double>(p);
  wk.cov = xmalloc_array<double>(pp);
  wk.factor = xmalloc_array<double>(pp);
  wk.tau = xmalloc_array<double>(p);
  wk.v = xmalloc_array<double>(p);
  wk.w = xmalloc_array<double>(p);
  wk.pairs = xmalloc_array<Pair>(n);
  if (wk.subset == nullptr || wk.perm == nullptr || wk.mean == nullptr || wk.cov == nullptr ||
      wk.factor == nullptr || wk.tau == nullptr || wk.v == nullptr || wk.w == nullptr || wk.pairs == nullptr) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }

  // Random start: the first h entries of a partial Fisher-Yates shuffle.
  for (int64_t i = 0; i < n; ++i) wk.perm[i] = i;
  qmx_pcg64_engine engine{};
  qmx_pcg64_engine_seed(&engine, seed);
  for (int64_t j = 0; j < h; ++j) {
    const uint64_t u = qmx_pcg64_engine_next_uint64(&engine);
    const int64_t pick = j + static_cast<int64_t>(u % static_cast<uint64_t>(n - j));
    std::swap(wk.perm[j], wk.perm[pick]);
    wk.subset[j] = wk.perm[j];
  }
  subset_mean(X, wk.subset, h, p, wk.mean);
  compute_cov(X, wk.subset, h, p, wk.mean, wk.cov, wk.v);
  // The covariances have the data's unit squared.
  const double log_floor = qmx::numerics::data_unit(X, static_cast<size_t>(n * p)).of(1e-300, 2);

  // Concentration steps: keep the h rows closest under the current estimate until the
  // log-determinant settles.
  int passes = 0;
  double previous = std::numeric_limits<double>::infinity();
  for (;;) {
    double log_det = 0.0;
    if (const qmx_status_t s = factor_cov(wk.cov, p, log_floor, wk.factor, wk.tau, &log_det); s != QMX_STATUS_OK) {
      return s;
    }
    if (const qmx_status_t s = ranked_distances(X, n, p, wk); s != QMX_STATUS_OK) return s;
    for (int64_t r = 0; r < h; ++r) wk.subset[r] = wk.pairs[r].row;
    subset_mean(X, wk.subset, h, p, wk.mean);
    compute_cov(X, wk.subset, h, p, wk.mean, wk.cov, wk.v);
    if (passes == 0) {
      passes = 1;
      previous = log_det;
      continue;
    }
    if (std::fabs(previous - log_det) < 1e-12) break;
    if (++passes >= kMaxPasses) break;
    previous = log_det;
  }

  double log_det = 0.0;
  if (const qmx_status_t s = factor_cov(wk.cov, p, log_floor, wk.factor, wk.tau, &log_det); s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = ranked_distances(X, n, p, wk); s != QMX_STATUS_OK) return s;
  const double median =
      (n % 2 == 1) ? wk.pairs[n / 2].d2 : (wk.pairs[n / 2 - 1].d2 + wk.pairs[n / 2].d2) / 2.0;

  // Consistency under normality: the median squared distance over the Wilson-Hilferty
  // approximation of the chi-square median with p degrees of freedom.
  // p <= n and h within 32 bits keep p within 32 bits too.
  const double dp = static_cast<double>(static_cast<int32_t>(p));
  const double a = 1.0 - 2.0 / (9.0 * dp);
  const double m_p = dp * (a * a * a);
  if (dp >= 1.0 && m_p > 0.0 && median > 0.0) {
    const double c = median / m_p;
    if (c > 0.0 && c != 1.0) {
      for (int64_t i = 0; i < pp; ++i) wk.cov[i] *= c;
      if (const qmx_status_t s = factor_cov(wk.cov, p, log_floor, wk.factor, wk.tau, &log_det); s != QMX_STATUS_OK) {
      return s;
    }
    }
  }

  model->location = wk.mean;
  model->covariance = wk.cov;
  model->factor = wk.factor;
  model->tau = wk.tau;
  wk.mean = wk.cov = wk.factor = wk.tau = nullptr;
  model->log_det = log_det;
  model->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_mcd_mahalanobis_sq(const qmx_mcd_t* model, const double* X, int64_t m, int64_t p,
                                   double* out) noexcept {
  if (model == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (m < 0 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (m == 0) return QMX_STATUS_OK;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (model->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (p != model->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  double* v = xmalloc_array<double>(p);
  double* w = xmalloc_array<double>(p);
  qmx_status_t status = (v == nullptr || w == nullptr) ? QMX_STATUS_OUT_OF_MEMORY : QMX_STATUS_OK;
  for (int64_t i = 0; i < m && status == QMX_STATUS_OK; ++i) {
    status = mahal_sq_row(X + i * p, model->location, model->factor, model->tau, p, v, w, &out[i]);
  }
  std::free(v);
  std::free(w);
  return status;
}
