// Iterative predictor weighting: one PLS fit on all columns gives each column a base
// importance; a weight per column is then iterated (damped towards the weighted,
// normalised importance and held above a floor), and after each iteration the top_k
// columns by weight are cross-validated. The iteration of lowest RMSE is selected.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct IpwSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_iterations = 0;
  int32_t top_k = 0;
  int32_t best_iteration = -1;
  double damping = 0.0;
  double weight_floor = 0.0;
  double best_rmse = 0.0;
  std::vector<double> score_path;               // n_iterations x p: normalised weighted scores
  std::vector<double> weight_path;              // n_iterations x p: normalised weights after each iteration
  std::vector<double> rmse_by_iteration;        // of each iteration's top_k columns
  std::vector<int64_t> selected_by_iteration;  // top_k columns per iteration, ascending within it
  std::vector<int64_t> ranking_indices;        // all columns ranked by the final weights
  std::vector<int64_t> selected_indices;       // the columns of best_iteration, ascending

  // The empty record: counts and reals 0, best_iteration -1, lists released.
  void reset() noexcept;
};

// The one fit runs on the caller's views; the cross-validations on checked F64 copies.
qmx_status_t select_by_ipw(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_iterations, int top_k, double damping,
                           double weight_floor, IpwSelectionResult& out) noexcept;

}  // namespace qmx::core
