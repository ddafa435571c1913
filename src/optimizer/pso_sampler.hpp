// The particle-swarm sampler: 16 particles move through the unit cube, pulled towards their
// own best position and the swarm's best; each iteration is one trial per particle.
#pragma once

#include <cstdint>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

class PsoSampler : public Optimizer {
 public:
  PsoSampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~PsoSampler() override;

  // Decodes the trial's particle position; false while a new iteration would have to start
  // before every trial of the current one has left the running status.
  bool sample(Trial& trial, const FixedValues* fixed) override;
  // Moves the swarm for the iteration that trial `t` belongs to, when it does not exist yet.
  void ensure_iteration(int64_t t);

  int32_t population_size() const noexcept { return population_size_; }
  const std::vector<std::vector<double>>& positions() const noexcept { return positions_; }
  const std::vector<std::vector<double>>& velocities() const noexcept { return velocities_; }
  const std::vector<std::vector<double>>& personal_best() const noexcept { return personal_best_; }
  const std::vector<double>& personal_best_score() const noexcept { return personal_best_score_; }
  const std::vector<double>& global_best() const noexcept { return global_best_; }
  double global_best_score() const noexcept { return global_best_score_; }
  bool has_global_best() const noexcept { return has_global_best_; }
  int64_t generation_start() const noexcept { return generation_start_; }

 protected:
  bool allow_enqueue() const override { return false; }
  bool at_generation_boundary(int64_t trial_id) const override;

  int32_t population_size_ = 16;
  double inertia_ = 0.729;
  double cognitive_weight_ = 1.494;
  double social_weight_ = 1.494;
  // Saved state, in checkpoint order; every vector is empty until the first iteration.
  std::vector<std::vector<double>> positions_;      // population_size_ rows of one unit value per parameter
  std::vector<std::vector<double>> velocities_;
  std::vector<std::vector<double>> personal_best_;
  std::vector<double> personal_best_score_;
  std::vector<double> global_best_;
  double global_best_score_ = 0.0;
  bool has_global_best_ = false;
  int64_t generation_start_ = -1;  // first trial id of the current iteration

 private:
  friend class OptimizerCheckpointAccess;
};

}  // namespace qmx::core::opt
