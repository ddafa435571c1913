/* virazo: the method registry, per-method parameter sets and the fit-input record of the
 * estimator interface. */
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

#ifdef __cplusplus
}
#endif

#endif
