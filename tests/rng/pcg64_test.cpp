// PCG64 engine and ziggurat normals. Reference streams come from NumPy's PCG64 bit
// generator and Generator (tests/fixtures/gen_pcg64_numpy.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fixtures/pcg64_numpy.hpp"
#include "rng/pcg64.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace ref = fixtures::pcg64_numpy;

// Returns the engine by value, so copies advance independently and a test can replay a stream from
// a saved start.
qmx_pcg64_engine seeded(uint64_t seed) {
  qmx_pcg64_engine engine{};
  qmx_pcg64_engine_seed(&engine, seed);
  return engine;
}

class NumpyStream : public ::testing::TestWithParam<ref::SeedStream> {};

TEST_P(NumpyStream, SeedingMatchesSeedSequence) {
  const auto& c = GetParam();
  const qmx_pcg64_engine engine = seeded(c.seed);
  // State and increment are 128 bits wide while the references are stored as 64-bit halves, so
  // each is compared in two parts.
  EXPECT_EQ(static_cast<uint64_t>(engine.state >> 64), c.state_high);
  EXPECT_EQ(static_cast<uint64_t>(engine.state), c.state_low);
  EXPECT_EQ(static_cast<uint64_t>(engine.inc >> 64), c.inc_high);
  EXPECT_EQ(static_cast<uint64_t>(engine.inc), c.inc_low);
  // A new engine must hold no buffered half word, or the first 32-bit draw would return stale
  // bits.
  EXPECT_EQ(engine.has_uint32, 0);
  EXPECT_EQ(engine.uinteger, 0u);
}

TEST_P(NumpyStream, RawWordsHalvesAndDoubles) {
  const auto& c = GetParam();
  // Each kind of draw gets its own engine, because sharing one would make each kind consume words
  // the others expect. The eight 32-bit draws use only four words, low half first, while the eight
  // raw draws use eight.
  qmx_pcg64_engine e64 = seeded(c.seed);
  qmx_pcg64_engine e32 = seeded(c.seed);
  qmx_pcg64_engine edbl = seeded(c.seed);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(qmx_pcg64_engine_next_uint64(&e64), c.raw[i]) << "word " << i;
    EXPECT_EQ(qmx_pcg64_engine_next_uint32(&e32), c.u32[i]) << "half " << i;
    EXPECT_EQ(qmx_pcg64_engine_next_double(&edbl), c.uniform[i]) << "double " << i;
  }
}

TEST_P(NumpyStream, ExportedHandleMatchesRawOutputAndNormals) {
  const auto& c = GetParam();
  qmx_rng_pcg64* rng = nullptr;
  ASSERT_EQ(qmx_rng_pcg64_create(c.seed, &rng), QMX_STATUS_OK);
  ASSERT_NE(rng, nullptr);
  uint64_t first = 0;
  ASSERT_EQ(qmx_rng_pcg64_uint64(rng, &first), QMX_STATUS_OK);
  EXPECT_EQ(first, c.raw[0]);
  uint64_t rest[7] = {};
  ASSERT_EQ(qmx_rng_pcg64_uint64_fill(rng, rest, 7), QMX_STATUS_OK);
  // The fill goes on from where the single draw stopped, so its seven words are reference words 1
  // to 7.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rest[i], c.raw[i + 1]) << "word " << i + 1;

  // A long run crosses the wedge and tail paths; the word after it checks that each path
  // consumed exactly as many words as NumPy's.
  ASSERT_EQ(qmx_rng_pcg64_set_seed(rng, c.seed), QMX_STATUS_OK);
  std::vector<double> normals(ref::kNormalLong);
  ASSERT_EQ(qmx_rng_pcg64_standard_normal_fill(rng, normals.data(), normals.size()), QMX_STATUS_OK);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(normals[i], c.normal[i]) << "normal " << i;
  // The last normal depends on every word consumed before it, so it stands in for the values
  // between the first sixteen and the end.
  EXPECT_EQ(normals.back(), c.normal_last);
  uint64_t after = 0;
  ASSERT_EQ(qmx_rng_pcg64_uint64(rng, &after), QMX_STATUS_OK);
  EXPECT_EQ(after, c.raw_after_normals);
  qmx_rng_pcg64_destroy(rng);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NumpyStream, ::testing::ValuesIn(ref::kStreams),
                         [](const ::testing::TestParamInfo<ref::SeedStream>& info) {
                           // The index keeps the generated test names short and unique, whatever
                           // the seeds are.
                           return "seed_" + std::to_string(info.index);
                         });

TEST(Pcg64, SeedZeroKnownValues) {
  qmx_pcg64_engine engine = seeded(0);
  EXPECT_EQ(qmx_pcg64_engine_next_uint64(&engine), 0xa30febcfd9c2825full);
  EXPECT_EQ(qmx_pcg64_engine_next_uint64(&engine), 0x4510bdf882d9d721ull);
  engine = seeded(0);
  EXPECT_EQ(qmx_pcg64_engine_next_double(&engine), 0.6369616873214543);
  engine = seeded(0);
  double z[5];
  // Filling from a newly seeded engine makes the first normal start at the first word of the
  // stream.
  qmx_pcg64_engine_standard_normal_fill(&engine, z, 5);
  const double expected[5] = {0.1257302210933933, -0.1321048632913019, 0.6404226504432821, 0.10490011715303971,
                              -0.535669373161111};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(z[i], expected[i]) << i;
}

TEST(Pcg64, SeedsDifferingOnlyInHighWordGiveDifferentStreams) {
  // Both seeds of a pair share their low 32 bits, for example 5 and 2^32 + 5, so seeding that
  // dropped the high word would make the streams identical.
  const uint64_t pairs[][2] = {{0, 1ull << 32}, {5, (1ull << 32) + 5}};
  for (const auto& p : pairs) {
    qmx_pcg64_engine a = seeded(p[0]);
    qmx_pcg64_engine b = seeded(p[1]);
    EXPECT_NE(a.state, b.state) << p[0];
    EXPECT_NE(qmx_pcg64_engine_next_uint64(&a), qmx_pcg64_engine_next_uint64(&b)) << p[0];
  }
}

TEST(Pcg64, ThirtyTwoBitBufferSurvivesWideDrawsAndIsDroppedBySeedAndAdvance) {
  // Kept const as the common starting point; each scenario below works on a copy of it.
  const qmx_pcg64_engine start = seeded(7);
  qmx_pcg64_engine words = start;
  const uint64_t w0 = qmx_pcg64_engine_next_uint64(&words);
  const uint64_t w1 = qmx_pcg64_engine_next_uint64(&words);

  qmx_pcg64_engine e = start;
  EXPECT_EQ(qmx_pcg64_engine_next_uint32(&e), static_cast<uint32_t>(w0));
  // The 64-bit draw takes a whole new word and leaves the buffered upper half alone, which the
  // next 32-bit draw then returns.
  EXPECT_EQ(qmx_pcg64_engine_next_uint64(&e), w1);
  EXPECT_EQ(qmx_pcg64_engine_next_uint32(&e), static_cast<uint32_t>(w0 >> 32));  // upper half of the first word

  // Advancing by 3 equals drawing three words, and the buffered half is gone.
  qmx_pcg64_engine drawn = start;
  for (int i = 0; i < 3; ++i) qmx_pcg64_engine_next_uint64(&drawn);
  const uint64_t fourth = qmx_pcg64_engine_next_uint64(&drawn);
  e = start;
  qmx_pcg64_engine_next_uint32(&e);
  // Makes sure there is a buffered half to lose; without one, the checks after the jump would
  // prove nothing.
  ASSERT_EQ(e.has_uint32, 1);
  // The step count is passed high word first, so this is a jump of 2. The 32-bit draw already used
  // one word, which brings the total to three, and the next draw must come from the fourth.
  qmx_pcg64_engine_advance(&e, 0, 2);
  EXPECT_EQ(e.has_uint32, 0);
  EXPECT_EQ(e.uinteger, 0u);
  EXPECT_EQ(qmx_pcg64_engine_next_uint32(&e), static_cast<uint32_t>(fourth));

  e = start;
  qmx_pcg64_engine_next_uint32(&e);
  qmx_pcg64_engine_seed(&e, 7);
  EXPECT_EQ(e.has_uint32, 0);
  // Had the buffer outlived the reseed, this would return the upper half of the first word instead
  // of the lower.
  EXPECT_EQ(qmx_pcg64_engine_next_uint32(&e), static_cast<uint32_t>(w0));
}

TEST(Pcg64, AdvanceMatchesNumpy) {
  for (const auto& c : ref::kAdvances) {
    qmx_rng_pcg64* rng = nullptr;
    ASSERT_EQ(qmx_rng_pcg64_create(c.seed, &rng), QMX_STATUS_OK);
    ASSERT_EQ(qmx_rng_pcg64_advance(rng, c.delta), QMX_STATUS_OK);
    // The second word shows that ordinary stepping continues correctly after the jump, not just
    // that the landing point is right.
    uint64_t got[2] = {};
    ASSERT_EQ(qmx_rng_pcg64_uint64_fill(rng, got, 2), QMX_STATUS_OK);
    EXPECT_EQ(got[0], c.raw[0]) << "delta " << c.delta;
    EXPECT_EQ(got[1], c.raw[1]) << "delta " << c.delta;
    qmx_rng_pcg64_destroy(rng);
  }
}

TEST(Pcg64, AdvanceByFullHighWordWrapsThePeriod) {
  // 2^128 steps return to the start; the internal jump takes the high 64 bits too.
  qmx_pcg64_engine a = seeded(11);
  qmx_pcg64_engine b = a;
  // A high word of 2^63 stands for 2^63 * 2^64 = 2^127 steps, so the two calls together make
  // 2^128, the full period.
  qmx_pcg64_engine_advance(&b, 1ull << 63, 0);
  qmx_pcg64_engine_advance(&b, 1ull << 63, 0);
  EXPECT_EQ(a.state, b.state);
  // A jump of zero steps must leave the state as it is.
  qmx_pcg64_engine_advance(&b, 0, 0);
  EXPECT_EQ(a.state, b.state);
}

TEST(Pcg64Api, NullPointersAndEmptyFills) {
  qmx_rng_pcg64* rng = nullptr;
  EXPECT_EQ(qmx_rng_pcg64_create(1, nullptr), QMX_STATUS_NULL_POINTER);
  ASSERT_EQ(qmx_rng_pcg64_create(1, &rng), QMX_STATUS_OK);
  uint64_t word = 0;
  double value = 0;
  EXPECT_EQ(qmx_rng_pcg64_set_seed(nullptr, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_rng_pcg64_uint64(nullptr, &word), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_rng_pcg64_uint64(rng, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_rng_pcg64_uint64_fill(nullptr, &word, 1), QMX_STATUS_NULL_POINTER);
  // A null buffer is refused here because one element is requested; the same call with count 0
  // succeeds further down.
  EXPECT_EQ(qmx_rng_pcg64_uint64_fill(rng, nullptr, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_rng_pcg64_standard_normal_fill(nullptr, &value, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_rng_pcg64_standard_normal_fill(rng, nullptr, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_rng_pcg64_advance(nullptr, 1), QMX_STATUS_NULL_POINTER);

  // Count 0 with a null buffer is a no-op that draws nothing.
  EXPECT_EQ(qmx_rng_pcg64_uint64_fill(rng, nullptr, 0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_rng_pcg64_standard_normal_fill(rng, nullptr, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_rng_pcg64_uint64(rng, &word), QMX_STATUS_OK);
  // Getting the first word of the stream here shows that neither the refused calls nor the empty
  // fills above consumed anything.
  EXPECT_EQ(word, ref::kStreams[1].raw[0]);  // seed 1, first word

  qmx_rng_pcg64_destroy(rng);
  // Destroying a null handle must be harmless, so callers can clean up without a check.
  qmx_rng_pcg64_destroy(nullptr);
}

TEST(Pcg64Api, CreateReportsOutOfMemoryAndClearsOut) {
  qmx_pcg64_engine stale{};
  // Starting from a non-null pointer gives the final check its meaning, since a pointer that was
  // null from the start would pass even if create never wrote to it. The stack object is only a
  // placeholder and is never destroyed through the handle.
  qmx_rng_pcg64* rng = &stale;  // must be cleared on failure
  {
    // With the first allocation failing, create has no handle to give back and must report that
    // through its status.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_rng_pcg64_create(3, &rng), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(rng, nullptr);
}

}  // namespace
