// PLS-QDA: decisions against scikit-learn's quadratic discriminant on the SIMPLS scores,
// degenerate and thin classes, the decision on a restored record, and the label and data
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/discriminant_refs.hpp"
#include "fixtures/pls_qda_plane.hpp"
#include "fixtures/pls_qda_thin.hpp"
#include "models/extended/pls_qda.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::PlsQdaResult;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference: scikit-learn 1.2.1 QuadraticDiscriminantAnalysis(reg_param=0)._decision_function
// on Xc R, R the projection of R pls 2.8.1 simpls.fit on the one-hot labels (two classes,
// so the cross-covariance has rank one and the directions are exact;
// tests/fixtures/gen_discriminant.py). Score signs do not change the decision.
TEST(PlsQda, MatchesQuadraticDiscriminantOnTheScores) {
  using namespace discriminant_refs;
  Context ctx;
  PlsQdaResult model;
  ASSERT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(kA), rowmajor(kX, kN, kP),
                                   std::vector<int32_t>(kLabels, kLabels + kN), model),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(model.n_classes, 2);
  EXPECT_EQ(model.n_components, kA);
  EXPECT_EQ(model.log_class_priors, (std::vector<double>{std::log(0.5), std::log(0.5)}));
  struct Case {
    const double* X;
    int rows;
    const double* want;
  };
  for (const Case& c : {Case{kX, kN, kQdaDecisionTrain}, Case{kXTest, kNTest, kQdaDecisionTest}}) {
    ctx.set_error("earlier");
    std::vector<double> scores;
    ASSERT_EQ(qmx::core::pls_qda_decision(ctx, model, rowmajor(c.X, c.rows, kP), scores), QMX_STATUS_OK) << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    ext_test::expect_near_rel(scores, c.want, static_cast<size_t>(c.rows * 2), 1e-10, "decision");
  }
}

// Six rows in two columns; labels choose the classes.
constexpr double kSmallX[] = {0.0, 1.0, 1.0, 0.2, 2.0, 1.5, 0.5, 3.0, 3.0, 0.1, 4.0, 2.2};

// A class of c rows has a covariance of rank at most c - 1: with c <= A it is singular, and
// its pivot is rounding, not 0. Every decision would refuse it; the fit does, and so does
// the decision of a record restored with such a covariance.
TEST(PlsQda, DegenerateClassesAreRefusedAtFit) {
  struct Case {
    const char* name;
    std::vector<int32_t> labels;
    int32_t components;
  };
  const Case cases[] = {
      {"unused id", {0, 2, 0, 2, 0, 2}, 1},
      {"one row in a class", {0, 0, 1, 0, 0, 0}, 1},
      {"two rows in a class, two components", {0, 0, 1, 0, 0, 1}, 2},
      {"two rows in each class, two components", {0, 1, 2, 0, 1, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    PlsQdaResult model;
    EXPECT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(c.components), rowmajor(kSmallX, 6, 2), c.labels,
                                     model),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "a PLS-QDA class covariance is not positive definite");
    EXPECT_EQ(model.n_classes, 0);
    EXPECT_TRUE(model.class_covariances.empty());
    EXPECT_TRUE(model.rotations_r.empty());
  }
  // A record restored with a class of zero covariance.
  Context ctx;
  PlsQdaResult model;
  ASSERT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(1), rowmajor(kSmallX, 6, 2), {0, 1, 0, 1, 0, 1}, model),
            QMX_STATUS_OK);
  model.class_covariances[1] = 0.0;
  std::vector<double> scores;
  EXPECT_EQ(qmx::core::pls_qda_decision(ctx, model, rowmajor(kSmallX, 6, 2), scores), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "a PLS-QDA class covariance is not positive definite");
}

// Rows all alike hold no component to project on: the SIMPLS step refuses the first, before
// the class covariances (all zero then) are looked at.
TEST(PlsQda, ConstantXIsRefusedAtItsFirstComponent) {
  std::vector<double> X(12);
  for (size_t e = 0; e < X.size(); ++e) X[e] = e % 2 == 1 ? 298.15 : 0.1;
  Context ctx;
  PlsQdaResult model;
  EXPECT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(1), rowmajor(X, 6, 2), {0, 1, 0, 1, 0, 1}, model),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "SIMPLS kernel X score vanished at component 0");
  EXPECT_EQ(model.n_classes, 0);
  EXPECT_TRUE(model.rotations_r.empty());
}

// Nine rows of four columns in three classes of three: at three components each class
// covariance has rank two and the fit refuses; at two it is regular and decides, also
// with the classes far from the origin of the scores.
TEST(PlsQda, ClassesOfNoMoreRowsThanComponentsAreRefused) {
  const double X[] = {0.3, 1.2, 0.7, 2.0, 1.1, 0.4, 0.9, 1.7, 0.6, 1.9, 0.2, 0.8, 2.1, 0.5, 1.3, 0.1, 1.8,
                      1.0, 0.3, 1.4, 0.9, 2.2, 1.6, 0.7, 2.4, 0.6, 1.1, 1.2, 0.8, 1.5, 0.4, 2.3, 1.7, 0.2, 1.9, 0.6};
  const std::vector<int32_t> labels = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  for (const double offset : {0.0, 1e6}) {
    SCOPED_TRACE(offset);
    std::vector<double> shifted(X, X + 36);
    for (size_t i = 0; i < shifted.size(); i += 4) shifted[i] += offset * (1.0 + static_cast<double>(i % 3));
    for (const int32_t A : {2, 3}) {
      SCOPED_TRACE(A);
      Context ctx;
      PlsQdaResult model;
      const qmx_status_t s =
          qmx::core::fit_pls_qda(ctx, ext_test::config_with(A), rowmajor(shifted.data(), 9, 4), labels, model);
      if (A == 3) {
        EXPECT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE);
        EXPECT_STREQ(ctx.error, "a PLS-QDA class covariance is not positive definite");
        continue;
      }
      ASSERT_EQ(s, QMX_STATUS_OK) << ctx.error;
      std::vector<double> scores;
      EXPECT_EQ(qmx::core::pls_qda_decision(ctx, model, rowmajor(shifted.data(), 9, 4), scores), QMX_STATUS_OK)
          << ctx.error;
    }
  }
}

// The decisions of `model` on the n_new rows of `fresh`, each within 1e-6 of its size of the
// reference `want` (n_new x classes).
void expect_decisions(const PlsQdaResult& model, const std::vector<double>& fresh, int64_t n_new, int64_t p,
                      int64_t classes, const double* want) {
  Context ctx;
  std::vector<double> scores;
  ASSERT_EQ(qmx::core::pls_qda_decision(ctx, model, rowmajor(fresh.data(), n_new, p), scores), QMX_STATUS_OK)
      << ctx.error;
  for (int64_t i = 0; i < n_new; ++i) {
    for (int64_t k = 0; k < classes; ++k) {
      const double w = want[i * classes + k];
      EXPECT_NEAR(scores[i * classes + k], w, 1e-6 * std::max(1.0, std::fabs(w))) << i << "," << k;
    }
  }
}

// A class of three rows on a line in X plus offsets of 1e-4 or 1e-7 (its covariance's
// condition 3e8 or 3e14). At 1e-7 the decisions were up to 2.3e-3 of their size off the
// definition evaluated in 120 bits, which a one-ulp nudge of X moves by about 1e-8: the
// covariance's rounding reaches them, and the fit refuses, in any binary unit. At 1e-4 it
// carries them: each within 1e-6 of its size (reference: tests/fixtures/gen_pls_qda_thin.py,
// mpmath).
TEST(PlsQda, ThinClassDecidesWhereItsCovarianceCarriesTheDecisions) {
  using namespace pls_qda_thin;
  const std::vector<int32_t> labels(kLabels, kLabels + kN);
  for (const int power : {0, -40, 40}) {
    SCOPED_TRACE(power);
    std::vector<double> thin(kXWidth1e7, kXWidth1e7 + kN * kP), carried(kXWidth1e4, kXWidth1e4 + kN * kP),
        fresh(kXNew, kXNew + kNew * kP);
    for (std::vector<double>* v : {&thin, &carried, &fresh}) {
      for (double& x : *v) x = std::ldexp(x, power);
    }
    Context ctx;
    PlsQdaResult model;
    EXPECT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(kA), rowmajor(thin.data(), kN, kP), labels, model),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "a PLS-QDA class covariance is too ill-conditioned to decide by");
    EXPECT_EQ(model.n_classes, 0);

    ASSERT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(kA), rowmajor(carried.data(), kN, kP), labels, model),
              QMX_STATUS_OK)
        << ctx.error;
    // The SIMPLS scores have unit length: X 2^k leaves them, and the decisions, as they are.
    expect_decisions(model, fresh, kNew, kP, kClasses, kDecisionWidth1e4);
  }
}

// A class of six rows near a plane at four components: its covariance's condition is about
// 5e9, and a bound multiplying the worst case of every rounding by the inverse correlation's
// trace refused it, where the rounding measured on its factor and its scores moves the
// decisions by far less than 1e-6 of their size. Each within 1e-6 of the definition evaluated
// in 120 bits (reference: tests/fixtures/gen_pls_qda_plane.py, mpmath), in any binary unit.
TEST(PlsQda, ConditionedClassDecidesWhereItsRoundingIsSmall) {
  using namespace pls_qda_plane;
  const std::vector<int32_t> labels(kLabels, kLabels + kN);
  for (const int power : {0, -40, 40}) {
    SCOPED_TRACE(power);
    std::vector<double> X(kX, kX + kN * kP), fresh(kXNew, kXNew + kNew * kP);
    for (std::vector<double>* v : {&X, &fresh}) {
      for (double& x : *v) x = std::ldexp(x, power);
    }
    Context ctx;
    PlsQdaResult model;
    ASSERT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(kA), rowmajor(X.data(), kN, kP), labels, model),
              QMX_STATUS_OK)
        << ctx.error;
    expect_decisions(model, fresh, kNew, kP, kClasses, kDecision);
  }
}

// A restored record whose class covariance is positive definite but whose correlation is
// 1 - 1e-12: its rounding reaches the decisions, which refuse; at 0.9 they decide.
TEST(PlsQda, RestoredThinCovarianceIsRefused) {
  PlsQdaResult model;
  model.n_classes = 1;
  model.n_components = 2;
  model.class_means = {0.0, 0.0};
  model.log_class_priors = {0.0};
  model.rotations_r = {1.0, 0.0, 0.0, 1.0};
  model.x_mean = {0.0, 0.0};
  const double X[] = {0.5, -0.5, 1.5, 1.5};
  for (const double correlation : {1.0 - 1e-12, 0.9}) {
    SCOPED_TRACE(correlation);
    model.class_covariances = {4.0, 2.0 * correlation, 2.0 * correlation, 1.0};
    Context ctx;
    std::vector<double> scores;
    const qmx_status_t s = qmx::core::pls_qda_decision(ctx, model, rowmajor(X, 2, 2), scores);
    if (correlation < 0.95) {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
    } else {
      EXPECT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_STREQ(ctx.error, "a PLS-QDA class covariance is too ill-conditioned to decide by");
    }
  }
}

TEST(PlsQda, ComponentCountFollowsTheData) {
  Context ctx;
  PlsQdaResult model;
  // min(p, n - 1) components at most: a count past them is refused, never cut.
  ASSERT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(2), rowmajor(kSmallX, 6, 2), {0, 1, 0, 1, 0, 1}, model),
            QMX_STATUS_OK);
  EXPECT_EQ(model.n_components, 2);
  EXPECT_EQ(model.rotations_r.size(), 4u);
  EXPECT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(9), rowmajor(kSmallX, 6, 2), {0, 1, 0, 1, 0, 1}, model),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 2; got 9");
  // One row holds none.
  EXPECT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(2), rowmajor(kSmallX, 1, 2), {1}, model),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 0; got 2");
  EXPECT_EQ(model.n_components, 0);
}

// A restored record with identity covariances: each score is -0.5 ||t - mean||^2 + log 0.5.
TEST(PlsQda, DecisionOfARestoredRecord) {
  PlsQdaResult model;
  model.n_classes = 2;
  model.n_components = 2;
  model.class_means = {0.0, 0.0, 1.0, 2.0};
  model.class_covariances = {1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0};
  model.log_class_priors = {std::log(0.5), std::log(0.5)};
  model.rotations_r = {1.0, 0.0, 0.0, 1.0};
  model.x_mean = {0.5, -0.5};
  const double X[] = {0.5, -0.5, 1.5, 1.5, -1.0, 2.0};
  Context ctx;
  std::vector<double> scores;
  ASSERT_EQ(qmx::core::pls_qda_decision(ctx, model, rowmajor(X, 3, 2), scores), QMX_STATUS_OK) << ctx.error;
  for (int i = 0; i < 3; ++i) {
    const double t0 = X[i * 2] - 0.5, t1 = X[i * 2 + 1] + 0.5;
    EXPECT_DOUBLE_EQ(scores[i * 2], -0.5 * (t0 * t0 + t1 * t1) + std::log(0.5));
    EXPECT_DOUBLE_EQ(scores[i * 2 + 1], -0.5 * ((t0 - 1) * (t0 - 1) + (t1 - 2) * (t1 - 2)) + std::log(0.5));
  }
  // Arrays that do not match the counts are refused before anything is read.
  PlsQdaResult broken = model;
  broken.class_covariances.pop_back();
  EXPECT_EQ(qmx::core::pls_qda_decision(ctx, broken, rowmajor(X, 3, 2), scores), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "PLS-QDA model arrays do not match its class and component counts");
}

TEST(PlsQda, RefusesBadLabelsAndData) {
  const double X_nan[] = {0.0, 1.0, 1.0, kNaN, 2.0, 1.5};
  const qmx_matrix_view_t f32{const_cast<double*>(kSmallX), 6, 2, 2, 1, QMX_DTYPE_F32, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    std::vector<int32_t> labels;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"label count", rowmajor(kSmallX, 6, 2), {0, 1, 0}, 3, "y_labels length must equal X.rows"},
      {"F32 X", f32, {0, 1, 0, 1, 0, 1}, 1, "X must be a finite F64 row-major matrix"},
      {"NaN in X", rowmajor(X_nan, 3, 2), {0, 1, 0}, 1, "X must be a finite F64 row-major matrix"},
      {"negative label", rowmajor(kSmallX, 6, 2), {0, 1, -1, 1, 0, 1}, 1, "class labels must be non-negative"},
      {"largest 32-bit label", rowmajor(kSmallX, 6, 2), {0, 1, 2147483647, 1, 0, 1}, 1,
       "class labels must be below 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    PlsQdaResult model;
    EXPECT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(1), c.X, c.labels, model), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(model.n_classes, 0);
    EXPECT_TRUE(model.class_means.empty());
  }

  // The decision: the width first (even with a covariance that cannot be factored), then
  // the covariances, then the data, which must be finite.
  Context ctx;
  PlsQdaResult model;
  ASSERT_EQ(qmx::core::fit_pls_qda(ctx, ext_test::config_with(1), rowmajor(kSmallX, 6, 2), {0, 1, 0, 1, 0, 1}, model),
            QMX_STATUS_OK);
  std::vector<double> scores;
  EXPECT_EQ(qmx::core::pls_qda_decision(ctx, model, rowmajor(X_nan, 3, 2), scores), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X must be a finite F64 row-major matrix");
  const double wide[] = {0.0, 1.0, 2.0};
  EXPECT_EQ(qmx::core::pls_qda_decision(ctx, model, rowmajor(wide, 1, 3), scores), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X width does not match the PLS-QDA model");
  PlsQdaResult singular = model;
  for (double& c : singular.class_covariances) c = 0.0;
  EXPECT_EQ(qmx::core::pls_qda_decision(ctx, singular, rowmajor(wide, 1, 3), scores), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx::core::pls_qda_decision(ctx, singular, f32, scores), QMX_STATUS_NUMERICAL_FAILURE);
}

}  // namespace
