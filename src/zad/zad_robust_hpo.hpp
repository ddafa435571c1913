// Robust hyper-parameter search over the preset chains: every named chain of the bank
// combined with a Ridge head over four penalties and/or a PLS head over three or four
// component counts, each candidate scored by the mean of its per-fold RMSEs over
// contiguous K-fold blocks; the best one is refitted on all rows and folded back to the
// raw spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct ZadRobustHpoResult {
  int64_t n_samples = 0;
  int64_t n_features = 0;
  int32_t n_features_transformed = 0;  // columns of the chain-transformed spectra
  int32_t profile = 0;
  int32_t cv = 0;  // folds kept
  int32_t heads_mask = 0;
  int32_t selected_chain_id = -1;
  int32_t selected_head_id = -1;  // 0 Ridge, 1 PLS
  double selected_param = 0.0;    // the penalty or the component count
  double selected_cv_rmse = 0.0;
  int32_t n_chains = 0;
  int32_t n_candidates = 0;
  std::vector<double> predictions;               // n, in-sample, from the refit
  std::vector<double> coefficients_transformed;  // on the chain-transformed columns
  std::vector<double> input_coefficients;        // p, on the raw spectra
  std::vector<double> intercept;                 // one value
  std::vector<double> candidate_scores;          // per candidate: chain id, head id, param, score

  void reset() { *this = ZadRobustHpoResult{}; }
};

// Searches the compact (profile 0) or wide (profile 1) preset chains with the Ridge head
// (bit 1 of heads_mask) and/or the PLS head (bit 2). X is n x p, Y n x 1, both F64; X's
// values and strides are checked by the chain operators. The record is reset on entry and
// complete only with status 0; exhausted memory leaves as an exception.
qmx_status_t fit_zad_robust_hpo(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, int32_t profile, int32_t cv, int32_t heads_mask,
                                ZadRobustHpoResult& result);

// The search's folds: K = min(n, cv) contiguous test blocks in row order, the first
// n mod K of them one row longer, each fold training on all other rows.
std::vector<ValidationFold> make_robust_hpo_folds(int64_t n, int32_t cv);

}  // namespace qmx::core
