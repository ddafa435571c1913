// The extended PLS regressors built on the shared frame: sample-weighted, ridge-penalised,
// missing-aware, group and fused sparse, MIR and robust PLS, and the approximate PRESS
// diagnostic. Each fit empties its record on entry, fills it only on success, leaves its
// messages in the context and catches no exception.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/frame.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A prediction is y_mean + (x - x_mean) * coefficients. The component count comes second.
struct GroupSparsePlsResult {
  int32_t n_features = 0;
  int32_t n_components = 0;
  int32_t n_targets = 0;
  int32_t n_groups = 0;
  std::vector<double> coefficients;  // p x q, after shrinkage (and smoothing)
  std::vector<double> x_mean;        // p
  std::vector<double> y_mean;        // q
};

// Forward coefficients of an inverse (Y -> X) PLS model; p and q come from the data.
struct MirPlsResult {
  std::vector<double> coefficients;  // p x q
  std::vector<double> x_mean;        // p
  std::vector<double> y_mean;        // q
};

struct ApproximatePressResult {
  int32_t max_components = 0;
  int32_t selected_n_components = 0;        // 1-based: the count with the smallest PRESS
  std::vector<double> press_per_component;  // entry a - 1 belongs to a components
  std::vector<double> rmse_per_component;   // sqrt(PRESS / (n q))
};

// PLS with a positive weight per row: weighted means, rows scaled by the square root of
// their weight; the SIMPLS kernel for solver QMX_SOLVER_SIMPLS, a weighted NIPALS otherwise.
// Always centred, never scaled: the configuration's centring and scaling switches are not read.
// The weighted NIPALS with several targets answers 8, `out` empty, where E^T F has its two
// leading singular values tied within what it carries.
qmx_status_t fit_weighted_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, const std::vector<double>& sample_weights,
                              WeightedPlsResult& out);

// PLS on [Xc; sqrt(ridge_lambda) I] and [Yc; 0]: the kernel, or for a positive penalty
// with solver QMX_SOLVER_NIPALS the model core's NIPALS fit. Always centred, never scaled:
// the configuration's centring and scaling switches are not read.
qmx_status_t fit_ridge_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           double ridge_lambda, WeightedPlsResult& out);

// fit_ridge_pls with a positive penalty in the columns' own units, for the ridge-PLS row's
// scale_x: each centred column divided by its root mean square before the identity rows are
// stacked below, each coefficient row divided by it after; a column constant once centred
// stays zero and its coefficient is 0. X, or any column of it, times 2^k gives the same
// predictions and coefficients times 2^-k. Without a penalty it is fit_ridge_pls.
qmx_status_t fit_ridge_pls_in_column_units(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                           const qmx_matrix_view_t& Y, double ridge_lambda, WeightedPlsResult& out);

// PLS with non-finite cells treated as missing: means over present cells, missing cells
// imputed by the mean, then the SIMPLS kernel.
qmx_status_t fit_missing_aware_nipals(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, WeightedPlsResult& out);

// Predictions (rows(X) x q, row-major) of a missing-aware model; missing cells add
// nothing. X must be an F64 view with n_features columns: it is not checked.
void predict_missing_aware_nipals(const WeightedPlsResult& model, const qmx_matrix_view_t& X, std::vector<double>& out);

// SIMPLS coefficients with group soft-thresholding: the rows of a group shrink by
// 1 - group_lambda / (the group's norm), and vanish when that norm is at most group_lambda.
qmx_status_t fit_group_sparse_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, const std::vector<int32_t>& group_assignment,
                                  double group_lambda, GroupSparsePlsResult& out);

// One group thresholded by l1_lambda, then neighbouring coefficients smoothed along the
// feature axis with weight fusion_lambda / (fusion_lambda + 1).
qmx_status_t fit_fused_sparse_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, double l1_lambda, double fusion_lambda,
                                  GroupSparsePlsResult& out);

// MIR-PLS: the kernel models X from Y (C, q x p), and B = C^T (C C^T + 1e-6 I)^-1.
qmx_status_t fit_mir_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         MirPlsResult& out);

// PRESS of SIMPLS models with 1 .. max_components components, by exact leave-one-out or
// (approximate_press_legacy) by inflated in-sample residuals, and the count with the least.
qmx_status_t approximate_press(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, int32_t max_components, ApproximatePressResult& out);

// Robust PLS: partial robust M-regression with Fair weights (one Y column), or with
// robust_pls_legacy Huber-reweighted sample-weighted PLS. A component count above min(n, p)
// is refused as PLS regression refuses it. Always centred (medians, or weighted means),
// never scaled: the configuration's centring and scaling switches are not read.
qmx_status_t fit_robust_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                            double huber_k, int32_t max_iter, WeightedPlsResult& out);

}  // namespace qmx::core
