// The draw routines through which every augmenter consumes the caller's PCG64 generator.
// Which routine a kernel calls, with which arguments and in which order, is what makes a
// seed reproduce its output: each routine consumes the generator exactly as the NumPy
// call named beside it does (where it has one). None checks the generator pointer except
// the choice; the kernels test it before their first draw.
#pragma once

#include <cmath>
#include <cstdint>

#include "rng/pcg64.hpp"

// A bounded-integer draw with its own buffered 32-bit half, separate from the generator's:
// it lives on the stack of one kernel apply and is reset at its start.
struct qmx_aug_randint_state {
  qmx_rng_pcg64* rng;
  uint64_t word;     // the last 64-bit output drawn for 32-bit values
  int32_t has_high;  // set while the high half of `word` is still unused
};

// u in [0, 1) from one 64-bit output (Generator.random()).
inline double qmx_aug_rng_next_double(qmx_rng_pcg64* g) noexcept { return qmx_pcg64_engine_next_double(g); }
inline uint64_t qmx_aug_rng_uint64(qmx_rng_pcg64* g) noexcept { return qmx_pcg64_engine_next_uint64(g); }

// (high - low) * u + low with one double (Generator.uniform); low above high is not tested.
inline double qmx_aug_rng_uniform(qmx_rng_pcg64* g, double low, double high) noexcept {
  return (high - low) * qmx_pcg64_engine_next_double(g) + low;
}
// The same draw, under the name the signal-shaping kernels use.
inline double qmx_aug_uniform(qmx_rng_pcg64* g, double low, double high) noexcept {
  return qmx_aug_rng_uniform(g, low, high);
}
// out[i] = u_i * (high - low) + low in order (Generator.uniform(low, high, size=count)).
void qmx_aug_rng_uniform_fill(qmx_rng_pcg64* g, double* out, uint64_t count, double low, double high) noexcept;

// Generator.standard_normal() and Generator.normal(loc, scale, size=count).
double qmx_aug_rng_standard_normal(qmx_rng_pcg64* g) noexcept;
void qmx_aug_rng_normal_fill(qmx_rng_pcg64* g, double* out, uint64_t count, double loc, double scale) noexcept;

// Lemire draws over the generator's own buffered 32-bit halves. [0, n): Generator.integers(0, n)
// for 2 <= n <= 2^32, 0 without drawing for n <= 1. [0, m]: Generator.integers(0, m,
// endpoint=True) for m < 2^32, 0 without drawing for m = 0. Larger ranges are outside their domain.
uint64_t qmx_aug_rng_integers(qmx_rng_pcg64* g, uint64_t n) noexcept;
uint64_t qmx_aug_rng_bounded(qmx_rng_pcg64* g, uint64_t m) noexcept;

// A Beta(a, b) variate in [0, 1]: Johnk's method when both shapes are at most 1 (the values
// of Generator.beta), Cheng's BB otherwise. 0.5 without drawing for a non-positive shape and
// for shapes where BB's constants are not finite.
double qmx_aug_rng_beta(qmx_rng_pcg64* g, double a, double b) noexcept;

// Fisher-Yates over 0 .. n-1 with Lemire draws (not Generator.permutation).
void qmx_aug_rng_permutation(qmx_rng_pcg64* g, int64_t* out, int64_t n) noexcept;

// k distinct indices of 0 .. N-1 in random order, as Generator.choice(N, size=k,
// replace=False) for N <= 2^32. 0 on success; -1 for a null generator or out, negative sizes,
// k > N, or a failed scratch allocation (nothing drawn or written then).
int qmx_aug_rng_choice_no_replace(qmx_rng_pcg64* g, int64_t N, int64_t k, int64_t* out) noexcept;

void qmx_aug_randint_state_reset(qmx_aug_randint_state* s, qmx_rng_pcg64* g) noexcept;
// An integer in [lo, hi) (range hi - lo modulo 2^64): lo without drawing for range 0; a
// 64-bit Lemire draw above 2^32 - 1; else a 32-bit Lemire draw over the state's halves,
// low half of a fresh output first (a range of 1 still spends one half).
uint64_t qmx_aug_randint(qmx_aug_randint_state* s, uint64_t lo, uint64_t hi) noexcept;

namespace qmx::aug {

// A uniform draw scales u by high - low: a range that is not finite (finite bounds whose
// difference overflows, or a bound that is NaN or infinite) makes every draw infinite or
// NaN. Creates refuse such a range, as NumPy's Generator.uniform does.
inline bool draw_range_ok(double low, double high) noexcept { return std::isfinite(high - low); }

// The smallest value of the form 2^b - 1 that is >= v.
constexpr uint64_t all_ones_mask(uint64_t v) noexcept {
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  v |= v >> 32;
  return v;
}

}  // namespace qmx::aug

// The next 32-bit value of a randint state: the pending high half, else the low half of a
// fresh output. Shared by the bounded draw and the mixup shuffle.
inline uint32_t qmx_aug_randint_next_half(qmx_aug_randint_state* s) noexcept {
  if (s->has_high != 0) {
    s->has_high = 0;
    return static_cast<uint32_t>(s->word >> 32);
  }
  s->word = qmx_pcg64_engine_next_uint64(s->rng);
  s->has_high = 1;
  return static_cast<uint32_t>(s->word);
}
