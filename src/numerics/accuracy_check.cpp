#include "numerics/accuracy_check.hpp"

#include <cfloat>
#include <cmath>
#include <initializer_list>

namespace qmx::numerics {

namespace {

constexpr double kU = kUnitRoundoff;
// The bounds below are sums and products of a few positive doubles, each off by a few units
// of roundoff; this factor covers them.
constexpr double kBoundSlack = 1.0 + 0x1p-40;

template <class T>
T larger(T a, T b) noexcept {
  return a > b ? a : b;
}

}  // namespace

double max_abs(const double* v, int64_t n, int64_t stride) noexcept {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::fabs(v[i * stride]);
    if (!(a <= DBL_MAX)) return -1.0;
    if (a > m) m = a;
  }
  return m;
}

double AccuracyCheck::bound(double lambda) const noexcept {
  if (correction < 0.0 || !(lambda > 0.0)) return INFINITY;
  return correction + (n1 / lambda + n2 / std::sqrt(lambda));
}

double AccuracyCheck::lambda_needed(double tolerance) const noexcept {
  const double room = tolerance - correction;
  if (correction < 0.0 || !(room > 0.0)) return INFINITY;
  if (n1 == 0.0 && n2 == 0.0) return DBL_MIN;
  // n1 y^2 + n2 y = room for y = 1 / sqrt(lambda), in the form that does not cancel.
  const double y = (2.0 * room) / (n2 + std::sqrt(n2 * n2 + 4.0 * n1 * room));
  const double lambda = kBoundSlack / (y * y);
  return lambda > 0.0 ? lambda : INFINITY;
}

bool certify_smallest_eigenvalue(const double* main, const double* off1, const double* off2, int64_t n, double formed,
                                 double lambda, double* work) noexcept {
  if (!(lambda > 0.0 && lambda <= DBL_MAX / 4.0) || n < 1) return false;
  // A shift a quarter above what is needed leaves that quarter for the backward error.
  const double mu = 1.25 * lambda + formed;
  double* d = work;
  double* l1 = work + n;   // L[i+1][i]
  double* l2 = l1 + n;     // L[i+2][i]
  double shifted_rounding = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = main[i] - mu;
    shifted_rounding = larger(shifted_rounding, kU * (std::fabs(main[i]) + mu));
    double di = a;
    if (i >= 1) di = di - (l1[i - 1] * l1[i - 1]) * d[i - 1];
    if (i >= 2) di = di - (l2[i - 2] * l2[i - 2]) * d[i - 2];
    if (!(di > 0.0 && di <= DBL_MAX)) return false;
    d[i] = di;
    l1[i] = 0.0;
    l2[i] = 0.0;
    if (i + 1 < n) {
      const double coupled = i >= 1 ? (d[i - 1] * l2[i - 1]) * l1[i - 1] : 0.0;
      l1[i] = (off1[i] - coupled) / di;
    }
    if (i + 2 < n) l2[i] = off2[i] / di;
  }
  // |F| <= gamma |L||D||L^T|, whose largest row sum bounds its 2-norm.
  double largest = 0.0;
  double t1 = 0.0, t2 = 0.0;  // t_{i-1}, t_{i-2}: d_k (1 + |l1_k| + |l2_k|)
  for (int64_t i = 0; i < n; ++i) {
    const double t = d[i] * ((1.0 + std::fabs(l1[i])) + std::fabs(l2[i]));
    double sum = t;
    if (i >= 1) sum = sum + std::fabs(l1[i - 1]) * t1;
    if (i >= 2) sum = sum + std::fabs(l2[i - 2]) * t2;
    largest = larger(largest, sum);
    t2 = t1;
    t1 = t;
  }
  const double backward = kBoundSlack * (gamma_rounding(6) * largest + shifted_rounding + formed);
  return backward <= mu - lambda;
}

double smallest_eigenvalue_from_gaps(const double* w, int64_t n, double lam, double omega) noexcept {
  // J = {i : w_i >= omega}: its first two and last two points, and its widest gap.
  int64_t first = -1, second = -1, last = -1, widest = 1;
  for (int64_t i = 0; i < n; ++i) {
    if (!(w[i] >= omega)) continue;
    if (first < 0) {
      first = i;
    } else if (second < 0) {
      second = i;
    }
    if (last >= 0) widest = larger(widest, i - last);
    last = i;
  }
  if (second < 0 || !(omega > 0.0) || !(lam > 0.0)) return 0.0;
  // Each end is extrapolated from the line through the end point and the first point of J
  // at least as far in as the end is long (or the other end), so the line grows by at most
  // 1 + 2 E / g there.
  const auto partner = [&](bool left) {
    const int64_t end = left ? first : last;
    const int64_t reach = left ? first : n - 1 - last;
    int64_t found = left ? last : first;
    for (int64_t i = left ? end + 1 : end - 1; left ? i <= last : i >= first; i += left ? 1 : -1) {
      if (w[i] >= omega && (left ? i - end : end - i) >= (reach > 1 ? reach : 1)) {
        found = i;
        break;
      }
    }
    return found;
  };
  const double g = static_cast<double>(widest);
  double anchored = 2.0 * g + 1.0;  // points whose line rests on one point of J, at most
  double curvature = (g - 1.0) * (g - 1.0) * (g * g) / 16.0;  // between neighbours of J
  // Past an end of J, at distance k from its end point a, with the partner b = a + span (or
  // mirrored): z - line vanishes at a and b, so its slope at a is a sum of the differences
  // of [a, b] with coefficients at most 1, and z_p - line_p = k times that plus the
  // differences between p and a with coefficients at most k: |z_p - line_p| <= k times the
  // sum of |D2 z| over k + span - 1 differences, whose squares over the end sum to at most
  // sum over k of k^2 (k + span - 1) |D2 z|^2.
  for (const bool left : {true, false}) {
    const double reach = static_cast<double>(left ? first : n - 1 - last);
    if (reach == 0.0) continue;
    const int64_t other = partner(left);
    const double span = static_cast<double>(left ? other - first : last - other);
    const double grow = 1.0 + 2.0 * reach / span;
    const double sum_k2 = reach * (reach + 1.0) * (2.0 * reach + 1.0) / 6.0;
    const double sum_k3 = (reach * (reach + 1.0) / 2.0) * (reach * (reach + 1.0) / 2.0);
    anchored += 2.0 * reach * (grow * grow);
    curvature += sum_k3 + (span - 1.0) * sum_k2;
  }
  const double from_weights = omega / (2.0 * anchored);
  const double from_penalty = curvature > 0.0 ? lam / (2.0 * curvature) : INFINITY;
  const double bound = (from_weights < from_penalty ? from_weights : from_penalty) * (1.0 - 0x1p-40);
  return bound > 0.0 ? bound : 0.0;
}

}  // namespace qmx::numerics
