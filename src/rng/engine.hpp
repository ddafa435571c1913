// One seeded engine that holds one of four generators, chosen by a kind code, for
// consumers that must reproduce another environment's stream:
//   0 SplitMix64, 1 PCG64 (NumPy seeding), 2 MT19937 as R uses it, 3 MT19937 as NumPy's
//   legacy RandomState uses it.
#pragma once

#include <cstdint>

#include "rng/mersenne_twister.hpp"
#include "rng/pcg64.hpp"

namespace qmx::rng {

inline constexpr uint32_t kRngSplitMix64 = 0;
inline constexpr uint32_t kRngPcg64 = 1;
inline constexpr uint32_t kRngMtR = 2;
inline constexpr uint32_t kRngMtNumpy = 3;

}  // namespace qmx::rng

// Only the member that belongs to `kind` is meaningful.
struct qmx_rng_engine {
  uint32_t kind;
  uint64_t splitmix_state;
  qmx_pcg64_engine pcg;
  qmx::rng::MtRState mt_r;
  qmx::rng::NumpyMtState mt_numpy;
};

// Stores kind and seeds that kind's generator (kind 2 takes the low 32 bits as a signed
// R seed). An unknown kind is stored and nothing is seeded; its draws then return 0.
// The other kinds' states are left as they were.
void qmx_rng_seed(qmx_rng_engine* engine, uint32_t kind, uint64_t seed) noexcept;
// A 64-bit word; the Mersenne Twisters give two 32-bit draws, the first one high.
uint64_t qmx_rng_next_u64(qmx_rng_engine* engine) noexcept;
// SplitMix64 and PCG64: 53 bits in [0, 1); kind 2: R's runif; kind 3: NumPy's random_sample.
double qmx_rng_next_double(qmx_rng_engine* engine) noexcept;
// SplitMix64 and PCG64: Marsaglia polar without a cache; kind 2: R's inversion normal;
// kind 3: NumPy's legacy polar normal with its cache.
double qmx_rng_next_normal(qmx_rng_engine* engine) noexcept;
