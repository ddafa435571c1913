#include "numerics/data_unit.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

using qmx::numerics::data_unit;
using qmx::numerics::data_unit_of;

TEST(DataUnit, NearestPowerOfTwo) {
  struct Case {
    double magnitude;
    int exponent;
  } const cases[] = {
      {1.0, 0},     {1.4, 0},           {1.42, 1},      {0.71, 0},  {0.70, -1}, {3.0, 2},   {1e-5, -17},
      {1e9, 30},    {DBL_MAX, 1024},    {DBL_MIN, -1022}, {4.9e-324, -1074},
      {0.0, 0},     {-3.0, 0},  // not a magnitude: the unit 1
      {std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(data_unit_of(c.magnitude).exponent, c.exponent) << c.magnitude;
}

// The unit moves by exactly k when the data do (while the scaled data stay normal doubles).
TEST(DataUnit, FollowsPowerOfTwoScalingExactly) {
  for (const double m : {0.3, 0.7071067811865475, 0.7071067811865476, 1.0, 5.5, 12345.678}) {
    const int e0 = data_unit_of(m).exponent;
    for (int k = -1000; k <= 1000; k += 7) {
      const double scaled = std::ldexp(m, k);
      EXPECT_EQ(data_unit_of(scaled).exponent, e0 + k) << m << " * 2^" << k;
    }
  }
}

TEST(DataUnit, ConstantsInTheUnitAndMatrixColumns) {
  const double x[] = {0.5, -6.0, 100.0, 2.0, -0.25, 1.0};  // 2 x 3
  EXPECT_EQ(data_unit(x, 6).exponent, 7);                    // 100 is nearer 128 than 64
  EXPECT_EQ(data_unit(x, 2, 3, 0, 2).exponent, 3);           // columns 0 and 1: max 6
  EXPECT_EQ(data_unit(x, 2, 3, 0, 1).exponent, 1);           // column 0: max 2
  EXPECT_EQ(data_unit(x, 2, 3, 2, 1).exponent, 7);           // column 2: max 100
  const auto unit = data_unit_of(1e-5);
  EXPECT_EQ(unit.of(1.0), std::ldexp(1.0, -17));
  EXPECT_EQ(unit.of(0x1p-52, 2), std::ldexp(1.0, -86));
  EXPECT_EQ(unit.times(data_unit_of(8.0)).exponent, -14);
}

// Scaling by 2^e through with_ldexp has the bits of std::ldexp at every exponent, results
// rounded into the subnormal range, flushed to zero or overflowing included.
TEST(DataUnit, WithLdexpHasTheBitsOfLdexp) {
  const double values[] = {1.0,     -1.0,     0.0,          -0.0,      3.0 * 0x1p-1074, 0x1.fffffffffffffp0,
                           1.5,     0x1.0000000000001p0,    -0x1.8p-1, 12345.678, DBL_MIN,         4.9e-324,
                           DBL_MAX, 0x1.123456789abcdp-1022, 0x1.fffffffffffffp-1050};
  const int exponents[] = {0,    1,    -1,   52,   -52,   1023,  -1022, -1023, -1024, -1074,
                           -1075, 1024, 1074, 1075, -1100, 2000,  -2000, 7,     -60,   600};
  for (const int e : exponents) {
    qmx::numerics::with_ldexp(e, [&](auto scale) {
      for (const double v : values) {
        const double expected = std::ldexp(v, e);
        const double got = scale(v);
        EXPECT_EQ(std::signbit(got), std::signbit(expected)) << v << " * 2^" << e;
        EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << v << " * 2^" << e;
      }
    });
  }
}

}  // namespace
