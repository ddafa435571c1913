// The pieces that the cross-validated moment sweep and the moment scorers share: the grids,
// the selection rule, one Ridge fit per fold and penalty, and the PLS1 candidates scored
// fold by fold from the component prefixes.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/centred_moments.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/ridge_moments.hpp"
#include "sweep/sweep_result.hpp"
#include "virazo/common.h"

namespace qmx::core {

inline constexpr double kInfiniteScore = std::numeric_limits<double>::infinity();

// The listed values, or the configuration's single value when none are listed.
inline std::vector<double> ridge_grid(const Config& config, const double* lambdas, int64_t count) {
  return count > 0 ? std::vector<double>(lambdas, lambdas + count) : std::vector<double>{config.ridge_lambda};
}
inline std::vector<int32_t> pls_grid(const Config& config, const int32_t* components, int64_t count) {
  return count > 0 ? std::vector<int32_t>(components, components + count) : std::vector<int32_t>{config.n_components};
}

// The sums of a sweep's records: X about the origin when no head asked for centres X (Ridge
// centres with an intercept and center_x, PLS1 with center_x), Y likewise with center_y.
inline SumsAbout sweep_sums_about(const Config& config, bool ridge, bool pls) {
  const bool ridge_centres = ridge && config.ridge_fit_intercept != 0;
  SumsAbout about;
  about.x_origin = !((ridge_centres || pls) && config.center_x != 0);
  about.y_origin = !((ridge_centres || pls) && config.center_y != 0);
  return about;
}

// True when every penalty is finite and >= 0.
bool valid_penalties(const std::vector<double>& lambdas);

// True when every count lies in [1, limit].
bool counts_within(const std::vector<int32_t>& counts, int64_t limit);

// The first candidate whose score is strictly below every earlier one; a score that is not
// finite never wins.
struct BestCandidate {
  double score = kInfiniteScore;
  int64_t index = -1;
  bool offer(int64_t candidate, double s) {
    if (!(s < score)) return false;
    score = s;
    index = candidate;
    return true;
  }
};

// The scorers' cross-validated RMSE: sqrt(SSE / N), +infinity when nothing was scored or
// the summed error is not a finite non-negative number (overflowing moments, or a penalty
// so small that rounding drove the error below zero), so such a candidate never wins.
inline double scorer_rmse(double sse, int64_t n_values) {
  if (n_values < 1 || !(sse >= 0.0) || sse == kInfiniteScore) return kInfiniteScore;
  return std::sqrt(sse / static_cast<double>(n_values));
}

// Writes candidate row `index` of `scores` as [index, head, param, score].
inline void set_candidate_row(std::vector<double>& scores, int64_t index, int32_t head, double param, double score) {
  double* row = scores.data() + index * 4;
  row[0] = static_cast<double>(index);
  row[1] = static_cast<double>(head);
  row[2] = param;
  row[3] = score;
}

// x_sum, y_sum, xtx, xty and yty hold p, q, p x p, p x q and q x q values, and the shifts p
// and q values or none.
bool raw_moment_sizes(const MomentStats& stats, int64_t p, int64_t q);

// cxx, cxy and cyy hold p x p, p x q and q x q values.
bool centred_moment_sizes(const MomentStats& stats, int64_t p, int64_t q);

// A held-out set of `all`'s rows: 1 <= n < all.n, all's p and q, and the raw sizes.
bool held_out_consistent(const MomentStats& held_out, const MomentStats& all);

// train[f] = all minus held_out[f] for every fold, and, when `constant` is given, each
// training set's columns constant once centred; the first failure is returned.
qmx_status_t subtract_folds(Context* ctx, const MomentStats& all, const std::vector<MomentStats>& held_out,
                            std::vector<MomentStats>& train, std::vector<ConstantColumns>* constant = nullptr);

// Copies a fitted model's coefficients, intercept, shifts and scale into the result.
void store_linear_fit(SweepResult& result, RidgeMomentFit fit);

// The eigen path of one training set, prepared with a context of its own so that a
// failure leaves no message; false when it failed (also where the fold's carried floor lies
// above `largest_penalty`, the largest penalty the path would be asked for).
bool try_prepare_eigen_path(const Config& config, const MomentStats& train, RidgeMomentEigenPath& path,
                            const ConstantColumns* constant = nullptr,
                            double largest_penalty = std::numeric_limits<double>::infinity());

// One penalty on one training set: the path fit (a context of its own) when a path is
// given, else or after its failure the direct fit with `ctx`. `from_path` tells which fit
// succeeded; the status and message are the direct fit's, except that a penalty the path
// finds not carried is kPenaltyNotCarried at once: the path reads the system's smallest
// eigenvalue itself, where the direct solve has only an upper bound on it and would pass
// some of what the path has found within the margin. `constant` marks the training set's columns constant once centred
// (see fit_ridge_from_moments).
qmx_status_t fit_ridge_fold(Context* ctx, const Config& config, const MomentStats& train,
                            const RidgeMomentEigenPath* path, double lambda, RidgeMomentFit& fit, bool& from_path,
                            const ConstantColumns* constant = nullptr);

// The PLS1 prefixes of a count grid fitted jointly on every training set: K is the largest
// count, `distinct` the distinct counts in descending order; after a failure at K its
// message is emptied and the retry tries the smaller counts. `reached` is K, the count the
// retry reached, or 0; only the retry's status ends the caller.
struct Pls1JointFit {
  int K = 0;
  std::vector<int> distinct;
  std::vector<std::vector<RidgeMomentFit>> fold_fits;  // one entry per training set
  int reached = 0;
};
qmx_status_t fit_pls1_joint_prefixes(Context* ctx, const Config& config, const std::vector<MomentStats>& train,
                                     const std::vector<int32_t>& counts, Pls1JointFit& joint,
                                     const std::vector<ConstantColumns>* constant = nullptr);

// PLS1 candidates scored from moments over F folds.
struct Pls1FoldScores {
  std::vector<double> sse;        // per candidate
  std::vector<int64_t> n_values;  // held-out values scored, per candidate
  std::vector<char> active;       // false once some fold could not reach the count
  int64_t cv_fits = 0;            // fold prefix fits: F for the joint fit, plus every fallback try
  // The first candidate to drop out: its count, the fold and what that fold holds and why.
  std::string dropped;
};

// Called for every (fold, candidate) scored, with the prefix fit used.
using Pls1FoldHook = std::function<void(size_t fold, size_t candidate, const RidgeMomentFit& fit)>;

// Candidates with a count up to joint.reached take their fold's prefix fit from the joint
// fits (fold f's at joint.fold_fits[first + f]); the others are served fold by fold, each
// fold refitting the largest count still needed and then smaller ones until one succeeds,
// and a candidate whose count the fold cannot reach drops out. Every scored fold adds the
// held-out error from moments and q times its held-out rows. `constant` (F entries, or
// null) marks each training set's columns constant once centred.
void score_pls1_moment_folds(const Config& config, const MomentStats* train, const MomentStats* held_out, size_t F,
                             const std::vector<int32_t>& counts, const Pls1JointFit& joint, size_t first,
                             const Pls1FoldHook& hook, Pls1FoldScores& scores,
                             const ConstantColumns* constant = nullptr);

// One training set fitted once at the largest count: its prefix fits 1 .. m, m the largest
// count whose fit succeeds there (a count fits exactly when it is at most m, and its fits
// are these leading ones), and the held-out error of each candidate whose count is at most m.
struct Pls1FoldReach {
  std::vector<RidgeMomentFit> fits;
  std::string stop;         // why the extraction ended before the largest count, else empty
  std::vector<double> sse;  // per candidate, 0 past m
  int64_t n_values = 0;     // held-out values scored per candidate
};

// fit_pls1_joint_prefixes then score_pls1_moment_folds (first 0) from such folds, without a
// fit of their own: the same count reached, sums, drop-outs, fit counters and hook calls,
// in the same order, each fit of the joint and fallback tries read from the folds.
void score_pls1_reached_folds(const std::vector<int32_t>& counts, const std::vector<Pls1FoldReach>& folds,
                              const Pls1FoldHook& hook, Pls1FoldScores& scores, int& reached);

// A fresh scorer record for `all` with G candidate rows (zeros): sizes, cv, n_candidates,
// score_only.
SweepResult start_scorer_record(const MomentStats& all, int32_t cv, size_t G, bool score_only);

// The PLS1 candidate rows [index, 1, count, RMSE] and the fold-fit counters of a
// cross-validated record; returns the first best candidate.
BestCandidate fill_pls1_cv_rows(SweepResult& record, const std::vector<int32_t>& counts, const Pls1FoldScores& scores);

// The GCV proxy rows [index, 1, k, score] of the all-row prefix fits (fits[k - 1] for
// count k) and the proxy counters; returns the first best candidate. The score is
// sqrt(SSE / n / g^2) with g = 1 - k / n and SSE the all-row training error, +infinity for
// g <= 0 or an SSE that is not a finite non-negative number.
BestCandidate fill_gcv_rows(SweepResult& record, const MomentStats& all, const std::vector<int32_t>& counts,
                            const std::vector<RidgeMomentFit>& fits);

}  // namespace qmx::core
