// REP: the step loop against a replay over scikit-learn, removal counts, checks, ties and
// the fit's refusal of a Y of another data type.
#include "selection/rep_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fixtures/interval_selection_refs.hpp"
#include "selection/elimination_test_support.hpp"

namespace {

using namespace selection_test;
using namespace elimination_test;
using qmx::core::RepSelectionResult;
using qmx::core::select_by_rep;

// gen_interval_selection_refs.py: coefficient scores of scikit-learn fits, the weakest
// columns removed (lower score, then higher index, first), cross_val_predict RMSEs.
TEST(SelectByRep, MatchesScikitLearnReplay) {
  using namespace interval_selection_refs;
  const Reference ref;
  Context ctx;
  ctx.set_error("stale");
  RepSelectionResult out;
  ASSERT_EQ(select_by_rep(ctx, nipals(kComponents), ref.X, ref.Y, ref.plan, kRepSteps, kRepMinFeatures,
                          kRepRemoveCount, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, selection_refs::kP);
  EXPECT_EQ(out.n_steps, kRepSteps);
  EXPECT_EQ(out.min_features, kRepMinFeatures);
  EXPECT_EQ(out.remove_count, kRepRemoveCount);
  pls_test::expect_close(out.coefficient_scores, kRepScores, std::size(kRepScores), 1e-9, "scores");
  pls_test::expect_close(out.rmse_by_step, kRepRmse, std::size(kRepRmse), 1e-10, "rmse");
  EXPECT_EQ(out.retained_counts, std::vector<int64_t>(std::begin(kRepSizes), std::end(kRepSizes)));
  EXPECT_EQ(out.removed_counts, std::vector<int64_t>(std::begin(kRepRemovedCounts), std::end(kRepRemovedCounts)));
  EXPECT_EQ(out.removed_indices, std::vector<int64_t>(std::begin(kRepRemoved), std::end(kRepRemoved)));
  EXPECT_EQ(out.best_step, kRepBestStep);
  EXPECT_EQ(out.best_rmse, out.rmse_by_step[kRepBestStep]);
  std::vector<int64_t> kept;
  const int64_t gone = kRepRemoveCount * kRepBestStep;
  for (int64_t c = 0; c < selection_refs::kP; ++c) {
    if (std::find(kRepRemoved, kRepRemoved + gone, c) == kRepRemoved + gone) kept.push_back(c);
  }
  EXPECT_EQ(out.selected_indices, kept);
}

// p = 10, min_features 4: the removal is capped at the floor, and none follows the last
// step or a subset at the floor.
TEST(SelectByRep, RemovalCounts) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 5);
  const ValidationPlan plan = kfold(16, 4);
  struct Case {
    int n_steps, min_features, remove_count;
    std::vector<int64_t> sizes, removed;
  };
  const Case cases[] = {
      {4, 4, 4, {10, 6, 4, 4}, {4, 2, 0, 0}},
      {1, 4, 4, {10}, {0}},
      {3, 10, 2, {10, 10, 10}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Context ctx;
    RepSelectionResult out;
    ASSERT_EQ(select_by_rep(ctx, nipals(2), d.x_view(), d.y_view(), plan, c.n_steps, c.min_features, c.remove_count,
                            out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.retained_counts, c.sizes) << c.n_steps;
    EXPECT_EQ(out.removed_counts, c.removed) << c.n_steps;
    int64_t total = 0;
    for (size_t s = 0; s < c.removed.size(); ++s) {
      const auto group = out.removed_indices.begin() + total;
      EXPECT_TRUE(std::is_sorted(group, group + c.removed[s])) << "step " << s;
      total += c.removed[s];
    }
    EXPECT_EQ(static_cast<int64_t>(out.removed_indices.size()), total);
    if (c.sizes.back() == c.sizes.front()) {
      EXPECT_EQ(out.best_step, 0);
      EXPECT_EQ(out.selected_indices, range(0, 9));
      for (double r : out.rmse_by_step) EXPECT_EQ(r, out.rmse_by_step[0]);
    }
  }
}

// A subset at min_features shrinks no further, so every later step repeats the step that
// reached it: a huge step count answers with the short run's path extended by that step.
TEST(SelectByRep, StepsBeyondTheFloorRepeatTheFloorStep) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 5);
  const ValidationPlan plan = kfold(16, 4);
  constexpr int kSteps = 200000;
  Context ctx;
  RepSelectionResult shorter, longer;
  // Sizes 10, 8, 6, 4: the fourth step reaches the floor.
  ASSERT_EQ(select_by_rep(ctx, nipals(2), d.x_view(), d.y_view(), plan, 4, 4, 2, shorter), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(shorter.retained_counts.back(), 4);
  ASSERT_EQ(select_by_rep(ctx, nipals(2), d.x_view(), d.y_view(), plan, kSteps, 4, 2, longer), QMX_STATUS_OK)
      << ctx.error;
  expect_repeats_last_step(shorter, longer, 10, kSteps);
  EXPECT_TRUE(extends_by_last_row(shorter.removed_counts, longer.removed_counts, 1, kSteps));
  EXPECT_EQ(longer.removed_indices, shorter.removed_indices);
}

TEST(SelectByRep, RefusesBadParameters) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 5);
  const ValidationPlan plan = kfold(16, 4);
  struct Case {
    int n_components, n_steps, min_features, remove_count;
    const char* message;
  };
  const Case cases[] = {
      {2, 0, 4, 1, "n_steps must be >= 1; got 0"},
      {11, 1, 4, 1, "n_components must be in [1, 10]; got 11"},
      {2, 1, 1, 1, "min_features must be in [n_components, 10]; got 1"},
      {2, 1, 11, 1, "min_features must be in [n_components, 10]; got 11"},
      {2, 1, 4, 0, "remove_count must be >= 1; got 0"},
  };
  for (const Case& c : cases) {
    Context ctx;
    RepSelectionResult out;
    EXPECT_EQ(select_by_rep(ctx, nipals(c.n_components), d.x_view(), d.y_view(), plan, c.n_steps, c.min_features,
                            c.remove_count, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.message;
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// Columns 0 to 3 are equal and the weakest: their scores tie bit for bit, and the
// higher index leaves first.
TEST(SelectByRep, EqualScoresRemoveTheHigherColumnFirst) {
  const Duplicates dup;
  Context ctx;
  RepSelectionResult out;
  ASSERT_EQ(select_by_rep(ctx, nipals(1), dup.X.view(), dup.y.view(), dup.plan, 3, 2, 1, out), QMX_STATUS_OK)
      << ctx.error;
  for (int j = 1; j < 4; ++j) EXPECT_EQ(out.coefficient_scores[j], out.coefficient_scores[0]) << j;
  EXPECT_EQ(out.removed_indices, (std::vector<int64_t>{3, 2}));
}

// The fit runs on the dense F64 copy against the caller's Y, so an F32 Y is refused there.
TEST(SelectByRep, FloatYRefusedByTheFit) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 5);
  const Float32 y(d.Y.data(), 16, 1);
  Context ctx;
  RepSelectionResult out;
  EXPECT_EQ(select_by_rep(ctx, nipals(2), d.x_view(), y.view, kfold(16, 4), 2, 4, 2, out), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X and Y must have the same floating dtype");
  EXPECT_TRUE(out.coefficient_scores.empty());
  EXPECT_EQ(out.best_step, -1);
}

TEST(SelectByRep, SanityKeepsTheSignalColumns) {
  const Sanity s;
  Context ctx;
  RepSelectionResult out;
  ASSERT_EQ(select_by_rep(ctx, nipals(3), s.X.view(), s.y.view(), s.plan, 14, 5, 2, out), QMX_STATUS_OK) << ctx.error;
  const std::vector<int64_t>& kept = out.selected_indices;
  for (int64_t c = 10; c < 15; ++c) EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), c)) << c;
}

}  // namespace
