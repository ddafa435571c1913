// VIP-SPA: the VIP scores of one PLS fit keep the features above a threshold, and
// successive projections of their raw columns choose among them, starting from the
// candidate with the largest VIP.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct VipSpaSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t top_k = 0;
  int32_t n_selected = 0;
  int32_t n_candidates = 0;
  double vip_threshold = 0.0;
  std::vector<double> vip_scores;         // p
  std::vector<uint8_t> vip_mask;          // p: 1 for a candidate
  std::vector<double> selection_scores;   // n_selected: the start's VIP, then projected norms
  std::vector<int64_t> selected_indices;  // n_selected, in selection order

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// The fit runs on the caller's views with store_scores switched on in a copy of the
// configuration; the projections use X's columns as they are (neither centred nor scaled).
// A projection norm that is not finite ends the selection early, successfully.
qmx_status_t select_by_vip_spa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                               double vip_threshold, int top_k, VipSpaSelectionResult& result) noexcept;

}  // namespace qmx::core
