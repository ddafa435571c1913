/*
 * Gives the parameters of a trial their coordinates from one shared Sobol point. An override finds
 * the parameter's dimension, has the integer state stepped to the current trial count, and maps
 * its coordinate to a number or choice index. The point depends only on that count, so repeated
 * attempts read the same one while the trial list is unchanged. An override that returns false
 * leaves the draw to the random sampler.
 */
#include "optimizer/sobol_sampler.hpp"

#include <algorithm>
#include <bit>

namespace qmx::core::opt {

SobolSampler::SobolSampler(const SearchSpace& space, const qmx_optimizer_options_t& options)
    : Optimizer(space, options),
      n_dims_(static_cast<int32_t>(std::min<size_t>(space_.params.size(), kSobolDims))),
      sobol_state_(static_cast<size_t>(n_dims_), 0u),
      sobol_point_(static_cast<size_t>(n_dims_), 0.0) {}

SobolSampler::~SobolSampler() = default;

int32_t SobolSampler::dim_of(const ParamSpec& spec) const noexcept {
  const int64_t i = param_index(spec.name);
  return i >= 0 && i < n_dims_ ? static_cast<int32_t>(i) : -1;
}

void SobolSampler::ensure_point_for(int64_t count) noexcept {
  if (exhausted_ || count == point_trial_count_) return;
  while (sobol_index_ < count) {
    // Gray-code order: step t flips the direction word of the lowest zero bit of t.
    const int j = std::countr_one(static_cast<uint64_t>(sobol_index_));
    // First reached at step 2^30 - 1, whose low 30 bits are all ones, so no direction word is
    // left.
    if (j >= kSobolBits) {
      exhausted_ = true;
      return;
    }
    for (size_t d = 0; d < sobol_state_.size(); ++d) sobol_state_[d] ^= kSobolSv[d * kSobolBits + static_cast<size_t>(j)];
    ++sobol_index_;
  }
  // Scales 30-bit integers into [0, 1): 2^29 becomes 0.5.
  for (size_t d = 0; d < sobol_state_.size(); ++d) sobol_point_[d] = static_cast<double>(sobol_state_[d]) * 0x1p-30;
  point_trial_count_ = count;
}

bool SobolSampler::override_numeric(const ParamSpec& spec, double* out) {
  const int32_t d = dim_of(spec);
  if (d < 0) return false;
  ensure_point();
  if (exhausted_) return false;
  *out = numeric_from_unit(spec, sobol_point_[static_cast<size_t>(d)]);
  return true;
}

bool SobolSampler::override_categorical(const ParamSpec& spec, int* out) {
  const int32_t d = dim_of(spec);
  if (d < 0) return false;
  const auto m = static_cast<int64_t>(std::max(spec.labels.size(), spec.values.size()));
  if (m <= 0) return false;
  ensure_point();
  if (exhausted_) return false;
  // With 3 choices, 0.75 gives 2.25 and so index 2.
  auto index = static_cast<int64_t>(static_cast<double>(m) * sobol_point_[static_cast<size_t>(d)]);
  index = std::max<int64_t>(std::min(index, m - 1), 0);
  *out = static_cast<int>(index);
  return true;
}

}  // namespace qmx::core::opt
