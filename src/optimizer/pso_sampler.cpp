/*
 * Turns a trial id into a particle position and moves the swarm when an id falls past the current
 * iteration. sample first refuses ids whose iteration cannot start yet, then lets ensure_iteration
 * create or advance the swarm, then decodes one row. Advancing scores the old positions before it
 * overwrites them, and takes the next start from the id asked for.
 */
#include "optimizer/pso_sampler.hpp"

#include <algorithm>

#include "optimizer/population.hpp"

namespace qmx::core::opt {

namespace {

constexpr double kInitialSpeed = 0.1;
constexpr double kMaxSpeed = 0.5;

}  // namespace

PsoSampler::PsoSampler(const SearchSpace& space, const qmx_optimizer_options_t& options) : Optimizer(space, options) {}

PsoSampler::~PsoSampler() = default;

bool PsoSampler::at_generation_boundary(int64_t trial_id) const {
  return generation_pending(*this, generation_start_, population_size_, trial_id);
}

bool PsoSampler::sample(Trial& trial, const FixedValues* fixed) {
  // This must come before ensure_iteration, which would score trials that still run as the worst
  // and move on without their results.
  if (at_generation_boundary(trial.id)) return false;
  ensure_iteration(trial.id);
  const int64_t row = std::min<int64_t>(trial.id - generation_start_, population_size_ - 1);
  decode_candidate(positions_[static_cast<size_t>(row)], trial, fixed);
  return true;
}

void PsoSampler::ensure_iteration(int64_t t) {
  const auto size = static_cast<size_t>(population_size_);
  const size_t n_params = space_.params.size();
  if (generation_start_ < 0) {
    std::vector<std::vector<double>> x(size, std::vector<double>(n_params));
    std::vector<std::vector<double>> v(size, std::vector<double>(n_params));
    std::vector<double> global(n_params, 0.5);
    std::vector<double> scores(size, worst_score(*this));
    for (size_t i = 0; i < size; ++i) {
      for (size_t j = 0; j < n_params; ++j) {
        x[i][j] = next_uniform();
        v[i][j] = (2.0 * next_uniform() - 1.0) * kInitialSpeed;
      }
    }
    personal_best_ = x;
    positions_ = std::move(x);
    velocities_ = std::move(v);
    personal_best_score_ = std::move(scores);
    global_best_ = std::move(global);
    has_global_best_ = false;
    generation_start_ = t;
    return;
  }
  if (t < generation_start_ + population_size_) return;

  for (size_t j = 0; j < size; ++j) {
    const double s = member_score(*this, generation_start_ + static_cast<int64_t>(j));
    if (better(s, personal_best_score_[j])) {
      personal_best_[j] = positions_[j];
      personal_best_score_[j] = s;
    }
  }
  for (size_t i = 0; i < size; ++i) {
    // The flag admits the first particle unconditionally, because global_best_score_ starts at
    // 0.0: when minimizing, scores of 3 and 5 would not beat it.
    if (!has_global_best_ || better(personal_best_score_[i], global_best_score_)) {
      global_best_ = personal_best_[i];
      global_best_score_ = personal_best_score_[i];
      has_global_best_ = true;
    }
  }
  for (size_t j = 0; j < size && n_params > 0; ++j) {
    std::vector<double>& x = positions_[j];
    std::vector<double>& v = velocities_[j];
    for (size_t k = 0; k < n_params; ++k) {
      const double r1 = next_uniform();
      const double r2 = next_uniform();
      // For x 0.5, personal best 0.6, global best 0.9, v 0.1 and both draws 0.5, the terms are
      // 0.0747 + 0.0729 + 0.2988 = 0.4464, within the speed limit, so x moves to 0.9464.
      const double speed = (personal_best_[j][k] - x[k]) * (r1 * cognitive_weight_) + inertia_ * v[k] +
                           (global_best_[k] - x[k]) * (r2 * social_weight_);
      v[k] = std::clamp(speed, -kMaxSpeed, kMaxSpeed);
      x[k] = clamp_unit(x[k] + v[k]);
    }
  }
  generation_start_ = t;
}

}  // namespace qmx::core::opt
