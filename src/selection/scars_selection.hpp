// Stability CARS: the shrinking search of CARS with each iteration's model fitted on a
// random sample of the rows, the features ranked by their running stability (the mean
// normalised coefficient score so far) before the current coefficient score.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "rng/splitmix64.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct ScarsSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_iterations = 0;
  int32_t min_features = 0;
  int32_t sample_count = 0;  // rows fitted per iteration
  int32_t best_iteration = -1;
  double sample_fraction = 0.0;
  uint64_t seed = 0;
  double best_rmse = 0.0;
  std::vector<double> coefficient_scores;  // n_iterations x p, on each iteration's row sample
  std::vector<double> stability_scores;    // p: accumulated normalised scores / n_iterations
  std::vector<double> rmse_by_iteration;
  std::vector<int64_t> retained_counts;
  std::vector<int64_t> selected_indices;  // the best kept subset, ascending

  // The empty record: counts and echoes 0, best_iteration -1, lists released.
  void reset() noexcept;
};

// k of the rows 0 .. n-1 uniformly without replacement, ascending. Draws one output per
// row whatever k is, and keeps the rows of the k smallest outputs (ties by row).
std::vector<int64_t> sample_rows(int64_t n, int64_t k, rng::SplitMix64& state);

qmx_status_t select_by_scars(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             const ValidationPlan& plan, int n_iterations, int min_features, double sample_fraction,
                             uint64_t seed, ScarsSelectionResult& out) noexcept;

}  // namespace qmx::core
