// K-means splitter: one training row per cluster, shared nearest rows, order and seeding.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sampling/kmeans.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"

namespace {

using split_test::Indices;
using split_test::Result;

// Goes through qmx_split_kmeans_state_new, so an iteration limit of 0 becomes the default. The
// state is freed before returning, and the result in r must not depend on it.
qmx_status_t kmeans(const std::vector<double>& x, int64_t n, int64_t p, double test_size, uint64_t seed,
                    int32_t max_iter, qmx_split_result_t* r) {
  qmx_split_kmeans_state_t* state = qmx_split_kmeans_state_new(seed, max_iter, test_size);
  const qmx_status_t s = qmx_split_kmeans_apply(state, x.data(), n, p, r);
  qmx_split_kmeans_state_free(state);
  return s;
}

// Four tight, far-apart clusters of five rows, interleaved in row order.
std::vector<double> four_clusters(int64_t p) {
  const std::vector<double> noise = split_test::uniform_values(20 * p, 77, 0.01);
  std::vector<double> x(static_cast<size_t>(20 * p));
  for (int64_t i = 0; i < 20; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      // Row i belongs to cluster i % 4, centred at 0, 100, 200 or 300 with the sign flipped in odd
      // columns. Row 6 lies near (200, -200, 200), and the small noise only keeps rows from
      // coinciding.
      x[static_cast<size_t>(i * p + j)] = 100.0 * static_cast<double>(i % 4) * (j % 2 == 0 ? 1.0 : -1.0) +
                                          noise[static_cast<size_t>(i * p + j)];
    }
  }
  return x;
}

TEST(KMeans, OneTrainingRowPerWellSeparatedCluster) {
  const std::vector<double> x = four_clusters(3);
  for (uint64_t seed = 0; seed < 12; ++seed) {
    Result r;
    // 0.8 of 20 rows go to testing, which leaves four training rows, one centre for each cluster.
    ASSERT_EQ(kmeans(x, 20, 3, 0.8, seed, 0, r.out()), QMX_STATUS_OK);  // n_train 4
    ASSERT_EQ(r.r.n_train, 4) << seed;
    std::vector<int> per_cluster(4, 0);
    for (const int64_t row : r.train()) ++per_cluster[static_cast<size_t>(row % 4)];
    EXPECT_EQ(per_cluster, (std::vector<int>{1, 1, 1, 1})) << seed;
    const Indices train = r.train(), test = r.test();
    // Both sets are in ascending row order, unlike Kennard-Stone, whose training rows keep the
    // order of selection.
    EXPECT_TRUE(std::is_sorted(train.begin(), train.end())) << seed;
    EXPECT_TRUE(std::is_sorted(test.begin(), test.end())) << seed;
    EXPECT_TRUE(split_test::is_partition(r.r, 20)) << seed;
  }
}

// Identical rows: every centre's nearest row is row 0, so the training set is that one row.
TEST(KMeans, CentresSharingTheirNearestRowShrinkTheTrainingSet) {
  const std::vector<double> x(8 * 2, 3.5);
  Result r;
  ASSERT_EQ(kmeans(x, 8, 2, 0.25, 5, 10, r.out()), QMX_STATUS_OK);  // 6 centres asked for
  EXPECT_EQ(r.train(), (Indices{0}));
  // Rows not chosen all go to testing, so the test set grows from the 2 rows that 0.25 asks for to
  // 7.
  EXPECT_EQ(r.test(), (Indices{1, 2, 3, 4, 5, 6, 7}));
}

TEST(KMeans, TheSeedDecidesTheSplit) {
  const int64_t n = 40, p = 6;
  const std::vector<double> x = split_test::spectra(n, p, 3);
  Indices first_train;
  bool some_seed_differs = false;
  // The last seed needs more than 32 bits. Each seed is run twice to show that it alone fixes the
  // split.
  for (uint64_t seed : {0ull, 1ull, 2ull, 3ull, 0xdeadbeefcafeull}) {
    Result a, b;
    ASSERT_EQ(kmeans(x, n, p, 0.7, seed, 0, a.out()), QMX_STATUS_OK);
    ASSERT_EQ(kmeans(x, n, p, 0.7, seed, 0, b.out()), QMX_STATUS_OK);
    EXPECT_EQ(a.train(), b.train()) << seed;
    EXPECT_EQ(a.test(), b.test()) << seed;
    // 0.3 of 40 rows is 12 centres, and centres that share a nearest row can only lower the count.
    EXPECT_LE(a.r.n_train, 12) << seed;  // never more than the count asked for
    EXPECT_TRUE(split_test::is_partition(a.r, n)) << seed;
    if (first_train.empty()) {
      first_train = a.train();
    } else if (a.train() != first_train) {
      some_seed_differs = true;
    }
  }
  // One differing split is enough, since different seeds may still settle on the same clusters.
  EXPECT_TRUE(some_seed_differs);
}

TEST(KMeans, IterationLimitBelowOneMeansThreeHundred) {
  for (const int32_t given : {0, -4}) {
    qmx_split_kmeans_state_t* state = qmx_split_kmeans_state_new(1, given, 0.5);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->max_iter, 300);
    qmx_split_kmeans_state_free(state);
  }
}

TEST(KMeans, RefusalsAndAllocationFailures) {
  const std::vector<double> x = split_test::spectra(6, 2, 1);
  Result r;
  EXPECT_EQ(kmeans(x, 1, 2, 0.5, 0, 0, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(kmeans(x, 6, 0, 0.5, 0, 0, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  // Creation lets a test_size of 1.5 through. Had it returned null, the answer would be
  // QMX_STATUS_NULL_POINTER, as in the next check, so it is the split that refuses the value.
  EXPECT_EQ(kmeans(x, 6, 2, 1.5, 0, 0, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_split_kmeans_apply(nullptr, x.data(), 6, 2, r.out()), QMX_STATUS_NULL_POINTER);
  // The state lives on the stack, so each allocation that fails below belongs to the split itself.
  qmx_split_kmeans_state_t state{0.5, 0, 300};
  // There is no early exit on success, so the split must make at least seven allocations on these
  // six rows. If it comes to need fewer, this bound has to come down with it.
  for (long after = 0; after < 7; ++after) {
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(qmx_split_kmeans_apply(&state, x.data(), 6, 2, r.out()), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_TRUE(split_test::is_zeroed(r.r)) << after;
  }
}

}  // namespace
