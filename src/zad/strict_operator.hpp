// The strict-linear spectral operators on X: fixed linear maps x -> x M of one spectrum
// (p values) whose matrix depends only on the kind, the parameters and p. Kinds: identity,
// detrend, Savitzky-Golay smooth and derivative, Norris-Williams, finite difference,
// Whittaker, FCK and Gaussian.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Applies `op` to every row of X (F64 or F32, any strides) and writes the n x p result,
// row-major, into `out`. On 0 the context's error text is empty; on any other status
// `out` is empty and the context holds the message. Exhausted memory throws.
// Whittaker rows are within 1e-6 max|x| of the exact solution at any finite lambda, or the
// call answers 7, "failed to solve ZAD Whittaker system". A value past the largest double
// by at most that bound is held at +-DBL_MAX; one past it by more (its exact value is not
// a double) answers 7, "ZAD Whittaker wrote a non-finite value at row R, column C from
// finite input".
qmx_status_t transform_zad_strict_operator(Context* ctx, const OperatorEntry& op, const qmx_matrix_view_t& X,
                                           std::vector<double>& out);

}  // namespace qmx::core
