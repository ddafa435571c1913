// PLS-GLM: with every component the GLM of R's glm(), the checks and their messages, the
// degenerate and unconverged fits, and the prediction's inverse links.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_nonlinear_r.hpp"
#include "models/extended/pls_glm.hpp"
#include "offset_rows_support.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::fit_pls_glm;
using qmx::core::GlmFamily;
using qmx::core::PlsGlmResult;
using qmx::core::predict_pls_glm;

namespace rr = extended_nonlinear_r;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A failed fit must clear the shape counts and both vectors. The family is left unchecked, so no
// test relies on its value after a failure.
void expect_empty(const PlsGlmResult& out) {
  EXPECT_EQ(out.n_features, 0);
  EXPECT_EQ(out.n_targets, 0);
  EXPECT_EQ(out.n_components, 0);
  EXPECT_TRUE(out.coefficients.empty());
  EXPECT_TRUE(out.intercept.empty());
}

// With as many components as features, the scores span the same space as the columns of X, so the
// component fit must reproduce the ordinary GLM of each family. The test asks for 10 components
// and relies on the cap to bring that down to p.
TEST(PlsGlm, AllComponentsGiveTheGlmOfR) {
  struct Case {
    GlmFamily family;
    const double* y;
    const double* want;  // intercept, then the p coefficients
  };
  const Case cases[] = {
      {GlmFamily::Gaussian, rr::kGlmYGaussian, rr::kGlmGaussian},
      {GlmFamily::Poisson, rr::kGlmYPoisson, rr::kGlmPoisson},
      {GlmFamily::Binomial, rr::kGlmYBinomial, rr::kGlmBinomial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.family));
    Context ctx;
    // A message left from an earlier call has to be gone after a successful fit; starting from an
    // empty one would prove nothing.
    ctx.set_error("stale");
    PlsGlmResult out;
    ASSERT_EQ(fit_pls_glm(ctx, 10, c.family, 100, 1e-10, rowmajor(rr::kGlmX, rr::kGlmN, rr::kGlmP),
                          rowmajor(c.y, rr::kGlmN, 1), out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(out.family, c.family);
    EXPECT_EQ(out.n_features, rr::kGlmP);
    EXPECT_EQ(out.n_targets, 1);
    EXPECT_EQ(out.n_components, rr::kGlmP);  // the cap, min(10, p, n - 1)
    // The intercept goes first so that got has the layout of the reference: index 0 is the
    // intercept and index j is coefficient j - 1. That is why the loop below runs to kGlmP
    // inclusive.
    std::vector<double> got = out.intercept;
    got.insert(got.end(), out.coefficients.begin(), out.coefficients.end());
    // The tolerance is relative to each reference value, so small coefficients are held to the
    // same number of digits as large ones.
    for (int j = 0; j <= rr::kGlmP; ++j) EXPECT_NEAR(got[j], c.want[j], 1e-7 * std::fabs(c.want[j])) << j;
  }
}

// Each case breaks at least one rule and names the status and message expected. Two cases break
// two rules at once and so fix the order: differing row counts win over a negative stride, and an
// infinity in X wins over a NaN in Y.
TEST(PlsGlm, ChecksInTheirOrder) {
  const pls_test::Data d = pls_test::make_data(6, 3, 1, 51);
  // Each y vector spoils a single entry of six otherwise valid responses. The value 1.0000001 lies
  // just above the binomial bound, so a check with a loose margin would miss it.
  std::vector<double> x_nan = d.X, y_over = {0.0, 1.0, 1.0000001, 0.5, 0.0, 1.0},
                      y_nan = {1.0, 2.0, kNaN, 0.0, 3.0, 1.0}, y_neg = {1.0, 2.0, -1.0, 0.0, 3.0, 1.0},
                      y_inf = {1.0, 2.0, std::numeric_limits<double>::infinity(), 0.0, 3.0, 1.0};
  // Index 4 of the 6 x 3 row-major data is row 1, column 1.
  x_nan[4] = kNaN;
  std::vector<double> x_inf = d.X;
  // Index 17 is the last cell, row 5, column 2, so a scan of X that stops early would let it
  // through.
  x_inf[17] = -std::numeric_limits<double>::infinity();
  std::vector<float> xf(18, 1.0f);
  qmx_matrix_view_t bad_x = d.x_view();
  // This view also goes with a five-row Y, so its stride must not be what gets reported.
  bad_x.row_stride = -1;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    // The family is a plain integer here so that a case can pass 3, which none of the accepted
    // families has; it is cast only at the call.
    int32_t family, n_components, max_iter;
    double tol;
    qmx_status_t status;
    const char* message;
  };
  // The row, component, iteration and tolerance limits share one message. A NaN tolerance must
  // fail as well, although the comparison tol < 0 is false for it.
  const char* kParams = "PLS-GLM needs 2+ rows, n_components >= 1, max_iter >= 1 and tol >= 0";
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  const Case cases[] = {
      {"rows differ, views invalid", bad_x, rowmajor(d.Y, 5, 1), 0, 2, 10, 1e-8, QMX_STATUS_SHAPE_MISMATCH,
       "X and Y must have the same number of rows"},
      {"one row", rowmajor(d.X, 1, 3), rowmajor(d.Y, 1, 1), 0, 2, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"no component", X, Y, 0, 0, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"no iteration", X, Y, 0, 2, 0, 1e-8, QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"NaN tol", X, Y, 0, 2, 10, kNaN, QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"negative tol", X, Y, 0, 2, 10, -1e-300, QMX_STATUS_INVALID_ARGUMENT, kParams},
      {"family 3", X, Y, 3, 2, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT, "PLS-GLM family must be 0, 1 or 2"},
      {"F32 X", qmx_matrix_view_t{xf.data(), 6, 3, 3, 1, QMX_DTYPE_F32, 0}, Y, 0, 2, 10, 1e-8,
       QMX_STATUS_INVALID_ARGUMENT, "X must be a finite F64 row-major matrix"},
      {"NaN in X", rowmajor(x_nan, 6, 3), Y, 0, 2, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT, "X must be finite"},
      {"infinity in X before Y's check", rowmajor(x_inf, 6, 3), rowmajor(y_nan, 6, 1), 1, 2, 10, 1e-8,
       QMX_STATUS_INVALID_ARGUMENT, "X must be finite"},
      {"binomial above 1", X, rowmajor(y_over, 6, 1), 2, 2, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT,
       "binomial PLS-GLM needs Y in [0, 1]"},
      {"Poisson NaN", X, rowmajor(y_nan, 6, 1), 1, 2, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT,
       "Poisson PLS-GLM needs finite Y >= 0"},
      {"Poisson negative", X, rowmajor(y_neg, 6, 1), 1, 2, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT,
       "Poisson PLS-GLM needs finite Y >= 0"},
      {"gaussian infinity", X, rowmajor(y_inf, 6, 1), 0, 2, 10, 1e-8, QMX_STATUS_INVALID_ARGUMENT, "Y must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    PlsGlmResult out;
    // A good fit fills the record first, so the emptiness checked at the end of the loop comes
    // from the refused call and not from a freshly built record.
    ASSERT_EQ(fit_pls_glm(ctx, 2, GlmFamily::Gaussian, 10, 1e-8, X, Y, out), QMX_STATUS_OK);
    EXPECT_EQ(fit_pls_glm(ctx, c.n_components, static_cast<GlmFamily>(c.family), c.max_iter, c.tol, c.X, c.Y, out),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(out);
  }
}

// The limits themselves are legal responses: exactly 0 and 1 for the binomial family, and zero for
// the Poisson family.
TEST(PlsGlm, ResponseBoundsAreInclusive) {
  const pls_test::Data d = pls_test::make_data(6, 3, 1, 52);
  // Binomial responses may be fractions such as 0.5. Negative zero must pass the Poisson check
  // because -0.0 >= 0 holds; a test of the sign bit would refuse it.
  const std::vector<double> y01 = {0.0, 1.0, 1.0, 0.0, 0.5, 1.0}, y_counts = {-0.0, 2.0, 1.0, 0.0, 3.0, 1.0};
  Context ctx;
  PlsGlmResult out;
  EXPECT_EQ(fit_pls_glm(ctx, 2, GlmFamily::Binomial, 50, 1e-10, d.x_view(), rowmajor(y01, 6, 1), out), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(fit_pls_glm(ctx, 2, GlmFamily::Poisson, 50, 1e-10, d.x_view(), rowmajor(y_counts, 6, 1), out),
            QMX_STATUS_OK)
      << ctx.error;
}

// A zero X has no covariance with any response, so the coefficients stay zero and the intercept is
// the link function of the mean response.
TEST(PlsGlm, ZeroXGivesTheInterceptOnlyModel) {
  const std::vector<double> X(8 * 2, 0.0), y = {1.0, 0.0, 2.0, 3.0, 0.0, 1.0, 4.0, 1.0},
                                           y01 = {1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0};
  // The y values sum to 12 over 8 rows, giving 1.5 and a Poisson intercept of log(1.5), about
  // 0.405. The y01 values hold five ones, giving 0.625 and a binomial intercept of log(0.625 /
  // 0.375), about 0.511.
  const double mean = 12.0 / 8.0, mean01 = 5.0 / 8.0;
  struct Case {
    GlmFamily family;
    const std::vector<double>& y;
    double intercept;
  };
  const Case cases[] = {{GlmFamily::Gaussian, y, mean},
                        {GlmFamily::Poisson, y, std::log(mean)},
                        {GlmFamily::Binomial, y01, std::log(mean01 / (1.0 - mean01))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.family));
    Context ctx;
    PlsGlmResult out;
    ASSERT_EQ(fit_pls_glm(ctx, 3, c.family, 100, 1e-12, rowmajor(X, 8, 2), rowmajor(c.y, 8, 1), out), QMX_STATUS_OK);
    // The zeros are compared exactly, while the intercept comes out of an iteration and gets a
    // tolerance.
    EXPECT_EQ(out.coefficients, std::vector<double>(2, 0.0));
    EXPECT_NEAR(out.intercept[0], c.intercept, 1e-10);
    // The count is the capped request, min(3, 2, 7) = 2, even though no column carries any
    // information.
    EXPECT_EQ(out.n_components, 2);
  }
}

// Running out of iterations is not an error: the call returns OK with the coefficients reached so
// far. The converged fit of the same data serves only to show that one iteration stopped short.
TEST(PlsGlm, IterationLimitKeepsTheLatestCoefficients) {
  Context ctx;
  PlsGlmResult once, converged;
  const qmx_matrix_view_t X = rowmajor(rr::kGlmX, rr::kGlmN, rr::kGlmP), y = rowmajor(rr::kGlmYPoisson, rr::kGlmN, 1);
  ASSERT_EQ(fit_pls_glm(ctx, 2, GlmFamily::Poisson, 1, 1e-10, X, y, once), QMX_STATUS_OK);
  ASSERT_EQ(fit_pls_glm(ctx, 2, GlmFamily::Poisson, 100, 1e-10, X, y, converged), QMX_STATUS_OK);
  // Equal intercepts would mean that the limit of one iteration had been ignored.
  EXPECT_NE(once.intercept, converged.intercept);
  for (const double b : once.coefficients) EXPECT_TRUE(std::isfinite(b));
}

TEST(PlsGlm, OneGaussianComponentWeightsBySlopes) {
  // With one component the coefficients are proportional to each feature's least-squares
  // slope on y (with an intercept).
  const pls_test::Data d = pls_test::make_data(12, 4, 1, 53);
  Context ctx;
  PlsGlmResult out;
  // A tolerance of exactly zero is accepted; only negative values and NaN are refused.
  ASSERT_EQ(fit_pls_glm(ctx, 1, GlmFamily::Gaussian, 10, 0.0, d.x_view(), d.y_view(), out), QMX_STATUS_OK);
  std::vector<double> slope(4);
  const double y_mean = [&] {
    double s = 0.0;
    for (const double v : d.Y) s += v;
    return s / 12.0;
  }();
  for (int c = 0; c < 4; ++c) {
    double x_mean = 0.0, sxy = 0.0, sxx = 0.0;
    for (int i = 0; i < 12; ++i) x_mean += d.X[i * 4 + c] / 12.0;
    for (int i = 0; i < 12; ++i) {
      sxy += (d.X[i * 4 + c] - x_mean) * (d.Y[i] - y_mean);
      sxx += (d.X[i * 4 + c] - x_mean) * (d.X[i * 4 + c] - x_mean);
    }
    // The slope of one centred column on its own: the cross product with y over the column's sum
    // of squares.
    slope[c] = sxy / sxx;
  }
  // Dividing by the first entry removes the unknown common factor, so only the proportions are
  // compared. Column 0 is skipped because its ratio is 1 by construction.
  for (int c = 1; c < 4; ++c) {
    EXPECT_NEAR(out.coefficients[c] / out.coefficients[0], slope[c] / slope[0], 1e-10 * std::fabs(slope[c] / slope[0]));
  }
}

TEST(PlsGlm, DivergedCoefficientsEmptyTheRecord) {
  // Responses near the largest double: the slopes overflow.
  const std::vector<double> X = {0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.5, 0.0, 2.0, 1.0, 0.0};
  // Each value is finite and passes the input check, but the gap between neighbours is 3.4e308,
  // beyond the largest double of about 1.8e308. The failure is therefore numerical and not an
  // invalid argument.
  const std::vector<double> y = {1.7e308, -1.7e308, 1.7e308, -1.7e308, 1.7e308, -1.7e308};
  Context ctx;
  PlsGlmResult out;
  EXPECT_EQ(fit_pls_glm(ctx, 2, GlmFamily::Gaussian, 50, 1e-10, rowmajor(X, 6, 2), rowmajor(y, 6, 1), out),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "PLS-GLM coefficients diverged");
  expect_empty(out);
}

TEST(PlsGlm, RankDeficientScoreModelKeepsZeroCounts) {
  // Counts so large that the Poisson working weights overflow: the score model cannot be
  // solved.
  const pls_test::Data d = pls_test::make_data(6, 2, 1, 54);
  // Finite and non-negative, so the Poisson input check accepts them, yet the three large counts
  // already sum to 3e308, which overflows.
  const std::vector<double> y = {0.0, 1e308, 0.0, 1e308, 0.0, 1e308};
  Context ctx;
  PlsGlmResult out;
  EXPECT_EQ(fit_pls_glm(ctx, 2, GlmFamily::Poisson, 50, 1e-10, d.x_view(), rowmajor(y, 6, 1), out),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "PLS-GLM score model is rank deficient");
  EXPECT_EQ(out.n_features, 0);
  EXPECT_EQ(out.n_components, 0);
}

TEST(PlsGlm, PredictionAppliesTheInverseLink) {
  const pls_test::Data d = pls_test::make_data(10, 3, 2, 55);
  // The model is filled in by hand, without a fit, so the expected predictions depend only on the
  // numbers below.
  PlsGlmResult model;
  model.n_features = 3;
  model.n_targets = 2;
  // Row-major by feature, then target: entry k * 2 + j belongs to feature k and target j. Feature
  // 1, for example, has 2.0 for target 0 and 0.25 for target 1.
  model.coefficients = {0.5, -1.0, 2.0, 0.25, -0.75, 0.1};
  model.intercept = {0.3, -0.2};
  // The same rows through a column-major view.
  std::vector<double> colmajor(30);
  for (int i = 0; i < 10; ++i) {
    for (int k = 0; k < 3; ++k) colmajor[k * 10 + i] = d.X[i * 3 + k];
  }
  // A step of 1 moves to the next row and a step of 10 to the next column, the reverse of the
  // row-major layout.
  const qmx_matrix_view_t cm{colmajor.data(), 10, 3, 1, 10, QMX_DTYPE_F64, 0};
  for (const GlmFamily family : {GlmFamily::Gaussian, GlmFamily::Poisson, GlmFamily::Binomial}) {
    SCOPED_TRACE(static_cast<int>(family));
    model.family = family;
    std::vector<double> got, strided;
    predict_pls_glm(model, d.x_view(), got);
    predict_pls_glm(model, cm, strided);
    // Exact equality: the strides may change where a value is read, but not the arithmetic done
    // with it.
    EXPECT_EQ(got, strided);
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 10; ++i) {
      for (int j = 0; j < 2; ++j) {
        double eta = model.intercept[j];
        for (int k = 0; k < 3; ++k) eta += d.X[i * 3 + k] * model.coefficients[k * 2 + j];
        const double want = family == GlmFamily::Poisson    ? std::exp(eta)
                            : family == GlmFamily::Binomial ? 1.0 / (1.0 + std::exp(-eta))
                                                            : eta;
        // The comparison allows 4 units in the last place, enough for a differently rounded exp or
        // sum but not for another formula.
        EXPECT_DOUBLE_EQ(got[i * 2 + j], want);
        if (family == GlmFamily::Binomial) {
          // The probabilities must lie strictly inside the interval; rounding to exactly 0 or 1
          // would fail here.
          EXPECT_TRUE(got[i * 2 + j] > 0.0 && got[i * 2 + j] < 1.0);
        }
        if (family == GlmFamily::Poisson) {
          EXPECT_GT(got[i * 2 + j], 0.0);
        }
      }
    }
  }
}

// Rows far from zero: X and the new rows plus 1e2 .. 1e6 times each column's spread, y plus
// as many times its own. A gaussian component's covariance carries each raw column's
// rounding met by the other residual: judged against the product of the raw norms, which
// hold both offsets, a real component at 1e6 was taken for rounding and dropped without a
// word (5e-2 of the spread off). References: the definition in 200-bit mpmath on the same
// doubles (tests/fixtures/gen_offset_rows.py).
TEST(PlsGlm, GaussianComponentsOnRowsFarFromZero) {
  using namespace offset_rows;
  for (int f = 0; f < kFactorCount; ++f) {
    // The shifted X, the new rows and y come together with the tolerance for that offset, so each
    // factor is judged by its own bound.
    const Shifted rows = shifted(f);
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE(::testing::Message() << "offset " << kFactors[f] << " x spread, " << kGlmCounts[c]
                                        << " components");
      Context ctx;
      PlsGlmResult model;
      ASSERT_EQ(fit_pls_glm(ctx, kGlmCounts[c], GlmFamily::Gaussian, 100, 1e-10, rowmajor(rows.X, kN, kP),
                            rowmajor(rows.y, kN, 1), model),
                QMX_STATUS_OK)
          << ctx.error;
      std::vector<double> got;
      predict_pls_glm(model, rowmajor(rows.X_new, kNew, kP), got);
      // The references lie in blocks of kNew values, two component counts per factor. Factor 1
      // with the second count is block 1 * 2 + 1 = 3 and starts at 3 * kNew.
      expect_predictions(got, kGlm + (f * 2 + c) * kNew, rows.tolerance);
    }
  }
}

}  // namespace
