// Backward variable elimination: for a fixed number of steps, the column whose removal
// gives the lowest cross-validated RMSE leaves; the subset of the best step is selected.
// Step s is the state after s + 1 removals, so the full set is never scored.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct BveSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_steps = 0;
  int32_t min_features = 0;
  int32_t best_step = -1;
  double best_rmse = 0.0;
  std::vector<double> candidate_rmse;     // n_steps x p: RMSE of removing column j at step s; 0 if not a candidate
  std::vector<double> rmse_by_step;       // RMSE of the subset kept at each step
  std::vector<int64_t> retained_counts;   // subset size after each step
  std::vector<int64_t> removed_indices;   // the column removed at each step
  std::vector<int64_t> selected_indices;  // the subset of best_step, ascending

  // The empty record: counts 0, best_step -1, lists released.
  void reset() noexcept;
};

qmx_status_t select_by_bve(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_steps, int min_features,
                           BveSelectionResult& out) noexcept;

}  // namespace qmx::core
