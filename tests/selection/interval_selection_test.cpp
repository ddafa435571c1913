// The interval scan: window layout, figures of merit against scikit-learn, checks and ties.
#include "selection/interval_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/interval_selection_refs.hpp"
#include "selection/elimination_test_support.hpp"

namespace {

using namespace selection_test;
using namespace elimination_test;
using qmx::core::cross_validate_intervals;
using qmx::core::IntervalSelectionResult;

// Each window's nine statistics equal scikit-learn's PLSRegression under cross_val_predict
// on that window's columns, with NumPy's formulas (gen_interval_selection_refs.py).
TEST(CrossValidateIntervals, MatchesScikitLearnPerWindow) {
  using namespace interval_selection_refs;
  const Reference ref;
  Context ctx;
  // A leftover message is planted first, so the empty string checked after the call shows that a
  // successful scan clears the error text of an earlier one.
  ctx.set_error("stale");
  IntervalSelectionResult out;
  ASSERT_EQ(cross_validate_intervals(ctx, nipals(kComponents), ref.X, ref.Y, ref.plan, kScanWidth, kScanStep, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  // The reference table is flat with nine statistics per window, so its length divided by nine
  // gives the number of windows the scan must report.
  const size_t windows = std::size(kScanMetrics) / 9;
  ASSERT_EQ(out.rmse.size(), windows);
  ASSERT_EQ(out.metrics.size(), windows);
  pls_test::expect_close(out.metrics_matrix, kScanMetrics, std::size(kScanMetrics), 1e-10, "metrics");
  for (size_t w = 0; w < windows; ++w) {
    // Intervals are stored flat as start and length pairs: window w has its start at 2w and its
    // length at 2w + 1. The metrics matrix is flat too, nine values per window, so statistic k of
    // window w is at 9w + k.
    EXPECT_EQ(out.intervals[2 * w], static_cast<int64_t>(w) * kScanStep) << w;
    EXPECT_EQ(out.intervals[2 * w + 1], kScanWidth) << w;
    // The same figures are reported in more than one place, so they are compared exactly:
    // statistic 0 is the window's RMSE and statistic 8 its rpiq. Statistics 3 and 4 must hold the
    // same number.
    EXPECT_EQ(out.metrics_matrix[9 * w], out.rmse[w]) << w;
    EXPECT_EQ(out.metrics_matrix[9 * w + 3], out.metrics_matrix[9 * w + 4]) << w;
    EXPECT_EQ(out.metrics[w].rpiq, out.metrics_matrix[9 * w + 8]) << w;
    EXPECT_EQ(out.metrics[w].n_rows, selection_refs::kN) << w;
  }
  // min_element returns the first of equal minima, which agrees with the scan's rule that the
  // earlier window wins a tie.
  const auto best = std::min_element(out.rmse.begin(), out.rmse.end()) - out.rmse.begin();
  EXPECT_EQ(out.best_interval_index, best);
  EXPECT_EQ(out.best_start, best * kScanStep);
  EXPECT_EQ(out.best_length, kScanWidth);
  EXPECT_EQ(out.interval_width, kScanWidth);
  EXPECT_EQ(out.step, kScanStep);
}

// Only whole windows: a tail shorter than the width is never scored, and starts are
// counted in 64 bits so that a step near INT32_MAX ends the walk instead of wrapping.
TEST(CrossValidateIntervals, WholeWindowsOnly) {
  const pls_test::Data d = pls_test::make_data(12, 10, 1, 3);
  struct Case {
    int width, step;
    std::vector<int64_t> intervals;
  };
  // The data have ten columns. With width 4 and step 3 the starts are 0, 3 and 6, as a window at 9
  // would need columns up to 12. With width 4 and step 4 the start at 8 is dropped, so columns 8
  // and 9 are in no window. A step of INT_MAX leaves only the window at 0.
  const Case cases[] = {
      {4, 3, {0, 4, 3, 4, 6, 4}},
      {4, 4, {0, 4, 4, 4}},
      {10, 1, {0, 10}},
      {4, INT_MAX, {0, 4}},
      {1, 2, {0, 1, 2, 1, 4, 1, 6, 1, 8, 1}},
  };
  for (const Case& c : cases) {
    Context ctx;
    IntervalSelectionResult out;
    // One component is the only count that suits every case, because the count may not exceed the
    // window width and the last case has width 1.
    ASSERT_EQ(cross_validate_intervals(ctx, nipals(1), d.x_view(), d.y_view(), kfold(12, 3), c.width, c.step, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.intervals, c.intervals) << "width " << c.width << " step " << c.step;
    EXPECT_EQ(out.metrics_matrix.size(), 9 * out.rmse.size());
    EXPECT_GE(out.best_interval_index, 0);
  }
}

// Windows 0 and 1 hold the same values, so their scores are bit-equal: the earlier wins.
TEST(CrossValidateIntervals, EqualWindowsKeepTheEarlier) {
  const Duplicates dup;
  Context ctx;
  IntervalSelectionResult out;
  // Width 2 and step 2 give windows that do not overlap, starting at columns 0, 2 and 4.
  ASSERT_EQ(cross_validate_intervals(ctx, nipals(1), dup.X.view(), dup.y_on_a.view(), dup.plan, 2, 2, out),
            QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(out.rmse.size(), 3u);
  EXPECT_EQ(out.rmse[0], out.rmse[1]);
  EXPECT_LT(out.rmse[0], out.rmse[2]);
  EXPECT_EQ(out.best_interval_index, 0);
  EXPECT_EQ(out.best_start, 0);
}

// Each refusal must give its exact message and leave the result reset, with no scores and a best
// index of -1.
TEST(CrossValidateIntervals, RefusesBeforeAnyWindow) {
  const pls_test::Data d = pls_test::make_data(12, 10, 1, 3);
  const ValidationPlan plan = kfold(12, 3);
  struct Case {
    const char* what;
    int n_components, width, step;
    const char* message;
  };
  // The component count is bounded by the window width, not by the number of columns: 3 would fit
  // the ten columns but not a window of 2.
  const Case cases[] = {
      {"width 0", 1, 0, 1, "interval_width must be in [1, 10]; got 0"},
      {"width above p", 1, 11, 1, "interval_width must be in [1, 10]; got 11"},
      {"step 0", 1, 4, 0, "interval step must be >= 1; got 0"},
      {"components above width", 3, 2, 1, "n_components must be in [1, interval_width]; got 3 for width 2"},
      {"no component", 0, 2, 1, "n_components must be in [1, interval_width]; got 0 for width 2"},
  };
  for (const Case& c : cases) {
    Context ctx;
    IntervalSelectionResult out;
    // A score is planted in the result, so finding it empty afterwards shows that the refused call
    // cleared what the caller passed in.
    out.rmse = {1.0};
    EXPECT_EQ(cross_validate_intervals(ctx, nipals(c.n_components), d.x_view(), d.y_view(), plan, c.width, c.step,
                                       out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.what;
    EXPECT_STREQ(ctx.error, c.message) << c.what;
    EXPECT_TRUE(out.rmse.empty()) << c.what;
    EXPECT_EQ(out.best_interval_index, -1) << c.what;
  }

  Context ctx;
  IntervalSelectionResult out;
  // Width, step and component count are valid here, which leaves the missing folds as the only
  // reason to refuse.
  ValidationPlan no_folds = plan;
  no_folds.folds.clear();
  EXPECT_EQ(cross_validate_intervals(ctx, nipals(1), d.x_view(), d.y_view(), no_folds, 2, 1, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "interval selection requires at least one validation fold");
  // With zero columns a width of 2 is out of range as well. The expected message shows that the
  // check for empty matrices comes before the width check.
  EXPECT_EQ(cross_validate_intervals(ctx, nipals(1), rowmajor(d.X.data(), 12, 0), d.y_view(), plan, 2, 1, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "interval selection matrices must be non-empty");
}

// The scan's copy makes no test of its own: the cross-validation refuses the bad value
// and the windows scored so far are dropped.
TEST(CrossValidateIntervals, NonFiniteValueReachesTheCrossValidation) {
  pls_test::Data d = pls_test::make_data(12, 10, 1, 3);
  // This is row 2, column 3 of the row-major data. Of the windows starting at 0, 3 and 6, the
  // first two contain that column.
  d.X[2 * 10 + 3] = std::numeric_limits<double>::quiet_NaN();
  Context ctx;
  IntervalSelectionResult out;
  EXPECT_EQ(cross_validate_intervals(ctx, nipals(1), d.x_view(), d.y_view(), kfold(12, 3), 4, 3, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X contains NaN or Inf");
  EXPECT_TRUE(out.intervals.empty());
  EXPECT_TRUE(out.metrics.empty());
  EXPECT_EQ(out.best_interval_index, -1);
}

// Strided and F32 views read the same values as the dense F64 copy.
TEST(CrossValidateIntervals, AnyLayoutSameResult) {
  const Reference ref;
  Context ctx;
  IntervalSelectionResult dense, strided;
  ASSERT_EQ(cross_validate_intervals(ctx, nipals(2), ref.X, ref.Y, ref.plan, 6, 6, dense), QMX_STATUS_OK);
  // The column-major view holds the same doubles, so the statistics must match exactly and not
  // just within a tolerance.
  const ColumnMajor cm(selection_refs::kX, selection_refs::kN, selection_refs::kP);
  ASSERT_EQ(cross_validate_intervals(ctx, nipals(2), cm.view, ref.Y, ref.plan, 6, 6, strided), QMX_STATUS_OK);
  EXPECT_EQ(strided.metrics_matrix, dense.metrics_matrix);
  // Narrowing to 32 bits rounds the values themselves, so this result is compared within 1e-5 and
  // not for equality.
  const Float32 f32(selection_refs::kX, selection_refs::kN, selection_refs::kP);
  IntervalSelectionResult narrow;
  ASSERT_EQ(cross_validate_intervals(ctx, nipals(2), f32.view, ref.Y, ref.plan, 6, 6, narrow), QMX_STATUS_OK);
  pls_test::expect_close(narrow.rmse, dense.rmse.data(), dense.rmse.size(), 1e-5, "f32 rmse");
}

TEST(CrossValidateIntervals, SanityFindsTheSignalWindow) {
  const Sanity s;
  Context ctx;
  IntervalSelectionResult out;
  ASSERT_EQ(cross_validate_intervals(ctx, nipals(3), s.X.view(), s.y.view(), s.plan, 5, 5, out), QMX_STATUS_OK)
      << ctx.error;
  // Windows of five columns at a step of five start at 0, 5, 10 and so on, so start 10 is index 2
  // and covers columns 10 to 14.
  EXPECT_EQ(out.best_start, 10);
  EXPECT_EQ(out.best_interval_index, 2);
}

}  // namespace
