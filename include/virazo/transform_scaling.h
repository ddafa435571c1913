/* virazo: column scaling and normalisation transforms (baseline centring, logarithm,
 * normalize, simple scaling, row area normalisation). None takes a context; every
 * function returns its status code and leaves no message. A transform
 * whose input is finite writes only finite values: where one is not (an overflow, an
 * imported state no fit leaves) it gives 7, with the output as the kernel wrote it; NaN or
 * infinite values of X, or of a parameter that reaches the output, pass through. */
#ifndef VIRAZO_TRANSFORM_SCALING_H
#define VIRAZO_TRANSFORM_SCALING_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_pp_baseline_handle qmx_pp_baseline_handle_t;
typedef struct qmx_pp_log_handle qmx_pp_log_handle_t;
typedef struct qmx_pp_normalize_handle qmx_pp_normalize_handle_t;
typedef struct qmx_pp_simple_scale_handle qmx_pp_simple_scale_handle_t;
typedef struct qmx_pp_area_handle qmx_pp_area_handle_t;

/* Baseline centring: fit learns the column means (1 for a NaN or infinite value of X,
 * the handle as it was); transform subtracts them and inverse_transform adds them back. */
QMX_API qmx_status_t qmx_transform_baseline_center_create(qmx_pp_baseline_handle_t** out);
QMX_API void qmx_transform_baseline_center_destroy(qmx_pp_baseline_handle_t* handle);
QMX_API qmx_status_t qmx_transform_baseline_center_fit(qmx_pp_baseline_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_baseline_center_transform(qmx_pp_baseline_handle_t* handle, qmx_matrix_view_t X,
                                                             qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_baseline_center_inverse_transform(qmx_pp_baseline_handle_t* handle,
                                                                     qmx_matrix_view_t X, qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_baseline_center_is_fitted(const qmx_pp_baseline_handle_t* handle, int32_t* out);

/* Logarithm of x + offset (base 0: natural logarithm); with auto_offset, fit raises the
 * offset so the smallest shifted value becomes min_value, and gives 1 for a NaN or
 * infinite value of X and 7 when the raised offset overflows (the handle as it was in
 * both). base < 0, base == 1 or min_value <= 0 give 1. A logarithm is not proportional
 * to X: offset and min_value are in X's units (the registry's min_value 1e-8 is a
 * thousandth of derivative spectra near 1e-5, far below data near 1). */
QMX_API qmx_status_t qmx_transform_log_transform_create(qmx_pp_log_handle_t** out, double base, double offset,
                                                        int32_t auto_offset, double min_value);
QMX_API void qmx_transform_log_transform_destroy(qmx_pp_log_handle_t* handle);
QMX_API qmx_status_t qmx_transform_log_transform_fit(qmx_pp_log_handle_t* handle, qmx_matrix_view_t X);
QMX_API qmx_status_t qmx_transform_log_transform_transform(qmx_pp_log_handle_t* handle, qmx_matrix_view_t X,
                                                           qmx_matrix_view_t out);
QMX_API qmx_status_t qmx_transform_log_transform_is_fitted(const qmx_pp_log_handle_t* handle, int32_t* out);

/* Column normalisation from the statistics of the matrix given to each transform call:
 * (-1, 1) divides every column by its Euclidean norm; any other pair maps each column's
 * [min, max] onto [feature_min, feature_max] (a NaN or infinite end gives 1 at create).
 * A zero norm or range counts as 1; any other, however small, divides (an all-subnormal
 * column maps as its scaled copy would). A mapped value of [min, max] is within a few ulps
 * of the target's width of the exact map (plus half an ulp of the value), at any scale of
 * the column and of the target. */
QMX_API qmx_status_t qmx_transform_normalize_create(qmx_pp_normalize_handle_t** out, double feature_min,
                                                    double feature_max);
QMX_API void qmx_transform_normalize_destroy(qmx_pp_normalize_handle_t* handle);
QMX_API qmx_status_t qmx_transform_normalize_transform(qmx_pp_normalize_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t out);

/* Min-max scaling of each column onto [0, 1] (a constant column gives 0). The handle is
 * shared by the whole process; destroy does nothing. */
QMX_API qmx_status_t qmx_transform_simple_scale_create(qmx_pp_simple_scale_handle_t** out);
QMX_API void qmx_transform_simple_scale_destroy(qmx_pp_simple_scale_handle_t* handle);
QMX_API qmx_status_t qmx_transform_simple_scale_transform(qmx_pp_simple_scale_handle_t* handle, qmx_matrix_view_t X,
                                                          qmx_matrix_view_t out);

/* Divides each row by its sum (method 0), absolute sum (1) or trapezoid area (2); rows
 * whose measure is below 1e-10 in magnitude are copied unscaled. Handles are static. */
QMX_API qmx_status_t qmx_transform_area_normalization_create(qmx_pp_area_handle_t** out, int32_t method);
QMX_API void qmx_transform_area_normalization_destroy(qmx_pp_area_handle_t* handle);
QMX_API qmx_status_t qmx_transform_area_normalization_transform(qmx_pp_area_handle_t* handle, qmx_matrix_view_t X,
                                                                qmx_matrix_view_t out);

#ifdef __cplusplus
}
#endif

#endif
