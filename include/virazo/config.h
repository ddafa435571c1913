/* virazo: the fitting configuration (model family, solver, deflation, components, tuning switches). */
#ifndef VIRAZO_CONFIG_H
#define VIRAZO_CONFIG_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Model family. Codes 7 to 9 have no enumerator; the setter stores them and the fit refuses them. */
typedef enum qmx_algorithm_t {
  QMX_ALGO_PLS_REGRESSION = 0,
  QMX_ALGO_PLS_CANONICAL = 1,
  QMX_ALGO_PLS_SVD = 2,
  QMX_ALGO_PLS_DA = 3,
  QMX_ALGO_OPLS = 4,
  QMX_ALGO_OPLS_DA = 5,
  QMX_ALGO_SPARSE_PLS = 6,
  /* The value is written out because the count would otherwise continue from 6 and give 7. Since
     the setter also stores 7 to 9, a switch over an algorithm read back needs a default branch. */
  QMX_ALGO_PCR = 10,
  /* A predict-only model made from a coefficient matrix and an intercept (never a fit request). */
  QMX_ALGO_LINEAR_PREDICTOR = 11,
  /* Expands to QMX_ALGO_ENUM_MIN_ and QMX_ALGO_ENUM_MAX_. The prefix keeps the names distinct,
     since unscoped enumerators of different enums share one scope and would clash. In C++ the
     largest code here, 11, would alone give the type a range of 0 to 15, so converting 16 or -1 to
     it would be undefined. */
  QMX_ENUM_INT32_RANGE(QMX_ALGO_)
} qmx_algorithm_t;

/* PLS solver. */
typedef enum qmx_solver_t {
  QMX_SOLVER_NIPALS = 0,
  QMX_SOLVER_SIMPLS = 1,
  QMX_SOLVER_ORTHOGONAL_SCORES = 2,
  QMX_SOLVER_KERNEL_ALGORITHM = 3,
  QMX_SOLVER_WIDE_KERNEL = 4,
  QMX_SOLVER_SVD = 5,
  QMX_SOLVER_POWER = 6,
  QMX_SOLVER_RANDOMIZED_SVD = 7,
  /* With 7 as the largest code, the C++ range would stop at 7 without this line, and a caller's 8
     could not be passed in for the setter to judge. */
  QMX_ENUM_INT32_RANGE(QMX_SOLVER_)
} qmx_solver_t;

/* Deflation scheme (codes 2 and 3 have no enumerator). */
typedef enum qmx_deflation_t {
  QMX_DEFLATION_REGRESSION = 0,
  QMX_DEFLATION_CANONICAL = 1,
  /* Needs its explicit 4, because counting on from canonical would give 2. */
  QMX_DEFLATION_ORTHOGONAL = 4,
  QMX_ENUM_INT32_RANGE(QMX_DEFLATION_)
} qmx_deflation_t;

/* Creates a configuration with every default (PLS regression, NIPALS, 2 components,
 * centring and scaling on, tol 1e-6, 500 iterations). */
QMX_API qmx_status_t qmx_config_create(qmx_config_s** out);
/* Frees a configuration; null accepted; the borrowed pipeline, bank and gating objects are untouched. */
QMX_API void qmx_config_destroy(qmx_config_s* config);
/* Copies every field, the borrowed pointers included (they are shared, not copied). */
QMX_API qmx_status_t qmx_config_clone(const qmx_config_s* src, qmx_config_s** out);

/* Setters: 2 for a null configuration, 1 for a refused value (field unchanged), else 0. */
QMX_API qmx_status_t qmx_config_set_algorithm(qmx_config_s* config, qmx_algorithm_t value);
/* A refused value leaves the earlier solver in place, so a caller that ignores status 1 goes on
   with the old choice. */
QMX_API qmx_status_t qmx_config_set_solver(qmx_config_s* config, qmx_solver_t value);
QMX_API qmx_status_t qmx_config_set_deflation(qmx_config_s* config, qmx_deflation_t value);
/* Takes a plain int32_t with no enumeration in this header, so the compiler cannot flag a wrong
   code and the returned status has to be checked. */
QMX_API qmx_status_t qmx_config_set_rng_kind(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_n_components(qmx_config_s* config, int32_t value);
/* Centring and scaling are set separately for x and y, and all four start switched on. Turning one
   off leaves the other three as they were. */
QMX_API qmx_status_t qmx_config_set_center_x(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_scale_x(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_center_y(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_scale_y(qmx_config_s* config, int32_t value);
/* The tolerance is the one floating-point setting here. It starts at 1e-6, next to an iteration
   limit of 500, and changing either does not adjust the other. */
QMX_API qmx_status_t qmx_config_set_tol(qmx_config_s* config, double value);
QMX_API qmx_status_t qmx_config_set_max_iter(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_store_scores(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_store_diagnostics(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_sparse_simpls_legacy(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_robust_pls_legacy(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_approximate_press_legacy(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_zad_moment_policy(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_zad_pls_score_mode(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_zad_score_only(qmx_config_s* config, int32_t value);
/* The cuda settings do not select a backend. That is done on the context, where
   qmx_context_set_backend answers QMX_BACKEND_CUDA (5) with status 16. */
QMX_API qmx_status_t qmx_config_set_cuda_pls_parallel_folds(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_cuda_pls_min_device_features(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_cuda_pls_many_batched(qmx_config_s* config, int32_t value);
QMX_API qmx_status_t qmx_config_set_dtype(qmx_config_s* config, qmx_dtype_t value);
/* The configuration borrows this pointer, and a clone holds the same one. The caller keeps
   ownership: the pipeline must outlive each configuration that still uses it and has to be freed
   separately, once, even when two configurations share it. */
QMX_API qmx_status_t qmx_config_set_pipeline(qmx_config_s* config, qmx_pipeline_s* pipeline);
QMX_API qmx_status_t qmx_config_set_operator_bank(qmx_config_s* config, qmx_operator_bank_s* bank);
QMX_API qmx_status_t qmx_config_set_gating_strategy(qmx_config_s* config, qmx_gating_strategy_s* strategy);

/* Getters: 2 for a null configuration or out-pointer, else 0. */
QMX_API qmx_status_t qmx_config_get_algorithm(const qmx_config_s* config, qmx_algorithm_t* out);
QMX_API qmx_status_t qmx_config_get_solver(const qmx_config_s* config, qmx_solver_t* out);
QMX_API qmx_status_t qmx_config_get_deflation(const qmx_config_s* config, qmx_deflation_t* out);
QMX_API qmx_status_t qmx_config_get_rng_kind(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_n_components(const qmx_config_s* config, int32_t* out);
/* The switch arrives through out and the return value is only the status, so a returned 0 means
   success, not "off". Rely on out only after status 0. */
QMX_API qmx_status_t qmx_config_get_center_x(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_scale_x(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_center_y(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_scale_y(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_tol(const qmx_config_s* config, double* out);
QMX_API qmx_status_t qmx_config_get_max_iter(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_store_scores(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_store_diagnostics(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_sparse_simpls_legacy(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_robust_pls_legacy(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_approximate_press_legacy(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_zad_moment_policy(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_zad_pls_score_mode(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_zad_score_only(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_cuda_pls_parallel_folds(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_cuda_pls_min_device_features(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_cuda_pls_many_batched(const qmx_config_s* config, int32_t* out);
QMX_API qmx_status_t qmx_config_get_dtype(const qmx_config_s* config, qmx_dtype_t* out);
/* The out type is void**, and a qmx_pipeline_s** does not convert to it implicitly. Pass the
   address of a void* variable and convert the result afterwards. The pointer is still the borrowed
   one, so reading it transfers no ownership. */
QMX_API qmx_status_t qmx_config_get_pipeline(const qmx_config_s* config, void** out);
QMX_API qmx_status_t qmx_config_get_operator_bank(const qmx_config_s* config, void** out);
QMX_API qmx_status_t qmx_config_get_gating_strategy(const qmx_config_s* config, void** out);

#ifdef __cplusplus
}
#endif

#endif
