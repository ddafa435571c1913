// The fits on PLS components that are not affine regressions: the Gaussian process on the
// scores against scikit-learn, the GLM family switch, and the Cox model against R survival.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "capi_test_support.hpp"
#include "fixtures/capi_nonlinear_fits.hpp"

namespace {

namespace ref = capi_nonlinear_fits;
using capi_test::expect_close;
using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::rowmajor;
using capi_test::scalar;

class GeneralizedFits : public capi_test::FitTest {
 protected:
  GeneralizedFits() : FitTest(24, 5, 9001, 2) {}
};

// Reference: scikit-learn's GaussianProcessRegressor with a fixed RBF kernel on the R pls
// SIMPLS scores of the same data (gen_capi_nonlinear_fits.py).
TEST(GprPlsFit, PredictsAsTheGaussianProcessOnItsScores) {
  const int64_t n = ref::kGprN, p = ref::kGprP, k = ref::kGprK;
  qmx::core::Context ctx;
  qmx::core::Config config;
  config.n_components = ref::kGprK;
  const qmx_matrix_view_t X = rowmajor(ref::kGprX, n, p), Y = rowmajor(ref::kGprY, n, 1);
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_gpr_pls_fit(&ctx, &config, &X, &Y, ref::kGprLengthScale, ref::kGprNoise, UINT64_MAX,
                                       r.out()),
            QMX_STATUS_OK)
      << ctx.error;
  const capi_test::Matrix predictions = matrix(r.get(), "predictions");
  EXPECT_EQ(predictions.cols, 1);
  expect_close(predictions.values(), ref::kGprPredictions, n, 1e-10, "predictions");
  // The scores are R's up to the sign of each column, which the kernel does not see.
  const capi_test::Matrix scores = matrix(r.get(), "training_scores");
  ASSERT_EQ(scores.cols, k);
  std::vector<double> signed_scores = scores.values();
  for (int64_t a = 0; a < k; ++a) {
    const double sign = (signed_scores[a] < 0) == (ref::kGprScores[a] < 0) ? 1.0 : -1.0;
    for (int64_t i = 0; i < n; ++i) signed_scores[i * k + a] *= sign;
  }
  expect_close(signed_scores, ref::kGprScores, n * k, 1e-10, "training_scores");

  // The Cholesky factor, whole and lower.
  const capi_test::Matrix L = matrix(r.get(), "L_lower");
  ASSERT_EQ(L.rows, n);
  ASSERT_EQ(L.cols, n);
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_GT(L.data[i * n + i], 0.0) << i;
    for (int64_t j = i + 1; j < n; ++j) EXPECT_EQ(L.data[i * n + j], 0.0) << i << "," << j;
  }
  EXPECT_EQ(matrix(r.get(), "rotation_r").rows, p);
  EXPECT_EQ(matrix(r.get(), "alpha").rows, n);
  EXPECT_EQ(scalar(r.get(), "length_scale"), ref::kGprLengthScale);
  EXPECT_EQ(scalar(r.get(), "noise_level"), ref::kGprNoise);
  EXPECT_EQ(scalar(r.get(), "n_components"), k);
  EXPECT_EQ(scalar(r.get(), "rmse"), qmx::capi::in_sample_rmse(predictions.values(), Y));
  // 2^64 - 1 as the nearest double, 2^64, never as a negative number.
  EXPECT_EQ(scalar(r.get(), "seed"), 18446744073709551616.0);
}

TEST_F(GeneralizedFits, GlmFamilyIsPoissonForAnyNonZeroSwitch) {
  // Counts for the Poisson family.
  for (double& y : data.Y) y = std::round(std::exp(0.3 * y));
  struct Case {
    int32_t poisson;
    bool log_link;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{7, true}, Case{-1, true}}) {
    ResultPtr r;
    ASSERT_EQ(qmx_estimators_pls_glm_fit(&ctx, &config, &X, &Y, c.poisson, r.out()), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(scalar(r.get(), "poisson"), c.log_link ? 1.0 : 0.0) << c.poisson;
    EXPECT_EQ(scalar(r.get(), "n_components"), 2.0);
    // The predictions are the inverse link of intercept + x B on raw X.
    const capi_test::Matrix B = matrix(r.get(), "coefficients"), b0 = matrix(r.get(), "intercept");
    const std::vector<double> predictions = matrix(r.get(), "predictions").values();
    ASSERT_EQ(B.rows, data.p);
    ASSERT_EQ(predictions.size(), static_cast<size_t>(data.n));
    for (int64_t i = 0; i < data.n; ++i) {
      double eta = b0.data[0];
      for (int64_t k = 0; k < data.p; ++k) eta += data.X[i * data.p + k] * B.data[k];
      EXPECT_NEAR(predictions[i], c.log_link ? std::exp(eta) : eta, 1e-12 * std::max(1.0, std::abs(predictions[i])))
          << c.poisson << " row " << i;
    }
    EXPECT_EQ(scalar(r.get(), "rmse"), qmx::capi::in_sample_rmse(predictions, Y));
  }
}

// Reference: R survival coxph(ties = "breslow") on the PLS1 scores of the centred deviance
// residuals of the null model, mapped back to the features (gen_capi_nonlinear_fits.py).
TEST(PlsCoxFit, CoefficientsAreTheCoxModelOnTheScores) {
  const int64_t n = ref::kCoxN, p = ref::kCoxP;
  qmx::core::Context ctx;
  qmx::core::Config config;
  config.n_components = ref::kCoxA;
  const qmx_matrix_view_t X = rowmajor(ref::kCoxX, n, p);
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_pls_cox_fit(&ctx, &config, &X, ref::kCoxTime, n, ref::kCoxEvent, n, r.out()),
            QMX_STATUS_OK)
      << ctx.error;
  const capi_test::Matrix B = matrix(r.get(), "coefficients");
  EXPECT_EQ(B.rows, p);
  EXPECT_EQ(B.cols, 1);
  expect_close(B.values(), ref::kCoxCoefficients, p, 1e-8, "coefficients");
  EXPECT_EQ(scalar(r.get(), "n_components"), ref::kCoxA);

  // One hazard increment per distinct event time, in ascending order.
  std::set<double> event_times;
  for (int64_t i = 0; i < n; ++i) {
    if (ref::kCoxEvent[i] != 0) event_times.insert(ref::kCoxTime[i]);
  }
  const capi_test::Matrix times = matrix(r.get(), "event_times"), hazard = matrix(r.get(), "baseline_hazard");
  EXPECT_EQ(times.values(), std::vector<double>(event_times.begin(), event_times.end()));
  EXPECT_EQ(times.rows, 1);
  EXPECT_EQ(hazard.rows, 1);
  EXPECT_EQ(hazard.cols, times.cols);

  // The log relative risk of every row: (x - x_mean) . coefficients.
  const capi_test::Matrix x_mean = matrix(r.get(), "x_mean"), eta = matrix(r.get(), "predictions");
  ASSERT_EQ(eta.rows, n);
  ASSERT_EQ(eta.cols, 1);
  for (int64_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (int64_t k = 0; k < p; ++k) s += (ref::kCoxX[i * p + k] - x_mean.data[k]) * B.data[k];
    EXPECT_NEAR(eta.data[i], s, 1e-12) << i;
  }
}

}  // namespace
