/*
 * Picks a Ridge penalty or a PLS1 component count from moment statistics alone, without reading a
 * data row. The two cross-validated scorers subtract each held-out fold from the all-row record to
 * get training moments, fit every candidate on them, and pool the held-out errors into one RMSE
 * per candidate. Unless only scores are wanted, the winner is then refitted on the all-row moments
 * and its coefficients stored. The third scorer has no folds: it ranks the counts by a GCV proxy
 * from one all-row fit. Arguments are checked before any fitting, and the caller's result stays
 * untouched until the scores exist.
 */
#include "sweep/moment_scorers.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "sweep/moment_cv.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_moments.hpp"

namespace qmx::core {
namespace {

// Sets the message and hands the status back, so that a failed check is a single return statement.
qmx_status_t refuse(Context* ctx, qmx_status_t status, const char* message) {
  set_error(ctx, message);
  return status;
}

bool pls1_configuration(const Config& config) {
  return config.solver == QMX_SOLVER_NIPALS && config.deflation == QMX_DEFLATION_REGRESSION;
}

}  // namespace

// Scores penalty by penalty, and fold by fold within a penalty. A fold's decomposition is kept in
// `paths`, so later penalties reuse it. The candidate table is handed over even when every
// candidate failed or the final fit returns an error.
qmx_status_t score_ridge_moment_sweep(Context* ctx, const Config& config, const MomentStats& all,
                                      const std::vector<MomentStats>& held_out, const double* ridge_lambdas,
                                      int64_t n_ridge_lambdas, SweepResult& result, UncarriedPenalty uncarried) {
  const int64_t p = all.p, q = all.q;
  if (all.n < 2 || p < 1 || q < 1) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ridge moment score requires non-empty all-sample moments");
  }
  if (held_out.empty()) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ridge moment score requires at least one held-out fold");
  }
  if (n_ridge_lambdas < 0 || (n_ridge_lambdas > 0 && ridge_lambdas == nullptr)) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ridge moment score invalid ridge_lambdas/n_ridge_lambdas");
  }
  if (!raw_moment_sizes(all, p, q)) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ridge moment score received inconsistent all-sample moments");
  }
  // Each fold must hold at least one row and fewer than all rows, so its training record keeps at
  // least one row.
  for (const MomentStats& h : held_out) {
    if (!held_out_consistent(h, all)) {
      return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ridge moment score received inconsistent held-out moments");
    }
  }
  // An empty grid becomes the configuration's single penalty, so there is at least one candidate
  // from here on.
  const std::vector<double> lambdas = ridge_grid(config, ridge_lambdas, n_ridge_lambdas);
  if (!valid_penalties(lambdas))
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "ridge moment score lambdas must be finite and >= 0");
  std::vector<MomentStats> train;
  std::vector<ConstantColumns> constant;
  if (const qmx_status_t s = subtract_folds(ctx, all, held_out, train, &constant); s != QMX_STATUS_OK) return s;

  const size_t F = held_out.size();
  const size_t G = lambdas.size();
  // A fold is decomposed when a penalty first reaches it, and only where the grid's largest
  // penalty is carried there: a grid that ends the call at its first fold leaves the others
  // undecomposed.
  std::vector<RidgeMomentEigenPath> paths(F);
  enum : char { kUntried, kPath, kNoPath };
  // With a single penalty a decomposition would serve one fit per fold only, so every fold starts
  // at kNoPath and takes the direct fit.
  std::vector<char> path_state(F, G >= 2 ? kUntried : kNoPath);
  const double largest = G >= 2 ? *std::max_element(lambdas.begin(), lambdas.end()) : 0.0;
  int64_t preparations = 0;
  // Returns the fold's decomposition, preparing it on first use. A failed preparation is
  // remembered as kNoPath and not tried again, and the null pointer sends fit_ridge_fold to the
  // direct fit. The pointers stay valid because `paths` is never resized.
  const auto path_of = [&](size_t f) -> const RidgeMomentEigenPath* {
    if (path_state[f] == kUntried) {
      path_state[f] = try_prepare_eigen_path(config, train[f], paths[f], &constant[f], largest) ? kPath : kNoPath;
      preparations += path_state[f] == kPath ? 1 : 0;
    }
    return path_state[f] == kPath ? &paths[f] : nullptr;
  };

  const bool score_only = config.zad_score_only != 0;
  SweepResult r = start_scorer_record(all, static_cast<int32_t>(F), G, score_only);
  r.n_ridge_moment_candidates = static_cast<int64_t>(G);
  BestCandidate best;
  RidgeMomentFit fit;
  for (size_t g = 0; g < G; ++g) {
    double sse = 0.0;
    int64_t n_values = 0;
    bool failed = false;
    for (size_t f = 0; f < F && !failed; ++f) {
      // Counted before the fit, so failed tries are included, while the path and direct counters
      // below take successes only. A penalty that fails at its second fold adds 2 here and 1 to
      // those two together.
      ++r.n_ridge_moment_cv_fits;
      bool from_path = false;
      if (const qmx_status_t s = fit_ridge_fold(ctx, config, train[f], path_of(f), lambdas[g], fit, from_path,
                                                &constant[f]);
          s == kPenaltyNotCarried && uncarried == UncarriedPenalty::kEndCall) {
        // Only the rows fit it: the moments cannot score this grid.
        set_errorf(ctx, "ridge moment score: penalty %g is not carried by the moments", lambdas[g]);
        // The scores gathered so far are in the local record `r`, so this return leaves the
        // caller's result as it was.
        return s;
      } else if (s != QMX_STATUS_OK) {
        // One failed fold rules out the penalty but not the call. Its message is cleared and the
        // remaining folds are skipped.
        set_error(ctx, nullptr);
        failed = true;
        break;
      }
      ++(from_path ? r.n_ridge_moment_eigen_path_cv_fits : r.n_ridge_moment_direct_cv_fits);
      sse += ridge_heldout_sse_from_moments(held_out[f], fit);
      n_values += q * held_out[f].n;
    }
    // Errors are pooled over the held-out values, not averaged per fold: with q = 1, folds of 2
    // and 8 rows with errors 2 and 38 give sqrt(40 / 10) = 2.
    const double rmse = failed ? kInfiniteScore : scorer_rmse(sse, n_values);
    set_candidate_row(r.candidate_scores, static_cast<int64_t>(g), 0, lambdas[g], rmse);
    best.offer(static_cast<int64_t>(g), rmse);
  }
  r.n_ridge_moment_eigen_path_preparations = preparations;
  result = std::move(r);
  if (best.index < 0) return refuse(ctx, QMX_STATUS_NUMERICAL_FAILURE, "ridge moment score: all candidates failed");

  result.selected_candidate_id = best.index;
  result.selected_head_id = 0;
  result.selected_param = lambdas[best.index];
  result.selected_cv_rmse = best.score;
  if (!score_only) {
    if (const qmx_status_t s = fit_ridge_from_moments(ctx, config, all, result.selected_param, fit);
        s != QMX_STATUS_OK) {
      return s;
    }
    result.n_ridge_moment_final_fits = 1;
    store_linear_fit(result, std::move(fit));
  }
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

// Scores all counts from prefix fits on the training folds, then looks for the best count that can
// also be fitted on all rows.
qmx_status_t score_pls1_moment_sweep(Context* ctx, const Config& config, const MomentStats& all,
                                     const std::vector<MomentStats>& held_out, const int32_t* pls_components,
                                     int64_t n_pls_components, SweepResult& result) {
  const int64_t p = all.p;
  if (all.n <= 1 || p <= 0 || all.q != 1) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment score requires n>1, p>0 and q=1");
  }
  if (!pls1_configuration(config)) {
    return refuse(ctx, QMX_STATUS_UNSUPPORTED, "PLS1 moment score supports NIPALS regression deflation only");
  }
  if (held_out.empty()) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment score requires at least one held-out fold");
  }
  if (n_pls_components < 0 || (n_pls_components > 0 && pls_components == nullptr)) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment score invalid components payload");
  }
  if (!raw_moment_sizes(all, p, 1)) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment score received inconsistent all-sample moments");
  }
  // Becomes the smallest training set's row count, which bounds the counts together with p. With
  // 100 rows, p = 80 and folds of 30 and 40 rows, it is 60, so counts up to 60 are accepted.
  int64_t n_train = all.n;
  for (const MomentStats& h : held_out) {
    if (!held_out_consistent(h, all)) {
      return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment score received inconsistent held-out moments");
    }
    n_train = std::min(n_train, all.n - h.n);
  }
  const std::vector<int32_t> counts = pls_grid(config, pls_components, n_pls_components);
  if (!counts_within(counts, std::min(p, n_train))) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 moment score components must be in [1, min(p, n_train)]");
  }
  std::vector<MomentStats> train;
  std::vector<ConstantColumns> constant;
  if (const qmx_status_t s = subtract_folds(ctx, all, held_out, train, &constant); s != QMX_STATUS_OK) return s;
  Pls1JointFit joint;
  if (const qmx_status_t s = fit_pls1_joint_prefixes(ctx, config, train, counts, joint, &constant);
      s != QMX_STATUS_OK) {
    return s;
  }
  Pls1FoldScores scores;
  score_pls1_moment_folds(config, train.data(), held_out.data(), held_out.size(), counts, joint, 0, {}, scores,
                          constant.data());

  const bool score_only = config.zad_score_only != 0;
  result = start_scorer_record(all, static_cast<int32_t>(held_out.size()), counts.size(), score_only);
  BestCandidate best = fill_pls1_cv_rows(result, counts, scores);
  // Keeps the first reason a candidate was lost, in a fold or later on all rows, for the message
  // given if none is left.
  std::string unserved = scores.dropped;
  // A winner that the whole rows cannot be fitted at (a component vanishing there within
  // rounding where every training fold held it) cannot be served: +infinity, and the next
  // best is fitted.
  for (;;) {
    if (best.index < 0) {
      constexpr char kAllFailed[] = "PLS1 moment score: all candidates failed";
      if (unserved.empty()) return refuse(ctx, QMX_STATUS_NUMERICAL_FAILURE, kAllFailed);
      set_errorf(ctx, "%s; %s", kAllFailed, unserved.c_str());
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    result.selected_candidate_id = best.index;
    result.selected_head_id = 1;
    result.selected_param = counts[best.index];
    result.selected_cv_rmse = best.score;
    // Without a final fit, the winner is reported on its fold scores alone.
    if (score_only) break;
    result.n_pls_moment_final_fits = 1;
    std::vector<RidgeMomentFit> fits;
    const qmx_status_t s = fit_pls1_moment_prefixes(ctx, config, all, counts[best.index], fits);
    if (s == QMX_STATUS_OK) {
      result.n_pls_moment_host_final_fits = 1;
      // The prefix fits run from 1 component up to the chosen count, so the last one is the model
      // wanted.
      store_linear_fit(result, std::move(fits.back()));
      break;
    }
    // Only a numerical failure moves on to the next candidate; another status ends the call with
    // its message intact.
    if (s != QMX_STATUS_NUMERICAL_FAILURE) return s;
    if (unserved.empty()) {
      // The context's message has to be copied here, before the next statement clears it.
      unserved = "PLS with " + std::to_string(counts[best.index]) + " component(s): " + ctx->error + " on all rows";
    }
    set_error(ctx, nullptr);
    // The score is the fourth value of a candidate's row, so candidate 2 has it at element 11.
    result.candidate_scores[static_cast<size_t>(best.index) * 4 + 3] = kInfiniteScore;
    // The selection is emptied first, so that a call that runs out of candidates does not report
    // the one that failed.
    result.selected_candidate_id = -1;
    result.selected_head_id = -1;
    result.selected_param = 0.0;
    result.selected_cv_rmse = 0.0;
    best = BestCandidate{};
    for (size_t k = 0; k < counts.size(); ++k) {
      // Offered in grid order from a fresh start, so the earliest candidate wins a tie, as in the
      // first choice.
      best.offer(static_cast<int64_t>(k), result.candidate_scores[k * 4 + 3]);
    }
  }
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

// Ranks counts by their all-row training error, corrected for the components used. No model is
// stored, hence the demand for score_only.
qmx_status_t score_pls1_gcv_moment_screen(Context* ctx, const Config& config, const MomentStats& all,
                                          const int32_t* pls_components, int64_t n_pls_components,
                                          SweepResult& result) {
  if (config.zad_score_only == 0) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 GCV moment screen requires score_only");
  }
  const int64_t n = all.n, p = all.p;
  if (n < 2 || p <= 0 || all.q != 1) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 GCV moment screen requires n>1, p>0 and q=1");
  }
  if (!pls1_configuration(config)) {
    return refuse(ctx, QMX_STATUS_UNSUPPORTED, "PLS1 GCV moment screen supports NIPALS regression deflation only");
  }
  if (n_pls_components < 0 || (n_pls_components > 0 && pls_components == nullptr)) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 GCV moment screen invalid components payload");
  }
  if (!raw_moment_sizes(all, p, 1) || !centred_moment_sizes(all, p, 1)) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 GCV moment screen received inconsistent all-sample moments");
  }
  const std::vector<int32_t> counts = pls_grid(config, pls_components, n_pls_components);
  // Stopping at n - 1 keeps the proxy's divisor g = 1 - k / n above zero: 10 rows and 9 components
  // leave 0.1.
  if (!counts_within(counts, std::min(p, n - 1))) {
    return refuse(ctx, QMX_STATUS_INVALID_ARGUMENT, "PLS1 GCV moment screen components must be in [1, min(p, n-1)]");
  }
  // One fit at the largest count yields the prefixes for all smaller ones. If it fails the call
  // ends, with no retry at a smaller count.
  const int K = *std::max_element(counts.begin(), counts.end());
  std::vector<RidgeMomentFit> fits;
  if (const qmx_status_t s = fit_pls1_moment_prefixes(ctx, config, all, K, fits); s != QMX_STATUS_OK) return s;

  result = start_scorer_record(all, 0, counts.size(), true);
  const BestCandidate best = fill_gcv_rows(result, all, counts, fits);
  if (best.index < 0) {
    return refuse(ctx, QMX_STATUS_NUMERICAL_FAILURE, "PLS1 GCV moment screen: all candidates failed");
  }
  result.selected_candidate_id = best.index;
  result.selected_head_id = 1;
  result.selected_param = counts[best.index];
  // This field holds the GCV proxy here, not a cross-validated error; the record is started with
  // cv = 0.
  result.selected_cv_rmse = best.score;
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
