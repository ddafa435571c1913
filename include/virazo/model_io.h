/* virazo: models in and out of the library: the "QMXM" model buffer (export, import and
 * inspection without importing) and predict-only models built from an affine predictor. */
#ifndef VIRAZO_MODEL_IO_H
#define VIRAZO_MODEL_IO_H

#include "virazo/common.h"
#include "virazo/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capability bits a model buffer's inspection reports (computed, never stored). */
#define QMX_MODEL_CAP_PREDICT ((uint64_t)1)          /* every importable model */
#define QMX_MODEL_CAP_TRANSFORM ((uint64_t)2)        /* every model but a linear predictor */
#define QMX_MODEL_CAP_LINEAR_PREDICTOR ((uint64_t)4) /* QMX_ALGO_LINEAR_PREDICTOR */
#define QMX_MODEL_CAP_PIPELINE ((uint64_t)8)         /* carries the SNV + Savitzky-Golay recipe */

/* What qmx_serialization_inspect_model_v1 reports about a valid model buffer. */
typedef struct qmx_serialized_model_info_v1_t {
  uint32_t info_version; /* 1 */
  uint32_t format_version; /* 1, or 2 with the preprocessing recipe */
  uint32_t abi_major;      /* ABI of the library that wrote the buffer */
  uint32_t abi_minor;
  uint32_t abi_patch;
  uint32_t algorithm;
  uint32_t solver;
  uint32_t deflation;
  uint64_t n_samples;
  int32_t n_features;
  int32_t n_targets;
  int32_t n_components;
  uint64_t capabilities; /* QMX_MODEL_CAP_* bits */
} qmx_serialized_model_info_v1_t;

/* The SNV + Savitzky-Golay recipe inside a version-2 model buffer (96 bytes). Without a
 * recipe only info_version and struct_size are set and n_operators is 0. */
typedef struct qmx_serialized_pipeline_info_v1_t {
  uint32_t info_version; /* 1 */
  uint32_t struct_size;  /* 96 */
  uint32_t pipeline_version;
  uint32_t n_operators;       /* 2 */
  uint32_t operator_kinds[2]; /* QMX_OPERATOR_SNV, QMX_OPERATOR_SAVGOL_SMOOTH */
  uint32_t window_length;
  uint32_t polyorder;
  uint32_t deriv;
  uint32_t fixed_one_a;
  double delta;
  uint32_t n_features_in;
  uint32_t n_features_out;
  uint32_t fixed_one_b;
  uint32_t fixed_one_c;
  uint64_t recipe_hash; /* FNV-1a 64 of the 84 recipe bytes */
  uint32_t with_mean;
  uint32_t with_std;
  uint32_t ddof;
  uint32_t mode; /* Savitzky-Golay edge mode: 4, "interp" */
  double cval;
} qmx_serialized_pipeline_info_v1_t;

/* An affine predictor Y = intercept + X B (caller memory, read only). */
typedef struct qmx_linear_predictor_t {
  int64_t n_samples;           /* training rows, recorded only; not negative */
  int32_t n_features;          /* p > 0 */
  int32_t n_targets;           /* q > 0 */
  const double* coefficients;  /* p x q, row-major: feature j, target m at j * q + m */
  const double* intercept;     /* q values */
} qmx_linear_predictor_t;

/* Exact byte count of the model's buffer. 1 (and *out_size 0) for a model whose buffer
 * could not be imported again, or a size beyond 64 bits. No context. Every model the
 * library hands out exports a buffer its import takes back: qmx_model_fit answers 7
 * ("model fit overflowed: '<field>' is not finite") rather than hand out a model holding a
 * value the import refuses. */
QMX_API qmx_status_t qmx_model_export_size(const qmx_model_s* model, uint64_t* out_size);
/* Writes the model's buffer (version 2 when it carries its preprocessing recipe).
 * *out_written is 0 after any failure; 1 for a capacity below the size, without writing. */
QMX_API qmx_status_t qmx_model_export_to_buffer(const qmx_model_s* model, void* buffer, uint64_t capacity,
                                                uint64_t* out_written);
/* Rebuilds a model from its buffer: 14 for a damaged buffer, 15 for an unknown format
 * version, 10 for a model kind this build cannot hold, and 1 with the Savitzky-Golay
 * parameter message for an intact buffer whose preprocessing recipe holds parameters this
 * build refuses (the inspection calls still describe such a buffer). An intact layout
 * holding a value no fit leaves is refused with 14 as well, naming the field: a NaN or an
 * infinity in tol or in any vector ("corrupt model buffer payload: '<field>' is not
 * finite"), or an x_scale entry nearer 0 than 2^-537, the smallest scale a fit leaves
 * ("... 'x_scale' is nearer 0 than the smallest scale a fit leaves (2^-537)"). The model's
 * tables are the vectors the buffer holds, so no state-size limit
 * applies. A buffer from another ABI imports and leaves a note in the context. *out_model
 * is null after any failure. */
QMX_API qmx_status_t qmx_model_import_from_buffer(qmx_context_s* ctx, const void* buffer, uint64_t size,
                                                  qmx_model_s** out_model);

/* Header peek: format version and writer ABI as stored (checks size and magic only). */
QMX_API qmx_status_t qmx_serialization_inspect(const void* buffer, uint64_t size, uint32_t* out_format_version,
                                               uint32_t* out_abi_major, uint32_t* out_abi_minor,
                                               uint32_t* out_abi_patch);
/* Validates the whole buffer without building a model and reports it; the record is
 * zero after any failure. It applies the import's rules, the 14 for a value no fit leaves
 * included, but not whether this build accepts the recipe's Savitzky-Golay parameters: an
 * intact buffer is described even when its import answers 1 for them. */
QMX_API qmx_status_t qmx_serialization_inspect_model_v1(const void* buffer, uint64_t size,
                                                        qmx_serialized_model_info_v1_t* out_info);
/* Reports the preprocessing recipe of a model buffer; info_size is the size of the
 * caller's record (at least 96, else 1 after zeroing what was given). It refuses what the
 * full inspection refuses and, like it, reports a recipe whose parameters the import
 * refuses. */
QMX_API qmx_status_t qmx_serialization_inspect_pipeline_v1(const void* buffer, uint64_t size,
                                                           qmx_serialized_pipeline_info_v1_t* out_info,
                                                           uint64_t info_size);

/* A predict-only model (QMX_ALGO_LINEAR_PREDICTOR) from coefficients and an intercept:
 * finite values only; it predicts, exports and imports, but has no latent transform. */
QMX_API qmx_status_t qmx_model_import_linear_predictor(qmx_context_s* ctx, const qmx_linear_predictor_t* predictor,
                                                       qmx_model_s** out_model);
/* The same from a method result marked "affine_predictor": its "coefficients" and
 * "intercept" (or, without an intercept, y_mean - x_mean B). */
QMX_API qmx_status_t qmx_model_from_method_result(qmx_context_s* ctx, const qmx_method_result_s* result,
                                                  qmx_model_s** out_model);

#ifdef __cplusplus
}
#endif

#endif
