/*
 * Implements three Mersenne Twister streams, each a block of state words that is regenerated in
 * one pass once its position reaches the end and is then tempered word by word. Seeding leaves the
 * position at the end and must precede any draw. The R and NumPy parts share the 32-bit twist and
 * tempering but differ in seeding, doubles and normals; the 64-bit part has its own twist.
 * Higher-level draws go through the word functions, so the number of words they consume is part of
 * the stream.
 */
#include "rng/mersenne_twister.hpp"

#include <cmath>
#include <cstdlib>

#include "core/alloc.hpp"
#include "rng/normal_quantile.hpp"

namespace {

using qmx::rng::kMtStateWords;
constexpr int kMtShift = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7fffffffu;

// Regenerates all 624 words by the MT19937 twist.
void mt_twist(uint32_t* mt) noexcept {
  int k = 0;
  // Updates in place, split so that no index needs a modulo. For k below 227 the word 397 ahead is
  // still an old one.
  for (; k < kMtStateWords - kMtShift; ++k) {
    const uint32_t y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
    mt[k] = mt[k + kMtShift] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
  }
  for (; k < kMtStateWords - 1; ++k) {
    const uint32_t y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
    // The offset is -227 here, so this reads a word already renewed in the same pass; the
    // recurrence needs the new value.
    mt[k] = mt[k + (kMtShift - kMtStateWords)] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
  }
  // The last word wraps around and takes its low bits from the already renewed mt[0].
  const uint32_t y = (mt[kMtStateWords - 1] & kUpperMask) | (mt[0] & kLowerMask);
  mt[kMtStateWords - 1] = mt[kMtShift - 1] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
}

// Works on a copy: the array keeps the untempered word, which the next twist needs.
uint32_t mt_temper(uint32_t y) noexcept {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

constexpr double k2Pow32Inv = 0x1.0p-32;

}  // namespace

// ---- R-compatible ----

void qmx_rng_mt_r_set_seed(qmx::rng::MtRState* state, int32_t seed) noexcept {
  auto s = static_cast<uint32_t>(seed);
  for (int j = 0; j < 50; ++j) s = 69069u * s + 1u;
  // The fill starts at words[0] although that slot then becomes the position; starting at words[1]
  // would shift the whole array by one LCG step.
  for (int j = 0; j < kMtStateWords + 1; ++j) {
    s = 69069u * s + 1u;
    state->words[j] = s;
  }
  // mti = 624: the first draw regenerates the array.
  state->words[0] = kMtStateWords;
}

uint32_t qmx_rng_mt_r_next_uint32(qmx::rng::MtRState* state) noexcept {
  uint32_t* mt = state->words + 1;
  uint32_t mti = state->words[0];
  if (mti >= static_cast<uint32_t>(kMtStateWords)) {
    mt_twist(mt);
    mti = 0;
  }
  const uint32_t y = mt[mti++];
  state->words[0] = mti;
  return mt_temper(y);
}

double qmx_rng_mt_r_unif(qmx::rng::MtRState* state) noexcept {
  const double x = static_cast<double>(qmx_rng_mt_r_next_uint32(state)) * k2Pow32Inv;
  // Word 0 becomes half a step of 2^-32. In the normal draw, a = 0 with u = 0 would otherwise give
  // minus infinity.
  if (x <= 0.0) return 0x1.0p-33;
  if (1.0 - x <= 0.0) return 1.0 - 0x1.0p-33;
  return x;
}

double qmx_rng_mt_r_norm(qmx::rng::MtRState* state) noexcept {
  // A single uniform carries only 32 bits; the integer part of 2^27 u plus a second
  // uniform gives the quantile argument enough resolution in the tails.
  constexpr double kBig = 134217728.0;  // 2^27
  const double x = static_cast<double>(qmx_rng_mt_r_next_uint32(state)) * k2Pow32Inv;
  double a;
  if (x <= 0.0) {
    a = 0.0;
  } else if (1.0 - x <= 0.0) {
    a = kBig - 1.0;
  } else {
    // a counts steps of 2^-27 and u then picks a point within the step. Word 2^31 gives x = 0.5
    // and a = 67108864, so the argument lies between 0.5 and 0.5 + 2^-27.
    a = std::trunc(x * kBig);
  }
  const double u = qmx_rng_mt_r_unif(state);
  return qmx_qnorm5_std((a + u) / kBig);
}

double qmx_rng_mt_r_unif_index(qmx::rng::MtRState* state, double dn) noexcept {
  if (!(dn > 0.0)) return 0.0;  // also NaN
  double bits_real = std::ceil(std::log2(dn));
  // A dn of 0.5 or less ends here and consumes no word.
  if (bits_real < 0.0) return 0.0;
  // Beyond 64 bits the mask keeps every bit drawn; the cap keeps the shift defined.
  if (bits_real > 64.0) bits_real = 64.0;
  const int bits = static_cast<int>(bits_real);
  // For dn = 10, log2 is about 3.32, so bits = 4 and the mask is 15; candidates 10 to 15 are
  // redrawn.
  const uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1u;
  // Rejection from the integers below the next power of two, 16 bits per draw.
  double dv;
  do {
    uint64_t v = 0;
    // With <=, 0 bits still cost one word and 16 bits cost two. A plain < would consume fewer and
    // shift the stream.
    for (int n = 0; n <= bits; n += 16) {
      const uint64_t c = qmx_rng_mt_r_next_uint32(state) >> 16;
      v = v * 65536u + c;
    }
    dv = static_cast<double>(v & mask);
  } while (!(dv < dn));
  return dv;
}

void qmx_rng_mt_r_sample(qmx::rng::MtRState* state, int32_t n, int32_t* out) noexcept {
  if (n < 1) return;
  int32_t* x = qmx::core::xmalloc_array<int32_t>(n);
  if (x == nullptr) {
    for (int32_t i = 0; i < n; ++i) out[i] = i;
    return;
  }
  for (int32_t i = 0; i < n; ++i) x[i] = i;
  int32_t k = 0;
  // The last live entry fills the hole at j, so the first m - 1 entries hold the values not yet
  // used. With n = 3 and draws 0, 0, 0 the output is 0, 2, 1. The final round has one choice but
  // still consumes a word.
  for (int32_t m = n; m >= 1; --m) {
    const auto j = static_cast<int32_t>(qmx_rng_mt_r_unif_index(state, static_cast<double>(m)));
    out[k++] = x[j];
    x[j] = x[m - 1];
  }
  std::free(x);
}

// ---- NumPy-compatible ----

void qmx_rng_numpy_mt_seed(qmx::rng::NumpyMtState* state, uint64_t seed) noexcept {
  const uint32_t key[2] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
  // The length matters even when the high word is zero: a second key word would also add j = 1 on
  // alternate rounds and give another stream.
  const int key_length = seed < (1ull << 32) ? 1 : 2;
  uint32_t* mt = state->key;

  // init_genrand(19650218)
  mt[0] = 19650218u;
  for (int i = 1; i < kMtStateWords; ++i) {
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  // init_by_array
  int i = 1;
  int j = 0;
  for (int k = kMtStateWords; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= kMtStateWords) {
      // The next round reads mt[0] as the predecessor of word 1, so it must hold the word just
      // written.
      mt[0] = mt[kMtStateWords - 1];
      i = 1;
    }
    if (j >= key_length) j = 0;
  }
  // i is not reset: the 624 rounds above leave it at 2, and these 623 rounds cover words 2 to 623
  // and then 1.
  for (int k = kMtStateWords - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= kMtStateWords) {
      mt[0] = mt[kMtStateWords - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000u;  // a non-zero initial array
  state->pos = kMtStateWords;
  // Drops a normal cached under the previous seed, which would otherwise be the first one
  // returned.
  state->has_gauss = 0;
  state->gauss = 0.0;
}

uint32_t qmx_rng_numpy_mt_next_uint32(qmx::rng::NumpyMtState* state) noexcept {
  // A negative position also counts as spent, so the index stays within the array.
  if (state->pos < 0 || state->pos >= kMtStateWords) {
    mt_twist(state->key);
    state->pos = 0;
  }
  return mt_temper(state->key[state->pos++]);
}

double qmx_rng_numpy_mt_double(qmx::rng::NumpyMtState* state) noexcept {
  const uint32_t a = qmx_rng_numpy_mt_next_uint32(state) >> 5;
  const uint32_t b = qmx_rng_numpy_mt_next_uint32(state) >> 6;
  // This is (a * 2^26 + b) / 2^53; the numerator stays below 2^53, so no step rounds.
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
}

double qmx_rng_numpy_mt_normal(qmx::rng::NumpyMtState* state) noexcept {
  if (state->has_gauss != 0) {
    const double cached = state->gauss;
    state->has_gauss = 0;
    state->gauss = 0.0;
    return cached;
  }
  double x1;
  double x2;
  double r2;
  do {
    x1 = 2.0 * qmx_rng_numpy_mt_double(state) - 1.0;
    x2 = 2.0 * qmx_rng_numpy_mt_double(state) - 1.0;
    r2 = x1 * x1 + x2 * x2;
  } while (r2 >= 1.0 || r2 == 0.0);
  const double f = std::sqrt(-2.0 * std::log(r2) / r2);
  // The x1 value is kept and the x2 value returned first; exchanging them would swap neighbours in
  // the stream.
  state->gauss = f * x1;
  state->has_gauss = 1;
  return f * x2;
}

// ---- MT19937-64 ----

namespace {

using qmx::rng::kMt64StateWords;
constexpr int kMt64Shift = 156;
constexpr uint64_t kMt64MatrixA = 0xB5026F5AA96619E9ull;
constexpr uint64_t kMt64UpperMask = 0xFFFFFFFF80000000ull;
constexpr uint64_t kMt64LowerMask = 0x7FFFFFFFull;

// Joins the top 33 bits of one word to the low 31 bits of the next.
uint64_t mt64_mix(uint64_t upper, uint64_t lower, uint64_t shifted) noexcept {
  const uint64_t y = (upper & kMt64UpperMask) | (lower & kMt64LowerMask);
  return shifted ^ (y >> 1) ^ ((y & 1u) != 0 ? kMt64MatrixA : 0u);
}

// Same three-part pass as the 32-bit twist, with both offsets 156: old words ahead first, then
// renewed words behind.
void mt64_twist(uint64_t* mt) noexcept {
  int k = 0;
  for (; k < kMt64StateWords - kMt64Shift; ++k) mt[k] = mt64_mix(mt[k], mt[k + 1], mt[k + kMt64Shift]);
  for (; k < kMt64StateWords - 1; ++k) mt[k] = mt64_mix(mt[k], mt[k + 1], mt[k + (kMt64Shift - kMt64StateWords)]);
  mt[kMt64StateWords - 1] = mt64_mix(mt[kMt64StateWords - 1], mt[0], mt[kMt64Shift - 1]);
}

}  // namespace

void qmx_rng_mt64_seed(qmx::rng::Mt64State* state, uint64_t seed) noexcept {
  uint64_t* mt = state->mt;
  mt[0] = seed;
  for (int i = 1; i < kMt64StateWords; ++i) {
    mt[i] = 6364136223846793005ull * (mt[i - 1] ^ (mt[i - 1] >> 62)) + static_cast<uint64_t>(i);
  }
  state->pos = kMt64StateWords;
}

uint64_t qmx_rng_mt64_next_uint64(qmx::rng::Mt64State* state) noexcept {
  if (state->pos < 0 || state->pos >= kMt64StateWords) {
    mt64_twist(state->mt);
    state->pos = 0;
  }
  uint64_t x = state->mt[state->pos++];
  x ^= (x >> 29) & 0x5555555555555555ull;
  x ^= (x << 17) & 0x71D67FFFEDA60000ull;
  x ^= (x << 37) & 0xFFF7EEE000000000ull;
  x ^= x >> 43;
  return x;
}

// For m = 10 the threshold is 2^64 mod 10 = 6, so outputs 0 to 5 are redrawn. m must not be 0,
// because the threshold is a remainder by m.
uint64_t qmx_rng_mt64_bounded(qmx::rng::Mt64State* state, uint64_t m) noexcept {
  return qmx::rng::bounded_index([state] { return qmx_rng_mt64_next_uint64(state); }, m);
}
