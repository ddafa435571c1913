// Edge-mode index mapping and the fractional-order kernel builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures/padding.hpp"
#include "numerics/fractional_kernel.hpp"
#include "numerics/padding.hpp"

namespace {

TEST(PadResolveIndex, MatchesNumpyPad) {
  // numpy.pad(arange(n), 2n + 1, mode) (tests/fixtures/gen_padding.py): 'symmetric' is
  // mode 0, 'edge' mode 2, 'reflect' mode 3, 'wrap' mode 4.
  const uint32_t modes[fixtures::padding::kModes] = {0, 2, 3, 4};
  for (int mi = 0; mi < fixtures::padding::kModes; ++mi) {
    for (int64_t n = 1; n <= fixtures::padding::kMaxN; ++n) {
      const int64_t pad = 2 * n + 1;
      for (int64_t i = -pad; i < n + pad; ++i) {
        EXPECT_EQ(qmx_pad_resolve_index(i, n, modes[mi]), fixtures::padding::kTable[mi][n - 1][i + pad])
            << "mode " << modes[mi] << " n " << n << " i " << i;
      }
    }
  }
}

TEST(PadResolveIndex, ConstantUnknownAndDegenerate) {
  struct Case {
    int64_t i;
    int64_t n;
    uint32_t mode;
    int64_t want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {-1, 5, 1, -1},         // constant mode: the caller fills
      {5, 5, 1, -1},          //
      {3, 5, 1, 3},           // inside: unchanged in every mode
      {3, 5, 99, 3},          //
      {-1, 5, 99, -1},        // unknown mode
      {7, 5, 0xFFFFFFFFu, -1},
      {0, 0, 0, -1},          // empty signal
      {0, -4, 4, -1},
      {-1, 1, 1, -1},
      // Extreme indices and a signal so long that twice its length exceeds 64 bits.
      {kMin, 5, 4, ((kMin % 5) + 5) % 5},
      {kMax, 5, 2, 4},
      {-1, kMax / 2 + 10, 0, 0},
      {kMax / 2 + 10, kMax / 2 + 10, 0, kMax / 2 + 9},
      {-1, kMax, 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_pad_resolve_index(c.i, c.n, c.mode), c.want) << "i " << c.i << " n " << c.n << " mode " << c.mode;
  }
}

// The mapping as defined, in 128-bit arithmetic: j = i mod period taken non-negative, then
// folded back into the signal.
int64_t defined_index(int64_t i, int64_t n, uint32_t mode) {
  if (n <= 0) return -1;
  if (i >= 0 && i < n) return i;
  const __int128 wide_n = n;
  const auto mod = [&](__int128 period) {
    __int128 j = static_cast<__int128>(i) % period;
    return j < 0 ? j + period : j;
  };
  switch (mode) {
    case 0: {
      if (n == 1) return 0;
      const __int128 j = mod(2 * wide_n);
      return static_cast<int64_t>(j < wide_n ? j : 2 * wide_n - 1 - j);
    }
    case 2: return i < 0 ? 0 : n - 1;
    case 3: {
      if (n == 1) return 0;
      const __int128 j = mod(2 * wide_n - 2);
      return static_cast<int64_t>(j < wide_n ? j : 2 * wide_n - 2 - j);
    }
    case 4: return static_cast<int64_t>(mod(wide_n));
    default: return -1;
  }
}

TEST(PadResolveIndex, EveryReachMatchesTheDefinition) {
  // The routine skips the division within one period of the signal: around each boundary
  // of that reach and far past it, for short signals and for signals so long that the
  // period exceeds 63 bits, every mode gives the defined index. The filters' name for it
  // is the same routine.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const uint32_t modes[] = {0, 1, 2, 3, 4, 5, 0xFFFFFFFFu};
  auto check = [&](int64_t i, int64_t n) {
    for (uint32_t mode : modes) {
      const int64_t want = defined_index(i, n, mode);
      EXPECT_EQ(qmx_pad_resolve_index(i, n, mode), want) << "mode " << mode << " n " << n << " i " << i;
      EXPECT_EQ(qmx_pad_resolve_index_near(i, n, mode), want) << "mode " << mode << " n " << n << " i " << i;
    }
  };
  for (int64_t n = -1; n <= 7; ++n) {
    for (int64_t i = -5 * n - 3; i <= 6 * n + 3; ++i) check(i, n);
  }
  for (int64_t n : {int64_t{64}, int64_t{1001}, kMax / 2 - 1, kMax / 2, kMax / 2 + 1, kMax / 2 + 10, kMax - 1, kMax}) {
    // Points near every multiple of n from -5n to 6n that fit in 64 bits (the periods n,
    // 2n - 2 and 2n and their neighbours), and the extremes.
    for (int64_t mult = -5; mult <= 6; ++mult) {
      const __int128 centre = static_cast<__int128>(mult) * n;
      for (int64_t off = -3; off <= 3; ++off) {
        const __int128 i = centre + off;
        if (i < kMin || i > kMax) continue;
        check(static_cast<int64_t>(i), n);
      }
    }
    for (int64_t i : {kMin, kMin + 1, kMax - 1, kMax}) check(i, n);
  }
}

TEST(FractionalKernel, RefusesBadArguments) {
  struct Case {
    const char* name;
    int32_t size;
    bool null_out;
    double step;
  };
  const Case cases[] = {
      {"even size", 4, false, 1.0},  {"size 1", 1, false, 1.0},    {"size 2", 2, false, 1.0},
      {"negative size", -3, false, 1.0}, {"null output", 5, true, 1.0}, {"step 0", 5, false, 0.0},
      {"negative step", 5, false, -1.0},
      {"NaN step", 5, false, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    std::vector<double> out(8, 42.0);
    EXPECT_EQ(qmx_fck_kernel_1d(c.size, c.null_out ? nullptr : out.data(), 0.5, c.step, 2.0), -1) << c.name;
    for (double v : out) EXPECT_EQ(v, 42.0) << c.name;
  }
}

TEST(FractionalKernel, GaussianBranch) {
  // alpha below 0.1: the plain Gaussian exp(-x^2 / (2 sigma^2)), L1-normalised.
  std::vector<double> out(3);
  ASSERT_EQ(qmx_fck_kernel_1d(3, out.data(), 0.0, 1.0, 1.0), 0);
  const double side = std::exp(-0.5);
  const double scale = 1.0 / ((side + 1.0 + side) + 1e-8);
  EXPECT_DOUBLE_EQ(out[0], side * scale);
  EXPECT_DOUBLE_EQ(out[1], scale);
  EXPECT_DOUBLE_EQ(out[2], side * scale);

  std::vector<double> wide(11);
  ASSERT_EQ(qmx_fck_kernel_1d(11, wide.data(), 0.05, 0.7, 2.5), 0);
  double sum = 0.0;
  for (int i = 0; i < 11; ++i) {
    EXPECT_GT(wide[i], 0.0) << i;
    EXPECT_EQ(wide[i], wide[10 - i]) << i;
    sum += wide[i];
  }
  EXPECT_LT(sum, 1.0);
  EXPECT_GT(sum, 1.0 - 1e-7);
}

TEST(FractionalKernel, OddFractionalBranch) {
  std::vector<double> out(9);
  ASSERT_EQ(qmx_fck_kernel_1d(9, out.data(), 1.0, 0.5, 1.5), 0);
  double l1 = 0.0;
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(out[8 - i], -out[i], 1e-16) << i;
    l1 += std::fabs(out[i]);
  }
  EXPECT_NEAR(out[4], 0.0, 1e-16);  // the centre tap is 0 before the mean removal
  EXPECT_GT(out[5], 0.0);
  EXPECT_LT(l1, 1.0);
  EXPECT_GT(l1, 1.0 - 1e-7);

  // |x|^alpha grows with alpha: the taps next to the centre carry less weight at alpha 2.
  std::vector<double> steep(9);
  ASSERT_EQ(qmx_fck_kernel_1d(9, steep.data(), 2.0, 0.5, 1.5), 0);
  EXPECT_LT(steep[5], out[5]);
}

// Outer taps 2^alpha e^(-4/18) of a 5-tap kernel with step 1: infinite at alpha 1030; at
// 1023.9 finite but with an L1 norm that overflows (it would normalise to all zeros).
TEST(FractionalKernel, TapsOrNormThatOverflowCannotBeBuilt) {
  std::vector<double> out(5);
  EXPECT_EQ(qmx_fck_kernel_1d(5, out.data(), 1030.0, 1.0, 3.0), -1);
  EXPECT_EQ(qmx_fck_kernel_1d(5, out.data(), 1023.9, 1.0, 3.0), -1);
  ASSERT_EQ(qmx_fck_kernel_1d(5, out.data(), 1000.0, 1.0, 3.0), 0);
  EXPECT_GT(out[4], 0.4);  // nearly all the weight sits on the outer taps
  EXPECT_LT(out[0], -0.4);
}

TEST(FractionalKernel, VanishingSigma) {
  // sigma below 1e-6 puts -5e11 x^2 in the exponent: only the centre tap survives.
  std::vector<double> gauss(5);
  ASSERT_EQ(qmx_fck_kernel_1d(5, gauss.data(), 0.0, 1.0, 0.0), 0);
  const double expected[] = {0.0, 0.0, 1.0 / (1.0 + 1e-8), 0.0, 0.0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gauss[i], expected[i]) << i;

  std::vector<double> odd(5, 9.0);
  ASSERT_EQ(qmx_fck_kernel_1d(5, odd.data(), 1.0, 1.0, 1e-7), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(odd[i], 0.0) << i;
}

}  // namespace
