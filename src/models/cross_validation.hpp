// Cross-validated regression over a caller's validation plan: one fit per fold on its
// training rows, predictions for its test rows placed at their samples' rows, and the
// pooled figures of merit of all out-of-fold predictions against Y.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/metrics.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct CrossValidationResult {
  int64_t n_samples = 0;
  int64_t n_targets = 0;
  uint64_t n_folds = 0;
  std::vector<double> predictions;    // n x q; row i is sample i's out-of-fold prediction
  std::vector<int64_t> fold_offsets;  // n_folds + 1 running counts of predicted rows
  std::vector<int64_t> test_order;    // samples in prediction order, fold by fold
  RegressionMetrics metrics;          // Y against predictions

  CrossValidationResult() = default;
  CrossValidationResult(CrossValidationResult&& other) noexcept { *this = std::move(other); }
  CrossValidationResult& operator=(CrossValidationResult&& other) noexcept;
  CrossValidationResult(const CrossValidationResult&) = delete;
  CrossValidationResult& operator=(const CrossValidationResult&) = delete;

  // Back to the empty state: counts 0, vectors empty, metrics zero.
  void clear() noexcept;
};

// Checks X, Y and the plan against each other: views, shapes, finiteness, and folds that
// test every sample exactly once without overlapping their training rows. Clears the
// error text on success.
qmx_status_t validate_regression_cv_inputs(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                           const ValidationPlan& plan) noexcept;

// Fits `config` once per fold and scores the out-of-fold predictions. `out` holds the
// complete result, or the empty state after any failure (the failing step's message in ctx).
qmx_status_t cross_validate_regression(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, const ValidationPlan& plan,
                                       CrossValidationResult& out) noexcept;

// The listed rows of a view, in list order, as a dense row-major double matrix.
qmx_status_t copy_rows(Context& ctx, const qmx_matrix_view_t& view, const std::vector<int64_t>& rows,
                       const char* name, std::vector<double>& out);

// The steps of one cross-validation run, for callers that drive the folds themselves
// (the component-count selection fits each fold once for every count). Buffers are sized
// once for the largest fold. Exceptions pass to the caller.
class FoldRunner {
 public:
  FoldRunner(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const ValidationPlan& plan)
      : X_(X), Y_(Y), plan_(&plan) {}

  // The input check, then the prediction and fold buffer size checks; reserves buffers.
  qmx_status_t prepare(Context& ctx);
  // `out` ready to collect a run: counts set, predictions zero, fold offsets [0].
  void start(CrossValidationResult& out) const;
  // Fits `config` on fold j's training rows.
  qmx_status_t fit(Context& ctx, const Config& config, size_t j, ModelHolder& model);
  // Predicts fold j's test rows with `model` and places them in `out`.
  qmx_status_t predict(Context& ctx, const Model& model, size_t j, CrossValidationResult& out);
  // The same in two steps, for several models on one fold: gathers fold j's test rows,
  // then predicts the gathered rows.
  qmx_status_t load_test(Context& ctx, size_t j);
  qmx_status_t predict_loaded(Context& ctx, const Model& model, size_t j, CrossValidationResult& out);
  // Scores the collected predictions against Y.
  qmx_status_t finish(Context& ctx, CrossValidationResult& out) const;

 private:
  qmx_matrix_view_t X_;
  qmx_matrix_view_t Y_;
  const ValidationPlan* plan_;
  std::vector<double> x_train_, y_train_, x_test_, fold_predictions_;
};

}  // namespace qmx::core
