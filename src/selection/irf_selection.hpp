// IRF: interval random frog. Models are sets of overlapping windows of adjacent columns; a
// random walk proposes models of a randomly perturbed size, grown with random windows and
// pruned by PLS coefficient magnitude, and accepts them by a Metropolis-like rule on
// cross-validated RMSE. The windows held most often give the selected columns.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct IrfSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_iterations = 0;
  int32_t window_size = 0;
  int32_t initial_intervals = 0;
  int32_t n_intervals = 0;  // L = p - window_size + 1; interval k covers columns k .. k + window_size - 1
  int32_t top_k = 0;
  uint64_t seed = 0;                     // as passed (0 stays 0)
  double best_rmse = 0.0;                // lowest current-model RMSE, the start included
  std::vector<double> probability;       // L, share of iterations ending with the interval held
  std::vector<double> rmse_by_iteration;
  std::vector<int64_t> subset_sizes;     // the current model's interval count after each iteration
  std::vector<int64_t> top_k_intervals;  // most probable first
  std::vector<int64_t> selected_indices; // columns of top_k_intervals, ascending, each once

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// Seed 0 starts the stream at 0xbf58476d1ce4e5b9. A component count above a model's
// column count is lowered to it for that model's fits.
qmx_status_t select_by_irf(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_iterations, int window_size, int initial_intervals,
                           int top_k, uint64_t seed, IrfSelectionResult& result) noexcept;

namespace irf {

// The next model's interval count from the current count Q and two uniforms:
// lround(Q + 0.3 Q z) for the Box-Muller normal z, raised to 2, then capped at L (so L = 1
// gives 1).
int64_t target_size(int64_t Q, int64_t L, double u1, double u2) noexcept;

// The chance of moving to a proposal: 1 when its RMSE is lower, else 0.1 * current /
// proposed (0 for a proposed RMSE of 0 or NaN). A proposal on the same columns keeps the
// current RMSE and has 0.1 (0 at a current RMSE of 0).
double acceptance_probability(double current, double proposed, bool same_columns) noexcept;

}  // namespace irf

}  // namespace qmx::core
