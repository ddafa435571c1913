// SPXY fold and SPXY group fold assignments: seeding, dealing order, fold sizes, y terms,
// group representatives and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "sampling/spxy_fold.hpp"
#include "sampling/spxy_g_fold.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"

namespace {

using Folds = std::vector<int32_t>;

qmx_status_t assign(int32_t k, int32_t metric, const std::vector<double>& x, int64_t n, int64_t p,
                    const std::vector<double>* y, int64_t q, Folds& ids) {
  const qmx_split_spxy_fold_state_t state{k, metric};
  ids.assign(static_cast<size_t>(n), -9);
  return qmx_split_spxy_fold_assign(&state, x.data(), n, p, y != nullptr ? y->data() : nullptr, q, ids.data());
}

qmx_status_t group_assign(int32_t k, int32_t metric, int32_t aggregation, const std::vector<double>& x, int64_t n,
                          int64_t p, const std::vector<double>* y, int64_t q, const std::vector<int64_t>& groups,
                          Folds& ids) {
  const qmx_split_spxy_g_fold_state_t state{k, metric, aggregation};
  ids.assign(static_cast<size_t>(n), -9);
  return qmx_split_spxy_g_fold_assign(&state, x.data(), n, p, y != nullptr ? y->data() : nullptr, q, groups.data(),
                                      ids.data());
}

std::vector<int64_t> fold_sizes(const Folds& ids, int32_t k) {
  std::vector<int64_t> sizes(static_cast<size_t>(k), 0);
  for (const int32_t f : ids) ++sizes[static_cast<size_t>(f)];
  return sizes;
}

TEST(SpxyFold, WorkedAssignments) {
  struct Case {
    const char* name;
    int32_t k, metric;
    std::vector<double> x, y;  // one column each; y empty for x_only
    Folds expected;
  };
  const Case cases[] = {
      // Means order rows 1, 0, 2; with m = k every row is a seed, fold f the row at position f.
      {"m equals k", 3, 0, {0, 1, 3}, {}, {1, 0, 2}},
      // Seeds rows 0 and 5 (largest means, the later one to fold 1); folds then take the
      // farthest unassigned row in turn: 4 and 1, then 2 and 3.
      {"line of six", 2, 0, {0, 1, 2, 3, 4, 5}, {}, {0, 1, 0, 1, 0, 1}},
      // X constant: only y separates rows. Class-0 rows have the largest mean and seed folds 1 and 2.
      {"hamming on constant X", 3, 2, {7, 7, 7, 7, 7, 7}, {0, 0, 1, 1, 1, 1}, {1, 2, 0, 1, 2, 0}},
      {"euclidean on constant X", 3, 1, {7, 7, 7, 7, 7, 7}, {0, 0, 1, 1, 1, 1}, {1, 2, 0, 1, 2, 0}},
      // Without a y term all rows tie: seeds are the last rows, then rows in ascending order.
      {"x only on constant X", 3, 0, {7, 7, 7, 7, 7, 7}, {}, {0, 1, 2, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    Folds ids;
    const auto n = static_cast<int64_t>(c.x.size());
    ASSERT_EQ(assign(c.k, c.metric, c.x, n, 1, c.y.empty() ? nullptr : &c.y, 1, ids), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

TEST(SpxyFold, FoldSizesDifferByAtMostOneFirstFoldsLarger) {
  struct Case {
    int64_t n;
    int32_t k;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {{10, 3, {4, 3, 3}}, {11, 3, {4, 4, 3}}, {12, 3, {4, 4, 4}}, {7, 7, {1, 1, 1, 1, 1, 1, 1}},
                        {23, 5, {5, 5, 5, 4, 4}}};
  for (const Case& c : cases) {
    const std::vector<double> x = split_test::spectra(c.n, 4, static_cast<uint64_t>(c.n));
    const std::vector<double> y = split_test::uniform_values(c.n, 3);
    for (int32_t metric = 0; metric <= 2; ++metric) {
      Folds ids;
      ASSERT_EQ(assign(c.k, metric, x, c.n, 4, &y, 1, ids), QMX_STATUS_OK) << c.n << " metric " << metric;
      EXPECT_EQ(fold_sizes(ids, c.k), c.sizes) << c.n << " metric " << metric;
    }
  }
}

TEST(SpxyFold, Refusals) {
  const std::vector<double> x = {0, 1, 2, 3};
  Folds ids;
  EXPECT_EQ(assign(5, 0, x, 4, 1, nullptr, 0, ids), QMX_STATUS_INVALID_ARGUMENT);  // fewer rows than folds
  EXPECT_EQ(assign(2, 0, x, 1, 1, nullptr, 0, ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(assign(2, 0, x, 4, 0, nullptr, 0, ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(assign(1, 0, x, 4, 1, nullptr, 0, ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(assign(2, 1, x, 4, 1, nullptr, 1, ids), QMX_STATUS_NULL_POINTER);  // the metric needs y
  EXPECT_EQ(assign(2, 2, x, 4, 1, nullptr, 1, ids), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(assign(2, 0, x, 4, 1, nullptr, 0, ids), QMX_STATUS_OK);  // x_only never reads y
  EXPECT_EQ(qmx_split_spxy_fold_state_new(1, 0), nullptr);
  qmx_split_spxy_fold_state_t* state = qmx_split_spxy_fold_state_new(2, 7);
  ASSERT_NE(state, nullptr);
  qmx_split_spxy_fold_state_free(state);
}

TEST(SpxyFold, EveryAllocationFailureGivesNine) {
  const int64_t n = 9;
  const std::vector<double> x = split_test::spectra(n, 3, 1), y = split_test::uniform_values(n, 2);
  for (long after = 0; after < 8; ++after) {
    Folds ids(n);  // sized before the hook is armed
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(assign(3, 1, x, n, 3, &y, 1, ids), QMX_STATUS_OUT_OF_MEMORY) << after;
  }
}

// One row per group: the group variant is the plain variant, for every metric and aggregation.
TEST(SpxyGroupFold, SingletonGroupsGiveThePlainFolds) {
  const int64_t n = 15, p = 5;
  const std::vector<double> x = split_test::spectra(n, p, 21);
  const std::vector<double> y = split_test::uniform_values(n * 2, 22);
  std::vector<int64_t> groups(n);
  for (int64_t i = 0; i < n; ++i) groups[static_cast<size_t>(i)] = 1000 - 3 * i;
  for (int32_t metric = 0; metric <= 2; ++metric) {
    Folds plain;
    ASSERT_EQ(assign(4, metric, x, n, p, &y, 2, plain), QMX_STATUS_OK);
    for (int32_t aggregation = 0; aggregation <= 1; ++aggregation) {
      Folds grouped;
      ASSERT_EQ(group_assign(4, metric, aggregation, x, n, p, &y, 2, groups, grouped), QMX_STATUS_OK);
      EXPECT_EQ(grouped, plain) << "metric " << metric << " aggregation " << aggregation;
    }
  }
}

// The folds of the rows are the plain folds of the group representatives (mean or median per
// column), and a label that reappears later still belongs to its first group.
TEST(SpxyGroupFold, RowsTakeTheFoldOfTheirGroupsRepresentative) {
  const std::vector<int64_t> groups = {5, 9, 5, 2, 9, 5, 2, 8, 8, 1, 1, 8};
  const std::vector<double> x = {0.0, 10.0, 1.0, 4.0, 12.0, 8.0, 4.5, 20.0, 21.0, 30.0, 29.0, 25.0};
  const int64_t n = 12;
  // Groups by first appearance: 5 -> rows 0, 2, 5; 9 -> 1, 4; 2 -> 3, 6; 8 -> 7, 8, 11; 1 -> 9, 10.
  const std::vector<std::vector<int64_t>> members = {{0, 2, 5}, {1, 4}, {3, 6}, {7, 8, 11}, {9, 10}};
  for (int32_t aggregation = 0; aggregation <= 1; ++aggregation) {
    std::vector<double> reps;
    for (const auto& m : members) {
      std::vector<double> v;
      for (const int64_t r : m) v.push_back(x[static_cast<size_t>(r)]);
      double rep = 0.0;
      if (aggregation == 0) {
        for (const double e : v) rep += e;
        rep *= 1.0 / static_cast<double>(v.size());
      } else {
        std::sort(v.begin(), v.end());
        rep = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) * 0.5;
      }
      reps.push_back(rep);
    }
    Folds group_folds, ids;
    ASSERT_EQ(assign(2, 0, reps, 5, 1, nullptr, 0, group_folds), QMX_STATUS_OK);
    ASSERT_EQ(group_assign(2, 0, aggregation, x, n, 1, nullptr, 0, groups, ids), QMX_STATUS_OK);
    for (size_t g = 0; g < members.size(); ++g) {
      for (const int64_t r : members[g]) {
        EXPECT_EQ(ids[static_cast<size_t>(r)], group_folds[g]) << "aggregation " << aggregation << " row " << r;
      }
    }
  }
}

TEST(SpxyGroupFold, Refusals) {
  const std::vector<double> x = {0, 1, 2, 3, 4, 5};
  const std::vector<int64_t> five_groups = {1, 2, 3, 4, 5, 5};
  Folds ids;
  EXPECT_EQ(group_assign(6, 0, 0, x, 6, 1, nullptr, 0, five_groups, ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(group_assign(5, 0, 0, x, 6, 1, nullptr, 0, five_groups, ids), QMX_STATUS_OK);
  EXPECT_EQ(group_assign(2, 1, 0, x, 6, 1, nullptr, 1, five_groups, ids), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(group_assign(2, 0, 0, x, 1, 1, nullptr, 0, five_groups, ids), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(group_assign(2, 0, 0, x, 6, 0, nullptr, 0, five_groups, ids), QMX_STATUS_INVALID_ARGUMENT);
  const qmx_split_spxy_g_fold_state_t state{2, 0, 0};
  EXPECT_EQ(qmx_split_spxy_g_fold_assign(&state, x.data(), 6, 1, nullptr, 0, nullptr, ids.data()),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_spxy_g_fold_state_new(2, 0, 2), nullptr);
  EXPECT_EQ(qmx_split_spxy_g_fold_state_new(1, 0, 0), nullptr);
}

// A NaN or an infinity among the rows is refused where it would be measured, also where the
// group's median passes over it (three members: it sorts to an end), and in y only under the
// Euclidean metric (Hamming counts a NaN as a difference). A finite X whose group mean leaves
// the doubles is refused as its distances would be.
TEST(SpxyGroupFold, NonFiniteRowsAreRefusedWhereMeasured) {
  const int64_t n = 12, p = 4;
  const std::vector<double> x = split_test::spectra(n, p, 8), y = split_test::uniform_values(n, 9);
  const std::vector<int64_t> groups = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};  // three members each
  struct Case {
    const char* name;
    bool in_y;
    double value;
    int32_t metric;
    qmx_status_t status;
  } cases[] = {
      {"NaN in X", false, NAN, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"+inf in X", false, INFINITY, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"-inf in X", false, -INFINITY, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"1e308 in X", false, 1e308, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN in y, Euclidean", true, NAN, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"-inf in y, Euclidean", true, -INFINITY, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN in y, Hamming", true, NAN, 2, QMX_STATUS_OK},
      {"NaN in y, X only", true, NAN, 0, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    for (int32_t aggregation = 0; aggregation <= 1; ++aggregation) {
      SCOPED_TRACE(testing::Message() << c.name << ", aggregation " << aggregation);
      std::vector<double> xs = x, ys = y;
      if (c.in_y) {
        ys[5] = c.value;
      } else {
        xs[5 * p + 2] = c.value;
        // Two such values in one group: their mean leaves the doubles, their median does not.
        if (c.value == 1e308) xs[9 * p + 2] = c.value;
      }
      Folds ids;
      const qmx_status_t expected = c.value == 1e308 && aggregation == 1 ? QMX_STATUS_OK : c.status;
      EXPECT_EQ(group_assign(3, c.metric, aggregation, xs, n, p, &ys, 1, groups, ids), expected);
    }
  }
}

TEST(SpxyGroupFold, EveryAllocationFailureGivesNine) {
  const int64_t n = 10;
  const std::vector<double> x = split_test::spectra(n, 3, 4), y = split_test::uniform_values(n, 5);
  const std::vector<int64_t> groups = {0, 0, 1, 2, 2, 3, 4, 4, 5, 5};
  for (int32_t aggregation = 0; aggregation <= 1; ++aggregation) {
    for (long after = 0; after < 14; ++after) {
      Folds ids(n);  // sized before the hook is armed
      qmx_status_t s;
      {
        qmx::testing::FailAllocation fail(after);
        s = group_assign(3, 1, aggregation, x, n, 3, &y, 1, groups, ids);
      }
      if (s == QMX_STATUS_OK) break;  // past the last allocation
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << aggregation << " " << after;
    }
  }
}

}  // namespace
