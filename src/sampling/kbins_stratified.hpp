// K-bins stratified splitter: a stratified shuffle split over bins of one continuous y column,
// drawn from its own 32-bit Mersenne Twister the way NumPy's legacy RandomState draws, so the
// split equals a stratified shuffle split of the bin labels seeded with the low 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "virazo/splitters.h"

struct qmx_split_kbins_state_t {
  double test_size;
  uint64_t seed;
  int32_t n_bins;
  int32_t strategy;  // 0 uniform, 1 quantile
};

// Null when n_bins <= 1, strategy is not 0 or 1, or the allocation fails.
qmx_split_kbins_state_t* qmx_split_kbins_state_new(uint64_t seed, int32_t n_bins, int32_t strategy,
                                                   double test_size) noexcept;
void qmx_split_kbins_state_free(qmx_split_kbins_state_t* state) noexcept;

// y holds n values; a NaN or infinite value is refused (1). Both lists come out shuffled.
qmx_status_t qmx_split_kbins_apply(const qmx_split_kbins_state_t* state, const double* y, int64_t n,
                                   qmx_split_result_t* result) noexcept;

// Why the split of y is refused with 1: too few rows, fewer than 2 bins, a test_size outside
// (0, 1), a y bin of a single row (named with its edges and the row), or more non-empty bins
// than training or test rows. Written into `why` (NUL-terminated, at most `size` bytes); false,
// and nothing written, for a NaN or an infinity in y (its caller names the cell) or rows that
// split.
bool qmx_split_kbins_explain(const qmx_split_kbins_state_t* state, const double* y, int64_t n, char* why,
                             size_t size) noexcept;
