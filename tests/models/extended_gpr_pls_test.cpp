// GPR-PLS: the GP on SIMPLS scores against scikit-learn's GaussianProcessRegressor, the
// checks in their order, the Cholesky failure, the pipeline refusal and prediction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_nonlinear_sklearn.hpp"
#include "models/extended/gpr_pls.hpp"
#include "pls_test_support.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::expect_near_rel;
using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::fit_gp_on_scores;
using qmx::core::fit_gpr_pls;
using qmx::core::GpHeadResult;
using qmx::core::GprPlsResult;
using qmx::core::predict_gpr_pls;

namespace sk = extended_nonlinear_sklearn;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// This is the state a refused fit must leave behind: no sizes, no vectors, and the GP head back at
// 1.0 and 0.001 rather than at zero. The doubles are compared exactly, so values left from an
// earlier fit or from the refused call's own arguments show up.
void expect_empty(const GprPlsResult& out) {
  EXPECT_EQ(out.n_samples, 0);
  EXPECT_EQ(out.n_components, 0);
  EXPECT_EQ(out.length_scale, 0.0);
  EXPECT_TRUE(out.rotation_r.empty());
  EXPECT_TRUE(out.x_mean.empty());
  EXPECT_TRUE(out.predictions.empty());
  EXPECT_EQ(out.gp_head.n_samples, 0);
  EXPECT_EQ(out.gp_head.length_scale, 1.0);
  EXPECT_EQ(out.gp_head.noise_level, 0.001);
  EXPECT_TRUE(out.gp_head.alpha.empty());
}

// |got - want| <= tol entry by entry: L_ and the variances carry absolute rounding.
void expect_within(const std::vector<double>& got, const double* want, size_t count, double tol, const char* what) {
  // The size is asserted first because the loop indexes got up to count. A failed ASSERT here
  // returns from this helper only, and the calling test goes on.
  ASSERT_EQ(got.size(), count) << what;
  for (size_t e = 0; e < count; ++e) EXPECT_NEAR(got[e], want[e], tol) << what << " entry " << e;
}

TEST(GprPls, MatchesTheGaussianProcessOfScikitLearn) {
  const int64_t n = sk::kGprN, p = sk::kGprP;
  Context ctx;
  GprPlsResult out;
  ASSERT_EQ(fit_gpr_pls(ctx, config_with(sk::kGprK), rowmajor(sk::kGprX, n, p), rowmajor(sk::kGprY, n, 1),
                        sk::kGprLengthScale, sk::kGprNoise, 0, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.n_samples, n);
  EXPECT_EQ(out.n_features, p);
  EXPECT_EQ(out.n_components, sk::kGprK);
  EXPECT_EQ(out.gp_head.n_samples, n);
  EXPECT_EQ(out.gp_head.n_components, sk::kGprK);
  expect_near_rel(out.gp_head.alpha, sk::kGprAlpha, n, 1e-9, "alpha");
  // All n * n entries are compared, so the part above the diagonal has to match the fixture too.
  expect_within(out.gp_head.L_lower, sk::kGprL, n * n, 1e-9, "L_lower");
  expect_within(out.predictive_variance, sk::kGprVariance, n, 1e-9, "predictive_variance");
  expect_near_rel(out.predictions, sk::kGprPredictions, n, 1e-9, "predictions");
  // The comparison with the fixture would accept a variance 1e-10 below a reference of zero. These
  // bounds have no tolerance, so rounding may not push a variance below 0 or above 1.
  for (const double v : out.predictive_variance) EXPECT_TRUE(v >= 0.0 && v <= 1.0);

  // New rows: the training rows again reproduce the in-sample means.
  std::vector<double> pred;
  ASSERT_EQ(predict_gpr_pls(ctx, out, rowmajor(sk::kGprX, n, p), pred), QMX_STATUS_OK);
  // Both sides come from the same fit, which allows a tighter tolerance than the 1e-9 used against
  // the fixture. It is still not an exact match.
  expect_near_rel(pred, out.predictions, 1e-11, "prediction of the training rows");

  // The seed is not used.
  GprPlsResult seeded;
  ASSERT_EQ(fit_gpr_pls(ctx, config_with(sk::kGprK), rowmajor(sk::kGprX, n, p), rowmajor(sk::kGprY, n, 1),
                        sk::kGprLengthScale, sk::kGprNoise, 987654321, seeded),
            QMX_STATUS_OK);
  // The comparison is exact: two fits that differ only in the seed must agree in each value.
  EXPECT_EQ(seeded.gp_head.alpha, out.gp_head.alpha);
  EXPECT_EQ(seeded.predictive_variance, out.predictive_variance);
}

TEST(GprPls, ChecksInTheirOrder) {
  const pls_test::Data d = pls_test::make_data(6, 4, 1, 71);
  const std::vector<double> two(12, 1.0);
  const qmx_matrix_view_t X = d.x_view(), y = d.y_view();
  struct Case {
    const char* name;
    qmx_matrix_view_t Y;
    int32_t n_components;
    double length_scale, noise;
    qmx_status_t status;
    const char* message;
  };
  // Some rows break several rules at once, and the message tells which check ran first. The first
  // has a zero length scale, two targets and 5 rows against X's 6, and the length scale wins; in
  // the fifth the target count wins over the row count. NaN must fail the positivity test, so that
  // test has to be one NaN cannot pass, while infinity passes it and is caught by the finiteness
  // test. Five components exceed min(6,4) = 4.
  const Case cases[] = {
      {"zero length scale before shapes", rowmajor(two, 5, 2), 2, 0.0, 0.1, QMX_STATUS_INVALID_ARGUMENT,
       "length_scale must be strictly positive"},
      {"NaN length scale", y, 2, kNaN, 0.1, QMX_STATUS_INVALID_ARGUMENT, "length_scale must be strictly positive"},
      {"zero noise", y, 2, 1.0, 0.0, QMX_STATUS_INVALID_ARGUMENT, "noise_level must be strictly positive"},
      {"infinite noise", y, 2, 1.0, kInf, QMX_STATUS_INVALID_ARGUMENT, "noise_level must be finite"},
      {"two targets, rows differ", rowmajor(two, 5, 2), 2, 1.0, 0.1, QMX_STATUS_SHAPE_MISMATCH,
       "fit_gpr_pls: Y must be n x 1 (single target only)"},
      {"rows differ", rowmajor(d.Y, 5, 1), 2, 1.0, 0.1, QMX_STATUS_SHAPE_MISMATCH, "fit_gpr_pls: X.rows=6 != Y.rows=5"},
      {"too many components", y, 5, 1.0, 0.1, QMX_STATUS_INVALID_ARGUMENT,
       "fit_gpr_pls: n_components=5 out of range [1, min(6,4)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    GprPlsResult out;
    // A good fit fills the record first. Without it the emptiness check below would pass even if a
    // refusal left the record untouched.
    ASSERT_EQ(fit_gpr_pls(ctx, config_with(2), X, y, 1.0, 0.1, 0, out), QMX_STATUS_OK);
    EXPECT_EQ(fit_gpr_pls(ctx, config_with(c.n_components), X, c.Y, c.length_scale, c.noise, 0, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(out);
  }
  // min(n, p) components pass this fit's own test.
  Context ctx;
  GprPlsResult out;
  EXPECT_EQ(fit_gpr_pls(ctx, config_with(4), X, y, 1.0, 0.1, 0, out), QMX_STATUS_OK) << ctx.error;
  // An infinite length scale is a constant kernel, and fits.
  ASSERT_EQ(fit_gpr_pls(ctx, config_with(2), X, y, kInf, 0.1, 0, out), QMX_STATUS_OK);
  // With each kernel entry equal to 1, the noise of 0.1 on the diagonal is what keeps the matrix
  // positive definite. The length scale is thus not held to the finiteness rule that applies to
  // the noise.
  for (const double m : out.predictions) EXPECT_TRUE(std::isfinite(m));
}

TEST(GprPls, PipelineIsRefusedAndTheDefaultConfigurationFits) {
  const pls_test::Data d = pls_test::make_data(20, 24, 1, 72);
  qmx::core::Pipeline pipeline;
  pipeline.entries = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_SMOOTH, {}}};
  Config config;
  // The configuration holds a plain pointer, so the pipeline has to outlive each fit that uses
  // this configuration.
  config.pipeline = &pipeline;
  Context ctx;
  GprPlsResult out;
  EXPECT_EQ(fit_gpr_pls(ctx, config, d.x_view(), d.y_view(), 1.0, 0.01, 0, out), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "GPR-PLS does not support a preprocessing pipeline");
  // The record was never filled here, so this shows that the refused fit wrote nothing into it;
  // clearing an older fit is covered by the test above.
  expect_empty(out);

  ASSERT_EQ(fit_gpr_pls(ctx, Config{}, d.x_view(), d.y_view(), 1.0, 0.01, 0, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.n_components, 2);
  // The default configuration takes 2 components, and the rotation has one row per feature: 24 * 2
  // = 48 entries.
  EXPECT_EQ(out.rotation_r.size(), 48u);
}

TEST(GprPls, GpOnScoresChecksAndCholeskyFailure) {
  Context ctx;
  GpHeadResult head;
  // Two identical score rows: with a noise that vanishes beside 1 the matrix is singular.
  const std::vector<double> twins = {0.3, -0.2, 0.3, -0.2}, y = {1.0, -1.0};
  EXPECT_EQ(fit_gp_on_scores(ctx, twins, 2, 2, y, 1.0, 1e-20, head), QMX_STATUS_NUMERICAL_FAILURE);
  // The escapes are the UTF-8 bytes of a middle dot and a long dash. A hex escape runs on through
  // any hex digit after it, so a letter from A to F directly behind one would change the byte.
  EXPECT_STREQ(ctx.error,
               "fit_gp_on_scores: Cholesky of (K + noise\xC2\xB7I) failed \xE2\x80\x94 try a larger noise_level or "
               "fewer components");
  // With 1e-3 the second pivot is 1.001 - 1 / 1.001, about 0.002, and the same rows factorise. The
  // head is now filled, so the first refusal in the loop below has to clear it.
  EXPECT_EQ(fit_gp_on_scores(ctx, twins, 2, 2, y, 1.0, 1e-3, head), QMX_STATUS_OK);

  struct Case {
    const char* name;
    int32_t n, k;
    size_t y_size;
    double length_scale, noise;
    qmx_status_t status;
    const char* message;
  };
  // The scores passed are the four values of twins throughout. Three rows of 2 need 6, and the
  // response has 3 entries there so that only the score count is wrong; in the last row 2 * 2 = 4
  // fits and the response is one too long. With n = 0 both counts are wrong as well, yet the range
  // check answers first.
  const Case cases[] = {
      {"no rows", 0, 2, 2, 1.0, 0.1, QMX_STATUS_INVALID_ARGUMENT, "fit_gp_on_scores: n=0 k=2 must be >= 1"},
      {"negative length scale", 2, 2, 2, -1.0, 0.1, QMX_STATUS_INVALID_ARGUMENT,
       "length_scale must be strictly positive"},
      {"NaN noise", 2, 2, 2, 1.0, kNaN, QMX_STATUS_INVALID_ARGUMENT, "noise_level must be strictly positive"},
      {"infinite noise", 2, 2, 2, 1.0, kInf, QMX_STATUS_INVALID_ARGUMENT, "noise_level must be finite"},
      {"score count", 3, 2, 3, 1.0, 0.1, QMX_STATUS_SHAPE_MISMATCH, "fit_gp_on_scores: T.size()=4 but n*k=6"},
      {"response count", 2, 2, 3, 1.0, 0.1, QMX_STATUS_SHAPE_MISMATCH, "fit_gp_on_scores: y_centered.size()=3 but n=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_gp_on_scores(ctx, twins, c.n, c.k, std::vector<double>(c.y_size, 0.5), c.length_scale, c.noise, head),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(head.n_samples, 0);
    EXPECT_TRUE(head.L_lower.empty());
  }
}

TEST(GprPls, PredictionChecks) {
  const pls_test::Data d = pls_test::make_data(8, 4, 1, 73);
  Context ctx;
  GprPlsResult model;
  ASSERT_EQ(fit_gpr_pls(ctx, config_with(2), d.x_view(), d.y_view(), 1.0, 0.05, 0, model), QMX_STATUS_OK);
  std::vector<double> pred;
  EXPECT_EQ(predict_gpr_pls(ctx, model, rowmajor(d.X, 2, 3), pred), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "predict_gpr_pls: X width does not match the model");
  // Eight floats form a 2 x 4 view of the right width, so the element type is the only fault.
  std::vector<float> xf(8, 0.5f);
  EXPECT_EQ(predict_gpr_pls(ctx, model, qmx_matrix_view_t{xf.data(), 2, 4, 4, 1, QMX_DTYPE_F32, 0}, pred),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X must be F64");
  // A column-major view reads the same rows.
  std::vector<double> colmajor(32);
  for (int i = 0; i < 8; ++i) {
    // Entry (i, j) moves from i * 4 + j to j * 8 + i: row 2, column 3 goes from index 11 to 26.
    // The view below matches this with a row stride of 1 and a column stride of 8.
    for (int j = 0; j < 4; ++j) colmajor[j * 8 + i] = d.X[i * 4 + j];
  }
  std::vector<double> strided;
  ASSERT_EQ(predict_gpr_pls(ctx, model, d.x_view(), pred), QMX_STATUS_OK);
  ASSERT_EQ(predict_gpr_pls(ctx, model, qmx_matrix_view_t{colmajor.data(), 8, 4, 1, 8, QMX_DTYPE_F64, 0}, strided),
            QMX_STATUS_OK);
  // Equality is exact, so the memory layout may not change the order of the arithmetic.
  EXPECT_EQ(pred, strided);
}

}  // namespace
