// The chain descriptor: chains in four flat arrays, compressed-row style (chain_offsets
// into op_kinds, param_offsets into chain_params).
#include <utility>

#include "zad/chains.hpp"

namespace qmx::core::zad {

namespace {

// Identity, detrend, Savitzky-Golay smooth and derivative, Norris-Williams, finite
// difference, Whittaker, FCK and Gaussian, as bits of the kind value.
constexpr uint32_t kStrictLinearKinds = (1u << QMX_OPERATOR_IDENTITY) | (1u << QMX_OPERATOR_DETREND) |
                                        (1u << QMX_OPERATOR_SAVGOL_SMOOTH) | (1u << QMX_OPERATOR_SAVGOL_DERIVATIVE) |
                                        (1u << QMX_OPERATOR_NORRIS_WILLIAMS) | (1u << QMX_OPERATOR_FINITE_DIFFERENCE) |
                                        (1u << QMX_OPERATOR_WHITTAKER) | (1u << QMX_OPERATOR_FCK) |
                                        (1u << QMX_OPERATOR_GAUSSIAN);

// A negative kind becomes a large unsigned value and fails the range test. That test has to stand
// before the shift, since shifting by 32 or more is undefined.
bool is_strict_linear(int32_t kind) {
  const auto k = static_cast<uint32_t>(kind);
  return k <= QMX_OPERATOR_GAUSSIAN && ((kStrictLinearKinds >> k) & 1u) != 0;
}

qmx_status_t refuse(Context* ctx, const char* message) {
  set_error(ctx, message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

}  // namespace

// Starting at zero, never falling and ending at payload together place each offset within
// 0..payload, so later code can index without further checks. For a payload of 3, the offsets 0,
// 2, 3 pass while 0, 2, 1 do not.
qmx_status_t validate_offsets(Context* ctx, const int32_t* offsets, int64_t length, int64_t payload,
                              const char* name) {
  if (offsets == nullptr || length < 2) {
    set_errorf(ctx, "ZAD chain sweep %s must contain at least two offsets", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (offsets[0] != 0) {
    set_errorf(ctx, "ZAD chain sweep %s must start at zero", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (int64_t i = 1; i < length; ++i) {
    // Equal neighbours pass, because an operator without parameters has an empty range. Empty
    // chains are refused later by the builder.
    if (offsets[i] < offsets[i - 1]) {
      set_errorf(ctx, "ZAD chain sweep %s must be monotonic", name);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  if (int64_t{offsets[length - 1]} != payload) {
    set_errorf(ctx, "ZAD chain sweep %s final offset does not match payload size", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// With chain_offsets 0, 2, 3 and param_offsets 0, 0, 2, 3 the first chain gets operators 0 and 1,
// the second operator 2; operator 0 has no parameters, operator 1 takes params 0 and 1, operator 2
// takes params 2. out is not cleared first, and a refusal at a later chain does not undo the
// chains already added.
qmx_status_t build_chains_from_descriptor(Context* ctx, const int32_t* chain_offsets, int64_t chain_offsets_len,
                                          const int32_t* op_kinds, int64_t n_ops, const int32_t* param_offsets,
                                          int64_t param_offsets_len, const double* params, int64_t n_params,
                                          std::vector<ChainSpec>& out) {
  if (n_ops <= 0 || op_kinds == nullptr) return refuse(ctx, "ZAD chain sweep requires at least one operator");
  if (n_params < 0) return refuse(ctx, "ZAD chain sweep parameter count must be non-negative");
  if (n_params > 0 && params == nullptr) {
    set_error(ctx, "ZAD chain sweep parameters pointer is null");
    return QMX_STATUS_NULL_POINTER;
  }
  // Subtracting from the length, once it is known to be at least 1, avoids the overflow that n_ops
  // + 1 could cause.
  if (param_offsets_len < 1 || param_offsets_len - 1 != n_ops) {
    return refuse(ctx, "ZAD chain sweep param_offsets length must be n_ops + 1");
  }
  // Chain offsets are measured against the operator count and parameter offsets against the
  // parameter count. Both checks must precede the loop, which reads the arrays through these
  // offsets.
  if (const qmx_status_t s = validate_offsets(ctx, chain_offsets, chain_offsets_len, n_ops, "chain_offsets");
      s != QMX_STATUS_OK) {
    return s;
  }
  if (const qmx_status_t s = validate_offsets(ctx, param_offsets, param_offsets_len, n_params, "param_offsets");
      s != QMX_STATUS_OK) {
    return s;
  }
  // The offsets are now known to stay inside op_kinds and params.
  for (int64_t c = 0; c + 1 < chain_offsets_len; ++c) {
    if (chain_offsets[c] == chain_offsets[c + 1]) {
      return refuse(ctx, "ZAD chain sweep does not allow empty chains; use identity");
    }
    std::vector<OperatorEntry> ops;
    for (int32_t j = chain_offsets[c]; j < chain_offsets[c + 1]; ++j) {
      // Tested for each operator before its entry is built, so no chain holding a refused kind
      // reaches add_chain.
      if (!is_strict_linear(op_kinds[j])) {
        set_errorf(ctx, "ZAD chain sweep operator %d is not a supported strict-linear operator", op_kinds[j]);
        return QMX_STATUS_UNSUPPORTED;
      }
      OperatorEntry entry{op_kinds[j], {}};
      // params may be null when every range is empty.
      if (param_offsets[j] < param_offsets[j + 1]) {
        entry.params.assign(params + param_offsets[j], params + param_offsets[j + 1]);
      }
      ops.push_back(std::move(entry));
    }
    add_chain(out, std::move(ops));
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::zad
