// The CMA-ES sampler: a separable (diagonal-covariance) evolution strategy over the unit
// positions of the numeric parameters. Each generation of lambda trials is drawn from
// N(mean, sigma^2 diag(c)); the mu best pull the mean, the evolution paths adapt the diagonal
// and the step size. Categorical, ordinal and sorted-tuple parameters are fresh uniform draws.
#pragma once

#include <cstdint>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

class CmaEsSampler : public Optimizer {
 public:
  CmaEsSampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~CmaEsSampler() override;

  // Decodes a fresh uniform point whose numeric coordinates are the trial's population row;
  // false while a new generation would have to start before every trial of the current one
  // has left the running status.
  bool sample(Trial& trial, const FixedValues* fixed) override;
  // Updates the distribution from the finished generation and draws the one that trial `t`
  // belongs to, when it does not exist yet.
  void ensure_generation(int64_t t);
  // Draws lambda rows of N(mean, sigma^2 diag(c)), clamped into [0, 1).
  void sample_population();

  const std::vector<int64_t>& numeric_dims() const noexcept { return numeric_dims_; }
  int64_t n() const noexcept { return n_; }
  int32_t lambda() const noexcept { return lambda_; }
  int32_t mu() const noexcept { return mu_; }
  const std::vector<double>& weights() const noexcept { return weights_; }
  double mueff() const noexcept { return mueff_; }
  double c_sigma() const noexcept { return c_sigma_; }
  double d_sigma() const noexcept { return d_sigma_; }
  double c_c() const noexcept { return c_c_; }
  double c_1() const noexcept { return c_1_; }
  double c_mu() const noexcept { return c_mu_; }
  double chi_n() const noexcept { return chi_n_; }
  const std::vector<double>& mean() const noexcept { return mean_; }
  double sigma() const noexcept { return sigma_; }
  const std::vector<double>& diag_c() const noexcept { return diag_c_; }
  const std::vector<double>& p_sigma() const noexcept { return p_sigma_; }
  const std::vector<double>& p_c() const noexcept { return p_c_; }
  int64_t generation() const noexcept { return generation_; }
  const std::vector<std::vector<double>>& population() const noexcept { return population_; }
  int64_t generation_start() const noexcept { return generation_start_; }

 protected:
  bool allow_enqueue() const override { return false; }
  bool at_generation_boundary(int64_t trial_id) const override;

  // Constants, rebuilt from the space at construction.
  std::vector<int64_t> numeric_dims_;  // space positions of the numeric parameters, ascending
  int64_t n_ = 0;
  int32_t lambda_ = 4;
  int32_t mu_ = 2;
  std::vector<double> weights_;  // mu_ recombination weights summing to 1
  double mueff_ = 0.0;
  double c_sigma_ = 0.0;
  double d_sigma_ = 0.0;
  double c_c_ = 0.0;
  double c_1_ = 0.0;
  double c_mu_ = 0.0;
  double chi_n_ = 0.0;  // expected norm of an n-dimensional standard normal
  // Saved state, in checkpoint order.
  std::vector<double> mean_;
  double sigma_ = 0.2;
  std::vector<double> diag_c_;
  std::vector<double> p_sigma_;
  std::vector<double> p_c_;
  int64_t generation_ = 0;  // generations begun after the first
  std::vector<std::vector<double>> population_;  // lambda_ rows of n_ unit values
  int64_t generation_start_ = -1;                // first trial id of the current generation

 private:
  friend class OptimizerCheckpointAccess;
};

}  // namespace qmx::core::opt
