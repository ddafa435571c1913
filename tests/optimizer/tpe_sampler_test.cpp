// The TPE sampler: a whole run against a Python rewrite, the good/bad split and bandwidth,
// and which trials enter a parameter's history.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fixtures/optimizer_model_based_ref.hpp"
#include "optimizer/tpe_sampler.hpp"
#include "probe_optimizer.hpp"
#include "sampler_fixtures.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;
namespace ref = fixtures::optimizer_model_based;

// gen_optimizer_model_based.py rewrites the sampler (history, split, Parzen ratio over 24
// candidates, categorical weights with a prior of one) on the same draws.
TEST(TpeSampler, RunEqualsThePythonRewrite) {
  std::unique_ptr<Optimizer> opt =
      make_optimizer(fixture_space(true), sampler_options(QMX_SAMPLER_TPE, ref::kTpeSeed, ref::kTpeStartup));
  ASSERT_NE(opt, nullptr);
  replay_run(*opt, ref::kTpeTrials, ref::kTpeFailed, false);
}

TEST(TpeSampler, SplitAndBandwidth) {
  TpeSampler opt(fixture_space(true), sampler_options(QMX_SAMPLER_TPE, 1, 1));
  const struct {
    int64_t n;
    int64_t good;
    double bandwidth;
  } cases[] = {{2, 1, 0x1.6a09e667f3bccp-1}, {3, 1, 0x1.279a74590331dp-1}, {4, 1, 0.5},
               {5, 2, 0x1.c9f25c5bfedd9p-2}, {100, 25, 0.1},              {1000, 250, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " completed trials");
    EXPECT_EQ(opt.good_count(c.n), c.good);
    EXPECT_EQ(TpeSampler::bandwidth(c.n), c.bandwidth);
  }
  // The startup count comes from the options, 10 when they give less than 1.
  EXPECT_EQ(TpeSampler(fixture_space(true), sampler_options(QMX_SAMPLER_TPE, 1, 0)).n_startup_trials(), 10);
  EXPECT_EQ(TpeSampler(fixture_space(true), sampler_options(QMX_SAMPLER_TPE, 1, 3)).n_startup_trials(), 3);
}

// Only completed trials with a value whose entry is active enter the history.
TEST(TpeSampler, HistoryTakesCompletedActiveEntries) {
  SearchSpace space;
  space.params.push_back(categorical("m", {"a", "b"}));
  space.params.push_back(float_param("x", 0, 2));
  add_condition(space, 1, "m", "a");
  TpeSampler opt(space, sampler_options(QMX_SAMPLER_TPE, 6, 10));
  const struct {
    int m;
    uint32_t status;
    double value;
  } trials[] = {
      {0, QMX_TRIAL_COMPLETED, 1.0}, {1, QMX_TRIAL_COMPLETED, 2.0}, {0, QMX_TRIAL_FAILED, 0.0},
      {0, QMX_TRIAL_PRUNED, 0.0},    {0, QMX_TRIAL_RUNNING, 0.0},   {0, QMX_TRIAL_COMPLETED, 3.0},
  };
  for (const auto& t : trials) {
    ASSERT_EQ(opt.enqueue({{"m", t.m}, {"x", 0.25 * (1.0 + t.value)}}), QMX_STATUS_OK);
    Trial* trial = ask_ok(opt);
    if (t.status == QMX_TRIAL_FAILED) {
      const TrialError error{"FAILED", "no fit", false};
      ASSERT_EQ(opt.tell_result(trial->id, t.status, 0, &error), QMX_STATUS_OK);
    } else if (t.status != QMX_TRIAL_RUNNING) {
      ASSERT_EQ(opt.tell_result(trial->id, t.status, t.value, nullptr), QMX_STATUS_OK);
    }
  }
  using History = std::vector<std::pair<double, double>>;
  EXPECT_EQ(opt.history(space.params[1]), (History{{0.25, 1.0}, {0.5, 3.0}}));  // unit positions
  EXPECT_EQ(opt.history(space.params[0]), (History{{0, 1.0}, {1, 2.0}, {0, 3.0}}));
}

}  // namespace
}  // namespace qmx::core::opt
