/* virazo: the preprocessing pipeline (an ordered chain of spectral operators fitted once
 * and applied to any matrix of the fitted width), its "QMXP" buffer, and the
 * library-allocated result array. */
#ifndef VIRAZO_PIPELINE_H
#define VIRAZO_PIPELINE_H

#include "virazo/common.h"
#include "virazo/operator_bank.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A library-allocated row-major double array (data type 1, rows x cols values); the
 * caller owns it and frees it with qmx_array_free. */
typedef struct qmx_array_s qmx_array_s;

/* Frees the array and its values; null accepted. */
QMX_API void qmx_array_free(qmx_array_s* array);

/* Creates an empty, unfitted pipeline. 2 null out; 9 out of memory (out left null). */
QMX_API qmx_status_t qmx_pipeline_create(qmx_pipeline_s** out);
/* Frees the pipeline; null accepted. */
QMX_API void qmx_pipeline_destroy(qmx_pipeline_s* pipeline);

/* Appends an operator (a qmx_operator_kind_t code 0 to 19) with a copy of its parameters;
 * n_params 0 means the kind's defaults. Parameter values are checked by the fit. The
 * pipeline becomes unfitted. 2 null pipeline, or null params with n_params > 0; 1 negative
 * n_params or kind above 19. */
QMX_API qmx_status_t qmx_pipeline_add_operator(qmx_pipeline_s* pipeline, uint32_t kind, const double* params,
                                               int32_t n_params);
/* Number of operators, fitted or not. */
QMX_API qmx_status_t qmx_pipeline_size(const qmx_pipeline_s* pipeline, int32_t* out_n_operators);
/* Fitted width and operator count; 6 when the pipeline is not fitted. */
QMX_API qmx_status_t qmx_pipeline_get_info(const qmx_pipeline_s* pipeline, int64_t* out_n_features,
                                           int32_t* out_n_operators);
/* One operator of a fitted pipeline: its kind and its parameters as they were added (empty
 * when the defaults were used). A null params with capacity 0 asks for the count only;
 * a capacity below the count gives 1 with the needed count in out_n_params. */
QMX_API qmx_status_t qmx_pipeline_get_operator(const qmx_pipeline_s* pipeline, int32_t index, int32_t* out_kind,
                                               double* params, int32_t capacity, int32_t* out_n_params);

/* Fits every operator in order on X (f64 or f32, at least 1 x 1, finite). Y (f64 or f32,
 * same rows, finite) is required only when the chain holds OSC or EPO; otherwise it may be
 * null. The Savitzky-Golay kernels kept for the transforms are held to the context's
 * state-size limit as the import holds them: 1 "QMXP Savitzky-Golay kernels exceed the state
 * size limit" past it. 7 when a fitted statistic is not finite (finite data whose column
 * sums overflow). A failed fit leaves the pipeline unfitted. */
QMX_API qmx_status_t qmx_pipeline_fit(qmx_context_s* ctx, qmx_pipeline_s* pipeline, const qmx_matrix_view_t* X,
                                      const qmx_matrix_view_t* Y);
/* Applies the fitted chain to X (fitted width) into out (X's shape, f64 or f32, any
 * strides; may be X itself). out is written only when every operator succeeded and every
 * value, as out holds it, is finite: else 7 "pipeline wrote a non-finite value at row R,
 * column C from finite input" (X itself must be finite). */
QMX_API qmx_status_t qmx_pipeline_transform(qmx_context_s* ctx, const qmx_pipeline_s* pipeline,
                                            const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
/* As qmx_pipeline_transform into a new f64 array of X's shape (free it with qmx_array_free);
 * out is null after any failure. */
QMX_API qmx_status_t qmx_pipeline_transform_alloc(qmx_context_s* ctx, const qmx_pipeline_s* pipeline,
                                                  const qmx_matrix_view_t* X, qmx_array_s** out);

/* Size of the "QMXP" buffer of a fitted pipeline; 1 (size 0) when it cannot be exported. */
QMX_API qmx_status_t qmx_pipeline_export_size(const qmx_pipeline_s* pipeline, uint64_t* out_size);
/* Writes the "QMXP" buffer; 1 when the pipeline cannot be exported or capacity is too small. */
QMX_API qmx_status_t qmx_pipeline_export_to_buffer(const qmx_pipeline_s* pipeline, uint8_t* buffer,
                                                   uint64_t capacity, uint64_t* out_written);
/* Rebuilds a fitted pipeline from a "QMXP" buffer. 14 corrupt buffer (a value no fit leaves, a
 * non-finite one or a scale below 2^-537, zero and negative ones included: "holds a scale
 * below the smallest a fit leaves (2^-537)", is named with its list and operator),
 * 15 incompatible version; 1 with the Savitzky-Golay degree message when the buffer is intact
 * but holds a Savitzky-Golay step whose degree this build's weight routine does not serve at
 * its window (a build that refuses the parameters, not damaged bytes). A transform of what
 * imports answers 7 rather than write a non-finite value. The Savitzky-Golay kernels are made
 * here, once, and kept for every transform: 14 "QMXP Savitzky-Golay kernels exceed the state
 * size limit" when they (with the peak of the one being made) would pass the context's
 * state-size limit. Nothing is created on failure. */
QMX_API qmx_status_t qmx_pipeline_import_from_buffer(qmx_context_s* ctx, const uint8_t* data, uint64_t length,
                                                     qmx_pipeline_s** out);
/* Deep copy (operators, fitted state, width and fitted flag). */
QMX_API qmx_status_t qmx_pipeline_clone(const qmx_pipeline_s* pipeline, qmx_pipeline_s** out);

#ifdef __cplusplus
}
#endif

#endif
