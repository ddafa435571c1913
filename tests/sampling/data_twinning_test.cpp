// Data twinning splitter: group size, the walk between groups, the pending last row, constant
// columns and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "sampling/split_splitter.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"

namespace {

using split_test::Indices;
using split_test::Result;

qmx_status_t twinning(const std::vector<double>& x, int64_t n, int64_t p, double test_size, uint64_t seed,
                      qmx_split_result_t* r) {
  const qmx_split_splt_state_t state{test_size, seed};
  return qmx_split_splt_apply(&state, x.data(), n, p, r);
}

// Three pairs of close rows on a line; the walk from the start row visits the pairs in the
// order of nearest neighbours of each pair's farther member.
TEST(DataTwinning, WalksFromPairToPairThroughNearestNeighbours) {
  const std::vector<double> x = {0, 1, 10, 11, 20, 21};
  const std::map<int64_t, Indices> expected_by_start = {
      {0, {0, 2, 4}}, {1, {1, 2, 4}}, {2, {2, 4, 1}}, {3, {3, 1, 4}}, {4, {4, 3, 1}}, {5, {5, 3, 1}},
  };
  std::map<int64_t, int> starts_seen;
  for (uint64_t seed = 0; seed < 24; ++seed) {
    Result r;
    ASSERT_EQ(twinning(x, 6, 1, 0.5, seed, r.out()), QMX_STATUS_OK);
    const Indices test = r.test();
    ASSERT_EQ(test.size(), 3u);
    EXPECT_EQ(test, expected_by_start.at(test[0])) << seed;
    ++starts_seen[test[0]];
    Indices train = r.train();
    EXPECT_TRUE(std::is_sorted(train.begin(), train.end()));
    EXPECT_TRUE(split_test::is_partition(r.r, 6));
  }
  EXPECT_GE(starts_seen.size(), 4u);  // the start row follows the seed
}

TEST(DataTwinning, TestCountIsCeilOfNOverR) {
  struct Case {
    int64_t n;
    double test_size;
    int64_t n_test;
  };
  const Case cases[] = {
      {10, 0.25, 3},  // r = 4: two full groups and a pending row
      {12, 0.25, 3},  // three full groups, nothing pending
      {4, 0.5, 2},    {11, 0.3, 4}, {50, 0.1, 5}, {9, 0.45, 5},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = split_test::spectra(c.n, 4, static_cast<uint64_t>(c.n));
    for (const uint64_t seed : {0ull, 1ull, 77ull}) {
      Result a, b;
      ASSERT_EQ(twinning(x, c.n, 4, c.test_size, seed, a.out()), QMX_STATUS_OK) << c.n;
      ASSERT_EQ(twinning(x, c.n, 4, c.test_size, seed, b.out()), QMX_STATUS_OK) << c.n;
      EXPECT_EQ(a.r.n_test, c.n_test) << c.n << " " << c.test_size;
      EXPECT_TRUE(split_test::is_partition(a.r, c.n)) << c.n;
      EXPECT_EQ(a.test(), b.test()) << c.n;
    }
  }
}

TEST(DataTwinning, ConstantColumns) {
  // All constant: no draw, the first ceil(n / r) rows are the test rows.
  const std::vector<double> flat(9 * 2, 4.0);
  Result r;
  ASSERT_EQ(twinning(flat, 9, 2, 0.25, 3, r.out()), QMX_STATUS_OK);
  EXPECT_EQ(r.test(), (Indices{0, 1, 2}));
  EXPECT_EQ(r.train(), (Indices{3, 4, 5, 6, 7, 8}));
  // A constant column beside varying ones changes nothing.
  const int64_t n = 17;
  const std::vector<double> x = split_test::spectra(n, 3, 8);
  std::vector<double> padded;
  for (int64_t i = 0; i < n; ++i) {
    padded.push_back(-2.0);
    for (int64_t j = 0; j < 3; ++j) padded.push_back(x[static_cast<size_t>(i * 3 + j)]);
  }
  Result a, b;
  ASSERT_EQ(twinning(x, n, 3, 0.2, 9, a.out()), QMX_STATUS_OK);
  ASSERT_EQ(twinning(padded, n, 4, 0.2, 9, b.out()), QMX_STATUS_OK);
  EXPECT_EQ(a.test(), b.test());
}

TEST(DataTwinning, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> x = split_test::spectra(10, 2, 1);
  struct Case {
    const char* name;
    int64_t n, p;
    double test_size;
  };
  const Case cases[] = {
      {"r = 1", 10, 2, 0.6},      {"three rows", 3, 2, 0.5},        {"no columns", 10, 0, 0.25},
      {"r above n / 2", 10, 2, 0.15}, {"tiny fraction", 10, 2, 1e-300}, {"NaN fraction", 10, 2, nan},
      {"fraction 1", 10, 2, 1.0},
  };
  for (const Case& c : cases) {
    Result r;
    EXPECT_EQ(twinning(x, c.n, c.p, c.test_size, 0, r.out()), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_TRUE(split_test::is_zeroed(r.r)) << c.name;
  }
  Result r;
  EXPECT_EQ(qmx_split_splt_apply(nullptr, x.data(), 10, 2, r.out()), QMX_STATUS_NULL_POINTER);
}

TEST(DataTwinning, EveryAllocationFailureGivesNine) {
  const std::vector<double> x = split_test::spectra(10, 3, 2);
  for (long after = 0; after < 8; ++after) {
    Result r;
    qmx_status_t s;
    {
      qmx::testing::FailAllocation fail(after);
      s = twinning(x, 10, 3, 0.25, 1, r.out());
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_TRUE(split_test::is_zeroed(r.r)) << after;
  }
}

}  // namespace
