// Model selection by K-fold cross-validation over Ridge penalties and PLS component counts,
// scored from moment statistics wherever the data allow (fold downdating), and the final
// fit of one chosen candidate on all rows.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/sweep_result.hpp"
#include "virazo/common.h"

namespace qmx::core {

// heads_mask bits: 1 the Ridge head, 2 the PLS head.
inline constexpr int32_t kSweepRidgeHead = 1;
inline constexpr int32_t kSweepPlsHead = 2;

// Scores every listed penalty (none listed: config.ridge_lambda) and component count (none
// listed: config.n_components) by the RMSE over all held-out values, picks the first
// strictly best one and, unless config.zad_score_only, refits it on all rows with its
// predictions and out-of-fold predictions. Folds come from fold_ids (when given and
// n_fold_ids != 0) or from cv as contiguous blocks. A training fold with fewer rows than
// features is fitted by dual Ridge on its rows; PLS takes the moment route for one target
// with NIPALS and regression deflation, else fits models on the training rows. A failure in
// the checks leaves `result` untouched; later ones leave it reset and partly filled; 7
// "sweep: all candidates failed" when no candidate scored.
// `source_rows`, when given (n values), holds the squared norm of each row that an operator
// chain read to make X's row: X then carries that chain's rounding, and the PLS counts are
// judged against those rows too (MomentStats::source_size), so that a count past what the
// chain's output holds is not scored.
qmx_status_t run_moment_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                              const double* ridge_lambdas, int64_t n_ridge_lambdas, const int32_t* pls_components,
                              int64_t n_pls_components, int32_t heads_mask, SweepResult& result,
                              const std::vector<double>* source_rows = nullptr);

// The squared norm of each row of X (F64 or F32, any strides), in row order: what a chain
// applied to X reads of each row (run_moment_sweep's `source_rows`).
std::vector<double> row_square_norms(const qmx_matrix_view_t& X);

// Fits one candidate on all rows (head_id 0 Ridge with penalty `param`, 1 PLS with `param`
// components, an integer within 1e-9) by the route the sweep's final fit takes, and
// reports it as a one-candidate result with cv 0 and a NaN score.
qmx_status_t run_moment_final_fit(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, int32_t head_id, double param, SweepResult& result);

}  // namespace qmx::core
