// The GP-EI sampler: Bayesian optimization of the numeric parameters. Each ask fits a
// Gaussian process to the unit positions recorded for the completed trials and takes, among
// random candidates, the one with the largest expected improvement; categorical, ordinal and
// sorted-tuple parameters stay random. Its only history is the unit position recorded per
// trial at ask time.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

class GpEiSampler : public Optimizer {
 public:
  using Observations = std::map<int64_t, std::vector<double>>;

  GpEiSampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~GpEiSampler() override;

  // Fills the trial from a random base point whose numeric coordinates come from the model
  // when one can be fitted, then records the trial's unit position. Never refuses a trial.
  // Running out of memory leaves the optimizer as it was.
  bool sample(Trial& trial, const FixedValues* fixed) override;

  // The recorded positions (x, n rows of one value per entry of dims, row-major) and values
  // (y) of the completed trials with a value, in ask order. True when there are at least
  // n_startup_trials of them and at least two.
  bool gather(std::vector<double>& x, std::vector<double>& y) const;
  // Expected improvement over the incumbent f of a prediction with mean mu and standard
  // deviation s, with exploration margin 0.01; 0 when s <= 1e-12.
  double expected_improvement(double mu, double s, double f) const noexcept;

  const std::vector<int64_t>& dims() const noexcept { return dims_; }
  int32_t n_startup_trials() const noexcept { return n_startup_trials_; }
  int32_t n_candidates() const noexcept { return n_candidates_; }
  const Observations& observations() const noexcept { return observations_; }

 protected:
  bool allow_enqueue() const override { return false; }

  // Rebuilt from the space and the options.
  std::vector<int64_t> dims_;  // space positions of the numeric parameters, ascending
  int32_t n_startup_trials_ = 10;
  int32_t n_candidates_ = 64;
  // Saved state: trial id -> unit coordinates of its numeric parameters, one per entry of dims_.
  Observations observations_;

 private:
  friend class OptimizerCheckpointAccess;
};

}  // namespace qmx::core::opt
