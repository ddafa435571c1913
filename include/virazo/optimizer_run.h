/* virazo: running an optimization: optimizers and their trials, checkpoints, the trial
 * trace, and the cross-validated fine-tuning of PLS-family models. */
#ifndef VIRAZO_OPTIMIZER_RUN_H
#define VIRAZO_OPTIMIZER_RUN_H

#include "virazo/common.h"
#include "virazo/optimizer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmx_array_s qmx_array_s;

/* Optimizers. Only create and load take a context and leave messages in it; every other
 * call reports by status alone (2 null pointer, 9 out of memory, 255 internal error). */

/* A new optimizer over a copy of `space` (which may be destroyed afterwards). Options whose
 * struct_size is at least 120 are read by their first 120 bytes. Refusals of the options or
 * the space give their status (1, 10 or 11) with the reason in the context. */
QMX_API qmx_status_t qmx_optimizer_create(qmx_context_s* ctx, const qmx_search_space_s* space,
                                          const qmx_optimizer_options_t* options, qmx_optimizer_s** out);
/* Rebuilds an optimizer from a checkpoint written by qmx_optimizer_save: 14 for a damaged
 * or inconsistent buffer, 15 for another format version, 11 for an unavailable sampler. */
QMX_API qmx_status_t qmx_optimizer_load(qmx_context_s* ctx, const uint8_t* bytes, size_t length,
                                        qmx_optimizer_s** out);
/* Frees the optimizer with its trials; trial pointers handed out become invalid. Null is
 * accepted. */
QMX_API void qmx_optimizer_destroy(qmx_optimizer_s* optimizer);
/* A new running trial, owned by the optimizer. 1 when the sampler cannot fill one now (a
 * population sampler waiting for its generation), 17 once the time budget is used up. */
QMX_API qmx_status_t qmx_optimizer_ask(qmx_optimizer_s* optimizer, qmx_trial_s** out);
/* Up to n trials into trials[0..n); *got counts them. Stops early without error at the time
 * budget or a generation boundary once a trial was handed out. n = 0 asks nothing. */
QMX_API qmx_status_t qmx_optimizer_ask_batch(qmx_optimizer_s* optimizer, int32_t n, qmx_trial_s** trials,
                                             int32_t* got);
/* Fixes count (name, value) pairs for a later ask; a categorical or ordinal value is a choice
 * index. 10 for samplers that take no fixed trials; 1 for any pair that does not fit its
 * parameter, and then nothing is queued. */
QMX_API qmx_status_t qmx_optimizer_enqueue(qmx_optimizer_s* optimizer, const char* const* names,
                                           const double* values, int32_t count);
/* The trial completed with the finite objective `value`. */
QMX_API qmx_status_t qmx_optimizer_tell(qmx_optimizer_s* optimizer, int64_t trial_id, double value);
/* The terminal outcome of a trial: QMX_TRIAL_COMPLETED (value), _PRUNED, _FAILED or
 * _CANCELLED. For failed and cancelled trials `error` (null or empty for a default) is either
 * a plain message or "qmx.error.v1|CODE|F|message" with CODE of 2 to 64 characters A-Z, 0-9,
 * '_' (a letter first) and F "0" or "1" (retryable). Other statuses take no error text.
 * Repeating the same terminal report answers 0; any other report on a finished trial 1. */
QMX_API qmx_status_t qmx_optimizer_tell_result(qmx_optimizer_s* optimizer, int64_t trial_id, int32_t status,
                                               double value, const char* error);
/* An intermediate score at `step` (steps rise per trial). *should_prune (when given) is 1
 * when the pruner stopped the trial, which is then pruned. */
QMX_API qmx_status_t qmx_optimizer_tell_intermediate(qmx_optimizer_s* optimizer, int64_t trial_id, int32_t step,
                                                     double value, int32_t* should_prune);
/* The earliest completed trial with the best value; 6 while no trial has completed. */
QMX_API qmx_status_t qmx_optimizer_best(const qmx_optimizer_s* optimizer, qmx_trial_s** trial, double* value);
/* *match = 1 when both optimizers have the same search space and options (the seed
 * included); trials and sampler states are not compared. */
QMX_API qmx_status_t qmx_optimizer_configuration_matches(const qmx_optimizer_s* a, const qmx_optimizer_s* b,
                                                         int32_t* match);
/* The whole state as a checkpoint, in a new 1 x (L / 8) array of data type QMX_DTYPE_I64
 * whose data holds the L bytes to store; free it with qmx_array_free. 10 when the state
 * exceeds the format's limits. */
QMX_API qmx_status_t qmx_optimizer_save(const qmx_optimizer_s* optimizer, qmx_array_s** out);
/* The trial trace of the trials whose id is at least `since` (not negative), in a new
 * method-result container: per-trial ids, scores (NaN until completed), status, rung,
 * duration and event sequence numbers; parameter values, choice indices, activity and
 * labels by column; intermediate reports; errors. Texts are int32 byte vectors with int64
 * offsets. */
QMX_API qmx_status_t qmx_optimizer_get_trials(const qmx_optimizer_s* optimizer, int64_t since,
                                              qmx_method_result_s** out);

/* Trials. Parameters are read by name (a sorted tuple's elements as name#0, name#1, ...);
 * 1 when the trial has no such entry. Values are returned whether or not the parameter is
 * active and whether or not the trial has finished. */
QMX_API qmx_status_t qmx_trial_get_id(const qmx_trial_s* trial, int64_t* out);
/* The value rounded to the nearest integer, halves away from zero. */
QMX_API qmx_status_t qmx_trial_get_int(const qmx_trial_s* trial, const char* name, int64_t* out);
QMX_API qmx_status_t qmx_trial_get_float(const qmx_trial_s* trial, const char* name, double* out);
/* The chosen choice index and label of a categorical or ordinal parameter (-1 and "" for a
 * numeric one); either output may be null. The label is owned by the trial. */
QMX_API qmx_status_t qmx_trial_get_category(const qmx_trial_s* trial, const char* name, int32_t* index,
                                            const char** label);
QMX_API qmx_status_t qmx_trial_is_active(const qmx_trial_s* trial, const char* name, int32_t* out);
/* The step of the latest accepted intermediate report. */
QMX_API qmx_status_t qmx_trial_get_rung(const qmx_trial_s* trial, int32_t* out);
/* A qmx_trial_status_t. */
QMX_API qmx_status_t qmx_trial_get_status(const qmx_trial_s* trial, int32_t* out);
/* Seconds from ask to the terminal report (0 while running). */
QMX_API qmx_status_t qmx_trial_get_duration(const qmx_trial_s* trial, double* out);

/* Tunes "n_components" and, for QMX_ALGO_SPARSE_PLS, "sparsity_lambda" of a PLS-family
 * regression (QMX_ALGO_PLS_REGRESSION, _PLS_CANONICAL, _PLS_SVD, _OPLS, _SPARSE_PLS, _PCR) by
 * cross-validating n_trials candidates over `plan`. The space holds only those axes: an INT
 * "n_components" (low >= 1) and a FLOAT or LOG_FLOAT "sparsity_lambda" in [0, 1). Metric 0
 * RMSE, 1 MSE, 2 MAE, 3 R2 of the out-of-fold predictions; no pruner. Candidates that fail
 * with 1, 7 or 8 are recorded as failed trials. The result holds "best.<parameter>" for the
 * best trial's active parameters, "best_score", "metric", "estimator", "timed_out",
 * "requested_trials" and the trial trace. 17 when the time budget ran out before any trial
 * completed. */
QMX_API qmx_status_t qmx_finetune_estimator(qmx_context_s* ctx, int32_t estimator, const qmx_matrix_view_t* X,
                                            const qmx_matrix_view_t* Y, const qmx_validation_plan_s* plan,
                                            const qmx_search_space_s* space, const qmx_optimizer_options_t* options,
                                            int32_t n_trials, qmx_method_result_s** out);

#ifdef __cplusplus
}
#endif

#endif
