// Every procedure row run by id through qmx_procedure_run on inputs built from its own input
// codes: the entries it returns, with their kinds and shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "procedure_support.hpp"

namespace {

using procedure_test::Data;
using procedure_test::run;
using estimator_test::doubles;
using estimator_test::Settings;
using qmx::estimator::kKindProcedure;
using qmx::estimator::kRoleAugmenter;
using qmx::estimator::kRoleSplitter;

constexpr auto kMatrix = QMX_METHOD_RESULT_DOUBLE_MATRIX;
constexpr auto kInt = QMX_METHOD_RESULT_INT_VECTOR;
constexpr auto kInt64 = QMX_METHOD_RESULT_INT64_VECTOR;
constexpr auto kScalar = QMX_METHOD_RESULT_SCALAR;

// One expected entry: a matrix's shape, a vector's length (-1: not fixed by the inputs).
struct Want {
  std::string name;
  qmx_method_result_entry_kind_t kind;
  int64_t rows = 0;
  int64_t cols = 0;
};

void expect_entries(const qmx_method_result_s* r, const std::vector<Want>& wants, bool exact) {
  ASSERT_NE(r, nullptr);
  const auto kinds = procedure_test::entry_kinds(r);
  if (exact) {
    EXPECT_EQ(kinds.size(), wants.size());
  }
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const auto it = kinds.find(w.name);
    ASSERT_NE(it, kinds.end());
    EXPECT_EQ(it->second, w.kind);
    if (w.kind == kMatrix) {
      EXPECT_EQ(r->shapes.at(w.name), std::make_pair(w.rows, w.cols));
      EXPECT_EQ(r->double_matrices.at(w.name).size(), static_cast<size_t>(w.rows * w.cols));
    } else if (w.kind == kInt && w.rows >= 0) {
      EXPECT_EQ(r->int_vectors.at(w.name).size(), static_cast<size_t>(w.rows));
    } else if (w.kind == kInt64 && w.rows >= 0) {
      EXPECT_EQ(r->int64_vectors.at(w.name).size(), static_cast<size_t>(w.rows));
    }
  }
}

std::vector<Want> scalars(std::initializer_list<const char*> names) {
  std::vector<Want> out;
  for (const char* n : names) out.push_back({n, kScalar});
  return out;
}

std::vector<Want> operator+(std::vector<Want> a, const std::vector<Want>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What each procedure row runs on here: the utilities on 12 x 8 with a 9-row target domain,
// the splitters on 24 rows, the augmenters on 10 x 60 with two targets; defaults except
// where a row needs otherwise.
struct Runs {
  Data d{12, 8, 1};
  Data target{9, 8, 1};
  Data splits{24, 8, 1};
  Data spectra{10, 60, 2};
  std::vector<double> predictions;
  qmx_matrix_view_t pred{}, base{};

  Runs() {
    // Predictions for the regression metrics: one column beside the one-column targets.
    predictions = d.Y;
    for (size_t i = 0; i < predictions.size(); ++i) predictions[i] += 0.05 * std::sin(3.0 * static_cast<double>(i));
    pred = estimator_test::rowmajor(predictions.data(), d.n, 1);
    // The first three columns of X, read through X's own row stride.
    base = {const_cast<double*>(d.X.data()), d.n, 3, d.p, 1, QMX_DTYPE_F64, 0};
  }

  struct Call {
    Settings settings;
    qmx_fit_inputs_v1_t inputs;
  };
  Call call(const char* id) const {
    const std::string name = id;
    const qmx::estimator::MethodSpec& row = *qmx::estimator::method_at(qmx::estimator::method_index(id));
    if ((row.roles & kRoleSplitter) != 0) {
      // Every bin deals its groups from fold 0 again: two bins of six groups fill five folds.
      return {name == "splitters.binned_strat_group_kfold" ? Settings{{"n_bins", 2}} : Settings{}, splits.for_row(id)};
    }
    if ((row.roles & kRoleAugmenter) != 0) return {{}, spectra.for_row(id)};
    Call c{{}, d.for_row(id, &target.Xv)};
    if (name == "zad_pop.linear_stack_compress") {
      c.settings = {doubles("base_intercepts", {0.1, 0.2, 0.3}), doubles("meta_weights", {1, 2, 3, 4, 5, 6}),
                    doubles("meta_intercept", {0.5, -0.5})};
      c.inputs.X = &base;
    } else if (name == "diagnostics.approximate_press") {
      c.settings = {{"max_components", 3}};
    } else if (name == "diagnostics.regression_metrics") {
      c.inputs.X = &pred;
    }
    return c;
  }
};

TEST(ProcedureRows, UtilitiesReturnTheirEntries) {
  const Runs runs;
  const Data& d = runs.d;
  struct Case {
    const char* id;
    std::vector<Want> entries;
    bool exact = true;
  };
  const int64_t n = d.n, p = d.p, m = runs.target.n;
  const std::vector<Case> cases = {
      {"zad_pop.linear_stack_compress", {{"coefficients", kMatrix, n, 2}, {"intercept", kMatrix, 1, 2}}},
      {"diagnostics.approximate_press",
       {{"press_per_component", kMatrix, 1, 3},
        {"rmse_per_component", kMatrix, 1, 3},
        {"selected_n_components_d", kScalar},
        {"selected_n_components", kInt, 1}}},
      {"diagnostics.model_selection",
       std::vector<Want>{{"mean_rmse_per_component", kMatrix, 1, n},
                         {"best_n_components", kInt, 1},
                         {"one_se_n_components", kInt, 1}} +
           scalars({"one_se_standard_error", "one_se_threshold"})},
      {"diagnostics.pls_diagnostics",
       std::vector<Want>{{"t2", kMatrix, 1, n}, {"q", kMatrix, 1, n}, {"dmodx", kMatrix, 1, n}} +
           scalars({"n_components", "n_features"})},
      {"diagnostics.pls_monitoring",
       std::vector<Want>{{"t2", kMatrix, 1, m},
                         {"q", kMatrix, 1, m},
                         {"t2_reference", kMatrix, 1, n},
                         {"q_reference", kMatrix, 1, n},
                         {"t2_alarms", kInt, m},
                         {"q_alarms", kInt, m},
                         {"any_alarms", kInt, m}} +
           scalars({"t2_threshold", "q_threshold", "alpha"})},
      {"diagnostics.regression_metrics", scalars({"rmse", "mae", "bias", "sep", "rpd", "rpiq", "r2", "nrmse"})},
      {"utilities.hotelling_t2", {{"t2", kMatrix, 1, n}, {"ucl", kScalar}}},
      {"utilities.moments",
       std::vector<Want>{{"x_sum", kMatrix, 1, p},
                         {"y_sum", kMatrix, 1, 1},
                         {"xtx", kMatrix, p, p},
                         {"xty", kMatrix, p, 1},
                         {"yty", kMatrix, 1, 1},
                         {"x_mean", kMatrix, 1, p},
                         {"y_mean", kMatrix, 1, 1},
                         {"cxx", kMatrix, p, p},
                         {"cxy", kMatrix, p, 1},
                         {"cyy", kMatrix, 1, 1}} +
           scalars({"n_samples", "n_features", "n_targets"})},
      {"utilities.q_residuals", {{"q", kMatrix, 1, n}, {"ucl", kScalar}}},
      {"utilities.signal_type_detector", scalars({"signal_type", "confidence"})},
      // The sweep's scalars (selection, 31 route counters, sizes) are its own; the
      // bitwise comparison with the direct call covers them.
      {"utilities.sweep",
       {{"candidate_scores", kMatrix, 4, 4},
        {"oof_predictions", kMatrix, n, 1},
        {"predictions", kMatrix, n, 1},
        {"coefficients", kMatrix, p, 1},
        {"intercept", kMatrix, 1, 1},
        {"x_mean", kMatrix, 1, p},
        {"x_scale", kMatrix, 1, p},
        {"y_mean", kMatrix, 1, 1},
        {"fold_ids", kInt, n},
        {"selected_cv_rmse", kScalar}},
       false},
      {"utilities.transfer_metrics",
       scalars({"centroid_distance", "cka_similarity", "grassmann_distance", "rv_coefficient", "procrustes_disparity",
                "trustworthiness", "spread_distance", "evr_source", "evr_target"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Runs::Call call = runs.call(c.id);
    const auto o = run(c.id, call.settings, call.inputs);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    expect_entries(o.result.get(), c.entries, c.exact);
  }
}

// Splitters and augmenters by role: every row of the two roles, on defaults.
TEST(ProcedureRows, SplittersAndAugmentersReturnTheirEntries) {
  const Runs runs;
  const Data& d = runs.splits;
  const Data& a = runs.spectra;
  int32_t procedures = 0, splitters = 0, augmenters = 0;
  for (int32_t i = 0; i < qmx::estimator::method_count(); ++i) {
    const qmx::estimator::MethodSpec& row = *qmx::estimator::method_at(i);
    if (row.kind != kKindProcedure) continue;
    ++procedures;
    if ((row.roles & (kRoleSplitter | kRoleAugmenter)) == 0) continue;
    SCOPED_TRACE(row.method_id);
    const Runs::Call call = runs.call(row.method_id);
    const auto o = run(row.method_id, call.settings, call.inputs);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    const qmx_method_result_s* r = o.result.get();
    if ((row.roles & kRoleSplitter) != 0) {
      ++splitters;
      const bool k_fold = qmx::estimator::param_index(row, "n_splits") >= 0;
      const int64_t folds = k_fold ? 5 : 1;
      expect_entries(r,
                     {{"train_indices", kInt64, -1},
                      {"test_indices", kInt64, -1},
                      {"train_offsets", kInt64, folds + 1},
                      {"test_offsets", kInt64, folds + 1}},
                     true);
      // Each fold places every row once, in training or in test.
      EXPECT_EQ(r->int64_vectors.at("train_indices").size() + r->int64_vectors.at("test_indices").size(),
                static_cast<size_t>(folds * d.n));
    } else {
      ++augmenters;
      const bool mixup = row.inputs[qmx::estimator::kInputY] != qmx::estimator::kInputNone;
      std::vector<Want> wants = {{"X", kMatrix, a.n, a.p}};
      if (mixup) wants.push_back({"Y", kMatrix, a.n, a.q});
      expect_entries(r, wants, true);
    }
  }
  EXPECT_EQ(procedures, 60);
  EXPECT_EQ(splitters, 9);
  EXPECT_EQ(augmenters, 39);
}

// A null context is allowed: every procedure row then answers with the status and, bit for
// bit, the container of a call with a fresh default context, and refuses alike.
TEST(ProcedureRows, WithoutAContextAsWithADefaultOne) {
  const Runs runs;
  int32_t procedures = 0;
  for (int32_t i = 0; i < qmx::estimator::method_count(); ++i) {
    const qmx::estimator::MethodSpec& row = *qmx::estimator::method_at(i);
    if (row.kind != kKindProcedure) continue;
    ++procedures;
    SCOPED_TRACE(row.method_id);
    const Runs::Call call = runs.call(row.method_id);
    const auto with = run(row.method_id, call.settings, call.inputs);
    ASSERT_EQ(with.status, QMX_STATUS_OK) << with.error;
    const auto without = run(row.method_id, call.settings, call.inputs, false);
    EXPECT_EQ(without.status, QMX_STATUS_OK);
    if (without.status == QMX_STATUS_OK) procedure_test::expect_same_container(without.result.get(), with.result.get());
  }
  EXPECT_EQ(procedures, 60);

  // Refused by the procedure itself, by the service it forwards to, by the model fit inside
  // it, and by the boundary catching the narrowing exception.
  const qmx_matrix_view_t one_column = runs.pred;
  struct Case {
    const char* id;
    Settings settings;
    const qmx_matrix_view_t* X;  // null: the row's own
    qmx_status_t status;
  } cases[] = {
      {"diagnostics.regression_metrics", {}, &runs.d.Xv, QMX_STATUS_SHAPE_MISMATCH},
      {"diagnostics.model_selection", {}, &one_column, QMX_STATUS_INVALID_ARGUMENT},
      {"diagnostics.pls_diagnostics", {{"n_components", 9}}, nullptr, QMX_STATUS_INVALID_ARGUMENT},
      {"diagnostics.approximate_press", {{"max_components", 0x1p40}}, nullptr, QMX_STATUS_INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    qmx_fit_inputs_v1_t in = runs.call(c.id).inputs;
    if (c.X != nullptr) in.X = c.X;
    const auto with = run(c.id, c.settings, in);
    EXPECT_EQ(with.status, c.status) << with.error;
    EXPECT_EQ(run(c.id, c.settings, in, false).status, c.status);
  }
}

}  // namespace
