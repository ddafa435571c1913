// SPXY fold splitter: a deterministic k-fold assignment in which every fold grows as a
// spread-out sample of the rows by max-min distance.
#pragma once

#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_spxy_fold_state_t {
  int32_t n_splits;
  int32_t y_metric;  // 0 x_only, 1 euclidean, 2 hamming
};

// Null when n_splits <= 1 or the allocation fails; y_metric is range-tested by the C interface.
qmx_split_spxy_fold_state_t* qmx_split_spxy_fold_state_new(int32_t n_splits, int32_t y_metric) noexcept;
void qmx_split_spxy_fold_state_free(qmx_split_spxy_fold_state_t* state) noexcept;

// X is n x p; Y is n x q, or null when y_metric is 0 (any other metric value adds no y term
// either). A NaN or an infinity in X, or in Y under the Euclidean metric, is refused with 1
// (the Hamming metric counts a NaN as a difference). fold_ids receives one fold number per
// row; it is meaningful only after a 0.
qmx_status_t qmx_split_spxy_fold_assign(const qmx_split_spxy_fold_state_t* state, const double* X, int64_t n,
                                        int64_t p, const double* Y, int64_t q, int32_t* fold_ids) noexcept;
