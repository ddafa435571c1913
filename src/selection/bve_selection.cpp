// BVE: every remaining column is tried at every step, one cross-validation each.
#include "selection/bve_selection.hpp"

#include <numeric>

#include "selection/backward_elimination.hpp"
#include "selection/first_minimum.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

using ll = long long;

// Greedy search over column subsets. select_by_bve clears the result, checks the request and
// passes run_bve to the shared runner together with a callback that clears the result again.
// run_bve keeps a shrinking list of original column indices; at each step choose_removal scores
// the candidates through a callback and names one position, which is erased from the list. The
// per-step lists in the result grow as the loop runs, while a separate copy of the best step's
// subset is moved in at the end.
constexpr const char* kMethod = "BVE";

qmx_status_t check_parameters(Context& ctx, const Config& config, int64_t p, int64_t q, int n_steps,
                              int min_features) {
  if (const qmx_status_t s = selection::check_n_steps(ctx, n_steps); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = selection::check_n_components(ctx, config, p); s != QMX_STATUS_OK) return s;
  // Half-open: at least one column always leaves.
  if (min_features < config.n_components || min_features >= p) {
    ctx.set_errorf("min_features must be in [n_components, %lld); got %d", static_cast<ll>(p), min_features);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = selection::check_result_storage(ctx, {p, q}, kMethod); s != QMX_STATUS_OK) return s;
  // One column leaves per step, so p - n_steps columns remain at the end. With p = 10 and
  // min_features = 4, 6 steps pass and 7 are refused.
  if (n_steps > p - min_features) {
    ctx.set_error("n_steps would remove more variables than min_features allows");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_bve(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     const ValidationPlan& plan, int n_steps, int min_features, BveSelectionResult& out) {
  const int64_t p = X.cols;
  std::vector<int64_t> active(static_cast<size_t>(p)), candidate, best_subset;
  std::iota(active.begin(), active.end(), int64_t{0});
  out.candidate_rmse.assign(static_cast<size_t>(n_steps) * static_cast<size_t>(p), 0.0);
  out.rmse_by_step.reserve(static_cast<size_t>(n_steps));
  out.retained_counts.reserve(static_cast<size_t>(n_steps));
  out.removed_indices.reserve(static_cast<size_t>(n_steps));

  // Each candidate (the active columns but one) is scored at the count it holds.
  selection::HeldSubsetScore held(config, X, Y, plan, kMethod);
  selection::FirstMinimum best;
  for (int s = 0; s < n_steps; ++s) {
    // Row s is full width and indexed by original column, so its layout does not shift as columns
    // leave. With p = 5, step 2 starts at element 10.
    double* row = out.candidate_rmse.data() + static_cast<size_t>(s) * static_cast<size_t>(p);
    // Here j is a position in `active`, not a column: once column 1 has left {0,1,2,3}, position 1
    // means column 2. The lambda reads `active` by reference, so the list must stay unchanged
    // until choose_removal returns.
    const auto score = [&](size_t j, const std::vector<int64_t>& subset, double& rmse) {
      const qmx_status_t status = held(ctx, subset, rmse);
      if (status == QMX_STATUS_OK) row[active[j]] = rmse;
      return status;
    };
    selection::Removal chosen;
    if (const qmx_status_t st = selection::choose_removal(active, true, candidate, score, chosen);
        st != QMX_STATUS_OK) {
      return st;
    }
    // An OK status alone does not prove that a column was chosen, so this is tested before the
    // position indexes `active`.
    if (!chosen.found()) {
      ctx.set_error("BVE did not produce a removable candidate");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    // The original index has to be read before the erase shifts the list. From {0,2,3}, position 1
    // records column 2 and leaves {0,3}, still ascending.
    out.removed_indices.push_back(active[chosen.position]);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(chosen.position));
    out.rmse_by_step.push_back(chosen.rmse);
    out.retained_counts.push_back(static_cast<int64_t>(active.size()));
    // Taken after the erase, so the copy is the subset that chosen.rmse belongs to; `active`
    // itself goes on shrinking in later steps.
    if (best.offer(s, chosen.rmse)) best_subset = active;
  }
  if (best.index < 0) {
    ctx.set_error("BVE did not produce a candidate subset");
    return QMX_STATUS_INTERNAL_ERROR;
  }

  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(Y.cols);
  out.n_components = config.n_components;
  out.n_steps = n_steps;
  out.min_features = min_features;
  out.best_step = best.index;
  out.best_rmse = best.value;
  out.selected_indices = std::move(best_subset);
  return QMX_STATUS_OK;
}

}  // namespace

// best_step goes to -1 because 0 is a valid step.
void BveSelectionResult::reset() noexcept {
  n_features = 0;
  n_targets = 0;
  n_components = 0;
  n_steps = 0;
  min_features = 0;
  best_step = -1;
  best_rmse = 0.0;
  selection::release(candidate_rmse);
  selection::release(rmse_by_step);
  selection::release(retained_counts);
  selection::release(removed_indices);
  selection::release(selected_indices);
}

qmx_status_t select_by_bve(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           const ValidationPlan& plan, int n_steps, int min_features,
                           BveSelectionResult& out) noexcept {
  // Clearing first means a refused request leaves an empty record rather than the results of an
  // earlier call.
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, config, X.cols, Y.cols, n_steps, min_features);
      s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, kMethod, [&out] { out.reset(); },
      [&] { return run_bve(ctx, config, X, Y, plan, n_steps, min_features, out); });
}

}  // namespace qmx::core
