// PSO-PLS: a binary particle swarm over feature masks. Each velocity is pulled towards the
// particle's own best mask and the swarm's; its logistic transform is the chance that the
// feature is in the next mask. Masks are scored by cross-validated RMSE and always hold at
// least the component count of features.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct PsoSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_swarm = 0;
  int32_t n_iterations = 0;
  uint64_t seed = 0;
  double w = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;
  double v_max = 0.0;
  double best_rmse = 0.0;                      // the swarm best's; +infinity when none scored below it
  std::vector<double> inclusion_frequencies;   // p, over the masks of the iterations (not the initial ones)
  std::vector<double> best_rmse_by_iteration;  // n_iterations
  std::vector<double> mean_rmse_by_iteration;  // n_iterations, over the particles
  std::vector<int64_t> selected_indices;       // the swarm's best mask, ascending

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// Exceptions (out of memory included) pass to the caller; the record is then reset.
qmx_status_t select_by_pso(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_swarm, int n_iterations, double w, double c1, double c2,
                           double v_max, uint64_t seed, PsoSelectionResult& result);

}  // namespace qmx::core
