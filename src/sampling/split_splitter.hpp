// Data twinning splitter: the rows are partitioned into groups of r = trunc(1 / test_size)
// mutually close rows (on standardised columns) and one row of each group is a test row.
#pragma once

#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_splt_state_t {
  double test_size;
  uint64_t seed;
};

// Null when the allocation fails.
qmx_split_splt_state_t* qmx_split_splt_state_new(uint64_t seed, double test_size) noexcept;
void qmx_split_splt_state_free(qmx_split_splt_state_t* state) noexcept;

// X is n x p, row-major and contiguous; a NaN or an infinity in it is refused with 1. Test:
// the chosen rows in choice order; train: the other rows ascending.
qmx_status_t qmx_split_splt_apply(const qmx_split_splt_state_t* state, const double* X, int64_t n, int64_t p,
                                  qmx_split_result_t* result) noexcept;
