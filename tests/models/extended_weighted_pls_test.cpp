// Sample-weighted PLS: its weight checks, the invariances of the weights, and its two
// solvers (the SIMPLS kernel and its own NIPALS).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using ext_test::WeightedPlsResult;

TEST(WeightedPls, WeightChecksComeFirst) {
  const pls_test::Data d = pls_test::make_data(5, 3, 1);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> weights;
  };
  const Case bad_values[] = {{"zero", {1, 1, 0, 1, 1}},
                             {"negative", {1, -1, 1, 1, 1}},
                             {"NaN", {1, 1, 1, 1, std::nan("")}},
                             {"infinite", {inf, 1, 1, 1, 1}}};
  for (const Case& c : bad_values) {
    SCOPED_TRACE(c.name);
    Context ctx;
    WeightedPlsResult out;
    EXPECT_EQ(qmx::core::fit_weighted_pls(ctx, Config{}, d.x_view(), d.y_view(), c.weights, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "sample weights must be positive and finite");
  }
  // The count is tested against the view's rows before the view itself (here F32).
  Context ctx;
  WeightedPlsResult out;
  qmx_matrix_view_t x32 = d.x_view();
  x32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx::core::fit_weighted_pls(ctx, Config{}, x32, d.y_view(), std::vector<double>(6, 1.0), out),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "sample_weights length must equal X.rows");
  EXPECT_EQ(qmx::core::fit_weighted_pls(ctx, Config{}, x32, d.y_view(), std::vector<double>(5, 1.0), out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X must be a finite F64 row-major matrix");
  EXPECT_EQ(out.n_features, 0);
}

TEST(WeightedPls, ScalingTheWeightsChangesNothing) {
  const pls_test::Data d = pls_test::make_data(20, 7, 2);
  std::vector<double> w(20), w3(20);
  for (int i = 0; i < 20; ++i) {
    w[i] = 0.5 + 0.1 * (i % 7);
    w3[i] = 3.0 * w[i];
  }
  for (const qmx_solver_t solver : {QMX_SOLVER_SIMPLS, QMX_SOLVER_NIPALS}) {
    SCOPED_TRACE(solver);
    Context ctx;
    WeightedPlsResult a, b;
    ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(3, solver), d.x_view(), d.y_view(), w, a),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(3, solver), d.x_view(), d.y_view(), w3, b),
              QMX_STATUS_OK);
    ext_test::expect_near_rel(b.x_mean, a.x_mean, 1e-12, "x_mean");
    ext_test::expect_near_rel(b.y_mean, a.y_mean, 1e-12, "y_mean");
    ext_test::expect_near_rel(b.coefficients, a.coefficients, 1e-12, "coefficients");
  }
}

TEST(WeightedPls, EqualWeightsWithSimplsAreTheKernelOnCentredData) {
  const pls_test::Data d = pls_test::make_data(15, 6, 2, 3);
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(4, QMX_SOLVER_SIMPLS), d.x_view(), d.y_view(),
                                        std::vector<double>(15, 2.0), out),
            QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");
  std::vector<double> plain;
  qmx::core::column_means(d.X, 15, 6, plain);
  ext_test::expect_near_rel(out.x_mean, plain, 1e-14, "x_mean");
  ext_test::expect_near_rel(out.coefficients, ext_test::kernel_on_centred(d.X, d.Y, 15, 6, 2, 4), 1e-12,
                            "coefficients");
  EXPECT_EQ(out.n_features, 6);
  EXPECT_EQ(out.n_targets, 2);
  EXPECT_EQ(out.n_components, 4);
}

// With one target NIPALS and SIMPLS span the same Krylov space: the two routes agree.
TEST(WeightedPls, NipalsAgreesWithTheKernelForOneTarget) {
  const pls_test::Data d = pls_test::make_data(25, 9, 1, 4);
  std::vector<double> w(25);
  for (int i = 0; i < 25; ++i) w[i] = 1.0 + (i % 4);
  Context ctx;
  WeightedPlsResult simpls, nipals;
  ASSERT_EQ(
      qmx::core::fit_weighted_pls(ctx, ext_test::config_with(5, QMX_SOLVER_SIMPLS), d.x_view(), d.y_view(), w, simpls),
      QMX_STATUS_OK);
  ASSERT_EQ(
      qmx::core::fit_weighted_pls(ctx, ext_test::config_with(5, QMX_SOLVER_NIPALS), d.x_view(), d.y_view(), w, nipals),
      QMX_STATUS_OK);
  EXPECT_EQ(nipals.n_components, simpls.n_components);
  EXPECT_EQ(nipals.x_mean, simpls.x_mean);
  ext_test::expect_near_rel(nipals.coefficients, simpls.coefficients, 1e-9, "coefficients");
}

TEST(WeightedPls, NipalsStopsOnVanishedData) {
  // A constant response 0.5 whose weighted mean is exact: no component, zero coefficients.
  const pls_test::Data d = pls_test::make_data(4, 3, 1, 5);
  const std::vector<double> y(4, 0.5);
  Context ctx;
  WeightedPlsResult out;
  ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(2, QMX_SOLVER_NIPALS), d.x_view(), rowmajor(y, 4, 1),
                                        {1, 2, 4, 1}, out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, std::vector<double>(3, 0.0));
  EXPECT_EQ(out.y_mean, std::vector<double>{0.5});

  // An X without variation holds no component (and two targets would meet 0/0 in the inner
  // loop): the first component is refused on both solvers, never served as the mean alone.
  const pls_test::Data e = pls_test::make_data(6, 3, 2, 6);
  const std::vector<double> X(18, 1.0);
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
    SCOPED_TRACE(solver);
    EXPECT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(2, solver), rowmajor(X, 6, 3), e.y_view(),
                                          std::vector<double>(6, 1.0), out),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, solver == QMX_SOLVER_NIPALS ? "weighted NIPALS X weights vanished at component 0"
                                                        : "SIMPLS kernel X score vanished at component 0");
    EXPECT_TRUE(out.coefficients.empty());
  }
}

// X or Y in other units give the same model in those units over the whole range of the
// doubles: X times 2^kx and Y times 2^ky give exactly the means times 2^kx and 2^ky and the
// coefficients times 2^(ky - kx), on both solvers. Below 2^-511 or above 2^512 squares of
// the solve used to leave the normal range: fewer components or other coefficients with
// status 0. Coefficients that leave the doubles (or their normal range, where they keep too
// few digits for predictions in X's units) are refused with 7.
TEST(WeightedPls, SameModelInAnyUnits) {
  pls_test::Data d = pls_test::make_data(20, 8, 2, 7);
  for (double& v : d.Y) v += 3.0;  // means well away from zero, normal at every scale
  std::vector<double> w(20);
  for (int i = 0; i < 20; ++i) w[i] = 0.5 + 0.25 * (i % 5);
  const auto scaled = [](std::vector<double> v, int k) {
    for (double& e : v) {
      const double s = std::ldexp(e, k);
      EXPECT_EQ(std::ldexp(s, -k), e) << "test value " << e << " not exact at 2^" << k;
      e = s;
    }
    return v;
  };
  const int exponents[] = {-1000, -900, -700, -600, -545, -540, -530, -520, -300, -1,
                           1,     300,  520,  540,  600,  700,  900};
  struct Case {
    std::string name;
    int kx, ky;
    qmx_status_t expected;
  };
  std::vector<Case> cases;
  for (const int k : exponents) {
    cases.push_back({"X times 2^" + std::to_string(k), k, 0, QMX_STATUS_OK});
    cases.push_back({"Y times 2^" + std::to_string(k), 0, k, QMX_STATUS_OK});
    cases.push_back({"X and Y times 2^" + std::to_string(k), k, k, QMX_STATUS_OK});
  }
  cases.push_back({"coefficients near 2^1100", -600, 500, QMX_STATUS_NUMERICAL_FAILURE});
  cases.push_back({"coefficients near 2^-1100", 600, -500, QMX_STATUS_NUMERICAL_FAILURE});
  for (const qmx_solver_t solver : {QMX_SOLVER_SIMPLS, QMX_SOLVER_NIPALS}) {
    Context ctx;
    WeightedPlsResult base;
    ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(4, solver), d.x_view(), d.y_view(), w, base),
              QMX_STATUS_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(solver == QMX_SOLVER_SIMPLS ? "SIMPLS, " : "NIPALS, ") + c.name);
      const std::vector<double> X = scaled(d.X, c.kx), Y = scaled(d.Y, c.ky);
      WeightedPlsResult out;
      ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(4, solver), rowmajor(X, 20, 8),
                                            rowmajor(Y, 20, 2), w, out),
                c.expected);
      if (c.expected != QMX_STATUS_OK) {
        EXPECT_STREQ(ctx.error, "weighted PLS coefficients leave the range of normal doubles in the units of X and Y");
        EXPECT_EQ(out.n_features, 0);
        continue;
      }
      EXPECT_EQ(out.n_components, base.n_components);
      EXPECT_EQ(out.x_mean, scaled(base.x_mean, c.kx));
      EXPECT_EQ(out.y_mean, scaled(base.y_mean, c.ky));
      EXPECT_EQ(out.coefficients, scaled(base.coefficients, c.ky - c.kx));
    }
    // Units that are no power of two round the data, not the decisions.
    for (const double f : {1e-200, 1e200}) {
      SCOPED_TRACE(f);
      std::vector<double> X = d.X;
      for (double& v : X) v *= f;
      WeightedPlsResult out;
      ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(4, solver), rowmajor(X, 20, 8), d.y_view(), w,
                                            out),
                QMX_STATUS_OK);
      for (double& b : out.coefficients) b *= f;
      ext_test::expect_near_rel(out.coefficients, base.coefficients, 1e-10, "coefficients");
    }
  }
}

// With several targets the NIPALS weights are the dominant left singular vector of E'F. Its
// passes stop on a step of 1e-6: where the leading pair is 1e-6 apart, or the targets are
// balanced classes, that left the weights 0.7 and 0.02 of the spread off the fixed point.
// What they leave is now judged against E'F (its Gram pair where it is short); a pair tied
// within E'F's rounding answers 8. References: exact PLS2 in 200-bit mpmath on the same
// doubles (tests/fixtures/gen_iteration_fixed_points.py), unit weights.
TEST(WeightedPls, NipalsServesTheFixedPointOfSeveralTargets) {
  namespace fp = fixed_points;
  fp::expect_exact_pls2([](const fp::Set& s, int32_t components, fp::AffineFit& out, std::string& message) {
    Context ctx;
    WeightedPlsResult r;
    const qmx_status_t status =
        qmx::core::fit_weighted_pls(ctx, ext_test::config_with(components, QMX_SOLVER_NIPALS), s.x_view(), s.y_view(),
                                    std::vector<double>(fp::ref::kN, 1.0), r);
    message = ctx.error;
    out = {r.x_mean, r.y_mean, r.coefficients};
    return status;
  });
  Context ctx;
  WeightedPlsResult out;
  // The tied component itself (past it, the fit is served where both choices within the pair agree).
  EXPECT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(1, QMX_SOLVER_NIPALS), fp::kTied.x_view(),
                                        fp::kTied.y_view(), std::vector<double>(fp::ref::kN, 1.0), out),
            QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "weighted NIPALS iteration failed to converge at component 0");
  EXPECT_TRUE(out.coefficients.empty());
}

TEST(WeightedPls, SingleRowHoldsNoComponent) {
  const std::vector<double> x = {1, 2, 3}, y = {4, 5};
  for (const qmx_solver_t solver : {QMX_SOLVER_SIMPLS, QMX_SOLVER_NIPALS}) {
    Context ctx;
    WeightedPlsResult out;
    EXPECT_EQ(qmx::core::fit_weighted_pls(ctx, ext_test::config_with(2, solver), rowmajor(x, 1, 3), rowmajor(y, 1, 2),
                                          {2.0}, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 2");
    EXPECT_EQ(out.n_components, 0);
  }
}

}  // namespace
