#include "numerics/data_unit.hpp"

#include <cmath>

#include "core/simd.hpp"

namespace qmx::numerics {

namespace {

// Four blocks of four lanes side by side, each lane keeping the largest magnitude it has met;
// `a > m ? a : m` passes NaN over as the scalar loop does. The largest of a set does not depend
// on the order it is taken in, so the answer is the scalar loop's.
// Inlined into the AVX2 build alone, so that no vector crosses a call between builds.
QMX_ALWAYS_INLINE double max_abs_lanes4(const double* x, size_t n) noexcept {
  using V = simd::V4;
  using Mask = int64_t __attribute__((vector_size(32)));
  const Mask sign_off = {0x7fffffffffffffff, 0x7fffffffffffffff, 0x7fffffffffffffff, 0x7fffffffffffffff};
  V m[4] = {simd::zero<V>(), simd::zero<V>(), simd::zero<V>(), simd::zero<V>()};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int b = 0; b < 4; ++b) {
      V a = simd::load<V>(x + i + 4 * b);
      Mask bits;
      __builtin_memcpy(&bits, &a, sizeof a);
      bits &= sign_off;
      __builtin_memcpy(&a, &bits, sizeof a);
      m[b] = a > m[b] ? a : m[b];
    }
  }
  double best = 0.0;
  for (int b = 0; b < 4; ++b) {
    for (int l = 0; l < 4; ++l) best = m[b][l] > best ? m[b][l] : best;
  }
  for (; i < n; ++i) {
    const double a = std::fabs(x[i]);
    best = a > best ? a : best;
  }
  return best;
}

QMX_TARGET_AVX2 double max_abs_avx2(const double* x, size_t n) noexcept { return max_abs_lanes4(x, n); }

}  // namespace

double max_abs_of_wide(const double* x, size_t n) noexcept {
  if (simd::native_isa() == simd::Isa::kAvx2) return max_abs_avx2(x, n);
  return max_abs_of_lanes(x, n);
}

}  // namespace qmx::numerics
