// Scoring one moment set: cross-validated Ridge and PLS1 and the GCV proxy screen, against
// scikit-learn (cross_val_predict with PredefinedSplit; the in-sample error of
// PLSRegression(scale=True)), with their checks and the errors that must never win.
#include "sweep/moment_scorers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "fixtures/sweep_cv_ref.hpp"
#include "sweep/sweep_test_support.hpp"

namespace {

using qmx::core::Config;
using qmx::core::MomentStats;
using qmx::core::SweepResult;
using sweep_test::expect_near_rel;
using sweep_test::FoldMoments;
using sweep_test::marked_record;
using sweep_test::table_column;
using sweep_test::untouched;
namespace ref = sweep_cv_ref;

constexpr double kInf = std::numeric_limits<double>::infinity();
// RefusedCalls uses 36 as the row count and 7 as a count above p, so those literals have to follow
// if the reference set changes size.
constexpr int64_t kN = ref::kTallN, kP = ref::kTallP;

const std::vector<double> kX(ref::kTallX, ref::kTallX + kN * kP);
const std::vector<double> kY(ref::kTallY, ref::kTallY + kN * ref::kTallQ);
const std::vector<int32_t> kFolds(ref::kTallFolds, ref::kTallFolds + kN);
// Both grids take four entries, the literal 4 that the tests pass as their length.
const std::vector<double> kLambdas(ref::kLambdas, ref::kLambdas + 4);
const std::vector<int32_t> kCounts(ref::kCounts, ref::kCounts + 4);

std::vector<double> first_target() {
  std::vector<double> y;
  // The targets of one row lie side by side, so row i's first target sits at i * kTallQ.
  for (int64_t i = 0; i < kN; ++i) y.push_back(kY[i * ref::kTallQ]);
  return y;
}

// The tall reference set's moments: both targets, or the first alone.
FoldMoments tall_moments(bool both) {
  // Two targets serve Ridge; the PLS1 scorers accept a single one, so they get the moments of the
  // first column.
  return both ? sweep_test::fold_moments(kX, kY, kN, kP, ref::kTallQ, kFolds)
              : sweep_test::fold_moments(kX, first_target(), kN, kP, 1, kFolds);
}

Config with_scores_only(bool on) {
  Config c;
  c.zad_score_only = on ? 1 : 0;
  return c;
}

// Scores and selection must not depend on the scores-only flag, which drops the final fit and its
// coefficients.
TEST(MomentScorers, RidgeMatchesScikitLearn) {
  const FoldMoments m = tall_moments(true);
  for (const bool only : {false, true}) {
    qmx_context_s ctx;
    ctx.set_error("left over");
    SweepResult r;
    ASSERT_EQ(
        qmx::core::score_ridge_moment_sweep(&ctx, with_scores_only(only), m.all, m.held_out, kLambdas.data(), 4, r),
        QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    expect_near_rel(table_column(r, 3), ref::kTallRidgeRmse, 4, 1e-9, "cv_rmse");
    EXPECT_EQ(table_column(r, 2), kLambdas);
    EXPECT_EQ(r.selected_candidate_id, 0);
    EXPECT_EQ(r.selected_head_id, 0);
    EXPECT_EQ(r.selected_param, kLambdas[0]);
    // 4 penalties on 4 folds make 16 fits, but just 4 eigen preparations: one per fold, shared by
    // its penalties. The final fit is counted in full mode alone.
    sweep_test::expect_counters(r,
                                {{"n_ridge_moment_candidates", 4},
                                 {"n_ridge_moment_cv_fits", 16},
                                 {"n_ridge_moment_eigen_path_preparations", 4},
                                 {"n_ridge_moment_eigen_path_cv_fits", 16},
                                 {"n_ridge_moment_final_fits", only ? 0 : 1}},
                                only ? "scores only" : "full");
    EXPECT_EQ(r.cv, 4);
    EXPECT_EQ(r.score_only, only ? 1 : 0);
    EXPECT_EQ(r.coefficients.size(), only ? 0u : static_cast<size_t>(kP * ref::kTallQ));
    // Predictions stay empty in both modes: the scorer is given moments and no rows to predict
    // for.
    EXPECT_TRUE(r.predictions.empty());
  }
}

TEST(MomentScorers, Pls1MatchesScikitLearn) {
  const FoldMoments m = tall_moments(false);
  for (const bool only : {false, true}) {
    qmx_context_s ctx;
    SweepResult r;
    ASSERT_EQ(qmx::core::score_pls1_moment_sweep(&ctx, with_scores_only(only), m.all, m.held_out, kCounts.data(), 4, r),
              QMX_STATUS_OK)
        << ctx.error;
    expect_near_rel(table_column(r, 3), ref::kTallPls1Rmse, 4, 1e-9, "cv_rmse");
    EXPECT_EQ(r.selected_head_id, 1);
    EXPECT_EQ(r.selected_param, 4.0);
    // Four fits, not 16: one PLS fit per fold yields the errors for the four counts, since a
    // smaller model is the beginning of a larger one.
    sweep_test::expect_counters(r,
                                {{"n_pls_moment_candidates", 4},
                                 {"n_pls_moment_cv_fits", 4},
                                 {"n_pls_moment_host_cv_fits", 4},
                                 {"n_pls_moment_final_fits", only ? 0 : 1},
                                 {"n_pls_moment_host_final_fits", only ? 0 : 1}},
                                only ? "scores only" : "full");
    EXPECT_EQ(r.coefficients.size(), only ? 0u : static_cast<size_t>(kP));
  }
}

// The screen works from the all-row moments with no folds, so cv is 0 and a single fit covers the
// five counts.
TEST(MomentScorers, GcvScreenMatchesScikitLearn) {
  const FoldMoments m = tall_moments(false);
  const int32_t counts[] = {1, 2, 3, 4, 5};
  qmx_context_s ctx;
  SweepResult r;
  ASSERT_EQ(qmx::core::score_pls1_gcv_moment_screen(&ctx, with_scores_only(true), m.all, counts, 5, r), QMX_STATUS_OK)
      << ctx.error;
  expect_near_rel(table_column(r, 3), ref::kTallGcvScreen, 5, 1e-10, "screen");
  EXPECT_EQ(r.cv, 0);
  EXPECT_EQ(r.score_only, 1);
  EXPECT_EQ(r.selected_candidate_id, 4);
  sweep_test::expect_counters(
      r, {{"n_pls_moment_candidates", 5}, {"n_pls_gcv_proxy_candidates", 5}, {"n_pls_gcv_proxy_fits", 1}}, "screen");
  EXPECT_TRUE(r.coefficients.empty());
}

TEST(MomentScorers, GcvScreenTakesCountsUpToNMinusOne) {
  // Five rows and eight features: four components fit the centred rows exactly.
  const sweep_test::Data d(5, 8, 1, 81);
  const MomentStats all = moments_test::moments_of(d.X, d.Y, 5, 8, 1);
  // The limit is min(p, n - 1) = min(8, 4) = 4, so 5 is refused though p would allow it. The score
  // divides by 1 - k / n, which is 1/5 for k = 4 and would be 0 for k = 5.
  for (const int32_t k : {4, 5}) {
    qmx_context_s ctx;
    SweepResult r;
    const qmx_status_t s = qmx::core::score_pls1_gcv_moment_screen(&ctx, with_scores_only(true), all, &k, 1, r);
    if (k == 4) {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
      // An exact fit leaves an error around zero, where rounding could make it slightly negative;
      // the score must still come out finite.
      EXPECT_TRUE(std::isfinite(r.selected_cv_rmse));
    } else {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, "PLS1 GCV moment screen components must be in [1, min(p, n-1)]");
    }
  }
}

// A refused call must return the record as it got it, unlike the batch scorers, which empty their
// result vector.
TEST(MomentScorers, RefusedCalls) {
  const FoldMoments two = tall_moments(true), one = tall_moments(false);
  MomentStats torn = one.all;
  // xty is now one entry short of p * q, so the set's sizes no longer agree with each other.
  torn.xty.pop_back();
  std::vector<MomentStats> whole = one.held_out;
  whole[1] = one.all;  // held-out rows as many as all rows
  // Asks for scores only, so that the GCV screen has just the solver to object to.
  Config simpls = with_scores_only(true);
  simpls.solver = QMX_SOLVER_SIMPLS;
  // Holds the canonical deflation, with the solver left at its default, so the refusal comes from
  // the deflation alone.
  Config regression_only = with_scores_only(true);
  regression_only.deflation = QMX_DEFLATION_CANONICAL;
  const std::vector<MomentStats> none;
  // The negative penalty is second, so the check has to cover the whole grid and not stop at its
  // first entry.
  const double bad_lambdas[] = {1.0, -1.0};
  // 0 is below the lower bound of 1, 7 is above p, and 36 is n itself, one more than the n - 1 the
  // screen allows.
  const int32_t counts_7[] = {7}, counts_0[] = {0}, counts_36[] = {36};
  enum Scorer { kRidge, kPls1, kGcv };
  struct Case {
    const char* name;
    Scorer scorer;
    Config config;
    const MomentStats& all;
    const std::vector<MomentStats>& held_out;
    // Double penalties or int32_t counts, cast back in the switch according to scorer, so the two
    // fields must match.
    const void* grid;
    int64_t n_grid;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"Ridge: no held-out set", kRidge, Config{}, one.all, none, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment score requires at least one held-out fold"},
      {"Ridge: grid missing", kRidge, Config{}, one.all, one.held_out, nullptr, 2, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment score invalid ridge_lambdas/n_ridge_lambdas"},
      {"Ridge: torn all-row set", kRidge, Config{}, torn, one.held_out, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment score received inconsistent all-sample moments"},
      {"Ridge: held-out set of every row", kRidge, Config{}, one.all, whole, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment score received inconsistent held-out moments"},
      {"Ridge: held-out set of other targets", kRidge, Config{}, one.all, two.held_out, nullptr, 0,
       QMX_STATUS_INVALID_ARGUMENT, "ridge moment score received inconsistent held-out moments"},
      {"Ridge: negative penalty", kRidge, Config{}, one.all, one.held_out, bad_lambdas, 2, QMX_STATUS_INVALID_ARGUMENT,
       "ridge moment score lambdas must be finite and >= 0"},
      {"PLS1: two targets", kPls1, Config{}, two.all, two.held_out, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment score requires n>1, p>0 and q=1"},
      {"PLS1: SIMPLS", kPls1, simpls, one.all, one.held_out, nullptr, 0, QMX_STATUS_UNSUPPORTED,
       "PLS1 moment score supports NIPALS regression deflation only"},
      {"PLS1: canonical deflation", kPls1, regression_only, one.all, one.held_out, nullptr, 0, QMX_STATUS_UNSUPPORTED,
       "PLS1 moment score supports NIPALS regression deflation only"},
      {"PLS1: no held-out set", kPls1, Config{}, one.all, none, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment score requires at least one held-out fold"},
      {"PLS1: negative grid length", kPls1, Config{}, one.all, one.held_out, nullptr, -1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment score invalid components payload"},
      {"PLS1: torn all-row set", kPls1, Config{}, torn, one.held_out, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment score received inconsistent all-sample moments"},
      {"PLS1: held-out set of every row", kPls1, Config{}, one.all, whole, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment score received inconsistent held-out moments"},
      {"PLS1: count 0", kPls1, Config{}, one.all, one.held_out, counts_0, 1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 moment score components must be in [1, min(p, n_train)]"},
      {"GCV: not scores only", kGcv, Config{}, one.all, none, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment screen requires score_only"},
      {"GCV: two targets", kGcv, with_scores_only(true), two.all, none, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment screen requires n>1, p>0 and q=1"},
      {"GCV: SIMPLS", kGcv, simpls, one.all, none, nullptr, 0, QMX_STATUS_UNSUPPORTED,
       "PLS1 GCV moment screen supports NIPALS regression deflation only"},
      {"GCV: grid missing", kGcv, with_scores_only(true), one.all, none, nullptr, 1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment screen invalid components payload"},
      {"GCV: torn set", kGcv, with_scores_only(true), torn, none, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment screen received inconsistent all-sample moments"},
      {"GCV: count n", kGcv, with_scores_only(true), one.all, none, counts_36, 1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment screen components must be in [1, min(p, n-1)]"},
      {"GCV: count above p", kGcv, with_scores_only(true), one.all, none, counts_7, 1, QMX_STATUS_INVALID_ARGUMENT,
       "PLS1 GCV moment screen components must be in [1, min(p, n-1)]"},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // Marked beforehand, so that a write by a refused call shows up in untouched().
    SweepResult r = marked_record();
    qmx_status_t s = QMX_STATUS_OK;
    switch (c.scorer) {
      case kRidge:
        s = qmx::core::score_ridge_moment_sweep(&ctx, c.config, c.all, c.held_out, static_cast<const double*>(c.grid),
                                                c.n_grid, r);
        break;
      case kPls1:
        s = qmx::core::score_pls1_moment_sweep(&ctx, c.config, c.all, c.held_out, static_cast<const int32_t*>(c.grid),
                                               c.n_grid, r);
        break;
      case kGcv:
        s = qmx::core::score_pls1_gcv_moment_screen(&ctx, c.config, c.all, static_cast<const int32_t*>(c.grid),
                                                    c.n_grid, r);
        break;
    }
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(untouched(r)) << c.name;
  }
}

// An error is a difference of moments, so it can come out NaN or negative when the moments are
// off. Either must count as infinitely bad, or a corrupt candidate would look like the best one.
TEST(MomentScorers, AnErrorThatIsNotAFiniteNonNegativeNumberNeverWins) {
  const FoldMoments m = tall_moments(false);
  const double lambdas[] = {0.01, 20.0};
  const Config only = with_scores_only(true);
  qmx_context_s ctx;
  SweepResult honest;
  ASSERT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, only, m.all, m.held_out, lambdas, 2, honest), QMX_STATUS_OK);
  // The negative-error part below needs candidate 0 to be the honest winner, so the test stops
  // here if it is not.
  ASSERT_EQ(honest.selected_candidate_id, 0);

  // Overflowing moments: a NaN held-out error scores +infinity, never 0.
  std::vector<MomentStats> poisoned = m.held_out;
  // Both penalties' errors include fold 2, so one NaN spoils both rows. std::max(0.0, NaN) is 0.0:
  // clamping the error at zero would turn it into a perfect score.
  poisoned[2].yty[0] = std::numeric_limits<double>::quiet_NaN();
  SweepResult nan_result;
  EXPECT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, only, m.all, poisoned, lambdas, 2, nan_result),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "ridge moment score: all candidates failed");
  // The table is filled although the call failed, so a caller can still see how each candidate
  // ended.
  EXPECT_EQ(table_column(nan_result, 3), (std::vector<double>{kInf, kInf}));

  // The better penalty's summed error driven to -1e-6: that row scores +infinity and the
  // other penalty wins with its own (lowered) error.
  const double best_sse = honest.selected_cv_rmse * honest.selected_cv_rmse * kN;
  // Undoes the root mean square: score * score * n is the squared error summed over the folds.
  // Index 7 is row 1, column 3 of the four-column table.
  const double other_sse = honest.candidate_scores[7] * honest.candidate_scores[7] * kN;
  std::vector<MomentStats> lowered = m.held_out;
  // The Ridge coefficients do not depend on yty, so both summed errors fall by the same amount:
  // the best to -1e-6, the other to other_sse - best_sse - 1e-6, the value checked below.
  lowered[0].yty[0] -= best_sse + 1e-6;
  SweepResult r;
  ASSERT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, only, m.all, lowered, lambdas, 2, r), QMX_STATUS_OK);
  EXPECT_EQ(r.candidate_scores[3], kInf);
  EXPECT_EQ(r.selected_candidate_id, 1);
  EXPECT_NEAR(r.selected_cv_rmse, std::sqrt((other_sse - best_sse - 1e-6) / kN), 1e-9);
}

TEST(MomentScorers, RidgePenaltiesThatCannotBeSolved) {
  // A zero column on the training rows of fold 0 only: without a penalty that fold is singular.
  sweep_test::Data d(12, 3, 1, 17);
  // Rows 0 to 3 form fold 0 and keep column 2. Training on folds 1 and 2 alone sees only zeros in
  // it, while the other two training sets include rows 0 to 3.
  for (int64_t i = 4; i < 12; ++i) d.X[i * 3 + 2] = 0.0;
  const FoldMoments m = sweep_test::fold_moments(d.X, d.Y, 12, 3, 1, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2});
  struct Case {
    std::vector<double> lambdas;
    qmx_status_t status;
    std::vector<bool> finite;
  } cases[] = {
      {{0.0, 1.0}, QMX_STATUS_OK, {false, true}},
      {{0.0, 0.0}, QMX_STATUS_NUMERICAL_FAILURE, {false, false}},
  };
  // With one solvable penalty the call succeeds and marks the other's row infinite; with none it
  // fails, yet the table can still be read.
  for (const Case& c : cases) {
    qmx_context_s ctx;
    SweepResult r;
    EXPECT_EQ(
        qmx::core::score_ridge_moment_sweep(&ctx, with_scores_only(true), m.all, m.held_out, c.lambdas.data(), 2, r),
        c.status);
    EXPECT_STREQ(ctx.error, c.status == QMX_STATUS_OK ? "" : "ridge moment score: all candidates failed");
    const std::vector<double> scores = table_column(r, 3);
    for (size_t g = 0; g < 2; ++g) EXPECT_EQ(std::isfinite(scores[g]), c.finite[g]) << g;
  }
}

TEST(MomentScorers, Pls1CountsBeyondTheDataDropOut) {
  const sweep_test::Data d = sweep_test::rank_five();
  std::vector<int32_t> folds;
  for (int32_t i = 0; i < 30; ++i) folds.push_back(i % 3);
  const FoldMoments m = sweep_test::fold_moments(d.X, d.Y, 30, 10, 1, folds);
  // With 20 training rows and 10 features, 8 passes the range check. The data do not carry that
  // many components, so it fails in the fit and drops out while 2 goes on to win.
  const int32_t counts[] = {2, 8};
  qmx_context_s ctx;
  SweepResult r;
  ASSERT_EQ(qmx::core::score_pls1_moment_sweep(&ctx, Config{}, m.all, m.held_out, counts, 2, r), QMX_STATUS_OK)
      << ctx.error;
  // A count the data cannot support is a result, not an error: the failed attempt may not leave
  // its message behind.
  EXPECT_STREQ(ctx.error, "");
  const std::vector<double> scores = table_column(r, 3);
  EXPECT_TRUE(std::isfinite(scores[0]));
  EXPECT_EQ(scores[1], kInf);
  EXPECT_EQ(r.selected_candidate_id, 0);
  EXPECT_EQ(r.selected_param, 2.0);
  EXPECT_EQ(r.n_pls_moment_cv_fits, 3 + 1);  // the retry's fits at 2, then one refit at 8 on fold 0
  // Full mode, so the final fit ran with the 2 components that won and gives one coefficient per
  // feature.
  EXPECT_EQ(r.coefficients.size(), 10u);
}

TEST(MomentScorers, GridDefaultsAndTies) {
  const FoldMoments m = tall_moments(false);
  Config config = with_scores_only(true);
  config.ridge_lambda = 0.5;
  config.n_components = 3;
  qmx_context_s ctx;
  SweepResult ridge, pls, screen;
  // A null grid of length 0 falls back to one candidate from the config: ridge_lambda for Ridge,
  // n_components for the two PLS1 scorers.
  ASSERT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, config, m.all, m.held_out, nullptr, 0, ridge), QMX_STATUS_OK);
  EXPECT_EQ(table_column(ridge, 2), std::vector<double>{0.5});
  ASSERT_EQ(qmx::core::score_pls1_moment_sweep(&ctx, config, m.all, m.held_out, nullptr, 0, pls), QMX_STATUS_OK);
  EXPECT_EQ(table_column(pls, 2), std::vector<double>{3.0});
  ASSERT_EQ(qmx::core::score_pls1_gcv_moment_screen(&ctx, config, m.all, nullptr, 0, screen), QMX_STATUS_OK);
  EXPECT_EQ(table_column(screen, 2), std::vector<double>{3.0});

  // Equal scores: the earlier candidate wins.
  const double same[] = {0.5, 0.5};
  const int32_t counts[] = {3, 3};
  ASSERT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, config, m.all, m.held_out, same, 2, ridge), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::score_pls1_moment_sweep(&ctx, config, m.all, m.held_out, counts, 2, pls), QMX_STATUS_OK);
  for (const SweepResult* r : {&ridge, &pls}) {
    // Elements 3 and 7 are the scores of rows 0 and 1. Their equality shows there was a real tie,
    // so picking 0 means that a later candidate needs a strictly lower score.
    EXPECT_EQ(r->candidate_scores[3], r->candidate_scores[7]);
    EXPECT_EQ(r->selected_candidate_id, 0);
  }
}

}  // namespace
