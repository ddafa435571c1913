// Index mapping for the edge modes of the convolution kernels.
#pragma once

#include <cstdint>

namespace qmx::numerics::detail {

// i mod period in 0 .. period-1, for a period of 1 .. 2^64 - 2 (twice the longest signal).
// Unsigned 64-bit arithmetic is exact over that range; the division runs only for an index
// more than one period outside 0 .. period-1, so the filters' per-sample edge loops, which
// reach at most a window beyond the row, do none.
inline uint64_t pad_wrap(int64_t i, uint64_t period) noexcept {
  if (i >= 0) {
    const auto u = static_cast<uint64_t>(i);
    return u < period ? u : u % period;
  }
  const uint64_t back = ~static_cast<uint64_t>(i);  // -i - 1, in 0 .. 2^63 - 1
  return period - 1 - (back < period ? back : back % period);
}

}  // namespace qmx::numerics::detail

// Maps index i of a signal of n samples into 0 .. n-1 for edge mode `mode`:
// 0 mirror with the edge sample repeated (.. b a | a b ..), 2 nearest edge sample,
// 3 mirror without repeating it (.. c b | a b ..), 4 periodic. An index inside the signal
// is returned unchanged in every mode. Returns -1 when n <= 0, and for an outside index in
// mode 1 (the callers' constant fill) or any unknown mode.
inline int64_t qmx_pad_resolve_index(int64_t i, int64_t n, uint32_t mode) noexcept {
  using qmx::numerics::detail::pad_wrap;
  if (n <= 0) return -1;
  if (i >= 0 && i < n) return i;
  const auto un = static_cast<uint64_t>(n);
  switch (mode) {
    case 0: {  // period 2n: the signal followed by its mirror image
      if (n == 1) return 0;
      const uint64_t j = pad_wrap(i, 2 * un);
      return static_cast<int64_t>(j < un ? j : 2 * un - 1 - j);
    }
    case 2:
      return i < 0 ? 0 : n - 1;
    case 3: {  // period 2n-2: the edge samples are not repeated
      if (n == 1) return 0;
      const uint64_t j = pad_wrap(i, 2 * un - 2);
      return static_cast<int64_t>(j < un ? j : 2 * un - 2 - j);
    }
    case 4:
      return static_cast<int64_t>(pad_wrap(i, un));
    default:  // 1 (constant) and unknown modes: the caller fills
      return -1;
  }
}

// The name the filters' per-sample edge loops call: the same routine.
inline int64_t qmx_pad_resolve_index_near(int64_t i, int64_t n, uint32_t mode) noexcept {
  return qmx_pad_resolve_index(i, n, mode);
}
