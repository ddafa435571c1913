// The REP step loop: one fit and one cross-validation per step on one dense copy, whatever
// the subset's size, until the subset reaches min_features; the steps after that repeat
// the last one and are copied from it.
#include "selection/rep_selection.hpp"

#include <algorithm>
#include <numeric>

#include "core/view.hpp"
#include "selection/backward_elimination.hpp"
#include "selection/first_minimum.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

// Shrinks a column subset step by step and selects the subset that cross-validated best.
// select_by_rep validates the request, then hands run_removal_steps a callback that returns a
// fixed count, and moves the finished path into the caller's record. The loop takes the removal
// count and the message prefix as arguments, which is how another method can share it. It relies
// on n_steps and min_features having been checked beforehand.
constexpr const char* kMethod = "REP";

}  // namespace

namespace selection {

// The component count is checked before min_features because it is the lower end of that range:
// with p = 10 and 3 components, min_features may be 3 to 10.
qmx_status_t check_removal_steps(Context& ctx, const Config& config, int64_t p, int n_steps, int min_features) {
  if (const qmx_status_t s = check_n_steps(ctx, n_steps); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_n_components(ctx, config, p); s != QMX_STATUS_OK) return s;
  return check_min_features(ctx, min_features, config.n_components, p);
}

qmx_status_t run_removal_steps(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, const ValidationPlan& plan, int n_steps, int min_features,
                               const RemovalCount& wanted, const char* method, RemovalPath& path) {
  const int64_t p = X.cols;
  std::vector<int64_t> active(static_cast<size_t>(p)), order;
  std::iota(active.begin(), active.end(), int64_t{0});
  // Zero is what a column outside a step's subset keeps, since the loop writes a row at the active
  // columns alone.
  path.coefficient_scores.assign(static_cast<size_t>(n_steps) * static_cast<size_t>(p), 0.0);
  path.rmse_by_step.reserve(static_cast<size_t>(n_steps));
  path.retained_counts.reserve(static_cast<size_t>(n_steps));
  path.removed_counts.reserve(static_cast<size_t>(n_steps));

  std::vector<double> columns, scores;
  // One instance serves the whole loop because it remembers that the full data could be fitted and
  // need not fit them again.
  HeldSubsetScore held(config, X, Y, plan, method);
  double rmse = 0.0;
  FirstMinimum best;
  for (int s = 0; s < n_steps; ++s) {
    const auto size = static_cast<int64_t>(active.size());
    // One dense copy serves the fit and the cross-validation of the step.
    if (const qmx_status_t st = copy_columns(ctx, X, active, method, columns); st != QMX_STATUS_OK) return st;
    const qmx_matrix_view_t subset = rowmajor_f64_view(columns.data(), X.rows, size);
    // A numerical failure on a narrow subset is retried with fewer components; if none holds, the
    // scores come back as zeros and the step still goes on.
    if (const qmx_status_t st = held.coefficient_scores(ctx, config, subset, Y, scores); st != QMX_STATUS_OK) {
      return st;
    }
    // The first step fits every column.
    if (s == 0) held.whole_data_hold();
    double* row = path.coefficient_scores.data() + static_cast<size_t>(s) * static_cast<size_t>(p);
    // Scores are numbered by position in the subset, the row by original column: with active = {0,
    // 2, 5}, scores[1] goes to row[2].
    for (size_t i = 0; i < active.size(); ++i) row[active[i]] = scores[i];
    if (const qmx_status_t st = held.score_copied(ctx, config, subset, rmse); st != QMX_STATUS_OK) return st;
    path.retained_counts.push_back(size);
    path.rmse_by_step.push_back(rmse);
    // The subset is copied at once because active shrinks further down.
    if (best.offer(s, rmse)) path.selected_indices = active;

    if (s == n_steps - 1 || size <= min_features) {
      path.removed_counts.push_back(0);
      // A subset at min_features shrinks no further, and the fit and cross-validation are
      // deterministic: every later step would repeat this one, so it is copied instead.
      for (int t = s + 1; t < n_steps; ++t) {
        std::copy_n(row, p, path.coefficient_scores.data() + static_cast<size_t>(t) * static_cast<size_t>(p));
        path.retained_counts.push_back(size);
        path.rmse_by_step.push_back(rmse);
        path.removed_counts.push_back(0);
      }
      break;
    }
    // The cap lands the subset exactly on min_features: from 10 columns, removing 4 with a minimum
    // of 3, the sizes run 10, 6, 3, the second removal being cut from 4 to 3.
    const int64_t e = std::min(wanted(size), size - min_features);
    // The weakest columns close the ranking order (lower score, then higher index, last).
    order = active;
    // The keys are looked up by original column number, so the full-width row is passed here, not
    // the compact scores.
    rank_active(order, {row});
    const auto cut = order.end() - static_cast<std::ptrdiff_t>(e);
    // Sorting after the cut changes the order within the removed group, not its members.
    std::sort(cut, order.end());
    path.removed_indices.insert(path.removed_indices.end(), cut, order.end());
    path.removed_counts.push_back(e);
    order.erase(cut, order.end());
    // Ascending order is restored so that the recorded subset is ascending too.
    std::sort(order.begin(), order.end());
    active.swap(order);
  }
  if (best.index < 0) {
    ctx.set_errorf("%s did not produce a candidate subset", method);
    return QMX_STATUS_INTERNAL_ERROR;
  }
  path.best_step = best.index;
  path.best_rmse = best.value;
  return QMX_STATUS_OK;
}

}  // namespace selection

// best_step goes to -1 because 0 is a real step.
void RepSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_steps = 0;
  min_features = 0;
  remove_count = 0;
  best_step = -1;
  best_rmse = 0.0;
  selection::release(coefficient_scores);
  selection::release(rmse_by_step);
  selection::release(retained_counts);
  selection::release(removed_counts);
  selection::release(removed_indices);
  selection::release(selected_indices);
}

qmx_status_t select_by_rep(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_steps, int min_features, int remove_count,
                           RepSelectionResult& out) noexcept {
  // Clearing before the checks means a refused request leaves an empty record, not the results of
  // an earlier call.
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_removal_steps(ctx, config, X.cols, n_steps, min_features);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (remove_count < 1) {
    ctx.set_errorf("remove_count must be >= 1; got %d", remove_count);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_result_storage(ctx, {Y.cols, X.cols}, kMethod); s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(ctx, kMethod, [&out] { out.reset(); }, [&]() -> qmx_status_t {
    // The path is local, so out receives results only after the whole loop has succeeded.
    selection::RemovalPath path;
    const selection::RemovalCount fixed = [remove_count](int64_t) { return int64_t{remove_count}; };
    if (const qmx_status_t s =
            selection::run_removal_steps(ctx, config, X, Y, plan, n_steps, min_features, fixed, kMethod, path);
        s != QMX_STATUS_OK) {
      return s;
    }
    out.remove_count = remove_count;
    // The removal lists are moved here because take_path does not touch them.
    out.removed_counts = std::move(path.removed_counts);
    out.removed_indices = std::move(path.removed_indices);
    selection::take_path(path, config, X, Y, n_steps, min_features, out);
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::core
