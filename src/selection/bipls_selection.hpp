// Backward interval PLS: X's columns cut into consecutive intervals, which are removed
// one at a time, each time the one whose removal leaves the lowest cross-validated RMSE,
// down to min_intervals; the interval set of lowest RMSE along the path is selected.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "selection/interval_sets.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct BiplsSelectionResult {
  int32_t n_intervals = 0;
  int32_t interval_width = 0;
  int32_t min_intervals = 0;
  int32_t best_step = 0;                            // 0 = all intervals
  std::vector<ColumnInterval> intervals;            // the K intervals in index order
  std::vector<int64_t> removed_intervals;           // per step 1, 2, ...; -1 for a step without a choice
  std::vector<int64_t> active_counts;               // intervals left at steps 0, 1, 2, ...
  std::vector<double> rmse_path;                    // at steps 0, 1, 2, ...
  std::vector<int64_t> selected_interval_indices;  // kept at best_step, ascending
  std::vector<int64_t> selected_feature_indices;   // their columns, ascending

  // The empty record: counts 0, lists released.
  void reset() noexcept;
};

// The step of lowest RMSE on a path whose step 0 scores every interval: the first strict
// minimum, step 0 when no later step is comparable. A NaN counts as +infinity, so a NaN at
// step 0 (an overflow) still loses to any later finite step.
int32_t bipls_best_step(const std::vector<double>& rmse_path) noexcept;

qmx_status_t select_by_bipls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& Y, const ValidationPlan& plan, int interval_width,
                             int min_intervals, BiplsSelectionResult& out) noexcept;

}  // namespace qmx::core
