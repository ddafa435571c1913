// T2-PLS: the beta quantile against SciPy, a replay over scikit-learn weights and
// cross-validation, the limit and top-up rules at their edges, the checks in order and the
// failures after.
#include "selection/t2_selection.hpp"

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
using qmx::core::select_by_t2;
using qmx::core::T2SelectionResult;
namespace sel = qmx::core::selection;

void expect_reset(const T2SelectionResult& r, const std::string& what) {
  EXPECT_TRUE(r.n_features == 0 && r.n_targets == 0 && r.n_components == 0 && r.n_alphas == 0 && r.min_selected == 0 &&
              r.best_error_index == -1 && r.min_set_index == -1 && r.best_rmse == 0.0 && r.min_set_rmse == 0.0)
      << what;
  EXPECT_TRUE(r.t2_scores.empty() && r.ucl_by_alpha.empty() && r.rmse_by_alpha.empty() && r.selected_counts.empty() &&
              r.selected_mask.empty() && r.selected_indices_best_error.empty() && r.selected_indices_min_set.empty())
      << what;
}

const std::vector<double> kAlphas(std::begin(single_fit_refs::kT2Alphas), std::end(single_fit_refs::kT2Alphas));

// The bisection against scipy.stats.beta.ppf(1 - alpha, a / 2, (p - 1 - a) / 2), and the
// limit against numpy.round(quantile * (p - 1)^2 / p, 2), for shapes from (1, 3) to
// (20, 2000) (cases chosen away from rounding ties).
TEST(T2ControlLimit, MatchesSciPyBetaQuantile) {
  for (const auto& c : single_fit_refs::kQuantileCases) {
    const double q = sel::beta_quantile(1.0 - c.alpha, c.a * 0.5, static_cast<double>(c.p - 1 - c.a) * 0.5);
    EXPECT_NEAR(q, c.quantile, 1e-11 * c.quantile) << "a " << c.a << " p " << c.p << " alpha " << c.alpha;
    EXPECT_EQ(sel::t2_control_limit(c.p, c.a, c.alpha), c.ucl) << "a " << c.a << " p " << c.p << " alpha " << c.alpha;
  }
}

// I_x(a, b) at its ends and by symmetry; I_x(1, 1) = x.
TEST(T2ControlLimit, IncompleteBetaIdentities) {
  EXPECT_EQ(sel::regularized_incomplete_beta(0.0, 2.0, 3.0), 0.0);
  EXPECT_EQ(sel::regularized_incomplete_beta(-1.0, 2.0, 3.0), 0.0);
  EXPECT_EQ(sel::regularized_incomplete_beta(1.0, 2.0, 3.0), 1.0);
  for (const double x : {0.05, 0.3, 0.5, 0.7, 0.95}) {
    EXPECT_NEAR(sel::regularized_incomplete_beta(x, 1.0, 1.0), x, 1e-15) << x;
    EXPECT_NEAR(sel::regularized_incomplete_beta(x, 2.5, 7.0) + sel::regularized_incomplete_beta(1.0 - x, 7.0, 2.5),
                1.0, 1e-14)
        << x;
  }
}

// numpy.round(d @ inv(numpy.cov(W, rowvar=False)) @ d, 2) on scikit-learn's
// PLSRegression(3, scale=True).x_weights_ (T2 ignores their column signs), the SciPy
// limits, the subsets and their cross_val_predict RMSEs (gen_single_fit_selection_refs.py).
TEST(SelectByT2, MatchesScikitLearnReplay) {
  using namespace single_fit_refs;
  const Reference ref;
  const int64_t p = selection_refs::kP;
  Context ctx;
  ctx.set_error("stale");
  T2SelectionResult out;
  ASSERT_EQ(select_by_t2(ctx, nipals(kT2Components), ref.X, ref.Y, ref.plan, kAlphas, kT2MinSelected, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_features, p);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_components, kT2Components);
  EXPECT_EQ(out.n_alphas, static_cast<int32_t>(kAlphas.size()));
  EXPECT_EQ(out.min_selected, kT2MinSelected);
  EXPECT_EQ(out.t2_scores, std::vector<double>(std::begin(kT2Scores), std::end(kT2Scores)));
  EXPECT_EQ(out.ucl_by_alpha, std::vector<double>(std::begin(kT2Ucl), std::end(kT2Ucl)));
  EXPECT_EQ(out.selected_counts, std::vector<int64_t>(std::begin(kT2Counts), std::end(kT2Counts)));
  pls_test::expect_close(out.rmse_by_alpha, kT2Rmse, kAlphas.size(), 1e-10, "rmse by alpha");
  std::vector<int64_t> mask(kAlphas.size() * p, 0);
  std::vector<std::vector<int64_t>> subsets;
  const int64_t* next = kT2Subsets;
  for (size_t s = 0; s < kAlphas.size(); ++s) {
    subsets.emplace_back(next, next + kT2Counts[s]);
    for (const int64_t j : subsets.back()) mask[s * p + j] = 1;
    next += kT2Counts[s];
  }
  EXPECT_EQ(out.selected_mask, mask);
  // The lowest RMSE is the last alpha's by far; the first four alphas tie on the three
  // top-up features (the same subset, the same RMSE), so the first of them is the minimal set.
  EXPECT_EQ(out.best_error_index, 5);
  EXPECT_EQ(out.best_rmse, out.rmse_by_alpha[5]);
  EXPECT_EQ(out.selected_indices_best_error, subsets[5]);
  EXPECT_EQ(out.min_set_index, 0);
  EXPECT_EQ(out.min_set_rmse, out.rmse_by_alpha[0]);
  EXPECT_EQ(out.selected_indices_min_set, subsets[0]);
}

// Edges of the limit and the top-up, on the replay's data.
TEST(SelectByT2, LimitAndTopUpEdges) {
  using namespace single_fit_refs;
  const Reference ref;
  const int64_t p = selection_refs::kP;
  const std::vector<double> t2(std::begin(kT2Scores), std::end(kT2Scores));
  Context ctx;

  // An alpha whose limit lands exactly on feature 1's T2 (2.33): feature 1 (and any equal)
  // stays out, every feature strictly above is in, in index order.
  double lo = 0.5, hi = 0.99;  // limits 2.40 and below 2.33
  for (int i = 0; i < 200 && sel::t2_control_limit(p, 3, (lo + hi) / 2) != t2[1]; ++i) {
    (sel::t2_control_limit(p, 3, (lo + hi) / 2) > t2[1] ? lo : hi) = (lo + hi) / 2;
  }
  const double alpha_at = (lo + hi) / 2;
  ASSERT_EQ(sel::t2_control_limit(p, 3, alpha_at), t2[1]);
  std::vector<int64_t> above;
  for (int64_t j = 0; j < p; ++j) {
    if (t2[j] > t2[1]) above.push_back(j);
  }
  T2SelectionResult out;
  ASSERT_EQ(select_by_t2(ctx, nipals(3), ref.X, ref.Y, ref.plan, {alpha_at}, 3, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.selected_indices_best_error, above);

  // Nothing above the limit and min_selected 8: the eight highest T2, highest first.
  std::vector<int64_t> ranking(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) ranking[j] = j;
  std::stable_sort(ranking.begin(), ranking.end(), [&](int64_t a, int64_t b) { return t2[a] > t2[b]; });
  ranking.resize(8);
  ASSERT_FALSE(std::is_sorted(ranking.begin(), ranking.end()));
  ASSERT_EQ(select_by_t2(ctx, nipals(3), ref.X, ref.Y, ref.plan, {0.001}, 8, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.selected_indices_best_error, ranking);
  EXPECT_EQ(out.selected_indices_min_set, ranking);

  // min_selected = p: every subset is all features; the equal RMSEs keep the first alpha
  // for both choices.
  ASSERT_EQ(select_by_t2(ctx, nipals(3), ref.X, ref.Y, ref.plan, {0.5, 0.05, 0.2}, static_cast<int>(p), out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.selected_counts, (std::vector<int64_t>{p, p, p}));
  EXPECT_EQ(out.rmse_by_alpha[1], out.rmse_by_alpha[0]);
  EXPECT_EQ(out.best_error_index, 0);
  EXPECT_EQ(out.min_set_index, 0);

  // n_components = p - 2 is the largest accepted.
  ASSERT_EQ(
      select_by_t2(ctx, nipals(static_cast<int>(p - 2)), ref.X, ref.Y, ref.plan, {0.05}, static_cast<int>(p - 2), out),
      QMX_STATUS_OK)
      << ctx.error;
}

// Four identical columns give every feature the same weights: the covariance is zero.
TEST(SelectByT2, IdenticalWeightsAreSingular) {
  const Reference ref;
  const int64_t n = selection_refs::kN;
  std::vector<double> x(static_cast<size_t>(n * 4));
  for (int64_t i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) x[i * 4 + j] = selection_refs::kX[i * selection_refs::kP + 10];
  }
  Context ctx;
  T2SelectionResult out;
  EXPECT_EQ(select_by_t2(ctx, nipals(1), rowmajor(x.data(), n, 4), ref.Y, ref.plan, {0.05}, 1, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "T2-PLS loading-weight covariance is singular");
  expect_reset(out, "identical weights");
}

// The weights' covariance is judged component by component on each weight vector's own
// size: a component 2^-40 or 2^40 times as long as the other (as weights that carry the
// reciprocal of a column's units may be) gives the T2 it gives at its own size, and all
// weights in other units give the same bits; weight vectors that coincide, or differ by
// less than the rounding their covariance carries, are singular.
TEST(T2Scores, EachComponentJudgedOnItsOwnSize) {
  const int64_t p = 8, a = 2;
  const double w0[] = {0.1, 0.5, -0.3, 0.7, 0.2, -0.4, 0.6, 0.05};
  const double w1[] = {0.3, -0.2, 0.4, 0.1, -0.6, 0.2, 0.15, -0.35};
  enum Second { kOwn, kSame, kThreeTimes, kThreeTimesAndRounding, kThreeTimesAndMore, kRowsAlike };
  const auto weights = [&](int e0, int e1, Second second) {
    std::vector<double> W(static_cast<size_t>(p * a));
    for (int64_t j = 0; j < p; ++j) {
      const double first = second == kRowsAlike ? 0.3 : w0[j];
      double other = w1[j];
      if (second == kSame) other = w0[j];
      if (second == kThreeTimes) other = 3.0 * w0[j];
      if (second == kThreeTimesAndRounding) other = 3.0 * w0[j] + 0x1p-30 * w1[j];
      if (second == kThreeTimesAndMore) other = 3.0 * w0[j] + 0x1p-20 * w1[j];
      if (second == kRowsAlike) other = -0.7;
      W[j * a] = std::ldexp(first, e0);
      W[j * a + 1] = std::ldexp(other, e1);
    }
    return W;
  };
  Context ctx;
  std::vector<double> base;
  ASSERT_EQ(sel::t2_scores(ctx, weights(0, 0, kOwn), p, a, base), QMX_STATUS_OK) << ctx.error;
  struct Case {
    const char* what;
    int e0, e1;
    Second second;
    bool singular;
  };
  const Case cases[] = {
      {"both times 2^100", 100, 100, kOwn, false},
      {"both times 2^-100", -100, -100, kOwn, false},
      {"the second 2^-40 times as long", 0, -40, kOwn, false},
      {"the first 2^40 times as long", 40, 0, kOwn, false},
      {"the second 3 times the first, 2^-20 apart", 0, 0, kThreeTimesAndMore, false},
      {"the same weights", 0, 0, kSame, true},
      {"the second 3 times the first", 0, 0, kThreeTimes, true},
      {"the second 3 times the first, 2^-30 apart", 0, 0, kThreeTimesAndRounding, true},
      {"every feature alike", 0, 0, kRowsAlike, true},
      {"every feature alike, times 2^-100", -100, -100, kRowsAlike, true},
  };
  for (const Case& c : cases) {
    std::vector<double> t2;
    const qmx_status_t s = sel::t2_scores(ctx, weights(c.e0, c.e1, c.second), p, a, t2);
    if (c.singular) {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT) << c.what;
      EXPECT_STREQ(ctx.error, "T2-PLS loading-weight covariance is singular") << c.what;
      continue;
    }
    ASSERT_EQ(s, QMX_STATUS_OK) << c.what << ": " << ctx.error;
    if (c.second != kOwn) continue;
    if (c.e0 == c.e1) {
      EXPECT_EQ(t2, base) << c.what;
    } else {
      ASSERT_EQ(t2.size(), base.size()) << c.what;
      for (size_t j = 0; j < t2.size(); ++j) EXPECT_NEAR(t2[j], base[j], 0.0100001) << c.what << ", feature " << j;
    }
  }
}

TEST(SelectByT2, ChecksAndFailuresInOrder) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<CheckCase<PathRequest>> cases = {
      {"X dtype", [](PathRequest& r) { r.X.dtype = QMX_DTYPE_I64; }, QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"Y stride", [](PathRequest& r) { r.Y.row_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
       "Y matrix view is invalid: stride invalid"},
      {"no X columns", [](PathRequest& r) { r.X.cols = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "T2-PLS matrices must be non-empty"},
      {"10 vs 9 rows", [](PathRequest& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"plan for 12", [](PathRequest& r) { r.plan.n_samples = 12; }, QMX_STATUS_SHAPE_MISMATCH,
       "validation plan n_samples (12) must match X rows (10)"},
      {"no folds before no alphas",
       [](PathRequest& r) {
         r.plan.folds.clear();
         r.levels.clear();
       },
       QMX_STATUS_INVALID_ARGUMENT, "T2-PLS requires at least one validation fold"},
      {"no alphas", [](PathRequest& r) { r.levels.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "T2-PLS requires at least one alpha value"},
      {"alpha 0", [](PathRequest& r) { r.levels[1] = 0.0; }, QMX_STATUS_INVALID_ARGUMENT,
       "T2-PLS alpha values must be finite and in (0, 1)"},
      {"alpha 1", [](PathRequest& r) { r.levels[0] = 1.0; }, QMX_STATUS_INVALID_ARGUMENT,
       "T2-PLS alpha values must be finite and in (0, 1)"},
      {"alpha NaN before n_components",
       [kNaN](PathRequest& r) {
         r.levels[1] = kNaN;
         r.config.n_components = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, "T2-PLS alpha values must be finite and in (0, 1)"},
      {"n_components 0", [](PathRequest& r) { r.config.n_components = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 5) for T2-PLS; got 0"},
      {"n_components p - 1", [](PathRequest& r) { r.config.n_components = 5; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 5) for T2-PLS; got 5"},
      {"min_selected below n_components", [](PathRequest& r) { r.min_selected = 1; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_selected must be in [n_components, 6]; got 1"},
      {"min_selected p + 1", [](PathRequest& r) { r.min_selected = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_selected must be in [n_components, 6]; got 7"},
      {"2^31 targets", [](PathRequest& r) { r.Y = unread_view(10, int64_t{1} << 31); }, QMX_STATUS_INVALID_ARGUMENT,
       "T2-PLS dimensions exceed int32 result storage"},
      // After the checks: the fit, then the subset scores.
      {"F64 X beside F32 Y", [](PathRequest& r) { r.Y = f32_view(r.f32, r.data.Y, 10, 2); }, QMX_STATUS_DTYPE_MISMATCH,
       "X and Y must have the same floating dtype"},
      {"a sample no fold tests",
       [](PathRequest& r) {
         r.plan.folds[4].test = {8};
         r.plan.folds[4].train.push_back(9);
       },
       QMX_STATUS_INVALID_ARGUMENT, "sample 9 is not covered by exactly one CV test fold"},
  };
  run_check_cases(cases, [](PathRequest& r, Context& ctx, const std::string& name) {
    T2SelectionResult out;
    out.min_set_index = 1;
    out.t2_scores = {1.0};
    const qmx_status_t s = select_by_t2(ctx, r.config, r.X, r.Y, r.plan, r.levels, r.min_selected, out);
    expect_reset(out, name);
    return s;
  });
}

}  // namespace
