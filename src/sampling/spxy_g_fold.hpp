// SPXY group fold splitter: the SPXY fold assignment over one representative row per group,
// so a group is never split between folds.
#pragma once

#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_spxy_g_fold_state_t {
  int32_t n_splits;
  int32_t y_metric;     // 0 x_only, 1 euclidean, 2 hamming
  int32_t aggregation;  // 0 mean, 1 median
};

// Null when n_splits <= 1, aggregation is not 0 or 1, or the allocation fails.
qmx_split_spxy_g_fold_state_t* qmx_split_spxy_g_fold_state_new(int32_t n_splits, int32_t y_metric,
                                                                int32_t aggregation) noexcept;
void qmx_split_spxy_g_fold_state_free(qmx_split_spxy_g_fold_state_t* state) noexcept;

// As qmx_split_spxy_fold_assign plus `groups`, n int64 labels compared for equality; every row
// receives the fold of its group. A NaN or an infinity in X, or in Y under the Euclidean
// metric, is refused (1) even where a median would pass over it.
qmx_status_t qmx_split_spxy_g_fold_assign(const qmx_split_spxy_g_fold_state_t* state, const double* X, int64_t n,
                                          int64_t p, const double* Y, int64_t q, const int64_t* groups,
                                          int32_t* fold_ids) noexcept;
