// The genetic-algorithm sampler: generations of 16 unit-cube candidates bred by binary
// tournaments, uniform crossover and Gaussian mutation, the best member carried over unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

class GaSampler : public Optimizer {
 public:
  GaSampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~GaSampler() override;

  // Decodes the trial's member of its generation; false while a new generation would have to
  // start before every trial of the current one has left the running status.
  bool sample(Trial& trial, const FixedValues* fixed) override;
  // Breeds the generation that trial `t` belongs to, when it does not exist yet.
  void ensure_generation(int64_t t);

  int32_t population_size() const noexcept { return population_size_; }
  const std::vector<std::vector<double>>& population() const noexcept { return population_; }
  int64_t generation_start() const noexcept { return generation_start_; }

 protected:
  bool allow_enqueue() const override { return false; }
  bool at_generation_boundary(int64_t trial_id) const override;

  int32_t population_size_ = 16;
  double mutation_rate_ = 0.15;
  double mutation_sigma_ = 0.15;
  // Saved state, in checkpoint order.
  std::vector<std::vector<double>> population_;  // population_size_ rows of one unit value per parameter
  int64_t generation_start_ = -1;                // first trial id of the current generation

 private:
  friend class OptimizerCheckpointAccess;
};

}  // namespace qmx::core::opt
