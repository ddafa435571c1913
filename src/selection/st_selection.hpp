// ST-PLS (soft-threshold PLS): features scored by their largest absolute PLS coefficient,
// scaled so that the best is 1; for each threshold of a caller's list the features
// reaching it form a subset scored by cross-validation, and the lowest RMSE wins.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct StSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_thresholds = 0;
  int32_t min_selected = 0;
  int32_t best_threshold_index = -1;
  double best_threshold = 0.0;
  double best_rmse = 0.0;
  std::vector<double> coefficient_scores;  // p, the largest is 1
  std::vector<double> thresholds;
  std::vector<double> rmse_by_threshold;
  std::vector<int64_t> selected_counts;
  std::vector<int64_t> selected_masks;    // n_thresholds x p
  std::vector<int64_t> ranking_indices;   // p, best first
  std::vector<int64_t> selected_indices;  // the winning subset, ascending

  // The empty record: counts 0, best index -1, doubles 0, vectors released.
  void reset() noexcept;
};

// Subsets are the features whose scaled score is at least the threshold, or else the
// min_selected best-ranked ones; either way ascending.
qmx_status_t select_by_st(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, const std::vector<double>& thresholds, int min_selected,
                          StSelectionResult& result) noexcept;

}  // namespace qmx::core
