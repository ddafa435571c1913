// PLS-LDA: the head against MASS's linear discriminant, the fit-and-predict road over every
// solver, its checks in order, and the conversion of exceptions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/discriminant_refs.hpp"
#include "models/extended/class_labels.hpp"
#include "models/extended/pls_lda.hpp"
#include "pls_test_support.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "rng/splitmix64.hpp"
#include "support/alloc_failure.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::PlsLdaHead;
using qmx::core::PlsLdaResult;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference: R MASS 7.3-58.2 predict(lda(T, g), T)$posterior, priors the class shares and
// the pooled covariance over n - K (tests/fixtures/gen_discriminant.py). The posteriors are
// the softmax of the discriminants.
TEST(PlsLdaHead, SoftmaxOfTheDiscriminantsIsTheLdaPosterior) {
  using namespace discriminant_refs;
  const std::vector<double> T(kLdaScores, kLdaScores + kLdaN * 3);
  const std::vector<int32_t> labels(kLdaLabels, kLdaLabels + kLdaN);
  Context ctx;
  // The head must leave an existing message alone when it succeeds, unlike the whole
  // fit-and-predict call, which ends with an empty one.
  ctx.set_error("earlier");
  PlsLdaHead head;
  ASSERT_EQ(qmx::core::fit_pls_lda_head(ctx, T, labels, kLdaN, 3, 3, head), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "earlier");
  EXPECT_EQ(head.n_classes, 3);
  EXPECT_EQ(head.n_components, 3);
  std::vector<double> decision(kLdaN * 3);
  qmx::core::pls_lda_decision(head, T.data(), kLdaN, decision.data());
  std::vector<double> posterior(kLdaN * 3);
  for (int i = 0; i < kLdaN; ++i) {
    const double* d = decision.data() + i * 3;
    // Subtracting the largest discriminant keeps the exponentials from overflowing. It does not
    // change the posterior, because a common shift cancels between numerator and sum.
    const double m = std::max(d[0], std::max(d[1], d[2]));
    const double s = std::exp(d[0] - m) + std::exp(d[1] - m) + std::exp(d[2] - m);
    for (int k = 0; k < 3; ++k) posterior[i * 3 + k] = std::exp(d[k] - m) / s;
  }
  pls_test::expect_close(posterior, kLdaPosterior, kLdaN * 3, 1e-10, "posterior");
}

TEST(PlsLdaHead, SingularPooledCovariance) {
  // Five rows of two scores, the second zero throughout, which puts a zero row and column into the
  // pooled covariance. With 5 - 2 = 3 degrees of freedom for 2 components, the zero column alone
  // causes the refusal.
  const std::vector<double> T = {1.0, 0.0, 2.0, 0.0, 0.5, 0.0, 3.0, 0.0, 2.5, 0.0};
  Context ctx;
  PlsLdaHead head;
  EXPECT_EQ(qmx::core::fit_pls_lda_head(ctx, T, {0, 0, 1, 1, 1}, 5, 2, 2, head), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "failed to invert PLS-LDA pooled covariance");
  EXPECT_EQ(head.n_classes, 0);
  // A negative class count leaves the head as a C++ exception and not as a status, so a direct
  // caller has to pass a valid count or catch it.
  EXPECT_THROW(qmx::core::fit_pls_lda_head(ctx, T, {0, 0, 1, 1, 1}, 5, 2, -1, head), std::length_error);
}

// Deviations from K class means over n rows span at most n - K directions, so the pooled
// covariance of more components is singular however its rounding falls; such heads once
// answered with decisions of 1e16 and more. Up to n - K components the head fits.
TEST(PlsLdaHead, RefusesMoreComponentsThanWithinClassDegreesOfFreedom) {
  struct Case {
    int64_t n;
    int32_t K, A;
    bool fits;
  };
  // The cases sit on both sides of the limit n - K. With 12 rows and 3 classes, 9 components fit
  // and 10 do not; with 5 rows and 2 classes, the limit is 3.
  const Case cases[] = {
      {5, 2, 4, false}, {6, 3, 4, false}, {12, 3, 10, false}, {12, 3, 12, false},
      {5, 2, 3, true},  {6, 3, 3, true},  {12, 3, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", K " << c.K << ", A " << c.A);
    // The seed is built from the case, 504 for 5 rows and 4 components, so the scores are the same
    // on every run and do not depend on the order of the cases.
    qmx::rng::SplitMix64 rng(static_cast<uint64_t>(c.n * 100 + c.A));
    std::vector<double> T(static_cast<size_t>(c.n * c.A));
    for (double& t : T) t = 2.0 * rng.next_double() - 1.0;
    std::vector<int32_t> labels;
    // Labels cycle through the classes so that none is empty: 5 rows and 2 classes give 0, 1, 0,
    // 1, 0. An absent class would be a different problem from the one tested.
    for (int64_t i = 0; i < c.n; ++i) labels.push_back(static_cast<int32_t>(i % c.K));
    Context ctx;
    PlsLdaHead head;
    const qmx_status_t s = qmx::core::fit_pls_lda_head(ctx, T, labels, c.n, c.A, c.K, head);
    if (c.fits) {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(head.n_components, c.A);
      // The remaining checks describe a refusal, so a case that fits ends here.
      continue;
    }
    EXPECT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "failed to invert PLS-LDA pooled covariance");
    EXPECT_EQ(head.n_classes, 0);
  }
}

TEST(PlsLdaHead, DecisionOfNoRowsOrClassesWritesNothing) {
  PlsLdaHead head;
  head.n_classes = 2;
  head.n_components = 1;
  head.coefficients = {1.0, -1.0};
  head.intercepts = {0.5, 0.25};
  const double t[] = {2.0};
  // The 7.0 entries are markers: a call with no rows must leave them as they are.
  double out[2] = {7.0, 7.0};
  qmx::core::pls_lda_decision(head, t, 0, out);
  EXPECT_EQ(out[0], 7.0);
  qmx::core::pls_lda_decision(head, t, 1, out);
  // One score of 2.0 gives 2.0 * 1.0 + 0.5 = 2.5 for class 0 and 2.0 * -1.0 + 0.25 = -1.75 for
  // class 1.
  EXPECT_EQ(out[0], 2.5);
  EXPECT_EQ(out[1], -1.75);
}

// Ties go to the lowest class index, and a NaN never beats a number, whether it comes before or
// after it. When no score stands out, as with all NaN or all minus infinity, the answer is class
// 0, so the result is a valid index in each case.
TEST(DiscriminantLabels, PredictedClassScansUpward) {
  struct Case {
    std::vector<double> scores;
    int32_t want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{1.0, 1.0}, 0}, {{0.5, 2.0, 2.0}, 1}, {{kNaN, -3.0}, 1}, {{kNaN, kNaN}, 0}, {{-inf, -inf}, 0}, {{1.0, kNaN}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::core::predicted_class(c.scores.data(), static_cast<int64_t>(c.scores.size())), c.want);
  }
}

// Three well separated classes in 8 columns.
struct ThreeClasses {
  // Rows take their class from i % 3, which gives each class 8 of the 24 rows.
  int64_t n = 24, p = 8;
  std::vector<double> X;
  std::vector<double> labels;
  ThreeClasses() {
    const pls_test::Data d = pls_test::make_data(n, p, 1, 41);
    X = d.X;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t k = i % 3;
      labels.push_back(static_cast<double>(k));
      // Class k moves by +3k in the columns where j % 3 == k and by -1.5k in the others. Class 0
      // stays put; class 1 gets +3 in columns 1, 4 and 7 and -1.5 elsewhere; class 2 gets +6 in
      // columns 2 and 5 and -3 elsewhere.
      for (int64_t j = 0; j < p; ++j) X[i * p + j] += 3.0 * static_cast<double>(k) * (j % 3 == k ? 1.0 : -0.5);
    }
  }
  // Both views point into this object's vectors, so the object must outlive them and its vectors
  // must not be resized while a view is in use.
  qmx_matrix_view_t x() const { return rowmajor(X, n, p); }
  qmx_matrix_view_t y() const { return rowmajor(labels, n, 1); }
};

// Returned by value, so a test can change its own copy, such as the component count or the
// pipeline, without touching another test.
Config lda_config(int32_t solver, int32_t A) {
  Config c = pls_test::make_config(solver, A, 0);
  return c;
}

// Every solver of the configuration reaches the PLS model; the training rows of separated
// classes are all recognised, and the predictions are the arg-max of the decisions.
TEST(PlsLda, FitsThroughEverySolver) {
  const ThreeClasses d;
  // The solver codes run from 0 to 7 without a gap, so a solver added later needs this bound
  // raised to be covered.
  for (int32_t solver = 0; solver <= 7; ++solver) {
    SCOPED_TRACE(solver);
    Context ctx;
    PlsLdaResult out;
    ASSERT_EQ(qmx::core::fit_predict_pls_lda(ctx, lda_config(solver, 3), d.x(), d.y(), 3, out), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(out.n_samples, d.n);
    EXPECT_EQ(out.n_classes, 3);
    EXPECT_EQ(out.n_components, 3);
    ASSERT_EQ(out.decision_scores.size(), static_cast<size_t>(d.n * 3));
    // The classes are far enough apart that each training row must get its own label back,
    // whichever solver built the scores.
    for (int64_t i = 0; i < d.n; ++i) EXPECT_EQ(out.predictions[i], static_cast<int32_t>(d.labels[i])) << i;
  }
}

// The labels may come as a row, as integers or as floats, and X as F32.
TEST(PlsLda, LabelAndDataTypes) {
  const ThreeClasses d;
  Context ctx;
  PlsLdaResult want;
  // The run with F64 data and a column of F64 labels is the yardstick for the other layouts and
  // types.
  ASSERT_EQ(qmx::core::fit_predict_pls_lda(ctx, lda_config(0, 2), d.x(), d.y(), 3, want), QMX_STATUS_OK);
  std::vector<int32_t> i32(d.labels.begin(), d.labels.end());
  std::vector<int64_t> i64(d.labels.begin(), d.labels.end());
  std::vector<float> f32(d.labels.begin(), d.labels.end());
  // The same labels in four forms. The I64 view is a 2 x 12 matrix read row by row, so labels need
  // not form a single row or column as long as the cell count matches the rows of X.
  const qmx_matrix_view_t views[] = {
      rowmajor(d.labels, 1, d.n),
      {i32.data(), d.n, 1, 1, 1, QMX_DTYPE_I32, 0},
      {i64.data(), 2, d.n / 2, d.n / 2, 1, QMX_DTYPE_I64, 0},
      {f32.data(), d.n, 1, 1, 1, QMX_DTYPE_F32, 0},
  };
  for (const qmx_matrix_view_t& labels : views) {
    SCOPED_TRACE(labels.dtype);
    PlsLdaResult out;
    ASSERT_EQ(qmx::core::fit_predict_pls_lda(ctx, lda_config(0, 2), d.x(), labels, 3, out), QMX_STATUS_OK);
    // Small class ids convert exactly between these types, so the decisions must be identical and
    // not merely close.
    EXPECT_EQ(out.decision_scores, want.decision_scores);
  }
  // Narrowing X to float rounds the data itself, so the decisions below get a tolerance, while the
  // predicted classes must still agree exactly.
  std::vector<float> x32(d.X.begin(), d.X.end());
  const qmx_matrix_view_t X32{x32.data(), d.n, d.p, d.p, 1, QMX_DTYPE_F32, 0};
  PlsLdaResult out;
  ASSERT_EQ(qmx::core::fit_predict_pls_lda(ctx, lda_config(0, 2), X32, d.y(), 3, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.predictions, want.predictions);
  pls_test::expect_close(out.decision_scores, want.decision_scores.data(), want.decision_scores.size(), 1e-4,
                         "decision");
}

// Each case carries one bad argument, with the status and message it must produce. The same loop
// also checks that a refused call empties a result that already held something.
TEST(PlsLda, RefusesBadRequestsInOrder) {
  const ThreeClasses d;
  const std::vector<double> half(d.labels.begin(), d.labels.begin() + d.n / 2);
  std::vector<double> bad = d.labels;
  // The cast is needed because the view holds a non-const pointer. The type tag is what must be
  // refused here, before any cell is read as an integer.
  const qmx_matrix_view_t i32_x{const_cast<double*>(d.X.data()), d.n, d.p, d.p, 1, QMX_DTYPE_I32, 0};
  const qmx_matrix_view_t null_x{nullptr, d.n, d.p, d.p, 1, QMX_DTYPE_F64, 0};
  // 2^32 x 2^32 cells overflow int64 while the unit strides keep every offset addressable.
  const qmx_matrix_view_t wide_labels{const_cast<double*>(d.labels.data()), int64_t{1} << 32, int64_t{1} << 32,
                                      1, 1, QMX_DTYPE_F64, 0};
  // Its row count is not zero, which keeps it distinct from the default view that the loop
  // replaces with generated labels.
  const qmx_matrix_view_t null_labels{nullptr, d.n, 1, 1, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    std::vector<double> labels;  // empty: the prepared view
    qmx_matrix_view_t label_view;
    int32_t n_classes;
    int32_t n_components;
    // Status 2 goes with null pointers, 4 with the data type, 3 with label counts that do not
    // match X, and 1 with the other refusals.
    int status;
    const char* message;
  };
  const std::vector<double> none;
  const Case cases[] = {
      {"X null", null_x, none, d.y(), 3, 2, 2, "X matrix view is invalid: null pointer"},
      {"X integer", i32_x, none, d.y(), 3, 2, 4, "X dtype must be f64 or f32"},
      {"X empty", rowmajor(d.X, 0, d.p), none, d.y(), 3, 2, 1, "X matrix must be non-empty"},
      {"one class", d.x(), none, d.y(), 1, 2, 1, "n_classes must be >= 2; got 1"},
      {"no components", d.x(), none, d.y(), 3, 0, 1, "PLS-LDA requires at least one PLS component"},
      {"labels null", d.x(), none, null_labels, 3, 2, 2, "labels matrix view is invalid: null pointer"},
      {"labels without rows", d.x(), none, rowmajor(d.labels, 0, 1), 3, 2, 3, "label count must match X rows"},
      {"labels overflow", d.x(), none, wide_labels, 3, 2, 1, "label count overflows int64"},
      {"labels short", d.x(), none, rowmajor(half, d.n / 2, 1), 3, 2, 3, "label count must match X rows"},
      {"fractional label", d.x(), {1.5}, {}, 3, 2, 1, "labels must be integer class ids in [0, 3)"},
      {"label K", d.x(), {3.0}, {}, 3, 2, 1, "labels must be integer class ids in [0, 3)"},
      {"NaN label", d.x(), {kNaN}, {}, 3, 2, 1, "labels must be integer class ids in [0, 3)"},
      {"negative label", d.x(), {-1.0}, {}, 3, 2, 1, "labels must be integer class ids in [0, 3)"},
      {"absent class", d.x(), {}, {}, 4, 2, 1, "class 3 has no labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_matrix_view_t labels = c.label_view;
    // A default view, with no data, no rows and type 0, means that the case wants labels built
    // from the valid set. The rows and type are tested too, so that the null-labels case still
    // reaches the call unchanged.
    if (labels.data == nullptr && labels.rows == 0 && labels.dtype == 0) {
      // Starting again from the valid labels keeps one case's bad entry out of the next. Only
      // entry 5 is replaced; the absent-class case replaces nothing and asks for 4 classes where
      // the labels hold 3.
      bad = d.labels;
      if (!c.labels.empty()) bad[5] = c.labels[0];
      labels = rowmajor(bad, d.n, 1);
    }
    Config config = lda_config(0, 2);
    config.n_components = c.n_components;
    Context ctx;
    PlsLdaResult out;
    // Old contents are planted so that the checks after the call show the refusal clearing them.
    out.n_samples = 5;
    out.predictions = {1};
    EXPECT_EQ(qmx::core::fit_predict_pls_lda(ctx, config, c.X, labels, c.n_classes, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(out.n_samples, 0);
    EXPECT_TRUE(out.predictions.empty());
  }
}

// Small subsets with more components than rows beyond their class count: the whole road
// refuses each, whatever the solver, and leaves the result empty.
TEST(PlsLda, RefusesMoreComponentsThanWithinClassDegreesOfFreedom) {
  struct Case {
    int32_t per_class, K, A;
    int64_t p;
  };
  // Each case asks for more than n - K components but no more than p or n - 1. The first has 12
  // rows and 3 classes, so 9 degrees of freedom against 10 components. The refusal therefore comes
  // from the pooled covariance and not from the model's own component limit.
  const Case cases[] = {{4, 3, 10, 12}, {4, 3, 11, 12}, {3, 2, 5, 8}, {2, 4, 5, 10}};
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.per_class) * c.K;
    const pls_test::Data d = pls_test::make_data(n, c.p, 1, 71);
    std::vector<double> X = d.X, labels;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t k = i % c.K;
      labels.push_back(static_cast<double>(k));
      // Class k is raised by 1 + 0.5k in its own columns only: 1.0 for class 0, 1.5 for class 1,
      // and so on. Separated classes do not rescue a fit that lacks degrees of freedom.
      for (int64_t j = 0; j < c.p; ++j) X[i * c.p + j] += (j % c.K == k ? 1.0 + 0.5 * static_cast<double>(k) : 0.0);
    }
    for (const int32_t solver : {0, 1}) {
      SCOPED_TRACE(testing::Message() << n << " rows, " << c.K << " classes, A " << c.A << ", solver " << solver);
      Context ctx;
      PlsLdaResult out;
      EXPECT_EQ(qmx::core::fit_predict_pls_lda(ctx, lda_config(solver, c.A), rowmajor(X, n, c.p),
                                               rowmajor(labels, n, 1), c.K, out),
                QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_STREQ(ctx.error, "failed to invert PLS-LDA pooled covariance");
      EXPECT_EQ(out.n_samples, 0);
      EXPECT_TRUE(out.decision_scores.empty());
      EXPECT_TRUE(out.predictions.empty());
    }
  }
}

TEST(PlsLda, TooFewRowsAndAbsentMiddleClass) {
  // Ten values serve both cases: all five rows of two columns, or just the first three rows.
  const double X[] = {0.0, 1.0, 1.0, 0.5, 2.0, 2.5, 3.0, 0.5, 1.5, 2.0};
  struct Case {
    int64_t rows;
    std::vector<double> labels;
    int32_t n_classes;
    const char* message;
  };
  // Three rows with three classes leave nothing for the within-class spread, so equality is
  // refused too. In the second case the largest label is still 2, so only a check of each class
  // finds that class 1 is missing.
  const Case cases[] = {
      {3, {0, 1, 2}, 3, "PLS-LDA requires more samples than classes"},
      {5, {0, 2, 0, 2, 0}, 3, "class 1 has no labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Context ctx;
    PlsLdaResult out;
    EXPECT_EQ(qmx::core::fit_predict_pls_lda(ctx, lda_config(0, 1), rowmajor(X, c.rows, 2),
                                             rowmajor(c.labels, c.rows, 1), c.n_classes, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// The PLS model and its scores keep the statuses and messages of the model core.
TEST(PlsLda, ModelFailuresPassThrough) {
  const ThreeClasses d;
  qmx::core::Pipeline pipeline;
  Config config = lda_config(0, 2);
  // A default-built pipeline is enough to be refused. The configuration stores its address, so the
  // pipeline has to stay alive through the call.
  config.pipeline = &pipeline;
  Context ctx;
  PlsLdaResult out;
  EXPECT_EQ(qmx::core::fit_predict_pls_lda(ctx, config, d.x(), d.y(), 3, out), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "model_fit supports the SNV/Savitzky-Golay pipeline only with PLS regression");
  // Nine components exceed the 8 columns of X. The limit and its wording come from the model, not
  // from the PLS-LDA argument checks.
  EXPECT_EQ(qmx::core::fit_predict_pls_lda(ctx, lda_config(0, 9), d.x(), d.y(), 3, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 8; got 9");
  EXPECT_TRUE(out.decision_scores.empty());
}

TEST(PlsLda, OutOfMemoryEmptiesTheResult) {
  const ThreeClasses d;
  // Different values make the allocation fail at different stages, and each stage must end in the
  // same status, message and empty result.
  for (long after : {0L, 3L, 12L}) {
    SCOPED_TRACE(after);
    Context ctx;
    PlsLdaResult out;
    qmx_status_t s;
    {
      // The guard lives in its own block so that allocations work again before the assertions run,
      // since those may allocate as well.
      qmx::testing::FailAllocation guard(after);
      s = qmx::core::fit_predict_pls_lda(ctx, lda_config(0, 2), d.x(), d.y(), 3, out);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    // The exception must not leave the call: it becomes a status, and the message still has to be
    // recorded when memory has run out.
    EXPECT_STREQ(ctx.error, "out of memory while fitting PLS-LDA");
    EXPECT_EQ(out.n_samples, 0);
    EXPECT_TRUE(out.decision_scores.empty());
  }
}

}  // namespace
