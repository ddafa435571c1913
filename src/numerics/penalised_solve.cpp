#include "numerics/penalised_solve.hpp"

#include <cfloat>
#include <cmath>

#include "numerics/banded.hpp"

namespace qmx::numerics {

namespace {

constexpr double kEps = 2.0 * kUnitRoundoff;  // 2^-52, the spacing of doubles at 1
constexpr double kU = kUnitRoundoff;
constexpr double kGamma2 = gamma_rounding(2);
constexpr double kGamma3 = gamma_rounding(3);
constexpr double kGamma4 = gamma_rounding(4);

template <class T>
QMX_ALWAYS_INLINE T abs_of(T v) noexcept {
  return v < T{} ? -v : v;  // -0 stays -0, which no maximum takes
}
QMX_ALWAYS_INLINE double abs_of(double v) noexcept { return std::fabs(v); }
template <class T>
QMX_ALWAYS_INLINE T larger(T a, T b) noexcept {
  return a > b ? a : b;
}
// The same, but a NaN in `a` wins, so that the maximum tells an entry that is not a number.
template <class T>
QMX_ALWAYS_INLINE T larger_or_nan(T a, T b) noexcept {
  return ((a > b) | (a != a)) ? a : b;
}
QMX_ALWAYS_INLINE double larger_or_nan(double a, double b) noexcept { return a > b || a != a ? a : b; }

template <class T>
QMX_ALWAYS_INLINE T constant(double v) noexcept {
  if constexpr (sizeof(T) == sizeof(double)) {
    return v;
  } else {
    return simd::splat<T>(v);
  }
}

// The largest magnitudes met while a residual is taken, which bound its rounding.
template <class T>
struct Maxima {
  T z, s, u, second, first_diff, fitted, r, b;
  T r_squares;  // the sum of r_i^2 (the single-row kernel only)
};

template <class T>
QMX_ALWAYS_INLINE Maxima<T> no_maxima() noexcept {
  const T zero = constant<T>(0.0);
  return Maxima<T>{zero, zero, zero, zero, zero, zero, zero, zero, zero};
}

// One entry i of the residual r = b - (diag(w) + lam D2^T D2 + lam_1 D1^T D1) z, taken from
// the differences s = D2 z and u = D1 z so that straight lines carry no lam-sized rounding:
// sa, sb, sc are s_{i-2}, s_{i-1}, s_i and ua, ub are u_{i-1}, u_i (zero outside the row).
template <bool kBounds, class T>
QMX_ALWAYS_INLINE T residual_entry(T b, T wi, T zi, T sa, T sb, T sc, T ua, T ub, T lam, T lam_1,
                                   Maxima<T>& m) noexcept {
  const T second = (sc - (sb + sb)) + sa;
  const T first_diff = ua - ub;
  const T fitted = (b - wi * zi) - lam * second;
  const T r = fitted - lam_1 * first_diff;
  if constexpr (kBounds) {
    m.z = larger(m.z, abs_of(zi));
    m.s = larger(m.s, abs_of(sc));
    m.u = larger(m.u, abs_of(ub));
    m.second = larger(m.second, abs_of(second));
    m.first_diff = larger(m.first_diff, abs_of(first_diff));
    m.fitted = larger(m.fitted, abs_of(fitted));
    m.r = larger_or_nan(abs_of(r), m.r);
    m.r_squares = m.r_squares + r * r;
    m.b = larger(m.b, abs_of(b));
  }
  return r;
}

// The largest rounding of an entry beyond that of the differences of z and of the products
// and difference by w (which enter as D2^T, D1^T and diag(w)^(1/2) of small vectors): the
// last two subtractions, the products by lam and lam_1, D2^T s and D1^T u, and b's own size
// where b is not w times the row (`weighted_rhs` false).
double local_rounding(const Maxima<double>& m, double lam, double lam_1, bool weighted_rhs) noexcept {
  const double products = kU * ((m.fitted + m.r) + (lam * m.second + lam_1 * m.first_diff));
  const double sums = lam * (4.0 * kGamma2 * m.s) + lam_1 * (2.0 * kU * m.u);
  return (products + sums) + (weighted_rhs ? 0.0 : kU * m.b);
}

template <class V>
QMX_ALWAYS_INLINE double reduce_max(V v) noexcept {
  double top = 0.0;
  for (int k = 0; k < simd::kLanes<V>; ++k) top = larger(top, v[k]);
  return top;
}

// The residual of one row, with its maxima: the entries whose differences all lie inside the
// row a vector of consecutive entries at a time (each lane the scalar's operations), the
// two at each end one at a time.
template <class V>
QMX_ALWAYS_INLINE void residual_row_kernel(const double* z, const double* b, const double* w, int64_t n, double lam,
                                           double lam_1, double* r, Maxima<double>* out) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  const auto s_at = [z, n](int64_t k) { return k >= 0 && k + 2 < n ? (z[k] - 2.0 * z[k + 1]) + z[k + 2] : 0.0; };
  const auto u_at = [z, n](int64_t k) { return k >= 0 && k + 1 < n ? z[k + 1] - z[k] : 0.0; };
  Maxima<double> m = no_maxima<double>();
  const auto scalar = [&](int64_t i) {
    r[i] = residual_entry<true>(b[i], w[i], z[i], s_at(i - 2), s_at(i - 1), s_at(i), u_at(i - 1), u_at(i), lam, lam_1,
                                m);
  };
  int64_t i = 0;
  for (; i < 2 && i < n; ++i) scalar(i);
  Maxima<V> mv = no_maxima<V>();
  const V two = simd::splat<V>(2.0);
  const V vlam = simd::splat<V>(lam);
  const V vlam_1 = simd::splat<V>(lam_1);
  for (; i + L - 1 <= n - 3; i += L) {
    const V z0 = simd::load<V>(z + i - 2);
    const V z1 = simd::load<V>(z + i - 1);
    const V z2 = simd::load<V>(z + i);
    const V z3 = simd::load<V>(z + i + 1);
    const V z4 = simd::load<V>(z + i + 2);
    const V sa = (z0 - two * z1) + z2;
    const V sb = (z1 - two * z2) + z3;
    const V sc = (z2 - two * z3) + z4;
    simd::store<V>(r + i, residual_entry<true>(simd::load<V>(b + i), simd::load<V>(w + i), z2, sa, sb, sc, z2 - z1,
                                               z3 - z2, vlam, vlam_1, mv));
  }
  for (; i < n; ++i) scalar(i);
  m.z = larger(m.z, reduce_max(mv.z));
  m.s = larger(m.s, reduce_max(mv.s));
  m.u = larger(m.u, reduce_max(mv.u));
  m.second = larger(m.second, reduce_max(mv.second));
  m.first_diff = larger(m.first_diff, reduce_max(mv.first_diff));
  m.fitted = larger(m.fitted, reduce_max(mv.fitted));
  for (int k = 0; k < simd::kLanes<V>; ++k) {
    m.r = larger_or_nan(mv.r[k], m.r);
    m.r_squares = m.r_squares + mv.r_squares[k];
  }
  m.b = larger(m.b, reduce_max(mv.b));
  *out = m;
}

// The 2-norm from a sum of n squares as summed, rounded up for the additions' rounding; -1
// for NaN or Inf.
double norm_from_squares(double squares, int64_t n) noexcept {
  const double norm = std::sqrt(squares * (1.0 + 2.0 * static_cast<double>(n) * kU));
  return norm <= DBL_MAX ? norm : -1.0;
}

void residual_row_baseline(const double* z, const double* b, const double* w, int64_t n, double lam, double lam_1,
                           double* r, Maxima<double>* m) noexcept {
  residual_row_kernel<simd::V2>(z, b, w, n, lam, lam_1, r, m);
}

QMX_TARGET_AVX2 void residual_row_avx2(const double* z, const double* b, const double* w, int64_t n, double lam,
                                       double lam_1, double* r, Maxima<double>* m) noexcept {
  residual_row_kernel<simd::V4>(z, b, w, n, lam, lam_1, r, m);
}

void residual_row(const double* z, const double* b, const double* w, int64_t n, double lam, double lam_1, double* r,
                  Maxima<double>* m, simd::Isa isa) noexcept {
  (isa == simd::Isa::kAvx2 ? residual_row_avx2 : residual_row_baseline)(z, b, w, n, lam, lam_1, r, m);
}

// The same for the columns of n x width row-major blocks, kVec vectors of lanes from column
// j, the maxima per column (Maxima of width-long arrays).
template <class V, int kVec>
QMX_ALWAYS_INLINE void residual_strip(const double* z, const double* b, const double* w, int64_t n, int64_t width,
                                      double lam, double lam_1, int64_t j, double* r,
                                      const Maxima<double*>& out) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  const V zero = simd::zero<V>();
  const V two = simd::splat<V>(2.0);
  const V vlam = simd::splat<V>(lam);
  const V vlam_1 = simd::splat<V>(lam_1);
  V sa[kVec], sb[kVec], ua[kVec];
  Maxima<V> m[kVec];
#pragma GCC unroll 4
  for (int k = 0; k < kVec; ++k) {
    sa[k] = sb[k] = ua[k] = zero;
    m[k] = no_maxima<V>();
  }
  for (int64_t i = 0; i < n; ++i) {
    const double* z0 = z + i * width + j;
    const V wi = simd::splat<V>(w[i]);
#pragma GCC unroll 4
    for (int k = 0; k < kVec; ++k) {
      const V zi = simd::load<V>(z0 + k * L);
      const V zi1 = i + 1 < n ? simd::load<V>(z0 + width + k * L) : zero;
      const V sc = i + 2 < n ? (zi - two * zi1) + simd::load<V>(z0 + 2 * width + k * L) : zero;
      const V ub = i + 1 < n ? zi1 - zi : zero;
      const V bi = simd::load<V>(b + i * width + j + k * L);
      simd::store<V>(r + i * width + j + k * L,
                     residual_entry<true>(bi, wi, zi, sa[k], sb[k], sc, ua[k], ub, vlam, vlam_1, m[k]));
      sa[k] = sb[k];
      sb[k] = sc;
      ua[k] = ub;
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < kVec; ++k) {
    const int64_t at = j + k * L;
    simd::store<V>(out.z + at, m[k].z);
    simd::store<V>(out.s + at, m[k].s);
    simd::store<V>(out.u + at, m[k].u);
    simd::store<V>(out.second + at, m[k].second);
    simd::store<V>(out.first_diff + at, m[k].first_diff);
    simd::store<V>(out.fitted + at, m[k].fitted);
    simd::store<V>(out.r + at, m[k].r);
    simd::store<V>(out.b + at, m[k].b);
  }
}

template <class V>
QMX_ALWAYS_INLINE void residual_columns_kernel(const double* z, const double* b, const double* w, int64_t n,
                                               int64_t width, double lam, double lam_1, double* r,
                                               const Maxima<double*>& out) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  int64_t j = 0;
  for (; j + 2 * L <= width; j += 2 * L) residual_strip<V, 2>(z, b, w, n, width, lam, lam_1, j, r, out);
  for (; j + L <= width; j += L) residual_strip<V, 1>(z, b, w, n, width, lam, lam_1, j, r, out);
  // The last columns one at a time, as plain doubles.
  for (; j < width; ++j) {
    double sa = 0.0, sb = 0.0, ua = 0.0;
    Maxima<double> m = no_maxima<double>();
    for (int64_t i = 0; i < n; ++i) {
      const double* z0 = z + i * width + j;
      const double zi = z0[0];
      const double zi1 = i + 1 < n ? z0[width] : 0.0;
      const double sc = i + 2 < n ? (zi - 2.0 * zi1) + z0[2 * width] : 0.0;
      const double ub = i + 1 < n ? zi1 - zi : 0.0;
      r[i * width + j] = residual_entry<true>(b[i * width + j], w[i], zi, sa, sb, sc, ua, ub, lam, lam_1, m);
      sa = sb;
      sb = sc;
      ua = ub;
    }
    out.z[j] = m.z;
    out.s[j] = m.s;
    out.u[j] = m.u;
    out.second[j] = m.second;
    out.first_diff[j] = m.first_diff;
    out.fitted[j] = m.fitted;
    out.r[j] = m.r;
    out.b[j] = m.b;
  }
}

// max_abs of each column of the n x width row-major block v, into m (width values), for
// kVec vectors of lanes from column j. Only the order of the comparisons differs, and a
// maximum does not depend on it.
template <class V, int kVec>
QMX_ALWAYS_INLINE void column_max_abs_strip(const double* v, int64_t n, int64_t width, int64_t j,
                                            double* m) noexcept {
  using Mask = decltype(V{} < V{});
  const V zero = simd::zero<V>();
  const V big = simd::splat<V>(DBL_MAX);
  V top[kVec];
  Mask finite[kVec];
#pragma GCC unroll 4
  for (int k = 0; k < kVec; ++k) {
    top[k] = zero;
    finite[k] = zero == zero;
  }
  for (int64_t i = 0; i < n; ++i) {
    const double* row = v + i * width + j;
#pragma GCC unroll 4
    for (int k = 0; k < kVec; ++k) {
      const V a = abs_of(simd::load<V>(row + k * simd::kLanes<V>));
      finite[k] &= a <= big;
      top[k] = larger(a, top[k]);
    }
  }
  const V none = simd::splat<V>(-1.0);
#pragma GCC unroll 4
  for (int k = 0; k < kVec; ++k) {
    simd::store<V>(m + j + k * simd::kLanes<V>, finite[k] == Mask{} ? none : top[k]);
  }
}

template <class V>
QMX_ALWAYS_INLINE void column_max_abs_kernel(const double* v, int64_t n, int64_t width, double* m) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  int64_t j = 0;
  for (; j + 4 * L <= width; j += 4 * L) column_max_abs_strip<V, 4>(v, n, width, j, m);
  for (; j + L <= width; j += L) column_max_abs_strip<V, 1>(v, n, width, j, m);
  for (; j < width; ++j) m[j] = max_abs(v + j, n, width);
}

void column_max_abs_baseline(const double* v, int64_t n, int64_t width, double* m) noexcept {
  column_max_abs_kernel<simd::V2>(v, n, width, m);
}

QMX_TARGET_AVX2 void column_max_abs_avx2(const double* v, int64_t n, int64_t width, double* m) noexcept {
  column_max_abs_kernel<simd::V4>(v, n, width, m);
}

void column_max_abs(const double* v, int64_t n, int64_t width, double* m, simd::Isa isa) noexcept {
  (isa == simd::Isa::kAvx2 ? column_max_abs_avx2 : column_max_abs_baseline)(v, n, width, m);
}

void residual_columns_baseline(const double* z, const double* b, const double* w, int64_t n, int64_t width,
                               double lam, double lam_1, double* r, const Maxima<double*>& m) noexcept {
  residual_columns_kernel<simd::V2>(z, b, w, n, width, lam, lam_1, r, m);
}

QMX_TARGET_AVX2 void residual_columns_avx2(const double* z, const double* b, const double* w, int64_t n, int64_t width,
                                           double lam, double lam_1, double* r, const Maxima<double*>& m) noexcept {
  residual_columns_kernel<simd::V4>(z, b, w, n, width, lam, lam_1, r, m);
}

// What a check's two residuals leave, as the n1 and n2 of AccuracyCheck. Into n1, as they
// come: the correction's residual r2 (its 2-norm, bounded or taken), the local roundings and, with a
// first-difference term, the rounding of lam_1 D1^T D1 x in the rhs. Into n2: the differences
// of z and of its correction e (each s_k off by at most gamma_2 (|z_k| + 2|z_{k+1}| +
// |z_{k+2}|), each u_k by u |z_{k+1} - z_k|), which enter as lam D2^T and lam_1 D1^T of them;
// and the roundings of w x, w z and w e and their difference, at most gamma_3 w_i (|x_i| +
// |z_i|) + gamma_2 w_i |e_i|, which enter as diag(w)^(1/2) times at most sqrt(w_i) (...), of
// 2-norm sqrt(sum w) (...) at most.
AccuracyCheck gather(double correction, double r2_norm, double local, double zmax, double emax, double xsize,
                     int64_t n, double lam, double lam_1, double weight_root) noexcept {
  if (!(correction >= 0.0 && r2_norm >= 0.0)) return AccuracyCheck{-1.0, 0.0, 0.0};
  const double root_n = std::sqrt(static_cast<double>(n));
  const double size = zmax + emax;
  AccuracyCheck check;
  check.correction = correction;
  check.n1 = kBoundSlack * (r2_norm + root_n * (local + 8.0 * kGamma4 * lam_1 * xsize));
  check.n2 = kBoundSlack * (root_n * (std::sqrt(lam) * (4.0 * kGamma2 * size) + std::sqrt(lam_1) * (2.0 * kU * size)) +
                            weight_root * (kGamma3 * (xsize + zmax) + kGamma2 * emax));
  if (!(check.n1 <= DBL_MAX && check.n2 <= DBL_MAX)) return AccuracyCheck{-1.0, 0.0, 0.0};
  return check;
}

// Rows of the stacked problem, six values each: entries at the band columns j, j + 1 and
// j + 2 of the row's frame, its coefficients on the line terms 1 and t, its right-hand side.
constexpr int kWidth = 6;
constexpr int kLine = 3;  // first line coefficient
constexpr int kRhs = 5;

// A Givens rotation taking (a, b), b != 0, to (r, 0), scaled so that nothing overflows.
void givens(double a, double b, double* c, double* s, double* r) noexcept {
  if (std::fabs(a) >= std::fabs(b)) {
    const double t = b / a;
    const double u = std::sqrt(1.0 + t * t);
    *c = 1.0 / u;
    *s = *c * t;
    *r = a * u;
  } else {
    const double t = a / b;
    const double u = std::sqrt(1.0 + t * t);
    *s = 1.0 / u;
    *c = *s * t;
    *r = b * u;
  }
}

// Rotates the pair so that r[k] becomes 0; entries before k are 0 in both.
void rotate(double* p, double* r, int k) noexcept {
  if (r[k] == 0.0) return;
  double c = 0.0, s = 0.0, rr = 0.0;
  givens(p[k], r[k], &c, &s, &rr);
  p[k] = rr;
  r[k] = 0.0;
  for (int i = k + 1; i < kWidth; ++i) {
    const double pi = p[i];
    const double ri = r[i];
    p[i] = c * pi + s * ri;
    r[i] = c * ri - s * pi;
  }
}

void copy_row(const double* from, double* to) noexcept {
  for (int i = 0; i < kWidth; ++i) to[i] = from[i];
}

// Moves a row without an entry at its frame's first column into the next column's frame.
void shift_row(double* r) noexcept {
  r[0] = r[1];
  r[1] = r[2];
  r[2] = 0.0;
}

void scale_into(const double* v, int64_t n, double factor, double* out) noexcept {
  for (int64_t i = 0; i < n; ++i) out[i] = v[i] * factor;
}

// The right-hand sides of the stable solve's rows, each over the row's own factor (sqrt(w_i),
// sqrt(lam), sqrt(lam_1)). For the row x: x on the weight rows, 0 on the penalty rows, D1 x on
// the first differences.
struct RowRhs {
  const double* x;
  double weight(int64_t i) const noexcept { return x[i]; }
  double second(int64_t) const noexcept { return 0.0; }
  double first(int64_t j) const noexcept { return x[j + 1] - x[j]; }
};
// For the correction z* - base of an answer base: those of base's residual.
struct CorrectionRhs {
  const double* x;
  const double* base;
  double weight(int64_t i) const noexcept { return x[i] - base[i]; }
  double second(int64_t j) const noexcept { return -((base[j + 2] - base[j + 1]) - (base[j + 1] - base[j])); }
  double first(int64_t j) const noexcept { return (x[j + 1] - x[j]) - (base[j + 1] - base[j]); }
};
// For A y = lam D2^T rho: rho on the penalty rows, 0 elsewhere.
struct SecondDifferenceRhs {
  const double* rho;
  double weight(int64_t) const noexcept { return 0.0; }
  double second(int64_t j) const noexcept { return rho[j]; }
  double first(int64_t) const noexcept { return 0.0; }
};

}  // namespace

void scale_by_power(const double* v, int64_t n, int k, double* out) noexcept {
  if (k > DBL_MAX_EXP - 1) {
    const double first = std::ldexp(1.0, k - (DBL_MAX_EXP - 1));
    for (int64_t i = 0; i < n; ++i) out[i] = v[i] * first;
    v = out;
    k = DBL_MAX_EXP - 1;
  }
  const double factor = std::ldexp(1.0, k);
  for (int64_t i = 0; i < n; ++i) out[i] = v[i] * factor;
}

double PenalisedSolver::constant_weight_error_factor(double lam_over_weight) noexcept {
  return 128.0 * kEps * (1.0 + 6.0 * lam_over_weight);
}

PenalisedSolver::PenalisedSolver(const PenalisedSystem& system, double* scratch) noexcept
    : sys_(system),
      main_(scratch),
      d_(scratch + system.n),
      lower_(scratch + 2 * system.n),
      rows_(scratch + 4 * system.n),
      line_(scratch + 10 * system.n),
      banded_(scratch + 11 * system.n),
      corr_(scratch + 12 * system.n),
      base_(scratch + 13 * system.n),
      rho_(scratch + 14 * system.n),
      xs_(scratch + 15 * system.n),
      bs_(scratch + 16 * system.n),
      isa_(simd::native_isa()) {}

void PenalisedSolver::set_row(const double* x) noexcept {
  x_ = x;
  scale_ = max_abs(x, sys_.n);
  exponent_ = 0;
  if (scale_ > 0.0) std::frexp(scale_, &exponent_);  // max|x| 2^-exponent_ in [0.5, 1)
}

qmx_status_t PenalisedSolver::solve(const double* w, const double* rhs, double* z) noexcept {
  factor(w);
  return solve_factored(rhs, z);
}

qmx_status_t PenalisedSolver::factor(const double* w) noexcept {
  const int64_t n = sys_.n;
  w_ = w;
  double low = INFINITY;
  double high = 0.0;
  double positive = INFINITY;
  double sum = 0.0;
  double top = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    main_[i] = w[i] + sys_.penalty_main[i];
    top = larger(top, main_[i]);
    low = w[i] < low ? w[i] : low;
    high = w[i] > high ? w[i] : high;
    positive = w[i] > 0.0 && w[i] < positive ? w[i] : positive;
    sum += w[i];
  }
  weight_min_ = low;
  weight_max_ = high;
  weight_positive_min_ = positive;
  weight_root_ = kBoundSlack * std::sqrt(sum);
  gap_bound_ = -1.0;
  // How far the formed bands are from the exact ones, in a row's sum of magnitudes: the
  // penalty's entries are lam (times 1, 4, 5, 6, -2 or -4) and lam_1 multiples, each summed
  // once with w_i.
  const double lam = sys_.lam;
  const double lam_1 = sys_.lam_1;
  formed_ = kGamma3 * (high + 6.0 * lam + 2.0 * lam_1) + 2.0 * gamma_rounding(1) * (4.0 * lam + lam_1);
  factored_ = qmx_banded5_factor_into(lower_, d_, main_, sys_.penalty_off1, sys_.penalty_off2, n);
  main_max_ = top;
  pivots_checked_ = false;
  return factored_;
}

// A row whose size is within 2^64 of 1, with lam, lam_1 and the weights below 2^900, is
// solved as it is: every value then stays far from overflow and from the subnormals, so its
// answers and their checks are those of the row scaled to [0.5, 1), times the power of two.
// Other rows are scaled.
bool PenalisedSolver::direct() const noexcept {
  constexpr double kLarge = 0x1p900;
  return exponent_ >= -64 && exponent_ <= 64 && sys_.lam <= kLarge && sys_.lam_1 <= kLarge && weight_max_ <= kLarge;
}

qmx_status_t PenalisedSolver::solve_factored(const double* rhs, double* z) noexcept {
  const int64_t n = sys_.n;
  if (scale_ < 0.0) {  // NaN or Inf in the row: nothing to be accurate about
    kept_banded_ = true;
    if (factored_ == QMX_STATUS_OK) qmx_banded5_solve_into(lower_, d_, n, rhs, z);
    return factored_;
  }
  if (direct()) {
    if (factored_ == QMX_STATUS_OK) qmx_banded5_solve_into(lower_, d_, n, rhs, z);
    return settle(rhs, z, scale_, 1.0);
  }
  scale_into(rhs, n, std::ldexp(1.0, -exponent_), bs_);
  if (factored_ == QMX_STATUS_OK) qmx_banded5_solve_into(lower_, d_, n, bs_, z);
  const qmx_status_t status = settle(bs_, z, std::ldexp(scale_, -exponent_), std::ldexp(1.0, -exponent_));
  if (status == QMX_STATUS_OK) scale_by_power(z, n, exponent_, z);
  return status;
}

qmx_status_t PenalisedSolver::finish(const double* rhs, double* z) noexcept {
  const int64_t n = sys_.n;
  kept_banded_ = true;
  if (scale_ < 0.0) return factored_;
  if (direct()) return settle(rhs, z, scale_, 1.0);
  // The caller's answer came from the unscaled rhs, whose substitution can overflow or pass
  // through the subnormals where the scaled one does not: it is taken again from the scaled
  // rhs, as solve_factored takes it, so that the answer is the scaled row's whatever its size.
  scale_into(rhs, n, std::ldexp(1.0, -exponent_), bs_);
  if (factored_ == QMX_STATUS_OK) qmx_banded5_solve_into(lower_, d_, n, bs_, z);
  const qmx_status_t status = settle(bs_, z, std::ldexp(scale_, -exponent_), std::ldexp(1.0, -exponent_));
  if (status == QMX_STATUS_OK) scale_by_power(z, n, exponent_, z);
  return status;
}

// |r2| for the correction e that the banded solve gave for r, without taking r2: that solve is
// exact for L D L^T + Delta, |Delta| <= gamma_5 |L||D||L^T|, the factors exact for the formed
// bands up to gamma_3 |L||D||L^T|, and those bands within formed_ of A, row by row; so
// |r - A e| <= gamma_8 |L||D||L^T||e| + formed_ max|e| (gamma_10 here for margin). With
// positive pivots, (|L||D||L^T|)_ij is at most sqrt(a_ii a_jj) / (1 - gamma_3) (the rows of
// D^(1/2) L^T have squared norms a_ii up to that rounding), so a row of it sums to at most
// 5 max a_ii / (1 - gamma_3).
double PenalisedSolver::bound_correction_residual(double emax) noexcept {
  if (!pivots_checked_) {  // once per factorisation: +inf unless every pivot is positive
    pivots_checked_ = true;
    for (int64_t i = 0; i < sys_.n; ++i) {
      if (!(d_[i] > 0.0)) main_max_ = INFINITY;
    }
  }
  if (!(main_max_ <= DBL_MAX)) return INFINITY;
  const double rows = 5.0 * main_max_ / (1.0 - kGamma3);
  return kBoundSlack * ((gamma_rounding(10) * rows + formed_) * emax);
}

AccuracyCheck PenalisedSolver::measure(const double* b, const double* z, double* e, double size) const noexcept {
  const int64_t n = sys_.n;
  if (factored_ != QMX_STATUS_OK) return AccuracyCheck{-1.0, 0.0, 0.0};
  double* r = rows_;
  double* r2 = rows_ + 2 * n;
  Maxima<double> first, second;
  residual_row(z, b, w_, n, sys_.lam, sys_.lam_1, r, &first, isa_);
  // The correction, as refinement would take it, and its residual.
  qmx_banded5_solve_into(lower_, d_, n, r, e);
  residual_row(e, r, w_, n, sys_.lam, sys_.lam_1, r2, &second, isa_);
  const double local =
      local_rounding(first, sys_.lam, sys_.lam_1, true) + local_rounding(second, sys_.lam, sys_.lam_1, false);
  return gather(max_abs(e, n), norm_from_squares(second.r_squares, n), local, first.z, second.z, size, n, sys_.lam,
                sys_.lam_1,
                weight_root_);
}

bool PenalisedSolver::stands(const double* b, const double* z, double* e, double size, double tolerance,
                             AccuracyCheck* check) noexcept {
  const int64_t n = sys_.n;
  *check = AccuracyCheck{-1.0, 0.0, 0.0};
  if (factored_ != QMX_STATUS_OK) return false;
  double* r = rows_;
  Maxima<double> first;
  residual_row(z, b, w_, n, sys_.lam, sys_.lam_1, r, &first, isa_);
  const double local = local_rounding(first, sys_.lam, sys_.lam_1, true);
  const double rmax = first.r <= DBL_MAX ? first.r : -1.0;  // NaN or Inf: -1
  if (rmax < 0.0) return false;
  // The cheapest evidence first: the correction 0, whose residual is r itself.
  *check = gather(0.0, norm_from_squares(first.r_squares, n), local, first.z, 0.0, size, n, sys_.lam, sys_.lam_1,
                  weight_root_);
  if (shows(*check, tolerance, false)) return true;
  // Then the correction e solved from r, its residual bounded from the factors, and at
  // last taken.
  qmx_banded5_solve_into(lower_, d_, n, r, e);
  const double emax = max_abs(e, n);
  if (emax < 0.0) {
    *check = AccuracyCheck{-1.0, 0.0, 0.0};
    return false;
  }
  const double root_n = std::sqrt(static_cast<double>(n));
  *check = gather(emax, root_n * bound_correction_residual(emax), local, first.z, emax, size, n, sys_.lam,
                  sys_.lam_1, weight_root_);
  if (shows(*check, tolerance, false)) return true;
  double* r2 = rows_ + 2 * n;
  Maxima<double> second;
  residual_row(e, r, w_, n, sys_.lam, sys_.lam_1, r2, &second, isa_);
  const double local2 = local_rounding(second, sys_.lam, sys_.lam_1, false);
  *check = gather(emax, norm_from_squares(second.r_squares, n), local + local2, first.z, emax, size, n, sys_.lam,
                  sys_.lam_1, weight_root_);
  return shows(*check, tolerance, true);
}

bool PenalisedSolver::shows(const AccuracyCheck& check, double tolerance, bool certify) noexcept {
  if (check.correction < 0.0) return false;
  // A >= diag(w): the smallest weight is a smallest eigenvalue needing no proof.
  if (weight_min_ > 0.0 && check.bound(weight_min_) <= tolerance) return true;
  // Weights with zeros or tiny ones among them: the points of larger weight, with the
  // penalty across the gaps between them, still bound it from below.
  const double gap = gap_bound();
  if (gap > 0.0 && check.bound(gap) <= tolerance) return true;
  // Otherwise, for the last of a row's checks, the eigenvalue the bound needs is certified,
  // afresh for each check so that no answer depends on the rows solved before it.
  if (!certify) return false;
  const double needed = check.lambda_needed(tolerance);
  if (!(needed <= DBL_MAX) || needed <= weight_min_ || needed <= gap_bound_) return false;
  return certify_smallest_eigenvalue(main_, sys_.penalty_off1, sys_.penalty_off2, sys_.n, formed_, needed,
                                     rows_ + 3 * sys_.n) &&
         check.bound(needed) <= tolerance;
}

qmx_status_t PenalisedSolver::settle(const double* b, double* z, double size, double x_factor) noexcept {
  const int64_t n = sys_.n;
  kept_banded_ = true;
  const double tolerance = kTolerance * size;
  // A zero row: the exact answer is 0, which either solve of a nonsingular system gives
  // exactly from its zero right-hand sides.
  if (size == 0.0) {
    if (factored_ == QMX_STATUS_OK && max_abs(z, n) == 0.0) return QMX_STATUS_OK;
    kept_banded_ = false;
    scale_into(x_, n, x_factor, xs_);
    if (stable_solve(w_, RowRhs{xs_}, line_) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
    for (int64_t i = 0; i < n; ++i) z[i] = line_[i];
    return QMX_STATUS_OK;
  }
  if (factored_ == QMX_STATUS_OK) {
    // Constant weights have their proven bound.
    if (sys_.lam_1 == 0.0 && weight_min_ == weight_max_ && weight_min_ > 0.0) {
      const double zmax = max_abs(z, n);
      if (zmax >= 0.0 && constant_weight_error_factor(sys_.lam / weight_min_) * zmax <= tolerance) {
        return QMX_STATUS_OK;
      }
    }
    double* e = rows_ + n;
    AccuracyCheck check;
    if (stands(b, z, e, size, tolerance, &check)) return QMX_STATUS_OK;
    // Refined while the corrections are finite; the banded answer still stands if it is
    // within tolerance of a refined one shown accurate.
    double* banded = banded_;
    for (int64_t i = 0; i < n; ++i) banded[i] = z[i];
    for (int round = 0; round < kBandedRefinements && check.correction >= 0.0; ++round) {
      for (int64_t i = 0; i < n; ++i) z[i] = z[i] + e[i];
      check = measure(b, z, e, size);
      if (shows(check.through(max_abs_difference(banded, z, n)), tolerance, true)) {
        for (int64_t i = 0; i < n; ++i) z[i] = banded[i];
        return QMX_STATUS_OK;
      }
      if (shows(check, tolerance, true)) return QMX_STATUS_OK;
    }
  }
  kept_banded_ = false;
  scale_into(x_, n, x_factor, xs_);
  if (settle_stable(z, tolerance) == QMX_STATUS_OK) return QMX_STATUS_OK;
  // Last, the banded answer where the integrated check shows what the first could not.
  if (factored_ == QMX_STATUS_OK && max_abs(banded_, n) >= 0.0) {
    const double second = second_difference_bound(w_, n, sys_.lam, sys_.lam_1, eigenvalue_shown());
    if (integrated_shows(banded_, second, tolerance)) {
      kept_banded_ = true;
      for (int64_t i = 0; i < n; ++i) z[i] = banded_[i];
      return QMX_STATUS_OK;
    }
  }
  return QMX_STATUS_NUMERICAL_FAILURE;
}

double PenalisedSolver::gap_bound() noexcept {
  if (gap_bound_ < 0.0) {
    gap_bound_ = 0.0;
    // The points of at least half the largest weight, then all the weighted points unless
    // their smallest weight cannot give more (the bound is at most omega / 2).
    const double thresholds[] = {0.5 * weight_max_, weight_positive_min_};
    for (const double omega : thresholds) {
      if (omega <= weight_min_ || !(omega <= DBL_MAX) || 0.5 * omega <= gap_bound_) continue;
      gap_bound_ = larger(gap_bound_, smallest_eigenvalue_from_gaps(w_, sys_.n, sys_.lam, omega));
    }
  }
  return gap_bound_;
}

double PenalisedSolver::eigenvalue_shown() noexcept { return larger(weight_min_, gap_bound()); }

bool PenalisedSolver::integrated_shows(const double* z, double second_bound, double tolerance) noexcept {
  return integrated_bound(w_, xs_, z, nullptr, sys_.n, sys_.lam, sys_.lam_1, second_bound, rows_) <= tolerance;
}

// The stable solve's rounding leaves its answers accurate wherever the penalties are not far
// stiffer than the weights; where they are, it can lose what only the weights determine
// (the line's level and slope) or leave a residual that only another solve measures. Each
// answer leaves only as the integrated check shows it: as solved, else through a correction
// e summed up over a few rounds, the first a stable solve of its residual as the rows give
// it, the others from the integrated residual of answer plus correction (the line its
// moments give, plus a stable solve of the second-difference rest, whose small and accurate
// right-hand sides keep it accurate). The correction is never rounded into the answer: with
// heavy weights the residual of any vector of doubles near the answer is as large as the
// weights times its rounding. The bound of answer plus correction, with |e|, shows the
// answer; without, their sum rounded once. The same again with the answer's line fitted to
// the weights' moments.
qmx_status_t PenalisedSolver::settle_stable(double* z, double tolerance) noexcept {
  const int64_t n = sys_.n;
  if (stable_solve(w_, RowRhs{xs_}, line_) != QMX_STATUS_OK) return QMX_STATUS_NUMERICAL_FAILURE;
  const double second = second_difference_bound(w_, n, sys_.lam, sys_.lam_1, eigenvalue_shown());
  const double lam = sys_.lam;
  const double lam_1 = sys_.lam_1;
  double* e = corr_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1 && !fit_line_moments(w_, xs_, line_, n, lam, lam_1, rows_)) break;
    if (integrated_bound(w_, xs_, line_, nullptr, n, lam, lam_1, second, rows_) <= tolerance) {
      for (int64_t i = 0; i < n; ++i) z[i] = line_[i];
      return QMX_STATUS_OK;
    }
    for (int round = 0; round < kStableCorrections; ++round) {
      if (round == 0) {
        if (stable_solve(w_, CorrectionRhs{xs_, line_}, e) != QMX_STATUS_OK) break;
      } else {
        const IntegratedResidual r = integrated_residual(w_, xs_, line_, e, n, lam, lam_1, rows_);
        if (r.v2 == nullptr) break;
        for (int64_t j = 0; j + 2 < n; ++j) rho_[j] = r.v2[j] / lam;
        const double alpha = r.alpha;
        const double beta = r.beta;
        if (stable_solve(w_, SecondDifferenceRhs{rho_}, base_) != QMX_STATUS_OK) break;
        for (int64_t i = 0; i < n; ++i) {
          e[i] = e[i] + (base_[i] + (alpha + beta * static_cast<double>(2 * i - (n - 1))));
        }
      }
      relax_weighted_points(w_, xs_, line_, e, n, lam, lam_1, sys_.penalty_main, rho_);
      const double emax = max_abs(e, n);
      const double bound = integrated_bound(w_, xs_, line_, e, n, lam, lam_1, second, rows_);
      if (!(emax >= 0.0 && bound <= DBL_MAX)) continue;
      if (kBoundSlack * (emax + bound) <= tolerance) {
        for (int64_t i = 0; i < n; ++i) z[i] = line_[i];
        return QMX_STATUS_OK;
      }
      // The sum rounded once is within u |z_i| of the exact sum.
      double rounding = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        base_[i] = line_[i] + e[i];
        rounding = larger(rounding, kU * std::fabs(base_[i]));
      }
      if (kBoundSlack * (bound + rounding) <= tolerance) {
        for (int64_t i = 0; i < n; ++i) z[i] = base_[i];
        return QMX_STATUS_OK;
      }
    }
  }
  return QMX_STATUS_NUMERICAL_FAILURE;
}

bool PenalisedSolver::accurate(const double* rhs, const double* z) noexcept {
  const int64_t n = sys_.n;
  if (scale_ < 0.0 || factored_ != QMX_STATUS_OK) return false;
  const double down = std::ldexp(1.0, -exponent_);
  scale_into(rhs, n, down, bs_);
  scale_into(z, n, down, line_);
  const double size = std::ldexp(scale_, -exponent_);
  AccuracyCheck check;
  return stands(bs_, line_, rows_ + n, size, kTolerance * size, &check);
}

// settle's first check with the correction's residual taken, lane by lane on the columns:
// every value below is the one its loops compute for that column alone, and a column is
// kept only where settle solves it as it is (direct) and the smallest weight shows it.
void PenalisedSolver::measure_columns(const double* x, const double* rhs, const double* z, int64_t width,
                                      double* work, bool* kept, simd::Isa isa) const noexcept {
  const int64_t n = sys_.n;
  for (int64_t j = 0; j < width; ++j) kept[j] = false;
  if (factored_ != QMX_STATUS_OK || width <= 0 || !(weight_min_ > 0.0)) return;
  constexpr double kLarge = 0x1p900;
  if (!(sys_.lam <= kLarge && sys_.lam_1 <= kLarge && weight_max_ <= kLarge)) return;
  double* scale = work;
  double* correction = scale + width;
  double* r2max = correction + width;
  double* maxima = r2max + width;  // two Maxima of width-long arrays
  const auto arrays = [width](double* at) {
    return Maxima<double*>{at,           at + width,     at + 2 * width, at + 3 * width, at + 4 * width,
                           at + 5 * width, at + 6 * width, at + 7 * width, nullptr};
  };
  const Maxima<double*> first = arrays(maxima);
  const Maxima<double*> second = arrays(maxima + 8 * width);
  double* r = maxima + 16 * width;  // n x width
  double* e = r + n * width;        // n x width
  column_max_abs(x, n, width, scale, isa);
  const auto residual = isa == simd::Isa::kAvx2 ? residual_columns_avx2 : residual_columns_baseline;
  residual(z, rhs, w_, n, width, sys_.lam, sys_.lam_1, r, first);
  // The corrections, each column as settle solves it.
  for (int64_t k = 0; k < n * width; ++k) e[k] = r[k];
  qmx_banded5_solve_columns_in_place(lower_, d_, n, e, width, isa);
  column_max_abs(e, n, width, correction, isa);
  // The correction's residual r - A e, in place of r (each row is read before it is written).
  residual(e, r, w_, n, width, sys_.lam, sys_.lam_1, r, second);
  column_max_abs(r, n, width, r2max, isa);
  const auto at = [](const Maxima<double*>& m, int64_t j) {
    return Maxima<double>{m.z[j], m.s[j], m.u[j], m.second[j], m.first_diff[j], m.fitted[j], m.r[j], m.b[j], 0.0};
  };
  for (int64_t j = 0; j < width; ++j) {
    int exponent = 0;
    if (!(scale[j] > 0.0)) continue;  // NaN or Inf (-1), or a zero column
    std::frexp(scale[j], &exponent);
    if (exponent < -64 || exponent > 64) continue;
    const double local = local_rounding(at(first, j), sys_.lam, sys_.lam_1, true) +
                         local_rounding(at(second, j), sys_.lam, sys_.lam_1, false);
    const double r2_norm = r2max[j] < 0.0 ? -1.0 : std::sqrt(static_cast<double>(n)) * r2max[j];
    const AccuracyCheck check = gather(correction[j], r2_norm, local, first.z[j], correction[j], scale[j], n,
                                       sys_.lam, sys_.lam_1, weight_root_);
    kept[j] = check.bound(weight_min_) <= kTolerance * scale[j];
  }
}

// z = v + c0 + c1 t with t running from -1 to 1 and v_{n-2} = v_{n-1} = 0. Then D2 z = D2 v,
// and the stacked rows (sqrt(lam) D2 ; sqrt(w) I ; sqrt(lam_1) D1) over (v, c0, c1) are
// reduced by Givens rotations in the order of their first column: at column j the penalty
// row j takes in the weight row j, the first-difference row j and the carried remainders
// of earlier columns; what remains is carried to column j + 1 (at most two rows, kept
// triangular), and a remainder with no band entry left goes into the 2 x 2 line triangle.
// The penalty rows are exact multiples of (1, -2, 1), so a huge lam cannot blur the line.
template <class Rhs>
qmx_status_t PenalisedSolver::stable_solve(const double* w, const Rhs& rhs, double* z) noexcept {
  const int64_t n = sys_.n;
  const int64_t m = n - 2;
  const double span = static_cast<double>(n - 1);
  const auto t = [n, span](int64_t i) { return static_cast<double>(2 * i - (n - 1)) / span; };
  const double root_lam = std::sqrt(sys_.lam);
  const double root_lam_1 = sys_.lam_1 > 0.0 ? std::sqrt(sys_.lam_1) : 0.0;

  double line0[kWidth] = {};  // the line triangle: (c0, c1 | q) and (c1 | q)
  double line1[kWidth] = {};
  const auto into_line = [&](double* r) {
    rotate(line0, r, kLine);
    rotate(line1, r, kLine + 1);
  };
  double a[kWidth] = {};  // carried row leading at column j
  double b[kWidth] = {};  // carried row leading at column j + 1 (frame j + 1 after a step)
  bool has_a = false;
  bool has_b = false;
  // Takes r into an empty carried row (true), or rotates r's entry k into the carried row.
  const auto carry = [](double* held, bool& has, double* r, int k) {
    if (!has) {
      copy_row(r, held);
      has = true;
      return true;
    }
    rotate(held, r, k);
    return false;
  };
  // Files a remainder in the frame of the next column: into the carried triangle, or the line.
  const auto settle_row = [&](double* r) {
    if (r[0] != 0.0 && carry(a, has_a, r, 0)) return;
    if (r[1] != 0.0 && carry(b, has_b, r, 1)) return;
    into_line(r);
  };
  for (int64_t j = 0; j < m; ++j) {
    double* cur = rows_ + kWidth * j;
    cur[0] = root_lam;
    cur[1] = j + 1 < m ? -2.0 * root_lam : 0.0;
    cur[2] = j + 2 < m ? root_lam : 0.0;
    cur[3] = cur[4] = 0.0;
    cur[5] = root_lam * rhs.second(j);
    double in[3][kWidth];
    int k = 0;
    if (has_a) copy_row(a, in[k++]);
    if (w[j] > 0.0) {
      const double r = std::sqrt(w[j]);
      double* row = in[k++];
      row[0] = r;
      row[1] = row[2] = 0.0;
      row[3] = r;
      row[4] = r * t(j);
      row[5] = r * rhs.weight(j);
    }
    if (root_lam_1 > 0.0) {
      double* row = in[k++];
      row[0] = -root_lam_1;
      row[1] = j + 1 < m ? root_lam_1 : 0.0;
      row[2] = 0.0;
      row[3] = 0.0;
      row[4] = root_lam_1 * (t(j + 1) - t(j));
      row[5] = root_lam_1 * rhs.first(j);
    }
    for (int i = 0; i < k; ++i) rotate(cur, in[i], 0);
    // What is left has no entry at column j.
    has_a = false;
    double old_b[kWidth];
    const bool had_b = has_b;
    copy_row(b, old_b);
    has_b = false;
    for (int i = 0; i < k; ++i) {
      shift_row(in[i]);
      settle_row(in[i]);
    }
    if (had_b) {
      shift_row(old_b);
      settle_row(old_b);
    }
  }
  // Past the last band column only line coefficients remain.
  if (has_a) into_line(a);
  if (has_b) into_line(b);
  for (int64_t i = m; i < n; ++i) {
    if (!(w[i] > 0.0)) continue;
    const double r = std::sqrt(w[i]);
    double row[kWidth] = {0.0, 0.0, 0.0, r, r * t(i), r * rhs.weight(i)};
    into_line(row);
  }
  if (root_lam_1 > 0.0) {
    double row[kWidth] = {0.0, 0.0, 0.0, 0.0, root_lam_1 * (t(m + 1) - t(m)), root_lam_1 * rhs.first(m)};
    into_line(row);
  }

  // The line is undetermined when its triangle is singular to working precision: no level
  // at all (no weighted point), or a slope within rounding of what the level's row says, as
  // with fewer than two weighted points (a first-difference term fixes the slope but not the
  // level). Only weight rows hold the level's column, so nothing lam- or lam_1-sized blurs it.
  const double a00 = line0[kLine];
  const double a01 = line0[kLine + 1];
  const double a11 = line1[kLine + 1];
  const double rounding = static_cast<double>(n) * kEps;
  if (!(std::fabs(a00) > 0.0) || !(std::fabs(a11) > rounding * (std::fabs(a00) + std::fabs(a01)))) {
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  const double c1 = line1[kRhs] / a11;
  const double c0 = (line0[kRhs] - a01 * c1) / a00;
  z[m] = c0 + c1 * t(m);
  z[m + 1] = c0 + c1 * t(m + 1);
  double v1 = 0.0;  // v_{j+1}
  double v2 = 0.0;  // v_{j+2}
  for (int64_t j = m - 1; j >= 0; --j) {
    const double* r = rows_ + kWidth * j;
    const double v = ((((r[kRhs] - r[1] * v1) - r[2] * v2) - r[3] * c0) - r[4] * c1) / r[0];
    z[j] = v + (c0 + c1 * t(j));
    v2 = v1;
    v1 = v;
  }
  return max_abs(z, n) < 0.0 ? QMX_STATUS_NUMERICAL_FAILURE : QMX_STATUS_OK;
}

}  // namespace qmx::numerics

