/*
 * Packs a fitted input width into a tagged 8-byte block and reads it back, which is all the saved
 * state of an adapter that relearns everything else from its parameters.
 */
#include "estimator/stateless_transform.hpp"

#include "core/byte_cursor.hpp"

namespace qmx::estimator {

namespace {

constexpr size_t kWidthBytes = 8;

}  // namespace

StateBlock width_block(int64_t n_features_in) {
  StateBlock block;
  block.tag = kWidthTag;
  block.bytes.resize(kWidthBytes);
  qmx::core::store_le64(block.bytes.data(), static_cast<uint64_t>(n_features_in));
  return block;
}

qmx_status_t read_width_block(qmx_context_s* ctx, const std::vector<StateBlock>& blocks,
                              int64_t* n_features_in) noexcept {
  if (blocks.size() != 1 || blocks[0].tag != kWidthTag || blocks[0].bytes.size() != kWidthBytes) {
    set_error(ctx, "transformer state must be one WTD1 block");
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  // A stored word of 2^63 or more turns negative here, so the range test below refuses it and
  // leaves *n_features_in unwritten.
  const auto width = static_cast<int64_t>(qmx::core::load_le64(blocks[0].bytes.data()));
  if (!is_loadable_width(width)) return QMX_STATUS_CORRUPT_BUFFER;
  *n_features_in = width;
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator
