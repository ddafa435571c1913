// CARS: the kept-count schedule, a replay over scikit-learn fits, and the record's rows.
#include "selection/cars_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures/selection_refs.hpp"
#include "models/cross_validation.hpp"
#include "selection/selection_test_support.hpp"

namespace {

using namespace selection_test;
using qmx::core::cars_kept_count;
using qmx::core::CarsSelectionResult;

TEST(CarsKeptCount, ExponentialScheduleWithinItsBounds) {
  struct Case {
    int64_t p;
    int min_features, n_iterations, i;
    int64_t n_active, kept;
  };
  const Case cases[] = {
      {10, 2, 3, 0, 10, 10},  {10, 2, 3, 1, 10, 5},   // ceil(10 * sqrt(0.2)) = ceil(4.47)
      {10, 2, 3, 2, 5, 2},    {10, 3, 1, 0, 10, 3},   // one iteration keeps min_features at once
      {10, 10, 5, 3, 10, 10}, {24, 3, 8, 1, 24, 18},  // 24 * (1/8)^(1/7) = 17.1
      {10, 2, 3, 1, 4, 4},                            // never more than the active features left
      {3, 1, 2, 1, 3, 1},                             // 3 * (1/3) lands on 1.0 exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cars_kept_count(c.p, c.min_features, c.n_iterations, c.i, c.n_active), c.kept)
        << "p " << c.p << " min " << c.min_features << " N " << c.n_iterations << " i " << c.i;
  }
}

// A NumPy replay of CARS over scikit-learn PLSRegression fits (gen_selection_refs.py):
// the same coefficient scores, kept subsets and subset RMSEs.
TEST(SelectByCars, MatchesScikitLearnReplay) {
  using namespace selection_refs;
  const Reference ref;
  Context ctx;
  ctx.set_error("stale");
  CarsSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_cars(ctx, nipals(kCarsComponents), ref.X, ref.Y, ref.plan, kCarsIterations,
                                      kCarsMinFeatures, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, kP);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_components, kCarsComponents);
  EXPECT_EQ(out.n_iterations, kCarsIterations);
  EXPECT_EQ(out.min_features, kCarsMinFeatures);
  EXPECT_EQ(out.retained_counts, std::vector<int64_t>(std::begin(kCarsCounts), std::end(kCarsCounts)));
  pls_test::expect_close(out.coefficient_scores, kCarsScores, std::size(kCarsScores), 1e-9, "coefficient scores");
  pls_test::expect_close(out.rmse_by_iteration, kCarsRmse, std::size(kCarsRmse), 1e-10, "rmse by iteration");

  // Each iteration's kept subset is the next iteration's active set: the non-zero scores.
  const int64_t* subset = kCarsSubsets;
  for (int i = 0; i + 1 < kCarsIterations; ++i) {
    std::vector<int64_t> active;
    for (int64_t f = 0; f < kP; ++f) {
      if (out.coefficient_scores[(i + 1) * kP + f] != 0.0) active.push_back(f);
    }
    EXPECT_EQ(active, std::vector<int64_t>(subset, subset + kCarsCounts[i])) << "iteration " << i;
    subset += kCarsCounts[i];
  }
  // The best iteration, where the replay's RMSEs are told apart by more than rounding.
  const auto best = std::min_element(std::begin(kCarsRmse), std::end(kCarsRmse)) - std::begin(kCarsRmse);
  for (int i = 0; i < kCarsIterations; ++i) ASSERT_TRUE(i == best || kCarsRmse[i] - kCarsRmse[best] > 1e-9);
  EXPECT_EQ(out.best_iteration, best);
  EXPECT_EQ(out.best_rmse, out.rmse_by_iteration[best]);
  const int64_t* best_subset = kCarsSubsets;
  for (int i = 0; i < best; ++i) best_subset += kCarsCounts[i];
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>(best_subset, best_subset + kCarsCounts[best]));
}

// The first iteration keeps every feature, so its score is the full model's.
TEST(SelectByCars, FirstIterationScoresTheFullModel) {
  const Reference ref;
  Context ctx;
  CarsSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_cars(ctx, nipals(2), ref.X, ref.Y, ref.plan, 4, 2, out), QMX_STATUS_OK);
  qmx::core::CrossValidationResult full;
  ASSERT_EQ(qmx::core::cross_validate_regression(ctx, nipals(2), ref.X, ref.Y, ref.plan, full), QMX_STATUS_OK);
  EXPECT_EQ(out.rmse_by_iteration[0], full.metrics.rmse);
  EXPECT_EQ(out.retained_counts[0], selection_refs::kP);
}

// A feature dropped in one iteration scores 0 in every later row; active ones never do.
TEST(SelectByCars, DroppedFeaturesStayZero) {
  const Reference ref;
  Context ctx;
  CarsSelectionResult out;
  const int N = 6;
  ASSERT_EQ(qmx::core::select_by_cars(ctx, nipals(2), ref.X, ref.Y, ref.plan, N, 2, out), QMX_STATUS_OK);
  const int64_t p = selection_refs::kP;
  std::vector<bool> dropped(p, false);
  for (int i = 0; i < N; ++i) {
    int64_t active = 0;
    for (int64_t f = 0; f < p; ++f) {
      const double s = out.coefficient_scores[i * p + f];
      if (dropped[f]) {
        EXPECT_EQ(s, 0.0) << "iteration " << i << " feature " << f;
      }
      if (s != 0.0) ++active;
      if (s == 0.0) dropped[f] = true;
    }
    EXPECT_EQ(active, i == 0 ? p : out.retained_counts[i - 1]) << "iteration " << i;
  }
}

// One iteration: one fit on everything, min_features kept, best 0; min_features = p: every
// iteration keeps all and the first of the equal scores wins.
TEST(SelectByCars, DegenerateSchedules) {
  const Reference ref;
  const int64_t p = selection_refs::kP;
  struct Case {
    int n_iterations, min_features;
    std::vector<int64_t> counts;
  };
  const Case cases[] = {{1, 4, {4}}, {3, static_cast<int>(p), {p, p, p}}};
  for (const Case& c : cases) {
    Context ctx;
    CarsSelectionResult out;
    ASSERT_EQ(qmx::core::select_by_cars(ctx, nipals(2), ref.X, ref.Y, ref.plan, c.n_iterations, c.min_features, out),
              QMX_STATUS_OK);
    EXPECT_EQ(out.retained_counts, c.counts);
    EXPECT_EQ(out.best_iteration, 0);
    EXPECT_EQ(static_cast<int64_t>(out.selected_indices.size()), c.counts[0]);
    EXPECT_TRUE(std::is_sorted(out.selected_indices.begin(), out.selected_indices.end()));
    if (c.counts.size() == 3) {
      EXPECT_EQ(out.rmse_by_iteration[2], out.rmse_by_iteration[0]);
    }
  }
}

// p = 10, min_features 2, three iterations keep 10, 5 and 2 features.
TEST(SelectByCars, TenFeaturesShrinkToTwo) {
  const pls_test::Data d = pls_test::make_data(20, 10, 1, 9);
  Context ctx;
  CarsSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_cars(ctx, nipals(2), d.x_view(), d.y_view(), kfold(20, 4), 3, 2, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.retained_counts, (std::vector<int64_t>{10, 5, 2}));
  EXPECT_EQ(out.coefficient_scores.size(), 30u);
}

}  // namespace
