// The unit of a quantity that scales with the data. A test or stabilising constant on such a
// quantity (a covariance that "vanished", a pivot floor, a ridge added to a cross-product) is
// taken in this unit, so that the same data in other units gives the same answer in those
// units: the unit is the power of two nearest the data's magnitude, so X * 2^k moves it by
// exactly 2^k and every step scales exactly, and data whose magnitude rounds to 1 keep the
// constant bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmx::numerics {

struct DataUnit {
  int exponent = 0;  // the unit is 2^exponent

  double value() const noexcept { return std::ldexp(1.0, exponent); }
  // `constant` in this unit to the power `degree`: a value has degree 1, a squared norm or a
  // cross-product of two such values degree 2.
  double of(double constant, int degree = 1) const noexcept { return std::ldexp(constant, degree * exponent); }
  // The product unit of two quantities (a cross-covariance of X and y).
  DataUnit times(DataUnit other) const noexcept { return DataUnit{exponent + other.exponent}; }
};

// 2^round(log2 m); the unit 1 for a magnitude of 0 or one that is not finite.
inline DataUnit data_unit_of(double magnitude) noexcept {
  if (!(magnitude > 0.0) || !(magnitude <= 1.7976931348623157e308)) return DataUnit{};
  int e = 0;
  const double f = std::frexp(magnitude, &e);  // magnitude = f 2^e, f in [0.5, 1)
  // log2 m = e + log2 f with log2 f in [-1, 0): nearer e when f >= 2^-1/2. The test on f
  // alone keeps the choice the same for every power-of-two multiple of m.
  return DataUnit{f >= 0.70710678118654752440 ? e : e - 1};
}

// The largest magnitude of n values (0 for none); NaN is passed over. Eight running maxima
// in two groups of four, so that the compiler takes two values per instruction: the largest
// is the same in any order.
inline double max_abs_of_lanes(const double* x, size_t n) noexcept {
  double m[4] = {0.0, 0.0, 0.0, 0.0}, k[4] = {0.0, 0.0, 0.0, 0.0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t l = 0; l < 4; ++l) {
      const double a = std::fabs(x[i + l]);
      m[l] = a > m[l] ? a : m[l];
    }
    for (size_t l = 0; l < 4; ++l) {
      const double a = std::fabs(x[i + 4 + l]);
      k[l] = a > k[l] ? a : k[l];
    }
  }
  for (; i < n; ++i) {
    const double a = std::fabs(x[i]);
    m[0] = a > m[0] ? a : m[0];
  }
  for (size_t l = 0; l < 4; ++l) m[l] = k[l] > m[l] ? k[l] : m[l];
  const double m01 = m[1] > m[0] ? m[1] : m[0], m23 = m[3] > m[2] ? m[3] : m[2];
  return m23 > m01 ? m23 : m01;
}

// The same largest magnitude, four lanes at a time where the processor has AVX2.
double max_abs_of_wide(const double* x, size_t n) noexcept;

// The largest magnitude of n values, NaN passed over (0 for none).
inline double max_abs_of(const double* x, size_t n) noexcept {
  return n >= 256 ? max_abs_of_wide(x, n) : max_abs_of_lanes(x, n);
}

// The unit of n values: the power of two nearest their largest magnitude.
inline DataUnit data_unit(const double* x, size_t n) noexcept { return data_unit_of(max_abs_of(x, n)); }

// The unit of the columns [c0, c0 + width) of an n x stride row-major matrix.
inline DataUnit data_unit(const double* x, int64_t rows, int64_t stride, int64_t c0, int64_t width) noexcept {
  double m = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double m_i = max_abs_of(x + i * stride + c0, static_cast<size_t>(width));
    if (m_i > m) m = m_i;
  }
  return data_unit_of(m);
}

// Multiplication by 2^e in two factors (2^e alone leaves the doubles for |e| above 1023, as
// 2^1074 does for subnormal data): exact wherever the product is a normal number.
struct PowerOfTwo {
  double a, b;
  explicit PowerOfTwo(int e) noexcept : a(std::ldexp(1.0, e / 2)), b(std::ldexp(1.0, e - e / 2)) {}
  double operator()(double v) const noexcept { return v * a * b; }
};

// Calls f with a function v -> std::ldexp(v, e) of the same bits: a single multiplication by
// 2^e where 2^e is itself a double (e in [-1074, 1023]), which rounds once and correctly, as
// ldexp does (subnormal and overflowing results included); ldexp itself beyond. The choice is
// made once, so that a loop inside f multiplies without a branch per value.
template <class F>
decltype(auto) with_ldexp(int e, F&& f) {
  if (e >= -1074 && e <= 1023) {
    const double factor = std::ldexp(1.0, e);
    return f([factor](double v) noexcept { return v * factor; });
  }
  return f([e](double v) noexcept { return std::ldexp(v, e); });
}

// n values divided by the power of two `unit`, so that a computation on them runs where no
// square leaves the normal range; `out` may be `x`.
inline void to_unit(const double* x, size_t n, DataUnit unit, double* out) noexcept {
  const PowerOfTwo down(-unit.exponent);
  for (size_t i = 0; i < n; ++i) out[i] = down(x[i]);
}
inline void to_unit(std::vector<double>& v, DataUnit unit) noexcept { to_unit(v.data(), v.size(), unit, v.data()); }

}  // namespace qmx::numerics
