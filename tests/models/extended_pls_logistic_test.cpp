// PLS-logistic: the Newton head against scikit-learn's penalised logistic regression, the
// iteration limit, prediction from stored parameters, and the fit-and-predict road (the
// algorithm it keeps, the pipeline scores, its checks and exceptions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/discriminant_refs.hpp"
#include "models/extended/pls_logistic.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "support/alloc_failure.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::PlsLogisticResult;

// Pins the logistic head at three levels: fitted directly on fixture scores, applied by
// pls_logistic_predict to hand-chosen parameters, and reached from spectra and labels through
// fit_predict_pls_logistic. For the last, model_scores rebuilds the PLS scores separately, the
// head is fitted on them again, and both results must be equal bit for bit. Class 0 is the
// reference class: its logit is 0, and parameters exist just for the classes after it. Scores,
// decisions and coefficients are stored row by row, and each test owns its context and results.
std::vector<double> fixture_scores() {
  using namespace discriminant_refs;
  return std::vector<double>(kLogScores, kLogScores + kLogN * 2);
}
std::vector<int32_t> fixture_labels() {
  using namespace discriminant_refs;
  return std::vector<int32_t>(kLogLabels, kLogLabels + kLogN);
}

// Reference: scikit-learn 1.2.1 LogisticRegression(C=1e4, tol=1e-10, max_iter=10000), whose
// penalty ||w||^2 / (2C) is the head's 5e-5 ||w||^2 with the intercept free, by its default
// L-BFGS solver (which stops about 3e-7 short) and by its Newton solver (about 2e-10 short
// of the optimum, which this head reaches to rounding; tests/fixtures/gen_discriminant.py).
TEST(PlsLogisticHead, MatchesPenalisedLogisticRegression) {
  using namespace discriminant_refs;
  Context ctx;
  // A successful head fit must leave the context's text as it found it. Starting from an empty
  // text could not tell "untouched" from "cleared".
  ctx.set_error("earlier");
  PlsLogisticResult out;
  // After the labels come the rows, the components, the classes and the iteration limit, in that
  // order.
  ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, fixture_scores(), fixture_labels(), kLogN, 2, 2, 100, out),
            QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "earlier");
  EXPECT_EQ(out.n_samples, kLogN);
  EXPECT_EQ(out.n_classes, 2);
  EXPECT_EQ(out.n_components, 2);
  pls_test::expect_close(out.intercepts, kLogIntercept, 1, 1e-6, "intercept");
  pls_test::expect_close(out.coefficients, kLogCoef, 2, 1e-6, "coefficients");
  pls_test::expect_close(out.intercepts, kLogNewtonIntercept, 1, 1e-9, "intercept (Newton)");
  pls_test::expect_close(out.coefficients, kLogNewtonCoef, 2, 1e-9, "coefficients (Newton)");
  // The training decisions are the logits, the probabilities their softmax.
  for (int i = 0; i < kLogN; ++i) {
    // The expected logit is built from the reference parameters, not from out, so an error shared
    // by the head's parameters and its decisions cannot cancel.
    const double l =
        kLogNewtonIntercept[0] + kLogNewtonCoef[0] * kLogScores[i * 2] + kLogNewtonCoef[1] * kLogScores[i * 2 + 1];
    // Exact, not near: the reference class has no parameters, so no rounding enters its logit.
    EXPECT_EQ(out.decision_scores[i * 2], 0.0);
    EXPECT_NEAR(out.decision_scores[i * 2 + 1], l, 1e-9);
    // Softmax over the logits 0 and l: exp(l) / (1 + exp(l)), which is 1 / (1 + exp(-l)).
    EXPECT_NEAR(out.probabilities[i * 2 + 1], 1.0 / (1.0 + std::exp(-l)), 1e-9);
    // The comparison is strict, so a logit of exactly 0 goes to class 0.
    EXPECT_EQ(out.predictions[i], out.decision_scores[i * 2 + 1] > 0.0 ? 1 : 0);
  }
}

// A limit below 1 allows exactly one Newton iteration.
TEST(PlsLogisticHead, IterationLimit) {
  Context ctx;
  PlsLogisticResult one, zero, negative, two;
  // Stopping at the limit counts as success: one step returns 0 although a second step still moves
  // the coefficients.
  ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, fixture_scores(), fixture_labels(), 40, 2, 2, 1, one), 0);
  ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, fixture_scores(), fixture_labels(), 40, 2, 2, 0, zero), 0);
  ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, fixture_scores(), fixture_labels(), 40, 2, 2, -3, negative), 0);
  ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, fixture_scores(), fixture_labels(), 40, 2, 2, 2, two), 0);
  EXPECT_EQ(zero.coefficients, one.coefficients);
  EXPECT_EQ(negative.intercepts, one.intercepts);
  // Guards the two equalities above: if the limit were ignored, or one step already converged,
  // they would hold without showing anything.
  EXPECT_NE(two.coefficients, one.coefficients);
}

TEST(PlsLogisticHead, ShapesOfTheParameters) {
  // The same six numbers are read first as six rows of one component, then as three rows of two.
  const std::vector<double> scores = {-1.0, 0.5, 0.2, 1.5, -0.3, 2.0};
  Context ctx;
  PlsLogisticResult out;
  ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, scores, {0, 1, 0, 1, 1, 0}, 6, 1, 2, 20, out), QMX_STATUS_OK);
  EXPECT_EQ(out.intercepts.size(), 1u);
  EXPECT_EQ(out.coefficients.size(), 1u);
  // The filled result is reused, so its arrays must be replaced, not appended to. With K = 3 and A
  // = 2 there are K - 1 = 2 intercepts, (K - 1) A = 4 coefficients and 3 x 3 = 9 decisions.
  ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, scores, {0, 1, 2, 1, 2, 0}, 3, 2, 3, 20, out), QMX_STATUS_OK);
  EXPECT_EQ(out.intercepts.size(), 2u);
  EXPECT_EQ(out.coefficients.size(), 4u);
  EXPECT_EQ(out.decision_scores.size(), 9u);
}

TEST(PlsLogisticPredict, LogitsAndSoftmax) {
  const std::vector<double> intercepts = {0.5, -1.0};
  // One row of coefficients per class after class 0: {1, -2} belongs to class 1 and {0.25, 3} to
  // class 2.
  const std::vector<double> coefficients = {1.0, -2.0, 0.25, 3.0};
  const double t[] = {0.3, -0.7};
  double decision[3], probabilities[3];
  qmx::core::pls_logistic_predict(intercepts, coefficients, 3, 2, t, 1, decision, probabilities);
  // By hand: l1 = 0.5 + 0.3 + 1.4 = 2.2 and l2 = -1 + 0.075 - 2.1 = -3.025.
  const double l1 = 0.5 + 1.0 * 0.3 + -2.0 * -0.7;
  const double l2 = -1.0 + 0.25 * 0.3 + 3.0 * -0.7;
  EXPECT_EQ(decision[0], 0.0);
  EXPECT_DOUBLE_EQ(decision[1], l1);
  EXPECT_DOUBLE_EQ(decision[2], l2);
  // The leading 1.0 is exp(0), the share of class 0.
  const double s = 1.0 + std::exp(l1) + std::exp(l2);
  EXPECT_DOUBLE_EQ(probabilities[0], 1.0 / s);
  EXPECT_DOUBLE_EQ(probabilities[1], std::exp(l1) / s);
  EXPECT_DOUBLE_EQ(probabilities[2], std::exp(l2) / s);
  // Zero parameters: every logit 0, probabilities 1/K.
  const std::vector<double> zeros(4, 0.0);
  qmx::core::pls_logistic_predict({0.0, 0.0}, zeros, 3, 2, t, 1, decision, probabilities);
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(probabilities[k], 1.0 / 3.0);
  // One class: logit 0, probability 1.
  qmx::core::pls_logistic_predict({}, {}, 1, 2, t, 1, decision, probabilities);
  EXPECT_EQ(decision[0], 0.0);
  EXPECT_EQ(probabilities[0], 1.0);
}

// Two separated classes in 24 columns (room for the default smoothing window).
struct TwoClasses {
  int64_t n = 20, p = 24;
  std::vector<double> X, labels;
  TwoClasses() {
    const pls_test::Data d = pls_test::make_data(n, p, 1, 43);
    X = d.X;
    for (int64_t i = 0; i < n; ++i) {
      labels.push_back(static_cast<double>(i % 2));
      // Rows of class 1 rise by 0.4 in columns 0 to 11 and fall by 0.3 in columns 12 to 23; rows
      // of class 0 stay as they are. An equal shift in all columns would vanish under SNV, which
      // centres each row.
      for (int64_t j = 0; j < p; ++j) X[i * p + j] += (i % 2) * (j < p / 2 ? 0.4 : -0.3);
    }
  }
  // The views point into this object's vectors, so it must outlive them.
  qmx_matrix_view_t x() const { return rowmajor(X, n, p); }
  qmx_matrix_view_t y() const { return rowmajor(labels, n, 1); }
};

// The scores of the PLS model that fit-and-predict fits: algorithm 3 kept, any other 0.
std::vector<double> model_scores(const Config& config, const TwoClasses& d, int32_t algorithm) {
  Config c = config;
  c.algorithm = static_cast<qmx_algorithm_t>(algorithm);
  std::vector<double> Y(static_cast<size_t>(d.n * 2), 0.0);
  // One-hot targets: a row i with label 1 sets Y[2i + 1] and leaves Y[2i] at 0.
  for (int64_t i = 0; i < d.n; ++i) Y[i * 2 + static_cast<int64_t>(d.labels[i])] = 1.0;
  Context ctx;
  qmx::core::ModelHolder model;
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_EQ(qmx::core::fit_model(&ctx, c, d.x(), rowmajor(Y, d.n, 2), model), QMX_STATUS_OK) << ctx.error;
  std::vector<double> T(static_cast<size_t>(d.n * c.n_components));
  EXPECT_EQ(qmx::core::transform_into(&ctx, *model, d.x(), rowmajor(T, d.n, c.n_components)), QMX_STATUS_OK);
  return T;
}

TEST(PlsLogistic, FitsTheHeadOnTheModelScores) {
  const TwoClasses d;
  qmx::core::Pipeline pipeline;
  pipeline.entries = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_SMOOTH, {}}};
  struct Case {
    const char* name;
    // The first is what the caller asks for, the second what the PLS model must really be fitted
    // with for the scores to agree.
    int32_t algorithm;
    int32_t model_algorithm;
    bool with_pipeline;
  };
  const Case cases[] = {
      {"PLS-DA kept", QMX_ALGO_PLS_DA, QMX_ALGO_PLS_DA, false},
      {"OPLS replaced", QMX_ALGO_OPLS, QMX_ALGO_PLS_REGRESSION, false},
      {"pipeline on the raw rows", QMX_ALGO_PLS_REGRESSION, QMX_ALGO_PLS_REGRESSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0);
    config.algorithm = static_cast<qmx_algorithm_t>(c.algorithm);
    // OPLS is requested with orthogonal deflation, yet compared below with a model under
    // regression deflation, so the replacement has to change the deflation together with the
    // algorithm.
    config.deflation = c.algorithm == QMX_ALGO_OPLS ? QMX_DEFLATION_ORTHOGONAL : QMX_DEFLATION_REGRESSION;
    config.max_iter = 30;
    // Only the address is kept, so the pipeline must outlive the config; the copy in model_config
    // points to the same one.
    if (c.with_pipeline) config.pipeline = &pipeline;
    Context ctx;
    PlsLogisticResult out;
    ASSERT_EQ(qmx::core::fit_predict_pls_logistic(ctx, config, d.x(), d.y(), 2, out), QMX_STATUS_OK) << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    Config model_config = config;
    model_config.deflation = QMX_DEFLATION_REGRESSION;
    const std::vector<double> T = model_scores(model_config, d, c.model_algorithm);
    std::vector<int32_t> labels(d.labels.begin(), d.labels.end());
    // The head in the unit of these scores: the power of two nearest their largest column norm.
    double largest = 0.0;
    for (int64_t a = 0; a < 2; ++a) {
      double ss = 0.0;
      // T holds two scores per row, so column a is read at a step of 2.
      for (int64_t i = 0; i < d.n; ++i) ss += T[i * 2 + a] * T[i * 2 + a];
      largest = std::max(largest, std::sqrt(ss));
    }
    PlsLogisticResult head;
    // The limit of 30 repeats config.max_iter, which bounds the head as well as the model.
    ASSERT_EQ(qmx::core::fit_pls_logistic_head(ctx, T, labels, d.n, 2, 2, 30, head,
                                               qmx::numerics::data_unit_of(largest)),
              QMX_STATUS_OK);
    // Exact equality holds only while both roads use the same scores, unit and iteration limit; a
    // change to any of them inside fit_predict_pls_logistic must be repeated in this
    // recomputation.
    EXPECT_EQ(out.intercepts, head.intercepts);
    EXPECT_EQ(out.coefficients, head.coefficients);
    EXPECT_EQ(out.probabilities, head.probabilities);
    EXPECT_EQ(out.predictions, head.predictions);
    EXPECT_EQ(out.n_samples, d.n);
    EXPECT_EQ(out.n_components, 2);
  }
  // PLS-DA with a pipeline is refused by the model core.
  Config config = pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0);
  config.algorithm = QMX_ALGO_PLS_DA;
  config.pipeline = &pipeline;
  Context ctx;
  PlsLogisticResult out;
  // The core's status and text reach the caller unchanged, which is why the message speaks of
  // model_fit.
  EXPECT_EQ(qmx::core::fit_predict_pls_logistic(ctx, config, d.x(), d.y(), 2, out), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "model_fit supports the SNV/Savitzky-Golay pipeline only with PLS regression");
}

// One row per class passes the checks (no test of rows against classes), and F32 spectra
// are accepted.
TEST(PlsLogistic, AsManyClassesAsRowsAndF32Spectra) {
  const TwoClasses d;
  std::vector<double> ten(10);
  // Labels 0 to 9, each on one row; the call below takes just the first ten rows of X.
  for (int i = 0; i < 10; ++i) ten[i] = i;
  // The iteration limit is the model's too: the exact SVD solver does not iterate.
  Config config = pls_test::make_config(QMX_SOLVER_SVD, 2, 0);
  config.max_iter = 3;
  Context ctx;
  PlsLogisticResult out;
  EXPECT_EQ(qmx::core::fit_predict_pls_logistic(ctx, config, rowmajor(d.X, 10, d.p), rowmajor(ten, 10, 1), 10, out),
            QMX_STATUS_OK)
      << ctx.error;
  // Nine classes after the reference, times two components.
  EXPECT_EQ(out.coefficients.size(), 18u);

  std::vector<float> x32(d.X.begin(), d.X.end());
  // The row step p and the column step 1 count elements, not bytes. The view borrows x32, which
  // must stay alive through the call.
  const qmx_matrix_view_t X32{x32.data(), d.n, d.p, d.p, 1, QMX_DTYPE_F32, 0};
  EXPECT_EQ(qmx::core::fit_predict_pls_logistic(ctx, config, X32, d.y(), 2, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.probabilities.size(), static_cast<size_t>(d.n * 2));
}

TEST(PlsLogistic, SharedChecksWithItsOwnTexts) {
  const TwoClasses d;
  struct Case {
    const char* name;
    int32_t n_components;
    int32_t n_classes;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"no components", 0, 2, 1, "PLS-logistic requires at least one PLS component"},
      {"one class", 2, 1, 1, "n_classes must be >= 2; got 1"},
      {"absent class", 2, 3, 1, "class 2 has no labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0);
    // Replaces the 2 given to make_config, so that a count of 0 reaches the check under test.
    config.n_components = c.n_components;
    Context ctx;
    PlsLogisticResult out;
    EXPECT_EQ(qmx::core::fit_predict_pls_logistic(ctx, config, d.x(), d.y(), c.n_classes, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_TRUE(out.probabilities.empty());
  }
}

TEST(PlsLogistic, OutOfMemoryEmptiesTheResult) {
  const TwoClasses d;
  // Different counts make the failure strike at different depths of the call; the status, the text
  // and the emptied result must be the same at each.
  for (long after : {0L, 5L, 40L}) {
    SCOPED_TRACE(after);
    Context ctx;
    PlsLogisticResult out;
    // Declared outside the block so that the guard is gone before the assertions run, since they
    // may allocate too.
    qmx_status_t s;
    {
      qmx::testing::FailAllocation guard(after);
      s = qmx::core::fit_predict_pls_logistic(ctx, pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0), d.x(), d.y(), 2,
                                              out);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_STREQ(ctx.error, "out of memory while fitting PLS-logistic");
    EXPECT_EQ(out.n_samples, 0);
    EXPECT_TRUE(out.intercepts.empty());
  }
}

}  // namespace
