/*
 * Exits 1 when no context can be created, 2 when the version string differs, otherwise 0.
 */
#include <stdio.h>
#include <string.h>

#include <virazo.h>

int main(void) {
  qmx_context_s* ctx = NULL;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK) return 1;
  printf("%s\n", qmx_get_version_string());
  qmx_context_destroy(ctx);
  return strcmp(qmx_get_version_string(), "1.3.2+abi.2.17.0") == 0 ? 0 : 2;
}
