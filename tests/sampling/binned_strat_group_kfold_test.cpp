// Binned stratified group k-fold: group bins, dealing order, shuffling and refusals.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "sampling/binned_strat_group_kfold.hpp"
#include "sampling/split_common.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"

namespace {

using Folds = std::vector<int32_t>;
using split_test::Indices;
using split_test::Result;

qmx_status_t bsgk(int32_t k, int32_t n_bins, int32_t strategy, int32_t shuffle, uint64_t seed,
                  const std::vector<double>& y, const std::vector<int64_t>& groups, Folds& ids) {
  const qmx_split_bsgk_state_t state{k, n_bins, strategy, shuffle, seed};
  ids.assign(y.size(), -9);
  return qmx_split_bsgk_assign(&state, y.data(), static_cast<int64_t>(y.size()), groups.data(), ids.data());
}

std::vector<int64_t> own_groups(size_t n) {
  std::vector<int64_t> g(n);
  for (size_t i = 0; i < n; ++i) g[i] = static_cast<int64_t>(i);
  return g;
}

TEST(BinnedStratGroupKFold, WorkedAssignments) {
  struct Case {
    const char* name;
    int32_t k, n_bins, strategy;
    std::vector<double> y;
    std::vector<int64_t> groups;
    Folds expected;
  };
  const std::vector<double> ramp = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Case cases[] = {
      // Groups by first row: A B E C D F (A's second row, y = 9, does not move it out of bin 0).
      // Bin 0 lists A B C D -> folds 0 1 2 0, bin 1 lists E F -> folds 0 1.
      {"bins of four and two groups", 3, 2, 0, {0, 1, 8, 2, 3, 10, 9, 1}, {7, 3, 50, -1, 4, 99, 7, 3},
       {0, 1, 0, 2, 0, 1, 0, 1}},
      // Ranks 0-3, 4-6, 7-9 (floor(r * 3 / 10)); every bin starts again at fold 0.
      {"quantile thirds", 2, 3, 1, ramp, own_groups(10), {0, 1, 0, 1, 0, 1, 0, 0, 1, 0}},
      // Equal-width thirds: 0-2, 3-5, 6-9 (the maximum clamped into the last bin).
      {"uniform thirds", 2, 3, 0, ramp, own_groups(10), {0, 1, 0, 0, 1, 0, 0, 1, 0, 1}},
      // Equal values rank by row: rows 1, 3 and 5 share the smallest value.
      {"quantile ties by row", 2, 2, 1, {5, 1, 7, 1, 9, 1}, own_groups(6), {0, 0, 1, 1, 0, 0}},
      {"constant y is one bin", 2, 4, 0, {3, 3, 3, 3, 3}, own_groups(5), {0, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    Folds ids;
    ASSERT_EQ(bsgk(c.k, c.n_bins, c.strategy, 0, 0, c.y, c.groups, ids), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

TEST(BinnedStratGroupKFold, AFoldWithoutGroupsCannotBeExtracted) {
  const std::vector<double> y = {0, 1, 8, 2, 3, 10, 9, 1};
  const std::vector<int64_t> groups = {7, 3, 50, -1, 4, 99, 7, 3};
  Folds ids;
  ASSERT_EQ(bsgk(5, 2, 0, 0, 0, y, groups, ids), QMX_STATUS_OK);
  Result r;
  EXPECT_EQ(qmx_split_bsgk_extract(ids.data(), 8, 4, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(qmx_split_bsgk_extract(ids.data(), 8, 0, r.out()), QMX_STATUS_OK);
  EXPECT_EQ(r.test(), (Indices{0, 2, 6}));  // group A (rows 0 and 6) and group E
}

// Shuffling permutes the groups inside each bin only, and only the shuffled runs see the seed.
TEST(BinnedStratGroupKFold, ShuffleIsSeededAndStaysWithinBins) {
  const int64_t n = 60;
  const std::vector<double> y = split_test::uniform_values(n, 8, 50.0);
  std::vector<int64_t> groups(n);
  for (int64_t i = 0; i < n; ++i) groups[static_cast<size_t>(i)] = (i * 7) % 23;
  Folds plain, plain_other_seed;
  ASSERT_EQ(bsgk(4, 3, 1, 0, 1, y, groups, plain), QMX_STATUS_OK);
  ASSERT_EQ(bsgk(4, 3, 1, 0, 999, y, groups, plain_other_seed), QMX_STATUS_OK);
  EXPECT_EQ(plain, plain_other_seed);

  // Rows per fold within one bin is a property of the bin's group list, which shuffling permutes.
  const auto groups_per_fold = [&](const Folds& ids) {
    std::map<int32_t, std::map<int64_t, int32_t>> fold_of_group;  // per fold: group -> fold
    for (int64_t i = 0; i < n; ++i) fold_of_group[ids[static_cast<size_t>(i)]][groups[static_cast<size_t>(i)]] = 1;
    std::vector<size_t> counts;
    for (const auto& [fold, members] : fold_of_group) counts.push_back(members.size());
    return counts;
  };
  bool some_seed_differs = false;
  for (const uint64_t seed : {1ull, 2ull, 3ull, 1ull << 40}) {
    Folds a, b;
    ASSERT_EQ(bsgk(4, 3, 1, 1, seed, y, groups, a), QMX_STATUS_OK);
    ASSERT_EQ(bsgk(4, 3, 1, -7, seed, y, groups, b), QMX_STATUS_OK);  // any non-zero shuffles
    EXPECT_EQ(a, b) << seed;
    EXPECT_EQ(groups_per_fold(a), groups_per_fold(plain)) << seed;
    for (int64_t i = 0; i < n; ++i) {  // groups stay whole
      for (int64_t j = 0; j < n; ++j) {
        if (groups[static_cast<size_t>(i)] == groups[static_cast<size_t>(j)]) {
          ASSERT_EQ(a[static_cast<size_t>(i)], a[static_cast<size_t>(j)]) << seed;
        }
      }
    }
    some_seed_differs = some_seed_differs || a != plain;
  }
  EXPECT_TRUE(some_seed_differs);
}

TEST(BinnedStratGroupKFold, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Folds ids;
  const std::vector<int64_t> two_labels = {1, 2, 1, 2};
  EXPECT_EQ(bsgk(3, 2, 0, 0, 0, {1, 2, 3, 4}, two_labels, ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(bsgk(2, 2, 0, 0, 0, {1}, {1}, ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(bsgk(2, 2, 0, 0, 0, {1, nan, 3, 4}, own_groups(4), ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(bsgk(2, 2, 1, 0, 0, {1, 2, -inf, 4}, own_groups(4), ids), QMX_STATUS_INVALID_ARGUMENT);
  const qmx_split_bsgk_state_t state{2, 2, 0, 0, 0};
  const double y[] = {1, 2};
  int32_t out[2];
  EXPECT_EQ(qmx_split_bsgk_assign(&state, y, 2, nullptr, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_bsgk_assign(nullptr, y, 2, two_labels.data(), out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_bsgk_state_new(1, 2, 0, 0, 0), nullptr);
  EXPECT_EQ(qmx_split_bsgk_state_new(2, 1, 0, 0, 0), nullptr);
  EXPECT_EQ(qmx_split_bsgk_state_new(2, 2, 2, 0, 0), nullptr);
}

TEST(BinnedStratGroupKFold, EveryAllocationFailureGivesNine) {
  const std::vector<double> y = split_test::uniform_values(20, 4);
  const std::vector<int64_t> groups = own_groups(20);
  for (const int32_t strategy : {0, 1}) {
    for (long after = 0; after < 16; ++after) {
      Folds ids(20);  // sized before the hook is armed
      qmx_status_t s;
      {
        qmx::testing::FailAllocation fail(after);
        s = bsgk(3, 4, strategy, 1, 5, y, groups, ids);
      }
      if (s == QMX_STATUS_OK) break;
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << strategy << " " << after;
    }
  }
}

}  // namespace
