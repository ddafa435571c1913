// The context-free PLS fit on raw arrays: scikit-learn's PLSRegression on one target
// (fixtures from gen_simpls_sklearn.py and gen_capi_pls_sklearn.py), the model fit with the
// same configuration on two targets, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "capi_test_support.hpp"
#include "fixtures/capi_pls_sklearn.hpp"
#include "fixtures/simpls_sklearn.hpp"
#include "models/model.hpp"
#include "support/alloc_failure.hpp"

namespace {

// Exercises the raw-array PLS entry point in three ways: its four outputs against stored
// scikit-learn values, the same outputs against a fit made through context, configuration and
// model handles, and its status codes for bad arguments and failed allocation. This helper does
// the reference comparisons and checks the length first, so the loop cannot read past a short
// vector. The tolerance is absolute near zero and relative for large values: 1e-10 for a wanted 0,
// about 1e-7 for a wanted 1000. The handle comparison skips it and demands exact equality.
void expect_near_rel(const std::vector<double>& got, const double* want, size_t n, const char* what) {
  ASSERT_EQ(got.size(), n) << what;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-10 * (1.0 + std::fabs(want[i]))) << what << " " << i;
  }
}

TEST(PlsFit, OneTargetMatchesScikitLearn) {
  using namespace simpls_sklearn;
  std::vector<double> B(kP), x_mean(kP), y_mean(1), fitted(kN);
  // Fatal on failure, because the comparisons below would otherwise report the untouched zeros of
  // the output vectors.
  ASSERT_EQ(qmx_estimators_pls_fit(kX, kY, kN, kP, 1, kK, B.data(), x_mean.data(), y_mean.data(), fitted.data()),
            QMX_STATUS_OK);
  expect_near_rel(B, kCoef, kP, "coefficients");
  expect_near_rel(x_mean, capi_pls_sklearn::kXMean, kP, "x_mean");
  expect_near_rel(y_mean, capi_pls_sklearn::kYMean, 1, "y_mean");
  expect_near_rel(fitted, capi_pls_sklearn::kFitted, kN, "predictions");

  // Without predictions the three other outputs are the same.
  std::vector<double> B2(kP), x_mean2(kP), y_mean2(1);
  // The outputs go to fresh vectors, so results left by the first call cannot make the comparison
  // pass.
  ASSERT_EQ(qmx_estimators_pls_fit(kX, kY, kN, kP, 1, kK, B2.data(), x_mean2.data(), y_mean2.data(), nullptr),
            QMX_STATUS_OK);
  // Exact equality: leaving out the optional output must not change the arithmetic of the others.
  EXPECT_EQ(B2, B);
  EXPECT_EQ(x_mean2, x_mean);
  EXPECT_EQ(y_mean2, y_mean);
}

TEST(PlsFit, TwoTargetsEqualTheModelFitBitForBit) {
  const capi_test::Data d = capi_test::make_data(25, 8, 2, 99);
  const int K = 3;
  // The caller sizes the outputs: 8 features x 2 targets gives 16 coefficients, and 25 rows x 2
  // targets gives 50 predictions.
  std::vector<double> B(16), x_mean(8), y_mean(2), fitted(50);
  ASSERT_EQ(qmx_estimators_pls_fit(d.X.data(), d.Y.data(), 25, 8, 2, K, B.data(), x_mean.data(), y_mean.data(),
                                   fitted.data()),
            QMX_STATUS_OK);

  qmx_context_s* ctx = nullptr;
  qmx_config_s* config = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_create(&config), QMX_STATUS_OK);
  // The solver is named rather than left at its default, since equality to the bit needs both fits
  // to run the same computation.
  ASSERT_EQ(qmx_config_set_solver(config, QMX_SOLVER_SIMPLS), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_set_n_components(config, K), QMX_STATUS_OK);
  const qmx_matrix_view_t X = d.Xv(), Y = d.Yv();
  qmx_model_s* model = nullptr;
  ASSERT_EQ(qmx_model_fit(ctx, config, &X, &Y, &model), QMX_STATUS_OK);
  EXPECT_EQ(B, model->coefficients);
  EXPECT_EQ(x_mean, model->x_mean);
  EXPECT_EQ(y_mean, model->y_mean);
  std::vector<double> predicted(50);
  // The view only points at the vector's storage, so predict writes into predicted, which must not
  // be resized before the comparison.
  const qmx_matrix_view_t P = capi_test::rowmajor(predicted.data(), 25, 2);
  ASSERT_EQ(qmx_model_predict(ctx, model, &X, &P), QMX_STATUS_OK);
  EXPECT_EQ(fitted, predicted);
  qmx_model_destroy(model);
  qmx_config_destroy(config);
  qmx_context_destroy(ctx);
}

TEST(PlsFit, Refusals) {
  using namespace simpls_sklearn;
  std::vector<double> B(kP), x_mean(kP), y_mean(1), fitted(kN);
  struct Case {
    const char* what;
    const double* X;
    const double* Y;
    int32_t n, p, q, k;
    double* B;
    double* x_mean;
    double* y_mean;
    qmx_status_t want;
  };
  // "null before counts" breaks two rules at once, a null X and a single sample; the null pointer
  // status must win, which fixes the order of the checks.
  const Case cases[] = {
      {"null X", nullptr, kY, kN, kP, 1, 2, B.data(), x_mean.data(), y_mean.data(), QMX_STATUS_NULL_POINTER},
      {"null Y", kX, nullptr, kN, kP, 1, 2, B.data(), x_mean.data(), y_mean.data(), QMX_STATUS_NULL_POINTER},
      {"null coefficients", kX, kY, kN, kP, 1, 2, nullptr, x_mean.data(), y_mean.data(), QMX_STATUS_NULL_POINTER},
      {"null x_mean", kX, kY, kN, kP, 1, 2, B.data(), nullptr, y_mean.data(), QMX_STATUS_NULL_POINTER},
      {"null y_mean", kX, kY, kN, kP, 1, 2, B.data(), x_mean.data(), nullptr, QMX_STATUS_NULL_POINTER},
      {"null before counts", nullptr, kY, 1, kP, 1, 2, B.data(), x_mean.data(), y_mean.data(),
       QMX_STATUS_NULL_POINTER},
      {"one sample", kX, kY, 1, kP, 1, 1, B.data(), x_mean.data(), y_mean.data(), QMX_STATUS_INVALID_ARGUMENT},
      {"no features", kX, kY, kN, 0, 1, 1, B.data(), x_mean.data(), y_mean.data(), QMX_STATUS_INVALID_ARGUMENT},
      {"no targets", kX, kY, kN, kP, 0, 1, B.data(), x_mean.data(), y_mean.data(), QMX_STATUS_INVALID_ARGUMENT},
      {"no components", kX, kY, kN, kP, 1, 0, B.data(), x_mean.data(), y_mean.data(), QMX_STATUS_INVALID_ARGUMENT},
      // The fit's own refusal passes through.
      {"more components than features", kX, kY, kN, kP, 1, kP + 1, B.data(), x_mean.data(), y_mean.data(),
       QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_estimators_pls_fit(c.X, c.Y, c.n, c.p, c.q, c.k, c.B, c.x_mean, c.y_mean, fitted.data()), c.want)
        << c.what;
  }
}

TEST(PlsFit, OutOfMemoryIsStatusNine) {
  using namespace simpls_sklearn;
  std::vector<double> B(kP), x_mean(kP), y_mean(1);
  // Armed only after the vectors exist, so that the test's own allocations are not the ones that
  // fail.
  qmx::testing::FailAllocation fail(0);
  // The failure has to come back as a status, since a C caller cannot catch std::bad_alloc.
  EXPECT_EQ(qmx_estimators_pls_fit(kX, kY, kN, kP, 1, 2, B.data(), x_mean.data(), y_mean.data(), nullptr),
            QMX_STATUS_OUT_OF_MEMORY);
}

}  // namespace
