// How the ZAD rows read their parameters: operator lists in compressed-row form, the
// operator bank they describe, cross-validation folds and the Ridge/PLS grid of the sweeps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "virazo/common.h"
#include "virazo/method_result.h"
#include "virazo/operator_bank.h"

namespace qmx::estimator::zad {

inline constexpr const char* kOperatorListMessage =
    "op_kinds, param_offsets and op_params do not describe an operator list";
inline constexpr const char* kChainListMessage =
    "chain_offsets, op_kinds, param_offsets and chain_params do not describe non-empty operator chains";
inline constexpr const char* kRidgeGridMessage = "ridge_lambdas must not be empty when the ridge head is enabled";
inline constexpr const char* kPlsGridMessage = "pls_components must not be empty when the pls head is enabled";

struct BankDeleter {
  void operator()(qmx_operator_bank_s* bank) const noexcept { qmx_operator_bank_destroy(bank); }
};
struct GatingDeleter {
  void operator()(qmx_gating_strategy_s* gating) const noexcept { qmx_gating_strategy_destroy(gating); }
};
struct ResultDeleter {
  void operator()(qmx_method_result_s* result) const noexcept { qmx_method_result_destroy(result); }
};
using BankPtr = std::unique_ptr<qmx_operator_bank_s, BankDeleter>;
using GatingPtr = std::unique_ptr<qmx_gating_strategy_s, GatingDeleter>;
using ResultPtr = std::unique_ptr<qmx_method_result_s, ResultDeleter>;

// An operator list: operator i owns values[offsets[i] .. offsets[i + 1]).
struct Operators {
  std::vector<int32_t> kinds;
  std::vector<int32_t> offsets;
  std::vector<double> values;
};

// Ridge penalties, PLS component counts and the heads they serve (bit 0 Ridge, bit 1 PLS).
struct Grid {
  std::vector<double> penalties;
  std::vector<int32_t> components;
  int32_t heads_mask = 0;
};

// Fold ids with their fold count; no ids with a count asks the search to make its own folds.
struct Folds {
  std::vector<int32_t> ids;
  int32_t cv = 0;
};

// Each value narrowed to 32 bits (throws "integer parameter exceeds int32").
std::vector<int32_t> i32s(const std::vector<int64_t>& values);

// "op_kinds", "param_offsets" and the double array `values_name`, unchecked.
Operators operators_of(const Params& params, const char* values_name);

// True when `offsets` has count + 1 entries from 0 up to `total`, never decreasing.
bool describes_list(const std::vector<int32_t>& offsets, size_t count, size_t total) noexcept;

// A new bank of the "op_params" operator list in `bank` (the old one is destroyed); 1 with
// the operator-list message when the layout is wrong, else the first refusing add's status.
qmx_status_t operator_bank(qmx_context_s* ctx, const Params& params, BankPtr& bank);

// The caller's fold ids with cv 0, else no ids and the "cv" parameter.
Folds folds_of(const Params& params, const FitInputs& inputs);

// One fold id per row: the caller's (cv = largest + 1), else floor(i * cv / n) for the "cv"
// parameter, which must not exceed the row count.
qmx_status_t fold_ids(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, Folds& out);

// "ridge_lambdas", "pls_components" and "heads"; each enabled head needs its grid.
qmx_status_t sweep_grid(qmx_context_s* ctx, const Params& params, Grid& out);

}  // namespace qmx::estimator::zad
