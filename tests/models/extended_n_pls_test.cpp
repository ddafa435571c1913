// N-PLS: its checks in order, a trilinear structure recovered by the mode weights, one mode
// of width one, degenerate data and prediction. mode_j = 1 against scikit-learn's PLS:
// extended_variants_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "models/extended/n_pls.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Config;
using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::fit_n_pls;
using qmx::core::NPlsResult;
using qmx::core::predict_n_pls;

TEST(NPls, FitChecksInOrder) {
  const pls_test::Data d = pls_test::make_data(6, 12, 2, 3);
  std::vector<double> X_inf = d.X;
  X_inf[20] = std::numeric_limits<double>::infinity();
  qmx_matrix_view_t f32 = d.x_view();
  f32.dtype = QMX_DTYPE_F32;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    int32_t mode_j, mode_k, n_components;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"mode 0", d.x_view(), d.y_view(), 0, 12, 2, QMX_STATUS_INVALID_ARGUMENT, "mode_j and mode_k must be >= 1"},
      {"modes 3 x 5 of 12 columns, before the view", f32, d.y_view(), 3, 5, 2, QMX_STATUS_SHAPE_MISMATCH,
       "X cols (12) must equal mode_j * mode_k (15)"},
      {"Y rows", f32, rowmajor(d.Y, 5, 2), 3, 4, 2, QMX_STATUS_SHAPE_MISMATCH, "X.rows must equal Y.rows"},
      {"no component", f32, d.y_view(), 3, 4, 0, QMX_STATUS_INVALID_ARGUMENT, "n_components must be >= 1"},
      {"no rows", rowmajor(d.X, 0, 12), rowmajor(d.Y, 0, 2), 3, 4, 2, QMX_STATUS_INVALID_ARGUMENT,
       "N-PLS requires at least one row"},
      {"F32", f32, d.y_view(), 3, 4, 2, QMX_STATUS_INVALID_ARGUMENT, "X must be a finite F64 row-major matrix"},
      {"inf in X", rowmajor(X_inf, 6, 12), d.y_view(), 3, 4, 2, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf"},
      {"Y with negative stride",
       d.x_view(),
       {const_cast<double*>(d.Y.data()), 6, 2, -2, 1, QMX_DTYPE_F64, 0},
       3,
       4,
       2,
       QMX_STATUS_INVALID_ARGUMENT,
       "Y must be a finite F64 row-major matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    NPlsResult out;
    ASSERT_EQ(fit_n_pls(ctx, config_with(2), d.x_view(), 3, 4, d.y_view(), out), QMX_STATUS_OK);
    EXPECT_EQ(fit_n_pls(ctx, config_with(c.n_components), c.X, c.mode_j, c.mode_k, c.Y, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_samples, 0);
    EXPECT_EQ(out.n_components, 0);
    EXPECT_TRUE(out.coefficients.empty());
    EXPECT_TRUE(out.w_j.empty());
  }
}

TEST(NPls, ModeWeightsRecoverATrilinearStructure) {
  // Every sample is t_i a b^T; y is t. One component reproduces y exactly.
  const int n = 9, J = 3, K = 4;
  const double a[J] = {1.0, -2.0, 0.5}, b[K] = {0.3, 1.0, 2.0, -1.0};
  std::vector<double> X(n * J * K), y(n);
  for (int i = 0; i < n; ++i) {
    y[i] = std::sin(1.0 + i) + 0.1 * i;
    for (int j = 0; j < J; ++j) {
      for (int k = 0; k < K; ++k) X[i * J * K + j * K + k] = y[i] * a[j] * b[k];
    }
  }
  Context ctx;
  NPlsResult out;
  ASSERT_EQ(fit_n_pls(ctx, config_with(1), rowmajor(X, n, J * K), J, K, rowmajor(y, n, 1), out), QMX_STATUS_OK);
  const double na = std::sqrt(1.0 + 4.0 + 0.25), nb = std::sqrt(0.09 + 1.0 + 4.0 + 1.0);
  for (int j = 0; j < J; ++j) EXPECT_NEAR(std::fabs(out.w_j[j]), std::fabs(a[j]) / na, 1e-12);
  for (int k = 0; k < K; ++k) EXPECT_NEAR(std::fabs(out.w_k[k]), std::fabs(b[k]) / nb, 1e-12);
  EXPECT_NEAR(out.w_j[0] * out.w_k[0] * a[1] * b[1], out.w_j[1] * out.w_k[1] * a[0] * b[0], 1e-12);  // one sign
  std::vector<double> predictions;
  ASSERT_EQ(predict_n_pls(ctx, out, rowmajor(X, n, J * K), predictions), QMX_STATUS_OK);
  ext_test::expect_near_rel(predictions, y, 1e-12, "predictions");
}

TEST(NPls, OneRowModeHasUnitInnerCoefficients) {
  // With mode_j = 1 the fold is the weight itself and b = t^T Y q / (t^T t q^T q) = 1.
  const pls_test::Data d = pls_test::make_data(15, 6, 2, 6);
  Context ctx;
  NPlsResult out;
  ASSERT_EQ(fit_n_pls(ctx, config_with(3), d.x_view(), 1, 6, d.y_view(), out), QMX_STATUS_OK);
  ASSERT_EQ(out.inner_coefficients.size(), 3u);
  for (const double b : out.inner_coefficients) EXPECT_NEAR(b, 1.0, 1e-12);
  EXPECT_EQ(out.scores_t.size(), 45u);
  std::vector<double> predictions;
  ASSERT_EQ(predict_n_pls(ctx, out, d.x_view(), predictions), QMX_STATUS_OK);
  ext_test::expect_near_rel(predictions, ext_test::predict_affine(out.x_mean, out.y_mean, out.coefficients, d.X, 15),
                            1e-14, "predictions");
  EXPECT_STREQ(ctx.error, "");
}

TEST(NPls, DegenerateData) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 5);
  Context ctx;
  NPlsResult out;
  // A zero target: the first decomposition vanishes, nothing is extracted.
  const std::vector<double> zeros(10, 0.0);
  ASSERT_EQ(fit_n_pls(ctx, config_with(2), d.x_view(), 2, 2, rowmajor(zeros, 10, 1), out), QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, std::vector<double>(4, 0.0));
  EXPECT_EQ(out.y_mean, std::vector<double>{0.0});
  std::vector<double> predictions;
  ASSERT_EQ(predict_n_pls(ctx, out, d.x_view(), predictions), QMX_STATUS_OK);
  EXPECT_EQ(predictions, zeros);

  // Rows all alike (columns whose sums round) hold no component while the target holds one
  // to fit: the first is refused, never served as the mean alone.
  std::vector<double> alike(40);
  for (size_t e = 0; e < alike.size(); ++e) alike[e] = e % 2 == 1 ? 298.15 : 0.1;
  EXPECT_EQ(fit_n_pls(ctx, config_with(2), rowmajor(alike, 10, 4), 2, 2, d.y_view(), out),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "N-PLS X score vanished at component 0");
  EXPECT_TRUE(out.coefficients.empty());
  ASSERT_EQ(fit_n_pls(ctx, config_with(2), rowmajor(alike, 10, 4), 2, 2, rowmajor(zeros, 10, 1), out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, std::vector<double>(4, 0.0));

  // More components than a 2 x 2 array holds: past its four the cross-product is rounding,
  // no component, and the count is refused naming the first one past (it was the model of
  // the components found, with status 0); four are served.
  EXPECT_EQ(fit_n_pls(ctx, config_with(6), d.x_view(), 2, 2, d.y_view(), out), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "N-PLS covariance vanished at component 4");
  EXPECT_TRUE(out.coefficients.empty());
  ASSERT_EQ(fit_n_pls(ctx, config_with(4), d.x_view(), 2, 2, d.y_view(), out), QMX_STATUS_OK) << ctx.error;
  for (const double b : out.inner_coefficients) EXPECT_NE(b, 0.0);
  for (const double b : out.coefficients) EXPECT_TRUE(std::isfinite(b));

  // Without X centring the means stay zero, and prediction subtracts nothing.
  Config config = config_with(2);
  config.center_x = 0;
  ASSERT_EQ(fit_n_pls(ctx, config, d.x_view(), 4, 1, d.y_view(), out), QMX_STATUS_OK);
  EXPECT_EQ(out.x_mean, std::vector<double>(4, 0.0));
  EXPECT_NE(out.y_mean[0], 0.0);
  ASSERT_EQ(predict_n_pls(ctx, out, d.x_view(), predictions), QMX_STATUS_OK);
  EXPECT_EQ(predictions, ext_test::predict_affine(out.x_mean, out.y_mean, out.coefficients, d.X, 10));
}

// A count far beyond the data (30000 of 6 x 4 data) is refused where the data end, as the
// first count past them is, at once: nothing is sized by the count but the record's columns.
// It was the model of the components found, widened by zero columns, with status 0.
TEST(NPls, CountBeyondTheDataIsRefusedNamingTheComponent) {
  const pls_test::Data d = pls_test::make_data(6, 4, 2, 8);
  Context ctx;
  NPlsResult out;
  ASSERT_EQ(fit_n_pls(ctx, config_with(4), d.x_view(), 2, 2, d.y_view(), out), QMX_STATUS_OK) << ctx.error;
  for (const int32_t count : {5, 30000}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(fit_n_pls(ctx, config_with(count), d.x_view(), 2, 2, d.y_view(), out), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "N-PLS covariance vanished at component 4");
    EXPECT_TRUE(out.coefficients.empty());
  }
}

// A constant column centres to zero up to rounding: whatever its value, the fit is that of
// the data with the column at zero, which hold one component fewer than their columns; the
// count past them is refused naming the same component, not served from the column's rounding.
TEST(NPls, ConstantColumnChangesNeitherTheCountNorItsRefusal) {
  const pls_test::Data d = pls_test::make_data(12, 4, 1, 9);
  for (const double v : {0.0, 0.1, 298.15, 1e9}) {
    SCOPED_TRACE(v);
    std::vector<double> X = d.X;
    for (int i = 0; i < 12; ++i) X[static_cast<size_t>(i * 4 + 1)] = v;
    Context ctx;
    NPlsResult out;
    ASSERT_EQ(fit_n_pls(ctx, config_with(3), rowmajor(X, 12, 4), 2, 2, d.y_view(), out), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(fit_n_pls(ctx, config_with(4), rowmajor(X, 12, 4), 2, 2, d.y_view(), out),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "N-PLS covariance vanished at component 3");
  }
}

TEST(NPls, PredictionChecks) {
  const pls_test::Data d = pls_test::make_data(8, 6, 2, 7);
  Context ctx;
  NPlsResult empty;
  std::vector<double> out = {1.0};
  EXPECT_EQ(predict_n_pls(ctx, empty, d.x_view(), out), QMX_STATUS_NOT_FITTED);
  EXPECT_STREQ(ctx.error, "N-PLS model is not fitted");
  EXPECT_TRUE(out.empty());

  NPlsResult model;
  ASSERT_EQ(fit_n_pls(ctx, config_with(2), d.x_view(), 2, 3, d.y_view(), model), QMX_STATUS_OK);
  EXPECT_EQ(predict_n_pls(ctx, model, rowmajor(d.X, 12, 4), out), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X cols must equal mode_j * mode_k");
  std::vector<double> X_nan = d.X;
  X_nan[0] = std::nan("");
  EXPECT_EQ(predict_n_pls(ctx, model, rowmajor(X_nan, 8, 6), out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X contains NaN or Inf");
  ASSERT_EQ(predict_n_pls(ctx, model, rowmajor(d.X, 0, 6), out), QMX_STATUS_OK);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(predict_n_pls(ctx, model, d.x_view(), out), QMX_STATUS_OK);
  EXPECT_EQ(out.size(), 16u);
}

// Both decompositions of a component are dominant singular pairs found by power steps that
// stop on a squared step of 1e-14 or after 128 passes: of X'Y with several targets, and of the
// 2 x 4 fold of its weight. Near a tie (X'Y's leading pair 1e-6 apart, balanced classes) that
// left the predictions 0.8 and 2e-4 of their spread off. What the passes leave is now judged
// against the matrix (its Gram pair where it is short); a pair tied within its rounding
// answers 8. References: N-PLS in 200-bit mpmath on the same doubles
// (tests/fixtures/gen_iteration_fixed_points.py).
TEST(NPls, ServesTheFixedPointsOfItsDecompositions) {
  namespace fp = fixed_points;
  struct Case {
    const fp::Set& set;
    int32_t components;
    const double* want;
  };
  const Case cases[] = {{fp::kNear, 1, fp::ref::kNearNPls1},
                        {fp::kNear, 2, fp::ref::kNearNPls2},
                        {fp::kClasses, 1, fp::ref::kClassesNPls1},
                        {fp::kClasses, 2, fp::ref::kClassesNPls2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set.name) + ", " + std::to_string(c.components) + " components");
    Context ctx;
    NPlsResult model;
    ASSERT_EQ(fit_n_pls(ctx, config_with(c.components), c.set.x_view(), 2, 4, c.set.y_view(), model), QMX_STATUS_OK)
        << ctx.error;
    std::vector<double> got;
    ASSERT_EQ(predict_n_pls(ctx, model, c.set.new_view(), got), QMX_STATUS_OK);
    EXPECT_LE(fp::relative_error(got, c.want, c.set.n_new, c.set.q), fp::kTolerance);
  }
  Context ctx;
  NPlsResult model;
  EXPECT_EQ(fit_n_pls(ctx, config_with(2), fp::kTied.x_view(), 2, 4, fp::kTied.y_view(), model),
            QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "N-PLS rank-one decomposition failed to converge at component 0");
  EXPECT_TRUE(model.coefficients.empty());
}

}  // namespace
