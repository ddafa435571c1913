// Cross-validated regression over a validation plan: where each prediction lands, the
// plan checks, failures that leave the record empty, and agreement with scikit-learn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/pls_cv.hpp"
#include "models/cross_validation.hpp"
#include "models/pls_test_support.hpp"
#include "models/predict.hpp"
#include "support/alloc_failure.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::CrossValidationResult;
using qmx::core::ValidationFold;
using qmx::core::ValidationPlan;

// Builds validation plans by hand or from fold ids, hands them with data and a configuration to
// cross_validate_regression, and reads back the status, the error text in the Context and the
// CrossValidationResult. Successful runs are compared with refits made fold by fold, with stored
// reference numbers, or with a second run on the same values in another layout. Failing runs share
// expect_empty, which looks at the record afterwards. In the plan literals the first list of a
// fold is its training rows and the second its test rows.
ValidationPlan make_plan(int64_t n, std::vector<ValidationFold> folds) {
  ValidationPlan plan;
  plan.n_samples = n;
  plan.folds = std::move(folds);
  return plan;
}

// One fold per fold id, test rows ascending, training rows the rest.
ValidationPlan plan_from_fold_ids(const int64_t* fold_of, int64_t n, int folds) {
  ValidationPlan plan;
  plan.n_samples = n;
  plan.folds.resize(static_cast<size_t>(folds));
  for (int64_t i = 0; i < n; ++i) {
    // Each sample is appended once per fold: to the test list where the id matches, to the
    // training list elsewhere. Ids {0, 1, 0} with two folds give fold 0 train {1} and test {0, 2}.
    // An id outside 0 to folds - 1 would put the sample in every training list and in no test
    // list.
    for (int f = 0; f < folds; ++f) (fold_of[i] == f ? plan.folds[f].test : plan.folds[f].train).push_back(i);
  }
  return plan;
}

void expect_empty(const CrossValidationResult& r, const char* what) {
  EXPECT_EQ(r.n_samples, 0) << what;
  EXPECT_EQ(r.n_folds, 0u) << what;
  EXPECT_TRUE(r.predictions.empty() && r.fold_offsets.empty() && r.test_order.empty()) << what;
  EXPECT_EQ(r.metrics.rmse, 0.0) << what;
}

// Two folds of five: every prediction sits at its sample's row and equals what a model
// fitted on the other fold predicts for that sample.
TEST(CrossValidateRegression, PredictionsLandAtTheirSamplesRows) {
  const pls_test::Data d = pls_test::make_data(10, 6, 2, 8);
  const ValidationPlan plan =
      make_plan(10, {{{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}}, {{5, 6, 7, 8, 9}, {4, 3, 2, 1, 0}}});
  const Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0);
  Context ctx;
  ctx.set_error("stale");
  CrossValidationResult r;
  ASSERT_EQ(qmx::core::cross_validate_regression(ctx, c, d.x_view(), d.y_view(), plan, r), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(r.n_samples, 10);
  EXPECT_EQ(r.n_targets, 2);
  EXPECT_EQ(r.n_folds, 2u);
  // Fold f owns test_order entries fold_offsets[f] up to but not including fold_offsets[f + 1]:
  // entries 0 to 4 for the first fold and 5 to 9 for the second.
  EXPECT_EQ(r.fold_offsets, (std::vector<int64_t>{0, 5, 10}));
  // The second fold's test list is descending and is recorded in that order.
  EXPECT_EQ(r.test_order, (std::vector<int64_t>{5, 6, 7, 8, 9, 4, 3, 2, 1, 0}));

  for (const ValidationFold& fold : plan.folds) {
    std::vector<double> x, y;
    // Rows are copied in the order of the training list, because another order of summation could
    // change the last bits and the predictions are compared exactly.
    for (const int64_t i : fold.train) {
      x.insert(x.end(), d.X.begin() + i * 6, d.X.begin() + i * 6 + 6);
      y.insert(y.end(), d.Y.begin() + i * 2, d.Y.begin() + i * 2 + 2);
    }
    ModelHolder m;
    ASSERT_EQ(qmx::core::fit_model(&ctx, c, pls_test::rowmajor(x.data(), 5, 6), pls_test::rowmajor(y.data(), 5, 2), m),
              QMX_STATUS_OK);
    for (const int64_t i : fold.test) {
      double want[2];
      ASSERT_EQ(qmx::core::predict_into(&ctx, *m, pls_test::rowmajor(d.X.data() + i * 6, 1, 6),
                                        pls_test::rowmajor(want, 1, 2)),
                QMX_STATUS_OK);
      // Predictions are row-major by sample, so sample 4 has its two targets at 8 and 9 although
      // it is the first one the second fold tests. Exact equality also means that predicting one
      // row at a time must give the same bits as the cross-validation run.
      EXPECT_EQ(r.predictions[i * 2], want[0]) << "sample " << i;
      EXPECT_EQ(r.predictions[i * 2 + 1], want[1]) << "sample " << i;
    }
  }
  double ss = 0.0;
  for (size_t e = 0; e < r.predictions.size(); ++e) ss += (r.predictions[e] - d.Y[e]) * (r.predictions[e] - d.Y[e]);
  // The RMSE pools the 10 x 2 = 20 squared errors instead of averaging one RMSE per fold; the
  // tolerance leaves room for another order of summation.
  EXPECT_NEAR(r.metrics.rmse, std::sqrt(ss / 20.0), 1e-14);
  EXPECT_EQ(r.metrics.n_values, 20);
}

// scikit-learn's cross_val_predict with PLSRegression(scale=True) on the same ten folds
// (tests/fixtures/gen_pls_cv.py): the out-of-fold predictions and their pooled RMSE.
TEST(CrossValidateRegression, MatchesScikitLearnCrossValPredict) {
  const ValidationPlan plan = plan_from_fold_ids(pls_cv::kFoldOf, pls_cv::kN, pls_cv::kFolds);
  struct Case {
    const char* name;
    const double* Y;
    int64_t q;
    int k;
    const double* pred;
    double rmse;
  };
  // Reference predictions are stored in blocks, one per component count starting at 1. A PLS1
  // block has kN values, so 3 components start at 2 * kN; a PLS2 block has 2 * kN, so 4 components
  // start at 3 * 2 * kN. The RMSE arrays are indexed by component count minus 1.
  const Case cases[] = {
      {"PLS1, 1 component", pls_cv::kY, 1, 1, pls_cv::kPred1, pls_cv::kRmse1[0]},
      {"PLS1, 3 components", pls_cv::kY, 1, 3, pls_cv::kPred1 + 2 * pls_cv::kN, pls_cv::kRmse1[2]},
      {"PLS1, 6 components", pls_cv::kY, 1, 6, pls_cv::kPred1 + 5 * pls_cv::kN, pls_cv::kRmse1[5]},
      {"PLS2, 4 components", pls_cv::kY2, 2, 4, pls_cv::kPred2 + 3 * 2 * pls_cv::kN, pls_cv::kRmse2[3]},
  };
  for (const Case& c : cases) {
    Context ctx;
    CrossValidationResult r;
    const Config config = pls_test::make_config(QMX_SOLVER_NIPALS, c.k, 0);
    ASSERT_EQ(qmx::core::cross_validate_regression(ctx, config, pls_test::rowmajor(pls_cv::kX, pls_cv::kN, pls_cv::kP),
                                                   pls_test::rowmajor(c.Y, pls_cv::kN, c.q), plan, r),
              QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    pls_test::expect_close(r.predictions, c.pred, static_cast<size_t>(pls_cv::kN * c.q), 1e-9, c.name);
    EXPECT_NEAR(r.metrics.rmse, c.rmse, 1e-10 * c.rmse) << c.name;
  }
}

TEST(CrossValidateRegression, AcceptsF32StridedViews) {
  // X (6 x 3) and Y (6 x 1) as f32, X column-major and Y with a row stride of 2.
  const pls_test::Data d = pls_test::make_data(6, 3, 1, 2);
  // The odd entries of ys keep -1, so a read that ignores the row stride picks up filler instead
  // of Y.
  std::vector<float> xc(18), ys(12, -1.0f);
  std::vector<double> x64(18), y64(6);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 3; ++j) {
      xc[j * 6 + i] = static_cast<float>(d.X[i * 3 + j]);
      // The f64 copy is widened from the stored float, not taken from d.X: widening is exact,
      // while d.X may have digits the float has lost, and the two runs would then start from
      // different numbers.
      x64[i * 3 + j] = static_cast<double>(xc[j * 6 + i]);
    }
    ys[i * 2] = static_cast<float>(d.Y[i]);
    y64[i] = static_cast<double>(ys[i * 2]);
  }
  // Strides count elements: with row stride 1 and column stride 6, entry (2, 1) is at 2 * 1 + 1 *
  // 6 = 8, where the loop above stored it.
  const qmx_matrix_view_t xv{xc.data(), 6, 3, 1, 6, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t yv{ys.data(), 6, 1, 2, 1, QMX_DTYPE_F32, 0};
  const ValidationPlan plan = make_plan(6, {{{0, 1, 2}, {3, 4, 5}}, {{3, 4, 5}, {0, 1, 2}}});
  const Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 1, 0);
  Context ctx;
  CrossValidationResult r32, r64;
  ASSERT_EQ(qmx::core::cross_validate_regression(ctx, c, xv, yv, plan, r32), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(qmx::core::cross_validate_regression(ctx, c, pls_test::rowmajor(x64.data(), 6, 3),
                                                 pls_test::rowmajor(y64.data(), 6, 1), plan, r64),
            QMX_STATUS_OK);
  EXPECT_EQ(r32.predictions, r64.predictions);
  EXPECT_EQ(r32.metrics.rmse, r64.metrics.rmse);
}

TEST(CrossValidateRegression, InputChecks) {
  const pls_test::Data d = pls_test::make_data(6, 3, 1, 2);
  std::vector<double> x_nan = d.X;
  x_nan[7] = std::nan("");
  const std::vector<int64_t> a = {0, 1, 2}, b = {3, 4, 5};
  struct Case {
    const char* name;
    ValidationPlan plan;
    const double* X;
    int64_t rows;
    qmx_status_t status;
    const char* message;
  };
  // Some plans break more than one rule, so the expected messages also fix the order of the
  // checks. A plan for 7 samples that tests three is reported for its size, not its coverage, and
  // sample 5 tested twice is reported although samples 0 and 1 are never tested.
  const Case cases[] = {
      {"plan size differs", make_plan(7, {{a, b}}), d.X.data(), 6, QMX_STATUS_SHAPE_MISMATCH,
       "validation plan n_samples (7) must match X rows (6)"},
      {"no folds", make_plan(6, {}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "validation plan must contain at least one fold"},
      {"NaN in X", make_plan(6, {{a, b}, {b, a}}), x_nan.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf"},
      {"rows differ", make_plan(5, {{a, b}}), d.X.data(), 5, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (5) must match Y rows (6)"},
      {"empty train", make_plan(6, {{{}, b}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "CV fold 0 has no training samples"},
      {"empty test", make_plan(6, {{a, b}, {b, {}}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "CV fold 1 has no test samples"},
      {"train index out of range", make_plan(6, {{{0, 6}, b}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "CV fold 0 train index out of range: 6"},
      {"duplicate train index", make_plan(6, {{{0, 1, 0}, b}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "CV fold 0 contains duplicate train index 0"},
      {"test index out of range", make_plan(6, {{a, {3, -1}}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "CV fold 0 test index out of range: -1"},
      {"test index also in train", make_plan(6, {{a, {3, 2}}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "CV fold 0 test index 2 also appears in train"},
      {"duplicate test index", make_plan(6, {{a, {3, 4, 3}}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "CV fold 0 contains duplicate test index 3"},
      {"sample tested twice", make_plan(6, {{a, b}, {{0, 1}, {2, 5}}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "sample 5 appears in more than one CV test fold"},
      {"sample 3 never tested", make_plan(6, {{a, {4, 5}}, {b, a}}), d.X.data(), 6, QMX_STATUS_INVALID_ARGUMENT,
       "sample 3 is not covered by exactly one CV test fold"},
  };
  const Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 1, 0);
  for (const Case& k : cases) {
    Context ctx;
    CrossValidationResult r;
    EXPECT_EQ(qmx::core::cross_validate_regression(ctx, c, pls_test::rowmajor(k.X, k.rows, 3), d.y_view(), k.plan, r),
              k.status)
        << k.name;
    EXPECT_STREQ(ctx.error, k.message) << k.name;
    expect_empty(r, k.name);
    Context direct;
    EXPECT_EQ(qmx::core::validate_regression_cv_inputs(direct, pls_test::rowmajor(k.X, k.rows, 3), d.y_view(), k.plan),
              k.status)
        << k.name;
  }
}

// A fold whose fit fails returns the fit's own status and message, and the record that
// held a previous result is emptied.
TEST(CrossValidateRegression, FailingFoldLeavesTheRecordEmpty) {
  const pls_test::Data d = pls_test::make_data(8, 5, 1, 3);
  const ValidationPlan good = make_plan(8, {{{0, 1, 2, 3}, {4, 5, 6, 7}}, {{4, 5, 6, 7}, {0, 1, 2, 3}}});
  // The second fold trains on samples 6 and 7 alone, too few for 3 components, which gives the
  // bound of 2 in the message. The first fold has six training rows and five columns, enough for
  // 3.
  const ValidationPlan small = make_plan(8, {{{0, 1, 2, 3, 4, 5}, {6, 7}}, {{6, 7}, {0, 1, 2, 3, 4, 5}}});
  const Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 3, 0);
  Context ctx;
  CrossValidationResult r;
  // This run has to succeed first: it fills r, without which the emptiness check at the end would
  // prove nothing about clearing old results.
  ASSERT_EQ(qmx::core::cross_validate_regression(ctx, c, d.x_view(), d.y_view(), good, r), QMX_STATUS_OK);
  EXPECT_EQ(qmx::core::cross_validate_regression(ctx, c, d.x_view(), d.y_view(), small, r),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "n_components upper bound is 2; got 3");
  expect_empty(r, "failed fold");
}

TEST(CrossValidateRegression, OutOfMemoryIsReportedAndLeavesTheRecordEmpty) {
  const pls_test::Data d = pls_test::make_data(8, 5, 1, 3);
  const ValidationPlan plan = make_plan(8, {{{0, 1, 2, 3}, {4, 5, 6, 7}}, {{4, 5, 6, 7}, {0, 1, 2, 3}}});
  const Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0);
  struct Case {
    long after;  // successful allocations before the failing one
    const char* message;
  };
  // The counts choose the phase that fails: 0 stops the first allocation, in the input check,
  // while 3 and 12 fall after it. They depend on how many allocations the check makes, so adding
  // some there can move the case at 3 to the other message.
  const Case cases[] = {{0, "out of memory while validating cross-validation inputs"},
                        {3, "out of memory while running cross-validation"},
                        {12, "out of memory while running cross-validation"}};
  for (const Case& k : cases) {
    Context ctx;
    CrossValidationResult r;
    qmx_status_t s;
    {
      // The guard lives in its own block, so the assertions below, which may allocate, run after
      // it is destroyed.
      qmx::testing::FailAllocation guard(k.after);
      s = qmx::core::cross_validate_regression(ctx, c, d.x_view(), d.y_view(), plan, r);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << k.after;
    EXPECT_STREQ(ctx.error, k.message) << k.after;
    expect_empty(r, "out of memory");
  }
}

}  // namespace
