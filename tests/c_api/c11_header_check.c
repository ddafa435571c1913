/* The public header compiles as strict C11 and a C program links and runs against the library. */
#include <stdio.h>
#include <string.h>

#include "virazo.h"

int main(void) {
  qmx_context_s* ctx = NULL;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK || ctx == NULL) return 1;
  if (strcmp(qmx_get_version_string(), "1.3.2+abi.2.17.0") != 0) return 2;
  double data[6] = {1, 2, 3, 4, 5, 6};
  qmx_matrix_view_t view;
  if (qmx_matrix_view_init_rowmajor(&view, data, 2, 3, QMX_DTYPE_F64) != QMX_STATUS_OK) return 3;
  if (qmx_matrix_view_validate(&view) != QMX_STATUS_OK) return 4;
  qmx_context_destroy(ctx);
  puts("c11 ok");
  return 0;
}
