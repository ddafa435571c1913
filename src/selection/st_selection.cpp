// ST-PLS: scaled coefficient scores of one fit on all features, one cross-validated
// subset per threshold, the first lowest RMSE wins.
#include "selection/st_selection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "selection/first_minimum.hpp"
#include "selection/selection_frame.hpp"
#include "selection/threshold_subsets.hpp"

namespace qmx::core {

namespace {

constexpr const char* kMethod = "ST-PLS";

// Runs before the fit, and the first check to fail sets the message. The component count is tested
// ahead of min_selected because it is an input to that test.
qmx_status_t check_parameters(Context& ctx, const Config& cfg, int64_t p, int64_t q,
                              const std::vector<double>& thresholds, int min_selected) {
  if (thresholds.empty()) {
    ctx.set_error("ST-PLS requires at least one threshold");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (const double t : thresholds) {
    // Both ends are allowed because the scaled scores peak at exactly 1: a threshold of 1 still
    // keeps the best feature, and 0 keeps every feature.
    if (!(std::isfinite(t) && t >= 0.0 && t <= 1.0)) {
      ctx.set_error("ST-PLS thresholds must be finite and in [0, 1]");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  if (const qmx_status_t s = selection::check_n_components(ctx, cfg, p); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_min_selected(ctx, min_selected, cfg.n_components, p);
      s != QMX_STATUS_OK) {
    return s;
  }
  // The path keeps one p-wide mask per threshold, so 3 thresholds over 200 features need 600 mask
  // entries; the size is checked before any work is done.
  return selection::check_path_storage(ctx, p, q, thresholds.size(), kMethod);
}

// Coefficient scores of the fit on all features, divided by the largest.
qmx_status_t scaled_scores(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           std::vector<double>& scores) {
  if (const qmx_status_t s = selection::compute_subset_scores(ctx, cfg, X, Y, kMethod, scores); s != QMX_STATUS_OK) {
    return s;
  }
  // Scores that are all within rounding of zero, each in its own column's terms, leave
  // nothing to scale by.
  const selection::CoefficientSizes sizes(X, Y, cfg);
  double largest = 0.0;
  // Starts true and is cleared by the first score that stands above its own column's rounding, so
  // one usable feature is enough to go on.
  bool collapsed = true;
  for (size_t j = 0; j < scores.size(); ++j) {
    const double v = scores[j];
    // Must be caught before the scaling, where Inf / Inf would give NaN and every finite score
    // would drop to 0.
    if (std::isinf(v)) {
      ctx.set_error("ST-PLS coefficient score contains NaN or Inf");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    if (v > largest) largest = v;
    collapsed = collapsed && sizes.vanished(v, static_cast<int64_t>(j));
  }
  // Has to come before the division: with a largest score of 0, 0 / 0 would fill the scores with
  // NaN.
  if (collapsed) {
    ctx.set_error("ST-PLS coefficient scores collapsed");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Scores 0.5, 2 and 1 become 0.25, 1 and 0.5.
  for (double& v : scores) v /= largest;
  return QMX_STATUS_OK;
}

// Fits once for the scores, then scores one subset per threshold. The result is written only after
// the last step that can return an error.
qmx_status_t run_st(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                    const ValidationPlan& plan, const std::vector<double>& thresholds, int min_selected,
                    StSelectionResult& result) {
  const int64_t p = X.cols;
  std::vector<double> scores;
  if (const qmx_status_t s = scaled_scores(ctx, cfg, X, Y, scores); s != QMX_STATUS_OK) return s;
  std::vector<int64_t> ranking = selection::rank_descending(scores);
  // The scores came from a fit on all of the data at the asked count.
  selection::HeldSubsetScore held(cfg, X, Y, plan, kMethod);
  held.whole_data_hold();

  selection::SubsetPath path(p, thresholds.size());
  selection::FirstMinimum best;
  std::vector<int64_t> subset;
  // Thresholds are taken in the caller's order, neither sorted nor merged, so s indexes the list,
  // the path and the winner alike.
  for (size_t s = 0; s < thresholds.size(); ++s) {
    subset.clear();
    for (int64_t j = 0; j < p; ++j) {
      // With scores 0.25, 1 and 0.5, a threshold of 0.5 keeps features 1 and 2.
      if (scores[j] >= thresholds[s]) subset.push_back(j);
    }
    // A threshold of 0.9 on those scores keeps only feature 1; with min_selected 2, the ranking 1,
    // 2, 0 fills the subset to features 1 and 2.
    selection::top_up(subset, ranking, min_selected);
    // Ranking order is not index order, and the header promises ascending subsets.
    std::sort(subset.begin(), subset.end());
    double rmse = 0.0;
    if (const qmx_status_t st = path.add(subset, rmse, [&](const std::vector<int64_t>& c, double& r) {
          return held(ctx, c, r);
        });
        st != QMX_STATUS_OK) {
      return st;
    }
    best.offer(static_cast<int32_t>(s), rmse);
  }
  // The threshold list is not empty here, so a negative index means no RMSE was accepted. It must
  // not reach the size_t casts below, where -1 would wrap to a huge index.
  if (best.index < 0) {
    ctx.set_error("ST-PLS did not produce a candidate subset");
    return QMX_STATUS_INTERNAL_ERROR;
  }

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.n_thresholds = static_cast<int32_t>(thresholds.size());
  result.min_selected = min_selected;
  result.best_threshold_index = best.index;
  result.best_threshold = thresholds[static_cast<size_t>(best.index)];
  result.best_rmse = best.value;
  result.selected_indices = path.subset(static_cast<size_t>(best.index));
  // Moved, since the loop is done with the scores; the thresholds belong to the caller and are
  // copied.
  result.coefficient_scores = std::move(scores);
  result.thresholds = thresholds;
  result.rmse_by_threshold = path.take_rmse();
  result.selected_counts = path.take_counts();
  result.selected_masks = path.take_masks();
  result.ranking_indices = std::move(ranking);
  return QMX_STATUS_OK;
}

}  // namespace

void StSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_thresholds = 0;
  min_selected = 0;
  // Index 0 would name the first threshold, so -1 marks that there is no winner.
  best_threshold_index = -1;
  best_threshold = 0.0;
  best_rmse = 0.0;
  selection::release(coefficient_scores);
  selection::release(thresholds);
  selection::release(rmse_by_threshold);
  selection::release(selected_counts);
  selection::release(selected_masks);
  selection::release(ranking_indices);
  selection::release(selected_indices);
}

qmx_status_t select_by_st(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          const ValidationPlan& plan, const std::vector<double>& thresholds, int min_selected,
                          StSelectionResult& result) noexcept {
  // Comes first, so that a rejected request does not leave an earlier call's selection in the
  // record.
  result.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, cfg, X.cols, Y.cols, thresholds, min_selected); s != QMX_STATUS_OK) {
    return s;
  }
  // The work allocates inside a noexcept function, so an exception leaving here would end the
  // process; run_selection is given the reset along with the work.
  return selection::run_selection(
      ctx, kMethod, [&result] { result.reset(); },
      [&] { return run_st(ctx, cfg, X, Y, plan, thresholds, min_selected, result); });
}

}  // namespace qmx::core
