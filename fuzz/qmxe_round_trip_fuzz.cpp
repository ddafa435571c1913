// Imports arbitrary bytes (with the trailers of the container and of its model blocks
// recomputed, so mutations reach the fields and the model read) as a "QMXE" estimator;
// whatever imports is exported again and must carry the same method, effective parameter
// values, header and blocks as the input (entries may come back in the row's order, the
// writer's ABI minor and patch may differ, in the container, in a model block and in the model
// a classifier head carries alike), and importing that export and exporting once more must
// give back the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qmxe_fuzz_support.hpp"
#include "virazo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 28) return 0;
  std::vector<uint8_t> sealed(raw, raw + size);
  qmxe_fuzz::reseal(sealed, true);
  qmx_context_s* ctx = qmxe_fuzz::make_context();
  qmx_estimator_s* first = nullptr;
  if (qmx_estimator_import_from_buffer(ctx, sealed.data(), size, &first) != QMX_STATUS_OK) {
    qmx_context_destroy(ctx);
    return 0;
  }
  const std::vector<uint8_t> exported = qmxe_fuzz::export_all(ctx, first);
  // The same buffer size: the writer emits every field the reader consumed, nothing more.
  if (exported.size() != size ||
      !qmxe_fuzz::same_parts(qmxe_fuzz::parts_of(ctx, sealed), qmxe_fuzz::parts_of(ctx, exported))) {
    std::abort();
  }
  qmx_estimator_s* second = nullptr;
  if (qmx_estimator_import_from_buffer(ctx, exported.data(), exported.size(), &second) != QMX_STATUS_OK) std::abort();
  if (qmxe_fuzz::export_all(ctx, second) != exported) std::abort();
  qmx_estimator_destroy(second);
  qmx_estimator_destroy(first);
  qmx_context_destroy(ctx);
  return 0;
}
