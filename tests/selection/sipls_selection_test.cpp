// siPLS: the combination walk against a replay over scikit-learn, its order, checks and ties.
#include "selection/sipls_selection.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/interval_selection_refs.hpp"
#include "selection/elimination_test_support.hpp"
#include "selection/interval_selection.hpp"

namespace {

using namespace selection_test;
using namespace elimination_test;
using qmx::core::select_by_sipls;
using qmx::core::SiplsSelectionResult;

// Every pair of the six 4-column intervals scored as gen_interval_selection_refs.py does.
TEST(SelectBySipls, MatchesScikitLearnReplay) {
  using namespace interval_selection_refs;
  const Reference ref;
  Context ctx;
  ctx.set_error("stale");
  SiplsSelectionResult out;
  ASSERT_EQ(select_by_sipls(ctx, nipals(kComponents), ref.X, ref.Y, ref.plan, kSiplsWidth, kSiplsSize, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_intervals, 6);
  EXPECT_EQ(out.n_combinations, 15);
  EXPECT_EQ(out.combination_size, kSiplsSize);
  EXPECT_EQ(out.interval_width, kSiplsWidth);
  // The list is flat, two entries per combination, with the first interval varying slowest:
  // combination 0 is {0, 1}, combination 5 is {1, 2} and combination 14 is {4, 5}. Combination c
  // therefore starts at entry 2 * c, which the lookup of kSiplsBest below uses.
  std::vector<int64_t> pairs;
  for (int64_t a = 0; a < 6; ++a) {
    for (int64_t b = a + 1; b < 6; ++b) pairs.insert(pairs.end(), {a, b});
  }
  EXPECT_EQ(out.candidate_interval_indices, pairs);
  pls_test::expect_close(out.rmse_by_combination, kSiplsRmse, std::size(kSiplsRmse), 1e-10, "rmse");
  EXPECT_EQ(out.best_combination_index, kSiplsBest);
  const int64_t a = pairs[2 * kSiplsBest], b = pairs[2 * kSiplsBest + 1];
  EXPECT_EQ(out.selected_interval_indices, (std::vector<int64_t>{a, b}));
  // `range` includes both ends, so interval a gives its four columns 4a to 4a + 3. Because a < b,
  // appending the second run keeps the expected columns ascending.
  std::vector<int64_t> columns = range(4 * a, 4 * a + 3), second = range(4 * b, 4 * b + 3);
  columns.insert(columns.end(), second.begin(), second.end());
  EXPECT_EQ(out.selected_feature_indices, columns);
}

// p = 10, width 4: intervals (0, 4), (4, 4), (8, 2).
TEST(SelectBySipls, CombinationsInLexicographicOrder) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 7);
  const ValidationPlan plan = kfold(16, 4);
  struct Case {
    int size;
    std::vector<int64_t> candidates;
  };
  const Case cases[] = {{2, {0, 1, 0, 2, 1, 2}}, {3, {0, 1, 2}}, {1, {0, 1, 2}}};
  for (const Case& c : cases) {
    Context ctx;
    SiplsSelectionResult out;
    ASSERT_EQ(select_by_sipls(ctx, nipals(2), d.x_view(), d.y_view(), plan, 4, c.size, out), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.candidate_interval_indices, c.candidates) << "size " << c.size;
    EXPECT_EQ(out.n_combinations, static_cast<int32_t>(c.candidates.size()) / c.size);
    // The one triple spans the whole matrix, so its columns run from 0 to 9; the short last
    // interval contributes only 8 and 9.
    if (c.size == 3) {
      EXPECT_EQ(out.best_combination_index, 0);
      EXPECT_EQ(out.selected_feature_indices, range(0, 9));
    }
  }

  // Single intervals score as the scan's windows of the same columns, bit for bit.
  Context ctx;
  SiplsSelectionResult singles;
  qmx::core::IntervalSelectionResult windows;
  ASSERT_EQ(select_by_sipls(ctx, nipals(2), d.x_view(), d.y_view(), plan, 4, 1, singles), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::cross_validate_intervals(ctx, nipals(2), d.x_view(), d.y_view(), plan, 4, 4, windows),
            QMX_STATUS_OK);
  // The scan has just two windows, at columns 0 and 4, since a third full width from column 8
  // would pass column 9. siPLS also scores the short interval (8, 2), so only its first two
  // results have a counterpart here.
  ASSERT_EQ(windows.rmse.size(), 2u);
  EXPECT_EQ(singles.rmse_by_combination[0], windows.rmse[0]);
  EXPECT_EQ(singles.rmse_by_combination[1], windows.rmse[1]);
}

TEST(SelectBySipls, RefusesBadParameters) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 7);
  const ValidationPlan plan = kfold(16, 4);
  struct Case {
    int n_components, width, size;
    const char* message;
  };
  // Ten columns at width 4 make three intervals, hence the limit of 3 on the size. In the last row
  // a pair may join a full interval to the short one, which is too few columns for 7 components,
  // even though the pair {0, 1} alone would have 8.
  const Case cases[] = {
      {2, 0, 1, "interval_width must be in [1, 10]; got 0"},
      {2, 4, 0, "combination_size must be in [1, 3]; got 0"},
      {2, 4, 4, "combination_size must be in [1, 3]; got 4"},
      {0, 4, 1, "n_components must be in [1, 10]; got 0"},
      {7, 4, 2, "combination_size can leave fewer columns than n_components"},  // 2 + 4 columns
  };
  for (const Case& c : cases) {
    Context ctx;
    SiplsSelectionResult out;
    EXPECT_EQ(select_by_sipls(ctx, nipals(c.n_components), d.x_view(), d.y_view(), plan, c.width, c.size, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.message;
    EXPECT_STREQ(ctx.error, c.message);
    // -1 stands for no winner, since 0 is a valid combination.
    EXPECT_EQ(out.best_combination_index, -1);
  }
}

// Intervals 0 and 1 are equal: [0, 2] and [1, 2] tie bit for bit and the earlier wins.
TEST(SelectBySipls, EqualCombinationsKeepTheEarlier) {
  const Duplicates dup;
  Context ctx;
  SiplsSelectionResult out;
  ASSERT_EQ(select_by_sipls(ctx, nipals(1), dup.X.view(), dup.y.view(), dup.plan, 2, 2, out), QMX_STATUS_OK)
      << ctx.error;
  // The three pairs come in the order [0, 1], [0, 2], [1, 2], so the tied ones sit at indexes 1
  // and 2. The tie has to be exact: a difference in the last bit could let the later pair win.
  ASSERT_EQ(out.rmse_by_combination.size(), 3u);
  EXPECT_EQ(out.rmse_by_combination[1], out.rmse_by_combination[2]);
  EXPECT_EQ(out.best_combination_index, 1);
  EXPECT_EQ(out.selected_interval_indices, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(out.selected_feature_indices, (std::vector<int64_t>{0, 1, 4, 5}));
}

TEST(SelectBySipls, SanityPicksTheSignalInterval) {
  const Sanity s;
  Context ctx;
  SiplsSelectionResult out;
  ASSERT_EQ(select_by_sipls(ctx, nipals(3), s.X.view(), s.y.view(), s.plan, 5, 1, out), QMX_STATUS_OK) << ctx.error;
  // At width 5, interval 2 covers columns 2 * 5 = 10 to 14.
  EXPECT_EQ(out.selected_interval_indices, std::vector<int64_t>{2});
  EXPECT_EQ(out.selected_feature_indices, range(10, 14));
}

}  // namespace
