// GA-PLS: a genetic search over feature subsets scored by cross-validated RMSE. Seeding,
// crossover fills and mutations favour features with large coefficients on the full data;
// the two fittest subsets of each generation pass on unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct GaSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_generations = 0;
  int32_t population_size = 0;
  int32_t min_features = 0;
  int32_t max_features = 0;
  double mutation_rate = 0.0;
  uint64_t seed = 0;
  double best_rmse = 0.0;                    // +infinity when no generation scored below it
  std::vector<double> global_scores;         // p, coefficient magnitudes on all features
  std::vector<double> inclusion_frequencies; // p, share of all evaluated members holding each
  std::vector<double> best_rmse_by_generation;
  std::vector<double> mean_rmse_by_generation;
  std::vector<int64_t> best_subset_sizes;
  std::vector<int64_t> selected_indices;     // the fittest subset met, ascending

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

qmx_status_t select_by_ga(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int n_generations, int population_size, int min_features,
                          int max_features, double mutation_rate, uint64_t seed, GaSelectionResult& result) noexcept;

}  // namespace qmx::core
