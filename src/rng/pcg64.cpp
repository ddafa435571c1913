#include "rng/pcg64.hpp"

#include <bit>
#include <cmath>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "rng/ziggurat_tables.hpp"
#include "virazo/rng.h"

namespace qmx::rng {

namespace {

// SeedSequence constants (pool of four 32-bit words).
constexpr uint32_t kInitA = 0x43b0d7e5u;
constexpr uint32_t kMultA = 0x931e8875u;
constexpr uint32_t kInitB = 0x8b51f9ddu;
constexpr uint32_t kMultB = 0x58f38dedu;
constexpr uint32_t kMixMultL = 0xca01f9ddu;
constexpr uint32_t kMixMultR = 0x4973f715u;
constexpr int kPoolSize = 4;

uint32_t hashmix(uint32_t value, uint32_t& hash_const) noexcept {
  value ^= hash_const;
  hash_const *= kMultA;
  value *= hash_const;
  value ^= value >> 16;
  return value;
}

uint32_t mix(uint32_t x, uint32_t y) noexcept {
  uint32_t result = kMixMultL * x - kMixMultR * y;
  result ^= result >> 16;
  return result;
}

}  // namespace

void seed_sequence_words(uint64_t seed, uint64_t out[4]) noexcept {
  // The entropy is the seed's little-endian 32-bit words (one word below 2^32, two above).
  // The pool hashes missing words as zeros, so the short form needs no special case.
  uint32_t entropy[kPoolSize] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), 0, 0};

  uint32_t pool[kPoolSize];
  uint32_t hash_const = kInitA;
  for (int i = 0; i < kPoolSize; ++i) pool[i] = hashmix(entropy[i], hash_const);
  for (int src = 0; src < kPoolSize; ++src) {
    for (int dst = 0; dst < kPoolSize; ++dst) {
      if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src], hash_const));
    }
  }

  uint32_t words[2 * kPoolSize];
  uint32_t gen_const = kInitB;
  for (int k = 0; k < 2 * kPoolSize; ++k) {
    uint32_t w = pool[k % kPoolSize] ^ gen_const;
    gen_const *= kMultB;
    w *= gen_const;
    w ^= w >> 16;
    words[k] = w;
  }
  for (int j = 0; j < kPoolSize; ++j) {
    out[j] = static_cast<uint64_t>(words[2 * j]) | (static_cast<uint64_t>(words[2 * j + 1]) << 32);
  }
}

}  // namespace qmx::rng

// State and stream come from the four SeedSequence words, high halves first.
void qmx_pcg64_engine_seed(qmx_pcg64_engine* engine, uint64_t seed) noexcept {
  uint64_t v[4];
  qmx::rng::seed_sequence_words(seed, v);
  const qmx_uint128_t initstate = (static_cast<qmx_uint128_t>(v[0]) << 64) | v[1];
  const qmx_uint128_t initseq = (static_cast<qmx_uint128_t>(v[2]) << 64) | v[3];
  // pcg_setseq_128_srandom_r
  engine->inc = (initseq << 1) | 1u;
  engine->state = 0;
  engine->state = engine->state * qmx::rng::kPcg64Multiplier + engine->inc;
  engine->state += initstate;
  engine->state = engine->state * qmx::rng::kPcg64Multiplier + engine->inc;
  engine->has_uint32 = 0;
  engine->uinteger = 0;
}

// Jump-ahead of an LCG in O(log d) (Brown, "Random number generation with arbitrary strides").
void qmx_pcg64_engine_advance(qmx_pcg64_engine* engine, uint64_t delta_high, uint64_t delta_low) noexcept {
  qmx_uint128_t delta = (static_cast<qmx_uint128_t>(delta_high) << 64) | delta_low;
  qmx_uint128_t acc_mult = 1;
  qmx_uint128_t acc_plus = 0;
  qmx_uint128_t cur_mult = qmx::rng::kPcg64Multiplier;
  qmx_uint128_t cur_plus = engine->inc;
  while (delta > 0) {
    if ((delta & 1u) != 0) {
      acc_mult *= cur_mult;
      acc_plus = acc_plus * cur_mult + cur_plus;
    }
    cur_plus = (cur_mult + 1) * cur_plus;
    cur_mult *= cur_mult;
    delta >>= 1;
  }
  engine->state = acc_mult * engine->state + acc_plus;
  engine->has_uint32 = 0;
  engine->uinteger = 0;
}

namespace {

// One ziggurat attempt on the word r (8 bits of layer, 1 sign bit, 52 bits of magnitude):
// *x is the candidate, and true means it lies in its layer's core and is final (about 99% of
// words). The magnitude is below 2^52, so the signed conversion is exact; the sign bit is
// moved into the double's sign rather than branched on, as it is a coin toss.
inline bool ziggurat_core(uint64_t r, double* x) noexcept {
  const unsigned idx = static_cast<unsigned>(r & 0xffu);
  const uint64_t rabs = (r << 3) >> 12;  // bits 9 to 60
  const double v = static_cast<double>(static_cast<int64_t>(rabs)) * qmx::rng::wi_double[idx];
  *x = std::bit_cast<double>(std::bit_cast<uint64_t>(v) ^ ((r & 0x100u) << 55));
  return rabs < qmx::rng::ki_double[idx];
}

// The rest of an attempt whose word r missed its core, with candidate x: the tail beyond the
// base layer or the wedge test, both of which draw further words. False when the wedge
// rejects and a fresh word is needed.
bool ziggurat_edge(qmx_pcg64_engine* engine, uint64_t r, double x, double* out) noexcept {
  using qmx::rng::fi_double;
  const unsigned idx = static_cast<unsigned>(r & 0xffu);
  if (idx == 0) {
    // Tail by Marsaglia's exponential method; 1 - u keeps log away from 0.
    const uint64_t rabs = (r >> 9) & 0x000fffffffffffffull;
    for (;;) {
      const double xx = -qmx::rng::kZigguratNorInvR * std::log1p(-qmx_pcg64_engine_next_double(engine));
      const double yy = -std::log1p(-qmx_pcg64_engine_next_double(engine));
      if (yy + yy > xx * xx) {
        *out = ((rabs >> 8) & 1u) != 0 ? -(qmx::rng::kZigguratNorR + xx) : qmx::rng::kZigguratNorR + xx;
        return true;
      }
    }
  }
  const double u = qmx_pcg64_engine_next_double(engine);
  if ((fi_double[idx - 1] - fi_double[idx]) * u + fi_double[idx] < std::exp(-0.5 * x * x)) {
    *out = x;
    return true;
  }
  return false;
}

}  // namespace

double qmx_pcg64_engine_standard_normal(qmx_pcg64_engine* engine) noexcept {
  for (;;) {
    const uint64_t r = qmx_pcg64_engine_next_uint64(engine);
    double x = 0.0;
    if (ziggurat_core(r, &x)) return x;
    double v = 0.0;
    if (ziggurat_edge(engine, r, x, &v)) return v;
  }
}

// The same draws as repeated single normals. Words that land in their layer's core (about 99%)
// are taken in a loop without calls, the state held as two words so that it stays in
// registers; the rest finish through the engine.
void qmx_pcg64_engine_standard_normal_fill(qmx_pcg64_engine* engine, double* out, uint64_t count) noexcept {
  const qmx_uint128_t inc = engine->inc;
  double* const end = out + count;
  while (out != end) {
    auto hi = static_cast<uint64_t>(engine->state >> 64);
    auto lo = static_cast<uint64_t>(engine->state);
    uint64_t r = 0;
    double x = 0.0;
    bool missed = false;
    while (out != end) {
      const qmx_uint128_t state = ((static_cast<qmx_uint128_t>(hi) << 64) | lo) * qmx::rng::kPcg64Multiplier + inc;
      hi = static_cast<uint64_t>(state >> 64);
      lo = static_cast<uint64_t>(state);
      r = qmx::rng::pcg64_output(state);
      if (!ziggurat_core(r, &x)) {
        missed = true;
        break;
      }
      *out++ = x;
    }
    engine->state = (static_cast<qmx_uint128_t>(hi) << 64) | lo;
    if (!missed) return;
    // After a wedge rejection the value is a fresh attempt, as in the single draw.
    double v = 0.0;
    *out++ = ziggurat_edge(engine, r, x, &v) ? v : qmx_pcg64_engine_standard_normal(engine);
  }
}

// ---- exported handle ----

extern "C" QMX_API qmx_status_t qmx_rng_pcg64_create(uint64_t seed, qmx_rng_pcg64** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return qmx::core::guarded("qmx_rng_pcg64_create", [&] {
    auto* engine = static_cast<qmx_pcg64_engine*>(qmx::core::xcalloc(1, sizeof(qmx_pcg64_engine)));
    if (engine == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    qmx_pcg64_engine_seed(engine, seed);
    *out = engine;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API void qmx_rng_pcg64_destroy(qmx_rng_pcg64* rng) { std::free(rng); }

extern "C" QMX_API qmx_status_t qmx_rng_pcg64_set_seed(qmx_rng_pcg64* rng, uint64_t seed) {
  if (rng == nullptr) return QMX_STATUS_NULL_POINTER;
  qmx_pcg64_engine_seed(rng, seed);
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_rng_pcg64_uint64(qmx_rng_pcg64* rng, uint64_t* out) {
  if (rng == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = qmx_pcg64_engine_next_uint64(rng);
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_rng_pcg64_uint64_fill(qmx_rng_pcg64* rng, uint64_t* out, uint64_t count) {
  if (rng == nullptr || (count > 0 && out == nullptr)) return QMX_STATUS_NULL_POINTER;
  for (uint64_t i = 0; i < count; ++i) out[i] = qmx_pcg64_engine_next_uint64(rng);
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_rng_pcg64_standard_normal_fill(qmx_rng_pcg64* rng, double* out, uint64_t count) {
  if (rng == nullptr || (count > 0 && out == nullptr)) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded(nullptr, "qmx_rng_pcg64_standard_normal_fill", qmx::core::Policy::kAllInternal, [&] {
    qmx_pcg64_engine_standard_normal_fill(rng, out, count);
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_rng_pcg64_advance(qmx_rng_pcg64* rng, uint64_t delta) {
  if (rng == nullptr) return QMX_STATUS_NULL_POINTER;
  qmx_pcg64_engine_advance(rng, 0, delta);
  return QMX_STATUS_OK;
}
