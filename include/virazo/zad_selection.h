/* virazo: ZAD-PLS and POP-PLS selection of strict-linear operators from a bank, with their
 * result handles. */
#ifndef VIRAZO_ZAD_SELECTION_H
#define VIRAZO_ZAD_SELECTION_H

#include "virazo/common.h"
#include "virazo/operator_bank.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of a successful selection; freed by the matching _result_destroy call. */
typedef struct qmx_zad_global_result_s qmx_zad_global_result_s;
typedef struct qmx_zad_per_component_result_s qmx_zad_per_component_result_s;

/* ZAD-PLS: scores every operator of the bank at every PLS component count 1 to
 * max_components by the mean fold RMSE over the plan (X and Y f64 or f32, any strides;
 * the configuration must name SIMPLS regression and carry no pipeline; it is used with
 * scaling off), keeps the lowest score (the lower bank position, then the fewer
 * components, on ties) and refits it on all rows. max_components must be <= X's columns
 * and < X's rows. *out is null after any failure; the message is in the context. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_operator_bank_s* bank, const qmx_matrix_view_t* X,
                                                        const qmx_matrix_view_t* Y, const qmx_validation_plan_s* plan,
                                                        int32_t max_components, qmx_zad_global_result_s** out);

/* POP-PLS: chooses one operator per PLS component, greedily over the plan, then keeps the
 * best-scoring prefix of the chosen operators and refits it on all rows (centred, never
 * scaled). Same arguments and rules as the ZAD-PLS call; the configuration is only
 * checked to name SIMPLS regression. */
QMX_API qmx_status_t qmx_model_selection_pop_pls_select(qmx_context_s* ctx, const qmx_config_s* config,
                                                        const qmx_operator_bank_s* bank, const qmx_matrix_view_t* X,
                                                        const qmx_matrix_view_t* Y, const qmx_validation_plan_s* plan,
                                                        int32_t max_components, qmx_zad_per_component_result_s** out);

/* Null is ignored. */
QMX_API void qmx_model_selection_zad_pls_result_destroy(qmx_zad_global_result_s* result);
QMX_API void qmx_model_selection_pop_pls_result_destroy(qmx_zad_per_component_result_s* result);

/* Getters: 2 when the handle or any out-pointer is null, else 0. Data pointers stay owned
 * by the handle until it is destroyed and are null for an empty list; counts and shapes are
 * written all the same. Matrices are row-major. n, p: X's rows and columns; q: Y's columns;
 * K: max_components. */

QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_n_operators(const qmx_zad_global_result_s* result,
                                                                        int32_t* n_operators);
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_max_components(const qmx_zad_global_result_s* result,
                                                                           int32_t* max_components);
/* Zero-based bank position of the chosen operator. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_selected_operator_index(
    const qmx_zad_global_result_s* result, int32_t* selected_operator_index);
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_selected_n_components(const qmx_zad_global_result_s* result,
                                                                                  int32_t* selected_n_components);
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_best_score(const qmx_zad_global_result_s* result,
                                                                       double* best_score);
/* The kind of every bank entry, bank order. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_operator_kinds(const qmx_zad_global_result_s* result,
                                                                           const qmx_operator_kind_t** kinds,
                                                                           int32_t* count);
/* Per operator its lowest score (+infinity when none is finite). */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_operator_scores(const qmx_zad_global_result_s* result,
                                                                            const double** scores, int32_t* count);
/* n_operators x K, operator-major: [i][k - 1] scores operator i with k components. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_rmse_curves(const qmx_zad_global_result_s* result,
                                                                        const double** curves, int32_t* rows,
                                                                        int32_t* cols);
/* n x q fitted values of the final model. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_predictions(const qmx_zad_global_result_s* result,
                                                                        const double** predictions, int64_t* rows,
                                                                        int64_t* cols);
/* p x q, applying to the transformed spectra. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_coefficients(const qmx_zad_global_result_s* result,
                                                                         const double** coefficients, int64_t* rows,
                                                                         int64_t* cols);
/* p x q, applying to the raw spectra. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_input_coefficients(const qmx_zad_global_result_s* result,
                                                                               const double** coefficients,
                                                                               int64_t* rows, int64_t* cols);
/* 1 x q, for either coefficient matrix. */
QMX_API qmx_status_t qmx_model_selection_zad_pls_result_get_intercept(const qmx_zad_global_result_s* result,
                                                                      const double** intercept, int64_t* rows,
                                                                      int64_t* cols);

QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_n_operators(const qmx_zad_per_component_result_s* result,
                                                                        int32_t* n_operators);
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_max_components(const qmx_zad_per_component_result_s* result,
                                                                           int32_t* max_components);
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_selected_n_components(
    const qmx_zad_per_component_result_s* result, int32_t* selected_n_components);
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_best_score(const qmx_zad_per_component_result_s* result,
                                                                       double* best_score);
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_operator_kinds(const qmx_zad_per_component_result_s* result,
                                                                           const qmx_operator_kind_t** kinds,
                                                                           int32_t* count);
/* The bank position of the operator of each kept component, component order. */
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_selected_operator_indices(
    const qmx_zad_per_component_result_s* result, const int32_t** indices, int32_t* count);
/* K x n_operators, component-major: [c][i] scores the first c chosen operators followed by i. */
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_component_scores(
    const qmx_zad_per_component_result_s* result, const double** scores, int32_t* rows, int32_t* cols);
/* K: [k - 1] scores the first k chosen operators. */
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_prefix_scores(const qmx_zad_per_component_result_s* result,
                                                                          const double** scores, int32_t* count);
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_predictions(const qmx_zad_per_component_result_s* result,
                                                                        const double** predictions, int64_t* rows,
                                                                        int64_t* cols);
/* p x q, applying to the raw spectra (so do the input coefficients, an equal copy). */
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_coefficients(const qmx_zad_per_component_result_s* result,
                                                                         const double** coefficients, int64_t* rows,
                                                                         int64_t* cols);
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_input_coefficients(
    const qmx_zad_per_component_result_s* result, const double** coefficients, int64_t* rows, int64_t* cols);
QMX_API qmx_status_t qmx_model_selection_pop_pls_result_get_intercept(const qmx_zad_per_component_result_s* result,
                                                                      const double** intercept, int64_t* rows,
                                                                      int64_t* cols);

#ifdef __cplusplus
}
#endif

#endif
