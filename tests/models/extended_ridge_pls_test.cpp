// Ridge-penalised PLS: the stacked SIMPLS route against R's simpls.fit, the NIPALS route
// through the model core, and the penalty's checks and limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_pls_r.hpp"
#include "pls_test_support.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using ext_test::WeightedPlsResult;

double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Reference: R pls 2.8.1 simpls.fit([Xc; sqrt(lambda) I], [Yc; 0], A, center = FALSE), and
// for one target with the stack centred again (tests/fixtures/gen_extended_pls_r.R).
TEST(RidgePls, MatchesSimplsOnTheStackedData) {
  using namespace extended_pls_r;
  struct Case {
    qmx_solver_t solver;
    int q, A;
    double lambda;
    const double* coef;
    double tol;
  };
  const Case cases[] = {
      {QMX_SOLVER_SIMPLS, 1, 3, kRidgeLambda_q1, kRidgeCoef_q1_a3, 1e-10},
      {QMX_SOLVER_SIMPLS, 2, 4, kRidgeLambda_q2, kRidgeCoef_q2_a4, 1e-7},
      {QMX_SOLVER_NIPALS, 1, 3, kRidgeLambda_q1, kRidgeRecentredCoef_q1_a3, 1e-10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "solver " << c.solver << ", q " << c.q);
    const std::vector<double> Y = ext_test::first_columns(kY, kN, kQ, c.q);
    Context ctx;
    WeightedPlsResult out;
    ASSERT_EQ(qmx::core::fit_ridge_pls(ctx, ext_test::config_with(c.A, c.solver), rowmajor(kX, kN, kP),
                                       rowmajor(Y, kN, c.q), c.lambda, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    ext_test::expect_near_rel(out.coefficients, c.coef, static_cast<size_t>(kP * c.q), c.tol, "coefficients");
    std::vector<double> mean;
    qmx::core::column_means(std::vector<double>(kX, kX + kN * kP), kN, kP, mean);
    EXPECT_EQ(out.x_mean, mean);
    EXPECT_EQ(out.n_components, c.A);
  }
}

TEST(RidgePls, ZeroPenaltyIsTheKernelOnEitherSolver) {
  const pls_test::Data d = pls_test::make_data(12, 5, 2, 7);
  const std::vector<double> kernel = ext_test::kernel_on_centred(d.X, d.Y, 12, 5, 2, 3);
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
    Context ctx;
    WeightedPlsResult out;
    ASSERT_EQ(qmx::core::fit_ridge_pls(ctx, ext_test::config_with(3, solver), d.x_view(), d.y_view(), 0.0, out),
              QMX_STATUS_OK);
    EXPECT_EQ(out.coefficients, kernel) << solver;
  }
}

TEST(RidgePls, PenaltyChecks) {
  const pls_test::Data d = pls_test::make_data(6, 3, 1);
  for (const double lambda : {-1e-300, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    Context ctx;
    WeightedPlsResult out;
    EXPECT_EQ(qmx::core::fit_ridge_pls(ctx, Config{}, d.x_view(), d.y_view(), lambda, out), QMX_STATUS_INVALID_ARGUMENT)
        << lambda;
    EXPECT_STREQ(ctx.error, "ridge_lambda must be >= 0");
  }
}

TEST(RidgePls, ComponentCountFollowsTheUnstackedRows) {
  // The stack holds p directions, the centred rows n - 1: a count past those is refused, not cut.
  const pls_test::Data d = pls_test::make_data(3, 10, 1, 8);
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
    Context ctx;
    WeightedPlsResult out;
    ASSERT_EQ(qmx::core::fit_ridge_pls(ctx, ext_test::config_with(2, solver), d.x_view(), d.y_view(), 0.3, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.n_components, 2);
    for (const double lambda : {0.0, 0.3}) {
      EXPECT_EQ(qmx::core::fit_ridge_pls(ctx, ext_test::config_with(5, solver), d.x_view(), d.y_view(), lambda, out),
                QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, "n_components upper bound is 2; got 5");
      EXPECT_EQ(out.n_components, 0);
    }
  }
}

TEST(RidgePls, LargePenaltiesShrinkTowardsTheMean) {
  const pls_test::Data d = pls_test::make_data(20, 6, 1, 9);
  double previous = std::numeric_limits<double>::infinity();
  for (const double lambda : {0.1, 10.0, 1e3, 1e8}) {
    Context ctx;
    WeightedPlsResult out;
    ASSERT_EQ(
        qmx::core::fit_ridge_pls(ctx, ext_test::config_with(2, QMX_SOLVER_SIMPLS), d.x_view(), d.y_view(), lambda, out),
        QMX_STATUS_OK)
        << ctx.error;
    const double size = norm(out.coefficients);
    EXPECT_LT(size, previous) << lambda;
    previous = size;
  }
  EXPECT_LT(previous, 1e-6);
}

TEST(RidgePls, NipalsRouteTakesTheCallersIterationSettingsButNotItsScaling) {
  const pls_test::Data d = pls_test::make_data(15, 5, 2, 10);
  Config plain = ext_test::config_with(3, QMX_SOLVER_NIPALS);
  plain.scale_x = 0;
  plain.scale_y = 0;
  Config scaled = ext_test::config_with(3, QMX_SOLVER_NIPALS);
  Context ctx;
  WeightedPlsResult a, b;
  ASSERT_EQ(qmx::core::fit_ridge_pls(ctx, plain, d.x_view(), d.y_view(), 2.0, a), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_ridge_pls(ctx, scaled, d.x_view(), d.y_view(), 2.0, b), QMX_STATUS_OK);
  EXPECT_EQ(a.coefficients, b.coefficients);

  Config no_iterations = scaled;
  no_iterations.max_iter = 0;
  EXPECT_EQ(qmx::core::fit_ridge_pls(ctx, no_iterations, d.x_view(), d.y_view(), 2.0, a),
            QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "NIPALS power iteration failed to converge at component 0");
  EXPECT_EQ(a.n_features, 0);
}

// The penalty in the columns' own units (the ridge-PLS row's scale_x) is the fit on X's
// columns centred and divided by their root mean squares, coefficients divided back: X, or
// one column, times 2^k gives the coefficients times 2^-k bit for bit on either route, one
// target or two; a constant column (sums that round) has coefficient 0. Without a penalty it
// is the plain fit.
TEST(RidgePls, ColumnUnitsPenaltyIsTheSameInAnyUnits) {
  using namespace extended_pls_r;
  std::vector<double> X(kX, kX + kN * kP);
  for (int i = 0; i < kN; ++i) X[i * kP + 4] = 298.15;
  struct Units {
    int column;  // -1: every column
    int exponent;
  };
  const Units units[] = {{-1, -40}, {-1, 40}, {2, -30}, {6, 25}};
  for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
    for (const int q : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "solver " << solver << ", q " << q);
      const std::vector<double> Y = ext_test::first_columns(kY, kN, kQ, q);
      const Config config = ext_test::config_with(3, solver);
      const auto fit = [&](const std::vector<double>& x, double lambda, bool column_units) {
        Context ctx;
        WeightedPlsResult out;
        const qmx_status_t s =
            column_units
                ? qmx::core::fit_ridge_pls_in_column_units(ctx, config, rowmajor(x, kN, kP), rowmajor(Y, kN, q),
                                                           lambda, out)
                : qmx::core::fit_ridge_pls(ctx, config, rowmajor(x, kN, kP), rowmajor(Y, kN, q), lambda, out);
        EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
        return out;
      };
      const WeightedPlsResult base = fit(X, 0.7, true);
      for (int k = 0; k < q; ++k) EXPECT_EQ(base.coefficients[4 * q + k], 0.0);

      // Against its definition: the plain fit on the columns in unit root mean square, the
      // constant column's coefficient 0.
      std::vector<double> rms(kP, 1.0), unit = X;
      for (int j = 0; j < kP; ++j) {
        double ss = 0.0;
        for (int i = 0; i < kN; ++i) ss += (X[i * kP + j] - base.x_mean[j]) * (X[i * kP + j] - base.x_mean[j]);
        if (j != 4) rms[j] = std::sqrt(ss / kN);
        for (int i = 0; i < kN; ++i) unit[i * kP + j] = (X[i * kP + j] - base.x_mean[j]) / rms[j];
      }
      const WeightedPlsResult plain = fit(unit, 0.7, false);
      std::vector<double> want(plain.coefficients);
      for (int j = 0; j < kP; ++j) {
        for (int k = 0; k < q; ++k) want[j * q + k] = j == 4 ? 0.0 : want[j * q + k] / rms[j];
      }
      ext_test::expect_near_rel(base.coefficients, want.data(), want.size(), 1e-10, "coefficients");

      for (const Units& u : units) {
        SCOPED_TRACE(testing::Message() << "column " << u.column << " x 2^" << u.exponent);
        std::vector<double> moved = X;
        for (int i = 0; i < kN; ++i) {
          for (int j = 0; j < kP; ++j) {
            if (u.column < 0 || j == u.column) moved[i * kP + j] = std::ldexp(X[i * kP + j], u.exponent);
          }
        }
        const WeightedPlsResult got = fit(moved, 0.7, true);
        for (int j = 0; j < kP; ++j) {
          const int e = u.column < 0 || j == u.column ? u.exponent : 0;
          EXPECT_EQ(got.x_mean[j], std::ldexp(base.x_mean[j], e)) << j;
          for (int k = 0; k < q; ++k) {
            EXPECT_EQ(got.coefficients[j * q + k], std::ldexp(base.coefficients[j * q + k], -e)) << j << ", " << k;
          }
        }
      }
      EXPECT_EQ(fit(X, 0.0, true).coefficients, fit(X, 0.0, false).coefficients);
    }
  }
}

// With a positive penalty the two routes part ways on degenerate input: the NIPALS fit
// of the model core refuses what the kernel turns into zero coefficients.
TEST(RidgePls, PositivePenaltyRoutesOnDegenerateInput) {
  const pls_test::Data d = pls_test::make_data(8, 4, 1, 11);
  const std::vector<double> zero_y(8, 0.0);
  qmx::core::Pipeline pipeline;
  struct Case {
    const char* name;
    qmx_solver_t solver;
    qmx_pipeline_s* pipeline;
    const std::vector<double>& y;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"zero Y, NIPALS", QMX_SOLVER_NIPALS, nullptr, zero_y, QMX_STATUS_NUMERICAL_FAILURE,
       "Y residual became constant at component 0"},
      {"zero Y, SIMPLS", QMX_SOLVER_SIMPLS, nullptr, zero_y, QMX_STATUS_OK, ""},
      {"pipeline, NIPALS", QMX_SOLVER_NIPALS, &pipeline, d.Y, QMX_STATUS_UNSUPPORTED,
       "pipelines, operator banks and gating strategies are not yet supported by model_fit"},
      {"pipeline, SIMPLS", QMX_SOLVER_SIMPLS, &pipeline, d.Y, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ext_test::config_with(2, c.solver);
    config.pipeline = c.pipeline;
    Context ctx;
    WeightedPlsResult out;
    EXPECT_EQ(qmx::core::fit_ridge_pls(ctx, config, d.x_view(), rowmajor(c.y, 8, 1), 1.5, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_features, c.status == QMX_STATUS_OK ? 4 : 0);
    if (c.status == QMX_STATUS_OK && &c.y == &zero_y) {
      EXPECT_EQ(out.coefficients, std::vector<double>(4, 0.0));
    }
  }
  // One row holds no component: a count is refused on the NIPALS route too.
  Context ctx;
  WeightedPlsResult out;
  EXPECT_EQ(qmx::core::fit_ridge_pls(ctx, ext_test::config_with(2, QMX_SOLVER_NIPALS), rowmajor(d.X, 1, 4),
                                     rowmajor(d.Y, 1, 1), 1.5, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 2");
  EXPECT_EQ(out.n_components, 0);
}

}  // namespace

// Targets far from zero: the NIPALS route centres the stack again, and what Y's centring
// rounded off its mean (eps |mean| a value) must not become a direction of the stacked X'Y.
// X is one direction (each row a multiple of (1, -2, 1), plus an offset in its first column):
// one component is the fit at every offset of y, moved by the rounding of y + offset alone,
// and a second one is past X's rank at every offset (it was served from 1e3 deviations on).
TEST(RidgePls, TargetsFarFromZeroKeepTheFitAboutTheirMean) {
  constexpr int64_t n = 15, p = 3;
  std::vector<double> X(n * p), y(n);
  const double v[p] = {1.0, -2.0, 1.0};
  for (int64_t i = 0; i < n; ++i) {
    const double a = static_cast<double>((i * 7) % 11 - 5) + 0.25 * static_cast<double>(i);
    for (int64_t j = 0; j < p; ++j) X[i * p + j] = a * v[j] + (j == 0 ? 3.0 : 0.0);
    y[i] = 0.3 * a + std::sin(1.3 * static_cast<double>(i));
  }
  double mean = 0.0, deviation = 0.0;
  for (const double t : y) mean += t / n;
  for (const double t : y) deviation += (t - mean) * (t - mean) / n;
  deviation = std::sqrt(deviation);
  const auto fit = [&](double offset, int32_t components, WeightedPlsResult& out) {
    std::vector<double> shifted = y;
    for (double& t : shifted) t += offset * deviation;
    Config config = ext_test::config_with(components);
    config.scale_x = config.scale_y = 0;
    Context ctx;
    const qmx_status_t s = qmx::core::fit_ridge_pls(ctx, config, rowmajor(X, n, p), rowmajor(shifted, n, 1), 10.0, out);
    return std::make_pair(s, std::string(ctx.error));
  };
  WeightedPlsResult at_zero;
  ASSERT_EQ(fit(0.0, 1, at_zero).first, QMX_STATUS_OK);
  for (const double offset : {0.0, 1e3, 1e4, 3e4, 1e5, 1e6, 1e7}) {
    SCOPED_TRACE(testing::Message() << "y + " << offset << " deviations");
    WeightedPlsResult one, two;
    ASSERT_EQ(fit(offset, 1, one).first, QMX_STATUS_OK);
    // y + offset rounds each value by up to half an ulp of the offset: the coefficients move
    // by about that over y's spread, never more.
    const double moved = 8.0 * std::numeric_limits<double>::epsilon() * std::fmax(offset, 1.0);
    ext_test::expect_near_rel(one.coefficients, at_zero.coefficients, moved, "coefficients");
    const auto [status, message] = fit(offset, 2, two);
    EXPECT_EQ(status, QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(message, "X weights vanished at component 1");
  }
}

// An octane-like target (about 87, a deviation of about 1.5) on 20 rows of 12 columns: what
// Y's centring rounded off its mean lies far within what the core's tests allow the Y column,
// so it cannot become a direction of the stacked X'Y, and the fit is the stack with zero
// penalty rows, bit for bit as before the penalty rows could hold that residue (holding it
// moved these coefficients by a few ulps). Dyadic data: the same doubles on every machine.
TEST(RidgePls, AnOctaneLikeTargetKeepsTheFitOfZeroPenaltyRows) {
  constexpr int64_t n = 20, p = 12;
  std::vector<double> X(n * p), y(n);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      X[i * p + j] = static_cast<double>(((i * 7 + j * 3) % 11) * ((j % 4) + 1) + (i * j) % 5) / 8.0 + 0.5 * j;
    }
    y[i] = 87.0 + static_cast<double>((i * 5) % 13 - 6) / 4.0 + X[i * p + 1] / 16.0;
  }
  const struct {
    const char* name;
    double lambda;
    bool column_units;
    double coefficients[p];
  } cases[] = {
      {"lambda 0.1",
       0.1,
       false,
       {0x1.8c874ab7ed45dp-6, 0x1.0ad34f62418ep-4, -0x1.cb150ce7c4f5ap-4, -0x1.c7694c9a913f5p-3, 0x1.8b4658b17058cp-6,
        0x1.2e061451da698p-4, -0x1.db7a8ad1c0a69p-3, -0x1.f7ca14a1e28fcp-5, -0x1.40900b9cdd824p-8,
        0x1.b9e401709bad2p-8, -0x1.6a2ad2afeba03p-4, 0x1.52bc2b3380a28p-4}},
      {"lambda 0.1 in the columns' units",
       0.1,
       true,
       {0x1.5bbe6b8bbf153p-3, 0x1.c0d8b73c6ca5fp-4, -0x1.a676918e61a4ep-5, -0x1.a0be95cc60893p-3, 0x1.00ea26b7e0e97p-4,
        0x1.ec0e29f39553ap-3, -0x1.ee9c4f0c3ffb4p-3, -0x1.48890c66b41bcp-4, -0x1.425419134caa5p-2,
        0x1.9450e27cfffdap-4, -0x1.1e38eb6f7f268p-4, 0x1.a1eef7935dcdbp-6}},
      {"lambda 10",
       10.0,
       false,
       {0x1.3315132eb1018p-6, 0x1.d740ce1e3d2b2p-5, -0x1.900d20edc055ap-4, -0x1.983b1b32810ffp-3, 0x1.465dede3b5bcep-6,
        0x1.03fb6278ccfcep-4, -0x1.987ff0b2b237p-3, -0x1.e293bcc70b1b4p-5, -0x1.b352c018f59c8p-9,
        0x1.4c5b8f9a19848p-8, -0x1.59838314f6ac2p-4, 0x1.19a6187c8f1fcp-4}},
      {"lambda 10 in the columns' units",
       10.0,
       true,
       {0x1.0bc7fd85265e1p-3, 0x1.c3814d6810a8ep-4, -0x1.abddb6b2f3bf9p-5, -0x1.2ceee776718a5p-3, 0x1.3a57a261f56b1p-4,
        0x1.7097ce402b278p-3, -0x1.6f2ca3dff570ep-3, -0x1.dab3bb236f97dp-5, -0x1.1dd53b70f19c8p-3,
        0x1.0983007ace1p-4, -0x1.2514d1aefc315p-4, 0x1.5c4643ca81d3cp-6}},
  };
  for (const auto& c : cases) {
    Config config = ext_test::config_with(2);
    config.scale_x = config.scale_y = 0;
    Context ctx;
    WeightedPlsResult out;
    const qmx_status_t s =
        c.column_units
            ? qmx::core::fit_ridge_pls_in_column_units(ctx, config, rowmajor(X, n, p), rowmajor(y, n, 1), c.lambda, out)
            : qmx::core::fit_ridge_pls(ctx, config, rowmajor(X, n, p), rowmajor(y, n, 1), c.lambda, out);
    ASSERT_EQ(s, QMX_STATUS_OK) << c.name << ": " << ctx.error;
    ASSERT_EQ(out.coefficients.size(), static_cast<size_t>(p)) << c.name;
    for (int64_t j = 0; j < p; ++j) EXPECT_EQ(out.coefficients[j], c.coefficients[j]) << c.name << ", column " << j;
  }
}
