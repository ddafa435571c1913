// ZAD calibration: K-fold cross-validation over scatter branches, operator chains (which
// may end with a spectral-encoding node) and a Ridge or PLS path, a refit of the best
// candidate on all rows, and the fold of the whole pipeline into one linear predictor of
// the raw spectrum.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core {

enum ZadCalibrationHead : int32_t {
  kZadHeadPls = 0,
  kZadHeadRidge = 1,
  kZadHeadRidgeRelative = 2,  // penalties times the total variance of X
  kZadHeadRidgePooled = 3,    // scored by the RMSE pooled over all held-out rows
};

struct ZadCalibrationResult {
  // Without fast: branch-major n_branches x n_chains x n_params; with fast: n_params.
  // +infinity marks a candidate without a usable score.
  std::vector<double> cv_scores;
  std::vector<double> coefficients;  // p, for the branch-corrected raw spectrum
  // p branch column means, p reference spectrum, intercept, penalty scale.
  std::vector<double> state;
  int32_t selected_branch_index = 0;  // into the branch list, not the branch type
  int32_t selected_chain_index = 0;
  int32_t selected_parameter_index = 0;  // penalty index, or component count - 1
};

// The record is reset on entry and complete only on 0. Sets no message of its own (the
// operator and model routines may leave theirs); running out of memory throws.
qmx_status_t fit_zad_calibration(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                 const OperatorBank& bank, const int32_t* chain_offsets, int32_t n_chains,
                                 const int32_t* branches, int32_t n_branches, const int32_t* fold_ids,
                                 int32_t n_folds, int32_t head, bool fast, int32_t rank, const double* alphas,
                                 int32_t n_params, ZadCalibrationResult& result);

// out[i] = state[2p] + coefficients . branch(X[i]) with the reference state[p .. 2p - 1].
// X n x p and out n x 1, f64, any strides; out is written only on 0. Bare statuses.
qmx_status_t predict_zad_calibration(const qmx_matrix_view_t& X, int32_t branch, const double* coefficients,
                                     const double* state, const qmx_matrix_view_t& out) noexcept;

}  // namespace qmx::core
