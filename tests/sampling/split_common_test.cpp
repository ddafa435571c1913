// The shared splitter machinery: the result record, the count rule, distances, the max-min
// selection, fold extraction and the ranking and group-numbering helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sampling/split_common.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"

namespace {

using split_test::Indices;
using split_test::Result;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SplitResult, AllocPlacesTestRightAfterTrainAndFreeZeroes) {
  qmx_split_result_t r{};
  ASSERT_EQ(qmx_split_result_alloc(&r, 3, 2), QMX_STATUS_OK);
  // Both lists live in one block owned by storage, with the test list starting after the three
  // training entries. Neither list pointer may be freed on its own.
  EXPECT_EQ(r.train_indices, static_cast<int64_t*>(r.storage));
  EXPECT_EQ(r.test_indices, r.train_indices + 3);
  EXPECT_EQ(r.n_train, 3);
  EXPECT_EQ(r.n_test, 2);
  qmx_split_result_free(&r);
  EXPECT_TRUE(split_test::is_zeroed(r));
  qmx_split_result_free(&r);  // a zeroed record frees harmlessly
  qmx_split_result_free(nullptr);
  qmx_split_result_clear(nullptr);
}

TEST(SplitResult, EmptyCountsAndOneSidedLists) {
  qmx_split_result_t r{};
  // Two empty lists need no block at all, so the record stays zeroed and the next alloc can reuse
  // it without a free in between.
  ASSERT_EQ(qmx_split_result_alloc(&r, 0, 0), QMX_STATUS_OK);
  EXPECT_TRUE(split_test::is_zeroed(r));
  ASSERT_EQ(qmx_split_result_alloc(&r, 0, 4), QMX_STATUS_OK);
  // An empty list gets a null pointer, not one to the start of the block, and the other list then
  // begins at storage.
  EXPECT_EQ(r.train_indices, nullptr);
  EXPECT_EQ(r.test_indices, static_cast<int64_t*>(r.storage));
  qmx_split_result_free(&r);
  EXPECT_EQ(qmx_split_result_alloc(nullptr, 1, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_result_alloc(&r, -1, 1), QMX_STATUS_INVALID_ARGUMENT);
}

TEST(SplitResult, AllocationFailureLeavesTheRecordZeroed) {
  qmx_split_result_t r{};
  qmx::testing::FailAllocation fail;
  EXPECT_EQ(qmx_split_result_alloc(&r, 5, 5), QMX_STATUS_OUT_OF_MEMORY);
  // A zeroed record can be passed to free, so a caller may clean up in the same way whether or not
  // the allocation worked.
  EXPECT_TRUE(split_test::is_zeroed(r));
}

TEST(SplitCount, TestFractionToCounts) {
  struct Case {
    int64_t n;
    double test_size;
    qmx_status_t status;
    int64_t n_train, n_test;
  };
  // The test count is n times the fraction, rounded up and then held between 1 and n - 1, and the
  // training rows are the rest. For 10 rows, 0.25 gives ceil(2.5) = 3 and 0.01 gives ceil(0.1) =
  // 1. The fraction must lie strictly between 0 and 1, and at least two rows are needed so that
  // neither side is empty.
  const Case cases[] = {
      {10, 0.25, QMX_STATUS_OK, 7, 3},  {10, 0.01, QMX_STATUS_OK, 9, 1},
      {10, 0.95, QMX_STATUS_OK, 1, 9},  // ceil(9.5) = 10 reaches n: n - 1 test rows
      {2, 0.5, QMX_STATUS_OK, 1, 1},    {2, 0.999, QMX_STATUS_OK, 1, 1},
      {2, 1e-9, QMX_STATUS_OK, 1, 1},   {100, 0.3, QMX_STATUS_OK, 70, 30},
      {10, 0.0, QMX_STATUS_INVALID_ARGUMENT, 0, 0},  {10, 1.0, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
      {10, -0.2, QMX_STATUS_INVALID_ARGUMENT, 0, 0}, {10, kNaN, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
      {10, kInf, QMX_STATUS_INVALID_ARGUMENT, 0, 0}, {1, 0.5, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
      {0, 0.5, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
  };
  for (const Case& c : cases) {
    // Preset to -7 so that the refused cases show that both counts are set to 0 along with the
    // error status.
    int64_t tr = -7, te = -7;
    EXPECT_EQ(qmx_split_compute_train_test_count(c.n, c.test_size, &tr, &te), c.status) << c.n << " " << c.test_size;
    EXPECT_EQ(tr, c.n_train) << c.n << " " << c.test_size;
    EXPECT_EQ(te, c.n_test) << c.n << " " << c.test_size;
  }
  int64_t tr = 0;
  EXPECT_EQ(qmx_split_compute_train_test_count(10, 0.5, &tr, nullptr), QMX_STATUS_NULL_POINTER);
}

// The tiled distance kernel must give every pair the value of a plain ascending-column sum.
TEST(SplitDistances, MatchAPlainPairwiseLoopBitForBit) {
  // The shapes include a single row, a single column, odd sizes and a matrix without columns, for
  // which all distances are 0.
  for (const auto& [n, p] : {std::pair<int64_t, int64_t>{1, 3}, {2, 1}, {7, 5}, {13, 17}, {9, 0}}) {
    std::vector<double> x = split_test::spectra(n, p, static_cast<uint64_t>(n * 31 + p));
    x.push_back(0.0);  // keeps the data pointer non-null when p = 0
    // A distance is never negative, so an entry the kernel skipped would keep its -1 and fail.
    std::vector<double> D(static_cast<size_t>(n * n), -1.0);
    ASSERT_EQ(qmx_split_euclidean_dist(x.data(), n, p, D.data()), QMX_STATUS_OK);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int64_t c = 0; c < p; ++c) {
          const double d = x[static_cast<size_t>(i * p + c)] - x[static_cast<size_t>(j * p + c)];
          sum += d * d;
        }
        // Compared exactly, not within a tolerance. Floating-point sums depend on the order of the
        // additions, so a kernel that adds the columns in another order can differ in the last bit
        // and fail here.
        EXPECT_EQ(D[static_cast<size_t>(i * n + j)], std::sqrt(sum)) << n << "x" << p << " (" << i << "," << j << ")";
      }
    }
    // Distances to row 0 as a point are column 0 of the matrix.
    std::vector<double> to_point(static_cast<size_t>(n));
    ASSERT_EQ(qmx_split_euclidean_dist_to_point(x.data(), n, p, x.data(), to_point.data()), QMX_STATUS_OK);
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(to_point[static_cast<size_t>(i)], D[static_cast<size_t>(i * n)]);
  }
  double d = 0.0, x = 0.0;
  EXPECT_EQ(qmx_split_euclidean_dist(nullptr, 1, 1, &d), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_euclidean_dist(&x, 0, 1, &d), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_split_euclidean_dist(&x, 1, -1, &d), QMX_STATUS_INVALID_ARGUMENT);
}

TEST(SplitDistances, NormaliseScalesByTheLargestPositiveEntry) {
  // The largest entry is 4, so 2 becomes 0.5 and 4 becomes 1. The NaN pair is passed over in the
  // search for the maximum and stays NaN. The zero and negative matrices below have no positive
  // entry to divide by and come back unchanged.
  std::vector<double> D = {0, 2, 4, 2, 0, kNaN, 4, kNaN, 0};
  qmx_split_normalise_distance_matrix(D.data(), 3);
  EXPECT_EQ(D[1], 0.5);
  EXPECT_EQ(D[2], 1.0);
  EXPECT_TRUE(std::isnan(D[5]));
  std::vector<double> zero = {0, 0, 0, 0};
  qmx_split_normalise_distance_matrix(zero.data(), 2);
  EXPECT_EQ(zero, (std::vector<double>{0, 0, 0, 0}));
  std::vector<double> negative = {-1, -3, -3, -1};
  qmx_split_normalise_distance_matrix(negative.data(), 2);
  EXPECT_EQ(negative, (std::vector<double>{-1, -3, -3, -1}));
  qmx_split_normalise_distance_matrix(nullptr, 3);
}

TEST(SplitMaxMin, WorkedCasesAndTies) {
  struct Case {
    const char* name;
    std::vector<double> x;  // one column
    int64_t n_select;
    Indices selected, rest;
  };
  // The selected rows are expected in the order they were picked, the remaining ones in ascending
  // order.
  const Case cases[] = {
      // rows 0 and 3 are farthest apart; row 2 is then min(2, 8) = 2 away against 1 for row 1
      {"0_1_2_10", {0, 1, 2, 10}, 3, {0, 3, 2}, {1}},
      {"identical rows", {5, 5, 5, 5, 5}, 3, {0, 1, 2}, {3, 4}},
      // equal largest distances: the pair met first in row-major order wins
      {"tied pairs", {0, 4, 8, 12}, 2, {0, 3}, {1, 2}},
      {"everything", {3, 1, 2}, 3, {0, 1, 2}, {}},
      // rows 1 and 2 are both 2 away from the selected set: the lower index wins
      {"tied candidates", {0, 2, 6, 8}, 3, {0, 3, 1}, {2}},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<int64_t>(c.x.size());
    std::vector<double> x = c.x;
    std::vector<double> D(static_cast<size_t>(n * n));
    ASSERT_EQ(qmx_split_euclidean_dist(x.data(), n, 1, D.data()), QMX_STATUS_OK);
    // The extra slot keeps the rest pointer non-null when every row is selected and nothing
    // remains. It is removed again before the comparison.
    Indices selected(static_cast<size_t>(c.n_select)), rest(static_cast<size_t>(n - c.n_select) + 1, -1);
    ASSERT_EQ(qmx_split_max_min_selection(D.data(), n, c.n_select, selected.data(), rest.data()), QMX_STATUS_OK)
        << c.name;
    rest.pop_back();
    EXPECT_EQ(selected, c.selected) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(SplitMaxMin, RefusalsAndAllocationFailure) {
  std::vector<double> D(9, 1.0);
  int64_t sel[3], rest[3];
  EXPECT_EQ(qmx_split_max_min_selection(nullptr, 3, 2, sel, rest), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_split_max_min_selection(D.data(), 1, 2, sel, rest), QMX_STATUS_INVALID_ARGUMENT);
  // The selection starts from a pair, so fewer than two rows cannot be asked for; the row above
  // refuses a matrix with a single row for the same reason.
  EXPECT_EQ(qmx_split_max_min_selection(D.data(), 3, 1, sel, rest), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_split_max_min_selection(D.data(), 3, 4, sel, rest), QMX_STATUS_INVALID_ARGUMENT);
  qmx::testing::FailAllocation fail;
  EXPECT_EQ(qmx_split_max_min_selection(D.data(), 3, 2, sel, rest), QMX_STATUS_OUT_OF_MEMORY);
}

TEST(SplitFoldExtract, TestIsTheFoldTrainTheRestBothAscending) {
  const int32_t ids[] = {2, 0, 1, 0, 2, 1, 0};
  // The three extraction functions share one signature and one contract, so a single loop holds
  // them to the same results.
  for (auto extract : {qmx_split_spxy_fold_extract, qmx_split_spxy_g_fold_extract, qmx_split_bsgk_extract}) {
    Result r;
    ASSERT_EQ(extract(ids, 7, 0, r.out()), QMX_STATUS_OK);
    EXPECT_EQ(r.test(), (Indices{1, 3, 6}));
    EXPECT_EQ(r.train(), (Indices{0, 2, 4, 5}));
    Result none;
    // An empty test list is refused, as is the empty training list below, where every row carries
    // the requested fold. A successful extraction therefore has rows on both sides.
    EXPECT_EQ(extract(ids, 7, 3, none.out()), QMX_STATUS_INVALID_ARGUMENT);  // no row carries fold 3
    const int32_t same[] = {1, 1, 1};
    EXPECT_EQ(extract(same, 3, 1, none.out()), QMX_STATUS_INVALID_ARGUMENT);  // every row does
    EXPECT_EQ(extract(ids, 7, -1, none.out()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(extract(ids, 0, 0, none.out()), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(extract(nullptr, 7, 0, none.out()), QMX_STATUS_NULL_POINTER);
  }
}

TEST(SplitHelpers, RowsRankByValueThenIndexWithNaNLast) {
  const double y[] = {3.0, kNaN, 1.0, 3.0, -kInf, kNaN, -0.0, 0.0};
  Indices order(8);
  ASSERT_EQ(qmx::sampling::order_rows_by_value(y, 8, order.data()), QMX_STATUS_OK);
  // Row 4 holds minus infinity. Rows 6 and 7 hold -0.0 and 0.0, which compare equal and so fall
  // back to index order, as do rows 0 and 3 with 3.0. The NaN rows 1 and 5 close the list, again
  // by index.
  EXPECT_EQ(order, (Indices{4, 6, 7, 2, 0, 3, 1, 5}));
}

TEST(SplitHelpers, GroupsAreNumberedByFirstAppearance) {
  const int64_t labels[] = {40, -7, 40, 9, -7, 1000000000000LL, 9, 40};
  Indices group(8);
  int64_t G = 0;
  ASSERT_EQ(qmx::sampling::number_groups_by_first_appearance(labels, 8, group.data(), &G), QMX_STATUS_OK);
  EXPECT_EQ(G, 4);
  // Label 40 is met first and becomes 0, -7 becomes 1, 9 becomes 2 and the huge label 3. Labels
  // may be negative or far apart, since they are not used as positions.
  EXPECT_EQ(group, (Indices{0, 1, 0, 2, 1, 3, 2, 0}));
}

TEST(SplitHelpers, UniformBinsClampTheMaximumIntoTheLastBin) {
  const double y[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  int32_t bin[10];
  qmx::sampling::uniform_bins(y, 10, 5, bin);
  // Five bins over 0 to 9 are 1.8 wide. The value 2 falls at 1.1, so in bin 1, and 8 at 4.4, so in
  // bin 4. The maximum 9 falls at exactly 5, one past the end, and is put into bin 4.
  EXPECT_EQ(std::vector<int32_t>(bin, bin + 10), (std::vector<int32_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  // A range that overflows to infinity still gives valid bins.
  const double wide[] = {-1e308, 1e308, 0.0};
  qmx::sampling::uniform_bins(wide, 3, 4, bin);
  // Only the range is checked, since with an infinite width the exact bin has no useful meaning.
  // What matters is that the number can be used as an index.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bin[i] >= 0 && bin[i] < 4) << i;
}

}  // namespace
