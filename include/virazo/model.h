/* virazo: fitted PLS-family models (fit, predict, latent transform, sizes and arrays) and
 * the library-allocated arrays some of these calls return. */
#ifndef VIRAZO_MODEL_H
#define VIRAZO_MODEL_H

#include "virazo/common.h"
#include "virazo/config.h"
#include "virazo/pipeline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A fitted model; created by qmx_model_fit, freed by qmx_model_destroy. */
typedef struct qmx_model_s qmx_model_s;

/* The model vectors qmx_model_get_array copies out (p features, q targets, K components,
 * n training rows). */
typedef enum qmx_model_array_t {
  QMX_MODEL_ARRAY_COEFFICIENTS = 0, /* p x q, in data units: y = y_mean + (x - x_mean) B */
  QMX_MODEL_ARRAY_INTERCEPT = 1,    /* 1 x q, the same values as QMX_MODEL_ARRAY_Y_MEAN */
  QMX_MODEL_ARRAY_X_MEAN = 2,       /* 1 x p */
  QMX_MODEL_ARRAY_X_SCALE = 3,      /* 1 x p */
  QMX_MODEL_ARRAY_Y_MEAN = 4,       /* 1 x q */
  QMX_MODEL_ARRAY_Y_SCALE = 5,      /* 1 x q */
  QMX_MODEL_ARRAY_X_WEIGHTS = 6,    /* p x K */
  QMX_MODEL_ARRAY_X_LOADINGS = 7,   /* p x K */
  QMX_MODEL_ARRAY_Y_LOADINGS = 8,   /* q x K */
  QMX_MODEL_ARRAY_X_ROTATIONS = 9,  /* p x K */
  QMX_MODEL_ARRAY_X_SCORES = 10,    /* n x K, only when the fit stored scores */
  QMX_MODEL_ARRAY_Y_SCORES = 11,    /* n x K, only when the fit stored scores */
  QMX_ENUM_INT32_RANGE(QMX_MODEL_ARRAY_)
} qmx_model_array_t;

/* Fits a model of X (n x p) against Y (n x q) under the configuration: f64 or f32 views of
 * one data type, any strides, finite values. With a pipeline in the configuration (SNV then
 * Savitzky-Golay smoothing, PLS regression only) the model fits and keeps its own copy of
 * it; the caller's pipeline is not changed. Whether a weight, score or cross-covariance has
 * vanished (7) is judged against the scale of the centred (and scaled) X and Y, so the same
 * data in other units give the same model in those units. 7 with "model fit overflowed:
 * '<field>' is not finite" when the arithmetic on data of extreme magnitude leaves a NaN or
 * an infinity in a model field (the field names of the model buffer): a model its own import
 * would refuse is never handed out. *out_model is null after any failure. */
QMX_API qmx_status_t qmx_model_fit(qmx_context_s* ctx, const qmx_config_s* config, const qmx_matrix_view_t* X,
                                   const qmx_matrix_view_t* Y, qmx_model_s** out_model);
/* Predictions y_mean + (X - x_mean) B into out (rows x q, f64 or f32, any strides), after
 * the model's pipeline when it has one. A NaN or infinity in X stops the call with 1; the
 * rows before it are already written. A finite X whose prediction is not finite (an f32
 * output included) gives 7 with "qmx_model_predict wrote a non-finite value at row R,
 * column C from finite input" (the first such value); out then holds every value computed. */
QMX_API qmx_status_t qmx_model_predict(qmx_context_s* ctx, const qmx_model_s* model, const qmx_matrix_view_t* X,
                                       const qmx_matrix_view_t* out);
/* Latent scores ((X - x_mean) / x_scale) R into out (rows x K); 10 for a predict-only model.
 * NaN or infinity in X, and a non-finite score from a finite X, as for qmx_model_predict. */
QMX_API qmx_status_t qmx_model_transform(qmx_context_s* ctx, const qmx_model_s* model, const qmx_matrix_view_t* X,
                                         const qmx_matrix_view_t* out);
/* As qmx_model_predict into a new rows x q f64 array (free it with qmx_array_free);
 * *out_array is null after any failure, the 7 of a non-finite value included. */
QMX_API qmx_status_t qmx_model_predict_alloc(qmx_context_s* ctx, const qmx_model_s* model, const qmx_matrix_view_t* X,
                                             qmx_array_s** out_array);
/* As qmx_model_transform into a new rows x K f64 array. */
QMX_API qmx_status_t qmx_model_transform_alloc(qmx_context_s* ctx, const qmx_model_s* model, const qmx_matrix_view_t* X,
                                               qmx_array_s** out_array);
/* A copy of one model vector; it stays valid after the model is destroyed. 1 for an
 * unknown tag, 10 for scores that were not stored. */
QMX_API qmx_status_t qmx_model_get_array(qmx_context_s* ctx, const qmx_model_s* model, qmx_model_array_t tag,
                                         qmx_array_s** out_array);
/* Sizes of a fitted model; 2 for a null argument. */
QMX_API qmx_status_t qmx_model_get_n_components(const qmx_model_s* model, int32_t* out);
QMX_API qmx_status_t qmx_model_get_n_features(const qmx_model_s* model, int32_t* out);
QMX_API qmx_status_t qmx_model_get_n_targets(const qmx_model_s* model, int32_t* out);
/* Frees the model and everything it owns; null accepted. */
QMX_API void qmx_model_destroy(qmx_model_s* model);

/* The element type of an array (always 1, f64). */
QMX_API qmx_status_t qmx_array_dtype(const qmx_array_s* array, int32_t* out);
/* Row and column counts of an array. */
QMX_API qmx_status_t qmx_array_shape(const qmx_array_s* array, int64_t* rows, int64_t* cols);
/* A row-major view over the array's values (data null when it is empty), valid until
 * qmx_array_free. */
QMX_API qmx_status_t qmx_array_view(const qmx_array_s* array, qmx_matrix_view_t* out);

#ifdef __cplusplus
}
#endif

#endif
