/*
 * Keeps the books for a ZAD search: each scored candidate becomes one row of a flat table plus a
 * route code, and a sweep's fit counters are added to the record through tables of member-pointer
 * pairs. The selection holds the best score so far outside the record and writes the winner's
 * fields into it. The searched chains are flattened into offset arrays. Nothing here sets
 * n_candidates or n_chains, so callers fill those themselves.
 */
#include "zad/zad_sweep_result.hpp"

#include <cmath>

namespace qmx::core::zad {

namespace {

// A counter of the ZAD record and the moment sweep's counter of the same name.
struct CounterPair {
  int64_t ZadSweepResult::*zad;
  int64_t SweepResult::*sweep;
};

// One name yields both member pointers, so a pair cannot join different counters, and a name
// absent from either struct fails to compile.
#define QMX_ZAD_COUNTER(name) \
  CounterPair { &ZadSweepResult::name, &SweepResult::name }

constexpr CounterPair kRidgeFitCounters[] = {
    QMX_ZAD_COUNTER(n_ridge_moment_cv_fits),
    QMX_ZAD_COUNTER(n_ridge_moment_eigen_path_preparations),
    QMX_ZAD_COUNTER(n_ridge_moment_eigen_path_cv_fits),
    QMX_ZAD_COUNTER(n_ridge_moment_direct_cv_fits),
    QMX_ZAD_COUNTER(n_ridge_dual_materialized_cv_fits),
    QMX_ZAD_COUNTER(n_ridge_dual_cross_cv_fits),
    QMX_ZAD_COUNTER(n_ridge_moment_score_batch_calls),
    QMX_ZAD_COUNTER(n_ridge_moment_score_batch_jobs),
    QMX_ZAD_COUNTER(n_ridge_moment_final_fits),
    QMX_ZAD_COUNTER(n_ridge_dual_materialized_final_fits),
};

// A counter added here also needs its own entry in kZadSweepCounters, which is written out
// separately.
constexpr CounterPair kPlsFitCounters[] = {
    QMX_ZAD_COUNTER(n_pls_moment_cv_fits),
    QMX_ZAD_COUNTER(n_pls_moment_host_cv_fits),
    QMX_ZAD_COUNTER(n_pls_moment_cuda_device_cv_fits),
    QMX_ZAD_COUNTER(n_pls_moment_cuda_parallel_fold_batches),
    QMX_ZAD_COUNTER(n_pls_moment_cuda_parallel_fold_jobs),
    QMX_ZAD_COUNTER(n_pls_moment_cuda_many_batched_batches),
    QMX_ZAD_COUNTER(n_pls_moment_cuda_many_batched_jobs),
    QMX_ZAD_COUNTER(n_pls_moment_score_batch_calls),
    QMX_ZAD_COUNTER(n_pls_moment_score_batch_jobs),
    QMX_ZAD_COUNTER(n_pls_materialized_cv_fits),
    QMX_ZAD_COUNTER(n_pls_gcv_proxy_candidates),
    QMX_ZAD_COUNTER(n_pls_gcv_proxy_fits),
    QMX_ZAD_COUNTER(n_pls_gcv_proxy_batch_calls),
    QMX_ZAD_COUNTER(n_pls_gcv_proxy_batch_jobs),
    QMX_ZAD_COUNTER(n_pls_moment_final_fits),
    QMX_ZAD_COUNTER(n_pls_moment_host_final_fits),
    QMX_ZAD_COUNTER(n_pls_moment_cuda_device_final_fits),
    QMX_ZAD_COUNTER(n_pls_materialized_final_fits),
};

#undef QMX_ZAD_COUNTER

template <size_t N>
void add_counters(const CounterPair (&pairs)[N], ZadSweepResult& result, const SweepResult& sweep) {
  // Adds rather than assigns, so accounting the same sweep twice counts its fits twice.
  for (const CounterPair& c : pairs) result.*c.zad += sweep.*c.sweep;
}

}  // namespace

void append_candidate(ZadSweepResult& result, int64_t candidate_id, int32_t chain_id, double head_id, double param,
                      double cv_rmse, OperatorMomentRoute route) {
  const double row[kZadCandidateColumns] = {static_cast<double>(candidate_id), static_cast<double>(chain_id), head_id,
                                            param, cv_rmse};
  // Rows lie end to end: the third row appended fills elements 10 to 14.
  result.candidate_scores.insert(result.candidate_scores.end(), row, row + kZadCandidateColumns);
  const auto code = static_cast<int32_t>(route);
  result.candidate_routes.push_back(code >= 1 && code <= 3 ? code : 0);
}

void account_ridge_fit_counters(ZadSweepResult& result, const SweepResult& sweep) {
  add_counters(kRidgeFitCounters, result, sweep);
}

void account_pls_fit_counters(ZadSweepResult& result, const SweepResult& sweep) {
  add_counters(kPlsFitCounters, result, sweep);
}

void export_chain_descriptor(const std::vector<ChainSpec>& chains, ZadSweepResult& result) {
  // Both offset lists start with 0 and gain an end position per chain or operator. Two chains, the
  // first with operators of 1 and 2 parameters, the second with one that has none, give
  // chain_offsets 0, 2, 3 and param_offsets 0, 1, 3, 3.
  result.chain_offsets.assign(1, 0);
  result.op_kinds.clear();
  result.param_offsets.assign(1, 0);
  result.chain_params.clear();
  for (const ChainSpec& chain : chains) {
    for (const OperatorEntry& op : chain.ops) {
      result.op_kinds.push_back(op.kind);
      result.chain_params.insert(result.chain_params.end(), op.params.begin(), op.params.end());
      result.param_offsets.push_back(static_cast<int32_t>(result.chain_params.size()));
    }
    result.chain_offsets.push_back(static_cast<int32_t>(result.op_kinds.size()));
  }
}

bool ZadSelection::offer(ZadSweepResult& result, int64_t candidate_id, int32_t chain_id, int64_t sweep_candidate_id,
                         double head_id, double param, double cv_rmse) {
  // Scores 0.5, NaN, 0.4, 0.4 select the third candidate after two improvements; a losing offer
  // leaves the record untouched.
  if (!std::isfinite(cv_rmse) || !(cv_rmse < best_)) return false;
  best_ = cv_rmse;
  ++improvements_;
  result.selected_candidate_id = candidate_id;
  result.selected_chain_id = chain_id;
  result.selected_sweep_candidate_id = sweep_candidate_id;
  result.selected_head_id = static_cast<int32_t>(head_id);
  result.selected_param = param;
  result.selected_cv_rmse = cv_rmse;
  return true;
}

}  // namespace qmx::core::zad
