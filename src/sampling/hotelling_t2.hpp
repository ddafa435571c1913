// Hotelling T2 of the rows of a data matrix in its k-component principal score space, with
// the F-distribution control limit for a new observation; the distribution functions it needs;
// and the argument checks and centring shared with the Q residuals. Plain kernels: row-major
// doubles, status codes only.
#pragma once

#include <cstdint>

#include "core/c_scratch.hpp"
#include "virazo/common.h"

// values (n) and *limit are written only when the decomposition succeeds. 2 null pointer;
// 1 for p <= 0, k <= 0, n <= 1, k > p, k >= n, alpha outside (0, 1) or n < p; 9 out of memory;
// the decomposition's own status (8) when it fails.
qmx_status_t qmx_util_hotelling_t2_impl(const double* X, int64_t n, int64_t p, int32_t k, double* values, double* limit,
                                        double alpha) noexcept;

namespace qmx::sampling {

// ln Gamma(x) by the six-term Lanczos series (Numerical Recipes' gammln), x > 0.
double log_gamma_lanczos(double x) noexcept;

// Regularised incomplete beta I_x(a, b) with the modified-Lentz continued fraction.
double incomplete_beta(double x, double a, double b) noexcept;

// P-quantile of the F(d1, d2) distribution by doubling then bisection on its CDF.
double f_quantile(double P, double d1, double d2) noexcept;

// The checks both control statistics apply before any work, in their order: 0, 1 or 2.
qmx_status_t check_control_statistic_args(const double* X, int64_t n, int64_t p, int32_t k, const double* values,
                                          const double* limit, double alpha) noexcept;

// A column-centred copy of X (each column's sum / n subtracted); null when it cannot be
// allocated.
core::Scratch centred_copy(const double* X, int64_t n, int64_t p) noexcept;

}  // namespace qmx::sampling
