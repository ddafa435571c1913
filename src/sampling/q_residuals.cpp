/*
 * Measures how far each centred row lies from its reconstruction out of the first k principal
 * components, and sets one control limit for those distances. The matrix is centred twice: one
 * copy is destroyed by the decomposition, the other stays to be compared with the reconstruction.
 * The singular values then serve twice, the first k to rebuild the rows and the rest to give the
 * limit through a normal quantile. Every refusal comes before the first write to the outputs.
 */
#include "sampling/q_residuals.hpp"

#include <cmath>

#include "core/c_scratch.hpp"
#include "numerics/svd.hpp"
#include "sampling/hotelling_t2.hpp"

namespace qmx::sampling {

double acklam_normal_quantile(double P) noexcept {
  static constexpr double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                  1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                  6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                  -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                  3.754408661907416e+00};
  constexpr double kLow = 0.02425;
  constexpr double kHigh = 0.97575;
  // Lower tail: log(P) needs P above 0. The central fit in P - 0.5 takes over from kLow to kHigh.
  if (P < kLow) {
    const double q = std::sqrt(-2.0 * std::log(P));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (P <= kHigh) {
    const double q = P - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  // Upper tail by symmetry: P = 0.98 evaluates the lower-tail formula at 0.02 and flips the sign.
  const double q = std::sqrt(-2.0 * std::log(1.0 - P));
  return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

}  // namespace qmx::sampling

namespace {

// Jackson-Mudholkar limit from the discarded eigenvalues s_j^2 / (n - 1), j = k .. p - 1.
double jackson_mudholkar_limit(const double* s, int64_t n, int64_t p, int32_t k, double alpha) noexcept {
  // With every component kept nothing is discarded, so the limit is 0.
  if (k == p) return 0.0;
  const double inv_dof = 1.0 / static_cast<double>(n - 1);
  double theta1 = 0.0, theta2 = 0.0, theta3 = 0.0;
  for (int64_t j = k; j < p; ++j) {
    const double lambda = s[j] * s[j] * inv_dof;
    theta1 += lambda;
    theta2 += lambda * lambda;
    theta3 += lambda * lambda * lambda;
  }
  // Both sums are divisors below. theta2 is tested too because squaring tiny eigenvalues can
  // underflow to 0 while theta1 is still positive.
  if (theta1 <= 0.0 || theta2 <= 0.0) return 0.0;
  const double z = qmx::sampling::acklam_normal_quantile(1.0 - alpha);
  // Equal discarded eigenvalues give h0 = 1 - 2/3 = 1/3. For a single one of 1 and alpha = 0.05, z
  // is about 1.645, base about 1.553 and the limit base cubed, about 3.75.
  const double h0 = 1.0 - 2.0 * theta1 * theta3 / (3.0 * theta2 * theta2);
  const double base =
      (h0 - 1.0) * theta2 * h0 / (theta1 * theta1) + z * std::sqrt(2.0 * theta2 * h0 * h0) / theta1 + 1.0;
  // A zero h0 has no reciprocal and a base at or below 0 no usable power, so both fall through to
  // 0.
  if (h0 != 0.0 && base > 0.0) return theta1 * std::pow(base, 1.0 / h0);
  return 0.0;
}

}  // namespace

qmx_status_t qmx_util_q_residuals_impl(const double* X, int64_t n, int64_t p, int32_t k, double* values, double* limit,
                                       double alpha, qmx::core::CountRefusal* refusal) noexcept {
  using qmx::core::Scratch;
  if (const qmx_status_t s = qmx::sampling::check_control_statistic_args(X, n, p, k, values, limit, alpha, refusal);
      s != QMX_STATUS_OK) {
    return s;
  }
  // The decomposition route below is the tall one only: the shape refuses before any work.
  if (n < p) return QMX_STATUS_INVALID_ARGUMENT;
  // Filled by the first centring and handed to both component tests below, so they judge the same
  // data by the same size.
  qmx::numerics::CentredSize size;
  Scratch Z = qmx::numerics::centred_copy(X, n, p, &size);
  if (!Z) return QMX_STATUS_OUT_OF_MEMORY;
  // Rows all the same (within centring's rounding) hold no component to reconstruct from.
  if (qmx::sampling::holds_no_component(Z.get(), n, p, size)) {
    if (refusal != nullptr) refusal->component = 0;
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  // The decomposition overwrites its input, so it gets a second centred copy.
  Scratch A = qmx::numerics::centred_copy(X, n, p);
  Scratch U(n, p, false);
  Scratch s(p, false);
  Scratch Vt(p, p, false);
  Scratch r(p, false);
  if (!A || !U || !s || !Vt || !r) return QMX_STATUS_OUT_OF_MEMORY;
  if (const qmx_status_t st = qmx_svd_compact(A.get(), n, p, U.get(), s.get(), Vt.get()); st != QMX_STATUS_OK) {
    return st;
  }
  // A count past the components the data hold is refused, never answered from rounding.
  if (const int64_t j = qmx::sampling::first_vanished_component(s.get(), n, p, k, size); j >= 0) {
    if (refusal != nullptr) refusal->component = j;
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  const double* sv = s.get();
  double* rec = r.get();
  for (int64_t i = 0; i < n; ++i) {
    // Rank-k reconstruction of row i, accumulated component by component.
    for (int64_t c = 0; c < p; ++c) rec[c] = 0.0;
    // U is row-major with p columns, so row i holds that sample's weight for each component; row j
    // of Vt holds component j's direction.
    const double* u = U.get() + i * p;
    for (int32_t j = 0; j < k; ++j) {
      if (sv[j] == 0.0) continue;
      const double su = sv[j] * u[j];
      const double* vt = Vt.get() + static_cast<int64_t>(j) * p;
      for (int64_t c = 0; c < p; ++c) rec[c] += su * vt[c];
    }
    const double* z = Z.get() + i * p;
    double q = 0.0;
    for (int64_t c = 0; c < p; ++c) {
      // A centred row (3, 4) with the single direction (1, 0) is rebuilt as (3, 0), leaving q = 0
      // + 16 = 16.
      const double e = z[c] - rec[c];
      q += e * e;
    }
    values[i] = q;
  }
  *limit = jackson_mudholkar_limit(sv, n, p, k, alpha);
  return QMX_STATUS_OK;
}
