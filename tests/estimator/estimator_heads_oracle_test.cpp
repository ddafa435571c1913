// The classifier heads and GPR-PLS against independent references on the same SIMPLS
// scores (tests/fixtures/gen_estimator_heads.py): the PLS-LDA formula in NumPy and R
// MASS::lda, the logistic head's objective minimised by SciPy and scikit-learn's
// unpenalised multinomial logistic regression, its QDA without
// regularisation, and its Gaussian process with a fixed RBF kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "estimator_support.hpp"
#include "fixtures/estimator_heads_ref.hpp"
#include "virazo/estimator.h"

namespace {

namespace ref = estimator_heads_ref;
using estimator_test::EstimatorPtr;
using estimator_test::rowmajor;

EstimatorPtr fit_classifier(const char* id, const estimator_test::Settings& settings) {
  EstimatorPtr est = estimator_test::make_estimator(id, settings);
  const qmx_matrix_view_t X = rowmajor(ref::kX, ref::kRows, ref::kCols);
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&X);
  in.labels = ref::kLabels;
  in.n_labels = ref::kRows;
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &in), QMX_STATUS_OK) << ctx.error;
  return est;
}

template <class Operation>
std::vector<double> on_fresh(const qmx_estimator_s* est, int64_t width, Operation op) {
  std::vector<double> out(static_cast<size_t>(ref::kFresh * width));
  const qmx_matrix_view_t X = rowmajor(ref::kFreshX, ref::kFresh, ref::kCols);
  const qmx_matrix_view_t o = rowmajor(out.data(), ref::kFresh, width);
  qmx_context_s ctx;
  EXPECT_EQ(op(&ctx, est, &X, &o), QMX_STATUS_OK) << ctx.error;
  return out;
}

void expect_near(const std::vector<double>& got, const double* expected, double tol) {
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tol) << i;
}

TEST(EstimatorHeadsOracle, PlsLdaDecisionsAndMassLabels) {
  const EstimatorPtr est = fit_classifier("models.classification.pls_lda", {{"n_components", ref::kComponents}});
  std::vector<int64_t> classes(3);
  int64_t count = 0;
  ASSERT_EQ(qmx_estimator_classes(est.get(), classes.data(), 3, &count), QMX_STATUS_OK);
  EXPECT_EQ(classes, std::vector<int64_t>(std::begin(ref::kClasses), std::end(ref::kClasses)));
  expect_near(on_fresh(est.get(), 3, qmx_estimator_decision_function), ref::kLdaDecision, 1e-10);
  std::vector<int64_t> labels(ref::kFresh);
  const qmx_matrix_view_t X = rowmajor(ref::kFreshX, ref::kFresh, ref::kCols);
  qmx_context_s ctx;
  ASSERT_EQ(qmx_estimator_predict_labels(&ctx, est.get(), &X, labels.data(), ref::kFresh), QMX_STATUS_OK);
  EXPECT_EQ(labels, std::vector<int64_t>(std::begin(ref::kLdaLabelsMass), std::end(ref::kLdaLabelsMass)));
}

// The head's objective minimised by SciPy, and the unpenalised fit, from which its small
// ridge penalty on the weights of unit-norm scores moves the probabilities by under 1e-3.
TEST(EstimatorHeadsOracle, PlsLogisticProbabilities) {
  const EstimatorPtr est = fit_classifier("models.classification.pls_logistic", {{"n_components", ref::kComponents}});
  const std::vector<double> got = on_fresh(est.get(), 3, qmx_estimator_predict_proba);
  expect_near(got, ref::kLogisticProbaPenalised, 1e-8);
  expect_near(got, ref::kLogisticProba, 1e-3);
}

// PLS-QDA projects through its own SIMPLS kernel, whose power iteration stops once a step
// moves the weight vector by less than 1e-7: its directions, and so the probabilities,
// carry a few 1e-8 of that.
TEST(EstimatorHeadsOracle, PlsQdaProbabilities) {
  const EstimatorPtr est = fit_classifier("models.classification.pls_qda", {{"n_components", ref::kComponents}});
  expect_near(on_fresh(est.get(), 3, qmx_estimator_predict_proba), ref::kQdaProba, 2e-7);
}

TEST(EstimatorHeadsOracle, GprPlsPredictions) {
  const EstimatorPtr est = estimator_test::make_estimator(
      "models.specialized.gpr_pls",
      {{"n_components", ref::kComponents}, {"length_scale", ref::kLengthScale}, {"noise_level", ref::kNoise}});
  const qmx_matrix_view_t X = rowmajor(ref::kX, ref::kRows, ref::kCols);
  const qmx_matrix_view_t y = rowmajor(ref::kY, ref::kRows, 1);
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&X);
  in.y = &y;
  qmx_context_s ctx;
  ASSERT_EQ(qmx_estimator_fit(&ctx, est.get(), &in), QMX_STATUS_OK) << ctx.error;
  expect_near(on_fresh(est.get(), 1, qmx_estimator_predict), ref::kGprPrediction, 1e-8);
}

}  // namespace
