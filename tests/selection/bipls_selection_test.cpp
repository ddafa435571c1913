// biPLS: the elimination path against a replay over scikit-learn, the interval partition,
// the checks, ties and the best-step rule.
#include "selection/bipls_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/interval_selection_refs.hpp"
#include "selection/elimination_test_support.hpp"

namespace {

using namespace selection_test;
using namespace elimination_test;
using qmx::core::BiplsSelectionResult;
using qmx::core::ColumnInterval;
using qmx::core::select_by_bipls;

// Runs the biPLS selection on reference, synthetic and hand-built data and checks the record it
// fills in. Each selection test passes a context, which receives the error text, and a result,
// which receives the intervals, the removal order, the RMSE path and the final selection. Step 0
// of the path is the full set of intervals and each later step has one fewer, so the path is one
// entry longer than the removal list. The best step says how many leading removals apply to the
// selected intervals and columns. One test checks the best-step rule alone on literal paths.
std::vector<int64_t> starts_and_lengths(const std::vector<ColumnInterval>& intervals) {
  std::vector<int64_t> flat;
  for (const ColumnInterval& iv : intervals) {
    flat.push_back(iv.start);
    flat.push_back(iv.length);
  }
  return flat;
}

// A Python replay of the elimination over scikit-learn's cross_val_predict
// (gen_interval_selection_refs.py): the same removals, RMSE path and best step.
TEST(SelectByBipls, MatchesScikitLearnReplay) {
  using namespace interval_selection_refs;
  const Reference ref;
  Context ctx;
  // A message left from an earlier call must be gone after a success, so the empty string expected
  // below proves the call clears it.
  ctx.set_error("stale");
  BiplsSelectionResult out;
  ASSERT_EQ(select_by_bipls(ctx, nipals(kComponents), ref.X, ref.Y, ref.plan, kBiplsWidth, kBiplsMinIntervals, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_intervals, 5);
  EXPECT_EQ(out.interval_width, kBiplsWidth);
  EXPECT_EQ(out.min_intervals, kBiplsMinIntervals);
  // Pairs of start and length: 24 columns at width 5 give four full intervals and a last one of 4
  // columns starting at 20.
  EXPECT_EQ(starts_and_lengths(out.intervals), (std::vector<int64_t>{0, 5, 5, 5, 10, 5, 15, 5, 20, 4}));
  EXPECT_EQ(out.removed_intervals, std::vector<int64_t>(std::begin(kBiplsRemoved), std::end(kBiplsRemoved)));
  pls_test::expect_close(out.rmse_path, kBiplsRmsePath, std::size(kBiplsRmsePath), 1e-10, "rmse path");
  EXPECT_EQ(out.active_counts, (std::vector<int64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(out.best_step, kBiplsBestStep);
  std::vector<int64_t> kept, columns;
  for (int64_t k = 0; k < 5; ++k) {
    // Only the first kBiplsBestStep removals count. An interval removed later in the path was
    // still active at the best step, so it stays in the expected selection.
    if (std::find(kBiplsRemoved, kBiplsRemoved + kBiplsBestStep, k) != kBiplsRemoved + kBiplsBestStep) continue;
    kept.push_back(k);
    // The upper bound is clipped to 24 columns: interval 4 gives 20 to 23, not 24.
    for (int64_t c = 5 * k; c < std::min<int64_t>(5 * k + 5, 24); ++c) columns.push_back(c);
  }
  EXPECT_EQ(out.selected_interval_indices, kept);
  EXPECT_EQ(out.selected_feature_indices, columns);
}

// p = 10, width 4: intervals (0, 4), (4, 4), (8, 2). Keeping all three removes nothing;
// keeping one needs as many columns as components in the 2-column interval.
TEST(SelectByBipls, PathLengthFollowsMinIntervals) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 7);
  const ValidationPlan plan = kfold(16, 4);
  Context ctx;
  BiplsSelectionResult out;
  ASSERT_EQ(select_by_bipls(ctx, nipals(2), d.x_view(), d.y_view(), plan, 4, 3, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(starts_and_lengths(out.intervals), (std::vector<int64_t>{0, 4, 4, 4, 8, 2}));
  EXPECT_TRUE(out.removed_intervals.empty());
  EXPECT_EQ(out.rmse_path.size(), 1u);
  EXPECT_EQ(out.best_step, 0);
  // Both ends of the range are included: 0 to 9 is all ten columns.
  EXPECT_EQ(out.selected_feature_indices, range(0, 9));

  // The result is reused, so the sizes below also show that a new run replaces the old record
  // instead of appending to it. Going from three intervals to one takes two removals and gives
  // three path entries.
  ASSERT_EQ(select_by_bipls(ctx, nipals(2), d.x_view(), d.y_view(), plan, 4, 1, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.removed_intervals.size(), 2u);
  EXPECT_EQ(out.rmse_path.size(), 3u);
  EXPECT_EQ(out.active_counts, (std::vector<int64_t>{3, 2, 1}));

  // The record still holds the previous successful run here, so the empty path below shows that a
  // refusal clears it.
  EXPECT_EQ(select_by_bipls(ctx, nipals(3), d.x_view(), d.y_view(), plan, 4, 1, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "min_intervals can leave fewer columns than n_components");
  EXPECT_TRUE(out.rmse_path.empty());
}

TEST(SelectByBipls, RefusesBadParameters) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 7);
  const ValidationPlan plan = kfold(16, 4);
  struct Case {
    int n_components, width, min_intervals;
    const char* message;
  };
  // Width 4 over 10 columns makes three intervals, hence the upper bound of 3 for min_intervals.
  // Eleven components would also exceed the columns left, but the range message is expected, so
  // that check comes first.
  const Case cases[] = {
      {2, 0, 1, "interval_width must be in [1, 10]; got 0"},
      {2, 11, 1, "interval_width must be in [1, 10]; got 11"},
      {2, 4, 4, "min_intervals must be in [1, 3]; got 4"},
      {2, 4, 0, "min_intervals must be in [1, 3]; got 0"},
      {11, 4, 1, "n_components must be in [1, 10]; got 11"},
      {3, 4, 1, "min_intervals can leave fewer columns than n_components"},  // the 2-column interval
      {7, 4, 2, "min_intervals can leave fewer columns than n_components"},  // 2 + 4 columns
  };
  for (const Case& c : cases) {
    Context ctx;
    BiplsSelectionResult out;
    const qmx_status_t s = select_by_bipls(ctx, nipals(c.n_components), d.x_view(), d.y_view(), plan, c.width,
                                           c.min_intervals, out);
    EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT) << c.message;
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// Intervals 0 and 1 hold the same values, so leaving out either gives the same matrix and
// a bit-equal RMSE: the lower interval goes.
TEST(SelectByBipls, EqualCandidatesRemoveTheLowerInterval) {
  const Duplicates dup;
  Context ctx;
  BiplsSelectionResult out;
  // Three intervals with a minimum of two allow exactly one removal, so the tie decides the whole
  // path.
  ASSERT_EQ(select_by_bipls(ctx, nipals(1), dup.X.view(), dup.y.view(), dup.plan, 2, 2, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.removed_intervals, std::vector<int64_t>{0});
  EXPECT_EQ(out.best_step, 1);
  EXPECT_EQ(out.selected_interval_indices, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(out.selected_feature_indices, range(2, 5));
}

// Step 0 holds the best place until a comparable step beats it; a NaN there counts as
// +infinity instead of beating every later finite step.
TEST(BiplsBestStep, FirstStrictMinimumWithStepZeroAsFallback) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> path;
    int32_t best;
  };
  // In {2, NaN, 1.5} the NaN is passed over and 1.5 beats 2, giving step 2. In {3, 1, 1} the
  // second 1 only ties, so step 1 stays. In {NaN, inf} infinity does not beat the infinity
  // standing in for NaN, so step 0 stays.
  const Case cases[] = {
      {{nan, 2.0, 1.0}, 2}, {{nan, nan}, 0},      {{3.0, 1.0, 1.0}, 1}, {{1.0, 2.0, 3.0}, 0},
      {{2.0, nan, 1.5}, 2}, {{1.0, inf}, 0},      {{nan, inf}, 0},      {{inf, 5.0}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::core::bipls_best_step(c.path), c.best) << ::testing::PrintToString(c.path);
  }
}

TEST(SelectByBipls, SanityKeepsTheSignalInterval) {
  const Sanity s;
  Context ctx;
  BiplsSelectionResult out;
  ASSERT_EQ(select_by_bipls(ctx, nipals(3), s.X.view(), s.y.view(), s.plan, 5, 1, out), QMX_STATUS_OK) << ctx.error;
  // Interval 2 at width 5 covers columns 10 to 14, the ones looked up below. Only its presence is
  // required; other intervals may survive too.
  EXPECT_NE(std::find(out.selected_interval_indices.begin(), out.selected_interval_indices.end(), 2),
            out.selected_interval_indices.end());
  const std::vector<int64_t>& f = out.selected_feature_indices;
  for (int64_t c = 10; c < 15; ++c) EXPECT_NE(std::find(f.begin(), f.end(), c), f.end()) << c;
}

}  // namespace
