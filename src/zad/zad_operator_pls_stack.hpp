// The ZAD operator-PLS stack: every chain of the preset bank transforms the spectra, a
// PLS1 projector per chain turns them into latent scores, and a Ridge meta-model predicts y
// from the scores of all chains side by side. The component count (shared by the chains)
// and the Ridge penalty are chosen by K-fold cross-validation, and the refitted model is
// folded back into one affine map of the raw spectrum.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

inline constexpr int64_t kZadStackScoreColumns = 7;

struct ZadOperatorPlsStackResult {
  int64_t n_samples = 0;
  int64_t n_features = 0;
  int64_t n_targets = 0;
  int32_t profile = 0;
  int32_t cv = 0;                   // the fold count used
  int64_t n_operators = 0;          // chains in the bank
  int64_t n_specs = 0;              // component counts x alphas
  int64_t n_operator_features = 0;  // K of the final fit
  int64_t selected_spec_id = -1;
  int32_t selected_components = 0;  // as requested; the chains may hold fewer
  double selected_alpha = 0.0;
  double selected_oof_rmse = 0.0;
  double selected_train_rmse = 0.0;
  double selected_criterion = 0.0;
  double std_penalty = 0.0;
  double gap_penalty = 0.0;
  // One row for each spec, in id order: id, components, alpha, oof RMSE, its std, training
  // RMSE, criterion.
  std::vector<double> candidate_scores;  // n_specs x 7
  std::vector<double> fold_scores;       // n_specs x cv held-out RMSEs
  std::vector<double> oof_predictions;   // n, of the selected spec
  std::vector<double> predictions;       // n, of the final model
  std::vector<double> stack_features;    // n x K
  std::vector<double> coefficients;      // K, the meta-model's
  std::vector<double> intercept;         // 1, the meta-model's
  std::vector<double> input_coefficients;  // p: predictions = input_intercept + X input_coefficients
  std::vector<double> input_intercept;     // 1
  std::vector<int32_t> fold_ids;           // n
  std::vector<int32_t> operator_feature_offsets;  // n_operators + 1: first column of each chain, then K
};

// Spec id = component index * n_alphas + alpha index. Fold ids are used when the pointer is
// not null and n_fold_ids is not 0 (cv <= 0 then means the largest id + 1). `result` is
// untouched by a refused argument or a failing chain, and partly filled by a later failure.
qmx_status_t fit_zad_operator_pls_stack(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                        const qmx_matrix_view_t& Y, int profile, int cv, const int32_t* fold_ids,
                                        int64_t n_fold_ids, const int32_t* components, int64_t n_component_counts,
                                        const double* alphas, int64_t n_alphas, double std_penalty, double gap_penalty,
                                        ZadOperatorPlsStackResult& result);

}  // namespace qmx::core
