// O2PLS: the relation between X and Y split into joint predictive components,
// X-orthogonal and Y-orthogonal components, with a regression from X to Y built from the
// predictive part.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Matrices are row-major with the component as the column. A prediction is
// y_mean + (x - x_mean) * coefficients. The counts are the requested ones: columns of an
// orthogonal extraction that stopped early stay zero.
struct O2PlsResult {
  uint64_t n_samples = 0;
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_predictive = 0;
  int32_t n_x_orthogonal = 0;
  int32_t n_y_orthogonal = 0;
  std::vector<double> x_mean;          // p, zeros on the SVD route
  std::vector<double> y_mean;          // q, zeros on the SVD route
  std::vector<double> w_predictive;    // p x n_predictive
  std::vector<double> c_predictive;    // q x n_predictive
  std::vector<double> w_x_orthogonal;  // p x n_x_orthogonal
  std::vector<double> c_y_orthogonal;  // q x n_y_orthogonal
  std::vector<double> b_predictive;    // n_predictive
  std::vector<double> coefficients;    // p x q
};

// The configuration's solver chooses the route: QMX_SOLVER_NIPALS centres the data, peels
// orthogonal components off X, then Y, by power iterations and fits the predictive part
// by NIPALS; any other solver fits the uncentred data through SVDs of the cross-products
// and returns only the coefficients, with zero means. X and Y must be finite F64 views.
// Both routes work in the power-of-two units of X and Y; 7, `out` emptied, where the
// coefficients or predictive Y loadings leave the normal doubles in the data's units. On
// the NIPALS route, 8, `out` emptied, where an orthogonal or predictive direction's
// cross-product has its two leading singular values tied within what it carries.
// Without orthogonal components the NIPALS route is NIPALS PLS on X as the core fits it: a
// count past min(rows, columns) is refused with 1 before anything is sized by it, and one the
// data run out below with 7 naming the component.
// `out` is emptied on entry; nothing is caught.
qmx_status_t fit_o2pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       int32_t n_predictive, int32_t n_x_orthogonal, int32_t n_y_orthogonal, O2PlsResult& out);

}  // namespace qmx::core
