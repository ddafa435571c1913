// Filling trials: unit mappings and grids, fixed values, the random sampler's draws,
// conditions and hard constraints.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/optimizer_random_ref.hpp"
#include "optimizer/optimizer.hpp"
#include "probe_optimizer.hpp"
#include "rng/splitmix64.hpp"
#include "space_builders.hpp"
#include "virazo.h"

namespace qmx::core::opt {
namespace {

using namespace test;

SearchSpace space_of(std::vector<ParamSpec> params) {
  SearchSpace s;
  s.params = std::move(params);
  return s;
}

// The result lies in [0, 1): the upper limit is the largest double below 1, so scaling a unit by a
// number of choices cannot select one past the last. NaN becomes 0 instead of spreading into the
// mapped value.
TEST(UnitMapping, ClampUnit) {
  EXPECT_EQ(clamp_unit(std::nan("")), 0.0);
  EXPECT_EQ(clamp_unit(-0.5), 0.0);
  EXPECT_EQ(clamp_unit(0.25), 0.25);
  EXPECT_EQ(clamp_unit(1.0), 0x1.fffffffffffffp-1);
  EXPECT_EQ(clamp_unit(7.0), 0x1.fffffffffffffp-1);
}

// The index of the last grid point not above `high`: (9 - 1) / 3 = 2.67 gives 2, so 1..9 ends at
// 7. In doubles 0.3 / 0.1 falls just short of 3, so flooring it without a tolerance would lose the
// point 0.3.
TEST(UnitMapping, GridMaxIndex) {
  const struct {
    const char* name;
    ParamSpec spec;
    double max_index;
  } cases[] = {
      {"int 1..10 step 3", int_param("k", 1, 10, 3), 3},
      {"int 1..9 step 3", int_param("k", 1, 9, 3), 2},
      {"float 0..1 step 0.3", float_param("x", 0, 1, 0.3), 3},
      {"float 0..1 step 0.1", float_param("x", 0, 1, 0.1), 10},
      {"float 0..0.3 step 0.1 (0.1 * 3 passes 0.3 by an ulp)", float_param("x", 0, 0.3, 0.1), 3},
      {"single point", float_param("x", 2, 2, 0.5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grid_max_index(c.spec), c.max_index);
  }
}

// The tolerance absorbs rounding in grid points but has to stay well below the step, or
// neighbouring points would be taken for one another. With a step of 1e-15 the 16 ulps, about
// 3.6e-15, would span several points, so the cap of 2.5e-16 applies.
TEST(UnitMapping, GridToleranceIsCappedAtAQuarterStep) {
  const ParamSpec fine = float_param("x", 0, 1, 0.1);
  EXPECT_EQ(grid_value_tolerance(fine, 0.3, 0.30000000000000004), 16 * 0x1p-52);  // 16 ulps of 1
  const ParamSpec tiny = float_param("x", 0, 1, 1e-15);
  EXPECT_EQ(grid_value_tolerance(tiny, 0, 1), 0.25 * 1e-15);
  EXPECT_EQ(grid_value_tolerance(fine, HUGE_VAL, 0), 0.025);  // an infinite ulp leaves the cap
}

// Grid units pick a point by index: 0.5 on 1, 4, 7, 10 gives the third, 7. Log ranges interpolate
// between the logarithms, so 0.5 on 1..1000 gives sqrt(1000) = 31.6, rounded to 32 for an integer.
// The expected grid values are written as products such as 0.3 * 3 because the comparison is exact
// and the product need not equal the literal 0.9.
TEST(UnitMapping, NumericFromUnit) {
  const struct {
    const char* name;
    ParamSpec spec;
    double u;
    double value;
  } cases[] = {
      {"int grid u .99", int_param("k", 1, 10, 3), 0.99, 10},
      {"int grid u .5", int_param("k", 1, 10, 3), 0.5, 7},
      {"int grid u 0", int_param("k", 1, 10, 3), 0.0, 1},
      {"int grid u NaN", int_param("k", 1, 10, 3), std::nan(""), 1},
      {"int grid u 1 clamps", int_param("k", 1, 10, 3), 1.0, 10},
      {"float grid top", float_param("x", 0, 1, 0.3), 0.99, 0.3 * 3},
      {"float grid 0.1", float_param("x", 0, 1, 0.1), 0.3, 0.1 * 3},
      {"log int 1..1000 u .5", log_int_param("n", 1, 1000), 0.5, 32},
      {"log float", log_float_param("lr", 1e-4, 1), 0.5, std::exp(std::log(1e-4) + 0.5 * (0 - std::log(1e-4)))},
      {"linear float", float_param("x", -1, 3), 0.25, 0.0},
      {"linear integer without step", [] {
         // The explicit step of 0 takes the integer off the grid path.
         ParamSpec p = int_param("k", 2, 5, 0);
         return p;
       }(), 0.99, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Optimizer::numeric_from_unit(c.spec, c.u), c.value);
  }
  // The float grid 0, 0.3, 0.6, 0.9 never reaches 1.2, however close u comes to 1.
  const ParamSpec grid = float_param("x", 0, 1, 0.3);
  // Multiples of 1/64 are exact in binary, so the loop visits 64 units and stops before 1.
  for (double u = 0; u < 1; u += 1.0 / 64) EXPECT_LE(Optimizer::numeric_from_unit(grid, u), 1.0);
}

// The inverse mapping clamps to the closed range [0, 1], so `high` and beyond give exactly 1,
// unlike clamp_unit. An empty range gives 0 instead of dividing 0 by 0. For x = -1 on the log
// range 1..5 there is no logarithm; the linear formula gives -2 / 4 = -0.5, which clamps to 0.
TEST(UnitMapping, UnitFromNumeric) {
  const struct {
    const char* name;
    ParamSpec spec;
    double x;
    double u;
  } cases[] = {
      {"linear", float_param("x", 2, 6), 3, 0.25},
      {"below low clamps", float_param("x", 2, 6), 0, 0},
      {"above high clamps", float_param("x", 2, 6), 9, 1},
      {"NaN", float_param("x", 2, 6), std::nan(""), 0},
      {"empty range", float_param("x", 2, 2), 2, 0},
      {"log", log_float_param("lr", 1e-4, 1), 1e-2, (std::log(1e-2) - std::log(1e-4)) / (0 - std::log(1e-4))},
      {"log with x <= 0 falls back to linear", log_float_param("lr", 1, 5), -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Optimizer::unit_from_numeric(c.spec, c.x), c.u);
  }
}

// For a categorical or ordinal, `x` is a choice index, which is rounded and then clamped to the
// list: 7 of three choices becomes 2, and 0.6 becomes 1 where truncation would give 0. The stored
// value is the one listed at that index, so ordinal index 1 stores 2.5.
TEST(TrialValues, SetTrialValue) {
  const ParamSpec cat = categorical("c", {"a", "b", "c"});
  const ParamSpec ord = ordinal("o", {0.5, 2.5}, {"0.5", "2.5"});
  const struct {
    const char* name;
    const ParamSpec* spec;
    double x;
    int32_t index;
    double value;
    const char* label;
  } cases[] = {
      {"categorical index 7 of 3", &cat, 7, 2, 2.0, "c"},
      {"categorical -3", &cat, -3, 0, 0.0, "a"},
      {"categorical 0.6 rounds", &cat, 0.6, 1, 1.0, "b"},
      {"ordinal 1", &ord, 1, 1, 2.5, "2.5"},
      {"ordinal 1.5 rounds half away", &ord, 1.5, 1, 2.5, "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trial t;
    Optimizer::set_trial_value(t, *c.spec, c.x);
    ASSERT_EQ(t.params.size(), 1u);
    EXPECT_EQ(t.params[0].first, c.spec->name);
    EXPECT_EQ(t.params[0].second.category_index, c.index);
    EXPECT_EQ(t.params[0].second.value, c.value);
    EXPECT_EQ(t.params[0].second.label, c.label);
    EXPECT_TRUE(t.params[0].second.active);
  }
  // A numeric parameter stores `x` itself and marks the absence of a choice with index -1 and no
  // label.
  Trial t;
  Optimizer::set_trial_value(t, float_param("x", 0, 1), 0.123);
  EXPECT_EQ(t.params[0].second.value, 0.123);
  EXPECT_EQ(t.params[0].second.category_index, -1);
  EXPECT_EQ(t.params[0].second.label, "");
}

// The mixed space of gen_optimizer_random.py, built through the C interface.
qmx_search_space_s* mixed_space() {
  // The order of the add calls is the order in which parameters draw, so moving one would change
  // every value compared with the fixture. EXPECT is used because ASSERT cannot return from a
  // function with a result. The caller owns the space and has to destroy it.
  qmx_search_space_s* s = nullptr;
  EXPECT_EQ(qmx_search_space_create(&s), QMX_STATUS_OK);
  const char* methods[] = {"nipals", "simpls", "svd"};
  const double windows[] = {5, 7, 11, 15};
  EXPECT_EQ(qmx_search_space_add_int(s, "n_components", 1, 20, 1, 0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_int(s, "n_iter", 1, 1000, 1, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_float(s, "alpha", 0, 1, 0.1, 0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_float(s, "lr", 1e-4, 1, 0, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_categorical(s, "method", QMX_CATEGORY_STRING, methods, 3), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_ordinal(s, "window", windows, 4), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_sorted_tuple(s, "cuts", 3, 400, 2500, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_float(s, "scale", -1, 1, 0, 0), QMX_STATUS_OK);
  EXPECT_EQ(qmx_search_space_add_sorted_tuple(s, "bounds", 2, 0, 1, 0), QMX_STATUS_OK);
  return s;
}

// An independent Python rewrite of SplitMix64 and of the unit mapping (gen_optimizer_random.py)
// gives the first 50 trials bit for bit.
TEST(RandomSampler, ReproducesThePythonRewrite) {
  namespace ref = fixtures::optimizer_random;
  qmx_search_space_s* space = mixed_space();
  qmx_optimizer_options_t options = default_options(ref::kSeed);
  // Starts as an error, so the check for OK below passes only if make_optimizer has written the
  // status.
  qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
  std::unique_ptr<Optimizer> opt = make_optimizer(*space, options, &status);
  // The space is gone before the first ask, so the optimizer must not depend on it any longer.
  qmx_search_space_destroy(space);
  ASSERT_EQ(status, QMX_STATUS_OK);
  // Nine parameters give twelve entries: seven single ones, three for "cuts" and two for "bounds".
  const char* names[ref::kEntries] = {"n_components", "n_iter", "alpha",  "lr",     "method",   "window",
                                      "cuts#0",       "cuts#1", "cuts#2", "scale",  "bounds#0", "bounds#1"};
  for (int t = 0; t < ref::kTrials; ++t) {
    Trial* trial = nullptr;
    ASSERT_EQ(opt->ask(&trial), QMX_STATUS_OK);
    ASSERT_EQ(trial->params.size(), static_cast<size_t>(ref::kEntries));
    for (int e = 0; e < ref::kEntries; ++e) {
      SCOPED_TRACE(testing::Message() << "trial " << t << " entry " << names[e]);
      EXPECT_EQ(trial->params[e].first, names[e]);
      // Comparing the bits also tells 0.0 from -0.0, which == would treat as equal.
      EXPECT_EQ(std::bit_cast<uint64_t>(trial->params[e].second.value), std::bit_cast<uint64_t>(ref::kValues[t][e]));
      EXPECT_EQ(trial->params[e].second.category_index, ref::kIndices[t][e]);
    }
  }
}

// Hooks that answer consume no draw; a categorical without labels draws nothing.
TEST(RandomSampler, DrawsOncePerParameterNotOverridden) {
  SearchSpace space = space_of({float_param("a", 0, 1), categorical("c", {"x", "y", "z"}), float_param("b", 0, 1)});
  ParamSpec empty = categorical("e", {});
  // The order becomes a, e, c, b. Two hooked parameters and the one without labels thus precede
  // "b", and a draw by any of them would shift the value of "b".
  space.params.insert(space.params.begin() + 1, empty);
  ProbeOptimizer opt(space, default_options(7));
  opt.numeric_hook = [](const ParamSpec& s, double* out) {
    // Returning false declines the parameter and leaves it to the random sampler.
    if (s.name != "a") return false;
    *out = 123.0;  // used unchanged, even outside the domain
    return true;
  };
  opt.categorical_hook = [](const ParamSpec& s, int* out) {
    if (s.name != "c") return false;
    *out = 9;  // clamped to the last choice
    return true;
  };
  Trial* t = nullptr;
  ASSERT_EQ(opt.ask(&t), QMX_STATUS_OK);
  ASSERT_EQ(t->params.size(), 4u);
  EXPECT_EQ(t->params[0].second.value, 123.0);
  EXPECT_EQ(t->params[1].second.category_index, 0);  // no labels: index 0, no draw
  EXPECT_EQ(t->params[1].second.label, "");
  EXPECT_EQ(t->params[2].second.category_index, 2);
  EXPECT_EQ(t->params[2].second.label, "z");
  // Only "b" drew: it holds the engine's first uniform.
  qmx::rng::SplitMix64 engine(7);
  EXPECT_EQ(t->params[3].second.value, engine.next_double());
  // The second uniform follows directly, so the whole trial took exactly one draw.
  EXPECT_EQ(opt.next_uniform(), engine.next_double());
}

TEST(RandomSampler, FixedValuesWinAndTheRestIsRandom) {
  SearchSpace space = space_of({float_param("a", 0, 1), categorical("c", {"x", "y", "z"}), float_param("b", 5, 6)});
  ProbeOptimizer opt(space, default_options(3));
  // The index 7 clamps to 2, "z". The name "zz" is not in the space and has no effect.
  const FixedValues fixed = {{"c", 7}, {"zz", 1}, {"c", 0}};  // the first pair of a name wins
  Trial t;
  ASSERT_TRUE(opt.sample(t, &fixed));
  EXPECT_EQ(t.params[1].second.category_index, 2);
  EXPECT_EQ(t.params[1].second.label, "z");
  qmx::rng::SplitMix64 engine(3);
  // "a" takes the first draw and "b" the second, scaled to 5 + u. The fixed "c" between them
  // consumes none, so fixing a value shifts the draws of the parameters after it.
  EXPECT_EQ(t.params[0].second.value, engine.next_double());
  EXPECT_EQ(t.params[2].second.value, 5 + engine.next_double());
}

TEST(RandomSampler, SortedTupleIsAscendingAndNeverFixed) {
  SearchSpace space = space_of({sorted_tuple("w", 3, 0, 1), sorted_tuple("k", 4, 1, 3, true)});
  // One optimizer serves all 20 repetitions, so its engine moves on and each repetition sees
  // different draws.
  ProbeOptimizer opt(space, default_options(11));
  const FixedValues fixed = {{"w", 0.5}};
  for (int rep = 0; rep < 20; ++rep) {
    Trial t;
    ASSERT_TRUE(opt.sample(t, &fixed));
    // Three elements of "w" and four of "k", each an entry of its own. Four integers from 1..3
    // must repeat a value, so ascending order cannot mean strictly increasing.
    ASSERT_EQ(t.params.size(), 7u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.params[i].first, "w#" + std::to_string(i));
    EXPECT_LE(t.params[0].second.value, t.params[1].second.value);
    EXPECT_LE(t.params[1].second.value, t.params[2].second.value);
    for (int i = 3; i < 7; ++i) {
      const double v = t.params[i].second.value;
      EXPECT_EQ(v, std::floor(v));
      EXPECT_GE(v, 1);
      EXPECT_LE(v, 3);
    }
  }
}

// A space whose hard constraints no configuration meets: k always requires c (active only
// when m is "a") and also requires m to be "b".
SearchSpace unsatisfiable_space() {
  // "k" has no parent, so it is always present and triggers both requirements: the first needs "m"
  // to be "a", the second "b".
  SearchSpace s = space_of({int_param("k", 1, 5), categorical("m", {"a", "b"}), float_param("c", 0, 1)});
  add_condition(s, 2, "m", "a");
  s.constraints.push_back(constraint(QMX_CONSTRAINT_REQUIRES, {"k", "c"}, {"", ""}));
  s.constraints.push_back(constraint(QMX_CONSTRAINT_REQUIRES, {"k", "m"}, {"", "b"}));
  return s;
}

TEST(RandomSampler, GivesUpAfter200AttemptsWithTheEngineAdvanced) {
  const SearchSpace space = unsatisfiable_space();
  // Validation accepts the space. The contradiction shows only when trials are sampled, which is
  // why sampling needs a limit on its attempts.
  ASSERT_EQ(space.validate(QMX_SAMPLER_RANDOM), QMX_STATUS_OK);
  ProbeOptimizer opt(space, default_options(5));
  Trial* t = nullptr;
  EXPECT_EQ(opt.ask(&t), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t, nullptr);
  // A failed ask creates no trial, uses up no id and records no event; the engine is what moves.
  EXPECT_EQ(opt.next_trial_id(), 0);
  EXPECT_EQ(opt.event_sequence(), 0);
  EXPECT_TRUE(opt.trials().empty());
  qmx::rng::SplitMix64 engine(5);
  // "k", "m" and "c" draw in every attempt, even when "m" makes "c" inactive, because values are
  // drawn regardless of activity. That gives 600 draws before the next uniform.
  for (int i = 0; i < 200 * 3; ++i) engine.next();  // three draws per attempt
  EXPECT_EQ(opt.next_uniform(), engine.next_double());
}

// Activity follows the chain of parents: an entry is active only if its parent is active and the
// parent's label satisfies the condition. A tuple is one parameter in the conditions but three
// entries in the trial, and all of them share its activity.
TEST(Conditions, ActivityFollowsParentsAndLabels) {
  SearchSpace space = space_of({categorical("model", {"pls", "ridge"}), categorical("solver", {"nipals", "svd"}),
                                int_param("n_iter", 1, 100), float_param("alpha", 0, 1), sorted_tuple("w", 3, 0, 1)});
  add_condition(space, 1, "model", "pls");                                  // solver when model is pls
  add_condition(space, 2, "solver", "nipals");                              // n_iter when solver is nipals
  add_condition(space, 3, "model", "pls", QMX_CONDITION_ACTIVE_IF_NOT_IN);  // alpha unless pls
  add_condition(space, 4, "model", "ridge");                                // w when ridge
  ASSERT_EQ(space.validate(QMX_SAMPLER_RANDOM), QMX_STATUS_OK);
  Optimizer opt(space, default_options());

  // Builds a trial by hand with labels alone, since the conditions look at the parents' labels and
  // not at their values.
  const auto trial = [](const char* model, const char* solver) {
    Trial t;
    const auto add = [&](std::string name, std::string label) {
      TrialParam p;
      p.label = std::move(label);
      t.params.emplace_back(std::move(name), std::move(p));
    };
    add("model", model);
    add("solver", solver);
    // The entries have to follow the order of the space, because the expected flags are matched by
    // position.
    add("n_iter", "");
    add("alpha", "");
    for (int i = 0; i < 3; ++i) add("w#" + std::to_string(i), "");
    return t;
  };
  const struct {
    const char* model;
    const char* solver;
    std::vector<bool> active;  // model, solver, n_iter, alpha, w#0..2
  } cases[] = {
      {"pls", "nipals", {true, true, true, false, false, false, false}},
      {"pls", "svd", {true, true, false, false, false, false, false}},
      // solver's label matches, but solver itself is off: n_iter is off too.
      {"ridge", "nipals", {true, false, false, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << "/" << c.solver);
    Trial t = trial(c.model, c.solver);
    opt.apply_conditions(t);
    for (size_t e = 0; e < t.params.size(); ++e) EXPECT_EQ(t.params[e].second.active, c.active[e]) << t.params[e].first;
  }
}

// A parent link that validation never sees (set on the record, not by a condition) may form a
// cycle; its members end inactive instead of recursing forever.
TEST(Conditions, ParentLinkCycleEndsInactive) {
  SearchSpace space = space_of({categorical("a", {"x"}), categorical("b", {"x"}), categorical("c", {"x"})});
  // Set directly because add_condition would also append a constraint, where validation could see
  // the link.
  space.params[0].parent = "b";
  space.params[0].parent_labels = {"x"};
  space.params[1].parent = "a";
  space.params[1].parent_labels = {"x"};
  // A parent name that is not in the space leaves "c" inactive as well.
  space.params[2].parent = "missing";
  Optimizer opt(space, default_options());
  Trial t;
  // Sampling still succeeds: an inactive parameter does not make a trial invalid.
  ASSERT_TRUE(opt.sample(t, nullptr));
  for (const auto& [name, p] : t.params) EXPECT_FALSE(p.active) << name;
}

// A reference is present when its parameter is active and has the given label. Kind 0 fails only
// if all its references are present, so two of three pass. Kind 1 fails if the first is present
// and the second is not, and kind 2 if both are. Kind 3 is a condition, which this check leaves to
// apply_conditions.
TEST(Constraints, PresenceRules) {
  SearchSpace space = space_of({categorical("a", {"x", "y"}), categorical("b", {"x", "y"}),
                                categorical("c", {"x", "y"})});
  const auto trial = [](const char* a, const char* b, const char* c, bool c_active = true) {
    Trial t;
    const char* names[] = {"a", "b", "c"};
    const char* labels[] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
      TrialParam p;
      p.label = labels[i];
      t.params.emplace_back(names[i], p);
    }
    // Only "c" can be switched off, which lets a case show that a matching label on an inactive
    // entry does not count.
    t.params[2].second.active = c_active;
    return t;
  };
  const struct {
    const char* name;
    Constraint c;
    Trial trial;
    bool ok;
  } cases[] = {
      {"mutex of three, all present", constraint(0, {"a", "b", "c"}, {"x", "x", "x"}), trial("x", "x", "x"), false},
      {"mutex of three, two present", constraint(0, {"a", "b", "c"}, {"x", "x", "x"}), trial("x", "x", "y"), true},
      {"mutex, inactive reference", constraint(0, {"a", "c"}, {"", ""}), trial("x", "x", "x", false), true},
      {"requires met", constraint(1, {"a", "b"}, {"x", "y"}), trial("x", "y", "x"), true},
      {"requires broken", constraint(1, {"a", "b"}, {"x", "y"}), trial("x", "x", "x"), false},
      {"requires not triggered", constraint(1, {"a", "b"}, {"x", "y"}), trial("y", "x", "x"), true},
      {"excludes broken", constraint(2, {"a", "b"}, {"", "y"}), trial("x", "y", "x"), false},
      {"excludes met", constraint(2, {"a", "b"}, {"", "y"}), trial("x", "x", "x"), true},
      {"unknown name is absent", constraint(1, {"a", "zz"}, {"", ""}), trial("x", "x", "x"), false},
      {"conditions are skipped", constraint(3, {"a", "b"}, {"", "y"}), trial("x", "x", "x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy holding a single constraint, so the result depends on that rule
    // alone.
    SearchSpace s = space;
    s.constraints = {c.c};
    Optimizer opt(s, default_options());
    EXPECT_EQ(opt.constraints_ok(c.trial), c.ok);
  }
}

TEST(DecodeCandidate, MapsUnitCoordinatesInSpaceOrder) {
  SearchSpace space = space_of({int_param("k", 1, 10, 3), categorical("c", {"a", "b", "c"}), sorted_tuple("w", 2, 0, 1),
                                float_param("x", 0, 4), ordinal("o", {1, 2}, {"1", "2"})});
  add_condition(space, 3, "c", "b");
  ProbeOptimizer opt(space, default_options(9));
  Trial t;
  // Coordinate 2 belongs to the tuple and is not used; "o" has no coordinate and takes 0.5.
  opt.decode_candidate({0.99, 0.5, 0.123, 1.5}, t, nullptr);
  ASSERT_EQ(t.params.size(), 6u);
  EXPECT_EQ(t.params[0].second.value, 10);
  EXPECT_EQ(t.params[1].second.category_index, 1);
  EXPECT_EQ(t.params[1].second.label, "b");
  qmx::rng::SplitMix64 engine(9);
  // The tuple ignores its coordinate and takes the engine's first two draws, so the expected pair
  // is drawn in the same order and then sorted.
  double w0 = engine.next_double(), w1 = engine.next_double();
  if (w1 < w0) std::swap(w0, w1);
  EXPECT_EQ(t.params[2].first, "w#0");
  EXPECT_EQ(t.params[2].second.value, w0);
  EXPECT_EQ(t.params[3].second.value, w1);
  EXPECT_EQ(t.params[4].second.value, 0x1.fffffffffffffp-1 * 4);  // 1.5 clamps below 1
  EXPECT_TRUE(t.params[4].second.active);
  EXPECT_EQ(t.params[5].second.category_index, 1);

  const FixedValues fixed = {{"c", 0}};
  // Decodes into the same trial again. Its entries must be replaced rather than appended, or index
  // 1 would still hold "b". The fixed index 0 wins over the coordinate 0.9, which would have
  // chosen "c".
  opt.decode_candidate({0.0, 0.9}, t, &fixed);
  EXPECT_EQ(t.params[1].second.category_index, 0);
  EXPECT_FALSE(t.params[4].second.active);  // x follows c = "b"
}

}  // namespace
}  // namespace qmx::core::opt
