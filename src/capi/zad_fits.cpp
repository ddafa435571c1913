// The ZAD model-selection fits as method-result fits: the robust search over the preset
// chains, the Ridge blender, the operator-PLS stack and the operator-bank preprocessing.
// Every argument reaches the method untouched; each record is packed entry by entry with
// the shapes its method promises, also when a vector is empty.
#include <cstdint>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "virazo/model_selection.h"
#include "zad/zad_operator_pls_stack.hpp"
#include "zad/zad_preprocessing.hpp"
#include "zad/zad_ridge_blender.hpp"
#include "zad/zad_robust_hpo.hpp"

using qmx::capi::fit_record;
using qmx::capi::MethodResult;
using qmx::capi::open_frame;
using qmx::capi::put_int32;
using qmx::capi::put_matrix;
using qmx::capi::put_scalars;
using qmx::core::Policy;

namespace {

// Values per row of the robust search's candidate table.
constexpr int64_t kRobustHpoScoreColumns = 4;

// Every per-target dimension is written as a literal 1, in line with the single target noted
// below. As in the other packers here, the record's vectors are moved out and only its integer and
// double fields remain usable.
void pack_robust_hpo(MethodResult& r, qmx::core::ZadRobustHpoResult& s) {
  put_matrix(r, "predictions", std::move(s.predictions), s.n_samples, 1);
  // Coefficients in the space after the selected chain, whose width may differ from X's; the next
  // entry has one row per original column. If a chain turned 100 columns into 80, this would be 80
  // x 1 and input_coefficients 100 x 1.
  put_matrix(r, "coefficients_transformed", std::move(s.coefficients_transformed), s.n_features_transformed, 1);
  put_matrix(r, "input_coefficients", std::move(s.input_coefficients), s.n_features, 1);
  put_matrix(r, "intercept", std::move(s.intercept), 1, 1);
  put_matrix(r, "candidate_scores", std::move(s.candidate_scores), s.n_candidates, kRobustHpoScoreColumns);
  put_scalars(r, {{"selected_chain_id", s.selected_chain_id},
                  {"selected_head_id", s.selected_head_id},
                  {"selected_param", s.selected_param},
                  {"selected_cv_rmse", s.selected_cv_rmse},
                  {"n_chains", s.n_chains},
                  {"n_candidates", s.n_candidates},
                  {"profile", s.profile},
                  {"cv", s.cv},
                  {"n_samples", s.n_samples},
                  {"n_features", s.n_features},
                  {"n_features_transformed", s.n_features_transformed},
                  // The search takes one target.
                  {"n_targets", 1.0}});
}

void pack_ridge_blender(MethodResult& r, qmx::core::ZadRidgeBlenderResult& s) {
  // Local copies of the dimensions, used both for the shapes and for the scalars at the end, so
  // the two cannot disagree.
  const int64_t n = s.n_samples, p = s.n_features, q = s.n_targets, C = s.n_candidates;
  put_matrix(r, "candidate_scores", std::move(s.candidate_scores), C, qmx::core::kZadBlenderScoreColumns);
  // One weight per candidate, in a single row, matching the columns of the two candidate
  // prediction matrices below.
  put_matrix(r, "weights", std::move(s.weights), 1, C);
  put_matrix(r, "oof_predictions", std::move(s.oof_predictions), n, q);
  put_matrix(r, "predictions", std::move(s.predictions), n, q);
  put_matrix(r, "input_coefficients", std::move(s.input_coefficients), p, q);
  put_matrix(r, "intercept", std::move(s.intercept), 1, q);
  // Three dimensions are folded into two: a row for each sample and target pair, a column for each
  // candidate. With 50 samples, 2 targets and 6 candidates that is 100 x 6, or 600 values. The
  // product is computed in int64_t, so large inputs do not overflow a 32-bit int.
  put_matrix(r, "oof_candidate_predictions", std::move(s.oof_candidate_predictions), n * q, C);
  put_matrix(r, "candidate_predictions", std::move(s.candidate_predictions), n * q, C);
  put_int32(r, "fold_ids", std::move(s.fold_ids));
  put_scalars(r, {{"selected_candidate_id", s.selected_candidate_id},
                  {"selected_chain_id", s.selected_chain_id},
                  {"selected_param", s.selected_param},
                  {"selected_cv_rmse", s.selected_cv_rmse},
                  {"blend_oof_rmse", s.blend_oof_rmse},
                  {"regularizer", s.regularizer},
                  {"n_candidates", C},
                  {"n_chains", s.n_chains},
                  {"profile", s.profile},
                  {"cv", s.cv},
                  {"n_samples", n},
                  {"n_features", p},
                  {"n_targets", q}});
}

// The result describes the final model twice, once over the stacked operator features and once
// over the original columns of X, each with its own intercept. The one-column shapes assume a
// single target, although n_targets itself is read from the record.
void pack_operator_pls_stack(MethodResult& r, qmx::core::ZadOperatorPlsStackResult& s) {
  const int64_t n = s.n_samples, K = s.n_operator_features;
  put_matrix(r, "candidate_scores", std::move(s.candidate_scores), s.n_specs, qmx::core::kZadStackScoreColumns);
  // One row per spec and one column per fold: 12 specs under 5 folds give 12 x 5. The vector
  // therefore has to hold exactly n_specs * cv values.
  put_matrix(r, "fold_scores", std::move(s.fold_scores), s.n_specs, s.cv);
  put_matrix(r, "oof_predictions", std::move(s.oof_predictions), n, 1);
  put_matrix(r, "predictions", std::move(s.predictions), n, 1);
  put_matrix(r, "stack_features", std::move(s.stack_features), n, K);
  // These weights apply to the columns of stack_features, hence K rows, and belong with
  // "intercept". The input_coefficients below have one row per column of X and belong with
  // "input_intercept"; mixing the pairs gives wrong predictions.
  put_matrix(r, "coefficients", std::move(s.coefficients), K, 1);
  put_matrix(r, "intercept", std::move(s.intercept), 1, 1);
  put_matrix(r, "input_coefficients", std::move(s.input_coefficients), s.n_features, 1);
  put_matrix(r, "input_intercept", std::move(s.input_intercept), 1, 1);
  put_int32(r, "fold_ids", std::move(s.fold_ids));
  put_int32(r, "operator_feature_offsets", std::move(s.operator_feature_offsets));
  put_scalars(r, {{"selected_spec_id", s.selected_spec_id},
                  {"selected_components", s.selected_components},
                  {"selected_alpha", s.selected_alpha},
                  {"selected_oof_rmse", s.selected_oof_rmse},
                  {"selected_train_rmse", s.selected_train_rmse},
                  {"selected_criterion", s.selected_criterion},
                  {"std_penalty", s.std_penalty},
                  {"gap_penalty", s.gap_penalty},
                  {"n_operator_features", K},
                  {"n_specs", s.n_specs},
                  {"n_operators", s.n_operators},
                  {"profile", s.profile},
                  {"cv", s.cv},
                  {"n_samples", n},
                  {"n_features", s.n_features},
                  {"n_targets", s.n_targets}});
}

// Packs a transformation rather than a regression, so there are no coefficients, intercept or
// predictions, and no target count among the scalars.
void pack_zad_preprocessing(MethodResult& r, qmx::core::ZadPreprocessingResult& s) {
  const int64_t n = s.n_samples, p = s.n_features, K = s.n_operators;
  put_matrix(r, "transformed", std::move(s.transformed), n, p);
  // Each operator's whole n x p output is flattened into one row. With 3 operators, 10 samples and
  // 50 features the entry is 3 x 500, and row k goes with column k of "weights".
  put_matrix(r, "operator_outputs", std::move(s.operator_outputs), K, n * p);
  put_matrix(r, "weights", std::move(s.weights), 1, K);
  // The kinds are stored as 64-bit integers here, unlike the int32 vectors of the other fits, so a
  // reader has to ask for the matching type.
  qmx::capi::put_int64(r, "operator_kinds", std::move(s.operator_kinds));
  // The mode needs an explicit cast to become a number like the other scalars; its integer value
  // is what the caller sees.
  put_scalars(r, {{"n_operators", s.n_operators},
                  {"n_samples", n},
                  {"n_features", p},
                  {"mode", static_cast<int64_t>(s.mode)}});
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_model_selection_robust_hpo_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                   const qmx_matrix_view_t* X,
                                                                   const qmx_matrix_view_t* Y, int32_t profile,
                                                                   int32_t cv, int32_t heads_mask,
                                                                   qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_model_selection_robust_hpo_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  // Runs under Policy::kNamed, while the blender and the stack below use kNamedWithText, the
  // policy that keeps a standard exception's own text. Changing the policy changes the error
  // message callers see, not the fit.
  return fit_record<qmx::core::ZadRobustHpoResult>(
      ctx, kName, out, Policy::kNamed,
      [&](qmx::core::ZadRobustHpoResult& record) {
        return qmx::core::fit_zad_robust_hpo(*ctx, *config, *X, *Y, profile, cv, heads_mask, record);
      },
      pack_robust_hpo);
}

extern "C" QMX_API qmx_status_t qmx_ensemble_zad_ridge_blender_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                                   const qmx_matrix_view_t* X,
                                                                   const qmx_matrix_view_t* Y, int32_t profile,
                                                                   int32_t cv, const int32_t* fold_ids,
                                                                   int64_t n_fold_ids, const double* lambdas,
                                                                   int64_t n_lambdas, double regularizer,
                                                                   qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_ensemble_zad_ridge_blender_fit";
  // fold_ids and lambdas are not in the list, so null values for them are not judged at this
  // point; they reach the core fit together with their lengths, which is where they are
  // interpreted.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<qmx::core::ZadRidgeBlenderResult>(
      ctx, kName, out, Policy::kNamedWithText,
      [&](qmx::core::ZadRidgeBlenderResult& record) {
        return qmx::core::fit_zad_ridge_blender(*ctx, *config, *X, *Y, profile, cv, fold_ids, n_fold_ids, lambdas,
                                                n_lambdas, regularizer, record);
      },
      pack_ridge_blender);
}

extern "C" QMX_API qmx_status_t qmx_ensemble_zad_operator_pls_stack_fit(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
    int32_t profile, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids, const int32_t* components,
    int64_t n_components, const double* alphas, int64_t n_alphas, double std_penalty, double gap_penalty,
    qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_ensemble_zad_operator_pls_stack_fit";
  if (const qmx_status_t s = open_frame(ctx, kName, out, {config, X, Y}); s != QMX_STATUS_OK) return s;
  return fit_record<qmx::core::ZadOperatorPlsStackResult>(
      ctx, kName, out, Policy::kNamedWithText,
      [&](qmx::core::ZadOperatorPlsStackResult& record) {
        // Three pointer and length pairs are forwarded in the order folds, components, alphas. The
        // two penalties that follow are both doubles, so exchanging them would compile and quietly
        // alter which spec is selected.
        return qmx::core::fit_zad_operator_pls_stack(*ctx, *config, *X, *Y, profile, cv, fold_ids, n_fold_ids,
                                                     components, n_components, alphas, n_alphas, std_penalty,
                                                     gap_penalty, record);
      },
      pack_operator_pls_stack);
}

// The only fit here without a config: the operator bank and the gating strategy take its place,
// and both are required, as the opening check shows.
extern "C" QMX_API qmx_status_t qmx_model_selection_zad_preprocessing_fit(qmx_context_s* ctx,
                                                                          const qmx_operator_bank_s* bank,
                                                                          const qmx_gating_strategy_s* gating,
                                                                          const qmx_matrix_view_t* X,
                                                                          const qmx_matrix_view_t* Y,
                                                                          qmx_method_result_s** out) {
  constexpr const char* kName = "qmx_model_selection_zad_preprocessing_fit";
  // Y is optional: the preprocessing only checks it against X's rows.
  if (const qmx_status_t s = open_frame(ctx, kName, out, {bank, gating, X}); s != QMX_STATUS_OK) return s;
  return fit_record<qmx::core::ZadPreprocessingResult>(
      ctx, kName, out, Policy::kNamed,
      [&](qmx::core::ZadPreprocessingResult& record) {
        // Y is passed on as a pointer while the bank, the gating and X are dereferenced. Writing
        // *Y here would be undefined behaviour for a caller who leaves it out.
        return qmx::core::apply_zad_preprocessing(ctx, *bank, *gating, *X, Y, record);
      },
      pack_zad_preprocessing);
}
