// BVE: the elimination against a replay over scikit-learn, the candidate table, the
// checks, ties and the refusal of a non-finite value.
#include "selection/bve_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "fixtures/interval_selection_refs.hpp"
#include "selection/elimination_test_support.hpp"

namespace {

using namespace selection_test;
using namespace elimination_test;
using qmx::core::BveSelectionResult;
using qmx::core::select_by_bve;

// gen_interval_selection_refs.py replays the elimination over cross_val_predict: every
// candidate's RMSE, the removed columns, the step path and the best step agree.
TEST(SelectByBve, MatchesScikitLearnReplay) {
  using namespace interval_selection_refs;
  const Reference ref;
  Context ctx;
  ctx.set_error("stale");
  BveSelectionResult out;
  ASSERT_EQ(select_by_bve(ctx, nipals(kComponents), ref.X, ref.Y, ref.plan, kBveSteps, kBveMinFeatures, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, selection_refs::kP);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_components, kComponents);
  EXPECT_EQ(out.n_steps, kBveSteps);
  EXPECT_EQ(out.min_features, kBveMinFeatures);
  pls_test::expect_close(out.candidate_rmse, kBveCandidateRmse, std::size(kBveCandidateRmse), 1e-10, "candidates");
  pls_test::expect_close(out.rmse_by_step, kBveRmse, std::size(kBveRmse), 1e-10, "step rmse");
  EXPECT_EQ(out.removed_indices, std::vector<int64_t>(std::begin(kBveRemoved), std::end(kBveRemoved)));
  EXPECT_EQ(out.retained_counts, (std::vector<int64_t>{23, 22, 21, 20, 19, 18}));
  EXPECT_EQ(out.best_step, kBveBestStep);
  EXPECT_EQ(out.best_rmse, out.rmse_by_step[kBveBestStep]);
  std::vector<int64_t> kept;
  for (int64_t c = 0; c < selection_refs::kP; ++c) {
    if (std::find(kBveRemoved, kBveRemoved + kBveBestStep + 1, c) == kBveRemoved + kBveBestStep + 1) kept.push_back(c);
  }
  EXPECT_EQ(out.selected_indices, kept);
}

// p = 5, two components, min_features 2: three steps try 5, 4 and 3 candidates; the
// columns already gone stay 0 in their rows.
TEST(SelectByBve, CandidateTableAndCounts) {
  const pls_test::Data d = pls_test::make_data(16, 5, 1, 11);
  Context ctx;
  BveSelectionResult out;
  ASSERT_EQ(select_by_bve(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), 3, 2, out), QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(out.candidate_rmse.size(), 15u);
  EXPECT_EQ(std::count(out.candidate_rmse.begin(), out.candidate_rmse.end(), 0.0), 3);
  for (int s = 0; s < 3; ++s) {
    for (int prior = 0; prior < s; ++prior) EXPECT_EQ(out.candidate_rmse[s * 5 + out.removed_indices[prior]], 0.0);
    // The step's RMSE is its removed column's entry, the lowest of its row.
    EXPECT_EQ(out.rmse_by_step[s], out.candidate_rmse[s * 5 + out.removed_indices[s]]);
  }
  EXPECT_EQ(out.retained_counts, (std::vector<int64_t>{4, 3, 2}));
  EXPECT_EQ(static_cast<int64_t>(out.selected_indices.size()), 4 - out.best_step);
}

TEST(SelectByBve, RefusesBadParameters) {
  const pls_test::Data d = pls_test::make_data(16, 5, 1, 11);
  const ValidationPlan plan = kfold(16, 4);
  struct Case {
    int n_components, n_steps, min_features;
    const char* message;
  };
  const Case cases[] = {
      {2, 0, 2, "n_steps must be >= 1; got 0"},
      {6, 1, 2, "n_components must be in [1, 5]; got 6"},
      {2, 1, 1, "min_features must be in [n_components, 5); got 1"},
      {2, 1, 5, "min_features must be in [n_components, 5); got 5"},
      {2, 4, 2, "n_steps would remove more variables than min_features allows"},
  };
  for (const Case& c : cases) {
    Context ctx;
    BveSelectionResult out;
    EXPECT_EQ(select_by_bve(ctx, nipals(c.n_components), d.x_view(), d.y_view(), plan, c.n_steps, c.min_features,
                            out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.message;
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.best_step, -1);
  }
}

// Columns 0 to 3 are copies of one another: leaving out any of them gives the same
// matrix, and the lowest of the equal candidates goes.
TEST(SelectByBve, EqualCandidatesRemoveTheLowerColumn) {
  const Duplicates dup;
  Context ctx;
  BveSelectionResult out;
  ASSERT_EQ(select_by_bve(ctx, nipals(1), dup.X.view(), dup.y.view(), dup.plan, 2, 2, out), QMX_STATUS_OK)
      << ctx.error;
  for (int j = 1; j < 4; ++j) EXPECT_EQ(out.candidate_rmse[j], out.candidate_rmse[0]) << j;
  EXPECT_EQ(out.removed_indices, (std::vector<int64_t>{0, 1}));
}

// The copy refuses a bad value at the first scoring that reads its column.
TEST(SelectByBve, RefusesNonFiniteX) {
  pls_test::Data d = pls_test::make_data(16, 5, 1, 11);
  d.X[2 * 5 + 3] = std::numeric_limits<double>::quiet_NaN();
  Context ctx;
  BveSelectionResult out;
  EXPECT_EQ(select_by_bve(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), 1, 2, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "BVE X contains NaN or Inf");
  EXPECT_TRUE(out.candidate_rmse.empty());
  EXPECT_EQ(out.best_step, -1);
}

TEST(SelectByBve, SanityKeepsTheSignalColumns) {
  const Sanity s;
  Context ctx;
  BveSelectionResult out;
  ASSERT_EQ(select_by_bve(ctx, nipals(3), s.X.view(), s.y.view(), s.plan, 25, 5, out), QMX_STATUS_OK) << ctx.error;
  const std::vector<int64_t>& kept = out.selected_indices;
  for (int64_t c = 10; c < 15; ++c) EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), c)) << c;
}

}  // namespace
