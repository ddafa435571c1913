#include "numerics/data_unit.hpp"

#include <cmath>

#include "core/simd.hpp"

namespace qmx::numerics {

namespace {

// Four blocks of four lanes side by side, each lane keeping the largest magnitude it has met;
// `a > m ? a : m` passes NaN over as the scalar loop does. The largest of a set does not depend
// on the order it is taken in, so the answer is the scalar loop's.
QMX_TARGET_AVX2 double max_abs_avx2(const double* x, size_t n) noexcept {
  using V = simd::V4;
  using Mask = int64_t __attribute__((vector_size(32)));
  const Mask sign_off = {0x7fffffffffffffff, 0x7fffffffffffffff, 0x7fffffffffffffff, 0x7fffffffffffffff};
  const auto abs = [&](V v) {
    Mask bits;
    __builtin_memcpy(&bits, &v, sizeof v);
    bits &= sign_off;
    __builtin_memcpy(&v, &bits, sizeof v);
    return v;
  };
  V m[4] = {simd::zero<V>(), simd::zero<V>(), simd::zero<V>(), simd::zero<V>()};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int b = 0; b < 4; ++b) {
      const V a = abs(simd::load<V>(x + i + 4 * b));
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

}  // namespace

double max_abs_of_wide(const double* x, size_t n) noexcept {
  if (simd::native_isa() == simd::Isa::kAvx2) return max_abs_avx2(x, n);
  return max_abs_of_lanes(x, n);
}

}  // namespace qmx::numerics
