// Shaving: the REP step loop with a fixed fraction of the current subset, the weakest by
// coefficient magnitude, shaved off after every step.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct ShavingSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_steps = 0;
  int32_t min_features = 0;
  int32_t best_step = -1;
  double shave_fraction = 0.0;
  double best_rmse = 0.0;
  std::vector<double> coefficient_scores;  // n_steps x p; 0 for columns outside the step's subset
  std::vector<double> rmse_by_step;        // of each step's subset
  std::vector<int64_t> retained_counts;    // each step's subset size, before its removal
  std::vector<int64_t> selected_indices;   // the subset of best_step, ascending

  // The empty record: counts 0, best_step -1, lists released.
  void reset() noexcept;
};

qmx_status_t select_by_shaving(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, const ValidationPlan& plan, int n_steps, int min_features,
                               double shave_fraction, ShavingSelectionResult& out) noexcept;

}  // namespace qmx::core
