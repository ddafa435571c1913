// Recursive elimination by PLS coefficients: each step fits the configured model on the
// current subset, scores its columns by their coefficient magnitudes, cross-validates the
// subset and drops the weakest columns; the subset of the step of lowest RMSE is selected.
// Shaving runs the same step loop with a removal count proportional to the subset size.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct RepSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_steps = 0;
  int32_t min_features = 0;
  int32_t remove_count = 0;
  int32_t best_step = -1;
  double best_rmse = 0.0;
  std::vector<double> coefficient_scores;  // n_steps x p; 0 for columns outside the step's subset
  std::vector<double> rmse_by_step;        // of each step's subset
  std::vector<int64_t> retained_counts;    // each step's subset size, before its removal
  std::vector<int64_t> removed_counts;     // removed after each step; 0 after the last
  std::vector<int64_t> removed_indices;    // step after step, each group ascending
  std::vector<int64_t> selected_indices;   // the subset of best_step, ascending

  // The empty record: counts 0, best_step -1, lists released.
  void reset() noexcept;
};

qmx_status_t select_by_rep(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_steps, int min_features, int remove_count,
                           RepSelectionResult& out) noexcept;

namespace selection {

// The path of the step loop REP and shaving share.
struct RemovalPath {
  int32_t best_step = -1;
  double best_rmse = 0.0;
  std::vector<double> coefficient_scores;
  std::vector<double> rmse_by_step;
  std::vector<int64_t> retained_counts;
  std::vector<int64_t> removed_counts;
  std::vector<int64_t> removed_indices;
  std::vector<int64_t> selected_indices;
};

// How many columns a subset of `size` should lose after a step, before the cap that keeps
// min_features.
using RemovalCount = std::function<int64_t(int64_t size)>;

// The step loop after the checks; `method` names the texts ("REP X contains NaN or Inf").
qmx_status_t run_removal_steps(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, const ValidationPlan& plan, int n_steps, int min_features,
                               const RemovalCount& wanted, const char* method, RemovalPath& path);

// Moves a finished path into the fields REP's and shaving's records share.
template <class Record>
void take_path(RemovalPath& path, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
               int n_steps, int min_features, Record& out) {
  out.n_features = static_cast<int32_t>(X.cols);
  out.n_targets = static_cast<int32_t>(Y.cols);
  out.n_components = config.n_components;
  out.n_steps = n_steps;
  out.min_features = min_features;
  out.best_step = path.best_step;
  out.best_rmse = path.best_rmse;
  out.coefficient_scores = std::move(path.coefficient_scores);
  out.rmse_by_step = std::move(path.rmse_by_step);
  out.retained_counts = std::move(path.retained_counts);
  out.selected_indices = std::move(path.selected_indices);
}

// The checks REP and shaving share after the request's: n_steps, the component count and
// min_features in [n_components, p].
qmx_status_t check_removal_steps(Context& ctx, const Config& config, int64_t p, int n_steps, int min_features);

}  // namespace selection
}  // namespace qmx::core
