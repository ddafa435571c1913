// Dense copies that refuse non-finite cells with a message of their own, for the fits that
// keep their own input rules instead of the extended-PLS frame's (ECR, N-PLS).
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Which data types a copy takes, and so which refusal it words: F64 only ("%s must be a
// finite F64 row-major matrix") or F64 and F32 widened ("%s must be a finite row-major
// matrix").
enum class FiniteCopyTypes { kF64, kF64OrF32 };

// Element (i, j) of a valid F64 or F32 view, widened to double.
double widened_value(const qmx_matrix_view_t& view, int64_t i, int64_t j) noexcept;

// `values` becomes the view's rows x cols cells, row-major. 1 with the refusal above naming
// the matrix for an invalid view or another data type; 1 with "%s contains NaN or Inf" at
// the first non-finite cell.
qmx_status_t copy_finite_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, FiniteCopyTypes types,
                                std::vector<double>& values);

}  // namespace qmx::core
