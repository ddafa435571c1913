// Feeds arbitrary bytes (as they are and with the trailer recomputed) to the three model
// buffer inspections with record sizes taken from the input. The calls must agree with
// each other, and the pipeline record must never be written past the size given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "virazo.h"

namespace {

constexpr unsigned char kCanary = 0xA5;

void inspect(const uint8_t* data, size_t size, uint64_t info_size) {
  uint32_t version = 1, major = 1, minor = 1, patch = 1;
  const qmx_status_t peek = qmx_serialization_inspect(data, size, &version, &major, &minor, &patch);
  const bool framed = size >= 20 && std::memcmp(data, "QMXM", 4) == 0;
  if ((peek == QMX_STATUS_OK) != framed) std::abort();

  qmx_serialized_model_info_v1_t info;
  const qmx_status_t full = qmx_serialization_inspect_model_v1(data, size, &info);
  if (full == QMX_STATUS_OK) {
    if (!framed || info.format_version != version || info.abi_minor != minor || info.n_features < 1 ||
        (info.capabilities & QMX_MODEL_CAP_PREDICT) == 0) {
      std::abort();
    }
  } else {
    const qmx_serialized_model_info_v1_t zero{};
    if (std::memcmp(&info, &zero, sizeof(info)) != 0) std::abort();
  }

  unsigned char record[256];
  std::memset(record, kCanary, sizeof(record));
  auto* pipeline = reinterpret_cast<qmx_serialized_pipeline_info_v1_t*>(record);
  const qmx_status_t recipe = qmx_serialization_inspect_pipeline_v1(data, size, pipeline, info_size);
  for (size_t i = info_size < 96 ? info_size : 96; i < sizeof(record); ++i) {
    if (record[i] != kCanary) std::abort();
  }
  if (info_size >= 96) {
    if (recipe != full) std::abort();
    const bool has_recipe = (info.capabilities & QMX_MODEL_CAP_PIPELINE) != 0;
    if (recipe == QMX_STATUS_OK && (pipeline->n_operators == 2) != has_recipe) std::abort();
    if (has_recipe && (pipeline->window_length % 2 == 0 || pipeline->polyorder >= pipeline->window_length ||
                       static_cast<int32_t>(pipeline->n_features_in) < static_cast<int32_t>(pipeline->window_length))) {
      std::abort();
    }
  } else if (recipe != QMX_STATUS_INVALID_ARGUMENT) {
    std::abort();  // a record below 96 bytes is refused after zeroing what was given
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint64_t kSizes[] = {0, 1, 64, 95, 96, 97, 200};
  const uint64_t info_size = kSizes[data[size - 1] % 7];
  inspect(data, size, info_size);
  if (size >= 28) {
    std::vector<uint8_t> sealed(data, data + size);
    qmx::core::store_le64(sealed.data() + size - 8, qmx::core::fnv1a64(sealed.data(), size - 8));
    inspect(sealed.data(), size, info_size);
  }
  return 0;
}
