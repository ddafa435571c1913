// CPPLS: the gamma check, the weight-vector form against scikit-learn's PLS2, the
// column-scaling form against the kernel and R's scaled SIMPLS, degenerate data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_variants_r.hpp"
#include "fixtures/extended_variants_sklearn.hpp"
#include "models/extended/cppls.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::CpplsResult;
using qmx::core::fit_cppls;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Cppls, RefusedGammaLeavesTheClearedRecord) {
  const pls_test::Data d = pls_test::make_data(12, 5, 1);
  Context ctx;
  CpplsResult out;
  for (const double gamma : {1.2, -0.01, kNaN}) {
    SCOPED_TRACE(gamma);
    ASSERT_EQ(fit_cppls(ctx, config_with(2), d.x_view(), d.y_view(), 0.3, out), QMX_STATUS_OK);
    EXPECT_EQ(out.gamma, 0.3);
    EXPECT_EQ(fit_cppls(ctx, config_with(2), d.x_view(), d.y_view(), gamma, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "CPPLS gamma must be in [0, 1]");
    EXPECT_EQ(out.gamma, 0.5);
    EXPECT_EQ(out.n_components, 0);
    EXPECT_TRUE(out.coefficients.empty());
    EXPECT_TRUE(out.x_mean.empty());
  }
  EXPECT_EQ(fit_cppls(ctx, config_with(2), d.x_view(), rowmajor(d.Y.data(), 11, 1), 0.3, out),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X and Y must have the same number of rows");
  EXPECT_EQ(out.gamma, 0.5);
}

// Reference: scikit-learn 1.2.1 PLSRegression(4, scale=False, tol=1e-12, max_iter=1000).coef_
// (tests/fixtures/gen_extended_variants_sklearn.py). The weight-vector form ignores gamma.
TEST(Cppls, WeightVectorFormIsScikitLearnPls2) {
  using namespace extended_variants_sklearn;
  const std::vector<double> X(kPlsX, kPlsX + kPlsN * kPlsP);
  struct Case {
    int q;
    const double* coef;
    double tol;
  };
  for (const Case& c : {Case{1, kPlsCoef_q1, 1e-10}, Case{3, kPlsCoef_q3, 1e-7}}) {
    SCOPED_TRACE(c.q);
    const std::vector<double> Y = ext_test::first_columns(kPlsY, kPlsN, kPlsQ, c.q);
    Context ctx;
    CpplsResult a, b;
    ASSERT_EQ(fit_cppls(ctx, config_with(kPlsA), rowmajor(X, kPlsN, kPlsP), rowmajor(Y, kPlsN, c.q), 0.2, a),
              QMX_STATUS_OK);
    ASSERT_EQ(fit_cppls(ctx, config_with(kPlsA), rowmajor(X, kPlsN, kPlsP), rowmajor(Y, kPlsN, c.q), 0.9, b),
              QMX_STATUS_OK);
    ext_test::expect_near_rel(a.coefficients, c.coef, static_cast<size_t>(kPlsP * c.q), c.tol, "coefficients");
    EXPECT_EQ(a.coefficients, b.coefficients);
    EXPECT_EQ(a.gamma, 0.2);
    EXPECT_EQ(b.gamma, 0.9);
    EXPECT_EQ(a.n_components, kPlsA);
    EXPECT_STREQ(ctx.error, "");
  }
}

TEST(Cppls, ColumnFormWithGammaZeroIsTheKernelOnCentredData) {
  const pls_test::Data d = pls_test::make_data(15, 7, 3, 8);
  Context ctx;
  CpplsResult out;
  ASSERT_EQ(fit_cppls(ctx, config_with(4, QMX_SOLVER_SIMPLS), d.x_view(), d.y_view(), 0.0, out), QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, 15, 7, 3, 4));
}

// Reference: R pls 2.8.1 plsr(Y ~ X, 3, method = "simpls", scale = TRUE) fitted values
// (tests/fixtures/gen_extended_variants_r.R): gamma = 1 scales to unit root mean square.
TEST(Cppls, ColumnFormWithGammaOneIsRScaledSimpls) {
  using namespace extended_variants_r;
  const std::vector<double> X(kX, kX + kN * kP);
  struct Case {
    int q;
    const double* predictions;
    double tol;
  };
  for (const Case& c : {Case{1, kScaledPredictions_q1, 1e-9}, Case{3, kScaledPredictions_q3, 1e-7}}) {
    SCOPED_TRACE(c.q);
    const std::vector<double> Y = ext_test::first_columns(kY, kN, kQ, c.q);
    Context ctx;
    CpplsResult out;
    ASSERT_EQ(fit_cppls(ctx, config_with(kA, QMX_SOLVER_SIMPLS), rowmajor(X, kN, kP), rowmajor(Y, kN, c.q), 1.0, out),
              QMX_STATUS_OK);
    ext_test::expect_near_rel(ext_test::predict_affine(out.x_mean, out.y_mean, out.coefficients, X, kN), c.predictions,
                              static_cast<size_t>(kN * c.q), c.tol, "predictions");
  }
}

TEST(Cppls, DegenerateDataGiveZeroCoefficients) {
  const pls_test::Data d = pls_test::make_data(10, 4, 2, 3);
  const std::vector<double> zeros(20, 0.0);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    int32_t n_components;
  };
  const Case cases[] = {
      {"zero Y", d.x_view(), rowmajor(zeros, 10, 2), 3},
      {"one row", rowmajor(d.X, 1, 4), rowmajor(d.Y, 1, 2), 0},
      {"no rows", rowmajor(d.X, 0, 4), rowmajor(d.Y, 0, 2), 3},
  };
  for (const Case& c : cases) {
    for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
      SCOPED_TRACE(std::string(c.name) + (solver == QMX_SOLVER_SIMPLS ? ", column form" : ", weight form"));
      Context ctx;
      CpplsResult out;
      ASSERT_EQ(fit_cppls(ctx, config_with(3, solver), c.X, c.Y, 0.6, out), QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(out.coefficients, std::vector<double>(8, 0.0));
      EXPECT_EQ(out.n_components, c.n_components);
      EXPECT_EQ(out.n_features, 4);
      EXPECT_EQ(out.n_targets, 2);
    }
  }
}

TEST(Cppls, ConstantColumnIsNeitherScaledNorRescaled) {
  const pls_test::Data d = pls_test::make_data(12, 5, 1, 6);
  std::vector<double> X = d.X;
  for (int i = 0; i < 12; ++i) X[i * 5 + 2] = -4.0;
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
    Context ctx;
    CpplsResult out;
    ASSERT_EQ(fit_cppls(ctx, config_with(3, solver), rowmajor(X, 12, 5), d.y_view(), 0.7, out), QMX_STATUS_OK);
    EXPECT_EQ(out.coefficients[2], 0.0) << solver;
    for (const double b : out.coefficients) EXPECT_TRUE(std::isfinite(b));
  }
}

}  // namespace
