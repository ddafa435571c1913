// SPXY splitter: Kennard-Stone selection on the X distances plus the y distances, each
// scaled to a largest entry of 1.
#pragma once

#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_spxy_state_t {
  double test_size;
};

// Stores test_size as given (the C interface tests it); null when the allocation fails.
qmx_split_spxy_state_t* qmx_split_spxy_state_new(double test_size) noexcept;
void qmx_split_spxy_state_free(qmx_split_spxy_state_t* state) noexcept;

// X is n x p and Y n x q (q >= 1), both row-major and contiguous; a NaN or an infinity in
// either is refused with 1. Train in selection order, test ascending; a failure after the
// result was sized leaves it zeroed.
qmx_status_t qmx_split_spxy_apply(const qmx_split_spxy_state_t* state, const double* X, int64_t n, int64_t p,
                                  const double* Y, int64_t q, qmx_split_result_t* result) noexcept;
