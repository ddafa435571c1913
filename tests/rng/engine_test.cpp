// The tagged engine over SplitMix64, PCG64 and the two Mersenne Twisters. PCG64 and the
// Mersenne Twister references are NumPy's and R's (see the fixture scripts); the SplitMix64
// words are those of Vigna's reference splitmix64.c with state 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "fixtures/mt19937_numpy.hpp"
#include "fixtures/mt19937_r.hpp"
#include "fixtures/pcg64_numpy.hpp"
#include "rng/engine.hpp"

namespace {

// The engine is large (two 624-word twisters); keep it off the stack.
std::unique_ptr<qmx_rng_engine> make_engine(uint32_t kind, uint64_t seed) {
  auto engine = std::make_unique<qmx_rng_engine>();
  qmx_rng_seed(engine.get(), kind, seed);
  return engine;
}

TEST(TaggedEngine, SplitMix64) {
  auto e = make_engine(0, 0);
  const uint64_t expected[4] = {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full,
                                0xf88bb8a8724c81ecull};
  for (uint64_t w : expected) EXPECT_EQ(qmx_rng_next_u64(e.get()), w);
  e = make_engine(0, 0);
  EXPECT_EQ(qmx_rng_next_double(e.get()), static_cast<double>(expected[0] >> 11) * 0x1.0p-53);

  // The polar normal takes its doubles in pairs and caches nothing, so each normal
  // consumes a positive even number of words.
  e = make_engine(0, 0);
  uint64_t consumed = 0;
  for (int n = 0; n < 50; ++n) {
    const uint64_t before = e->splitmix_state;
    EXPECT_TRUE(std::isfinite(qmx_rng_next_normal(e.get())));
    uint64_t steps = 0;
    for (uint64_t s = before; s != e->splitmix_state && steps < 64; s += 0x9e3779b97f4a7c15ull) ++steps;
    EXPECT_GE(steps, 2u) << n;
    EXPECT_EQ(steps % 2, 0u) << n;
    consumed += steps;
  }
  EXPECT_GE(consumed, 100u);
}

TEST(TaggedEngine, Pcg64FollowsNumpy) {
  for (const auto& c : fixtures::pcg64_numpy::kStreams) {
    auto e = make_engine(1, c.seed);
    for (uint64_t w : c.raw) EXPECT_EQ(qmx_rng_next_u64(e.get()), w) << c.seed;
    e = make_engine(1, c.seed);
    for (double u : c.uniform) EXPECT_EQ(qmx_rng_next_double(e.get()), u) << c.seed;
    // Marsaglia polar over the engine's doubles; the word after shows the discarded
    // companion was not cached.
    e = make_engine(1, c.seed);
    for (double z : c.polar) EXPECT_EQ(qmx_rng_next_normal(e.get()), z) << c.seed;
    EXPECT_EQ(qmx_rng_next_u64(e.get()), c.raw_after_polar) << c.seed;
  }
}

TEST(TaggedEngine, RMersenneTwisterFollowsR) {
  for (const auto& c : fixtures::mt19937_r::kStreams) {
    // Only the low 32 bits of the seed reach R's set.seed, as a signed integer.
    const uint64_t seed = (0xabcdull << 32) | static_cast<uint32_t>(c.seed);
    auto e = make_engine(2, seed);
    for (double u : c.runif) EXPECT_EQ(qmx_rng_next_double(e.get()), u) << c.seed;
    e = make_engine(2, seed);
    for (double z : c.rnorm) EXPECT_EQ(qmx_rng_next_normal(e.get()), z) << c.seed;

    e = make_engine(2, seed);
    auto words = make_engine(2, seed);
    const uint64_t hi = qmx_rng_mt_r_next_uint32(&words->mt_r);
    const uint64_t lo = qmx_rng_mt_r_next_uint32(&words->mt_r);
    EXPECT_EQ(qmx_rng_next_u64(e.get()), (hi << 32) + lo) << c.seed;
  }
}

TEST(TaggedEngine, NumpyMersenneTwisterFollowsRandomState) {
  for (const auto& c : fixtures::mt19937_numpy::kStreams) {
    auto e = make_engine(3, c.seed);
    for (int i = 0; i < 8; i += 2) {
      EXPECT_EQ(qmx_rng_next_u64(e.get()), (static_cast<uint64_t>(c.u32[i]) << 32) | c.u32[i + 1]) << c.seed;
    }
    e = make_engine(3, c.seed);
    for (double u : c.uniform) EXPECT_EQ(qmx_rng_next_double(e.get()), u) << c.seed;
    e = make_engine(3, c.seed);
    EXPECT_EQ(qmx_rng_next_normal(e.get()), c.mixed[0]) << c.seed;
    EXPECT_EQ(qmx_rng_next_double(e.get()), c.mixed[1]) << c.seed;
    EXPECT_EQ(qmx_rng_next_normal(e.get()), c.mixed[2]) << c.seed;
  }
}

TEST(TaggedEngine, UnknownKindDrawsZeroAndChangesNothing) {
  auto e = make_engine(1, 99);
  qmx_rng_seed(e.get(), 7, 12345);
  EXPECT_EQ(e->kind, 7u);
  qmx_rng_engine before;
  std::memcpy(&before, e.get(), sizeof before);
  EXPECT_EQ(qmx_rng_next_u64(e.get()), 0u);
  EXPECT_EQ(qmx_rng_next_double(e.get()), 0.0);
  EXPECT_EQ(qmx_rng_next_normal(e.get()), 0.0);
  EXPECT_EQ(std::memcmp(&before, e.get(), sizeof before), 0);
}

TEST(TaggedEngine, ReseedingOneKindKeepsTheOthers) {
  auto e = make_engine(1, 5);
  qmx_rng_next_u64(e.get());
  const qmx_pcg64_engine pcg = e->pcg;
  qmx_rng_seed(e.get(), 0, 77);
  EXPECT_EQ(e->splitmix_state, 77u);
  EXPECT_EQ(std::memcmp(&e->pcg, &pcg, sizeof pcg), 0);
  // Switching back without seeding resumes the PCG64 stream where it stopped.
  e->kind = 1;
  EXPECT_EQ(qmx_rng_next_u64(e.get()), fixtures::pcg64_numpy::kStreams[2].raw[1]);  // seed 5, second word
}

}  // namespace
