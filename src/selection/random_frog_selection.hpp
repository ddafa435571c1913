// Random Frog: a reversible-jump style walk over feature subsets. Each step proposes a
// subset one feature smaller, the same size (one swapped) or one larger, guided by
// coefficient magnitudes, and accepts it by a Metropolis-like rule on cross-validated RMSE;
// features are ranked by how often the walk held them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "numerics/data_unit.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct RandomFrogSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_iterations = 0;
  int32_t initial_size = 0;
  int32_t min_size = 0;
  int32_t max_size = 0;
  int32_t top_k = 0;
  uint64_t seed = 0;
  double best_rmse = 0.0;                     // lowest RMSE the walk stood on, the start included
  std::vector<double> global_scores;          // p, coefficient magnitudes on all features
  std::vector<double> inclusion_frequencies;  // p, share of iterations ending with the feature held
  std::vector<double> rmse_by_iteration;      // the current subset's RMSE after each decision
  std::vector<int64_t> subset_sizes;          // the current subset's size after each decision
  std::vector<int64_t> selected_indices;      // top_k most frequent, ascending
  std::vector<int64_t> best_indices;          // the subset of best_rmse, ascending

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

qmx_status_t select_by_random_frog(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, const ValidationPlan& plan, int n_iterations,
                                   int initial_size, int min_size, int max_size, int top_k, uint64_t seed,
                                   RandomFrogSelectionResult& result) noexcept;

namespace random_frog {

// The chance of stepping from a subset of RMSE `current` to a worse one of RMSE
// `candidate`: exp(-(candidate - current) / max(1e-12, 5 % of |current|)), the floor 1e-12
// in `y_unit` (the unit of Y's values, which an RMSE carries). NaN for a NaN candidate,
// which no draw accepts.
double acceptance(double current, double candidate, numerics::DataUnit y_unit) noexcept;

}  // namespace random_frog

}  // namespace qmx::core
