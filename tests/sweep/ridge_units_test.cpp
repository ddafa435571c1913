// Ridge candidates of the sweep on 26 x 20 rows whose columns are in units 1e-6 .. 1e6, X
// unscaled. The moment records and the Gram matrix round as a whole, within the rounding of the
// largest columns, and kept no digit of the small-unit ones: penalties 1e-8 and 1e-4 were scored
// +inf on every fold layout and the others up to 4e-3 off. Every penalty is now scored as the
// exact per-fold Ridge scores it, and the fits on all rows are the exact ones. References: the
// exact Ridge of each fold's rows in 200-bit arithmetic (fixtures/gen_ridge_units_cv.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/ridge_units_cv_ref.hpp"
#include "fixtures/zad_detrend_units_ref.hpp"
#include "sweep/moment_scorers.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/moments_test_support.hpp"
#include "sweep/ridge_moments.hpp"
#include "sweep/sweep_test_support.hpp"

namespace {

namespace ref = ridge_units_cv_ref;
using qmx::core::Config;
using qmx::core::SweepResult;

constexpr int64_t kLambdas = sizeof(ref::kLambdas) / sizeof(ref::kLambdas[0]);

const std::vector<double> kX(ref::kX, ref::kX + ref::kN * ref::kP);
const std::vector<double> kY(ref::kY, ref::kY + ref::kN);

Config unscaled() {
  Config config;
  config.scale_x = 0;
  return config;
}

SweepResult sweep(const std::vector<double>& X, const int32_t* folds, const double* lambdas, int64_t n_lambdas,
                  int32_t score_only, const std::string& what) {
  Config config = unscaled();
  config.zad_score_only = score_only;
  qmx_context_s ctx;
  SweepResult r;
  EXPECT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(X, ref::kN, ref::kP),
                                        moments_test::view(kY, ref::kN, 1), 0, folds, ref::kN, lambdas, n_lambdas,
                                        nullptr, 0, qmx::core::kSweepRidgeHead, r),
            QMX_STATUS_OK)
      << what << ": " << ctx.error;
  return r;
}

// The tall layout's folds fit from moments the penalty their records carry (1e4, far above
// what the largest columns round to) and the others on their rows; the wide layout's every
// fold is dual or on its rows. With scores only, the moment folds score from moments.
TEST(RidgeUnits, EveryPenaltyScoredAsTheExactPerFoldFit) {
  const struct {
    const char* name;
    const int32_t* folds;
    const double* rmse;
    double x_factor;
  } layouts[] = {
      {"every training fold tall", ref::kTallFolds, ref::kTallFoldsRmse, 1.0},
      {"every training fold wide", ref::kWideFolds, ref::kWideFoldsRmse, 1.0},
      {"one wide training fold", ref::kOneWideFold, ref::kOneWideFoldRmse, 1.0},
      {"every training fold wide, X times 2^40", ref::kWideFolds, ref::kWideFoldsTimes2p40Rmse, 0x1p40},
  };
  for (const auto& layout : layouts) {
    std::vector<double> X = kX;
    for (double& v : X) v *= layout.x_factor;
    for (const int32_t score_only : {0, 1}) {
      const std::string what = std::string(layout.name) + (score_only != 0 ? ", scores only" : "");
      const SweepResult r = sweep(X, layout.folds, ref::kLambdas, kLambdas, score_only, what);
      sweep_test::expect_near_rel(sweep_test::table_column(r, 3), layout.rmse, kLambdas, 1e-9, what);
    }
  }
  const SweepResult tall = sweep(kX, ref::kTallFolds, ref::kLambdas, kLambdas, 1, "tall");
  EXPECT_EQ(tall.n_ridge_moment_cv_fits, 7) << "the carried penalty, on every fold";
  EXPECT_EQ(tall.n_ridge_dual_materialized_cv_fits, 7 * (kLambdas - 1)) << "the others, on the rows";
}

// A fold's record carries no penalty below its floor, which is known before the fold is
// eigen-decomposed: with every penalty of the grid below it the path would serve none, so the
// fold is not decomposed and each penalty is fitted on its rows, scored as in any grid.
TEST(RidgeUnits, AFoldIsDecomposedOnlyWhereTheGridReachesItsFloor) {
  const SweepResult whole = sweep(kX, ref::kTallFolds, ref::kLambdas, kLambdas, 1, "whole grid");
  EXPECT_EQ(whole.n_ridge_moment_eigen_path_preparations, 7);
  EXPECT_EQ(whole.n_ridge_moment_eigen_path_cv_fits, 7) << "1e4, on every fold";
  // Without 1e4 no penalty reaches a fold's floor.
  const SweepResult below = sweep(kX, ref::kTallFolds, ref::kLambdas, kLambdas - 1, 1, "grid below the floors");
  EXPECT_EQ(below.n_ridge_moment_eigen_path_preparations, 0);
  EXPECT_EQ(below.n_ridge_moment_cv_fits, 0);
  EXPECT_EQ(below.n_ridge_dual_materialized_cv_fits, 7 * (kLambdas - 1));
  const std::vector<double> in_whole = sweep_test::table_column(whole, 3);
  const std::vector<double> in_below = sweep_test::table_column(below, 3);
  ASSERT_EQ(in_below.size(), static_cast<size_t>(kLambdas - 1));
  for (int64_t i = 0; i + 1 < kLambdas; ++i) {
    const std::string what = "penalty " + std::to_string(ref::kLambdas[i]);
    const SweepResult alone = sweep(kX, ref::kTallFolds, &ref::kLambdas[i], 1, 1, what);
    EXPECT_EQ(in_below[i], in_whole[i]) << what;
    EXPECT_EQ(sweep_test::table_column(alone, 3).at(0), in_whole[i]) << what << " alone";
  }
  // The scorer of moment records alone (forced moments score an uncarried penalty +inf)
  // decomposes the same folds: none for the grid below the floors.
  const sweep_test::FoldMoments m = sweep_test::fold_moments(
      kX, kY, ref::kN, ref::kP, 1, std::vector<int32_t>(ref::kTallFolds, ref::kTallFolds + ref::kN));
  const struct {
    const char* name;
    int64_t n_lambdas;
    qmx_status_t status;
    int64_t preparations;
  } grids[] = {{"whole grid", kLambdas, QMX_STATUS_OK, 7},
               {"grid below the floors", kLambdas - 1, QMX_STATUS_NUMERICAL_FAILURE, 0}};
  for (const auto& g : grids) {
    Config config = unscaled();
    config.zad_score_only = 1;
    qmx_context_s ctx;
    SweepResult r;
    EXPECT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, config, m.all, m.held_out, ref::kLambdas, g.n_lambdas, r,
                                                  qmx::core::UncarriedPenalty::kScoreInfinite),
              g.status)
        << g.name << ": " << ctx.error;
    EXPECT_EQ(r.n_ridge_moment_eigen_path_preparations, g.preparations) << g.name << ", moments alone";
  }
}

// The path's bound on the grid, on the record of all rows: a largest penalty below the
// record's floor ends the preparation with kPenaltyNotCarried and the path untouched; one at
// the floor or above gets the path prepared without a bound, bit for bit.
TEST(RidgeUnits, TheEigenPathStopsBeforeTheDecompositionForAGridBelowItsFloor) {
  qmx_context_s ctx;
  qmx::core::MomentStats stats;
  ASSERT_EQ(qmx::core::compute_moments(&ctx, moments_test::view(kX, ref::kN, ref::kP),
                                       moments_test::view(kY, ref::kN, 1), stats),
            QMX_STATUS_OK)
      << ctx.error;
  qmx::core::RidgeMomentEigenPath unbounded;
  ASSERT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, unscaled(), stats, unbounded), QMX_STATUS_OK)
      << ctx.error;
  const double floor = unbounded.carried_floor;
  ASSERT_GT(floor, 0.0) << "columns in units 1e-6 .. 1e6 leave the record a positive floor";
  const struct {
    const char* name;
    double largest;
    qmx_status_t status;
  } cases[] = {{"no penalty", 0.0, qmx::core::kPenaltyNotCarried},
               {"one ulp below the floor", std::nextafter(floor, 0.0), qmx::core::kPenaltyNotCarried},
               {"at the floor", floor, QMX_STATUS_OK},
               {"above the floor", 2.0 * floor, QMX_STATUS_OK}};
  for (const auto& c : cases) {
    qmx::core::RidgeMomentEigenPath path;
    path.n_features = 99;
    EXPECT_EQ(qmx::core::prepare_ridge_moment_eigen_path(&ctx, unscaled(), stats, path, nullptr, c.largest), c.status)
        << c.name;
    if (c.status != QMX_STATUS_OK) {
      EXPECT_EQ(path.n_features, 99) << c.name << ": the path is untouched";
      continue;
    }
    EXPECT_EQ(path.eigenvalues, unbounded.eigenvalues) << c.name;
    EXPECT_EQ(path.eigenvectors, unbounded.eigenvectors) << c.name;
    EXPECT_EQ(path.projected_xy, unbounded.projected_xy) << c.name;
  }
}

// The same rows with every column back in one unit: the moment and dual solves carry every
// penalty, down to 1e-8, and no fold is fitted on its rows.
TEST(RidgeUnits, ColumnsInOneUnitKeepTheMomentAndDualRoutes) {
  std::vector<double> X = kX;
  for (int64_t j = 0; j < ref::kP; ++j) {
    const double unit = std::pow(10.0, -6.0 + 12.0 * static_cast<double>(j) / static_cast<double>(ref::kP - 1));
    for (int64_t i = 0; i < ref::kN; ++i) X[i * ref::kP + j] /= unit;
  }
  const SweepResult tall = sweep(X, ref::kTallFolds, ref::kLambdas, kLambdas, 1, "tall");
  EXPECT_EQ(tall.n_ridge_moment_cv_fits, 7 * kLambdas);
  EXPECT_EQ(tall.n_ridge_moment_eigen_path_cv_fits, 7 * kLambdas);
  EXPECT_EQ(tall.n_ridge_dual_materialized_cv_fits, 0);
  // With a seventh penalty each wide fold projects its held-out rows once (the cross
  // kernel); a fit on its rows would be counted as a materialized one.
  std::vector<double> lambdas(ref::kLambdas, ref::kLambdas + kLambdas);
  lambdas.push_back(100.0);
  const SweepResult wide = sweep(X, ref::kWideFolds, lambdas.data(), kLambdas + 1, 1, "wide");
  EXPECT_EQ(wide.n_ridge_dual_cross_cv_fits, 2 * (kLambdas + 1));
  EXPECT_EQ(wide.n_ridge_dual_materialized_cv_fits, 0);
}

// The fit of all rows at penalty 1e-8: the moment record of all rows does not carry it, so
// the sweep's final fit and the final fit of one candidate both fit the rows.
TEST(RidgeUnits, TheFitOfAllRowsIsTheExactOne) {
  const double spread =
      *std::max_element(kY.begin(), kY.end()) - *std::min_element(kY.begin(), kY.end());
  const double lambda = ref::kLambdas[0];
  const SweepResult swept = sweep(kX, ref::kOneWideFold, &lambda, 1, 0, "sweep");
  sweep_test::expect_near_rel(swept.predictions, ref::kAllRowsPredictions, ref::kN, 1e-9 * spread, "sweep");
  qmx_context_s ctx;
  SweepResult single;
  ASSERT_EQ(qmx::core::run_moment_final_fit(&ctx, unscaled(), moments_test::view(kX, ref::kN, ref::kP),
                                            moments_test::view(kY, ref::kN, 1), 0, lambda, single),
            QMX_STATUS_OK)
      << ctx.error;
  sweep_test::expect_near_rel(single.predictions, ref::kAllRowsPredictions, ref::kN, 1e-9 * spread, "final fit");
  EXPECT_EQ(single.n_ridge_moment_final_fits, 0);
  EXPECT_EQ(single.n_ridge_dual_materialized_final_fits, 1);
}

// A column repeated in tall data, penalty 1e-20: far below what the moment record rounds to,
// the penalised system is singular within its rounding there and the penalty scored +inf, yet
// with any penalty the exact system is regular. Fitted on the rows, the repeat shares its
// coefficient evenly, and at that penalty the fit is the least-squares one of the data without
// the repeat, which the moments carry.
TEST(RidgeUnits, APenaltyBelowTheRoundingOfTheMomentsIsFittedOnTheRows) {
  const sweep_test::Data d(40, 5, 1, 13811);
  std::vector<double> repeated;
  for (int64_t i = 0; i < d.n; ++i) {
    repeated.insert(repeated.end(), d.X.begin() + i * d.p, d.X.begin() + (i + 1) * d.p);
    repeated.push_back(d.X[i * d.p]);
  }
  const double lambda = 1e-20;
  const auto score = [&](const std::vector<double>& X, int64_t p) {
    Config config = unscaled();
    config.zad_score_only = 1;
    qmx_context_s ctx;
    SweepResult r;
    EXPECT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(X, d.n, p), d.y(), 4, nullptr, 0, &lambda,
                                          1, nullptr, 0, qmx::core::kSweepRidgeHead, r),
              QMX_STATUS_OK)
        << ctx.error;
    return sweep_test::table_column(r, 3);
  };
  const std::vector<double> want = score(d.X, d.p);
  ASSERT_EQ(want.size(), 1u);
  sweep_test::expect_near_rel(score(repeated, d.p + 1), want.data(), 1, 1e-9, "column 0 repeated");
}

// Rows in units 1e-6 .. 1e6 less their quadratic trend over the column index: every column is
// dominated by the large columns' trend, and the small columns' part lies in directions far
// below what the cross-products round to (three of them exactly null). No column is small, yet
// the penalised system's smallest eigenvalue was only just above that rounding at penalty 0.1:
// the folds fitted from moments left the score 3e-5 off, by another amount with the rows in
// another order. References: fixtures/gen_zad_detrend_units.py (the exact Ridge of each fold's
// exactly detrended rows; the detrend below rounds within what the score moves by).
TEST(RidgeUnits, APenaltyTheMomentSystemKeepsWithinItsRoundingIsFittedOnTheRows) {
  namespace dt = zad_detrend_units_ref;
  constexpr int64_t n = dt::kN, p = dt::kP, kPenalties = sizeof(dt::kLambdas) / sizeof(dt::kLambdas[0]);
  // An orthonormal basis of 1, j, j^2 over the column index (modified Gram-Schmidt).
  std::vector<std::vector<double>> basis;
  for (int d = 0; d <= 2; ++d) {
    std::vector<double> b(p);
    for (int64_t j = 0; j < p; ++j) b[j] = std::pow(static_cast<double>(j), d);
    for (const std::vector<double>& e : basis) {
      double dot = 0.0;
      for (int64_t j = 0; j < p; ++j) dot += e[j] * b[j];
      for (int64_t j = 0; j < p; ++j) b[j] -= dot * e[j];
    }
    double norm = 0.0;
    for (const double v : b) norm += v * v;
    for (double& v : b) v /= std::sqrt(norm);
    basis.push_back(b);
  }
  std::vector<double> X(dt::kX, dt::kX + n * p);
  for (int64_t i = 0; i < n; ++i) {
    double* x = X.data() + i * p;
    for (const std::vector<double>& e : basis) {
      double dot = 0.0;
      for (int64_t j = 0; j < p; ++j) dot += e[j] * x[j];
      for (int64_t j = 0; j < p; ++j) x[j] -= dot * e[j];
    }
  }
  const std::vector<double> y(dt::kY, dt::kY + n);
  const double* want = dt::kRmse + 2 * kPenalties;  // the detrend 2 chain's scores
  for (const bool permuted : {false, true}) {
    std::vector<double> Xr, yr;
    std::vector<int32_t> folds;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t from = permuted ? dt::kOrder[i] : i;
      Xr.insert(Xr.end(), X.begin() + from * p, X.begin() + (from + 1) * p);
      yr.push_back(y[from]);
      folds.push_back(dt::kFolds[from]);
    }
    for (const int32_t score_only : {0, 1}) {
      const std::string what = std::string(permuted ? "rows permuted within folds" : "rows in order") +
                               (score_only != 0 ? ", scores only" : "");
      Config config = unscaled();
      config.zad_score_only = score_only;
      qmx_context_s ctx;
      SweepResult r;
      ASSERT_EQ(qmx::core::run_moment_sweep(&ctx, config, moments_test::view(Xr, n, p), moments_test::view(yr, n, 1),
                                            0, folds.data(), n, dt::kLambdas, kPenalties, nullptr, 0,
                                            qmx::core::kSweepRidgeHead, r),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
      sweep_test::expect_near_rel(sweep_test::table_column(r, 3), want, kPenalties, 1e-9, what);
    }
  }
}

}  // namespace
