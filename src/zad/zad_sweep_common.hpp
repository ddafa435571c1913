// What the routes of the ZAD chain sweep share: the moment sets of the folds, candidate
// rows with their counters, the refusal under forced moments, the refit of the winner and
// the completion of the record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/moment_cv.hpp"
#include "sweep/moment_scorers.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/sweep_folds.hpp"
#include "sweep/sweep_result.hpp"
#include "virazo/common.h"
#include "zad/chains.hpp"
#include "zad/moment_prefix_cache.hpp"
#include "zad/moment_transforms.hpp"
#include "zad/zad_sweep_result.hpp"

namespace qmx::core::zad {

inline constexpr int32_t kZadRidgeHead = 0;
inline constexpr int32_t kZadPlsHead = 1;

// config.zad_moment_policy: 1 scores every chain on a materialized X, 2 forces operator
// moments; any other value chooses automatically.
inline constexpr int32_t kZadPolicyMaterialized = 1;
inline constexpr int32_t kZadPolicyForce = 2;

// A Ridge penalty a chain's moments do not carry sends the chain to its rows, or, under
// forced moments (the rows are not read), scores +infinity.
inline UncarriedPenalty uncarried_penalty(const Config& config) {
  return config.zad_moment_policy == kZadPolicyForce ? UncarriedPenalty::kScoreInfinite : UncarriedPenalty::kEndCall;
}

// The moment transform flags of the hybrid route and the PLS sweep: a chain's dense matrix
// up to max(min_train, 48) features, the structured walk up to 1024.
inline bool allow_dense_moments(int64_t p, int64_t min_train) { return p <= std::max<int64_t>(min_train, 48); }
inline bool try_structured_moments(int64_t p) { return p <= 1024; }

// The statistics of all rows and, when `with_folds`, of each fold's held-out rows, fold 0
// first, their sums about `about`; the first failure is returned.
qmx_status_t compute_fold_moments(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                  const SweepFolds& folds, bool with_folds, SumsAbout about, MomentStats& all,
                                  std::vector<MomentStats>& held_out);

// Adds `count` candidates of one head (kZadRidgeHead or kZadPlsHead) scored by `route` to
// the materialized or operator-moment counters.
void account_route_candidates(ZadSweepResult& result, OperatorMomentRoute route, int32_t head, int64_t count);

// Appends every row of a moment sweep for chain `chain_id` with `route`, ids from
// `next_id` on; with a selection, each row competes as its chain's row of the same index.
// Returns the id of the first row.
int64_t append_sweep_rows(ZadSweepResult& result, int64_t& next_id, const SweepResult& sweep, int32_t chain_id,
                          OperatorMomentRoute route, ZadSelection* selection);

// A head's scorer answers 7 when none of a chain's candidates could be fitted (a penalty
// of 0 on a chain that makes X'X singular, a component count beyond the chain's rank),
// leaving a table whose every row is +infinity or NaN. Such a chain must not end the
// search: it keeps its rows and counters, its own selection is cleared so that it never
// competes, the context's error text is emptied and 0 is returned. Any other status is
// returned unchanged.
// With `unserved`, the first such chain's message is noted there under its id.
struct UnservedChain;
qmx_status_t keep_unfittable_chain(Context* ctx, qmx_status_t status, SweepResult& sweep,
                                   UnservedChain* unserved = nullptr, int32_t chain_id = -1);

// The first chain a search kept without a candidate it could serve, and why: a refusal
// when no chain has one names it.
struct UnservedChain {
  std::string why;
  // Notes "chain <id>: <message>" unless a chain is noted already; a sweep's own refusal
  // ("...: all candidates failed; <why>") gives its why, and one without a why that no
  // candidate has a finite score.
  void note(int32_t chain_id, const char* message);
  // Notes "chain <id>: <reason>" unless a chain is noted already.
  void note_reason(int32_t chain_id, const std::string& reason);
  // 7 with `message`, followed by "; " and the noted why when there is one.
  qmx_status_t refuse(Context* ctx, const char* message) const;
};

// The GCV proxy screen of one chain's all-row moments. Its single prefix fit at the
// largest count has no retry, so a chain that fails it numerically gets a row of
// +infinity per count (and one proxy fit counted) and is kept as above.
qmx_status_t screen_pls1_gcv_chain(Context* ctx, const Config& config, const MomentStats& all,
                                   const int32_t* components, int64_t n_components, SweepResult& sweep);

// 10 with "ZAD force_moments policy rejected materialized screen fallback: <reason>".
qmx_status_t reject_materialized_fallback(Context* ctx, const char* reason);

// The chain-transformed X as a dense row-major F64 view.
qmx_matrix_view_t transformed_view(std::vector<double>& Xt, const qmx_matrix_view_t& X);

// Whether a chain rounds what it reads (chain_rounds of its operators).
inline bool chain_rounds(const ChainSpec& chain) { return core::chain_rounds(chain.ops); }

// A chain's transforms of the records `all` and `held_out` note what the chain read: each
// column's norm of the input record's rows about its shift (MomentStats::source_columns).
// Nothing for a chain that rounds nothing.
void note_chain_source(const ChainSpec& chain, const MomentStats& all, const std::vector<MomentStats>& held_out,
                       MomentStats& t_all, std::vector<MomentStats>& t_folds);

// Every chain's moment set through `cache`, all kept for one batch call, each noting what
// its chain read (note_chain_source); the first failure is returned with its status.
struct ChainMomentSets {
  std::vector<MomentStats> all;
  std::vector<std::vector<MomentStats>> folds;
  std::vector<OperatorMomentRoute> routes;
};
qmx_status_t transform_every_chain(Context* ctx, const MomentStats& all, const std::vector<MomentStats>& held_out,
                                   const std::vector<ChainSpec>& chains, bool allow_dense, bool try_structured,
                                   MomentPrefixCache& cache, ChainMomentSets& out);

// Moves a final fit's predictions, out-of-fold predictions, coefficients, intercept and
// shifts into the record, with the coefficients of `chain`'s X' folded back to the raw
// spectra (p features, q targets); the record is untouched when the folding fails.
qmx_status_t take_final_fit(Context* ctx, const ChainSpec& chain, int64_t p, int64_t q, SweepResult& fit,
                            ZadSweepResult& result);

// The final fit of the record's winner: its chain applied to X, the moment sweep rerun
// there with the caller's folds and the winning parameter alone; its counters are added
// and its fitted arrays, folds and fold count move into the record, with the coefficients
// folded back to the raw spectra.
// `source` as for run_moment_sweep: what a chain reads of X, given where the chain rounds.
qmx_status_t refit_winner(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids, const ChainSpec& chain,
                          ZadSweepResult& result, const ChainSource* source = nullptr);

// The sizes, profile, score mode, chain and candidate counts and the chain descriptor;
// then the context's error text is emptied.
void complete_search(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     int32_t profile, const std::vector<ChainSpec>& chains, int64_t n_candidates,
                     ZadSweepResult& result);

// The completion of an operator-moment search without a final fit: the driver's folds as
// the folds used, score_only 1, then complete_search.
void complete_score_only_search(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, int32_t profile, const std::vector<ChainSpec>& chains,
                                int64_t n_candidates, const SweepFolds& folds, ZadSweepResult& result);

// The prefix cache's hits and misses.
void record_cache_counts(const MomentPrefixCache& cache, ZadSweepResult& result);

// A search whose heads centre X fits the same models on X less one of its rows, and its
// materialized chain transforms then carry no offset: an offset column otherwise leaves the
// transform's rounding of it (eps |offset| per value) in every column the chain mixes it
// into, where centring cannot take it back. Such a search runs on X less its reference row
// (the moment records' own), and the final fit's transformed means and intercept are moved
// back to X's units at the end; coefficients and predictions do not depend on the shift.
struct ReferenceRowShift {
  std::vector<double> row;      // p: X's reference row; empty when X is searched as it is
  std::vector<double> shifted;  // n x p row-major: X less the row
};

// Whether a search scores every chain from moment records alone (forced moments, or the PLS
// head's GCV proxy), never reading the rows, far from each other or not.
bool reads_moments_only(const Config& config, int32_t heads_mask);

// Whether every head of heads_mask centres X: the Ridge head with an intercept and
// center_x, the PLS head with center_x.
bool heads_centre_x(const Config& config, int32_t heads_mask);

// X less its reference row when `centred`; nothing otherwise. Given Y, where a row far from
// the rest of X or Y (sums_carry_every_row) could be the reference row, the row is the one
// nearest the medians (bulk_row), the one the sweep's own row fits take.
ReferenceRowShift shift_by_reference_row(const qmx_matrix_view_t& X, bool centred,
                                         const qmx_matrix_view_t* Y = nullptr);

// The view a search reads: the shifted rows (a dense row-major F64 view), or X itself.
qmx_matrix_view_t searched_view(ReferenceRowShift& shift, const qmx_matrix_view_t& X);

// What the searched rows were formed from, for transform_chain; null without a shift.
const ShiftedRows* shifted_rows(const ReferenceRowShift& shift, const qmx_matrix_view_t& X, ShiftedRows& storage);

// Each column's norm, over the rows, of the rounding sizes the searched rows carry into a
// chain (|x_ij| + |r_j| for X less the reference row r, else |x_ij|): what the chain read, for
// a count held against its output (run_moment_final_fit's source_columns).
std::vector<double> read_column_norms(const qmx_matrix_view_t& X, const ReferenceRowShift& shift);

// A final fit made on the shifted X, in X's units: x_mean plus the reference row through
// `chain`, intercept less the row times input_coefficients. Nothing without a shift or a
// final fit.
qmx_status_t restore_reference_row(Context* ctx, const ChainSpec& chain, const ReferenceRowShift& shift,
                                   ZadSweepResult& result);

}  // namespace qmx::core::zad
