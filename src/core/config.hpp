// The fitting configuration record carried into every model fit.
#pragma once

#include <cstdint>

#include "virazo/config.h"

struct qmx_config_s {
  qmx_algorithm_t algorithm = QMX_ALGO_PLS_REGRESSION;
  qmx_solver_t solver = QMX_SOLVER_NIPALS;
  qmx_deflation_t deflation = QMX_DEFLATION_REGRESSION;
  int32_t rng_kind = 0;
  int32_t n_components = 2;
  int32_t center_x = 1;
  int32_t scale_x = 1;
  int32_t center_y = 1;
  int32_t scale_y = 1;
  double tol = 1e-6;
  int32_t max_iter = 500;
  int32_t store_scores = 0;
  int32_t store_diagnostics = 0;
  qmx_dtype_t dtype = QMX_DTYPE_F64;
  double sparsity_lambda = 0.0;
  double ridge_lambda = 1.0;
  int32_t ridge_fit_intercept = 1;
  int32_t sparse_simpls_legacy = 0;
  double di_lambda = 0.0;
  int32_t di_pls_legacy = 0;
  int32_t robust_pls_legacy = 0;
  int32_t approximate_press_legacy = 0;
  int32_t zad_moment_policy = 0;
  int32_t zad_pls_score_mode = 0;
  int32_t zad_score_only = 0;
  int32_t cuda_pls_parallel_folds = 0;
  int32_t cuda_pls_min_device_features = 1024;
  int32_t cuda_pls_many_batched = 0;
  // Internal, never set by a caller: the power-of-two exponent of the centred data before a
  // linear operator, when a fit runs on that operator's output (kNoUnitBeforeOperator
  // otherwise). The fit then judges vanishing quantities of X in that unit rather than its
  // working X's own, so an operator that leaves only the rounding of its input is seen to
  // have left nothing, in any units.
  int32_t x_unit_before_operator = -2147483647 - 1;
  // Borrowed: never freed or copied by the configuration.
  qmx_pipeline_s* pipeline = nullptr;
  qmx_operator_bank_s* operator_bank = nullptr;
  qmx_gating_strategy_s* gating_strategy = nullptr;
};

namespace qmx::core {
using Config = ::qmx_config_s;
inline constexpr int32_t kNoUnitBeforeOperator = -2147483647 - 1;
}
