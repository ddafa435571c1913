// Choosing the number of latent components: cross-validation of every count 1 .. K over a
// validation plan, and the one-standard-error rule over the per-fold RMSEs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/metrics.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct ComponentCvResult {
  int32_t max_components = 0;     // K, the counts scored
  int32_t best_n_components = 0;  // lowest cross-validated RMSE, the lower count on ties
  std::vector<RegressionMetrics> metrics_by_component;  // counts 1 .. K
  std::vector<double> metrics_matrix;                   // K x 9 metric rows
  std::vector<double> fold_rmse_matrix;                 // K x n_folds, row k - 1 for count k
  int32_t n_folds = 0;
  int32_t one_se_n_components = 0;
  double one_se_standard_error = 0.0;
  double one_se_threshold = 0.0;

  ComponentCvResult() = default;
  ComponentCvResult(ComponentCvResult&& other) noexcept { *this = std::move(other); }
  ComponentCvResult& operator=(ComponentCvResult&& other) noexcept;
  ComponentCvResult(const ComponentCvResult&) = delete;
  ComponentCvResult& operator=(const ComponentCvResult&) = delete;

  // Back to the empty state: every number 0, every vector empty.
  void clear() noexcept;
};

// Cross-validates `config` with each component count 1 .. max_components over the plan.
// Every count's metrics and fold RMSEs are those of refitting the fold with that count;
// for fits whose first k components do not depend on the count asked for, one fit per
// fold serves every count. `out` is empty after any failure.
qmx_status_t cross_validate_component_prefixes(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                               const qmx_matrix_view_t& Y, const ValidationPlan& plan,
                                               int max_components, ComponentCvResult& out) noexcept;

// The smallest count whose mean fold RMSE is within one standard error of the best
// count's mean; writes the three one-SE fields of `result`.
qmx_status_t select_one_se_components(Context& ctx, ComponentCvResult& result) noexcept;

namespace detail {
// The prefix cross-validation with one refit per count and fold, always: the reference
// the shared-fit route must reproduce exactly.
qmx_status_t cross_validate_component_prefixes_refit(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                                     const qmx_matrix_view_t& Y, const ValidationPlan& plan,
                                                     int max_components, ComponentCvResult& out) noexcept;
}  // namespace detail

}  // namespace qmx::core
