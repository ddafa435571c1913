// ECR: latent-component regression whose weight vectors are the dominant eigenvectors of a
// blend of the PLS and PCA criteria, alpha (X^T Y)(X^T Y)^T + (1 - alpha) X^T X on the
// deflated data: alpha = 1 gives PLS weights, alpha = 0 principal components.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// All matrices row-major; column a of W, P, Q and Wstar belongs to component a.
struct EcrResult {
  int64_t n_samples = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;
  double alpha = 0.5;                // after clamping to [0, 1]; 0.5 in a cleared record
  std::vector<double> predictions;   // n x q, in-sample
  std::vector<double> coefficients;  // p x q, for centred raw X columns
  std::vector<double> x_mean;        // p
  std::vector<double> x_scale;       // p, all 1
  std::vector<double> y_mean;        // q
  std::vector<double> y_scale;       // q, all 1
  std::vector<double> weights_w;     // p x A, unit weight vectors
  std::vector<double> loadings_p;    // p x A
  std::vector<double> y_loadings;    // q x A
  std::vector<double> wstar;         // p x A, W (P^T W)^-1
  std::vector<double> r2x;           // A, percent of the total X sum of squares per component
  std::vector<double> r2y;           // A, the same for Y
  double rmse = 0.0;                 // over all n q in-sample cells
};

// X and Y are F64 or F32 with any valid strides; only n_components is read, the data are
// always centred and never scaled. At most min(n - 1, p) components. 7 naming the component
// where its blend or its score is within the rounding the deflated data carry; at alpha 1
// with several targets, 8 where the deflated X^T Y has its two leading singular values tied
// within what it carries.
qmx_status_t fit_ecr(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     double alpha, EcrResult& out);

}  // namespace qmx::core
