/*
 * Turns moment sums into cross-validation scores for Ridge and PLS1. Training sets are formed per
 * fold by subtraction, or by merging the other folds when subtraction would lose digits; fits are
 * made on them, and held-out errors come from the held-out moments without returning to the rows.
 * For PLS1, a joint fit over all folds comes first, and scoring must follow it because it reads
 * the prefixes and the reached count left there. Counts beyond that are settled fold by fold, and
 * a count that fails in one fold is out for good. The scores then become candidate rows, from
 * which the best is picked.
 */
#include "sweep/moment_cv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "sweep/moment_merge.hpp"
#include "sweep/pls_prefixes.hpp"

namespace qmx::core {

namespace {

// The first drop-out's account: the count, the fold and, where known (`held` >= 0), how
// many components the fold's training rows hold, and why no more.
std::string drop_account(int32_t count, size_t fold, int64_t held, const char* why) {
  const char* cause = why != nullptr && why[0] != '\0' ? why : "fit failed";
  // Fixed size: snprintf cuts a longer cause short and still terminates the text.
  char text[320];
  // Zero is a known number and is printed as such; only a negative `held` means unknown.
  if (held >= 0) {
    std::snprintf(text, sizeof text, "PLS with %d component(s): fold %zu holds %lld (%s)", count, fold,
                  static_cast<long long>(held), cause);
  } else {
    std::snprintf(text, sizeof text, "PLS with %d component(s): not held in fold %zu (%s)", count, fold, cause);
  }
  return text;
}

}  // namespace

// isfinite turns away NaN as well as infinities. Zero is a valid penalty.
bool valid_penalties(const std::vector<double>& lambdas) {
  return std::all_of(lambdas.begin(), lambdas.end(), [](double l) { return std::isfinite(l) && l >= 0.0; });
}

// Both ends are included: with a limit of 13, the counts 1 and 13 pass while 0 and 14 do not.
bool counts_within(const std::vector<int32_t>& counts, int64_t limit) {
  return std::all_of(counts.begin(), counts.end(), [&](int32_t c) { return c >= 1 && c <= limit; });
}

// Compares lengths only, not values, so that later code can index the arrays by p and q. For p = 3
// and q = 2 it wants 3 and 2 sums, then 9, 6 and 4 products. The centred parts have a check of
// their own.
bool raw_moment_sizes(const MomentStats& stats, int64_t p, int64_t q) {
  return stats.x_sum.size() == element_count(p, 1) && stats.y_sum.size() == element_count(q, 1) &&
         stats.xtx.size() == element_count(p, p) && stats.xty.size() == element_count(p, q) &&
         stats.yty.size() == element_count(q, q) && shift_size_fits(stats.x_shift, p) &&
         shift_size_fits(stats.y_shift, q);
}

bool centred_moment_sizes(const MomentStats& stats, int64_t p, int64_t q) {
  return stats.cxx.size() == element_count(p, p) && stats.cxy.size() == element_count(p, q) &&
         stats.cyy.size() == element_count(q, q);
}

// The strict upper bound on n leaves at least one training row once the fold is taken out.
bool held_out_consistent(const MomentStats& held_out, const MomentStats& all) {
  return held_out.n >= 1 && held_out.n < all.n && held_out.p == all.p && held_out.q == all.q &&
         raw_moment_sizes(held_out, all.p, all.q);
}

namespace {

// The training records of a partition's folds, each the other folds' records merged: the folds
// before f (merged left to right) with those after it (merged right to left), so that F folds
// take 3F merges.
qmx_status_t merged_folds(Context* ctx, const std::vector<MomentStats>& held_out, std::vector<MomentStats>& train) {
  // Needs F >= 2, since before[1] and after[F - 2] are written without a test; subtract_folds
  // calls it only then.
  const size_t F = held_out.size();
  std::vector<MomentStats> before(F), after(F);
  // before[f] stands for folds 0 to f - 1, so before[0] has nothing to hold and is not read.
  before[1] = held_out[0];
  for (size_t f = 2; f < F; ++f) {
    if (const qmx_status_t s = merge_moments(ctx, before[f - 1], held_out[f - 1], before[f]); s != QMX_STATUS_OK) {
      return s;
    }
  }
  after[F - 2] = held_out[F - 1];
  // Starts at F - 3 and runs down to 0; testing before the decrement keeps the unsigned index from
  // wrapping, and F = 2 skips the loop. With F = 4, after[2] is fold 3, after[1] adds fold 2 and
  // after[0] adds fold 1.
  for (size_t f = F - 2; f-- > 0;) {
    if (const qmx_status_t s = merge_moments(ctx, held_out[f + 1], after[f + 1], after[f]); s != QMX_STATUS_OK) {
      return s;
    }
  }
  // The first and last folds have neighbours on one side only, so their records are moved rather
  // than merged. Five folds take 3 + 3 + 3 = 9 merges, against 15 if each training set were built
  // alone.
  for (size_t f = 0; f < F; ++f) {
    if (f == 0) {
      train[f] = std::move(after[0]);
    } else if (f == F - 1) {
      train[f] = std::move(before[F - 1]);
    } else if (const qmx_status_t s = merge_moments(ctx, before[f], after[f], train[f]); s != QMX_STATUS_OK) {
      return s;
    }
  }
  // A record copied as it was keeps the centred part it was given; the others formed theirs.
  for (MomentStats& t : train) {
    if (const qmx_status_t s = recompute_centered_moments(ctx, t); s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

}  // namespace

// Each training record is all - held_out[f] (subtract_moments) where every such subtraction
// keeps its digits (subtraction_keeps_digits). Where one does not and the held-out records
// split all's rows (their counts add up to all's), every training record is the other folds'
// records merged instead (merge_moments), none the difference of sums far larger than itself;
// such records keep their digits where each held-out record's sums are about its own rows
// (own_rows), and their constant columns are judged from their own sums.
qmx_status_t subtract_folds(Context* ctx, const MomentStats& all, const std::vector<MomentStats>& held_out,
                            std::vector<MomentStats>& train, std::vector<ConstantColumns>* constant) {
  train.assign(held_out.size(), MomentStats{});
  if (constant != nullptr) constant->assign(held_out.size(), ConstantColumns{});
  bool kept = true;
  int64_t rows = 0;
  for (size_t f = 0; f < held_out.size(); ++f) {
    if (const qmx_status_t s = subtract_moments(ctx, all, held_out[f], train[f]); s != QMX_STATUS_OK) return s;
    // Once one fold fails the test the rest are not tested, though their subtractions still run.
    // The step p + 1 is the distance between diagonal entries of a p x p matrix, 4 for p = 3.
    kept = kept && subtraction_keeps_digits(all, all.xtx.data(), train[f], train[f].xtx.data(), all.p + 1);
    rows += held_out[f].n;
  }
  // Merging needs the held-out folds to make up the whole set, which is judged by the row counts
  // alone. If they do not, the subtracted records stand.
  if (!kept && held_out.size() >= 2 && rows == all.n) {
    if (const qmx_status_t s = merged_folds(ctx, held_out, train); s != QMX_STATUS_OK) return s;
    // Each training record's sums are its own rows', about a point among them.
    if (constant != nullptr) {
      for (size_t f = 0; f < held_out.size(); ++f) (*constant)[f] = constant_centred_columns(train[f]);
    }
    return QMX_STATUS_OK;
  }
  if (constant != nullptr) {
    // A subtracted record carries rounding from the larger sums, so its constant columns are
    // judged with `all` and the held-out record at hand.
    for (size_t f = 0; f < held_out.size(); ++f) (*constant)[f] = constant_centred_columns(train[f], all, held_out[f]);
  }
  return QMX_STATUS_OK;
}

// Takes the fit by value and moves its arrays on, so a caller that passes a temporary or moves its
// fit in pays for no copy.
void store_linear_fit(SweepResult& result, RidgeMomentFit fit) {
  result.coefficients = std::move(fit.coefficients);
  result.intercept = std::move(fit.intercept);
  result.x_mean = std::move(fit.x_mean);
  result.x_scale = std::move(fit.x_scale);
  result.y_mean = std::move(fit.y_mean);
}

bool try_prepare_eigen_path(const Config& config, const MomentStats& train, RidgeMomentEigenPath& path,
                            const ConstantColumns* constant, double largest_penalty) {
  // The error text ends with this local context: a missing path is an ordinary outcome, after
  // which the fold is fitted directly.
  Context local;
  return prepare_ridge_moment_eigen_path(&local, config, train, path, constant, largest_penalty) == QMX_STATUS_OK;
}

// Has three outcomes when a path is given: the path serves the penalty, it reports the penalty as
// not carried and that status is returned without a direct attempt, or it fails otherwise and the
// direct fit takes over.
qmx_status_t fit_ridge_fold(Context* ctx, const Config& config, const MomentStats& train,
                            const RidgeMomentEigenPath* path, double lambda, RidgeMomentFit& fit, bool& from_path,
                            const ConstantColumns* constant) {
  // Cleared first, so it is true on return only when the path produced the fit.
  from_path = false;
  if (path != nullptr) {
    Context local;
    const qmx_status_t s = fit_ridge_from_eigen_path(&local, *path, lambda, fit);
    if (s == QMX_STATUS_OK) {
      from_path = true;
      return QMX_STATUS_OK;
    }
    if (s == kPenaltyNotCarried) {
      set_error(ctx, "sweep ridge penalty is not carried by the moment solve");
      return s;
    }
  }
  return fit_ridge_from_moments(ctx, config, train, lambda, fit, constant);
}

qmx_status_t fit_pls1_joint_prefixes(Context* ctx, const Config& config, const std::vector<MomentStats>& train,
                                     const std::vector<int32_t>& counts, Pls1JointFit& joint,
                                     const std::vector<ConstantColumns>* constant) {
  joint.distinct.assign(counts.begin(), counts.end());
  // Sorting has to come before unique, which removes adjacent repeats only. The counts 2, 5, 2, 3
  // become 5, 3, 2 and K is 5; the descending order lets later loops stop at the first count that
  // fits.
  std::sort(joint.distinct.begin(), joint.distinct.end(), [](int a, int b) { return a > b; });
  joint.distinct.erase(std::unique(joint.distinct.begin(), joint.distinct.end()), joint.distinct.end());
  joint.K = joint.distinct.front();
  if (fit_pls1_moment_prefixes_for_folds(ctx, config, train, joint.K, joint.fold_fits, constant) == QMX_STATUS_OK) {
    joint.reached = joint.K;
    return QMX_STATUS_OK;
  }
  // The failed first attempt is not yet an error, so its text is wiped before the recovery works
  // with the distinct counts and sets `reached`.
  set_error(ctx, nullptr);
  return recover_pls1_moment_prefixes_for_folds(ctx, config, train, joint.distinct, joint.K, joint.fold_fits,
                                                joint.reached, constant);
}

// Scores counts up to joint.reached from the shared prefixes, then the larger ones from separate
// fits per fold. `first` is the position of this caller's fold 0 in joint.fold_fits, while
// `train`, `held_out` and `constant` already start at that fold.
void score_pls1_moment_folds(const Config& config, const MomentStats* train, const MomentStats* held_out, size_t F,
                             const std::vector<int32_t>& counts, const Pls1JointFit& joint, size_t first,
                             const Pls1FoldHook& hook, Pls1FoldScores& scores, const ConstantColumns* constant) {
  const int reached = joint.reached;
  const size_t C = counts.size();
  scores.sse.assign(C, 0.0);
  scores.n_values.assign(C, 0);
  scores.active.assign(C, 1);
  scores.cv_fits = 0;
  scores.dropped.clear();
  const auto score_fold = [&](size_t f, size_t k, const RidgeMomentFit& fit) {
    scores.sse[k] += ridge_heldout_sse_from_moments(held_out[f], fit);
    if (hook) hook(f, k, fit);
    scores.n_values[k] += held_out[f].q * held_out[f].n;
  };

  if (reached >= 1) {
    // One fit per fold, however many counts are read from its prefixes.
    scores.cv_fits = static_cast<int64_t>(F);
    for (size_t f = 0; f < F; ++f) {
      for (size_t k = 0; k < C; ++k) {
        // The prefix with a components is stored at a - 1.
        if (counts[k] <= reached) score_fold(f, k, joint.fold_fits[first + f][counts[k] - 1]);
      }
    }
  }
  if (reached >= joint.K) return;

  // Counts above what the joint fit reached (every count when it reached none), fold by fold.
  const auto served = [&](size_t k) { return scores.active[k] != 0 && counts[k] > reached; };
  std::vector<RidgeMomentFit> fits;
  for (size_t f = 0; f < F; ++f) {
    bool any_served = false;
    for (size_t k = 0; k < C && !any_served; ++k) any_served = served(k);
    // A count dropped in an earlier fold is no longer served; with none left, further fits would
    // score nothing.
    if (!any_served) break;
    Context local;
    int W = 0;
    // Tries the needed counts from the largest down and stops at the first that fits, as its
    // prefixes cover the smaller ones. If 2 was reached, 5 and 8 are open and the fold holds 6,
    // then 8 fails, 5 succeeds, W is 5 and two fits are counted.
    for (const int w : joint.distinct) {
      bool needed = false;
      for (size_t k = 0; k < C && !needed; ++k) needed = served(k) && counts[k] == w;
      if (!needed) continue;
      ++scores.cv_fits;
      if (fit_pls1_moment_prefixes(&local, config, train[f], w, fits, constant != nullptr ? &constant[f] : nullptr) ==
              QMX_STATUS_OK &&
          fits.size() >= static_cast<size_t>(w)) {
        W = w;
        break;
      }
    }
    for (size_t k = 0; k < C; ++k) {
      if (!served(k)) continue;
      // Dropping is final: later folds skip the count, and the sums it gathered earlier are
      // ignored because fill_pls1_cv_rows looks at `active` first.
      if (counts[k] > W || static_cast<size_t>(counts[k]) > fits.size()) {
        scores.active[k] = 0;
        if (scores.dropped.empty()) {
          // Only the first drop-out is described. Without any successful fit the number of
          // components held is unknown, hence -1.
          scores.dropped = drop_account(counts[k], f, W == 0 ? -1 : static_cast<int64_t>(fits.size()), local.error);
        }
      } else {
        score_fold(f, k, fits[counts[k] - 1]);
      }
    }
  }
}

// Applies the same selection and dropping rules to folds that have been fitted beforehand, taking
// errors from their records. Nothing is fitted here: cv_fits counts the attempts the fallback
// would make.
void score_pls1_reached_folds(const std::vector<int32_t>& counts, const std::vector<Pls1FoldReach>& folds,
                              const Pls1FoldHook& hook, Pls1FoldScores& scores, int& reached) {
  std::vector<int> distinct(counts.begin(), counts.end());
  std::sort(distinct.begin(), distinct.end(), [](int a, int b) { return a > b; });
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const int K = distinct.front();
  // The joint fit and its retries reach the largest count that every fold fits.
  size_t least = folds.empty() ? 0 : folds.front().fits.size();
  for (const Pls1FoldReach& fold : folds) least = std::min(least, fold.fits.size());
  reached = 0;
  // The order is descending, so the first count within `least` is the largest. Folds with 6, 8 and
  // 5 prefixes and counts 8, 5, 2 give least = 5 and reached = 5; when no count fits, it stays 0.
  for (const int a : distinct) {
    if (static_cast<size_t>(a) <= least) {
      reached = a;
      break;
    }
  }
  const size_t F = folds.size();
  const size_t C = counts.size();
  scores.sse.assign(C, 0.0);
  scores.n_values.assign(C, 0);
  scores.active.assign(C, 1);
  scores.cv_fits = 0;
  scores.dropped.clear();
  const auto score_fold = [&](size_t f, size_t k) {
    // The recorded errors are indexed by position in `counts`, the fits by component count minus
    // one.
    scores.sse[k] += folds[f].sse[k];
    if (hook) hook(f, k, folds[f].fits[counts[k] - 1]);
    scores.n_values[k] += folds[f].n_values;
  };
  if (reached >= 1) {
    scores.cv_fits = static_cast<int64_t>(F);
    for (size_t f = 0; f < F; ++f) {
      for (size_t k = 0; k < C; ++k) {
        if (counts[k] <= reached) score_fold(f, k);
      }
    }
  }
  if (reached >= K) return;

  // The fallback: each fold tries the needed counts above the reached one, largest first,
  // until one fits.
  const auto served = [&](size_t k) { return scores.active[k] != 0 && counts[k] > reached; };
  for (size_t f = 0; f < F; ++f) {
    bool any_served = false;
    for (size_t k = 0; k < C && !any_served; ++k) any_served = served(k);
    if (!any_served) break;
    int W = 0;
    for (const int w : distinct) {
      bool needed = false;
      for (size_t k = 0; k < C && !needed; ++k) needed = served(k) && counts[k] == w;
      // Counts already scored are passed over. In the example above only 8 is open: the fold with
      // 6 prefixes cannot give it, W stays 0 and 8 is dropped.
      if (!needed) continue;
      ++scores.cv_fits;
      if (static_cast<size_t>(w) <= folds[f].fits.size()) {
        W = w;
        break;
      }
    }
    for (size_t k = 0; k < C; ++k) {
      if (!served(k)) continue;
      if (counts[k] > W) {
        scores.active[k] = 0;
        if (scores.dropped.empty()) {
          scores.dropped =
              drop_account(counts[k], f, static_cast<int64_t>(folds[f].fits.size()), folds[f].stop.c_str());
        }
      } else {
        score_fold(f, k);
      }
    }
  }
}

SweepResult start_scorer_record(const MomentStats& all, int32_t cv, size_t G, bool score_only) {
  SweepResult r;
  r.n_samples = all.n;
  r.n_features = all.p;
  r.n_targets = all.q;
  r.cv = cv;
  r.n_candidates = static_cast<int64_t>(G);
  // Four values per candidate, zero until set_candidate_row fills the row.
  r.candidate_scores.assign(4 * G, 0.0);
  r.score_only = score_only ? 1 : 0;
  return r;
}

BestCandidate fill_pls1_cv_rows(SweepResult& record, const std::vector<int32_t>& counts, const Pls1FoldScores& scores) {
  record.n_pls_moment_candidates = static_cast<int64_t>(counts.size());
  record.n_pls_moment_cv_fits = scores.cv_fits;
  record.n_pls_moment_host_cv_fits = scores.cv_fits;
  BestCandidate best;
  for (size_t k = 0; k < counts.size(); ++k) {
    // A dropped count may still hold sums from the folds before its failure; scoring those would
    // compare it on fewer rows than the others, so it gets the infinite score.
    const double rmse = scores.active[k] ? scorer_rmse(scores.sse[k], scores.n_values[k]) : kInfiniteScore;
    const auto index = static_cast<int64_t>(k);
    set_candidate_row(record.candidate_scores, index, 1, counts[k], rmse);
    best.offer(index, rmse);
  }
  return best;
}

// The score is the root of (sse / n) / g^2 with g = 1 - k / n. With n = 20, k = 4 and sse = 12.8,
// g is 0.8, the mean error 0.64 and the score 1.
BestCandidate fill_gcv_rows(SweepResult& record, const MomentStats& all, const std::vector<int32_t>& counts,
                            const std::vector<RidgeMomentFit>& fits) {
  const auto G = static_cast<int64_t>(counts.size());
  record.n_pls_moment_candidates = G;
  record.n_pls_gcv_proxy_candidates = G;
  record.n_pls_gcv_proxy_fits = 1;
  const double n = static_cast<double>(all.n);
  BestCandidate best;
  for (int64_t k = 0; k < G; ++k) {
    const double g = 1.0 - counts[k] / n;
    double score = kInfiniteScore;
    // With as many components as rows or more, g is not positive and the count keeps the infinite
    // score.
    if (g > 0.0) {
      const double sse = ridge_heldout_sse_from_moments(all, fits[counts[k] - 1]);
      // NaN fails the first comparison, so an undefined or negative error also leaves the score
      // infinite.
      if (sse >= 0.0 && sse != kInfiniteScore) {
        const double v = sse / n / (g * g);
        score = v > 0.0 ? std::sqrt(v) : 0.0;
      }
    }
    set_candidate_row(record.candidate_scores, k, 1, counts[k], score);
    best.offer(k, score);
  }
  return best;
}

}  // namespace qmx::core
