// The chain-prefix moment cache: hits and misses, what is stored and when it is bypassed,
// results bit for bit those of the uncached walk, and the key order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sweep/moments_test_support.hpp"
#include "zad/chains.hpp"
#include "zad/moment_prefix_cache.hpp"
#include "zad/moment_transform_support.hpp"

namespace {

using qmx::core::Context;
using qmx::core::MomentStats;
using qmx::core::OperatorEntry;
using qmx::core::zad::ChainSpec;
using qmx::core::zad::MomentPrefixCache;
using qmx::core::zad::MomentPrefixKey;
using qmx::core::zad::OperatorMomentRoute;
using zad_moments_test::MomentSet;

ChainSpec chain_of(std::vector<OperatorEntry> ops) { return ChainSpec{0, std::move(ops), {}}; }

// These two make up the chain most tests use, whose prefixes are {detrend} and {detrend,
// derivative}. Both have a structured form, so a walk over them needs no dense fallback.
const OperatorEntry kDetrend1{QMX_OPERATOR_DETREND, {1}};
const OperatorEntry kDerivative{QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1}};

// What one call returned, gathered so that a cached and an uncached walk can be compared field by
// field.
struct Walk {
  qmx_status_t status;
  std::string message;
  MomentSet out;
  OperatorMomentRoute route;
  uint64_t hits, misses;  // added by this call
};

// One moment set with one cache. A key holds only operator kinds, offsets and parameters, nothing
// about the input, so a cache must not be reused with another moment set; tests that need other
// data build a new fixture.
struct Fixture {
  MomentSet in;
  MomentPrefixCache cache;

  // Nine rows in three folds: i * 3 / 9 puts rows 0-2, 3-5 and 6-8 together. Only the column count
  // p varies between tests.
  explicit Fixture(int64_t p = 24) {
    const zad_moments_test::Data d = zad_moments_test::data(9, p, 2, 17);
    in = zad_moments_test::moment_set(d.X.data(), d.Y.data(), d.n, d.p, d.q, 3);
  }

  Walk cached(const ChainSpec& chain, bool allow_dense = false, bool try_structured = true) {
    Context ctx;
    // Leaves an old message in the context, so a test that expects an empty one after success
    // proves the call cleared it.
    ctx.set_error("stale");
    // hits and misses first hold the cache's counters from before the call and are turned into
    // differences below. With 1 hit before and 3 after, the walk reports 2.
    Walk r{QMX_STATUS_OK, {}, {}, OperatorMomentRoute::kNone, cache.hits, cache.misses};
    r.status = qmx::core::zad::transform_moment_set_by_chain_cached(&ctx, in.all, in.folds, chain, allow_dense,
                                                                    try_structured, cache, r.out.all, r.out.folds,
                                                                    r.route);
    r.message = ctx.error;
    r.hits = cache.hits - r.hits;
    r.misses = cache.misses - r.misses;
    return r;
  }

  // Runs the plain walk on the same input and leaves the cache and its counters alone, so a test
  // may call it between cached walks without disturbing the counts.
  Walk uncached(const ChainSpec& chain, bool allow_dense = false, bool try_structured = true) const {
    Context ctx;
    Walk r{QMX_STATUS_OK, {}, {}, OperatorMomentRoute::kNone, 0, 0};
    r.status = qmx::core::zad::transform_moment_set_by_chain(&ctx, in.all, in.folds, chain, allow_dense,
                                                             try_structured, r.out.all, r.out.folds, r.route);
    r.message = ctx.error;
    return r;
  }
};

void expect_same_set(const MomentSet& a, const MomentSet& b, const std::string& what) {
  moments_test::expect_same_record(a.all, b.all, what + " all rows");
  // A failed ASSERT returns from this helper only, not from the calling test; here it keeps the
  // loop from indexing past the shorter fold list.
  ASSERT_EQ(a.folds.size(), b.folds.size()) << what;
  for (size_t f = 0; f < a.folds.size(); ++f) {
    moments_test::expect_same_record(a.folds[f], b.folds[f], what + " fold " + std::to_string(f));
  }
}

TEST(MomentPrefixCache, SharedPrefixesAreServedFromTheCache) {
  Fixture fx;
  struct Step {
    std::vector<OperatorEntry> ops;
    uint64_t hits, misses;
  };
  // The steps share one cache, so their order matters. The first stores {detrend}; the second
  // finds it and stores the pair; the third finds both prefixes and computes nothing new.
  const Step steps[] = {{{kDetrend1}, 0, 1}, {{kDetrend1, kDerivative}, 1, 1}, {{kDetrend1, kDerivative}, 2, 0}};
  for (const Step& step : steps) {
    const ChainSpec chain = chain_of(step.ops);
    const Walk r = fx.cached(chain);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.hits, step.hits) << step.ops.size();
    EXPECT_EQ(r.misses, step.misses) << step.ops.size();
    EXPECT_EQ(r.route, OperatorMomentRoute::kStructured);
    const Walk plain = fx.uncached(chain);
    expect_same_set(r.out, plain.out, "chain of " + std::to_string(step.ops.size()));
  }
  EXPECT_EQ(fx.cache.entries.size(), 2u);
}

// Every wide-bank chain through one cache gives the uncached records bit for bit; the
// counters add up to the chains' lengths.
TEST(MomentPrefixCache, WideBankMatchesTheUncachedWalk) {
  Fixture fx(40);
  uint64_t operators = 0;
  for (const ChainSpec& chain : qmx::core::zad::build_bank(1)) {
    const Walk r = fx.cached(chain);
    const Walk plain = fx.uncached(chain);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << chain.name << ": " << r.message;
    EXPECT_EQ(r.route, plain.route) << chain.name;
    expect_same_set(r.out, plain.out, std::string(chain.name));
    // Each operator ends one prefix and each prefix is looked up once, as a hit or a miss, so a
    // chain of two operators adds 2 to the sum checked after the loop.
    operators += chain.ops.size();
  }
  EXPECT_EQ(fx.cache.hits + fx.cache.misses, operators);
  // Five two-operator chains start with a chain of the bank: 36 prefixes, 31 distinct.
  EXPECT_EQ(fx.cache.hits, 5u);
  EXPECT_EQ(fx.cache.entries.size(), 31u);
}

TEST(MomentPrefixCache, KeysHoldParametersAsGiven) {
  Fixture fx;
  // No parameters and the spelled-out 5, 2 describe the same smoothing, but the keys differ in
  // offsets and parameters. The price is a second computation and entry, never a different result.
  const Walk defaults = fx.cached(chain_of({OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {}}}));
  const Walk spelled = fx.cached(chain_of({OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2}}}));
  ASSERT_EQ(defaults.status, QMX_STATUS_OK);
  ASSERT_EQ(spelled.status, QMX_STATUS_OK);
  EXPECT_EQ(defaults.misses, 1u);
  EXPECT_EQ(spelled.misses, 1u);
  EXPECT_EQ(fx.cache.hits, 0u);
  expect_same_set(defaults.out, spelled.out, "same operator");
}

TEST(MomentPrefixCache, Bypass) {
  struct Case {
    const char* name;
    int64_t p;
    bool enabled, try_structured, allow_dense;
    OperatorMomentRoute route;
  };
  // 257 columns are already too many for the cache, while the 40 of the wide-bank test are not. In
  // the last case allow_dense has to be true, since the dense route is the one left to answer.
  const Case cases[] = {
      {"p = 257", 257, true, true, false, OperatorMomentRoute::kStructured},
      {"disabled", 24, false, true, false, OperatorMomentRoute::kStructured},
      {"structured route not tried", 24, true, false, true, OperatorMomentRoute::kDense},
  };
  for (const Case& c : cases) {
    Fixture fx(c.p);
    fx.cache.enabled = c.enabled;
    const ChainSpec chain = chain_of({kDetrend1, kDerivative});
    const Walk r = fx.cached(chain, c.allow_dense, c.try_structured);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << c.name << ": " << r.message;
    EXPECT_EQ(r.route, c.route) << c.name;
    // A bypassed walk counts neither hits nor misses, so the counters describe only lookups that
    // took place.
    EXPECT_EQ(r.hits + r.misses, 0u) << c.name;
    EXPECT_TRUE(fx.cache.entries.empty()) << c.name;
    expect_same_set(r.out, fx.uncached(chain, c.allow_dense, c.try_structured).out, c.name);
  }
}

// SNV has neither a banded nor a structured form: the first prefix is stored, then the walk
// answers 10 or, with the dense route allowed, starts over uncached and gets the dense
// route's refusal.
TEST(MomentPrefixCache, OperatorWithoutStructuredForm) {
  const ChainSpec chain =
      chain_of({OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {}}, OperatorEntry{QMX_OPERATOR_SNV, {}}});
  Fixture fx;
  const Walk without = fx.cached(chain, false);
  EXPECT_EQ(without.status, QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(without.message, "ZAD operator is not supported by the structured moment route");
  // The lookup of the prefix ending in SNV is counted as a miss before its transform fails, hence
  // two misses but one entry.
  EXPECT_EQ(without.misses, 2u);
  EXPECT_EQ(fx.cache.entries.size(), 1u);

  const Walk with = fx.cached(chain, true);
  EXPECT_EQ(with.status, QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(with.message, "operator 4 is not a supported strict-linear ZAD operator");
  // The smoothing prefix is now a hit. The one ending in SNV misses again because a failure is not
  // remembered, and the uncached restart adds nothing to the counters.
  EXPECT_EQ(with.hits, 1u);
  EXPECT_EQ(with.misses, 1u);
  EXPECT_EQ(fx.cache.entries.size(), 1u);
}

// A failing prefix stores nothing and ends the walk with its own status (no dense fallback
// for anything but a 10); the prefixes before it stay stored.
TEST(MomentPrefixCache, FailingPrefixStoresNothing) {
  Fixture fx;
  // The window length 4 is even, which the smoothing refuses as an invalid argument rather than as
  // unsupported.
  const OperatorEntry bad{QMX_OPERATOR_SAVGOL_SMOOTH, {4, 2}};
  const Walk first = fx.cached(chain_of({bad}));
  EXPECT_EQ(first.status, QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(first.message, "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]");
  EXPECT_TRUE(fx.cache.entries.empty());
  // The dense route is allowed here, yet the status stays that of the bad window. Both prefixes
  // miss, since the first walk stored nothing, and only the detrend one is kept.
  const Walk second = fx.cached(chain_of({kDetrend1, bad}), true);
  EXPECT_EQ(second.status, QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(second.misses, 2u);
  EXPECT_EQ(fx.cache.entries.size(), 1u);
  // A chain without operators has no prefix to look up; it is refused instead of returning the
  // input unchanged.
  const Walk empty = fx.cached(chain_of({}));
  EXPECT_EQ(empty.status, QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(empty.message, "ZAD sweep chain must not be empty");
}

TEST(MomentPrefixCache, FullCacheComputesWithoutStoring) {
  Fixture fx(12);
  for (size_t i = 0; i < MomentPrefixCache::kMaxEntries; ++i) {
    // The parameter runs 0.5, 0.51, 0.52 and so on, so each chain has a key of its own and adds
    // exactly one entry until the limit is reached.
    const Walk r = fx.cached(chain_of({OperatorEntry{QMX_OPERATOR_GAUSSIAN, {0.5 + 0.01 * static_cast<double>(i)}}}));
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  }
  ASSERT_EQ(fx.cache.entries.size(), MomentPrefixCache::kMaxEntries);
  const ChainSpec late = chain_of({kDetrend1, kDerivative});
  // The second round is the real check: had the first stored either prefix, it would report a hit.
  // Two misses each time, with records equal to the uncached ones, show that the walk carries on
  // from a result it could not store.
  for (int round = 0; round < 2; ++round) {
    const Walk r = fx.cached(late);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    EXPECT_EQ(r.misses, 2u) << round;
    EXPECT_EQ(r.hits, 0u) << round;
    EXPECT_EQ(r.route, OperatorMomentRoute::kStructured);
    expect_same_set(r.out, fx.uncached(late).out, "late chain");
  }
  EXPECT_EQ(fx.cache.entries.size(), MomentPrefixCache::kMaxEntries);
  // The stored prefixes still serve hits.
  EXPECT_EQ(fx.cached(chain_of({OperatorEntry{QMX_OPERATOR_GAUSSIAN, {0.5}}, kDerivative})).hits, 1u);
}

// A NaN parameter must not match a cached number (it would be scored as valid), and the
// key order must stay a strict weak ordering: NaN equals only NaN and sorts last.
TEST(MomentPrefixCache, NaNParameterNeverMatchesANumber) {
  const ChainSpec valid = chain_of({OperatorEntry{QMX_OPERATOR_WHITTAKER, {100.0}}});
  const ChainSpec nan = chain_of({OperatorEntry{QMX_OPERATOR_WHITTAKER, {NAN}}});
  // Both orders matter. With the number first, the NaN is looked up beside a stored 100; a plain <
  // finds neither smaller, which would make the keys equivalent and give a false hit. With NaN
  // first, its failure must leave nothing for the number to find.
  for (const bool valid_first : {true, false}) {
    Fixture fx;
    for (const bool is_valid : {valid_first, !valid_first}) {
      const Walk r = fx.cached(is_valid ? valid : nan);
      EXPECT_EQ(r.hits, 0u) << valid_first << is_valid;
      EXPECT_EQ(r.misses, 1u) << valid_first << is_valid;
      if (is_valid) {
        EXPECT_EQ(r.status, QMX_STATUS_OK) << r.message;
      } else {
        EXPECT_EQ(r.status, QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(r.message, "ZAD Whittaker lambda must be finite and positive");
      }
    }
    // The single entry is the valid chain's, whichever came first.
    EXPECT_EQ(fx.cache.entries.size(), 1u) << valid_first;
  }
}

TEST(MomentPrefixKey, Order) {
  // In the keys below, offsets has one value more than kinds and ends at the number of parameters:
  // {8}, {0, 2}, {5, 2} is one operator with two parameters.
  const auto key = [](std::vector<int32_t> kinds, std::vector<int32_t> offsets, std::vector<double> params) {
    return MomentPrefixKey{std::move(kinds), std::move(offsets), std::move(params)};
  };
  // Kinds first; a proper prefix before its extensions.
  const MomentPrefixKey k7 = key({7}, {0, 0}, {});
  // Sorts between the other two: {7} is a proper prefix of {7, 9}, and against {8} the first kind
  // already decides, 7 < 8, whatever the length.
  const MomentPrefixKey k7_9 = key({7, 9}, {0, 0, 0}, {});
  const MomentPrefixKey k8 = key({8}, {0, 0}, {});
  EXPECT_TRUE(k7 < k7_9);
  EXPECT_TRUE(k7_9 < k8);
  EXPECT_TRUE(k7 < k8);
  EXPECT_FALSE(k7_9 < k7);
  EXPECT_FALSE(k8 < k7_9);
  // Then offsets (an empty list before one value), then parameters.
  EXPECT_TRUE(key({8}, {0, 0}, {}) < key({8}, {0, 1}, {5.0}));
  // Kinds and offsets are equal here, so the first parameter decides, 5 < 7.
  EXPECT_TRUE(key({8}, {0, 2}, {5.0, 2.0}) < key({8}, {0, 2}, {7.0, 2.0}));
  // Parameters: -0 equals +0; NaN equals NaN and follows every number.
  const MomentPrefixKey minus_zero = key({17}, {0, 1}, {-0.0});
  const MomentPrefixKey plus_zero = key({17}, {0, 1}, {0.0});
  // Neither key being less than the other is what makes them equivalent, so -0 and +0 find the
  // same entry.
  EXPECT_FALSE(minus_zero < plus_zero);
  EXPECT_FALSE(plus_zero < minus_zero);
  const MomentPrefixKey nan = key({16}, {0, 1}, {NAN});
  const MomentPrefixKey hundred = key({16}, {0, 1}, {100.0});
  const MomentPrefixKey inf = key({16}, {0, 1}, {INFINITY});
  // A strict weak ordering may not put a key before itself; otherwise a search could not recognise
  // an equal key.
  EXPECT_FALSE(nan < nan);
  EXPECT_TRUE(hundred < nan);
  EXPECT_FALSE(nan < hundred);
  // Infinity is the largest number there is, so this places NaN after every one of them.
  EXPECT_TRUE(inf < nan);
}

}  // namespace
