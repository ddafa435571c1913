/*
 * Computes moment sums, carries them through operator chains, gathers candidate scores and refits
 * the winning chain. A ZadSweepResult is the shared state: counters and candidate rows accumulate
 * in it, refit_winner reads the selected head and parameter from it, and complete_search fills in
 * the shape fields and clears the error text. A chain whose scores all fail numerically can stay
 * in the search with infinite scores, while UnservedChain keeps the first reason for a later
 * refusal. For centred fits X may first be shifted by a reference row; restore_reference_row
 * undoes that and must therefore come after the fit is stored.
 */
#include "zad/zad_sweep_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "core/view.hpp"
#include "sweep/moment_cv.hpp"
#include "sweep/moment_merge.hpp"
#include "sweep/moment_scorers.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/sweep_data.hpp"

namespace qmx::core::zad {

// Fills `all` from every row and, when with_folds is set, held_out[f] from the rows of fold f.
// Both are summed about the same choice of origin, so if one has to switch, both are recomputed.
// After a failure held_out may be partly filled.
qmx_status_t compute_fold_moments(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                  const SweepFolds& folds, bool with_folds, SumsAbout about, MomentStats& all,
                                  std::vector<MomentStats>& held_out) {
  if (const qmx_status_t s = compute_moments(ctx, X, Y, all, about); s != QMX_STATUS_OK) return s;
  // Cleared before the early return, so a caller that asks for no folds sees an empty vector
  // rather than records of an earlier call.
  held_out.clear();
  if (!with_folds) return QMX_STATUS_OK;
  const auto held_out_sets = [&](SumsAbout where) {
    held_out.resize(folds.test_rows.size());
    for (size_t f = 0; f < folds.test_rows.size(); ++f) {
      const std::vector<int64_t>& rows = folds.test_rows[f];
      if (const qmx_status_t s =
              compute_moments_subset(ctx, X, Y, rows.data(), static_cast<int64_t>(rows.size()), held_out[f], where);
          s != QMX_STATUS_OK) {
        return s;
      }
    }
    return QMX_STATUS_OK;
  };
  if (const qmx_status_t s = held_out_sets(about); s != QMX_STATUS_OK) return s;
  if (fold_subtractions_keep_digits(all, held_out)) return QMX_STATUS_OK;
  // A training fold's sums, the full ones less its held-out ones, would lose their digits (a
  // row far from the rest): every record about its own rows, so that the scorers merge the
  // other folds' records into each training fold (subtract_folds), whatever the operator.
  if (const qmx_status_t s = compute_moments(ctx, X, Y, all, own_rows(about)); s != QMX_STATUS_OK) return s;
  return held_out_sets(own_rows(about));
}

// Adds `count` to the counter of the route, then to the totals by kind and head. A route outside
// the three operator-moment ones, kNone included, counts as materialized and returns before the
// operator-moment totals. A head other than Ridge is booked as PLS.
void account_route_candidates(ZadSweepResult& result, OperatorMomentRoute route, int32_t head, int64_t count) {
  const bool ridge = head == kZadRidgeHead;
  switch (route) {
    case OperatorMomentRoute::kDense:
      result.n_dense_operator_moment_candidates += count;
      break;
    case OperatorMomentRoute::kBanded:
      result.n_banded_operator_moment_candidates += count;
      break;
    case OperatorMomentRoute::kStructured:
      result.n_structured_operator_moment_candidates += count;
      break;
    default:
      result.n_materialized_candidates += count;
      (ridge ? result.n_ridge_materialized_candidates : result.n_pls_materialized_candidates) += count;
      return;
  }
  result.n_operator_moment_candidates += count;
  (ridge ? result.n_ridge_operator_moment_candidates : result.n_pls_operator_moment_candidates) += count;
}

// Copies one chain's scores into the sweep-wide table and renumbers them. With next_id at 5 and
// three candidates, the rows get ids 5, 6 and 7, next_id becomes 8 and 5 is returned. Calls must
// follow one another with the same next_id for ids to stay unique.
int64_t append_sweep_rows(ZadSweepResult& result, int64_t& next_id, const SweepResult& sweep, int32_t chain_id,
                          OperatorMomentRoute route, ZadSelection* selection) {
  const int64_t first = next_id;
  for (int64_t i = 0; i < sweep.n_candidates; ++i) {
    // Four values per row: the candidate's number within its own sweep, head, parameter and score.
    // The first is handed only to the selection, since the table uses the new id.
    const double* row = sweep.candidate_scores.data() + i * 4;
    const int64_t id = next_id++;
    append_candidate(result, id, chain_id, row[1], row[2], row[3], route);
    if (selection != nullptr) {
      selection->offer(result, id, chain_id, static_cast<int64_t>(row[0]), row[1], row[2], row[3]);
    }
  }
  return first;
}

// Turns a chain's numerical failure into success when its record is complete and holds no finite
// score, so one bad chain does not end the search. Another status, a selected candidate, missing
// rows or a single finite score passes the status through unchanged.
qmx_status_t keep_unfittable_chain(Context* ctx, qmx_status_t status, SweepResult& sweep, UnservedChain* unserved,
                                   int32_t chain_id) {
  if (status != QMX_STATUS_NUMERICAL_FAILURE || sweep.selected_candidate_id >= 0 || sweep.n_candidates < 1 ||
      sweep.candidate_scores.size() != static_cast<size_t>(sweep.n_candidates) * 4) {
    return status;
  }
  for (int64_t i = 0; i < sweep.n_candidates; ++i) {
    if (std::isfinite(sweep.candidate_scores[i * 4 + 3])) return status;
  }
  sweep.selected_head_id = -1;
  sweep.selected_param = 0.0;
  sweep.selected_cv_rmse = kInfiniteScore;
  // The message must be read before set_error clears it on the next line.
  if (unserved != nullptr && ctx != nullptr) unserved->note(chain_id, ctx->error);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

// Keeps the first reason only; later chains and empty messages are ignored. The generic prefix is
// stripped, so "all candidates failed; singular" from chain 3 is stored as "chain 3: singular".
void UnservedChain::note(int32_t chain_id, const char* message) {
  if (!why.empty() || message == nullptr || message[0] == '\0') return;
  // A sweep's refusal without a failure of its own: every score it formed was infinite or NaN.
  constexpr char kAllFailed[] = "all candidates failed";
  constexpr char kSeparator[] = "all candidates failed; ";
  // The search is for the prefix with its separator first; sizeof counts the terminating zero,
  // hence the minus one to land on the first character after the blank.
  const char* at = std::strstr(message, kSeparator);
  const char* reason = at != nullptr                              ? at + sizeof kSeparator - 1
                       : std::strstr(message, kAllFailed) != nullptr ? "no candidate has a finite score"
                                                                    : message;
  note_reason(chain_id, reason);
}

void UnservedChain::note_reason(int32_t chain_id, const std::string& reason) {
  if (why.empty() && !reason.empty()) why = "chain " + std::to_string(chain_id) + ": " + reason;
}

// Sets the caller's message, followed by the stored reason if there is one, and returns a
// numerical failure in either case, so it can be used directly in a return statement.
qmx_status_t UnservedChain::refuse(Context* ctx, const char* message) const {
  if (why.empty()) {
    set_error(ctx, message);
  } else {
    set_errorf(ctx, "%s; %s", message, why.c_str());
  }
  return QMX_STATUS_NUMERICAL_FAILURE;
}

// Scores the component grid of one chain by the GCV proxy. If the fit fails before writing rows,
// one infinite row per component count is made up, because keep_unfittable_chain accepts only a
// record with its rows present. No UnservedChain is passed here, so the reason is not noted.
qmx_status_t screen_pls1_gcv_chain(Context* ctx, const Config& config, const MomentStats& all,
                                   const int32_t* components, int64_t n_components, SweepResult& sweep) {
  sweep = SweepResult{};
  const qmx_status_t s = score_pls1_gcv_moment_screen(ctx, config, all, components, n_components, sweep);
  if (s == QMX_STATUS_NUMERICAL_FAILURE && sweep.n_candidates == 0) {
    // The prefix fit failed before any row was written; the grid passed its checks.
    const std::vector<int32_t> counts = pls_grid(config, components, n_components);
    sweep = start_scorer_record(all, 0, counts.size(), true);
    sweep.n_pls_moment_candidates = static_cast<int64_t>(counts.size());
    sweep.n_pls_gcv_proxy_candidates = static_cast<int64_t>(counts.size());
    sweep.n_pls_gcv_proxy_fits = 1;
    for (size_t k = 0; k < counts.size(); ++k) {
      set_candidate_row(sweep.candidate_scores, static_cast<int64_t>(k), kZadPlsHead, counts[k], kInfiniteScore);
    }
  }
  return keep_unfittable_chain(ctx, s, sweep);
}

qmx_status_t reject_materialized_fallback(Context* ctx, const char* reason) {
  set_errorf(ctx, "ZAD force_moments policy rejected materialized screen fallback: %s", reason);
  return QMX_STATUS_UNSUPPORTED;
}

// The view borrows Xt's storage: Xt must hold rows times cols values and must be neither resized
// nor destroyed while the view is in use.
qmx_matrix_view_t transformed_view(std::vector<double>& Xt, const qmx_matrix_view_t& X) {
  return rowmajor_f64_view(Xt.data(), X.rows, X.cols);
}

namespace {

// Each column's norm of a record's X rows about its shift, from the diagonal of its sums.
std::vector<double> record_column_norms(const MomentStats& stats) {
  std::vector<double> norms;
  if (stats.xtx.size() != static_cast<size_t>(stats.p * stats.p)) return norms;
  norms.resize(static_cast<size_t>(stats.p));
  for (int64_t k = 0; k < stats.p; ++k) norms[k] = std::sqrt(std::max(stats.xtx[k * stats.p + k], 0.0));
  return norms;
}

}  // namespace

// For a chain that rounds, attaches the column norms of the untransformed records to the
// transformed ones, fold by fold, which the transformed sums alone no longer show. Other chains
// are left untouched.
void note_chain_source(const ChainSpec& chain, const MomentStats& all, const std::vector<MomentStats>& held_out,
                       MomentStats& t_all, std::vector<MomentStats>& t_folds) {
  if (!chain_rounds(chain)) return;
  t_all.source_columns = record_column_norms(all);
  t_all.source_in_sums = true;
  for (size_t f = 0; f < t_folds.size() && f < held_out.size(); ++f) {
    t_folds[f].source_columns = record_column_norms(held_out[f]);
    t_folds[f].source_in_sums = true;
  }
}

// Leaves out.all, out.folds and out.routes indexed like `chains`. One cache serves the whole loop,
// so chains can share earlier work. The first failure stops it, with later chains still holding
// empty records and route kNone.
qmx_status_t transform_every_chain(Context* ctx, const MomentStats& all, const std::vector<MomentStats>& held_out,
                                   const std::vector<ChainSpec>& chains, bool allow_dense, bool try_structured,
                                   MomentPrefixCache& cache, ChainMomentSets& out) {
  const size_t C = chains.size();
  out.all.assign(C, MomentStats{});
  out.folds.assign(C, std::vector<MomentStats>{});
  out.routes.assign(C, OperatorMomentRoute::kNone);
  for (size_t c = 0; c < C; ++c) {
    if (const qmx_status_t s = transform_moment_set_by_chain_cached(
            ctx, all, held_out, chains[c], allow_dense, try_structured, cache, out.all[c], out.folds[c], out.routes[c]);
        s != QMX_STATUS_OK) {
      return s;
    }
    note_chain_source(chains[c], all, held_out, out.all[c], out.folds[c]);
  }
  return QMX_STATUS_OK;
}

// Moves the fit into the result, keeping the coefficients both in the chain's space and in input
// space. Folding comes first because it reads fit.coefficients before they are moved away, and
// because a failure then leaves the result unchanged.
qmx_status_t take_final_fit(Context* ctx, const ChainSpec& chain, int64_t p, int64_t q, SweepResult& fit,
                            ZadSweepResult& result) {
  std::vector<double> folded;
  if (const qmx_status_t s = fold_chain_coefficients_to_input_space(ctx, chain, p, q, fit.coefficients, folded);
      s != QMX_STATUS_OK) {
    return s;
  }
  result.predictions = std::move(fit.predictions);
  result.oof_predictions = std::move(fit.oof_predictions);
  result.coefficients = std::move(fit.coefficients);
  result.input_coefficients = std::move(folded);
  result.intercept = std::move(fit.intercept);
  result.x_mean = std::move(fit.x_mean);
  result.x_scale = std::move(fit.x_scale);
  result.y_mean = std::move(fit.y_mean);
  return QMX_STATUS_OK;
}

// Needs selected_head_id and selected_param already set. It transforms X by the winning chain and
// runs a sweep whose grid is that single parameter, so a PLS winner stored as 7.0 is fitted with
// exactly 7 components. The sweep's fold ids and fold count replace those in the result.
qmx_status_t refit_winner(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids, const ChainSpec& chain,
                          ZadSweepResult& result, const ChainSource* source) {
  std::vector<double> Xt;
  if (const qmx_status_t s = transform_chain(ctx, chain, X, Xt, kSweepChainRule); s != QMX_STATUS_OK) return s;
  const bool pls = result.selected_head_id == kZadPlsHead;
  const double lambda = result.selected_param;
  const auto count = static_cast<int32_t>(result.selected_param);
  SweepResult sweep;
  if (const qmx_status_t s = run_moment_sweep(ctx, config, transformed_view(Xt, X), Y, cv, fold_ids, n_fold_ids,
                                              pls ? nullptr : &lambda, pls ? 0 : 1, pls ? &count : nullptr, pls ? 1 : 0,
                                              pls ? kSweepPlsHead : kSweepRidgeHead, sweep,
                                              chain_rounds(chain) ? source : nullptr);
      s != QMX_STATUS_OK) {
    return s;
  }
  account_ridge_fit_counters(result, sweep);
  account_pls_fit_counters(result, sweep);
  if (const qmx_status_t s = take_final_fit(ctx, chain, X.cols, Y.cols, sweep, result); s != QMX_STATUS_OK) return s;
  result.fold_ids = std::move(sweep.fold_ids);
  result.cv = sweep.cv;
  return QMX_STATUS_OK;
}

// Meant as the last step of a successful search: clearing the error text removes messages left by
// chains that failed but were kept.
void complete_search(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                     int32_t profile, const std::vector<ChainSpec>& chains, int64_t n_candidates,
                     ZadSweepResult& result) {
  result.n_samples = X.rows;
  result.n_features = X.cols;
  result.n_targets = Y.cols;
  result.profile = profile;
  result.zad_pls_score_mode = config.zad_pls_score_mode;
  result.n_chains = static_cast<int64_t>(chains.size());
  result.n_candidates = n_candidates;
  export_chain_descriptor(chains, result);
  set_error(ctx, nullptr);
}

// No refit runs here to supply the fold ids and fold count, so they are taken from the folds the
// scores were computed on.
void complete_score_only_search(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, int32_t profile, const std::vector<ChainSpec>& chains,
                                int64_t n_candidates, const SweepFolds& folds, ZadSweepResult& result) {
  result.fold_ids = folds.fold_of_row;
  result.cv = folds.count;
  result.score_only = 1;
  complete_search(ctx, config, X, Y, profile, chains, n_candidates, result);
}

// True under the force policy, or in score mode 1 when the PLS head is requested, even beside
// Ridge. In that mode heads_mask 2 or 3 gives true, while 1 gives true only under the force
// policy.
bool reads_moments_only(const Config& config, int32_t heads_mask) {
  return config.zad_moment_policy == kZadPolicyForce ||
         (config.zad_pls_score_mode == 1 && (heads_mask & kSweepPlsHead) != 0);
}

// A constant row may be taken off X without changing the fit only if each requested head centres
// X. Ridge without an intercept does not, so requesting it gives false even when center_x is set.
bool heads_centre_x(const Config& config, int32_t heads_mask) {
  if (config.center_x == 0) return false;
  return (heads_mask & kSweepRidgeHead) == 0 || config.ridge_fit_intercept != 0;
}

namespace {

template <class T>
void subtract_row(const qmx_matrix_view_t& X, const std::vector<double>& row, std::vector<double>& out) {
  const int64_t n = X.rows, p = X.cols;
  out.resize(static_cast<size_t>(n) * static_cast<size_t>(p));
  const T* data = static_cast<const T*>(X.data);
  for (int64_t i = 0; i < n; ++i) {
    const T* x = data + i * X.row_stride;
    double* o = out.data() + i * p;
    for (int64_t j = 0; j < p; ++j) o[j] = static_cast<double>(x[j * X.col_stride]) - row[j];
  }
}

template <class T>
void add_carried_squares(const qmx_matrix_view_t& X, const std::vector<double>& row, std::vector<double>& squares) {
  const T* data = static_cast<const T*>(X.data);
  for (int64_t i = 0; i < X.rows; ++i) {
    const T* x = data + i * X.row_stride;
    for (int64_t j = 0; j < X.cols; ++j) {
      const double v = std::fabs(static_cast<double>(x[j * X.col_stride])) + (row.empty() ? 0.0 : std::fabs(row[j]));
      squares[j] += v * v;
    }
  }
}

}  // namespace

// With an empty shift these are the plain column norms of X. A dtype other than F32 is read as
// F64, so the caller must have checked it.
std::vector<double> read_column_norms(const qmx_matrix_view_t& X, const ReferenceRowShift& shift) {
  std::vector<double> norms(static_cast<size_t>(X.cols), 0.0);
  if (X.dtype == QMX_DTYPE_F32) {
    add_carried_squares<float>(X, shift.row, norms);
  } else {
    add_carried_squares<double>(X, shift.row, norms);
  }
  for (double& v : norms) v = std::sqrt(v);
  return norms;
}

// An empty `row` in the returned value means no shift, and the helpers below test for that. This
// happens when the heads do not centre, the dtype is not floating, or X is empty. Y serves only to
// judge whether the first row lies too far out; without it reference_row is used.
ReferenceRowShift shift_by_reference_row(const qmx_matrix_view_t& X, bool centred, const qmx_matrix_view_t* Y) {
  ReferenceRowShift shift;
  const bool floating = X.dtype == QMX_DTYPE_F64 || X.dtype == QMX_DTYPE_F32;
  if (!centred || !floating || X.data == nullptr || X.rows < 1 || X.cols < 1) return shift;
  // A far first row taken as the origin would leave the other rows only its digits.
  const bool far = Y != nullptr && Y->rows == X.rows && !sums_carry_every_row(X, *Y);
  shift.row = far ? bulk_row(X) : reference_row(X);
  if (X.dtype == QMX_DTYPE_F32) {
    subtract_row<float>(X, shift.row, shift.shifted);
  } else {
    subtract_row<double>(X, shift.row, shift.shifted);
  }
  return shift;
}

// The result points into shift.shifted, or into X itself when nothing was shifted, so `shift` has
// to outlive the view.
qmx_matrix_view_t searched_view(ReferenceRowShift& shift, const qmx_matrix_view_t& X) {
  if (shift.row.empty()) return X;
  return rowmajor_f64_view(shift.shifted.data(), X.rows, X.cols);
}

// The returned pointer is `storage`, which in turn points at X and shift.row; all three must live
// as long as it is used. Null says that X was not shifted.
const ShiftedRows* shifted_rows(const ReferenceRowShift& shift, const qmx_matrix_view_t& X, ShiftedRows& storage) {
  if (shift.row.empty()) return nullptr;
  storage = ShiftedRows{&X, shift.row.data()};
  return &storage;
}

// Rewrites a model fitted on x - r for raw x. Since b + (x - r)B = (b - rB) + xB, r = 10, B = 2
// and b = 5 give the intercept -15, and x = 11 yields 7 both ways. Call it once per fit, as a
// second call would shift again.
qmx_status_t restore_reference_row(Context* ctx, const ChainSpec& chain, const ReferenceRowShift& shift,
                                   ZadSweepResult& result) {
  const auto p = static_cast<int64_t>(shift.row.size());
  // Without a shift, or when the result holds no fit of matching size, there is nothing to move
  // and the call succeeds.
  if (p == 0 || result.x_mean.size() != shift.row.size()) return QMX_STATUS_OK;
  const auto q = static_cast<int64_t>(result.intercept.size());
  if (result.input_coefficients.size() != static_cast<size_t>(p * q)) return QMX_STATUS_OK;
  std::vector<double> row = shift.row;
  std::vector<double> moved;
  // x_mean lives in the chain's space, so the row goes through the chain as a one-row matrix
  // before it is added. This precedes the updates, so a failure leaves the result unchanged.
  if (const qmx_status_t s = transform_chain(ctx, chain, rowmajor_f64_view(row.data(), 1, p), moved, kSweepChainRule);
      s != QMX_STATUS_OK) {
    return s;
  }
  for (int64_t k = 0; k < p; ++k) result.x_mean[k] += moved[k];
  for (int64_t j = 0; j < q; ++j) {
    double along = 0.0;
    // The intercept uses the raw row with the input-space coefficients, stored with feature k and
    // target j at k * q + j.
    for (int64_t k = 0; k < p; ++k) along += shift.row[k] * result.input_coefficients[k * q + j];
    result.intercept[j] -= along;
  }
  return QMX_STATUS_OK;
}

// Overwrites the counters instead of adding to them, so it belongs after the last use of a cache
// that spans the search.
void record_cache_counts(const MomentPrefixCache& cache, ZadSweepResult& result) {
  result.n_moment_prefix_cache_hits = static_cast<int64_t>(cache.hits);
  result.n_moment_prefix_cache_misses = static_cast<int64_t>(cache.misses);
}

}  // namespace qmx::core::zad
