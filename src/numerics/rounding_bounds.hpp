// Rounding-error arithmetic for proven accuracy bounds: the unit roundoff and gamma_k of
// rounding analyses, the slack that covers a bound's own roundings, error numbers of
// extended range (Wide) and double-double numbers with a proven error per operation. Every
// claim holds for IEEE binary64 with round to nearest even and gradual underflow, as long
// as nothing overflows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "numerics/data_unit.hpp"

namespace qmx::numerics {

// The unit roundoff u: one operation, or the rounding of a value to a double, is within
// u |exact| of the exact result in the normal range, and within kSmallestSubnormal / 2
// absolutely below it (a sum or difference that lands below it is exact).
inline constexpr double kUnitRoundoff = 0x1p-53;
// The spacing of the doubles below the normal range.
inline constexpr double kSmallestSubnormal = 0x1p-1074;

// gamma_k = k u / (1 - k u) (k u < 1): k roundings without underflow multiply a value by a
// factor within gamma_k of 1. As computed, within one rounding (u gamma_k) of that; the
// slack of the bound that uses it covers the difference.
constexpr double gamma_rounding(int k) noexcept { return k * kUnitRoundoff / (1.0 - k * kUnitRoundoff); }

// A bound made of sums and products of non-negative doubles in the normal range loses at most
// a factor (1 - u) to each rounding. Through up to 8000 roundings, multiplying it by this
// factor (one more rounding) gives at least the exact bound: (1 + 2^-40) (1 - u)^8001 > 1.
inline constexpr double kBoundSlack = 1.0 + 0x1p-40;

// ---------------------------------------------------------------------------------------
// Wide: a non-negative error bound m 2^e (m in [0.5, 1), or m = 0; e an integral double, or
// +inf) for bounds that leave the double range: errors far below the smallest double that
// later steps multiply up again, or far above the largest. Every operation rounds upward:
// its result is at least the exact result of its arguments and within a relative 2^-48 of
// it (the exponent is exact while |e| stays below 2^53).
struct Wide {
  double m = 0.0;
  double e = 0.0;
};

// Covers the two roundings of m a * m b, and the one of a sum of mantissas.
inline constexpr double kWideUp = 1.0 + 0x1p-50;

// x (>= 0) exactly; +inf becomes the infinite exponent.
inline Wide wide(double x) noexcept {
  if (x == 0.0) return {};
  if (std::isinf(x)) return {0.5, std::numeric_limits<double>::infinity()};
  int e = 0;
  const double m = std::frexp(x, &e);
  return {m, static_cast<double>(e)};
}

// m in (0, 4) brought into [0.5, 1): power-of-two scalings are exact.
inline Wide wide_normalized(double m, double e) noexcept {
  while (m >= 1.0) {
    m *= 0.5;
    e += 1.0;
  }
  while (m < 0.5) {
    m *= 2.0;
    e -= 1.0;
  }
  return {m, e};
}

inline Wide wide_mul(Wide a, Wide b) noexcept {
  if (a.m == 0.0 || b.m == 0.0) return {};
  return wide_normalized(a.m * b.m * kWideUp, a.e + b.e);
}

inline Wide wide_add(Wide a, Wide b) noexcept {
  if (a.m == 0.0) return b;
  if (b.m == 0.0) return a;
  if (a.e < b.e) std::swap(a, b);
  const double d = a.e - b.e;
  // Beyond 60 binades (or with an infinite exponent) b is below the rounding-up margin of a.
  const double m = d <= 60.0 ? a.m + std::ldexp(b.m, -static_cast<int>(d)) : a.m;
  return wide_normalized(m * kWideUp, a.e);
}

// A double at least a: +inf beyond the double range, the smallest subnormal below it.
inline double wide_up(Wide a) noexcept {
  if (a.m == 0.0) return 0.0;
  if (a.e > 1024.0) return std::numeric_limits<double>::infinity();
  if (a.e < -1100.0) return kSmallestSubnormal;
  return std::ldexp(a.m, static_cast<int>(a.e)) + kSmallestSubnormal;
}

// ---------------------------------------------------------------------------------------
// Double-double numbers hi + lo (|lo| at most half an ulp of hi) and the double-word
// algorithms of Joldes, Muller and Popescu (2017), whose relative errors without underflow
// are proven: 3u^2 + 13u^3 for a sum (AccurateDWPlusDW), 2u^2 for a product by a double
// (DWTimesFP3), 5u^2 for a product (DWTimesDW3; later shown 4u^2). With gradual underflow
// the exact transformations below stay exact but for the fused product's remainder, and each
// of the at most four products and fused products of an operation adds at most 2^-1075.
struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

// s + t = a + b exactly when |a| >= |b| or a = 0.
inline DoubleDouble fast_two_sum(double a, double b) noexcept {
  const double s = a + b;
  return {s, b - (s - a)};
}

// s + t = a + b exactly.
inline DoubleDouble two_sum(double a, double b) noexcept {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// p + t = a b exactly while a b is 0 or at least 2^-969 in magnitude; else within 2^-1075.
inline DoubleDouble two_prod(double a, double b) noexcept {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

inline DoubleDouble operator+(DoubleDouble x, DoubleDouble y) noexcept {
  const DoubleDouble s = two_sum(x.hi, y.hi);
  const DoubleDouble t = two_sum(x.lo, y.lo);
  const DoubleDouble v = fast_two_sum(s.hi, s.lo + t.hi);
  return fast_two_sum(v.hi, t.lo + v.lo);
}

inline DoubleDouble operator-(DoubleDouble x) noexcept { return {-x.hi, -x.lo}; }  // exact

inline DoubleDouble operator*(DoubleDouble x, double y) noexcept {
  const DoubleDouble c = two_prod(x.hi, y);
  return fast_two_sum(c.hi, std::fma(x.lo, y, c.lo));
}

inline DoubleDouble operator*(double y, DoubleDouble x) noexcept { return x * y; }

inline DoubleDouble operator*(DoubleDouble x, DoubleDouble y) noexcept {
  const DoubleDouble c = two_prod(x.hi, y.hi);
  const double t = std::fma(x.hi, y.lo, x.lo * y.lo);
  return fast_two_sum(c.hi, c.lo + std::fma(x.lo, y.hi, t));
}

// x / y (y not 0): DWDivDW2 of the same authors, relative error below 15u^2 + 56u^3. The
// product y t_h is their DWTimesFP1.
inline DoubleDouble divide(DoubleDouble x, DoubleDouble y) noexcept {
  const double th = x.hi / y.hi;
  const DoubleDouble c = two_prod(y.hi, th);
  const DoubleDouble r = fast_two_sum(c.hi, y.lo * th);
  const DoubleDouble t = fast_two_sum(r.hi, r.lo + c.lo);
  const double delta = (x.hi - t.hi) + (x.lo - t.lo);
  return fast_two_sum(th, delta / y.hi);
}

// sqrt(x) of x >= 0 (0 otherwise): the leading part's root corrected by one Newton step on the
// exact remainder x - s^2, which leaves a relative error of a few u^2.
inline DoubleDouble square_root(DoubleDouble x) noexcept {
  if (!(x.hi > 0.0)) return {};
  const double s = std::sqrt(x.hi);
  const DoubleDouble square = two_prod(s, s);
  const double remainder = ((x.hi - square.hi) - square.lo) + x.lo;
  return fast_two_sum(s, remainder / (2.0 * s));
}

// sum_k a[k sa] b[k sb] over len entries, in the order of k.
inline DoubleDouble dot_dd(const DoubleDouble* a, const DoubleDouble* b, uint64_t len, uint64_t sa = 1,
                           uint64_t sb = 1) noexcept {
  DoubleDouble s{};
  for (uint64_t k = 0; k < len; ++k) s = s + a[k * sa] * b[k * sb];
  return s;
}

// |x| as a double, within a relative u of it (a bound's slack covers that).
inline double magnitude(double x) noexcept { return std::fabs(x); }
inline double magnitude(DoubleDouble x) noexcept { return std::fabs(x.hi); }
inline bool finite(double x) noexcept { return std::isfinite(x); }
inline bool finite(DoubleDouble x) noexcept { return std::isfinite(x.hi) && std::isfinite(x.lo); }

// What one operation of Real costs a bound: within kRelative |result| (carried with its
// slack), plus kUnderflow absolutely where results fall below the normal range. For the
// double-double operations all relative errors are carried as 8u^2, and their underflow
// shares (at most four of 2^-1075) as 2^-1072.
template <class Real>
struct Rounding;
template <>
struct Rounding<double> {
  static constexpr double kRelative = kUnitRoundoff;
  static constexpr double kUnderflow = kSmallestSubnormal;
};
template <>
struct Rounding<DoubleDouble> {
  static constexpr double kRelative = 0x1p-103;
  static constexpr double kUnderflow = 0x1p-1072;
};


// ---------------------------------------------------------------------------------------
// Decisions at rounding level. Once what a computed quantity measures has cancelled (a score
// X w beyond the data's rank, a cross-product X^T y of a deflated X, a pivot of a singular
// system), rounding alone is left: at most gamma_k times the size of what it was computed
// from, k counting the roundings along its longest path (the length of the sums that formed it
// and its operands, plus a few per centring, scaling or deflation step the operands went
// through). The quantity counts as vanished when its norm is within that of zero. Both sides
// have the quantity's own degree and are measured on the same data, so that data in other
// units (X 2^k, or one column in units of its own beside the rest when the columns are scaled)
// make the same decision, and a component that is small but real is kept.

// The rounding level of a quantity whose operands have size `source` (a norm, or a product of
// norms for a product of two data matrices) after `roundings` roundings on its longest path.
inline double rounding_level(double source, int64_t roundings) noexcept {
  return gamma_rounding(static_cast<int>(roundings < (int64_t{1} << 30) ? roundings : (int64_t{1} << 30))) * source;
}

// Whether a quantity of norm `norm` is within the rounding level of zero. A NaN norm is not:
// a fit meets it in its own finiteness checks.
inline bool within_rounding(double norm, double source, int64_t roundings) noexcept {
  return norm <= rounding_level(source, roundings);
}

// sqrt(a^2 + b^2) of non-negative a and b through their ratio, so that nothing leaves the
// doubles and a and b times 2^k give exactly 2^k times the result.
inline double norm_of_pair(double a, double b) noexcept {
  const double big = a > b ? a : b;
  if (!(big > 0.0)) return big;
  const double r = (a > b ? b : a) / big;
  return big * std::sqrt(1.0 + r * r);
}

// ---------------------------------------------------------------------------------------
// What centring leaves. A column's mean, the sum of its `rows` values in order times 1/rows,
// is within gamma_{rows+1} mean|x| of the exact mean, so a column of equal values v centres
// to `rows` equal values v - mean, a norm within gamma_{rows+2} sqrt(rows) |mean|: that spread
// is centring's rounding, not the data's. A column whose centred norm is within it is
// constant once centred (its centred values are made exactly zero; scaled, its scale is 1);
// one with a real spread, however small beside its mean, is not. A NaN norm is not constant.
inline bool constant_once_centred(double centred_norm, double mean, int64_t rows) noexcept {
  return centred_norm <= rounding_level(std::sqrt(static_cast<double>(rows)) * std::fabs(mean), rows + 4);
}

// What centring rounds off a column of `rows` values with mean `mean` (over the column's scale
// when it is scaled): about eps |mean| in each value. A centred column's size for rounding
// levels is its centred norm and this share, in quadrature (norm_of_pair); a column constant
// once centred has neither.
inline double centring_share(double mean, int64_t rows) noexcept {
  return 0x1p-52 * (std::sqrt(static_cast<double>(rows)) * std::fabs(mean));
}

// The Euclidean (Frobenius) norm of n values, summed in their own unit (the power of two
// nearest their largest magnitude), so that no square leaves the normal range at either end
// of the doubles and n values times 2^k give exactly 2^k times the norm. +inf when the norm
// itself exceeds the doubles.
inline double norm_in_unit(const double* x, size_t n) noexcept {
  const DataUnit unit = data_unit_of(max_abs_of(x, n));
  // 2^-e in two factors: 2^1074 alone (subnormal data) is beyond the doubles.
  const double down_a = std::ldexp(1.0, -unit.exponent / 2);
  const double down_b = std::ldexp(1.0, -unit.exponent + unit.exponent / 2);
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double v = x[i + l] * down_a * down_b;
      s[l] += v * v;
    }
  }
  for (; i < n; ++i) {
    const double v = x[i] * down_a * down_b;
    s[0] += v * v;
  }
  return unit.of(std::sqrt((s[0] + s[1]) + (s[2] + s[3])));
}

// The norm of n values with their squares summed in order, as sqrt(dot(x, x)) sums them, but
// in the values' own unit and scaled back: the same sum of the same squares, each times the
// same power of two, so exactly that plain norm wherever its squares stay normal, and right
// where they would overflow or underflow (a power step's vector is of the data's size
// squared, its squares of the fourth power).
inline double ordered_norm_in_unit(const double* x, size_t n) noexcept {
  const DataUnit unit = data_unit(x, n);
  const PowerOfTwo down(-unit.exponent);
  double ss = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double v = down(x[i]);
    ss += v * v;
  }
  return unit.of(std::sqrt(ss));
}

}  // namespace qmx::numerics
