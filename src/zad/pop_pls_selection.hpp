// POP-PLS: a PLS regression whose every latent component sees the spectra through its own
// strict-linear operator of a bank, chosen greedily component by component over a
// validation plan; the best-scoring prefix of the chosen sequence is refitted on all rows.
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
struct ZadPerComponentSelectionResult {
  int32_t n_operators = 0;
  int32_t max_components = 0;
  int32_t selected_n_components = 0;
  double best_score = 0.0;
  std::vector<int64_t> operator_kinds;             // bank order
  std::vector<int64_t> selected_operator_indices;  // the operator of each kept component
  std::vector<double> component_scores;            // K x n_operators: [c][i] scores chosen[0..c) then i
  std::vector<double> prefix_scores;               // K: [k - 1] scores the first k chosen operators
  std::vector<double> predictions;                 // n x q, fitted values of the final model
  std::vector<double> coefficients;                // p x q, on the raw spectra
  std::vector<double> input_coefficients;          // p x q, a copy of coefficients
  std::vector<double> intercept;                   // q

  void reset() { *this = ZadPerComponentSelectionResult{}; }
};

// X and Y are centred on the training rows and never scaled; the configuration is only
// checked to name SIMPLS regression. The greedy choice stops at the first component no
// candidate holds in every training fold; the prefixes before it are chosen among (their
// scores past it stay +infinity), and 7 is left only where no candidate holds a first one.
// On failure `result` is reset and the context holds the message (none for a singular
// P_k^T W_k); a direction of several targets whose S_g has its two leading singular values
// tied within what it carries ends the call with 8. Success empties the context's error text.
qmx_status_t select_zad_per_component(Context& ctx, const Config& config, const OperatorBank& bank,
                                      const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                      const ValidationPlan& plan, int32_t max_components,
                                      ZadPerComponentSelectionResult& result);

}  // namespace qmx::core
