/*
 * Turns stored parameters into the typed inputs of the ZAD methods. Integer lists are narrowed
 * first, then layouts and grids are checked, and a refusal leaves a message in the context. An
 * operator bank is built only from a layout that has passed its check.
 */
#include "estimator/zad_params.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "estimator/adapter_params.hpp"
#include "estimator/selection_runs.hpp"

namespace qmx::estimator::zad {

std::vector<int32_t> i32s(const std::vector<int64_t>& values) {
  std::vector<int32_t> out;
  out.reserve(values.size());
  for (const int64_t v : values) out.push_back(to_i32(v));
  return out;
}

Operators operators_of(const Params& params, const char* values_name) {
  return Operators{i32s(params.get_ints("op_kinds")), i32s(params.get_ints("param_offsets")),
                   params.get_doubles(values_name)};
}

bool describes_list(const std::vector<int32_t>& offsets, size_t count, size_t total) noexcept {
  // The size test comes first: it guarantees at least one entry, so front() and back() are valid.
  if (offsets.size() != count + 1 || offsets.front() != 0) return false;
  if (static_cast<size_t>(offsets.back()) != total || offsets.back() < 0) return false;
  // With the ends fixed at 0 and total, rising order keeps every slice inside the values. Offsets
  // 0, 2, 2, 3 describe three operators, the second without parameters.
  return std::is_sorted(offsets.begin(), offsets.end());
}

qmx_status_t operator_bank(qmx_context_s* ctx, const Params& params, BankPtr& bank) {
  const Operators ops = operators_of(params, "op_params");
  if (ops.kinds.empty() || !describes_list(ops.offsets, ops.kinds.size(), ops.values.size())) {
    set_error(ctx, kOperatorListMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  qmx_operator_bank_s* raw = nullptr;
  // If create fails, bank still holds its old value.
  if (const qmx_status_t s = qmx_operator_bank_create(&raw); s != QMX_STATUS_OK) return s;
  // Ownership passes before the first add, so a refused add leaks nothing, but bank then holds an
  // incomplete list.
  bank.reset(raw);
  for (size_t i = 0; i < ops.kinds.size(); ++i) {
    const int32_t n = ops.offsets[i + 1] - ops.offsets[i];
    const double* values = n > 0 ? ops.values.data() + ops.offsets[i] : nullptr;
    if (const qmx_status_t s = qmx_operator_bank_add(raw, static_cast<qmx_operator_kind_t>(ops.kinds[i]), values, n);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  return QMX_STATUS_OK;
}

Folds folds_of(const Params& params, const FitInputs& inputs) {
  if (inputs.fold_ids != nullptr) {
    return Folds{i32s(std::vector<int64_t>(inputs.fold_ids, inputs.fold_ids + inputs.n_fold_ids)), 0};
  }
  return Folds{{}, params::i32(params, "cv")};
}

qmx_status_t fold_ids(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, Folds& out) {
  const int64_t n = inputs.X->rows;
  if (inputs.fold_ids != nullptr) {
    std::vector<int32_t> ids = i32s(std::vector<int64_t>(inputs.fold_ids, inputs.fold_ids + inputs.n_fold_ids));
    // An empty list gives -1, so the fold count below becomes 0.
    const int32_t largest = ids.empty() ? -1 : *std::max_element(ids.begin(), ids.end());
    // The fold count would not fit in 32 bits, and at least one of the 2^31 folds it
    // names would hold no rows.
    if (largest == std::numeric_limits<int32_t>::max()) {
      set_error(ctx, kFoldsNeedRows);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    out = Folds{std::move(ids), largest + 1};
    return QMX_STATUS_OK;
  }
  const int32_t cv = params::i32(params, "cv");
  // With at most n folds, none is left without a row.
  if (cv > n) {
    set_error(ctx, kCvRange);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out.ids.resize(static_cast<size_t>(n));
  // The 64-bit i keeps the product from overflowing 32 bits. For n = 5 and cv = 2 the ids are 0,
  // 0, 0, 1, 1.
  for (int64_t i = 0; i < n; ++i) out.ids[static_cast<size_t>(i)] = static_cast<int32_t>(i * cv / n);
  out.cv = cv;
  return QMX_STATUS_OK;
}

qmx_status_t sweep_grid(qmx_context_s* ctx, const Params& params, Grid& out) {
  out.penalties = params.get_doubles("ridge_lambdas");
  out.components = i32s(params.get_ints("pls_components"));
  // Adding 1 turns the choice into head bits: 0 gives Ridge, 1 gives PLS, 2 gives both.
  out.heads_mask = params::choice(params, "heads") + 1;
  if ((out.heads_mask & 1) != 0 && out.penalties.empty()) {
    set_error(ctx, kRidgeGridMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if ((out.heads_mask & 2) != 0 && out.components.empty()) {
    set_error(ctx, kPlsGridMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator::zad
