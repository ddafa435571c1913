// The superblock models' numeric kernels: NumPy's pairwise sum bit for bit, the orders,
// scalings and MKL weights, and the candidate choice that never takes a NaN score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures/zad_superblock_ref.hpp"
#include "rng/splitmix64.hpp"
#include "zad/superblock_kernels.hpp"

namespace {

namespace zad = qmx::core::zad;
namespace ref = zad_superblock_ref;

// NaN serves below only as an input. It equals nothing, itself included, so an expected value of
// NaN could not be checked with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The values gen_zad_superblock.py sums: ldexp(u - 0.5, e), u and e from one SplitMix64 draw.
std::vector<double> pairwise_values(int64_t n) {
  // The seed moves with n, so each length has its own sequence: the 64-value array is not the
  // start of the 129-value one.
  qmx::rng::SplitMix64 rng(ref::kPairwiseSeed + static_cast<uint64_t>(n));
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) {
    // One draw feeds both parts from separate bits. The top 53 give u in [0, 1) exactly, the low
    // six give an exponent from -20 to 20: low bits of 63 leave 63 % 41 = 22, so e = 2. The wide
    // spread of sizes makes the sum depend on the order of the additions.
    const uint64_t z = rng.next();
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    x = std::ldexp(u - 0.5, static_cast<int>((z & 63) % 41) - 20);
  }
  return v;
}

// numpy.sum of the same arrays (tests/fixtures/gen_zad_superblock.py).
TEST(SuperblockKernels, PairwiseSumIsNumpySumBitForBit) {
  for (const ref::PairwiseCase& c : ref::kPairwise) {
    const std::vector<double> v = pairwise_values(c.n);
    // The comparison is exact on purpose, since a tolerance would let a different grouping of the
    // additions pass.
    EXPECT_EQ(zad::pairwise_sum(v.data(), c.n), c.sum) << "n=" << c.n;
  }
}

TEST(SuperblockKernels, PairwiseSumBlockStructure) {
  // Fewer than 8 values: in order. 1e16 + 1 loses the 1, so the grouping shows.
  const double a[8] = {1e16, 1.0, 1.0, -1e16, 1.0, 1.0, 1.0, 1.0};
  // The running sum stays at 1e16 through both ones, drops to 0 at -1e16 and ends at 3, where
  // exact arithmetic gives 5.
  double in_order = 0.0;
  for (int i = 0; i < 7; ++i) in_order += a[i];
  EXPECT_EQ(zad::pairwise_sum(a, 7), in_order);
  // From 8 values on, neighbours are added in pairs: (1e16 + 1) + (1 - 1e16) rounds to 0 and the
  // last four give 4.
  EXPECT_EQ(zad::pairwise_sum(a, 8), ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])));
  // 129 values: 64 in one unrolled block plus 65 in another whose last value comes alone.
  std::vector<double> v = pairwise_values(129);
  // Both sides call pairwise_sum, so this pins where the split falls, not the value of either
  // half.
  EXPECT_EQ(zad::pairwise_sum(v.data(), 129), zad::pairwise_sum(v.data(), 64) + zad::pairwise_sum(v.data() + 64, 65));
}

TEST(SuperblockKernels, OrdersScalingsAndRoots) {
  // Equal scores keep their index order, and NaN goes behind every number, again in index order.
  EXPECT_EQ(zad::order_desc({1, 3, 3, 2}), (std::vector<uint64_t>{1, 2, 3, 0}));
  EXPECT_EQ(zad::order_desc({kNaN, 1, kNaN, 5}), (std::vector<uint64_t>{3, 1, 0, 2}));
  EXPECT_EQ(zad::order_desc({}), std::vector<uint64_t>{});
  // A constant input has no range to divide by and gives zeros instead of 0 / 0. Otherwise the
  // value is (x - min) / (max - min), so 2 between 1 and 3 becomes 0.5.
  EXPECT_EQ(zad::unit_interval({2, 2, 2}), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(zad::unit_interval({1, 3, 2}), (std::vector<double>{0, 1, 0.5}));
  EXPECT_EQ(zad::unit_interval({7}), (std::vector<double>{0}));
  EXPECT_EQ(zad::unit_interval({}), std::vector<double>{});
  // Negative weights are cut to 0 before the root, which would otherwise be NaN.
  EXPECT_EQ(zad::weight_roots({-1, 0, 4}), (std::vector<double>{0, 0, 2}));
}

TEST(SuperblockKernels, MklWeights) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    int32_t top_k;
    std::vector<double> weights;
  };
  // The best blocks are ranked by raw score, and only then do negatives count as 0. In the all
  // non-positive row, blocks 1 and 2 win with 0.0 and -0.1; ranking the clipped scores would tie
  // all three and pick block 0.
  const Case cases[] = {
      {"proportional over the best two", {0.2, 0.6, -0.1}, 2, {0.25, 0.75, 0}},
      {"negative scores count as 0", {-0.3, 0.5, 0.1}, 3, {0, 0.5 / 0.6, 0.1 / 0.6}},
      {"all non-positive: equal shares of the best two", {-0.2, 0.0, -0.1}, 2, {0, 0.5, 0.5}},
      {"top 1 takes all, even at score 0", {0.0, -1.0, 0.0}, 1, {1, 0, 0}},
      {"ties go to the lower index", {0.4, 0.4, 0.1}, 1, {1, 0, 0}},
      {"negative count means every block", {0.1, 0.3}, -1, {0.25, 0.75}},
      {"count above K", {0.1, 0.3}, 5, {0.25, 0.75}},
      {"count 0", {0.1, 0.3}, 0, {0, 0}},
      {"NaN total: equal shares", {kNaN, 0.3}, 2, {0.5, 0.5}},
  };
  for (const Case& c : cases) {
    const std::vector<double> w = zad::mkl_weights(c.scores, c.top_k);
    // The loop below indexes both vectors, so a length mismatch has to stop the test here.
    ASSERT_EQ(w.size(), c.weights.size()) << c.name;
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.weights[i], 1e-15) << c.name << " [" << i << "]";
  }
}

TEST(SuperblockKernels, AlignmentAndRmse) {
  const std::vector<double> M = {1, 2, 0.5, -1, 3, 0.25};  // 3 x 2
  const std::vector<double> G = zad::gram(M, 3, 2);
  // Entry (i, j) is the dot product of rows i and j: rows 0 and 1 give 1 * 0.5 + 2 * -1 = -1.5.
  // The values are exact in binary, so equality holds.
  EXPECT_EQ(G, (std::vector<double>{5, -1.5, 3.5, -1.5, 1.25, 1.25, 3.5, 1.25, 9.0625}));
  const double norm = zad::frobenius_norm(G);
  EXPECT_NEAR(zad::alignment(G, norm, G, norm), 1.0, 1e-15);
  // The caller passes the norms in; a vanishing one on either side gives 0, not a huge or NaN
  // quotient.
  EXPECT_EQ(zad::alignment(G, 1e-31, G, norm), 0.0);
  EXPECT_EQ(zad::alignment(G, norm, G, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(zad::rmse({1, 2, 3, 4}, {1, 0, 3, 0}), std::sqrt(20.0 / 4.0));
}

// The superblock's choice: the first smallest score, +infinity allowed, NaN never.
TEST(SuperblockKernels, CandidateChoiceSkipsNaN) {
  struct Case {
    std::vector<double> scores;
    int64_t chosen;
  };
  // The -1 means no usable score, for an empty list as for all NaN. The row {NaN, inf, 3} starts
  // with NaN, which would stick as the minimum if it were taken as the first candidate, because no
  // comparison with NaN is true.
  const Case cases[] = {
      {{1, kNaN, 0.5}, 2}, {{kInf, kInf}, 0}, {{kNaN, kNaN}, -1}, {{2, 1, 1}, 1}, {{kNaN, kInf, 3}, 2}, {{}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zad::argmin_ignoring_nan(c.scores), c.chosen) << ::testing::PrintToString(c.scores);
  }
}

}  // namespace
