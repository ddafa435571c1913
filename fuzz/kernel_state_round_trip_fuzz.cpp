// Loads arbitrary bytes as the fitted state of one kernel kind (same layout as the decode
// target); whatever loads is saved (B1), B1 must load into a fresh state of the same width
// and be read to its last byte, and saving that state must give B1 again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel_state_table.hpp"

namespace {

std::vector<unsigned char> save_all(const kernel_state::Kind& kind, const void* state) {
  qmx_state_writer_s writer;
  if (kind.save(state, &writer) != QMX_STATUS_OK) std::abort();  // a loaded state is fitted
  return writer.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel_state::Input in{};
  if (!kernel_state::parse_input(data, size, &in)) return 0;
  const kernel_state::Kind& kind = *in.kind;
  const kernel_state::Loaded first = kernel_state::load_fresh(kind, in.state, in.state_size, in.width);
  if (first.status != QMX_STATUS_OK) {
    kind.release(first.state);
    return 0;
  }
  const std::vector<unsigned char> b1 = save_all(kind, first.state);
  const kernel_state::Loaded second = kernel_state::load_fresh(kind, b1.data(), b1.size(), in.width);
  if (second.status != QMX_STATUS_OK || second.consumed != b1.size()) std::abort();
  if (save_all(kind, second.state) != b1) std::abort();
  kind.release(second.state);
  kind.release(first.state);
  return 0;
}
