// The Sobol sampler: trial t takes Gray-code point t of an unscrambled 52-dimensional Sobol
// sequence (the first point is the origin). Dimension d belongs to the parameter at position d
// of the space; parameters beyond it, sorted tuples and everything after the sequence runs out
// are drawn at random by the base sampler.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

inline constexpr int32_t kSobolDims = 52;
inline constexpr int32_t kSobolBits = 30;

// Direction words, dimension-major: word j of dimension d at d * kSobolBits + j, holding the
// direction integer m(j + 1) shifted to 30 significant bits.
extern const std::array<uint32_t, kSobolDims * kSobolBits> kSobolSv;

class SobolSampler : public Optimizer {
 public:
  SobolSampler(const SearchSpace& space, const qmx_optimizer_options_t& options);
  ~SobolSampler() override;

  // Brings sobol_point_ up to the optimizer's current trial count.
  void ensure_point() { ensure_point_for(static_cast<int64_t>(trials_.size())); }
  // The Sobol dimension of the parameter (its position in the space), or -1 when it has none.
  int32_t dim_of(const ParamSpec& spec) const noexcept;

  int32_t n_dims() const noexcept { return n_dims_; }
  const std::vector<uint32_t>& sobol_state() const noexcept { return sobol_state_; }
  const std::vector<double>& sobol_point() const noexcept { return sobol_point_; }
  int64_t point_trial_count() const noexcept { return point_trial_count_; }
  int64_t sobol_index() const noexcept { return sobol_index_; }
  bool exhausted() const noexcept { return exhausted_; }

 protected:
  bool override_numeric(const ParamSpec& spec, double* out) override;
  bool override_categorical(const ParamSpec& spec, int* out) override;

  // Steps the Gray code until `count` points have been passed; a count at or below the steps
  // already taken reuses the current point.
  void ensure_point_for(int64_t count) noexcept;

  // Saved state, in checkpoint order. n_dims_ is derived from the space and re-checked on load.
  int32_t n_dims_ = 0;
  std::vector<uint32_t> sobol_state_;  // current Sobol integers, 30 significant bits
  std::vector<double> sobol_point_;    // sobol_state_ * 2^-30
  int64_t point_trial_count_ = -1;     // trial count sobol_point_ belongs to
  int64_t sobol_index_ = 0;            // Gray-code steps taken
  bool exhausted_ = false;             // 2^30 points used up; never clears

 private:
  friend class OptimizerCheckpointAccess;
};

}  // namespace qmx::core::opt
