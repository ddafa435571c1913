/* virazo: shared types of the C interface (status codes, data types, views, handles). */
#ifndef VIRAZO_COMMON_H
#define VIRAZO_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QMX_API __declspec(dllexport)
#else
/* Marks every exported function; everything else in the library is hidden. */
#define QMX_API __attribute__((visibility("default")))
#endif

/* Widens an enumeration to the full 32-bit range, so any int32 value a caller passes is a
 * valid value of the type (the library range-checks them itself). */
#define QMX_ENUM_INT32_RANGE(prefix) prefix##ENUM_MIN_ = (-2147483647 - 1), prefix##ENUM_MAX_ = 2147483647

#ifdef __cplusplus
extern "C" {
#endif

/* Status code returned by every function that can fail. */
typedef enum qmx_status_t {
  QMX_STATUS_OK = 0,
  QMX_STATUS_INVALID_ARGUMENT = 1,
  QMX_STATUS_NULL_POINTER = 2,
  QMX_STATUS_SHAPE_MISMATCH = 3,
  QMX_STATUS_DTYPE_MISMATCH = 4,
  QMX_STATUS_STRIDE_INVALID = 5,
  QMX_STATUS_NOT_FITTED = 6,
  QMX_STATUS_NUMERICAL_FAILURE = 7,
  QMX_STATUS_CONVERGENCE_FAILED = 8,
  QMX_STATUS_OUT_OF_MEMORY = 9,
  QMX_STATUS_UNSUPPORTED = 10,
  QMX_STATUS_NOT_IMPLEMENTED = 11,
  QMX_STATUS_ABI_MISMATCH = 12,
  QMX_STATUS_IO_ERROR = 13,
  QMX_STATUS_CORRUPT_BUFFER = 14,
  QMX_STATUS_VERSION_INCOMPATIBLE = 15,
  QMX_STATUS_BACKEND_UNAVAILABLE = 16,
  QMX_STATUS_CANCELLED = 17,
  QMX_STATUS_INTERNAL_ERROR = 255,
  QMX_ENUM_INT32_RANGE(QMX_STATUS_)
} qmx_status_t;

/* Element type of a matrix view; valid codes are 1 to 4. */
typedef enum qmx_dtype_t {
  QMX_DTYPE_UNKNOWN = 0,
  QMX_DTYPE_F64 = 1,
  QMX_DTYPE_F32 = 2,
  QMX_DTYPE_I32 = 3,
  QMX_DTYPE_I64 = 4,
  QMX_ENUM_INT32_RANGE(QMX_DTYPE_)
} qmx_dtype_t;

/* Compute backends; this build implements auto and reference_cpu only. */
typedef enum qmx_backend_t {
  QMX_BACKEND_AUTO = 0,
  QMX_BACKEND_REFERENCE_CPU = 1,
  QMX_BACKEND_NATIVE_CPU = 2,
  QMX_BACKEND_BLAS = 3,
  QMX_BACKEND_OPENMP = 4,
  QMX_BACKEND_CUDA = 5,
  QMX_BACKEND_OPENCL = 6,
  QMX_BACKEND_METAL = 7,
  QMX_ENUM_INT32_RANGE(QMX_BACKEND_)
} qmx_backend_t;

/* A borrowed two-dimensional view of caller memory. Element (i, j) lies at
 * data[i * row_stride + j * col_stride]; strides count elements, not bytes. */
typedef struct qmx_matrix_view_t {
  void* data;
  int64_t rows;
  int64_t cols;
  int64_t row_stride;
  int64_t col_stride;
  qmx_dtype_t dtype;
  uint32_t reserved;
} qmx_matrix_view_t;

/* Opaque handles. */
typedef struct qmx_context_s qmx_context_s;
typedef struct qmx_config_s qmx_config_s;
typedef struct qmx_method_result_s qmx_method_result_s;
typedef struct qmx_validation_plan_s qmx_validation_plan_s;
typedef struct qmx_pipeline_s qmx_pipeline_s;
typedef struct qmx_operator_bank_s qmx_operator_bank_s;
typedef struct qmx_gating_strategy_s qmx_gating_strategy_s;
typedef struct qmx_pcg64_engine qmx_rng_pcg64;

#ifdef __cplusplus
}
#endif

#endif
