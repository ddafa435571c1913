/* virazo: method-result container, the named results of fits, selections, sweeps and procedures. */
#ifndef VIRAZO_METHOD_RESULT_H
#define VIRAZO_METHOD_RESULT_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kind of one named entry. One name may occur under several kinds. */
typedef enum qmx_method_result_entry_kind_t {
  QMX_METHOD_RESULT_DOUBLE_MATRIX = 0,
  QMX_METHOD_RESULT_INT_VECTOR = 1,
  QMX_METHOD_RESULT_INT64_VECTOR = 2,
  QMX_METHOD_RESULT_SCALAR = 3,
  QMX_ENUM_INT32_RANGE(QMX_METHOD_RESULT_)
} qmx_method_result_entry_kind_t;

/* Frees the container and every entry; null is accepted. */
QMX_API void qmx_method_result_destroy(qmx_method_result_s* r);
/* Number of double matrices, int32 vectors, int64 vectors and scalars. */
QMX_API qmx_status_t qmx_method_result_entry_count(const qmx_method_result_s* r, int32_t* out);
/* The entry at `index` in ascending byte order of names (1 when out of range). The name
 * stays owned by the container. */
QMX_API qmx_status_t qmx_method_result_entry(const qmx_method_result_s* r, int32_t index, const char** name,
                                             qmx_method_result_entry_kind_t* kind);
/* Row-major values and shape of a double matrix (1 when absent); data is null when empty.
 * A matrix stored without a shape reads as (value count) x 1. */
QMX_API qmx_status_t qmx_method_result_get_double_matrix(const qmx_method_result_s* r, const char* name,
                                                         const double** data, int64_t* rows, int64_t* cols);
/* An int32 vector (1 when absent); data is null when empty. */
QMX_API qmx_status_t qmx_method_result_get_int_vector(const qmx_method_result_s* r, const char* name,
                                                      const int32_t** data, int32_t* n);
/* An int64 vector (1 when absent); data is null when empty. */
QMX_API qmx_status_t qmx_method_result_get_int64_vector(const qmx_method_result_s* r, const char* name,
                                                        const int64_t** data, int64_t* n);
/* A double scalar (1 when absent). */
QMX_API qmx_status_t qmx_method_result_get_scalar(const qmx_method_result_s* r, const char* name, double* out);
/* Number of folds of a split result: the length of "train_offsets" minus one (1 when it has
 * fewer than two elements or is absent). */
QMX_API qmx_status_t qmx_method_result_get_n_folds(const qmx_method_result_s* r, int32_t* n_folds);
/* Training and test rows of fold `index`, pointing into the container's index vectors. */
QMX_API qmx_status_t qmx_method_result_get_fold(const qmx_method_result_s* r, int32_t index, const int64_t** train,
                                                int64_t* n_train, const int64_t** test, int64_t* n_test);

#ifdef __cplusplus
}
#endif

#endif
