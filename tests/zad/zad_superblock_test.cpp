// The ZAD superblock fit: scores and refits against NumPy rewrites (SciPy blocks,
// scikit-learn heads), the input-space model, the entries of each block mode, the choice
// rule and the request checks; rows of straight lines, whose line-removing blocks hold only
// rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/superblock_carried_penalties_ref.hpp"
#include "fixtures/superblock_ridge_units_ref.hpp"
#include "zad/superblock_design.hpp"
#include "zad/line_rows_support.hpp"
#include "zad/superblock_test_support.hpp"
#include "zad/zad_superblock.hpp"

namespace {

using namespace superblock_test;
using qmx::core::SuperblockOptions;
namespace ref = zad_superblock_ref;

constexpr double kInf = std::numeric_limits<double>::infinity();

SuperblockOptions ridge_options(int32_t mode, std::vector<double> alphas = {ref::kAlphas, ref::kAlphas + 3}) {
  SuperblockOptions o;
  o.head = 0;
  o.block_mode = mode;
  o.alphas = std::move(alphas);
  return o;
}

Fit fit(const std::vector<OperatorEntry>& bank, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
        const std::vector<int32_t>& ids, const SuperblockOptions& o) {
  return run_fit([&](Context& ctx, MethodResult& out) {
    return qmx::core::fit_zad_superblock(ctx, bank, X, Y, ids, o, out);
  });
}

// Checks a fitted result against the reference scores (the score column of the table) and,
// where given, the refit's fitted values and input-space coefficients.
void expect_reference(const Fit& f, const char* name, const double* scores, size_t n_scores, int64_t width,
                      const double* predictions, const double* input_coefficients, int64_t n, int64_t p, int64_t q,
                      double tol) {
  ASSERT_EQ(f.status, QMX_STATUS_OK) << name << ": " << f.message;
  EXPECT_STREQ(f.message.c_str(), "") << name;
  const std::vector<double>& table = matrix(f.out, "candidate_scores");
  ASSERT_EQ(shape(f.out, "candidate_scores"), (std::pair<int64_t, int64_t>{static_cast<int64_t>(n_scores), width}))
      << name;
  const size_t best = static_cast<size_t>(std::min_element(scores, scores + n_scores) - scores);
  for (size_t c = 0; c < n_scores; ++c) {
    EXPECT_EQ(table[c * width], static_cast<double>(c)) << name;
    EXPECT_NEAR(table[c * width + width - 1], scores[c], tol) << name << " candidate " << c;
  }
  EXPECT_EQ(f.out.scalars.at("selected_candidate_id"), static_cast<double>(best)) << name;
  EXPECT_EQ(f.out.scalars.at("selected_cv_rmse"), table[best * width + width - 1]) << name;
  const std::vector<double>& fitted = matrix(f.out, "predictions");
  ASSERT_EQ(fitted.size(), static_cast<size_t>(n * q)) << name;
  for (int64_t e = 0; e < n * q; ++e) EXPECT_NEAR(fitted[e], predictions[e], 10 * tol) << name << " prediction " << e;
  if (input_coefficients != nullptr) {
    const std::vector<double>& W = matrix(f.out, "input_coefficients");
    ASSERT_EQ(W.size(), static_cast<size_t>(p * q)) << name;
    double scale = 0.0;
    for (int64_t e = 0; e < p * q; ++e) scale = std::max(scale, std::fabs(input_coefficients[e]));
    for (int64_t e = 0; e < p * q; ++e) {
      EXPECT_NEAR(W[e], input_coefficients[e], 10 * tol * scale) << name << " coefficient " << e;
    }
  }
}

// scikit-learn Ridge(alpha) and PLSRegression(k, scale=False) on SciPy blocks set side by
// side with numpy.hstack, centred and RMS-scaled per fold (tests/fixtures/gen_zad_superblock.py).
TEST(ZadSuperblock, MatchesTheNumpyRewrite) {
  const Reference r1(1), r2(2);
  expect_reference(fit(reference_bank(), r1.x_view(), r1.y_view(), r1.fold_ids, ridge_options(0)), "Ridge q=1",
                   ref::kRidgeScoresQ1, 3, 3, ref::kRidgePredictionsQ1, ref::kRidgeInputCoefQ1, r1.n, r1.p, 1, 1e-10);
  expect_reference(fit(reference_bank(), r2.x_view(), r2.y_view(), r2.fold_ids, ridge_options(0)), "Ridge q=2",
                   ref::kRidgeScoresQ2, 3, 3, ref::kRidgePredictionsQ2, ref::kRidgeInputCoefQ2, r2.n, r2.p, 2, 1e-10);
  SuperblockOptions mkl = ridge_options(1);
  mkl.mkl_top_k = 2;
  expect_reference(fit(reference_bank(), r1.x_view(), r1.y_view(), r1.fold_ids, mkl), "MKL", ref::kMklScores, 3, 3,
                   ref::kMklPredictions, nullptr, r1.n, r1.p, 1, 1e-10);
  SuperblockOptions act = ridge_options(2);
  act.active_top_m = 3;
  expect_reference(fit(reference_bank(), r1.x_view(), r1.y_view(), r1.fold_ids, act), "active", ref::kActiveScores, 3,
                   3, ref::kActivePredictions, nullptr, r1.n, r1.p, 1, 1e-10);
  SuperblockOptions pls;
  pls.head = 1;
  pls.pls_components.assign(ref::kPlsComponents, ref::kPlsComponents + 3);
  expect_reference(fit(reference_bank(), r1.x_view(), r1.y_view(), r1.fold_ids, pls), "PLS", ref::kPlsScores, 3, 3,
                   ref::kPlsPredictions, ref::kPlsInputCoef, r1.n, r1.p, 1, 1e-8);
}

TEST(ZadSuperblock, BlockModeEntries) {
  const Reference r(1);
  SuperblockOptions mkl = ridge_options(1);
  mkl.mkl_top_k = 2;
  const Fit m = fit(reference_bank(), r.x_view(), r.y_view(), r.fold_ids, mkl);
  ASSERT_EQ(m.status, QMX_STATUS_OK) << m.message;
  EXPECT_EQ(shape(m.out, "mkl_weights"), (std::pair<int64_t, int64_t>{6, 1}));
  EXPECT_EQ(shape(m.out, "mkl_alignment_scores"), (std::pair<int64_t, int64_t>{6, 1}));
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(matrix(m.out, "mkl_alignment_scores")[k], ref::kMklAlignments[k], 1e-12) << k;
    EXPECT_NEAR(matrix(m.out, "mkl_weights")[k], ref::kMklWeights[k], 1e-12) << k;
  }
  EXPECT_EQ(m.out.int64_vectors.at("selected_operator_indices"), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(shape(m.out, "block_scales"), (std::pair<int64_t, int64_t>{6, 1}));
  EXPECT_EQ(m.out.double_matrices.count("active_scores"), 0u);

  // Top 1: one weight 1, every other block zero, yet K rows of weights and scores.
  mkl.mkl_top_k = 1;
  const Fit one = fit(reference_bank(), r.x_view(), r.y_view(), r.fold_ids, mkl);
  ASSERT_EQ(one.status, QMX_STATUS_OK) << one.message;
  const std::vector<double>& w = matrix(one.out, "mkl_weights");
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(std::count(w.begin(), w.end(), 1.0), 1);
  EXPECT_EQ(std::count(w.begin(), w.end(), 0.0), 5);
  ASSERT_EQ(one.out.int64_vectors.at("selected_operator_indices").size(), 1u);
  const int64_t kept = one.out.int64_vectors.at("selected_operator_indices")[0];
  EXPECT_EQ(w[kept], 1.0);
  const std::vector<double>& coef = matrix(one.out, "coefficients");
  for (int64_t j = 0; j < 6; ++j) {
    if (j == kept) continue;
    for (int64_t k = 0; k < r.p; ++k) EXPECT_EQ(coef[j * r.p + k], 0.0) << "block " << j;
  }

  SuperblockOptions act = ridge_options(2);
  act.active_top_m = 3;
  const Fit a = fit(reference_bank(), r.x_view(), r.y_view(), r.fold_ids, act);
  ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
  EXPECT_EQ(a.out.int64_vectors.at("selected_operator_indices"),
            std::vector<int64_t>(ref::kActiveChosen, ref::kActiveChosen + 3));
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(matrix(a.out, "active_scores")[k], ref::kActiveEnergies[k], 1e-12 * ref::kActiveEnergies[k]) << k;
  }
  EXPECT_EQ(shape(a.out, "block_scales"), (std::pair<int64_t, int64_t>{3, 1}));
  EXPECT_EQ(shape(a.out, "superblock_mean"), (std::pair<int64_t, int64_t>{1, 3 * r.p}));
  EXPECT_EQ(shape(a.out, "coefficients"), (std::pair<int64_t, int64_t>{3 * r.p, 1}));
  EXPECT_EQ(a.out.double_matrices.count("mkl_weights"), 0u);
}

// The common entries, and the model in input space reproducing the fitted values.
TEST(ZadSuperblock, EntriesAndInputSpace) {
  const Reference r(2);
  const Fit f = fit(reference_bank(), r.x_view(), r.y_view(), r.fold_ids, ridge_options(0));
  ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
  EXPECT_EQ(f.out.scalars.at("caller"), 1.0);
  const int64_t w = 6 * r.p;
  const std::pair<const char*, std::pair<int64_t, int64_t>> shapes[] = {
      {"predictions", {r.n, 2}},         {"oof_predictions", {r.n, 2}}, {"coefficients", {w, 2}},
      {"input_coefficients", {r.p, 2}}, {"intercept", {1, 2}},         {"candidate_scores", {3, 3}},
      {"block_scales", {6, 1}},          {"superblock_mean", {1, w}},
  };
  for (const auto& [name, s] : shapes) EXPECT_EQ(shape(f.out, name), s) << name;
  EXPECT_EQ(f.out.double_matrices.size(), std::size(shapes));
  EXPECT_EQ(f.out.int_vectors.at("fold_ids"), r.fold_ids);
  EXPECT_TRUE(f.out.int64_vectors.empty());
  EXPECT_EQ(f.out.scalars.at("n_operators"), 6.0);
  EXPECT_EQ(f.out.scalars.at("selected_alpha"), ref::kAlphas[static_cast<int>(f.out.scalars.at("selected_candidate_id"))]);
  EXPECT_EQ(f.out.scalars.count("selected_n_components") + f.out.scalars.count("selected_ridge_lambda"), 0u);
  const std::vector<double> raw =
      affine(r.X.data(), r.n, r.p, matrix(f.out, "input_coefficients"), matrix(f.out, "intercept"));
  for (size_t e = 0; e < raw.size(); ++e) EXPECT_NEAR(matrix(f.out, "predictions")[e], raw[e], 1e-12);
  // Out-of-fold values of the chosen alpha score as the table says.
  const std::vector<double>& oof = matrix(f.out, "oof_predictions");
  double ss = 0.0;
  for (size_t e = 0; e < oof.size(); ++e) ss += (oof[e] - r.Y[e]) * (oof[e] - r.Y[e]);
  EXPECT_NEAR(std::sqrt(ss / static_cast<double>(oof.size())), f.out.scalars.at("selected_cv_rmse"), 1e-15);
}

TEST(ZadSuperblock, IdentityBankKeepsTheHeadAsItIs) {
  const Reference r(2);
  SuperblockOptions o = ridge_options(0);
  o.block_scaling = false;
  const Fit f = fit({identity()}, r.x_view(), r.y_view(), r.fold_ids, o);
  ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
  EXPECT_EQ(matrix(f.out, "input_coefficients"), matrix(f.out, "coefficients"));
  EXPECT_EQ(matrix(f.out, "superblock_mean"), qmx::core::zad::column_means(r.X, r.n, r.p));
  EXPECT_EQ(matrix(f.out, "block_scales"), std::vector<double>{1.0});
  const std::vector<double> raw = affine(r.X.data(), r.n, r.p, matrix(f.out, "coefficients"), matrix(f.out, "intercept"));
  for (size_t e = 0; e < raw.size(); ++e) EXPECT_NEAR(matrix(f.out, "predictions")[e], raw[e], 1e-12);
}

// Wide rows in their own units (columns in units 1e-3 .. 1e3), centred by the superblock and
// handed to the Ridge head as they are: X X' cannot carry the small penalties, and the rows' QR
// holds the span centring took away as a pivot within its rounding, which the centred targets do
// not reach. Penalties 1e-6 and 1e-4 were refused (7, blaming a zero penalty); every positive
// penalty, in each block mode of the identity bank, is now the exact Ridge: its cross-validated
// RMSE, the refit's predictions and each input coefficient in its column's units, within what
// X X' keeps of 1e-2 (2e-10 of the targets' spread) and the rows' QR of the rest
// (fixtures/gen_superblock_ridge_units.py, 200 bits).
TEST(ZadSuperblock, WideRowsInTheirOwnUnitsServeEveryPositivePenalty) {
  namespace units = superblock_ridge_units_ref;
  constexpr int64_t n = units::kN, p = units::kP;
  const std::vector<double> X(units::kX, units::kX + n * p), Y(units::kY, units::kY + n);
  const std::vector<int32_t> ids = interleaved_ids(n, units::kFolds);
  const double spread = *std::max_element(Y.begin(), Y.end()) - *std::min_element(Y.begin(), Y.end());
  std::vector<double> rms(static_cast<size_t>(p), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    double mean = 0.0, ss = 0.0;
    for (int64_t i = 0; i < n; ++i) mean += X[i * p + j] / n;
    for (int64_t i = 0; i < n; ++i) ss += (X[i * p + j] - mean) * (X[i * p + j] - mean);
    rms[j] = std::sqrt(ss / n);
  }
  const double tol = 1e-9 * spread;
  for (const int32_t mode : {0, 1, 2}) {
    for (size_t l = 0; l < sizeof(units::kLambdas) / sizeof(units::kLambdas[0]); ++l) {
      SCOPED_TRACE("block mode " + std::to_string(mode) + ", alpha " + std::to_string(units::kLambdas[l]));
      SuperblockOptions o = ridge_options(mode, {units::kLambdas[l]});
      o.block_scaling = false;
      const Fit f = fit({identity()}, view(X.data(), n, p), view(Y.data(), n, 1), ids, o);
      ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
      EXPECT_NEAR(matrix(f.out, "candidate_scores")[2], units::kCvRmse[l], tol);
      const std::vector<double>& W = matrix(f.out, "input_coefficients");
      ASSERT_EQ(W.size(), static_cast<size_t>(p));
      for (int64_t j = 0; j < p; ++j) {
        EXPECT_NEAR(W[j] * rms[j], units::kInputCoefficients[l * p + j] * rms[j], tol) << "coefficient " << j;
      }
      const std::vector<double>& fitted = matrix(f.out, "predictions");
      ASSERT_EQ(fitted.size(), static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(fitted[i], units::kPredictions[l * n + i], tol) << "row " << i;
    }
  }
}

// A penalty whose fit the rows cannot carry in doubles (the Ridge head refuses it with 7 in
// some fold or on all rows) scores +infinity and the grid chooses among the rest; it refused
// the whole fit. Breast-cancer rows in mixed units and beside a far pair, the identity bank,
// blocks not scaled, each block mode: every penalty served is the exact Ridge of the centred
// rows (its cross-validated RMSE), the choice is the exact best of those served, and the refit
// predicts as the exact Ridge at it (fixtures/gen_superblock_carried_penalties.py, 200 bits).
TEST(ZadSuperblock, APenaltyTheRowsCannotCarryLeavesTheRestOfTheGrid) {
  namespace cp = superblock_carried_penalties_ref;
  constexpr int64_t n = cp::kN, p = cp::kP;
  constexpr size_t G = std::size(cp::kLambdas);
  const std::vector<double> Y(cp::kY, cp::kY + n);
  const std::vector<int32_t> ids = interleaved_ids(n, cp::kFolds);
  const double spread = *std::max_element(Y.begin(), Y.end()) - *std::min_element(Y.begin(), Y.end());
  const struct {
    const char* name;
    const double *X, *rmse, *predictions;
  } sets[] = {{"columns in units 1e-6 .. 1e6", cp::kMixedUnitsX, cp::kMixedUnitsCvRmse, cp::kMixedUnitsPredictions},
              {"a far pair of rows", cp::kFarPairX, cp::kFarPairCvRmse, cp::kFarPairPredictions}};
  for (const auto& set : sets) {
    for (const int32_t mode : {0, 1, 2}) {
      SCOPED_TRACE(std::string(set.name) + ", block mode " + std::to_string(mode));
      SuperblockOptions o = ridge_options(mode, {cp::kLambdas, cp::kLambdas + G});
      o.block_scaling = false;
      const Fit f = fit({identity()}, view(set.X, n, p), view(Y.data(), n, 1), ids, o);
      ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
      const std::vector<double>& table = matrix(f.out, "candidate_scores");
      ASSERT_EQ(table.size(), 3 * G);
      size_t best = G;
      for (size_t c = 0; c < G; ++c) {
        const double score = table[3 * c + 2];
        if (score == kInf) continue;  // not carried
        EXPECT_NEAR(score, set.rmse[c], 1e-9 * spread) << "alpha " << cp::kLambdas[c];
        if (best == G || set.rmse[c] < set.rmse[best]) best = c;
      }
      ASSERT_LT(best, G) << "no penalty served";
      EXPECT_EQ(f.out.scalars.at("selected_candidate_id"), static_cast<double>(best));
      EXPECT_EQ(f.out.scalars.at("selected_alpha"), cp::kLambdas[best]);
      const std::vector<double>& fitted = matrix(f.out, "predictions");
      ASSERT_EQ(fitted.size(), static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        EXPECT_NEAR(fitted[i], set.predictions[best * n + i], 1e-9 * spread) << "row " << i;
      }
    }
  }
}

// Diabetes rows with one value 1e8 from its column, through the estimator's bank (MKL weights,
// or active blocks, not scaled): the grid serves what it carries, as the grid of those penalties
// alone serves it, bit for bit; where it carries none, 7 names each penalty and its failure.
TEST(ZadSuperblock, AGridOfPenaltiesBesideALoneFarValue) {
  namespace cp = superblock_carried_penalties_ref;
  constexpr int64_t n = cp::kFarN, p = cp::kFarP;
  const qmx_matrix_view_t X = view(cp::kFarX, n, p), Y = view(cp::kFarY, n, 1);
  const std::vector<int32_t> ids = interleaved_ids(n, cp::kFarFolds);
  const std::vector<double> grid = {1e-4, 1e-2, 1.0, 100.0};
  for (const int32_t mode : {1, 2}) {
    SCOPED_TRACE("block mode " + std::to_string(mode));
    SuperblockOptions o = ridge_options(mode, grid);
    o.block_scaling = false;
    o.mkl_top_k = 6;
    const Fit f = fit(estimator_bank(), X, Y, ids, o);
    ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
    const std::vector<double>& table = matrix(f.out, "candidate_scores");
    std::vector<double> carried;
    for (size_t c = 0; c < grid.size(); ++c) {
      if (table[3 * c + 2] != kInf) carried.push_back(grid[c]);
    }
    ASSERT_FALSE(carried.empty());
    o.alphas = carried;
    const Fit alone = fit(estimator_bank(), X, Y, ids, o);
    ASSERT_EQ(alone.status, QMX_STATUS_OK) << alone.message;
    EXPECT_EQ(f.out.scalars.at("selected_alpha"), alone.out.scalars.at("selected_alpha"));
    EXPECT_EQ(f.out.scalars.at("selected_cv_rmse"), alone.out.scalars.at("selected_cv_rmse"));
    for (const char* name : {"predictions", "oof_predictions", "input_coefficients", "intercept"}) {
      EXPECT_EQ(matrix(f.out, name), matrix(alone.out, name)) << name;
    }
    // The penalties it cannot carry, alone: refused, each named with the fold that failed it.
    std::vector<double> refused;
    for (size_t c = 0; c < grid.size(); ++c) {
      if (table[3 * c + 2] == kInf) refused.push_back(grid[c]);
    }
    if (refused.empty()) continue;
    o.alphas = refused;
    const Fit none = fit(estimator_bank(), X, Y, ids, o);
    EXPECT_EQ(none.status, QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_TRUE(untouched(none.out));
    EXPECT_EQ(none.message.rfind("ZAD superblock: no candidate of the grid can be served: alpha ", 0), 0u)
        << none.message;
    for (const double a : refused) {
      char name[64];
      std::snprintf(name, sizeof name, "alpha %g (fold ", a);
      EXPECT_NE(none.message.find(name), std::string::npos) << name << " in '" << none.message << "'";
    }
  }
}

TEST(ZadSuperblock, RidgePlsGrid) {
  const Reference r(1);
  SuperblockOptions o;
  o.head = 2;
  o.pls_components = {2, 4};
  o.alphas = {0, 1};
  const Fit f = fit({identity(), savgol(7, 2)}, r.x_view(), r.y_view(), r.fold_ids, o);
  ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
  ASSERT_EQ(shape(f.out, "candidate_scores"), (std::pair<int64_t, int64_t>{4, 4}));
  const std::vector<double>& t = matrix(f.out, "candidate_scores");
  const double grid[4][3] = {{0, 2, 0}, {1, 2, 1}, {2, 4, 0}, {3, 4, 1}};
  for (int c = 0; c < 4; ++c) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t[c * 4 + k], grid[c][k]) << c;
    EXPECT_TRUE(std::isfinite(t[c * 4 + 3])) << c;
  }
  const auto best = static_cast<int>(f.out.scalars.at("selected_candidate_id"));
  EXPECT_EQ(f.out.scalars.at("selected_n_components"), grid[best][1]);
  EXPECT_EQ(f.out.scalars.at("selected_ridge_lambda"), grid[best][2]);
  EXPECT_EQ(f.out.scalars.count("selected_alpha"), 0u);
  const std::vector<double> raw =
      affine(r.X.data(), r.n, r.p, matrix(f.out, "input_coefficients"), matrix(f.out, "intercept"));
  for (size_t e = 0; e < raw.size(); ++e) EXPECT_NEAR(matrix(f.out, "predictions")[e], raw[e], 1e-12);
}

TEST(ZadSuperblock, CandidateChoice) {
  const Reference r(1);
  // Equal scores: the first.
  const Fit tie = fit({identity()}, r.x_view(), r.y_view(), r.fold_ids, ridge_options(0, {1.0, 1.0}));
  ASSERT_EQ(tie.status, QMX_STATUS_OK) << tie.message;
  EXPECT_EQ(tie.out.scalars.at("selected_candidate_id"), 0.0);

  // Without folds every out-of-fold value stays 0: equal scores, the first candidate.
  const std::vector<int32_t> none(static_cast<size_t>(r.n), -1);
  const Fit unfolded = fit({identity()}, r.x_view(), r.y_view(), none, ridge_options(0, {5.0, 0.1}));
  ASSERT_EQ(unfolded.status, QMX_STATUS_OK) << unfolded.message;
  EXPECT_EQ(unfolded.out.scalars.at("selected_candidate_id"), 0.0);
  const std::vector<double>& oof = matrix(unfolded.out, "oof_predictions");
  EXPECT_TRUE(std::all_of(oof.begin(), oof.end(), [](double v) { return v == 0.0; }));

  // Targets near the largest double: every squared residual overflows, every score is
  // +infinity, and the first candidate is still refitted.
  std::vector<double> huge = r.Y;
  for (double& v : huge) v *= 1e200;
  const Fit overflow = fit({identity()}, r.x_view(), view(huge.data(), r.n, 1), r.fold_ids, ridge_options(0));
  ASSERT_EQ(overflow.status, QMX_STATUS_OK) << overflow.message;
  EXPECT_EQ(overflow.out.scalars.at("selected_cv_rmse"), kInf);
  EXPECT_EQ(overflow.out.scalars.at("selected_candidate_id"), 0.0);
}

// A PLS head over given folds answers the same whatever the order of the rows within a
// fold, also where one row lies 1e8 from the rest beside constant columns: each fold's head
// and the refit must not read the centred superblock through sums its far row buries.
TEST(ZadSuperblock, PlsHeadIgnoresTheOrderOfRowsWithinAFold) {
  constexpr int64_t n = 35, p = 11;
  qmx::rng::SplitMix64 rng(96201);
  std::vector<double> X(static_cast<size_t>(n * p)), Y(static_cast<size_t>(n));
  double beta[p];
  for (double& b : beta) b = rng.next_double() - 0.5;
  for (int64_t i = 0; i < n; ++i) {
    double* x = X.data() + i * p;
    double y = 2.0 + 0.01 * (rng.next_double() - 0.5);
    for (int64_t j = 0; j < p; ++j) {
      x[j] = 1.0 + 0.2 * (rng.next_double() - 0.5);
      y += (x[j] - 1.0) * beta[j];
    }
    x[4] = 298.15;
    x[10] = 7.5e-3;
    Y[static_cast<size_t>(i)] = y;
  }
  for (int64_t j = 0; j < p; ++j) {
    if (j != 4 && j != 10) X[static_cast<size_t>(j)] += 1e8;
  }
  // New rows near the cluster, predicted by the model in input space.
  std::vector<double> fresh(X.begin() + p, X.begin() + 7 * p);
  for (double& v : fresh) v += 0.01;
  const double spread = *std::max_element(Y.begin(), Y.end()) - *std::min_element(Y.begin(), Y.end());
  const std::vector<int32_t> ids = interleaved_ids(n, 5);
  SuperblockOptions o;
  o.head = 1;
  o.pls_components = {2};
  o.block_scaling = true;
  o.center_x = true;
  o.center_y = true;
  const auto predict = [&](const std::vector<OperatorEntry>& bank, const std::vector<double>& Xs,
                           const std::vector<double>& Ys, const std::vector<int32_t>& fold_ids, const char* name) {
    const Fit f = fit(bank, view(Xs.data(), n, p), view(Ys.data(), n, 1), fold_ids, o);
    EXPECT_EQ(f.status, QMX_STATUS_OK) << name << ": " << f.message;
    return affine(fresh.data(), 6, p, matrix(f.out, "input_coefficients"), matrix(f.out, "intercept"));
  };
  const struct {
    const char* name;
    std::vector<OperatorEntry> bank;
  } banks[] = {{"identity alone", {identity()}},
               {"reference bank", reference_bank()},
               {"the estimator's bank", estimator_bank()}};
  // Two rows of fold 0: the far row and another, then two near ones.
  const std::pair<int64_t, int64_t> swaps[] = {{0, 5}, {10, 20}};
  for (const auto& b : banks) {
    const std::vector<double> base = predict(b.bank, X, Y, ids, b.name);
    for (const auto& [r, s] : swaps) {
      std::vector<double> Xs = X, Ys = Y;
      std::swap_ranges(Xs.begin() + r * p, Xs.begin() + (r + 1) * p, Xs.begin() + s * p);
      std::swap(Ys[static_cast<size_t>(r)], Ys[static_cast<size_t>(s)]);
      const std::vector<double> moved = predict(b.bank, Xs, Ys, ids, b.name);
      ASSERT_EQ(moved.size(), base.size()) << b.name;
      for (size_t e = 0; e < base.size(); ++e) {
        EXPECT_LE(std::fabs(moved[e] - base[e]), 1e-6 * spread)
            << b.name << ", rows " << r << " <-> " << s << ", new row " << e;
      }
    }
  }
}

// Rows of straight lines: the detrend blocks (1 and 2 of the estimator's bank) hold only the
// operators' rounding. Such a block is the exact zero: it aligns with nothing, takes no MKL
// weight, is not scaled up to unit size, and the fit follows neither the row order within
// the folds nor a one-ulp nudge of X (the rounding blocks' alignments took MKL weight from
// the others and moved the predictions by 0.06 of their size under a nudge).
TEST(ZadSuperblock, LineRowsGiveTheBlocksOfRoundingNothing) {
  const std::vector<OperatorEntry> bank = estimator_bank();
  const struct {
    const char* name;
    int64_t n, p;
    int32_t mode;
    bool scaling;
  } cases[] = {
      {"MKL, 25 lines of 30 points", 25, 30, 1, false},
      {"MKL, 40 lines of 24 points", 40, 24, 1, false},
      {"MKL with RMS-scaled blocks, 25 lines of 30 points", 25, 30, 1, true},
      {"all blocks RMS-scaled, 25 lines of 30 points", 25, 30, 0, true},
  };
  for (const auto& c : cases) {
    SuperblockOptions o = ridge_options(c.mode, {1e-4, 1e-2, 1.0, 100.0});
    o.mkl_top_k = 6;
    o.block_scaling = c.scaling;
    const line_rows::Rows d = line_rows::lines(c.n, c.p, 0.0, 171);
    const auto run = [&](const line_rows::Rows& rows, const char* version) {
      const Fit f = fit(bank, view(rows.X.data(), rows.n, rows.p), view(rows.y.data(), rows.n, 1), rows.fold_ids, o);
      EXPECT_EQ(f.status, QMX_STATUS_OK) << c.name << ", " << version << ": " << f.message;
      return f;
    };
    const Fit given = run(d, "as given");
    for (const int64_t block : {1, 2}) {
      if (c.mode == 1) {
        EXPECT_EQ(matrix(given.out, "mkl_alignment_scores").at(block), 0.0) << c.name << ", block " << block;
        EXPECT_EQ(matrix(given.out, "mkl_weights").at(block), 0.0) << c.name << ", block " << block;
      } else {
        EXPECT_EQ(matrix(given.out, "block_scales").at(block), 1.0) << c.name << ", block " << block;
      }
    }
    const std::vector<double> want = line_rows::predict(d, matrix(given.out, "input_coefficients"),
                                                        matrix(given.out, "intercept").at(0));
    const struct {
      const char* name;
      line_rows::Rows rows;
    } versions[] = {{"rows permuted within their folds", line_rows::permuted_within_folds(d)},
                    {"X nudged by one ulp", line_rows::nudged(d)}};
    for (const auto& v : versions) {
      const Fit f = run(v.rows, v.name);
      const std::vector<double> got =
          line_rows::predict(d, matrix(f.out, "input_coefficients"), matrix(f.out, "intercept").at(0));
      EXPECT_LE(line_rows::relative_move(want, got), 1e-6) << c.name << ", " << v.name;
    }
  }
}

TEST(ZadSuperblock, RefusedRequestsLeaveTheContainerAlone) {
  const Small d(10, 6);
  const std::vector<double> y5(d.Y.begin(), d.Y.begin() + 10);  // 5 rows of 2 targets
  std::vector<double> y_nan = d.Y;
  y_nan[3] = std::nan("");
  float f32[60] = {};
  const std::vector<int32_t> halves = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};  // training folds of 5 rows
  const std::vector<int32_t> ids = interleaved_ids(10, 2);
  const auto pls = [](std::vector<int32_t> components) {
    SuperblockOptions o;
    o.head = 1;
    o.pls_components = std::move(components);
    return o;
  };
  const auto ridge_pls = [](std::vector<double> lambdas) {
    SuperblockOptions o;
    o.head = 2;
    o.pls_components = {2};
    o.alphas = std::move(lambdas);
    return o;
  };
  SuperblockOptions bad_head = pls({2});
  bad_head.head = 3;
  struct Case {
    const char* name;
    std::vector<OperatorEntry> bank;
    qmx_matrix_view_t X, Y;
    std::vector<int32_t> ids;
    SuperblockOptions options;
    qmx_status_t status;
    const char* message;
  };
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  const Case cases[] = {
      {"F32 X", {identity()}, {f32, 10, 6, 6, 1, QMX_DTYPE_F32, 0}, Y, ids, ridge_options(0), QMX_STATUS_INVALID_ARGUMENT,
       "X must be a non-empty float64 matrix"},
      {"F32 Y", {identity()}, X, {f32, 10, 2, 2, 1, QMX_DTYPE_F32, 0}, ids, ridge_options(0), QMX_STATUS_INVALID_ARGUMENT,
       "Y must be a non-empty float64 matrix"},
      {"row stride -1", {identity()}, {const_cast<double*>(d.X.data()), 10, 6, -1, 1, QMX_DTYPE_F64, 0}, Y, ids, ridge_options(0),
       QMX_STATUS_INVALID_ARGUMENT, "X must be a non-empty float64 matrix"},
      {"6-row X, 5-row Y", {identity()}, view(d.X.data(), 6, 6), view(y5.data(), 5, 2), {0, 1, 0, 1, 0, 1},
       ridge_options(0), QMX_STATUS_SHAPE_MISMATCH, "X and Y must have the same number of rows"},
      {"empty bank", {}, X, Y, ids, ridge_options(0), QMX_STATUS_INVALID_ARGUMENT,
       "operators must contain at least one strict ZAD operator"},
      {"fold ids length", {identity()}, X, Y, {0, 1}, ridge_options(0), QMX_STATUS_SHAPE_MISMATCH,
       "fold_ids length must match X rows"},
      {"fold ids with a gap", {identity()}, X, Y, {0, 2, 0, 2, 0, 2, 0, 2, 0, 2}, ridge_options(0),
       QMX_STATUS_INVALID_ARGUMENT, "every fold must contain train and validation rows"},
      {"alpha 0", {identity()}, X, Y, ids, ridge_options(0, {1.0, 0.0}), QMX_STATUS_INVALID_ARGUMENT,
       "alphas must be finite and strictly positive"},
      {"alpha NaN", {identity()}, X, Y, ids, ridge_options(0, {std::nan("")}), QMX_STATUS_INVALID_ARGUMENT,
       "alphas must be finite and strictly positive"},
      {"no alphas", {identity()}, X, Y, ids, ridge_options(0, {}), QMX_STATUS_INVALID_ARGUMENT,
       "alphas must be finite and strictly positive"},
      {"no components", {identity()}, X, Y, ids, pls({}), QMX_STATUS_INVALID_ARGUMENT,
       "pls_components must contain at least one value"},
      {"training fold of one row", {identity()}, view(d.X.data(), 3, 6), view(d.Y.data(), 3, 2), {0, 0, 1}, pls({1}),
       QMX_STATUS_INVALID_ARGUMENT, "every train fold must contain at least 2 rows"},
      {"components above the smallest training fold", {identity()}, X, Y, halves, pls({5}),
       QMX_STATUS_INVALID_ARGUMENT, "PLS components must be in [1, min(train_rows - 1, features)]"},
      {"components 0", {identity()}, X, Y, halves, pls({1, 0}), QMX_STATUS_INVALID_ARGUMENT,
       "PLS components must be in [1, min(train_rows - 1, features)]"},
      {"components above K p without folds", {identity()}, X, Y, std::vector<int32_t>(10, -1), pls({7}),
       QMX_STATUS_INVALID_ARGUMENT, "PLS components must be in [1, min(train_rows - 1, features)]"},
      {"ridge lambda -1", {identity()}, X, Y, ids, ridge_pls({1.0, -1.0}), QMX_STATUS_INVALID_ARGUMENT,
       "ridge_lambdas must be finite and non-negative"},
      {"no ridge lambdas", {identity()}, X, Y, ids, ridge_pls({}), QMX_STATUS_INVALID_ARGUMENT,
       "ridge_lambdas must be finite and non-negative"},
      {"unknown head", {identity()}, X, Y, ids, bad_head, QMX_STATUS_INVALID_ARGUMENT,
       "superblock head must be 0 (Ridge), 1 (PLS) or 2 (Ridge-PLS), got 3"},
      {"not strict-linear", {identity(), {QMX_OPERATOR_SNV, {}}}, X, Y, ids, ridge_options(0), QMX_STATUS_UNSUPPORTED,
       "operator 4 is not a supported strict-linear ZAD operator"},
      {"NaN in Y", {identity()}, X, view(y_nan.data(), 10, 2), ids, ridge_options(0), QMX_STATUS_INVALID_ARGUMENT,
       "Y contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    const Fit f = fit(c.bank, c.X, c.Y, c.ids, c.options);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_TRUE(untouched(f.out)) << c.name;
  }
  // The bounds' other side: 4 components with training folds of 5 rows, a ridge lambda of 0.
  EXPECT_EQ(fit({identity()}, X, Y, halves, pls({4})).status, QMX_STATUS_OK);
  const Fit zero = fit({identity()}, X, Y, ids, ridge_pls({0.0}));
  EXPECT_EQ(zero.status, QMX_STATUS_OK) << zero.message;
}

}  // namespace
