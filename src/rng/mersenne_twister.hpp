// MT19937 in the two dialects whose streams callers reproduce: R's default generator
// (set.seed, runif, rnorm with inversion, sample with rejection) and NumPy's legacy
// RandomState (init_by_array seeding, 53-bit doubles, polar normals with a cache); and the
// 64-bit MT19937-64 with its standard seeding and an unbiased bounded draw.
#pragma once

#include <cstdint>

namespace qmx::rng {

inline constexpr int kMtStateWords = 624;

// R's saved-seed body: words[0] is the position mti (0 to 624), words[1..624] the array.
struct MtRState {
  uint32_t words[kMtStateWords + 1];
};

struct NumpyMtState {
  uint32_t key[kMtStateWords];
  int32_t pos;
  int32_t has_gauss;
  double gauss;
};

inline constexpr int kMt64StateWords = 312;

// pos is the index of the next word to temper; kMt64StateWords means the block is spent.
struct Mt64State {
  uint64_t mt[kMt64StateWords];
  int32_t pos;
};

// An index below m (m >= 1) from 64-bit outputs of `next`, without modulo bias: outputs
// below (2^64 - m) mod m are rejected (and consumed), the first other x gives x mod m.
// With m a power of two nothing is ever rejected.
template <class Next>
uint64_t bounded_index(Next&& next, uint64_t m) {
  const uint64_t threshold = (0 - m) % m;
  for (;;) {
    const uint64_t x = next();
    if (x >= threshold) return x % m;
  }
}

}  // namespace qmx::rng

// ---- R-compatible ----
// set.seed(seed): fifty rounds of the 69069 LCG scramble, then 625 values fill the state.
void qmx_rng_mt_r_set_seed(qmx::rng::MtRState* state, int32_t seed) noexcept;
uint32_t qmx_rng_mt_r_next_uint32(qmx::rng::MtRState* state) noexcept;
// runif(): a word times 2^-32, kept strictly inside (0, 1).
double qmx_rng_mt_r_unif(qmx::rng::MtRState* state) noexcept;
// rnorm() with normal.kind "Inversion" (two draws per value).
double qmx_rng_mt_r_norm(qmx::rng::MtRState* state) noexcept;
// R_unif_index with sample.kind "Rejection": an integer-valued double in [0, dn).
double qmx_rng_mt_r_unif_index(qmx::rng::MtRState* state, double dn) noexcept;
// sample(n) - 1: a permutation of 0..n-1 written to out (n entries). If its scratch
// array cannot be allocated, out receives 0..n-1 in order and nothing is drawn.
void qmx_rng_mt_r_sample(qmx::rng::MtRState* state, int32_t n, int32_t* out) noexcept;

// ---- NumPy-compatible (legacy RandomState) ----
// RandomState([low32]) below 2^32, RandomState([low32, high32]) above.
void qmx_rng_numpy_mt_seed(qmx::rng::NumpyMtState* state, uint64_t seed) noexcept;
uint32_t qmx_rng_numpy_mt_next_uint32(qmx::rng::NumpyMtState* state) noexcept;
// random_sample(): 27 + 26 bits from two words, in [0, 1).
double qmx_rng_numpy_mt_double(qmx::rng::NumpyMtState* state) noexcept;
// standard_normal(): Marsaglia polar pairs, the second value cached for the next call.
double qmx_rng_numpy_mt_normal(qmx::rng::NumpyMtState* state) noexcept;

// ---- MT19937-64 ----
// state[0] = seed, state[i] = 6364136223846793005 (state[i-1] ^ (state[i-1] >> 62)) + i; the
// first draw regenerates the whole block (the stream of init_genrand64(seed)).
void qmx_rng_mt64_seed(qmx::rng::Mt64State* state, uint64_t seed) noexcept;
uint64_t qmx_rng_mt64_next_uint64(qmx::rng::Mt64State* state) noexcept;
// qmx::rng::bounded_index over this engine's outputs.
uint64_t qmx_rng_mt64_bounded(qmx::rng::Mt64State* state, uint64_t m) noexcept;
