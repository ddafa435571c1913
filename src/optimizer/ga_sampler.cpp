/*
 * Assigns each trial one row of the current population, chosen by the trial's offset from
 * generation_start_. sample refuses a trial that would open a generation too early, then has
 * ensure_generation draw or breed the rows if needed and decodes the one that belongs to the
 * trial. Breeding reads scores back by the same offset, so rows and trial ids must stay in step.
 */
#include "optimizer/ga_sampler.hpp"

#include <algorithm>

#include "optimizer/population.hpp"

namespace qmx::core::opt {

GaSampler::GaSampler(const SearchSpace& space, const qmx_optimizer_options_t& options) : Optimizer(space, options) {}

GaSampler::~GaSampler() = default;

bool GaSampler::at_generation_boundary(int64_t trial_id) const {
  return generation_pending(*this, generation_start_, population_size_, trial_id);
}

bool GaSampler::sample(Trial& trial, const FixedValues* fixed) {
  if (at_generation_boundary(trial.id)) return false;
  ensure_generation(trial.id);
  // With a generation starting at trial 16, trial 21 takes row 5.
  const int64_t row = std::min<int64_t>(trial.id - generation_start_, population_size_ - 1);
  decode_candidate(population_[static_cast<size_t>(row)], trial, fixed);
  return true;
}

void GaSampler::ensure_generation(int64_t t) {
  const size_t size = static_cast<size_t>(population_size_);
  const size_t n_params = space_.params.size();
  if (generation_start_ < 0) {
    std::vector<std::vector<double>> first(size, std::vector<double>(n_params));
    for (auto& member : first) {
      for (double& gene : member) gene = next_uniform();
    }
    population_ = std::move(first);
    generation_start_ = t;
    return;
  }
  if (t < generation_start_ + population_size_) return;

  std::vector<double> score(size);
  for (size_t k = 0; k < size; ++k) score[k] = member_score(*this, generation_start_ + static_cast<int64_t>(k));
  // Binary tournament: the second contender wins ties.
  const auto tournament = [&] {
    // A draw of 0.99 with 16 members gives 15.84 and so index 15; min keeps the index in range
    // should the product round up to size.
    const size_t a = std::min(static_cast<size_t>(static_cast<double>(size) * next_uniform()), size - 1);
    const size_t b = std::min(static_cast<size_t>(static_cast<double>(size) * next_uniform()), size - 1);
    return better(score[a], score[b]) ? a : b;
  };
  std::vector<std::vector<double>> children(size, std::vector<double>(n_params));
  for (auto& child : children) {
    const std::vector<double>& first = population_[tournament()];
    const std::vector<double>& second = population_[tournament()];
    for (size_t j = 0; j < n_params; ++j) {
      child[j] = next_uniform() < 0.5 ? first[j] : second[j];
      // The normal draw is made only for a mutated gene, so reordering these tests changes the
      // random stream of the genes that follow.
      if (next_uniform() < mutation_rate_) child[j] = clamp_unit(child[j] + mutation_sigma_ * next_normal());
    }
  }
  // Elitism: the earliest best member survives unchanged in place of child 0 (whose draws
  // were made all the same).
  size_t elite = 0;
  for (size_t k = 1; k < size; ++k) {
    if (better(score[k], score[elite])) elite = k;
  }
  children[0] = population_[elite];
  population_ = std::move(children);
  generation_start_ = t;
}

}  // namespace qmx::core::opt
