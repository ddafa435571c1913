// Scoring a head's grid on data given only as moment statistics: the statistics of all rows
// and, for cross-validation, those of each fold's held-out rows. One set at a time (with
// an optional final fit), or many sets at once in score-only batches of independent jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/sweep_result.hpp"
#include "virazo/common.h"

namespace qmx::core {

// An empty grid (count 0) means config.ridge_lambda or config.n_components. Every scorer
// picks the first candidate whose score is strictly below every earlier one; a score that
// is not finite never wins, and the RMSE of a candidate whose summed held-out error is not
// a finite non-negative number is +infinity. On success the caller's error text is empty.

// What a Ridge scorer does with a penalty some training record does not carry
// (kPenaltyNotCarried: only the rows fit it): end the call with that status, for a caller
// that then fits the rows, or score the penalty +infinity as a failed fit, for one that may
// read moments only.
enum class UncarriedPenalty { kEndCall, kScoreInfinite };

// Ridge penalties by cross-validated RMSE; unless config.zad_score_only, the winner is
// refitted on `all` and its coefficients stored. 7 when no penalty scores. A penalty some
// training record does not carry ends the call with kPenaltyNotCarried and `result`
// untouched where `uncarried` says so; a final fit `all` does not carry ends it so in either
// case, with the table filled.
qmx_status_t score_ridge_moment_sweep(Context* ctx, const Config& config, const MomentStats& all,
                                      const std::vector<MomentStats>& held_out, const double* ridge_lambdas,
                                      int64_t n_ridge_lambdas, SweepResult& result,
                                      UncarriedPenalty uncarried = UncarriedPenalty::kEndCall);

// PLS1 component counts by cross-validated RMSE (one target, NIPALS with regression
// deflation, else 10); unless config.zad_score_only, the winner is refitted on `all`. A count
// some fold or `all` does not hold scores +infinity (the next best is refitted); 7 when none
// is left, naming the first count that dropped out and where.
qmx_status_t score_pls1_moment_sweep(Context* ctx, const Config& config, const MomentStats& all,
                                     const std::vector<MomentStats>& held_out, const int32_t* pls_components,
                                     int64_t n_pls_components, SweepResult& result);

// PLS1 component counts ranked by the generalized cross-validation proxy
// sqrt(SSE / n) / (1 - k / n) of the all-row fit, k <= n - 1; score-only runs only.
qmx_status_t score_pls1_gcv_moment_screen(Context* ctx, const Config& config, const MomentStats& all,
                                          const int32_t* pls_components, int64_t n_pls_components, SweepResult& result);

// The same three for C moment sets at once (chain c: all_sets[c] and held_out_sets[c], the
// same folds for every chain), score-only, one result per chain; the batch counters go to
// the first chain's result. `results` is emptied first. A job's failure stays its own: a
// Ridge job that runs out of memory or fails internally ends the call, as does one that meets
// a penalty its record does not carry where `uncarried` says so; another failure only
// disqualifies its penalty for its chain. A chain without a finite score ends the Ridge and
// GCV batches with 7; in the PLS1 batch it keeps selected_candidate_id -1 and an infinite
// selected_cv_rmse, and with `unserved` its entry names the first candidate that dropped out
// and the fold where (empty for a chain that scored).
qmx_status_t score_ridge_moment_sweeps_score_only(Context* ctx, const Config& config,
                                                  const std::vector<MomentStats>& all_sets,
                                                  const std::vector<std::vector<MomentStats>>& held_out_sets,
                                                  const double* ridge_lambdas, int64_t n_ridge_lambdas,
                                                  std::vector<SweepResult>& results,
                                                  UncarriedPenalty uncarried = UncarriedPenalty::kEndCall);

qmx_status_t score_pls1_moment_sweeps_score_only(Context* ctx, const Config& config,
                                                 const std::vector<MomentStats>& all_sets,
                                                 const std::vector<std::vector<MomentStats>>& held_out_sets,
                                                 const int32_t* pls_components, int64_t n_pls_components,
                                                 std::vector<SweepResult>& results,
                                                 std::vector<std::string>* unserved = nullptr);

qmx_status_t score_pls1_gcv_moment_screens_score_only(Context* ctx, const Config& config,
                                                      const std::vector<MomentStats>& all_sets,
                                                      const int32_t* pls_components, int64_t n_pls_components,
                                                      std::vector<SweepResult>& results);

}  // namespace qmx::core
