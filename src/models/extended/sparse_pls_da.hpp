// Sparse PLS discriminant analysis: a linear model from the spectra to the one-hot class
// indicators that keeps only the variables its soft-thresholded directions select.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// The indicator scores of a row x are y_mean + (x - x_mean) * coefficients; the class with
// the largest score is the prediction.
struct SparsePlsDaResult {
  int32_t n_classes = 0;             // K = largest label + 1
  std::vector<double> class_priors;  // K: the share of rows of each class
  std::vector<double> coefficients;  // p x K
  std::vector<double> x_mean;        // p
  std::vector<double> y_mean;        // K
};

// Default: X standardised, per component a sparse direction by soft-thresholded power
// iterations on the normalised cross-product matrix, NIPALS refitted on the variables
// selected so far. With sparse_simpls_legacy: the SIMPLS kernel on all variables.
// Labels must be one per row of X, at least two classes. Catches no exception.
qmx_status_t fit_sparse_pls_da(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const std::vector<int32_t>& y_labels, SparsePlsDaResult& out);

// Soft threshold at lambda times the largest magnitude (NaN skipped there): entries at or
// below it (and NaN) become 0, the others move towards 0 by it; all 0 when lambda >= 1 or
// every entry is 0.
void splsda_ust(double* values, uint64_t count, double lambda);

}  // namespace qmx::core
