// The largest magnitude of any count of values, wherever it lies among them, with NaN
// passed over: the running maxima are kept in several lanes and must agree with one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "numerics/data_unit.hpp"

namespace {

using qmx::numerics::max_abs_of;

TEST(DataUnitMax, LargestMagnitudeAtEveryPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Short counts and long ones (the wide build's blocks of sixteen and its tail).
  for (const size_t n : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 131u, 256u, 259u, 271u, 300u}) {
    for (size_t at = 0; at < n; ++at) {
      std::vector<double> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = (i % 2 ? -0.25 : 0.5) * static_cast<double>(i % 5) / 5.0;
      x[at] = -3.5;
      x[(at + 1) % n] = n > 1 ? nan : x[at];
      EXPECT_EQ(max_abs_of(x.data(), n), 3.5) << n << " values, largest at " << at;
    }
  }
  // Nothing, NaN alone and negative zeros give +0.
  const std::vector<double> zeros(12, -0.0), nans(9, nan), many_zeros(300, -0.0), many_nans(270, nan);
  for (const double m : {max_abs_of(nullptr, 0), max_abs_of(zeros.data(), zeros.size()),
                         max_abs_of(nans.data(), nans.size()), max_abs_of(many_zeros.data(), many_zeros.size()),
                         max_abs_of(many_nans.data(), many_nans.size())}) {
    uint64_t bits = 1;
    std::memcpy(&bits, &m, sizeof bits);
    EXPECT_EQ(bits, 0u);
  }
}

}  // namespace
