// GA-PLS: every random choice draws from the better half of a ranked list (or removes from
// the worse half), so the search leans towards features the full-data model weighs most.
#include "selection/ga_selection.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "core/ordering.hpp"
#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"

namespace qmx::core {

namespace {

// Searches column subsets generation by generation. run_ga fits once on all columns for global
// scores, Breeder turns their ranking into a first population and later children, and a held-out
// scorer gives each member its RMSE. Each generation is scored, sorted and recorded; unless it is
// the last, the next is bred from its fitter members, with the top two copied over. Subsets stay
// in ascending order because the set operations and binary searches rely on it. The breeding moves
// share one random stream, so adding, dropping or reordering a draw changes what a given seed
// produces.
constexpr const char* kMethod = "GA-PLS";

using selection::draw;
using selection::draw_below;
using selection::draw_uniform;
using selection::FeatureRanking;
using selection::Stream;
using Subset = std::vector<int64_t>;

// Rounds up so that a list of one still gives a draw range of 1: half_up(1) is 1, half_up(4) is 2
// and half_up(5) is 3. An empty list gives 0, so callers must have at least one candidate.
uint64_t half_up(size_t m) { return (static_cast<uint64_t>(m) + 1) / 2; }

// Owns its subset, which run_ga moves in from the population; during breeding the parent pointers
// refer to the copies held here.
struct EvaluatedSubset {
  double rmse;
  int64_t size;
  Subset subset;
};

// Fitter first; equal RMSEs prefer the smaller subset, then the lexicographically smaller
// list. A NaN RMSE sorts after every number so that the order stays strict and weak.
bool evaluated_less(const EvaluatedSubset& a, const EvaluatedSubset& b) {
  if (const int c = compare_nan_last(a.rmse, b.rmse); c != 0) return c < 0;
  if (a.size != b.size) return a.size < b.size;
  // Two entries that still tie here hold the same features, so their relative order cannot change
  // which subset is chosen.
  return std::lexicographical_compare(a.subset.begin(), a.subset.end(), b.subset.begin(), b.subset.end());
}

// The limits checked here are what Breeder indexes by, and it does not test them again.
// min_features is checked before max_features because it is the lower bound of the latter's range.
qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int64_t q, int n_generations,
                              int population_size, int min_features, int max_features, double mutation_rate) {
  if (n_generations < 1) {
    ctx.set_errorf("n_generations must be >= 1; got %d", n_generations);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Breeding copies the two fittest members and reads at least two parents, so a population of one
  // would index past the end.
  if (population_size < 2) {
    ctx.set_errorf("population_size must be >= 2; got %d", population_size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_min_features(ctx, min_features, cfg.n_components, p);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (max_features < min_features || max_features > p) {
    ctx.set_errorf("max_features must be in [min_features, %lld]; got %d", static_cast<long long>(p), max_features);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The finiteness test is needed for NaN, which would pass both range comparisons because each is
  // false.
  if (!std::isfinite(mutation_rate) || mutation_rate < 0.0 || mutation_rate > 1.0) {
    ctx.set_error("mutation_rate must be finite and in [0, 1]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::check_result_storage(ctx, {p, q}, kMethod);
}

// The breeding moves over one stream and one ranking of the global scores.
class Breeder {
 public:
  Breeder(const std::vector<double>& global_scores, int min_features, int max_features, uint64_t seed)
      : ranking_(global_scores),
        p_(static_cast<int64_t>(global_scores.size())),
        min_(min_features),
        max_(max_features),
        stream_(seed) {}

  // Member 0 is the best max_features features; member i draws k_i features, sizes cycling
  // upwards from min_features + 1.
  std::vector<Subset> initial_population(int population_size) {
    // With min 3 and max 6 the range is 4, so members 1 to 5 get 4, 5, 6, 3 and 4 features. When
    // min equals max the range is 1 and all members have that size.
    std::vector<Subset> population(static_cast<size_t>(population_size));
    const std::vector<int64_t>& order = ranking_.order();
    population[0].assign(order.begin(), order.begin() + max_);
    // The ranking lists features by score, so the prefix must be put back into index order.
    std::sort(population[0].begin(), population[0].end());
    const int range = max_ - min_ + 1;
    for (int i = 1; i < population_size; ++i) {
      population[static_cast<size_t>(i)] = choose_ranked_features(min_ + i % range);
    }
    return population;
  }

  // Parents are drawn with replacement, so both may be the same subset. The uniform number is
  // drawn before it is compared, so the stream advances whatever the mutation rate is.
  Subset make_child(const std::vector<const Subset*>& parents, double mutation_rate) {
    const uint64_t n_par = parents.size();
    const Subset& a = *parents[draw_below(stream_, n_par)];
    const Subset& b = *parents[draw_below(stream_, n_par)];
    Subset child = crossover(a, b);
    if (draw_uniform(stream_) < mutation_rate) mutate(child);
    return child;
  }

 private:
  Subset choose_ranked_features(int k) {
    std::vector<int64_t> left = ranking_.order();
    Subset subset;
    subset.reserve(static_cast<size_t>(k));
    for (uint64_t r = static_cast<uint64_t>(k); r > 0; --r) {
      // The window is the better half, widened to r when more picks than that remain. With p = 10
      // and k = 8 the first draw is among the top max(5, 8) = 8, and the last, with 3 features
      // left, among the top 2. Since k is at most p, the window never exceeds the list.
      const auto at = static_cast<ptrdiff_t>(draw_below(stream_, std::max(half_up(left.size()), r)));
      subset.push_back(left[static_cast<size_t>(at)]);
      // Erasing in place keeps the rest in rank order, so the next window is again a prefix of the
      // best, and no feature is picked twice.
      left.erase(left.begin() + at);
    }
    std::sort(subset.begin(), subset.end());
    return subset;
  }

  Subset crossover(const Subset& a, const Subset& b) {
    const auto half = static_cast<int64_t>((a.size() + b.size()) / 2);
    // The child's size is the parents' mean, rounded down, plus -1, 0 or 1: sizes 5 and 8 give 6,
    // hence 5, 6 or 7 before the clamp to [min_, max_].
    int64_t target = half + static_cast<int64_t>(draw(stream_) % 3) - 1;
    target = std::max(std::min(target, static_cast<int64_t>(max_)), static_cast<int64_t>(min_));

    // The shared features, less the lowest-ranked ones beyond the target.
    Subset child;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(child));
    if (static_cast<int64_t>(child.size()) > target) {
      scratch_ = child;
      ranking_.sort_worst_first(scratch_);
      // Keeps just the excess, worst first: 7 shared features with a target of 5 leave the 2
      // lowest-ranked here. They are then sorted by index because set_difference needs both inputs
      // ascending.
      scratch_.resize(child.size() - static_cast<size_t>(target));
      std::sort(scratch_.begin(), scratch_.end());
      Subset kept;
      std::set_difference(child.begin(), child.end(), scratch_.begin(), scratch_.end(), std::back_inserter(kept));
      child.swap(kept);
    }

    // Filled from the better half of the parents' other features, then of all others.
    if (static_cast<int64_t>(child.size()) < target) {
      Subset pool;
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(pool));
      ranking_.sort_best_first(pool);
      // The candidates are rebuilt on each pass because the child has grown by one. Filtering the
      // ranked pool keeps its order, so the first half of scratch_ is always the better half.
      while (static_cast<int64_t>(child.size()) < target) {
        scratch_.clear();
        for (const int64_t f : pool) {
          if (!std::binary_search(child.begin(), child.end(), f)) scratch_.push_back(f);
        }
        // Reached once the child holds everything both parents had, as when the same parent was
        // drawn twice and the target is one larger. Some feature is still outside, because the
        // child is smaller than the target and the target is at most p.
        if (scratch_.empty()) ranking_.outside(child, scratch_);
        selection::insert_sorted(child, scratch_[draw_below(stream_, half_up(scratch_.size()))]);
      }
    }
    return child;
  }

  // Keeps the size within [min_, max_]. A removal at min_ does nothing, while an addition at max_
  // falls through to the swap. The swap needs a size above min_ and below p_, so a child at min_
  // can only grow, and with min_ equal to max_ no mutation changes anything.
  void mutate(Subset& child) {
    const uint64_t op = draw(stream_) % 3;
    const auto s = static_cast<int64_t>(child.size());
    if (op == 0) {
      if (s > min_) remove_feature(child);
    } else if (op == 1 && s < max_) {
      add_feature(child);
    } else if (min_ < s && s < p_) {
      // A swap; the removed feature may be drawn back.
      remove_feature(child);
      add_feature(child);
    }
  }

  // A uniform choice among the worse half.
  void remove_feature(Subset& subset) {
    scratch_ = subset;
    ranking_.sort_worst_first(scratch_);
    // The list is worst first, so its first half is the worse one: of 5 features, one of the 3
    // lowest-ranked goes.
    selection::erase_sorted(subset, scratch_[draw_below(stream_, half_up(scratch_.size()))]);
  }

  // A uniform choice among the better half of the features left out.
  void add_feature(Subset& subset) {
    // mutate calls this only when the subset lacks some feature, so there is a candidate to draw.
    ranking_.outside(subset, scratch_);
    selection::insert_sorted(subset, scratch_[draw_below(stream_, half_up(scratch_.size()))]);
  }

  FeatureRanking ranking_;
  int64_t p_;
  int min_, max_;
  Stream stream_;
  // Working space shared by crossover, remove_feature and add_feature; each refills it, so nothing
  // in it may be relied on across calls.
  Subset scratch_;
};

qmx_status_t run_ga(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                    const ValidationPlan& plan, int n_generations, int population_size, int min_features,
                    int max_features, double mutation_rate, uint64_t seed, GaSelectionResult& result) {
  const int64_t p = X.cols;
  std::vector<double> global_scores;
  {
    // The first copy covers all of X, so a NaN is refused before any fit.
    std::vector<double> columns;
    if (const qmx_status_t s = selection::column_scores(ctx, cfg, X, Y, selection::all_features(p), kMethod, columns,
                                                        global_scores);
        s != QMX_STATUS_OK) {
      return s;
    }
  }

  // The global scores came from a fit on all of the data at the asked count.
  selection::HeldSubsetScore held(cfg, X, Y, plan, kMethod);
  held.whole_data_hold();

  Breeder breeder(global_scores, min_features, max_features, seed);
  std::vector<Subset> population = breeder.initial_population(population_size);
  std::vector<double> counts(static_cast<size_t>(p), 0.0);
  double best_rmse = std::numeric_limits<double>::infinity();
  Subset best;
  std::vector<EvaluatedSubset> evaluated;
  std::vector<const Subset*> parents;
  // Half the population, but at least two: 10 members give 5 parents, while 2 or 3 members give 2.
  const size_t n_par = std::max<size_t>(static_cast<size_t>(population_size / 2), 2);

  for (int g = 0; g < n_generations; ++g) {
    evaluated.clear();
    double sum = 0.0;
    for (Subset& member : population) {
      double rmse = 0.0;
      if (const qmx_status_t s = held(ctx, member, rmse); s != QMX_STATUS_OK) return s;
      sum += rmse;
      for (const int64_t f : member) counts[static_cast<size_t>(f)] += 1.0;
      // The size and the counts must be taken before the move below, which leaves the population's
      // entry without its features.
      const auto size = static_cast<int64_t>(member.size());
      evaluated.push_back(EvaluatedSubset{rmse, size, std::move(member)});
    }
    std::stable_sort(evaluated.begin(), evaluated.end(), evaluated_less);
    const EvaluatedSubset& fittest = evaluated.front();
    result.best_rmse_by_generation.push_back(fittest.rmse);
    result.mean_rmse_by_generation.push_back(sum / static_cast<double>(population_size));
    result.best_subset_sizes.push_back(fittest.size);
    // Strictly lower, so a tie keeps the earlier generation's subset. NaN and infinity never pass,
    // and if no generation does better, best stays empty.
    if (fittest.rmse < best_rmse) {
      best_rmse = fittest.rmse;
      best = fittest.subset;
    }
    // Children of the last generation would never be scored, so none are bred.
    if (g + 1 == n_generations) break;

    parents.clear();
    // These pointers refer into evaluated, which must stay untouched until breeding ends; clearing
    // population below does not affect them.
    for (size_t i = 0; i < n_par; ++i) parents.push_back(&evaluated[i].subset);
    population.clear();
    // Copied, not moved, because the first two parents point at these same subsets.
    population.push_back(evaluated[0].subset);
    population.push_back(evaluated[1].subset);
    while (population.size() < static_cast<size_t>(population_size)) {
      population.push_back(breeder.make_child(parents, mutation_rate));
    }
  }

  result.inclusion_frequencies =
      selection::shares(counts, static_cast<double>(static_cast<int64_t>(n_generations) * population_size));
  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.n_generations = n_generations;
  result.population_size = population_size;
  result.min_features = min_features;
  result.max_features = max_features;
  result.mutation_rate = mutation_rate;
  result.seed = seed;
  result.best_rmse = best_rmse;
  result.global_scores = std::move(global_scores);
  result.selected_indices = std::move(best);
  return QMX_STATUS_OK;
}

}  // namespace

void GaSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_generations = 0;
  population_size = 0;
  min_features = 0;
  max_features = 0;
  mutation_rate = 0.0;
  seed = 0;
  best_rmse = 0.0;
  selection::release(global_scores);
  selection::release(inclusion_frequencies);
  selection::release(best_rmse_by_generation);
  selection::release(mean_rmse_by_generation);
  selection::release(best_subset_sizes);
  selection::release(selected_indices);
}

qmx_status_t select_by_ga(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, int n_generations, int population_size, int min_features,
                          int max_features, double mutation_rate, uint64_t seed, GaSelectionResult& result) noexcept {
  // Comes before the checks so that a refused request leaves the empty record, not an earlier
  // call's results.
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, cfg, X.cols, Y.cols, n_generations, population_size, min_features,
                                              max_features, mutation_rate);
      s != QMX_STATUS_OK) {
    return s;
  }
  // run_ga appends to the per-generation lists as it goes, so a failure midway leaves them partly
  // filled; the reset callback is there to empty them.
  return selection::run_selection(ctx, kMethod, [&result] { result.reset(); }, [&] {
    return run_ga(ctx, cfg, X, Y, plan, n_generations, population_size, min_features, max_features, mutation_rate,
                  seed, result);
  });
}

}  // namespace qmx::core
