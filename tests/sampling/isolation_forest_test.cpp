// Isolation forest kernel: its worked values, the tree invariants, reproducibility by seed,
// the status table and allocation failure. scikit-learn's forest draws differently, so
// only properties are compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "sampling/filter_test_util.hpp"
#include "sampling/isolation_forest.hpp"
#include "support/alloc_failure.hpp"

namespace {

using filter_test::normal_matrix;

// The deleter calls qmx_iforest_free, so a forest is released even when a failed ASSERT returns
// early from the test body.
struct ForestDeleter {
  void operator()(qmx_iforest_t* f) const { qmx_iforest_free(f); }
};
using Forest = std::unique_ptr<qmx_iforest_t, ForestDeleter>;

// A new forest holds no trees: until a fit succeeds, scoring it answers QMX_STATUS_NOT_FITTED, as
// StatusTable checks.
Forest make_forest() { return Forest(qmx_iforest_new()); }

// Scores n rows of p columns and returns one value per row. The status check is an EXPECT because
// an ASSERT macro cannot be used in a function that returns a value, so after a failure the caller
// still gets a vector of n entries.
std::vector<double> scores_of(const qmx_iforest_t* f, const std::vector<double>& X, int64_t n, int64_t p) {
  // The -1 filling matches no score expected in these tests, so a slot the kernel never wrote
  // shows up in the comparison.
  std::vector<double> s(static_cast<size_t>(n), -1.0);
  EXPECT_EQ(qmx_iforest_score(f, X.data(), n, p, s.data()), QMX_STATUS_OK);
  return s;
}

TEST(IsolationForest, NormalisationOfTheWorkedSampleSize) {
  // c(psi) = 2 (ln(psi - 1) + 0.57722) - 2 (psi - 1) / psi. For 256 that is 2 * 6.11848 - 1.99219
  // = 10.24477. The tolerance is tight enough to pin the logarithm form: the exact harmonic sum
  // would give about 10.2487 and fail.
  EXPECT_NEAR(qmx::sampling::iforest_c(256.0), 10.2448, 5e-5);
  // 300 rows exceed the 256 asked for, so the sub-sample is not cut down to the row count.
  const int64_t n = 300, p = 3;
  const auto X = normal_matrix(n, p, 1);
  Forest f = make_forest();
  ASSERT_EQ(qmx_iforest_fit(f.get(), X.data(), n, p, 4, 256, 7), QMX_STATUS_OK);
  EXPECT_EQ(f->sample_size, 256);
  EXPECT_EQ(f->n_trees, 4);
  // The depth limit follows from the sub-sample size, not from n: log2(256) = 8.
  for (int32_t t = 0; t < f->n_trees; ++t) EXPECT_EQ(f->trees[t].max_depth, 8);
}

// Pre-order layout, at most 2 psi - 1 nodes, leaves holding the whole sub-sample, depth limit.
TEST(IsolationForest, TreesAreWellFormed) {
  const int64_t n = 500, p = 6;
  const auto X = normal_matrix(n, p, 2);
  Forest f = make_forest();
  ASSERT_EQ(qmx_iforest_fit(f.get(), X.data(), n, p, 10, 128, 3), QMX_STATUS_OK);
  for (int32_t t = 0; t < f->n_trees; ++t) {
    const qmx_iforest_tree_t& tree = f->trees[t];
    SCOPED_TRACE(t);
    // A binary tree with at most 128 non-empty leaves has at most 127 inner nodes, hence 255 in
    // all.
    ASSERT_LE(tree.n_nodes, 2 * 128 - 1);
    int64_t leaf_rows = 0;
    for (int32_t i = 0; i < tree.n_nodes; ++i) {
      const qmx_iforest_node_t& node = tree.nodes[i];
      EXPECT_LE(node.depth, tree.max_depth);
      // A negative feature marks a leaf. Leaves have no children and carry the number of
      // sub-sample rows that ended there, while inner nodes keep size 0.
      if (node.feature < 0) {
        EXPECT_EQ(node.left, -1);
        EXPECT_EQ(node.right, -1);
        leaf_rows += node.size;
      } else {
        EXPECT_LT(node.feature, p);
        EXPECT_EQ(node.size, 0);
        EXPECT_EQ(node.left, i + 1);  // the left subtree follows its parent
        // In pre-order the right child comes after the whole left subtree, so its index is greater
        // than the left one by the size of that subtree.
        EXPECT_GT(node.right, node.left);
        EXPECT_EQ(tree.nodes[node.left].depth, node.depth + 1);
        EXPECT_EQ(tree.nodes[node.right].depth, node.depth + 1);
      }
    }
    // Each split sends a row to exactly one side, so the leaf sizes must add up to the sub-sample
    // of 128, not to the 500 rows of X.
    EXPECT_EQ(leaf_rows, 128);
  }
}

TEST(IsolationForest, SameSeedSameScoresOtherSeedOtherTrees) {
  const int64_t n = 200, p = 5;
  const auto X = normal_matrix(n, p, 4);
  Forest a = make_forest(), b = make_forest(), c = make_forest();
  ASSERT_EQ(qmx_iforest_fit(a.get(), X.data(), n, p, 25, 64, 99), QMX_STATUS_OK);
  ASSERT_EQ(qmx_iforest_fit(b.get(), X.data(), n, p, 25, 64, 99), QMX_STATUS_OK);
  ASSERT_EQ(qmx_iforest_fit(c.get(), X.data(), n, p, 25, 64, 100), QMX_STATUS_OK);
  const auto sa = scores_of(a.get(), X, n, p);
  const auto sb = scores_of(b.get(), X, n, p);
  const auto sc = scores_of(c.get(), X, n, p);
  // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0: the same seed must
  // reproduce the scores to the last bit.
  for (int64_t i = 0; i < n; ++i) EXPECT_EQ(std::memcmp(&sa[i], &sb[i], sizeof(double)), 0) << i;
  // One differing score among the 200 is enough here, since single rows may well score alike under
  // both seeds.
  EXPECT_NE(sa, sc);
  // A refit of the same forest replaces its trees with the same ones.
  ASSERT_EQ(qmx_iforest_fit(a.get(), X.data(), n, p, 25, 64, 99), QMX_STATUS_OK);
  EXPECT_EQ(scores_of(a.get(), X, n, p), sb);
}

TEST(IsolationForest, IsolatedRowsScoreLowest) {
  const int64_t n = 200, p = 4;
  auto X = normal_matrix(n, p, 5);
  // X is stored row by row, so row 17 starts at 17 * p = 68, and these four cells push it far out
  // in every column.
  for (int64_t j = 0; j < p; ++j) X[static_cast<size_t>(17 * p + j)] = 12.0;
  Forest f = make_forest();
  // Each tree sees 128 of the 200 rows, so row 17 is absent from some of them. Averaging over 100
  // trees keeps the ranking steady.
  ASSERT_EQ(qmx_iforest_fit(f.get(), X.data(), n, p, 100, 128, 11), QMX_STATUS_OK);
  const auto s = scores_of(f.get(), X, n, p);
  for (int64_t i = 0; i < n; ++i) {
    if (i != 17) {
      // A low score means a short path to a leaf, so the outlying row must lie strictly below each
      // of the others. It is skipped itself, as no value is less than itself.
      EXPECT_LT(s[17], s[static_cast<size_t>(i)]) << i;
    }
  }
}

// One forest whose trees cannot split: either the sub-sample has a single row or all columns are
// constant. max_samples may exceed n, and expected is the score of every row.
struct DegenerateCase {
  const char* name;
  int64_t n, max_samples;
  bool constant;
  double expected;
};

// psi = 1: single leaves of size 1 and norm 1, so 0. Constant columns: single leaves of
// size psi, so c(psi) / c(psi) = 1.
TEST(IsolationForest, DegenerateForestsScoreExactly) {
  const DegenerateCase cases[] = {
      {"one row", 1, 256, false, 0.0},
      {"one row per tree", 50, 1, false, 0.0},
      {"constant columns", 40, 256, true, 1.0},
      {"constant columns, small trees", 40, 16, true, 1.0},
  };
  const int64_t p = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto X = normal_matrix(c.n, p, 6);
    // Cell i gets i % p, so column j holds the value j in every row and no column offers a range
    // to split.
    if (c.constant)
      for (int64_t i = 0; i < c.n * p; ++i) X[static_cast<size_t>(i)] = static_cast<double>(i % p);
    Forest f = make_forest();
    ASSERT_EQ(qmx_iforest_fit(f.get(), X.data(), c.n, p, 8, c.max_samples, 1), QMX_STATUS_OK);
    // The sub-sample is capped by the rows present: 256 asked of 40 rows gives 40, while 16 asked
    // of 40 stays 16.
    EXPECT_EQ(f->sample_size, std::min(c.max_samples, c.n));
    for (int32_t t = 0; t < f->n_trees; ++t) EXPECT_EQ(f->trees[t].n_nodes, 1);
    for (double s : scores_of(f.get(), X, c.n, p)) EXPECT_NEAR(s, c.expected, 1e-12);
  }
}

TEST(IsolationForest, NotANumberGoesRight) {
  const int64_t n = 64, p = 1;
  const auto X = normal_matrix(n, p, 8);
  Forest f = make_forest();
  ASSERT_EQ(qmx_iforest_fit(f.get(), X.data(), n, p, 5, 64, 2), QMX_STATUS_OK);
  // Two query rows of one column. NaN fails every ordered comparison, and 1e300 lies beyond any
  // split value drawn from the fitted data, so both follow the same path in each tree.
  const std::vector<double> q = {NAN, 1e300};
  const auto s = scores_of(f.get(), q, 2, p);
  EXPECT_EQ(s[0], s[1]);  // both take every right branch
}

TEST(IsolationForest, StatusTable) {
  const auto X = normal_matrix(10, 2, 9);
  double out[10];
  Forest f = make_forest();
  // The calls run while the array is being initialised, in the order listed, and the loop
  // afterwards only compares the stored statuses.
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // All fits in this table are refused, so f is still empty when the last entry scores it. A
  // successful fit placed before that entry would break its expected status.
  const Case fit_cases[] = {
      {"null forest", qmx_iforest_fit(nullptr, X.data(), 10, 2, 5, 8, 0), QMX_STATUS_NULL_POINTER},
      {"no rows", qmx_iforest_fit(f.get(), X.data(), 0, 2, 5, 8, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"no columns", qmx_iforest_fit(f.get(), X.data(), 10, 0, 5, 8, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"null X", qmx_iforest_fit(f.get(), nullptr, 10, 2, 5, 8, 0), QMX_STATUS_NULL_POINTER},
      {"no trees", qmx_iforest_fit(f.get(), X.data(), 10, 2, 0, 8, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"no samples", qmx_iforest_fit(f.get(), X.data(), 10, 2, 5, 0, 0), QMX_STATUS_INVALID_ARGUMENT},
      // Row indices are 32-bit: a larger n is refused before X is read.
      {"n beyond 32 bits", qmx_iforest_fit(f.get(), X.data(), int64_t{INT32_MAX} + 1, 2, 5, 8, 0),
       QMX_STATUS_INVALID_ARGUMENT},
      {"score empty forest", qmx_iforest_score(f.get(), X.data(), 10, 2, out), QMX_STATUS_NOT_FITTED},
  };
  for (const auto& c : fit_cases) EXPECT_EQ(c.got, c.want) << c.name;

  // This fit fixes the width at 2 columns, which the score cases below rely on.
  ASSERT_EQ(qmx_iforest_fit(f.get(), X.data(), 10, 2, 5, 8, 0), QMX_STATUS_OK);
  // The "other width" case reads as 5 x 3 = 15 values, which the buffer of 20 covers. With zero
  // rows a null X is accepted, because there is nothing to read.
  const Case score_cases[] = {
      {"null forest", qmx_iforest_score(nullptr, X.data(), 10, 2, out), QMX_STATUS_NULL_POINTER},
      {"null scores", qmx_iforest_score(f.get(), X.data(), 10, 2, nullptr), QMX_STATUS_NULL_POINTER},
      {"negative rows", qmx_iforest_score(f.get(), X.data(), -1, 2, out), QMX_STATUS_INVALID_ARGUMENT},
      {"no rows, null X", qmx_iforest_score(f.get(), nullptr, 0, 2, out), QMX_STATUS_OK},
      {"null X", qmx_iforest_score(f.get(), nullptr, 10, 2, out), QMX_STATUS_NULL_POINTER},
      {"other width", qmx_iforest_score(f.get(), X.data(), 5, 3, out), QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const auto& c : score_cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Every allocation of a fit can fail; the forest is then empty (scoring answers 6), and a
// later fit works.
TEST(IsolationForest, AllocationFailureLeavesAnEmptyForest) {
  const int64_t n = 300, p = 3;
  const auto X = normal_matrix(n, p, 10);
  double s[3];
  int failures = 0;
  // The injected failure moves one allocation further each turn, on a fresh forest, until a fit
  // gets through. The bound of 64 only stops the loop if that never happens.
  for (long after = 0; after < 64; ++after) {
    Forest f = make_forest();
    qmx_status_t st;
    {
      // The inner scope ends the injection before the checks, so the refit below runs with working
      // allocation.
      qmx::testing::FailAllocation fail(after);
      st = qmx_iforest_fit(f.get(), X.data(), n, p, 3, 256, 5);
    }
    // Success means the fit needed no allocation at the failing position, so all of them have been
    // tried.
    if (st == QMX_STATUS_OK) break;
    ++failures;
    ASSERT_EQ(st, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(f->n_trees, 0);
    EXPECT_EQ(qmx_iforest_score(f.get(), X.data(), 1, p, s), QMX_STATUS_NOT_FITTED);
    // The refit uses the same object that just failed, to show that the failure left it usable.
    EXPECT_EQ(qmx_iforest_fit(f.get(), X.data(), n, p, 3, 256, 5), QMX_STATUS_OK);
  }
  EXPECT_GT(failures, 3);  // trees, index buffer and node growth all failed once
}

}  // namespace
