/* virazo: hyper-parameter optimization by ask and tell: the options record, search spaces,
 * and the records of trials. */
#ifndef VIRAZO_OPTIMIZER_H
#define VIRAZO_OPTIMIZER_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. A trial belongs to the optimizer that asked for it. */
typedef struct qmx_search_space_s qmx_search_space_s;
typedef struct qmx_optimizer_s qmx_optimizer_s;
typedef struct qmx_trial_s qmx_trial_s;

/* How an optimizer proposes trials (options field `sampler`). */
typedef enum qmx_sampler_kind_t {
  QMX_SAMPLER_RANDOM = 0,
  QMX_SAMPLER_SOBOL = 1,
  QMX_SAMPLER_LHS = 2,
  QMX_SAMPLER_TERNARY = 3,
  QMX_SAMPLER_GA = 4,
  QMX_SAMPLER_PSO = 5,
  QMX_SAMPLER_CMAES = 6,
  QMX_SAMPLER_TPE = 7,
  QMX_SAMPLER_GP_EI = 8,
  QMX_ENUM_INT32_RANGE(QMX_SAMPLER_)
} qmx_sampler_kind_t;

/* How running trials are stopped early from their intermediate reports (options field `pruner`). */
typedef enum qmx_pruner_kind_t {
  QMX_PRUNER_NONE = 0,
  QMX_PRUNER_MEDIAN = 1,
  QMX_PRUNER_ASHA = 2,
  QMX_PRUNER_HYPERBAND = 3,
  QMX_PRUNER_RACING = 4,
  QMX_ENUM_INT32_RANGE(QMX_PRUNER_)
} qmx_pruner_kind_t;

/* Whether smaller or larger objective values are better; AUTO takes it from the metric. */
typedef enum qmx_opt_direction_t {
  QMX_OPT_DIRECTION_AUTO = 0,
  QMX_OPT_DIRECTION_MINIMIZE = 1,
  QMX_OPT_DIRECTION_MAXIMIZE = 2,
  QMX_ENUM_INT32_RANGE(QMX_OPT_DIRECTION_)
} qmx_opt_direction_t;

/* Objective metric codes (options field `metric`). The accepted codes are 0 to 3 and 16 to 19;
 * with direction AUTO, codes 3, 16, 17 and 18 are maximized and all others minimized. */
typedef enum qmx_metric_t {
  QMX_METRIC_RMSE = 0,
  QMX_METRIC_MSE = 1,
  QMX_METRIC_MAE = 2,
  QMX_METRIC_R2 = 3,
  QMX_ENUM_INT32_RANGE(QMX_METRIC_)
} qmx_metric_t;

/* Kinds of search-space parameters. */
typedef enum qmx_param_kind_t {
  QMX_PARAM_INT = 0,
  QMX_PARAM_FLOAT = 1,
  QMX_PARAM_LOG_INT = 2,
  QMX_PARAM_LOG_FLOAT = 3,
  QMX_PARAM_CATEGORICAL = 4,
  QMX_PARAM_ORDINAL = 5,
  QMX_PARAM_SORTED_TUPLE = 6,
  QMX_ENUM_INT32_RANGE(QMX_PARAM_)
} qmx_param_kind_t;

/* How the choices of a categorical parameter are given and labelled. */
typedef enum qmx_category_type_t {
  QMX_CATEGORY_STRING = 0,
  QMX_CATEGORY_INT = 1,
  QMX_CATEGORY_FLOAT = 2,
  QMX_CATEGORY_BOOL = 3,
  QMX_ENUM_INT32_RANGE(QMX_CATEGORY_)
} qmx_category_type_t;

/* Constraints: kinds 0 to 2 reject whole trials; kinds 3 and 4 switch a child parameter on
 * only when its parent's chosen label is (3) or is not (4) among the given labels. */
typedef enum qmx_constraint_kind_t {
  QMX_CONSTRAINT_MUTEX = 0,
  QMX_CONSTRAINT_REQUIRES = 1,
  QMX_CONSTRAINT_EXCLUDES = 2,
  QMX_CONDITION_ACTIVE_IF_IN = 3,
  QMX_CONDITION_ACTIVE_IF_NOT_IN = 4,
  QMX_ENUM_INT32_RANGE(QMX_CONSTRAINT_)
} qmx_constraint_kind_t;

/* Life of a trial: running from ask until a terminal report. */
typedef enum qmx_trial_status_t {
  QMX_TRIAL_RUNNING = 0,
  QMX_TRIAL_COMPLETED = 1,
  QMX_TRIAL_PRUNED = 2,
  QMX_TRIAL_FAILED = 3,
  QMX_TRIAL_CANCELLED = 4,
  QMX_ENUM_INT32_RANGE(QMX_TRIAL_)
} qmx_trial_status_t;

/* The optimizer options, a caller-allocated record of exactly this 120-byte layout; fill it
 * with qmx_optimizer_options_init and change the fields you need. */
typedef struct qmx_optimizer_options_t {
  uint64_t struct_size;     /* at least 120 */
  uint32_t sampler;         /* qmx_sampler_kind_t */
  uint32_t pruner;          /* qmx_pruner_kind_t */
  uint32_t direction;       /* qmx_opt_direction_t */
  uint32_t eval_mode;       /* 0 to 2; only 1 (mean) is implemented */
  uint32_t metric;          /* qmx_metric_t */
  uint32_t liar;            /* 0 to 3; only 0 (none) is implemented */
  int32_t n_startup_trials; /* start-up trials of TPE, GP-EI and the median pruner; LHS strata */
  uint32_t alignment;       /* not read */
  uint64_t seed;            /* seed of the optimizer's random engine */
  double timeout_seconds;   /* time budget from creation; 0 = none */
  int32_t max_resource;     /* Hyperband's maximum resource; 0 for every other pruner */
  int32_t reduction_factor; /* ASHA's and Hyperband's factor; 0 = the default 3 */
  uint8_t reserved[56];     /* must be zero */
} qmx_optimizer_options_t;

/* Sets every byte to zero, then struct_size 120, eval_mode 1 and n_startup_trials 10: the
 * random sampler without pruner, metric 0 minimized, seed 0. Null is ignored. */
QMX_API void qmx_optimizer_options_init(qmx_optimizer_options_t* options);

/* Search spaces. The add calls check only pointers, counts, bounds the record cannot hold and
 * UTF-8 validity of the texts, and report by status alone (no context): 2 null pointer, 1 bad
 * value, 9 out of memory, 255 other failure; a failed call leaves the space unchanged. Names,
 * choices, constraint references and conditions are checked when an optimizer is made. */
QMX_API qmx_status_t qmx_search_space_create(qmx_search_space_s** out);
/* Frees the space; null is accepted. Optimizers keep their own copy of it. */
QMX_API void qmx_search_space_destroy(qmx_search_space_s* space);
/* The number of parameters added; a sorted tuple counts once. */
QMX_API qmx_status_t qmx_search_space_num_params(const qmx_search_space_s* space, int32_t* count);
/* An integer grid low, low + step, ... up to high, or with log set an integer on a log scale
 * (low > 0). Bounds and step must lie in [-2^53, 2^53]; high >= low; step >= 0. */
QMX_API qmx_status_t qmx_search_space_add_int(qmx_search_space_s* space, const char* name, int64_t low, int64_t high,
                                              int64_t step, int32_t log);
/* A floating parameter in [low, high]; step 0 is continuous, step > 0 a grid anchored at low.
 * With log set both bounds must be positive. */
QMX_API qmx_status_t qmx_search_space_add_float(qmx_search_space_s* space, const char* name, double low,
                                                double high, double step, int32_t log);
/* count choices read from `values` as an array of texts (QMX_CATEGORY_STRING; a null text is
 * the empty label), int64 (INT; labelled by their decimal text), double (FLOAT; labelled by
 * "%.17g") or int32 (BOOL; 0 "false", 1 "true"). */
QMX_API qmx_status_t qmx_search_space_add_categorical(qmx_search_space_s* space, const char* name,
                                                      int32_t category_type, const void* values, int32_t count);
/* Ordered numeric choices, each labelled by its "%.17g" text. */
QMX_API qmx_status_t qmx_search_space_add_ordinal(qmx_search_space_s* space, const char* name, const double* values,
                                                  int32_t count);
/* `length` values from [low, high] (whole numbers when `integer` is set) kept in ascending
 * order; a trial holds them as name#0, name#1, ... */
QMX_API qmx_status_t qmx_search_space_add_sorted_tuple(qmx_search_space_s* space, const char* name, int32_t length,
                                                       double low, double high, int32_t integer);
/* A constraint of `kind` over count (parameter, label) references; labels may be null (all
 * empty), an empty label matches any value. A condition (kind 3 or 4, count 2) names the
 * child first (label empty) and the parent second with one of its labels; its child must
 * already exist (else 1, nothing appended). */
QMX_API qmx_status_t qmx_search_space_add_constraint(qmx_search_space_s* space, int32_t kind,
                                                     const char* const* refs, const char* const* labels,
                                                     int32_t count);

#ifdef __cplusplus
}
#endif

#endif
