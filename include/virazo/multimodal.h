/* virazo: multimodal pipelines and classifiers that encode up to four sources (a spectrum,
 * an image, a multivariate series, a numeric + categorical metadata table), fuse the weighted
 * blocks side by side and fit one Ridge regressor or PLS-logistic classifier on them. */
#ifndef VIRAZO_MULTIMODAL_H
#define VIRAZO_MULTIMODAL_H

#include "virazo/common.h"
#include "virazo/estimator.h"
#include "virazo/view.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_multimodal_pipeline_s qmx_multimodal_pipeline_s;
typedef struct qmx_multimodal_classifier_s qmx_multimodal_classifier_s;

/* Encoder kinds, each paired with one source name and layout:
 * "nir"/"signal_1d" standard scaling; "image"/"rgb_image" and "series"/"series_mv" TensorPCA;
 * "metadata"/"tabular_mixed" a standard-scaled numeric column plus a one-hot category. */
#define QMX_MULTIMODAL_ENCODER_STANDARD_SCALER ((uint32_t)1)
#define QMX_MULTIMODAL_ENCODER_TENSOR_PCA ((uint32_t)2)
#define QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS ((uint32_t)3)

/* One source of a recipe (128 bytes; arrays of them are read with a 128-byte stride). */
typedef struct qmx_multimodal_source_spec_v1_t {
  uint32_t struct_size;      /* at least 128 */
  const char* name;          /* 1..256 bytes of UTF-8, unique in the recipe */
  const char* layout;        /* the layout paired with the name */
  const char* dtype;         /* "float64" or "float32" for numeric sources */
  const char* schema;        /* schema_len bytes of UTF-8, stored and compared only */
  uint64_t schema_len;       /* 1..1048576 */
  uint32_t ndims;            /* 1..7 */
  const int64_t* shape;      /* ndims positive extents, product at most 1048576 */
  uint32_t encoder;          /* QMX_MULTIMODAL_ENCODER_* paired with the name */
  double weight;             /* fusion weight, finite and not negative */
  int64_t n_components;      /* TensorPCA components; 0 otherwise */
  uint64_t pca_option;       /* TensorPCA: at most 4294967295; 0 otherwise */
  uint32_t with_mean;        /* 1 for the scaling kinds, 0 for TensorPCA */
  uint32_t with_std;         /* 1 for the scaling kinds, 0 for TensorPCA */
  uint32_t reserved;         /* 0 */
  uint32_t one_hot;          /* 1 for the metadata kind, 0 otherwise */
  int64_t numeric_column;    /* 0 for the metadata kind, -1 otherwise */
  int64_t categorical_column;/* 1 for the metadata kind, -1 otherwise */
} qmx_multimodal_source_spec_v1_t;

/* A pipeline recipe (40 bytes). */
typedef struct qmx_multimodal_recipe_v1_t {
  uint32_t struct_size;      /* at least 40 */
  int32_t n_sources;         /* 1..4 */
  const qmx_multimodal_source_spec_v1_t* sources;
  double alpha;              /* the Ridge head's penalty, finite and not negative */
  uint32_t fusion;           /* 1: early fusion */
  uint32_t ridge_center;     /* 1 */
  uint32_t ridge_scale;      /* 0 */
} qmx_multimodal_recipe_v1_t;

/* A classifier recipe (32 bytes). */
typedef struct qmx_multimodal_classifier_recipe_v1_t {
  uint32_t struct_size;      /* at least 32 */
  int32_t n_sources;         /* 1..4 */
  const qmx_multimodal_source_spec_v1_t* sources;
  const char* head_method;   /* "models.classification.pls_logistic" */
  const qmx_params_s* head_params; /* a parameter set of that method */
} qmx_multimodal_classifier_recipe_v1_t;

/* The data of one source for one call (112 bytes; arrays are read with a 112-byte stride),
 * in the recipe's source order. The leading dimension is the row. */
typedef struct qmx_multimodal_source_view_v1_t {
  uint32_t struct_size;      /* at least 112 */
  const char* name;          /* equal to the source's name, layout, dtype and schema */
  const char* layout;
  const char* dtype;
  const void* schema;
  uint64_t schema_len;
  int32_t ndims;             /* the source's ndims + 1 */
  const int64_t* shape;      /* rows, then the source's extents */
  const int64_t* strides;    /* element strides, not bytes; not negative */
  const void* data;          /* null only with 0 rows */
  uint32_t data_dtype;       /* QMX_DTYPE_F64 or QMX_DTYPE_F32 */
  const char* categorical_bytes;          /* metadata: the category cells, concatenated */
  uint64_t categorical_bytes_len;         /* at most 67108864 */
  const uint64_t* categorical_offsets;    /* metadata: rows + 1 offsets into the bytes */
} qmx_multimodal_source_view_v1_t;

/* Pipelines. Calls with a context empty its error text on entry; create and import leave
 * *out null after any failure. The encoders and the head are registered estimators and
 * follow their rules: a fit fails with 7 "fitted state is refused by its own import: ..."
 * when an encoder's or the head's fitted state, or its check against the recipe, would be
 * refused by the import of the buffer; from finite sources, an encoder or head that writes
 * a NaN or an infinity fails predict, transform, decision_function and predict_proba with
 * 7 "<method id> wrote a non-finite value at row R, column C from finite input". Import
 * refuses a nested container as qmx_estimator_import_from_buffer does (among others 14 for
 * a state field no fit leaves NaN or infinite). */
QMX_API qmx_status_t qmx_multimodal_pipeline_create(qmx_context_s* ctx, const qmx_multimodal_recipe_v1_t* recipe,
                                                    qmx_multimodal_pipeline_s** out);
QMX_API void qmx_multimodal_pipeline_destroy(qmx_multimodal_pipeline_s* pipeline);
/* Fits encoders and head on the views and a rows x 1 target; a failed fit changes nothing. */
QMX_API qmx_status_t qmx_multimodal_pipeline_fit(qmx_context_s* ctx, qmx_multimodal_pipeline_s* pipeline,
                                                 int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                 const qmx_matrix_view_t* y);
/* rows x 1 float64 predictions. */
QMX_API qmx_status_t qmx_multimodal_pipeline_predict(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* pipeline,
                                                     int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                     const qmx_matrix_view_t* out);
/* Width of the fused features; 6 while unfitted. */
QMX_API qmx_status_t qmx_multimodal_pipeline_transform_cols(const qmx_multimodal_pipeline_s* pipeline, int64_t* out);
/* rows x fused width float64 features. */
QMX_API qmx_status_t qmx_multimodal_pipeline_transform(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* pipeline,
                                                       int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                       const qmx_matrix_view_t* out);
/* The "QMXF" buffer, bounded by min(state-size limit, 64 MiB). */
QMX_API qmx_status_t qmx_multimodal_pipeline_export_size(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* pipeline,
                                                         uint64_t* out_size);
QMX_API qmx_status_t qmx_multimodal_pipeline_export_to_buffer(qmx_context_s* ctx,
                                                              const qmx_multimodal_pipeline_s* pipeline, void* dst,
                                                              uint64_t capacity, uint64_t* out_len);
/* A fitted pipeline from a "QMXF" buffer written with the same recipe. */
QMX_API qmx_status_t qmx_multimodal_pipeline_import_from_buffer(qmx_context_s* ctx,
                                                                const qmx_multimodal_recipe_v1_t* recipe,
                                                                const void* data, uint64_t size,
                                                                qmx_multimodal_pipeline_s** out);

/* Classifiers. */
QMX_API qmx_status_t qmx_multimodal_classifier_create(qmx_context_s* ctx,
                                                      const qmx_multimodal_classifier_recipe_v1_t* recipe,
                                                      qmx_multimodal_classifier_s** out);
QMX_API void qmx_multimodal_classifier_destroy(qmx_multimodal_classifier_s* classifier);
/* Fits on one int64 label per row; a failed fit changes nothing. */
QMX_API qmx_status_t qmx_multimodal_classifier_fit(qmx_context_s* ctx, qmx_multimodal_classifier_s* classifier,
                                                   int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                                                   const int64_t* labels, int64_t n_labels);
QMX_API qmx_status_t qmx_multimodal_classifier_predict_labels(qmx_context_s* ctx,
                                                              const qmx_multimodal_classifier_s* classifier,
                                                              int32_t n_sources,
                                                              const qmx_multimodal_source_view_v1_t* views,
                                                              int64_t* labels_out, int64_t n_labels);
/* rows x classes float64 scores and probabilities. */
QMX_API qmx_status_t qmx_multimodal_classifier_decision_function(qmx_context_s* ctx,
                                                                 const qmx_multimodal_classifier_s* classifier,
                                                                 int32_t n_sources,
                                                                 const qmx_multimodal_source_view_v1_t* views,
                                                                 const qmx_matrix_view_t* out);
QMX_API qmx_status_t qmx_multimodal_classifier_predict_proba(qmx_context_s* ctx,
                                                             const qmx_multimodal_classifier_s* classifier,
                                                             int32_t n_sources,
                                                             const qmx_multimodal_source_view_v1_t* views,
                                                             const qmx_matrix_view_t* out);
/* Class labels, ascending; a null dst with capacity 0 is a size query. */
QMX_API qmx_status_t qmx_multimodal_classifier_classes(const qmx_multimodal_classifier_s* classifier, int64_t* dst,
                                                       int64_t capacity, int64_t* out_count);
QMX_API qmx_status_t qmx_multimodal_classifier_n_outputs(const qmx_multimodal_classifier_s* classifier,
                                                         uint64_t* out);
QMX_API qmx_status_t qmx_multimodal_classifier_transform_cols(const qmx_multimodal_classifier_s* classifier,
                                                              int64_t* out);
QMX_API qmx_status_t qmx_multimodal_classifier_transform(qmx_context_s* ctx,
                                                         const qmx_multimodal_classifier_s* classifier,
                                                         int32_t n_sources,
                                                         const qmx_multimodal_source_view_v1_t* views,
                                                         const qmx_matrix_view_t* out);
/* The "QMXC" buffer. Import refuses (14) what no fit leaves: a class table whose classes the
 * head's working set cannot take with the recipe's n_components ((n_components + 1) x
 * (classes - 1) above 4096), and an n_components above the fused width. */
QMX_API qmx_status_t qmx_multimodal_classifier_export_size(qmx_context_s* ctx,
                                                           const qmx_multimodal_classifier_s* classifier,
                                                           uint64_t* out_size);
QMX_API qmx_status_t qmx_multimodal_classifier_export_to_buffer(qmx_context_s* ctx,
                                                                const qmx_multimodal_classifier_s* classifier,
                                                                void* dst, uint64_t capacity, uint64_t* out_len);
QMX_API qmx_status_t qmx_multimodal_classifier_import_from_buffer(
    qmx_context_s* ctx, const qmx_multimodal_classifier_recipe_v1_t* recipe, const void* data, uint64_t size,
    qmx_multimodal_classifier_s** out);

#ifdef __cplusplus
}
#endif

#endif
