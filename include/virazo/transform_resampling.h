/* virazo: transforms that change the number of columns (crop, resampling, wavelength
 * resampling) and the discretizers, which code values as 32-bit bin indices. None takes a
 * context; every function returns its status code and leaves no message. Handles are
 * freed by their _destroy call, which accepts null. A transform
 * whose input is finite writes only finite values: where one is not (an overflow, an
 * imported state no fit leaves) it gives 7, with the output as the kernel wrote it; NaN or
 * infinite values of X, or of a parameter that reaches the output, pass through. */
#ifndef VIRAZO_TRANSFORM_RESAMPLING_H
#define VIRAZO_TRANSFORM_RESAMPLING_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_pp_crop_handle qmx_pp_crop_handle_t;
typedef struct qmx_pp_resample_handle qmx_pp_resample_handle_t;
typedef struct qmx_pp_resampler_handle qmx_pp_resampler_handle_t;
typedef struct qmx_pp_kbins_disc_handle qmx_pp_kbins_disc_handle_t;
typedef struct qmx_pp_range_disc_handle qmx_pp_range_disc_handle_t;

/* Crop keeps the columns [start, end) (end -1: up to the last column; an end beyond the
 * input is clamped). start >= 0 and, unless end is -1, start < end. */
QMX_API qmx_status_t qmx_transform_crop_create(qmx_pp_crop_handle_t** out, int64_t start, int64_t end);
QMX_API void qmx_transform_crop_destroy(qmx_pp_crop_handle_t* handle);
/* Output width for n_features input columns; 0 for a null handle. */
QMX_API int64_t qmx_transform_crop_output_cols(const qmx_pp_crop_handle_t* handle, int64_t n_features);
/* `out` has X's rows and the output width; it must not overlap X. */
QMX_API qmx_status_t qmx_transform_crop_transform(qmx_pp_crop_handle_t* handle, qmx_matrix_view_t X,
                                                  qmx_matrix_view_t out);

/* Linear re-gridding of every row onto num_samples equally spaced points of [0, 1]
 * (the input columns spaced equally over the same interval); num_samples -1 keeps the
 * input width, otherwise it is at least 2. */
QMX_API qmx_status_t qmx_transform_resample_transformer_create(qmx_pp_resample_handle_t** out, int64_t num_samples);
QMX_API void qmx_transform_resample_transformer_destroy(qmx_pp_resample_handle_t* handle);
QMX_API int64_t qmx_transform_resample_transformer_output_cols(const qmx_pp_resample_handle_t* handle,
                                                               int64_t n_features);
QMX_API qmx_status_t qmx_transform_resample_transformer_transform(qmx_pp_resample_handle_t* handle,
                                                                  qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Wavelength resampler: fitted on the spectra's wavelength axis, it interpolates every
 * spectrum onto target_wavelengths (finite and strictly increasing, else 1; null with
 * target_count -1 keeps the source axis). method: 0 linear, 1 nearest, 2 not-a-knot
 * cubic spline (needs 4 axis points). With use_crop only the axis points in [crop_min,
 * crop_max] are used. Target points outside the axis take fill_value, or continue the end
 * pieces with extrapolate; with bounds_error the transform refuses them (7). */
QMX_API qmx_status_t qmx_transform_resampler_create(qmx_pp_resampler_handle_t** out, const double* target_wavelengths,
                                                    int64_t target_count, int32_t method, double crop_min,
                                                    double crop_max, int32_t use_crop, double fill_value,
                                                    int32_t bounds_error, int32_t extrapolate);
QMX_API void qmx_transform_resampler_destroy(qmx_pp_resampler_handle_t* handle);
/* axis: the source wavelengths, one per input column, finite and strictly increasing
 * (else 1). */
QMX_API qmx_status_t qmx_transform_resampler_fit(qmx_pp_resampler_handle_t* handle, const double* axis, int64_t count);
QMX_API qmx_status_t qmx_transform_resampler_is_fitted(const qmx_pp_resampler_handle_t* handle, int32_t* out);
/* Output width of the fitted resampler; 0 when unfitted or for a null handle. */
QMX_API int64_t qmx_transform_resampler_output_cols(const qmx_pp_resampler_handle_t* handle);
QMX_API qmx_status_t qmx_transform_resampler_transform(qmx_pp_resampler_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);

/* K-bins discretizer: per column, n_bins (2 to 4096; create answers 1 otherwise) bins with
 * equally spaced edges between the column's minimum and maximum (strategy 0, uniform) or
 * edges at its quantiles (strategy 1); edges closer than 1e-8 merge. Codes run from 0 to the column's bin count
 * minus 1; values outside the fitted range take the end bins. The output view is I32.
 * The minimum bin width 1e-8 is in the data's units: on derivative spectra near 1e-5 it
 * merges bins narrower than a thousandth of the values, and on data below about 1e-8 a
 * column has a single bin.
 * Fitting gives 1 for a NaN or infinite value of X and leaves the handle as it was. */
QMX_API qmx_status_t qmx_transform_kbins_discretizer_create(qmx_pp_kbins_disc_handle_t** out, int32_t n_bins,
                                                            int32_t strategy);
QMX_API void qmx_transform_kbins_discretizer_destroy(qmx_pp_kbins_disc_handle_t* handle);
QMX_API qmx_status_t qmx_transform_kbins_discretizer_fit(qmx_pp_kbins_disc_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_kbins_discretizer_is_fitted(const qmx_pp_kbins_disc_handle_t* handle,
                                                               int32_t* out);
QMX_API qmx_status_t qmx_transform_kbins_discretizer_transform(qmx_pp_kbins_disc_handle_t* handle,
                                                               qmx_matrix_view_t X, qmx_matrix_view_t out);

/* Range discretizer: codes every value as the number of the given edges (strictly
 * increasing, copied) that are <= it, from 0 to count. The output view is I32. The edges
 * are in the data's units: data in other units (derivative spectra near 1e-5, say) need
 * edges in those units. */
QMX_API qmx_status_t qmx_transform_range_discretizer_create(qmx_pp_range_disc_handle_t** out, const double* edges,
                                                            int64_t count);
QMX_API void qmx_transform_range_discretizer_destroy(qmx_pp_range_disc_handle_t* handle);
QMX_API qmx_status_t qmx_transform_range_discretizer_transform(qmx_pp_range_disc_handle_t* handle,
                                                               qmx_matrix_view_t X, qmx_matrix_view_t out);

#ifdef __cplusplus
}
#endif

#endif
