// Synergy interval PLS: every combination of combination_size distinct intervals of X's
// columns is cross-validated on its columns alone; the combination of lowest RMSE wins.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "selection/interval_sets.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct SiplsSelectionResult {
  int32_t n_intervals = 0;
  int32_t interval_width = 0;
  int32_t combination_size = 0;
  int32_t n_combinations = 0;
  int32_t best_combination_index = -1;              // in enumeration order; -1 when none
  std::vector<ColumnInterval> intervals;            // the K intervals in index order
  std::vector<int64_t> candidate_interval_indices;  // combination_size per scored combination
  std::vector<double> rmse_by_combination;          // one per scored combination
  std::vector<int64_t> selected_interval_indices;  // the best combination, ascending
  std::vector<int64_t> selected_feature_indices;   // its columns, ascending

  // The empty record: counts 0, best_combination_index -1, lists released.
  void reset() noexcept;
};

// Combinations are enumerated in lexicographic order; ties keep the earlier one.
qmx_status_t select_by_sipls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& Y, const ValidationPlan& plan, int interval_width,
                             int combination_size, SiplsSelectionResult& out) noexcept;

}  // namespace qmx::core
