// Looking into a model buffer without building a model: the header peek, the full
// structural check with the model's description, and the preprocessing recipe. No
// context, no allocation; statuses only.
#include <cstring>

#include "core/byte_cursor.hpp"
#include "models/model_buffer.hpp"
#include "virazo/model_io.h"
#include "virazo/operator_bank.h"

namespace {

constexpr uint32_t kInfoVersion = 1;
constexpr uint64_t kPipelineInfoSize = 96;
// Ties the constant used below for clearing and size checks to the real struct, so a field added
// to the struct stops the build instead of leaving bytes uncleared or written past the size
// accepted.
static_assert(sizeof(qmx_serialized_pipeline_info_v1_t) == kPipelineInfoSize);

}  // namespace

// Every non-null output is zeroed before any check can fail, so a caller never reads stale values
// after an error.
extern "C" QMX_API qmx_status_t qmx_serialization_inspect(const void* buffer, uint64_t size,
                                                          uint32_t* out_format_version, uint32_t* out_abi_major,
                                                          uint32_t* out_abi_minor, uint32_t* out_abi_patch) {
  // The array order is the order of the stored words, since the final loop fills the outputs by
  // index.
  uint32_t* const outs[4] = {out_format_version, out_abi_major, out_abi_minor, out_abi_patch};
  bool any_null = buffer == nullptr;
  for (uint32_t* out : outs) {
    if (out != nullptr) {
      *out = 0;
    } else {
      // Noted rather than returned at once, so that the outputs after a null one are still zeroed.
      any_null = true;
    }
  }
  if (any_null) return QMX_STATUS_NULL_POINTER;
  const auto* data = static_cast<const unsigned char*>(buffer);
  // Twenty bytes are the 4 of the tag and four 32-bit words at offsets 4, 8, 12 and 16. The size
  // is tested first, which keeps the tag comparison and the loads inside the buffer.
  if (size < 20 || std::memcmp(data, "QMXM", 4) != 0) return QMX_STATUS_CORRUPT_BUFFER;
  // Reported as stored: the peek neither judges the version nor reads the checksum.
  for (int i = 0; i < 4; ++i) *outs[i] = qmx::core::load_le32(data + 4 + 4 * i);
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_serialization_inspect_model_v1(const void* buffer, uint64_t size,
                                                                   qmx_serialized_model_info_v1_t* out_info) {
  if (out_info == nullptr) return QMX_STATUS_NULL_POINTER;
  std::memset(out_info, 0, sizeof(*out_info));
  if (buffer == nullptr) return QMX_STATUS_NULL_POINTER;
  qmx::core::SerializedModelMetadata meta;
  // Fields are filled only after the whole check passes, so a failure leaves the description all
  // zero.
  if (const qmx_status_t s = qmx::core::inspect_serialized_model_v1(buffer, size, meta); s != QMX_STATUS_OK) return s;
  out_info->info_version = kInfoVersion;
  out_info->format_version = meta.format_version;
  out_info->abi_major = meta.abi_major;
  out_info->abi_minor = meta.abi_minor;
  out_info->abi_patch = meta.abi_patch;
  out_info->algorithm = meta.algorithm;
  out_info->solver = meta.solver;
  out_info->deflation = meta.deflation;
  out_info->n_samples = meta.n_samples;
  out_info->n_features = static_cast<int32_t>(meta.n_features);
  out_info->n_targets = static_cast<int32_t>(meta.n_targets);
  out_info->n_components = static_cast<int32_t>(meta.n_components);
  out_info->capabilities = meta.capabilities;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_serialization_inspect_pipeline_v1(const void* buffer, uint64_t size,
                                                                      qmx_serialized_pipeline_info_v1_t* out_info,
                                                                      uint64_t info_size) {
  if (out_info == nullptr) return QMX_STATUS_NULL_POINTER;
  // With no room there is nothing to clear, but a null buffer still outranks a bad size, as it
  // does further down.
  if (info_size == 0) return buffer == nullptr ? QMX_STATUS_NULL_POINTER : QMX_STATUS_INVALID_ARGUMENT;
  // Only what the caller says it has is touched, however small.
  std::memset(out_info, 0, static_cast<size_t>(info_size < kPipelineInfoSize ? info_size : kPipelineInfoSize));
  if (buffer == nullptr) return QMX_STATUS_NULL_POINTER;
  // Tested after the clearing: a caller with 40 bytes gets those 40 zeroed and this status, while
  // one with 128 has only the first 96 touched.
  if (info_size < kPipelineInfoSize) return QMX_STATUS_INVALID_ARGUMENT;
  qmx::core::SerializedModelMetadata meta;
  if (const qmx_status_t s = qmx::core::inspect_serialized_model_v1(buffer, size, meta); s != QMX_STATUS_OK) return s;
  out_info->info_version = kInfoVersion;
  // The size filled here, not the caller's info_size, which may be larger.
  out_info->struct_size = static_cast<uint32_t>(kPipelineInfoSize);
  const qmx::core::PipelineV2& r = meta.pipeline;
  // A model without a recipe is a success: pipeline_version stays 0 from the clearing, which tells
  // it from the 1 set below.
  if (r.present == 0) return QMX_STATUS_OK;
  const auto width = static_cast<uint32_t>(meta.n_features);
  out_info->pipeline_version = 1;
  out_info->n_operators = 2;
  // The kinds are fixed here, not read from the metadata, and their count must agree with
  // n_operators.
  out_info->operator_kinds[0] = QMX_OPERATOR_SNV;
  out_info->operator_kinds[1] = QMX_OPERATOR_SAVGOL_SMOOTH;
  out_info->window_length = static_cast<uint32_t>(r.window_length);
  out_info->polyorder = static_cast<uint32_t>(r.polyorder);
  out_info->deriv = static_cast<uint32_t>(r.deriv);
  out_info->fixed_one_a = r.fixed_one_a;
  out_info->delta = r.delta;
  out_info->n_features_in = width;
  out_info->n_features_out = width;
  out_info->fixed_one_b = r.fixed_one_b;
  out_info->fixed_one_c = r.fixed_one_b;
  out_info->recipe_hash = r.recipe_hash;
  out_info->with_mean = r.with_mean;
  out_info->with_std = r.with_std;
  out_info->ddof = r.ddof;
  out_info->mode = r.mode;
  out_info->cval = r.cval;
  return QMX_STATUS_OK;
}
