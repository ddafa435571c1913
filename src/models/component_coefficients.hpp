// The regression coefficients a fitted PLS-family model would have with only its first k
// components, for every k, recovered from its weights and loadings without refitting.
#pragma once

#include <vector>

#include "core/context.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

// `out` receives K blocks of p x q (block k - 1 = B_k, row-major, in the units of the
// model's own coefficients). It is emptied first and stays empty on every failure: 1 for
// a model without components, 255 for inconsistent arrays, 7 when P_k^T W_k is singular.
qmx_status_t compute_regression_coefficients_by_component(Context& ctx, const Model& model,
                                                          std::vector<double>& out) noexcept;

}  // namespace qmx::core
