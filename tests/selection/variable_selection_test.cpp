// Model-based ranking: the three scores, the ranking order of the selection, and the
// checks that come before any score.
#include "selection/variable_selection.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fixtures/selection_refs.hpp"
#include "selection/selection_frame.hpp"
#include "selection/selection_test_support.hpp"
#include "selection/variable_importance.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace selection_test;
using qmx::core::select_variables;
using qmx::core::VariableSelectionMethod;
using qmx::core::VariableSelectionResult;

// A predict-only model of four features whose coefficient magnitudes are 0.5, 0.9, 0.5, 0.9.
Model coefficient_model() {
  // One target makes the coefficient vector four entries long, one for each feature. The two equal
  // pairs, features 0 and 2 and features 1 and 3, are what puts the handling of ties under test.
  Model m;
  m.n_features = 4;
  m.n_targets = 1;
  m.coefficients = {0.5, -0.9, -0.5, 0.9};
  return m;
}

// The result starts with non-default values so that a refused call has something to clear. If a
// failure path returned without resetting, n_features would still be 3 and the score 1.0 would
// still be there, and expect_reset would catch both.
VariableSelectionResult stale() {
  VariableSelectionResult r;
  r.n_features = 3;
  r.top_k = 1;
  r.scores = {1.0};
  r.selected_indices = {0};
  return r;
}

// A refused call has to hand back an empty result, not the one the caller passed in. The text in
// what names the case, since this helper is called from inside loops.
void expect_reset(const VariableSelectionResult& r, const std::string& what) {
  EXPECT_EQ(r.n_features, 0) << what;
  EXPECT_EQ(r.top_k, 0) << what;
  EXPECT_TRUE(r.scores.empty() && r.selected_indices.empty()) << what;
}

// Equal magnitudes rank by lower index, so the full order is 1, 3, 0, 2. A top_k of 3 cuts between
// the tied features 0 and 2 and must keep 0; a top_k of 1 cuts between 1 and 3 and must keep 1.
TEST(SelectVariables, KeepsTheRankingOrder) {
  const Model m = coefficient_model();
  const struct {
    int top_k;
    std::vector<int64_t> selected;
  } cases[] = {{3, {1, 3, 0}}, {4, {1, 3, 0, 2}}, {1, {1}}};
  for (const auto& c : cases) {
    Context ctx;
    // The old text is planted so that the empty string expected after the call shows that success
    // clears the error.
    ctx.set_error("stale");
    VariableSelectionResult out;
    // X is a value-initialised view here: this method takes its scores from the coefficients
    // alone.
    ASSERT_EQ(select_variables(ctx, m, {}, VariableSelectionMethod::kCoefficientMagnitude, c.top_k, out), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(out.n_features, 4);
    EXPECT_EQ(out.top_k, c.top_k);
    // The scores cover all four features in feature order whatever top_k is; only the index list
    // is cut. Taking an absolute value does not round, so exact equality holds.
    EXPECT_EQ(out.scores, (std::vector<double>{0.5, 0.9, 0.5, 0.9}));
    EXPECT_EQ(out.selected_indices, c.selected) << "top_k " << c.top_k;
  }
}

// VIP and SR come from the importance routines, on the training X for SR; method 0 never
// reads X, so a wrong-shaped one does not matter to it.
TEST(SelectVariables, VipAndSelectivityRatio) {
  const Reference ref;
  Context ctx;
  ModelHolder model;
  // The second argument, 1, keeps the scores in the model. With 0, as in
  // StoredScoresOnlyForVipAndSr, both methods would be refused before X mattered.
  ASSERT_EQ(qmx::core::fit_model(&ctx, nipals(3, 1), ref.X, ref.Y, model), QMX_STATUS_OK);
  // The view lays 5 rows of 7 over the start of the same array, so it differs from the fitted 40
  // by 24 in both dimensions.
  const qmx_matrix_view_t wrong = rowmajor(selection_refs::kX, 5, 7);
  const struct {
    VariableSelectionMethod method;
    qmx_matrix_view_t X;
    qmx_status_t status;
  } cases[] = {
      {VariableSelectionMethod::kVip, ref.X, QMX_STATUS_OK},
      {VariableSelectionMethod::kVip, wrong, QMX_STATUS_OK},
      {VariableSelectionMethod::kSelectivityRatio, ref.X, QMX_STATUS_OK},
      {VariableSelectionMethod::kSelectivityRatio, wrong, QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const auto& c : cases) {
    // A fresh stale result in each round keeps a refused case from passing on what an earlier
    // round left behind.
    VariableSelectionResult out = stale();
    const qmx_status_t s = select_variables(ctx, *model, c.X, c.method, 5, out);
    const std::string what =
        "method " + std::to_string(static_cast<int>(c.method)) + " rows " + std::to_string(c.X.rows);
    ASSERT_EQ(s, c.status) << what << ": " << ctx.error;
    if (s != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, "X shape (5, 7) must match fitted training shape (40, 24)");
      expect_reset(out, what);
      continue;
    }
    // The expected vector comes from the importance routine on the same model, so it can be
    // compared without a tolerance.
    std::vector<double> want;
    if (c.method == VariableSelectionMethod::kVip) {
      ASSERT_EQ(qmx::core::compute_vip_scores(ctx, *model, want), QMX_STATUS_OK);
    } else {
      ASSERT_EQ(qmx::core::compute_selectivity_ratio(ctx, *model, ref.X, want), QMX_STATUS_OK);
    }
    EXPECT_EQ(out.scores, want) << what;
    // The ranking lists all 24 features, best first; trimming it to five gives what a top_k of 5
    // must select.
    std::vector<int64_t> top = qmx::core::selection::rank_descending(want);
    top.resize(5);
    EXPECT_EQ(out.selected_indices, top) << what;
  }
}

// The coefficient magnitude needs no stored scores; VIP and SR refuse a model without them.
TEST(SelectVariables, StoredScoresOnlyForVipAndSr) {
  const Reference ref;
  Context ctx;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(&ctx, nipals(2, 0), ref.X, ref.Y, model), QMX_STATUS_OK);
  for (const auto method : {VariableSelectionMethod::kVip, VariableSelectionMethod::kCoefficientMagnitude,
                            VariableSelectionMethod::kSelectivityRatio}) {
    VariableSelectionResult out = stale();
    // The matrix passed is the one the model was fitted on and top_k is in range, so a refusal
    // here can only be about the scores that were not stored.
    const qmx_status_t s = select_variables(ctx, *model, ref.X, method, 2, out);
    if (method == VariableSelectionMethod::kCoefficientMagnitude) {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(out.selected_indices.size(), 2u);
    } else {
      EXPECT_EQ(s, QMX_STATUS_UNSUPPORTED);
      EXPECT_STREQ(ctx.error, "variable-importance metrics require store_scores=1 at fit time");
      expect_reset(out, "no stored scores");
    }
  }
}

// A case with two defects shows which check runs first. The model without targets also has top_k
// 0, yet the message must be about the dimensions.
TEST(SelectVariables, FailuresInOrder) {
  struct Case {
    const char* name;
    Model model;
    VariableSelectionMethod method;
    int top_k;
    qmx_status_t status;
    const char* message;
  };
  Model no_targets = coefficient_model();
  no_targets.n_targets = 0;
  Model short_coefficients = coefficient_model();
  // Three coefficients remain where 4 features times 1 target need four. The dimensions and top_k
  // stay valid, so the call gets as far as the count check.
  short_coefficients.coefficients.pop_back();
  const Case cases[] = {
      {"no targets", no_targets, VariableSelectionMethod::kCoefficientMagnitude, 0, QMX_STATUS_INVALID_ARGUMENT,
       "fitted model dimensions are invalid for variable selection"},
      // top_k is refused before VIP would have refused the model.
      {"top_k 0", coefficient_model(), VariableSelectionMethod::kVip, 0, QMX_STATUS_INVALID_ARGUMENT,
       "top_k must be in [1, 4]"},
      {"top_k above p", coefficient_model(), VariableSelectionMethod::kCoefficientMagnitude, 5,
       QMX_STATUS_INVALID_ARGUMENT, "top_k must be in [1, 4]"},
      {"coefficient count", short_coefficients, VariableSelectionMethod::kCoefficientMagnitude, 2,
       QMX_STATUS_INTERNAL_ERROR, "fitted model coefficients are inconsistent for variable selection"},
      {"unknown method", coefficient_model(), static_cast<VariableSelectionMethod>(3), 2, QMX_STATUS_INVALID_ARGUMENT,
       "unknown variable-selection method"},
  };
  for (const Case& c : cases) {
    Context ctx;
    VariableSelectionResult out = stale();
    EXPECT_EQ(select_variables(ctx, c.model, {}, c.method, c.top_k, out), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_reset(out, c.name);
  }
}

TEST(SelectVariables, OutOfMemoryNamesTheOperation) {
  const Model m = coefficient_model();
  Context ctx;
  // This result is built before the guard exists because filling its vectors allocates.
  VariableSelectionResult out = stale();
  qmx_status_t s;
  {
    // The block limits the guard to the one call. The assertions below build strings and may
    // allocate, so they have to run after it is gone.
    qmx::testing::FailAllocation guard(0);
    s = select_variables(ctx, m, {}, VariableSelectionMethod::kCoefficientMagnitude, 2, out);
  }
  EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory while selecting variables");
  expect_reset(out, "out of memory");
}

}  // namespace
