// T2-PLS: each feature is a point in the space of a PLS model's loading weights, scored by
// its Hotelling T2 about the centre of all features. For each significance level of a
// caller's list, the features above the T2 control limit form a subset scored by
// cross-validation.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct T2SelectionResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  int32_t n_alphas = 0;
  int32_t min_selected = 0;
  int32_t best_error_index = -1;
  int32_t min_set_index = -1;
  double best_rmse = 0.0;
  double min_set_rmse = 0.0;
  std::vector<double> t2_scores;      // p, rounded to 0.01
  std::vector<double> ucl_by_alpha;   // n_alphas, rounded to 0.01
  std::vector<double> rmse_by_alpha;  // n_alphas
  std::vector<int64_t> selected_counts;
  std::vector<int64_t> selected_mask;  // n_alphas x p
  std::vector<int64_t> selected_indices_best_error;
  std::vector<int64_t> selected_indices_min_set;

  // The empty record: counts 0, both indices -1, RMSEs 0, vectors released.
  void reset() noexcept;
};

// Subsets keep the features whose T2 is strictly above each alpha's limit, in index
// order, or else the min_selected features of highest T2, best first. The best-error alpha
// has the lowest RMSE (the earliest of equals); the minimal-set alpha has the fewest
// features, then strictly the lowest RMSE.
qmx_status_t select_by_t2(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, const std::vector<double>& alpha_thresholds, int min_selected,
                          T2SelectionResult& result) noexcept;

namespace selection {

// I_x(a, b), the regularised incomplete beta function: lgamma for the prefactor and the
// continued fraction evaluated by the modified Lentz method.
double regularized_incomplete_beta(double x, double a, double b) noexcept;

// The `target` quantile of Beta(a, b) by 160 halvings of [0, 1].
double beta_quantile(double target, double a, double b) noexcept;

// The T2 control limit of a features with `a` components at significance alpha:
// Beta(a / 2, (p - 1 - a) / 2) quantile at 1 - alpha times (p - 1)^2 / p, rounded to 0.01.
double t2_control_limit(int64_t p, int a, double alpha) noexcept;

// T2 of every feature's loading weights W (p x a, feature-major) about their mean, rounded
// to two decimals; 1 with "T2-PLS loading-weight covariance is singular" when the weights'
// covariance is not finite, or singular up to the rounding it carries, component by
// component on each weight vector's own size.
qmx_status_t t2_scores(Context& ctx, const std::vector<double>& W, int64_t p, int64_t a, std::vector<double>& t2);

}  // namespace selection

}  // namespace qmx::core
