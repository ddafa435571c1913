// Feeds arbitrary bytes to the fitted-state load of one kernel kind (byte 0 picks the
// kind, bytes 1-2 the width, the rest is the state). A state that loads is applied to one
// or two rows of that width; a load that fails must leave the fresh state unusable.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel_state_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kernel_state::Input in{};
  if (!kernel_state::parse_input(data, size, &in)) return 0;
  const kernel_state::Kind& kind = *in.kind;
  const kernel_state::Loaded loaded = kernel_state::load_fresh(kind, in.state, in.state_size, in.width);
  const int64_t rows = 1 + static_cast<int64_t>(size % 2);
  const std::vector<double> X = kernel_state::probe_rows(rows, in.width);
  const qmx_status_t applied = kind.apply(loaded.state, X.data(), rows, in.width);
  // A failed load leaves the state as it was made: unfitted.
  if (loaded.status != QMX_STATUS_OK && applied == QMX_STATUS_OK) std::abort();
  kind.release(loaded.state);
  return 0;
}
