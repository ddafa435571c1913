// The ZAD chain sweep driver: folds, the route choice, and the materialized and hybrid
// routes (the two operator-moment sweeps have their own files).
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/view.hpp"
#include "sweep/moment_scorers.hpp"
#include "sweep/moment_sweep.hpp"
#include "sweep/sweep_data.hpp"
#include "zad/moment_prefix_cache.hpp"
#include "zad/zad_sweep.hpp"
#include "zad/zad_sweep_common.hpp"

namespace qmx::core::zad {

namespace {

constexpr char kNoCompleteRoute[] = "requested chain/head grid has no complete operator-moment route";
constexpr char kRidgeNotEligible[] = "Ridge candidate is not eligible for operator-moment scoring";
constexpr char kPlsNotEligible[] = "PLS candidate is not eligible for operator-moment scoring";

// Dense operator moments serve Ridge on wide data up to this many features; banded and
// structured ones up to the larger limits.
constexpr int64_t kDenseRidgeFeatureLimit = 48;
constexpr int64_t kBandedRidgeFeatureLimit = 256;
constexpr int64_t kForcedBandedRidgeFeatureLimit = 512;
// The PLS moment routes take up to max(min_train, this) features.
constexpr int64_t kPlsCapacityLimit = 1024;

enum class Route { kMaterialized, kRidgeSweep, kPlsSweep, kHybrid, kNone };

int64_t min_train_rows(int64_t n, const std::vector<std::vector<int64_t>>& held_out_rows) {
  size_t largest = 0;
  for (const std::vector<int64_t>& rows : held_out_rows) largest = std::max(largest, rows.size());
  return n - static_cast<int64_t>(largest);
}

bool ridge_eligible(const Config& config, int64_t n, int64_t p, const std::vector<std::vector<int64_t>>& held_out_rows,
                    const double* lambdas, int64_t n_lambdas, int64_t feature_limit) {
  if (min_train_rows(n, held_out_rows) >= p) return true;
  if (p > feature_limit || n_lambdas < 0) return false;
  // Below p training rows only a positive penalty makes the moment system solvable.
  const auto positive = [](double lambda) { return std::isfinite(lambda) && lambda > 0.0; };
  if (n_lambdas == 0) return positive(config.ridge_lambda);
  if (lambdas == nullptr) return false;
  return std::all_of(lambdas, lambdas + n_lambdas, positive);
}

// What the route choice reads of the data and the heads.
struct RouteFacts {
  bool ridge_asked = false;
  bool ridge_alone = false;  // heads_mask exactly 1
  bool pls_ok = false;
  bool pls_capacity_ok = false;
  bool ridge_ok = false;
  bool wide = false;
  bool tall = false;
};

// First match wins, top to bottom within the policy's rows; policies other than 1 and 2
// act as 0.
Route choose_route(const Config& config, const RouteFacts& f, bool gcv_pls) {
  const bool score_only = config.zad_score_only != 0;
  if (config.zad_moment_policy == kZadPolicyForce) {
    if (f.ridge_alone) return f.ridge_ok ? Route::kRidgeSweep : Route::kNone;
    if (f.ridge_asked) return f.ridge_ok ? Route::kHybrid : Route::kNone;
    if (f.pls_ok && f.pls_capacity_ok) return score_only ? Route::kPlsSweep : Route::kHybrid;
    return Route::kNone;
  }
  if (gcv_pls) {
    if (f.wide) return !f.ridge_asked && f.pls_ok && f.pls_capacity_ok ? Route::kPlsSweep : Route::kNone;
    if (f.ridge_asked) return Route::kHybrid;
    return f.pls_ok ? Route::kPlsSweep : Route::kNone;
  }
  if (f.wide) return Route::kMaterialized;
  if (f.ridge_alone) return Route::kRidgeSweep;
  if (f.ridge_asked) return Route::kHybrid;
  if (f.tall && f.pls_ok) return score_only ? Route::kPlsSweep : Route::kHybrid;
  return Route::kMaterialized;
}

// The arguments of one search, as the routes read them.
struct Search {
  Context* ctx;
  const Config& config;
  const qmx_matrix_view_t& X;
  const qmx_matrix_view_t& Y;
  int32_t profile;
  int32_t cv;
  const int32_t* fold_ids;
  int64_t n_fold_ids;
  const double* lambdas;
  int64_t n_lambdas;
  const int32_t* components;
  int64_t n_components;
  int32_t heads_mask;
  const std::vector<ChainSpec>& chains;
  // What every chain reads of X, fold by fold (run_moment_sweep's source); empty without the
  // PLS head, the only one that counts what a chain holds, or without valid folds.
  ChainSource source;

  // What a chain applied to X read, for its sweep's PLS counts; null for a chain that
  // rounds nothing or without a source.
  const ChainSource* source_of(const ChainSpec& chain) const {
    return !source.held_out_squares.empty() && chain_rounds(chain) ? &source : nullptr;
  }

  bool ridge_asked() const { return (heads_mask & kSweepRidgeHead) != 0; }
  bool pls_asked() const { return (heads_mask & kSweepPlsHead) != 0; }
};

// Every chain applied to X and swept there; the winning chain's own sweep supplies the
// final fit.
qmx_status_t run_materialized(const Search& s, ZadSweepResult& result) {
  const bool score_only = s.config.zad_score_only != 0;
  ZadSelection selection;
  UnservedChain unserved;
  int64_t next_id = 0;
  std::vector<double> Xt;
  for (const ChainSpec& chain : s.chains) {
    if (const qmx_status_t st = transform_chain(s.ctx, chain, s.X, Xt, kSweepChainRule); st != QMX_STATUS_OK) {
      return st;
    }
    SweepResult sweep;
    if (const qmx_status_t st = keep_unfittable_chain(
            s.ctx,
            run_moment_sweep(s.ctx, s.config, transformed_view(Xt, s.X), s.Y, s.cv, s.fold_ids, s.n_fold_ids,
                             s.lambdas, s.n_lambdas, s.components, s.n_components, s.heads_mask, sweep,
                             s.source_of(chain)),
            sweep, &unserved, chain.id);
        st != QMX_STATUS_OK) {
      return st;
    }
    account_ridge_fit_counters(result, sweep);
    account_pls_fit_counters(result, sweep);
    bool taken = false;  // every row of this sweep shares its fitted arrays
    for (int64_t i = 0; i < sweep.n_candidates; ++i) {
      const double* row = sweep.candidate_scores.data() + i * 4;
      account_route_candidates(result, OperatorMomentRoute::kNone, static_cast<int32_t>(row[1]), 1);
      const int64_t id = next_id++;
      append_candidate(result, id, chain.id, row[1], row[2], row[3], OperatorMomentRoute::kNone);
      if (!selection.offer(result, id, chain.id, static_cast<int64_t>(row[0]), row[1], row[2], row[3]) || taken) {
        continue;
      }
      taken = true;
      if (!score_only) {
        if (const qmx_status_t st = take_final_fit(s.ctx, chain, s.X.cols, s.Y.cols, sweep, result);
            st != QMX_STATUS_OK) {
          return st;
        }
      }
      result.fold_ids = sweep.fold_ids;
      result.cv = sweep.cv;
    }
  }
  if (!selection.any()) return unserved.refuse(s.ctx, "ZAD sweep: all candidates failed");
  if (result.cv == 0) result.cv = s.cv;
  result.score_only = score_only ? 1 : 0;
  complete_search(s.ctx, s.config, s.X, s.Y, s.profile, s.chains, next_id, result);
  return QMX_STATUS_OK;
}

// The record's winner scores +infinity and the selection is made again over its rows (each
// competing as its chain's row of the same index); `winner` becomes the new winner's position
// in `chains`. False when no row is left with a finite score.
bool choose_again(ZadSweepResult& result, const std::vector<ChainSpec>& chains, size_t& winner) {
  result.candidate_scores[static_cast<size_t>(result.selected_candidate_id) * kZadCandidateColumns + 4] =
      kInfiniteScore;
  result.selected_candidate_id = -1;
  result.selected_chain_id = -1;
  result.selected_sweep_candidate_id = -1;
  result.selected_head_id = -1;
  result.selected_param = 0.0;
  result.selected_cv_rmse = 0.0;
  ZadSelection selection;
  const size_t rows = result.candidate_scores.size() / kZadCandidateColumns;
  int64_t chain_row = 0;
  for (size_t i = 0; i < rows; ++i) {
    const double* row = result.candidate_scores.data() + i * kZadCandidateColumns;
    // The row's index among its chain's rows (a chain's rows are appended together).
    chain_row = i > 0 && row[1] == row[1 - static_cast<std::ptrdiff_t>(kZadCandidateColumns)] ? chain_row + 1 : 0;
    selection.offer(result, static_cast<int64_t>(row[0]), static_cast<int32_t>(row[1]), chain_row, row[2], row[3],
                    row[4]);
  }
  for (size_t c = 0; c < chains.size(); ++c) {
    if (chains[c].id == result.selected_chain_id) winner = c;
  }
  return selection.any();
}

// Chain by chain and head by head from operator moments, falling back to a materialized
// X where they cannot serve (outside forced moments); the winner is refitted once.
qmx_status_t run_hybrid(const Search& s, const SweepFolds& folds, ZadSweepResult& result) {
  result = ZadSweepResult{};
  MomentStats all;
  std::vector<MomentStats> held_out;
  const SumsAbout about = sweep_sums_about(s.config, s.ridge_asked(), s.pls_asked());
  if (const qmx_status_t st = compute_fold_moments(s.ctx, s.X, s.Y, folds, true, about, all, held_out);
      st != QMX_STATUS_OK) {
    return st;
  }
  const Config& config = s.config;
  const bool force = config.zad_moment_policy == kZadPolicyForce;
  const bool gcv = config.zad_pls_score_mode == 1;
  const int64_t n = s.X.rows, p = s.X.cols, min_train = folds.n_train_min;
  // The PLS1 moment route pays off only when the rows far outnumber the features; the
  // automatic policy scores PLS on the rows of data that are not tall.
  const bool pls_materialized = !force && !gcv && min_train / 4 < p;
  const bool allow_dense = allow_dense_moments(p, min_train);
  const bool try_structured = try_structured_moments(p);
  const bool ridge_dense_ok =
      can_use_operator_moment_ridge_features(config, n, p, folds.test_rows, s.lambdas, s.n_lambdas);
  const bool ridge_banded_ok =
      can_use_banded_operator_moment_ridge_features(config, n, p, folds.test_rows, s.lambdas, s.n_lambdas);

  MomentPrefixCache cache;
  ZadSelection selection;
  UnservedChain unserved;
  int64_t next_id = 0;
  size_t winner = 0;
  // One chain's transformed set at a time; its buffers serve every chain.
  MomentStats t_all;
  std::vector<MomentStats> t_folds;
  for (size_t c = 0; c < s.chains.size(); ++c) {
    const ChainSpec& chain = s.chains[c];
    OperatorMomentRoute route = OperatorMomentRoute::kNone;
    bool has_moments = true;
    if (const qmx_status_t st = transform_moment_set_by_chain_cached(s.ctx, all, held_out, chain, allow_dense,
                                                                     try_structured, cache, t_all, t_folds, route);
        st == QMX_STATUS_UNSUPPORTED) {
      set_error(s.ctx, nullptr);
      has_moments = false;
      route = OperatorMomentRoute::kNone;
    } else if (st != QMX_STATUS_OK) {
      return st;
    } else {
      note_chain_source(chain, all, held_out, t_all, t_folds);
    }
    // The chain's X' is formed at most once, for whichever head falls back first.
    std::vector<double> Xt;
    const auto materialize = [&]() -> qmx_status_t {
      return Xt.empty() ? transform_chain(s.ctx, chain, s.X, Xt, kSweepChainRule) : QMX_STATUS_OK;
    };
    const int64_t before = selection.improvements();

    int64_t ridge_rows = 0;
    if (s.ridge_asked()) {
      SweepResult sweep;
      OperatorMomentRoute ridge_route = route;
      const bool from_moments =
          has_moments &&
          ((route == OperatorMomentRoute::kDense && ridge_dense_ok) ||
           ((route == OperatorMomentRoute::kBanded || route == OperatorMomentRoute::kStructured) && ridge_banded_ok));
      // A penalty the chain's moments do not carry (kPenaltyNotCarried) sends it to its rows.
      const qmx_status_t scored = from_moments
                                      ? score_ridge_moment_sweep(s.ctx, config, t_all, t_folds, s.lambdas, s.n_lambdas,
                                                                 sweep, uncarried_penalty(config))
                                      : QMX_STATUS_UNSUPPORTED;
      if (scored != QMX_STATUS_UNSUPPORTED) {
        if (const qmx_status_t st = keep_unfittable_chain(s.ctx, scored, sweep, &unserved, chain.id);
            st != QMX_STATUS_OK) {
          return st;
        }
      } else if (force) {
        return reject_materialized_fallback(s.ctx, kRidgeNotEligible);
      } else {
        set_error(s.ctx, nullptr);
        sweep = SweepResult{};
        ridge_route = OperatorMomentRoute::kNone;
        if (const qmx_status_t st = materialize(); st != QMX_STATUS_OK) return st;
        if (const qmx_status_t st = keep_unfittable_chain(
                s.ctx,
                run_moment_sweep(s.ctx, config, transformed_view(Xt, s.X), s.Y, s.cv, s.fold_ids, s.n_fold_ids,
                                 s.lambdas, s.n_lambdas, nullptr, 0, kSweepRidgeHead, sweep),
                sweep, &unserved, chain.id);
            st != QMX_STATUS_OK) {
          return st;
        }
      }
      account_ridge_fit_counters(result, sweep);
      account_route_candidates(result, ridge_route, kZadRidgeHead, sweep.n_candidates);
      append_sweep_rows(result, next_id, sweep, chain.id, ridge_route, &selection);
      ridge_rows = sweep.n_candidates;
    }

    if (s.pls_asked()) {
      SweepResult sweep;
      OperatorMomentRoute pls_route = route;
      bool scored = false;
      if (!pls_materialized && has_moments) {
        if (gcv) {
          if (screen_pls1_gcv_chain(s.ctx, config, t_all, s.components, s.n_components, sweep) != QMX_STATUS_OK) {
            return reject_materialized_fallback(s.ctx, kPlsNotEligible);
          }
          scored = true;
        } else {
          const qmx_status_t st =
              score_pls1_moment_sweep(s.ctx, config, t_all, t_folds, s.components, s.n_components, sweep);
          // Outside forced moments a chain the moments cannot fit is tried once more on its
          // rows; forced, it keeps its failed rows.
          scored = st == QMX_STATUS_OK ||
                   (force && keep_unfittable_chain(s.ctx, st, sweep, &unserved, chain.id) == QMX_STATUS_OK);
        }
      }
      if (!scored) {
        if (gcv || force) return reject_materialized_fallback(s.ctx, kPlsNotEligible);
        set_error(s.ctx, nullptr);
        pls_route = OperatorMomentRoute::kNone;
        sweep = SweepResult{};
        if (const qmx_status_t st = materialize(); st != QMX_STATUS_OK) return st;
        if (const qmx_status_t st = keep_unfittable_chain(
                s.ctx,
                run_moment_sweep(s.ctx, config, transformed_view(Xt, s.X), s.Y, s.cv, s.fold_ids, s.n_fold_ids,
                                 nullptr, 0, s.components, s.n_components, kSweepPlsHead, sweep,
                                 s.source_of(chain)),
                sweep, &unserved, chain.id);
            st != QMX_STATUS_OK) {
          return st;
        }
      }
      account_pls_fit_counters(result, sweep);
      account_route_candidates(result, pls_route, kZadPlsHead, sweep.n_candidates);
      const int64_t first = append_sweep_rows(result, next_id, sweep, chain.id, pls_route, nullptr);
      // Only the PLS sweep's own choice competes.
      selection.offer(result, first + sweep.selected_candidate_id, chain.id, sweep.selected_candidate_id + ridge_rows,
                      sweep.selected_head_id, sweep.selected_param, sweep.selected_cv_rmse);
    }
    if (selection.improvements() != before) winner = c;
  }
  if (!selection.any()) return unserved.refuse(s.ctx, "ZAD hybrid moment sweep: all candidates failed");
  if (config.zad_score_only != 0) {
    result.fold_ids = folds.fold_of_row;
    result.cv = folds.count;
    result.score_only = 1;
  } else {
    // A winner scored from operator moments that its chain's rows cannot be fitted at (a
    // component vanishing on the rows within rounding) cannot be served: +infinity, and the
    // next best is refitted.
    for (;;) {
      const qmx_status_t st = refit_winner(s.ctx, config, s.X, s.Y, s.cv, s.fold_ids, s.n_fold_ids,
                                           s.chains[winner], result, s.source_of(s.chains[winner]));
      if (st == QMX_STATUS_OK) break;
      if (st != QMX_STATUS_NUMERICAL_FAILURE) return st;
      unserved.note(s.chains[winner].id, s.ctx->error);
      if (!choose_again(result, s.chains, winner)) {
        return unserved.refuse(s.ctx, "ZAD hybrid moment sweep: all candidates failed");
      }
    }
  }
  record_cache_counts(cache, result);
  complete_search(s.ctx, config, s.X, s.Y, s.profile, s.chains, next_id, result);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t validate_xy(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  if (const qmx_status_t s = validate_nonnull_view(X); s != QMX_STATUS_OK) {
    set_error(ctx, "ZAD sweep X matrix view is invalid");
    return s;
  }
  if (const qmx_status_t s = validate_nonnull_view(Y); s != QMX_STATUS_OK) {
    set_error(ctx, "ZAD sweep Y matrix view is invalid");
    return s;
  }
  if (X.dtype != QMX_DTYPE_F64 || Y.dtype != QMX_DTYPE_F64) {
    set_error(ctx, "ZAD sweep requires F64 X and Y matrices");
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  if (X.rows < 2 || X.cols < 1 || Y.rows != X.rows || Y.cols < 1) {
    set_error(ctx, "ZAD sweep requires X (n>1,p>0) and Y with matching rows");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

bool can_use_operator_moment_ridge_features(const Config& config, int64_t n, int64_t p,
                                            const std::vector<std::vector<int64_t>>& held_out_rows,
                                            const double* lambdas, int64_t n_lambdas) {
  return ridge_eligible(config, n, p, held_out_rows, lambdas, n_lambdas, kDenseRidgeFeatureLimit);
}

bool can_use_banded_operator_moment_ridge_features(const Config& config, int64_t n, int64_t p,
                                                   const std::vector<std::vector<int64_t>>& held_out_rows,
                                                   const double* lambdas, int64_t n_lambdas) {
  const int64_t limit =
      config.zad_moment_policy == kZadPolicyForce ? kForcedBandedRidgeFeatureLimit : kBandedRidgeFeatureLimit;
  return ridge_eligible(config, n, p, held_out_rows, lambdas, n_lambdas, limit);
}

qmx_status_t run_zad_sweep_over_chains(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                       const qmx_matrix_view_t& Y, int32_t profile, int32_t cv, const int32_t* fold_ids,
                                       int64_t n_fold_ids, const double* lambdas, int64_t n_lambdas,
                                       const int32_t* components, int64_t n_components, int32_t heads_mask,
                                       const std::vector<ChainSpec>& chains, ZadSweepResult& result) {
  if (chains.empty()) {
    set_error(ctx, "ZAD sweep requires at least one chain");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  Search search{ctx,        config,  X,         Y,          profile,      cv,         fold_ids,
                n_fold_ids, lambdas, n_lambdas, components, n_components, heads_mask, chains, {}};

  SweepFolds folds;
  const qmx_status_t fold_status = assign_sweep_folds(ctx, "ZAD moment sweep", X.rows, cv, fold_ids, n_fold_ids, folds);
  if (fold_status == QMX_STATUS_OK && search.pls_asked()) search.source = chain_source(X, folds.fold_of_row, folds.count);

  const bool force = config.zad_moment_policy == kZadPolicyForce;
  bool gcv_pls = false;
  if (config.zad_pls_score_mode == 1 && search.pls_asked()) {
    if (config.zad_score_only == 0) {
      set_error(ctx, "ZAD PLS GCV proxy score mode requires score_only");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    gcv_pls = true;
  }
  // Operator-moment PLS routes ignore the pipeline while materialized ones refuse it, so
  // the answer would depend on the route and the winner: refuse it for every route.
  if (search.pls_asked() && config.pipeline != nullptr) {
    set_error(ctx, "ZAD sweep PLS head does not support a preprocessing pipeline");
    return QMX_STATUS_UNSUPPORTED;
  }
  const bool moments_required = reads_moments_only(config, heads_mask);

  Route route = Route::kMaterialized;
  if (fold_status != QMX_STATUS_OK) {
    if (force) return fold_status;
    // The materialized sweeps refuse the same folds with their own messages.
    set_error(ctx, nullptr);
  } else if (!moments_required && !sums_carry_every_row(X, Y, &folds)) {
    // A row far from the rest (of the data, or of a fold's training rows) buries the others'
    // spread in every moment record that holds it, and an operator applied to the records
    // cannot give it back: each chain reads its rows.
  } else if (config.zad_moment_policy != kZadPolicyMaterialized) {
    const int64_t p = X.cols, min_train = folds.n_train_min;
    RouteFacts facts;
    facts.ridge_asked = search.ridge_asked();
    facts.ridge_alone = heads_mask == kSweepRidgeHead;
    facts.pls_ok = search.pls_asked() && Y.cols == 1 && config.solver == QMX_SOLVER_NIPALS &&
                   config.deflation == QMX_DEFLATION_REGRESSION;
    facts.pls_capacity_ok = p <= std::max(min_train, kPlsCapacityLimit);
    facts.ridge_ok =
        can_use_operator_moment_ridge_features(config, X.rows, p, folds.test_rows, lambdas, n_lambdas) ||
        can_use_banded_operator_moment_ridge_features(config, X.rows, p, folds.test_rows, lambdas, n_lambdas);
    facts.wide = min_train < p;
    facts.tall = min_train / 4 >= p;  // min_train >= 4p without overflow
    route = choose_route(config, facts, gcv_pls);
  }
  if (route == Route::kNone || (route == Route::kMaterialized && moments_required)) {
    return reject_materialized_fallback(ctx, kNoCompleteRoute);
  }

  switch (route) {
    case Route::kRidgeSweep:
      result = ZadSweepResult{};
      return run_zad_ridge_operator_moment_sweep(ctx, config, X, Y, profile, cv, fold_ids, n_fold_ids, lambdas,
                                                 n_lambdas, chains, folds, result);
    case Route::kPlsSweep: {
      result = ZadSweepResult{};
      const qmx_status_t s = run_zad_pls_operator_moment_score_sweep(ctx, config, X, Y, profile, components,
                                                                     n_components, chains, folds, result);
      if (s != QMX_STATUS_UNSUPPORTED) return s;
      if (force) return reject_materialized_fallback(ctx, kPlsNotEligible);
      set_error(ctx, nullptr);
      return run_hybrid(search, folds, result);
    }
    case Route::kHybrid:
      return run_hybrid(search, folds, result);
    default:
      return run_materialized(search, result);
  }
}

}  // namespace qmx::core::zad
