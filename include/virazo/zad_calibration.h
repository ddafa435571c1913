/* virazo: the spectral encoding handle (windowed PCA or NMF codes of spectra), the ZAD
 * calibration (a scatter branch, an operator chain and a Ridge or PLS path chosen by
 * cross-validation and folded into one linear predictor), and the compression of a
 * two-layer linear stack into one affine map. */
#ifndef VIRAZO_ZAD_CALIBRATION_H
#define VIRAZO_ZAD_CALIBRATION_H

#include "virazo/common.h"
#include "virazo/operator_bank.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Spectral encoding. None of these calls takes a context: failures are statuses only,
 * and outputs are written only on success. ---- */

typedef struct qmx_spectral_encoding_s qmx_spectral_encoding_s;

/* method 0: windowed PCA (columns centred, and divided by their deviation when scale is 1;
 * every window of window_size columns keeps up to n_components directions; overlap in
 * [0, 1) is the share of a window repeated by the next one). method 1: NMF with
 * n_components factors, refined by at most max_iter coordinate-descent sweeps until the
 * violation falls to tol (in [0, 1]) times the first one. row_standardize (PCA only) scales
 * every spectrum to mean 0 and deviation 1 first. Flags are 0 or 1. *out is null after any
 * failure: 2 null out, 1 a refused value, 9 out of memory. */
QMX_API qmx_status_t qmx_decomposition_spectral_create(int32_t method, int32_t window_size, int32_t n_components,
                                                       int32_t scale, int32_t row_standardize, int32_t max_iter,
                                                       double overlap, double tol, qmx_spectral_encoding_s** out);

/* Null is ignored. */
QMX_API void qmx_decomposition_spectral_destroy(qmx_spectral_encoding_s* handle);

/* Fits on X (f64, any strides, at least two rows and one column, finite). A failed fit
 * keeps the previous fitted state. */
QMX_API qmx_status_t qmx_decomposition_spectral_fit(qmx_spectral_encoding_s* handle, qmx_matrix_view_t X);

/* The code width of the fitted encoding (1 before the first fit). */
QMX_API qmx_status_t qmx_decomposition_spectral_output_cols(const qmx_spectral_encoding_s* handle, int64_t* out);

/* Codes of X (n x p, f64) into out (n x output_cols, f64); any strides. 3 when the shapes
 * do not match the fitted encoding (also before any fit), 1 for a non-finite X value. */
QMX_API qmx_status_t qmx_decomposition_spectral_transform(const qmx_spectral_encoding_s* handle, qmx_matrix_view_t X,
                                                          qmx_matrix_view_t out);

/* For a fitted windowed-PCA encoding without row standardization: weights (k x p) and bias
 * (1 x k), both f64, such that the code of a spectrum x is weights * x + bias. 1 for NMF,
 * row standardization or an unfitted handle. */
QMX_API qmx_status_t qmx_decomposition_spectral_export_affine(const qmx_spectral_encoding_s* handle,
                                                              qmx_matrix_view_t weights, qmx_matrix_view_t bias);

/* ---- ZAD calibration ---- */

/* Chooses by K-fold cross-validation one scatter branch (branches[b]: 0 none, 1 SNV, 2 MSC),
 * one operator chain (chain c is bank entries chain_offsets[c] .. chain_offsets[c + 1] - 1;
 * a chain may end with a kind-19 encoding node of four parameters: window width, component
 * count, overlap, scale flag) and one path point, then refits it on all rows.
 * X: n x p f64 (n >= 3); Y: n x 1 f64; fold_ids: n values in [0, n_folds), n_folds >= 2.
 * head 0: PLS with 1 .. n_params components (alphas not read); 1: Ridge over the n_params
 * positive penalties in alphas; 2: the same with penalties relative to the total variance
 * of X; 3: Ridge scored by the RMSE pooled over all held-out rows. fast (0 or 1) evaluates
 * only the (branch, chain) pair picked by a low-rank screen of the given rank.
 * Units: the penalties of heads 1 and 3 are in the data's units, added to the cross-product
 * of the centred chain outputs: in X's unit squared for branches 0 and 2, whose rows keep
 * X's unit; SNV rows (branch 1) carry none. At derivative-spectrum scale (values near 1e-5,
 * X'X near n 1e-10) a penalty of 0.1 outweighs the data about 1e9 / n times and shrinks the
 * coefficients to nearly zero. Head 2 multiplies them by X's total variance, so they carry
 * no unit there, except on the SNV branch, whose rows have none to match.
 * Outputs: coefficients_out (p), state_out (2p + 2: branch column means, branch reference
 * spectrum, intercept, penalty scale), cv_scores_out (n_params with fast, else
 * n_branches x n_chains x n_params, branch-major; +infinity marks a candidate without a
 * score) and selection_out (branch index, chain index, parameter index). Capacities below
 * these sizes give 3. A failed fit copies nothing out and leaves its message in ctx. */
QMX_API qmx_status_t qmx_model_selection_zad_calibration_fit(
    qmx_context_s* ctx, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, const qmx_operator_bank_s* bank,
    const int32_t* chain_offsets, int32_t n_chains, const int32_t* branches, int32_t n_branches,
    const int32_t* fold_ids, int32_t n_folds, int32_t head, int32_t fast, int32_t rank, const double* alphas,
    int32_t n_params, double* coefficients_out, int64_t coefficients_capacity, double* state_out,
    int64_t state_capacity, double* cv_scores_out, int64_t cv_scores_capacity, int32_t* selection_out);

/* Predictions (n x 1 f64 out) of X (n x p f64, any strides) from a fitted calibration: branch
 * is the selected branch's type (0, 1 or 2), coefficients and state as the fit wrote them.
 * A non-finite X gives 1. Finite in, finite out: when the coefficients, the intercept and
 * (branch 2) the reference are finite too and a prediction is not (an overflow), the call
 * answers 7 with out holding the predictions it wrote. out is written only on success and
 * on that 7. */
QMX_API qmx_status_t qmx_model_selection_zad_calibration_predict(const qmx_matrix_view_t* X, int32_t branch,
                                                                 const double* coefficients, int64_t coefficients_len,
                                                                 const double* state, int64_t state_len,
                                                                 const qmx_matrix_view_t* out);

/* ---- Linear-stack compression ---- */

/* Folds base models (coefficients F x B, intercepts 1 x B) feeding a linear meta-model
 * (weights B x T, intercept 1 x T) into one affine map: coefficients_out = base_coefficients
 * * meta_weights (F x T), intercept_out = base_intercepts * meta_weights + meta_intercept
 * (1 x T). All views f64, any strides. The outputs may overlap the inputs: the map is then
 * computed into scratch (9 when that memory cannot be had) and copied out, equal to a call
 * with separate outputs. 2 null pointer, 1 an invalid view or a non-finite input, 4 another
 * type, 3 mismatched shapes; outputs are untouched on failure. */
QMX_API qmx_status_t qmx_ensemble_linear_stack_compress(const qmx_matrix_view_t* base_coefficients,
                                                        const qmx_matrix_view_t* base_intercepts,
                                                        const qmx_matrix_view_t* meta_weights,
                                                        const qmx_matrix_view_t* meta_intercept,
                                                        const qmx_matrix_view_t* coefficients_out,
                                                        const qmx_matrix_view_t* intercept_out);

#ifdef __cplusplus
}
#endif

#endif /* VIRAZO_ZAD_CALIBRATION_H */
