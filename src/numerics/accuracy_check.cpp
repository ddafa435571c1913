#include "numerics/accuracy_check.hpp"

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace qmx::numerics {

namespace {

constexpr double kU = kUnitRoundoff;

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

AccuracyCheck AccuracyCheck::through(double apart) const noexcept {
  if (correction < 0.0 || !(apart >= 0.0)) return AccuracyCheck{-1.0, 0.0, 0.0};
  return AccuracyCheck{(1.0 + 2.0 * kU) * apart + correction, n1, n2};
}

double max_abs_difference(const double* a, const double* b, int64_t n) noexcept {
  double apart = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double d = std::fabs(a[i] - b[i]);
    apart = d > apart || d != d ? d : apart;
  }
  return apart;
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

namespace qmx::numerics {

namespace {

// A computed double with a bound on its distance from the exact value it stands for. The
// bounds are sums of a few positive doubles: whatever their own roundings take away is
// given back by kErrorSlack where they are used.
struct Tracked {
  double v = 0.0;
  double e = 0.0;
};
constexpr double kErrorSlack = 1.01;

// The 2-norm of n values, scaled by a power of two so that no square overflows or, for the
// largest, underflows, rounded up for the sum's and the root's rounding; +inf for NaN or Inf.
double norm2(const double* v, int64_t n) noexcept {
  const double top = max_abs(v, n);
  if (top < 0.0) return INFINITY;
  if (top == 0.0) return 0.0;
  int exponent = 0;
  std::frexp(top, &exponent);
  double squares = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::ldexp(v[i], -exponent);
    squares += a * a;
  }
  // Squares lost below the subnormals are each under 2^-1074 of a sum of at least 1/4.
  const double rounded = squares * (1.0 + (2.0 * static_cast<double>(n) + 4.0) * kU) +
                         static_cast<double>(n) * kSmallestSubnormal;
  return kBoundSlack * std::ldexp(std::sqrt(rounded), exponent);
}

// The same with a second vector of bounds added entry by entry: the norm of |v| + |b|, at
// most norm2(v) + norm2(b).
double norm2_with(const double* v, const double* b, int64_t n) noexcept {
  return kBoundSlack * (norm2(v, n) + kErrorSlack * norm2(b, n));
}

}  // namespace

// The least of the arguments below that apply; each is made with a few roundings, which
// kBoundSlack covers. y = A^-1 lam D2^T v throughout; |D2 y|_2 <= |v|_2 since y^T A y =
// lam (D2 y)^T v.
double second_difference_bound(const double* w, int64_t n, double lam, double lam_1, double lambda) noexcept {
  const double nd = static_cast<double>(n);
  double bound = INFINITY;
  double sum = 0.0;
  double top = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    sum += w[i];
    top = larger(top, w[i]);
  }
  if (!(sum > 0.0 && sum <= DBL_MAX) || n < 3) return bound;
  const double sum_high = sum * (1.0 + nd * kU);  // at least the exact sum
  // The eigenvalue: A^-1 lam D2^T = sqrt(lam) A^-1 (sqrt(lam) D2)^T, and |A^-1/2 (sqrt(lam)
  // D2)^T|_2 <= 1.
  if (lambda > 0.0) bound = kBoundSlack * std::sqrt(lam / lambda);
  if (lam_1 > 0.0) {
    // D1 y strays from its mean by at most sqrt(n - 2) |v|_2; that mean is -t^T W y / (2 lam_1)
    // (t^T A y = 0 for the line t, t from -1 to 1), and with 1^T W y = 0, t^T W y = sum w (t -
    // c) y for any c, at most spread |y|_inf with spread = sum w |t - c|; 1^T W y = 0 also
    // bounds |y|_inf by the sum of |D1 y|: |y|_inf (1 - (n - 1) spread / (2 lam_1)) <= (n - 1)
    // sqrt(n - 2) |v|_2. The c taken is the weighted mean of t, which makes the spread small
    // where one point carries the weight.
    const double span = nd - 1.0;
    double moment = 0.0;
    for (int64_t i = 0; i < n; ++i) moment += w[i] * (static_cast<double>(2 * i - (n - 1)) / span);
    const double c = moment / sum;
    double spread = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      spread += w[i] * std::fabs(static_cast<double>(2 * i - (n - 1)) / span - c);
    }
    // Each term is off by at most w_i 3u (|t_i| + |c|) (t's division, the difference and the
    // product), the sum by n u of itself.
    const double spread_high = spread * (1.0 + (nd + 2.0) * kU) + 3.0 * kU * sum_high * (1.0 + std::fabs(c));
    const double room = 1.0 - (nd - 1.0) * spread_high / (2.0 * lam_1) * kBoundSlack;
    if (room > 0.0) bound = std::fmin(bound, kBoundSlack * ((nd - 1.0) * std::sqrt(nd - 2.0) / room));
  }
  // y minimises y^T W y + lam |D2 y - v|^2 + lam_1 |D1 y|^2, so Phi(y) = y^T W y + lam_1
  // |D1 y|^2 is at most Phi(y - l) for every line l. Take two weighted points p < q and l
  // through y there: g = y - l vanishes at both, and D2 g = D2 y. Between p and q, g is the
  // Green's function of the second difference applied to D2 g, sum_j G(i, j)^2 <= (q - p)^3 /
  // 32; past them, |g_i| is at most its distance from p or q times sqrt(n - 2) |v|_2, and
  // every |D1 g| is at most sqrt(n - 2) |v|_2. Then min(w_p, w_q) max(y_p^2, y_q^2) <= Phi(y)
  // <= Phi(g), in which only the weights other than w_p, w_q count, and the line through (p,
  // y_p), (q, y_q) grows past them by 1 + 2 reach / (q - p). The pairs tried: the first and
  // last points of weight at least omega for a few omega below the largest weight, and the
  // heaviest point with the point farthest from it of weight at least omega.
  int64_t heaviest = 0;
  double runner_up = 0.0;  // the second largest weight (equal to the largest when it repeats)
  for (int64_t i = 0; i < n; ++i) {
    if (w[i] == top && w[heaviest] != top) heaviest = i;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (i != heaviest) runner_up = larger(runner_up, w[i]);
  }
  const auto try_pair = [&](int64_t p, int64_t q) {
    if (p > q) std::swap(p, q);
    if (!(p < q) || !(w[p] > 0.0 && w[q] > 0.0)) return;
    const double span = static_cast<double>(q - p);
    const double reach = static_cast<double>(p > n - 1 - q ? p : n - 1 - q);
    const double k = larger(span * std::sqrt(span) / 5.6, reach * std::sqrt(nd - 2.0));
    const double grow = 1.0 + 2.0 * reach / span;
    // The other weights' sum, from the upper bound of the whole: each of the two
    // subtractions is off by at most u sum_high.
    const double rest = larger(0.0, ((sum_high - w[p]) - w[q]) + 3.0 * kU * sum_high);
    const double phi = rest * (k * k) + lam_1 * ((nd - 1.0) * (nd - 2.0));
    const double omega = w[p] < w[q] ? w[p] : w[q];
    bound = std::fmin(bound, kBoundSlack * (k + grow * std::sqrt(phi / omega)));
  };
  const double omegas[] = {0.5 * top, runner_up, 0x1p-10 * top, 0x1p-20 * top, 0x1p-40 * top};
  for (const double omega : omegas) {
    if (!(omega > 0.0)) continue;
    int64_t p = 0;
    while (p < n && !(w[p] >= omega)) ++p;
    int64_t q = n - 1;
    while (q > p && !(w[q] >= omega)) --q;
    try_pair(p, q);
    // The heaviest point and the farthest from it with weight omega at least.
    if (p < n) try_pair(heaviest, heaviest - p > q - heaviest ? p : q);
  }
  return bound;
}

namespace {

// The running sums of the integrated check are taken in double-double: their terms (a heavy
// weight times a small displacement) are large next to what they sum to.
constexpr double kWideRelative = Rounding<DoubleDouble>::kRelative;
constexpr double kWideUnderflow = Rounding<DoubleDouble>::kUnderflow;

// A double-double value with a bound on its distance from the exact one.
struct Bounded {
  DoubleDouble v;
  double e = 0.0;
};
double magnitude(const Bounded& a) noexcept { return std::fabs(a.v.hi) * (1.0 + 0x1p-52); }
Bounded bounded(double v) noexcept { return {{v, 0.0}, 0.0}; }
Bounded operator+(const Bounded& a, const Bounded& b) noexcept {
  Bounded r{a.v + b.v, 0.0};
  r.e = (a.e + b.e) + (kWideRelative * magnitude(r) + kWideUnderflow);
  return r;
}
Bounded operator-(const Bounded& a, const Bounded& b) noexcept { return a + Bounded{-b.v, b.e}; }
Bounded operator*(const Bounded& a, const Bounded& b) noexcept {
  Bounded r{a.v * b.v, 0.0};
  r.e = ((magnitude(a) * b.e + magnitude(b) * a.e) + a.e * b.e) + (kWideRelative * magnitude(r) + kWideUnderflow);
  return r;
}
Bounded operator*(const Bounded& a, double c) noexcept {
  Bounded r{a.v * c, 0.0};
  r.e = std::fabs(c) * a.e + (kWideRelative * magnitude(r) + kWideUnderflow);
  return r;
}
// Its nearest double, as a Tracked.
Tracked narrow(const Bounded& a) noexcept {
  const double v = a.v.hi + a.v.lo;
  return {v, a.e + (kU * std::fabs(v) + 0x1p-1074)};
}

}  // namespace

// With d = x - z', r = W d - D1^T Q, Q = lam D1'^T s + lam_1 u (s = D2 z', u = D1 (z' - x)),
// the integer line l_i = 2 i - (n - 1) (exact, D1 l = 2) and the line moments (alpha, beta)
// solving
//   [sum w, sum w l; sum w l, sum w l^2 + 4 lam_1 (n - 1)] (alpha, beta) = (1^T r, l^T r),
//   1^T r = sum w d,  l^T r = sum w l d - 2 lam_1 D_{n-2},
// r = alpha W 1 + beta (W l + 2 lam_1 D1^T 1) + D1^T V, whose first two pieces are A 1 and
// A l times (alpha, beta), so that A^-1 takes them to the line alpha + beta l. With
//   P_k, Wk, Lk = sum_{i <= k} of w_i d_i, w_i, w_i l_i,  G_k = alpha Wk + beta Lk - P_k,
//   V_k = G_k - lam (s_{k-1} - s_k) - lam_1 u_k - 2 beta lam_1  (s_{-1} = s_{n-2} = 0),
// V sums to 0 (the second equation), so D1^T V = D2^T V2 with, the sums of the penalty terms
// telescoping,
//   V2_k = -sum_{j <= k} G_j - lam s_k + lam_1 (D_k + 2 (k + 1) beta),  D_k = (z' - x)_{k+1} - (z' - x)_0.
// |A^-1 r|_inf is then at most |alpha| + (n - 1) |beta| + min(sqrt(n - 1) |V|_2 / lam_1,
// second |V2|_2 / lam). The sums G run in double-double: their terms are forces, a heavy
// weight times a small displacement, that cancel to far less, and the uncertainty of alpha
// and beta multiplies the sums of the weights. The differences s and u are taken from first
// differences of z and e, exact for neighbours within a factor two of each other (a smooth
// answer); what their rounding leaves in V is a structured term lam D2^T ds or lam_1 D1^T
// du, bounded as such.
IntegratedResidual integrated_residual(const double* w, const double* x, const double* z, const double* e,
                                       int64_t n, double lam, double lam_1, double* work) noexcept {
  IntegratedResidual out;
  if (n < 3) return out;
  const int64_t m = n - 1;
  const double span = static_cast<double>(m);
  // d_i = x_i - z_i - e_i, exact as a double-double (x - z) less e.
  const auto displacement = [&](int64_t i) {
    Bounded d{two_sum(x[i], -z[i]), 0.0};
    if (e != nullptr) d = d - bounded(e[i]);
    return d;
  };
  const auto offset = [&](int64_t i) {  // (z' - x)_i
    Bounded o{two_sum(z[i], -x[i]), 0.0};
    if (e != nullptr) o = o + bounded(e[i]);
    return o;
  };
  const auto line = [n](int64_t i) { return static_cast<double>(2 * i - (n - 1)); };
  // The 2 x 2 system of the line moments, equilibrated by powers of two d0, d1 (unknowns
  // alpha / d0, beta / d1) so that its entries and determinant stay in range however heavy
  // the weights or lam_1: c00 d0^2 and c11 d1^2 near 1. The lam_1 terms are scaled before
  // they are multiplied up.
  Bounded c00, c01, c11_weights, g0, g1_weights;
  for (int64_t i = 0; i < n; ++i) {
    const Bounded wl = bounded(w[i]) * line(i);
    const Bounded wd = displacement(i) * w[i];
    c00 = c00 + bounded(w[i]);
    c01 = c01 + wl;
    c11_weights = c11_weights + wl * line(i);
    g0 = g0 + wd;
    g1_weights = g1_weights + wd * line(i);
  }
  if (!(c00.v.hi > 0.0 && c00.v.hi <= DBL_MAX && c11_weights.v.hi <= DBL_MAX)) return out;
  const auto half_exponent = [](double v) {  // about half the binary exponent of v > 0
    int exponent = 0;
    std::frexp(v, &exponent);
    return exponent / 2;
  };
  int exponent_1 = half_exponent(std::fmax(c11_weights.v.hi, DBL_MIN));
  if (lam_1 > 0.0) {
    int lam_exponent = 0, count_exponent = 0;
    std::frexp(lam_1, &lam_exponent);
    std::frexp(4.0 * span, &count_exponent);
    exponent_1 = std::max(exponent_1, (lam_exponent + count_exponent) / 2);
  }
  const double d0 = std::ldexp(1.0, -half_exponent(c00.v.hi));
  const double d1 = std::ldexp(1.0, -exponent_1);
  const Bounded origin = offset(0);
  const Bounded stiff_slope = bounded(lam_1 * d1) * (d1 * 4.0 * span);  // 4 lam_1 (n - 1) d1^2
  const Bounded m00 = c00 * (d0 * d0);
  const Bounded m01 = c01 * (d0 * d1);
  const Bounded m11 = c11_weights * (d1 * d1) + stiff_slope;
  const Bounded h0 = g0 * d0;
  const Bounded h1 = g1_weights * d1 - (offset(n - 1) - origin) * (2.0 * (lam_1 * d1));  // D_{n-2}
  const double m00_low = m00.v.hi - kErrorSlack * (m00.e + kU * std::fabs(m00.v.hi));
  if (!(m00_low > 0.0)) return out;
  // det = m00 (sum w (l - lbar)^2 d1^2 + 4 lam_1 (n - 1) d1^2) for the weighted mean lbar,
  // without the cancellation of m00 m11 - m01^2: sum w (l - c)^2 exceeds sum w (l - lbar)^2
  // by sum w (c - lbar)^2. c is the quotient of the two sums narrowed to doubles, three
  // roundings of it, off the double-double quotient by at most 4u |c|.
  const double c = (c01.v.hi + c01.v.lo) / (c00.v.hi + c00.v.lo);
  Bounded spread2 = stiff_slope;
  for (int64_t i = 0; i < n; ++i) {
    const Bounded dl = bounded(line(i)) - bounded(c);
    spread2 = spread2 + (dl * dl) * (w[i] * d1 * d1);
  }
  const double c00_low = c00.v.hi - kErrorSlack * (c00.e + kU * std::fabs(c00.v.hi));
  const double c00_high = c00.v.hi + kErrorSlack * (c00.e + kU * std::fabs(c00.v.hi));
  if (!(c00_low > 0.0)) return out;
  const double off_c = 4.0 * kU * std::fabs(c) + kErrorSlack * (c01.e + std::fabs(c) * c00.e) / c00_low;
  const double det_low = m00_low *
                         ((spread2.v.hi - kErrorSlack * (spread2.e + kU * std::fabs(spread2.v.hi))) -
                          (c00_high * (d1 * d1)) * (off_c * off_c) * (1.0 + 4.0 * kU)) *
                         (1.0 - 4.0 * kU);
  if (!(det_low > 0.0 && det_low <= DBL_MAX)) return out;
  const double h0d = h0.v.hi + h0.v.lo, h1d = h1.v.hi + h1.v.lo;
  const double det = (m00.v.hi + m00.v.lo) * (spread2.v.hi + spread2.v.lo);
  // Cramer's rule, refined in double-double: the system is as ill-conditioned as the weights
  // leave the line (one heavy point: its slope rests on the others), and the numerators
  // cancel as much as the determinant does, so they are taken in double-double.
  const auto cramer = [&](double r0, double r1, DoubleDouble* a, DoubleDouble* b) {
    const DoubleDouble na = m11.v * r0 + (-m01.v) * r1;
    const DoubleDouble nb = m00.v * r1 + (-m01.v) * r0;
    *a = *a + DoubleDouble{(na.hi + na.lo) / det, 0.0};
    *b = *b + DoubleDouble{(nb.hi + nb.lo) / det, 0.0};
  };
  DoubleDouble alpha_v, beta_v;  // of the equilibrated system
  cramer(h0d, h1d, &alpha_v, &beta_v);
  Bounded rho0, rho1;
  for (int round = 0;; ++round) {
    // The exact solution differs from these by M^-1 (h - M (alpha, beta)).
    rho0 = h0 - (m00 * Bounded{alpha_v, 0.0} + m01 * Bounded{beta_v, 0.0});
    rho1 = h1 - (m01 * Bounded{alpha_v, 0.0} + m11 * Bounded{beta_v, 0.0});
    if (round == 2) break;
    cramer(rho0.v.hi + rho0.v.lo, rho1.v.hi + rho1.v.lo, &alpha_v, &beta_v);
  }
  const double eps0 = magnitude(rho0) + kErrorSlack * rho0.e;
  const double eps1 = magnitude(rho1) + kErrorSlack * rho1.e;
  const double m01_high = magnitude(m01) + kErrorSlack * m01.e;
  const double m11_high = magnitude(m11) + kErrorSlack * m11.e;
  const double m00_top = magnitude(m00) + kErrorSlack * m00.e;
  // Back to alpha and beta: the powers of two scale exactly (the error bounds carry the rest).
  const Bounded alpha{{alpha_v.hi * d0, alpha_v.lo * d0},
                   kBoundSlack * d0 * ((m11_high * eps0 + m01_high * eps1) / det_low) +
                       kWideRelative * std::fabs(alpha_v.hi * d0) + kWideUnderflow};
  const Bounded beta{{beta_v.hi * d1, beta_v.lo * d1},
                  kBoundSlack * d1 * ((m01_high * eps0 + m00_top * eps1) / det_low) +
                      kWideRelative * std::fabs(beta_v.hi * d1) + kWideUnderflow};
  const double alpha_hat = alpha.v.hi + alpha.v.lo;
  const double beta_hat = beta.v.hi + beta.v.lo;
  if (!(alpha.e <= DBL_MAX && beta.e <= DBL_MAX && std::isfinite(alpha_hat) && std::isfinite(beta_hat))) {
    return out;
  }

  // First and second differences of z', first differences of z' - x, exact in double-double
  // but for the few u^2 of their sums.
  const auto diff = [](const double* v, int64_t k) { return Bounded{two_sum(v[k + 1], -v[k]), 0.0}; };
  const auto second = [&](int64_t k) {  // s_k, k = 0 .. n - 3
    Bounded s = diff(z, k + 1) - diff(z, k);
    if (e != nullptr) s = s + (diff(e, k + 1) - diff(e, k));
    return s;
  };
  const Bounded beta_stiff = beta * (2.0 * lam_1);
  double* v = work;
  double* ev = v + m;
  double* v2 = ev + m;
  double* ev2 = v2 + m;
  double* ds = ev2 + m;
  double* du = ds + m;
  Bounded weights, moments, running, sum_g;
  Bounded s_before;  // s_{k-1}
  for (int64_t k = 0; k < m; ++k) {
    weights = weights + bounded(w[k]);
    moments = moments + bounded(w[k]) * line(k);
    running = running + displacement(k) * w[k];
    const Bounded g = (alpha * weights + beta * moments) - running;
    sum_g = sum_g + g;
    const Bounded s = k + 2 < n ? second(k) : Bounded{};
    ds[k] = s.e;
    Bounded u = diff(z, k) - diff(x, k);  // u_k = D1 (z' - x)_k
    if (e != nullptr) u = u + diff(e, k);
    du[k] = u.e;
    // V_k with s and u as computed: their roundings are the structured ds and du.
    const Bounded q = (Bounded{s_before.v, 0.0} - Bounded{s.v, 0.0}) * lam + Bounded{u.v, 0.0} * lam_1;
    const Tracked vk = narrow((g - q) - beta_stiff);
    v[k] = vk.v;
    ev[k] = vk.e;
    s_before = s;
    if (k + 1 < m) {
      const Bounded rise = (offset(k + 1) - origin) + beta * (2.0 * static_cast<double>(k + 1));
      const Tracked v2k = narrow((rise * lam_1 - s * lam) - sum_g);
      v2[k] = v2k.v;
      ev2[k] = v2k.e;
    }
  }
  out.alpha = alpha_hat;  // each within an ulp of its double-double
  out.alpha_error = kErrorSlack * alpha.e + kU * std::fabs(alpha_hat);
  out.beta = beta_hat;
  out.beta_error = kErrorSlack * beta.e + kU * std::fabs(beta_hat);
  out.v = v;
  out.v_error = ev;
  out.v2 = v2;
  out.v2_error = ev2;
  out.s_error = ds;
  out.u_error = du;
  return out;
}

double integrated_bound(const IntegratedResidual& r, int64_t n, double lam, double lam_1,
                        double second_bound) noexcept {
  if (r.v == nullptr) return INFINITY;
  const int64_t m = n - 1;
  const double span = static_cast<double>(m);
  const double line_part = (std::fabs(r.alpha) + r.alpha_error) + span * (std::fabs(r.beta) + r.beta_error);
  const double rn1 = std::sqrt(span);
  double first = INFINITY;
  if (lam_1 > 0.0) {
    // The rounding of s enters V as lam D2^T ds = lam_1 D1^T (lam / lam_1 D1'^T ds), |D1'^T ds|_2
    // <= 2 |ds|_2; that of u as lam_1 D1^T du.
    const double ds_norm = norm2(r.s_error, m - 1);
    const double s_part = std::fmin(second_bound * ds_norm, rn1 * (2.0 * lam / lam_1) * ds_norm);
    first = rn1 * norm2_with(r.v, r.v_error, m) / lam_1 + s_part + rn1 * (kErrorSlack * norm2(r.u_error, m));
  }
  // In V2, s enters through lam s with its rounding, and u through the telescoped D.
  const double second_part = second_bound * (norm2_with(r.v2, r.v2_error, m - 1) / lam);
  const double bound = kBoundSlack * (line_part + std::fmin(first, second_part));
  return bound <= DBL_MAX ? bound : INFINITY;
}

double integrated_bound(const double* w, const double* x, const double* z, const double* e, int64_t n, double lam,
                        double lam_1, double second_bound, double* work) noexcept {
  return integrated_bound(integrated_residual(w, x, z, e, n, lam, lam_1, work), n, lam, lam_1, second_bound);
}

void relax_weighted_points(const double* w, const double* x, const double* z, double* e, int64_t n, double lam,
                           double lam_1, const double* penalty_main, double* work) noexcept {
  if (n < 3) return;
  const auto diff = [](const double* v, int64_t k) { return Bounded{two_sum(v[k + 1], -v[k]), 0.0}; };
  const auto second = [&](int64_t k) {  // s_k of z + e, 0 outside 0 .. n - 3
    if (k < 0 || k + 2 >= n) return Bounded{};
    return (diff(z, k + 1) - diff(z, k)) + (diff(e, k + 1) - diff(e, k));
  };
  const auto first = [&](int64_t k) {  // u_k = D1 (z + e - x)_k, 0 outside 0 .. n - 2
    if (k < 0 || k + 1 >= n) return Bounded{};
    return (diff(z, k) - diff(x, k)) + diff(e, k);
  };
  const auto q = [&](int64_t k) {  // Q_k = lam (s_{k-1} - s_k) + lam_1 u_k
    if (k < 0 || k + 1 >= n) return Bounded{};
    return (second(k - 1) - second(k)) * lam + first(k) * lam_1;
  };
  // r_i = w_i (x - z - e)_i - (Q_{i-1} - Q_i), taken for every point before any moves.
  for (int64_t i = 0; i < n; ++i) {
    work[i] = 0.0;
    const double a = w[i] + penalty_main[i];
    if (!(w[i] > penalty_main[i]) || !(a <= DBL_MAX)) continue;
    const Bounded d = Bounded{two_sum(x[i], -z[i]), 0.0} - bounded(e[i]);
    const Bounded r = d * w[i] - (q(i - 1) - q(i));
    work[i] = (r.v.hi + r.v.lo) / a;
  }
  for (int64_t i = 0; i < n; ++i) e[i] = e[i] + work[i];
}

bool fit_line_moments(const double* w, const double* x, double* z, int64_t n, double lam, double lam_1,
                      double* work) noexcept {
  const IntegratedResidual r = integrated_residual(w, x, z, nullptr, n, lam, lam_1, work);
  if (r.v == nullptr) return false;
  for (int64_t i = 0; i < n; ++i) z[i] = z[i] + (r.alpha + r.beta * static_cast<double>(2 * i - (n - 1)));
  return true;
}

}  // namespace qmx::numerics
