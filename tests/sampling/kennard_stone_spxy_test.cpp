// Kennard-Stone and SPXY kernels: worked splits, order contract, refusals and memory failures.
#include <gtest/gtest.h>

#include <vector>

#include "sampling/kennard_stone.hpp"
#include "sampling/spxy.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"

namespace {

using split_test::Indices;
using split_test::Result;

// n is passed separately from x, which lets a test claim a row count that the vector does not
// have.
qmx_status_t ks(const std::vector<double>& x, int64_t n, int64_t p, double test_size, qmx_split_result_t* r) {
  const qmx_split_ks_state_t state{test_size};
  return qmx_split_ks_apply(&state, x.data(), n, p, r);
}

// Same as ks with q response columns per row in y. The kernel gets raw pointers, so the sizes are
// the caller's word.
qmx_status_t spxy(const std::vector<double>& x, int64_t n, int64_t p, const std::vector<double>& y, int64_t q,
                  double test_size, qmx_split_result_t* r) {
  const qmx_split_spxy_state_t state{test_size};
  return qmx_split_spxy_apply(&state, x.data(), n, p, y.data(), q, r);
}

// Training rows come out in the order they were picked, while test rows are ascending. A caller
// can therefore take the first k training rows as the k picked first.
TEST(KennardStone, SplitsInSelectionOrderWithAscendingTestRows) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int64_t p;
    double test_size;
    qmx_status_t status;
    Indices train, test;
  };
  // In the first case rows 0 and 3 are farthest apart (10) and open the set. Row 1 is then 1 from
  // its nearest chosen row and row 2 is 2 away, so row 2 is taken and row 1 is left for testing.
  // Equal distances go to the lowest row index, as the identical rows show. Selection starts from
  // a pair, so fewer than two training rows is refused.
  const Case cases[] = {
      {"0 1 2 10", {0, 1, 2, 10}, 1, 0.25, QMX_STATUS_OK, {0, 3, 2}, {1}},
      {"identical rows", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 1.0 / 3.0, QMX_STATUS_OK, {0, 1, 2, 3}, {4, 5}},
      // farthest pair (1, 2) first, then row 0 (min 3) over row 3 (min 2)
      {"two columns", {0, 0, 4, 3, -4, -3, 1, 1}, 2, 0.25, QMX_STATUS_OK, {1, 2, 0}, {3}},
      {"n 3 leaves one training row", {0, 1, 2}, 1, 0.5, QMX_STATUS_INVALID_ARGUMENT, {}, {}},
      {"test 0.95 leaves one training row", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, 0.95, QMX_STATUS_INVALID_ARGUMENT,
       {}, {}},
      {"one row", {3}, 1, 0.5, QMX_STATUS_INVALID_ARGUMENT, {}, {}},
      {"bad fraction", {0, 1, 2, 3}, 1, 1.0, QMX_STATUS_INVALID_ARGUMENT, {}, {}},
  };
  for (const Case& c : cases) {
    Result r;
    // The row count follows from the data: 12 values in 2 columns make 6 rows, of which a third,
    // 2, are tested.
    const auto n = static_cast<int64_t>(c.x.size()) / c.p;
    ASSERT_EQ(ks(c.x, n, c.p, c.test_size, r.out()), c.status) << c.name;
    EXPECT_EQ(r.train(), c.train) << c.name;
    EXPECT_EQ(r.test(), c.test) << c.name;
    if (c.status != QMX_STATUS_OK) {
      EXPECT_TRUE(split_test::is_zeroed(r.r)) << c.name;
    }
  }
  Result r;
  const std::vector<double> x = {0, 1, 2};
  EXPECT_EQ(ks(x, 3, 0, 0.3, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  const qmx_split_ks_state_t state{0.3};
  EXPECT_EQ(qmx_split_ks_apply(nullptr, x.data(), 3, 1, r.out()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_ks_apply(&state, nullptr, 3, 1, r.out()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_ks_apply(&state, x.data(), 3, 1, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(Spxy, TheYDistancesChangeTheSelection) {
  // X alone would give Kennard-Stone's 0, 3, 2; with y the pair (1, 3) is farthest.
  const std::vector<double> x = {0, 1, 2, 10};
  const std::vector<double> y = {0, 10, 1, 2};
  Result r;
  ASSERT_EQ(spxy(x, 4, 1, y, 1, 0.25, r.out()), QMX_STATUS_OK);
  // Each distance is divided by its largest value (10 for both x and y) and the two are added.
  // Pair (1, 3) gets 0.9 + 0.8 = 1.7, ahead of (0, 3) with 1.2. Row 0 is then at least 1.1 from
  // both and row 2 only 0.9, so row 0 comes third.
  EXPECT_EQ(r.train(), (Indices{1, 3, 0}));
  EXPECT_EQ(r.test(), (Indices{2}));
}

TEST(Spxy, AConstantYSelectsOnXAlone) {
  const int64_t n = 30, p = 8;
  const std::vector<double> x = split_test::spectra(n, p, 5);
  // With a constant y the largest y distance is 0, so scaling by it would be 0 / 0. The y part has
  // to drop out instead of turning the sums into NaN.
  const std::vector<double> y(n * 2, 4.25);  // two constant response columns
  Result a, b;
  ASSERT_EQ(spxy(x, n, p, y, 2, 0.3, a.out()), QMX_STATUS_OK);
  ASSERT_EQ(ks(x, n, p, 0.3, b.out()), QMX_STATUS_OK);
  // Scaling the x distances by one constant keeps their ranking, so even the selection order must
  // equal that of Kennard-Stone.
  EXPECT_EQ(a.train(), b.train());
  EXPECT_EQ(a.test(), b.test());
  EXPECT_TRUE(split_test::is_partition(a.r, n));
}

TEST(Spxy, Refusals) {
  const std::vector<double> x = {0, 1, 2, 3}, y = {1, 2, 3, 4};
  const qmx_split_spxy_state_t state{0.25};
  Result r;
  EXPECT_EQ(spxy(x, 4, 1, y, 0, 0.25, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(spxy(x, 4, 0, y, 1, 0.25, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(spxy(x, 1, 1, y, 1, 0.25, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  // Three rows at 0.5 leave one training row, too few for the opening pair.
  EXPECT_EQ(spxy(x, 3, 1, y, 1, 0.5, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_split_spxy_apply(&state, x.data(), 4, 1, nullptr, 1, r.out()), QMX_STATUS_NULL_POINTER);
  EXPECT_TRUE(split_test::is_zeroed(r.r));
}

// An n x n size that cannot exist is refused with 9 before anything is allocated or read.
TEST(KennardStoneSpxy, DistanceMatrixSizeOverflowIsOutOfMemory) {
  // Only two values back the huge row counts below, so the size check must come before the first
  // read of x or y.
  const std::vector<double> tiny = {0.0, 1.0};
  const int64_t huge_n = int64_t{1} << 32;  // n * n overflows 64 bits
  Result r;
  EXPECT_EQ(ks(tiny, huge_n, 1, 0.5, r.out()), QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(spxy(tiny, huge_n, 1, tiny, 1, 0.5, r.out()), QMX_STATUS_OUT_OF_MEMORY);
  // 2^31 squared is 2^62 and fits in 64 bits, but eight bytes for each entry makes 2^65. The byte
  // count needs its own check.
  const int64_t bytes_overflow_n = int64_t{1} << 31;  // n * n fits, 8 * n * n bytes does not
  EXPECT_EQ(ks(tiny, bytes_overflow_n, 1, 0.5, r.out()), QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_TRUE(split_test::is_zeroed(r.r));
}

// Every allocation of a call fails in turn; a failure after the result was sized releases it.
TEST(KennardStoneSpxy, EveryAllocationFailureGivesNineAndAZeroedRecord) {
  const int64_t n = 12, p = 3;
  const std::vector<double> x = split_test::spectra(n, p, 9);
  const std::vector<double> y = split_test::uniform_values(n, 10);
  for (long after = 0; after < 6; ++after) {
    Result a, b;
    qmx_status_t sa, sb;
    {
      // Each kernel gets its own guard, so the count of allocations starts afresh for it.
      qmx::testing::FailAllocation fail(after);
      sa = ks(x, n, p, 0.25, a.out());
    }
    {
      qmx::testing::FailAllocation fail(after);
      sb = spxy(x, n, p, y, 1, 0.25, b.out());
    }
    // Kennard-Stone must fail at positions 0 to 3 and SPXY at 0 to 4, so they make at least four
    // and five allocations. Later positions may succeed, and then only the zeroed record after a
    // failure is checked. Removing an allocation from a kernel means lowering its bound.
    if (after < 4) {
      EXPECT_EQ(sa, QMX_STATUS_OUT_OF_MEMORY) << after;
    }
    if (after < 5) {
      EXPECT_EQ(sb, QMX_STATUS_OUT_OF_MEMORY) << after;
    }
    if (sa != QMX_STATUS_OK) {
      EXPECT_TRUE(split_test::is_zeroed(a.r)) << after;
    }
    if (sb != QMX_STATUS_OK) {
      EXPECT_TRUE(split_test::is_zeroed(b.r)) << after;
    }
  }
}

}  // namespace
