// Ranking the input features of a fitted PLS model by an importance score and keeping the
// top_k best.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

enum class VariableSelectionMethod : int32_t {
  kVip = 0,                   // variable importance in projection
  kCoefficientMagnitude = 1,  // the largest |coefficient| over the targets
  kSelectivityRatio = 2,      // on the training X given
};

struct VariableSelectionResult {
  int32_t n_features = 0;
  int32_t top_k = 0;
  std::vector<double> scores;             // p, column order
  std::vector<int64_t> selected_indices;  // top_k, best first

  // The empty record: counts 0, lists released.
  void reset() noexcept;
};

// X is read only by the selectivity ratio, and must then be the model's training matrix.
qmx_status_t select_variables(Context& ctx, const Model& model, const qmx_matrix_view_t& X,
                              VariableSelectionMethod method, int top_k, VariableSelectionResult& out) noexcept;

}  // namespace qmx::core
