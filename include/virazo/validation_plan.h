/* virazo: validation plans, the cross-validation folds over which a model is scored. */
#ifndef VIRAZO_VALIDATION_PLAN_H
#define VIRAZO_VALIDATION_PLAN_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates an empty plan (n_samples 0, no folds); *out is null after any failure. */
QMX_API qmx_status_t qmx_validation_plan_create(qmx_validation_plan_s** out);
/* Frees the plan and its folds; null is accepted. */
QMX_API void qmx_validation_plan_destroy(qmx_validation_plan_s* plan);
/* The number of rows the plan is meant for; a negative count is refused (1). */
QMX_API qmx_status_t qmx_validation_plan_set_n_samples(qmx_validation_plan_s* plan, int64_t n);
QMX_API qmx_status_t qmx_validation_plan_get_n_samples(const qmx_validation_plan_s* plan, int64_t* out);
/* Appends a fold, copying both index lists as given. Each list needs at least one index (1).
 * Ranges, duplicates and overlap are checked by the consumer of the plan. */
QMX_API qmx_status_t qmx_validation_plan_add_fold(qmx_validation_plan_s* plan, const int64_t* train, int64_t n_train,
                                                  const int64_t* test, int64_t n_test);
QMX_API qmx_status_t qmx_validation_plan_get_n_folds(const qmx_validation_plan_s* plan, int32_t* out);

#ifdef __cplusplus
}
#endif

#endif
