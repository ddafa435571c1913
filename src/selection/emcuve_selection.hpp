// Ensemble UVE: UVE runs with a different noise seed per member; a feature is kept when
// the share of members that selected it reaches a vote threshold.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct EmcuveSelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_repeats = 0;
  int32_t n_noise_features = 0;
  int32_t n_ensembles = 0;
  int32_t selected_count = 0;
  uint64_t noise_seed = 0;  // the caller's, not a member's
  double vote_threshold = 0.0;
  std::vector<double> mean_real_stability_scores;  // p, mean over the members
  std::vector<double> vote_frequencies;            // p, share of members selecting each feature
  std::vector<double> noise_thresholds;            // n_ensembles, member i's at index i
  std::vector<int64_t> selected_indices;           // by frequency, then mean score, then index

  // The empty record: scalars 0, vectors released.
  void reset() noexcept;
};

// Member i runs select_by_uve with seed noise_seed + i * 0x9e3779b97f4a7c15 (mod 2^64);
// features whose vote frequency is at least vote_threshold, in (0, 1], are selected.
qmx_status_t select_by_emcuve(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, const ValidationPlan& plan, int noise_features,
                              uint64_t noise_seed, int n_ensembles, double vote_threshold,
                              EmcuveSelectionResult& result) noexcept;

}  // namespace qmx::core
