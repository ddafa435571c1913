// Coefficient stability: the configured PLS model is refitted on the training rows of
// every fold of a Monte-Carlo plan, and a feature scores by how large the mean of its
// coefficient is against the coefficient's spread over the folds.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct StabilitySelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_repeats = 0;                  // folds, each fitted once
  int32_t top_k = 0;
  std::vector<double> mean_coefficients;  // p x q, feature-major
  std::vector<double> std_coefficients;   // p x q, sample deviation over the folds
  std::vector<double> stability_scores;   // p
  std::vector<int64_t> selected_indices;  // top_k, best first

  // The empty record: counts 0, vectors released.
  void reset() noexcept;
};

// Fits `config` on each fold's training rows (X and Y copied to F64, so their types may
// differ), scores feature j by max over targets of |mean| / max(sd, 2^-52) of its
// coefficients and selects the top_k best. Needs at least two folds.
qmx_status_t select_by_coefficient_stability(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                             const qmx_matrix_view_t& Y, const ValidationPlan& plan, int top_k,
                                             StabilitySelectionResult& result) noexcept;

}  // namespace qmx::core
