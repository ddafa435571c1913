// An adapter whose capabilities, state blocks and failures a test chooses, for the export
// and import paths that no registered method reaches: states of many blocks, states that
// hold training rows, save_state failing or throwing.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/estimator.hpp"
#include "estimator/registry.hpp"

namespace scripted {

struct Script {
  enum Throw { kNone, kBadAlloc, kRuntimeError };
  uint64_t capabilities = qmx::estimator::kCapTransform | qmx::estimator::kCapSerializable;
  size_t n_blocks = 1;
  qmx_status_t save_status = QMX_STATUS_OK;
  Throw save_throws = kNone;
};

// Block k: tag "SCR" followed by the byte k, holding k + 1 bytes of value k.
inline qmx::estimator::StateBlock scripted_block(size_t k) {
  qmx::estimator::StateBlock b;
  b.tag = qmx::estimator::state_tag("SCR0") + (static_cast<uint32_t>(k) << 24);
  b.bytes.assign(k + 1, static_cast<uint8_t>(k));
  return b;
}

class ScriptedAdapter final : public qmx::estimator::Adapter {
 public:
  explicit ScriptedAdapter(Script script) : script_(script) {}

  uint64_t capabilities() const override { return script_.capabilities; }
  qmx_status_t fit(qmx_context_s*, const qmx::estimator::Params&, const qmx::estimator::FitInputs&) override {
    return QMX_STATUS_OK;
  }
  int64_t n_features_in() const override { return 7; }
  int64_t n_outputs() const override { return 2; }

  qmx_status_t save_state(qmx_context_s* ctx, std::vector<qmx::estimator::StateBlock>& blocks) const override {
    if (script_.save_throws == Script::kBadAlloc) throw std::bad_alloc();
    if (script_.save_throws == Script::kRuntimeError) throw std::runtime_error("scripted throw");
    if (script_.save_status != QMX_STATUS_OK) {
      qmx::estimator::set_error(ctx, "scripted save failure");
      return script_.save_status;
    }
    for (size_t k = 0; k < script_.n_blocks; ++k) blocks.push_back(scripted_block(k));
    return QMX_STATUS_OK;
  }

  // Accepts exactly the blocks save_state makes.
  qmx_status_t load_state(qmx_context_s* ctx, const qmx::estimator::Params&,
                          const std::vector<qmx::estimator::StateBlock>& blocks) override {
    bool same = blocks.size() == script_.n_blocks;
    for (size_t k = 0; same && k < blocks.size(); ++k) {
      const qmx::estimator::StateBlock expected = scripted_block(k);
      same = blocks[k].tag == expected.tag && blocks[k].bytes == expected.bytes;
    }
    if (same) return QMX_STATUS_OK;
    qmx::estimator::set_error(ctx, "scripted load refused");
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  qmx_status_t check_params(qmx_context_s*, const qmx::estimator::Params&) const override { return QMX_STATUS_OK; }

 private:
  Script script_;
};

// A fitted estimator of the row `method_id` (every parameter unset) around a scripted adapter.
inline std::unique_ptr<qmx_estimator_s> fitted_estimator(const char* method_id, const Script& script) {
  const int32_t index = qmx::estimator::method_index(method_id);
  auto est = std::make_unique<qmx_estimator_s>(index, qmx::estimator::Params(qmx::estimator::kMethods[index]),
                                               std::make_unique<ScriptedAdapter>(script));
  est->fitted = 1;
  return est;
}

}  // namespace scripted
