// CPPLS: the gamma check, the column-scaling form against the kernel, degenerate data. Both
// forms against scikit-learn and R: extended_variants_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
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

TEST(Cppls, WeightFormRecordsGammaWithoutUsingIt) {
  const pls_test::Data d = pls_test::make_data(14, 6, 3, 4);
  Context ctx;
  CpplsResult a, b;
  ASSERT_EQ(fit_cppls(ctx, config_with(3), d.x_view(), d.y_view(), 0.2, a), QMX_STATUS_OK);
  ASSERT_EQ(fit_cppls(ctx, config_with(3), d.x_view(), d.y_view(), 0.9, b), QMX_STATUS_OK);
  EXPECT_EQ(a.coefficients, b.coefficients);
  EXPECT_EQ(a.gamma, 0.2);
  EXPECT_EQ(b.gamma, 0.9);
  EXPECT_EQ(a.n_components, 3);
  EXPECT_STREQ(ctx.error, "");
}

TEST(Cppls, ColumnFormWithGammaZeroIsTheKernelOnCentredData) {
  const pls_test::Data d = pls_test::make_data(15, 7, 3, 8);
  Context ctx;
  CpplsResult out;
  ASSERT_EQ(fit_cppls(ctx, config_with(4, QMX_SOLVER_SIMPLS), d.x_view(), d.y_view(), 0.0, out), QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, 15, 7, 3, 4));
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
