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
#define QMX_TARGET_AVX512 __attribute__((target("avx512f,avx2,fma")))
#else
#define QMX_SIMD_X86 0
#define QMX_TARGET_AVX
#define QMX_TARGET_AVX2
#define QMX_TARGET_AVX512
#endif
#define QMX_ALWAYS_INLINE inline __attribute__((always_inline))

namespace qmx::simd {

using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));
// Eight lanes, for the few kernels that also have an AVX-512 build (chosen inside their AVX2
// choice where avx512_available(); the same bits, only wider).
using V8 = double __attribute__((vector_size(64)));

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
  } else if constexpr (kLanes<V> == 4) {
    return V{a, a, a, a};
  } else {
    // (A list of eight builds the block lane by lane; this is one broadcast.)
    static_assert(kLanes<V> == 8, "blocks of two, four or eight");
    double lanes[8];
    for (double& l : lanes) l = a;
    V v;
    __builtin_memcpy(&v, lanes, sizeof v);
    return v;
  }
}
// Every lane *p, read from memory: one broadcast load in an AVX2 build, where splat of a
// double read beforehand takes a load and a shuffle.
template <class V>
QMX_ALWAYS_INLINE V broadcast(const double* p) noexcept {
  double lanes[kLanes<V>];
  for (int l = 0; l < kLanes<V>; ++l) lanes[l] = *p;
  return load<V>(lanes);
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

// {a, b}[I], {a, b}[J], {a, b}[K], {a, b}[M]: lanes 0-3 of a, then 4-7 of b.
template <int I, int J, int K, int M>
QMX_ALWAYS_INLINE V4 shuffle(V4 a, V4 b) noexcept {
  static_assert(I >= 0 && I < 8 && J >= 0 && J < 8 && K >= 0 && K < 8 && M >= 0 && M < 8, "lanes of two blocks of four");
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I, J, K, M);
#else
  using Lanes = int64_t __attribute__((vector_size(32)));
  return __builtin_shuffle(a, b, Lanes{I, J, K, M});
#endif
}

// y[j] + a x[j] and y[j] - a x[j] into y over n entries, as many at a time as V has lanes; each
// entry sees the plain loop's operations, so every build gives the same bits.
template <class V>
QMX_ALWAYS_INLINE void add_scaled(double* y, const double* x, double a, int64_t n) noexcept {
  constexpr int64_t kL = kLanes<V>;
  const V av = splat<V>(a);
  int64_t j = 0;
  for (; j + kL <= n; j += kL) store<V>(y + j, load<V>(y + j) + av * load<V>(x + j));
  for (; j < n; ++j) y[j] += a * x[j];
}
template <class V>
QMX_ALWAYS_INLINE void subtract_scaled(double* y, const double* x, double a, int64_t n) noexcept {
  constexpr int64_t kL = kLanes<V>;
  const V av = splat<V>(a);
  int64_t j = 0;
  for (; j + kL <= n; j += kL) store<V>(y + j, load<V>(y + j) - av * load<V>(x + j));
  for (; j < n; ++j) y[j] -= a * x[j];
}

// A square block of doubles turned on its side: the kLanes<V> rows r[0], r[1], ... (kLanes<V>
// values each) come back as kLanes<V> columns, c[q] holding every row's value q. Values move
// unchanged.
template <class V>
QMX_ALWAYS_INLINE void transposed(const V (&r)[kLanes<V>], V (&c)[kLanes<V>]) noexcept {
  if constexpr (kLanes<V> == 2) {
    c[0] = shuffle<0, 2>(r[0], r[1]);
    c[1] = shuffle<1, 3>(r[0], r[1]);
  } else {
    const V ab_even = shuffle<0, 4, 2, 6>(r[0], r[1]);
    const V ab_odd = shuffle<1, 5, 3, 7>(r[0], r[1]);
    const V de_even = shuffle<0, 4, 2, 6>(r[2], r[3]);
    const V de_odd = shuffle<1, 5, 3, 7>(r[2], r[3]);
    c[0] = shuffle<0, 1, 4, 5>(ab_even, de_even);
    c[1] = shuffle<0, 1, 4, 5>(ab_odd, de_odd);
    c[2] = shuffle<2, 3, 6, 7>(ab_even, de_even);
    c[3] = shuffle<2, 3, 6, 7>(ab_odd, de_odd);
  }
}

// The rows p, p + stride, ... turned on their side.
template <class V>
QMX_ALWAYS_INLINE void load_transposed(const double* p, int64_t stride, V (&c)[kLanes<V>]) noexcept {
  if constexpr (kLanes<V> == 2) {
    transposed<V>({load<V>(p), load<V>(p + stride)}, c);
  } else {
    transposed<V>({load<V>(p), load<V>(p + stride), load<V>(p + 2 * stride), load<V>(p + 3 * stride)}, c);
  }
}

// The rows at row[0], row[1], ... turned on their side.
template <class V>
QMX_ALWAYS_INLINE void load_rows_transposed(const double* const (&row)[kLanes<V>], V (&c)[kLanes<V>]) noexcept {
  if constexpr (kLanes<V> == 2) {
    transposed<V>({load<V>(row[0]), load<V>(row[1])}, c);
  } else {
    transposed<V>({load<V>(row[0]), load<V>(row[1]), load<V>(row[2]), load<V>(row[3])}, c);
  }
}

// The value at p, p + stride, ... in the lanes, in order.
template <class V>
QMX_ALWAYS_INLINE V gather(const double* p, int64_t stride) noexcept {
  if constexpr (kLanes<V> == 2) {
    return V{p[0], p[stride]};
  } else {
    return V{p[0], p[stride], p[2 * stride], p[3 * stride]};
  }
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

}  // namespace qmx::simd

namespace qmx::testing {

// Test-only: whether the AVX-512 builds may run, so that a test can check the AVX2 builds beside
// them on a processor that has both. On in normal use.
inline bool& avx512_builds_enabled() noexcept {
  static bool enabled = true;
  return enabled;
}

}  // namespace qmx::testing

namespace qmx::simd {

// True when this processor (and its system) runs AVX-512 (AVX512F) code.
inline bool avx512_available() noexcept {
#if QMX_SIMD_X86
  return testing::avx512_builds_enabled() && __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// The widest build this processor runs; kernels ask once per call.
inline Isa native_isa() noexcept { return isa_available(Isa::kAvx2) ? Isa::kAvx2 : Isa::kBaseline; }

}  // namespace qmx::simd
