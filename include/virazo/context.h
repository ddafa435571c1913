/* virazo: context, status texts, data types, backends and version queries. */
#ifndef VIRAZO_CONTEXT_H
#define VIRAZO_CONTEXT_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a context with default settings (seed 0, backend auto, state limit 256 MiB). */
QMX_API qmx_status_t qmx_context_create(qmx_context_s** out);
/* Frees a context; null is accepted. */
QMX_API void qmx_context_destroy(qmx_context_s* ctx);
QMX_API qmx_status_t qmx_context_set_seed(qmx_context_s* ctx, uint64_t seed);
QMX_API qmx_status_t qmx_context_get_seed(qmx_context_s* ctx, uint64_t* out);
/* Accepts auto (0) and reference_cpu (1); 2 to 7 give 16, anything else 1. */
QMX_API qmx_status_t qmx_context_set_backend(qmx_context_s* ctx, qmx_backend_t backend);
QMX_API qmx_status_t qmx_context_get_backend(qmx_context_s* ctx, qmx_backend_t* out);
/* Stored and reported only; the library starts no threads. */
QMX_API qmx_status_t qmx_context_set_num_threads(qmx_context_s* ctx, int32_t num_threads);
QMX_API qmx_status_t qmx_context_get_num_threads(qmx_context_s* ctx, int32_t* out);
QMX_API qmx_status_t qmx_context_set_user_data(qmx_context_s* ctx, void* user_data);
QMX_API void* qmx_context_get_user_data(qmx_context_s* ctx);
/* Largest state buffer an import accepts; 0 is refused. */
QMX_API qmx_status_t qmx_context_set_max_state_bytes(qmx_context_s* ctx, uint64_t max_bytes);
/* The last error text ("" for a null context); valid while the context lives. */
QMX_API const char* qmx_context_last_error(qmx_context_s* ctx);
QMX_API void qmx_context_clear_error(qmx_context_s* ctx);

QMX_API const char* qmx_status_to_string(qmx_status_t status);
QMX_API uint64_t qmx_dtype_size(qmx_dtype_t dtype);
QMX_API const char* qmx_dtype_to_string(qmx_dtype_t dtype);
QMX_API const char* qmx_backend_to_string(qmx_backend_t backend);
QMX_API int32_t qmx_backend_is_available(qmx_backend_t backend);

QMX_API int32_t qmx_get_abi_version_major(void);
QMX_API int32_t qmx_get_abi_version_minor(void);
QMX_API int32_t qmx_get_abi_version_patch(void);
QMX_API int32_t qmx_get_abi_version_int(void);
QMX_API const char* qmx_get_version_string(void);
QMX_API const char* qmx_get_build_info(void);
QMX_API const char* qmx_get_git_revision(void);
/* 12 for another major, 15 for a minor above 17 (or negative), else 0. */
QMX_API qmx_status_t qmx_check_abi_compatibility(int32_t major, int32_t minor);

#ifdef __cplusplus
}
#endif

#endif
