// The three ZAD sweep entries: the preset bank, caller-described chains, and the fixed fit
// of one chain and one head.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sweep/moment_sweep.hpp"
#include "zad/zad_sweep.hpp"
#include "zad/zad_sweep_common.hpp"

namespace qmx::core {

using zad::ChainSpec;

namespace {

// `search` on X less its reference row where every head asked for centres X, then the final
// fit of the winning chain back in X's units.
template <class Search>
qmx_status_t search_about_reference_row(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                        const qmx_matrix_view_t& Y, int32_t heads_mask,
                                        const std::vector<ChainSpec>& chains, ZadSweepResult& result,
                                        Search&& search) {
  // Where the search reads rows, a far row is not taken as the origin (moments alone take it).
  zad::ReferenceRowShift shift = zad::shift_by_reference_row(
      X, zad::heads_centre_x(config, heads_mask), zad::reads_moments_only(config, heads_mask) ? nullptr : &Y);
  if (const qmx_status_t s = search(zad::searched_view(shift, X)); s != QMX_STATUS_OK) return s;
  for (const ChainSpec& chain : chains) {
    if (chain.id == result.selected_chain_id) return zad::restore_reference_row(ctx, chain, shift, result);
  }
  return QMX_STATUS_OK;
}

// A PLS count the rows do not hold is refused naming the component where they ran out
// (zero-based, as the fits name it). The counts served are 1 .. m, each fit the leading
// components of a larger one, so m is found by bisection between none and the count refused
// (a refusal's cost only).
void name_spent_component(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                          double count, const std::vector<double>* source) {
  const std::string cause = ctx->error;
  int served = 0, refused = static_cast<int>(count);
  SweepResult probe;
  while (refused - served > 1) {
    const int mid = served + (refused - served) / 2;
    if (run_moment_final_fit(ctx, config, X, Y, 1, mid, probe, source) == QMX_STATUS_OK) {
      served = mid;
    } else {
      refused = mid;
    }
  }
  set_errorf(ctx, "ZAD fixed fit PLS stops at component %d: %s", served, cause.c_str());
}

}  // namespace

qmx_status_t run_zad_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                           int32_t profile, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                           const double* lambdas, int64_t n_lambdas, const int32_t* components, int64_t n_components,
                           int32_t heads_mask, ZadSweepResult& result) {
  result = ZadSweepResult{};
  if (static_cast<uint32_t>(profile) > 1u) {
    set_error(ctx, "ZAD sweep profile must be 0=compact or 1=wide");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = zad::validate_xy(ctx, X, Y); s != QMX_STATUS_OK) return s;
  const std::vector<ChainSpec> chains = zad::build_bank(profile);
  return search_about_reference_row(ctx, config, X, Y, heads_mask, chains, result, [&](const qmx_matrix_view_t& Xs) {
    return zad::run_zad_sweep_over_chains(ctx, config, Xs, Y, profile, cv, fold_ids, n_fold_ids, lambdas, n_lambdas,
                                          components, n_components, heads_mask, chains, result);
  });
}

qmx_status_t run_zad_chain_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                 const qmx_matrix_view_t& Y, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                                 const int32_t* chain_offsets, int64_t chain_offsets_len, const int32_t* op_kinds,
                                 int64_t n_ops, const int32_t* param_offsets, int64_t param_offsets_len,
                                 const double* params, int64_t n_params, const double* lambdas, int64_t n_lambdas,
                                 const int32_t* components, int64_t n_components, int32_t heads_mask,
                                 ZadSweepResult& result) {
  result = ZadSweepResult{};
  if (const qmx_status_t s = zad::validate_xy(ctx, X, Y); s != QMX_STATUS_OK) return s;
  std::vector<ChainSpec> chains;
  if (const qmx_status_t s =
          zad::build_chains_from_descriptor(ctx, chain_offsets, chain_offsets_len, op_kinds, n_ops, param_offsets,
                                            param_offsets_len, params, n_params, chains);
      s != QMX_STATUS_OK) {
    return s;
  }
  return search_about_reference_row(ctx, config, X, Y, heads_mask, chains, result, [&](const qmx_matrix_view_t& Xs) {
    return zad::run_zad_sweep_over_chains(ctx, config, Xs, Y, -1, cv, fold_ids, n_fold_ids, lambdas, n_lambdas,
                                          components, n_components, heads_mask, chains, result);
  });
}

qmx_status_t run_zad_chain_fixed_fit(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                     const qmx_matrix_view_t& Y, const int32_t* chain_offsets,
                                     int64_t chain_offsets_len, const int32_t* op_kinds, int64_t n_ops,
                                     const int32_t* param_offsets, int64_t param_offsets_len, const double* params,
                                     int64_t n_params, int32_t head_id, double param, ZadSweepResult& result) {
  result = ZadSweepResult{};
  if (const qmx_status_t s = zad::validate_xy(ctx, X, Y); s != QMX_STATUS_OK) return s;
  if (static_cast<uint32_t>(head_id) > 1u) {
    set_error(ctx, "ZAD fixed fit head_id must be 0=Ridge or 1=PLS");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<ChainSpec> chains;
  if (const qmx_status_t s =
          zad::build_chains_from_descriptor(ctx, chain_offsets, chain_offsets_len, op_kinds, n_ops, param_offsets,
                                            param_offsets_len, params, n_params, chains);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (chains.size() != 1) {
    set_error(ctx, "ZAD fixed fit requires exactly one chain");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const ChainSpec& chain = chains.front();
  // About X's reference row where the head centres X (see search_about_reference_row).
  zad::ReferenceRowShift shift =
      zad::shift_by_reference_row(X, zad::heads_centre_x(config, head_id == 0 ? kSweepRidgeHead : kSweepPlsHead));
  std::vector<double> Xt;
  zad::ShiftedRows origin;
  if (const qmx_status_t s = zad::transform_chain(ctx, chain, zad::searched_view(shift, X), Xt, zad::kSweepChainRule,
                                                  zad::shifted_rows(shift, X, origin));
      s != QMX_STATUS_OK) {
    return s;
  }
  // A fixed count is served only where the chain's output holds it: past that it would fit
  // the chain's rounding, which is relative to the rows the chain read.
  const std::vector<double> read =
      head_id == 1 && zad::chain_rounds(chain) ? zad::read_column_norms(X, shift) : std::vector<double>{};
  const qmx_matrix_view_t Xtv = zad::transformed_view(Xt, X);
  const std::vector<double>* source = read.empty() ? nullptr : &read;
  SweepResult fit;
  if (const qmx_status_t s = run_moment_final_fit(ctx, config, Xtv, Y, head_id, param, fit, source);
      s != QMX_STATUS_OK) {
    if (s == QMX_STATUS_NUMERICAL_FAILURE && head_id == 1) name_spent_component(ctx, config, Xtv, Y, param, source);
    return s;
  }
  result.n_samples = X.rows;
  result.n_features = X.cols;
  result.n_targets = Y.cols;
  result.profile = -1;
  result.cv = 0;
  result.n_chains = 1;
  result.n_candidates = 1;
  result.selected_candidate_id = 0;
  result.selected_chain_id = chain.id;
  result.selected_sweep_candidate_id = 0;
  result.selected_head_id = head_id;
  result.selected_param = param;
  result.selected_cv_rmse = fit.selected_cv_rmse;
  result.zad_pls_score_mode = config.zad_pls_score_mode;
  result.score_only = 0;
  // The fixed fit reports the PLS counters only, also for a Ridge head.
  zad::account_pls_fit_counters(result, fit);
  zad::append_candidate(result, 0, chain.id, head_id, param, fit.selected_cv_rmse, zad::OperatorMomentRoute::kNone);
  if (const qmx_status_t s = zad::take_final_fit(ctx, chain, X.cols, Y.cols, fit, result); s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = zad::restore_reference_row(ctx, chain, shift, result); s != QMX_STATUS_OK) return s;
  zad::export_chain_descriptor(chains, result);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
