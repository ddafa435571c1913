// Loads arbitrary bytes as a selector or sample-filter block (byte 0 picks the case, the
// rest is the block); whatever loads and passes its rule must save back the very bytes it
// was loaded from, and that save must load again into a fresh adapter.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "adapter_state_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<adapter_state::Case>& cases = adapter_state::cases();
  const adapter_state::Case& c = cases[data[0] % cases.size()];
  const qmx::estimator::Params params = adapter_state::params_of(c);
  const auto first = adapter_state::load(c, params, data + 1, size - 1);
  if (first == nullptr) return 0;
  const uint32_t tag = qmx::estimator::state_tag(c.tag);
  const std::vector<uint8_t> saved = adapter_state::save(*first, tag);
  if (saved != std::vector<uint8_t>(data + 1, data + size)) std::abort();
  const auto second = adapter_state::load(c, params, saved.data(), saved.size());
  if (second == nullptr || adapter_state::save(*second, tag) != saved) std::abort();
  return 0;
}
