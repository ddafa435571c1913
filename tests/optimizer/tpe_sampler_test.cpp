// The TPE sampler: a whole run against a Python rewrite, the good/bad split and bandwidth,
// and which trials enter a parameter's history.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <vector>

#include "fixtures/optimizer_model_based_ref.hpp"
#include "optimizer/tpe_sampler.hpp"
#include "probe_optimizer.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;
namespace ref = fixtures::optimizer_model_based;

qmx_optimizer_options_t tpe_options(uint64_t seed, int32_t startup) {
  qmx_optimizer_options_t o = default_options(seed);
  o.sampler = QMX_SAMPLER_TPE;
  o.n_startup_trials = startup;
  return o;
}

// The space of gen_optimizer_model_based.py's TPE run.
SearchSpace tpe_space() {
  SearchSpace s;
  s.params.push_back(float_param("x", 0, 1));
  s.params.push_back(int_param("k", 1, 20));
  s.params.push_back(categorical("m", {"a", "b", "c"}));
  s.params.push_back(log_float_param("lr", 1e-4, 1));
  s.params.push_back(ordinal("o", {5, 7, 11, 15}, {"5", "7", "11", "15"}));
  s.params.push_back(sorted_tuple("w", 2, 0, 1));
  return s;
}

double tpe_objective(const Trial& t) {
  const double dx = t.params[0].second.value - 0.3;
  const double dk = (t.params[1].second.value - 7.0) * 0.05;
  const double dl = t.params[3].second.value - 0.01;
  const double f = dx * dx + dk * dk + dl * dl * 10.0 + t.params[2].second.value * 0.1 + t.params[5].second.value * 0.01;
  const double d_o = t.params[4].second.value - 11.0;
  return f + d_o * d_o * 0.001;
}

// gen_optimizer_model_based.py rewrites the sampler (history, split, Parzen ratio over 24
// candidates, categorical weights with a prior of one) on the same draws.
TEST(TpeSampler, RunEqualsThePythonRewrite) {
  std::unique_ptr<Optimizer> opt = make_optimizer(tpe_space(), tpe_options(ref::kTpeSeed, ref::kTpeStartup));
  ASSERT_NE(opt, nullptr);
  for (size_t t = 0; t < ref::kTpeTrials.size(); ++t) {
    Trial* trial = ask_ok(*opt);
    ASSERT_NE(trial, nullptr);
    ASSERT_EQ(trial->params.size(), ref::kTpeTrials[t].size());
    for (size_t e = 0; e < trial->params.size(); ++e) {
      ASSERT_EQ(std::bit_cast<uint64_t>(trial->params[e].second.value), std::bit_cast<uint64_t>(ref::kTpeTrials[t][e]))
          << "trial " << t << " entry " << trial->params[e].first;
    }
    if (ref::kTpeFailed.count(static_cast<int64_t>(t)) != 0) {
      const TrialError error{"FAILED", "no fit", false};
      ASSERT_EQ(opt->tell_result(trial->id, QMX_TRIAL_FAILED, 0, &error), QMX_STATUS_OK);
    } else {
      ASSERT_EQ(opt->tell_result(trial->id, QMX_TRIAL_COMPLETED, tpe_objective(*trial), nullptr), QMX_STATUS_OK);
    }
  }
}

TEST(TpeSampler, SplitAndBandwidth) {
  TpeSampler opt(tpe_space(), tpe_options(1, 1));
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
  EXPECT_EQ(TpeSampler(tpe_space(), tpe_options(1, 0)).n_startup_trials(), 10);
  EXPECT_EQ(TpeSampler(tpe_space(), tpe_options(1, 3)).n_startup_trials(), 3);
}

// Only completed trials with a value whose entry is active enter the history.
TEST(TpeSampler, HistoryTakesCompletedActiveEntries) {
  SearchSpace space;
  space.params.push_back(categorical("m", {"a", "b"}));
  space.params.push_back(float_param("x", 0, 2));
  add_condition(space, 1, "m", "a");
  TpeSampler opt(space, tpe_options(6, 10));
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
