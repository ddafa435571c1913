// The augmenters' draw routines against NumPy's Generator(PCG64(seed)) (and, for the draws
// NumPy makes otherwise, scripts over random_raw() words): tests/fixtures/gen_pcg64_numpy.py.
// Each stream is followed by the next raw word, which shows the generator was consumed
// exactly as NumPy consumes it.
#include "augmentation/draws.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "augmentation/mixup.hpp"
#include "fixtures/aug_draws_numpy.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::aug_draws;
using aug_test::peek_raw;
using aug_test::same_position;
using aug_test::seeded;

class DrawsPerSeed : public ::testing::TestWithParam<int> {
 protected:
  uint64_t seed() const { return ref::kSeeds[GetParam()]; }
};

TEST_P(DrawsPerSeed, UniformAndNormal) {
  qmx_pcg64_engine g = seeded(seed());
  for (size_t i = 0; i < std::size(ref::kUniformArgs); ++i) {
    const double v = qmx_aug_rng_uniform(&g, ref::kUniformArgs[i][0], ref::kUniformArgs[i][1]);
    EXPECT_EQ(v, ref::kUniform[GetParam()][i]) << "uniform " << i;
  }
  EXPECT_EQ(peek_raw(g), ref::kRawAfterUniform[GetParam()]);

  // The fill and the signal kernels' copy give the same values.
  qmx_pcg64_engine a = seeded(seed());
  qmx_pcg64_engine b = seeded(seed());
  double filled[3];
  qmx_aug_rng_uniform_fill(&a, filled, 3, -3.5, 7.25);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(filled[i], qmx_aug_uniform(&b, -3.5, 7.25)) << i;

  g = seeded(seed());
  double normals[11];
  qmx_aug_rng_normal_fill(&g, normals, 8, 1.5, 0.25);
  for (int i = 8; i < 11; ++i) normals[i] = qmx_aug_rng_standard_normal(&g);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(normals[i], ref::kNormal[GetParam()][i]) << "normal " << i;
}

TEST_P(DrawsPerSeed, ScalarIntegersShareTheGeneratorsBufferedHalf) {
  const auto& stream = ref::kIntegers[GetParam()];
  qmx_pcg64_engine g = seeded(seed());
  for (size_t i = 0; i < std::size(ref::kIntegerCalls); ++i) {
    const auto& call = ref::kIntegerCalls[i];
    const uint64_t v = call.kind == 0 ? qmx_aug_rng_integers(&g, call.n) : qmx_aug_rng_bounded(&g, call.n);
    EXPECT_EQ(v, stream.values[i]) << "call " << i;
  }
  EXPECT_EQ(g.has_uint32, stream.has_half);
  if (stream.has_half != 0) {
    EXPECT_EQ(g.uinteger, stream.half);
  }
  EXPECT_EQ(peek_raw(g), stream.raw_after);
}

TEST_P(DrawsPerSeed, ChoiceWithoutReplacementBothMethods) {
  for (const auto& c : ref::kChoices[GetParam()]) {
    qmx_pcg64_engine g = seeded(seed());
    std::vector<int64_t> out(static_cast<size_t>(c.k));
    ASSERT_EQ(qmx_aug_rng_choice_no_replace(&g, c.N, c.k, out.data()), 0) << c.N << " " << c.k;
    for (int64_t i = 0; i < c.k; ++i) EXPECT_EQ(out[i], c.values[i]) << c.N << " " << c.k << " at " << i;
    EXPECT_EQ(peek_raw(g), c.raw_after) << c.N << " " << c.k;
  }
}

TEST_P(DrawsPerSeed, BetaMatchesNumpyForShapesUpToOne) {
  for (const auto& s : ref::kBetaNumpy[GetParam()]) {
    qmx_pcg64_engine g = seeded(seed());
    for (int i = 0; i < static_cast<int>(std::size(s.values)); ++i) {
      EXPECT_EQ(qmx_aug_rng_beta(&g, s.a, s.b), s.values[i]) << "a " << s.a << " draw " << i;
    }
    EXPECT_EQ(peek_raw(g), s.raw_after) << "a " << s.a;
  }
}

// Cheng's BB (equal and unequal shapes above 1) and the logarithmic form of Johnk's method
// at a = 0.001, where most sums underflow.
TEST_P(DrawsPerSeed, BetaMatchesRawWordScripts) {
  for (const auto& s : ref::kBetaScript[GetParam()]) {
    qmx_pcg64_engine g = seeded(seed());
    for (int i = 0; i < static_cast<int>(std::size(s.values)); ++i) {
      EXPECT_EQ(qmx_aug_rng_beta(&g, s.a, s.b), s.values[i]) << "a " << s.a << " b " << s.b << " draw " << i;
    }
    EXPECT_EQ(peek_raw(g), s.raw_after) << "a " << s.a << " b " << s.b;
  }
}

TEST_P(DrawsPerSeed, Permutations) {
  for (const auto& p : ref::kLemirePermutations[GetParam()]) {
    qmx_pcg64_engine g = seeded(seed());
    std::vector<int64_t> out(static_cast<size_t>(p.n));
    qmx_aug_rng_permutation(&g, out.data(), p.n);
    for (int64_t i = 0; i < p.n; ++i) EXPECT_EQ(out[i], p.values[i]) << "n " << p.n << " at " << i;
    EXPECT_EQ(peek_raw(g), p.raw_after) << "n " << p.n;
  }
  // The mixup shuffle is NumPy's Generator.permutation when no half is pending.
  for (const auto& p : ref::kNumpyPermutations[GetParam()]) {
    qmx_pcg64_engine g = seeded(seed());
    qmx_aug_randint_state s{};
    qmx_aug_randint_state_reset(&s, &g);
    std::vector<int64_t> out(static_cast<size_t>(p.n));
    qmx::aug::mixup_shuffle(&s, out.data(), p.n);
    for (int64_t i = 0; i < p.n; ++i) EXPECT_EQ(out[i], p.values[i]) << "n " << p.n << " at " << i;
    EXPECT_EQ(peek_raw(g), p.raw_after) << "n " << p.n;
  }
}

// A randint state keeps its own half: the generator's pending half is neither used nor
// cleared, and after a reset the values are NumPy's integers(lo, hi, size=m) from a
// generator without a pending half (ranges above 2^32 - 1 take whole words).
TEST_P(DrawsPerSeed, RandintKeepsItsOwnHalf) {
  for (const auto& c : ref::kRandint[GetParam()]) {
    qmx_pcg64_engine g = seeded(seed());
    qmx_aug_rng_integers(&g, uint64_t{1} << 31);
    ASSERT_EQ(g.has_uint32, 1);
    const uint32_t pending = g.uinteger;
    qmx_aug_randint_state s{};
    qmx_aug_randint_state_reset(&s, &g);
    for (int i = 0; i < static_cast<int>(std::size(c.values)); ++i) {
      EXPECT_EQ(qmx_aug_randint(&s, c.lo, c.hi), c.values[i]) << c.lo << ".." << c.hi << " draw " << i;
    }
    EXPECT_EQ(peek_raw(g), c.raw_after) << c.lo << ".." << c.hi;
    EXPECT_EQ(g.has_uint32, 1);
    EXPECT_EQ(g.uinteger, pending);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DrawsPerSeed, ::testing::Range(0, ref::kNumSeeds),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

TEST(Draws, DegenerateRangesDrawNothing) {
  const qmx_pcg64_engine start = seeded(3);
  qmx_pcg64_engine g = start;
  EXPECT_EQ(qmx_aug_rng_integers(&g, 0), 0u);
  EXPECT_EQ(qmx_aug_rng_integers(&g, 1), 0u);
  EXPECT_EQ(qmx_aug_rng_bounded(&g, 0), 0u);
  EXPECT_EQ(qmx_aug_rng_beta(&g, 0.0, 1.0), 0.5);
  EXPECT_EQ(qmx_aug_rng_beta(&g, 2.0, -1.0), 0.5);
  double unused = 7.0;
  qmx_aug_rng_normal_fill(&g, &unused, 0, 0.0, 1.0);
  qmx_aug_rng_uniform_fill(&g, &unused, 0, 0.0, 1.0);
  int64_t perm[1] = {-5};
  qmx_aug_rng_permutation(&g, perm, 0);
  EXPECT_EQ(perm[0], -5);
  qmx_aug_rng_permutation(&g, perm, 1);
  EXPECT_EQ(perm[0], 0);
  EXPECT_EQ(qmx_aug_rng_choice_no_replace(&g, 5, 0, perm), 0);
  EXPECT_EQ(unused, 7.0);
  EXPECT_TRUE(same_position(g, start));

  // Equal bounds still spend one output; reversed bounds are not tested.
  EXPECT_EQ(qmx_aug_rng_uniform(&g, 2.0, 2.0), 2.0);
  qmx_pcg64_engine one = start;
  qmx_pcg64_engine_next_uint64(&one);
  EXPECT_TRUE(same_position(g, one));
  g = start;
  const double reversed = qmx_aug_rng_uniform(&g, 3.0, -1.0);
  EXPECT_TRUE(reversed > -1.0 && reversed <= 3.0);
}

TEST(Draws, RandintRangeOneSpendsAHalfAndTwoCallsOneWord) {
  const qmx_pcg64_engine start = seeded(4);
  qmx_pcg64_engine g = start;
  qmx_aug_randint_state s{};
  qmx_aug_randint_state_reset(&s, &g);
  EXPECT_EQ(qmx_aug_randint(&s, 5, 5), 5u);
  EXPECT_TRUE(same_position(g, start));
  EXPECT_EQ(s.has_high, 0);
  EXPECT_EQ(qmx_aug_randint(&s, 5, 6), 5u);
  EXPECT_EQ(s.has_high, 1);
  EXPECT_EQ(qmx_aug_randint(&s, 5, 6), 5u);
  EXPECT_EQ(s.has_high, 0);
  qmx_pcg64_engine one = start;
  qmx_pcg64_engine_next_uint64(&one);
  EXPECT_TRUE(same_position(g, one));
  // The generator's own half was never involved.
  EXPECT_EQ(g.has_uint32, 0);
}

TEST(Draws, ChoiceRefusalsAndScratchFailure) {
  qmx_pcg64_engine g = seeded(5);
  const qmx_pcg64_engine start = g;
  int64_t out[8] = {};
  EXPECT_EQ(qmx_aug_rng_choice_no_replace(nullptr, 5, 2, out), -1);
  EXPECT_EQ(qmx_aug_rng_choice_no_replace(&g, 5, 2, nullptr), -1);
  EXPECT_EQ(qmx_aug_rng_choice_no_replace(&g, -1, 0, out), -1);
  EXPECT_EQ(qmx_aug_rng_choice_no_replace(&g, 5, -1, out), -1);
  EXPECT_EQ(qmx_aug_rng_choice_no_replace(&g, 5, 6, out), -1);
  // Floyd's set (N = 50) and the tail-shuffle pool (N = 20000, k = 500) are both
  // allocated before any draw.
  std::vector<int64_t> big(500);
  for (const int64_t n : {50, 20000}) {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_aug_rng_choice_no_replace(&g, n, n == 50 ? 8 : 500, big.data()), -1) << n;
  }
  EXPECT_TRUE(same_position(g, start));
}

// Shapes where the textbook methods fail: Johnk's sums underflow to 0 for every pair below
// a shape of about 1e-12 (so the loop would never end), and Cheng's constants overflow from
// about 9.48e153. Every draw must end with a value in [0, 1].
TEST(Draws, BetaAtExtremeShapesEndsInTheUnitInterval) {
  const double inf = std::numeric_limits<double>::infinity();
  const double shapes[] = {1e-20, 1e-310, 5e-324, 1e200, inf};
  for (const double a : shapes) {
    qmx_pcg64_engine g = seeded(9);
    for (int i = 0; i < 200; ++i) {
      const double v = qmx_aug_rng_beta(&g, a, a);
      ASSERT_TRUE(v >= 0.0 && v <= 1.0) << "a " << a << " draw " << i << " gave " << v;
    }
  }
  // Non-finite constants answer 0.5 without drawing: huge or NaN shapes, and unequal shapes
  // whose square-root argument is negative.
  const double no_draw[][2] = {{1e200, 1e200}, {inf, 2.0}, {std::nan(""), 2.0}, {0.5, 2.0}, {2.0, 0.5}};
  for (const auto& ab : no_draw) {
    const qmx_pcg64_engine start = seeded(9);
    qmx_pcg64_engine g = start;
    EXPECT_EQ(qmx_aug_rng_beta(&g, ab[0], ab[1]), 0.5) << ab[0] << " " << ab[1];
    EXPECT_TRUE(same_position(g, start)) << ab[0] << " " << ab[1];
  }
  // The tiniest shapes are decided by which uniform is larger.
  qmx_pcg64_engine g = seeded(9);
  qmx_pcg64_engine words = g;
  const double u = qmx_pcg64_engine_next_double(&words);
  const double v = qmx_pcg64_engine_next_double(&words);
  EXPECT_EQ(qmx_aug_rng_beta(&g, 5e-324, 5e-324), u > v ? 1.0 : (u < v ? 0.0 : 0.5));
}

}  // namespace
