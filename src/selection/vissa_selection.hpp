// VISSA: every feature carries an inclusion probability. Each iteration draws random
// feature masks from the probabilities, scores them by cross-validated RMSE and sets each
// probability to the feature's frequency among the best masks, kept off 0 and 1 by a
// floor; features ending above a threshold are selected.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct VissaSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_iterations = 0;
  int32_t n_submodels = 0;
  double ratio_kept = 0.0;
  double threshold = 0.0;
  double floor_probability = 0.0;
  uint64_t seed = 0;
  double best_rmse = 0.0;                      // lowest submodel RMSE of any iteration
  std::vector<double> final_probabilities;     // p
  std::vector<double> inclusion_frequencies;   // p, the same values
  std::vector<double> best_rmse_by_iteration;  // n_iterations
  std::vector<double> mean_rmse_by_iteration;  // n_iterations, over the scored submodels
  std::vector<double> top_k_per_iteration;     // n_iterations x p: frequency among the kept masks
  std::vector<int64_t> selected_indices;       // probability above threshold, ascending

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// Exceptions (out of memory included) pass to the caller; the record is then reset.
qmx_status_t select_by_vissa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             const ValidationPlan& plan, int n_iterations, int n_submodels, double ratio_kept,
                             double threshold, double floor_probability, uint64_t seed, VissaSelectionResult& result);

}  // namespace qmx::core
