/*
 * Computes Hotelling's T-squared for each row over the k leading components of the centred data,
 * and the control limit that goes with it. The entry point checks its arguments, centres a copy,
 * turns away data with no spread, decomposes the copy by SVD and refuses a k that reaches into
 * vanished components, before it writes a single result. The limit scales an F quantile, which is
 * found by bisection on an F distribution function built from the incomplete beta function, its
 * continued fraction and a log-gamma series.
 */
#include "sampling/hotelling_t2.hpp"

#include <cmath>

#include "numerics/rounding_bounds.hpp"
#include "numerics/svd.hpp"

namespace qmx::sampling {

// Lanczos series for positive x. Because y is incremented before each division, the coefficients
// are divided by x + 1 up to x + 6; at x = 1 the two logarithmic parts, both about 3.692, cancel
// to give log(1) = 0.
double log_gamma_lanczos(double x) noexcept {
  static constexpr double kCof[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                     -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
  double y = x;
  double tmp = x + 5.5;
  tmp -= (x + 0.5) * std::log(tmp);
  double ser = 1.000000000190015;
  for (const double c : kCof) ser += c / ++y;
  return -tmp + std::log(2.5066282746310005 * ser / x);
}

namespace {

constexpr int kBetaMaxIter = 200;
constexpr double kBetaEps = 3e-16;
constexpr double kBetaFpMin = 1e-300;

// Keeps the Lentz divisors away from zero. A tiny negative value also becomes the positive floor,
// while a NaN fails the comparison and passes through.
double floor_magnitude(double v) noexcept { return std::fabs(v) < kBetaFpMin ? kBetaFpMin : v; }

// Continued fraction of the incomplete beta function, modified Lentz evaluation.
double betacf_ref(double a, double b, double x) noexcept {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / floor_magnitude(1.0 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= kBetaMaxIter; ++m) {
    const double dm = m;
    const double m2 = 2.0 * dm;
    // Even step.
    double aa = dm * (b - dm) * x / ((qam + m2) * (a + m2));
    d = 1.0 / floor_magnitude(1.0 + aa * d);
    c = floor_magnitude(1.0 + aa / c);
    h *= d * c;
    // Odd step.
    aa = -(a + dm) * (qab + dm) * x / ((a + m2) * (qap + m2));
    d = 1.0 / floor_magnitude(1.0 + aa * d);
    c = floor_magnitude(1.0 + aa / c);
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kBetaEps) break;
  }
  return h;
}

// Maps x in (0, inf) to z in (0, 1): with d1 = d2 = 2 and x = 1, z is 0.5 and so is the result.
double f_cdf(double x, double d1, double d2) noexcept {
  if (x <= 0.0) return 0.0;
  const double z = d1 * x / (d2 + d1 * x);
  return incomplete_beta(z, d1 / 2.0, d2 / 2.0);
}

}  // namespace

double incomplete_beta(double x, double a, double b) noexcept {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The prefactor x^a (1 - x)^b / B(a, b) is summed in logs because the gamma values themselves
  // would overflow for large a or b. The early returns above keep both logs finite.
  const double bt = std::exp(log_gamma_lanczos(a + b) - log_gamma_lanczos(a) - log_gamma_lanczos(b) + a * std::log(x) +
                             b * std::log(1.0 - x));
  // The fraction converges fast on this side of the mean; use the symmetry otherwise.
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * betacf_ref(a, b, x) / a;
  return 1.0 - bt * betacf_ref(b, a, 1.0 - x) / b;
}

// Doubles hi until it brackets P, then bisects. For P = 0.75 and d1 = d2 = 2 the function is x /
// (1 + x), so hi stops at 4 and the bisection closes in on 3.
double f_quantile(double P, double d1, double d2) noexcept {
  double hi = 1.0;
  for (int i = 0; i < 40; ++i) {
    if (P > f_cdf(hi, d1, d2)) {
      hi = 2.0 * hi;
    } else {
      break;
    }
  }
  double lo = 1e-10;
  double f = (lo + hi) * 0.5;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) * 0.5;
    if (f_cdf(mid, d1, d2) < P) {
      lo = mid;
    } else {
      hi = mid;
    }
    f = (lo + hi) * 0.5;
    // The tolerance is absolute near zero and relative for large f.
    if ((1.0 + f) * 1e-12 >= hi - lo) break;
  }
  return f;
}

qmx_status_t check_control_statistic_args(const double* X, int64_t n, int64_t p, int32_t k, const double* values,
                                          const double* limit, double alpha, core::CountRefusal* refusal) noexcept {
  if (values == nullptr || limit == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (p <= 0 || k <= 0 || n <= 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (k > p || k >= n) {
    // Centring costs one dimension, so at most min(p, n - 1) components exist: n = 10, p = 20, k =
    // 12 reports 9.
    if (refusal != nullptr) *refusal = {p < n - 1 ? p : n - 1, k, -1};
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Written as a negation so that a NaN alpha is refused too.
  if (!(alpha > 0.0 && alpha < 1.0)) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

int64_t first_vanished_component(const double* s, int64_t n, int64_t p, int32_t k,
                                 const numerics::CentredSize& size) noexcept {
  for (int64_t j = 0; j < k; ++j) {
    // A NaN singular value is not judged here: the statistics carry it as they always have.
    if (s[j] <= numerics::centred_score_level(size, n, p, j)) return j;
  }
  return -1;
}

bool holds_no_component(const double* Z, int64_t n, int64_t p, const numerics::CentredSize& size) noexcept {
  return numerics::norm_in_unit(Z, static_cast<size_t>(n * p)) <= numerics::centred_score_level(size, n, p, 0);
}

}  // namespace qmx::sampling

qmx_status_t qmx_util_hotelling_t2_impl(const double* X, int64_t n, int64_t p, int32_t k, double* values, double* limit,
                                        double alpha, qmx::core::CountRefusal* refusal) noexcept {
  using qmx::core::Scratch;
  if (const qmx_status_t s = qmx::sampling::check_control_statistic_args(X, n, p, k, values, limit, alpha, refusal);
      s != QMX_STATUS_OK) {
    return s;
  }
  // The decomposition route below is the tall one only: the shape refuses before any work.
  if (n < p) return QMX_STATUS_INVALID_ARGUMENT;
  qmx::numerics::CentredSize size;
  Scratch Z = qmx::numerics::centred_copy(X, n, p, &size);
  if (!Z) return QMX_STATUS_OUT_OF_MEMORY;
  // Rows all the same (within centring's rounding) hold no component to measure in.
  if (qmx::sampling::holds_no_component(Z.get(), n, p, size)) {
    if (refusal != nullptr) refusal->component = 0;
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  Scratch U(n, p, false);
  Scratch s(p, false);
  Scratch Vt(p, p, false);
  if (!U || !s || !Vt) return QMX_STATUS_OUT_OF_MEMORY;
  if (const qmx_status_t st = qmx_svd_compact(Z.get(), n, p, U.get(), s.get(), Vt.get()); st != QMX_STATUS_OK) {
    return st;
  }
  // A count past the components the data hold is refused, never answered from rounding.
  if (const int64_t j = qmx::sampling::first_vanished_component(s.get(), n, p, k, size); j >= 0) {
    if (refusal != nullptr) refusal->component = j;
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  const double inv_dof = 1.0 / static_cast<double>(n - 1);
  for (int64_t i = 0; i < n; ++i) {
    const double* u = U.get() + i * p;
    double t2 = 0.0;
    for (int32_t j = 0; j < k; ++j) {
      const double sj = s.get()[j];
      // The singular value cancels in the sum below, leaving (n - 1) u^2 per component: u = 0.5
      // with n = 11 adds 2.5.
      const double var = sj * sj * inv_dof;
      // A component without variance carries no score.
      if (!(var > 0.0)) continue;
      const double score = sj * u[j];
      t2 += score * score / var;
    }
    values[i] = t2;
  }

  const double nd = static_cast<double>(n);
  const double kd = static_cast<double>(k);
  // The argument check guarantees k < n, so the second degrees of freedom are at least 1. For n =
  // 10 and k = 2 the quantile is multiplied by 11 * 18 / 80 = 2.475.
  const double f_star = qmx::sampling::f_quantile(1.0 - alpha, kd, nd - kd);
  *limit = ((nd + 1.0) * ((nd - 1.0) * kd)) / ((nd - kd) * nd) * f_star;
  return QMX_STATUS_OK;
}
