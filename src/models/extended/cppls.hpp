// CPPLS: PLS with a power parameter gamma in [0, 1], by column scaling or by PLS2 weight
// vectors with X deflation.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A prediction is y_mean + (x - x_mean) * coefficients.
struct CpplsResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;          // the clamped request
  double gamma = 0.5;                // the call's gamma; 0.5 in a cleared record
  std::vector<double> coefficients;  // p x q, for centred raw X columns
  std::vector<double> x_mean;        // p
  std::vector<double> y_mean;        // q
};

// Solver QMX_SOLVER_SIMPLS: the SIMPLS kernel on centred columns divided by their root
// mean square to the power gamma, coefficient rows divided back. Any other solver: PLS2
// with X deflation, weights X^T y (one target) or the dominant left singular vector of
// X^T Y, coefficients W (P^T W)^-1 Q^T; gamma is only recorded. Reads the solver and
// n_components; always centres. Both forms work in the power-of-two units of X and Y; 7,
// `out` cleared, where the coefficients (or the root mean square of a column to be scaled)
// leave the normal doubles in the data's units, and where a component the data carry is one
// the arithmetic cannot (the message names it); so is the first component of an X whose
// every column is constant once centred while Y holds something.
qmx_status_t fit_cppls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       double gamma, CpplsResult& out);

}  // namespace qmx::core
