// The model of the ZAD operator-PLS stack and the cross-validated score of one spec. Each
// chain-transformed matrix is standardized and reduced to the latent scores of its own
// PLS1 projector; the scores of all chains, side by side, are the stack features, and a
// Ridge meta-model predicts y from them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/ridge.hpp"
#include "virazo/common.h"

namespace qmx::core::zad {

// The latent projection of one chain: scores = (X_s - center) R.
struct Projector {
  std::vector<double> center;     // p
  std::vector<double> rotations;  // p x k, R = W (P'W)^-1; all zero for a chain without components
  int32_t n_components = 0;       // k, at least 1
};

// The standardization and projector of one chain.
struct FittedView {
  std::vector<double> x_mean;   // p
  std::vector<double> x_scale;  // p, population standard deviation or 1
  Projector projector;
};

struct FittedStack {
  std::vector<FittedView> views;  // one per chain, in chain order
  RidgeResult ridge;              // the meta-model on the stack features
  int64_t n_features = 0;         // K, the sum of the chains' k
};

struct SpecScore {
  double oof_rmse = 0.0;      // mean of the per-fold held-out RMSEs
  double oof_rmse_std = 0.0;  // their sample standard deviation; 0 for one fold
  double train_rmse = 0.0;    // mean of the per-fold training RMSEs
  double criterion = 0.0;
  std::vector<double> fold_rmse;
};

// One n x p row-major matrix per chain, all over the same rows.
using ChainBlocks = std::vector<std::vector<double>>;
using RowLists = std::vector<std::vector<int64_t>>;

// Replaces the rows x cols `features` by rows x (cols + k): each row followed by the
// same row of the rows x k `block`.
void append_block(std::vector<double>& features, int64_t rows, int64_t cols, const std::vector<double>& block,
                  int64_t k);

// out[i][c] = sum over j, in order, of (X[i][j] - center[j]) rotations[j][c]: rows x k.
void transform_projector(const double* X, int64_t rows, int64_t p, const Projector& projector,
                         std::vector<double>& out);

// Gauss-Jordan inverse with partial pivoting (ties keep the upper row) of the k x k A;
// false when a pivot magnitude is at most 1e-14.
bool invert_square(std::vector<double> A, unsigned k, std::vector<double>& out);

// intercept + F[i] . coefficients, the terms added in feature order after the intercept.
double stack_prediction(const RidgeResult& ridge, const double* features_row, int64_t K);

// Standardizes every chain on `rows`, extracts its PLS1 projector (at most `components`
// components) and fits the Ridge meta-model with penalty alpha on the m x K stack features,
// which `features` receives in the order of `rows`. A rotation solve failure is 255.
qmx_status_t fit_stack(Context& ctx, const Config& cfg, const ChainBlocks& blocks, const std::vector<double>& y,
                       int64_t p, const std::vector<int64_t>& rows, int components, double alpha, FittedStack& stack,
                       std::vector<double>& features);

// The training and held-out stack features of one fold under one component count: what
// a spec's score needs besides its meta-model.
struct FoldFeatures {
  std::vector<double> train;  // m_train x K
  std::vector<double> test;   // m_test x K
  int64_t n_features = 0;     // K
};

// The fold features depend on the fold and the component count, not on alpha: kept here,
// every alpha of a count and a second scoring of a spec reuse them (bit-identical).
class FoldFeatureCache {
 public:
  // The slots of `components`, one per fold, made empty when the count is new.
  std::vector<std::optional<FoldFeatures>>& slots(int components, size_t n_folds);
  // Forgets every count but `components`.
  void retain_only(int components);

 private:
  std::vector<std::pair<int, std::vector<std::optional<FoldFeatures>>>> entries_;
};

// Scores one candidate (components, alpha) over the folds: per-fold held-out and training RMSEs,
// their means, the spread and the criterion (std * std_penalty + oof) + gap * gap_penalty.
// With `oof`, the n out-of-fold predictions. The first failing fold's status is returned
// and `score` is then not written. `cache` may be null.
qmx_status_t score_spec(Context& ctx, const Config& cfg, const ChainBlocks& blocks, const std::vector<double>& y,
                        int64_t p, const RowLists& test_folds, const RowLists& train_folds, int components,
                        double alpha, double std_penalty, double gap_penalty, SpecScore& score,
                        std::vector<double>* oof, FoldFeatureCache* cache = nullptr);

}  // namespace qmx::core::zad
