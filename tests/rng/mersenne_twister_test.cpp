// The R-compatible and NumPy-compatible Mersenne Twisters, R's normal quantile, and
// MT19937-64 with its bounded draw.
// References: R 4.2 set.seed/runif/rnorm/sample/qnorm (tests/fixtures/gen_mt19937_r.R),
// NumPy's legacy RandomState seeded with a key list (tests/fixtures/gen_mt19937_numpy.py)
// and the C++ standard library's std::mt19937_64.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "fixtures/mt19937_numpy.hpp"
#include "fixtures/mt19937_r.hpp"
#include "rng/mersenne_twister.hpp"
#include "rng/normal_quantile.hpp"
#include "support/alloc_failure.hpp"

namespace {

using qmx::rng::MtRState;
using qmx::rng::NumpyMtState;
namespace rref = fixtures::mt19937_r;
namespace nref = fixtures::mt19937_numpy;

// Zero-initialises the state, then seeds it. The state comes back by value, so two calls with one
// seed give independent twins that start at the same point, which the draw-count checks below rely
// on.
MtRState r_seeded(int32_t seed) {
  MtRState state{};
  qmx_rng_mt_r_set_seed(&state, seed);
  return state;
}

// Builds a NumPy-style state the same way. Each call starts a new stream with no cached normal, so
// reassigning from it also drops whatever an earlier step left behind.
NumpyMtState numpy_seeded(uint64_t seed) {
  NumpyMtState state{};
  qmx_rng_numpy_mt_seed(&state, seed);
  return state;
}

// ---- R ----

class RStream : public ::testing::TestWithParam<rref::Stream> {};

TEST_P(RStream, SetSeedFillsTheSavedSeedVector) {
  const auto& c = GetParam();
  const MtRState s = r_seeded(c.seed);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.words[i], c.saved_head[i]) << "word " << i;
  // Index 624 is the last of 625 words. R keeps the stream position ahead of the 624 twister
  // words, so the head and this tail together show that both the layout and the seeding agree.
  EXPECT_EQ(s.words[624], c.saved_tail);
}

TEST_P(RStream, RunifAndRnorm) {
  const auto& c = GetParam();
  MtRState u = r_seeded(c.seed);
  MtRState z = r_seeded(c.seed);
  // Every value is drawn, though only the first eight and the last have references. The last one
  // depends on the number of words used by all the draws before it, so a slip anywhere in the run
  // shows up there.
  for (int i = 0; i < rref::kLong; ++i) {
    const double ui = qmx_rng_mt_r_unif(&u);
    const double zi = qmx_rng_mt_r_norm(&z);
    if (i < 8) {
      EXPECT_EQ(ui, c.runif[i]) << "runif " << i;
      EXPECT_EQ(zi, c.rnorm[i]) << "rnorm " << i;
    }
    if (i == rref::kLong - 1) {
      EXPECT_EQ(ui, c.runif_last);
      EXPECT_EQ(zi, c.rnorm_last);
    }
  }
}

TEST_P(RStream, SamplePermutations) {
  const auto& c = GetParam();
  MtRState s = r_seeded(c.seed);
  int32_t p10[10];
  qmx_rng_mt_r_sample(&s, 10, p10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p10[i] + 1, c.sample10[i]) << i;  // R is 1-based

  // n above 2^16 takes two 16-bit draws per candidate index.
  s = r_seeded(c.seed);
  std::vector<int32_t> big(rref::kBig);
  qmx_rng_mt_r_sample(&s, rref::kBig, big.data());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(big[i] + 1, c.sample_big_head[i]) << i;
    EXPECT_EQ(big[rref::kBig - 8 + i] + 1, c.sample_big_tail[i]) << i;
  }
  // One more uniform shows that the big permutation consumed exactly as many words as R's,
  // rejected candidates included.
  EXPECT_EQ(qmx_rng_mt_r_unif(&s), c.runif_after_big);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RStream, ::testing::ValuesIn(rref::kStreams),
                         [](const ::testing::TestParamInfo<rref::Stream>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // index is used instead of the signed seed, which could bring in a
                           // minus sign.
                           return "seed_" + std::to_string(info.index);
                         });

TEST(MtR, SeedFortyTwoKnownValues) {
  MtRState s = r_seeded(42);
  const double runif[5] = {0.9148060434963554, 0.9370754132978618, 0.2861395347863436, 0.8304476260673255,
                           0.6417455188930035};
  for (double expected : runif) EXPECT_EQ(qmx_rng_mt_r_unif(&s), expected);
  s = r_seeded(42);
  const double rnorm[3] = {1.3709584471466685, -0.5646981713960887, 0.3631284113373392};
  for (double expected : rnorm) EXPECT_EQ(qmx_rng_mt_r_norm(&s), expected);
  s = r_seeded(42);
  int32_t p[10];
  qmx_rng_mt_r_sample(&s, 10, p);
  // These are 0-based indices; R prints the same permutation as 1 5 10 8 2 4 6 9 7 3.
  const int32_t expected[10] = {0, 4, 9, 7, 1, 3, 5, 8, 6, 2};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], expected[i]) << i;
}

TEST(MtR, UnifIndexDrawCounts) {
  // Powers of two are accepted on the first round, so the draw count is exact:
  // one 16-bit chunk per started 16 bits, with n <= bits (16 bits take two chunks).
  struct Case {
    double dn;
    int draws;
  };
  const Case cases[] = {
      {0.0, 0}, {-3.0, 0}, {0.5, 0}, {0.25, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
      {1.0, 1}, {2.0, 1},  {4096.0, 1}, {65536.0, 2}, {1048576.0, 2}, {4294967296.0, 3},
  };
  for (const auto& c : cases) {
    MtRState s = r_seeded(9);
    MtRState probe = r_seeded(9);
    uint64_t v = 0;
    // Rebuilds the candidate from a twin stream: the top 16 bits of each word, first draw most
    // significant.
    for (int i = 0; i < c.draws; ++i) v = v * 65536u + (qmx_rng_mt_r_next_uint32(&probe) >> 16);
    // For a power of two, dn - 1 is the mask of kept bits. With 4096 the low 12 bits of one chunk
    // remain; with 65536 only the second of two chunks survives. The zero-draw branch also keeps
    // negative and NaN sizes away from the cast to unsigned, which would be undefined.
    const double expected = c.draws == 0 ? 0.0 : static_cast<double>(v & (static_cast<uint64_t>(c.dn) - 1u));
    EXPECT_EQ(qmx_rng_mt_r_unif_index(&s, c.dn), expected) << "dn " << c.dn;
    // Equal next words mean both streams stand at the same position, so the call took exactly the
    // listed number of draws. This matters for dn 1, whose result is 0 whether or not a word was
    // used.
    EXPECT_EQ(qmx_rng_mt_r_next_uint32(&s), qmx_rng_mt_r_next_uint32(&probe)) << "draws for dn " << c.dn;
  }
}

TEST(MtR, SampleEdgeSizesAndAllocationFailure) {
  const MtRState fresh = r_seeded(1);
  MtRState s = fresh;
  // The -1 fill is a marker: sizes 0 and -5 must leave it in place.
  int32_t out[4] = {-1, -1, -1, -1};
  qmx_rng_mt_r_sample(&s, 0, out);
  qmx_rng_mt_r_sample(&s, -5, out);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(s.words[0], fresh.words[0]);

  qmx_rng_mt_r_sample(&s, 1, out);
  EXPECT_EQ(out[0], 0);

  // Without scratch memory the identity comes back and the stream is untouched.
  s = fresh;
  {
    // The braces limit the forced failure to this one call, so the checks after it run with normal
    // allocation.
    qmx::testing::FailAllocation fail(0);
    qmx_rng_mt_r_sample(&s, 4, out);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], i);
  EXPECT_EQ(s.words[0], fresh.words[0]);
  // Comparing the next word with an unused copy catches a moved stream that the check of the first
  // saved word alone could miss.
  MtRState probe = fresh;
  EXPECT_EQ(qmx_rng_mt_r_next_uint32(&s), qmx_rng_mt_r_next_uint32(&probe));
}

TEST(Qnorm, MatchesR) {
  // Equality is exact rather than within a tolerance, because the normals are compared with R's
  // bit for bit.
  for (const auto& c : rref::kQnorm) EXPECT_EQ(qmx_qnorm5_std(c.p), c.q) << "p = " << c.p;
}

TEST(Qnorm, ClosedEndsAndOutsideValues) {
  EXPECT_EQ(qmx_qnorm5_std(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(qmx_qnorm5_std(1.0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(qmx_qnorm5_std(-0.1)));
  EXPECT_TRUE(std::isnan(qmx_qnorm5_std(1.5)));
  EXPECT_TRUE(std::isnan(qmx_qnorm5_std(std::numeric_limits<double>::quiet_NaN())));
}

// ---- NumPy ----

class NumpyMtStream : public ::testing::TestWithParam<nref::Stream> {};

TEST_P(NumpyMtStream, InitByArrayWordsDoublesAndNormals) {
  const auto& c = GetParam();
  NumpyMtState s = numpy_seeded(c.seed);
  // Position 624 marks the block as used up, so the first draw has to generate a new block before
  // it returns a word.
  EXPECT_EQ(s.pos, 624);
  EXPECT_EQ(s.has_gauss, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.key[i], c.key_head[i]) << "key " << i;
  for (int i = 0; i < nref::kLong; ++i) {
    const uint32_t w = qmx_rng_numpy_mt_next_uint32(&s);
    if (i < 8) {
      EXPECT_EQ(w, c.u32[i]) << "word " << i;
    }
    if (i == nref::kLong - 1) {
      EXPECT_EQ(w, c.u32_last);
    }
  }

  s = numpy_seeded(c.seed);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(qmx_rng_numpy_mt_double(&s), c.uniform[i]) << "double " << i;

  s = numpy_seeded(c.seed);
  // Normals are made in pairs, so nine of them cover four full pairs and the start of a fifth,
  // alternating between fresh and cached values.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(qmx_rng_numpy_mt_normal(&s), c.normal[i]) << "normal " << i;

  s = numpy_seeded(c.seed);
  EXPECT_EQ(qmx_rng_numpy_mt_normal(&s), c.mixed[0]);
  EXPECT_EQ(qmx_rng_numpy_mt_double(&s), c.mixed[1]);
  EXPECT_EQ(qmx_rng_numpy_mt_normal(&s), c.mixed[2]);  // the cached value, after the double
}

INSTANTIATE_TEST_SUITE_P(Seeds, NumpyMtStream, ::testing::ValuesIn(nref::kStreams),
                         [](const ::testing::TestParamInfo<nref::Stream>& info) {
                           return "seed_" + std::to_string(info.index);
                         });

TEST(NumpyMt, SeedFiveKnownValuesAndCacheConsumption) {
  NumpyMtState s = numpy_seeded(5);
  EXPECT_EQ(qmx_rng_numpy_mt_next_uint32(&s), 0x9f767c45u);
  EXPECT_EQ(qmx_rng_numpy_mt_next_uint32(&s), 0x4164d839u);
  s = numpy_seeded(5);
  EXPECT_EQ(qmx_rng_numpy_mt_double(&s), 0.6229016948897019);

  // The first normal takes four words per polar attempt, the second none.
  s = numpy_seeded(5);
  qmx_rng_numpy_mt_normal(&s);
  const int32_t pos_after_first = s.pos;
  // Each attempt needs two doubles of two words each. The first draw after seeding starts a new
  // block at 0, so the position counts the words used: 4 after one attempt, 8 after one rejection.
  EXPECT_GE(pos_after_first, 4);
  EXPECT_EQ(pos_after_first % 4, 0);
  EXPECT_EQ(s.has_gauss, 1);
  // Read the cache before the next call, which hands the value out and clears the flag.
  const double cached = s.gauss;
  EXPECT_EQ(qmx_rng_numpy_mt_normal(&s), cached);
  EXPECT_EQ(s.pos, pos_after_first);
  EXPECT_EQ(s.has_gauss, 0);
}

// ---- MT19937-64 ----

TEST(Mt64, StreamEqualsTheStandardEngine) {
  // The last seed has its top bit set as well as low bits, so a seed cut to 32 bits would give
  // another stream.
  for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << 63) + 5}) {
    SCOPED_TRACE(seed);
    qmx::rng::Mt64State s{};
    qmx_rng_mt64_seed(&s, seed);
    EXPECT_EQ(s.pos, qmx::rng::kMt64StateWords);
    std::mt19937_64 reference(seed);
    // With 312 words per block, 10000 outputs run through 32 whole blocks and into the next, so
    // refilling is covered too. ASSERT stops at the first mismatch, since each later output would
    // probably differ as well.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(qmx_rng_mt64_next_uint64(&s), reference()) << "output " << i;
  }
}

TEST(Mt64, BoundedDrawRejectsOnlyBelowTheThreshold) {
  // Scripted outputs; `left` is how many the draw did not consume.
  struct Case {
    const char* name;
    uint64_t m;
    std::deque<uint64_t> outputs;
    uint64_t index;
    size_t left;
  };
  const uint64_t top = ~uint64_t{0};
  const Case cases[] = {
      // (2^64 - 3) mod 3 = 1: only the output 0 is rejected.
      {"m 3 rejects 0", 3, {0, 0, 7, 9}, 1, 1},
      {"m 3 takes 1", 3, {1, 0}, 1, 1},
      {"m 3 takes the top output", 3, {top}, top % 3, 0},
      {"power of two takes 0", 4, {0, 5}, 0, 1},
      {"m 1 consumes one output", 1, {12345, 0}, 0, 1},
      {"m 2^63 takes 0", uint64_t{1} << 63, {0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the draw pops outputs, so it works on a copy. Each script must hold
    // enough outputs for its draw, because reading the front of an empty deque is undefined.
    std::deque<uint64_t> outputs = c.outputs;
    const auto next = [&outputs] {
      const uint64_t x = outputs.front();
      outputs.pop_front();
      return x;
    };
    // In the first case the threshold is 1, so both zeros are rejected, 7 is accepted and gives 7
    // mod 3 = 1, and the 9 stays in the queue.
    EXPECT_EQ(qmx::rng::bounded_index(next, c.m), c.index);
    EXPECT_EQ(outputs.size(), c.left);
  }
  // On the engine: the same index as the rule applied to the standard engine's outputs.
  qmx::rng::Mt64State s{};
  qmx_rng_mt64_seed(&s, 42);
  std::mt19937_64 reference(42);
  // Both engines carry on from one bound to the next, so an extra or missing draw would also upset
  // the later bounds. The last bound, 2^63 + 1, rejects almost half of all outputs and so
  // exercises the retry loop.
  for (const uint64_t m : {uint64_t{3}, uint64_t{10}, uint64_t{1} << 40, (uint64_t{1} << 63) + 1}) {
    // Unsigned wraparound makes 0 - m equal to 2^64 - m, whose remainder is 2^64 mod m. That gives
    // 1 for m = 3, 6 for m = 10 and 0 for 2^40, where nothing is rejected.
    const uint64_t threshold = (0 - m) % m;
    uint64_t x = reference();
    while (x < threshold) x = reference();
    EXPECT_EQ(qmx_rng_mt64_bounded(&s, m), x % m) << m;
  }
}

}  // namespace
