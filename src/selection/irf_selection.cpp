// IRF: intervals are never stored as column lists (p - w + 1 of them, each w long, would
// be quadratic in p); a model's columns are the merged ranges of its sorted starts.
#include "selection/irf_selection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "rng/splitmix64.hpp"
#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"

namespace qmx::core {

namespace {

constexpr const char* kMethod = "IRF";
constexpr uint64_t kSeedForZero = 0xbf58476d1ce4e5b9ull;

using IntervalSet = std::vector<int64_t>;  // interval starts

qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int n_iterations, int window_size,
                              int initial_intervals, int top_k) {
  if (const qmx_status_t s = selection::check_n_iterations(ctx, n_iterations); s != QMX_STATUS_OK) return s;
  if (window_size < 1 || window_size > p) {
    ctx.set_errorf("window_size must be in [1, %lld]; got %d", static_cast<long long>(p), window_size);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (cfg.n_components < 1) {
    ctx.set_error("cfg.n_components must be >= 1");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Subsets narrower than the count are fitted at their width, but a count past X's own
  // columns is past what the data hold.
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  const auto L = static_cast<int>(p - window_size + 1);
  if (initial_intervals < 1 || initial_intervals > L) {
    ctx.set_errorf("initial_intervals must be in [1, %d]; got %d", L, initial_intervals);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (top_k < 1 || top_k > L) {
    ctx.set_errorf("top_k must be in [1, %d]; got %d", L, top_k);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

class IntervalWalk {
 public:
  IntervalWalk(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
               const ValidationPlan& plan, int64_t window)
      : ctx_(ctx), cfg_(cfg), w_(window), L_(X.cols - window + 1), held_(cfg, X, Y, plan, kMethod) {}

  int64_t interval_count() const noexcept { return L_; }

  // A model narrower than the count is fitted at its width and never tries the count itself:
  // where one can be, the whole data must hold the count, as every other selection's first fit
  // on all columns finds.
  qmx_status_t check_count() { return cfg_.n_components > w_ ? held_.whole_data(ctx_) : QMX_STATUS_OK; }

  // The distinct columns covered by the model's intervals, ascending.
  void union_features(const IntervalSet& model, std::vector<int64_t>& out) {
    starts_ = model;
    std::sort(starts_.begin(), starts_.end());
    out.clear();
    int64_t next = 0;  // first column not yet listed
    for (const int64_t s : starts_) {
      for (int64_t c = std::max(next, s); c < s + w_; ++c) out.push_back(c);
      next = std::max(next, s + w_);
    }
  }

  qmx_status_t subset_rmse(const std::vector<int64_t>& columns, double& rmse) {
    const Config narrowed = selection::components_within(cfg_, static_cast<int64_t>(columns.size()));
    return held_(ctx_, narrowed, columns, rmse);
  }

  // Each interval's column scores from one fit on the model's columns, reduced by `sum` or
  // by the mean; `columns` must be the model's union.
  qmx_status_t interval_scores(const IntervalSet& model, const std::vector<int64_t>& columns, bool mean,
                               std::vector<double>& out) {
    if (const qmx_status_t s = fit_pls_coefs(columns); s != QMX_STATUS_OK) return s;
    out.resize(model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      const auto first = std::lower_bound(columns.begin(), columns.end(), model[i]) - columns.begin();
      double total = 0.0;
      for (int64_t c = 0; c < w_; ++c) total += scores_[static_cast<size_t>(first + c)];
      out[i] = mean ? total / static_cast<double>(w_) : total;
    }
    return QMX_STATUS_OK;
  }

  // A model of `target` intervals from `current` (whose columns are `columns`).
  qmx_status_t generate_new_model(const IntervalSet& current, const std::vector<int64_t>& columns, int64_t target,
                                  selection::Stream& state, IntervalSet& proposal) {
    const auto m = static_cast<int64_t>(current.size());
    if (target == m) {
      proposal = current;
      return QMX_STATUS_OK;
    }
    if (target < m) {
      // Shrink: the intervals of largest summed coefficient. Only a shrink reads these
      // weights, so the fit on the current columns is made here and nowhere else.
      if (const qmx_status_t s = interval_scores(current, columns, false, weights_); s != QMX_STATUS_OK) return s;
      keep_best(current, weights_, target, proposal);
      return QMX_STATUS_OK;
    }

    // Grow: up to three random candidates per interval wanted, then the best by mean
    // coefficient among the current intervals and those candidates.
    IntervalSet candidates;
    for (int64_t k = 0, i = 0; k < L_; ++k) {
      if (i < m && current[static_cast<size_t>(i)] == k) {
        ++i;
      } else {
        candidates.push_back(k);
      }
    }
    const auto C = static_cast<int64_t>(candidates.size());
    const int64_t D = std::min(C, 3 * (target - m));
    if (C > 1) {
      for (int64_t j = 0;; ++j) {
        const double u = selection::draw_uniform(state);
        const int64_t k = std::min(C - 1, j + static_cast<int64_t>(std::floor(u * static_cast<double>(C - j))));
        std::swap(candidates[static_cast<size_t>(j)], candidates[static_cast<size_t>(k)]);
        if (j == D - 1 || j == C - 2) break;
      }
    }
    IntervalSet trial = current;
    trial.insert(trial.end(), candidates.begin(), candidates.begin() + D);
    union_features(trial, trial_columns_);
    if (const qmx_status_t s = interval_scores(trial, trial_columns_, true, weights_); s != QMX_STATUS_OK) return s;
    keep_best(trial, weights_, target, proposal);
    return QMX_STATUS_OK;
  }

 private:
  // The coefficient magnitude of each column of `columns`, into scores_.
  qmx_status_t fit_pls_coefs(const std::vector<int64_t>& columns) {
    const Config narrowed = selection::components_within(cfg_, static_cast<int64_t>(columns.size()));
    return held_.coefficient_scores(ctx_, narrowed, columns, scores_);
  }

  // The first `count` intervals of `model` in the ranking order of `scores` (ties by
  // position in the model), ascending.
  static void keep_best(const IntervalSet& model, const std::vector<double>& scores, int64_t count, IntervalSet& out) {
    const std::vector<int64_t> order = selection::rank_descending(scores);
    const auto kept = std::min(static_cast<size_t>(count), order.size());
    out.resize(kept);
    for (size_t i = 0; i < kept; ++i) out[i] = model[static_cast<size_t>(order[i])];
    std::sort(out.begin(), out.end());
  }

  Context& ctx_;
  const Config& cfg_;
  int64_t w_, L_;
  // A model's columns (an exactly repeated one among them) can hold fewer components than
  // the whole data: each is fitted and scored at the count it holds.
  selection::HeldSubsetScore held_;
  IntervalSet starts_;
  std::vector<int64_t> trial_columns_;
  std::vector<double> scores_, weights_;
};

qmx_status_t run_irf(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     const ValidationPlan& plan, int n_iterations, int window_size, int initial_intervals, int top_k,
                     uint64_t seed, IrfSelectionResult& result) {
  IntervalWalk walk(ctx, cfg, X, Y, plan, window_size);
  const int64_t L = walk.interval_count();
  if (const qmx_status_t s = walk.check_count(); s != QMX_STATUS_OK) return s;
  selection::Stream state(seed != 0 ? seed : kSeedForZero);

  IntervalSet current;
  rng::shuffle_identity(L, state, current);
  current.resize(static_cast<size_t>(initial_intervals));
  std::sort(current.begin(), current.end());
  std::vector<int64_t> columns, proposed_columns;
  walk.union_features(current, columns);
  double rmse = 0.0;
  if (const qmx_status_t s = walk.subset_rmse(columns, rmse); s != QMX_STATUS_OK) return s;
  double best_rmse = rmse;
  std::vector<double> counts(static_cast<size_t>(L), 0.0);
  IntervalSet proposal;

  for (int it = 0; it < n_iterations; ++it) {
    const double u1 = selection::draw_uniform(state);
    const double u2 = selection::draw_uniform(state);
    const int64_t target = irf::target_size(static_cast<int64_t>(current.size()), L, u1, u2);

    if (const qmx_status_t s = walk.generate_new_model(current, columns, target, state, proposal); s != QMX_STATUS_OK) {
      return s;
    }
    walk.union_features(proposal, proposed_columns);
    // The same columns score the same: no cross-validation.
    const bool same_columns = proposed_columns == columns;
    double proposed_rmse = rmse;
    if (!same_columns) {
      if (const qmx_status_t s = walk.subset_rmse(proposed_columns, proposed_rmse); s != QMX_STATUS_OK) return s;
    }
    const double probability = irf::acceptance_probability(rmse, proposed_rmse, same_columns);
    if (probability > selection::draw_uniform(state)) {
      current.swap(proposal);
      columns.swap(proposed_columns);
      rmse = proposed_rmse;
    }

    for (const int64_t k : current) counts[static_cast<size_t>(k)] += 1.0;
    result.rmse_by_iteration.push_back(rmse);
    result.subset_sizes.push_back(static_cast<int64_t>(current.size()));
    if (best_rmse > rmse) best_rmse = rmse;
  }

  const double share = 1.0 / static_cast<double>(n_iterations);
  result.probability.resize(counts.size());
  for (size_t k = 0; k < counts.size(); ++k) result.probability[k] = counts[k] * share;
  std::vector<int64_t> ranked = selection::rank_descending(result.probability);
  ranked.resize(static_cast<size_t>(top_k));
  walk.union_features(ranked, result.selected_indices);
  result.top_k_intervals = std::move(ranked);
  result.n_features = static_cast<int32_t>(X.cols);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.n_iterations = n_iterations;
  result.window_size = window_size;
  result.initial_intervals = initial_intervals;
  result.n_intervals = static_cast<int32_t>(L);
  result.top_k = top_k;
  result.seed = seed;
  result.best_rmse = best_rmse;
  return QMX_STATUS_OK;
}

}  // namespace

int64_t irf::target_size(int64_t Q, int64_t L, double u1, double u2) noexcept {
  // Box-Muller: a size near the current one, spread by 30 % of it.
  const auto q = static_cast<double>(Q);
  const double z = std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(6.283185307179586 * u2);
  int64_t target = std::lround(q + 0.3 * q * z);
  target = std::max<int64_t>(target, 2);
  return std::min(target, L);
}

double irf::acceptance_probability(double current, double proposed, bool same_columns) noexcept {
  if (same_columns) return current != 0.0 ? 0.1 * current / current : 0.0;
  if (current > proposed) return 1.0;
  return proposed > 0.0 ? 0.1 * current / proposed : 0.0;
}

void IrfSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_iterations = 0;
  window_size = 0;
  initial_intervals = 0;
  n_intervals = 0;
  top_k = 0;
  seed = 0;
  best_rmse = 0.0;
  selection::release(probability);
  selection::release(rmse_by_iteration);
  selection::release(subset_sizes);
  selection::release(top_k_intervals);
  selection::release(selected_indices);
}

qmx_status_t select_by_irf(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_iterations, int window_size, int initial_intervals,
                           int top_k, uint64_t seed, IrfSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          check_parameters(ctx, cfg, X.cols, n_iterations, window_size, initial_intervals, top_k);
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(ctx, kMethod, [&result] { result.reset(); }, [&] {
    return run_irf(ctx, cfg, X, Y, plan, n_iterations, window_size, initial_intervals, top_k, seed, result);
  });
}

}  // namespace qmx::core
