// ST-PLS: a replay over scikit-learn coefficients and cross-validation, the threshold and
// top-up rules at their edges, collapsed scores, the checks in order and the failures after.
#include "selection/st_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/selection_refs.hpp"
#include "selection/single_fit_test_support.hpp"

namespace {

using namespace selection_test;
using qmx::core::select_by_st;
using qmx::core::StSelectionResult;

// -1 is the empty value of the threshold index because 0 names a real threshold; the other scalars
// go back to zero. `what` labels the failing case, as the check table below calls this for each of
// its rows.
void expect_reset(const StSelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_components == 0 && r.n_thresholds == 0 &&
              r.min_selected == 0 && r.best_threshold_index == -1 && r.best_threshold == 0.0 && r.best_rmse == 0.0)
      << what;
  EXPECT_TRUE(r.coefficient_scores.empty() && r.thresholds.empty() && r.rmse_by_threshold.empty() &&
              r.selected_counts.empty() && r.selected_masks.empty() && r.ranking_indices.empty() &&
              r.selected_indices.empty())
      << what;
}

// Data-unit coefficients of PLSRegression(3, scale=True) scaled to a largest of 1, the
// subsets per threshold and their cross_val_predict RMSEs (gen_single_fit_selection_refs.py).
// Threshold 0 keeps every feature; threshold 1 keeps the top one, topped up to three.
TEST(SelectBySt, MatchesScikitLearnReplay) {
  using namespace single_fit_refs;
  const Reference ref;
  const int64_t p = selection_refs::kP;
  const std::vector<double> thresholds(std::begin(kStThresholds), std::end(kStThresholds));
  Context ctx;
  ctx.set_error("stale");
  StSelectionResult out;
  ASSERT_EQ(select_by_st(ctx, nipals(3), ref.X, ref.Y, ref.plan, thresholds, kStMinSelected, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, p);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_components, 3);
  EXPECT_EQ(out.n_thresholds, static_cast<int32_t>(thresholds.size()));
  EXPECT_EQ(out.min_selected, kStMinSelected);
  EXPECT_EQ(out.thresholds, thresholds);
  pls_test::expect_close(out.coefficient_scores, kStScores, p, 1e-9, "scaled scores");
  EXPECT_EQ(*std::max_element(out.coefficient_scores.begin(), out.coefficient_scores.end()), 1.0);
  EXPECT_EQ(out.ranking_indices, std::vector<int64_t>(std::begin(kStRanking), std::end(kStRanking)));
  EXPECT_EQ(out.selected_counts, std::vector<int64_t>(std::begin(kStCounts), std::end(kStCounts)));
  ASSERT_EQ(out.selected_counts.front(), p);
  pls_test::expect_close(out.rmse_by_threshold, kStRmse, thresholds.size(), 1e-10, "rmse by threshold");
  // The masks form one flat table with a row of p flags per threshold: feature j under threshold s
  // is entry s * p + j. kStSubsets holds the subsets end to end, so `next` moves on by each count
  // to reach the following one.
  std::vector<int64_t> mask(thresholds.size() * p, 0);
  std::vector<std::vector<int64_t>> subsets;
  const int64_t* next = kStSubsets;
  for (size_t s = 0; s < thresholds.size(); ++s) {
    subsets.emplace_back(next, next + kStCounts[s]);
    for (const int64_t j : subsets.back()) mask[s * p + j] = 1;
    next += kStCounts[s];
  }
  EXPECT_EQ(out.selected_masks, mask);
  // Subsets are listed by ascending column, not by rank, which is why 21 stands before 22 although
  // 22 ranks higher.
  EXPECT_EQ(subsets.back(), (std::vector<int64_t>{0, 21, 22}));  // the top feature 0, then 22 and 21
  EXPECT_EQ(out.best_threshold_index, 3);
  EXPECT_EQ(out.best_threshold, thresholds[3]);
  EXPECT_EQ(out.best_rmse, out.rmse_by_threshold[3]);
  EXPECT_EQ(out.selected_indices, subsets[3]);
}

// Edges on the replay's data: a threshold equal to a scaled score keeps that feature;
// min_selected = p makes every subset the whole set and the first threshold wins; two
// identical columns score alike and rank lower index first; n_components = p is accepted.
TEST(SelectBySt, ThresholdAndRankingEdges) {
  const Reference ref;
  const int64_t n = selection_refs::kN, p = selection_refs::kP;
  Context ctx;
  StSelectionResult out;
  // This run only supplies the scaled scores. The next one takes the score of feature 10 itself as
  // its threshold, so the edge is hit only if both runs give identical bits.
  ASSERT_EQ(select_by_st(ctx, nipals(3), ref.X, ref.Y, ref.plan, {0.5}, 3, out), QMX_STATUS_OK);
  const double at_10 = out.coefficient_scores[10];
  ASSERT_EQ(select_by_st(ctx, nipals(3), ref.X, ref.Y, ref.plan, {at_10}, 3, out), QMX_STATUS_OK);
  // Under a strict greater-than rule feature 10 would drop out of the selection. The list built
  // here can equal the selection only while it has at least min_selected = 3 members, as a shorter
  // one would be topped up with lower-scoring features.
  std::vector<int64_t> reaching;
  for (int64_t j = 0; j < p; ++j) {
    if (out.coefficient_scores[j] >= at_10) reaching.push_back(j);
  }
  EXPECT_TRUE(std::binary_search(out.selected_indices.begin(), out.selected_indices.end(), int64_t{10}));
  EXPECT_EQ(out.selected_indices, reaching);

  // With equal subsets the three RMSEs tie, and the position in the given list decides: 0.9 at
  // index 0 wins although 0.1 is smaller. Sorting the thresholds in ascending order first would
  // make 0.1 the winner.
  ASSERT_EQ(select_by_st(ctx, nipals(3), ref.X, ref.Y, ref.plan, {0.9, 0.1, 0.5}, static_cast<int>(p), out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.selected_counts, (std::vector<int64_t>{p, p, p}));
  EXPECT_EQ(out.best_threshold_index, 0);
  EXPECT_EQ(out.best_threshold, 0.9);

  std::vector<double> x(selection_refs::kX, selection_refs::kX + n * p);
  for (int64_t i = 0; i < n; ++i) x[i * p + 22] = x[i * p + 21];
  ASSERT_EQ(select_by_st(ctx, nipals(3), rowmajor(x.data(), n, p), ref.Y, ref.plan, {0.5}, 3, out), QMX_STATUS_OK);
  // Without bit-equal scores the ranking would follow the difference instead of the index, so this
  // has to hold before the order below means anything.
  ASSERT_EQ(out.coefficient_scores[21], out.coefficient_scores[22]);
  const auto at = [&](int64_t f) {
    return std::find(out.ranking_indices.begin(), out.ranking_indices.end(), f) - out.ranking_indices.begin();
  };
  // Features sharing a score are ordered by index, and no index lies between 21 and 22, so the two
  // must be neighbours.
  EXPECT_EQ(at(22), at(21) + 1);

  // min_selected has to rise to p as well, because it may not be below n_components; a smaller
  // value would be refused by the checks.
  ASSERT_EQ(select_by_st(ctx, nipals(static_cast<int>(p)), ref.X, ref.Y, ref.plan, {0.5}, static_cast<int>(p), out),
            QMX_STATUS_OK)
      << ctx.error;
}

// Principal-component regression of a Y of zeros fits coefficients of zero: nothing to
// scale by.
TEST(SelectBySt, ZeroCoefficientsCollapse) {
  const Reference ref;
  const std::vector<double> zeros(selection_refs::kN, 0.0);
  // The largest coefficient score is 0 here, so scaling by it would give 0 / 0 = NaN. The
  // selection has to refuse instead, and since this shows only after the fit, the record must be
  // empty on that late path too.
  Config pcr = nipals(2);
  pcr.algorithm = QMX_ALGO_PCR;
  pcr.solver = QMX_SOLVER_SVD;
  Context ctx;
  StSelectionResult out;
  EXPECT_EQ(select_by_st(ctx, pcr, ref.X, rowmajor(zeros.data(), selection_refs::kN, 1), ref.plan, {0.5}, 2, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ST-PLS coefficient scores collapsed");
  expect_reset(out, "zero coefficients");
}

TEST(SelectBySt, ChecksAndFailuresInOrder) {
  // The valid request has 6 columns and 2 components, so min_selected may be 2 to 6, and the rows
  // with 1 and 7 lie just outside. 1.0000000000000002 is the next double above 1, which shows that
  // the upper bound has no tolerance. Test row 10 is one past the last row, 9.
  const std::vector<CheckCase<PathRequest>> cases = {
      {"X stride", [](PathRequest& r) { r.X.row_stride = -1; }, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"Y dtype", [](PathRequest& r) { r.Y.dtype = static_cast<qmx_dtype_t>(9); }, QMX_STATUS_INVALID_ARGUMENT,
       "Y matrix view is invalid: invalid argument"},
      {"no Y columns", [](PathRequest& r) { r.Y.cols = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "ST-PLS matrices must be non-empty"},
      {"10 vs 9 rows", [](PathRequest& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"plan for 12", [](PathRequest& r) { r.plan.n_samples = 12; }, QMX_STATUS_SHAPE_MISMATCH,
       "validation plan n_samples (12) must match X rows (10)"},
      {"no folds", [](PathRequest& r) { r.plan.folds.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "ST-PLS requires at least one validation fold"},
      {"no thresholds before n_components",
       [](PathRequest& r) {
         // Either fault alone would be refused, so the text that comes back tells which check runs
         // first.
         r.levels.clear();
         r.config.n_components = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "ST-PLS requires at least one threshold"},
      {"threshold above 1", [](PathRequest& r) { r.levels[1] = 1.0000000000000002; }, QMX_STATUS_INVALID_ARGUMENT,
       "ST-PLS thresholds must be finite and in [0, 1]"},
      {"negative threshold", [](PathRequest& r) { r.levels[0] = -0.0001; }, QMX_STATUS_INVALID_ARGUMENT,
       "ST-PLS thresholds must be finite and in [0, 1]"},
      {"NaN threshold", [](PathRequest& r) { r.levels[1] = std::numeric_limits<double>::quiet_NaN(); },
       QMX_STATUS_INVALID_ARGUMENT, "ST-PLS thresholds must be finite and in [0, 1]"},
      {"n_components p + 1", [](PathRequest& r) { r.config.n_components = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 6]; got 7"},
      {"min_selected below n_components", [](PathRequest& r) { r.min_selected = 1; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_selected must be in [n_components, 6]; got 1"},
      {"min_selected p + 1", [](PathRequest& r) { r.min_selected = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_selected must be in [n_components, 6]; got 7"},
      {"2^31 columns", [](PathRequest& r) { r.X = unread_view(10, int64_t{1} << 31); }, QMX_STATUS_INVALID_ARGUMENT,
       "ST-PLS dimensions exceed int32 result storage"},
      // After the checks: the fit, then the subset scores.
      {"F32 X beside F64 Y", [](PathRequest& r) { r.X = f32_view(r.f32, r.data.X, 10, 6); }, QMX_STATUS_DTYPE_MISMATCH,
       "X and Y must have the same floating dtype"},
      {"a test row out of range", [](PathRequest& r) { r.plan.folds[1].test.push_back(10); },
       QMX_STATUS_INVALID_ARGUMENT, "CV fold 1 test index out of range: 10"},
  };
  // The record starts with stale content, index 2 and one ranked feature, so a refusal that left
  // it untouched would fail in expect_reset. It is local to this call and has to be inspected
  // before the status goes back to run_check_cases, which compares the status and the text.
  run_check_cases(cases, [](PathRequest& r, Context& ctx, const std::string& name) {
    StSelectionResult out;
    out.best_threshold_index = 2;
    out.ranking_indices = {0};
    const qmx_status_t s = select_by_st(ctx, r.config, r.X, r.Y, r.plan, r.levels, r.min_selected, out);
    expect_reset(out, name);
    return s;
  });
}

}  // namespace
