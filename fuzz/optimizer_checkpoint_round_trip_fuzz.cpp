// Loads arbitrary bytes (section hashes and checksum recomputed, so mutations reach the
// parsers) as an optimizer checkpoint; whatever loads is saved, loaded and saved again: both
// saves must hold the same bytes but for the time fields, and the two optimizers the same
// configuration.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/checkpoint.hpp"
#include "optimizer_checkpoint_support.hpp"

namespace {

using qmx::core::opt::Optimizer;

// False only when the restored elapsed time has run past the format's limit.
bool save(const Optimizer& opt, std::vector<uint8_t>& out) {
  std::vector<unsigned char> bytes;
  std::string message;
  const qmx_status_t status = qmx::core::opt::save_optimizer_checkpoint(opt, bytes, &message);
  if (status != QMX_STATUS_OK) {
    if (status != QMX_STATUS_UNSUPPORTED || message != "optimizer elapsed time is not checkpointable") std::abort();
    return false;
  }
  out.assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 40) return 0;
  std::vector<uint8_t> sealed(data, data + size);
  optimizer_checkpoint::reseal(sealed);
  std::unique_ptr<Optimizer> first;
  if (qmx::core::opt::load_optimizer_checkpoint(sealed.data(), sealed.size(), first) != QMX_STATUS_OK) return 0;
  std::vector<uint8_t> a;
  if (!save(*first, a)) return 0;
  std::unique_ptr<Optimizer> second;
  if (qmx::core::opt::load_optimizer_checkpoint(a.data(), a.size(), second) != QMX_STATUS_OK) std::abort();
  std::vector<uint8_t> b;
  if (!save(*second, b)) return 0;
  if (!optimizer_checkpoint::same_but_time(a, b)) std::abort();
  bool match = false;
  if (second->configuration_matches(*first, match) != QMX_STATUS_OK || !match) std::abort();
  return 0;
}
