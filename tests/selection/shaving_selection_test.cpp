// Shaving: the REP step loop with a proportional removal, against a replay over
// scikit-learn, with its removal counts, fraction check and tie order.
#include "selection/shaving_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/interval_selection_refs.hpp"
#include "selection/elimination_test_support.hpp"

namespace {

using namespace selection_test;
using namespace elimination_test;
using qmx::core::select_by_shaving;
using qmx::core::ShavingSelectionResult;

// Checks one selection function from its stored references down to its edge cases, each call with
// its own result record. The coefficient scores form a table with one row per step and one entry
// per column of X, and a zero marks a column that was already removed. The tests read subsets back
// from that table. The first step scores all columns, so n steps mean at most n - 1 removals.
// Refused calls are compared by status and text.
TEST(SelectByShaving, MatchesScikitLearnReplay) {
  using namespace interval_selection_refs;
  const Reference ref;
  Context ctx;
  ctx.set_error("stale");
  ShavingSelectionResult out;
  ASSERT_EQ(select_by_shaving(ctx, nipals(kComponents), ref.X, ref.Y, ref.plan, kRepSteps, kRepMinFeatures,
                              kShavingFraction, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.shave_fraction, kShavingFraction);
  EXPECT_EQ(out.min_features, kRepMinFeatures);
  pls_test::expect_close(out.coefficient_scores, kShavingScores, std::size(kShavingScores), 1e-9, "scores");
  pls_test::expect_close(out.rmse_by_step, kShavingRmse, std::size(kShavingRmse), 1e-10, "rmse");
  // The sizes are whole numbers and are compared exactly, unlike the scores and errors above.
  EXPECT_EQ(out.retained_counts, std::vector<int64_t>(std::begin(kShavingSizes), std::end(kShavingSizes)));
  EXPECT_EQ(out.best_step, kShavingBestStep);
  // Exact equality is right here, since the best error has to be the very entry of the path and
  // not a value computed again.
  EXPECT_EQ(out.best_rmse, out.rmse_by_step[kShavingBestStep]);
  // The best subset is the set of columns the step scored.
  std::vector<int64_t> scored;
  for (int64_t c = 0; c < selection_refs::kP; ++c) {
    // The row of the best step starts at kShavingBestStep times kP. Columns are visited upwards,
    // so the selected indices are expected in ascending order too.
    if (kShavingScores[kShavingBestStep * selection_refs::kP + c] != 0.0) scored.push_back(c);
  }
  EXPECT_EQ(out.selected_indices, scored);
}

// ceil(size * fraction) in doubles, at least 1, capped so that min_features stay.
TEST(SelectByShaving, ProportionalRemoval) {
  struct Case {
    int64_t p;
    int n_steps, min_features;
    double fraction;
    std::vector<int64_t> sizes;
  };
  // In the first row 100 loses 20, 80 loses 16, 64 loses ceil(12.8) = 13 and 51 loses ceil(10.2) =
  // 11, which leaves 40. Rounding down would show from the third removal on.
  const Case cases[] = {
      {100, 5, 10, 0.2, {100, 80, 64, 51, 40}},
      {30, 2, 10, 0.01, {30, 29}},  // ceil(0.3) = 1
      {12, 2, 10, 0.5, {12, 10}},   // 6 capped at 2
      {10, 3, 5, 0.3, {10, 7, 5}},  // 10 * 0.3 is 3 exactly; ceil(7 * 0.3) = 3, capped at 2
  };
  for (const Case& c : cases) {
    const pls_test::Data d = pls_test::make_data(16, c.p, 1, 13);
    Context ctx;
    ShavingSelectionResult out;
    ASSERT_EQ(select_by_shaving(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), c.n_steps, c.min_features,
                                c.fraction, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.retained_counts, c.sizes) << "p " << c.p << " fraction " << c.fraction;
  }
}

// As for REP: steps after the subset reaches min_features repeat the step that reached it.
TEST(SelectByShaving, StepsBeyondTheFloorRepeatTheFloorStep) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 13);
  const ValidationPlan plan = kfold(16, 4);
  // The sizes stop changing after three steps, so nearly all of these steps must be copies of the
  // third.
  constexpr int kSteps = 200000;
  Context ctx;
  ShavingSelectionResult shorter, longer;
  // Sizes 10, 7, 4: the third step reaches the floor.
  ASSERT_EQ(select_by_shaving(ctx, nipals(2), d.x_view(), d.y_view(), plan, 3, 4, 0.3, shorter), QMX_STATUS_OK)
      << ctx.error;
  // The comparison below takes the last step of the short run as the one to be repeated, so that
  // step must really be the one that reaches the floor of 4.
  ASSERT_EQ(shorter.retained_counts, (std::vector<int64_t>{10, 7, 4}));
  ASSERT_EQ(select_by_shaving(ctx, nipals(2), d.x_view(), d.y_view(), plan, kSteps, 4, 0.3, longer), QMX_STATUS_OK)
      << ctx.error;
  expect_repeats_last_step(shorter, longer, 10, kSteps);
}

TEST(SelectByShaving, RefusesFractionsOutsideTheOpenUnitInterval) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 13);
  // Both ends of the interval are refused, not just values beyond them. NaN is listed because
  // every ordered comparison with it is false, so a check for f <= 0 or f >= 1 alone would let it
  // through.
  const double bad[] = {0.0, 1.0, -0.5, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (const double f : bad) {
    Context ctx;
    ShavingSelectionResult out;
    EXPECT_EQ(select_by_shaving(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), 2, 4, f, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << f;
    EXPECT_STREQ(ctx.error, "shave_fraction must be finite and in (0, 1)");
  }
  // The common step checks come first.
  Context ctx;
  ShavingSelectionResult out;
  // Both the step count and the fraction are invalid in this call, and the text about the steps
  // has to win.
  EXPECT_EQ(select_by_shaving(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), 0, 4, 0.0, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_steps must be >= 1; got 0");
}

// Columns 0 to 3 are equal and the weakest: ceil(6 * 0.2) = 2 shaves 3 and 2.
TEST(SelectByShaving, EqualScoresShaveTheHigherColumnFirst) {
  const Duplicates dup;
  Context ctx;
  ShavingSelectionResult out;
  ASSERT_EQ(select_by_shaving(ctx, nipals(1), dup.X.view(), dup.y.view(), dup.plan, 2, 2, 0.2, out), QMX_STATUS_OK)
      << ctx.error;
  // The tie must be exact, or the removal below would follow the scores and say nothing about the
  // order of equal ones.
  for (int j = 1; j < 4; ++j) EXPECT_EQ(out.coefficient_scores[j], out.coefficient_scores[0]) << j;
  // The data has six columns, so the second step's row starts at offset 6. Columns 0 and 1 still
  // have a score there, while 2 and 3 are zero because they were shaved.
  const double* second = out.coefficient_scores.data() + 6;
  EXPECT_GT(second[0], 0.0);
  EXPECT_GT(second[1], 0.0);
  EXPECT_EQ(second[2], 0.0);
  EXPECT_EQ(second[3], 0.0);
}

TEST(SelectByShaving, RefusesNonFiniteX) {
  pls_test::Data d = pls_test::make_data(16, 10, 1, 13);
  // Row 2, column 3 of a matrix ten columns wide. The value is set before the view is taken for
  // the call, and the first step uses all columns, so it is met at once.
  d.X[2 * 10 + 3] = std::numeric_limits<double>::infinity();
  Context ctx;
  ShavingSelectionResult out;
  EXPECT_EQ(select_by_shaving(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), 2, 4, 0.5, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "shaving X contains NaN or Inf");
  // A refused call names no step, since 0 would be a valid one.
  EXPECT_EQ(out.best_step, -1);
}

// The floor of 5 is just the number of columns looked for, so even a run shaved down to the floor
// has room for all of them.
TEST(SelectByShaving, SanityKeepsTheSignalColumns) {
  const Sanity s;
  Context ctx;
  ShavingSelectionResult out;
  ASSERT_EQ(select_by_shaving(ctx, nipals(3), s.X.view(), s.y.view(), s.plan, 8, 5, 0.2, out), QMX_STATUS_OK)
      << ctx.error;
  const std::vector<int64_t>& kept = out.selected_indices;
  // The binary search relies on ascending selected indices. Only the presence of columns 10 to 14
  // is required; further columns may have been kept beside them.
  for (int64_t c = 10; c < 15; ++c) EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), c)) << c;
}

}  // namespace
