// ZAD-PLS: the one strict-linear operator of a bank and the one PLS component count whose
// SIMPLS regression predicts Y best over a validation plan, refitted on all rows, with its
// coefficients in operator space and folded back to the raw spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core {

// n, p: X's rows and columns; q: Y's columns; K: max_components. Complete only after a
// successful selection; counts 0 and lists empty otherwise.
struct ZadGlobalSelectionResult {
  int32_t n_operators = 0;
  int32_t max_components = 0;
  int32_t selected_operator_index = 0;
  int32_t selected_n_components = 0;
  double best_score = 0.0;
  std::vector<int64_t> operator_kinds;     // bank order
  std::vector<double> operator_scores;     // per operator, its lowest score (+inf when none is finite)
  std::vector<double> rmse_curves;         // n_operators x K: [i][k - 1] scores operator i with k components
  std::vector<double> predictions;         // n x q, fitted values of the final model
  std::vector<double> coefficients;        // p x q, on the transformed spectra
  std::vector<double> input_coefficients;  // p x q, the same folded back to the raw spectra: M b
  std::vector<double> intercept;           // q, for either coefficient matrix

  void reset() { *this = ZadGlobalSelectionResult{}; }
};

// Scores every (operator, component count) pair by the mean of its fold RMSEs, keeps the
// first strict minimum (bank order, then fewer components), and refits it on all rows. A
// count some training fold does not hold under an operator scores +infinity there; 7 only
// where no operator leaves a count that every fold holds.
// X and Y: F64 or F32 views of any valid strides. On failure `result` is reset and the
// context holds the message; success empties the context's error text.
qmx_status_t select_zad_global(Context& ctx, const Config& config, const OperatorBank& bank, const qmx_matrix_view_t& X,
                               const qmx_matrix_view_t& Y, const ValidationPlan& plan, int32_t max_components,
                               ZadGlobalSelectionResult& result);

}  // namespace qmx::core
