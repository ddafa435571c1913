// Multi-target ridge regression: Y ~ intercept + X B with the penalty lambda ||B||^2 on the
// working (optionally centred and scaled) design, by the primal QR form, the dual kernel
// form or, for lambda = 0, a minimum-norm least-squares solution through the SVD.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

enum class RidgeSolver : int32_t {
  Auto = 0,    // Dual when n < p, else Primal
  Primal = 1,  // Householder QR of [X; sqrt(lambda) I]
  Dual = 2,    // (X X^T + lambda I) alpha = y; every value but 0 and 1 takes this form
};

struct RidgeResult {
  int64_t n_samples = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  double lambda = 0.0;
  RidgeSolver solver = RidgeSolver::Auto;  // as resolved, also when lambda = 0 took the SVD
  std::vector<double> coefficients;        // p x q, for the caller's raw X columns
  std::vector<double> intercept;           // q, zeros without fit_intercept
  std::vector<double> x_mean;              // p, or zeros
  std::vector<double> x_scale;             // p, or ones
  std::vector<double> y_mean;              // q, or zeros
  std::vector<double> predictions;         // n x q, in-sample
  double rmse = 0.0;                       // over all n q cells
};

// Reads center_x, scale_x and center_y of the configuration (scale_y is ignored). X and Y
// may be F64 or F32, each its own, with any valid strides. x_mean, y_mean and x_scale are
// written before the solve, every other field only after it succeeds.
qmx_status_t fit_ridge(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       double lambda, RidgeSolver solver, bool fit_intercept, RidgeResult& out);

}  // namespace qmx::core
