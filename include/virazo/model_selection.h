/* virazo: cross-validated model-selection sweeps and the ZAD operator-chain searches, with
 * their results as named entries of a method-result container.
 *
 * Every function takes a context and ends in an out-pointer to a container that the caller
 * frees with qmx_method_result_destroy. Checks run in this order: a null `out` gives 2 and
 * leaves the context alone (qmx_pls_cross_validate alone leaves a message); *out is set to
 * null; a null context gives 2 without a message; a null configuration, view, bank or gating
 * strategy gives 2 with "null pointer in " followed by the function's name. Nothing else is
 * tested here: the views, folds, grids, heads, profiles and chain descriptors are tested by
 * the search itself, whose status and message are passed on unchanged. Out of memory gives 9
 * with "out of memory in <name>". Any other internal failure gives 255: the sweeps, the
 * Ridge blender and the operator-PLS stack report the failure's own text where it has one,
 * else "internal error in <name>"; the robust search and the ZAD preprocessing always
 * "internal error in <name>". After any failure *out is null. The configuration and every
 * input stay unchanged; the configuration's zad_moment_policy, zad_pls_score_mode and
 * zad_score_only switches act inside the searches.
 *
 * Entries (n rows of X, p columns of X, q columns of Y; matrices row-major). Integer results
 * are stored as double scalars. Fold ids, route codes and chain descriptors are int32
 * vectors. A chain descriptor is four arrays: chain_offsets (n_chains + 1 values; chain c
 * holds op_kinds[chain_offsets[c] .. chain_offsets[c+1]), applied left to right), op_kinds
 * (the strict-linear operator kinds 0, 7, 8, 9, 10, 15, 16, 17, 18), param_offsets (n_ops + 1
 * values; operator j reads chain_params[param_offsets[j] .. param_offsets[j+1]), an empty range
 * meaning its defaults) and chain_params. Array counts are signed; a count of 0 with a null
 * array means "none". */
#ifndef VIRAZO_MODEL_SELECTION_H
#define VIRAZO_MODEL_SELECTION_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Cross-validated Ridge and PLS1 sweep scored from moment statistics. */

/* Scores every Ridge penalty (heads_mask bit 0; none listed: the configuration's
 * ridge_lambda) and PLS component count (bit 1; none listed: its n_components) by the RMSE
 * over all held-out values, picks the first strictly lowest and, unless zad_score_only is
 * set, refits it on all rows. Folds come from fold_ids when given (cv < 1 then means the
 * largest id + 1), else from cv as contiguous blocks.
 * A penalty is added to the cross-product of the (centred) design: with the configuration's
 * scale_x on, its columns are divided by their deviations first and the penalty carries no
 * unit of X; with scale_x off it is in X's unit squared, and at derivative-spectrum scale
 * (values near 1e-5, X'X near n 1e-10) a penalty of 1 shrinks every coefficient to nearly
 * zero. The same holds for the penalties of the ZAD sweeps and the Ridge blender below.
 * Entries: "candidate_scores" (n_candidates x 4: index, head id 0 Ridge / 1 PLS, parameter,
 * CV RMSE; this shape also when empty), "oof_predictions" and "predictions" (n x q),
 * "coefficients" (p x q), "intercept" and "y_mean" (1 x q), "x_mean" and "x_scale" (1 x p),
 * each 0 x 0 when the run made no final fit; the int32 vector "fold_ids" (n); the scalars
 * "selected_candidate_id", "selected_head_id", "selected_param", "selected_cv_rmse",
 * "n_candidates", "score_only", the 31 route counters "n_ridge_moment_candidates" to
 * "n_pls_materialized_final_fits", "cv", "n_samples", "n_features" and "n_targets". */
QMX_API qmx_status_t qmx_model_selection_sweep_run(qmx_context_s* ctx, const qmx_config_s* config,
                                                   const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, int32_t cv,
                                                   const int32_t* fold_ids, int64_t n_fold_ids,
                                                   const double* ridge_lambdas, int64_t n_ridge_lambdas,
                                                   const int32_t* pls_components, int64_t n_pls_components,
                                                   int32_t heads_mask, qmx_method_result_s** out);

/* The PLS head of qmx_model_selection_sweep_run alone over component_grid, with its entries
 * and messages. Here a null `out` gives 2 with "null out_result in qmx_pls_cross_validate"
 * when the context is present; then, with status 1: a negative count ("negative length/count
 * in qmx_pls_cross_validate"), fold_ids null while n_fold_ids is not 0 or the reverse
 * ("inconsistent fold_ids length in qmx_pls_cross_validate"), an empty grid ("empty
 * component_grid in qmx_pls_cross_validate"). */
QMX_API qmx_status_t qmx_pls_cross_validate(qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X,
                                            const qmx_matrix_view_t* Y, const int32_t* fold_ids, int64_t n_fold_ids,
                                            int32_t cv, const int32_t* component_grid, int64_t n_component_grid,
                                            qmx_method_result_s** out);

/* ---- ZAD sweeps: chains of strict-linear spectral operators crossed with Ridge and PLS1
 * heads, every (chain, head, parameter) candidate scored by cross-validation, the winner
 * refitted and folded back onto the input columns.
 * Entries of all three: "candidate_scores" (n_candidates x 5: index, chain id, head id,
 * parameter, CV RMSE), "chain_params" (1 x parameter count), both with these shapes also
 * when empty; "oof_predictions" and "predictions" (n x q), "coefficients" (p x q, on the
 * chain-transformed spectra), "input_coefficients" (p x q, on the raw spectra), "intercept"
 * and "y_mean" (1 x q), "x_mean" and "x_scale" (1 x p), each 0 x 0 when empty; the int32
 * vectors "fold_ids", "candidate_routes" (scoring route 0 to 3 per candidate),
 * "chain_offsets", "op_kinds" and "param_offsets" (the searched chains); the scalars
 * "selected_candidate_id", "selected_chain_id", "selected_sweep_candidate_id",
 * "selected_head_id", "selected_param", "selected_cv_rmse", "n_candidates", the 39 route,
 * cache and fit counters "n_operator_moment_candidates" to "n_pls_materialized_final_fits",
 * "zad_pls_score_mode", "score_only", "n_chains", "profile" (-1 for caller chains), "cv"
 * (0 for the fixed fit), "n_samples", "n_features" and "n_targets". */

/* The preset chain bank: profile 0 compact (12 chains), 1 wide (31). */
QMX_API qmx_status_t qmx_model_selection_zad_sweep_run(qmx_context_s* ctx, const qmx_config_s* config,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                       int32_t profile, int32_t cv, const int32_t* fold_ids,
                                                       int64_t n_fold_ids, const double* ridge_lambdas,
                                                       int64_t n_ridge_lambdas, const int32_t* pls_components,
                                                       int64_t n_pls_components, int32_t heads_mask,
                                                       qmx_method_result_s** out);
/* The chains of the caller's chain descriptor. */
QMX_API qmx_status_t qmx_model_selection_zad_chain_sweep_run(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, int32_t cv,
    const int32_t* fold_ids, int64_t n_fold_ids, const int32_t* chain_offsets, int64_t n_chain_offsets,
    const int32_t* op_kinds, int64_t n_ops, const int32_t* param_offsets, int64_t n_param_offsets,
    const double* chain_params, int64_t n_chain_params, const double* ridge_lambdas, int64_t n_ridge_lambdas,
    const int32_t* pls_components, int64_t n_pls_components, int32_t heads_mask, qmx_method_result_s** out);
/* Exactly one chain and one head (head_id 0 Ridge with penalty `param`, 1 PLS with `param`
 * components) fitted on all rows without cross-validation: one candidate, "cv" 0. */
QMX_API qmx_status_t qmx_model_selection_zad_chain_fixed_fit_run(
    qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
    const int32_t* chain_offsets, int64_t n_chain_offsets, const int32_t* op_kinds, int64_t n_ops,
    const int32_t* param_offsets, int64_t n_param_offsets, const double* chain_params, int64_t n_chain_params,
    int32_t head_id, double param, qmx_method_result_s** out);

/* ---- ZAD model-selection fits (one target where noted). */

/* Robust search over the preset chains of `profile` crossed with the Ridge penalties 1e-4,
 * 1e-2, 1 and 100 (heads_mask 1) and/or the PLS counts 2, 4, 8 (and 12 for profile 1)
 * (heads_mask 2), scored by the mean fold RMSE over cv contiguous folds; Y has one column.
 * The Ridge heads centre without scaling, so the fixed penalties are in the unit of the
 * chain-transformed spectra squared: at derivative-spectrum scale (values near 1e-5) even
 * 1e-4 outweighs X'X and shrinks the Ridge heads to nearly zero.
 * Entries: "predictions" (n x 1), "coefficients_transformed" (n_features_transformed x 1),
 * "input_coefficients" (p x 1), "intercept" (1 x 1), "candidate_scores" (n_candidates x 4:
 * chain, head, parameter, mean fold RMSE); scalars "selected_chain_id", "selected_head_id",
 * "selected_param", "selected_cv_rmse", "n_chains", "n_candidates", "profile", "cv",
 * "n_samples", "n_features", "n_features_transformed" and "n_targets" (1). */
QMX_API qmx_status_t qmx_model_selection_robust_hpo_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                        int32_t profile, int32_t cv, int32_t heads_mask,
                                                        qmx_method_result_s** out);

/* Ridge models over every preset chain and penalty (> 0), blended by non-negative weights
 * summing to one fitted to their out-of-fold predictions with a pull of `regularizer`
 * toward equal shares. The regularizer weighs the squared distance of the weights from
 * equal shares against the summed squared errors of the blend, so it is in y's unit
 * squared: for y near 1e-5 those errors sum to less than n 1e-10, a regularizer of 0.01
 * outweighs them more than 1e8 / n times and the weights stay near equal shares.
 * Entries: "candidate_scores" (n_candidates x 5: index, chain id, penalty, CV RMSE, weight),
 * "weights" (1 x n_candidates), "oof_predictions" and "predictions" (n x q, blended),
 * "input_coefficients" (p x q), "intercept" (1 x q), "oof_candidate_predictions" and
 * "candidate_predictions" ((n * q) x n_candidates); the int32 vector "fold_ids"; scalars
 * "selected_candidate_id" (the largest weight, the lowest index on ties),
 * "selected_chain_id", "selected_param", "selected_cv_rmse", "blend_oof_rmse",
 * "regularizer", "n_candidates", "n_chains", "profile", "cv", "n_samples", "n_features" and
 * "n_targets". */
QMX_API qmx_status_t qmx_ensemble_zad_ridge_blender_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                        int32_t profile, int32_t cv, const int32_t* fold_ids,
                                                        int64_t n_fold_ids, const double* lambdas, int64_t n_lambdas,
                                                        double regularizer, qmx_method_result_s** out);

/* Per-chain PLS scores of every preset chain stacked side by side under a Ridge
 * meta-model; a spec is one (component count, alpha) pair, chosen by mean out-of-fold RMSE +
 * std_penalty * its fold deviation + gap_penalty * max(its excess over the training RMSE, 0).
 * Y has one column. The chains are standardized before their scores are taken, so alpha
 * carries no unit of X or y.
 * Entries: "candidate_scores" (n_specs x 7: index, components, alpha, mean out-of-fold RMSE,
 * fold deviation, training RMSE, criterion), "fold_scores" (n_specs x cv),
 * "oof_predictions" and "predictions" (n x 1), "stack_features" (n x n_operator_features),
 * "coefficients" (n_operator_features x 1), "intercept" (1 x 1), "input_coefficients"
 * (p x 1), "input_intercept" (1 x 1); the int32 vectors "fold_ids" and
 * "operator_feature_offsets"; scalars "selected_spec_id", "selected_components",
 * "selected_alpha", "selected_oof_rmse", "selected_train_rmse", "selected_criterion",
 * "std_penalty", "gap_penalty", "n_operator_features", "n_specs", "n_operators", "profile",
 * "cv", "n_samples", "n_features" and "n_targets". */
QMX_API qmx_status_t qmx_ensemble_zad_operator_pls_stack_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                             const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                             int32_t profile, int32_t cv, const int32_t* fold_ids,
                                                             int64_t n_fold_ids, const int32_t* components,
                                                             int64_t n_components, const double* alphas,
                                                             int64_t n_alphas, double std_penalty, double gap_penalty,
                                                             qmx_method_result_s** out);

/* Every operator of `bank` applied to X and the outputs mixed by the gating strategy (0 hard:
 * the first operator alone; 1 soft: equal weights). Y may be null; when given it is only
 * checked against X's rows. K operators.
 * Entries: "transformed" (n x p), "operator_outputs" (K x (n * p), one operator per row),
 * "weights" (1 x K), the int64 vector "operator_kinds" (K); scalars "n_operators",
 * "n_samples", "n_features" and "mode". A Whittaker operator's (kind 16) rows are within
 * 1e-6 of their largest |value| of the exact smoothing; a value past the largest double is
 * held at +-DBL_MAX only where the row so held is shown within that of the exact smoothing,
 * and otherwise (its exact value no double, or not shown near enough to one) the call
 * answers 7, "ZAD Whittaker wrote a non-finite value at row R, column C from finite input". */
QMX_API qmx_status_t qmx_model_selection_zad_preprocessing_fit(qmx_context_s* ctx, const qmx_operator_bank_s* bank,
                                                               const qmx_gating_strategy_s* gating,
                                                               const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                               qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
