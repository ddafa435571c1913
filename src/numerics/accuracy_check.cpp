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
  // J = {i : w_i >= omega}: its first and last points, its widest gap, and the most
  // interpolated points that lean on one of its points: a point of J between gaps g and g'
  // carries (g - 1) / 2 + (g' - 1) / 2 of them (a line's square over a gap is at most the mean
  // of its ends' squares there) and itself.
  int64_t first = 0;
  while (first < n && !(w[first] >= omega)) ++first;
  int64_t last = n - 1;
  while (last > first && !(w[last] >= omega)) --last;
  if (first >= last || !(omega > 0.0) || !(lam > 0.0)) return 0.0;  // fewer than two points
  // One pass over [first, last] without branches on membership, which is often as random
  // as the noise that sets the weights.
  int64_t previous = first, widest = 1, gap_before = 1;
  double leaning = 1.0;
  for (int64_t i = first + 1; i <= last; ++i) {
    const bool in = w[i] >= omega;
    const int64_t gap = i - previous;
    widest = in && gap > widest ? gap : widest;
    const double lean = 0.5 * static_cast<double>((gap_before - 1) + (gap - 1)) + 1.0;
    leaning = in && lean > leaning ? lean : leaning;
    gap_before = in ? gap : gap_before;
    previous = in ? i : previous;
  }
  leaning = larger(leaning, 0.5 * static_cast<double>(gap_before - 1) + 1.0);  // the last point
  // Each end is extrapolated from the line through the end point and the first point of J
  // at least four times as far in as the end is long (or the other end), so the line grows
  // by at most 1 + 2 E / g, mostly 1.5, there.
  const auto partner = [&](bool left) {
    const int64_t end = left ? first : last;
    const int64_t reach = left ? first : n - 1 - last;
    int64_t found = left ? last : first;
    for (int64_t i = left ? end + 1 : end - 1; left ? i <= last : i >= first; i += left ? 1 : -1) {
      if (w[i] >= omega && (left ? i - end : end - i) >= (reach > 1 ? 4 * reach : 1)) {
        found = i;
        break;
      }
    }
    return found;
  };
  const double g = static_cast<double>(widest);
  double anchored = leaning;
  // Between neighbours of J, g apart, z - line vanishes at both and is the inverse of the
  // (g - 1)-point second difference applied to D2 z there, of norm 1 / (4 sin^2(pi / 2g)) at
  // most g^2 / 7.94 (sin x >= x (1 - x^2 / 6) >= 0.897 x for x <= pi / 4).
  double curvature = g >= 2.0 ? (g * g / 7.9) * (g * g / 7.9) : 0.0;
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
    anchored += reach * (grow * grow);
    curvature += sum_k3 + (span - 1.0) * sum_k2;
  }
  // |z|^2 <= (1 + d) |line|^2 + (1 + 1/d) |z - line|^2 for any d > 0; with a = omega / M and
  // b = lam / K the eigenvalue is then at least min(a / (1 + d), b d / (1 + d)), largest at
  // d = a / b: a b / (a + b).
  // a b / (a + b) is formed as a (b / (a + b)) or b (a / (a + b)) where the product leaves the
  // normal range (it would overflow, or round in the subnormals above the value), and as half
  // the smaller where even a + b overflows; a bound that falls below the normal range is no
  // bound.
  const double a = omega / anchored;
  const double b = curvature > 0.0 ? lam / curvature : INFINITY;
  double harmonic = a;
  if (b <= DBL_MAX) {
    const double product = a * b;
    const double sum = a + b;
    if (!(sum <= DBL_MAX)) {
      harmonic = 0.5 * (a < b ? a : b);
    } else if (product >= DBL_MIN && product <= DBL_MAX) {
      harmonic = product / sum;
    } else {
      harmonic = a <= b ? a * (b / sum) : b * (a / sum);
    }
  }
  const double bound = harmonic * (1.0 - 0x1p-40);
  return bound >= DBL_MIN ? bound : 0.0;
}

}  // namespace qmx::numerics
