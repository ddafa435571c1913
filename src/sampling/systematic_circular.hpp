// Systematic circular splitter: rows sorted by y on a circle turned by a seeded offset; the
// rows at equally spaced positions train, so training covers the whole y range.
#pragma once

#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_syscirc_state_t {
  double test_size;
  uint64_t seed;
};

// Null when the allocation fails.
qmx_split_syscirc_state_t* qmx_split_syscirc_state_new(uint64_t seed, double test_size) noexcept;
void qmx_split_syscirc_state_free(qmx_split_syscirc_state_t* state) noexcept;

// y holds n values. Train: the rows at the training positions in increasing position order;
// test: the other rows in increasing position order (neither in row order).
qmx_status_t qmx_split_syscirc_apply(const qmx_split_syscirc_state_t* state, const double* y, int64_t n,
                                     qmx_split_result_t* result) noexcept;
