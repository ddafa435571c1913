// Folds a two-layer stack of affine maps (base models feeding a linear meta-model) into one
// affine map of the input features.
#pragma once

#include "virazo/common.h"

namespace qmx::core {

// coefficients_out = base_coefficients (F x B) * meta_weights (B x T); intercept_out =
// base_intercepts (1 x B) * meta_weights + meta_intercept (1 x T). Views of any strides;
// bare statuses, and the outputs are untouched on failure.
qmx_status_t compress_linear_stack(const qmx_matrix_view_t& base_coefficients, const qmx_matrix_view_t& base_intercepts,
                                   const qmx_matrix_view_t& meta_weights, const qmx_matrix_view_t& meta_intercept,
                                   const qmx_matrix_view_t& coefficients_out,
                                   const qmx_matrix_view_t& intercept_out) noexcept;

}  // namespace qmx::core
