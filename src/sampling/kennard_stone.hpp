// Kennard-Stone splitter: the training rows spread over the space of X by max-min distance.
#pragma once

#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_ks_state_t {
  double test_size;
};

// Stores test_size as given (the C interface tests it); null when the allocation fails.
qmx_split_ks_state_t* qmx_split_ks_state_new(double test_size) noexcept;
void qmx_split_ks_state_free(qmx_split_ks_state_t* state) noexcept;

// X is n x p, row-major and contiguous; a NaN or an infinity in it is refused with 1. Train:
// the selected rows in selection order; test: the other rows ascending. A failure after the
// result was sized leaves it zeroed.
qmx_status_t qmx_split_ks_apply(const qmx_split_ks_state_t* state, const double* X, int64_t n, int64_t p,
                                qmx_split_result_t* result) noexcept;
