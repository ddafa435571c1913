// CPPLS: the gamma check, the column-scaling form against the kernel, degenerate data, data
// near the ends of the doubles, counts past what wide spectra carry. Both forms against
// scikit-learn and R: extended_variants_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "models/extended/cppls.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"
#include "support/scaled_answers.hpp"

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

TEST(Cppls, DegenerateData) {
  // A zero Y leaves nothing to fit, not even rounding: zero coefficients. One row, or none,
  // holds no component: the count is refused, never cut to what they hold. Nor does a
  // constant X (columns whose sums round) while Y holds something: its first component is
  // refused on both forms.
  const pls_test::Data d = pls_test::make_data(10, 4, 2, 3);
  const std::vector<double> zeros(20, 0.0);
  std::vector<double> constant(40);
  for (size_t e = 0; e < constant.size(); ++e) constant[e] = e % 4 == 1 ? 298.15 : 0.1;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    qmx_status_t status;
    const char* message;  // null: zero coefficients
  };
  const Case cases[] = {
      {"zero Y", d.x_view(), rowmajor(zeros, 10, 2), QMX_STATUS_OK, nullptr},
      {"constant X, zero Y", rowmajor(constant, 10, 4), rowmajor(zeros, 10, 2), QMX_STATUS_OK, nullptr},
      {"one row", rowmajor(d.X, 1, 4), rowmajor(d.Y, 1, 2), QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 0; got 3"},
      {"no rows", rowmajor(d.X, 0, 4), rowmajor(d.Y, 0, 2), QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 0; got 3"},
      {"constant X", rowmajor(constant, 10, 4), d.y_view(), QMX_STATUS_NUMERICAL_FAILURE,
       "CPPLS X weights vanished at component 0"},
      {"constant X, one target", rowmajor(constant, 10, 4), rowmajor(d.Y, 10, 1), QMX_STATUS_NUMERICAL_FAILURE,
       "CPPLS X weights vanished at component 0"},
  };
  for (const Case& c : cases) {
    for (const qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SIMPLS}) {
      SCOPED_TRACE(std::string(c.name) + (solver == QMX_SOLVER_SIMPLS ? ", column form" : ", weight form"));
      Context ctx;
      CpplsResult out;
      const qmx_status_t s = fit_cppls(ctx, config_with(3, solver), c.X, c.Y, 0.6, out);
      if (c.message != nullptr) {
        EXPECT_EQ(s, c.status);
        EXPECT_STREQ(ctx.error, c.message);
        EXPECT_EQ(out.n_components, 0);
        EXPECT_TRUE(out.coefficients.empty());
        continue;
      }
      ASSERT_EQ(s, QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(out.coefficients, std::vector<double>(8, 0.0));
      EXPECT_EQ(out.n_components, 3);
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

// The test spectra with X, y or both near the ends of the doubles, through the C entry:
// the scores' squares, the columns' root mean squares and the kernel's products used to
// leave the normal range there, and both forms answered 0 with fewer components or other
// coefficients. Now each gives the answer in the data's units: bit for bit at even powers of
// two (whose square roots, the factors at gamma 0.5, are powers of two too), within rounding
// at other factors. Coefficients beyond the doubles are refused with 7, and so is a
// column to be scaled whose root mean square lies below the normal doubles (one column of
// subnormal values), which with gamma 0 is not scaled and fits.
TEST(Cppls, DataNearTheEndsOfTheDoubles) {
  const units_rows::Data& d = units_rows::small_set();
  std::vector<double> Y2(static_cast<size_t>(2 * d.n));
  for (int64_t i = 0; i < d.n; ++i) {
    Y2[2 * i] = d.y[i];
    Y2[2 * i + 1] = d.y[i] * d.y[i] + 0.1 * d.X[i * d.p + 3];
  }
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  struct Form {
    const char* name;
    qmx_solver_t solver;
    double gamma;
    int64_t q;
  };
  const auto fit = [&](const Form& form, double cx, double cy, int64_t column = -1) {
    std::vector<double> X = d.X, Y = form.q == 1 ? d.y : Y2;
    for (int64_t e = 0; e < static_cast<int64_t>(X.size()); ++e) {
      if (column < 0 || e % d.p == column) X[e] *= cx;
    }
    for (double& v : Y) v *= cy;
    const qmx_matrix_view_t vX = rowmajor(X, d.n, d.p), vY = rowmajor(Y, d.n, form.q);
    qmx_config_s* config = nullptr;
    qmx_config_create(&config);
    qmx_config_set_solver(config, form.solver);
    qmx_config_set_n_components(config, 3);
    qmx_method_result_s* result = nullptr;
    const qmx_status_t s = qmx_estimators_cppls_fit(ctx, config, &vX, &vY, form.gamma, &result);
    qmx_config_destroy(config);
    return scaled_answers::outcome(ctx, s, result);
  };
  const std::vector<scaled_answers::Degree> degrees = {
      {"coefficients", -1, 1}, {"x_mean", 1, 0}, {"y_mean", 0, 1}, {"predictions", 0, 1}, {"rmse", 0, 1}};
  const Form forms[] = {
      {"weight-vector form", QMX_SOLVER_NIPALS, 0.5, 1},
      {"weight-vector form, two targets", QMX_SOLVER_NIPALS, 0.5, 2},
      {"column-scaling form, gamma 0", QMX_SOLVER_SIMPLS, 0.0, 1},
      {"column-scaling form, gamma 0.5", QMX_SOLVER_SIMPLS, 0.5, 1},
      {"column-scaling form, gamma 1", QMX_SOLVER_SIMPLS, 1.0, 1},
      {"column-scaling form, gamma 0.5, two targets", QMX_SOLVER_SIMPLS, 0.5, 2},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const units_rows::Outcome base = fit(form, 1.0, 1.0);
    ASSERT_EQ(base.status, QMX_STATUS_OK) << base.message;
    for (const bool powers : {true, false}) {
      const std::vector<scaled_answers::Factor> factors =
          powers ? scaled_answers::far_powers_of_two() : scaled_answers::far_factors();
      for (const scaled_answers::Factor& f : factors) {
        const units_rows::Outcome got = fit(form, f.x, f.y);
        ASSERT_EQ(got.status, QMX_STATUS_OK) << f.label << ": " << got.message;
        scaled_answers::expect_scaled(base, got, f, degrees, powers ? 0.0 : 1e-12);
      }
    }
    for (const double c : {1e-300, 1e300}) {
      const units_rows::Outcome got = fit(form, c, 1.0 / c);
      EXPECT_EQ(got.status, QMX_STATUS_NUMERICAL_FAILURE) << c;
      EXPECT_EQ(got.message, "CPPLS coefficients leave the range of normal doubles in the units of X and Y") << c;
    }
  }
  const units_rows::Outcome subnormal = fit(forms[3], 1e-310, 1.0, 5);
  EXPECT_EQ(subnormal.status, QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(subnormal.message, "CPPLS column root mean squares leave the range of normal doubles in the units of X");
  EXPECT_EQ(fit(forms[2], 1e-310, 1.0, 5).status, QMX_STATUS_OK);
  qmx_context_destroy(ctx);
}

// Wide spectra, 30 x 300 (eight Gaussian bands on an offset of 0.2, noise about 1e-4), one
// response, four new rows: from about 23 components the covariance the exact PLS has left is
// far below eps |X| |y|. The weight form deflates X but not Y, so the late scores, of rounding
// size, lean on the early ones and Xd^T Yc picked up Yc's large parts along them: those counts
// answered 0 from that rounding, up to the whole spread off and moved by as much by a one-ulp
// nudge of X. Past what the data carry, every count now stops where the data end (the answer
// of the count before, which no nudge moves) or refuses naming the component.
TEST(Cppls, WeightFormAtCountsPastWhatWideSpectraCarry) {
  constexpr int64_t kN = 30, kP = 300, kNew = 4, kBands = 8;
  for (const uint64_t seed : {2u, 3u, 5u}) {
    SCOPED_TRACE(seed);
    qmx::rng::SplitMix64 rng(seed);
    double centre[kBands], width[kBands];
    for (int64_t k = 0; k < kBands; ++k) {
      centre[k] = 0.05 + 0.9 * rng.next_double();
      width[k] = 0.01 + 0.07 * rng.next_double();
    }
    const double y_load[kBands] = {0.8, -1.3, 0.4, 1.1, -0.6, 0.9, -1.7, 0.3};
    std::vector<double> X((kN + kNew) * kP), y(kN);
    for (int64_t i = 0; i < kN + kNew; ++i) {
      double response = 0.0;
      std::vector<double> amount(kBands);
      for (int64_t k = 0; k < kBands; ++k) {
        amount[k] = rng.next_double();
        response += y_load[k] * amount[k];
      }
      for (int64_t j = 0; j < kP; ++j) {
        const double wl = static_cast<double>(j) / (kP - 1);
        double v = 0.2 + 1.7e-4 * (2.0 * rng.next_double() - 1.0);
        for (int64_t k = 0; k < kBands; ++k) v += amount[k] * std::exp(-0.5 * std::pow((wl - centre[k]) / width[k], 2));
        X[i * kP + j] = v;
      }
      if (i < kN) y[i] = response + 1.7e-3 * (2.0 * rng.next_double() - 1.0);
    }
    const std::vector<double> train(X.begin(), X.begin() + kN * kP), fresh(X.begin() + kN * kP, X.end());
    std::vector<double> nudged = train;
    for (double& v : nudged) v = std::nextafter(v, rng.next_double() < 0.5 ? -1e300 : 1e300);

    // The new rows' predictions, or the status and message of a refusal.
    const auto predict = [&](const std::vector<double>& Xt, int32_t count, std::vector<double>& out) {
      Context ctx;
      CpplsResult r;
      const qmx_status_t s = fit_cppls(ctx, config_with(count), rowmajor(Xt, kN, kP), rowmajor(y, kN, 1), 0.5, r);
      if (s != QMX_STATUS_OK) return std::string(ctx.error);
      out.assign(kNew, r.y_mean[0]);
      for (int64_t i = 0; i < kNew; ++i) {
        for (int64_t j = 0; j < kP; ++j) out[i] += (fresh[i * kP + j] - r.x_mean[j]) * r.coefficients[j];
      }
      return std::string();
    };
    std::vector<double> before;
    ASSERT_EQ(predict(train, 20, before), "");
    const auto [low, high] = std::minmax_element(before.begin(), before.end());
    const double spread = *high - *low;
    for (int32_t count = 21; count <= kN - 1; ++count) {
      SCOPED_TRACE(count);
      std::vector<double> got, moved;
      const std::string refused = predict(train, count, got);
      if (!refused.empty()) {
        EXPECT_NE(refused.find("at component"), std::string::npos) << refused;
        continue;
      }
      ASSERT_EQ(predict(nudged, count, moved), "");
      for (int64_t i = 0; i < kNew; ++i) EXPECT_LE(std::fabs(moved[i] - got[i]), 1e-6 * spread) << "row " << i;
    }
  }
}

}  // namespace
