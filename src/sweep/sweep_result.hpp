// The result record shared by the cross-validated moment sweep, the final fit of one
// candidate and the moment scorers: sizes, the candidate table, the selection, the work
// counters and, after a final fit, the model with its predictions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qmx::core {

// A plain record with value semantics; a fresh one has zero sizes and counters, no
// selection (ids -1) and empty vectors.
struct SweepResult {
  int64_t n_samples = 0;   // rows of X
  int64_t n_features = 0;  // p
  int64_t n_targets = 0;   // q
  int32_t cv = 0;          // folds used
  int64_t n_candidates = 0;
  int64_t selected_candidate_id = -1;  // row of candidate_scores
  int32_t selected_head_id = -1;       // 0 Ridge, 1 PLS
  double selected_param = 0.0;         // the penalty, or the component count
  double selected_cv_rmse = 0.0;
  int32_t score_only = 0;  // 1: no predictions and no final fit

  // Work counters, in their fixed order (kSweepCounters names them).
  int64_t n_ridge_moment_candidates = 0;
  int64_t n_ridge_dual_materialized_candidates = 0;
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
  int64_t n_pls_moment_candidates = 0;
  int64_t n_pls_gcv_proxy_candidates = 0;
  int64_t n_pls_moment_cv_fits = 0;
  int64_t n_pls_moment_host_cv_fits = 0;
  // No accelerator exists in this library: the device counters stay 0.
  int64_t n_pls_moment_cuda_device_cv_fits = 0;
  int64_t n_pls_moment_cuda_parallel_fold_batches = 0;
  int64_t n_pls_moment_cuda_parallel_fold_jobs = 0;
  int64_t n_pls_moment_cuda_many_batched_batches = 0;
  int64_t n_pls_moment_cuda_many_batched_jobs = 0;
  int64_t n_pls_moment_score_batch_calls = 0;
  int64_t n_pls_moment_score_batch_jobs = 0;
  int64_t n_pls_materialized_cv_fits = 0;
  int64_t n_pls_gcv_proxy_fits = 0;
  int64_t n_pls_gcv_proxy_batch_calls = 0;
  int64_t n_pls_gcv_proxy_batch_jobs = 0;
  int64_t n_pls_moment_final_fits = 0;
  int64_t n_pls_moment_host_final_fits = 0;
  int64_t n_pls_moment_cuda_device_final_fits = 0;
  int64_t n_pls_materialized_final_fits = 0;

  std::vector<double> candidate_scores;  // n_candidates x 4: [index, head id, parameter, cv_rmse]
  std::vector<double> predictions;       // n x q: the final model on every row
  std::vector<double> oof_predictions;   // n x q: each row by the model of the fold that held it out
  std::vector<double> coefficients;      // p x q, in the units of X and Y
  std::vector<double> intercept;         // q
  std::vector<double> x_mean;            // p: the final model's feature shift
  std::vector<double> x_scale;           // p: its feature scale
  std::vector<double> y_mean;            // q: its target shift
  std::vector<int32_t> fold_ids;         // n: the fold of each row
};

struct SweepCounter {
  const char* name;
  int64_t SweepResult::*field;
};

// The 31 counters by name, in record order: for code that adds, reports or packs them all.
inline constexpr std::array<SweepCounter, 31> kSweepCounters = {{
    {"n_ridge_moment_candidates", &SweepResult::n_ridge_moment_candidates},
    {"n_ridge_dual_materialized_candidates", &SweepResult::n_ridge_dual_materialized_candidates},
    {"n_ridge_moment_cv_fits", &SweepResult::n_ridge_moment_cv_fits},
    {"n_ridge_moment_eigen_path_preparations", &SweepResult::n_ridge_moment_eigen_path_preparations},
    {"n_ridge_moment_eigen_path_cv_fits", &SweepResult::n_ridge_moment_eigen_path_cv_fits},
    {"n_ridge_moment_direct_cv_fits", &SweepResult::n_ridge_moment_direct_cv_fits},
    {"n_ridge_dual_materialized_cv_fits", &SweepResult::n_ridge_dual_materialized_cv_fits},
    {"n_ridge_dual_cross_cv_fits", &SweepResult::n_ridge_dual_cross_cv_fits},
    {"n_ridge_moment_score_batch_calls", &SweepResult::n_ridge_moment_score_batch_calls},
    {"n_ridge_moment_score_batch_jobs", &SweepResult::n_ridge_moment_score_batch_jobs},
    {"n_ridge_moment_final_fits", &SweepResult::n_ridge_moment_final_fits},
    {"n_ridge_dual_materialized_final_fits", &SweepResult::n_ridge_dual_materialized_final_fits},
    {"n_pls_moment_candidates", &SweepResult::n_pls_moment_candidates},
    {"n_pls_gcv_proxy_candidates", &SweepResult::n_pls_gcv_proxy_candidates},
    {"n_pls_moment_cv_fits", &SweepResult::n_pls_moment_cv_fits},
    {"n_pls_moment_host_cv_fits", &SweepResult::n_pls_moment_host_cv_fits},
    {"n_pls_moment_cuda_device_cv_fits", &SweepResult::n_pls_moment_cuda_device_cv_fits},
    {"n_pls_moment_cuda_parallel_fold_batches", &SweepResult::n_pls_moment_cuda_parallel_fold_batches},
    {"n_pls_moment_cuda_parallel_fold_jobs", &SweepResult::n_pls_moment_cuda_parallel_fold_jobs},
    {"n_pls_moment_cuda_many_batched_batches", &SweepResult::n_pls_moment_cuda_many_batched_batches},
    {"n_pls_moment_cuda_many_batched_jobs", &SweepResult::n_pls_moment_cuda_many_batched_jobs},
    {"n_pls_moment_score_batch_calls", &SweepResult::n_pls_moment_score_batch_calls},
    {"n_pls_moment_score_batch_jobs", &SweepResult::n_pls_moment_score_batch_jobs},
    {"n_pls_materialized_cv_fits", &SweepResult::n_pls_materialized_cv_fits},
    {"n_pls_gcv_proxy_fits", &SweepResult::n_pls_gcv_proxy_fits},
    {"n_pls_gcv_proxy_batch_calls", &SweepResult::n_pls_gcv_proxy_batch_calls},
    {"n_pls_gcv_proxy_batch_jobs", &SweepResult::n_pls_gcv_proxy_batch_jobs},
    {"n_pls_moment_final_fits", &SweepResult::n_pls_moment_final_fits},
    {"n_pls_moment_host_final_fits", &SweepResult::n_pls_moment_host_final_fits},
    {"n_pls_moment_cuda_device_final_fits", &SweepResult::n_pls_moment_cuda_device_final_fits},
    {"n_pls_materialized_final_fits", &SweepResult::n_pls_materialized_final_fits},
}};

}  // namespace qmx::core
