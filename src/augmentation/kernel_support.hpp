// Small pieces shared by the augmenter kernels.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/alloc.hpp"
#include "virazo/common.h"

namespace qmx::aug {

// A kernel state in C-allocator memory (freed with std::free), set to `init`; null when
// memory runs out.
template <class State>
State* malloc_state(const State& init) noexcept {
  auto* state = static_cast<State*>(core::xcalloc(1, sizeof(State)));
  if (state != nullptr) *state = init;
  return state;
}

// The kernels' common start: 2 when a required pointer is missing, 1 for a negative extent
// (`more_extents_ok` false counts as one), else 0 with `*empty` set when the matrix leaves
// nothing to draw or write.
inline qmx_status_t kernel_start(bool have_pointers, int64_t rows, int64_t cols, bool* empty,
                                 bool more_extents_ok = true) noexcept {
  if (!have_pointers) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0 || !more_extents_ok) return QMX_STATUS_INVALID_ARGUMENT;
  *empty = rows == 0 || cols == 0;
  return QMX_STATUS_OK;
}

// The common start of a kernel whose state holds the borrowed generator (`rng`).
template <class State>
qmx_status_t state_kernel_start(const State* state, const double* X, int64_t rows, int64_t cols, const double* out,
                                bool* empty) noexcept {
  return kernel_start(state != nullptr && state->rng != nullptr && X != nullptr && out != nullptr, rows, cols, empty);
}

// Population standard deviation of one row: the mean and the squared deviations each
// summed from the first column to the last. 0 for a single column.
inline double row_population_std(const double* x, int64_t cols) noexcept {
  double sum = 0.0;
  for (int64_t j = 0; j < cols; ++j) sum += x[j];
  const double mean = sum / static_cast<double>(cols);
  double ss = 0.0;
  for (int64_t j = 0; j < cols; ++j) {
    const double d = x[j] - mean;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(cols));
}

}  // namespace qmx::aug
