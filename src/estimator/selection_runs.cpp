/*
 * Turns selection methods into adapters that run under one shared PLS configuration. with_config
 * and with_plan wrap a method in a run that builds a new configuration, and for with_plan the
 * folds too, from the parameters and inputs of each call, then lends them to the method until it
 * returns. Folds come from the caller's ids or from cv blocks, and both routes end in
 * plan_from_folds, which checks them. The other functions extend a finished selection, rank the
 * features of a fitted model, or wrap a list of columns as a result.
 */
#include "estimator/selection_runs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "core/method_result.hpp"
#include "virazo/feature_selection.h"
#include "virazo/method_result.h"
#include "virazo/model.h"

namespace qmx::estimator {

namespace {

struct ModelDeleter {
  void operator()(qmx_model_s* model) const noexcept { qmx_model_destroy(model); }
};

// Folds from one fold number per row (each below k): refused unless every fold tests at
// least one row and trains on at least one; otherwise both lists in ascending row order.
qmx_status_t plan_from_folds(qmx_context_s* ctx, const std::vector<int64_t>& fold_of, int64_t k, PlanPtr& out) {
  const auto n = static_cast<int64_t>(fold_of.size());
  std::vector<int64_t> test_rows(static_cast<size_t>(k), 0);
  for (int64_t f : fold_of) ++test_rows[static_cast<size_t>(f)];
  // A count of n means the fold tests every row and has none to train on, as with folds {0, 0, 0}.
  // A count of 0 comes from a gap in the numbering: {0, 2, 2} leaves fold 1 empty.
  for (int64_t count : test_rows) {
    if (count == 0 || count == n) {
      set_error(ctx, kFoldsNeedRows);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  auto plan = std::make_unique<qmx_validation_plan_s>();
  plan->n_samples = n;
  plan->folds.resize(static_cast<size_t>(k));
  for (int64_t j = 0; j < k; ++j) {
    core::ValidationFold& fold = plan->folds[static_cast<size_t>(j)];
    fold.test.reserve(static_cast<size_t>(test_rows[static_cast<size_t>(j)]));
    fold.train.reserve(static_cast<size_t>(n - test_rows[static_cast<size_t>(j)]));
    // A row is tested in its own fold and trained on in the others. Folds {0, 1, 0} give fold 0
    // test {0, 2} and train {1}, and fold 1 test {1} and train {0, 2}.
    for (int64_t i = 0; i < n; ++i) (fold_of[static_cast<size_t>(i)] == j ? fold.test : fold.train).push_back(i);
  }
  out = std::move(plan);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t make_selection_config(const Params& params, bool store_scores, ConfigPtr& out) {
  qmx_config_s* raw = nullptr;
  if (const qmx_status_t s = qmx_config_create(&raw); s != QMX_STATUS_OK) return s;
  // Owns the handle from here on, so the early returns below destroy it; out is assigned only once
  // the setters have succeeded.
  ConfigPtr config(raw);
  const int64_t n_components = params.get_int("n_components");
  // Must come before the cast to int32_t below, which cannot hold 2147483648 or more.
  if (n_components > std::numeric_limits<int32_t>::max()) return QMX_STATUS_INVALID_ARGUMENT;
  // From here the first refusal stops the chain, since each later setter runs only while s is
  // still OK.
  qmx_status_t s = qmx_config_set_algorithm(raw, QMX_ALGO_PLS_REGRESSION);
  if (s == QMX_STATUS_OK) s = qmx_config_set_solver(raw, QMX_SOLVER_SIMPLS);
  if (s == QMX_STATUS_OK) s = qmx_config_set_deflation(raw, QMX_DEFLATION_REGRESSION);
  if (s == QMX_STATUS_OK) s = qmx_config_set_n_components(raw, static_cast<int32_t>(n_components));
  if (s == QMX_STATUS_OK) s = qmx_config_set_center_x(raw, 1);
  if (s == QMX_STATUS_OK) s = qmx_config_set_scale_x(raw, 0);
  if (s == QMX_STATUS_OK) s = qmx_config_set_center_y(raw, 1);
  if (s == QMX_STATUS_OK) s = qmx_config_set_scale_y(raw, 0);
  if (s == QMX_STATUS_OK) s = qmx_config_set_tol(raw, 1e-6);
  if (s == QMX_STATUS_OK) s = qmx_config_set_max_iter(raw, 500);
  if (s == QMX_STATUS_OK) s = qmx_config_set_store_scores(raw, store_scores ? 1 : 0);
  if (s != QMX_STATUS_OK) return s;
  out = std::move(config);
  return QMX_STATUS_OK;
}

qmx_status_t make_selection_plan(qmx_context_s* ctx, const FitInputs& inputs, int64_t cv, PlanPtr& out) {
  const int64_t n = inputs.X->rows;
  std::vector<int64_t> fold_of(static_cast<size_t>(n));
  int64_t k = 0;
  // Fold ids take precedence: cv is then not looked at, even when it is out of range.
  if (inputs.fold_ids != nullptr) {
    // n rows fill at most n folds: a larger id leaves a fold empty, so it is refused before
    // k = largest + 1 is formed (which could overflow) or k folds are laid out.
    const int64_t largest = n > 0 ? *std::max_element(inputs.fold_ids, inputs.fold_ids + n) : -1;
    // An X without rows gives largest = -1 and is refused here too. With 4 rows, an id of 5 is
    // refused and 3 is the highest that passes.
    if (largest < 0 || largest >= n) {
      set_error(ctx, kFoldsNeedRows);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    fold_of.assign(inputs.fold_ids, inputs.fold_ids + n);
    k = largest + 1;
  } else {
    if (cv < 2 || cv > n) {
      set_error(ctx, kCvRange);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // Blocks of floor(n / cv) rows; the last fold takes the remainder.
    const int64_t b = std::max<int64_t>(1, n / cv);
    // For n = 10 and cv = 3, b is 3: rows 0-2 and 3-5 fill the first two folds and rows 6-9 the
    // last. Row 9 would give 9 / 3 = 3, which the min brings back to fold 2.
    for (int64_t i = 0; i < n; ++i) fold_of[static_cast<size_t>(i)] = std::min(cv - 1, i / b);
    k = cv;
  }
  return plan_from_folds(ctx, fold_of, k, out);
}

std::unique_ptr<Adapter> with_config(ConfiguredMethod method, SelectionRule rule) {
  SelectionRun run = [method = std::move(method)](qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                                  qmx_method_result_s** out) {
    ConfigPtr config;
    if (const qmx_status_t s = make_selection_config(params, false, config); s != QMX_STATUS_OK) return s;
    return method(ctx, config.get(), params, inputs, out);
  };
  return std::make_unique<SelectorAdapter>(std::move(run), std::move(rule));
}

std::unique_ptr<Adapter> with_plan(PlannedMethod method, SelectionRule rule) {
  SelectionRun run = [method = std::move(method)](qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                                  qmx_method_result_s** out) {
    ConfigPtr config;
    if (const qmx_status_t s = make_selection_config(params, false, config); s != QMX_STATUS_OK) return s;
    PlanPtr plan;
    // The configuration is built first, so its refusal is reported ahead of one about the folds.
    if (const qmx_status_t s = make_selection_plan(ctx, inputs, params.get_int("cv"), plan); s != QMX_STATUS_OK) {
      return s;
    }
    return method(ctx, config.get(), plan.get(), params, inputs, out);
  };
  return std::make_unique<SelectorAdapter>(std::move(run), std::move(rule));
}

qmx_status_t uve_top_up(qmx_context_s* ctx, const Params& params, int64_t p, qmx_method_result_s& result) {
  int64_t m = params.get_int("min_features");
  if (m < 0) m = params.get_int("n_components");
  const std::vector<int64_t>* kept = core::int64_array(&result, "selected_indices");
  // A missing list counts as empty. A long enough selection returns here, so it needs no stability
  // scores.
  if (static_cast<int64_t>(kept != nullptr ? kept->size() : 0) >= m) return QMX_STATUS_OK;

  const double* scores = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  if (qmx_method_result_get_double_matrix(&result, "real_stability_scores", &scores, &rows, &cols) != QMX_STATUS_OK ||
      rows * cols != p) {
    set_error(ctx, "UVE selected fewer than min_features and has no stability scores");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  // Highest score first, equal scores by the lower column; a score that is not finite
  // ranks as -inf, after every finite one.
  const auto key = [scores](int64_t j) {
    // A NaN compared directly would break the strict ordering std::stable_sort requires. Positive
    // infinity also ranks last.
    return std::isfinite(scores[j]) ? scores[j] : -std::numeric_limits<double>::infinity();
  };
  std::vector<int64_t> order(static_cast<size_t>(p));
  std::iota(order.begin(), order.end(), int64_t{0});
  std::stable_sort(order.begin(), order.end(), [&key](int64_t a, int64_t b) { return key(a) > key(b); });

  // Creates an empty list when the result has none. Columns already selected keep their places,
  // and the added ones follow in score order.
  std::vector<int64_t>& selected = result.int64_vectors["selected_indices"];
  std::vector<uint8_t> taken(static_cast<size_t>(p), 0);
  // An index outside the columns is left for the adapter to refuse.
  for (int64_t j : selected) {
    if (j >= 0 && j < p) taken[static_cast<size_t>(j)] = 1;
  }
  // With selected {4}, m = 3 and scores {0.2, 0.9, NaN, 0.9, 1.5}, the order is 4, 1, 3, 0, 2;
  // column 4 is taken, so the list becomes {4, 1, 3}. When m exceeds p the columns run out first
  // and the shorter list is still accepted.
  for (int64_t j : order) {
    if (static_cast<int64_t>(selected.size()) >= m) break;
    if (taken[static_cast<size_t>(j)] == 0) selected.push_back(j);
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_variable_rank(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                               qmx_method_result_s** out) {
  ConfigPtr config;
  if (const qmx_status_t s = make_selection_config(params, true, config); s != QMX_STATUS_OK) return s;
  qmx_model_s* raw = nullptr;
  const qmx_status_t fitted = qmx_model_fit(ctx, config.get(), inputs.X, inputs.y, &raw);
  // Takes the model before the status is looked at, so one left by a failed fit is still
  // destroyed, as it is if a to_i32 below throws.
  const std::unique_ptr<qmx_model_s, ModelDeleter> model(raw);
  if (fitted != QMX_STATUS_OK) return fitted;
  const int32_t top_k = to_i32(params.get_int("top_k"));
  const int32_t method = to_i32(params.get_int("rank_method"));
  return qmx_feature_selection_variable_select_rank(ctx, model.get(), inputs.X, method, top_k, out);
}

// The caller owns the returned container. It is released from the unique_ptr only after the list
// is stored, so an exception before that frees it.
qmx_method_result_s* selection_result(std::vector<int64_t> selected) {
  auto result = std::make_unique<qmx_method_result_s>();
  result->int64_vectors.emplace("selected_indices", std::move(selected));
  return result.release();
}

}  // namespace qmx::estimator
