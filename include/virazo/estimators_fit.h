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
 * keeps weights. sparsity_lambda is a share in [0, 1) of the largest magnitude, free of
 * units; with the configuration's sparse_simpls_legacy it is an absolute threshold on each
 * weight direction, in the data's units: those of X^T Y (X times Y summed over the rows)
 * for one target, none for several. For derivative spectra with values near 1e-5 a legacy
 * threshold must be about 1e-5 times the one that suits spectra near 1. */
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
 * Affine. X and Y are always centred by their weighted column means and never scaled: the
 * configuration's center_x, scale_x, center_y and scale_y are not read. */
QMX_API qmx_status_t qmx_estimators_weighted_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                     const double* sample_weights, size_t sample_weights_size,
                                                     qmx_method_result_s** out);
/* Robust PLS with the Huber constant huber_k and at most max_iter reweightings. Affine;
 * adds "huber_k". A component count above min(n, p) gives 1 "n_components upper bound is
 * %lld; got %d". X and Y are always centred (by column medians, or with the configuration's
 * robust_pls_legacy by weighted column means) and never scaled: the configuration's
 * center_x, scale_x, center_y and scale_y are not read. */
QMX_API qmx_status_t qmx_estimators_robust_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                   const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                   double huber_k, int32_t max_iter, qmx_method_result_s** out);
/* Ridge-penalised PLS. Affine; adds "ridge_lambda". X and Y are always centred by their
 * column means and never scaled: the configuration's center_x, scale_x, center_y and
 * scale_y are not read. ridge_lambda is in the squared units of X (its square root is
 * stacked below the centred X): for derivative spectra with values near 1e-5 a penalty of
 * 0.1 outweighs the data about 1e9 times and shrinks every coefficient towards 0; a penalty
 * that acts as it does on spectra near 1 is about 1e-10 times as large. */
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
 * (1 x q), "x_scale" (1 x p) and "lambda". The penalty is in the squared units of the
 * working X: free of units with scale_x (every column divided by its root mean square),
 * otherwise in X's squared units, so that for derivative spectra with values near 1e-5 a
 * penalty about 1e-10 times the one suited to spectra near 1 acts the same. */
QMX_API qmx_status_t qmx_estimators_ridge_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                              const double* lambdas, size_t n_lambdas, qmx_method_result_s** out);
/* MIR-PLS: an inverse PLS model X ~ Y C turned into forward coefficients
 * C^T (C C^T + r I)^-1. Affine. The ridge r is 1e-6 in the data's units: times (u_x / u_y)^2,
 * u_x and u_y the powers of two nearest the largest magnitudes of the centred X and Y, so
 * that X or Y in other units gives the same predictions in those units. */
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
 * "block_reconstruction_<i>" (n x p_i); then "n_blocks" and "n_joint". Not a predictor.
 * An n_joint x (n_blocks - 1) above 1024 (a work limit) gives 1 before anything is
 * allocated. */
QMX_API qmx_status_t qmx_estimators_on_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                               const qmx_matrix_view_t* blocks, int32_t n_blocks, int32_t n_joint,
                                               const int32_t* n_unique_per_block, size_t n_unique_per_block_size,
                                               qmx_method_result_s** out);
/* Group-sparse PLS with one group id per column of X (3 "group_assignment_size must equal
 * X.cols"). Affine; adds "n_groups" and "group_lambda". group_lambda is compared with the
 * norm of each group's coefficients, in the units of Y over X: for derivative spectra with
 * values near 1e-5 the coefficients are about 1e5 times those for spectra near 1, and so
 * must group_lambda be to shrink them as much. */
QMX_API qmx_status_t qmx_estimators_group_sparse_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                         const int32_t* group_assignment, size_t group_assignment_size,
                                                         double group_lambda, qmx_method_result_s** out);
/* Fused sparse PLS. Affine; adds "n_groups", "l1_lambda" and "fusion_lambda". l1_lambda is
 * in the units of the coefficients (Y over X), as group_lambda above: about 1e5 times larger
 * for derivative spectra near 1e-5 than for spectra near 1; fusion_lambda is a weight free
 * of units. */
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

/* ---- Nonlinear, generalized, discriminant and transfer fits. */

/* Gaussian-process regression (squared-exponential kernel of length_scale, noise variance
 * noise_level) on the SIMPLS scores of X, one target; the seed is echoed. The scores have
 * unit length over the training rows and the kernel an amplitude of 1, so length_scale and
 * noise_level are free of the data's units. "rotation_r"
 * (p x a), "x_mean" (1 x p), "alpha" (n x 1), "L_lower" (n x n, the lower Cholesky factor
 * of kernel plus noise), "training_scores" (n x a), "predictions" and
 * "predictive_variance" (n x 1), "length_scale", "noise_level", "n_components", "y_mean",
 * "rmse" and "seed". */
QMX_API qmx_status_t qmx_estimators_gpr_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                double length_scale, double noise_level, uint64_t seed,
                                                qmx_method_result_s** out);
/* Generalized linear model on PLS components: Poisson with log link when poisson is not 0,
 * else Gaussian with identity link; 100 iterations at most, tolerance 1e-10, the
 * configuration's n_components. "coefficients" (p x q) and "intercept" (1 x q) of the
 * linear predictor on raw X, "predictions" (n x q, on the response scale), "rmse",
 * "poisson" (1 or 0) and "n_components". Not marked affine. The tolerance (the estimator's
 * "tol") bounds the change of the iteratively reweighted coefficients, which are in the
 * units of 1 / X (the design's constant column is taken in X's unit): for derivative
 * spectra with values near 1e-5 the same tolerance is about 1e5 times stricter than for
 * spectra near 1, and one about 1e5 times larger stops the iterations alike. */
QMX_API qmx_status_t qmx_estimators_pls_glm_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                int32_t poisson, qmx_method_result_s** out);
/* Quadratic discriminant on PLS scores of X with one class id (0, 1, ...) per row (3
 * "y_labels_size must equal X.rows"). With c classes: "class_means" (c x a),
 * "class_covariances" (c x a*a, row k class k's covariance), "log_class_priors" (1 x c),
 * "rotations_r" (p x a), "x_mean" (1 x p), "predictions" (n x c decision scores) and
 * "n_components". A class whose covariance is not positive definite fails the scoring,
 * and no container is returned. */
QMX_API qmx_status_t qmx_estimators_pls_qda_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                const qmx_matrix_view_t* X, const int32_t* y_labels,
                                                size_t y_labels_size, qmx_method_result_s** out);
/* Cox proportional-hazards model on PLS components of X with one survival time and one
 * event indicator (non-zero: observed) per row (3 "survival/event sizes must equal X.rows");
 * 50 iterations at most, tolerance 1e-10, the configuration's n_components.
 * "coefficients" (p x 1, for centred X), "baseline_hazard" and "event_times" (1 x L, the
 * Breslow increments at the L distinct event times), "x_mean" (1 x p), "predictions"
 * (n x 1, the log relative risk) and "n_components". */
QMX_API qmx_status_t qmx_estimators_pls_cox_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                const qmx_matrix_view_t* X, const double* survival_times,
                                                size_t survival_times_size, const int32_t* event_indicators,
                                                size_t event_indicators_size, qmx_method_result_s** out);
/* Sparse PLS discriminant analysis with one class id per row (3 "y_labels_size must equal
 * X.rows"); c is the largest id plus 1. "coefficients" (p x c), "x_mean" (1 x p), "y_mean"
 * and "class_priors" (1 x c), "predictions" (n x c, 1 at each row's class: the largest
 * indicator score, the lowest class on ties) and "rmse" (sqrt of the share of cells in
 * which that matrix differs from the true labels' one-hot matrix). */
QMX_API qmx_status_t qmx_estimators_sparse_pls_da_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const int32_t* y_labels,
                                                      size_t y_labels_size, qmx_method_result_s** out);
/* Domain-invariant PLS (SIMPLS, regression deflation, di_lambda in a private copy of the
 * configuration) of Y on the source rows X, kept from the X_target domain shift. Affine;
 * adds "weights_w" (p x a) when the model keeps weights; the in-sample error is
 * "rmse_source" (there is no "rmse"). In the regularised fit di_lambda is a penalty in the
 * units of Y^2 over X^2 (it weighs the difference of the source and target covariances of X
 * against Y^T Y): for derivative spectra with values near 1e-5 and responses near 1 it must
 * be about 1e10 times larger to act as it does on spectra near 1. In the legacy fit it sets
 * the share di_lambda / (1 + di_lambda) and is free of units. */
QMX_API qmx_status_t qmx_domain_adaptation_di_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      const qmx_matrix_view_t* X_target, double di_lambda,
                                                      qmx_method_result_s** out);
/* Direct standardization of source spectra (n x p_s) to target spectra (n x p_t) of the
 * same samples: "transformation" (p_s x p_t, one row per source column), "bias" (1 x p_t),
 * "predictions" (n x p_t, the source rows transferred) and "rmse" against X_target. The
 * normal equations of the centred data are stabilised by a ridge of 1e-6 times the square
 * of the largest centred source magnitude, so source spectra are stabilised alike in any
 * units. */
QMX_API qmx_status_t qmx_domain_adaptation_ds_fit(qmx_context_s* ctx, const qmx_matrix_view_t* X_source,
                                                  const qmx_matrix_view_t* X_target, qmx_method_result_s** out);
/* Piecewise direct standardization: target column j regressed on the source columns
 * j - window_half_width .. j + window_half_width. "transformation" (p_t x p_s, one row per
 * target column), "predictions" (n x p_t), "rmse" and "window_half_width". A source
 * without columns gives 3 without a message. Each window's uncentred normal equations are
 * stabilised by a ridge of 1e-6 times the square of the largest raw source magnitude, as
 * for direct standardization. */
QMX_API qmx_status_t qmx_domain_adaptation_pds_fit(qmx_context_s* ctx, const qmx_matrix_view_t* X_source,
                                                   const qmx_matrix_view_t* X_target, int32_t window_half_width,
                                                   qmx_method_result_s** out);

/* ---- Kernel, multiblock, local and recursive fits and PLS classifiers. */

/* Kernel PLS with kernel_type 0 linear, 1 RBF exp(-gamma |a - b|^2), 2 polynomial
 * (gamma a.b + coef0)^degree or 3 sigmoid tanh(gamma a.b + coef0) (1 "kernel_type must be
 * in {0,1,2,3}"). "alpha" (n x q dual coefficients), "y_mean" (1 x q), "predictions",
 * "rmse" and the echoes "kernel_type", "gamma", "coef0", "degree". gamma and coef0 are in
 * the data's units: gamma multiplies a squared distance or a dot product of two rows (the
 * squared units of X, summed over the columns) and coef0 is added to that product. A gamma
 * <= 0 takes 1 / p, a width suited to spectra near 1: for derivative spectra with values
 * near 1e-5 every RBF value is then within about 1e-10 of 1 and the polynomial and sigmoid
 * kernels stay near their value at 0, so each acts as a scaled linear kernel; a gamma
 * about 1e10 times as large acts as 1 / p does on spectra near 1. */
QMX_API qmx_status_t qmx_estimators_kernel_pls_fit(qmx_context_s* ctx, const qmx_config_s* config, int32_t kernel_type,
                                                   double gamma, double coef0, int32_t degree,
                                                   const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                   qmx_method_result_s** out);
/* Multiblock PLS over n_blocks consecutive column blocks of X whose widths block_sizes
 * lists (1 "n_blocks must be >= 1"). Affine with an intercept for raw rows (prediction =
 * intercept + x * coefficients; there is no "y_mean"): "predictions", "coefficients",
 * "intercept", "x_mean", "x_scale", "block_weights" (1 x n_blocks), "n_blocks",
 * "n_components" and "rmse". */
QMX_API qmx_status_t qmx_estimators_mb_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                               const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                               const int64_t* block_sizes, int64_t n_blocks,
                                               qmx_method_result_s** out);
/* Elastic component regression blending PLS (alpha 1) and principal components (alpha 0).
 * Affine; adds "x_scale", "y_scale", "weights_w", "loadings_p", "wstar" (p x a),
 * "y_loadings" (q x a), "r2x" and "r2y" (1 x a, explained variance per component),
 * "n_samples", "n_features", "n_targets", "n_components" and "alpha" as used. alpha weighs
 * (X^T Y)(X^T Y)^T, a term of degree 2 in Y, against X^T X, of degree 0 in Y, on the centred
 * data as given, so its balance depends on Y's units, as a penalty's does: with Y times c,
 * alpha acts as alpha c^2 / (alpha c^2 + 1 - alpha) does on Y as it was (alpha 0.5 on a
 * response in percent as about 0.9999 on the same response in fractions). X's units, and
 * Y's at alpha 0 and 1, leave the weight vectors as they are. */
QMX_API qmx_status_t qmx_estimators_ecr_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                            const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, double alpha,
                                            qmx_method_result_s** out);
/* ROSA over n_blocks X blocks, each component taken from the block that explains most of
 * the remaining response. Affine over the blocks laid side by side; adds
 * "block_coefficients_<k>", "selected_block_per_component" (int32, one per component) and
 * "n_components". A negative n_blocks gives 255 "internal error in
 * qmx_estimators_rosa_fit". */
QMX_API qmx_status_t qmx_estimators_rosa_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                             const qmx_matrix_view_t* blocks, int32_t n_blocks,
                                             const qmx_matrix_view_t* Y, int32_t n_components,
                                             qmx_method_result_s** out);
/* Linear discriminant on PLS scores with class ids in [0, n_classes), one per row (3
 * "y_labels_size must equal X.rows"). "decision_scores" (n x K), "predictions" (int32
 * class ids), "n_classes", "n_components" and "n_samples". */
QMX_API qmx_status_t qmx_estimators_pls_lda_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                const qmx_matrix_view_t* X, const int32_t* y_labels, size_t n_labels,
                                                int32_t n_classes, qmx_method_result_s** out);
/* Multinomial logistic regression on PLS scores, class 0 the reference; labels as for
 * PLS-LDA. Adds to its entries "probabilities" (n x K), "intercepts" (1 x (K - 1)) and
 * "coefficients" ((K - 1) x a). */
QMX_API qmx_status_t qmx_estimators_pls_logistic_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                                     const qmx_matrix_view_t* X, const int32_t* y_labels,
                                                     size_t n_labels, int32_t n_classes, qmx_method_result_s** out);
/* Locally weighted PLS predicting every training row from a local model of its
 * n_neighbors neighbours. "predictions", "neighbor_indices" (n x n_neighbors, as doubles),
 * "neighbor_indices_i64" (the same row by row), "n_neighbors", "n_components" and "rmse". */
QMX_API qmx_status_t qmx_estimators_lw_pls_fit(qmx_context_s* ctx, const qmx_config_s* config,
                                               const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                               int32_t n_neighbors, qmx_method_result_s** out);
/* Moving-window PLS: every row from window_size on is predicted by a model of the
 * window_size rows before it. "predictions" (n x q, 0 for the first rows), "in_window"
 * (int32, 1 for every predicted row) and "rmse_predictable" (over the predicted rows, 0
 * when there are none). */
QMX_API qmx_status_t qmx_estimators_recursive_pls_run(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      int32_t window_size, qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
