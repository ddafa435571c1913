// What the linear PLS-family and ridge fits add to the frame: the ridge penalty choice and
// centring switch, the weight-length test, configuration copies that leave the caller's
// record alone, and each fit's own entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "models/model.hpp"

namespace {

using capi_test::ResultPtr;
using capi_test::has_entry;
using capi_test::matrix;
using capi_test::scalar;
using qmx::core::Config;
using qmx::core::Context;

// Compared byte for byte with the context's error, so any rewording of the library's message has
// to be repeated here. The space after the last escape matters: a hex escape takes in every hex
// digit that follows it.
constexpr const char* kRidgeMessage =
    "qmx_estimators_ridge_fit: invalid (lambdas, n_lambdas) \xE2\x80\x94 v1 accepts NULL+0 (use cfg.ridge_lambda) "
    "or a single lambda; the multi-lambda path is reserved/not yet implemented";

// Supplies 20 rows, 7 features, one target and three components. GoogleTest builds a new fixture
// for each test, so the changes that tests make to config do not reach the next one.
class LinearFits : public capi_test::FitTest {
 protected:
  LinearFits() : FitTest(20, 7, 2024, 3) {}
};

// The penalty is config.ridge_lambda when the count is 0, whatever the pointer, and the single
// lambda when the count is 1. The values 0.7, 0.3 and 0.4 all differ, so the echoed lambda tells
// which source was used.
TEST_F(LinearFits, RidgePenaltyComesFromTheConfigurationOrOneLambda) {
  config.ridge_lambda = 0.7;
  const double lambdas[2] = {0.3, 0.4};
  struct Case {
    const char* what;
    const double* lambdas;
    size_t n;
    qmx_status_t want;
    double lambda;
  };
  const Case cases[] = {
      {"null and 0: the configuration's", nullptr, 0, QMX_STATUS_OK, 0.7},
      {"a pointer with 0 is ignored", lambdas, 0, QMX_STATUS_OK, 0.7},
      {"one lambda", lambdas, 1, QMX_STATUS_OK, 0.3},
      {"two lambdas", lambdas, 2, QMX_STATUS_INVALID_ARGUMENT, 0},
      {"a count of 1 without values", nullptr, 1, QMX_STATUS_INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    // Without this, a message from an earlier failing case could pass for the current one's.
    ctx.clear_error();
    // A raw pointer, so that the failing cases can check it stayed null; the successful ones free
    // it at the end of the loop body.
    qmx_method_result_s* out = nullptr;
    ASSERT_EQ(qmx_estimators_ridge_fit(&ctx, &config, &X, &Y, c.lambdas, c.n, &out), c.want) << c.what;
    if (c.want != QMX_STATUS_OK) {
      EXPECT_EQ(out, nullptr) << c.what;
      EXPECT_STREQ(ctx.error, kRidgeMessage) << c.what;
      continue;
    }
    EXPECT_EQ(scalar(out, "lambda"), c.lambda) << c.what;
    for (const char* name : {"intercept", "x_scale", "coefficients", "x_mean", "y_mean", "predictions"}) {
      EXPECT_TRUE(has_entry(out, name)) << c.what << " " << name;
    }
    qmx_method_result_destroy(out);
  }
}

TEST_F(LinearFits, RidgeCentresOnlyWhenTheSwitchIsOn) {
  for (const int32_t centre : {1, 0}) {
    config.ridge_fit_intercept = centre;
    ResultPtr r;
    ASSERT_EQ(qmx_estimators_ridge_fit(&ctx, &config, &X, &Y, nullptr, 0, r.out()), QMX_STATUS_OK) << ctx.error;
    const std::vector<double> x_mean = matrix(r.get(), "x_mean").values();
    const std::vector<double> intercept = matrix(r.get(), "intercept").values();
    // With the switch off, the means and the intercept must be exact zeros rather than small
    // numbers. With it on, at least one of them must differ from zero, which relies on the
    // generated data not being centred already.
    const bool all_zero = x_mean == std::vector<double>(x_mean.size(), 0.0) && intercept == std::vector<double>{0.0};
    EXPECT_EQ(all_zero, centre == 0) << "switch " << centre;
  }
}

TEST_F(LinearFits, WeightLengthIsTestedBeforeFitting) {
  // Negative weights the fit would refuse with 1: the length test answers first.
  const std::vector<double> short_weights(19, -1.0);
  qmx_method_result_s* out = nullptr;
  // 19 weights for 20 rows. The shape status, rather than a complaint about the values, shows
  // which test ran first.
  EXPECT_EQ(qmx_estimators_weighted_pls_fit(&ctx, &config, &X, &Y, short_weights.data(), 19, &out),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "sample_weights_size must equal X.rows");
  EXPECT_EQ(out, nullptr);
  // A length of 0 does not match the 20 rows either, so the null pointer status shows that the
  // pointer is tested before the length.
  EXPECT_EQ(qmx_estimators_weighted_pls_fit(&ctx, &config, &X, &Y, nullptr, 0, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "null pointer in qmx_estimators_weighted_pls_fit");
}

TEST_F(LinearFits, WeightedFitOnSeveralTargets) {
  // The fixture has a single target, so this test makes its own data with three. The two views
  // below point into d, which must outlive them.
  const capi_test::Data d = capi_test::make_data(20, 7, 3, 77);
  const qmx_matrix_view_t X3 = d.Xv(), Y3 = d.Yv();
  std::vector<double> w(20);
  // The weights cycle through 0.5, 0.6, 0.7 and 0.8, so they are positive and not uniform.
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5 + 0.1 * static_cast<double>(i % 4);
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_weighted_pls_fit(&ctx, &config, &X3, &Y3, w.data(), w.size(), r.out()), QMX_STATUS_OK);
  const capi_test::Matrix B = matrix(r.get(), "coefficients"), P = matrix(r.get(), "predictions");
  EXPECT_EQ(B.rows, 7);
  EXPECT_EQ(B.cols, 3);
  EXPECT_EQ(P.rows, 20);
  EXPECT_EQ(P.cols, 3);
  // Exact equality holds only while the helper and the fit do the same operations in the same
  // order; a reordered sum in either would show here.
  EXPECT_EQ(capi_test::recompute_affine(r.get(), X3), P.values());
}

// The configuration as raw bytes, to show that nothing in it changed.
std::vector<unsigned char> bytes_of(const Config& c) {
  // The copy includes padding bytes, which is fine as long as the same object is compared with
  // itself over time. It also relies on Config being trivially copyable: a member that owns heap
  // memory would be compared by its handle, not its contents.
  std::vector<unsigned char> b(sizeof(Config));
  std::memcpy(b.data(), &c, sizeof(Config));
  return b;
}

// The record is filled with settings that conflict with what the fits need. A fit that wrote to it
// would change the bytes, and one that obeyed it would miss the coefficients of the routed model.
TEST_F(LinearFits, RoutedFitsUseAPrivateCopyOfTheConfiguration) {
  // A caller's record routed elsewhere: the fits fix algorithm, solver and deflation in a copy.
  config.algorithm = QMX_ALGO_OPLS;
  config.solver = QMX_SOLVER_NIPALS;
  config.deflation = QMX_DEFLATION_CANONICAL;
  config.sparsity_lambda = 0.9;
  // Taken after the settings above, so that it records the state in which the fits receive the
  // configuration.
  const std::vector<unsigned char> before = bytes_of(config);
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Each one fixes its fit's
    // extra arguments, which gives all five the same signature.
    qmx_status_t (*fit)(Context*, const Config*, const qmx_matrix_view_t*, const qmx_matrix_view_t*,
                        qmx_method_result_s**);
    qmx_algorithm_t algorithm;
    qmx_solver_t solver;
    // Sparse SIMPLS replaces the caller's 0.9 by its own argument, 0.25, whereas the PCR row keeps
    // 0.9 because that fit takes no such argument.
    double sparsity;
  };
  const Case cases[] = {
      {"sparse SIMPLS",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_estimators_sparse_simpls_fit(c, k, x, y, 0.25, o); },
       QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, 0.25},
      {"PCR",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_estimators_pcr_fit(c, k, x, y, o); },
       QMX_ALGO_PCR, QMX_SOLVER_SVD, 0.9},
      {"bagging",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_ensemble_bagging_pls_fit(c, k, x, y, 3, 5, o); },
       QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, 0},
      {"boosting",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_ensemble_boosting_pls_fit(c, k, x, y, 3, 0.5, o); },
       QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, 0},
      {"random subspace",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_ensemble_random_subspace_pls_fit(c, k, x, y, 3, 4, 5, o); },
       QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, 0},
  };
  for (const Case& c : cases) {
    ResultPtr r;
    ASSERT_EQ(c.fit(&ctx, &config, &X, &Y, r.out()), QMX_STATUS_OK) << c.what << ": " << ctx.error;
    EXPECT_EQ(bytes_of(config), before) << c.what;
    // In this table QMX_ALGO_OPLS marks the ensembles, which have no single model to compare with.
    // For them only the unchanged bytes are checked, and their solver and sparsity columns are not
    // read.
    if (c.algorithm == QMX_ALGO_OPLS) continue;
    // The model fit under the routed copy gives the same coefficients.
    Config routed = config;
    // Starting from the caller's record keeps the component count and other settings equal; only
    // the four routed fields are replaced.
    routed.algorithm = c.algorithm;
    routed.solver = c.solver;
    routed.deflation = QMX_DEFLATION_REGRESSION;
    routed.sparsity_lambda = c.sparsity;
    qmx_model_s* model = nullptr;
    ASSERT_EQ(qmx_model_fit(&ctx, &routed, &X, &Y, &model), QMX_STATUS_OK) << c.what << ": " << ctx.error;
    // The vectors are compared exactly, so the estimator and the direct model fit must follow the
    // same numerical path.
    EXPECT_EQ(matrix(r.get(), "coefficients").values(), model->coefficients) << c.what;
    qmx_model_destroy(model);
  }
}

TEST_F(LinearFits, PcrEntries) {
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_pcr_fit(&ctx, &config, &X, &Y, r.out()), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(scalar(r.get(), "n_components"), 3.0);
  // The missing marker is what makes the conversion at the end of this test fail.
  EXPECT_FALSE(has_entry(r.get(), "affine_predictor"));
  for (const char* name : {"weights_w", "loadings_p", "rotations_r"}) {
    // One row per feature and one column per component, 7 x 3 here.
    const capi_test::Matrix m = matrix(r.get(), name);
    EXPECT_EQ(m.rows, 7) << name;
    EXPECT_EQ(m.cols, 3) << name;
  }
  EXPECT_EQ(matrix(r.get(), "x_scale").cols, 7);
  EXPECT_EQ(matrix(r.get(), "y_scale").cols, 1);
  qmx_model_s* model = nullptr;
  // A result is turned into a model only if it carries the affine marker; having coefficients and
  // means is not enough.
  EXPECT_EQ(qmx_model_from_method_result(&ctx, r.get(), &model), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "MethodResult is not marked as an affine predictor");
}

TEST_F(LinearFits, SparseSimplsWeightsOnlyWhenTheModelKeepsThem) {
  // The selection form keeps no component vectors; the thresholded form keeps its weights.
  for (const int32_t legacy : {0, 1}) {
    // 0 picks the selection form and 1 the thresholded form, and the presence of weights_w is the
    // visible difference between them.
    config.sparse_simpls_legacy = legacy;
    ResultPtr r;
    ASSERT_EQ(qmx_estimators_sparse_simpls_fit(&ctx, &config, &X, &Y, 0.01, r.out()), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(has_entry(r.get(), "weights_w"), legacy == 1);
    if (legacy == 1) {
      EXPECT_EQ(matrix(r.get(), "weights_w").rows, 7);
      EXPECT_EQ(matrix(r.get(), "weights_w").cols, 3);
    }
    // These entries stay out under both forms, so code that reads a sparse SIMPLS result cannot
    // count on scales, loadings or even a component count.
    for (const char* absent : {"x_scale", "y_scale", "loadings_p", "rotations_r", "n_components"}) {
      EXPECT_FALSE(has_entry(r.get(), absent)) << absent;
    }
  }
}

TEST_F(LinearFits, MissingAwareFitSkipsMissingCellsAndEchoesNothing) {
  // A copy, so that the fixture's own X stays complete. The view Xm points into it, and it must
  // live until the fit is done.
  std::vector<double> x = data.X;
  // Row 3, column 2 of the row-major matrix, which is element 23.
  x[3 * 7 + 2] = std::nan("");
  const qmx_matrix_view_t Xm = capi_test::rowmajor(x.data(), 20, 7);
  ResultPtr r;
  ASSERT_EQ(qmx_estimators_missing_aware_nipals_fit(&ctx, &config, &Xm, &Y, r.out()), QMX_STATUS_OK) << ctx.error;
  int32_t count = 0;
  // The exact count catches an added entry of whatever name, which checks by name could not do.
  ASSERT_EQ(qmx_method_result_entry_count(r.get(), &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 5);  // coefficients, predictions, rmse, x_mean, y_mean
  EXPECT_FALSE(has_entry(r.get(), "affine_predictor"));
  const std::vector<double> predictions = matrix(r.get(), "predictions").values();
  // A missing cell that entered the sums would spread NaN, at the latest into the prediction for
  // row 3, so finite values throughout show that it was skipped.
  for (const double v : predictions) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(scalar(r.get(), "rmse")));
}

TEST_F(LinearFits, ArgumentEchoes) {
  struct Case {
    // Serves both as the label in failure messages and as the name of the entry to look up.
    const char* name;
    qmx_status_t (*fit)(Context*, const Config*, const qmx_matrix_view_t*, const qmx_matrix_view_t*,
                        qmx_method_result_s**);
    double want;
  };
  // Each lambda passes the value that its last column expects back. The 30 given to the robust fit
  // is a further argument that this test does not look up.
  const Case cases[] = {
      {"gamma",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_estimators_cppls_fit(c, k, x, y, 0.25, o); },
       0.25},
      {"huber_k",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_estimators_robust_pls_fit(c, k, x, y, 2.5, 30, o); },
       2.5},
      {"ridge_lambda",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_estimators_ridge_pls_fit(c, k, x, y, 0.125, o); },
       0.125},
      {"tau",
       [](Context* c, const Config* k, const qmx_matrix_view_t* x, const qmx_matrix_view_t* y,
          qmx_method_result_s** o) { return qmx_estimators_continuum_regression_fit(c, k, x, y, 0.75, o); },
       0.75},
  };
  for (const Case& c : cases) {
    ResultPtr r;
    ASSERT_EQ(c.fit(&ctx, &config, &X, &Y, r.out()), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    // The argument is stored as passed, without rounding or clamping for these values, so no
    // tolerance is needed.
    EXPECT_EQ(scalar(r.get(), c.name), c.want) << c.name;
  }
}

}  // namespace
