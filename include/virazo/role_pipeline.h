/* virazo: role pipelines, a chain of registered estimators (sample filters, then transformers
 * or selectors, then one regressor or classifier) fitted and applied as one model, with
 * input column names and the fitted state of each stateful step as its own "QMXE" buffer. */
#ifndef VIRAZO_ROLE_PIPELINE_H
#define VIRAZO_ROLE_PIPELINE_H

#include "virazo/common.h"
#include "virazo/estimator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_role_pipeline_s qmx_role_pipeline_s;

/* One step of a pipeline (48 bytes). struct_size is left as the caller set it. */
typedef struct qmx_role_pipeline_step_info_v1_t {
  uint32_t struct_size;
  int32_t method_index;
  const char* method_id;          /* the registry's text, never freed */
  int32_t role;                   /* 1 transformer, 2 regressor, 4 classifier, 8 selector, 16 sample filter */
  int32_t state_index;            /* -1 for a sample filter */
  int32_t retains_training_rows;  /* 1 when the fitted state holds training rows */
  int32_t reserved;
  int64_t n_features_in;          /* 0 until fitted */
  int64_t n_outputs;              /* 0 until fitted */
} qmx_role_pipeline_step_info_v1_t;

/* A new unfitted pipeline of n_steps methods; params may be null and so may each entry
 * (the method's defaults). *out is null after any failure. */
QMX_API qmx_status_t qmx_role_pipeline_create(qmx_context_s* ctx, int32_t n_steps, const char* const* method_ids,
                                              const qmx_params_s* const* params, qmx_role_pipeline_s** out);
/* Frees the pipeline with its states and names; null is accepted. */
QMX_API void qmx_role_pipeline_destroy(qmx_role_pipeline_s* pipeline);

/* Input column names, strict UTF-8 and pairwise distinct; only while unfitted. n = 0 clears
 * them. The names are copied. */
QMX_API qmx_status_t qmx_role_pipeline_set_feature_names(qmx_context_s* ctx, qmx_role_pipeline_s* pipeline,
                                                         const char* const* names, int64_t n);
/* Fits every step in order; any failure leaves the pipeline unfitted. A step whose fitted
 * state its own import would refuse fails the fit with 7, labelled with the step ("step i
 * (<method id>): fitted state is refused by its own import: " and the import's message);
 * so does a state that qmx_role_pipeline_import_states would refuse for its step. */
QMX_API qmx_status_t qmx_role_pipeline_fit(qmx_context_s* ctx, qmx_role_pipeline_s* pipeline,
                                           const qmx_fit_inputs_v1_t* inputs);
/* Restores one "QMXE" buffer per stateful step, in state order; any failure leaves the
 * pipeline unfitted. Each buffer is refused as qmx_estimator_import_from_buffer refuses it
 * (among others 14 for a state field no fit leaves NaN or infinite, or for parameters whose
 * tables would pass the context's state-size limit), labelled with its state. */
QMX_API qmx_status_t qmx_role_pipeline_import_states(qmx_context_s* ctx, qmx_role_pipeline_s* pipeline, int32_t n,
                                                     const void* const* buffers, const uint64_t* sizes);

/* Queries without a context: 2 for a null argument, 6 where a fitted pipeline is needed. */
QMX_API qmx_status_t qmx_role_pipeline_is_fitted(const qmx_role_pipeline_s* pipeline, int32_t* out);
QMX_API qmx_status_t qmx_role_pipeline_n_steps(const qmx_role_pipeline_s* pipeline, int32_t* out);
/* Steps that keep a fitted state (all but the sample filters), known from creation on. */
QMX_API qmx_status_t qmx_role_pipeline_n_states(const qmx_role_pipeline_s* pipeline, int32_t* out);
/* 1 for a record below 48 bytes (its struct_size bytes zeroed) or an index outside the
 * steps (48 bytes zeroed). Widths and the training-rows flag are 0 while unfitted. */
QMX_API qmx_status_t qmx_role_pipeline_step_info_v1(const qmx_role_pipeline_s* pipeline, int32_t index,
                                                    qmx_role_pipeline_step_info_v1_t* info);
QMX_API qmx_status_t qmx_role_pipeline_n_features_in(const qmx_role_pipeline_s* pipeline, uint64_t* out);
QMX_API qmx_status_t qmx_role_pipeline_n_feature_names(const qmx_role_pipeline_s* pipeline, uint64_t* out);
/* The name at index (owned by the pipeline until its names change); 1 and null outside. */
QMX_API qmx_status_t qmx_role_pipeline_feature_name(const qmx_role_pipeline_s* pipeline, int64_t index,
                                                    const char** out);
/* Width of qmx_role_pipeline_transform's output. */
QMX_API qmx_status_t qmx_role_pipeline_transform_cols(const qmx_role_pipeline_s* pipeline, uint64_t* out);
/* Width of the final step's predict, decision_function and predict_proba outputs. */
QMX_API qmx_status_t qmx_role_pipeline_n_outputs(const qmx_role_pipeline_s* pipeline, uint64_t* out);
/* The final classifier's class labels (count first; a null dst with capacity 0 is a size
 * query). */
QMX_API qmx_status_t qmx_role_pipeline_classes(const qmx_role_pipeline_s* pipeline, int64_t* dst, uint64_t capacity,
                                               uint64_t* out_count);

/* An input's column count and, when both sides have names, its column names against the
 * fitted pipeline; names may be null. */
QMX_API qmx_status_t qmx_role_pipeline_check_features(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                      int64_t n, const char* const* names);

/* Apply: X (F64, the fitted width) into out (F64, X's rows). Transform writes the features
 * the final step sees (X itself when no transformer or selector); the others call the final
 * step. Sample filters do not run. Every step applies the estimators' finite-output rule:
 * from a finite X, a step that writes a NaN or an infinity fails the call with 7, its
 * message "<method id> wrote a non-finite value at row R, column C from finite input"
 * labelled with its state (inner steps) or the final step.
 * After a failure out (the labels for predict_labels) holds no result. A refusal of the
 * arguments (6 unfitted; a null or bad X, out or labels; a width, shape or label count that
 * does not match) leaves it untouched. Past those checks rows pass through the steps in
 * blocks, each written to out as soon as it is done, so any later failure (a step's status
 * labelled with its state or the final step, 9 or 255) may leave any rows of out written,
 * wholly or in part. The same holds for each of these five calls. */
QMX_API qmx_status_t qmx_role_pipeline_transform(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                 const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
QMX_API qmx_status_t qmx_role_pipeline_predict(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                               const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
QMX_API qmx_status_t qmx_role_pipeline_decision_function(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                         const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
QMX_API qmx_status_t qmx_role_pipeline_predict_proba(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
/* One label per row of X (n = X's rows). */
QMX_API qmx_status_t qmx_role_pipeline_predict_labels(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                      const qmx_matrix_view_t* X, int64_t* labels, uint64_t n);

/* The "QMXE" buffer of state `state` (0-based among the stateful steps); flags 0 or
 * QMX_EXPORT_ALLOW_TRAINING_ROWS. A null out-pointer gives 2; otherwise it is 0 until
 * success. */
QMX_API qmx_status_t qmx_role_pipeline_export_state_size(qmx_context_s* ctx, const qmx_role_pipeline_s* pipeline,
                                                         int32_t state, uint32_t flags, uint64_t* out_size);
QMX_API qmx_status_t qmx_role_pipeline_export_state_to_buffer(qmx_context_s* ctx,
                                                              const qmx_role_pipeline_s* pipeline, int32_t state,
                                                              uint32_t flags, void* dst, uint64_t capacity,
                                                              uint64_t* out_len);

#ifdef __cplusplus
}
#endif

#endif
