// The Ridge-only ZAD search from operator moments: one batch over all chains when only the
// scores are wanted, else chain by chain with a final refit of the winner.
#include <utility>
#include <vector>

#include "sweep/moment_scorers.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/ridge_moments.hpp"
#include "zad/moment_prefix_cache.hpp"
#include "zad/zad_sweep.hpp"
#include "zad/zad_sweep_common.hpp"

namespace qmx::core::zad {

namespace {

constexpr char kChainNotEligible[] = "Ridge chain is not eligible for operator-moment scoring";

// Under forced moments the structured walk is tried on more features.
bool try_structured_for(const Config& config, int64_t p) {
  return p <= (config.zad_moment_policy == kZadPolicyForce ? 512 : 256);
}

// Every chain transformed first, then one batch call scores them all. `gave_up` reports a
// chain without operator moments outside forced moments, or a chain without a fittable
// penalty: nothing has been added to the record then and the error text is empty.
qmx_status_t score_batch(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                         int32_t profile, const double* lambdas, int64_t n_lambdas,
                         const std::vector<ChainSpec>& chains, const SweepFolds& folds, const MomentStats& all,
                         const std::vector<MomentStats>& held_out, ZadSweepResult& result, bool& gave_up) {
  gave_up = false;
  const size_t C = chains.size();
  MomentPrefixCache cache;
  ChainMomentSets sets;
  if (const qmx_status_t s =
          transform_every_chain(ctx, all, held_out, chains, true, try_structured_for(config, X.cols), cache, sets);
      s == QMX_STATUS_UNSUPPORTED) {
    if (config.zad_moment_policy == kZadPolicyForce) return reject_materialized_fallback(ctx, kChainNotEligible);
    set_error(ctx, nullptr);
    gave_up = true;
    return s;
  } else if (s != QMX_STATUS_OK) {
    return s;
  }
  std::vector<SweepResult> sweeps;
  if (const qmx_status_t s =
          score_ridge_moment_sweeps_score_only(ctx, config, sets.all, sets.folds, lambdas, n_lambdas, sweeps,
                                               uncarried_penalty(config));
      s == QMX_STATUS_NUMERICAL_FAILURE || s == kPenaltyNotCarried) {
    // The batch stops at a chain none of whose penalties can be fitted, or one with a penalty
    // its moments do not carry; chain by chain, the first keeps its failed rows, the second is
    // scored on its rows, and the others are still scored.
    set_error(ctx, nullptr);
    gave_up = true;
    return s;
  } else if (s != QMX_STATUS_OK) {
    return s;
  }
  if (sweeps.size() != C) {
    set_error(ctx, "ZAD ridge moment batch path returned inconsistent sweep count");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  ZadSelection selection;
  int64_t next_id = 0;
  for (size_t c = 0; c < C; ++c) {
    account_ridge_fit_counters(result, sweeps[c]);
    account_route_candidates(result, sets.routes[c], kZadRidgeHead, sweeps[c].n_candidates);
    append_sweep_rows(result, next_id, sweeps[c], chains[c].id, sets.routes[c], &selection);
  }
  if (!selection.any()) {
    set_error(ctx, "ZAD ridge moment batch sweep: all candidates failed");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  record_cache_counts(cache, result);
  complete_score_only_search(ctx, config, X, Y, profile, chains, next_id, folds, result);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t run_zad_ridge_operator_moment_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                                 const qmx_matrix_view_t& Y, int32_t profile, int32_t cv,
                                                 const int32_t* fold_ids, int64_t n_fold_ids, const double* lambdas,
                                                 int64_t n_lambdas, const std::vector<ChainSpec>& chains,
                                                 const SweepFolds& folds, ZadSweepResult& result) {
  MomentStats all;
  std::vector<MomentStats> held_out;
  if (const qmx_status_t s =
          compute_fold_moments(ctx, X, Y, folds, true, sweep_sums_about(config, true, false), all, held_out);
      s != QMX_STATUS_OK) {
    return s;
  }
  const bool score_only = config.zad_score_only != 0;
  if (score_only) {
    bool gave_up = false;
    const qmx_status_t s =
        score_batch(ctx, config, X, Y, profile, lambdas, n_lambdas, chains, folds, all, held_out, result, gave_up);
    if (!gave_up) return s;
  }

  const bool force = config.zad_moment_policy == kZadPolicyForce;
  const bool try_structured = try_structured_for(config, X.cols);
  MomentPrefixCache cache;
  ZadSelection selection;
  UnservedChain unserved;
  int64_t next_id = 0;
  size_t winner = 0;
  // One chain's transformed set at a time; its buffers serve every chain.
  MomentStats t_all;
  std::vector<MomentStats> t_folds;
  for (size_t c = 0; c < chains.size(); ++c) {
    const ChainSpec& chain = chains[c];
    OperatorMomentRoute route = OperatorMomentRoute::kNone;
    SweepResult sweep;
    qmx_status_t s = transform_moment_set_by_chain_cached(ctx, all, held_out, chain, true, try_structured, cache,
                                                          t_all, t_folds, route);
    if (s == QMX_STATUS_OK) {
      s = score_ridge_moment_sweep(ctx, config, t_all, t_folds, lambdas, n_lambdas, sweep, uncarried_penalty(config));
    }
    // A chain without operator moments, or with a penalty its moments do not carry
    // (kPenaltyNotCarried), is scored on its rows.
    if (s == QMX_STATUS_UNSUPPORTED) {
      if (force) return reject_materialized_fallback(ctx, kChainNotEligible);
      set_error(ctx, nullptr);
      route = OperatorMomentRoute::kNone;
      sweep = SweepResult{};
      std::vector<double> Xt;
      if (const qmx_status_t st = transform_chain(ctx, chain, X, Xt, kSweepChainRule); st != QMX_STATUS_OK) return st;
      if (const qmx_status_t st = keep_unfittable_chain(
              ctx,
              run_moment_sweep(ctx, config, transformed_view(Xt, X), Y, cv, fold_ids, n_fold_ids, lambdas, n_lambdas,
                               nullptr, 0, kSweepRidgeHead, sweep),
              sweep, &unserved, chain.id);
          st != QMX_STATUS_OK) {
        return st;
      }
    } else if (const qmx_status_t st = keep_unfittable_chain(ctx, s, sweep, &unserved, chain.id);
               st != QMX_STATUS_OK) {
      return st;
    }
    account_ridge_fit_counters(result, sweep);
    account_route_candidates(result, route, kZadRidgeHead, sweep.n_candidates);
    const int64_t before = selection.improvements();
    append_sweep_rows(result, next_id, sweep, chain.id, route, &selection);
    if (selection.improvements() != before) winner = c;
  }
  if (!selection.any()) return unserved.refuse(ctx, "ZAD ridge moment sweep: all candidates failed");
  record_cache_counts(cache, result);
  if (score_only) {
    complete_score_only_search(ctx, config, X, Y, profile, chains, next_id, folds, result);
    return QMX_STATUS_OK;
  }
  if (const qmx_status_t s = refit_winner(ctx, config, X, Y, cv, fold_ids, n_fold_ids, chains[winner], result);
      s != QMX_STATUS_OK) {
    return s;
  }
  complete_search(ctx, config, X, Y, profile, chains, next_id, result);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::zad
