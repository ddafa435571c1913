// Imports arbitrary bytes (with the trailer recomputed, so mutations reach the parser) as
// a model; whatever imports is exported again and must give back the very same bytes but
// for the writer's ABI words (and so the trailer), and importing that export must export
// identically once more.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "model_fuzz_support.hpp"
#include "virazo.h"

namespace {

std::vector<uint8_t> export_all(const qmx_model_s* m) {
  uint64_t size = 0;
  if (qmx_model_export_size(m, &size) != QMX_STATUS_OK || size < 192) std::abort();
  std::vector<uint8_t> out(size);
  uint64_t written = 0;
  if (qmx_model_export_to_buffer(m, out.data(), size, &written) != QMX_STATUS_OK || written != size) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 28) return 0;
  std::vector<uint8_t> sealed(raw, raw + size);
  qmx::core::store_le64(sealed.data() + size - 8, qmx::core::fnv1a64(sealed.data(), size - 8));
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK) std::abort();
  qmx_model_s* first = nullptr;
  if (qmx_model_import_from_buffer(ctx, sealed.data(), size, &first) != QMX_STATUS_OK) {
    qmx_context_destroy(ctx);
    return 0;
  }
  const std::vector<uint8_t> exported = export_all(first);
  if (exported.size() != size || !model_fuzz::same_but_writer_abi(exported.data(), sealed.data(), size)) std::abort();
  qmx_model_s* second = nullptr;
  if (qmx_model_import_from_buffer(ctx, exported.data(), exported.size(), &second) != QMX_STATUS_OK) std::abort();
  if (qmx_context_last_error(ctx)[0] != '\0') std::abort();  // the current ABI leaves no note
  if (export_all(second) != exported) std::abort();
  qmx_model_destroy(second);
  qmx_model_destroy(first);
  qmx_context_destroy(ctx);
  return 0;
}
