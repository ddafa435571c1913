// Component-count cross-validation and the one-standard-error rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/pls_cv.hpp"
#include "models/cross_validation.hpp"
#include "models/model_selection.hpp"
#include "models/pls_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using qmx::core::ComponentCvResult;
using qmx::core::ValidationPlan;

// Each sample goes into the test list of the fold its id names and into the training list of the
// other folds, in ascending order. Ids {0, 0, 1} with two folds give fold 0 test {0, 1} and train
// {2}, and fold 1 the reverse. An id outside 0 .. folds - 1 would be trained on everywhere and
// tested nowhere.
ValidationPlan plan_from_fold_ids(const int64_t* fold_of, int64_t n, int folds) {
  ValidationPlan plan;
  plan.n_samples = n;
  plan.folds.resize(static_cast<size_t>(folds));
  for (int64_t i = 0; i < n; ++i) {
    // The conditional yields a reference to one of the two lists, so push_back grows the plan
    // itself and not a copy.
    for (int f = 0; f < folds; ++f) (fold_of[i] == f ? plan.folds[f].test : plan.folds[f].train).push_back(i);
  }
  return plan;
}

// Contiguous folds in row order: 10 samples in 5 folds get the ids 0, 0, 1, 1, 2, 2, 3, 3, 4, 4.
// With more folds than samples, some folds would have no test rows.
ValidationPlan kfold(int64_t n, int folds) {
  std::vector<int64_t> ids(static_cast<size_t>(n));
  // Multiplying before the integer division matters: i / n alone is 0 for every row.
  for (int64_t i = 0; i < n; ++i) ids[i] = i * folds / n;
  return plan_from_fold_ids(ids.data(), n, folds);
}

// Builds by hand the part of a cross-validation record that the rule needs. The RMSE values run
// count by count, with one value per fold inside each count, and their number is not checked here,
// so a refusal case can pass an empty matrix.
ComponentCvResult one_se_record(int K, int folds, std::vector<double> fold_rmse, int best) {
  ComponentCvResult r;
  r.max_components = K;
  r.n_folds = folds;
  r.fold_rmse_matrix = std::move(fold_rmse);
  r.best_n_components = best;
  return r;
}

TEST(OneSeRule, WorkedExamples) {
  struct Case {
    const char* name;
    ComponentCvResult record;
    int32_t chosen;
    // A NaN se tells the loop to expect a NaN standard error and to leave the threshold unchecked.
    double se, threshold;
  };
  // In the second case, count 2 has fold RMSEs 0.5 and 1.0: mean 0.75, sample deviation 0.3536,
  // divided by sqrt(2) a standard error of 0.25. The threshold is 1.0, and count 1 with mean 1.0
  // is chosen, so the comparison includes equality. In the first case the means are 1.25, 0.75 and
  // 0.75 with threshold 0.75, so the smaller of the two tied counts wins. With NaN no comparison
  // holds and the best count, 2, stands.
  Case cases[] = {
      {"equal means, no spread", one_se_record(3, 2, {1.0, 1.5, 0.75, 0.75, 0.5, 1.0}, 2), 2, 0.0, 0.75},
      {"first count within one SE", one_se_record(2, 2, {1.0, 1.0, 0.5, 1.0}, 2), 1, 0.25, 1.0},
      {"best 0 taken as 1", one_se_record(2, 2, {1.0, 1.0, 0.5, 1.0}, 0), 1, 0.0, 1.0},
      {"NaN fold RMSE: no count qualifies", one_se_record(2, 2, {NAN, 1.0, NAN, 1.0}, 2), 2, NAN, NAN},
  };
  // The loop variable is a non-const reference because the rule writes its answer into the record.
  for (Case& c : cases) {
    Context ctx;
    // A leftover message shows that a successful call clears the error text.
    ctx.set_error("stale");
    ASSERT_EQ(qmx::core::select_one_se_components(ctx, c.record), QMX_STATUS_OK) << c.name;
    EXPECT_STREQ(ctx.error, "") << c.name;
    EXPECT_EQ(c.record.one_se_n_components, c.chosen) << c.name;
    // NaN equals nothing, itself included, so EXPECT_DOUBLE_EQ could not confirm it.
    if (std::isnan(c.se)) {
      EXPECT_TRUE(std::isnan(c.record.one_se_standard_error)) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(c.record.one_se_standard_error, c.se) << c.name;
      EXPECT_DOUBLE_EQ(c.record.one_se_threshold, c.threshold) << c.name;
    }
  }
}

TEST(OneSeRule, Refusals) {
  struct Case {
    const char* name;
    ComponentCvResult record;
    const char* message;
  };
  // The one-fold matrix has the right size, 2 counts times 1 fold, so the fold count alone is at
  // fault: a sample deviation divides by folds - 1, here 0.
  Case cases[] = {
      {"one fold", one_se_record(2, 1, {1.0, 0.5}, 2), "one-SE rule requires max_components >= 1 and n_folds >= 2"},
      {"no counts", one_se_record(0, 2, {}, 1), "one-SE rule requires max_components >= 1 and n_folds >= 2"},
      {"matrix never filled", one_se_record(2, 2, {}, 2),
       "fold_rmse_matrix is not populated; run cross_validate_component_prefixes first"},
      // The record promises counts 1 .. 2 only; a best count of 3 has no row to read.
      {"best above the maximum", one_se_record(2, 2, {1.0, 1.0, 0.5, 1.0}, 3),
       "best_n_components (3) must be <= max_components (2)"},
  };
  for (Case& c : cases) {
    Context ctx;
    // -7 can't be a real count, so finding it afterwards proves that a refused call leaves the
    // earlier choice alone.
    c.record.one_se_n_components = -7;
    EXPECT_EQ(qmx::core::select_one_se_components(ctx, c.record), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(c.record.one_se_n_components, -7) << c.name;
  }
}

// Per-count RMSECV against scikit-learn's cross_val_predict with PLSRegression on the same
// ten folds (tests/fixtures/gen_pls_cv.py), the lowest-RMSE count, and fold RMSEs
// recomputed from that count's own cross-validation run.
TEST(ComponentPrefixes, MatchScikitLearnAndTheirOwnRuns) {
  const ValidationPlan plan = plan_from_fold_ids(pls_cv::kFoldOf, pls_cv::kN, pls_cv::kFolds);
  const qmx_matrix_view_t X = pls_test::rowmajor(pls_cv::kX, pls_cv::kN, pls_cv::kP);
  const qmx_matrix_view_t Y = pls_test::rowmajor(pls_cv::kY, pls_cv::kN, 1);
  const Config config = pls_test::make_config(QMX_SOLVER_NIPALS, 1, 0);
  Context ctx;
  ComponentCvResult r;
  ASSERT_EQ(qmx::core::cross_validate_component_prefixes(ctx, config, X, Y, plan, pls_cv::kMaxK1, r), QMX_STATUS_OK)
      << ctx.error;
  // The sizes are asserted, not just expected, because the loops below index these arrays without
  // further checks.
  ASSERT_EQ(r.max_components, pls_cv::kMaxK1);
  ASSERT_EQ(r.n_folds, pls_cv::kFolds);
  ASSERT_EQ(r.metrics_by_component.size(), size_t{pls_cv::kMaxK1});
  ASSERT_EQ(r.metrics_matrix.size(), size_t{pls_cv::kMaxK1 * 9});
  ASSERT_EQ(r.fold_rmse_matrix.size(), size_t{pls_cv::kMaxK1 * pls_cv::kFolds});
  // The expected best count comes from the reference RMSEs, not from the result under test.
  int best = 1;
  for (int k = 1; k <= pls_cv::kMaxK1; ++k) {
    EXPECT_NEAR(r.metrics_by_component[k - 1].rmse, pls_cv::kRmse1[k - 1], 1e-10) << "k " << k;
    // Strictly less, so a tie keeps the smaller count.
    if (pls_cv::kRmse1[k - 1] < pls_cv::kRmse1[best - 1]) best = k;
    double row[9];
    qmx::core::metric_row(r.metrics_by_component[k - 1], row);
    // Row k - 1 of the flat matrix starts at (k - 1) * 9 and must hold the same bits as metric_row
    // writes for that count; a tolerance would hide a second, slightly different computation.
    EXPECT_EQ(std::memcmp(row, r.metrics_matrix.data() + (k - 1) * 9, sizeof(row)), 0) << "k " << k;
  }
  EXPECT_EQ(r.best_n_components, best);
  // Until select_one_se_components runs, the one-SE count simply equals the best count.
  EXPECT_EQ(r.one_se_n_components, best);

  // Count 2 is run again on its own, so its fold RMSEs can be rebuilt from plain predictions.
  const int k = 2;
  Config ck = config;
  ck.n_components = k;
  qmx::core::CrossValidationResult run;
  ASSERT_EQ(qmx::core::cross_validate_regression(ctx, ck, X, Y, plan, run), QMX_STATUS_OK);
  for (int f = 0; f < pls_cv::kFolds; ++f) {
    double ss = 0.0;
    int rows = 0;
    for (int i = 0; i < pls_cv::kN; ++i) {
      if (pls_cv::kFoldOf[i] != f) continue;
      // Predictions are indexed by the original row number, not by position in the fold, so they
      // line up with kY and kFoldOf directly.
      ss += (run.predictions[i] - pls_cv::kY[i]) * (run.predictions[i] - pls_cv::kY[i]);
      ++rows;
    }
    // The matrix has one row per count and one column per fold; for k = 2 the row begins at index
    // kFolds.
    EXPECT_DOUBLE_EQ(r.fold_rmse_matrix[(k - 1) * pls_cv::kFolds + f], std::sqrt(ss / rows)) << "fold " << f;
  }

  // This call needs the fold matrix and best count that the prefix run above left in the record.
  ASSERT_EQ(qmx::core::select_one_se_components(ctx, r), QMX_STATUS_OK);
  // The best count lies within its own threshold, its mean plus a standard error of at least 0, so
  // the smallest qualifying count can't exceed it.
  EXPECT_LE(r.one_se_n_components, best);
}

TEST(ComponentPrefixes, Refusals) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 5);
  const ValidationPlan plan = kfold(10, 5);
  // The sample count agrees with the data, which leaves the missing folds as the sole reason to
  // refuse.
  ValidationPlan none;
  none.n_samples = 10;
  struct Case {
    const char* name;
    const ValidationPlan* plan;
    int K;
    const char* message;
  };
  const Case cases[] = {
      {"zero counts", &plan, 0, "max_components must be >= 1; got 0"},
      {"no folds", &none, 2, "component CV requires at least one validation fold"},
      {"more counts than columns", &plan, 5, "max_components (5) must be <= X cols (4)"},
  };
  const Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 1, 0);
  for (const Case& k : cases) {
    Context ctx;
    ComponentCvResult r;
    // A stale value shows that a refusal here resets the record, unlike select_one_se_components,
    // which leaves its field as it was.
    r.best_n_components = 9;
    EXPECT_EQ(qmx::core::cross_validate_component_prefixes(ctx, c, d.x_view(), d.y_view(), *k.plan, k.K, r),
              QMX_STATUS_INVALID_ARGUMENT)
        << k.name;
    EXPECT_STREQ(ctx.error, k.message) << k.name;
    EXPECT_EQ(r.best_n_components, 0) << k.name;
  }
}

// One fit per fold serving every count must give exactly what refitting each count gives:
// metrics, fold RMSEs, the chosen count, and the first failure with its message, on tall,
// wide and one-column data with counts up to the column count.
struct ShareCase {
  const char* name;
  int32_t solver;
  int64_t q;
  bool recipe;
  bool starved_fold;  // one fold trains on 3 centred rows (rank 2), so counts above 2 fail there
  // These defaults let most table rows stop after the flags. With 8 folds, 40 samples give 5 test
  // and 35 training rows per fold.
  int64_t n = 40;
  int64_t p = 24;
  int K = 6;
};

class SharedFits : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SharedFits, EqualRefittingEveryCount) {
  const ShareCase& sc = GetParam();
  const pls_test::Data d = pls_test::make_data(sc.n, sc.p, sc.q, 17);
  ValidationPlan plan = kfold(sc.n, 8);
  // Two folds replace the eight: rows 0 to 2 against the rest, and the two lists swapped. Each row
  // is still tested once, so n_samples stays valid.
  if (sc.starved_fold) {
    std::vector<int64_t> few = {0, 1, 2}, rest;
    for (int64_t i = 3; i < sc.n; ++i) rest.push_back(i);
    plan.folds = {{few, rest}, {rest, few}};
  }
  qmx::core::Pipeline pipeline;
  pipeline.entries.resize(2);
  pipeline.entries[0].kind = QMX_OPERATOR_SNV;
  pipeline.entries[1].kind = QMX_OPERATOR_SAVGOL_SMOOTH;
  pipeline.entries[1].params = {5.0, 2.0};
  Config c = pls_test::make_config(sc.solver, 1, 0);
  // The config holds a bare pointer, so the pipeline must outlive both runs below.
  if (sc.recipe) c.pipeline = &pipeline;
  const int K = sc.K;

  // Separate contexts keep both error texts for comparison; with a shared one the second run would
  // overwrite the first message.
  Context shared_ctx, refit_ctx;
  ComponentCvResult shared, refit;
  const qmx_status_t s1 = qmx::core::cross_validate_component_prefixes(shared_ctx, c, d.x_view(), d.y_view(), plan, K,
                                                                       shared);
  const qmx_status_t s2 = qmx::core::detail::cross_validate_component_prefixes_refit(refit_ctx, c, d.x_view(),
                                                                                    d.y_view(), plan, K, refit);
  ASSERT_EQ(s1, s2);
  EXPECT_STREQ(shared_ctx.error, refit_ctx.error);
  if (sc.starved_fold) {
    EXPECT_EQ(s1, QMX_STATUS_NUMERICAL_FAILURE);
    // The message counts components from 0, so component 2 is the third, the first one that three
    // centred rows can't supply.
    EXPECT_STREQ(shared_ctx.error, "Y residual became constant at component 2");
  } else {
    EXPECT_EQ(s1, QMX_STATUS_OK) << shared_ctx.error;
  }
  EXPECT_EQ(shared.best_n_components, refit.best_n_components);
  EXPECT_EQ(shared.one_se_n_components, refit.one_se_n_components);
  // Equal sizes must be established first, since memcmp takes its length from the shared run and
  // reads that many bytes of both.
  ASSERT_EQ(shared.metrics_matrix.size(), refit.metrics_matrix.size());
  ASSERT_EQ(shared.fold_rmse_matrix.size(), refit.fold_rmse_matrix.size());
  // Bitwise equality means the shared fit may not even reorder a sum in a way that changes the
  // last digit.
  EXPECT_EQ(std::memcmp(shared.metrics_matrix.data(), refit.metrics_matrix.data(),
                        shared.metrics_matrix.size() * sizeof(double)),
            0);
  EXPECT_EQ(std::memcmp(shared.fold_rmse_matrix.data(), refit.fold_rmse_matrix.data(),
                        shared.fold_rmse_matrix.size() * sizeof(double)),
            0);
}

// Names become part of the test names, so they must be unique and use letters, digits and
// underscores. The last three numbers, where given, are samples, columns and counts: 48, 120, 20
// trains on 42 rows, fewer than its columns, while 60, 5, 5 asks for as many components as there
// are columns.
const ShareCase kShareCases[] = {
    {"nipals_pls1", QMX_SOLVER_NIPALS, 1, false, false},
    {"nipals_pls2", QMX_SOLVER_NIPALS, 3, false, false},
    {"nipals_recipe", QMX_SOLVER_NIPALS, 1, true, false},
    {"simpls_pls1", QMX_SOLVER_SIMPLS, 1, false, false},
    {"simpls_pls2", QMX_SOLVER_SIMPLS, 2, false, false},
    {"orthogonal_scores_pls2", QMX_SOLVER_ORTHOGONAL_SCORES, 2, false, false},
    {"kernel_pls1", QMX_SOLVER_KERNEL_ALGORITHM, 1, false, false},
    {"wide_kernel_recipe", QMX_SOLVER_WIDE_KERNEL, 2, true, false},
    {"svd_refits", QMX_SOLVER_SVD, 2, false, false},
    {"nipals_starved_fold", QMX_SOLVER_NIPALS, 1, false, true},
    {"nipals_wide_twenty_counts", QMX_SOLVER_NIPALS, 1, false, false, 48, 120, 20},
    {"kernel_wide_pls2", QMX_SOLVER_KERNEL_ALGORITHM, 2, false, false, 32, 70, 12},
    {"simpls_one_column", QMX_SOLVER_SIMPLS, 1, false, false, 40, 1, 1},
    {"nipals_every_column", QMX_SOLVER_NIPALS, 2, false, false, 60, 5, 5},
    {"orthogonal_scores_tall", QMX_SOLVER_ORTHOGONAL_SCORES, 1, false, false, 200, 9, 9},
};

INSTANTIATE_TEST_SUITE_P(Solvers, SharedFits, ::testing::ValuesIn(kShareCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fold that fails at count 3 (three centred training rows leave nothing for a third
// component) empties everything, counts 1 and 2 included, and reports that count's failure.
TEST(ComponentPrefixes, FailureAtALaterCountEmptiesTheWholeResult) {
  const pls_test::Data d = pls_test::make_data(6, 5, 1, 9);
  ValidationPlan plan;
  plan.n_samples = 6;
  // Both folds train on three rows, so either one can carry two components after centring but not
  // three.
  plan.folds = {{{0, 1, 2}, {3, 4, 5}}, {{3, 4, 5}, {0, 1, 2}}};
  Config c = pls_test::make_config(QMX_SOLVER_KERNEL_ALGORITHM, 2, 0);
  Context ctx;
  qmx::core::CrossValidationResult run;
  // Success at two components shows that the failure below belongs to the third and not to the
  // folds themselves.
  ASSERT_EQ(qmx::core::cross_validate_regression(ctx, c, d.x_view(), d.y_view(), plan, run), QMX_STATUS_OK);
  c.n_components = 3;
  const qmx_status_t want = qmx::core::cross_validate_regression(ctx, c, d.x_view(), d.y_view(), plan, run);
  ASSERT_NE(want, QMX_STATUS_OK);
  // The text is copied because the same context is used again by the prefix run.
  const std::string message = ctx.error;
  ComponentCvResult r;
  EXPECT_EQ(qmx::core::cross_validate_component_prefixes(ctx, c, d.x_view(), d.y_view(), plan, 3, r), want);
  EXPECT_EQ(message, ctx.error);
  EXPECT_EQ(r.max_components, 0);
  EXPECT_TRUE(r.metrics_by_component.empty() && r.metrics_matrix.empty() && r.fold_rmse_matrix.empty());
}

TEST(ComponentPrefixes, OutOfMemoryIsReportedAndLeavesTheRecordEmpty) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 5);
  const ValidationPlan plan = kfold(10, 5);
  const Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 1, 0);
  Context ctx;
  ComponentCvResult r;
  qmx_status_t s;
  {
    // The guard lives only for this block, so the assertions, which may allocate themselves, run
    // with normal memory again. The status is declared outside to survive it.
    qmx::testing::FailAllocation guard(0);
    s = qmx::core::cross_validate_component_prefixes(ctx, c, d.x_view(), d.y_view(), plan, 2, r);
  }
  EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory while running component-count CV");
  EXPECT_EQ(r.max_components, 0);
  EXPECT_TRUE(r.fold_rmse_matrix.empty());
}

}  // namespace
