// The ZAD Ridge blender: every pair of a preset chain and a Ridge penalty is a candidate,
// scored by K-fold cross-validation and refitted on all rows; instead of keeping one, the
// candidates are blended with non-negative weights summing to one, fitted to their
// out-of-fold predictions with a pull toward equal shares. Every chain is linear, so the
// blend is again one affine map of the raw spectrum.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

inline constexpr int64_t kZadBlenderScoreColumns = 5;

struct ZadRidgeBlenderResult {
  int64_t n_samples = 0;
  int64_t n_features = 0;
  int64_t n_targets = 0;
  int32_t profile = 0;
  int32_t cv = 0;  // the fold count used
  int64_t n_chains = 0;
  int64_t n_candidates = 0;
  double regularizer = 0.0;
  int64_t selected_candidate_id = -1;  // the largest weight, the lowest id on ties
  int64_t selected_chain_id = -1;
  double selected_param = 0.0;  // its penalty
  double selected_cv_rmse = 0.0;
  double blend_oof_rmse = 0.0;
  // One row per candidate, in id order: id, chain id, penalty, cv RMSE, weight.
  std::vector<double> candidate_scores;    // n_candidates x 5
  std::vector<double> weights;             // n_candidates
  std::vector<double> oof_predictions;     // n x q, blended out-of-fold
  std::vector<double> predictions;         // n x q, blended refits: intercept + X input_coefficients
  std::vector<double> input_coefficients;  // p x q
  std::vector<double> intercept;           // q
  // Row i, target t, candidate c at (i q + t) C + c: candidates fastest.
  std::vector<double> oof_candidate_predictions;
  std::vector<double> candidate_predictions;  // same layout, from each all-rows refit
  std::vector<int32_t> fold_ids;              // n
};

// Candidate id = chain position * n_lambdas + penalty position. Fold ids are used when the
// pointer is not null and n_fold_ids is not 0 (cv < 1 then means the largest id + 1);
// without them row i goes to fold floor(i cv / n). Every Ridge fit takes the configuration
// as given (its center_x, scale_x and center_y decide), the automatic solver and an
// intercept; a failing fit ends the call. `result` is untouched by a refused argument and
// partly filled by a later failure; exhausted memory leaves as an exception.
qmx_status_t fit_zad_ridge_blender(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, int32_t profile, int32_t cv, const int32_t* fold_ids,
                                   int64_t n_fold_ids, const double* lambdas, int64_t n_lambdas, double regularizer,
                                   ZadRidgeBlenderResult& result);

namespace zad {

// out[k] = sum over c of Z[k C + c] w[c], c ascending, for k in [0, m).
void blend_predictions(const double* Z, const double* w, int64_t m, int64_t C, double* out) noexcept;

}  // namespace zad

}  // namespace qmx::core
