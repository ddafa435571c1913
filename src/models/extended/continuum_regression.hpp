// Continuum regression: latent directions that move with tau in [0, 1] from those of PLS
// (tau = 0) towards those of PLS on columns scaled to unit root mean square, or, in the
// spectral form, from X^T Y towards (X^T X)^-tau X^T Y.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/frame.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Solver QMX_SOLVER_NIPALS: the SIMPLS kernel on centred columns divided by their root
// mean square to the power tau, coefficients scaled back. Any other solver: the spectral
// form, SIMPLS components extracted from S0 = (Xc^T Xc)^-tau Xc^T Yc. Reads the solver and
// n_components; always centres. A refused tau leaves `out` as it was.
qmx_status_t fit_continuum_regression(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, double tau, WeightedPlsResult& out);

namespace continuum_helpers {

// The SIMPLS kernel's component loop started from the p x q matrix S in place of X^T Y,
// with scores, loadings and the regression taken from the centred X (n x p) and Y (n x q);
// `coefficients` becomes p x q (zeros when no component is completed). Its tests are taken
// against `sizes` and S's source size `s_size` (by default S's own norm and the sizes of X
// and Y as given), and its refusals are the kernel's (7 with the component named in ctx).
qmx_status_t simpls_from_initial_S(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                   std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t n_components,
                                   std::vector<double>& coefficients, const KernelSizes* sizes = nullptr,
                                   double s_size = 0.0);

}  // namespace continuum_helpers

}  // namespace qmx::core
