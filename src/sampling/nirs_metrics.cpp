/*
 * Computes error measures between reference values and predictions of equal length. Each public
 * function checks its arguments, builds its figure from the small helpers above it or a loop of
 * its own, and writes one double to out; on an error status out is left untouched. No state is
 * kept between calls. Measures that are quotients give a fixed value when the denominator is
 * exactly zero.
 */
#include "sampling/nirs_metrics.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/ordering.hpp"
#include "core/alloc.hpp"

namespace {

// Stored when a denominator equals zero, whatever the numerator: with a single sample both sd and
// sep are 0, and the RPD is infinity rather than NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pointers are tested before n, so a null is reported even when n is also invalid. The helpers
// rely on n being at least 1, as they divide by it.
qmx_status_t check_args(const double* y_true, const double* y_pred, int64_t n, const double* out) noexcept {
  if (out == nullptr || y_pred == nullptr || y_true == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

double mean_of(const double* v, int64_t n) noexcept {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += v[i];
  return sum / static_cast<double>(n);
}

double rmse_of(const double* y_true, const double* y_pred, int64_t n) noexcept {
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double r = y_true[i] - y_pred[i];
    ss += r * r;
  }
  return std::sqrt(ss / static_cast<double>(n));
}

// Population standard deviation of the errors y_pred - y_true.
double sep_of(const double* y_true, const double* y_pred, int64_t n) noexcept {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += y_pred[i] - y_true[i];
  // Removing the mean error leaves only the scatter: errors 1 and 3 have mean 2 and a result of 1,
  // while errors 1 and 1 give 0. The RMSE of 1 and 3 is the root of 5, which is the squared bias 4
  // plus the squared scatter 1.
  const double e_bar = sum / static_cast<double>(n);
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double d = (y_pred[i] - y_true[i]) - e_bar;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(n));
}

// Sum of squared deviations of y from its mean.
double ss_about_mean(const double* y, int64_t n) noexcept {
  const double m = mean_of(y, n);
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double d = y[i] - m;
    ss += d * d;
  }
  return ss;
}

// Linear interpolation between the order statistics of a sorted array.
double quantile_sorted(const double* s, int64_t n, double f) noexcept {
  // For s = {1, 2, 3, 4} and f = 0.25 the position is 0.75, giving 1.75; f = 0.75 gives position
  // 2.25 and 3.25.
  const double x = static_cast<double>(n - 1) * f;
  const double lo = std::floor(x);
  const double hi = std::ceil(x);
  const auto ilo = static_cast<int64_t>(lo);
  const auto ihi = static_cast<int64_t>(hi);
  // A whole position needs no blending, and returning here keeps an infinite entry from producing
  // infinity minus infinity.
  if (ilo == ihi) return s[ilo];
  return s[ilo] + (x - lo) * (s[ihi] - s[ilo]);
}

}  // namespace

qmx_status_t qmx_metric_rmse_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  *out = rmse_of(y_true, y_pred, n);
  return QMX_STATUS_OK;
}

// Absolute values keep opposite errors from cancelling: references {2, 4} with predictions {3, 3}
// give 1 here, but a bias of 0.
qmx_status_t qmx_metric_mae_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += std::fabs(y_true[i] - y_pred[i]);
  *out = sum / static_cast<double>(n);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_metric_bias_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  double sum = 0.0;
  // Prediction minus reference, so a positive bias means the predictions run high on average.
  for (int64_t i = 0; i < n; ++i) sum += y_pred[i] - y_true[i];
  *out = sum / static_cast<double>(n);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_metric_sep_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  *out = sep_of(y_true, y_pred, n);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_metric_rpd_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  const double sep = sep_of(y_true, y_pred, n);
  // Divides by n as sep_of does, so the ratio does not depend on the choice of divisor.
  const double sd = std::sqrt(ss_about_mean(y_true, n) / static_cast<double>(n));
  // A NaN SEP is not "exactly 0" and stays NaN through the division.
  *out = sep == 0.0 ? kInf : sd / sep;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_metric_rpiq_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  // The sort works on a copy because y_true is the caller's, and the RMSE below still needs its
  // values paired with y_pred.
  auto* sorted = qmx::core::xmalloc_array<double>(n);
  if (sorted == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  std::memcpy(sorted, y_true, static_cast<size_t>(n) * sizeof(double));
  // The quantiles need ascending order; the comparator puts NaN values at the end so the order
  // stays consistent.
  std::qsort(sorted, static_cast<size_t>(n), sizeof(double), qmx::core::compare_nan_last_qsort);
  const double iqr = quantile_sorted(sorted, n, 0.75) - quantile_sorted(sorted, n, 0.25);
  std::free(sorted);
  const double rmse = rmse_of(y_true, y_pred, n);
  *out = rmse == 0.0 ? kInf : iqr / rmse;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_metric_r2_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  double ss_res = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double r = y_true[i] - y_pred[i];
    ss_res += r * r;
  }
  // With a residual sum of 2 and a total of 8 the result is 0.75; it turns negative when the
  // residuals exceed the spread about the mean.
  const double ss_tot = ss_about_mean(y_true, n);
  // Without spread in y_true the quotient is undefined, so an exact fit gets 1 and anything else
  // 0. A single finite sample always lands here.
  if (ss_tot == 0.0) {
    *out = ss_res == 0.0 ? 1.0 : 0.0;
  } else {
    *out = 1.0 - ss_res / ss_tot;
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_metric_nrmse_impl(const double* y_true, const double* y_pred, int64_t n, double* out) noexcept {
  if (const qmx_status_t s = check_args(y_true, y_pred, n, out); s != QMX_STATUS_OK) return s;
  // The mean keeps its sign: an RMSE of 2 with a mean of -4 gives -0.5.
  const double m = mean_of(y_true, n);
  const double rmse = rmse_of(y_true, y_pred, n);
  *out = m == 0.0 ? kInf : rmse / m;
  return QMX_STATUS_OK;
}
