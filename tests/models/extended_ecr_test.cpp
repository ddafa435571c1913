// ECR: its input checks, alpha = 0 against principal-component regression, the blend against
// NumPy with y in several units, the component cap, F32 input, columns without spread and the
// singular P^T W ends. Alpha = 1 against scikit-learn's PLS: extended_variants_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "fixtures/ecr_blend.hpp"
#include "fixtures/extended_variants_sklearn.hpp"
#include "fixtures/pls1_routes_exact.hpp"
#include "models/extended/ecr.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::EcrResult;
using qmx::core::fit_ecr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Ecr, InputChecksInOrder) {
  const pls_test::Data d = pls_test::make_data(8, 4, 2, 2);
  std::vector<double> X_nan = d.X, Y_inf = d.Y;
  X_nan[6] = kNaN;
  Y_inf[3] = -kInf;
  const std::vector<int32_t> i32(8, 1);
  struct Case {
    const char* name;
    double alpha;
    qmx_matrix_view_t X, Y;
    int32_t n_components;
    qmx_status_t status;
    const char* message;
    double stored_alpha;
  };
  const Case cases[] = {
      {"alpha NaN", kNaN, d.x_view(), d.y_view(), 2, QMX_STATUS_INVALID_ARGUMENT, "alpha must be a finite real value",
       0.5},
      {"alpha inf", kInf, d.x_view(), d.y_view(), 2, QMX_STATUS_INVALID_ARGUMENT, "alpha must be a finite real value",
       0.5},
      {"X of integers",
       7.0,
       {const_cast<int32_t*>(i32.data()), 2, 4, 4, 1, QMX_DTYPE_I32, 0},
       d.y_view(),
       2,
       QMX_STATUS_INVALID_ARGUMENT,
       "X must be a finite row-major matrix",
       1.0},
      {"Y with negative stride",
       -3.0,
       d.x_view(),
       {const_cast<double*>(d.Y.data()), 8, 2, -2, 1, QMX_DTYPE_F64, 0},
       2,
       QMX_STATUS_INVALID_ARGUMENT,
       "Y must be a finite row-major matrix",
       0.0},
      {"NaN in X", 0.3, rowmajor(X_nan, 8, 4), d.y_view(), 2, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf",
       0.3},
      {"-inf in Y", 0.3, d.x_view(), rowmajor(Y_inf, 8, 2), 2, QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf",
       0.3},
      {"no rows", 0.3, rowmajor(d.X, 0, 4), rowmajor(d.Y, 0, 2), 2, QMX_STATUS_INVALID_ARGUMENT,
       "ECR matrices must be non-empty", 0.3},
      {"no targets", 0.3, d.x_view(), rowmajor(d.Y, 8, 0), 2, QMX_STATUS_INVALID_ARGUMENT,
       "ECR matrices must be non-empty", 0.3},
      {"row mismatch", 0.3, d.x_view(), rowmajor(d.Y, 7, 2), 2, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (8) must match Y rows (7)", 0.3},
      {"no component", 0.3, d.x_view(), d.y_view(), 0, QMX_STATUS_INVALID_ARGUMENT, "cfg.n_components must be >= 1",
       0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    EcrResult out;
    ASSERT_EQ(fit_ecr(ctx, config_with(2), d.x_view(), d.y_view(), 0.5, out), QMX_STATUS_OK);
    EXPECT_EQ(fit_ecr(ctx, config_with(c.n_components), c.X, c.Y, c.alpha, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.alpha, c.stored_alpha);
    EXPECT_EQ(out.n_components, 0);
    EXPECT_TRUE(out.x_mean.empty());
    EXPECT_TRUE(out.coefficients.empty());
  }
}

// Reference: principal-component regression from numpy.linalg.svd of the centred X, with the
// percentages of the X and Y sums of squares per component
// (tests/fixtures/gen_extended_variants_sklearn.py).
TEST(Ecr, AlphaZeroIsPrincipalComponentRegression) {
  using namespace extended_variants_sklearn;
  const std::vector<double> X(kPcrX, kPcrX + kPcrN * kPcrP), Y(kPcrY, kPcrY + kPcrN * kPcrQ);
  for (const double alpha : {0.0, -3.0}) {
    SCOPED_TRACE(alpha);
    Context ctx;
    EcrResult out;
    ASSERT_EQ(fit_ecr(ctx, config_with(kPcrA), rowmajor(X, kPcrN, kPcrP), rowmajor(Y, kPcrN, kPcrQ), alpha, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.alpha, 0.0);
    ext_test::expect_near_rel(out.coefficients, kPcrCoef, kPcrP * kPcrQ, 1e-8, "coefficients");
    ext_test::expect_near_rel(out.r2x, kPcrR2x, kPcrA, 1e-8, "r2x");
    ext_test::expect_near_rel(out.r2y, kPcrR2y, kPcrA, 1e-8, "r2y");
    EXPECT_EQ(out.x_scale, std::vector<double>(kPcrP, 1.0));
    EXPECT_EQ(out.y_scale, std::vector<double>(kPcrQ, 1.0));
  }
}

TEST(Ecr, InSamplePredictionsAndRmse) {
  const pls_test::Data d = pls_test::make_data(16, 6, 2, 5);
  Context ctx;
  EcrResult out;
  ASSERT_EQ(fit_ecr(ctx, config_with(3), d.x_view(), d.y_view(), 7.0, out), QMX_STATUS_OK);
  EXPECT_EQ(out.alpha, 1.0);
  const std::vector<double> want = ext_test::predict_affine(out.x_mean, out.y_mean, out.coefficients, d.X, 16);
  ext_test::expect_near_rel(out.predictions, want, 1e-14, "predictions");
  double sse = 0.0;
  for (size_t e = 0; e < want.size(); ++e) sse += (d.Y[e] - want[e]) * (d.Y[e] - want[e]);
  EXPECT_NEAR(out.rmse, std::sqrt(sse / static_cast<double>(want.size())), 1e-14);
  EXPECT_EQ(out.n_samples, 16);
  EXPECT_EQ(out.wstar.size(), 18u);
  EXPECT_STREQ(ctx.error, "");
}

// At most min(n - 1, p): the centred X's rank. At p components every column is fitted (least
// squares at alpha 1).
TEST(Ecr, ComponentCount) {
  struct Case {
    const char* name;
    int64_t n, p;
    int32_t requested, fitted;
    qmx_status_t status;
  };
  const Case cases[] = {
      {"p bounds", 10, 4, 8, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"two features fit two", 10, 2, 2, 2, QMX_STATUS_OK},
      {"n - 1 bounds", 4, 7, 9, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"n - 1 fits", 4, 7, 3, 3, QMX_STATUS_OK},
      {"request below both", 10, 6, 2, 2, QMX_STATUS_OK},
      {"one feature, one component", 6, 1, 1, 1, QMX_STATUS_OK},
      {"one feature bounds", 6, 1, 9, 0, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pls_test::Data d = pls_test::make_data(c.n, c.p, 1, 11);
    Context ctx;
    EcrResult out;
    ASSERT_EQ(fit_ecr(ctx, config_with(c.requested), d.x_view(), d.y_view(), 0.5, out), c.status) << ctx.error;
    EXPECT_EQ(out.n_components, c.fitted);
    EXPECT_EQ(out.weights_w.size(), static_cast<size_t>(c.p * c.fitted));
    EXPECT_EQ(out.r2x.size(), static_cast<size_t>(c.fitted));
  }
}

TEST(Ecr, OneRowHoldsNoComponent) {
  const std::vector<double> x = {1, 2, 3}, y = {4, -5};
  Context ctx;
  EcrResult out;
  EXPECT_EQ(fit_ecr(ctx, config_with(2), rowmajor(x, 1, 3), rowmajor(y, 1, 2), 0.5, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 2");
  EXPECT_EQ(out.n_components, 0);
  EXPECT_TRUE(out.coefficients.empty());
}

TEST(Ecr, F32InputIsWidenedAndResidualsUseItsValues) {
  const pls_test::Data d = pls_test::make_data(12, 5, 2, 4);
  // Column-major F32 copies, and their widened values as a row-major F64 matrix.
  std::vector<float> xf(60), yf(24);
  std::vector<double> xw(60), yw(24);
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 5; ++j) {
      xf[j * 12 + i] = static_cast<float>(d.X[i * 5 + j]);
      xw[i * 5 + j] = xf[j * 12 + i];
    }
    for (int k = 0; k < 2; ++k) {
      yf[k * 12 + i] = static_cast<float>(d.Y[i * 2 + k]);
      yw[i * 2 + k] = yf[k * 12 + i];
    }
  }
  Context ctx;
  EcrResult f32, f64;
  ASSERT_EQ(fit_ecr(ctx, config_with(3), {xf.data(), 12, 5, 1, 12, QMX_DTYPE_F32, 0},
                    {yf.data(), 12, 2, 1, 12, QMX_DTYPE_F32, 0}, 0.4, f32),
            QMX_STATUS_OK);
  ASSERT_EQ(fit_ecr(ctx, config_with(3), rowmajor(xw, 12, 5), rowmajor(yw, 12, 2), 0.4, f64), QMX_STATUS_OK);
  EXPECT_EQ(f32.coefficients, f64.coefficients);
  EXPECT_EQ(f32.predictions, f64.predictions);
  EXPECT_EQ(f32.rmse, f64.rmse);
  EXPECT_GT(f32.rmse, 0.0);
}

// Reference: ECR with numpy.linalg.eigh of the blend on the centred, unscaled data, y in its own
// units (near 88) and times 20 and 1e-3 (tests/fixtures/gen_ecr_blend.py). alpha weighs a term
// of degree 2 in y against one of degree 0, so between 0 and 1 each factor has weight vectors
// of its own.
TEST(Ecr, BlendsTheCriteriaWithYInTheUnitsGiven) {
  using namespace ecr_blend;
  const std::vector<double> X(kX, kX + kN * kP);
  for (const auto& f : kFits) {
    SCOPED_TRACE("y times " + std::to_string(f.factor) + ", alpha " + std::to_string(f.alpha));
    std::vector<double> y(kY, kY + kN);
    for (double& v : y) v *= f.factor;
    Context ctx;
    EcrResult out;
    ASSERT_EQ(fit_ecr(ctx, config_with(kA), rowmajor(X, kN, kP), rowmajor(y, kN, 1), f.alpha, out), QMX_STATUS_OK)
        << ctx.error;
    const auto [lo, hi] = std::minmax_element(f.predictions, f.predictions + kN);
    ASSERT_EQ(out.predictions.size(), static_cast<size_t>(kN));
    for (int i = 0; i < kN; ++i) EXPECT_NEAR(out.predictions[i], f.predictions[i], 1e-9 * (*hi - *lo)) << "row " << i;
  }
}

// A column without spread (or with a spread far below the rest, yet above rounding) carries
// no weight: wherever it stands, the fit gives the predictions of the fit without it, and the
// same data times 2^k give exactly the scaled answer.
TEST(Ecr, ColumnWithoutSpreadCarriesNoWeight) {
  using namespace ecr_blend;
  struct Case {
    const char* name;
    int64_t at;
    double value, spread;
  };
  const Case cases[] = {
      {"constant first column", 0, 2.0, 0.0},
      {"constant column in the middle", 5, -3.7, 0.0},
      {"constant last column", kP, 0.1, 0.0},
      {"first column of spread 1e-12", 0, 1.0, 1e-12},
      {"zero first column", 0, 0.0, 0.0},
  };
  const std::vector<double> X(kX, kX + kN * kP), y(kY, kY + kN);
  const int64_t p = kP + 1;
  for (const Case& c : cases) {
    std::vector<double> wide;
    for (int64_t i = 0; i < kN; ++i) {
      for (int64_t j = 0; j <= kP; ++j) {
        if (j == c.at) wide.push_back(c.value + c.spread * static_cast<double>(i % 3 - 1));
        if (j < kP) wide.push_back(X[i * kP + j]);
      }
    }
    for (const double alpha : {0.0, 0.5, 1.0}) {
      SCOPED_TRACE(std::string(c.name) + ", alpha " + std::to_string(alpha));
      Context ctx;
      EcrResult without, with;
      ASSERT_EQ(fit_ecr(ctx, config_with(kA), rowmajor(X, kN, kP), rowmajor(y, kN, 1), alpha, without),
                QMX_STATUS_OK);
      ASSERT_EQ(fit_ecr(ctx, config_with(kA), rowmajor(wide, kN, p), rowmajor(y, kN, 1), alpha, with), QMX_STATUS_OK)
          << ctx.error;
      const auto [lo, hi] = std::minmax_element(without.predictions.begin(), without.predictions.end());
      for (int i = 0; i < kN; ++i) EXPECT_NEAR(with.predictions[i], without.predictions[i], 1e-9 * (*hi - *lo));
      for (const int k : {-40, 30}) {
        std::vector<double> scaled = wide;
        for (double& v : scaled) v = std::ldexp(v, k);
        EcrResult got;
        ASSERT_EQ(fit_ecr(ctx, config_with(kA), rowmajor(scaled, kN, p), rowmajor(y, kN, 1), alpha, got),
                  QMX_STATUS_OK)
            << "X times 2^" << k;
        std::vector<double> want = with.coefficients;
        for (double& v : want) v = std::ldexp(v, -k);
        EXPECT_EQ(got.coefficients, want) << "X times 2^" << k;
        EXPECT_EQ(got.predictions, with.predictions) << "X times 2^" << k;
      }
    }
  }
}

// With alpha = 1, y explained by the first component and a constant first column, the blend of
// the deflated data is its rounding: the second component is not there, and is refused naming
// it (NIPALS refuses it too); the first fits y.
TEST(Ecr, VanishedBlendIsRefused) {
  const int n = 9;
  std::vector<double> X(n * 4), y(n);
  for (int i = 0; i < n; ++i) {
    // Feature 2 is orthogonal to the centred y; features 1 and 3 are y's direction.
    const double v = i - 4.0, u = (i % 3) - 1.0;
    X[i * 4] = 5.0;
    X[i * 4 + 1] = v;
    X[i * 4 + 2] = u * u;
    X[i * 4 + 3] = 2.0 * v;
    y[i] = 3.0 * v + 10.0;
  }
  Context ctx;
  EcrResult out;
  ASSERT_EQ(fit_ecr(ctx, config_with(1), rowmajor(X, n, 4), rowmajor(y, n, 1), 1.0, out), QMX_STATUS_OK) << ctx.error;
  ext_test::expect_near_rel(out.predictions, y, 1e-13, "predictions");
  EXPECT_EQ(fit_ecr(ctx, config_with(2), rowmajor(X, n, 4), rowmajor(y, n, 1), 1.0, out),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "ECR weights vanished at component 1");
}

// A second component from an X of rank one has nothing left to fit, at every alpha: it is
// refused naming it (a data condition, not an internal error). What the first component wrote
// stays; the regression does not.
TEST(Ecr, ComponentPastTheRankIsRefused) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 7);
  std::vector<double> rank_one(40);
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 4; ++j) rank_one[i * 4 + j] = (i - 4.5) * (j + 1.0);
  }
  for (const double alpha : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE(alpha);
    Context ctx;
    EcrResult out;
    EXPECT_EQ(fit_ecr(ctx, config_with(2), rowmajor(rank_one, 10, 4), d.y_view(), alpha, out),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "ECR weights vanished at component 1");
    EXPECT_EQ(out.n_components, 2);
    EXPECT_EQ(out.x_mean.size(), 4u);
    EXPECT_EQ(out.weights_w.size(), 8u);
    EXPECT_NE(out.weights_w[0], 0.0);
    EXPECT_TRUE(out.wstar.empty());
    EXPECT_TRUE(out.coefficients.empty());
    EXPECT_TRUE(out.predictions.empty());
    EXPECT_EQ(out.rmse, 0.0);
  }
}

// With alpha = 1 and feature 0 uncorrelated with every target, column 0 of M vanishes while
// M does not: the iteration starts from another column, so the first weight is the PLS weight
// X^T y / |X^T y| and a second component fits.
TEST(Ecr, UncorrelatedFirstFeatureStartsFromAnotherColumn) {
  // Feature 0 is +-1 alternating, orthogonal to the centred y.
  const int n = 8;
  std::vector<double> X(n * 3), y(n);
  for (int i = 0; i < n; ++i) {
    X[i * 3] = (i % 2) ? 1.0 : -1.0;
    X[i * 3 + 1] = i;
    X[i * 3 + 2] = (i * i) % 5;
    y[i] = (i / 2 == 1 || i / 2 == 2) ? 1.0 : -1.0;
  }
  Context ctx;
  EcrResult out;
  ASSERT_EQ(fit_ecr(ctx, config_with(1), rowmajor(X, n, 3), rowmajor(y, n, 1), 1.0, out), QMX_STATUS_OK) << ctx.error;
  // y sums to 0, so X^T y needs no centring of X.
  std::vector<double> xty(3, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 3; ++j) xty[j] += X[i * 3 + j] * y[i];
  }
  const double norm = std::hypot(xty[1], xty[2]);
  for (double& v : xty) v /= norm;
  ext_test::expect_near_rel(out.weights_w, xty, 1e-14, "weights_w");
  EXPECT_GT(out.r2y[0], 0.0);
  EXPECT_EQ(fit_ecr(ctx, config_with(2), rowmajor(X, n, 3), rowmajor(y, n, 1), 1.0, out), QMX_STATUS_OK) << ctx.error;
}

// Two copies of a column share its weight equally at every alpha.
TEST(Ecr, DuplicatedColumnSharesItsWeight) {
  using namespace ecr_blend;
  std::vector<double> X;
  for (int i = 0; i < kN; ++i) {
    X.push_back(kX[i * kP]);
    X.insert(X.end(), kX + i * kP, kX + (i + 1) * kP);
  }
  const std::vector<double> y(kY, kY + kN);
  for (const double alpha : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE(alpha);
    Context ctx;
    EcrResult out;
    ASSERT_EQ(fit_ecr(ctx, config_with(kA), rowmajor(X, kN, kP + 1), rowmajor(y, kN, 1), alpha, out), QMX_STATUS_OK)
        << ctx.error;
    const double top = std::fabs(*std::max_element(out.coefficients.begin(), out.coefficients.end(),
                                                   [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
    EXPECT_NEAR(out.coefficients[0], out.coefficients[1], 1e-12 * top);
  }
}

// At alpha 1 the weights are the dominant left singular vector of the deflated X'Y. The power
// step stops on a step of 1e-10, which near a tie comes long before the fixed point: with the
// leading pair 1e-6 apart it served a weight 1 of the spread off. What it leaves is now judged
// against X'Y (its Gram pair where it is short); a pair tied within X'Y's rounding answers 8.
// References: exact PLS2 in 200-bit mpmath on the same doubles
// (tests/fixtures/gen_iteration_fixed_points.py).
TEST(Ecr, AlphaOneServesTheFixedPointOfSeveralTargets) {
  namespace fp = fixed_points;
  fp::expect_exact_pls2([](const fp::Set& s, int32_t components, fp::AffineFit& out, std::string& message) {
    Context ctx;
    EcrResult r;
    const qmx_status_t status = fit_ecr(ctx, config_with(components), s.x_view(), s.y_view(), 1.0, r);
    message = ctx.error;
    out = {r.x_mean, r.y_mean, r.coefficients};
    return status;
  });
  // A count within the tied pair has no answer; two components span it, whatever the choice.
  Context ctx;
  EcrResult out;
  EXPECT_EQ(fit_ecr(ctx, config_with(1), fp::kTied.x_view(), fp::kTied.y_view(), 1.0, out),
            QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "ECR power iteration failed to converge at component 0");
  EXPECT_TRUE(out.coefficients.empty());
  EXPECT_EQ(fit_ecr(ctx, config_with(2), fp::kTied.x_view(), fp::kTied.y_view(), 1.0, out), QMX_STATUS_OK)
      << ctx.error;
}

// At alpha 1 ECR is PLS. On columns in pairs 1e-7 apart, from the fifth component on the blend
// S S' of the deflated data is some 1e-20 of the whole data's squared size, against which it was
// judged vanished: the weights fell back to a unit vector, 0.1 .. 0.6 of the spread off PLS1.
// Judged against what the deflated data carry, it is X'Y's direction; the exact answer moves
// about 2e-9 under a one-ulp nudge of X and the fit is within 20 times that. At as many
// components as columns PLS is least squares, which the fit did not reach when it fitted at most
// p - 1. References: exact PLS1 and PLS2 in 200-bit mpmath on the same doubles
// (tests/fixtures/gen_pls1_routes_exact.py).
TEST(Ecr, AlphaOneIsExactPls) {
  using namespace pls1_routes_exact;
  struct Case {
    const char* name;
    const double *X, *Y, *X_new;
    int n, p, q, n_new, components;
    const double* want;
    double move;
  };
  std::vector<Case> cases;
  for (size_t c = 0; c < std::size(kPairsCounts); ++c) {
    cases.push_back({"columns in pairs 1e-7 apart", kPairsX, kPairsY, kPairsXNew, kPairsN, kPairsP, 1, kPairsNew,
                     kPairsCounts[c], kPairsPredictions + c * kPairsNew, kPairsMoves[c]});
  }
  // The first target alone, as a column of its own.
  std::vector<double> first(kFullN);
  for (int i = 0; i < kFullN; ++i) first[i] = kFullY[i * kFullQ];
  cases.push_back({"least squares, one target", kFullX, first.data(), kFullXNew, kFullN, kFullP, 1, kFullNew, kFullP,
                   kFullPredictionsFirst, 0.0});
  cases.push_back({"least squares, three targets", kFullX, kFullY, kFullXNew, kFullN, kFullP, kFullQ, kFullNew, kFullP,
                   kFullPredictions, 0.0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.components) + " components");
    Context ctx;
    EcrResult out;
    ASSERT_EQ(fit_ecr(ctx, config_with(c.components), rowmajor(c.X, c.n, c.p), rowmajor(c.Y, c.n, c.q), 1.0, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.n_components, c.components);
    const std::vector<double> got = ext_test::predict_affine(
        out.x_mean, out.y_mean, out.coefficients, std::vector<double>(c.X_new, c.X_new + c.n_new * c.p), c.n_new);
    for (int k = 0; k < c.q; ++k) {
      double lo = c.want[k], hi = c.want[k];
      for (int i = 0; i < c.n_new; ++i) {
        lo = std::min(lo, c.want[i * c.q + k]);
        hi = std::max(hi, c.want[i * c.q + k]);
      }
      const double tol = std::max(1e-13, 20.0 * c.move) * (hi - lo);
      for (int i = 0; i < c.n_new; ++i) EXPECT_NEAR(got[i * c.q + k], c.want[i * c.q + k], tol) << i << ", " << k;
    }
  }
}

}  // namespace
