// Binned stratified group k-fold: groups dealt to folds in turn within bins of one continuous
// y column, optionally in a seeded random order, so groups stay whole and every fold spans
// the range of y.
#pragma once

#include <cstddef>
#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_bsgk_state_t {
  int32_t n_splits;
  int32_t n_bins;
  int32_t strategy;  // 0 uniform, 1 quantile
  int32_t shuffle;   // non-zero: shuffle the groups of each bin
  uint64_t seed;
};

// Null when n_splits <= 1, n_bins <= 1, strategy is not 0 or 1, or the allocation fails.
qmx_split_bsgk_state_t* qmx_split_bsgk_state_new(int32_t n_splits, int32_t n_bins, int32_t strategy,
                                                 int32_t shuffle, uint64_t seed) noexcept;
void qmx_split_bsgk_state_free(qmx_split_bsgk_state_t* state) noexcept;

// y holds n values (NaN and infinity refused with 1), groups n labels; fold_ids receives one
// fold number per row, meaningful only after a 0.
qmx_status_t qmx_split_bsgk_assign(const qmx_split_bsgk_state_t* state, const double* y, int64_t n,
                                   const int64_t* groups, int32_t* fold_ids) noexcept;

// What the rows lack where fold `fold` of this splitter (n_splits, n_bins, strategy, shuffle
// and seed as `qmx_split_bsgk_state_new` takes them) is refused with 1: too few rows or
// groups, a y value without a bin, too few bins, or a fold that gets no group or every group
// because each bin deals its groups from fold 0. Written into `why` (NUL-terminated, at most
// `size` bytes); false, and nothing written, for any other refusal or a fold that splits.
bool qmx_split_bsgk_explain(int32_t n_splits, int32_t n_bins, int32_t strategy, int32_t shuffle, uint64_t seed,
                            const double* y, int64_t n, const int64_t* groups, int32_t fold, char* why,
                            size_t size) noexcept;
