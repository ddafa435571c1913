// Kernel PLS (direct kernel PLS on the centred Gram matrix): Gram centring statistics
// against scikit-learn's KernelCenterer, alpha and predictions against a NumPy rewrite of
// its steps, the checks, the kernel-parameter rules and degenerate responses, and the fit's
// own in-sample predictions against prediction on the training rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "fixtures/extended_nonlinear_sklearn.hpp"
#include "fixtures/kernel_deep.hpp"
#include "fixtures/kernel_rounding.hpp"
#include "models/extended/kernel_pls.hpp"
#include "offset_rows_support.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::expect_near_rel;
using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::fit_kernel_pls;
using qmx::core::fit_predict_kernel_pls;
using qmx::core::KernelPlsResult;
using qmx::core::KernelType;
using qmx::core::predict_kernel_pls;

namespace sk = extended_nonlinear_sklearn;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_empty(const KernelPlsResult& out) {
  EXPECT_EQ(out.n_samples, 0);
  EXPECT_EQ(out.n_components, 0);
  EXPECT_EQ(out.gamma, 0.0);
  EXPECT_EQ(out.coef0, 1.0);
  EXPECT_EQ(out.degree, 3);
  EXPECT_TRUE(out.x_train.empty());
  EXPECT_TRUE(out.alpha.empty());
  EXPECT_TRUE(out.k_column_means.empty());
}

struct Reference {
  KernelType type;
  const double* column_means;
  double grand_mean;
  const double* alpha[2];
  const double* fitted[2];
  const double* fresh[2];
};

const Reference kReferences[] = {
    {KernelType::Linear,
     sk::kLinearColumnMeans,
     sk::kLinearGrandMean,
     {sk::kLinearAlpha_q1, sk::kLinearAlpha_q2},
     {sk::kLinearFitted_q1, sk::kLinearFitted_q2},
     {sk::kLinearNew_q1, sk::kLinearNew_q2}},
    {KernelType::Rbf,
     sk::kRbfColumnMeans,
     sk::kRbfGrandMean,
     {sk::kRbfAlpha_q1, sk::kRbfAlpha_q2},
     {sk::kRbfFitted_q1, sk::kRbfFitted_q2},
     {sk::kRbfNew_q1, sk::kRbfNew_q2}},
    {KernelType::Polynomial,
     sk::kPolynomialColumnMeans,
     sk::kPolynomialGrandMean,
     {sk::kPolynomialAlpha_q1, sk::kPolynomialAlpha_q2},
     {sk::kPolynomialFitted_q1, sk::kPolynomialFitted_q2},
     {sk::kPolynomialNew_q1, sk::kPolynomialNew_q2}},
    {KernelType::Sigmoid,
     sk::kSigmoidColumnMeans,
     sk::kSigmoidGrandMean,
     {sk::kSigmoidAlpha_q1, sk::kSigmoidAlpha_q2},
     {sk::kSigmoidFitted_q1, sk::kSigmoidFitted_q2},
     {sk::kSigmoidNew_q1, sk::kSigmoidNew_q2}},
};

TEST(KernelPls, MatchesKernelCentererAndTheRewriteOfItsSteps) {
  const int64_t n = sk::kKplsN, p = sk::kKplsP, m = sk::kKplsM;
  for (const Reference& r : kReferences) {
    for (const int64_t q : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(r.type) << ", q " << q);
      const std::vector<double> Y = ext_test::first_columns(sk::kKplsY, n, sk::kKplsQ, q);
      Context ctx;
      ctx.set_error("stale");
      KernelPlsResult out;
      ASSERT_EQ(fit_kernel_pls(ctx, config_with(sk::kKplsA), r.type, sk::kGamma, sk::kCoef0, sk::kDegree,
                               rowmajor(sk::kKplsX, n, p), rowmajor(Y, n, q), out),
                QMX_STATUS_OK);
      EXPECT_STREQ(ctx.error, "");
      EXPECT_EQ(out.n_samples, n);
      EXPECT_EQ(out.n_targets, q);
      EXPECT_EQ(out.gamma, sk::kGamma);
      expect_near_rel(out.k_column_means, r.column_means, n, 1e-12, "k_column_means");
      EXPECT_NEAR(out.k_grand_mean, r.grand_mean, 1e-12 * std::fabs(r.grand_mean));
      expect_near_rel(out.alpha, r.alpha[q - 1], n * q, 1e-9, "alpha");

      std::vector<double> fitted, fresh;
      ASSERT_EQ(predict_kernel_pls(ctx, out, rowmajor(sk::kKplsX, n, p), fitted), QMX_STATUS_OK);
      expect_near_rel(fitted, r.fitted[q - 1], n * q, 1e-10, "in-sample");
      ASSERT_EQ(predict_kernel_pls(ctx, out, rowmajor(sk::kKplsXnew, m, p), fresh), QMX_STATUS_OK);
      expect_near_rel(fresh, r.fresh[q - 1], m * q, 1e-10, "new rows");
    }
  }
}

TEST(KernelPls, FitChecksLeaveTheRecordEmpty) {
  const pls_test::Data d = pls_test::make_data(8, 4, 1, 61);
  std::vector<double> y_nan = d.Y;
  y_nan[2] = kNaN;
  std::vector<float> xf(32, 1.0f);
  qmx_matrix_view_t bad_x = d.x_view();
  bad_x.col_stride = 0;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    KernelType type;
    int32_t n_components, degree;
    double gamma, coef0;
    qmx_status_t status;
    const char* message;
  };
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  const Case cases[] = {
      {"rows differ, X invalid", bad_x, rowmajor(d.Y, 7, 1), KernelType::Rbf, 2, 3, 0.1, 1.0, QMX_STATUS_SHAPE_MISMATCH,
       "X and Y must share row count"},
      {"no component", X, Y, KernelType::Rbf, 0, 3, 0.1, 1.0, QMX_STATUS_INVALID_ARGUMENT, "n_components must be >= 1"},
      {"degree 0, linear kernel", X, Y, KernelType::Linear, 2, 0, 0.1, 1.0, QMX_STATUS_INVALID_ARGUMENT,
       "polynomial degree must be >= 1"},
      {"F32 X", qmx_matrix_view_t{xf.data(), 8, 4, 4, 1, QMX_DTYPE_F32, 0}, Y, KernelType::Rbf, 2, 3, 0.1, 1.0,
       QMX_STATUS_INVALID_ARGUMENT, "X must be a finite F64 row-major matrix"},
      {"NaN in Y", X, rowmajor(y_nan, 8, 1), KernelType::Rbf, 2, 3, 0.1, 1.0, QMX_STATUS_INVALID_ARGUMENT,
       "Y contains NaN or Inf"},
      {"one row", rowmajor(d.X, 1, 4), rowmajor(d.Y, 1, 1), KernelType::Rbf, 2, 3, 0.1, 1.0,
       QMX_STATUS_INVALID_ARGUMENT, "kernel PLS requires at least 2 rows and 1 feature"},
      {"NaN gamma, RBF", X, Y, KernelType::Rbf, 2, 3, kNaN, 1.0, QMX_STATUS_INVALID_ARGUMENT,
       "kernel gamma and coef0 must be finite"},
      {"infinite gamma, RBF", X, Y, KernelType::Rbf, 2, 3, kInf, 1.0, QMX_STATUS_INVALID_ARGUMENT,
       "kernel gamma and coef0 must be finite"},
      {"NaN coef0, polynomial", X, Y, KernelType::Polynomial, 2, 3, 0.1, kNaN, QMX_STATUS_INVALID_ARGUMENT,
       "kernel gamma and coef0 must be finite"},
      {"infinite coef0, sigmoid", X, Y, KernelType::Sigmoid, 2, 3, 0.1, -kInf, QMX_STATUS_INVALID_ARGUMENT,
       "kernel gamma and coef0 must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    KernelPlsResult out;
    ASSERT_EQ(fit_kernel_pls(ctx, config_with(2), KernelType::Rbf, 0.1, 1.0, 3, X, Y, out), QMX_STATUS_OK);
    EXPECT_EQ(fit_kernel_pls(ctx, config_with(c.n_components), c.type, c.gamma, c.coef0, c.degree, c.X, c.Y, out),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(out);
    // The fit with its in-sample predictions refuses alike and leaves no prediction.
    std::vector<double> fitted(3, 1.0);
    EXPECT_EQ(fit_predict_kernel_pls(ctx, config_with(c.n_components), c.type, c.gamma, c.coef0, c.degree, c.X, c.Y,
                                     out, fitted),
              c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(out);
    EXPECT_TRUE(fitted.empty());
  }
}

// The in-sample predictions read off the fit's centred Gram matrix are, bit for bit, those
// that prediction on the training X computes afresh, and the record is the plain fit's.
// 29 rows leave part-filled tiles in both the symmetric and the rectangular Gram routine.
TEST(KernelPls, InSamplePredictionsAreThoseOfPredictionOnTheTrainingRows) {
  struct Case {
    const char* name;
    KernelType type;
    int64_t q;
    int32_t n_components, center_y;
    bool column_major, constant_y;
  };
  const Case cases[] = {
      {"linear", KernelType::Linear, 1, 3, 1, false, false},
      {"RBF", KernelType::Rbf, 1, 4, 1, false, false},
      {"RBF, three targets", KernelType::Rbf, 3, 4, 1, false, false},
      {"polynomial, Y uncentred", KernelType::Polynomial, 2, 3, 0, false, false},
      {"sigmoid, column-major X", KernelType::Sigmoid, 1, 5, 1, true, false},
      {"RBF, many components", KernelType::Rbf, 2, 20, 1, false, false},
      {"constant Y, no component", KernelType::Rbf, 1, 3, 1, false, true},
  };
  constexpr int64_t n = 29, p = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pls_test::Data d = pls_test::make_data(n, p, c.q, 65);
    if (c.constant_y) d.Y.assign(d.Y.size(), 1.75);
    std::vector<double> Xt(static_cast<size_t>(n * p));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) Xt[j * n + i] = d.X[i * p + j];
    }
    const qmx_matrix_view_t X =
        c.column_major ? qmx_matrix_view_t{Xt.data(), n, p, 1, n, QMX_DTYPE_F64, 0} : d.x_view();
    Config config = config_with(c.n_components);
    config.center_y = c.center_y;
    Context ctx;
    KernelPlsResult reference;
    std::vector<double> expected;
    ASSERT_EQ(fit_kernel_pls(ctx, config, c.type, 0.3, 0.5, 2, X, d.y_view(), reference), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(predict_kernel_pls(ctx, reference, X, expected), QMX_STATUS_OK) << ctx.error;

    ctx.set_error("stale");
    KernelPlsResult record;
    std::vector<double> fitted(2, 1.0);
    ASSERT_EQ(fit_predict_kernel_pls(ctx, config, c.type, 0.3, 0.5, 2, X, d.y_view(), record, fitted), QMX_STATUS_OK);
    EXPECT_STREQ(ctx.error, "");
    pls_test::expect_same_bits(fitted, expected, "in-sample predictions");
    pls_test::expect_same_bits(record.alpha, reference.alpha, "alpha");
    pls_test::expect_same_bits(record.y_mean, reference.y_mean, "y_mean");
    pls_test::expect_same_bits(record.k_column_means, reference.k_column_means, "k_column_means");
    pls_test::expect_same_bits(record.x_train, reference.x_train, "x_train");
    EXPECT_EQ(record.k_grand_mean, reference.k_grand_mean);
    if (c.constant_y) {
      EXPECT_EQ(fitted, std::vector<double>(n, 1.75));
    }
  }
}

TEST(KernelPls, KernelParametersEachKernelReads) {
  const pls_test::Data d = pls_test::make_data(8, 4, 1, 62);
  struct Case {
    const char* name;
    KernelType type;
    double gamma, coef0, stored_gamma;
  };
  const Case cases[] = {
      {"linear reads neither", KernelType::Linear, kNaN, kNaN, kNaN},
      {"RBF does not read coef0", KernelType::Rbf, 0.2, kNaN, 0.2},
      {"zero gamma is 1 / p", KernelType::Polynomial, 0.0, 1.0, 0.25},
      {"negative infinity is 1 / p", KernelType::Sigmoid, -kInf, 0.5, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    KernelPlsResult out;
    ASSERT_EQ(fit_kernel_pls(ctx, config_with(2), c.type, c.gamma, c.coef0, 3, d.x_view(), d.y_view(), out),
              QMX_STATUS_OK)
        << ctx.error;
    if (std::isnan(c.stored_gamma)) {
      EXPECT_TRUE(std::isnan(out.gamma));
    } else {
      EXPECT_EQ(out.gamma, c.stored_gamma);
    }
    for (const double a : out.alpha) EXPECT_TRUE(std::isfinite(a));
  }
}

TEST(KernelPls, DegenerateResponsesAndCounts) {
  const pls_test::Data d = pls_test::make_data(6, 3, 1, 63);
  Context ctx;
  KernelPlsResult out;
  std::vector<double> pred;

  // A constant Y: no component, every prediction is its mean. Where the mean rounds (0.1,
  // 298.15) the centred Y is that rounding, a constant the centred Gram matrix takes out.
  const struct {
    KernelType type;
    double value;
  } constants[] = {{KernelType::Rbf, 2.5},         {KernelType::Rbf, 0.1},    {KernelType::Rbf, 298.15},
                   {KernelType::Polynomial, 0.1}, {KernelType::Linear, 298.15}, {KernelType::Sigmoid, -3.7}};
  for (const auto& c : constants) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + ", Y all " + std::to_string(c.value));
    const std::vector<double> constant(6, c.value);
    ASSERT_EQ(
        fit_kernel_pls(ctx, config_with(3), c.type, 0.3, 1.0, 3, d.x_view(), rowmajor(constant, 6, 1), out),
        QMX_STATUS_OK);
    EXPECT_EQ(out.alpha, std::vector<double>(6, 0.0));
    ASSERT_EQ(predict_kernel_pls(ctx, out, d.x_view(), pred), QMX_STATUS_OK);
    EXPECT_EQ(pred, std::vector<double>(6, out.y_mean[0]));
    EXPECT_NEAR(out.y_mean[0], c.value, 1e-15 * std::fabs(c.value));
  }

  // Without centring Y the mean is zero.
  Config uncentred = config_with(2);
  uncentred.center_y = 0;
  ASSERT_EQ(fit_kernel_pls(ctx, uncentred, KernelType::Linear, 0.0, 1.0, 3, d.x_view(), d.y_view(), out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.y_mean, std::vector<double>(1, 0.0));
  EXPECT_EQ(out.n_components, 2);
  for (const double a : out.alpha) EXPECT_TRUE(std::isfinite(a));
}

// Rows of d given the same values in every row (columns whose sums round: 0.1, 298.15, -3.7).
pls_test::Data with_constant_x(pls_test::Data d) {
  const double row[] = {0.1, 298.15, -3.7};
  for (int64_t i = 0; i < d.n; ++i) {
    for (int64_t j = 0; j < d.p; ++j) d.X[i * d.p + j] = row[j % 3];
  }
  return d;
}

// The centred Gram matrix of n rows holds n - 1 components whatever the kernel: a count past
// that is refused before the Gram matrix is formed, with Y centred or not; one past what the
// kernel's rows hold is refused naming the component (linear kernel: X's rank, 3 here). A
// centred Gram matrix within its rounding (a constant X under every kernel, sigmoid values
// that all round to 1) holds no component while Y holds something: the first is refused. A
// constant Y leaves nothing to explain: no component, status 0.
TEST(KernelPls, CountsPastTheDataAreRefused) {
  const pls_test::Data wide = pls_test::make_data(6, 9, 1, 63);
  const pls_test::Data tall = pls_test::make_data(12, 3, 1, 64);
  const pls_test::Data constant_x = with_constant_x(tall);
  const pls_test::Data constant_x2 = with_constant_x(pls_test::make_data(12, 3, 2, 65));
  pls_test::Data constant_xy = constant_x;
  constant_xy.Y.assign(constant_xy.Y.size(), 0.3);
  // Every gamma a . b + coef0 at least 25 (entries 4.5 .. 5.6): tanh rounds each to 1.
  pls_test::Data saturated = pls_test::make_data(10, 3, 1, 66);
  for (double& x : saturated.X) x = 5.0 + 0.1 * x;
  struct Case {
    const char* name;
    const pls_test::Data& d;
    KernelType type;
    int32_t n_components, center_y;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"linear, every component of the rows", wide, KernelType::Linear, 5, 1, QMX_STATUS_OK, ""},
      {"linear, n components", wide, KernelType::Linear, 6, 1, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 5; got 6"},
      {"linear, Y uncentred", wide, KernelType::Linear, 20, 0, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 5; got 20"},
      {"RBF, n + 3 components", wide, KernelType::Rbf, 9, 1, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 5; got 9"},
      {"polynomial, n components", wide, KernelType::Polynomial, 6, 1, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 5; got 6"},
      {"linear, X's rank", tall, KernelType::Linear, 3, 1, QMX_STATUS_OK, ""},
      {"linear, past X's rank", tall, KernelType::Linear, 4, 1, QMX_STATUS_NUMERICAL_FAILURE, "at component 3"},
      {"linear, constant X", constant_x, KernelType::Linear, 1, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"RBF, constant X", constant_x, KernelType::Rbf, 1, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"polynomial, constant X", constant_x, KernelType::Polynomial, 3, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"sigmoid, constant X", constant_x, KernelType::Sigmoid, 1, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"sigmoid, constant X, Y uncentred", constant_x, KernelType::Sigmoid, 1, 0, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"RBF, constant X, two targets", constant_x2, KernelType::Rbf, 2, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"sigmoid values all 1", saturated, KernelType::Sigmoid, 1, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"sigmoid values all 1, 3 components", saturated, KernelType::Sigmoid, 3, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "kernel PLS score vanished at component 0"},
      {"linear, same rows as sigmoid values all 1", saturated, KernelType::Linear, 3, 1, QMX_STATUS_OK, ""},
      {"RBF, constant X and Y", constant_xy, KernelType::Rbf, 2, 1, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = config_with(c.n_components);
    config.center_y = c.center_y;
    Context ctx;
    KernelPlsResult out;
    EXPECT_EQ(fit_kernel_pls(ctx, config, c.type, 0.5, 1.0, 2, c.d.x_view(), c.d.y_view(), out), c.status);
    EXPECT_NE(std::string(ctx.error).find(c.message), std::string::npos) << ctx.error;
    if (c.status != QMX_STATUS_OK) {
      EXPECT_TRUE(out.x_train.empty());
      EXPECT_TRUE(out.alpha.empty());
      EXPECT_EQ(out.n_components, 0);
    }
  }
}

TEST(KernelPls, PredictionChecksLeaveTheOutputEmpty) {
  const pls_test::Data d = pls_test::make_data(6, 3, 1, 64);
  Context ctx;
  KernelPlsResult model;
  ASSERT_EQ(fit_kernel_pls(ctx, config_with(2), KernelType::Rbf, 0.3, 1.0, 3, d.x_view(), d.y_view(), model),
            QMX_STATUS_OK);
  std::vector<double> with_nan = d.X;
  with_nan[4] = kNaN;
  KernelPlsResult unfitted = model;
  unfitted.x_train.clear();
  struct Case {
    const char* name;
    const KernelPlsResult& model;
    qmx_matrix_view_t X;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"no training rows", unfitted, d.x_view(), QMX_STATUS_NOT_FITTED, "kernel PLS model is not fitted"},
      {"narrower X", model, rowmajor(d.X, 2, 2), QMX_STATUS_SHAPE_MISMATCH, "X cols must match training n_features"},
      {"NaN in X", model, rowmajor(with_nan, 6, 3), QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> pred(4, 1.0);
    EXPECT_EQ(predict_kernel_pls(ctx, c.model, c.X, pred), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_TRUE(pred.empty());
  }
  std::vector<double> none(3, 1.0);
  EXPECT_EQ(predict_kernel_pls(ctx, model, rowmajor(d.X, 0, 3), none), QMX_STATUS_OK);
  EXPECT_TRUE(none.empty());
}

// A narrow RBF kernel: KY deflates by orders of magnitude per component, and once its square
// is below its rounding, c = Y't of a component is that rounding against the whole of Y.
// Every count gives the definition's answer (200-bit, on the same doubles:
// tests/fixtures/gen_kernel_rounding.py) within 1e-6 of its spread.
TEST(KernelPls, NarrowRbfKernelGivesItsDefinition) {
  using namespace kernel_rounding;
  for (size_t c = 0; c < std::size(kRbfCounts); ++c) {
    SCOPED_TRACE(std::to_string(kRbfCounts[c]) + " components");
    Context ctx;
    KernelPlsResult out;
    ASSERT_EQ(fit_kernel_pls(ctx, config_with(kRbfCounts[c]), KernelType::Rbf, kRbfGamma, 1.0, 3,
                             rowmajor(kRbfX, kRbfN, kRbfP), rowmajor(kRbfY, kRbfN, 1), out),
              QMX_STATUS_OK)
        << ctx.error;
    std::vector<double> pred;
    ASSERT_EQ(predict_kernel_pls(ctx, out, rowmajor(kRbfXNew, kRbfNew, kRbfP), pred), QMX_STATUS_OK);
    const double* ref = kRbfPredictions + c * kRbfNew;
    const auto [lo, hi] = std::minmax_element(ref, ref + kRbfNew);
    for (int i = 0; i < kRbfNew; ++i) EXPECT_NEAR(pred[i], ref[i], 1e-6 * (*hi - *lo)) << "new row " << i;
  }
}

// Deep counts on band spectra: KY shrinks by orders of magnitude, and what each deflation
// left along the earlier directions (eps of KY then) would grow against it and turn the
// scores; the linear kernel at n - 1 is the minimum-norm interpolant. Every count gives the
// definition's answer (200-bit, on the same doubles: tests/fixtures/gen_kernel_deep.py)
// within 1e-7 of its spread, where the deflations alone drifted 1e-6 .. 1.5e-3 off. So does
// y raised by 64, a mean 150 times its spread: KY is the product with the centred y, and
// judged against the raw one the linear kernel's last count was refused.
TEST(KernelPls, DeepCountsGiveTheirDefinition) {
  using namespace kernel_deep;
  struct Case {
    const char* name;
    KernelType type;
    const int* counts;
    const double* predictions[2];  // y as drawn, y + kOffset
  };
  const Case cases[] = {
      {"RBF", KernelType::Rbf, kRbfCounts, {kRbfPredictions, kRbfRaisedPredictions}},
      {"sigmoid", KernelType::Sigmoid, kSigmoidCounts, {kSigmoidPredictions, kSigmoidRaisedPredictions}},
      {"linear", KernelType::Linear, kLinearCounts, {kLinearPredictions, kLinearRaisedPredictions}}};
  std::vector<double> raised(kY, kY + kN);
  for (double& v : raised) v += kOffset;
  const double* responses[2] = {kY, raised.data()};
  for (const Case& kc : cases) {
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(std::string(kc.name) + ", " + std::to_string(kc.counts[c]) + " components" +
                     (r == 1 ? ", y raised" : ""));
        Context ctx;
        KernelPlsResult out;
        ASSERT_EQ(fit_kernel_pls(ctx, config_with(kc.counts[c]), kc.type, 0.0, 1.0, 3, rowmajor(kX, kN, kP),
                                 rowmajor(responses[r], kN, 1), out),
                  QMX_STATUS_OK)
            << ctx.error;
        std::vector<double> pred;
        ASSERT_EQ(predict_kernel_pls(ctx, out, rowmajor(kXNew, kNew, kP), pred), QMX_STATUS_OK);
        const double* ref = kc.predictions[r] + c * kNew;
        const auto [lo, hi] = std::minmax_element(ref, ref + kNew);
        for (int i = 0; i < kNew; ++i) EXPECT_NEAR(pred[i], ref[i], 1e-7 * (*hi - *lo)) << "new row " << i;
      }
    }
  }
}

// With several targets each start vector is the dominant left singular vector of KY, judged
// by its residual against KY once the power steps stop (the Gram pair where they are
// short). Near a tie and for balanced classes the linear kernel gives its definition; where
// KY's leading pair is tied within what KY carries the data hold no direction: 8 and an empty
// record, where the passes used to serve one of the tied directions. References: direct
// kernel PLS in 200-bit mpmath on the same doubles (tests/fixtures/gen_iteration_fixed_points.py).
TEST(KernelPls, SeveralTargetsNearATieAndTied) {
  namespace fp = fixed_points;
  struct Case {
    const fp::Set& set;
    int32_t components;
    const double* want;
  };
  const Case cases[] = {{fp::kNear, 1, fp::ref::kNearKernel1},
                        {fp::kNear, 2, fp::ref::kNearKernel2},
                        {fp::kClasses, 1, fp::ref::kClassesKernel1},
                        {fp::kClasses, 2, fp::ref::kClassesKernel2}};
  Config config;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set.name) + ", " + std::to_string(c.components) + " components");
    Context ctx;
    KernelPlsResult model;
    config.n_components = c.components;
    ASSERT_EQ(fit_kernel_pls(ctx, config, KernelType::Linear, 0.0, 1.0, 3, c.set.x_view(), c.set.y_view(), model),
              QMX_STATUS_OK)
        << ctx.error;
    std::vector<double> got;
    ASSERT_EQ(predict_kernel_pls(ctx, model, c.set.new_view(), got), QMX_STATUS_OK);
    // X = 5 + Q: the products of the centred rows round as eps of their own size (not of the
    // raw rows' 25 p), which the 1e-6 gap turns into about eps / 1e-6 of the direction.
    EXPECT_LE(fp::relative_error(got, c.want, c.set.n_new, c.set.q), fp::kTolerance);
  }
  Context ctx;
  KernelPlsResult model;
  config.n_components = 2;
  EXPECT_EQ(fit_kernel_pls(ctx, config, KernelType::Linear, 0.0, 1.0, 3, fp::kTied.x_view(), fp::kTied.y_view(), model),
            QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_STREQ(ctx.error, "kernel PLS power iteration failed to converge at component 0");
  EXPECT_TRUE(model.x_train.empty());
}

// Rows far from zero: X and the new rows plus 1e2 .. 1e6 times each column's spread, y plus
// as many times its own. The linear kernel gives its definition on the same doubles (direct
// kernel PLS in 200-bit mpmath, tests/fixtures/gen_offset_rows.py) within the rounding the
// offset brings to the centred rows, where the products of the raw rows, centred afterwards,
// lost eps times the offset's square (8e-8 of the spread at 1e4, a refusal at 1e6).
TEST(KernelPls, LinearKernelOnRowsFarFromZero) {
  using namespace offset_rows;
  for (int f = 0; f < kFactorCount; ++f) {
    const Shifted rows = shifted(f);
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE(::testing::Message() << "offset " << kFactors[f] << " x spread, " << kKernelCounts[c]
                                        << " components");
      Context ctx;
      KernelPlsResult model;
      ASSERT_EQ(fit_kernel_pls(ctx, config_with(kKernelCounts[c]), KernelType::Linear, 0.0, 1.0, 3,
                               rowmajor(rows.X, kN, kP), rowmajor(rows.y, kN, 1), model),
                QMX_STATUS_OK)
          << ctx.error;
      std::vector<double> got;
      ASSERT_EQ(predict_kernel_pls(ctx, model, rowmajor(rows.X_new, kNew, kP), got), QMX_STATUS_OK);
      expect_predictions(got, kLinearKernel + (f * 2 + c) * kNew, rows.tolerance);
    }
  }
}

}  // namespace
