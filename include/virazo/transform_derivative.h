/* virazo: derivatives and smoothing along each spectrum (finite differences, first and
 * second derivative, Norris-Williams, Savitzky-Golay, Gaussian, static fractional
 * kernel bank).
 *
 * Typed transforms: no context, no message; every function returns the status of its
 * checks or of the kernel, and 255 when anything unexpected happens. Matrices are
 * contiguous row-major F64 views. Rows are processed in order; on a failure the rows
 * already processed stay written. Unless a function says otherwise the output has the
 * input's shape and may be the input itself. A transform
 * whose input is finite writes only finite values: where one is not (an overflow, an
 * imported state no fit leaves) it gives 7, with the output as the kernel wrote it; NaN or
 * infinite values of X, or of a parameter that reaches the output, pass through. */
#ifndef VIRAZO_TRANSFORM_DERIVATIVE_H
#define VIRAZO_TRANSFORM_DERIVATIVE_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_pp_derivate_handle qmx_pp_derivate_handle_t;
typedef struct qmx_pp_first_derivative_handle qmx_pp_first_derivative_handle_t;
typedef struct qmx_pp_second_derivative_handle qmx_pp_second_derivative_handle_t;
typedef struct qmx_pp_norris_williams_handle qmx_pp_norris_williams_handle_t;
typedef struct qmx_pp_savgol_handle qmx_pp_savgol_handle_t;
typedef struct qmx_pp_gaussian_handle qmx_pp_gaussian_handle_t;
typedef struct qmx_pp_fck_static_handle qmx_pp_fck_static_handle_t;

/* Repeated forward differences of `order` (at least 1) divided by delta^order (delta not
 * 0): each row of n values becomes n - order values. Fitting records the input width
 * (1 when order >= cols); transform needs the fitted width (else 3), an output of
 * width - order columns (else 3) and equal row counts (else 3); 6 before a fit. */
QMX_API qmx_status_t qmx_transform_derivative_create(qmx_pp_derivate_handle_t** out, int32_t order, double delta);
QMX_API void qmx_transform_derivative_destroy(qmx_pp_derivate_handle_t* handle);
QMX_API qmx_status_t qmx_transform_derivative_fit(qmx_pp_derivate_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_derivative_transform(qmx_pp_derivate_handle_t* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
/* Output width for an input width: n_features - order, or 0 when order < 0,
 * n_features < 1 or order >= n_features. */
QMX_API int64_t qmx_transform_derivative_output_cols(int32_t order, int64_t n_features);

/* First derivative by central differences (x[i+1] - x[i-1]) / (2 delta), with one-sided
 * differences of edge_order 1 or 2 at the row ends. Rows need at least 2 (edge_order 1)
 * or 3 (edge_order 2) values, else 1. */
QMX_API qmx_status_t qmx_transform_first_derivative_create(qmx_pp_first_derivative_handle_t** out, double delta,
                                                           int32_t edge_order);
QMX_API void qmx_transform_first_derivative_destroy(qmx_pp_first_derivative_handle_t* handle);
QMX_API qmx_status_t qmx_transform_first_derivative_transform(qmx_pp_first_derivative_handle_t* handle,
                                                              qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Second derivative: the first derivative applied twice with the same settings. */
QMX_API qmx_status_t qmx_transform_second_derivative_create(qmx_pp_second_derivative_handle_t** out, double delta,
                                                            int32_t edge_order);
QMX_API void qmx_transform_second_derivative_destroy(qmx_pp_second_derivative_handle_t* handle);
QMX_API qmx_status_t qmx_transform_second_derivative_transform(qmx_pp_second_derivative_handle_t* handle,
                                                               qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Norris-Williams gap derivative: a moving average over an odd `segment` (row ends
 * repeated), then the gap difference (s[i+gap] - s[i-gap]) / (2 gap delta) with indices
 * clamped to the row; derivative_order 2 repeats both steps. */
QMX_API qmx_status_t qmx_transform_norris_williams_create(qmx_pp_norris_williams_handle_t** out, int32_t segment,
                                                          int32_t gap, int32_t derivative_order, double delta);
QMX_API void qmx_transform_norris_williams_destroy(qmx_pp_norris_williams_handle_t* handle);
QMX_API qmx_status_t qmx_transform_norris_williams_transform(qmx_pp_norris_williams_handle_t* handle,
                                                             qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Savitzky-Golay filter: the deriv-th derivative at the window centre of the degree
 * `polyorder` least-squares polynomial through the odd `window_length` samples around
 * each value, divided by delta^deriv. Row ends by mode: 0 mirror, 1 constant (cval),
 * 2 nearest, 3 wrap, 4 interp (a polynomial fitted to the first and last windows).
 * Create gives 1 before any work when polyorder^2 > 25 window_length (beyond accurate
 * weights) or window_length x (polyorder + 1) x (polyorder + 113) > 12569088 (the work of
 * window 501 at polyorder 111). A row shorter than the window gives 1; a failed edge fit in
 * mode 4 gives 7. */
QMX_API qmx_status_t qmx_transform_savitzky_golay_create(qmx_pp_savgol_handle_t** out, int32_t window_length,
                                                         int32_t polyorder, int32_t deriv, double delta, int32_t mode,
                                                         double cval);
QMX_API void qmx_transform_savitzky_golay_destroy(qmx_pp_savgol_handle_t* handle);
QMX_API qmx_status_t qmx_transform_savitzky_golay_transform(qmx_pp_savgol_handle_t* handle, qmx_matrix_view_t X,
                                                            qmx_matrix_view_t out);

/* Gaussian filter of width sigma (finite, above 0): smoothing (order 0) or the order-th
 * derivative of the Gaussian, kernel radius floor(truncate * sigma + 0.5) (truncate >= 0).
 * An order above 1023 or a radius above 65535 (work limits) gives 1 before anything is
 * made. A derivative order is served only when its weights are shown within 1e-10 of the
 * largest weight (a rounding-error bound); else 1 (at truncate 4 that is from about order
 * 39-47, on a single tap from orders in the hundreds). Row ends by mode: 0 reflect (edge
 * sample repeated), 1 constant (cval), 2 nearest, 3 mirror (edge sample not repeated),
 * 4 wrap. */
QMX_API qmx_status_t qmx_transform_gaussian_create(qmx_pp_gaussian_handle_t** out, double sigma, int32_t order,
                                                   int32_t mode, double cval, double truncate);
QMX_API void qmx_transform_gaussian_destroy(qmx_pp_gaussian_handle_t* handle);
QMX_API qmx_status_t qmx_transform_gaussian_transform(qmx_pp_gaussian_handle_t* handle, qmx_matrix_view_t X,
                                                      qmx_matrix_view_t out);

/* Static fractional kernel bank: one odd kernel of kernel_size (at least 3) taps for
 * every pair (alphas[i], sigmas[j]) (sigmas above 0), alpha-major. Each row is filtered
 * by every kernel (row ends repeated) and the results are laid side by side, so the
 * output has cols * n_kernels columns (else 3). Null arrays give 2; a bank of more than
 * 131071 taps in all (kernel_size * n_alphas * n_sigmas, a work limit) gives 1 before
 * anything is made, and so do taps that cannot be finite (|offset|^alpha overflowing). */
QMX_API qmx_status_t qmx_transform_fck_static_create(qmx_pp_fck_static_handle_t** out, int32_t kernel_size,
                                                     const double* alphas, int32_t n_alphas, const double* sigmas,
                                                     int32_t n_sigmas);
QMX_API void qmx_transform_fck_static_destroy(qmx_pp_fck_static_handle_t* handle);
QMX_API qmx_status_t qmx_transform_fck_static_transform(qmx_pp_fck_static_handle_t* handle, qmx_matrix_view_t X,
                                                        qmx_matrix_view_t out);
/* Output width n_features * n_kernels into *out_cols: null out_cols 2; a negative count or
 * a product above 2147483647 writes 0 and gives 1. */
QMX_API qmx_status_t qmx_transform_fck_static_output_cols(int32_t n_features, int32_t n_kernels, int32_t* out_cols);

#ifdef __cplusplus
}
#endif

#endif
