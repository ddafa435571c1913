// IRIV: iteratively retaining informative variables. Each round tests every remaining
// feature in a designed experiment: random sub-models are scored by cross-validated RMSE
// with and without the feature, a Mann-Whitney test compares the two sets of scores, and
// the features that do not help are dropped. The survivors are the selection.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct IrivSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_rounds = 0;
  int32_t binary_matrix_rows = 0;           // the first round's sub-model count, from p
  uint64_t seed = 0;                        // as passed (0 stays 0)
  std::vector<int64_t> remaining_per_round;  // p, then the count left after each round
  std::vector<int64_t> removed_per_round;
  std::vector<int64_t> selected_indices;  // the survivors, ascending

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// Seed 0 starts the stream at 0xc2b2ae3d27d4eb4f.
qmx_status_t select_by_iriv(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            const ValidationPlan& plan, int max_rounds, uint64_t seed,
                            IrivSelectionResult& result) noexcept;

namespace iriv {

// Sub-models per round for m remaining features: 20, 50, 100, 200, 300 or 500.
int32_t matrix_rows(int64_t m) noexcept;

// The two-sided p-value of the Mann-Whitney U test of a against b: tie-corrected normal
// approximation with a continuity correction of one half towards the centre, 1 for empty
// samples or zero variance.
double mann_whitney_u_pvalue(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace iriv

}  // namespace qmx::core
