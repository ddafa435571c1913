/*
 * Dispatches seeding, 64-bit words, uniform doubles and normals to the generator that engine->kind
 * selects. Seeding stores that kind, so it has to come before the first draw. Words, doubles and
 * normals all advance the same selected state, so the order and mix of calls decide each later
 * value. SplitMix64 and PCG64 share the rejection loop here for normals, while the two Mersenne
 * Twister kinds bring their own.
 */
#include "rng/engine.hpp"

#include <cmath>

#include "rng/splitmix64.hpp"

namespace {

// Writes the advanced state back after the draw; without that each call would return the same
// word.
uint64_t splitmix_next(qmx_rng_engine* engine) noexcept {
  qmx::rng::SplitMix64 sm(engine->splitmix_state);
  const uint64_t word = sm.next();
  engine->splitmix_state = sm.state;
  return word;
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53.
double splitmix_next_double(qmx_rng_engine* engine) noexcept {
  return static_cast<double>(splitmix_next(engine) >> 11) * 0x1.0p-53;
}

// Marsaglia polar; the companion value u * f is discarded, so each normal costs two or
// more doubles.
template <class NextDouble>
double polar_normal(NextDouble next_double) noexcept {
  double u;
  double v;
  double s;
  // Points on or outside the unit circle are redrawn, and so is s = 0, where log(s) / s is not
  // finite.
  do {
    u = 2.0 * next_double() - 1.0;
    v = 2.0 * next_double() - 1.0;
    s = u * u + v * v;
  } while (!(s < 1.0) || s == 0.0);
  return v * std::sqrt(-2.0 * std::log(s) / s);
}

}  // namespace

void qmx_rng_seed(qmx_rng_engine* engine, uint32_t kind, uint64_t seed) noexcept {
  engine->kind = kind;
  switch (kind) {
    case qmx::rng::kRngSplitMix64:
      engine->splitmix_state = seed;
      break;
    case qmx::rng::kRngPcg64:
      qmx_pcg64_engine_seed(&engine->pcg, seed);
      break;
    case qmx::rng::kRngMtR:
      // The inner cast drops the high half: seeds 5 and 2^32 + 5 start the same stream.
      qmx_rng_mt_r_set_seed(&engine->mt_r, static_cast<int32_t>(static_cast<uint32_t>(seed)));
      break;
    case qmx::rng::kRngMtNumpy:
      qmx_rng_numpy_mt_seed(&engine->mt_numpy, seed);
      break;
    default:
      break;
  }
}

uint64_t qmx_rng_next_u64(qmx_rng_engine* engine) noexcept {
  switch (engine->kind) {
    case qmx::rng::kRngSplitMix64:
      return splitmix_next(engine);
    case qmx::rng::kRngPcg64:
      return qmx_pcg64_engine_next_uint64(&engine->pcg);
    case qmx::rng::kRngMtR: {
      // Drawn in its own statement because the operands of | have no fixed evaluation order; two
      // calls in one expression could swap the halves.
      const uint64_t hi = qmx_rng_mt_r_next_uint32(&engine->mt_r);
      return (hi << 32) | qmx_rng_mt_r_next_uint32(&engine->mt_r);
    }
    case qmx::rng::kRngMtNumpy: {
      const uint64_t hi = qmx_rng_numpy_mt_next_uint32(&engine->mt_numpy);
      return (hi << 32) | qmx_rng_numpy_mt_next_uint32(&engine->mt_numpy);
    }
    default:
      return 0;
  }
}

double qmx_rng_next_double(qmx_rng_engine* engine) noexcept {
  switch (engine->kind) {
    case qmx::rng::kRngSplitMix64:
      return splitmix_next_double(engine);
    case qmx::rng::kRngPcg64:
      return qmx_pcg64_engine_next_double(&engine->pcg);
    case qmx::rng::kRngMtR:
      return qmx_rng_mt_r_unif(&engine->mt_r);
    case qmx::rng::kRngMtNumpy:
      return qmx_rng_numpy_mt_double(&engine->mt_numpy);
    default:
      return 0.0;
  }
}

double qmx_rng_next_normal(qmx_rng_engine* engine) noexcept {
  switch (engine->kind) {
    case qmx::rng::kRngSplitMix64:
      return polar_normal([engine] { return splitmix_next_double(engine); });
    case qmx::rng::kRngPcg64:
      // This is not the ziggurat of the PCG64 engine, so the same seed gives other normals there.
      return polar_normal([engine] { return qmx_pcg64_engine_next_double(&engine->pcg); });
    case qmx::rng::kRngMtR:
      return qmx_rng_mt_r_norm(&engine->mt_r);
    case qmx::rng::kRngMtNumpy:
      return qmx_rng_numpy_mt_normal(&engine->mt_numpy);
    default:
      return 0.0;
  }
}
