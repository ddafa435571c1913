/* virazo: variable (wavelength) selection, with its results as named entries of a
 * method-result container.
 *
 * Every function takes a context and ends in an out-pointer to a container that the caller
 * frees with qmx_method_result_destroy. Checks run in this order: a null `out` gives 2 and
 * leaves the context alone; *out is set to null; a null context gives 2 without a message;
 * a null configuration, view, plan, model or threshold list (even with a count below 1)
 * gives 2 with "null pointer in " followed by the function's name. Only the ranking's
 * `method` and the list counts of ST and T2 are tested here (status 1); views, shapes,
 * counts, fractions and seeds are tested by the selection itself, whose status and message
 * are passed on unchanged. Out of memory gives 9 with "out of memory in <name>", any other
 * internal failure 255 with "internal error in <name>". After any failure *out is null. The
 * configuration, the plan and every input stay unchanged.
 *
 * Entries (p columns of X; matrices row-major): every container holds "selected_indices",
 * an int64 vector of the selected 0-based columns of X in the order the method reports
 * them. Per-feature scores are 1 x p matrices, per-iteration or per-step series 1 x L;
 * index lists, masks and interval tables ((first column, column count) pairs) are int64
 * vectors. A series of counts is stored twice: as a 1 x L double matrix under its name and
 * as an int64 vector under its name followed by "_i64". Integer results, parameters and
 * seeds are echoed as double scalars taken from the method's own result (a seed as the
 * nearest double of its unsigned value). Each function lists its entries; "scalars" are
 * echoes of the result fields of the same name. The configuration supplies the component
 * count and the settings of the method's internal PLS fits; the plan its cross-validation
 * folds. */
#ifndef VIRAZO_FEATURE_SELECTION_H
#define VIRAZO_FEATURE_SELECTION_H

#include "virazo/common.h"
#include "virazo/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Ranking the features of a fitted model. */

/* Scores every feature of `model` by method 0 VIP, 1 the largest absolute coefficient over
 * the targets or 2 the selectivity ratio (which reads X, the training matrix; VIP and the
 * ratio need a model fitted with store_scores), and selects the top_k best, ties to the
 * lower index. Another method gives 1 "method must be 0 (VIP), 1 (CoefMag), or 2 (SR)".
 * Entries: "scores" (1 x p), "selected_indices" (best first), scalars "n_features",
 * "top_k" and "method" (the argument). */
QMX_API qmx_status_t qmx_feature_selection_variable_select_rank(qmx_context_s* ctx, const qmx_model_s* model,
                                                                const qmx_matrix_view_t* X, int32_t method,
                                                                int32_t top_k, qmx_method_result_s** out);

/* ---- Iterative and sampling searches. */

/* CARS. "coefficient_scores" (n_iterations x p), "rmse_by_iteration" (1 x n_iterations),
 * count series "retained_counts", "selected_indices"; scalars "n_features", "n_targets",
 * "n_components", "n_iterations", "min_features", "best_iteration" (0-based), "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_cars_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                       const qmx_validation_plan_s* plan, int32_t n_iterations,
                                                       int32_t min_features, qmx_method_result_s** out);
/* Stability CARS on row samples. As CARS, plus "stability_scores" (1 x p) and the scalars
 * "sample_count", "sample_fraction" and "seed". */
QMX_API qmx_status_t qmx_feature_selection_scars_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                        const qmx_validation_plan_s* plan, int32_t n_iterations,
                                                        int32_t min_features, double sample_fraction, uint64_t seed,
                                                        qmx_method_result_s** out);
/* Random frog. "global_scores", "inclusion_frequencies" (1 x p), "rmse_by_iteration"
 * (1 x n_iterations), count series "subset_sizes", "selected_indices" (top_k by frequency),
 * "best_indices" (the best subset met); scalars "n_features", "n_targets", "n_components",
 * "n_iterations", "initial_size", "min_size", "max_size", "top_k", "seed", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_random_frog_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                              const qmx_validation_plan_s* plan, int32_t n_iterations,
                                                              int32_t initial_size, int32_t min_size, int32_t max_size,
                                                              int32_t top_k, uint64_t seed, qmx_method_result_s** out);
/* Genetic algorithm. "global_scores", "inclusion_frequencies" (1 x p),
 * "best_rmse_by_generation", "mean_rmse_by_generation" (1 x n_generations), count series
 * "best_subset_sizes", "selected_indices"; scalars "n_features", "n_targets",
 * "n_components", "n_generations", "population_size", "min_features", "max_features",
 * "mutation_rate", "seed", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_ga_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                     const qmx_validation_plan_s* plan, int32_t n_generations,
                                                     int32_t population_size, int32_t min_features,
                                                     int32_t max_features, double mutation_rate, uint64_t seed,
                                                     qmx_method_result_s** out);
/* Binary particle swarm (w inertia, c1 cognitive, c2 social, v_max velocity limit).
 * "inclusion_frequencies" (1 x p), "best_rmse_by_iteration", "mean_rmse_by_iteration"
 * (1 x n_iterations), "selected_indices"; scalars "n_features", "n_targets",
 * "n_components", "n_swarm", "n_iterations", "w", "c1", "c2", "v_max", "seed", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_pso_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      const qmx_validation_plan_s* plan, int32_t n_swarm,
                                                      int32_t n_iterations, double w, double c1, double c2,
                                                      double v_max, uint64_t seed, qmx_method_result_s** out);
/* VISSA. "final_probabilities", "inclusion_frequencies" (1 x p), "best_rmse_by_iteration",
 * "mean_rmse_by_iteration" (1 x n_iterations), "top_k_per_iteration" (n_iterations x p),
 * "selected_indices"; scalars "n_features", "n_targets", "n_components", "n_iterations",
 * "n_submodels", "ratio_kept", "threshold", "floor_probability", "seed", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_vissa_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                        const qmx_validation_plan_s* plan, int32_t n_iterations,
                                                        int32_t n_submodels, double ratio_kept, double threshold,
                                                        double floor_probability, uint64_t seed,
                                                        qmx_method_result_s** out);
/* IRIV. Count series "remaining_per_round" and "removed_per_round" (1 x their own length),
 * "selected_indices"; scalars "n_features", "n_targets", "n_components", "n_rounds",
 * "binary_matrix_rows", "seed". */
QMX_API qmx_status_t qmx_feature_selection_iriv_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                       const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                       const qmx_validation_plan_s* plan, int32_t max_rounds,
                                                       uint64_t seed, qmx_method_result_s** out);
/* Interval random frog. "probability" (1 x n_intervals), "rmse_by_iteration"
 * (1 x n_iterations), count series "subset_sizes", "top_k_intervals", "selected_indices";
 * scalars "n_features", "n_targets", "n_components", "n_iterations", "window_size",
 * "initial_intervals", "n_intervals", "top_k", "seed", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_irf_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      const qmx_validation_plan_s* plan, int32_t n_iterations,
                                                      int32_t window_size, int32_t initial_intervals, int32_t top_k,
                                                      uint64_t seed, qmx_method_result_s** out);
/* Iterative predictor weighting. "score_path", "weight_path" (n_iterations x p),
 * "rmse_by_iteration" (1 x n_iterations), "selected_by_iteration" (int64, top_k per
 * iteration) and the same as doubles in "selected_by_iteration_d" (n_iterations x top_k),
 * "ranking_indices", "selected_indices"; scalars "n_features", "n_targets",
 * "n_components", "n_iterations", "top_k", "best_iteration", "damping", "weight_floor",
 * "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_ipw_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      const qmx_validation_plan_s* plan, int32_t n_iterations,
                                                      int32_t top_k, double damping, double weight_floor,
                                                      qmx_method_result_s** out);

/* ---- Elimination, threshold and projection selections. */

/* Coefficient shaving. "coefficient_scores" (n_steps x p), "rmse_by_step" (1 x n_steps),
 * count series "retained_counts", "selected_indices"; scalars "n_features", "n_targets",
 * "n_components", "n_steps", "min_features", "best_step", "shave_fraction", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_shaving_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                          const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                          const qmx_validation_plan_s* plan, int32_t n_steps,
                                                          int32_t min_features, double shave_fraction,
                                                          qmx_method_result_s** out);
/* Backward variable elimination. "candidate_rmse" (n_steps x p), "rmse_by_step"
 * (1 x n_steps), count series "retained_counts", "removed_indices", "selected_indices";
 * scalars "n_features", "n_targets", "n_components", "n_steps", "min_features",
 * "best_step", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_bve_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      const qmx_validation_plan_s* plan, int32_t n_steps,
                                                      int32_t min_features, qmx_method_result_s** out);
/* Recursive elimination. "coefficient_scores" (n_steps x p), "rmse_by_step" (1 x n_steps),
 * count series "retained_counts" and "removed_counts", "removed_indices",
 * "selected_indices"; scalars "n_features", "n_targets", "n_components", "n_steps",
 * "min_features", "remove_count", "best_step", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_rep_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      const qmx_validation_plan_s* plan, int32_t n_steps,
                                                      int32_t min_features, int32_t remove_count,
                                                      qmx_method_result_s** out);
/* Significance-threshold PLS over the n_thresholds values at `thresholds` (1
 * "n_thresholds must be >= 1"). "coefficient_scores" (1 x p), "thresholds",
 * "rmse_by_threshold" (1 x n_thresholds), count series "selected_counts",
 * "selected_masks" (int64, n_thresholds x p, 0 or 1), "ranking_indices",
 * "selected_indices"; scalars "n_features", "n_targets", "n_components", "n_thresholds",
 * "min_selected", "best_threshold_index", "best_threshold", "best_rmse". */
QMX_API qmx_status_t qmx_feature_selection_st_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                     const qmx_validation_plan_s* plan, const double* thresholds,
                                                     int64_t n_thresholds, int32_t min_selected,
                                                     qmx_method_result_s** out);
/* Hotelling T2 PLS over the n_alphas significance levels at `alpha_thresholds` (1
 * "n_alphas must be >= 1"). "t2_scores" (1 x p), "ucl_by_alpha", "rmse_by_alpha"
 * (1 x n_alphas), count series "selected_counts", "selected_mask" (int64, n_alphas x p),
 * "selected_indices_best_error", "selected_indices_min_set", "selected_indices" (a copy of
 * the best-error subset); scalars "n_features", "n_targets", "n_components", "n_alphas",
 * "min_selected", "best_error_index", "min_set_index", "best_rmse", "min_set_rmse". */
QMX_API qmx_status_t qmx_feature_selection_t2_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                     const qmx_validation_plan_s* plan,
                                                     const double* alpha_thresholds, int64_t n_alphas,
                                                     int32_t min_selected, qmx_method_result_s** out);
/* Successive projections (no plan). "coefficient_scores" (1 x p), "selection_scores"
 * (1 x top_k), "selected_indices" (in selection order); scalars "n_features",
 * "n_targets", "n_components", "top_k". */
QMX_API qmx_status_t qmx_feature_selection_spa_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      int32_t top_k, qmx_method_result_s** out);
/* VIP-filtered successive projections (no plan). "vip_scores", "vip_mask" (1 x p, 1.0 for
 * the features passing vip_threshold), "selection_scores" (one per selected feature),
 * "selected_indices"; scalars "n_features", "n_targets", "n_components", "top_k",
 * "n_selected", "n_candidates", "vip_threshold". */
QMX_API qmx_status_t qmx_feature_selection_vip_spa_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                          const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                          double vip_threshold, int32_t top_k,
                                                          qmx_method_result_s** out);
/* Weighted variable contribution of one response (no configuration, no plan; normalize is
 * a flag, any non-zero value meaning true). "weights_w", "loadings_p" (p x n_components),
 * "y_loadings_q" (n_targets x n_components), "wvc_scores" (p x n_components: column c
 * scores with components 0 to c), "final_scores" (1 x p), "selected_indices" (top_k, best
 * first); scalars "n_features", "n_targets", "n_components", "top_k", "normalize". */
QMX_API qmx_status_t qmx_feature_selection_wvc_select(qmx_context_s* ctx, const qmx_matrix_view_t* X,
                                                      const qmx_matrix_view_t* Y, int32_t n_components, int32_t top_k,
                                                      int32_t normalize, qmx_method_result_s** out);
/* WVC keeping the features whose final score reaches max(threshold_factor x mean score,
 * score_threshold), topped up from the ranking to min_selected. "final_scores" (1 x p),
 * "ranked_indices", "selected_indices"; scalars "n_features", "n_targets",
 * "n_components", "min_selected", "normalize", "score_threshold", "threshold_factor",
 * "mean_score", "effective_threshold". */
QMX_API qmx_status_t qmx_feature_selection_wvc_threshold_select(qmx_context_s* ctx, const qmx_matrix_view_t* X,
                                                                const qmx_matrix_view_t* Y, int32_t n_components,
                                                                int32_t normalize, double score_threshold,
                                                                double threshold_factor, int32_t min_selected,
                                                                qmx_method_result_s** out);

/* ---- Stability, randomization and interval selections. */

/* Coefficient stability over the plan's folds (at least two). "mean_coefficients",
 * "std_coefficients" (p x n_targets), "stability_scores" (1 x p), "selected_indices"
 * (top_k); scalars "n_features", "n_targets", "n_repeats" (folds used), "top_k". */
QMX_API qmx_status_t qmx_feature_selection_stability_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                            const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                            const qmx_validation_plan_s* plan, int32_t top_k,
                                                            qmx_method_result_s** out);
/* Uninformative variable elimination. "real_stability_scores" (1 x p),
 * "noise_stability_scores" (1 x n_noise_features), "selected_indices"; scalars
 * "n_features", "n_targets", "n_repeats", "n_noise_features", "selected_count",
 * "noise_threshold", "noise_seed".
 * The noise columns have amplitude 1 in X's units (standard deviation 1; uniform on (0, 1)
 * on the R-exact path, rng_kind 2) and enter the fits beside X's columns as they are. Unless
 * the configuration scales X (scale_x, which the R-exact path does not take), the selection
 * therefore depends on X's units: for derivative spectra, whose values are near 1e-5, the
 * noise is some 1e5 times larger than the features it is meant to match, and another
 * selection results than for the same spectra near unit scale. Scale X to unit magnitude
 * first, or set scale_x, to compare the two on equal terms. */
QMX_API qmx_status_t qmx_feature_selection_uve_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                      const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                      const qmx_validation_plan_s* plan, int32_t noise_features,
                                                      uint64_t noise_seed, qmx_method_result_s** out);
/* Ensemble UVE by vote. "mean_real_stability_scores", "vote_frequencies" (1 x p),
 * "noise_thresholds" (1 x n_ensembles), "selected_indices"; scalars "n_features",
 * "n_targets", "n_repeats", "n_noise_features", "n_ensembles", "selected_count",
 * "noise_seed", "vote_threshold". Every member's noise columns have amplitude 1 in X's
 * units, as in UVE above: for derivative spectra (values near 1e-5) scale X to unit
 * magnitude first, or set the configuration's scale_x. */
QMX_API qmx_status_t qmx_feature_selection_emcuve_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                         const qmx_validation_plan_s* plan, int32_t noise_features,
                                                         uint64_t noise_seed, int32_t n_ensembles,
                                                         double vote_threshold, qmx_method_result_s** out);
/* Randomization test (no plan). "observed_scores", "p_values" (1 x p), count series
 * "exceedance_counts", "selected_indices" (p-value at most alpha); scalars "n_features",
 * "n_targets", "n_permutations", "selected_count", "randomization_seed", "alpha". */
QMX_API qmx_status_t qmx_feature_selection_randomization_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                                const qmx_matrix_view_t* X,
                                                                const qmx_matrix_view_t* Y, int32_t n_permutations,
                                                                uint64_t randomization_seed, double alpha,
                                                                qmx_method_result_s** out);
/* Interval PLS: windows of interval_width columns every `step` columns, each
 * cross-validated on its own columns. "selected_indices" (the best window's columns,
 * empty when there is none), "intervals" (int64 (start, length) pairs), "rmse" (1 x L),
 * "metrics_matrix" (L x 9: each window's cross-validated regression metrics, RMSE first);
 * scalars "n_intervals" (L), "interval_width", "step", "best_interval_index",
 * "best_start", "best_length", "best_rmse" (0 when there is no best window). */
QMX_API qmx_status_t qmx_feature_selection_interval_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                           const qmx_validation_plan_s* plan, int32_t interval_width,
                                                           int32_t step, qmx_method_result_s** out);
/* Backward interval PLS. "intervals", "removed_intervals" (int64), "rmse_path" (1 x L, one
 * per step), count series "active_counts" (1 x L), "selected_interval_indices",
 * "selected_feature_indices" and "selected_indices" (a copy of the feature indices);
 * scalars "n_intervals", "interval_width", "min_intervals", "best_step". */
QMX_API qmx_status_t qmx_feature_selection_bipls_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                        const qmx_validation_plan_s* plan, int32_t interval_width,
                                                        int32_t min_intervals, qmx_method_result_s** out);
/* Synergy interval PLS. "intervals", "candidate_interval_indices" (combination_size per
 * scored combination), "rmse_by_combination" (1 x L), "selected_interval_indices",
 * "selected_feature_indices" and "selected_indices" (a copy of the feature indices);
 * scalars "n_intervals", "interval_width", "combination_size", "n_combinations",
 * "best_combination_index". */
QMX_API qmx_status_t qmx_feature_selection_sipls_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                        const qmx_validation_plan_s* plan, int32_t interval_width,
                                                        int32_t combination_size, qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
