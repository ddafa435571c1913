// The ternary sampler: which parameter it drives, and the order in which it visits the grid.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "optimizer/ternary_sampler.hpp"
#include "probe_optimizer.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;

qmx_optimizer_options_t ternary_options(uint32_t direction = QMX_OPT_DIRECTION_MINIMIZE) {
  return sampler_options(QMX_SAMPLER_TERNARY, 8, 10, direction);
}

// One ask, and what is told about it (nothing while it keeps running).
struct Step {
  double value;                  // expected value of the driven parameter
  // Empty leaves the trial running, unless `status` says it failed.
  std::optional<double> result;  // completed with this objective
  uint32_t status = QMX_TRIAL_COMPLETED;
};

// Replays the steps on one optimizer. Each expected value depends on all earlier asks and tells,
// so changing one step can shift every later one.
void run(const SearchSpace& space, const char* target, const std::vector<Step>& steps,
         uint32_t direction = QMX_OPT_DIRECTION_MINIMIZE) {
  std::unique_ptr<Optimizer> opt = make_optimizer(space, ternary_options(direction));
  ASSERT_NE(opt, nullptr);
  for (size_t i = 0; i < steps.size(); ++i) {
    Trial* t = ask_ok(*opt);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->find(target)->value, steps[i].value) << "ask " << i;
    // Must be tested before `result`: a failed step carries no objective and would otherwise be
    // left running.
    if (steps[i].status == QMX_TRIAL_FAILED) {
      const TrialError error{"FAILED", "did not converge", false};
      ASSERT_EQ(opt->tell_result(t->id, QMX_TRIAL_FAILED, 0, &error), QMX_STATUS_OK);
    } else if (steps[i].result) {
      ASSERT_EQ(opt->tell_result(t->id, QMX_TRIAL_COMPLETED, *steps[i].result, nullptr), QMX_STATUS_OK);
    }
  }
}

// The float and the categorical come before the target, so the sampler has to skip them by kind to
// find it.
SearchSpace with_target(ParamSpec target) {
  SearchSpace s;
  s.params.push_back(float_param("alpha", 0, 1));
  s.params.push_back(categorical("m", {"a", "b"}));
  s.params.push_back(std::move(target));
  s.params.push_back(int_param("later", 0, 9));  // only the first integer parameter is driven
  return s;
}

// On 0..4 the ends 0 and 4 come first, then the middle 2. With 2 the best, the gaps beside it
// offer 1 and 3, and 1 is taken first. When maximizing, 0 is the best with 5.0, so the gap between
// 0 and 2 gives 1. After the failures at 0 and 2, the only scored value is 4, and the gap from 2
// to 4 gives 3.
TEST(TernarySampler, VisitsTheGrid) {
  const struct {
    const char* name;
    ParamSpec target;
    uint32_t direction;
    // The search works on grid indices, not values. For 1..100 the middle is index 50, value 51;
    // the gap from index 0 to 50 gives index 25, value 26; with 26 the best, the gap from 0 to 25
    // gives index 12, value 13.
    std::vector<Step> steps;
  } cases[] = {
      {"0..4: ends, middle, the gaps next to the best, then the best itself once all are seen",
       int_param("k", 0, 4),
       QMX_OPT_DIRECTION_MINIMIZE,
       {{0, 5.0}, {4, 3.0}, {2, 1.0}, {1, 0.5}, {3, 2.0}, {1, std::nullopt}}},
      {"maximizing takes the largest as best",
       int_param("k", 0, 4),
       QMX_OPT_DIRECTION_MAXIMIZE,
       {{0, 5.0}, {4, 3.0}, {2, 1.0}, {1, std::nullopt}}},
      {"running trials count as seen; without scores the smallest unseen index follows",
       int_param("k", 0, 4),
       QMX_OPT_DIRECTION_MINIMIZE,
       {{0, std::nullopt}, {4, std::nullopt}, {2, std::nullopt}, {1, std::nullopt}, {3, std::nullopt},
        {0, std::nullopt}}},
      {"failed trials are seen but not scored",
       int_param("k", 0, 4),
       QMX_OPT_DIRECTION_MINIMIZE,
       {{0, std::nullopt, QMX_TRIAL_FAILED}, {4, 1.0}, {2, std::nullopt, QMX_TRIAL_FAILED}, {3, std::nullopt}}},
      {"a single value always yields low",
       int_param("k", 3, 3),
       QMX_OPT_DIRECTION_MINIMIZE,
       {{3, 1.0}, {3, 0.5}, {3, std::nullopt}}},
      {"a step of 2 on 0..9 has the grid 0, 2, .., 8",
       int_param("k", 0, 9, 2),
       QMX_OPT_DIRECTION_MINIMIZE,
       {{0, 1.0}, {8, 2.0}, {4, 3.0}, {2, std::nullopt}}},
      {"log integers are driven on their integer grid",
       log_int_param("k", 1, 100),
       QMX_OPT_DIRECTION_MINIMIZE,
       {{1, 1.0}, {100, 2.0}, {51, 3.0}, {26, 0.5}, {13, std::nullopt}}},
      {"outward search from the best when the gap candidate is seen",
       int_param("k", 0, 6),
       QMX_OPT_DIRECTION_MINIMIZE,
       {{0, 0.0}, {6, 9.0}, {3, 9.0}, {1, 9.0}, {2, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(with_target(c.target), "k", c.steps, c.direction);
  }
}

TEST(TernarySampler, DrivesTheFirstIntegerParameterOnly) {
  // The grid is -5, -3, -1, 1, 3, 5, hence six values. "later" is an integer parameter too but
  // comes after "k".
  SearchSpace space = with_target(int_param("k", -5, 5, 2));
  TernarySampler opt(space, ternary_options());
  EXPECT_EQ(opt.target_name(), "k");
  EXPECT_EQ(opt.low(), -5);
  EXPECT_EQ(opt.high(), 5);
  EXPECT_EQ(opt.step(), 2);
  EXPECT_EQ(opt.n_values(), 6);

  // Without an integer parameter nothing is driven: the random sampler's trials.
  SearchSpace none;
  none.params.push_back(float_param("alpha", 0, 1));
  none.params.push_back(sorted_tuple("w", 2, 0, 10, true));
  TernarySampler undriven(none, ternary_options());
  EXPECT_TRUE(undriven.target_name().empty());
  // The base class with the same options has the same seed, so equal values show that the ternary
  // hooks took nothing over and used no extra draws.
  Optimizer random(none, ternary_options());
  for (int t = 0; t < 5; ++t) {
    const Trial* a = ask_ok(undriven);
    const Trial* b = ask_ok(random);
    for (size_t e = 0; e < a->params.size(); ++e) EXPECT_EQ(a->params[e].second.value, b->params[e].second.value);
  }
}

// An inactive entry of the driven parameter is not seen.
TEST(TernarySampler, InactiveEntriesAreNotSeen) {
  SearchSpace space;
  space.params.push_back(categorical("m", {"a", "b"}));
  space.params.push_back(int_param("k", 0, 4));
  add_condition(space, 1, "m", "a");
  TernarySampler opt(space, ternary_options());
  // Choice 1 of "m" is "b", which switches "k" off. Only "m" is fixed, so the value of "k" still
  // comes from the sampler.
  ASSERT_EQ(opt.enqueue({{"m", 1}}), QMX_STATUS_OK);  // k inactive
  Trial* t = ask_ok(opt);
  EXPECT_FALSE(t->params[1].second.active);
  // An inactive entry keeps the value it was filled with. That is why the sampler has to look at
  // `active` and not just at the value.
  EXPECT_EQ(t->params[1].second.value, 0);
  ASSERT_EQ(opt.enqueue({{"m", 0}}), QMX_STATUS_OK);
  t = ask_ok(opt);
  EXPECT_TRUE(t->params[1].second.active);
  EXPECT_EQ(t->params[1].second.value, 0);  // the inactive 0 did not count
  // Now the active 0 counts as seen, so the other end of the grid follows.
  EXPECT_EQ(opt.next_ternary_value(), 4);
}

}  // namespace
}  // namespace qmx::core::opt
