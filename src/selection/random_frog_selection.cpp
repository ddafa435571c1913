// Random Frog: additions draw from the better half of the features left out (by global
// score), removals from the worse half of the current subset (by this step's weights).
#include "selection/random_frog_selection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"

namespace qmx::core {

namespace {

constexpr const char* kMethod = "Random Frog";

using selection::draw;
using selection::draw_below;
using selection::draw_uniform;
using selection::FeatureRanking;
using selection::Stream;
using Subset = std::vector<int64_t>;
using ll = long long;

// Every pick lies in the better (or, for removals, worse) half of a ranked list of m, but
// never in fewer places than there are picks still to make.
uint64_t pick_width(size_t m, size_t still) { return std::max<uint64_t>((m + 1) / 2, still); }

qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int64_t q, int n_iterations,
                              int initial_size, int min_size, int max_size, int top_k) {
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  if (min_size < cfg.n_components || min_size > p) {
    ctx.set_errorf("min_size must be in [n_components, %lld]; got %d", static_cast<ll>(p), min_size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (max_size < min_size || max_size > p) {
    ctx.set_errorf("max_size must be in [min_size, %lld]; got %d", static_cast<ll>(p), max_size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (initial_size < min_size || initial_size > max_size) {
    ctx.set_error("initial_size must be within [min_size, max_size]");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (top_k < 1 || top_k > p) {
    ctx.set_errorf("top_k must be in [1, %lld]; got %d", static_cast<ll>(p), top_k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::check_result_storage(ctx, {p, q}, kMethod);
}

// `current` less `count` features drawn from the worse half by `weights` (full width).
Subset remove_features(const Subset& current, const std::vector<double>& weights, size_t count, Stream& state) {
  Subset ranked = current;
  selection::rank_active(ranked, {weights.data()});
  std::reverse(ranked.begin(), ranked.end());
  Subset out = current;
  for (size_t still = count; still > 0; --still) {
    const auto at = static_cast<ptrdiff_t>(draw_below(state, pick_width(ranked.size(), still)));
    selection::erase_sorted(out, ranked[static_cast<size_t>(at)]);
    ranked.erase(ranked.begin() + at);
  }
  return out;
}

// `current` with `count` features drawn from the better half of those left out.
Subset add_features(const Subset& current, FeatureRanking& global, size_t count, Stream& state) {
  Subset candidates;
  global.outside(current, candidates);
  Subset out = current;
  for (size_t still = count; still > 0; --still) {
    const auto at = static_cast<ptrdiff_t>(draw_below(state, pick_width(candidates.size(), still)));
    selection::insert_sorted(out, candidates[static_cast<size_t>(at)]);
    candidates.erase(candidates.begin() + at);
  }
  return out;
}

// One feature out (worse half by weight), one in (better half by global score); the one
// removed is not a candidate to come back.
Subset swap_feature(const Subset& current, int64_t p, FeatureRanking& global, const std::vector<double>& weights,
                    Stream& state) {
  if (current.empty() || static_cast<int64_t>(current.size()) == p) return current;
  Subset out = remove_features(current, weights, 1, state);
  Subset candidates;
  global.outside(current, candidates);
  selection::insert_sorted(out, candidates[draw_below(state, pick_width(candidates.size(), 1))]);
  return out;
}

qmx_status_t run_random_frog(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                             const ValidationPlan& plan, int n_iterations, int initial_size, int min_size,
                             int max_size, int top_k, uint64_t seed, RandomFrogSelectionResult& result) {
  const int64_t p = X.cols;
  std::vector<double> scores, global_scores;
  // A subset of the walk's drawing (an exactly repeated column among a few) can hold fewer
  // components than the whole data: it is fitted and scored at the count it holds.
  selection::HeldSubsetScore held(cfg, X, Y, plan, kMethod);
  // The coefficient magnitudes of a fit on `subset`, one per member.
  auto fit_scores = [&](const Subset& subset, std::vector<double>& out, const char* inconsistent) {
    if (const qmx_status_t s = held.coefficient_scores(ctx, cfg, subset, out); s != QMX_STATUS_OK) return s;
    if (out.size() != subset.size()) {
      ctx.set_error(inconsistent);
      return QMX_STATUS_INTERNAL_ERROR;
    }
    return QMX_STATUS_OK;
  };
  auto score = [&](const Subset& subset, double& rmse) { return held(ctx, subset, rmse); };

  const Subset all = selection::all_features(p);
  if (const qmx_status_t s = fit_scores(all, global_scores, "Random Frog global score count is inconsistent");
      s != QMX_STATUS_OK) {
    return s;
  }
  // The global scores came from a fit on all of the data at the asked count.
  held.whole_data_hold();
  FeatureRanking global(global_scores);
  Subset current(global.order().begin(), global.order().begin() + initial_size);
  std::sort(current.begin(), current.end());
  double current_rmse = 0.0;
  if (const qmx_status_t s = score(current, current_rmse); s != QMX_STATUS_OK) return s;
  Subset best = current;
  double best_rmse = current_rmse;
  std::vector<double> counts(static_cast<size_t>(p), 0.0), weights(static_cast<size_t>(p));
  Stream state(seed);
  const numerics::DataUnit y_unit = selection::view_unit(Y);

  for (int i = 0; i < n_iterations; ++i) {
    if (const qmx_status_t s = fit_scores(current, scores, "Random Frog active score count is inconsistent");
        s != QMX_STATUS_OK) {
      return s;
    }
    std::fill(weights.begin(), weights.end(), 0.0);
    for (size_t j = 0; j < current.size(); ++j) weights[static_cast<size_t>(current[j])] = scores[j];

    const auto size = static_cast<int64_t>(current.size());
    int64_t target = static_cast<int64_t>(draw(state) % 3) + size - 1;
    target = std::max(std::min(target, static_cast<int64_t>(max_size)), static_cast<int64_t>(min_size));
    Subset candidate;
    if (target > size) {
      candidate = add_features(current, global, static_cast<size_t>(target - size), state);
    } else if (target < size) {
      candidate = remove_features(current, weights, static_cast<size_t>(size - target), state);
    } else {
      candidate = swap_feature(current, p, global, weights, state);
    }
    if (static_cast<int64_t>(candidate.size()) < min_size) candidate = current;

    double candidate_rmse = 0.0;
    if (const qmx_status_t s = score(candidate, candidate_rmse); s != QMX_STATUS_OK) return s;
    // No worse: always, without a draw. A NaN candidate takes the draw and is refused.
    bool accept = current_rmse >= candidate_rmse;
    if (!accept) accept = random_frog::acceptance(current_rmse, candidate_rmse, y_unit) > draw_uniform(state);
    if (accept) {
      current.swap(candidate);
      current_rmse = candidate_rmse;
    }

    for (const int64_t f : current) counts[static_cast<size_t>(f)] += 1.0;
    result.rmse_by_iteration.push_back(current_rmse);
    result.subset_sizes.push_back(static_cast<int64_t>(current.size()));
    if (best_rmse > current_rmse) {
      best_rmse = current_rmse;
      best = current;
    }
  }

  result.inclusion_frequencies = selection::shares(counts, static_cast<double>(n_iterations));
  Subset ranked = all;
  selection::rank_active(ranked, {result.inclusion_frequencies.data(), global_scores.data()});
  ranked.resize(static_cast<size_t>(top_k));
  std::sort(ranked.begin(), ranked.end());

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.n_iterations = n_iterations;
  result.initial_size = initial_size;
  result.min_size = min_size;
  result.max_size = max_size;
  result.top_k = top_k;
  result.seed = seed;
  result.best_rmse = best_rmse;
  result.global_scores = std::move(global_scores);
  result.selected_indices = std::move(ranked);
  result.best_indices = std::move(best);
  return QMX_STATUS_OK;
}

}  // namespace

double random_frog::acceptance(double current, double candidate, numerics::DataUnit y_unit) noexcept {
  return std::exp((current - candidate) / std::max(y_unit.of(1e-12), 0.05 * std::fabs(current)));
}

void RandomFrogSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_iterations = 0;
  initial_size = 0;
  min_size = 0;
  max_size = 0;
  top_k = 0;
  seed = 0;
  best_rmse = 0.0;
  selection::release(global_scores);
  selection::release(inclusion_frequencies);
  selection::release(rmse_by_iteration);
  selection::release(subset_sizes);
  selection::release(selected_indices);
  selection::release(best_indices);
}

qmx_status_t select_by_random_frog(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, const ValidationPlan& plan, int n_iterations,
                                   int initial_size, int min_size, int max_size, int top_k, uint64_t seed,
                                   RandomFrogSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          check_parameters(ctx, cfg, X.cols, Y.cols, n_iterations, initial_size, min_size, max_size, top_k);
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(ctx, kMethod, [&result] { result.reset(); }, [&] {
    return run_random_frog(ctx, cfg, X, Y, plan, n_iterations, initial_size, min_size, max_size, top_k, seed,
                           result);
  });
}

}  // namespace qmx::core
