/* virazo: diagnostics of a fitted PLS model and the choice of its component count, with the
 * results as named entries of a method-result container.
 *
 * Every function takes a context and ends in an out-pointer to a container that the caller
 * frees with qmx_method_result_destroy. Checks run in this order: a null `out` gives 2 and
 * leaves the context alone; *out is set to null; a null context gives 2 without a message; a
 * null model, view, configuration or array that the function needs gives 2 with "null
 * pointer in " followed by the function's name. The computations test everything else and
 * their status and message are passed on unchanged. Out of memory gives 9 with "out of
 * memory in <name>", any other internal failure 255 with "internal error in <name>". After
 * any failure *out is null; the model and every input stay unchanged.
 *
 * Every double matrix here is a row vector, 1 x length. */
#ifndef VIRAZO_MODEL_DIAGNOSTICS_H
#define VIRAZO_MODEL_DIAGNOSTICS_H

#include "virazo/common.h"
#include "virazo/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per row of X: Hotelling T2 (score variances, ddof 1, of X_reference's scores, or of the
 * model's stored training scores when X_reference is null), the Q residual and DModX (in
 * units of X_reference's pooled residual deviation, or 1 without a reference).
 * Entries: "t2", "q", "dmodx" (1 x rows of X); scalars "n_components" and "n_features" of the
 * model. */
QMX_API qmx_status_t qmx_metrics_pls_diagnostics_compute(qmx_context_s* ctx, const qmx_model_s* model,
                                                         const qmx_matrix_view_t* X,
                                                         const qmx_matrix_view_t* X_reference,
                                                         qmx_method_result_s** out);

/* Control limits for T2 and Q at the (1 - alpha) sample quantiles (linear interpolation) of
 * X_reference's values, 0 < alpha < 1, and the rows of X checked against them (T2 against the
 * model's stored training scores). A row alarms when its statistic is strictly above the
 * limit.
 * Entries: "t2", "q" (1 x rows of X), "t2_reference", "q_reference" (1 x rows of
 * X_reference); the int32 vectors "t2_alarms", "q_alarms", "any_alarms" (0 or 1 per row of
 * X); scalars "t2_threshold", "q_threshold" and "alpha". */
QMX_API qmx_status_t qmx_metrics_pls_monitoring_run(qmx_context_s* ctx, const qmx_model_s* model,
                                                    const qmx_matrix_view_t* X_reference, const qmx_matrix_view_t* X,
                                                    double alpha, qmx_method_result_s** out);

/* The one-standard-error rule over fold_rmse (max_components rows of n_folds values,
 * row-major, row k for k + 1 components): the best count has the first strictly smallest
 * mean; the one-SE count is the smallest count whose mean is at most the best mean plus the
 * standard error of the best count's fold values (sample deviation over sqrt(n_folds)).
 * max_components < 1 or n_folds < 2 gives 1 "one-SE rule needs max_components>=1 and
 * n_folds>=2"; a NaN or an infinity gives 1 "fold_rmse contains NaN or Inf at row R col C".
 * Entries: "mean_rmse_per_component" (1 x max_components); the int32 vectors
 * "best_n_components" and "one_se_n_components" (one value each); scalars
 * "one_se_standard_error" and "one_se_threshold". */
QMX_API qmx_status_t qmx_metrics_one_se_rule_compute(qmx_context_s* ctx, const double* fold_rmse,
                                                     int32_t max_components, int32_t n_folds,
                                                     qmx_method_result_s** out);

/* PRESS of SIMPLS models with 1 .. max_components components (exact leave-one-out, or with
 * the configuration's approximate_press_legacy inflated in-sample residuals) and the count
 * with the least.
 * Entries: "press_per_component", "rmse_per_component" (1 x K, entry k - 1 for k
 * components); the int32 vector "selected_n_components" (one value); the scalar
 * "selected_n_components_d" (the same count). */
QMX_API qmx_status_t qmx_metrics_approximate_press_compute(qmx_context_s* ctx, const qmx_config_s* config,
                                                           const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y,
                                                           int32_t max_components, qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
