// ZAD preprocessing: every operator of a bank applied to X, and the outputs mixed by the
// weights of a gating strategy (hard: the first operator alone; soft: equal weights).
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct ZadPreprocessingResult {
  int64_t n_samples = 0;
  int64_t n_features = 0;
  int32_t n_operators = 0;
  uint32_t mode = 1;                     // gating kind used: 0 hard, 1 soft
  std::vector<double> weights;           // one per operator, bank order
  std::vector<int64_t> operator_kinds;   // one per operator, bank order
  std::vector<double> operator_outputs;  // block j (at j * n * p): operator j's n x p output
  std::vector<double> transformed;       // the mixed n x p output

  // Counts 0, mode 1, lists released: the state after every failure.
  void reset() { *this = ZadPreprocessingResult{}; }
};

// Y (may be null) is only validated against X's rows. Every operator runs whatever its
// weight. On any failure `out` is reset and the context holds the message.
qmx_status_t apply_zad_preprocessing(Context* ctx, const OperatorBank& bank, const GatingStrategy& gating,
                                     const qmx_matrix_view_t& X, const qmx_matrix_view_t* Y,
                                     ZadPreprocessingResult& out);

}  // namespace qmx::core
