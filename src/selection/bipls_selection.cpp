// biPLS: the full interval set is scored first (step 0), then one interval leaves per step.
#include "selection/bipls_selection.hpp"

#include <limits>
#include <numeric>

#include "selection/backward_elimination.hpp"
#include "selection/first_minimum.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

constexpr const char* kMethod = "biPLS";

// Needs min_intervals <= K, since the path length is computed from their difference, and an empty
// out, since its lists are appended to.
qmx_status_t run_bipls(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       const ValidationPlan& plan, int interval_width, int min_intervals, BiplsSelectionResult& out) {
  std::vector<ColumnInterval> intervals = selection::partition_columns(X.cols, interval_width);
  selection::IntervalScorer scorer(config, X, Y, plan, "biPLS active matrix");
  const auto K = static_cast<int64_t>(intervals.size());
  std::vector<int64_t> active(static_cast<size_t>(K)), candidate;
  std::iota(active.begin(), active.end(), int64_t{0});
  // Step 0 plus one step per removal: K = 5 and min_intervals = 2 give 4 scores and 3 removals.
  const auto path_length = static_cast<size_t>(K - min_intervals + 1);
  out.rmse_path.reserve(path_length);
  out.active_counts.reserve(path_length);
  out.removed_intervals.reserve(path_length - 1);

  double rmse = 0.0;
  if (const qmx_status_t s = scorer.score_set(ctx, intervals, active, rmse); s != QMX_STATUS_OK) return s;
  out.rmse_path.push_back(rmse);
  out.active_counts.push_back(K);

  const auto score = [&](size_t, const std::vector<int64_t>& set, double& value) {
    return scorer.score_set(ctx, intervals, set, value);
  };
  // Each pass scores every remaining interval's removal, so going from 5 intervals to 2 takes 5 +
  // 4 + 3 = 12 scorings after step 0.
  while (static_cast<int64_t>(active.size()) > min_intervals) {
    selection::Removal chosen;
    if (const qmx_status_t s = selection::choose_removal(active, false, candidate, score, chosen);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (!chosen.found()) {
      // Every candidate NaN or +infinity: the path ends here.
      out.removed_intervals.push_back(-1);
      // The infinite score keeps the lists in step, with removed_intervals[s - 1] belonging to
      // rmse_path[s]. It can never be a strict minimum, so best_step stays before this entry and
      // the -1 is not used as an index below.
      out.rmse_path.push_back(std::numeric_limits<double>::infinity());
      out.active_counts.push_back(0);
      break;
    }
    // The position counts within active and is not the interval's number: in 0, 2, 3, position 1
    // means interval 2. The number must be read before the erase shifts the list.
    out.removed_intervals.push_back(active[chosen.position]);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(chosen.position));
    out.rmse_path.push_back(chosen.rmse);
    out.active_counts.push_back(static_cast<int64_t>(active.size()));
  }

  // The best set: every interval but those removed before the best step.
  out.best_step = bipls_best_step(out.rmse_path);
  // With K = 5, removals 3, 0, 4 and best_step 2, only 3 and 0 are cleared, which leaves 1, 2, 4.
  // Walking the flags by index gives ascending order.
  std::vector<char> kept(static_cast<size_t>(K), 1);
  for (int32_t s = 0; s < out.best_step; ++s) kept[static_cast<size_t>(out.removed_intervals[s])] = 0;
  for (int64_t k = 0; k < K; ++k) {
    if (kept[static_cast<size_t>(k)]) out.selected_interval_indices.push_back(k);
  }
  // The columns must be looked up before the next line moves intervals away.
  out.selected_feature_indices = selection::interval_columns(intervals, out.selected_interval_indices);
  out.intervals = std::move(intervals);
  out.n_intervals = static_cast<int32_t>(K);
  out.interval_width = interval_width;
  out.min_intervals = min_intervals;
  return QMX_STATUS_OK;
}

}  // namespace

int32_t bipls_best_step(const std::vector<double>& rmse_path) noexcept {
  selection::FirstMinimum best;
  // Starting at step 0 gives a valid answer even when no score on the path is finite.
  best.index = 0;
  for (size_t s = 0; s < rmse_path.size(); ++s) best.offer(static_cast<int32_t>(s), rmse_path[s]);
  return best.index;
}

void BiplsSelectionResult::reset() noexcept {
  n_intervals = 0;
  interval_width = 0;
  min_intervals = 0;
  best_step = 0;
  selection::release(intervals);
  selection::release(removed_intervals);
  selection::release(active_counts);
  selection::release(rmse_path);
  selection::release(selected_interval_indices);
  selection::release(selected_feature_indices);
}

qmx_status_t select_by_bipls(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                             const qmx_matrix_view_t& Y, const ValidationPlan& plan, int interval_width,
                             int min_intervals, BiplsSelectionResult& out) noexcept {
  // Cleared before the checks, so a refused request leaves an empty record rather than an earlier
  // result.
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          selection::check_interval_sets(ctx, config, X.cols, interval_width, min_intervals, "min_intervals");
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, kMethod, [&out] { out.reset(); },
      [&] { return run_bipls(ctx, config, X, Y, plan, interval_width, min_intervals, out); });
}

}  // namespace qmx::core
