// The Sobol sampler: the direction table, SciPy's unscrambled sequence, the lazy Gray-code
// steps, what the hooks leave to the random sampler, and exhaustion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/fnv1a.hpp"
#include "fixtures/optimizer_space_filling_ref.hpp"
#include "optimizer/sobol_sampler.hpp"
#include "probe_optimizer.hpp"
#include "rng/splitmix64.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;
namespace ref = fixtures::optimizer_space_filling;

// Reaches the state and the Gray-code stepping the way the checkpoint does.
class SobolProbe : public SobolSampler {
 public:
  using SobolSampler::ensure_point_for;
  using SobolSampler::override_categorical;
  using SobolSampler::override_numeric;
  using SobolSampler::SobolSampler;
  using SobolSampler::sobol_index_;
  using SobolSampler::sobol_point_;
  using SobolSampler::sobol_state_;
  uint64_t engine_state() const { return rng_.splitmix_state; }
};

qmx_optimizer_options_t sobol_options(uint64_t seed = 0) { return sampler_options(QMX_SAMPLER_SOBOL, seed); }

SearchSpace unit_floats(int count) {
  SearchSpace s;
  for (int i = 0; i < count; ++i) s.params.push_back(float_param("x" + std::to_string(i), 0, 1));
  return s;
}

// Dimension words from the degree s, coefficient bits a and initial numbers m(1..s) of the
// primitive polynomial: m(k) = 2 a1 m(k-1) ^ 4 a2 m(k-2) ^ ... ^ 2^s m(k-s) ^ m(k-s).
std::vector<uint32_t> direction_words(int s, uint32_t a, std::vector<uint32_t> m) {
  for (int k = s; k < kSobolBits; ++k) {
    uint32_t v = m[k - s] ^ (m[k - s] << s);
    for (int i = 1; i < s; ++i) {
      if ((a >> (s - 1 - i)) & 1u) v ^= m[k - i] << i;
    }
    m.push_back(v);
  }
  std::vector<uint32_t> words(kSobolBits);
  for (int j = 0; j < kSobolBits; ++j) words[j] = m[j] << (29 - j);
  return words;
}

TEST(SobolDirections, CheckRowsReproduce) {
  const struct {
    int dim;
    int s;
    uint32_t a;
    std::vector<uint32_t> m;
  } rows[] = {
      {2, 1, 0, {1}},          {3, 2, 1, {1, 3}},          {4, 3, 1, {1, 3, 1}},
      {5, 3, 2, {1, 1, 1}},    {10, 5, 7, {1, 1, 7, 11, 19}}, {52, 8, 115, {1, 3, 1, 5, 27, 63, 123, 213}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "dimension " << r.dim);
    const std::vector<uint32_t> words = direction_words(r.s, r.a, r.m);
    for (int j = 0; j < kSobolBits; ++j) EXPECT_EQ(kSobolSv[(r.dim - 1) * kSobolBits + j], words[j]) << "word " << j;
  }
  // Dimension 2 is m = 1, 3, 5, 15, 17, 51, ...; dimension 1 has m = 1 throughout.
  const uint32_t dim2[] = {1, 3, 5, 15, 17, 51};
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(kSobolSv[kSobolBits + j], dim2[j] << (29 - j));
    EXPECT_EQ(kSobolSv[j], 1u << (29 - j));
  }
}

// 52 continuous floats on [0, 1] map units to themselves: the trials are the sequence of SciPy
// qmc.Sobol(d=52, scramble=False, bits=30), and no parameter draws from the engine.
TEST(SobolSampler, FirstPointsEqualSciPy) {
  SobolProbe opt(unit_floats(ref::kSobolDims), sobol_options(9));
  std::vector<uint64_t> hash(ref::kSobolDims, kFnv1aOffset);
  for (int t = 0; t < ref::kSobolPoints; ++t) {
    Trial* trial = ask_ok(opt);
    ASSERT_EQ(trial->params.size(), static_cast<size_t>(ref::kSobolDims));
    for (int d = 0; d < ref::kSobolDims; ++d) {
      const double v = trial->params[d].second.value;
      const auto word = static_cast<uint32_t>(v * 0x1p30);
      ASSERT_EQ(static_cast<double>(word) * 0x1p-30, v) << "trial " << t << " dimension " << d;
      hash[d] = fnv1a64(&word, sizeof word, hash[d]);
      if (t < ref::kSobolRowsInFull) {
        EXPECT_EQ(word, ref::kSobolRows[t][d]) << "trial " << t << " dimension " << d;
      }
    }
  }
  for (int d = 0; d < ref::kSobolDims; ++d) EXPECT_EQ(hash[d], ref::kSobolDimHash[d]) << "dimension " << d + 1;
  EXPECT_EQ(opt.sobol_index(), ref::kSobolPoints - 1);
  EXPECT_EQ(opt.engine_state(), 9u);  // nothing drawn
}

// Every parameter kind at its Sobol dimension; position 52 and sorted tuples are random.
TEST(SobolSampler, HooksByKindAndPosition) {
  SearchSpace space = unit_floats(kSobolDims);
  space.params[0] = int_param("k", 1, 10, 3);
  space.params[1] = categorical("c", {"a", "b", "c", "d", "e"});
  space.params[2] = ordinal("o", {5, 7, 11}, {"5", "7", "11"});
  space.params[3] = sorted_tuple("w", 2, 0, 1);
  space.params[4] = log_float_param("lr", 1e-4, 1);
  space.params.push_back(float_param("beyond", 0, 1));
  SobolProbe opt(space, sobol_options(3));

  Trial* first = ask_ok(opt);
  EXPECT_EQ(first->params[0].second.value, 1.0);
  EXPECT_EQ(first->params[1].second.category_index, 0);
  EXPECT_EQ(first->params[2].second.category_index, 0);
  EXPECT_NEAR(first->params[5].second.value, 1e-4, 1e-18);  // exp(log(low))
  Trial* second = ask_ok(opt);
  EXPECT_EQ(second->params[0].second.value, 7.0);            // grid 1, 4, 7, 10 at 0.5
  EXPECT_EQ(second->params[1].second.category_index, 2);     // trunc(5 * 0.5)
  EXPECT_EQ(second->params[2].second.category_index, 1);     // trunc(3 * 0.5)
  EXPECT_NEAR(second->params[5].second.value, 1e-2, 1e-16);  // the log midpoint

  // Per trial only the tuple (two values) and "beyond" draw from the engine.
  qmx::rng::SplitMix64 engine(3);
  for (int t = 0; t < 2; ++t) {
    const Trial* trial = opt.find(t);
    const double w0 = engine.next_double();
    const double w1 = engine.next_double();
    EXPECT_EQ(trial->params[3].second.value, std::min(w0, w1)) << "trial " << t;
    EXPECT_EQ(trial->params[4].second.value, std::max(w0, w1)) << "trial " << t;
    EXPECT_EQ(trial->params.back().second.value, engine.next_double()) << "trial " << t;
  }
  EXPECT_EQ(opt.engine_state(), engine.state);

  EXPECT_EQ(opt.dim_of(space.params[51]), 51);
  EXPECT_EQ(opt.dim_of(space.params[52]), -1);
  EXPECT_EQ(opt.dim_of(float_param("absent", 0, 1)), -1);
  // A categorical without labels or values is left to the random sampler.
  int index = -1;
  ParamSpec empty = categorical("c", {});
  EXPECT_FALSE(opt.override_categorical(empty, &index));
}

// The state advances only when a hook asks, and then catches up to the trial count.
TEST(SobolSampler, StepsLazilyToTheTrialCount) {
  SobolProbe opt(unit_floats(2), sobol_options());
  ASSERT_EQ(opt.enqueue({{"x0", 0.25}, {"x1", 0.75}}), QMX_STATUS_OK);
  ask_ok(opt);  // fixed throughout: no hook asked
  EXPECT_EQ(opt.sobol_index(), 0);
  EXPECT_EQ(opt.point_trial_count(), -1);
  Trial* t = ask_ok(opt);  // trial count 1: Gray-code point 1
  EXPECT_EQ(t->params[0].second.value, 0.5);
  EXPECT_EQ(opt.sobol_index(), 1);
  EXPECT_EQ(opt.point_trial_count(), 1);
  ask_ok(opt);
  ask_ok(opt);
  t = ask_ok(opt);  // point 4
  EXPECT_EQ(t->params[0].second.value, 0.375);
  EXPECT_EQ(t->params[1].second.value, 0.375);
  EXPECT_EQ(opt.sobol_index(), 4);

  // A count at or below the steps taken reuses the state as it stands.
  opt.ensure_point_for(2);
  EXPECT_EQ(opt.sobol_index(), 4);
  EXPECT_EQ(opt.point_trial_count(), 2);
  EXPECT_EQ(opt.sobol_point()[0], 0.375);
}

// After 2^30 - 1 steps the next one would need direction word 30: the sequence is exhausted,
// the point stays as it was and every later parameter is random.
TEST(SobolSampler, ExhaustsAfterTwoToTheThirtyPoints) {
  const SearchSpace space = unit_floats(3);
  SobolProbe opt(space, sobol_options(5));
  opt.sobol_index_ = (int64_t{1} << 30) - 1;
  opt.sobol_state_ = {1u, 2u, 3u};
  opt.ensure_point_for(int64_t{1} << 30);
  EXPECT_TRUE(opt.exhausted());
  EXPECT_EQ(opt.sobol_index(), (int64_t{1} << 30) - 1);
  EXPECT_EQ(opt.sobol_state(), (std::vector<uint32_t>{1u, 2u, 3u}));
  EXPECT_EQ(opt.sobol_point(), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(opt.point_trial_count(), -1);

  double value = -1;
  EXPECT_FALSE(opt.override_numeric(space.params[0], &value));
  Optimizer random(space, default_options(5));
  Trial* a = ask_ok(opt);
  Trial* b = ask_ok(random);
  for (size_t e = 0; e < a->params.size(); ++e) EXPECT_EQ(a->params[e].second.value, b->params[e].second.value);
  EXPECT_TRUE(opt.exhausted());
}

}  // namespace
}  // namespace qmx::core::opt
