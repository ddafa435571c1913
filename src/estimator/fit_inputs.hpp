// Normalization of the caller's size-versioned fit-input record against a registry row,
// done by the estimator fit and the procedure run before anything reads the inputs.
#pragma once

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo/estimator.h"

namespace qmx::estimator {

// Checks the record (size word, views, the row's nine requirement codes, lengths) and fills
// `out`. One message per failure; status 2, 1, 3 or the status of a failed view check.
qmx_status_t normalize_inputs(qmx_context_s* ctx, const MethodSpec& row, const qmx_fit_inputs_v1_t* inputs,
                              FitInputs& out) noexcept;

}  // namespace qmx::estimator
