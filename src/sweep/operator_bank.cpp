/*
 * Implements the C entry points that build an operator bank, an ordered list of operator kinds
 * with their parameters, and a gating strategy holding one kind. The create calls hand the caller
 * an owned object, released by the matching destroy call. Arguments are checked before any
 * allocation, which runs inside guarded.
 */
#include "sweep/operator_bank.hpp"

#include "core/boundary.hpp"

using qmx::core::GatingStrategy;
using qmx::core::OperatorBank;
using qmx::core::OperatorEntry;

extern "C" QMX_API qmx_status_t qmx_operator_bank_create(qmx_operator_bank_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return qmx::core::guarded("qmx_operator_bank_create", [&] {
    *out = new OperatorBank();
    return QMX_STATUS_OK;
  });
}

// A null bank is accepted, since delete ignores it.
extern "C" QMX_API void qmx_operator_bank_destroy(qmx_operator_bank_s* bank) { delete bank; }

extern "C" QMX_API qmx_status_t qmx_operator_bank_size(const qmx_operator_bank_s* bank, int32_t* out_size) {
  if (bank == nullptr || out_size == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_size = static_cast<int32_t>(bank->entries.size());
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_operator_bank_add(qmx_operator_bank_s* bank, qmx_operator_kind_t kind,
                                                      const double* params, int32_t n_params) {
  if (bank == nullptr) return QMX_STATUS_NULL_POINTER;
  // The unsigned cast lets one comparison reject negative kinds too: -1 becomes 4294967295, above
  // the maximum.
  if (n_params < 0 || static_cast<uint32_t>(kind) > qmx::core::kMaxOperatorKind) return QMX_STATUS_INVALID_ARGUMENT;
  if (params == nullptr && n_params >= 1) return QMX_STATUS_NULL_POINTER;
  return qmx::core::guarded("qmx_operator_bank_add", [&] {
    OperatorEntry entry;
    entry.kind = static_cast<int32_t>(kind);
    // Copies the values, so the caller may free its array afterwards; with a count of 0, params
    // may be null.
    if (n_params > 0) entry.params.assign(params, params + n_params);
    bank->entries.push_back(std::move(entry));  // strong guarantee: the bank is unchanged on failure
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_gating_strategy_create(qmx_gating_strategy_s** out, uint32_t kind) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  // *out is already null here, so a kind above 5 leaves no stale handle.
  if (kind > qmx::core::kMaxGatingKind) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::core::guarded("qmx_gating_strategy_create", [&] {
    *out = new GatingStrategy{kind};
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API void qmx_gating_strategy_destroy(qmx_gating_strategy_s* strategy) { delete strategy; }
