// The TPE sampler: a univariate tree-structured Parzen estimator. Once a parameter has enough
// completed history, its value is proposed where the density of the best quarter of that
// history is largest relative to the rest; until then, and for sorted tuples, it is random.
// Every proposal is recomputed from the trial list, so there is no state to save.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

class TpeSampler : public Optimizer {
 public:
  TpeSampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~TpeSampler() override;

  // (x, objective) of every completed trial with a value whose entry of `spec` is active, in
  // ask order: x is the unit position of a numeric value, or the choice index of a categorical
  // or ordinal one (negative indices skipped).
  std::vector<std::pair<double, double>> history(const ParamSpec& spec) const;
  // How many of n sorted history pairs form the good set: ceil(gamma n), within [1, n - 1].
  int64_t good_count(int64_t n) const noexcept;
  // Kernel bandwidth in unit coordinates for n history pairs: max(1 / sqrt(n), 0.05).
  static double bandwidth(int64_t n) noexcept;

  int32_t n_startup_trials() const noexcept { return n_startup_trials_; }

 protected:
  bool override_numeric(const ParamSpec& spec, double* out) override;
  bool override_categorical(const ParamSpec& spec, int* out) override;

  // Rebuilt from the options.
  int32_t n_startup_trials_ = 10;
  double gamma_ = 0.25;
  int32_t n_candidates_ = 24;

 private:
  // The history sorted best first, or empty when it is too short to propose from.
  std::vector<std::pair<double, double>> ranked_history(const ParamSpec& spec) const;
};

}  // namespace qmx::core::opt
