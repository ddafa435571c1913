/*
 * Selects and fits a Ridge model over component features drawn from several transformed copies of
 * one spectrum matrix. Each chain of the bank transforms X once; score_spec then rates every pair
 * of component count and alpha over the folds, and the pair with the lowest criterion is scored
 * again for its out-of-fold predictions and refitted on all rows. The refitted model is finally
 * folded into one coefficient per raw column and an intercept. Chains, blocks and fitted views
 * share one order, which the folding relies on. `result` is untouched until the inputs, folds and
 * transforms have succeeded; a later failure can leave it partly filled.
 */
#include "zad/zad_operator_pls_stack.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "zad/chains.hpp"
#include "zad/operator_pls_stack.hpp"
#include "zad/zad_fit_inputs.hpp"

namespace qmx::core {

namespace {

using zad::ChainSpec;

// Both the transform of X and the operator matrix used in folding take this rule, so the two treat
// a chain alike.
constexpr zad::ChainTransformRule kStackChainRule{"ZAD operator PLS stack chain must not be empty", true};

qmx_status_t refuse(Context& ctx, const char* message, qmx_status_t status = QMX_STATUS_INVALID_ARGUMENT) {
  ctx.set_error(message);
  return status;
}

// The comparison already turns NaN away; isfinite is needed for +infinity.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// The final model as one affine map of the raw spectrum. Feature q of chain c is
// sum_j ((x'_j - x_mean_j) / s_j - center_j) R_jq with x' = x A, A the chain's matrix, so
// its weights on x' are R_jq / s_j, carried to x by A, and its constant part moves into
// the intercept.
qmx_status_t fold_to_input_space(Context& ctx, const std::vector<ChainSpec>& chains, int64_t p,
                                 const zad::FittedStack& stack, ZadOperatorPlsStackResult& result) {
  if (p <= 0 || stack.views.size() != chains.size()) {
    return refuse(ctx, "ZAD operator PLS stack input folding received inconsistent dimensions");
  }
  const std::vector<double>& b = stack.ridge.coefficients;
  if (stack.ridge.intercept.empty()) return refuse(ctx, "ZAD operator PLS stack input folding missing Ridge intercept");
  result.input_coefficients.assign(static_cast<size_t>(p), 0.0);
  // Starts from the Ridge intercept; each view then subtracts its constant part through the
  // reference below.
  result.input_intercept.assign(1, stack.ridge.intercept[0]);
  double& intercept = result.input_intercept[0];
  const auto P = static_cast<size_t>(p);
  std::vector<double> w, A, u;
  // Start of the current view's slice of b. The views take consecutive slices, so views with 2 and
  // 3 components start at 0 and 2, and o ends at 5.
  size_t o = 0;
  for (size_t c = 0; c < chains.size(); ++c) {
    const zad::FittedView& view = stack.views[c];
    const zad::Projector& projector = view.projector;
    const auto k = static_cast<size_t>(projector.n_components);
    // The loops below index these arrays without bounds checks, so every size is settled first,
    // including that b still holds k coefficients from o on.
    if (view.x_mean.size() != P || view.x_scale.size() != P || projector.center.size() != P ||
        projector.rotations.size() != P * k || o + k > b.size()) {
      return refuse(ctx, "ZAD operator PLS stack input folding found invalid fitted view");
    }
    w.assign(P, 0.0);
    for (size_t q = 0; q < k; ++q) {
      const double beta = b[o + q];
      for (size_t j = 0; j < P; ++j) {
        const double s = view.x_scale[j], r = projector.rotations[j * k + q];
        if (s == 0.0 || !std::isfinite(s)) {
          return refuse(ctx, "ZAD operator PLS stack input folding found invalid scale");
        }
        // With x_mean 4, scale 2, center 0.5, rotation 1 and beta 3, w gains 1.5 and the intercept
        // drops by 7.5. A value x' = 6 then gives 1.5 * 6 - 7.5 = 1.5, the same as ((6 - 4) / 2 -
        // 0.5) * 3.
        w[j] = (beta * r) / s + w[j];
        intercept -= ((view.x_mean[j] / s + projector.center[j]) * beta) * r;
      }
    }
    if (w.size() != P) {
      return refuse(ctx, "ZAD operator PLS stack coefficient folding received inconsistent dimensions");
    }
    uint64_t entries = 0;
    // p * p is checked before the matrix is built, and the product then serves as the size
    // expected of A.
    if (__builtin_mul_overflow(static_cast<uint64_t>(p), static_cast<uint64_t>(p), &entries)) {
      return refuse(ctx, "ZAD operator PLS stack operator matrix dimensions overflow addressable memory");
    }
    if (const qmx_status_t s = zad::build_chain_operator_matrix(&ctx, chains[c], p, A, kStackChainRule);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (A.size() != entries) {
      return refuse(ctx, "ZAD operator PLS stack coefficient folding operator has invalid shape");
    }
    // u = A w, skipping the exact zeros of banded chains.
    u.assign(P, 0.0);
    // Since x' = x A, the sum x' w equals x (A w), so row r of A gives the weight of raw column r.
    // With rows (1, 0) and (-1, 1) and w = (2, 3), u is (2, 1); x = (5, 7) becomes x' = (-2, 7),
    // and both forms give 17.
    for (size_t r = 0; r < P; ++r) {
      const double* row = A.data() + r * P;
      for (size_t j = 0; j < P; ++j) {
        if (row[j] == 0.0) continue;
        u[r] = row[j] * w[j] + u[r];
      }
      result.input_coefficients[r] += u[r];
    }
    o += k;
  }
  // A coefficient left over would belong to a feature that the folded model lacks, so its
  // predictions would differ from the stack's.
  if (o != b.size()) return refuse(ctx, "ZAD operator PLS stack input folding did not consume all Ridge coefficients");
  // Running sums of the component counts: chain c owns the features from entry c up to, but not
  // including, entry c + 1. Counts 2 and 3 give 0, 2, 5.
  result.operator_feature_offsets.assign(1, 0);
  int32_t offset = 0;
  for (const zad::FittedView& view : stack.views) {
    offset += view.projector.n_components;
    result.operator_feature_offsets.push_back(offset);
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_zad_operator_pls_stack(Context& ctx, const Config& cfg, const qmx_matrix_view_t& X,
                                        const qmx_matrix_view_t& Y, int profile, int cv, const int32_t* fold_ids,
                                        int64_t n_fold_ids, const int32_t* components, int64_t n_component_counts,
                                        const double* alphas, int64_t n_alphas, double std_penalty, double gap_penalty,
                                        ZadOperatorPlsStackResult& result) {
  // As unsigned, a negative profile becomes a huge value, so one comparison refuses both ends.
  if (static_cast<unsigned>(profile) > 1u) {
    return refuse(ctx, "ZAD operator PLS stack profile must be 0=compact or 1=wide");
  }
  if (n_component_counts < 1 || components == nullptr) {
    return refuse(ctx, "ZAD operator PLS stack components must not be empty");
  }
  if (n_alphas < 1 || alphas == nullptr) return refuse(ctx, "ZAD operator PLS stack alphas must not be empty");
  if (!finite_non_negative(std_penalty) || !finite_non_negative(gap_penalty)) {
    return refuse(ctx, "ZAD operator PLS stack penalties must be finite and non-negative");
  }
  // Shapes first, from the counts alone: the views are validated by the copies below.
  if (Y.rows != X.rows) {
    return refuse(ctx, "ZAD operator PLS stack X and Y rows must match", QMX_STATUS_SHAPE_MISMATCH);
  }
  if (Y.cols != 1) return refuse(ctx, "ZAD operator PLS stack currently supports one Y target");
  std::vector<double> Xc, y;
  if (const qmx_status_t s = zad::copy_matrix(ctx, X, "X", Xc); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = zad::copy_matrix(ctx, Y, "Y", y); s != QMX_STATUS_OK) return s;
  for (int64_t i = 0; i < n_component_counts; ++i) {
    if (components[i] < 1) return refuse(ctx, "ZAD operator PLS stack components must be positive");
  }
  for (int64_t i = 0; i < n_alphas; ++i) {
    if (!finite_non_negative(alphas[i])) return refuse(ctx, "ZAD operator PLS stack alphas must be finite and >= 0");
  }
  const int64_t n = X.rows, p = X.cols;
  if (n < 2) return refuse(ctx, "ZAD operator PLS stack requires at least two rows");

  zad::ZadFolds folds;
  if (const qmx_status_t s = zad::assign_zad_folds(ctx, "ZAD operator PLS stack", n, cv, fold_ids, n_fold_ids, folds);
      s != QMX_STATUS_OK) {
    return s;
  }

  // Every chain transforms X once; all specs and folds read these matrices.
  const std::vector<ChainSpec> chains = zad::build_bank(profile);
  zad::ChainBlocks blocks(chains.size());
  const qmx_matrix_view_t Xv = rowmajor_f64_view(Xc.data(), n, p);
  for (size_t c = 0; c < chains.size(); ++c) {
    if (const qmx_status_t s = zad::transform_chain(&ctx, chains[c], Xv, blocks[c], kStackChainRule);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  // The blocks replace the raw matrix from here on, so its storage is given up before the grid
  // runs. Xv points into that storage and must not be read after this.
  Xc.clear();
  Xc.shrink_to_fit();

  int64_t n_specs = 0, score_cells = 0, fold_cells = 0;
  // A size that overflows counts as exhausted memory: it is thrown, not returned as a status.
  if (!checked_mul(n_component_counts, n_alphas, &n_specs) ||
      !checked_mul(n_specs, kZadStackScoreColumns, &score_cells) || !checked_mul(n_specs, folds.cv, &fold_cells)) {
    throw std::bad_alloc();
  }
  result = ZadOperatorPlsStackResult{};
  result.n_samples = n;
  result.n_features = p;
  result.n_targets = 1;
  result.profile = profile;
  result.cv = folds.cv;
  result.n_operators = static_cast<int64_t>(chains.size());
  result.n_specs = n_specs;
  result.std_penalty = std_penalty;
  result.gap_penalty = gap_penalty;
  result.fold_ids = folds.fold_ids;
  result.candidate_scores.assign(static_cast<size_t>(score_cells), 0.0);
  result.fold_scores.assign(static_cast<size_t>(fold_cells), 0.0);

  // The grid, counts outer and alphas inner. The first spec with a strictly lower
  // criterion than every earlier one is selected; only its count's fold features are
  // kept past that count, for the second scoring below.
  zad::FoldFeatureCache cache;
  double best = INFINITY;
  for (int64_t ci = 0; ci < n_component_counts; ++ci) {
    for (int64_t ai = 0; ai < n_alphas; ++ai) {
      // Row index into both score tables: with 3 alphas, count index 1 and alpha index 2 give id
      // 5.
      const int64_t id = ci * n_alphas + ai;
      zad::SpecScore score;
      if (const qmx_status_t s = zad::score_spec(ctx, cfg, blocks, y, p, folds.test_rows, folds.train_rows,
                                                 components[ci], alphas[ai], std_penalty, gap_penalty, score, nullptr,
                                                 &cache);
          s != QMX_STATUS_OK) {
        return s;
      }
      double* row = result.candidate_scores.data() + id * kZadStackScoreColumns;
      row[0] = static_cast<double>(id);
      row[1] = static_cast<double>(components[ci]);
      row[2] = alphas[ai];
      row[3] = score.oof_rmse;
      row[4] = score.oof_rmse_std;
      row[5] = score.train_rmse;
      row[6] = score.criterion;
      std::copy(score.fold_rmse.begin(), score.fold_rmse.end(), result.fold_scores.begin() + id * folds.cv);
      // `best` starts at infinity and NaN compares false, so neither an infinite nor a NaN
      // criterion can be selected.
      if (score.criterion < best) {
        best = score.criterion;
        result.selected_spec_id = id;
        result.selected_components = components[ci];
        result.selected_alpha = alphas[ai];
        result.selected_oof_rmse = score.oof_rmse;
        result.selected_train_rmse = score.train_rmse;
        result.selected_criterion = score.criterion;
      }
    }
    // Runs after each count. With counts 2, 4, 6 and the best spec still at 2, the features of 4
    // are dropped after its pass. 0 matches no accepted count, as these are at least 1, and stands
    // for no selection yet.
    cache.retain_only(result.selected_spec_id >= 0 ? result.selected_components : 0);
  }
  // No finite criterion (every RMSE overflowed, say): there is no model to fit.
  if (result.selected_spec_id < 0) {
    return refuse(ctx, "ZAD operator PLS stack: all specs failed", QMX_STATUS_NUMERICAL_FAILURE);
  }

  const int components_used = result.selected_components;
  const double alpha = result.selected_alpha;
  // The grid passes null for the out-of-fold predictions, so the winner is scored again to obtain
  // them. The scores in `again` are not used; the selected ones stay those of the grid.
  zad::SpecScore again;
  if (const qmx_status_t s =
          zad::score_spec(ctx, cfg, blocks, y, p, folds.test_rows, folds.train_rows, components_used, alpha,
                          std_penalty, gap_penalty, again, &result.oof_predictions, &cache);
      s != QMX_STATUS_OK) {
    return s;
  }
  std::vector<int64_t> all_rows(static_cast<size_t>(n));
  // Rows go in their original order, so row i of stack_features belongs to sample i, as the
  // prediction loop assumes.
  for (int64_t i = 0; i < n; ++i) all_rows[i] = i;
  zad::FittedStack stack;
  if (const qmx_status_t s =
          zad::fit_stack(ctx, cfg, blocks, y, p, all_rows, components_used, alpha, stack, result.stack_features);
      s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t K = stack.n_features;
  result.n_operator_features = K;
  result.predictions.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // These predictions are for the rows the model was fitted on, unlike oof_predictions.
    result.predictions[i] = zad::stack_prediction(stack.ridge, result.stack_features.data() + i * K, K);
  }
  result.coefficients = stack.ridge.coefficients;
  result.intercept = stack.ridge.intercept;

  // Needs the final stack, so it runs last.
  if (const qmx_status_t s = fold_to_input_space(ctx, chains, p, stack, result); s != QMX_STATUS_OK) return s;
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
