// The ternary sampler: drives the first integer (or log-integer) parameter through its grid by
// a ternary search around the best value seen so far; every other parameter is random. It
// works from the trial list alone, so it keeps no state beyond what the space implies.
#pragma once

#include <cstdint>
#include <string>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

class TernarySampler : public Optimizer {
 public:
  TernarySampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~TernarySampler() override;

  // The next value of the driven parameter: the ends and the middle of the grid first, then
  // the middle of the wider gap next to the best index, then the nearest unseen index.
  int64_t next_ternary_value() const;

  const std::string& target_name() const noexcept { return target_name_; }
  int64_t low() const noexcept { return low_; }
  int64_t high() const noexcept { return high_; }
  int64_t step() const noexcept { return step_; }
  int64_t n_values() const noexcept { return n_values_; }

 protected:
  bool override_numeric(const ParamSpec& spec, double* out) override;

  // Derived from the space at construction.
  std::string target_name_;  // empty: nothing is driven
  int64_t low_ = 0;
  int64_t high_ = 0;
  int64_t step_ = 1;
  int64_t n_values_ = 0;  // (high - low) / step + 1
};

}  // namespace qmx::core::opt
