// The ZAD chain sweep: every operator chain combined with a Ridge head (a list of
// penalties) and a PLS1 head (a list of component counts), each candidate scored by K-fold
// cross-validated RMSE either on the chain-transformed X (materialized) or on the
// operator-transformed moment statistics, the first lowest score refitted on all rows and
// its coefficients folded back to the raw spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/sweep_folds.hpp"
#include "virazo/common.h"
#include "zad/chains.hpp"
#include "zad/zad_sweep_result.hpp"

namespace qmx::core {

// heads_mask bit 0 (1) asks for the Ridge head, bit 1 (2) for the PLS head; an empty grid
// means config.ridge_lambda or config.n_components. Folds come from fold_ids when the
// pointer is set and n_fold_ids != 0 (the count being cv when positive, else the largest id
// + 1), else from cv as contiguous blocks. Each entry resets `result` first, so after a
// failure it holds the fresh values plus what the steps before the failure wrote. Success
// leaves the context's error text empty.

// The preset chain bank of `profile` (0 compact: 12 chains, 1 wide: 31).
qmx_status_t run_zad_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           int32_t profile, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                           const double* lambdas, int64_t n_lambdas, const int32_t* components, int64_t n_components,
                           int32_t heads_mask, ZadSweepResult& result);

// The chains of a chain descriptor; the record's profile reads -1.
qmx_status_t run_zad_chain_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& Y, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                                 const int32_t* chain_offsets, int64_t chain_offsets_len, const int32_t* op_kinds,
                                 int64_t n_ops, const int32_t* param_offsets, int64_t param_offsets_len,
                                 const double* params, int64_t n_params, const double* lambdas, int64_t n_lambdas,
                                 const int32_t* components, int64_t n_components, int32_t heads_mask,
                                 ZadSweepResult& result);

// No search: the descriptor's one chain and one head (0 Ridge with penalty `param`, 1 PLS
// with `param` components) fitted on all rows; selected_cv_rmse is NaN.
qmx_status_t run_zad_chain_fixed_fit(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& Y, const int32_t* chain_offsets,
                                     int64_t chain_offsets_len, const int32_t* op_kinds, int64_t n_ops,
                                     const int32_t* param_offsets, int64_t param_offsets_len, const double* params,
                                     int64_t n_params, int32_t head_id, double param, ZadSweepResult& result);

}  // namespace qmx::core

namespace qmx::core::zad {

// X and Y valid views ("ZAD sweep X matrix view is invalid" / "... Y ..." with the
// validator's status), both F64 (else 4), X with at least two rows and a column and Y with
// its row count and a column (else 1).
qmx_status_t validate_xy(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y);

// Whether Ridge penalties can be scored from a chain's dense (first) or banded and
// structured (second) operator moments: always when every training set has at least p rows;
// otherwise only up to a feature limit (48 dense; 512 banded under zad_moment_policy 2, else
// 256) and when every penalty (config.ridge_lambda when none is listed) is finite and > 0.
bool can_use_operator_moment_ridge_features(const Config& config, int64_t n, int64_t p,
                                            const std::vector<std::vector<int64_t>>& held_out_rows,
                                            const double* lambdas, int64_t n_lambdas);
bool can_use_banded_operator_moment_ridge_features(const Config& config, int64_t n, int64_t p,
                                                   const std::vector<std::vector<int64_t>>& held_out_rows,
                                                   const double* lambdas, int64_t n_lambdas);

// The search over `chains` (X and Y already through validate_xy, `result` already reset):
// the folds, the route from config.zad_moment_policy, zad_pls_score_mode, zad_score_only,
// the heads and the shape, then one candidate row per chain, head and parameter.
qmx_status_t run_zad_sweep_over_chains(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, int32_t profile, int32_t cv, const int32_t* fold_ids,
                                       int64_t n_fold_ids, const double* lambdas, int64_t n_lambdas,
                                       const int32_t* components, int64_t n_components, int32_t heads_mask,
                                       const std::vector<ChainSpec>& chains, ZadSweepResult& result);

// Ridge-only search from operator moments over the driver's folds; cv and fold_ids are the
// caller's, for materialized chains and the final fit. With config.zad_score_only every
// chain is transformed first and one batch scores them all; otherwise (or when a chain has
// no operator moments outside policy 2) chain by chain, and the winner is refitted.
qmx_status_t run_zad_ridge_operator_moment_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                                 const qmx_matrix_view_t& Y, int32_t profile, int32_t cv,
                                                 const int32_t* fold_ids, int64_t n_fold_ids, const double* lambdas,
                                                 int64_t n_lambdas, const std::vector<ChainSpec>& chains,
                                                 const SweepFolds& folds, ZadSweepResult& result);

// PLS-only search from operator moments, scores only, in one batch over all chains: by
// cross-validated PLS1, or by the GCV proxy when config.zad_pls_score_mode is 1 (then no
// fold moments are computed). 10 when some chain has no operator-moment route.
qmx_status_t run_zad_pls_operator_moment_score_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                                     const qmx_matrix_view_t& Y, int32_t profile,
                                                     const int32_t* components, int64_t n_components,
                                                     const std::vector<ChainSpec>& chains, const SweepFolds& folds,
                                                     ZadSweepResult& result);

}  // namespace qmx::core::zad
