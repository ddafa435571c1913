// Imports arbitrary bytes (with the trailer recomputed, so mutations reach the records) as
// a "QMXP" pipeline; whatever imports is exported again and must carry the same width,
// operators and states (only the writer's ABI minor and patch may differ), and importing
// that export must give back the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "virazo.h"

namespace {

std::vector<uint8_t> export_all(const qmx_pipeline_s* p) {
  uint64_t size = 0;
  if (qmx_pipeline_export_size(p, &size) != QMX_STATUS_OK || size < 60) std::abort();
  std::vector<uint8_t> out(size);
  uint64_t written = 0;
  if (qmx_pipeline_export_to_buffer(p, out.data(), size, &written) != QMX_STATUS_OK || written != size) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 16) return 0;
  std::vector<uint8_t> sealed(raw, raw + size);
  qmx::core::store_le64(sealed.data() + size - 8, qmx::core::fnv1a64(sealed.data(), size - 8));
  const uint8_t* data = sealed.data();
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK) std::abort();
  qmx_pipeline_s* first = nullptr;
  if (qmx_pipeline_import_from_buffer(ctx, data, size, &first) != QMX_STATUS_OK) {
    qmx_context_destroy(ctx);
    return 0;
  }
  const std::vector<uint8_t> exported = export_all(first);
  // Magic, format version and ABI major, then width, count and every record.
  if (exported.size() != size || std::memcmp(exported.data(), data, 12) != 0 ||
      std::memcmp(exported.data() + 20, data + 20, size - 28) != 0) {
    std::abort();
  }
  qmx_pipeline_s* second = nullptr;
  if (qmx_pipeline_import_from_buffer(ctx, exported.data(), exported.size(), &second) != QMX_STATUS_OK) std::abort();
  if (export_all(second) != exported) std::abort();
  qmx_pipeline_destroy(second);
  qmx_pipeline_destroy(first);
  qmx_context_destroy(ctx);
  return 0;
}
