// The Latin hypercube sampler: the first n_startup_trials trials take stratified values for
// every numeric parameter (each of the n strata of width 1/n used once per parameter); later
// trials and all other parameters are random. The strata come from their own engine seeded
// from the options, so the optimizer's draws and a reloaded optimizer see the same points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

// The most stratified values an LHS sampler may hold (n_points x numeric parameters).
inline constexpr int64_t kMaxLhsValues = 16777216;

// 0 when the strata of an LHS sampler over `space` fit kMaxLhsValues; otherwise 1 with
// "lhs strata exceed 16777216 values" (message emptied first, when given).
qmx_status_t check_lhs_strata(const SearchSpace& space, const qmx_optimizer_options_t& options,
                              std::string* message = nullptr);

class LhsSampler : public Optimizer {
 public:
  LhsSampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~LhsSampler() override;

  const std::vector<std::string>& lhs_names() const noexcept { return lhs_names_; }
  const std::vector<std::vector<double>>& lhs_points() const noexcept { return lhs_points_; }
  int32_t n_points() const noexcept { return n_points_; }

 protected:
  bool override_numeric(const ParamSpec& spec, double* out) override;

  // Rebuilt from the space and the options; nothing is saved.
  std::vector<std::string> lhs_names_;             // numeric parameters in space order
  std::vector<std::vector<double>> lhs_points_;    // one row of n_points_ unit values per name
  int32_t n_points_ = 0;                           // max(n_startup_trials, 0)
  std::vector<int64_t> row_of_param_;              // space index -> row of lhs_points_, or -1
};

}  // namespace qmx::core::opt
