// Model-based ranking: score every feature of a fitted model, rank them, keep the best.
#include "selection/variable_selection.hpp"

#include <utility>

#include "selection/selection_frame.hpp"
#include "selection/variable_importance.hpp"

namespace qmx::core {

namespace {

// Scores the features of an already fitted model and returns the best of them in rank order.
// Control enters at select_variables, which empties the record and checks the counts and top_k
// before rank_features runs inside selection::run_operation. There the method picks one source of
// scores, and the ranking is cut to top_k. The record is filled only after the last check, so a
// failing path has written nothing into it.
qmx_status_t feature_scores(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                            VariableSelectionMethod method, std::vector<double>& scores) {
  const int64_t p = model.n_features, q = model.n_targets;
  switch (method) {
    case VariableSelectionMethod::kCoefficientMagnitude:
      // The length is compared before the call because coefficient_magnitudes is told only p and
      // q; the product is formed in 64 bits.
      if (model.coefficients.size() != static_cast<size_t>(p * q)) {
        ctx.set_error("fitted model coefficients are inconsistent for variable selection");
        return QMX_STATUS_INTERNAL_ERROR;
      }
      selection::coefficient_magnitudes(model.coefficients, p, q, scores);
      return QMX_STATUS_OK;
    case VariableSelectionMethod::kSelectivityRatio:
      return compute_selectivity_ratio(ctx, model, X, scores);
    case VariableSelectionMethod::kVip:
      return compute_vip_scores(ctx, model, scores);
  }
  // Reached when the enum holds a value outside its three enumerators, which a cast from an
  // integer can produce.
  ctx.set_error("unknown variable-selection method");
  return QMX_STATUS_INVALID_ARGUMENT;
}

qmx_status_t rank_features(Context& ctx, const Model& model, const qmx_matrix_view_t& X, VariableSelectionMethod method,
                           int top_k, VariableSelectionResult& out) {
  std::vector<double> scores;
  if (const qmx_status_t s = feature_scores(ctx, model, X, method, scores); s != QMX_STATUS_OK) return s;
  // A shorter score list would let the resize below pad the order with zeros, which would read as
  // feature 0 being selected.
  if (scores.size() != static_cast<size_t>(model.n_features)) {
    ctx.set_error("variable-selection score count does not match fitted feature count");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // With scores {0.2, 1.5, 0.9} and top_k 2 the order {1, 2, 0} is cut to {1, 2}.
  std::vector<int64_t> order = selection::rank_descending(scores);
  order.resize(static_cast<size_t>(top_k));  // kept best first, not re-sorted by index
  out.n_features = model.n_features;
  out.top_k = top_k;
  out.scores = std::move(scores);
  out.selected_indices = std::move(order);
  return QMX_STATUS_OK;
}

}  // namespace

void VariableSelectionResult::reset() noexcept {
  n_features = 0;
  top_k = 0;
  selection::release(scores);
  selection::release(selected_indices);
}

qmx_status_t select_variables(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                              VariableSelectionMethod method, int top_k, VariableSelectionResult& out) noexcept {
  out.reset();
  if (model.n_features <= 0 || model.n_targets <= 0) {
    ctx.set_error("fitted model dimensions are invalid for variable selection");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The upper bound guarantees that the resize in rank_features can only shorten the ranking.
  if (top_k < 1 || top_k > model.n_features) {
    ctx.set_errorf("top_k must be in [1, %d]", model.n_features);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return selection::run_operation(
      ctx, "selecting variables", [&out] { out.reset(); },
      [&] { return rank_features(ctx, model, X, method, top_k, out); });
}

}  // namespace qmx::core
