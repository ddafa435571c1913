// VIP-SPA: candidates by VIP above a threshold (at least the single best), then successive
// projections of their raw columns.
#include "selection/vip_spa_selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/alloc.hpp"
#include "models/fits.hpp"
#include "selection/selection_frame.hpp"
#include "selection/subset_search.hpp"
#include "selection/successive_projections.hpp"
#include "selection/variable_importance.hpp"

namespace qmx::core {

namespace {

// Picks a small feature set in two stages: one model fit gives a VIP score per feature, and those
// above the threshold become candidates for successive projections. select_by_vip_spa empties the
// record and checks the request, then run_vip_spa does the work inside selection::run_selection.
// Two numberings are in play after the mask: feature indices of X, and positions in the candidate
// list, which the projections use. The candidates vector translates from the second to the first.
constexpr const char* kMethod = "VIP_SPA";

qmx_status_t fit_vip(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     std::vector<double>& vip) {
  // VIP reads the training scores, which a fit keeps only when asked to.
  Config with_scores = cfg;
  // Without this compute_vip_scores would refuse the model with QMX_STATUS_UNSUPPORTED.
  with_scores.store_scores = 1;
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, with_scores, X, Y, model); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = compute_vip_scores(ctx, *model, vip); s != QMX_STATUS_OK) return s;
  // The caller indexes vip by column of X up to p, so the lengths must agree before it is used.
  if (static_cast<int64_t>(vip.size()) != X.cols) {
    ctx.set_error("VIP_SPA: VIP score length does not match feature count");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_vip_spa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         double vip_threshold, int top_k, VipSpaSelectionResult& result) {
  const int64_t n = X.rows, p = X.cols;
  std::vector<double> vip;
  if (const qmx_status_t s = fit_vip(ctx, cfg, X, Y, vip); s != QMX_STATUS_OK) return s;

  std::vector<uint8_t> mask(static_cast<size_t>(p), 0);
  // The comparison is strict: with threshold 1.0, VIPs {1.0, 1.2, 0.8} give the mask {0, 1, 0}. A
  // NaN compares false and is left out.
  for (int64_t j = 0; j < p; ++j) mask[j] = vip[j] > vip_threshold ? 1 : 0;
  std::vector<int64_t> candidates;
  selection::mask_indices(mask.data(), p, candidates);
  // When nothing passes the threshold the largest VIP stands alone, the lowest index winning a
  // tie. The mask is set too, so that it agrees with the candidate list.
  if (candidates.empty()) {
    int64_t best = 0;
    for (int64_t j = 1; j < p; ++j) {
      if (vip[j] > vip[best]) best = j;
    }
    mask[best] = 1;
    candidates.push_back(best);
  }

  // Since m never exceeds p, this check also covers the n * m size computed further down.
  int64_t cells = 0;
  if (!checked_mul(n, p, &cells)) {
    ctx.set_error("VIP_SPA matrix shape is too large");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Every column is tested, candidate or not; only the candidates take part.
  std::vector<double> R;
  if (const qmx_status_t s = selection::copy_columns(ctx, X, selection::all_features(p), kMethod, R);
      s != QMX_STATUS_OK) {
    return s;
  }
  // The projections work on the candidates' columns alone, in ascending feature order.
  const auto m = static_cast<int64_t>(candidates.size());
  std::vector<double> columns;
  // If every feature is a candidate, the list is 0..p-1 and R already has the wanted layout, so it
  // is moved instead of copied.
  if (m == p) {
    columns = std::move(R);
  } else {
    columns.resize(static_cast<size_t>(n * m));
    for (int64_t i = 0; i < n; ++i) {
      // With p = 5 and candidates {1, 4}, position 1 of row i is read from R[i * 5 + 4].
      for (int64_t c = 0; c < m; ++c) columns[i * m + c] = R[i * p + candidates[c]];
    }
    selection::release(R);
  }

  // A position among the candidates, not a feature index; equal VIPs keep the earliest one.
  int64_t start = -1;
  double start_vip = -std::numeric_limits<double>::infinity();
  for (int64_t c = 0; c < m; ++c) {
    if (vip[candidates[c]] > start_vip) {
      start_vip = vip[candidates[c]];
      start = c;
    }
  }
  // A NaN VIP beats nothing, not even minus infinity, so start stays -1 if the fallback above
  // could only offer a NaN.
  if (start < 0) {
    ctx.set_error("VIP_SPA: no candidate feature survived the VIP mask");
    return QMX_STATUS_INTERNAL_ERROR;
  }

  // Three candidates and top_k 5 give a target of 3.
  const int64_t n_target = std::min<int64_t>(m, top_k);
  std::vector<int64_t> selected{candidates[start]};
  std::vector<double> selection_scores{start_vip};
  selection::SuccessiveProjections projections(std::move(columns), n, m);
  // The start must be chosen before the first call of best, so that the norms compared there are
  // those left after projecting it out.
  projections.choose(start);
  while (static_cast<int64_t>(selected.size()) < n_target) {
    double norm = 0.0;
    const int64_t winner = projections.best(norm);
    // Stopping here still succeeds; n_selected then tells how many were found, possibly fewer than
    // the target.
    if (winner < 0 || !std::isfinite(norm)) break;
    selected.push_back(candidates[winner]);
    selection_scores.push_back(norm);
    // The projection after the last pick is skipped because no further call of best would use it.
    if (static_cast<int64_t>(selected.size()) < n_target) projections.choose(winner);
  }

  result.n_features = static_cast<int32_t>(p);
  result.n_targets = static_cast<int32_t>(Y.cols);
  result.n_components = cfg.n_components;
  result.top_k = top_k;
  result.n_selected = static_cast<int32_t>(selected.size());
  result.n_candidates = static_cast<int32_t>(m);
  result.vip_threshold = vip_threshold;
  result.vip_scores = std::move(vip);
  result.vip_mask = std::move(mask);
  result.selection_scores = std::move(selection_scores);
  result.selected_indices = std::move(selected);
  return QMX_STATUS_OK;
}

}  // namespace

void VipSpaSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  top_k = 0;
  n_selected = 0;
  n_candidates = 0;
  vip_threshold = 0.0;
  selection::release(vip_scores);
  selection::release(vip_mask);
  selection::release(selection_scores);
  selection::release(selected_indices);
}

qmx_status_t select_by_vip_spa(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                               double vip_threshold, int top_k, VipSpaSelectionResult& result) noexcept {
  result.reset();
  if (const qmx_status_t s = selection::check_projection_request(ctx, cfg, X, Y, top_k, kMethod); s != QMX_STATUS_OK) {
    return s;
  }
  // The finite test is needed besides the sign test, as a NaN is not less than 0.
  if (!std::isfinite(vip_threshold) || vip_threshold < 0.0) {
    ctx.set_errorf("vip_threshold must be a finite non-negative scalar; got %g", vip_threshold);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_result_storage(ctx, {X.cols, Y.cols}, kMethod); s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, kMethod, [&result] { result.reset(); },
      [&] { return run_vip_spa(ctx, cfg, X, Y, vip_threshold, top_k, result); });
}

}  // namespace qmx::core
