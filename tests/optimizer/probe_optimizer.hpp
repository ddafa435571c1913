// An optimizer whose sampler hooks, clock and counters the tests can steer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt::test {

// Everything but the seed comes from the initializer, so tests built on this follow any change of
// the defaults.
inline qmx_optimizer_options_t default_options(uint64_t seed = 0) {
  qmx_optimizer_options_t o;
  qmx_optimizer_options_init(&o);
  o.seed = seed;
  return o;
}

// Options of `sampler` with the given seed, startup count and direction.
inline qmx_optimizer_options_t sampler_options(uint32_t sampler, uint64_t seed = 1, int32_t n_startup_trials = 10,
                                               uint32_t direction = QMX_OPT_DIRECTION_MINIMIZE) {
  qmx_optimizer_options_t o = default_options(seed);
  o.sampler = sampler;
  o.n_startup_trials = n_startup_trials;
  o.direction = direction;
  return o;
}

// The next trial, expecting the ask to succeed.
inline Trial* ask_ok(Optimizer& opt) {
  // Starts null because EXPECT_EQ records a failed ask without ending the test, and the pointer is
  // returned either way.
  Trial* t = nullptr;
  EXPECT_EQ(opt.ask(&t), QMX_STATUS_OK);
  return t;
}

// Each hook is optional: when unset, sampling and the clock fall back to the base class, and the
// other hooks answer false.
class ProbeOptimizer : public Optimizer {
 public:
  using Optimizer::Optimizer;
  using Optimizer::next_uniform;

  std::function<bool(const ParamSpec&, double*)> numeric_hook;
  std::function<bool(const ParamSpec&, int*)> categorical_hook;
  // When set, the base sampling is skipped entirely, so the numeric and categorical hooks are not
  // reached through it.
  std::function<bool(Trial&, const FixedValues*)> sample_hook;  // replaces sample when set
  std::function<bool(int64_t)> boundary_hook;
  bool enqueue_allowed = true;
  // Time stands still at this value until a test changes it.
  std::optional<Clock::time_point> fake_now;

  Clock::time_point created_at() const { return created_at_; }
  // Writes both counters directly, so a test can start from a late id without asking for the
  // trials before it.
  void set_counters(int64_t next_trial_id, int64_t event_sequence) {
    next_trial_id_ = next_trial_id;
    event_sequence_ = event_sequence;
  }

  bool sample(Trial& trial, const FixedValues* fixed) override {
    return sample_hook ? sample_hook(trial, fixed) : Optimizer::sample(trial, fixed);
  }

 protected:
  bool override_numeric(const ParamSpec& spec, double* out) override {
    return numeric_hook ? numeric_hook(spec, out) : false;
  }
  bool override_categorical(const ParamSpec& spec, int* out) override {
    return categorical_hook ? categorical_hook(spec, out) : false;
  }
  bool allow_enqueue() const override { return enqueue_allowed; }
  bool at_generation_boundary(int64_t id) const override { return boundary_hook ? boundary_hook(id) : false; }
  Clock::time_point now() const override { return fake_now ? *fake_now : Optimizer::now(); }
};

}  // namespace qmx::core::opt::test
