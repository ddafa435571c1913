// IPW: the weight iteration against a replay over scikit-learn, a hand-worked iteration,
// the collapse and parameter checks, ties, and the one fit on the caller's views.
#include "selection/ipw_selection.hpp"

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
using qmx::core::IpwSelectionResult;
using qmx::core::select_by_ipw;

// gen_interval_selection_refs.py: scores and weights from scikit-learn's coefficients,
// the top_k columns (floored weights tie exactly, the lower index first) and their
// cross_val_predict RMSEs.
TEST(SelectByIpw, MatchesScikitLearnReplay) {
  using namespace interval_selection_refs;
  const Reference ref;
  Context ctx;
  ctx.set_error("stale");
  IpwSelectionResult out;
  ASSERT_EQ(select_by_ipw(ctx, nipals(kComponents), ref.X, ref.Y, ref.plan, kIpwIterations, kIpwTopK, kIpwDamping,
                          kIpwFloor, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_iterations, kIpwIterations);
  EXPECT_EQ(out.top_k, kIpwTopK);
  EXPECT_EQ(out.damping, kIpwDamping);
  EXPECT_EQ(out.weight_floor, kIpwFloor);
  pls_test::expect_close(out.score_path, kIpwScores, std::size(kIpwScores), 1e-9, "scores");
  pls_test::expect_close(out.weight_path, kIpwWeights, std::size(kIpwWeights), 1e-9, "weights");
  pls_test::expect_close(out.rmse_by_iteration, kIpwRmse, std::size(kIpwRmse), 1e-10, "rmse");
  EXPECT_EQ(out.selected_by_iteration, std::vector<int64_t>(std::begin(kIpwSubsets), std::end(kIpwSubsets)));
  EXPECT_EQ(out.ranking_indices, std::vector<int64_t>(std::begin(kIpwRanking), std::end(kIpwRanking)));
  EXPECT_EQ(out.best_iteration, kIpwBest);
  // Iterations with the same subset tie exactly; the earlier keeps the place.
  EXPECT_EQ(out.rmse_by_iteration[0], out.rmse_by_iteration[1]);
  const int64_t* best = kIpwSubsets + kIpwBest * kIpwTopK;
  EXPECT_EQ(out.selected_indices, std::vector<int64_t>(best, best + kIpwTopK));
  EXPECT_EQ(out.best_rmse, out.rmse_by_iteration[kIpwBest]);
}

// Three orthogonal, centred columns of equal spread and y = 4 x0 + 2 x1: one component
// fits the coefficients (4, 2, 0). Damping 0.5 and floor 0.1 give scores (1, 0.5, 0) and
// weights (1, 0.75, 0.5); the top two are columns 0 and 1.
struct Orthogonal {
  Matrix X = zeros(8, 3), y = zeros(8, 1);
  Orthogonal() {
    const double rows[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    for (int64_t i = 0; i < 8; ++i) {
      for (int64_t j = 0; j < 3; ++j) X.at(i, j) = rows[i % 4][j];
      y.at(i, 0) = 4.0 * X.at(i, 0) + 2.0 * X.at(i, 1);
    }
  }
};

TEST(SelectByIpw, HandWorkedIteration) {
  const Orthogonal o;
  Context ctx;
  IpwSelectionResult out;
  ASSERT_EQ(select_by_ipw(ctx, nipals(1), o.X.view(), o.y.view(), kfold(8, 4), 1, 2, 0.5, 0.1, out), QMX_STATUS_OK)
      << ctx.error;
  const double scores[] = {1.0, 0.5, 0.0}, weights[] = {1.0, 0.75, 0.5};
  pls_test::expect_close(out.score_path, scores, 3, 1e-14, "scores");
  pls_test::expect_close(out.weight_path, weights, 3, 1e-14, "weights");
  EXPECT_EQ(out.selected_indices, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(out.ranking_indices, (std::vector<int64_t>{0, 1, 2}));

  // Every column in the subset: one subset for all iterations, the first one best.
  ASSERT_EQ(select_by_ipw(ctx, nipals(1), o.X.view(), o.y.view(), kfold(8, 4), 4, 3, 0.5, 0.1, out), QMX_STATUS_OK);
  EXPECT_EQ(out.best_iteration, 0);
  EXPECT_EQ(out.selected_indices, (std::vector<int64_t>{0, 1, 2}));
  for (double r : out.rmse_by_iteration) EXPECT_EQ(r, out.rmse_by_iteration[0]);
}

// Scores collapse only against the unit of a coefficient (Y's unit over X's): small
// coefficients of small y, or of large X, still normalise to (1, 0.5, 0), and the same
// data in other powers of two give the same score path bit for bit.
TEST(SelectByIpw, SmallCoefficientsOfDataInOtherUnitsNormalise) {
  IpwSelectionResult base;
  {
    const Orthogonal o;
    Context ctx;
    ASSERT_EQ(select_by_ipw(ctx, nipals(1), o.X.view(), o.y.view(), kfold(8, 4), 2, 2, 0.5, 0.1, base),
              QMX_STATUS_OK)
        << ctx.error;
  }
  struct Case {
    double x_scale, y_scale;
    bool exact;  // a power of two: the same bits
  };
  for (const Case c : {Case{1.0, 1e-20, false}, Case{1.0, 1e-12, false}, Case{0x1p40, 0x1p-40, true},
                       Case{0x1p60, 1.0, true}}) {
    Orthogonal o;
    for (double& v : o.X.values) v *= c.x_scale;
    for (double& v : o.y.values) v *= c.y_scale;
    Context ctx;
    IpwSelectionResult out;
    ASSERT_EQ(select_by_ipw(ctx, nipals(1), o.X.view(), o.y.view(), kfold(8, 4), 2, 2, 0.5, 0.1, out), QMX_STATUS_OK)
        << c.x_scale << " " << c.y_scale << ": " << ctx.error;
    EXPECT_NEAR(out.score_path[1], 0.5, 1e-12) << c.x_scale << " " << c.y_scale;
    EXPECT_EQ(out.selected_indices, base.selected_indices) << c.x_scale << " " << c.y_scale;
    if (c.exact) {
      EXPECT_EQ(out.score_path, base.score_path) << c.x_scale << " " << c.y_scale;
    }
  }
}

// Weights an iteration leaves unchanged are a fixed point: every later iteration repeats
// it, so a huge iteration count answers with the short run's path extended by its last
// iteration.
TEST(SelectByIpw, IterationsAfterAFixedPointRepeatIt) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 5);
  const ValidationPlan plan = kfold(16, 4);
  constexpr int kShort = 200, kLong = 200000, kTopK = 3;
  Context ctx;
  IpwSelectionResult shorter, longer;
  ASSERT_EQ(select_by_ipw(ctx, nipals(2), d.x_view(), d.y_view(), plan, kShort, kTopK, 0.0, 0.1, shorter),
            QMX_STATUS_OK)
      << ctx.error;
  // The short run already ends on a fixed point: its last two weight rows are equal.
  const auto last = shorter.weight_path.end() - 10;
  ASSERT_TRUE(std::equal(last, shorter.weight_path.end(), last - 10));
  ASSERT_EQ(select_by_ipw(ctx, nipals(2), d.x_view(), d.y_view(), plan, kLong, kTopK, 0.0, 0.1, longer),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(longer.n_iterations, kLong);
  EXPECT_TRUE(extends_by_last_row(shorter.score_path, longer.score_path, 10, kLong));
  EXPECT_TRUE(extends_by_last_row(shorter.weight_path, longer.weight_path, 10, kLong));
  EXPECT_TRUE(extends_by_last_row(shorter.rmse_by_iteration, longer.rmse_by_iteration, 1, kLong));
  EXPECT_TRUE(extends_by_last_row(shorter.selected_by_iteration, longer.selected_by_iteration, kTopK, kLong));
  EXPECT_EQ(longer.ranking_indices, shorter.ranking_indices);
  EXPECT_EQ(longer.best_iteration, shorter.best_iteration);
  EXPECT_EQ(longer.best_rmse, shorter.best_rmse);
  EXPECT_EQ(longer.selected_indices, shorter.selected_indices);
}

TEST(SelectByIpw, RefusesBadParameters) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 17);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int n_components, n_iterations, top_k;
    double damping, floor;
    const char* message;
  };
  const Case cases[] = {
      {2, 0, 4, 0.5, 0.1, "n_iterations must be >= 1; got 0"},
      {11, 1, 4, 0.5, 0.1, "n_components must be in [1, 10]; got 11"},
      {2, 1, 1, 0.5, 0.1, "top_k must be in [n_components, 10]; got 1"},
      {2, 1, 11, 0.5, 0.1, "top_k must be in [n_components, 10]; got 11"},
      {2, 1, 4, 1.0, 0.1, "damping must be finite and in [0, 1)"},
      {2, 1, 4, -0.1, 0.1, "damping must be finite and in [0, 1)"},
      {2, 1, 4, nan, 0.1, "damping must be finite and in [0, 1)"},
      {2, 1, 4, 0.5, 0.0, "weight_floor must be finite and in (0, 1)"},
      {2, 1, 4, 0.5, 1.0, "weight_floor must be finite and in (0, 1)"},
      {2, 1, 4, 0.5, nan, "weight_floor must be finite and in (0, 1)"},
  };
  for (const Case& c : cases) {
    Context ctx;
    IpwSelectionResult out;
    EXPECT_EQ(select_by_ipw(ctx, nipals(c.n_components), d.x_view(), d.y_view(), kfold(16, 4), c.n_iterations,
                            c.top_k, c.damping, c.floor, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.message;
    EXPECT_STREQ(ctx.error, c.message);
  }
  // Damping 0 is allowed: each weight is then the current score, floored.
  Context ctx;
  IpwSelectionResult out;
  EXPECT_EQ(select_by_ipw(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), 2, 4, 0.0, 0.1, out), QMX_STATUS_OK);
}

// The fit on the caller's views reports the bad value's position first.
TEST(SelectByIpw, NonFiniteXReportedByTheFit) {
  pls_test::Data d = pls_test::make_data(16, 10, 1, 17);
  d.X[2 * 10 + 3] = std::numeric_limits<double>::quiet_NaN();
  Context ctx;
  IpwSelectionResult out;
  EXPECT_EQ(select_by_ipw(ctx, nipals(2), d.x_view(), d.y_view(), kfold(16, 4), 2, 4, 0.5, 0.1, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X contains NaN or Inf at row 2 col 3");
  EXPECT_TRUE(out.weight_path.empty());
}

// An F32 Y passes beside an F32 X (the fit's pair) and is refused beside an F64 X.
TEST(SelectByIpw, FitTakesTheCallersDataTypes) {
  const pls_test::Data d = pls_test::make_data(16, 10, 1, 17);
  const Float32 x(d.X.data(), 16, 10), y(d.Y.data(), 16, 1);
  Context ctx;
  IpwSelectionResult out;
  EXPECT_EQ(select_by_ipw(ctx, nipals(2), x.view, y.view, kfold(16, 4), 2, 4, 0.5, 0.1, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(select_by_ipw(ctx, nipals(2), d.x_view(), y.view, kfold(16, 4), 2, 4, 0.5, 0.1, out),
            QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X and Y must have the same floating dtype");
}

// Columns 0 to 3 are equal and carry y: equal weights rank by index, so the first two of
// them fill a top_k of 2.
TEST(SelectByIpw, EqualWeightsRankTheLowerColumnFirst) {
  const Duplicates dup;
  Context ctx;
  IpwSelectionResult out;
  ASSERT_EQ(select_by_ipw(ctx, nipals(1), dup.X.view(), dup.y_on_a.view(), dup.plan, 2, 2, 0.5, 0.1, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.selected_indices, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(std::vector<int64_t>(out.ranking_indices.begin(), out.ranking_indices.begin() + 4),
            (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(SelectByIpw, SanitySelectsTheSignalColumns) {
  const Sanity s;
  Context ctx;
  IpwSelectionResult out;
  ASSERT_EQ(select_by_ipw(ctx, nipals(3), s.X.view(), s.y.view(), s.plan, 5, 5, 0.5, 0.1, out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.selected_indices, range(10, 14));
}

}  // namespace
