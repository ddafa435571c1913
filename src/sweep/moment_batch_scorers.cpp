// The score-only scorers of many moment sets at once. The work is cut into independent
// jobs, each with a context and a status slot of its own, so that one job's failure neither
// stops nor pollutes the others; afterwards the batch decides, in slot order, which failures
// end the call.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "core/boundary.hpp"
#include "sweep/moment_cv.hpp"
#include "sweep/moment_scorers.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_moments.hpp"

namespace qmx::core {
namespace {

// Sets the text and returns the status in one expression, so each check below can leave its caller
// in a single statement.
qmx_status_t refuse(Context* ctx, qmx_status_t status, const char* message) {
  set_error(ctx, message);
  return status;
}

// The gate of both PLS1 entry points. A configuration that fails it is answered with UNSUPPORTED,
// not with the INVALID_ARGUMENT that malformed input gets.
bool pls1_configuration(const Config& config) {
  return config.solver == QMX_SOLVER_NIPALS && config.deflation == QMX_DEFLATION_REGRESSION;
}

// One (chain, penalty, fold) of the Ridge batch.
struct RidgeSlot {
  // OK until a failed fit or a failed job overwrites it, so a slot whose job was not run also
  // reads as OK, with zero sums.
  qmx_status_t status = QMX_STATUS_OK;
  std::string message;
  double sse = 0.0;
  int64_t n_values = 0;
  // Decides which of the two fit counters, eigen path or direct, the slot is added to.
  bool from_path = false;
};

// The training sets of every chain and fold, chain-major, with their columns constant once
// centred.
qmx_status_t subtract_all_folds(Context* ctx, const std::vector<MomentStats>& all_sets,
                                const std::vector<std::vector<MomentStats>>& held_out_sets,
                                std::vector<MomentStats>& train, std::vector<ConstantColumns>& constant) {
  train.clear();
  constant.clear();
  std::vector<MomentStats> chain;
  std::vector<ConstantColumns> chain_constant;
  for (size_t c = 0; c < all_sets.size(); ++c) {
    // subtract_folds reassigns both vectors on entry, so they can be reused here after the
    // previous turn moved their elements out.
    if (const qmx_status_t s = subtract_folds(ctx, all_sets[c], held_out_sets[c], chain, &chain_constant);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The appended blocks put fold f of chain c at c * F + f. That holds only because the callers
    // have already checked that each chain has the same F folds.
    std::move(chain.begin(), chain.end(), std::back_inserter(train));
    std::move(chain_constant.begin(), chain_constant.end(), std::back_inserter(constant));
  }
  return QMX_STATUS_OK;
}

}  // namespace

// Scores each penalty on each chain by cross-validation, from moments alone. The order matters:
// the checks come first, then the training sets of all chains, then one job per chain and fold
// that fills a slot per penalty, then the scan for failures that end the call, and last one record
// per chain. `ctx` gets no text from the jobs themselves, only from the scan or a refusal.
qmx_status_t score_ridge_moment_sweeps_score_only(Context* ctx, const Config& config,
                                                  const std::vector<MomentStats>& all_sets,
                                                  const std::vector<std::vector<MomentStats>>& held_out_sets,
                                                  const double* ridge_lambdas, int64_t n_ridge_lambdas,
                                                  std::vector<SweepResult>& results, UncarriedPenalty uncarried) {
  results.clear();
  constexpr qmx_status_t kInvalid = QMX_STATUS_INVALID_ARGUMENT;
  if (config.zad_score_only == 0) return refuse(ctx, kInvalid, "ridge moment batch score requires score_only");
  const size_t C = all_sets.size();
  // Has to precede the reads of all_sets[0] below; the fold count is likewise read only after the
  // sizes of the two lists are known to agree.
  if (C == 0) return refuse(ctx, kInvalid, "ridge moment batch score requires at least one chain");
  if (held_out_sets.size() != C) return refuse(ctx, kInvalid, "ridge moment batch score all/held-out sizes differ");
  // A null list is accepted when its count is zero.
  if (n_ridge_lambdas < 0 || (n_ridge_lambdas > 0 && ridge_lambdas == nullptr)) {
    return refuse(ctx, kInvalid, "ridge moment batch score invalid ridge_lambdas/n_ridge_lambdas");
  }
  // The first chain fixes p, q and F for the batch. The others must match, because the slots and
  // training sets are addressed with a single F and the value counts use a single q.
  const int64_t p = all_sets[0].p, q = all_sets[0].q;
  if (p <= 0 || q <= 0) return refuse(ctx, kInvalid, "ridge moment batch score requires p>0 and q>0");
  const size_t F = held_out_sets[0].size();
  if (F == 0) return refuse(ctx, kInvalid, "ridge moment batch score requires at least one held-out fold");
  for (size_t c = 0; c < C; ++c) {
    const MomentStats& all = all_sets[c];
    if (all.n <= 1 || all.p != p || all.q != q || !raw_moment_sizes(all, p, q)) {
      return refuse(ctx, kInvalid, "ridge moment batch score received inconsistent all-sample moments");
    }
    if (held_out_sets[c].size() != F) return refuse(ctx, kInvalid, "ridge moment batch score fold counts differ");
    for (const MomentStats& h : held_out_sets[c]) {
      // Requires 1 <= h.n < all.n, so each training set keeps at least one row.
      if (!held_out_consistent(h, all)) {
        return refuse(ctx, kInvalid, "ridge moment batch score received inconsistent held-out moments");
      }
    }
  }
  const std::vector<double> lambdas = ridge_grid(config, ridge_lambdas, n_ridge_lambdas);
  // Tests the grid that ridge_grid returned, not the raw argument, so the penalties actually used
  // are the ones checked.
  if (!valid_penalties(lambdas))
    return refuse(ctx, kInvalid, "ridge moment batch score lambdas must be finite and >= 0");
  std::vector<MomentStats> train;
  std::vector<ConstantColumns> constant;
  if (const qmx_status_t s = subtract_all_folds(ctx, all_sets, held_out_sets, train, constant); s != QMX_STATUS_OK) {
    return s;
  }

  const size_t G = lambdas.size();
  // Chain-major, then penalty, then fold. With C = 2, G = 3 and F = 5, slot (1, 2, 4) is 15 + 10 +
  // 4 = 29, the last of 30. The training sets and path flags have no penalty axis and sit at c * F
  // + f instead.
  const auto slot_at = [&](size_t c, size_t g, size_t f) { return c * G * F + g * F + f; };
  std::vector<RidgeSlot> slots(C * G * F);
  // Held as 0 or 1 because the flags are later summed into the count of path preparations.
  std::vector<char> has_path(C * F, 0);
  // A path serves no penalty of a fold whose carried floor lies above the largest.
  const double largest = *std::max_element(lambdas.begin(), lambdas.end());
  // A penalty the moments do not carry ends the batch (below) where the caller fits the rows
  // instead: the jobs after the one that finds it are not run.
  const bool end_uncarried = uncarried == UncarriedPenalty::kEndCall;
  bool uncarried_found = false;
  // Only the chain and fold loops watch the flag: the job that finds an uncarried penalty still
  // runs through the rest of its own grid.
  for (size_t c = 0; c < C && !uncarried_found; ++c) {
    for (size_t f = 0; f < F && !uncarried_found; ++f) {
      Context job;
      const MomentStats& fold_train = train[c * F + f];
      const ConstantColumns* fold_constant = &constant[c * F + f];
      // The body returns nothing but OK, and failed fits stay in their slots, so any other status
      // comes from the guard and concerns the job as a whole.
      const qmx_status_t s = guarded(&job, "fitting ridge moment batch job", Policy::kOperationWithText, [&] {
        RidgeMomentEigenPath path;
        // A path is shared by the penalties of one fold, so it is prepared only when there are at
        // least two. A failed preparation is no error: the flag stays 0 and each penalty is fitted
        // directly.
        if (G >= 2) {
          has_path[c * F + f] = try_prepare_eigen_path(config, fold_train, path, fold_constant, largest) ? 1 : 0;
        }
        RidgeMomentFit fit;
        for (size_t g = 0; g < G; ++g) {
          RidgeSlot& slot = slots[slot_at(c, g, f)];
          // A fresh context per penalty keeps the text of one failed fit out of the next penalty's
          // slot. It ends with this turn, hence the copy into slot.message.
          Context local;
          slot.status = fit_ridge_fold(&local, config, fold_train, has_path[c * F + f] ? &path : nullptr, lambdas[g],
                                       fit, slot.from_path, fold_constant);
          if (slot.status != QMX_STATUS_OK) {
            slot.message = local.error;
            uncarried_found = uncarried_found || (end_uncarried && slot.status == kPenaltyNotCarried);
            // One penalty's failure leaves the fold's other penalties to be tried.
            continue;
          }
          slot.sse = ridge_heldout_sse_from_moments(held_out_sets[c][f], fit);
          // Counts one residual per target and row: q = 2 with 10 held-out rows gives 20.
          slot.n_values = q * held_out_sets[c][f].n;
        }
        return QMX_STATUS_OK;
      });
      // The whole job failed, so its status replaces those of all its G slots, including any
      // already scored.
      if (s != QMX_STATUS_OK) {
        for (size_t g = 0; g < G; ++g) {
          RidgeSlot& slot = slots[slot_at(c, g, f)];
          slot.status = s;
          slot.message = job.error;
        }
      }
    }
  }
  // A penalty the moments do not carry (only the rows fit it) ends the batch as the memory and
  // internal failures do where the caller fits the rows instead: these moments cannot score
  // the grid.
  for (const RidgeSlot& slot : slots) {
    // The first such slot in chain, penalty, fold order decides the status returned. Other
    // failures pass through here and only cost their candidate its score. An uncarried penalty has
    // to stop the call at this point, since the jobs skipped after it left slots that look scored.
    if (slot.status == QMX_STATUS_INTERNAL_ERROR || slot.status == QMX_STATUS_OUT_OF_MEMORY ||
        (end_uncarried && slot.status == kPenaltyNotCarried)) {
      set_error(ctx, slot.message.empty() ? "ridge moment batch score failed" : slot.message.c_str());
      return slot.status;
    }
  }

  results.assign(C, SweepResult{});
  for (size_t c = 0; c < C; ++c) {
    SweepResult r = start_scorer_record(all_sets[c], static_cast<int32_t>(F), G, true);
    r.n_ridge_moment_candidates = static_cast<int64_t>(G);
    r.n_ridge_moment_cv_fits = static_cast<int64_t>(G * F);
    for (size_t f = 0; f < F; ++f) r.n_ridge_moment_eigen_path_preparations += has_path[c * F + f];
    // Batch-wide counters go on the first record alone, so that adding up the records counts the
    // batch once: C = 2, G = 3 and F = 5 put 30 jobs on record 0.
    if (c == 0) {
      r.n_ridge_moment_score_batch_calls = 1;
      r.n_ridge_moment_score_batch_jobs = static_cast<int64_t>(C * G * F);
    }
    BestCandidate best;
    for (size_t g = 0; g < G; ++g) {
      double sse = 0.0;
      int64_t n_values = 0;
      bool failed = false;
      for (size_t f = 0; f < F; ++f) {
        const RidgeSlot& slot = slots[slot_at(c, g, f)];
        // One failed fold fails the candidate, but the loop goes on so that the fit counters still
        // include the folds that succeeded.
        if (slot.status != QMX_STATUS_OK) {
          failed = true;
          continue;
        }
        ++(slot.from_path ? r.n_ridge_moment_eigen_path_cv_fits : r.n_ridge_moment_direct_cv_fits);
        sse += slot.sse;
        n_values += slot.n_values;
      }
      // The error is pooled: squared errors and value counts are added over the folds before the
      // root is taken, so larger folds weigh more. A failed candidate keeps its row, with the
      // infinite score.
      const double rmse = failed ? kInfiniteScore : scorer_rmse(sse, n_values);
      set_candidate_row(r.candidate_scores, static_cast<int64_t>(g), 0, lambdas[g], rmse);
      best.offer(static_cast<int64_t>(g), rmse);
    }
    // A chain without any usable penalty ends the whole call, unlike in the PLS1 fold batch below.
    // `results` already has C entries by now, so callers must go by the status and not by its
    // size.
    if (best.index < 0) {
      return refuse(ctx, QMX_STATUS_NUMERICAL_FAILURE, "ridge moment batch score: all candidates failed");
    }
    r.selected_candidate_id = best.index;
    r.selected_head_id = 0;
    r.selected_param = lambdas[best.index];
    r.selected_cv_rmse = best.score;
    results[c] = std::move(r);
  }
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

// Cross-validates component counts for single-target chains. All training sets of all chains enter
// one joint extraction, whose prefixes then serve each count; the chains are scored one by one
// from it, with fold-by-fold fits for counts it did not reach.
qmx_status_t score_pls1_moment_sweeps_score_only(Context* ctx, const Config& config,
                                                 const std::vector<MomentStats>& all_sets,
                                                 const std::vector<std::vector<MomentStats>>& held_out_sets,
                                                 const int32_t* pls_components, int64_t n_pls_components,
                                                 std::vector<SweepResult>& results,
                                                 std::vector<std::string>* unserved) {
  results.clear();
  constexpr qmx_status_t kInvalid = QMX_STATUS_INVALID_ARGUMENT;
  if (config.zad_score_only == 0) return refuse(ctx, kInvalid, "PLS1 moment batch score requires score_only");
  const size_t C = all_sets.size();
  if (C == 0) return refuse(ctx, kInvalid, "PLS1 moment batch score requires at least one chain");
  if (held_out_sets.size() != C) return refuse(ctx, kInvalid, "PLS1 moment batch score all/held-out sizes differ");
  if (!pls1_configuration(config)) {
    return refuse(ctx, QMX_STATUS_UNSUPPORTED, "PLS1 moment batch score supports NIPALS regression deflation only");
  }
  if (n_pls_components < 0 || (n_pls_components > 0 && pls_components == nullptr)) {
    return refuse(ctx, kInvalid, "PLS1 moment batch score invalid components payload");
  }
  const int64_t p = all_sets[0].p;
  if (p <= 0) return refuse(ctx, kInvalid, "PLS1 moment batch score requires p>0");
  const size_t F = held_out_sets[0].size();
  if (F == 0) return refuse(ctx, kInvalid, "PLS1 moment batch score requires at least one held-out fold");
  int64_t n_train = all_sets[0].n;
  for (size_t c = 0; c < C; ++c) {
    const MomentStats& all = all_sets[c];
    if (all.n <= 1 || all.p != p || all.q != 1 || !raw_moment_sizes(all, p, 1)) {
      return refuse(ctx, kInvalid, "PLS1 moment batch score received inconsistent all-sample moments");
    }
    if (held_out_sets[c].size() != F) return refuse(ctx, kInvalid, "PLS1 moment batch score fold counts differ");
    for (const MomentStats& h : held_out_sets[c]) {
      if (!held_out_consistent(h, all)) {
        return refuse(ctx, kInvalid, "PLS1 moment batch score received inconsistent held-out moments");
      }
      // Ends as the smallest training set of the batch: 20 rows with folds of 7, 7 and 6 give 13.
      n_train = std::min(n_train, all.n - h.n);
    }
  }
  const std::vector<int32_t> counts = pls_grid(config, pls_components, n_pls_components);
  // The extraction is shared, so a count has to suit the smallest training set of any chain: with
  // p = 50 and n_train = 13, 13 is accepted and 14 refused.
  if (!counts_within(counts, std::min(p, n_train))) {
    return refuse(ctx, kInvalid, "PLS1 moment batch score components must be in [1, min(p, n_train)]");
  }
  std::vector<MomentStats> train;
  std::vector<ConstantColumns> constant;
  if (const qmx_status_t s = subtract_all_folds(ctx, all_sets, held_out_sets, train, constant); s != QMX_STATUS_OK) {
    return s;
  }
  // One joint extraction of the largest count's prefixes over every chain and fold.
  Pls1JointFit joint;
  if (const qmx_status_t s = fit_pls1_joint_prefixes(ctx, config, train, counts, joint, &constant);
      s != QMX_STATUS_OK) {
    return s;
  }

  results.assign(C, SweepResult{});
  // One text per chain, left empty for a chain that gets a selection.
  if (unserved != nullptr) unserved->assign(C, std::string{});
  std::vector<qmx_status_t> status(C, QMX_STATUS_OK);
  std::vector<std::string> message(C);
  for (size_t c = 0; c < C; ++c) {
    Context chain;
    // A failing chain keeps its status and text while the later chains are still scored; the first
    // failure in chain order is picked afterwards.
    status[c] = guarded(&chain, "scoring PLS1 moment batch chain", Policy::kOperationWithText, [&] {
      Pls1FoldScores scores;
      // The training, held-out and constant pointers are moved to this chain's folds, but `joint`
      // covers the whole batch and so needs the offset c * F. For chain 2 with F = 5, fold f reads
      // joint entry 10 + f. The empty braces pass no hook.
      score_pls1_moment_folds(config, train.data() + c * F, held_out_sets[c].data(), F, counts, joint, c * F, {},
                              scores, constant.data() + c * F);
      SweepResult r = start_scorer_record(all_sets[c], static_cast<int32_t>(F), counts.size(), true);
      const BestCandidate best = fill_pls1_cv_rows(r, counts, scores);
      // Counted as a batch only if the joint extraction reached some requested count; otherwise
      // the folds were fitted separately.
      if (c == 0 && joint.reached >= 1) {
        r.n_pls_moment_score_batch_calls = 1;
        r.n_pls_moment_score_batch_jobs = static_cast<int64_t>(C * F);
      }
      // A chain without a finite score is reported, not refused.
      r.selected_head_id = 1;
      r.selected_cv_rmse = best.score;
      if (best.index >= 0) {
        r.selected_candidate_id = best.index;
        r.selected_param = counts[best.index];
      } else if (unserved != nullptr) {
        (*unserved)[c] = scores.dropped;
      }
      results[c] = std::move(r);
      return QMX_STATUS_OK;
    });
    if (status[c] != QMX_STATUS_OK) message[c] = chain.error;
  }
  for (size_t c = 0; c < C; ++c) {
    // Here any chain's failure status ends the call, whereas the Ridge scan singles out a few.
    // Dropped counts do not come this way: they show as infinite scores.
    if (status[c] != QMX_STATUS_OK) {
      set_error(ctx, message[c].empty() ? "PLS1 moment batch score failed" : message[c].c_str());
      return status[c];
    }
  }
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

// Screens component counts without folds: each chain is fitted on all its rows and its error on
// those same rows is scaled up for the components spent. One fit to the largest count yields the
// prefixes of all smaller ones.
qmx_status_t score_pls1_gcv_moment_screens_score_only(Context* ctx, const Config& config,
                                                      const std::vector<MomentStats>& all_sets,
                                                      const int32_t* pls_components, int64_t n_pls_components,
                                                      std::vector<SweepResult>& results) {
  results.clear();
  constexpr qmx_status_t kInvalid = QMX_STATUS_INVALID_ARGUMENT;
  if (config.zad_score_only == 0) return refuse(ctx, kInvalid, "PLS1 GCV moment batch screen requires score_only");
  const size_t C = all_sets.size();
  if (C == 0) return refuse(ctx, kInvalid, "PLS1 GCV moment batch screen requires at least one chain");
  if (!pls1_configuration(config)) {
    return refuse(ctx, QMX_STATUS_UNSUPPORTED,
                  "PLS1 GCV moment batch screen supports NIPALS regression deflation only");
  }
  if (n_pls_components < 0 || (n_pls_components > 0 && pls_components == nullptr)) {
    return refuse(ctx, kInvalid, "PLS1 GCV moment batch screen invalid components payload");
  }
  const int64_t p = all_sets[0].p;
  if (p <= 0) return refuse(ctx, kInvalid, "PLS1 GCV moment batch screen requires p>0");
  int64_t n_min = all_sets[0].n;
  for (const MomentStats& all : all_sets) {
    // The sets go to the fit as given, so their centred parts are checked as well. The fold
    // batches check raw sums only, as their training sets are formed by subtract_folds.
    if (all.n <= 1 || all.p != p || all.q != 1 || !raw_moment_sizes(all, p, 1) || !centred_moment_sizes(all, p, 1)) {
      return refuse(ctx, kInvalid, "PLS1 GCV moment batch screen received inconsistent moments");
    }
    n_min = std::min(n_min, all.n);
  }
  const std::vector<int32_t> counts = pls_grid(config, pls_components, n_pls_components);
  // Ten rows and p = 200 allow up to 9 components. Staying below n also keeps the divisor 1 - k /
  // n in fill_gcv_rows above zero.
  if (!counts_within(counts, std::min(p, n_min - 1))) {
    return refuse(ctx, kInvalid, "PLS1 GCV moment batch screen components must be in [1, min(p, n-1)]");
  }
  // One joint extraction over the chains' all-row sets; no retry with fewer components.
  const int K = *std::max_element(counts.begin(), counts.end());
  std::vector<std::vector<RidgeMomentFit>> fits;
  if (const qmx_status_t s = fit_pls1_moment_prefixes_for_folds(ctx, config, all_sets, K, fits); s != QMX_STATUS_OK) {
    return s;
  }

  results.assign(C, SweepResult{});
  for (size_t c = 0; c < C; ++c) {
    // A fold count of 0 marks a record scored without held-out rows.
    SweepResult r = start_scorer_record(all_sets[c], 0, counts.size(), true);
    const BestCandidate best = fill_gcv_rows(r, all_sets[c], counts, fits[c]);
    if (c == 0) {
      r.n_pls_gcv_proxy_batch_calls = 1;
      r.n_pls_gcv_proxy_batch_jobs = static_cast<int64_t>(C);
    }
    if (best.index < 0) {
      return refuse(ctx, QMX_STATUS_NUMERICAL_FAILURE, "PLS1 GCV moment batch screen: all candidates failed");
    }
    r.selected_candidate_id = best.index;
    r.selected_head_id = 1;
    r.selected_param = counts[best.index];
    // The field carries the generalised cross-validation score here, not a held-out error.
    r.selected_cv_rmse = best.score;
    results[c] = std::move(r);
  }
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
