// The one result record of every ZAD chain search (the chain sweep over a preset bank or
// caller chains, its operator-moment sweeps and the fixed fit of one chain), and the
// bookkeeping they share: candidate rows with their route codes, the selection rule, the
// moment sweeps' fit counters and the searched chains written back as a descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "sweep/sweep_result.hpp"
#include "zad/chains.hpp"
#include "zad/moment_transforms.hpp"

namespace qmx::core {

// A fresh record has every count and counter 0, every list empty and the four selected
// ids -1.
struct ZadSweepResult {
  int64_t n_samples = 0;   // rows n of X
  int64_t n_features = 0;  // p
  int64_t n_targets = 0;   // q
  int32_t profile = 0;     // 0 compact, 1 wide; -1 for caller-described chains
  int32_t cv = 0;          // folds used
  int64_t n_chains = 0;
  int64_t n_candidates = 0;

  // Candidates by how they were scored: from operator moments (routes 1 to 3) or on a
  // materialized X (route 0).
  int64_t n_operator_moment_candidates = 0;
  int64_t n_ridge_operator_moment_candidates = 0;
  int64_t n_pls_operator_moment_candidates = 0;
  int64_t n_banded_operator_moment_candidates = 0;
  int64_t n_structured_operator_moment_candidates = 0;
  int64_t n_dense_operator_moment_candidates = 0;
  int64_t n_materialized_candidates = 0;
  int64_t n_ridge_materialized_candidates = 0;
  int64_t n_pls_materialized_candidates = 0;
  int64_t n_moment_prefix_cache_hits = 0;
  int64_t n_moment_prefix_cache_misses = 0;

  // The moment sweeps' Ridge fit counters, summed.
  int64_t n_ridge_moment_cv_fits = 0;
  int64_t n_ridge_moment_eigen_path_preparations = 0;
  int64_t n_ridge_moment_eigen_path_cv_fits = 0;
  int64_t n_ridge_moment_direct_cv_fits = 0;
  int64_t n_ridge_dual_materialized_cv_fits = 0;
  int64_t n_ridge_dual_cross_cv_fits = 0;
  int64_t n_ridge_moment_score_batch_calls = 0;
  int64_t n_ridge_moment_score_batch_jobs = 0;
  int64_t n_ridge_moment_final_fits = 0;
  int64_t n_ridge_dual_materialized_final_fits = 0;

  // Their PLS fit, proxy and final-fit counters, summed.
  int64_t n_pls_moment_cv_fits = 0;
  int64_t n_pls_moment_host_cv_fits = 0;
  int64_t n_pls_moment_cuda_device_cv_fits = 0;
  int64_t n_pls_moment_cuda_parallel_fold_batches = 0;
  int64_t n_pls_moment_cuda_parallel_fold_jobs = 0;
  int64_t n_pls_moment_cuda_many_batched_batches = 0;
  int64_t n_pls_moment_cuda_many_batched_jobs = 0;
  int64_t n_pls_moment_score_batch_calls = 0;
  int64_t n_pls_moment_score_batch_jobs = 0;
  int64_t n_pls_materialized_cv_fits = 0;
  int64_t n_pls_gcv_proxy_candidates = 0;
  int64_t n_pls_gcv_proxy_fits = 0;
  int64_t n_pls_gcv_proxy_batch_calls = 0;
  int64_t n_pls_gcv_proxy_batch_jobs = 0;
  int64_t n_pls_moment_final_fits = 0;
  int64_t n_pls_moment_host_final_fits = 0;
  int64_t n_pls_moment_cuda_device_final_fits = 0;
  int64_t n_pls_materialized_final_fits = 0;

  int32_t zad_pls_score_mode = 0;  // the configuration's
  int32_t score_only = 0;          // 1 when no final fit was made

  int64_t selected_candidate_id = -1;  // row of candidate_scores
  int64_t selected_chain_id = -1;
  int64_t selected_sweep_candidate_id = -1;  // the winner's index among its chain's rows
  int32_t selected_head_id = -1;             // 0 Ridge, 1 PLS
  double selected_param = 0.0;               // the penalty, or the component count
  double selected_cv_rmse = 0.0;

  std::vector<double> candidate_scores;    // n_candidates x 5: [id, chain id, head id, parameter, cv_rmse]
  std::vector<int32_t> candidate_routes;   // one OperatorMomentRoute code per row
  std::vector<double> predictions;         // n x q: the final fit on every row
  std::vector<double> oof_predictions;     // n x q: the winning parameter's out-of-fold predictions
  std::vector<double> coefficients;        // p x q, on the winner's chain-transformed X
  std::vector<double> input_coefficients;  // p x q, folded back to the raw spectra
  std::vector<double> intercept;           // q
  std::vector<double> x_mean;              // p, of the transformed X
  std::vector<double> x_scale;             // p
  std::vector<double> y_mean;              // q
  std::vector<int32_t> fold_ids;           // n: the fold of every row, as used
  std::vector<int32_t> chain_offsets;      // the searched chains as a chain descriptor
  std::vector<int32_t> op_kinds;
  std::vector<int32_t> param_offsets;
  std::vector<double> chain_params;
};

// Values per row of candidate_scores.
inline constexpr size_t kZadCandidateColumns = 5;

struct ZadSweepCounter {
  const char* name;
  int64_t ZadSweepResult::*field;
};

// The 39 candidate, cache and fit counters by name, in record order: for code that
// reports or packs them all.
inline constexpr std::array<ZadSweepCounter, 39> kZadSweepCounters = {{
    {"n_operator_moment_candidates", &ZadSweepResult::n_operator_moment_candidates},
    {"n_ridge_operator_moment_candidates", &ZadSweepResult::n_ridge_operator_moment_candidates},
    {"n_pls_operator_moment_candidates", &ZadSweepResult::n_pls_operator_moment_candidates},
    {"n_banded_operator_moment_candidates", &ZadSweepResult::n_banded_operator_moment_candidates},
    {"n_structured_operator_moment_candidates", &ZadSweepResult::n_structured_operator_moment_candidates},
    {"n_dense_operator_moment_candidates", &ZadSweepResult::n_dense_operator_moment_candidates},
    {"n_materialized_candidates", &ZadSweepResult::n_materialized_candidates},
    {"n_ridge_materialized_candidates", &ZadSweepResult::n_ridge_materialized_candidates},
    {"n_pls_materialized_candidates", &ZadSweepResult::n_pls_materialized_candidates},
    {"n_moment_prefix_cache_hits", &ZadSweepResult::n_moment_prefix_cache_hits},
    {"n_moment_prefix_cache_misses", &ZadSweepResult::n_moment_prefix_cache_misses},
    {"n_ridge_moment_cv_fits", &ZadSweepResult::n_ridge_moment_cv_fits},
    {"n_ridge_moment_eigen_path_preparations", &ZadSweepResult::n_ridge_moment_eigen_path_preparations},
    {"n_ridge_moment_eigen_path_cv_fits", &ZadSweepResult::n_ridge_moment_eigen_path_cv_fits},
    {"n_ridge_moment_direct_cv_fits", &ZadSweepResult::n_ridge_moment_direct_cv_fits},
    {"n_ridge_dual_materialized_cv_fits", &ZadSweepResult::n_ridge_dual_materialized_cv_fits},
    {"n_ridge_dual_cross_cv_fits", &ZadSweepResult::n_ridge_dual_cross_cv_fits},
    {"n_ridge_moment_score_batch_calls", &ZadSweepResult::n_ridge_moment_score_batch_calls},
    {"n_ridge_moment_score_batch_jobs", &ZadSweepResult::n_ridge_moment_score_batch_jobs},
    {"n_ridge_moment_final_fits", &ZadSweepResult::n_ridge_moment_final_fits},
    {"n_ridge_dual_materialized_final_fits", &ZadSweepResult::n_ridge_dual_materialized_final_fits},
    {"n_pls_moment_cv_fits", &ZadSweepResult::n_pls_moment_cv_fits},
    {"n_pls_moment_host_cv_fits", &ZadSweepResult::n_pls_moment_host_cv_fits},
    {"n_pls_moment_cuda_device_cv_fits", &ZadSweepResult::n_pls_moment_cuda_device_cv_fits},
    {"n_pls_moment_cuda_parallel_fold_batches", &ZadSweepResult::n_pls_moment_cuda_parallel_fold_batches},
    {"n_pls_moment_cuda_parallel_fold_jobs", &ZadSweepResult::n_pls_moment_cuda_parallel_fold_jobs},
    {"n_pls_moment_cuda_many_batched_batches", &ZadSweepResult::n_pls_moment_cuda_many_batched_batches},
    {"n_pls_moment_cuda_many_batched_jobs", &ZadSweepResult::n_pls_moment_cuda_many_batched_jobs},
    {"n_pls_moment_score_batch_calls", &ZadSweepResult::n_pls_moment_score_batch_calls},
    {"n_pls_moment_score_batch_jobs", &ZadSweepResult::n_pls_moment_score_batch_jobs},
    {"n_pls_materialized_cv_fits", &ZadSweepResult::n_pls_materialized_cv_fits},
    {"n_pls_gcv_proxy_candidates", &ZadSweepResult::n_pls_gcv_proxy_candidates},
    {"n_pls_gcv_proxy_fits", &ZadSweepResult::n_pls_gcv_proxy_fits},
    {"n_pls_gcv_proxy_batch_calls", &ZadSweepResult::n_pls_gcv_proxy_batch_calls},
    {"n_pls_gcv_proxy_batch_jobs", &ZadSweepResult::n_pls_gcv_proxy_batch_jobs},
    {"n_pls_moment_final_fits", &ZadSweepResult::n_pls_moment_final_fits},
    {"n_pls_moment_host_final_fits", &ZadSweepResult::n_pls_moment_host_final_fits},
    {"n_pls_moment_cuda_device_final_fits", &ZadSweepResult::n_pls_moment_cuda_device_final_fits},
    {"n_pls_materialized_final_fits", &ZadSweepResult::n_pls_materialized_final_fits},
}};

}  // namespace qmx::core

namespace qmx::core::zad {

// Appends the row (candidate_id, chain_id, head_id, param, cv_rmse) and its route; a
// route outside 1 to 3 is stored as 0.
void append_candidate(ZadSweepResult& result, int64_t candidate_id, int32_t chain_id, double head_id, double param,
                      double cv_rmse, OperatorMomentRoute route);

// Adds the sweep's ten Ridge fit counters to the record's counters of the same names.
void account_ridge_fit_counters(ZadSweepResult& result, const SweepResult& sweep);

// Adds the sweep's ten PLS fit counters, n_pls_gcv_proxy_candidates and the seven proxy
// and final-fit counters.
void account_pls_fit_counters(ZadSweepResult& result, const SweepResult& sweep);

// Writes the chains into the record's four descriptor fields; reading them back gives the
// same chains with the same ids.
void export_chain_descriptor(const std::vector<ChainSpec>& chains, ZadSweepResult& result);

// The winner so far of one search: a candidate wins only with a finite score strictly
// below every earlier one, so among equal scores the first appended stays selected.
class ZadSelection {
 public:
  // Makes the candidate the record's selection when it wins; true then.
  bool offer(ZadSweepResult& result, int64_t candidate_id, int32_t chain_id, int64_t sweep_candidate_id, double head_id,
             double param, double cv_rmse);
  bool any() const { return improvements_ > 0; }
  // How often the selection changed: a caller compares it around an offer to learn
  // whether one of its candidates took over.
  int64_t improvements() const { return improvements_; }

 private:
  double best_ = std::numeric_limits<double>::infinity();
  int64_t improvements_ = 0;
};

}  // namespace qmx::core::zad
