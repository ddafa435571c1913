// Q residuals (squared prediction error) of the rows of a data matrix from its k-component
// principal reconstruction, with the Jackson-Mudholkar control limit. Plain kernel: row-major
// doubles, status codes only.
#pragma once

#include <cstdint>

#include "core/count_refusal.hpp"
#include "virazo/common.h"

// values (n) and *limit are written only when the decomposition succeeds; statuses and
// `refusal` as the Hotelling T2 kernel's.
qmx_status_t qmx_util_q_residuals_impl(const double* X, int64_t n, int64_t p, int32_t k, double* values, double* limit,
                                       double alpha, qmx::core::CountRefusal* refusal = nullptr) noexcept;

namespace qmx::sampling {

// Standard normal quantile by Acklam's rational approximation (relative error below
// 1.15e-9), without a refinement step; P strictly inside (0, 1).
double acklam_normal_quantile(double P) noexcept;

}  // namespace qmx::sampling
