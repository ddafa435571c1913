// Index mapping for the edge modes of the convolution kernels.
#pragma once

#include <cstdint>

// Maps index i of a signal of n samples into 0 .. n-1 for edge mode `mode`:
// 0 mirror with the edge sample repeated (.. b a | a b ..), 2 nearest edge sample,
// 3 mirror without repeating it (.. c b | a b ..), 4 periodic. An index inside the signal
// is returned unchanged in every mode. Returns -1 when n <= 0, and for an outside index in
// mode 1 (the callers' constant fill) or any unknown mode.
int64_t qmx_pad_resolve_index(int64_t i, int64_t n, uint32_t mode) noexcept;

// The same mapping for the per-sample edge loops of the filters: an index at most one
// signal length outside the row resolves in plain 64-bit arithmetic, inline; anything else
// goes to the general routine, whose 128-bit modulo is what made edge samples costly.
inline int64_t qmx_pad_resolve_index_near(int64_t i, int64_t n, uint32_t mode) noexcept {
  if (i >= 0 && i < n) return i;
  if (n >= 2) {
    if (i < 0 && i >= -n) {
      switch (mode) {
        case 0:
          return -1 - i;
        case 2:
          return 0;
        case 3:
          if (i > -n) return -i;
          break;
        case 4:
          return i + n;
        default:
          break;
      }
    } else if (i >= n && i - n < n) {
      const int64_t d = i - n;  // 0 .. n-1 past the last sample; 2n itself may not fit 64 bits
      switch (mode) {
        case 0:
          return n - 1 - d;
        case 2:
          return n - 1;
        case 3:
          if (d <= n - 2) return n - 2 - d;
          break;
        case 4:
          return d;
        default:
          break;
      }
    }
  }
  return qmx_pad_resolve_index(i, n, mode);
}
