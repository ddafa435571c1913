// N-PLS: trilinear PLS for samples that are J x K arrays, each row of X one array unfolded
// row by row (column j K + k is element (j, k)). Every component has a weight vector per
// mode, and the fit ends in an affine predictor for the unfolded X.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Row-major throughout; column a belongs to component a. Columns of components that were not
// extracted stay zero. An empty `coefficients` marks a record without a fitted model.
struct NPlsResult {
  int64_t n_samples = 0;
  int32_t mode_j = 0;
  int32_t mode_k = 0;
  int32_t n_components = 0;  // the requested count
  int32_t n_targets = 0;
  std::vector<double> w_j;                 // J x A
  std::vector<double> w_k;                 // K x A
  std::vector<double> scores_t;            // n x A
  std::vector<double> y_loadings;          // q x A
  std::vector<double> inner_coefficients;  // A
  std::vector<double> coefficients;        // J K x q, for centred unfolded X
  std::vector<double> x_mean;              // J K, or zeros without center_x
  std::vector<double> y_mean;              // q, or zeros without center_y
};

// X is n x (mode_j mode_k) and Y n x q, both finite F64 with any valid strides. Reads
// n_components, center_x and center_y; never scales. 8, `out` empty, where a component's
// X^T Y or weight fold has its two leading singular values tied within what it carries.
qmx_status_t fit_n_pls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, int32_t mode_j, int32_t mode_k,
                       const qmx_matrix_view_t& Y, NPlsResult& out);

// out (rows(X) x q) = y_mean + (X - x_mean) coefficients.
qmx_status_t predict_n_pls(Context& ctx, const NPlsResult& model, const qmx_matrix_view_t& X, std::vector<double>& out);

}  // namespace qmx::core
