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

// What an operator chain read to make a sweep's X: for the folds `fold_of_row` (count
// `folds`), each fold's held-out rows' sums of each column's squares (fold f's p values at
// f p).
struct ChainSource {
  std::vector<int32_t> fold_of_row;
  int32_t folds = 0;
  std::vector<double> held_out_squares;
};

// The ChainSource of rows X (F64 or F32, any strides) that a chain reads, for those folds.
ChainSource chain_source(const qmx_matrix_view_t& X, const std::vector<int32_t>& fold_of_row, int32_t folds);

// Scores every listed penalty (none listed: config.ridge_lambda) and component count (none
// listed: config.n_components) by the RMSE over all held-out values, picks the first
// strictly best one and, unless config.zad_score_only, refits it on all rows with its
// predictions and out-of-fold predictions. Folds come from fold_ids (when given and
// n_fold_ids != 0) or from cv as contiguous blocks. A training fold with fewer rows than
// features is fitted by dual Ridge on its rows; PLS takes the moment route for one target
// with NIPALS and regression deflation, else fits models on the training rows. A failure in
// the checks leaves `result` untouched; later ones leave it reset and partly filled; 7
// "sweep: all candidates failed" when no candidate scored, followed by why the first
// candidate that could not be served was not (its head and parameter, and the fold or all
// rows); a winner that cannot be fitted on all rows scores +infinity and the next best is
// fitted instead.
// With `source` (folds the sweep assigns alike, else it is not read), X was made by an
// operator chain from such rows and carries its rounding: the PLS counts are judged against
// what the chain read too (MomentStats::source_columns), so that a count past what the
// chain's output holds is not scored.
qmx_status_t run_moment_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                              const double* ridge_lambdas, int64_t n_ridge_lambdas, const int32_t* pls_components,
                              int64_t n_pls_components, int32_t heads_mask, SweepResult& result,
                              const ChainSource* source = nullptr);

// Fits one candidate on all rows (head_id 0 Ridge with penalty `param`, 1 PLS with `param`
// components, an integer within 1e-9) by the route the sweep's final fit takes, and
// reports it as a one-candidate result with cv 0 and a NaN score.
// With `source_columns` (X made by an operator chain: each column's norm, over the rows, of
// what the chain read), the PLS count is judged against that too, as the sweep judges it: a
// count past what the chain's output holds is refused with 7.
qmx_status_t run_moment_final_fit(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, int32_t head_id, double param, SweepResult& result,
                                  const std::vector<double>* source_columns = nullptr);

}  // namespace qmx::core
