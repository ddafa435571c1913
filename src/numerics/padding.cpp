#include "numerics/padding.hpp"

namespace {

// i mod period in 0 .. period-1. The period may be 2n, beyond 64 bits, so the arithmetic
// runs in 128 bits.
__int128 positive_mod(int64_t i, __int128 period) noexcept {
  __int128 j = static_cast<__int128>(i) % period;
  if (j < 0) j += period;
  return j;
}

}  // namespace

int64_t qmx_pad_resolve_index(int64_t i, int64_t n, uint32_t mode) noexcept {
  if (n <= 0) return -1;
  if (i >= 0 && i < n) return i;
  const __int128 wide_n = n;
  switch (mode) {
    case 0: {  // period 2n: the signal followed by its mirror image
      if (n == 1) return 0;
      const __int128 j = positive_mod(i, 2 * wide_n);
      return static_cast<int64_t>(j < wide_n ? j : 2 * wide_n - 1 - j);
    }
    case 2:
      return i < 0 ? 0 : n - 1;
    case 3: {  // period 2n-2: the edge samples are not repeated
      if (n == 1) return 0;
      const __int128 j = positive_mod(i, 2 * wide_n - 2);
      return static_cast<int64_t>(j < wide_n ? j : 2 * wide_n - 2 - j);
    }
    case 4:
      return static_cast<int64_t>(positive_mod(i, wide_n));
    default:  // 1 (constant) and unknown modes: the caller fills
      return -1;
  }
}
