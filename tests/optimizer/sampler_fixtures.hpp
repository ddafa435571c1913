// What the sampler tests share with the fixture scripts gen_optimizer_population.py and
// gen_optimizer_model_based.py: their mixed space, their objective and the replay of a run.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <set>

#include "optimizer/optimizer.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt::test {

// x float [0, 1]; k int 1..20; m categorical a, b, c; lr log float [1e-4, 1]; with_ordinal:
// o ordinal 5, 7, 11, 15; w a sorted tuple of two floats in [0, 1].
inline SearchSpace fixture_space(bool with_ordinal = false) {
  SearchSpace s;
  s.params.push_back(float_param("x", 0, 1));
  s.params.push_back(int_param("k", 1, 20));
  s.params.push_back(categorical("m", {"a", "b", "c"}));
  s.params.push_back(log_float_param("lr", 1e-4, 1));
  if (with_ordinal) s.params.push_back(ordinal("o", {5, 7, 11, 15}, {"5", "7", "11", "15"}));
  s.params.push_back(sorted_tuple("w", 2, 0, 1));
  return s;
}

// The scripts' objective, in their order of operations.
inline double fixture_objective(const Trial& t) {
  const double dx = t.find("x")->value - 0.3;
  const double dk = (t.find("k")->value - 7.0) * 0.05;
  const double dl = t.find("lr")->value - 0.01;
  const double f = dx * dx + dk * dk + dl * dl * 10.0 + t.find("m")->value * 0.1 + t.find("w#0")->value * 0.01;
  const TrialParam* o = t.find("o");
  if (o == nullptr) return f;
  const double d_o = o->value - 11.0;
  return f + d_o * d_o * 0.001;
}

inline void tell_failed(Optimizer& opt, int64_t id) {
  const TrialError error{"DIVERGED", "no fit", false};
  ASSERT_EQ(opt.tell_result(id, QMX_TRIAL_FAILED, 0, &error), QMX_STATUS_OK);
}

// Asks every trial of a scripted run, compares its entries bit for bit (and hands it to
// `check`, when given) and tells it at once: failed when listed, else completed with the
// objective, negated when maximizing.
template <class Rows>
void replay_run(Optimizer& opt, const Rows& trials, const std::set<int64_t>& failed, bool maximize,
                const std::function<void(const Trial&, size_t)>& check = {}) {
  for (size_t t = 0; t < trials.size(); ++t) {
    Trial* trial = nullptr;
    ASSERT_EQ(opt.ask(&trial), QMX_STATUS_OK) << "trial " << t;
    ASSERT_EQ(trial->params.size(), trials[t].size());
    for (size_t e = 0; e < trial->params.size(); ++e) {
      ASSERT_EQ(std::bit_cast<uint64_t>(trial->params[e].second.value), std::bit_cast<uint64_t>(trials[t][e]))
          << "trial " << t << " entry " << trial->params[e].first;
    }
    if (check) check(*trial, t);
    if (failed.count(static_cast<int64_t>(t)) != 0) {
      tell_failed(opt, trial->id);
    } else {
      const double f = fixture_objective(*trial);
      ASSERT_EQ(opt.tell_result(trial->id, QMX_TRIAL_COMPLETED, maximize ? -f : f, nullptr), QMX_STATUS_OK);
    }
  }
}

}  // namespace qmx::core::opt::test
