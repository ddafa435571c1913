// Hotelling T2 of the rows of a data matrix in its k-component principal score space, with
// the F-distribution control limit for a new observation; the distribution functions it needs;
// and the argument checks and centring shared with the Q residuals. Plain kernels: row-major
// doubles, status codes only.
#pragma once

#include <cstdint>

#include "core/c_scratch.hpp"
#include "core/count_refusal.hpp"
#include "numerics/centring.hpp"
#include "virazo/common.h"

// values (n) and *limit are written only when the decomposition succeeds. 2 null pointer;
// 1 for p <= 0, k <= 0, n <= 1, k > p, k >= n, alpha outside (0, 1) or n < p (before any
// scratch is made); 9 out of memory;
// the decomposition's own status (8) when it fails; 7 when one of the k leading singular
// values is within the rounding the centred data carry (the data hold fewer components than
// k; rows all the same hold none, refused before the decomposition). `refusal`, when given, receives the bound past which k was refused (min(p, n - 1)) or
// the component where the data ran out.
qmx_status_t qmx_util_hotelling_t2_impl(const double* X, int64_t n, int64_t p, int32_t k, double* values, double* limit,
                                        double alpha, qmx::core::CountRefusal* refusal = nullptr) noexcept;

namespace qmx::sampling {

// ln Gamma(x) by the six-term Lanczos series (Numerical Recipes' gammln), x > 0.
double log_gamma_lanczos(double x) noexcept;

// Regularised incomplete beta I_x(a, b) with the modified-Lentz continued fraction.
double incomplete_beta(double x, double a, double b) noexcept;

// P-quantile of the F(d1, d2) distribution by doubling then bisection on its CDF.
double f_quantile(double P, double d1, double d2) noexcept;

// The checks both control statistics apply before any work, in their order: 0, 1 or 2; a
// count past min(p, n - 1) is noted in `refusal` when given.
qmx_status_t check_control_statistic_args(const double* X, int64_t n, int64_t p, int32_t k, const double* values,
                                          const double* limit, double alpha, core::CountRefusal* refusal) noexcept;

// The first of the k leading singular values s (decreasing) of centred data of size `size`
// that lies within the rounding that data carry, by the model core's measure of a score (its
// rounding level after n + p sums and 4 roundings per component before it) beside what
// centring rounded off, or -1 when the data hold all k.
int64_t first_vanished_component(const double* s, int64_t n, int64_t p, int32_t k,
                                 const numerics::CentredSize& size) noexcept;

// Whether centred data of size `size` hold no component at all: the norm of the n x p centred
// values Z is within the rounding of the first component's score. The largest singular value
// is at most that norm, so this refuses only where first_vanished_component would refuse
// component 0, and spares the decomposition a matrix of rounding that it cannot settle.
bool holds_no_component(const double* Z, int64_t n, int64_t p, const numerics::CentredSize& size) noexcept;

// The exported statistics' view checks and kernel, with the refused count noted in `refusal`.
qmx_status_t hotelling_t2(const qmx_matrix_view_t& X, int32_t n_components, double alpha, double* values,
                          int64_t n_values, double* limit, core::CountRefusal* refusal) noexcept;
qmx_status_t q_residuals(const qmx_matrix_view_t& X, int32_t n_components, double alpha, double* values,
                         int64_t n_values, double* limit, core::CountRefusal* refusal) noexcept;

}  // namespace qmx::sampling
