// Small pieces shared by the augmenter kernels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/alloc.hpp"
#include "virazo/common.h"

namespace qmx::aug {

// The most a setting may ask of one row: bands, regions, spikes, control or spline points
// drawn per row, a polynomial degree, or the columns a smoothing kernel reaches on either side
// of its centre. NIR spectra hold a few hundred to 4000 channels; a degree of n - 1 already
// takes any values on n points, and a reach of n columns spans an n-channel row from every
// channel, so no practical setting needs more than the longest spectrum's channel count. A
// call then works in (rows x cols) x this bound and draws tables of at most rows x this bound.
inline constexpr int64_t kMaxPerRow = 4096;

inline bool within_row_limit(int64_t n) noexcept { return n <= kMaxPerRow; }

// True when a Gaussian filter of `sigma` columns truncated at 4 sigma (radius
// floor(4 sigma + 0.5), the smoothing the broadening augmenters make) reaches at most
// kMaxPerRow columns. A sigma not above 0, or NaN, passes: the filter refuses it itself.
inline bool gaussian_filter_within_reach(double sigma) noexcept {
  return !(sigma > 0.0) || 4.0 * sigma + 0.5 < static_cast<double>(kMaxPerRow + 1);
}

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

// The common start of a kernel handed the generator apart from its state; `axis_ok` false
// stands for a required wavelength axis that is missing (also 2).
inline qmx_status_t engine_kernel_start(const void* state, const void* engine, const double* X, const double* out,
                                        int64_t rows, int64_t cols, bool* empty, bool axis_ok = true) noexcept {
  return kernel_start(state != nullptr && engine != nullptr && X != nullptr && out != nullptr && axis_ok, rows, cols,
                      empty);
}

// The common start of a kernel whose state holds the borrowed generator (`rng`).
template <class State>
qmx_status_t state_kernel_start(const State* state, const double* X, int64_t rows, int64_t cols, const double* out,
                                bool* empty) noexcept {
  return kernel_start(state != nullptr && state->rng != nullptr && X != nullptr && out != nullptr, rows, cols, empty);
}

// out = X for kernels that start from a copy; nothing when out is X or the matrix is empty.
inline void copy_input(const double* X, double* out, int64_t count) noexcept {
  if (X != out && count > 0) std::memmove(out, X, static_cast<size_t>(count) * sizeof(double));
}

// True when none of the n values is NaN or infinite.
inline bool all_finite(const double* v, int64_t n) noexcept {
  return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
}

// A wavelength axis that rows can be resampled along: every value finite and none below
// the one before (repeats allowed).
inline bool axis_sorted(const double* a, int64_t n) noexcept {
  for (int64_t j = 0; j < n; ++j) {
    if (!std::isfinite(a[j]) || (j > 0 && a[j] < a[j - 1])) return false;
  }
  return true;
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

// row_population_std of `rows` consecutive rows into std[0 .. rows). Four rows are summed side
// by side, each in its own column order, so the sums overlap instead of waiting on each other.
inline void row_population_stds(const double* X, int64_t rows, int64_t cols, double* std) noexcept {
  int64_t i = 0;
  const double n = static_cast<double>(cols);
  for (; i + 4 <= rows; i += 4) {
    const double* a = X + i * cols;
    const double* b = a + cols;
    const double* c = b + cols;
    const double* d = c + cols;
    double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
    for (int64_t j = 0; j < cols; ++j) {
      sa += a[j];
      sb += b[j];
      sc += c[j];
      sd += d[j];
    }
    const double ma = sa / n, mb = sb / n, mc = sc / n, md = sd / n;
    double qa = 0.0, qb = 0.0, qc = 0.0, qd = 0.0;
    for (int64_t j = 0; j < cols; ++j) {
      const double ea = a[j] - ma, eb = b[j] - mb, ec = c[j] - mc, ed = d[j] - md;
      qa += ea * ea;
      qb += eb * eb;
      qc += ec * ec;
      qd += ed * ed;
    }
    std[i] = std::sqrt(qa / n);
    std[i + 1] = std::sqrt(qb / n);
    std[i + 2] = std::sqrt(qc / n);
    std[i + 3] = std::sqrt(qd / n);
  }
  for (; i < rows; ++i) std[i] = row_population_std(X + i * cols, cols);
}

}  // namespace qmx::aug
