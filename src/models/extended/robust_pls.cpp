// Robust PLS, two methods. Partial robust M-regression (Serneels et al.): median-centred
// data, rows weighted by Fair weights of their distance from the robust centre in score
// space and of their response residual, a one-response SIMPLS refitted on the weighted
// data until the response loadings settle (where that SIMPLS cannot carry a component of rows
// of small weight, the same fit by NIPALS deflating the weighted rows in extended precision).
// Or, as the legacy method, sample-weighted PLS refitted a fixed number of times with Huber
// weights of the residual sizes.
#include "models/extended/robust_pls.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/ordering.hpp"
#include "core/simd.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/model.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace simd = qmx::simd;

namespace {

// The median of v, reordered in place: the middle value, or the mean of the two middle
// values for an even count; 0 when empty.
double median_in_place(std::vector<double>& v) {
  const size_t n = v.size();
  if (n == 0) return 0.0;
  const auto upper = v.begin() + static_cast<int64_t>(n / 2);
  std::nth_element(v.begin(), upper, v.end(), less_nan_last);
  if (n % 2 == 1) return *upper;
  const double lower = *std::max_element(v.begin(), upper, less_nan_last);
  return (lower + *upper) / 2.0;
}

}  // namespace

namespace robust {

double r_median(std::vector<double> v) { return median_in_place(v); }

HuberScale huber_scale(std::vector<double> sizes, numerics::DataUnit unit) {
  HuberScale h;
  h.s = unit.of(1.4826);
  if (sizes.empty()) return h;
  // The upper middle value for an even count, without averaging.
  const auto at = sizes.begin() + static_cast<int64_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), at, sizes.end(), less_nan_last);
  h.m = *at;
  h.s = h.m >= unit.of(1e-12) ? 1.4826 * h.m : unit.of(1.4826);
  return h;
}

void score_distances(const std::vector<double>& Tu, uint64_t n, uint64_t A, const std::vector<double>& tau,
                     std::vector<double>& e) {
  e.assign(n, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    double ss = 0.0;
    for (uint64_t k = 0; k < A; ++k) {
      const double d = Tu[i * A + k] - tau[(i + k * n) % A];
      ss += d * d;
    }
    e[i] = std::sqrt(ss);
  }
}

}  // namespace robust

namespace {

using robust::r_median;

double fair(double u, double c) {
  const double z = 1.0 + std::fabs(u / c);
  return 1.0 / (z * z);
}

// The sizes of the weighted data as rounding sees them: those of the centred rows the fit
// works on, each scaled by its g_i, with what centring rounded off each column. Subtracting a
// column's median m_j leaves about eps |m_j| in every value (g_i eps |m_j| once weighted), so
// a column's share is eps |m_j| ||g||, and X's is eps ||m_x|| ||g|| over all columns; y's
// likewise with its median.
struct WeightedSizes {
  double x = 0.0;
  double y = 0.0;
};

// Each deflation of s takes out the newest loading direction only and leaves rounding along
// the earlier ones. Small as those cosines are (far below sqrt(eps) on ordinary data), X
// amplifies them in the next score by the ratio of its singular values, which for columns in
// mixed units carries them to whole digits of the answer; a test on s's own cosines cannot see
// that. So s is taken out of every earlier direction at every component, classical
// Gram-Schmidt twice (orthogonal to working precision: Giraud, Langou and Rozloznik 2005), as
// exact arithmetic leaves it: O(p a) beside the O(n p) passes over X.
constexpr int kReorthogonalisePasses = 2;

// The share of a SIMPLS score that its rounding may be (s's rounding level carried into X s),
// above which the SIMPLS step's answer is not served. The answer carries a score's rounding
// diminished by that component's share of the fit: on band spectra (20 .. 200 rows, 70 .. 2000
// columns, deep counts) at most 2e-4 of it, so that below 2^-10 the answer stays within 2e-7 of
// y's spread of the definition, and above it SIMPLS served up to 2.7e-4 off.
constexpr double kSimplsCarried = 0x1p-10;

// SIMPLS for one response on centred, weighted data: scores by modified Gram-Schmidt
// against the earlier scores, the loading basis by classical Gram-Schmidt, s kept
// orthogonal to that basis, and the
// coefficients b = R (R^T s0) recomputed after every component. T is n x A. The loop
// stops at a weight vector s, score t or loading direction v within the rounding level
// of the data `sizes` it came from (the component would be rounding noise): it returns the
// message of what vanished, null where every component was completed or s is exactly zero.
// `carried` becomes the largest share of its score that a component's rounding may be (s's
// rounding level carried into X s, over that score's norm).
const char* unisimpls_univariate(const std::vector<double>& X, const std::vector<double>& y, uint64_t n, uint64_t p,
                                 uint64_t A, WeightedSizes sizes, std::vector<double>& b, std::vector<double>& T,
                                 uint64_t& completed, double& carried) {
  b.assign(p, 0.0);
  T.assign(n * A, 0.0);
  completed = 0;
  carried = 0.0;
  if (A == 0 || n == 0 || p == 0) return nullptr;
  const int64_t ni = static_cast<int64_t>(n), pi = static_cast<int64_t>(p);
  std::vector<double> s0(p), s(p), r(p), pl(p), v(p), t(n), q(A);
  std::vector<double> R(A * p, 0.0), V(A * p, 0.0), Tc(A * n, 0.0);  // row a: component a
  std::vector<double> coef(A);
  pls::xt_times(X.data(), ni, pi, y.data(), s0.data());
  s = s0;
  // s, X^T y deflated, carries errors of the size of X^T y; t = X s those times X's size,
  // compared per unit of X so that no product of three sizes leaves the doubles.
  const double s_size = sizes.x * sizes.y;
  for (uint64_t a = 0; a < A; ++a) {
    const int64_t roundings = static_cast<int64_t>(n + p + 1 + 4 * a);
    const double s_level = numerics::rounding_level(s_size, roundings);
    const pls::Basis earlier{V.data(), static_cast<int64_t>(a), pi, 1};
    for (int pass = 0; a > 0 && pass < kReorthogonalisePasses; ++pass) {
      pls::basis_coefficients(earlier, s.data(), pi, coef.data());
      pls::subtract_basis(earlier, coef.data(), s.data(), pi);
    }
    const double s_norm = std::sqrt(pls::dot(s.data(), s.data(), pi));
    // An s of exact zeros (y constant: nothing left, not even rounding) ends the loop with what
    // it has; one of rounding is a component the data do not hold. An X of zeros (every row
    // alike) never held a component, while y holds one to fit.
    if (s_norm == 0.0) {
      if (a == 0 && pls::x_holds_nothing_for(X.data(), ni * pi, y.data(), ni)) {
        return "PRM covariance vanished at component %llu";
      }
      return nullptr;
    }
    if (s_norm <= s_level) return "PRM covariance vanished at component %llu";
    r = s;
    pls::x_times(X.data(), ni, pi, r.data(), t.data());
    for (uint64_t k = 0; k < a; ++k) {
      const double* tk = Tc.data() + k * n;
      const double coef = pls::dot(tk, t.data(), ni);
      for (uint64_t i = 0; i < n; ++i) t[i] -= coef * tk[i];
    }
    const double t_norm = std::sqrt(pls::dot(t.data(), t.data(), ni));
    if (!(t_norm > 0.0) || numerics::within_rounding(t_norm / sizes.x, s_size, roundings)) {
      return "PRM X score vanished at component %llu";
    }
    carried = std::max(carried, s_level / (t_norm / sizes.x));
    for (double& x : t) x /= t_norm;
    for (double& x : r) x /= t_norm;
    pls::xt_times(X.data(), ni, pi, t.data(), pl.data());
    v = pl;
    for (uint64_t k = 0; k < a; ++k) {
      const double* vk = V.data() + k * p;
      const double coef = pls::dot(vk, pl.data(), pi);
      for (uint64_t j = 0; j < p; ++j) v[j] -= coef * vk[j];
    }
    // X^T t with t of unit length carries errors of X's size.
    const double v_norm = std::sqrt(pls::dot(v.data(), v.data(), pi));
    if (!(v_norm > 0.0) || numerics::within_rounding(v_norm, sizes.x, roundings)) {
      return "PRM loading basis vanished at component %llu";
    }
    for (double& x : v) x /= v_norm;
    const double vs = pls::dot(v.data(), s.data(), pi);
    for (uint64_t j = 0; j < p; ++j) s[j] -= vs * v[j];

    std::copy(t.begin(), t.end(), Tc.begin() + static_cast<int64_t>(a * n));
    std::copy(r.begin(), r.end(), R.begin() + static_cast<int64_t>(a * p));
    std::copy(v.begin(), v.end(), V.begin() + static_cast<int64_t>(a * p));
    for (uint64_t i = 0; i < n; ++i) T[i * A + a] = t[i];
    for (uint64_t k = 0; k <= a; ++k) q[k] = pls::dot(R.data() + k * p, s0.data(), pi);
    for (uint64_t j = 0; j < p; ++j) {
      double bj = 0.0;
      for (uint64_t k = 0; k <= a; ++k) bj += R[k * p + j] * q[k];
      b[j] = bj;
    }
    completed = a + 1;
  }
  return nullptr;
}

// The deflating step's extended precision: deep in the rows the residuals that weigh the next
// pass are many orders below the fit they are left by, and where those weigh the rows the
// answer carries the step's rounding many times over: double-double numbers (about 106 bits)
// keep it within the answer's bound where long double's 64 bits leave whole digits of it.
using Extended = numerics::DoubleDouble;

Extended extended(double x) { return {x, 0.0}; }
Extended operator-(Extended x, Extended y) { return x + -y; }
Extended& operator+=(Extended& x, Extended y) { return x = x + y; }
Extended& operator-=(Extended& x, Extended y) { return x = x + -y; }
// x / y: the quotient of the leading parts corrected once by the remainder.
Extended operator/(Extended x, Extended y) {
  const double q = x.hi / y.hi;
  const Extended r = x - y * q;
  return numerics::fast_two_sum(q, r.hi / y.hi);
}
// The square root of x >= 0: that of the leading part corrected once by the remainder.
Extended extended_sqrt(Extended x) {
  if (!(x.hi > 0.0)) return {};
  const double s = std::sqrt(x.hi);
  const Extended r = x - numerics::two_prod(s, s);
  return numerics::fast_two_sum(s, r.hi / (2.0 * s));
}

// The deflating step's working storage, kept across the passes of a fit.
struct ExtendedScratch {
  std::vector<Extended> y, f, u, w, t, W, Tl, U, units, gamma, z, h, b, fitted, taken;
  std::vector<double> loading, low, scaled;
};

Extended extended_dot(const Extended* a, const Extended* b, uint64_t len) {
  Extended s{};
  for (uint64_t i = 0; i < len; ++i) s += a[i] * b[i];
  return s;
}

// a = hi + lo with hi of at most 26 significant bits (Veltkamp's splitting), exactly for |a|
// below 2^995.
numerics::DoubleDouble veltkamp_split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}

// The passes over the rows sum exact products (two_prod_as) with the sums' own rounding carried
// beside them (Ogita, Rump and Oishi's Dot2), the low parts' products added to that: as
// accurate as double-double sums for these, at a fraction of their operations.
// The passes are written once over T, a double or a block of doubles (qmx::simd), with only
// element-wise operations in the order of the scalar loop: each lane gives the scalar bits.
template <class T>
struct SplitPair {
  T hi, lo;
};
template <class T>
QMX_ALWAYS_INLINE SplitPair<T> split_as(T a) {
  T factor;  // 2^27 + 1
  if constexpr (std::is_same_v<T, double>) {
    factor = 134217729.0;
  } else {
    factor = simd::splat<T>(134217729.0);
  }
  const T c = factor * a;
  const T hi = c - (c - a);
  return {hi, a - hi};
}
// numerics::two_prod by Dekker's product of split halves (`as` the split of a): the same exact
// a b for |a|, |b| below 2^995 and a b in the normal range, without the fused multiply-add that
// a build for generic hardware makes a library call.
template <class T>
QMX_ALWAYS_INLINE SplitPair<T> two_prod_as(SplitPair<T> as, T b) {
  const T p = (as.hi + as.lo) * b;
  const SplitPair<T> bs = split_as(b);
  return {p, ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo};
}
// hi + lo gains a b (a split, a_low its low part): the running sum and its carried rounding.
template <class T>
QMX_ALWAYS_INLINE void add_product(T& hi, T& lo, SplitPair<T> as, T a_low, T b) {
  const SplitPair<T> prod = two_prod_as(as, b);
  const T s = hi + prod.hi;
  const T bb = s - hi;
  const T err = (hi - (s - bb)) + (prod.hi - bb);
  hi = s;
  lo += err + (prod.lo + a_low * b);
}
template <class V>
QMX_ALWAYS_INLINE V splat_as(double a) {
  return simd::splat<V>(a);
}

// Xc^T u into high + low (p each, zeroed by the caller), Xc n x p in doubles: columns side by side.
template <class V>
QMX_ALWAYS_INLINE void xt_pass(const double* Xc, uint64_t n, uint64_t p, const Extended* u, double* high,
                               double* low) {
  constexpr uint64_t kLanes = static_cast<uint64_t>(simd::kLanes<V>);
  const uint64_t blocked = p - p % kLanes;
  for (uint64_t i = 0; i < n; ++i) {
    const SplitPair<double> uh = split_as(u[i].hi);
    const double ul = u[i].lo;
    const SplitPair<V> uhv{splat_as<V>(uh.hi), splat_as<V>(uh.lo)};
    const V ulv = splat_as<V>(ul);
    const double* x = Xc + i * p;
    for (uint64_t j = 0; j < blocked; j += kLanes) {
      V h = simd::load<V>(high + j), l = simd::load<V>(low + j);
      add_product(h, l, uhv, ulv, simd::load<V>(x + j));
      simd::store<V>(high + j, h);
      simd::store<V>(low + j, l);
    }
    for (uint64_t j = blocked; j < p; ++j) add_product(high[j], low[j], uh, ul, x[j]);
  }
}

// Row i of Xc times v (v's leading parts split into vh + vl, its low parts vlow), for every
// row, into hi + lo (n each): rows side by side, each summed over the columns in order.
template <class V>
QMX_ALWAYS_INLINE void x_pass(const double* Xc, uint64_t n, uint64_t p, const double* vh, const double* vl,
                              const double* vlow, double* hi, double* lo) {
  constexpr uint64_t kLanes = static_cast<uint64_t>(simd::kLanes<V>);
  const uint64_t blocked = n - n % kLanes;
  for (uint64_t i = 0; i < blocked; i += kLanes) {
    const double* x = Xc + i * p;
    V h = simd::zero<V>(), l = simd::zero<V>();
    for (uint64_t j = 0; j < p; ++j) {
      V xv;
      if constexpr (kLanes == 2) {
        xv = V{x[j], x[p + j]};
      } else {
        xv = V{x[j], x[p + j], x[2 * p + j], x[3 * p + j]};
      }
      add_product(h, l, SplitPair<V>{splat_as<V>(vh[j]), splat_as<V>(vl[j])}, splat_as<V>(vlow[j]), xv);
    }
    simd::store<V>(hi + i, h);
    simd::store<V>(lo + i, l);
  }
  for (uint64_t i = blocked; i < n; ++i) {
    const double* x = Xc + i * p;
    double h = 0.0, l = 0.0;
    for (uint64_t j = 0; j < p; ++j) add_product(h, l, SplitPair<double>{vh[j], vl[j]}, vlow[j], x[j]);
    hi[i] = h;
    lo[i] = l;
  }
}

void xt_pass_baseline(const double* Xc, uint64_t n, uint64_t p, const Extended* u, double* high, double* low) {
  xt_pass<simd::V2>(Xc, n, p, u, high, low);
}
QMX_TARGET_AVX2 void xt_pass_avx2(const double* Xc, uint64_t n, uint64_t p, const Extended* u, double* high,
                                  double* low) {
  xt_pass<simd::V4>(Xc, n, p, u, high, low);
}
void x_pass_baseline(const double* Xc, uint64_t n, uint64_t p, const double* vh, const double* vl,
                     const double* vlow, double* hi, double* lo) {
  x_pass<simd::V2>(Xc, n, p, vh, vl, vlow, hi, lo);
}
QMX_TARGET_AVX2 void x_pass_avx2(const double* Xc, uint64_t n, uint64_t p, const double* vh, const double* vl,
                                 const double* vlow, double* hi, double* lo) {
  x_pass<simd::V4>(Xc, n, p, vh, vl, vlow, hi, lo);
}

// Each pass keeps its parts in arrays of doubles of their own (`parts`, scratch).
// Xc^T u into w (p), Xc n x p in doubles.
void extended_xt_times(const std::vector<double>& Xc, uint64_t n, uint64_t p, const Extended* u, Extended* w,
                       std::vector<double>& parts) {
  parts.assign(2 * p, 0.0);
  double* high = parts.data();
  double* low = high + p;
  (simd::native_isa() == simd::Isa::kAvx2 ? xt_pass_avx2 : xt_pass_baseline)(Xc.data(), n, p, u, high, low);
  for (uint64_t j = 0; j < p; ++j) w[j] = numerics::fast_two_sum(high[j], low[j]);
}

// Row i of Xc times v (p), for every row, into t (n).
void extended_x_times(const std::vector<double>& Xc, uint64_t n, uint64_t p, const Extended* v, Extended* t,
                      std::vector<double>& parts) {
  parts.resize(3 * p + 2 * n);
  double* vh = parts.data();  // v's leading parts split, and its low parts
  double* vl = vh + p;
  double* vlow = vl + p;
  double* hi = vlow + p;
  double* lo = hi + n;
  for (uint64_t j = 0; j < p; ++j) {
    const numerics::DoubleDouble s = veltkamp_split(v[j].hi);
    vh[j] = s.hi;
    vl[j] = s.lo;
    vlow[j] = v[j].lo;
  }
  (simd::native_isa() == simd::Isa::kAvx2 ? x_pass_avx2 : x_pass_baseline)(Xc.data(), n, p, vh, vl, vlow, hi, lo);
  for (uint64_t i = 0; i < n; ++i) t[i] = numerics::fast_two_sum(hi[i], lo[i]);
}

// v less its share of each of the `count` unit vectors in `basis` (length `len` each, stored
// one after another), classical Gram-Schmidt twice (orthogonal to working precision: Giraud,
// Langou and Rozloznik 2005); the shares taken out are added to `taken` when it is given.
void take_out(const Extended* basis, uint64_t count, uint64_t len, Extended* v, Extended* h, Extended* taken) {
  for (int pass = 0; pass < kReorthogonalisePasses; ++pass) {
    for (uint64_t k = 0; k < count; ++k) h[k] = extended_dot(basis + k * len, v, len);
    for (uint64_t k = 0; k < count; ++k) {
      const Extended* e = basis + k * len;
      for (uint64_t i = 0; i < len; ++i) v[i] -= h[k] * e[i];
      if (taken != nullptr) taken[k] += h[k];
    }
  }
}

// The same step as NIPALS for one response (the same b in exact arithmetic), in extended
// precision and without deflating the rows. The y residual f is y less its share of every
// earlier score, the weight w = Xw^T f, and the score Xw w less its share of every earlier
// score, with the triangle U of Xw W = T U kept for b. The weight is not taken out of the
// earlier weights: w_k^T Xw^T f = (T U)_k^T f, and f is orthogonal to T to double-double
// rounding, so w carries the earlier weights only at that level (the double-double pass's own
// rounding, not the doubles'), and whatever it carries of them its score's take-out removes
// and U records. SIMPLS's s is X^T y deflated and keeps X^T y's rounding, while a component
// carried by rows of small weight enters it with the square of their weight; here each
// component keeps its rounding to what is left of the rows. Each quantity is judged as the
// weighted NIPALS loop judges it, against the rounding of the doubles it came from (what the
// data determine, not this step's rounding): Xw^T f against |Xw| |f| + |E| |y| (E the rows
// less the earlier scores' share), the score against |Xw|, and a y residual within y's
// rounding is a component the data do not hold (only a y of exact zeros has nothing left).
// The weighted rows are Xc and yc scaled by g, never formed: Xw w is g times Xc w and Xw^T f
// is Xc^T (g f). Gives b, T (n x A) the unit scores each turned so that t^T y >= 0 as SIMPLS's
// are, gamma = T^T y, and the residuals y - Tu gamma of the unweighted rows. Returns the
// message of what vanished (7) with `failed` the component, or null.
const char* extended_deflation_step(const std::vector<double>& Xc, const std::vector<double>& yc,
                                    const std::vector<double>& g, uint64_t n, uint64_t p, uint64_t A,
                                    WeightedSizes sizes, ExtendedScratch& ws, std::vector<double>& b,
                                    std::vector<double>& T, std::vector<double>& gamma, std::vector<double>& resid,
                                    uint64_t& failed) {
  ws.y.resize(n);
  for (uint64_t i = 0; i < n; ++i) ws.y[i] = numerics::two_prod(g[i], yc[i]);
  ws.f = ws.y;
  ws.u.resize(n);
  ws.w.resize(p);
  ws.t.resize(n);
  ws.W.assign(A * p, Extended{});
  ws.Tl.assign(A * n, Extended{});
  ws.U.assign(A * A, Extended{});
  ws.units.assign(A, Extended{});
  ws.gamma.assign(A, Extended{});
  ws.z.assign(A, Extended{});
  uint64_t reached = 0;
  ws.h.resize(A);
  ws.b.assign(p, Extended{});
  ws.fitted.assign(n, Extended{});
  ws.loading.resize(p);
  ws.scaled.resize(n);
  T.assign(n * A, 0.0);
  gamma.assign(A, 0.0);
  double e_norm = sizes.x;
  ws.taken.resize(A);
  Extended* taken = ws.taken.data();
  for (uint64_t a = 0; a < A; ++a) {
    // The sums that formed Xw^T f and Xw w, 4 roundings per earlier component, and the median
    // centring and weighting of the data.
    const int64_t roundings = static_cast<int64_t>(n + p + 1 + 4 * a) + 2;
    const double f_norm = extended_sqrt(extended_dot(ws.f.data(), ws.f.data(), n)).hi;
    if (f_norm == 0.0) break;
    if (vanished_at_rounding(f_norm, sizes.y, roundings)) {
      failed = a;
      return "PRM covariance vanished at component %llu";
    }
    for (uint64_t i = 0; i < n; ++i) ws.u[i] = ws.f[i] * g[i];
    extended_xt_times(Xc, n, p, ws.u.data(), ws.w.data(), ws.low);
    const Extended cross = extended_sqrt(extended_dot(ws.w.data(), ws.w.data(), p));
    if (!(cross.hi > rounding_level_capped(sizes.x * f_norm + e_norm * sizes.y, roundings))) {
      failed = a;
      return "PRM covariance vanished at component %llu";
    }
    const Extended inv_cross = extended(1.0) / cross;
    for (Extended& x : ws.w) x = x * inv_cross;
    extended_x_times(Xc, n, p, ws.w.data(), ws.t.data(), ws.low);
    for (uint64_t i = 0; i < n; ++i) ws.t[i] = ws.t[i] * g[i];
    std::fill(taken, taken + a, Extended{});
    take_out(ws.Tl.data(), a, n, ws.t.data(), ws.h.data(), taken);
    const Extended t_norm = extended_sqrt(extended_dot(ws.t.data(), ws.t.data(), n));
    if (!(t_norm.hi > rounding_level_capped(sizes.x, roundings))) {
      failed = a;
      return "PRM X score vanished at component %llu";
    }
    // t = (Xw w - sum_k taken_k t_k) / |t|, turned so that t^T y >= 0.
    const Extended inverse = extended(1.0) / t_norm;
    const Extended unit = extended_dot(ws.t.data(), ws.y.data(), n).hi < 0.0 ? -inverse : inverse;
    Extended* t = ws.Tl.data() + a * n;
    for (uint64_t i = 0; i < n; ++i) t[i] = ws.t[i] * unit;
    // Xw w_a = t_a / unit + sum_k taken_k t_k: column a of the triangle U with Xw W = T U.
    for (uint64_t k = 0; k < a; ++k) ws.U[k * A + a] = taken[k];
    ws.units[a] = unit;
    std::copy(ws.w.begin(), ws.w.end(), ws.W.begin() + static_cast<int64_t>(a * p));
    const Extended gamma_a = extended_dot(t, ws.y.data(), n);
    gamma[a] = gamma_a.hi;
    ws.gamma[a] = gamma_a;
    for (uint64_t i = 0; i < n; ++i) {
      T[i * A + a] = t[i].hi;
      ws.fitted[i] += t[i] * gamma_a;
    }
    reached = a + 1;
    // The rows' norm less this score's share: |Xw^T t| taken out in quadrature.
    // (A rounding estimate: the doubles' pass serves.)
    for (uint64_t i = 0; i < n; ++i) ws.scaled[i] = g[i] * t[i].hi;
    pls::xt_times(Xc.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), ws.scaled.data(), ws.loading.data());
    e_norm = deflated_norm(e_norm, sizes.x, 1.0, ws.loading.data(), static_cast<int64_t>(p), roundings + 4);
    // f: y less its share of every score so far.
    ws.f = ws.y;
    take_out(ws.Tl.data(), a + 1, n, ws.f.data(), ws.h.data(), nullptr);
  }
  // b = W z with U z = gamma (T = Xw W U^-1, and the fit is T gamma), by back substitution.
  for (uint64_t a = reached; a-- > 0;) {
    Extended z = ws.gamma[a];
    for (uint64_t k = a + 1; k < reached; ++k) z -= ws.U[a * A + k] * ws.z[k];
    ws.z[a] = z * ws.units[a];
  }
  std::fill(ws.b.begin(), ws.b.end(), Extended{});
  for (uint64_t a = 0; a < reached; ++a) {
    const Extended* w = ws.W.data() + a * p;
    for (uint64_t j = 0; j < p; ++j) ws.b[j] += w[j] * ws.z[a];
  }
  b.resize(p);
  for (uint64_t j = 0; j < p; ++j) b[j] = ws.b[j].hi;
  resid.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    const Extended fit = g[i] > 0.0 ? ws.fitted[i] / extended(g[i]) : Extended{};
    resid[i] = (extended(yc[i]) - fit).hi;
  }
  return nullptr;
}

// Rows of Xw and yw: the centred rows scaled by g_i = sqrt(w_i). Returns the sizes of the
// weighted data (WeightedSizes) from the centred rows' norms `x_rows` (row i of Xw has norm
// g_i x_rows_i: no pass over the rows), `centre_norm` being the norm of the medians of X's
// columns that are not constant and `y_centre` y's median.
WeightedSizes weigh_rows(const std::vector<double>& Xc, const std::vector<double>& yc, const std::vector<double>& g,
                         uint64_t p, const std::vector<double>& x_rows, double centre_norm, double y_centre,
                         std::vector<double>& Xw, std::vector<double>& yw, std::vector<double>& scratch) {
  const uint64_t n = g.size();
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < p; ++j) Xw[i * p + j] = g[i] * Xc[i * p + j];
    yw[i] = g[i] * yc[i];
  }
  const double g_norm = numerics::norm_in_unit(g.data(), n);
  WeightedSizes sizes;
  for (uint64_t i = 0; i < n; ++i) scratch[i] = g[i] * x_rows[i];
  sizes.x = numerics::norm_of_pair(numerics::norm_in_unit(scratch.data(), n), 0x1p-52 * (g_norm * centre_norm));
  sizes.y = numerics::norm_of_pair(numerics::norm_in_unit(yw.data(), n), 0x1p-52 * (g_norm * std::fabs(y_centre)));
  return sizes;
}

// The scale of a list of distances for the Fair weights: their median, or the distances'
// unit when that is not above 0.
double fair_scale(std::vector<double>& scratch, const std::vector<double>& values, numerics::DataUnit unit) {
  scratch = values;
  const double s = median_in_place(scratch);
  return s > 0.0 ? s : unit.value();
}

// Which step the PRM iterations take: the SIMPLS loop, or NIPALS deflating the residuals.
enum class PrmStep { kSimpls, kDeflation };
// The PRM passes with the step and the form of the residuals given; `step_refused` says
// whether the step found a component it cannot carry (or, for SIMPLS, residuals it cannot
// weigh by).
qmx_status_t prm_passes(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                        double c, int32_t max_iter, PrmStep step, WeightedPlsResult& out,
                        bool& step_refused) {
  step_refused = false;
  clear_result(out);
  if (!(c > 0.0) || !std::isfinite(c)) {
    ctx.set_error("fairct must be > 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  FrameData d;
  if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
  if (d.q != 1) {
    ctx.set_error("partial robust M-regression requires a single y column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const uint64_t n = d.n, p = d.p;
  if (n < 1 || p < 1) {
    ctx.set_error("X must be non-empty");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (config.n_components < 1 || n < 2) {
    ctx.set_error("n_components must yield at least one latent direction");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  uint64_t A = 0;
  if (const qmx_status_t st = frame_component_count(ctx, config.n_components, p, n, A); st != QMX_STATUS_OK) {
    return st;
  }
  // The fit works in the units of X and of y: each divided by the power of two nearest its
  // largest magnitude, which is exact, so that no product of the passes leaves the normal range
  // at either end of the doubles and data times 2^k run the very same steps. The passes form
  // products of up to six factors of the data, which stay within the doubles for units within
  // 2^+-64 of 1: there the division changes no bit, and is left out.
  constexpr int kUnitBand = 64;
  const numerics::DataUnit x_in = numerics::data_unit(d.X.data(), d.X.size());
  const numerics::DataUnit y_in = numerics::data_unit(d.Y.data(), d.Y.size());
  if (std::abs(x_in.exponent) > kUnitBand) {
    const numerics::PowerOfTwo x_down(-x_in.exponent);
    for (double& v : d.X) v = x_down(v);
  }
  if (std::abs(y_in.exponent) > kUnitBand) {
    const numerics::PowerOfTwo y_down(-y_in.exponent);
    for (double& v : d.Y) v = y_down(v);
  }
  const std::vector<double>& X = d.X;
  const std::vector<double>& y = d.Y;

  // Robust centring by medians. A column constant once centred (its values within the
  // rounding of its centre) is made exactly zero, and its centre rounds off nothing the fit
  // uses: it takes no part in the sizes of the data.
  std::vector<double> scratch(n);
  std::vector<double> Xc(X), yc(y), m_x(p), squares(p, 0.0);
  for (uint64_t j = 0; j < p; ++j) {
    for (uint64_t i = 0; i < n; ++i) scratch[i] = X[i * p + j];
    m_x[j] = median_in_place(scratch);
    for (uint64_t i = 0; i < n; ++i) {
      Xc[i * p + j] -= m_x[j];
      squares[j] += Xc[i * p + j] * Xc[i * p + j];
    }
  }
  std::vector<char> constant(p, 0);
  numerics::zero_constant_columns(Xc.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), m_x.data(),
                                  squares.data(), constant.data());
  std::vector<double> varying_centres(m_x);
  for (uint64_t j = 0; j < p; ++j) {
    if (constant[j]) varying_centres[j] = 0.0;
  }
  const double centre_norm = numerics::norm_in_unit(varying_centres.data(), p);
  const double m_y = r_median(y);
  for (double& v : yc) v -= m_y;
  // The units of the centred data: what a distance or loading size falls back to or
  // starts from. The scores T of the kernel have unit length and need none.
  const numerics::DataUnit ux = numerics::data_unit(Xc.data(), Xc.size());
  const numerics::DataUnit uy = numerics::data_unit(yc.data(), yc.size());

  // Starting weights: distance of each row from the centre, size of each response.
  std::vector<double> dist(n), wx(n), wy(n), wt(n), g(n);
  for (uint64_t i = 0; i < n; ++i) {
    dist[i] = std::sqrt(pls::dot(Xc.data() + i * p, Xc.data() + i * p, static_cast<int64_t>(p)));
  }
  const std::vector<double> x_rows(dist);
  const double s_d = fair_scale(scratch, dist, ux);
  for (uint64_t i = 0; i < n; ++i) wx[i] = fair(dist[i] / s_d, c);
  for (uint64_t i = 0; i < n; ++i) dist[i] = std::fabs(yc[i]);
  const double s_a = fair_scale(scratch, dist, uy);
  for (uint64_t i = 0; i < n; ++i) wy[i] = fair(dist[i] / s_a, c);
  for (uint64_t i = 0; i < n; ++i) g[i] = std::sqrt(wx[i] * wy[i]);
  std::vector<double> Xw(n * p), yw(n);
  WeightedSizes sizes = weigh_rows(Xc, yc, g, p, x_rows, centre_norm, m_y, Xw, yw, scratch);

  const int32_t cap = max_iter >= 1 ? max_iter : 30;
  int32_t L = 1;
  double G_old = uy.of(100000.0);
  std::vector<double> b(p, 0.0), T, Tu(n * A), gamma(A), tau(A), resid(n);
  ExtendedScratch extended;
  bool another = L < cap;
  while (another) {
    // Positive row weights leave X's rank as it is: a component the weighted data do not hold
    // is one the data do not hold, refused rather than answered by fewer.
    uint64_t completed = 0;
    double carried = 0.0;
    const char* vanished =
        step == PrmStep::kSimpls
            ? unisimpls_univariate(Xw, yw, n, p, A, sizes, b, T, completed, carried)
            : extended_deflation_step(Xc, yc, g, n, p, A, sizes, extended, b, T, gamma, resid, completed);
    if (vanished == nullptr && carried > kSimplsCarried) {
      // A score whose rounding may be more than the answer's bound of it: the answer would
      // carry that rounding, and the deflating step takes over.
      clear_result(out);
      ctx.set_errorf("PRM scores carry %.2g of their size in rounding", carried);
      step_refused = true;
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (vanished != nullptr) {
      clear_result(out);
      ctx.set_errorf(vanished, static_cast<unsigned long long>(completed));
      step_refused = true;
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (step == PrmStep::kSimpls) {
      for (uint64_t k = 0; k < A; ++k) {
        double s = 0.0;
        for (uint64_t i = 0; i < n; ++i) s += T[i * A + k] * yw[i];
        gamma[k] = s;
      }
    }
    // Scores and residuals of the unweighted rows (the deflating step gave its residuals).
    for (uint64_t i = 0; i < n; ++i) {
      const double inv_g = g[i] > 0.0 ? 1.0 / g[i] : 0.0;
      double fitted = 0.0;
      for (uint64_t k = 0; k < A; ++k) {
        Tu[i * A + k] = g[i] > 0.0 ? T[i * A + k] * inv_g : 0.0;
        fitted += Tu[i * A + k] * gamma[k];
      }
      if (step == PrmStep::kSimpls) resid[i] = yc[i] - fitted;
    }
    scratch = resid;
    const double mu = median_in_place(scratch);
    for (uint64_t i = 0; i < n; ++i) scratch[i] = std::fabs(resid[i] - mu);
    const double sigma = median_in_place(scratch);
    for (uint64_t i = 0; i < n; ++i) wy[i] = sigma == 0.0 ? 1.0 : fair((resid[i] - mu) / sigma, c);

    for (uint64_t k = 0; k < A; ++k) {
      for (uint64_t i = 0; i < n; ++i) scratch[i] = Tu[i * A + k];
      tau[k] = median_in_place(scratch);
    }
    robust::score_distances(Tu, n, A, tau, dist);
    const double s_e = fair_scale(scratch, dist, numerics::DataUnit{});
    for (uint64_t i = 0; i < n; ++i) wt[i] = fair(dist[i] / s_e, c);

    const double G = std::sqrt(pls::dot(gamma.data(), gamma.data(), static_cast<int64_t>(A)));
    ++L;
    if (!(G > 0.0)) break;
    const double D = std::fabs(G - G_old) / G;
    G_old = G;
    another = D > 0.01 && L < cap;
    if (another && sigma > 0.0 && step == PrmStep::kSimpls) {
      // The weighted fit's value for row i carries about eps |yw| in its sums, and 1 / g_i
      // times that once unweighted. Where the residuals' scale is within that rounding while a
      // residual stands above its own, the Fair weights of the next pass would rest on the
      // rounding of the scale: the deflating step, whose residuals keep more digits, takes
      // over. Residuals all within their rounding are a fit of every row, which any positive
      // weights keep.
      const int64_t roundings = static_cast<int64_t>(n + p + 4 * A);
      const double y_size = numerics::norm_in_unit(yw.data(), n);
      // A row of weight 0 carries no value of the fit: any residual is its own.
      const auto carried = [&](uint64_t i) {
        return g[i] > 0.0 ? y_size / g[i] : std::numeric_limits<double>::infinity();
      };
      // The typical row's rounding is at most the largest: ordinary residuals stand above that
      // and take no median.
      double largest = 0.0;
      for (uint64_t i = 0; i < n; ++i) largest = std::max(largest, carried(i));
      bool vanished = numerics::within_rounding(sigma, largest, roundings);
      if (vanished) {
        for (uint64_t i = 0; i < n; ++i) scratch[i] = carried(i);
        vanished = numerics::within_rounding(sigma, median_in_place(scratch), roundings);
      }
      bool standing = false;
      for (uint64_t i = 0; i < n && vanished && !standing; ++i) {
        standing = !numerics::within_rounding(std::fabs(resid[i] - mu), carried(i), roundings);
      }
      if (vanished && standing) {
        clear_result(out);
        ctx.set_errorf("PRM residual scale vanished at iteration %d", L - 1);
        step_refused = true;
        return QMX_STATUS_NUMERICAL_FAILURE;
      }
    }
    if (another) {
      for (uint64_t i = 0; i < n; ++i) {
        const double w = wy[i] * wt[i];
        g[i] = std::sqrt(w == 0.0 ? 1e-6 : w);
      }
      sizes = weigh_rows(Xc, yc, g, p, x_rows, centre_norm, m_y, Xw, yw, scratch);
    }
  }

  // Intercept: the median of the raw residuals.
  for (uint64_t i = 0; i < n; ++i) resid[i] = y[i] - pls::dot(X.data() + i * p, b.data(), static_cast<int64_t>(p));
  const double b0 = median_in_place(resid);
  // Coefficients are in y's units per X's. Beyond the largest double, or below the normal
  // range (where a coefficient keeps too few digits for predictions in X's units), they have
  // no answer.
  const numerics::DataUnit x_out{std::abs(x_in.exponent) > kUnitBand ? x_in.exponent : 0};
  const numerics::DataUnit y_out{std::abs(y_in.exponent) > kUnitBand ? y_in.exponent : 0};
  const numerics::DataUnit coefficient_unit{y_out.exponent - x_out.exponent};
  for (double& v : b) {
    const double in_units = coefficient_unit.of(v);
    if (!(std::fabs(in_units) <= DBL_MAX) || (v != 0.0 && std::fabs(in_units) < DBL_MIN)) {
      clear_result(out);
      ctx.set_error("robust PLS coefficients leave the range of normal doubles in the units of X and y");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    v = in_units;
  }
  out.coefficients = std::move(b);
  out.x_mean.assign(p, 0.0);
  out.y_mean.assign(1, y_out.of(b0));
  finish_result(ctx, out, p, 1, A);
  return QMX_STATUS_OK;
}

// PRM. The SIMPLS step's s keeps X^T y's rounding, below which a component carried by rows of
// small weight can fall while the weighted rows hold it: where that step refuses, the fit is
// made again with the residuals deflated, and its refusal is the answer.
qmx_status_t fit_partial_robust_m(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                  const qmx_matrix_view_t& Yv, double c, int32_t max_iter, WeightedPlsResult& out) {
  bool refused = false;
  const qmx_status_t s = prm_passes(ctx, config, Xv, Yv, c, max_iter, PrmStep::kSimpls, out, refused);
  if (!refused) return s;
  return prm_passes(ctx, config, Xv, Yv, c, max_iter, PrmStep::kDeflation, out, refused);
}

qmx_status_t fit_huber_reweighted(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                  const qmx_matrix_view_t& Yv, double huber_k, int32_t max_iter,
                                  WeightedPlsResult& out) {
  if (!(huber_k > 0.0) || !std::isfinite(huber_k)) {
    ctx.set_error("huber_k must be > 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (Xv.rows < 0) {
    // No weight vector has a negative length: the weighted fit would refuse this X anyway.
    clear_result(out);
    return check_frame_view(ctx, Xv, "X");
  }
  const int32_t fits = max_iter >= 1 ? max_iter : 5;
  const uint64_t n = static_cast<uint64_t>(Xv.rows);
  std::vector<double> w(n, 1.0), r(n);
  FrameData d;
  bool loaded = false;
  // The unit of the centred responses, in which the residual scale is floored.
  numerics::DataUnit uy;
  for (int32_t f = 0; f < fits; ++f) {
    if (const qmx_status_t s = fit_weighted_pls(ctx, config, Xv, Yv, w, out); s != QMX_STATUS_OK) return s;
    // The weights after the last fit would not be used.
    if (f + 1 == fits || n == 0) break;
    if (!loaded) {
      if (const qmx_status_t s = load_frame_data(ctx, Xv, Yv, d); s != QMX_STATUS_OK) return s;
      loaded = true;
      std::vector<double> Yc = d.Y, y_mean;
      uy = centre_columns(Yc, d.n, d.q, y_mean);
    }
    const uint64_t p = d.p, q = d.q;
    for (uint64_t i = 0; i < n; ++i) {
      double ss = 0.0;
      for (uint64_t j = 0; j < q; ++j) {
        double s = 0.0;
        for (uint64_t k = 0; k < p; ++k) s += (d.X[i * p + k] - out.x_mean[k]) * out.coefficients[k * q + j];
        const double e = d.Y[i * q + j] - (out.y_mean[j] + s);
        ss += e * e;
      }
      r[i] = std::sqrt(ss);
    }
    const double scale = robust::huber_scale(r, uy).s;
    for (uint64_t i = 0; i < n; ++i) {
      const double u = r[i] / (scale * huber_k);
      w[i] = u <= 1.0 ? 1.0 : 1.0 / u;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_robust_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            double huber_k, int32_t max_iter, WeightedPlsResult& out) {
  if (config.robust_pls_legacy == 0) return fit_partial_robust_m(ctx, config, X, Y, huber_k, max_iter, out);
  return fit_huber_reweighted(ctx, config, X, Y, huber_k, max_iter, out);
}

}  // namespace qmx::core
