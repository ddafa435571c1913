// Operator entries (kind + parameters), the operator bank and the gating strategy.
#pragma once

#include <cstdint>
#include <vector>

#include "virazo/operator_bank.h"

namespace qmx::core {

// One operator of a chain; an empty parameter list means the kind's defaults. Values
// are validated each time the operator is built, not when stored.
struct OperatorEntry {
  int32_t kind = QMX_OPERATOR_IDENTITY;
  std::vector<double> params;
};

// Whether operators applied in turn round what they read: any of them but the identity.
// Values such a chain writes carry rounding relative to the rows it read, not to their own
// size.
inline bool chain_rounds(const std::vector<OperatorEntry>& ops) {
  for (const OperatorEntry& op : ops) {
    if (op.kind != QMX_OPERATOR_IDENTITY) return true;
  }
  return false;
}

inline constexpr uint32_t kMaxOperatorKind = QMX_OPERATOR_NONE;
inline constexpr uint32_t kMaxGatingKind = 5;

}  // namespace qmx::core

// The exported handles are the internal objects.
struct qmx_operator_bank_s {
  std::vector<qmx::core::OperatorEntry> entries;
};

struct qmx_gating_strategy_s {
  uint32_t kind = 0;
};

namespace qmx::core {
using OperatorBank = ::qmx_operator_bank_s;
using GatingStrategy = ::qmx_gating_strategy_s;
}  // namespace qmx::core
