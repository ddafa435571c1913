// The run frames of the registered selectors: the shared PLS configuration, the folds of cv
// or of the caller's fold ids, how the factories pass their parameters, the UVE top-up and
// the column filters' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "estimator/estimator.hpp"
#include "estimator/selection_runs.hpp"
#include "estimator_support.hpp"
#include "selector_support.hpp"
#include "virazo/config.h"

namespace {

using estimator_test::make_estimator;
using estimator_test::make_params;
using estimator_test::Settings;
using qmx::estimator::FitInputs;
using selector_test::Data;

// n rows of p smooth columns and a target driven by a few of them.
Data calibration(int64_t n, int64_t p) {
  // The data is deterministic, with no random source, so the tests built on it can compare exact
  // messages, counts and selections between runs.
  Data d;
  d.rows = n;
  d.cols = p;
  for (int64_t i = 0; i < n; ++i) {
    double target = 1.0;
    for (int64_t j = 0; j < p; ++j) {
      // The last term gives columns different means: columns 0 to 4 are shifted by 0, 0.1, 0.2,
      // 0.3 and 0.4, then the shifts repeat.
      const double x = std::sin(0.37 * static_cast<double>(i * (j + 1)) + 0.2 * static_cast<double>(j)) +
                       0.1 * static_cast<double>(j % 5);
      // Cells are appended row by row, so X is row-major and cell (i, j) sits at index i * p + j.
      // Swapping the two loops would transpose the data without changing its size.
      d.X.push_back(x);
      // Columns 2, 9, 16 and so on drive the target, with weights 1.2, 1.9, 2.6. With p = 8 or
      // fewer that leaves column 2 alone, and p must be at least 3 for the target to depend on X
      // beyond the small cosine term.
      if (j % 7 == 2) target += (1.0 + 0.1 * static_cast<double>(j)) * x;
    }
    d.y.push_back(target + 0.01 * std::cos(static_cast<double>(i)));
  }
  return d;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function returning void.
// The value starts as NaN, which compares unequal to any number, so a failed lookup can't satisfy
// a caller's EXPECT_EQ.
double scalar(const qmx_estimator_s* est, const char* name) {
  const qmx_method_result_s* result = nullptr;
  EXPECT_EQ(qmx_estimator_fit_result(est, &result), QMX_STATUS_OK);
  double value = NAN;
  EXPECT_EQ(qmx_method_result_get_scalar(result, name, &value), QMX_STATUS_OK) << name;
  return value;
}

// ---- Shared configuration --------------------------------------------------------------

TEST(SelectionRuns, SharedConfiguration) {
  // store_scores is the one input that varies; the last expectation follows it, and the others
  // must hold for both values.
  for (const bool store_scores : {false, true}) {
    const auto params = make_params("selection.cars", {{"n_components", 4}});
    qmx::estimator::ConfigPtr config;
    ASSERT_EQ(qmx::estimator::make_selection_config(*params, store_scores, config), QMX_STATUS_OK);
    qmx_algorithm_t algorithm{};
    qmx_solver_t solver{};
    qmx_deflation_t deflation{};
    int32_t n = 0, cx = 0, sx = 0, cy = 0, sy = 0, iterations = 0, scores = 0;
    double tol = 0;
    qmx_config_get_algorithm(config.get(), &algorithm);
    qmx_config_get_solver(config.get(), &solver);
    qmx_config_get_deflation(config.get(), &deflation);
    qmx_config_get_n_components(config.get(), &n);
    qmx_config_get_center_x(config.get(), &cx);
    qmx_config_get_scale_x(config.get(), &sx);
    qmx_config_get_center_y(config.get(), &cy);
    qmx_config_get_scale_y(config.get(), &sy);
    qmx_config_get_tol(config.get(), &tol);
    qmx_config_get_max_iter(config.get(), &iterations);
    qmx_config_get_store_scores(config.get(), &scores);
    EXPECT_EQ(algorithm, QMX_ALGO_PLS_REGRESSION);
    EXPECT_EQ(solver, QMX_SOLVER_SIMPLS);
    EXPECT_EQ(deflation, QMX_DEFLATION_REGRESSION);
    EXPECT_EQ(n, 4);
    // Both sides are centred but neither is scaled, so a column's own variance counts in the PLS
    // weights. Turning scaling on can change which columns a selector prefers.
    EXPECT_EQ(cx, 1);
    EXPECT_EQ(sx, 0);
    EXPECT_EQ(cy, 1);
    EXPECT_EQ(sy, 0);
    EXPECT_EQ(tol, 1e-6);
    EXPECT_EQ(iterations, 500);
    EXPECT_EQ(scores, store_scores ? 1 : 0);
  }
}

// n_components beyond int32 stops every configured, planned and ranking run with 1 and no
// message of its own (the boundary's generic one); wvc narrows it like any other argument.
TEST(SelectionRuns, ComponentsBeyondInt32) {
  const Data d = calibration(12, 8);
  struct Case {
    const char* method_id;
    Settings settings;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"selection.spa", {{"top_k", 2}}, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'selection.spa': invalid argument"},
      {"selection.cars", {}, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'selection.cars': invalid argument"},
      {"selection.variable_select", {{"top_k", 2}}, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'selection.variable_select': invalid argument"},
      {"selection.wvc", {{"top_k", 2}}, QMX_STATUS_INTERNAL_ERROR, "integer parameter exceeds int32"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.method_id);
    // 3e9 lies above the int32 maximum of 2147483647 but well within int64, so it can be stored as
    // a parameter and is refused once a fit needs it narrower. The top_k of 2 in the cases is in
    // range, which leaves n_components as the value at fault.
    c.settings.push_back({"n_components", 3e9});
    const auto est = make_estimator(c.method_id, c.settings);
    // A new context for each case keeps one method's message from being read as the next one's.
    qmx_context_s ctx;
    EXPECT_EQ(selector_test::fit(&ctx, est.get(), d), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// ---- Folds ---------------------------------------------------------------------------

struct FoldCase {
  const char* what;
  int64_t rows;
  // Has no effect when fold_ids is given: one case passes 99 for 10 rows and still succeeds.
  int64_t cv;
  std::vector<int64_t> fold_ids;  // empty: none
  qmx_status_t status;
  const char* message;
  // In fold order, with rows ascending within a fold; both orders are compared. Left empty for
  // refused cases, which stop before it is read.
  std::vector<std::vector<int64_t>> tests;  // the test rows of each fold
};

TEST(SelectionRuns, FoldsOfCvOrFoldIds) {
  // Ids from 0 to k imply k + 1 folds, and for this id that count no longer fits int64, so the
  // refusal has to come without computing it by plain addition.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const char* kCv = "cv must be in [2, n_samples]";
  const char* kEvery = "every fold must have test rows and leave train rows";
  const FoldCase cases[] = {
      // Blocks of floor(10 / 3) = 3 rows, the last taking the remainder.
      {"10 rows, cv 3", 10, 3, {}, QMX_STATUS_OK, "", {{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}}},
      {"7 rows, cv 2", 7, 2, {}, QMX_STATUS_OK, "", {{0, 1, 2}, {3, 4, 5, 6}}},
      {"5 rows, cv 5", 5, 5, {}, QMX_STATUS_OK, "", {{0}, {1}, {2}, {3}, {4}}},
      {"5 rows, cv 6", 5, 6, {}, QMX_STATUS_INVALID_ARGUMENT, kCv, {}},
      {"cv 1", 5, 1, {}, QMX_STATUS_INVALID_ARGUMENT, kCv, {}},
      {"ids 0-4 twice, cv ignored", 10, 99, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}, QMX_STATUS_OK, "",
       {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 9}}},
      {"ids interleaved", 4, 3, {1, 0, 1, 0}, QMX_STATUS_OK, "", {{1, 3}, {0, 2}}},
      {"fold 1 empty", 4, 3, {0, 0, 2, 2}, QMX_STATUS_INVALID_ARGUMENT, kEvery, {}},
      {"one fold only", 4, 3, {0, 0, 0, 0}, QMX_STATUS_INVALID_ARGUMENT, kEvery, {}},
      // More folds than rows cannot all hold a row; refused before any is laid out.
      {"id beyond the rows", 2, 3, {0, 2}, QMX_STATUS_INVALID_ARGUMENT, kEvery, {}},
      {"id INT64_MAX", 2, 3, {0, kMax}, QMX_STATUS_INVALID_ARGUMENT, kEvery, {}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The plan depends on the row count and the fold ids, not on cell values, so one constant
    // column is enough.
    std::vector<double> x(static_cast<size_t>(c.rows), 1.0);
    const qmx_matrix_view_t X = estimator_test::rowmajor(x.data(), c.rows, 1);
    FitInputs in;
    in.X = &X;
    if (!c.fold_ids.empty()) {
      // FitInputs holds pointers here, not copies: X and the case's ids must outlive the call that
      // makes the plan.
      in.fold_ids = c.fold_ids.data();
      // The id count is taken from the rows, so a new case with fold ids must list exactly one id
      // per row, or the plan would read past the vector.
      in.n_fold_ids = c.rows;
    }
    qmx_context_s ctx;
    qmx::estimator::PlanPtr plan;
    ASSERT_EQ(qmx::estimator::make_selection_plan(&ctx, in, c.cv, plan), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    if (c.status != QMX_STATUS_OK) {
      // A refusal must also leave the output pointer null, not a half-built plan. The continue
      // then keeps the checks below from dereferencing it.
      EXPECT_EQ(plan, nullptr);
      continue;
    }
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->n_samples, c.rows);
    // Fatal, because the loop below indexes the plan's folds by the expected count.
    ASSERT_EQ(plan->folds.size(), c.tests.size());
    for (size_t f = 0; f < c.tests.size(); ++f) {
      EXPECT_EQ(plan->folds[f].test, c.tests[f]) << "fold " << f;
      std::vector<int64_t> train;
      for (int64_t i = 0; i < c.rows; ++i) {
        // The training rows are the complement of the test rows in ascending order. For ids {1, 0,
        // 1, 0}, fold 0 tests rows 1 and 3 and trains on rows 0 and 2.
        if (std::find(c.tests[f].begin(), c.tests[f].end(), i) == c.tests[f].end()) train.push_back(i);
      }
      EXPECT_EQ(plan->folds[f].train, train) << "fold " << f;
    }
  }
}

TEST(SelectionRuns, PlannedRowsReportTheirFoldRefusals) {
  Data d = calibration(5, 6);
  // cv is one more than the 5 rows, the smallest value refused as too large. The same estimator is
  // then refitted with fold ids, so the refused fit must not prevent a later one.
  const auto est = make_estimator("selection.bve", {{"cv", 6}, {"n_steps", 2}, {"n_components", 1}});
  qmx_context_s ctx;
  EXPECT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "cv must be in [2, n_samples]");
  // Fold ids make cv irrelevant.
  d.fold_ids = {0, 1, 0, 1, 1};
  // Fold 0 holds rows 0 and 2, fold 1 rows 1, 3 and 4. Fold 1 therefore trains on two rows, which
  // have rank one at most once centred, so n_components stays at 1.
  EXPECT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_OK) << ctx.error;
  d.fold_ids = {0, std::numeric_limits<int64_t>::max(), 0, 1, 1};
  EXPECT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "every fold must have test rows and leave train rows");
}

// ---- Parameter passing -----------------------------------------------------------------

TEST(SelectionRuns, ZeroCountsStandForComponentsOrColumns) {
  const Data d = calibration(15, 50);
  // max_features and min_features are left unset. The result must report the values they resolve
  // to: the 50 columns of X for the maximum and the 4 components for the minimum.
  const auto est = make_estimator("selection.ga", {{"n_components", 4}, {"n_generations", 2}, {"population_size", 6}});
  qmx_context_s ctx;
  ASSERT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(scalar(est.get(), "max_features"), 50.0);
  EXPECT_EQ(scalar(est.get(), "min_features"), 4.0);
}

TEST(SelectionRuns, Int32ArgumentsAreNarrowedOrRefused) {
  const Data d = calibration(12, 8);
  // Here top_k is the oversized value and the status is an internal error, whereas an oversized
  // n_components makes the same method return invalid argument.
  const auto est = make_estimator("selection.spa", {{"top_k", 3e9}});
  qmx_context_s ctx;
  EXPECT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(ctx.error, "integer parameter exceeds int32");
  // Starts at 1 so that the final check passes only if the query really writes 0.
  int32_t fitted = 1;
  qmx_estimator_is_fitted(est.get(), &fitted);
  EXPECT_EQ(fitted, 0);
}

// ---- UVE top-up ------------------------------------------------------------------------

struct TopUpCase {
  const char* what;
  Settings settings;
  // Whether the result starts with selected_indices holding column 3, or with no such entry at
  // all.
  bool with_kept;
  std::vector<double> scores;  // empty: no entry
  qmx_status_t status;
  // Checked for failing cases too: a refused top-up must leave the kept {3} as it was.
  std::vector<int64_t> selected;
};

TEST(SelectionRuns, UveTopUpByStabilityScore) {
  const double inf = std::numeric_limits<double>::infinity();
  // Column 3 was kept; the others rank 2 and 5 (equal, lower index first), 0, then the
  // non-finite 1, 4 and 6 as -inf in column order.
  const std::vector<double> scores = {0.5, NAN, 2.0, 1.0, inf, 2.0, -inf};
  const TopUpCase cases[] = {
      {"-1 reads n_components 2", {{"n_components", 2}}, true, scores, QMX_STATUS_OK, {3, 2}},
      {"min_features 4", {{"min_features", 4}}, true, scores, QMX_STATUS_OK, {3, 2, 5, 0}},
      {"more than p", {{"min_features", 20}}, true, scores, QMX_STATUS_OK, {3, 2, 5, 0, 1, 4, 6}},
      {"enough already", {{"min_features", 1}}, true, {}, QMX_STATUS_OK, {3}},
      {"no entry counts as empty", {{"min_features", 2}}, false, scores, QMX_STATUS_OK, {2, 5}},
      {"no scores", {{"min_features", 2}}, true, {}, QMX_STATUS_NUMERICAL_FAILURE, {3}},
      {"scores of another length", {{"min_features", 2}}, true, {1.0, 2.0}, QMX_STATUS_NUMERICAL_FAILURE, {3}},
  };
  for (const TopUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto params = make_params("selection.uve", c.settings);
    qmx_method_result_s result;
    // Without this entry column 3 becomes an ordinary candidate. Its score of 1.0 loses to the 2.0
    // of columns 2 and 5, which is why that case expects {2, 5}.
    if (c.with_kept) result.int64_vectors["selected_indices"] = {3};
    if (!c.scores.empty()) {
      // Stored as one row with a column per score. The case with two scores for 7 columns must
      // fail just like the one with none.
      result.set_double_matrix("real_stability_scores", c.scores, 1, static_cast<int64_t>(c.scores.size()));
    }
    qmx_context_s ctx;
    // 7 is the number of columns, matching the length of the full score list. It caps the top-up:
    // min_features 20 yields all 7 columns rather than an error.
    EXPECT_EQ(qmx::estimator::uve_top_up(&ctx, *params, 7, result), c.status);
    if (c.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, "UVE selected fewer than min_features and has no stability scores");
    }
    const std::vector<int64_t>* selected = qmx::core::int64_array(&result, "selected_indices");
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(*selected, c.selected);
  }
}

TEST(SelectionRuns, UveRowTopsUpToItsMinimum) {
  const Data d = calibration(15, 12);
  const auto est = make_estimator("selection.uve", {{"min_features", 9}, {"noise_features", 10}});
  qmx_context_s ctx;
  ASSERT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_OK) << ctx.error;
  const std::vector<int64_t> selected = selector_test::selected(est.get());
  ASSERT_EQ(selected.size(), 9u);
  // UVE's own selection first, then the best-scoring of the other columns, best first.
  const auto own = static_cast<size_t>(scalar(est.get(), "selected_count"));
  // Makes sure the top-up had something to add. If UVE alone had reached 9, the ordering checks
  // below would say nothing about it.
  ASSERT_LT(own, 9u);
  const qmx_method_result_s* result = nullptr;
  ASSERT_EQ(qmx_estimator_fit_result(est.get(), &result), QMX_STATUS_OK);
  const double* scores = nullptr;
  int64_t rows = 0, cols = 0;
  ASSERT_EQ(qmx_method_result_get_double_matrix(result, "real_stability_scores", &scores, &rows, &cols),
            QMX_STATUS_OK);
  // Starting at own + 1 compares neighbours within the topped-up part alone. If own were 5, the
  // pairs would be positions 5-6, 6-7 and 7-8; the step from UVE's own columns to the first added
  // one carries no ordering promise.
  for (size_t k = own + 1; k < selected.size(); ++k) EXPECT_GE(scores[selected[k - 1]], scores[selected[k]]);
  for (int64_t j = 0; j < d.cols; ++j) {
    if (std::find(selected.begin(), selected.end(), j) == selected.end()) {
      // The last selected column is the weakest one added, so no column left out may score above
      // it. Equal scores are allowed, since ties go by index.
      EXPECT_LE(scores[j], scores[selected.back()]) << "column " << j;
    }
  }
}

// ---- Column filters --------------------------------------------------------------------

TEST(SelectionRuns, ColumnFilterRefusals) {
  Data d = calibration(8, 5);
  d.y_cols = 2;
  d.y.resize(16, 0.5);
  // Replaces all 16 values, 8 rows of 2 columns. The product is taken before the remainder, so i =
  // 3 gives 9 % 7 = 2 and a value of 0.2.
  for (size_t i = 0; i < 16; ++i) d.y[i] = 0.1 * static_cast<double>(i * i % 7);
  qmx_context_s ctx;

  const auto correlation = make_estimator("filters.correlation");
  EXPECT_EQ(selector_test::fit(&ctx, correlation.get(), d), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "y must have exactly one column; got 2");

  // The variance filter ignores y, whatever its shape.
  const auto with_y = make_estimator("filters.variance", {{"top_k", 3}});
  const auto without_y = make_estimator("filters.variance", {{"top_k", 3}});
  ASSERT_EQ(selector_test::fit(&ctx, with_y.get(), d), QMX_STATUS_OK) << ctx.error;
  // The final false fits without y. Equal selections from the two estimators show that the
  // two-column y, which the correlation filter refused, had no influence.
  ASSERT_EQ(selector_test::fit(&ctx, without_y.get(), d, false), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(selector_test::selected(with_y.get()), selector_test::selected(without_y.get()));

  // Constant columns have no variance above 0: nothing is kept and the fit fails.
  Data flat = calibration(8, 5);
  // With 5 columns in row-major order, i % 5 is the column index: element 7 is row 1, column 2,
  // and becomes 2.0. Every column is then constant, though the columns differ from one another.
  for (size_t i = 0; i < flat.X.size(); ++i) flat.X[i] = static_cast<double>(i % 5);
  const auto variance = make_estimator("filters.variance");
  EXPECT_EQ(selector_test::fit(&ctx, variance.get(), flat, false), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "selector returned no selected_indices");

  const auto narrow = make_estimator("filters.variance", {{"top_k", 3e9}});
  EXPECT_EQ(selector_test::fit(&ctx, narrow.get(), d, false), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(ctx.error, "integer parameter exceeds int32");
}

// Like every other selector, the column filters refuse a NaN or an infinity in what they
// score (X, and the correlation filter's y) with the cell named, since their kernels would
// score it NaN and rank it anywhere; a refit on such data keeps the previous selection. The
// variance filter does not read y.
TEST(SelectionRuns, ColumnFiltersRefuseNonFiniteData) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr const char* kXCell = "X contains NaN or Inf at row 3 col 1";
  constexpr const char* kYCell = "Y contains NaN or Inf at row 3 col 0";
  const Settings top_3 = {{"top_k", 3}};
  // The fourth field puts the bad value in y instead of X, and the last is the expected message. A
  // null message marks the case where the fit must succeed, as the variance filter does not read
  // y.
  const selector_test::NonFiniteCase cases[] = {
      {"variance, NaN in X", "filters.variance", top_3, false, nan, kXCell},
      {"variance, -inf in X", "filters.variance", top_3, false, -inf, kXCell},
      {"variance, NaN in y", "filters.variance", top_3, true, nan, nullptr},
      {"correlation, inf in X", "filters.correlation", top_3, false, inf, kXCell},
      {"correlation, NaN in y", "filters.correlation", top_3, true, nan, kYCell},
      {"correlation, -inf in y", "filters.correlation", top_3, true, -inf, kYCell},
  };
  const Data clean = calibration(8, 5);
  // The bad cell is row 3, column 1, as the X message says. y has a single column, so its message
  // names column 0. Changing these arguments means changing both message constants.
  for (const auto& c : cases) selector_test::expect_non_finite_fit(c, clean, 3, 1, selector_test::selected);
}

TEST(SelectionRuns, RowsWithoutRuleAcceptAnyValidSelection) {
  const Data d = calibration(12, 6);
  for (const char* id : {"selection.randomization", "selection.vissa", "selection.emcuve", "selection.iriv"}) {
    SCOPED_TRACE(id);
    // Any selection of valid columns imports: borrow one from a variance filter's export.
    const auto donor = make_estimator("filters.variance", {{"top_k", 2}});
    qmx_context_s ctx;
    ASSERT_EQ(selector_test::fit(&ctx, donor.get(), d, false), QMX_STATUS_OK);
    // The adapter is built straight from the method's table row and never fitted, so its state can
    // come only from the blocks loaded below.
    const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[qmx::estimator::method_index(id)];
    const auto adapter = row.make(row);
    const qmx::estimator::Params params(row);
    std::vector<qmx::estimator::StateBlock> blocks;
    ASSERT_EQ(donor->adapter->save_state(&ctx, blocks), QMX_STATUS_OK);
    // Must come before check_params, which is asked about the imported selection. It is fatal, so
    // the check never runs on an adapter whose import failed.
    ASSERT_EQ(adapter->load_state(&ctx, params, blocks), QMX_STATUS_OK);
    EXPECT_EQ(adapter->check_params(&ctx, params), QMX_STATUS_OK);
  }
}

}  // namespace
