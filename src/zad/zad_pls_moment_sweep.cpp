// The PLS-only ZAD search from operator moments, scores only: every chain transforms the
// moment statistics and one batch scores the component counts of all chains, by
// cross-validated PLS1 or by the GCV proxy of the all-row fit.
#include <string>
#include <vector>

#include "sweep/moment_scorers.hpp"
#include "zad/moment_prefix_cache.hpp"
#include "zad/zad_sweep.hpp"
#include "zad/zad_sweep_common.hpp"

namespace qmx::core::zad {

qmx_status_t run_zad_pls_operator_moment_score_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                                     const qmx_matrix_view_t& Y, int32_t profile,
                                                     const int32_t* components, int64_t n_components,
                                                     const std::vector<ChainSpec>& chains, const SweepFolds& folds,
                                                     ZadSweepResult& result) {
  if (config.zad_score_only == 0) {
    set_error(ctx, "ZAD PLS moment batch path requires score_only");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The GCV proxy scores the all-row fit alone and needs no fold statistics.
  const bool gcv = config.zad_pls_score_mode == 1;
  MomentStats all;
  std::vector<MomentStats> held_out;
  if (const qmx_status_t s =
          compute_fold_moments(ctx, X, Y, folds, !gcv, sweep_sums_about(config, false, true), all, held_out);
      s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t p = X.cols;
  const bool allow_dense = allow_dense_moments(p, folds.n_train_min);
  const bool try_structured = try_structured_moments(p);
  const size_t C = chains.size();
  MomentPrefixCache cache;
  ChainMomentSets sets;
  if (const qmx_status_t s =
          transform_every_chain(ctx, all, held_out, chains, allow_dense, try_structured, cache, sets);
      s != QMX_STATUS_OK) {
    if (s == QMX_STATUS_UNSUPPORTED) {
      set_error(ctx, "ZAD PLS moment batch path requires every chain to have an operator-moment route");
    }
    return s;
  }

  std::vector<SweepResult> sweeps;
  std::vector<std::string> dropped;
  qmx_status_t scored =
      gcv ? score_pls1_gcv_moment_screens_score_only(ctx, config, sets.all, components, n_components, sweeps)
          : score_pls1_moment_sweeps_score_only(ctx, config, sets.all, sets.folds, components, n_components, sweeps,
                                                &dropped);
  if (gcv && scored == QMX_STATUS_NUMERICAL_FAILURE) {
    // The joint GCV fit has no retry, so one chain beyond its rank fails the batch: screen
    // the chains one by one instead, a chain that cannot be fitted keeping rows of +infinity.
    set_error(ctx, nullptr);
    sweeps.assign(C, SweepResult{});
    for (size_t c = 0; c < C; ++c) {
      if (const qmx_status_t s = screen_pls1_gcv_chain(ctx, config, sets.all[c], components, n_components, sweeps[c]);
          s != QMX_STATUS_OK) {
        return s;
      }
    }
    scored = QMX_STATUS_OK;
  }
  if (scored != QMX_STATUS_OK) return scored;
  if (sweeps.size() != C) {
    set_error(ctx, "ZAD PLS moment batch path returned inconsistent sweep count");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  ZadSelection selection;
  UnservedChain unserved;
  int64_t next_id = 0;
  for (size_t c = 0; c < C; ++c) {
    const SweepResult& sweep = sweeps[c];
    if (c < dropped.size()) unserved.note_reason(chains[c].id, dropped[c]);
    account_pls_fit_counters(result, sweep);
    account_route_candidates(result, sets.routes[c], kZadPlsHead, sweep.n_candidates);
    const int64_t first = append_sweep_rows(result, next_id, sweep, chains[c].id, sets.routes[c], &selection);
    selection.offer(result, first + sweep.selected_candidate_id, chains[c].id, sweep.selected_candidate_id,
                    sweep.selected_head_id, sweep.selected_param, sweep.selected_cv_rmse);
  }
  if (!selection.any()) return unserved.refuse(ctx, "ZAD PLS moment batch sweep: all candidates failed");
  record_cache_counts(cache, result);
  complete_score_only_search(ctx, config, X, Y, profile, chains, next_id, folds, result);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::zad
