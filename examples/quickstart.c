/* Quick start: create a context, ask the library who it is, and check a matrix view. */
#include <stdio.h>

#include "virazo.h"

int main(void) {
  qmx_context_s* ctx = NULL;
  qmx_status_t status = qmx_context_create(&ctx);
  if (status != QMX_STATUS_OK) {
    fprintf(stderr, "qmx_context_create: %s\n", qmx_status_to_string(status));
    return 1;
  }
  printf("virazo %s (ABI %d)\n", qmx_get_version_string(), qmx_get_abi_version_int());
  printf("build:%s\n", qmx_get_build_info());

  /* Three spectra of four wavelengths, row-major. */
  double spectra[12] = {0.10, 0.12, 0.15, 0.11, 0.20, 0.22, 0.25, 0.21, 0.30, 0.33, 0.35, 0.31};
  qmx_matrix_view_t x;
  status = qmx_matrix_view_init_rowmajor(&x, spectra, 3, 4, QMX_DTYPE_F64);
  printf("view 3x4 f64: %s\n", qmx_status_to_string(status));

  /* A backend this build does not carry is refused with a message. */
  status = qmx_context_set_backend(ctx, QMX_BACKEND_CUDA);
  printf("set_backend(cuda): %s: %s\n", qmx_status_to_string(status), qmx_context_last_error(ctx));

  qmx_context_destroy(ctx);
  return 0;
}
