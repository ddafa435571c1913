// The repeated-block sum against the plain loop it stands for, bit for bit: blocks whose
// additions tie (halves of an ulp), stall (values below half an ulp), cross zero and the
// subnormals, cancel, or reach infinity and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "numerics/repeated_sum.hpp"
#include "rng/splitmix64.hpp"

namespace {

using qmx::numerics::repeated_block_sum;

// Adds strictly left to right and rounds after every addition, so the order of the values inside a
// block matters. With zero repetitions the start comes back untouched.
double plain(double s, const std::vector<double>& v, int64_t reps) {
  for (int64_t r = 0; r < reps; ++r) {
    for (double x : v) s = s + x;
  }
  return s;
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN match an identical NaN; == would do
// the opposite in both cases.
uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

struct Case {
  const char* what;
  double start;
  std::vector<double> block;
  int64_t reps;
};

TEST(RepeatedBlockSum, NamedBlocks) {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // In the stall case, 992 additions reach 2^53, where adding 1 is a tie that rounds back to the
  // same even value. In the tie case, doubles are 2 apart: 2^53 + 3 lies midway between +2 and +4
  // and goes to +4, then +7 goes to +8, so each addition of 3 gains 4.
  const Case cases[] = {
      {"ones from zero", 0.0, {1.0}, 100000},
      {"ones past 2^53 stall", 9007199254740000.0, {1.0}, 5000},
      {"ties to even above 2^53", 9007199254740992.0, {3.0}, 4001},
      {"tenths", 0.0, {0.1}, 123457},
      {"squares of tenths", 0.0, {0.010000000000000002}, 99999},
      {"alternating cancels", 0.0, {1.0, -1.0}, 100001},
      {"big and small", 0.0, {1e16, 1.0, -1e16}, 3001},
      {"half-ulp riders", 1.0, {0x1p-53, 0x1p-53, 0x1p-52}, 77777},
      {"descending through zero", 1000.5, {-0.25, -0.0625}, 20000},
      {"subnormal walk across zero", 5 * tiny, {-tiny, -2 * tiny}, 50001},
      {"negative zero values", 0.0, {-0.0}, 1000},
      {"to infinity", 1e308, {1e307}, 100},
      {"infinity minus infinity", 0.0, {inf, -inf}, 50},
      {"NaN", 1.0, {std::numeric_limits<double>::quiet_NaN()}, 50},
      {"zero repetitions", 3.5, {1.0}, 0},
      {"reflected row", 0.0, {0.3, 1.7, -2.2, 5.5, -2.2, 1.7}, 65537},
      {"reflected squares", 0.0, {0.09, 2.8899999999999997, 4.840000000000001, 30.25, 4.840000000000001}, 65537},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double want = plain(c.start, c.block, c.reps);
    const double got = repeated_block_sum(c.start, c.block.data(), static_cast<int64_t>(c.block.size()), c.reps);
    EXPECT_EQ(bits(got), bits(want)) << got << " vs " << want;
  }
}

// Random blocks drawn to provoke every rounding path: small integers and halves, values a
// few binades apart, either sign, occasional subnormals.
TEST(RepeatedBlockSum, RandomBlocksMatchThePlainLoop) {
  // The fixed seed replays the same trials on every run, so the trial number in a failure message
  // identifies its block.
  qmx::rng::SplitMix64 rng(0x5eed5eedull);
  const auto draw = [&]() {
    const uint64_t kind = rng.next() % 6;
    const double sign = rng.next() % 3 == 0 ? -1.0 : 1.0;
    switch (kind) {
      case 0:
        // A zero drawn with the negative sign becomes -0.0, so signed zeros enter the blocks too.
        return sign * static_cast<double>(rng.next() % 9);
      case 1:
        return sign * static_cast<double>(rng.next() % 17) * 0.5;
      case 2:
        return sign * std::ldexp(1.0, static_cast<int>(rng.next() % 80) - 40);
      case 3:
        return sign * std::ldexp(rng.next_double(), static_cast<int>(rng.next() % 120) - 60);
      case 4:
        return sign * std::numeric_limits<double>::denorm_min() * static_cast<double>(rng.next() % 5);
      default:
        return sign * rng.next_double();
    }
  };
  for (int trial = 0; trial < 1500; ++trial) {
    std::vector<double> block(1 + rng.next() % 6);
    for (double& x : block) x = draw();
    // About one trial in four starts from a scaled draw, which can be large enough for small block
    // values to round away.
    const double start = rng.next() % 4 == 0 ? draw() * 1e6 : 0.0;
    // Spreads the counts evenly in logarithm up to 60000, so short runs are common: a draw of 0.5
    // gives sqrt(60000), cut to 244.
    const auto reps = static_cast<int64_t>(std::exp(rng.next_double() * std::log(60000.0)));
    const double want = plain(start, block, reps);
    const double got = repeated_block_sum(start, block.data(), static_cast<int64_t>(block.size()), reps);
    ASSERT_EQ(bits(got), bits(want)) << "trial " << trial << ": " << got << " vs " << want;
  }
}

// The point of it: 2^31 additions of a constant, or of a reflected row, answer at once.
TEST(RepeatedBlockSum, HugeRepetitionCounts) {
  const double one = 1.0;
  // Exact, since every partial sum is an integer below 2^53.
  EXPECT_EQ(repeated_block_sum(0.0, &one, 1, int64_t{1} << 31), 2147483648.0);
  const double tenth = 0.1;
  const double sum = repeated_block_sum(0.0, &tenth, 1, 2147483647);
  // 0.1 is inexact and the rounding errors build up over the additions, hence a relative tolerance
  // instead of equal bits.
  EXPECT_NEAR(sum, 214748364.7, 1e-4 * 214748364.7);
  const double row[] = {1.0, 2.5, -0.75, 2.5};
  // One row adds 5.25, so the total is near 5.8e12, far from overflow.
  EXPECT_TRUE(std::isfinite(repeated_block_sum(0.0, row, 4, int64_t{1} << 40)));
}

}  // namespace
