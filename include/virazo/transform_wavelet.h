/* virazo: wavelet transforms, wavelet and flexible decompositions, orthogonal signal
 * correction and external parameter orthogonalisation. None takes a context; every
 * function returns its status code and leaves no message. Handles are freed by their
 * _destroy call, which accepts null. A transform
 * whose input is finite writes only finite values: where one is not (an overflow, an
 * imported state no fit leaves) it gives 7, with the output as the kernel wrote it; NaN or
 * infinite values of X, or of a parameter that reaches the output, pass through.
 *
 * Wavelet families: 0 haar, 1 db4, 2 sym4, 3 coif1. Signal-extension modes:
 * 0 periodization, 1 symmetric, 2 zero. Multilevel coefficients run from the coarsest
 * approximation to the finest detail. A component count n_components is a count when it
 * is at least 1 (truncated, capped at the available components) and a fraction of
 * explained variance when below 1 (the fewest leading components reaching it). */
#ifndef VIRAZO_TRANSFORM_WAVELET_H
#define VIRAZO_TRANSFORM_WAVELET_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_pp_haar_handle qmx_pp_haar_handle_t;
typedef struct qmx_pp_wavelet_handle qmx_pp_wavelet_handle_t;
typedef struct qmx_pp_wavelet_denoise_handle qmx_pp_wavelet_denoise_handle_t;
typedef struct qmx_pp_wavelet_features_handle qmx_pp_wavelet_features_handle_t;
typedef struct qmx_pp_wavelet_pca_handle qmx_pp_wavelet_pca_handle_t;
typedef struct qmx_pp_wavelet_svd_handle qmx_pp_wavelet_svd_handle_t;
typedef struct qmx_pp_flex_pca_handle qmx_pp_flex_pca_handle_t;
typedef struct qmx_pp_flex_svd_handle qmx_pp_flex_svd_handle_t;
typedef struct qmx_pp_osc_handle qmx_pp_osc_handle_t;
typedef struct qmx_pp_epo_handle qmx_pp_epo_handle_t;

/* One Haar level in periodization mode: each row becomes [approximation | detail],
 * 2 ceil(n/2) columns (an odd row pairs its last sample with itself). out must not
 * overlap X. */
QMX_API qmx_status_t qmx_transform_haar_create(qmx_pp_haar_handle_t** out);
QMX_API void qmx_transform_haar_destroy(qmx_pp_haar_handle_t* handle);
QMX_API qmx_status_t qmx_transform_haar_output_cols(int64_t n_features, int64_t* out);
QMX_API qmx_status_t qmx_transform_haar_transform(qmx_pp_haar_handle_t* handle, qmx_matrix_view_t X,
                                                  qmx_matrix_view_t out);

/* One level of any family and mode: each row becomes [approximation | detail]. */
QMX_API qmx_status_t qmx_transform_wavelet_create(qmx_pp_wavelet_handle_t** out, int32_t family, int32_t mode);
QMX_API void qmx_transform_wavelet_destroy(qmx_pp_wavelet_handle_t* handle);
QMX_API qmx_status_t qmx_transform_wavelet_output_cols(const qmx_pp_wavelet_handle_t* handle, int64_t n_features,
                                                       int64_t* out);
QMX_API qmx_status_t qmx_transform_wavelet_transform(qmx_pp_wavelet_handle_t* handle, qmx_matrix_view_t X,
                                                     qmx_matrix_view_t out);

/* Denoising: decomposition to min(level, the maximum level of the width), universal
 * threshold sigma sqrt(2 ln n) on every detail band with sigma from the finest detail
 * (threshold_mode 0 soft, 1 hard; noise_estimator 0 median/0.6745 of the absolute values,
 * 1 standard deviation), reconstruction to the input width. out may be X. */
QMX_API qmx_status_t qmx_transform_wavelet_denoise_create(qmx_pp_wavelet_denoise_handle_t** out, int32_t family,
                                                          int32_t mode, int32_t level, int32_t threshold_mode,
                                                          int32_t noise_estimator);
QMX_API void qmx_transform_wavelet_denoise_destroy(qmx_pp_wavelet_denoise_handle_t* handle);
QMX_API qmx_status_t qmx_transform_wavelet_denoise_transform(qmx_pp_wavelet_denoise_handle_t* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Features: per band of the decomposition to min(max_level, the maximum level), its mean,
 * population standard deviation, energy (sum of squares) and entropy (entropy 0: of the
 * normalised energies; 1: of a 10-bin histogram), 4 (J + 1) columns. */
QMX_API qmx_status_t qmx_transform_wavelet_features_create(qmx_pp_wavelet_features_handle_t** out, int32_t family,
                                                           int32_t mode, int32_t max_level);
QMX_API qmx_status_t qmx_transform_wavelet_features_create_ex(qmx_pp_wavelet_features_handle_t** out,
                                                              int32_t family, int32_t mode, int32_t max_level,
                                                              int32_t entropy);
QMX_API void qmx_transform_wavelet_features_destroy(qmx_pp_wavelet_features_handle_t* handle);
QMX_API qmx_status_t qmx_transform_wavelet_features_output_cols(const qmx_pp_wavelet_features_handle_t* handle,
                                                                int64_t n_features, int64_t* out);
QMX_API qmx_status_t qmx_transform_wavelet_features_transform(qmx_pp_wavelet_features_handle_t* handle,
                                                              qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Wavelet PCA: rows decomposed to min(max_level, the maximum level), the coefficient
 * columns centred and projected on their leading principal axes. Wavelet SVD: the same
 * without centring. output_cols gives the fitted component count (6 unfitted). The fits
 * give 1 for a NaN or infinite value of X and leave the handle as it was. */
QMX_API qmx_status_t qmx_transform_wavelet_pca_create(qmx_pp_wavelet_pca_handle_t** out, int32_t family,
                                                      int32_t mode, int32_t max_level, double n_components);
QMX_API void qmx_transform_wavelet_pca_destroy(qmx_pp_wavelet_pca_handle_t* handle);
QMX_API qmx_status_t qmx_transform_wavelet_pca_fit(qmx_pp_wavelet_pca_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_wavelet_pca_is_fitted(const qmx_pp_wavelet_pca_handle_t* handle, int32_t* out);
QMX_API qmx_status_t qmx_transform_wavelet_pca_output_cols(const qmx_pp_wavelet_pca_handle_t* handle, int64_t* out);
QMX_API qmx_status_t qmx_transform_wavelet_pca_transform(qmx_pp_wavelet_pca_handle_t* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);

QMX_API qmx_status_t qmx_transform_wavelet_svd_create(qmx_pp_wavelet_svd_handle_t** out, int32_t family,
                                                      int32_t mode, int32_t max_level, double n_components);
QMX_API void qmx_transform_wavelet_svd_destroy(qmx_pp_wavelet_svd_handle_t* handle);
QMX_API qmx_status_t qmx_transform_wavelet_svd_fit(qmx_pp_wavelet_svd_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_wavelet_svd_is_fitted(const qmx_pp_wavelet_svd_handle_t* handle, int32_t* out);
QMX_API qmx_status_t qmx_transform_wavelet_svd_output_cols(const qmx_pp_wavelet_svd_handle_t* handle, int64_t* out);
QMX_API qmx_status_t qmx_transform_wavelet_svd_transform(qmx_pp_wavelet_svd_handle_t* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);

/* Flexible PCA: centred projection on the leading principal axes. Flexible SVD: projection
 * of the raw data on its leading right singular vectors. output_cols gives the fitted
 * component count (6 unfitted). The fits give 1 for a NaN or infinite value of X and leave
 * the handle as it was. */
QMX_API qmx_status_t qmx_decomposition_flexible_pca_create(qmx_pp_flex_pca_handle_t** out, double n_components);
QMX_API void qmx_decomposition_flexible_pca_destroy(qmx_pp_flex_pca_handle_t* handle);
QMX_API qmx_status_t qmx_decomposition_flexible_pca_fit(qmx_pp_flex_pca_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_decomposition_flexible_pca_is_fitted(const qmx_pp_flex_pca_handle_t* handle, int32_t* out);
QMX_API qmx_status_t qmx_decomposition_flexible_pca_output_cols(const qmx_pp_flex_pca_handle_t* handle, int64_t* out);
QMX_API qmx_status_t qmx_decomposition_flexible_pca_transform(qmx_pp_flex_pca_handle_t* handle, qmx_matrix_view_t X,
                                                              qmx_matrix_view_t out);

QMX_API qmx_status_t qmx_decomposition_flexible_svd_create(qmx_pp_flex_svd_handle_t** out, double n_components);
QMX_API void qmx_decomposition_flexible_svd_destroy(qmx_pp_flex_svd_handle_t* handle);
QMX_API qmx_status_t qmx_decomposition_flexible_svd_fit(qmx_pp_flex_svd_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_decomposition_flexible_svd_is_fitted(const qmx_pp_flex_svd_handle_t* handle, int32_t* out);
QMX_API qmx_status_t qmx_decomposition_flexible_svd_output_cols(const qmx_pp_flex_svd_handle_t* handle, int64_t* out);
QMX_API qmx_status_t qmx_decomposition_flexible_svd_transform(qmx_pp_flex_svd_handle_t* handle, qmx_matrix_view_t X,
                                                              qmx_matrix_view_t out);

/* Orthogonal signal correction: fit on X and a response y (n_y = rows) finds up to
 * n_components (>= 1) directions of X orthogonal to y and transform removes them,
 * returning spectra in the input's units. scale != 0 autoscales X and y first. A NaN or
 * infinite value of X or y gives 1 (the handle as it was). The inverse transform is not
 * available (10). Its tests for a constant column, a vanished covariance with y and a
 * vanished score (1e-10) are taken in the data's units (the powers of two nearest max|X|
 * and max|y|; a constant column is divided by X's unit): X or y in other units give the
 * same correction in those units. */
QMX_API qmx_status_t qmx_transform_osc_create(qmx_pp_osc_handle_t** out, int32_t n_components, int32_t scale);
QMX_API void qmx_transform_osc_destroy(qmx_pp_osc_handle_t* handle);
QMX_API qmx_status_t qmx_transform_osc_fit(qmx_pp_osc_handle_t* handle, const double* y, int64_t n_y,
                                           qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_osc_is_fitted(const qmx_pp_osc_handle_t* handle, int32_t* out);
QMX_API qmx_status_t qmx_transform_osc_transform(qmx_pp_osc_handle_t* handle, qmx_matrix_view_t X,
                                                 qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_osc_inverse_transform(qmx_pp_osc_handle_t* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);

/* External parameter orthogonalisation: fit on X and an external parameter d (one value
 * per row) estimates each column's slope on d; transform_with_d removes that effect from
 * spectra whose d is known. transform without d returns the spectra unchanged. scale != 0
 * centres X and d first. A NaN or infinite value of X or d gives 1 (the handle as it was).
 * The inverse transform is not available (10). */
QMX_API qmx_status_t qmx_domain_adaptation_epo_create(qmx_pp_epo_handle_t** out, int32_t scale);
QMX_API void qmx_domain_adaptation_epo_destroy(qmx_pp_epo_handle_t* handle);
QMX_API qmx_status_t qmx_domain_adaptation_epo_fit(qmx_pp_epo_handle_t* handle, const double* d, int64_t n_d,
                                                   qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_domain_adaptation_epo_is_fitted(const qmx_pp_epo_handle_t* handle, int32_t* out);
QMX_API qmx_status_t qmx_domain_adaptation_epo_transform(qmx_pp_epo_handle_t* handle, qmx_matrix_view_t X,
                                                         qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_domain_adaptation_epo_transform_with_d(qmx_pp_epo_handle_t* handle, const double* d,
                                                                int64_t n_d, qmx_matrix_view_t X,
                                                                qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_domain_adaptation_epo_inverse_transform(qmx_pp_epo_handle_t* handle, qmx_matrix_view_t X,
                                                                 qmx_matrix_view_t out);

#ifdef __cplusplus
}
#endif

#endif
