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

  /* Seeded draws: the same words and normals as NumPy's PCG64 / Generator for seed 42. */
  qmx_rng_pcg64* rng = NULL;
  if (qmx_rng_pcg64_create(42, &rng) == QMX_STATUS_OK) {
    uint64_t words[2];
    double normals[3];
    qmx_rng_pcg64_uint64_fill(rng, words, 2);
    qmx_rng_pcg64_standard_normal_fill(rng, normals, 3);
    printf("pcg64(42) words: %016llx %016llx\n", (unsigned long long)words[0], (unsigned long long)words[1]);
    printf("pcg64(42) normals: %.6f %.6f %.6f\n", normals[0], normals[1], normals[2]);
    qmx_rng_pcg64_destroy(rng);
  }

  qmx_context_destroy(ctx);
  return 0;
}
