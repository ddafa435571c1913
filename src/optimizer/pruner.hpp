// Pruners: whether a running trial that just reported an intermediate score should stop.
// They keep only their parameters; every verdict is computed from the trial list.
#pragma once

#include <memory>
#include <vector>

#include "optimizer/trial.hpp"
#include "virazo/optimizer.h"

namespace qmx::core::opt {

class Pruner {
 public:
  virtual ~Pruner() = default;
  // `trial` is the reporting trial with its new report appended, `trials` every trial in ask
  // order (the reporting one included), `direction` 2 to maximize, anything else to minimize.
  virtual bool should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                            int32_t direction) const = 0;
};

// Prunes a report worse than the median of the other trials' reports at the same step.
class MedianPruner final : public Pruner {
 public:
  MedianPruner(int32_t n_startup_trials, int32_t n_warmup_steps)
      : n_startup_trials(n_startup_trials), n_warmup_steps(n_warmup_steps) {}
  bool should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                    int32_t direction) const override;

  int32_t n_startup_trials;
  int32_t n_warmup_steps;
};

// Asynchronous successive halving: keeps the best 1/eta of the reports at each step.
class AshaPruner final : public Pruner {
 public:
  explicit AshaPruner(int32_t reduction_factor) : reduction_factor(reduction_factor) {}
  bool should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                    int32_t direction) const override;

  int32_t reduction_factor;
};

// Successive halving in brackets: trials are dealt round-robin into brackets by ask order,
// and a bracket is judged only at the rungs (steps eta^r - 1) from its own index up.
class HyperbandPruner final : public Pruner {
 public:
  HyperbandPruner(int32_t reduction_factor, int32_t max_resource)
      : reduction_factor(reduction_factor), max_resource(max_resource) {}
  bool should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                    int32_t direction) const override;

  int32_t reduction_factor;
  int32_t max_resource;
};

// Racing: prunes a trial whose Hoeffding confidence interval on its mean report lies wholly
// on the worse side of the leader's.
class RacingPruner final : public Pruner {
 public:
  explicit RacingPruner(double alpha) : alpha(alpha) {}
  bool should_prune(const Trial& trial, int32_t step, double value, const TrialList& trials,
                    int32_t direction) const override;

  double alpha;
};

// The pruner the options ask for, or none. `status` (when given) is set to 0 first, then to 1
// for Hyperband without a positive max_resource and to 11 for an unknown kind.
std::unique_ptr<Pruner> make_pruner(const qmx_optimizer_options_t& options, qmx_status_t* status = nullptr);

// The middle value of `values` in ascending order; two middles are averaged as 0.5 a + 0.5 b.
// `values` must not be empty; it is reordered.
double median_of(std::vector<double>& values);

}  // namespace qmx::core::opt
