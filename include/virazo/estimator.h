/* virazo: the method registry and its manifest, per-method parameter sets, and the estimator
 * interface with its fit-input record and export container. */
#ifndef VIRAZO_ESTIMATOR_H
#define VIRAZO_ESTIMATOR_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A parameter set bound to one registered method (qmx_params_create / qmx_params_destroy). */
typedef struct qmx_params_s qmx_params_s;

/* Type of a method parameter. int, bool, enum and int_array values are 64-bit integers (an
 * enum value is the index of its choice); double and double_array values are doubles. */
typedef enum qmx_method_param_type_t {
  QMX_METHOD_PARAM_INT = 1,
  QMX_METHOD_PARAM_DOUBLE = 2,
  QMX_METHOD_PARAM_BOOL = 3,
  QMX_METHOD_PARAM_ENUM = 4,
  QMX_METHOD_PARAM_INT_ARRAY = 5,
  QMX_METHOD_PARAM_DOUBLE_ARRAY = 6,
  QMX_ENUM_INT32_RANGE(QMX_METHOD_PARAM_)
} qmx_method_param_type_t;

/* Size-versioned records: the caller sets struct_size to the size it allocated. A successful
 * call fills the known prefix and keeps the size word; a record below its minimum size is
 * zeroed over its first struct_size bytes and the call returns 1. Texts and arrays they point
 * to belong to the library and live as long as it is loaded. */

/* One registered method (88 bytes). */
typedef struct qmx_method_info_v1_t {
  uint32_t struct_size;
  int32_t kind;              /* 1 estimator, 2 procedure */
  const char* method_id;
  const char* fq_name;       /* a longer dotted name, reported only */
  uint32_t roles;            /* 1 transformer, 2 regressor, 4 classifier, 8 selector, 16 sample_filter,
                                32 splitter, 64 augmenter, 128 generic */
  int32_t n_params;
  uint64_t capabilities;     /* of a new, unfitted estimator of the method; 0 for a procedure */
  const char* state_format;  /* empty for a procedure */
  /* Fit-input requirements, 0 none (refused when given), 1 optional, 2 required, in the order
   * y, labels, sample_weight, groups, feature_groups, blocks, axis, target_domain, fold_ids. */
  int32_t inputs[9];
  uint32_t reserved;
} qmx_method_info_v1_t;

/* One parameter of a method (64 bytes; 56 are accepted, then `recorded` is left out). */
typedef struct qmx_method_param_info_v1_t {
  uint32_t struct_size;
  int32_t type;                /* qmx_method_param_type_t */
  const char* name;
  int32_t has_default;         /* 0: the parameter is required */
  int32_t n_choices;           /* enum choices; 0 for other types */
  int64_t default_count;       /* 0 without a default or when the default is reported as none */
  double min;                  /* closed bounds; NaN where unbounded */
  double max;
  const char* const* choices;  /* enum choice texts in index order; null for other types */
  int32_t recorded;
  uint32_t reserved;
} qmx_method_param_info_v1_t;

/* The inputs of an estimator fit or a procedure run (144 bytes). struct_size is the number of
 * bytes the caller filled (at least 16); fields beyond it read as absent. An array is absent
 * when its pointer is null, whatever its count says. */
typedef struct qmx_fit_inputs_v1_t {
  uint32_t struct_size;
  uint32_t reserved;
  const qmx_matrix_view_t* X;              /* required */
  const qmx_matrix_view_t* y;              /* X's rows, at least one column */
  const int64_t* labels;                   /* one class label per row */
  int64_t n_labels;
  const double* sample_weight;             /* one weight per row */
  int64_t n_sample_weight;
  const int64_t* groups;                   /* one group id per row */
  int64_t n_groups;
  const int64_t* feature_groups;           /* one group id per column */
  int64_t n_feature_groups;
  const int64_t* blocks;                   /* widths of consecutive column blocks, summing to X's columns */
  int64_t n_blocks;
  const double* axis;                      /* one axis value (wavelength) per column */
  int64_t n_axis;
  const qmx_matrix_view_t* target_domain;  /* X's columns, any row count */
  const int64_t* fold_ids;                 /* one non-negative fold id per row */
  int64_t n_fold_ids;
} qmx_fit_inputs_v1_t;

/* Number of registered methods (209). */
QMX_API qmx_status_t qmx_method_count(int32_t* out_count);
/* Index of the method with exactly this id; -1 and status 1 when none has it. */
QMX_API qmx_status_t qmx_method_find(const char* method_id, int32_t* out_index);
/* Description of method `method_index`; 1 for an index outside the registry. */
QMX_API qmx_status_t qmx_method_info_v1(int32_t method_index, qmx_method_info_v1_t* info);
/* Description of parameter `param_index` of a method; 1 when either index does not exist. */
QMX_API qmx_status_t qmx_method_param_info_v1(int32_t method_index, int32_t param_index,
                                              qmx_method_param_info_v1_t* info);
/* A parameter's default values. The count is written first; a null dst with capacity 0 is a
 * size query, a short capacity gives 1. 1 for a parameter without a default or of the other
 * family. A default reported as none has count 0. */
QMX_API qmx_status_t qmx_method_param_default_int(int32_t method_index, int32_t param_index, int64_t* dst,
                                                  int64_t capacity, int64_t* out_count);
QMX_API qmx_status_t qmx_method_param_default_double(int32_t method_index, int32_t param_index, double* dst,
                                                     int64_t capacity, int64_t* out_count);

/* Settings in the data's units. Most answers scale with the data: X or y in other units give
 * the same answer in those units. A few settings (and their defaults) are values in the
 * data's units, so the same setting means another thing for data of another size: on
 * derivative spectra (values near 1e-5) or concentrations given as fractions, a default
 * chosen for data near 1 can outweigh the data, and on raw counts (1e4 .. 1e9) vanish beside
 * it. They are, by row:
 *   the eps of preprocessing.scatter.vsn, .weighted_snv, .piecewise_snv, .localized_msc and
 *     .piecewise_msc (X's unit; advanced_alignment.h);
 *   min_variance of filters.spectral_quality (X's unit squared; outlier_detection.h);
 *   the minimum bin width 1e-8 of preprocessing.resampling.kbins_discretizer and the edges
 *     of .range_discretizer (X's unit; transform_resampling.h);
 *   the penalties lam_0, lam_1, lam_2 of preprocessing.baselines.beads (transform_baseline.h);
 *   the noise columns of amplitude 1 of selection.uve and selection.emcuve (X's unit;
 *     feature_selection.h);
 *   gamma and coef0 of models.pls.kernel, ridge_lambda of models.regularized.ridge_pls,
 *     group_lambda of models.sparse.group_sparse_pls, l1_lambda and fusion_lambda of
 *     .fused_sparse_pls, di_lambda of models.transfer.di_pls (estimators_fit.h);
 *   alpha of models.specialized.ecr, the balance of a term of degree 2 in y against one of
 *     degree 0 (estimators_fit.h);
 *   the Ridge penalties of the zad_pop rows (ridge_lambdas and alphas of the chain, superblock
 *     and calibration rows without block scaling, the fixed grid 1e-4 .. 100 of
 *     zad_pop.robust_hpo) and the regularizer of zad_pop.ridge_blender (model_selection.h,
 *     zad_calibration.h);
 *   the amplitudes, offsets and noise deviations of the augmenters (augmentation.h).
 * Every other hidden test or constant is taken relative to the data's own scale. */

/* A new parameter set for a method, every parameter unset (it then takes its default). */
QMX_API qmx_status_t qmx_params_create(qmx_context_s* ctx, int32_t method_index, qmx_params_s** out_params);
/* Frees the set; null is accepted. */
QMX_API void qmx_params_destroy(qmx_params_s* params);
/* Setters: 1 for an unknown name, a type other than the parameter's, a wrong count or a value
 * outside the parameter's bounds, choices or finite range; 2 for a missing value pointer. A
 * refused value leaves the set unchanged. No message is left. */
QMX_API qmx_status_t qmx_params_set_int(qmx_params_s* params, const char* name, int64_t value);
QMX_API qmx_status_t qmx_params_set_double(qmx_params_s* params, const char* name, double value);
QMX_API qmx_status_t qmx_params_set_bool(qmx_params_s* params, const char* name, int32_t value);
QMX_API qmx_status_t qmx_params_set_enum(qmx_params_s* params, const char* name, const char* value);
QMX_API qmx_status_t qmx_params_set_int_array(qmx_params_s* params, const char* name, const int64_t* values,
                                              int64_t count);
QMX_API qmx_status_t qmx_params_set_double_array(qmx_params_s* params, const char* name, const double* values,
                                                 int64_t count);
/* 1 with "missing required parameter 'name'" while a parameter without default is unset. */
QMX_API qmx_status_t qmx_params_validate(qmx_context_s* ctx, const qmx_params_s* params);
/* A parameter's effective values (the set value, else the default), with the count and
 * capacity rules of the default queries. */
QMX_API qmx_status_t qmx_params_get_int(const qmx_params_s* params, const char* name, int64_t* dst,
                                        int64_t capacity, int64_t* out_count);
QMX_API qmx_status_t qmx_params_get_double(const qmx_params_s* params, const char* name, double* dst,
                                           int64_t capacity, int64_t* out_count);

/* The registry as one JSON document {"abi":"2.17.0","methods":[...]}: every method with its
 * roles, pipeline node kinds, capabilities, state format, fit inputs and parameters, one
 * method a line, the same bytes on every call. The length (no terminator is written) goes
 * to *out_len; a null dst is a size query; a capacity below the length gives 1. */
QMX_API qmx_status_t qmx_method_manifest_json(char* dst, uint64_t capacity, uint64_t* out_len);

/* ---- Estimators and procedures ----------------------------------------------------- */

/* A registered estimator: created by method id, fitted, applied, queried and destroyed.
 * Functions that take a context leave a message there on failure; the others leave none.
 * Where no more specific reason applies, the message names the function, the method id and
 * the status ("qmx_estimator_transform failed for method '<id>': invalid argument"). A
 * success that has nothing to say leaves the context's message as it was. A null context
 * is allowed in every estimator function and in qmx_procedure_run: the call then runs as
 * with a fresh default context (its default settings and state-size limit), with the same
 * status and results, and leaves no message. An exception inside gives 9 "out of memory"
 * or 255 with its own text.
 * Threads: the functions that take the estimator as const (transform, predict, the class
 * scores and labels, apply_mask, the queries and export) never write to it, so one fitted
 * estimator may serve several threads at once, with results identical to one thread's. A
 * context may not be shared: give each thread its own (or none). Fit, import and destroy
 * need the estimator to themselves. */
typedef struct qmx_estimator_s qmx_estimator_s;

/* A new, unfitted estimator of the method `method_id` with its own copy of `params` (null:
 * every parameter at its default). 1 for an unknown id, a procedure, params made for
 * another method or a required parameter left unset. *out is null after any failure. */
QMX_API qmx_status_t qmx_estimator_create(qmx_context_s* ctx, const char* method_id, const qmx_params_s* params,
                                          qmx_estimator_s** out);
/* Frees the estimator; null is accepted. */
QMX_API void qmx_estimator_destroy(qmx_estimator_s* est);
/* Fits a fresh copy of the method on the inputs; the estimator changes only on success. A
 * method that learns its state from the values of X, y or the target domain refuses a NaN
 * or infinite one with 1 ("%s contains NaN or Inf at row %llu col %llu" naming "X", "Y"
 * or "target_domain", or its family's own message), except where a NaN stands for a
 * missing value (the missing-aware NIPALS, the y-outlier filter's y).
 * A fit never keeps a state its own import would refuse: the fitted state of a method that
 * can be exported is decoded as qmx_estimator_import_from_buffer decodes it (whatever the
 * context's state-size limit, which bounds what a caller imports, not what a fit makes),
 * and a refusal (for example a coefficient that overflowed to infinity on data near the
 * largest double) gives 7 "fitted state is refused by its own import: " followed by the
 * import's message, the estimator keeping its previous fit. */
QMX_API qmx_status_t qmx_estimator_fit(qmx_context_s* ctx, qmx_estimator_s* est, const qmx_fit_inputs_v1_t* inputs);
QMX_API qmx_status_t qmx_estimator_is_fitted(const qmx_estimator_s* est, int32_t* out);
/* The registry index and the capability bits, 0 while unfitted: 1 transform, 2 predict,
 * 4 predict_proba, 8 decision_function, 16 predict_labels, 32 selected_indices, 64 apply_mask,
 * 128 serializable, 256 affine, 512 retains training rows. */
QMX_API qmx_status_t qmx_estimator_info(const qmx_estimator_s* est, int32_t* out_method_index,
                                        uint64_t* out_capabilities);
/* Columns of the training matrix; 6 while unfitted. */
QMX_API qmx_status_t qmx_estimator_n_features_in(const qmx_estimator_s* est, int64_t* out);
/* Width of the predict, decision_function and predict_proba outputs; 6 while unfitted. */
QMX_API qmx_status_t qmx_estimator_n_outputs(const qmx_estimator_s* est, int64_t* out);
/* Width of the transform output; 10 for a method that does not transform. */
QMX_API qmx_status_t qmx_estimator_transform_cols(const qmx_estimator_s* est, int64_t* out);

/* Operations on X (F64, the fitted column count) into `out` (F64, X's rows, the operation's
 * width), checked in this order: estimator (2, 6), output present (2), the method's roles
 * and capabilities (10), X (2, 1, 4, 5, 3), output shape (3); then the method's own status.
 * Finite in, finite out: when X is finite and the method wrote a NaN or an infinity (a
 * stored state no fit leaves, an overflow), the call answers 7 with "<method id> wrote a
 * non-finite value at row R, column C from finite input", naming the first such value in
 * row-major order; `out` then holds what the method wrote, in any layout. A method that
 * refuses on its own (a row it cannot correct, a correction that overflows) answers its own
 * status and message and names no position: the values it did not write are the caller's,
 * and a strided or column-major `out` (written through scratch) is left as it was.
 * Localized and piecewise MSC with eps 0 are exempt: their arithmetic then divides by a
 * slope that may vanish (a window the reference cannot regress, a row flat against it) and
 * writes NaN or an infinity there. At any eps above 0 they are guarded as every other
 * transform.
 * `out` may overlap X (or be X itself, for an output as wide as X): the result is then
 * computed into scratch and written to `out` only on success, equal to a call with a
 * separate output.
 * "preprocessing.orthogonalization.epo" has no external parameter at transform time: its
 * transform returns X (up to rounding); the fitted slopes on d travel in its export. */
QMX_API qmx_status_t qmx_estimator_transform(qmx_context_s* ctx, const qmx_estimator_s* est,
                                             const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
QMX_API qmx_status_t qmx_estimator_predict(qmx_context_s* ctx, const qmx_estimator_s* est, const qmx_matrix_view_t* X,
                                           const qmx_matrix_view_t* out);
QMX_API qmx_status_t qmx_estimator_decision_function(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                     const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
QMX_API qmx_status_t qmx_estimator_predict_proba(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                 const qmx_matrix_view_t* X, const qmx_matrix_view_t* out);
/* One class label per row of X (n_labels = X's rows). */
QMX_API qmx_status_t qmx_estimator_predict_labels(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                  const qmx_matrix_view_t* X, int64_t* labels, int64_t n_labels);
/* One flag per row of X (n_mask = X's rows): nonzero keeps the row. `y` may be null. */
QMX_API qmx_status_t qmx_estimator_apply_mask(qmx_context_s* ctx, const qmx_estimator_s* est,
                                              const qmx_matrix_view_t* X, const qmx_matrix_view_t* y, uint8_t* mask,
                                              int64_t n_mask);
/* The class labels of a classifier and the selected column indices of a selector. The count
 * is written first; a null dst with capacity 0 is a size query, a short capacity gives 1. */
QMX_API qmx_status_t qmx_estimator_classes(const qmx_estimator_s* est, int64_t* dst, int64_t capacity,
                                           int64_t* out_count);
QMX_API qmx_status_t qmx_estimator_selected_indices(const qmx_estimator_s* est, int64_t* dst, int64_t capacity,
                                                    int64_t* out_count);
/* The result container of the fit, owned by the estimator until its next successful fit or
 * its destroy; 10 for a method whose fit produces none. */
QMX_API qmx_status_t qmx_estimator_fit_result(const qmx_estimator_s* est, const qmx_method_result_s** out);
/* 1 when an export of the fitted state would hold training rows. */
QMX_API qmx_status_t qmx_estimator_contains_training_rows(const qmx_estimator_s* est, int32_t* out);
/* A copy of the estimator's parameter set, freed with qmx_params_destroy. */
QMX_API qmx_status_t qmx_estimator_get_params(qmx_context_s* ctx, const qmx_estimator_s* est, qmx_params_s** out);

/* ---- Export container ---------------------------------------------------------------- */

/* Export flag: allow a state that holds training rows (qmx_estimator_contains_training_rows). */
#define QMX_EXPORT_ALLOW_TRAINING_ROWS ((uint32_t)1)

/* Size of the "QMXE" buffer of a fitted estimator: 2 null estimator, 6 not fitted, 1 a flag
 * other than QMX_EXPORT_ALLOW_TRAINING_ROWS, 10 a state that cannot be exported, 1 a state
 * holding training rows without the flag. *out_size is 0 after any failure. */
QMX_API qmx_status_t qmx_estimator_export_size(qmx_context_s* ctx, const qmx_estimator_s* est, uint32_t flags,
                                               uint64_t* out_size);
/* Writes the buffer: the checks of qmx_estimator_export_size, then 1 "export buffer is too
 * small" below its size, and 255 when the fitted state cannot be written as laid out (dst
 * then holds no container). A null dst or out_len gives 2 and touches nothing; otherwise
 * *out_len is 0 until the buffer is written. */
QMX_API qmx_status_t qmx_estimator_export_to_buffer(qmx_context_s* ctx, const qmx_estimator_s* est, uint32_t flags,
                                                    uint8_t* dst, uint64_t capacity, uint64_t* out_len);
/* A fitted estimator from a buffer: 1 above the context's state-size limit (the default
 * limit when ctx is null), 14 a damaged buffer, 15 another format or writer ABI major, 10 a
 * buffer naming no estimator. Every parameter is checked as by its setter; an intact state
 * that this build cannot rebuild from its parameters (a Savitzky-Golay degree out of
 * reach, in a transform or in a model's recipe; a Gaussian order or radius beyond its work
 * limit, or an order too high for accurate weights; a fractional kernel bank beyond its work
 * limit) gives 1 with that refusal's message. A state field that no fit leaves NaN or
 * infinite and holds one gives 14, its message ending in ": '<field>' is not finite"; a
 * parameter that would make the method build tables larger than the context's state-size
 * limit gives 14 "QMXE parameter value is invalid '<name>'".
 * A transform's state is refused with 14: "transformer state must be one TST1 block" (a
 * method that learns its state) or "transformer state must be one WTD1 block" (one whose
 * state is its input width); "transformer state does not match the method" for a block its
 * method cannot load, ending in ": '<field>' is not finite" as above, or in ": '<field>'
 * <problem>" for a finite value no fit leaves: 'scale' "is below the smallest deviation a
 * fit leaves (2^-537)" (standard scaling), 'col_max' "is below col_min" or "is negative"
 * (simple scaling, normalisation), 'axis' "is not strictly increasing" or "lies outside
 * [crop_min, crop_max]" and 'kept' "is not a strictly increasing list of input columns"
 * (the resampler), 'scale_factors' "is zero, negative or subnormal" or "is not 1 without
 * scaling" (OSC), 'weights' "is not a normalized weight in [0, 1]" (VSN). A
 * Savitzky-Golay transform whose parameters are served but whose state would take more
 * than the context's state-size limit gives 14 "QMXE Savitzky-Golay state exceeds the
 * context state-size limit".
 * The bound on a k-bins discretizer's bins (at most 4096; its fit answers 1 "k-bins
 * discretizer fits at most 4096 bins; got n_bins <n>") is on the fit's work alone: a stored
 * state of more bins, as an earlier build fitted, imports and transforms as it did, held
 * only to the state-size limit above. A null data or out gives 2. *out is null after any
 * failure. */
QMX_API qmx_status_t qmx_estimator_import_from_buffer(qmx_context_s* ctx, const uint8_t* data, uint64_t size,
                                                      qmx_estimator_s** out);

/* Runs the procedure at `method_index` once (params null: every parameter at its default).
 * On success *out holds a result container freed with qmx_method_result_destroy; it is null
 * after any failure. */
QMX_API qmx_status_t qmx_procedure_run(qmx_context_s* ctx, int32_t method_index, const qmx_params_s* params,
                                       const qmx_fit_inputs_v1_t* inputs, qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
