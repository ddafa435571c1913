// The cross-validated moment sweep against independent references: scikit-learn
// cross_val_predict with PredefinedSplit (Ridge behind a StandardScaler, PLSRegression with
// scale=True run to its fixed point: at tol 1e-14 its two-target power iteration still stops
// about 1e-7 short of the dominant pair, where the fits here go on to it) and the CV RMSEP
// of R pls::plsr(scale = TRUE).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.hpp"
#include "fixtures/sweep_cv_r.hpp"
#include "fixtures/sweep_cv_ref.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/sweep_test_support.hpp"

namespace {

using moments_test::view;
using qmx::core::Config;
using qmx::core::SweepResult;
using sweep_test::expect_near_rel;
using sweep_test::table_column;
namespace ref = sweep_cv_ref;

// One reference data set with its folds (given as ids, or as cv when contiguous).
struct RefSet {
  std::string name;
  int64_t n, p, q;
  std::vector<double> X, Y, Y1;  // Y1: the first target alone
  std::vector<int32_t> folds;
  bool pass_ids;
  const double* ridge_oof;
  const double* ridge_rmse;
  const double* pls1_oof;
  const double* pls1_rmse;

  RefSet(std::string name_, int64_t n_, int64_t p_, int64_t q_, const double* x, const double* y, const int* f,
         bool ids, const double* r_oof, const double* r_rmse, const double* p_oof, const double* p_rmse)
      : name(std::move(name_)),
        n(n_),
        p(p_),
        q(q_),
        X(x, x + n_ * p_),
        Y(y, y + n_ * q_),
        folds(f, f + n_),
        pass_ids(ids),
        ridge_oof(r_oof),
        ridge_rmse(r_rmse),
        pls1_oof(p_oof),
        pls1_rmse(p_rmse) {
    for (int64_t i = 0; i < n; ++i) Y1.push_back(Y[i * q]);
  }

  SweepResult sweep(const Config& config, bool first_target, std::vector<double> lambdas, std::vector<int32_t> counts,
                    int32_t heads) const {
    const int64_t targets = first_target ? 1 : q;
    const std::vector<double>& y = first_target ? Y1 : Y;
    SweepResult r;
    qmx_context_s ctx;
    const qmx_status_t s = qmx::core::run_moment_sweep(
        &ctx, config, view(X, n, p), view(y, n, targets), pass_ids ? 0 : 4, pass_ids ? folds.data() : nullptr,
        pass_ids ? n : 0, lambdas.data(), static_cast<int64_t>(lambdas.size()), counts.data(),
        static_cast<int64_t>(counts.size()), heads, r);
    EXPECT_EQ(s, QMX_STATUS_OK) << name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << name;
    return r;
  }
};

std::vector<RefSet> reference_sets() {
  return {
      RefSet("tall", ref::kTallN, ref::kTallP, ref::kTallQ, ref::kTallX, ref::kTallY, ref::kTallFolds, true,
             ref::kTallRidgeOof, ref::kTallRidgeRmse, ref::kTallPls1Oof, ref::kTallPls1Rmse),
      RefSet("wide", ref::kWideN, ref::kWideP, ref::kWideQ, ref::kWideX, ref::kWideY, ref::kWideFolds, false,
             ref::kWideRidgeOof, ref::kWideRidgeRmse, ref::kWidePls1Oof, ref::kWidePls1Rmse),
  };
}

const std::vector<double> kLambdas(ref::kLambdas, ref::kLambdas + 4);
const std::vector<int32_t> kCounts(ref::kCounts, ref::kCounts + 4);

Config scores_only(bool on) {
  Config c;
  c.tol = 1e-14;
  c.max_iter = 1000;
  c.zad_score_only = on ? 1 : 0;
  return c;
}

TEST(MomentSweepReference, RidgeMatchesScikitLearn) {
  for (const RefSet& set : reference_sets()) {
    const int64_t nq = set.n * set.q;
    for (const bool only : {false, true}) {
      const std::string what = set.name + (only ? " scores only" : " full");
      // The whole grid: on the wide set every fold is dual and, with four penalties, scored
      // through the cross kernel; the tall set's folds come from moments.
      const SweepResult grid = set.sweep(scores_only(only), false, kLambdas, {}, 1);
      expect_near_rel(table_column(grid, 3), set.ridge_rmse, 4, 1e-9, what + " cv_rmse");
      if (set.name == "wide") {
        EXPECT_EQ(grid.n_ridge_dual_cross_cv_fits, 16) << what;
        EXPECT_EQ(grid.n_ridge_dual_materialized_cv_fits, 0) << what;
      } else {
        EXPECT_EQ(grid.n_ridge_moment_eigen_path_cv_fits + grid.n_ridge_moment_direct_cv_fits, 16) << what;
      }
      if (!only) {
        const int64_t w = grid.selected_candidate_id;
        expect_near_rel(grid.oof_predictions, set.ridge_oof + w * nq, nq, 1e-9, what + " winner oof");
      }
      // One penalty at a time: the wide folds are refitted per penalty instead.
      for (int64_t g = 0; g < 4; ++g) {
        const SweepResult one = set.sweep(scores_only(only), false, {kLambdas[g]}, {}, 1);
        const std::string at = what + " lambda " + std::to_string(kLambdas[g]);
        if (set.name == "wide") {
          EXPECT_EQ(one.n_ridge_dual_materialized_cv_fits, 4) << at;
        }
        EXPECT_NEAR(one.selected_cv_rmse, grid.candidate_scores[g * 4 + 3], 1e-12) << at;
        if (!only) expect_near_rel(one.oof_predictions, set.ridge_oof + g * nq, nq, 1e-9, at + " oof");
      }
    }
  }
}

TEST(MomentSweepReference, Pls1FromMomentsMatchesScikitLearn) {
  for (const RefSet& set : reference_sets()) {
    for (const bool only : {false, true}) {
      const std::string what = set.name + (only ? " scores only" : " full");
      const SweepResult grid = set.sweep(scores_only(only), true, {}, kCounts, 2);
      // Folds of fewer training rows than columns are fitted on their rows.
      const bool wide = set.name == "wide";
      EXPECT_EQ(grid.n_pls_moment_candidates, wide ? 0 : 4) << what;
      EXPECT_EQ(grid.n_pls_materialized_cv_fits, wide ? 4 : 0) << what;
      expect_near_rel(table_column(grid, 3), set.pls1_rmse, 4, 1e-9, what + " cv_rmse");
      if (only) continue;
      expect_near_rel(grid.oof_predictions, set.pls1_oof + grid.selected_candidate_id * set.n, set.n, 1e-9,
                      what + " winner oof");
      for (int64_t k = 0; k < 4; ++k) {
        const SweepResult one = set.sweep(scores_only(false), true, {}, {kCounts[k]}, 2);
        expect_near_rel(one.oof_predictions, set.pls1_oof + k * set.n, set.n, 1e-9,
                        what + " oof of " + std::to_string(kCounts[k]));
      }
    }
  }
}

TEST(MomentSweepReference, Pls2MaterializedMatchesScikitLearn) {
  const RefSet set = reference_sets()[0];
  const int64_t nq = set.n * set.q;
  const SweepResult grid = set.sweep(scores_only(false), false, {}, kCounts, 2);
  EXPECT_EQ(grid.n_pls_moment_candidates, 0);
  EXPECT_EQ(grid.n_pls_materialized_cv_fits, 4);  // one model per fold, prefixes for the rest
  EXPECT_EQ(grid.n_pls_materialized_final_fits, 1);
  expect_near_rel(table_column(grid, 3), ref::kTallPls2Rmse, 4, 1e-8, "PLS2 cv_rmse");
  for (int64_t k = 0; k < 4; ++k) {
    const SweepResult one = set.sweep(scores_only(false), false, {}, {kCounts[k]}, 2);
    expect_near_rel(one.oof_predictions, ref::kTallPls2Oof + k * nq, nq, 1e-8, "PLS2 oof " + std::to_string(k + 1));
  }
}

TEST(MomentSweepReference, Pls1MatchesRPlsRmsep) {
  namespace r = sweep_cv_r;
  const std::vector<double> X(r::kX, r::kX + r::kN * r::kP), y(r::kY, r::kY + r::kN);
  const std::vector<int32_t> folds(r::kFolds, r::kFolds + r::kN);
  std::vector<int32_t> counts;
  for (int32_t k = 1; k <= r::kComponents; ++k) counts.push_back(k);
  SweepResult result;
  qmx_context_s ctx;
  ASSERT_EQ(qmx::core::run_moment_sweep(&ctx, scores_only(true), view(X, r::kN, r::kP), view(y, r::kN, 1), 0,
                                        folds.data(), r::kN, nullptr, 0, counts.data(), r::kComponents, 2, result),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(result.cv, 5);
  expect_near_rel(table_column(result, 3), r::kRmsep, r::kComponents, 1e-9, "RMSEP");
}

}  // namespace
