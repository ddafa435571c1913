// SPA: the start is the feature with the largest coefficient score of one fit on all
// features; each further feature is the one whose autoscaled column keeps the largest
// norm after projection away from the columns already chosen.
#include "selection/spa_selection.hpp"

#include <cmath>
#include <utility>

#include "core/alloc.hpp"
#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"
#include "selection/successive_projections.hpp"

namespace qmx::core {

namespace {

// Picks top_k columns that overlap little with each other, starting from the one that matters most
// to a fitted model. run_spa makes an autoscaled copy of X for the projections and fits the model
// on the caller's own data to find the start. It then alternates between projecting the last
// chosen column out and taking the column with the largest remaining norm. The record is filled at
// the end, once every pick has succeeded.
constexpr const char* kMethod = "SPA";

qmx_status_t run_spa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int top_k,
                     SpaSelectionResult& result) {
  const int64_t n = X.rows, p = X.cols;
  std::vector<double> Z;
  // Copying comes before the fit, so a NaN or infinity in X is reported here.
  if (const qmx_status_t s = selection::copy_columns(ctx, X, selection::all_features(p), kMethod, Z);
      s != QMX_STATUS_OK) {
    return s;
  }
  std::vector<double> sizes = selection::autoscale_columns(Z, n, p);

  // The fit sees the caller's views, not the autoscaled copy.
  std::vector<double> scores;
  if (const qmx_status_t s = selection::compute_subset_scores(ctx, cfg, X, Y, kMethod, scores); s != QMX_STATUS_OK) {
    return s;
  }
  int64_t start = 0;
  for (int64_t j = 1; j < p; ++j) {
    // The strict comparison keeps the lower index on a tie: scores {0.2, 0.7, 0.7} start at column
    // 1.
    if (scores[j] > scores[start]) start = j;
  }

  std::vector<int64_t> selected{start};
  // The first entry is a coefficient score while the later ones are projected norms, so the first
  // is not on the same scale as the rest.
  std::vector<double> selection_scores{scores[start]};
  selected.reserve(static_cast<size_t>(top_k));
  selection_scores.reserve(static_cast<size_t>(top_k));
  // Takes over both Z and sizes; neither may be read after this.
  selection::SuccessiveProjections projections(std::move(Z), n, p, std::move(sizes));
  // The start must be projected out before the first call to best, which ranks what is left of the
  // other columns.
  projections.choose(start);
  while (static_cast<int64_t>(selected.size()) < top_k) {
    double norm = 0.0;
    const int64_t winner = projections.best(norm);
    if (winner < 0 || !std::isfinite(norm)) {
      ctx.set_error("SPA selection failed to find a finite candidate");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    selected.push_back(winner);
    selection_scores.push_back(norm);
    // The last pick needs no projection because no search follows it. With top_k = 3, choose runs
    // for the start and the second pick.
    if (static_cast<int64_t>(selected.size()) < top_k) projections.choose(winner);
  }

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.top_k = top_k;
  result.coefficient_scores = std::move(scores);
  result.selection_scores = std::move(selection_scores);
  // The indices stay in the order they were chosen, matching selection_scores entry by entry.
  result.selected_indices = std::move(selected);
  return QMX_STATUS_OK;
}

}  // namespace

void SpaSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  top_k = 0;
  selection::release(coefficient_scores);
  selection::release(selection_scores);
  selection::release(selected_indices);
}

qmx_status_t select_by_spa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           int top_k, SpaSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_projection_request(ctx, cfg, X, Y, top_k, kMethod); s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = selection::check_result_storage(ctx, {X.cols, Y.cols}, kMethod); s != QMX_STATUS_OK) {
    return s;
  }
  int64_t cells = 0;
  // The product itself is not used; the test refuses shapes whose cell count overflows before
  // run_spa copies the matrix.
  if (!checked_mul(X.rows, X.cols, &cells)) {
    ctx.set_error("SPA matrix shape is too large");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::run_selection(
      ctx, kMethod, [&result] { result.reset(); }, [&] { return run_spa(ctx, cfg, X, Y, top_k, result); });
}

}  // namespace qmx::core
