// PCG64 (128-bit LCG with the XSL-RR output) seeded from an integer the way NumPy's
// SeedSequence seeds its PCG64 bit generator, so streams can be reproduced there.
#pragma once

#include <cstdint>

#include "virazo/common.h"

__extension__ typedef unsigned __int128 qmx_uint128_t;

// The object behind the exported handle `qmx_rng_pcg64`.
struct qmx_pcg64_engine {
  qmx_uint128_t state;
  qmx_uint128_t inc;  // always odd
  int32_t has_uint32;
  uint32_t uinteger;  // upper half of the last word drawn for 32-bit output
};

namespace qmx::rng {

inline constexpr qmx_uint128_t kPcg64Multiplier =
    (static_cast<qmx_uint128_t>(0x2360ed051fc65da4ull) << 64) | 0x4385df649fccf645ull;

// NumPy's SeedSequence(seed).generate_state(4, uint64) for a 64-bit integer seed.
void seed_sequence_words(uint64_t seed, uint64_t out[4]) noexcept;

}  // namespace qmx::rng

// Internal engine operations; the engine is always valid, so none returns a status.
void qmx_pcg64_engine_seed(qmx_pcg64_engine* engine, uint64_t seed) noexcept;

namespace qmx::rng {

// The XSL-RR output of a state.
inline uint64_t pcg64_output(qmx_uint128_t state) noexcept {
  const auto hi = static_cast<uint64_t>(state >> 64);
  const auto lo = static_cast<uint64_t>(state);
  const unsigned rot = static_cast<unsigned>(hi >> 58);
  const uint64_t x = hi ^ lo;
  return (x >> rot) | (x << ((64u - rot) & 63u));
}

}  // namespace qmx::rng

// One LCG step, then the XSL-RR output of the new state. Leaves the 32-bit buffer alone.
inline uint64_t qmx_pcg64_engine_next_uint64(qmx_pcg64_engine* engine) noexcept {
  engine->state = engine->state * qmx::rng::kPcg64Multiplier + engine->inc;
  return qmx::rng::pcg64_output(engine->state);
}

// Lower half of a fresh word first, then its buffered upper half.
inline uint32_t qmx_pcg64_engine_next_uint32(qmx_pcg64_engine* engine) noexcept {
  if (engine->has_uint32 != 0) {
    engine->has_uint32 = 0;
    return engine->uinteger;
  }
  const uint64_t word = qmx_pcg64_engine_next_uint64(engine);
  engine->has_uint32 = 1;
  engine->uinteger = static_cast<uint32_t>(word >> 32);
  return static_cast<uint32_t>(word);
}

// 53 random bits in [0, 1).
inline double qmx_pcg64_engine_next_double(qmx_pcg64_engine* engine) noexcept {
  return static_cast<double>(qmx_pcg64_engine_next_uint64(engine) >> 11) * 0x1.0p-53;
}

void qmx_pcg64_engine_advance(qmx_pcg64_engine* engine, uint64_t delta_high, uint64_t delta_low) noexcept;
// One ziggurat standard normal (NumPy Generator.standard_normal).
double qmx_pcg64_engine_standard_normal(qmx_pcg64_engine* engine) noexcept;
void qmx_pcg64_engine_standard_normal_fill(qmx_pcg64_engine* engine, double* out, uint64_t count) noexcept;
