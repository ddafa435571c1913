// Fixed-width blocks of doubles for kernels whose sums run across independent outputs,
// and the choice between the baseline (SSE2) and AVX2 builds of such kernels.
//
// Only element-wise arithmetic is done on the blocks and the build never contracts a
// multiply and an add, so every lane is computed exactly as the scalar loop computes it:
// the AVX2 build of a kernel gives the same bits as its baseline build, only wider. A
// kernel is written once over the block type V and instantiated with V2 for the baseline
// build and V4 for the AVX2 build (a V4 without AVX2 would be emulated, slowly).
#pragma once

#include <cstdint>

// Compiles one function for AVX2. The body calls always-inline helpers of the default
// target, which then inherit the wider instruction set. Off x86 there is no AVX2: such a
// function is built for the default target and never chosen, so the baseline build runs.
#if defined(__x86_64__) || defined(__i386__)
#define QMX_SIMD_X86 1
#define QMX_TARGET_AVX __attribute__((target("avx")))
#define QMX_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QMX_SIMD_X86 0
#define QMX_TARGET_AVX
#define QMX_TARGET_AVX2
#endif
#define QMX_ALWAYS_INLINE inline __attribute__((always_inline))

namespace qmx::simd {

using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));

template <class V>
inline constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
QMX_ALWAYS_INLINE V load(const double* p) noexcept {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
QMX_ALWAYS_INLINE void store(double* p, V v) noexcept {
  __builtin_memcpy(p, &v, sizeof v);
}
// Every lane a (not 0 + a, which would turn -0 into +0).
template <class V>
QMX_ALWAYS_INLINE V splat(double a) noexcept {
  if constexpr (kLanes<V> == 2) {
    return V{a, a};
  } else {
    return V{a, a, a, a};
  }
}
template <class V>
QMX_ALWAYS_INLINE V zero() noexcept {
  return splat<V>(0.0);
}

// {a, b}[I], {a, b}[J]: lanes 0-1 of a, then 2-3 of b. Spelled per compiler, since each knows
// only its own builtin; both move the lanes unchanged.
template <int I, int J>
QMX_ALWAYS_INLINE V2 shuffle(V2 a, V2 b) noexcept {
  static_assert(I >= 0 && I < 4 && J >= 0 && J < 4, "lanes of two blocks of two");
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I, J);
#else
  using Lanes = int64_t __attribute__((vector_size(16)));
  return __builtin_shuffle(a, b, Lanes{I, J});
#endif
}

// The instruction sets a multi-versioned kernel is built for.
enum class Isa : int32_t { kBaseline = 0, kAvx2 = 1 };

// True when this processor runs code of `isa`.
inline bool isa_available(Isa isa) noexcept {
#if QMX_SIMD_X86
  return isa == Isa::kBaseline || __builtin_cpu_supports("avx2");
#else
  return isa == Isa::kBaseline;
#endif
}

// The widest build this processor runs; kernels ask once per call.
inline Isa native_isa() noexcept { return isa_available(Isa::kAvx2) ? Isa::kAvx2 : Isa::kBaseline; }

}  // namespace qmx::simd
