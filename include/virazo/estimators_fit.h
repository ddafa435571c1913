/* virazo: model fits that return their results as named entries of a method-result container.
 *
 * Every function below except qmx_estimators_pls_fit takes a context and ends in an
 * out-pointer to a container that the caller frees with qmx_method_result_destroy. Checks run
 * in this order: a null `out` gives 2 and leaves the context alone; *out is set to null; a
 * null context gives 2 without a message; any other null pointer that the function needs
 * (configuration, views, arrays, even with a count of 0) gives 2 with "null pointer in "
 * followed by the function's name; then the function's own size (3) and value (1) tests.
 * Views, shapes, component counts and parameter ranges are tested by the fit itself, whose
 * status and message are passed on unchanged. Out of memory gives 9 with "out of memory in
 * <name>", any other internal failure 255 with "internal error in <name>". After any failure
 * *out is null. The configuration and every input stay unchanged; a success leaves the
 * context's error text as the fit left it.
 *
 * Entries (n rows of X, p columns of X, q columns of Y, a components; matrices row-major):
 * a container marked with the scalar "affine_predictor" = 1 describes the predictor
 * y = y_mean + (x - x_mean) * coefficients and holds "coefficients" (p x q), "x_mean"
 * (1 x p), "y_mean" (1 x q), "predictions" (n x q, the training rows) and "rmse" (the
 * in-sample root-mean-square error); qmx_model_from_method_result turns it into a model.
 * Each function lists what it adds. Integer results and seeds are stored as doubles. */
#ifndef VIRAZO_ESTIMATORS_FIT_H
#define VIRAZO_ESTIMATORS_FIT_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PLS regression (SIMPLS, X and Y centred and scaled) of row-major X (n_samples x n_features)
 * against Y (n_samples x n_targets) with n_components components, without context or
 * configuration. Writes coefficients_out (n_features x n_targets, row-major), x_mean_out
 * (n_features), y_mean_out (n_targets) and, when predictions_out is not null, the fitted
 * values (n_samples x n_targets). 2 for a null required pointer, 1 when n_samples < 2 or a
 * count is < 1, else the fit's status; no message is left anywhere. */
QMX_API qmx_status_t qmx_estimators_pls_fit(const double* X, const double* Y, int32_t n_samples, int32_t n_features,
                                            int32_t n_targets, int32_t n_components, double* coefficients_out,
                                            double* x_mean_out, double* y_mean_out, double* predictions_out);

/* ---- Linear PLS-family regressions and ridge regression. */

/* Sparse SIMPLS with sparsity_lambda (the configuration's algorithm, solver, deflation and
 * sparsity are replaced in a private copy). Affine; adds "weights_w" (p x a) when the model
 * keeps weights. */
QMX_API qmx_status_t qmx_estimators_sparse_simpls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      double sparsity_lambda, qmx_method_result_s** out);
/* Principal component regression (PCR by SVD in a private copy of the configuration). Not
 * marked affine: "coefficients", "x_mean", "x_scale", "y_mean", "y_scale", "weights_w",
 * "loadings_p", "rotations_r" (p x a, each when present), "predictions", "rmse" and
 * "n_components". */
QMX_API qmx_status_t qmx_estimators_pcr_fit(qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X,
                                            const qmx_matrix_view_t* Y, qmx_method_result_s** out);
/* CPPLS with power gamma in [0, 1]. Affine; adds "gamma". */
QMX_API qmx_status_t qmx_estimators_cppls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, double gamma,
                                              qmx_method_result_s** out);
/* PLS with one positive weight per row of X (3 "sample_weights_size must equal X.rows").
 * Affine. */
QMX_API qmx_status_t qmx_estimators_weighted_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                     const double* sample_weights, size_t sample_weights_size,
                                                     qmx_method_result_s** out);
/* Robust PLS with the Huber constant huber_k and at most max_iter reweightings. Affine;
 * adds "huber_k". */
QMX_API qmx_status_t qmx_estimators_robust_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                   const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                   double huber_k, int32_t max_iter, qmx_method_result_s** out);
/* Ridge-penalised PLS. Affine; adds "ridge_lambda". */
QMX_API qmx_status_t qmx_estimators_ridge_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                  const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                  double ridge_lambda, qmx_method_result_s** out);
/* Continuum regression with tau in [0, 1]. Affine; adds "tau". */
QMX_API qmx_status_t qmx_estimators_continuum_regression_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                             const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                             double tau, qmx_method_result_s** out);
/* Ridge regression. The penalty is the configuration's ridge_lambda when n_lambdas is 0 (the
 * pointer is then ignored), lambdas[0] when n_lambdas is 1; anything else gives 1. The
 * configuration's ridge_fit_intercept switch chooses centring. Affine; adds "intercept"
 * (1 x q), "x_scale" (1 x p) and "lambda". */
QMX_API qmx_status_t qmx_estimators_ridge_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                              const double* lambdas, size_t n_lambdas, qmx_method_result_s** out);
/* MIR-PLS: an inverse PLS model of X from Y turned into forward coefficients. Affine. */
QMX_API qmx_status_t qmx_estimators_mir_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                qmx_method_result_s** out);
/* PLS with non-finite cells of X and Y treated as missing. "coefficients", "x_mean",
 * "y_mean", "predictions" (missing cells of X add nothing) and "rmse"; not marked affine. */
QMX_API qmx_status_t qmx_estimators_missing_aware_nipals_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                             const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                             qmx_method_result_s** out);

/* ---- Multiway, multiblock, group-sparse and ensemble fits. */

/* N-PLS of samples that are mode_j x mode_k arrays, each row of X one array unfolded row by
 * row. Affine; adds "w_j" (mode_j x a), "w_k" (mode_k x a) and "scores_t" (n x a). */
QMX_API qmx_status_t qmx_estimators_n_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                              const qmx_matrix_view_t* X, int32_t mode_j, int32_t mode_k,
                                              const qmx_matrix_view_t* Y, qmx_method_result_s** out);
/* O2PLS with n_predictive joint and n_x_orthogonal / n_y_orthogonal orthogonal components.
 * Affine; adds "w_predictive" (p x k_p), "c_predictive" (q x k_p), "w_x_orthogonal"
 * (p x k_x), "c_y_orthogonal" (q x k_y) and "b_predictive" (1 x k_p) where the fit's route
 * computes them. */
QMX_API qmx_status_t qmx_estimators_o2pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                              int32_t n_predictive, int32_t n_x_orthogonal, int32_t n_y_orthogonal,
                                              qmx_method_result_s** out);
/* SO-PLS over n_blocks X blocks with one component count per block (1 "n_blocks must be
 * >= 1", 3 "n_components_per_block_size must equal n_blocks"). Affine over the blocks laid
 * side by side; adds "block_coefficients_<k>" (the rows of block k) and "n_blocks". */
QMX_API qmx_status_t qmx_estimators_so_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                               const qmx_matrix_view_t* blocks, int32_t n_blocks,
                                               const qmx_matrix_view_t* Y, const int32_t* n_components_per_block,
                                               size_t n_components_per_block_size, qmx_method_result_s** out);
/* OnPLS of n_blocks X blocks with n_joint joint components and a unique count per block
 * (3 "n_unique_per_block_size must equal n_blocks"). Per block i: "joint_loadings_<i>"
 * (p_i x n_joint), "unique_loadings_<i>" (p_i x u_i), "joint_scores_<i>" (n x n_joint),
 * "block_reconstruction_<i>" (n x p_i); then "n_blocks" and "n_joint". Not a predictor. */
QMX_API qmx_status_t qmx_estimators_on_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                               const qmx_matrix_view_t* blocks, int32_t n_blocks, int32_t n_joint,
                                               const int32_t* n_unique_per_block, size_t n_unique_per_block_size,
                                               qmx_method_result_s** out);
/* Group-sparse PLS with one group id per column of X (3 "group_assignment_size must equal
 * X.cols"). Affine; adds "n_groups" and "group_lambda". */
QMX_API qmx_status_t qmx_estimators_group_sparse_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                         const int32_t* group_assignment, size_t group_assignment_size,
                                                         double group_lambda, qmx_method_result_s** out);
/* Fused sparse PLS. Affine; adds "n_groups", "l1_lambda" and "fusion_lambda". */
QMX_API qmx_status_t qmx_estimators_fused_sparse_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                         double l1_lambda, double fusion_lambda,
                                                         qmx_method_result_s** out);
/* Ensembles of PLS models folded into one affine predictor. Each adds "n_estimators" and
 * "n_components"; bagging adds "seed", boosting "learning_rate", random subspace
 * "features_per_subspace" and "seed". */
QMX_API qmx_status_t qmx_ensemble_bagging_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                  const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                  int32_t n_estimators, uint64_t seed, qmx_method_result_s** out);
QMX_API qmx_status_t qmx_ensemble_boosting_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                   const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                   int32_t n_estimators, double learning_rate,
                                                   qmx_method_result_s** out);
QMX_API qmx_status_t qmx_ensemble_random_subspace_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                          const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                          int32_t n_estimators, int32_t features_per_subspace,
                                                          uint64_t seed, qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
