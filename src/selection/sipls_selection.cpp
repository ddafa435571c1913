// siPLS: an exhaustive walk over the interval combinations, counted as they come.
#include "selection/sipls_selection.hpp"

#include <climits>
#include <numeric>

#include "selection/first_minimum.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

// Scores each set of combination_size intervals by cross-validation and keeps the one with the
// lowest error. select_by_sipls empties the record and checks the request, then run_sipls cuts the
// columns into intervals and walks the sets with next_combination, passing each to one scorer.
// Indices and errors are appended to the record as the walk goes, so a failure midway leaves it
// partly filled until run_selection resets it.
constexpr const char* kMethod = "siPLS";

// The next combination of c.size() indices below K in lexicographic order; false after
// the last one.
bool next_combination(std::vector<int64_t>& c, int64_t K) {
  const auto k = static_cast<int64_t>(c.size());
  // Looks from the right for a position that can still grow: position i tops out at K - k + i,
  // which leaves room for the larger indices after it. With K = 5 and {0, 3, 4}, positions 2 and 1
  // are at their tops 4 and 3, so position 0 is raised and the set becomes {1, 2, 3}.
  int64_t i = k - 1;
  while (i >= 0 && c[static_cast<size_t>(i)] >= K - k + i) --i;
  if (i < 0) return false;
  ++c[static_cast<size_t>(i)];
  // The tail restarts at the smallest values that keep the set strictly ascending; otherwise sets
  // would be skipped.
  for (int64_t j = i + 1; j < k; ++j) c[static_cast<size_t>(j)] = c[static_cast<size_t>(j - 1)] + 1;
  return true;
}

qmx_status_t run_sipls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       const ValidationPlan& plan, int interval_width, int combination_size,
                       SiplsSelectionResult& out) {
  std::vector<ColumnInterval> intervals = selection::partition_columns(X.cols, interval_width);
  const auto K = static_cast<int64_t>(intervals.size());
  selection::IntervalScorer scorer(config, X, Y, plan, "siPLS active matrix");
  std::vector<int64_t> combination(static_cast<size_t>(combination_size));
  std::iota(combination.begin(), combination.end(), int64_t{0});
  // Starts as the first set, so it names valid intervals even before an offer is accepted.
  std::vector<int64_t> best_combination = combination;
  selection::FirstMinimum best;
  // The count is not known in advance: the walk refuses a combination past INT32_MAX.
  int32_t counter = 0;
  for (;;) {
    double rmse = 0.0;
    if (const qmx_status_t s = scorer.score_set(ctx, intervals, combination, rmse); s != QMX_STATUS_OK) return s;
    // The sets are stored flat: set c begins at c * combination_size, beside entry c of
    // rmse_by_combination. Ten intervals taken three at a time give 120 sets and 360 indices.
    out.candidate_interval_indices.insert(out.candidate_interval_indices.end(), combination.begin(),
                                          combination.end());
    out.rmse_by_combination.push_back(rmse);
    if (best.offer(counter, rmse)) best_combination = combination;
    if (!next_combination(combination, K)) break;
    // Tested before the increment, because raising a signed counter past INT32_MAX is undefined.
    if (counter == INT32_MAX) {
      ctx.set_error("siPLS combination count is too large");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    ++counter;
  }

  // The columns are looked up first, since the next two statements move both arguments away.
  out.selected_feature_indices = selection::interval_columns(intervals, best_combination);
  out.selected_interval_indices = std::move(best_combination);
  out.intervals = std::move(intervals);
  out.n_intervals = static_cast<int32_t>(K);
  out.interval_width = interval_width;
  out.combination_size = combination_size;
  out.n_combinations = static_cast<int32_t>(out.rmse_by_combination.size());
  out.best_combination_index = best.index;
  return QMX_STATUS_OK;
}

}  // namespace

void SiplsSelectionResult::reset() noexcept {
  n_intervals = 0;
  interval_width = 0;
  combination_size = 0;
  n_combinations = 0;
  best_combination_index = -1;
  selection::release(intervals);
  selection::release(candidate_interval_indices);
  selection::release(rmse_by_combination);
  selection::release(selected_interval_indices);
  selection::release(selected_feature_indices);
}

qmx_status_t select_by_sipls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& Y, const ValidationPlan& plan, int interval_width,
                             int combination_size, SiplsSelectionResult& out) noexcept {
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          selection::check_interval_sets(ctx, config, X.cols, interval_width, combination_size, "combination_size");
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, kMethod, [&out] { out.reset(); },
      [&] { return run_sipls(ctx, config, X, Y, plan, interval_width, combination_size, out); });
}

}  // namespace qmx::core
