// The successive projections algorithm: start from the feature with the largest PLS
// coefficient, then repeatedly add the feature whose autoscaled column is least explained
// by the columns already chosen.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct SpaSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t top_k = 0;
  std::vector<double> coefficient_scores;  // p
  std::vector<double> selection_scores;    // top_k: the start's coefficient score, then projected norms
  std::vector<int64_t> selected_indices;   // top_k, in selection order

  // The empty record: counts 0, vectors released.
  void reset() noexcept;
};

// One fit of the configured model on the caller's X and Y scores the start; the
// projections run on an autoscaled copy of X. No plan, no random draws.
qmx_status_t select_by_spa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           int top_k, SpaSelectionResult& result) noexcept;

}  // namespace qmx::core
