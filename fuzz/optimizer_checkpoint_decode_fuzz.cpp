// Feeds arbitrary bytes to the optimizer checkpoint loader, as they are and again with both
// section hashes and the checksum recomputed (so mutations reach the parsers behind them). A
// refused buffer hands out nothing; a loaded optimizer must save again (unless its restored
// age has run past the format's limit), ask and take reports, and export its trial trace.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "optimizer/checkpoint.hpp"
#include "optimizer/trial_trace.hpp"
#include "optimizer_checkpoint_support.hpp"

namespace {

using qmx::core::opt::Optimizer;
using qmx::core::opt::Trial;

// Saving what was loaded may only fail on the elapsed time, which keeps running.
void save_again(const Optimizer& opt) {
  std::vector<unsigned char> bytes;
  std::string message;
  const qmx_status_t status = qmx::core::opt::save_optimizer_checkpoint(opt, bytes, &message);
  if (status == QMX_STATUS_OK) return;
  if (status != QMX_STATUS_UNSUPPORTED || message != "optimizer elapsed time is not checkpointable") std::abort();
}

void use(Optimizer& opt) {
  save_again(opt);
  for (int i = 0; i < 3; ++i) {
    Trial* t = nullptr;
    if (opt.ask(&t) != QMX_STATUS_OK) break;
    if (t == nullptr || t->id + 1 != opt.next_trial_id()) std::abort();
    int32_t prune = 0;
    if (opt.tell_intermediate(t->id, i, 0.5 * i, &prune) != QMX_STATUS_OK) std::abort();
    if (prune != 0) continue;
    const qmx::core::opt::TrialError error{"FUZZ_FAILED", "failed", false};
    const qmx_status_t told = i == 1 ? opt.tell_result(t->id, QMX_TRIAL_FAILED, 0.0, &error)
                                     : opt.tell_result(t->id, QMX_TRIAL_COMPLETED, 1.0 / (i + 1), nullptr);
    if (told != QMX_STATUS_OK) std::abort();
  }
  qmx::core::MethodResult trace;
  qmx::core::opt::pack_trial_trace(opt.trials(), opt.space(), 0, trace);
  if (trace.scalars.at("n_trials") != static_cast<double>(opt.trials().size())) std::abort();
  save_again(opt);
}

void decode_and_use(const uint8_t* data, size_t size) {
  std::unique_ptr<Optimizer> opt;
  std::string message;
  static const uint8_t kNoByte = 0;
  const qmx_status_t status =
      qmx::core::opt::load_optimizer_checkpoint(data != nullptr ? data : &kNoByte, size, opt, &message);
  if (status != QMX_STATUS_OK) {
    if (opt != nullptr) std::abort();
    if (status != QMX_STATUS_CORRUPT_BUFFER && status != QMX_STATUS_VERSION_INCOMPATIBLE &&
        status != QMX_STATUS_NOT_IMPLEMENTED) {
      std::abort();
    }
    return;
  }
  use(*opt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_and_use(data, size);
  if (size >= 40) {
    std::vector<uint8_t> sealed(data, data + size);
    optimizer_checkpoint::reseal(sealed);
    decode_and_use(sealed.data(), sealed.size());
  }
  return 0;
}
