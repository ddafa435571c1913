// Loads arbitrary bytes as the 'TST1' block of a fitted transform method (same layout as
// the decode target); whatever loads is saved (B1), which must be the block it was read
// from, must load into a fresh adapter of the same method and parameters with the same
// widths, and must save as B1 again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transform_state_table.hpp"

namespace {

std::vector<uint8_t> save_one(const qmx::estimator::Adapter& adapter) {
  std::vector<qmx::estimator::StateBlock> blocks;
  if (adapter.save_state(nullptr, blocks) != QMX_STATUS_OK || blocks.size() != 1 ||
      blocks[0].tag != qmx::estimator::state_tag("TST1")) {
    std::abort();
  }
  return blocks[0].bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  transform_state::Input in;
  if (!transform_state::parse_input(data, size, &in)) return 0;
  const auto params = transform_state::make_params(*in.method, *in.settings);
  const auto first = transform_state::make_adapter(*in.method);
  if (first->load_state(nullptr, *params, {in.block}) != QMX_STATUS_OK) return 0;
  // Every field is read exactly and written back as read.
  const std::vector<uint8_t> b1 = save_one(*first);
  if (b1 != in.block.bytes) std::abort();
  const auto second = transform_state::make_adapter(*in.method);
  if (second->load_state(nullptr, *params, {qmx::estimator::StateBlock{in.block.tag, b1}}) != QMX_STATUS_OK ||
      second->n_features_in() != first->n_features_in() || second->transform_cols() != first->transform_cols() ||
      save_one(*second) != b1) {
    std::abort();
  }
  return 0;
}
