// What the two "QMXE" fuzz targets share: the context they import under, the resealing of
// mutated bytes, and the export of whatever imported, which must succeed with the size its
// query promised.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "estimator/container.hpp"
#include "estimator/model_adapter.hpp"
#include "virazo.h"

namespace qmxe_fuzz {

// Small, so that the tables restored parameters ask a kernel to build stay small too: their
// construction time grows faster than their size (the Savitzky-Golay weights solve a
// window x (polyorder + 1) least-squares system).
inline constexpr uint64_t kStateLimit = 64 * 1024;

inline qmx_context_s* make_context() {
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK || qmx_context_set_max_state_bytes(ctx, kStateLimit) != 0) {
    std::abort();
  }
  return ctx;
}

// Magic, format and the writer's ABI before the fields; the checksum after them.
inline constexpr uint64_t kPrologueBytes = 20;
inline constexpr uint64_t kTrailerBytes = 8;

// One state block of a container: its tag and where its bytes lie.
struct BlockSpan {
  uint32_t tag = 0;
  size_t offset = 0;
  size_t size = 0;
};

// The blocks of a container, found by walking its fields as the reader does (lengths
// checked against what is left); a walk cut short finds the blocks before the cut.
inline std::vector<BlockSpan> find_blocks(const std::vector<uint8_t>& b) {
  std::vector<BlockSpan> blocks;
  if (b.size() < qmx::estimator::kContainerMinBytes) return blocks;
  qmx::core::ByteCursor in(b.data(), b.size() - kTrailerBytes, kPrologueBytes);
  const auto text = [&in] {
    uint32_t length = 0;
    return in.u32(&length) && length <= qmx::estimator::kContainerMaxText && in.skip(length);
  };
  uint32_t n_params = 0;
  if (!text() || !in.u32(&n_params)) return blocks;
  for (uint32_t k = 0; k < n_params; ++k) {
    uint32_t type = 0;
    uint64_t count = 0;
    if (!text() || !in.u32(&type) || !in.u64(&count) || !in.fits(count, 8) || !in.skip(count * 8)) return blocks;
  }
  uint64_t header[3];
  uint32_t n_blocks = 0;
  if (!in.u64(&header[0]) || !in.u64(&header[1]) || !in.u64(&header[2]) || !in.u32(&n_blocks) ||
      n_blocks > qmx::estimator::kContainerMaxBlocks) {
    return blocks;
  }
  for (uint32_t k = 0; k < n_blocks; ++k) {
    BlockSpan span;
    uint64_t length = 0;
    if (!in.u32(&span.tag) || !in.u64(&length) || in.remaining() < length) return blocks;
    span.offset = static_cast<size_t>(in.position());
    span.size = static_cast<size_t>(length);
    blocks.push_back(span);
    in.skip(length);
  }
  return blocks;
}

// Recomputes the trailer of `size` bytes at `p`: the FNV-1a 64 of every byte before it.
inline void seal(uint8_t* p, size_t size) {
  if (size >= kTrailerBytes) {
    qmx::core::store_le64(p + size - kTrailerBytes, qmx::core::fnv1a64(p, size - kTrailerBytes));
  }
}

// Reseals the container and, with `models`, every "QMXM" block first, so that mutations
// reach the model read behind its own checksum as well. True when a model block's trailer
// changed.
inline bool reseal(std::vector<uint8_t>& b, bool models) {
  bool changed = false;
  if (models) {
    for (const BlockSpan& block : find_blocks(b)) {
      if (block.tag != qmx::estimator::kModelTag || block.size < kTrailerBytes) continue;
      uint8_t* trailer = b.data() + block.offset + block.size - kTrailerBytes;
      const uint64_t before = qmx::core::load_le64(trailer);
      seal(b.data() + block.offset, block.size);
      changed = changed || qmx::core::load_le64(trailer) != before;
    }
  }
  seal(b.data(), b.size());
  return changed;
}

inline std::vector<uint8_t> export_all(qmx_context_s* ctx, const qmx_estimator_s* est) {
  uint64_t size = 0;
  if (qmx_estimator_export_size(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size) != QMX_STATUS_OK) std::abort();
  std::vector<uint8_t> out(size);
  uint64_t written = 0;
  if (qmx_estimator_export_to_buffer(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, out.data(), size, &written) !=
          QMX_STATUS_OK ||
      written != size) {
    std::abort();
  }
  return out;
}

}  // namespace qmxe_fuzz
