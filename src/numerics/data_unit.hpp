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

// The largest magnitude of n values (0 for none); NaN is passed over.
inline double max_abs_of(const double* x, size_t n) noexcept {
  double m = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double a = std::fabs(x[i]);
    if (a > m) m = a;
  }
  return m;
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

}  // namespace qmx::numerics
