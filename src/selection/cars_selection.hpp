// Competitive adaptive reweighted sampling: a deterministic shrinking search that keeps,
// iteration by iteration, an exponentially falling number of the features with the
// largest PLS coefficients, and selects the kept subset with the lowest cross-validated
// RMSE.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct CarsSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_iterations = 0;
  int32_t min_features = 0;
  int32_t best_iteration = -1;
  double best_rmse = 0.0;
  std::vector<double> coefficient_scores;  // n_iterations x p; 0 for features no longer active
  std::vector<double> rmse_by_iteration;   // subset score of each iteration's kept subset
  std::vector<int64_t> retained_counts;    // size of each iteration's kept subset
  std::vector<int64_t> selected_indices;   // the best kept subset, ascending

  // The empty record: counts 0, best_iteration -1, lists released.
  void reset() noexcept;
};

// The largest iteration count CARS accepts.
inline constexpr int kCarsMaxIterations = 100000;

// Features kept in iteration i of n_iterations: p * (min_features / p)^(i / (N - 1)),
// rounded up, within [min_features, p] and never above the n_active features left.
int64_t cars_kept_count(int64_t p, int min_features, int n_iterations, int i, int64_t n_active);

qmx_status_t select_by_cars(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            const ValidationPlan& plan, int n_iterations, int min_features,
                            CarsSelectionResult& out) noexcept;

}  // namespace qmx::core
