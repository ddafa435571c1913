#include "zad/zad_robust_hpo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/view.hpp"
#include "models/extended/ridge.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "zad/chains.hpp"
#include "zad/zad_selection_common.hpp"

namespace qmx::core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr char kDataMessage[] = "ZAD robust-HPO requires finite F64 X (n x p) and single-output F64 Y (n x 1)";
constexpr char kAllFailedMessage[] = "ZAD robust-HPO all candidates failed during CV";
constexpr zad::ChainTransformRule kChainRule{"ZAD robust-HPO chain must not be empty", false};

constexpr int32_t kRidgeBit = 1;
constexpr int32_t kPlsBit = 2;
constexpr int32_t kRidgeHead = 0;
constexpr int32_t kPlsHead = 1;
constexpr int64_t kScoreColumns = 4;

constexpr double kRidgePenalties[] = {1e-4, 1e-2, 1.0, 100.0};
constexpr double kCompactPlsCounts[] = {2, 4, 8};
constexpr double kWidePlsCounts[] = {2, 4, 8, 12};

struct Candidate {
  int32_t chain_id;
  int32_t head_id;
  double param;
};

// What a head hands back: coefficients on the columns it was fitted on, an intercept and
// its in-sample predictions.
struct FitResult {
  std::vector<double> coefficients;
  double intercept = 0.0;
  std::vector<double> fitted;
};

// The configuration both heads fit with: centred, unscaled SIMPLS regression without
// stored scores; every other field (penalties, tolerances, borrowed pointers) as given.
Config head_config(const Config& config) {
  Config c = config;
  c.algorithm = QMX_ALGO_PLS_REGRESSION;
  c.solver = QMX_SOLVER_SIMPLS;
  c.deflation = QMX_DEFLATION_REGRESSION;
  c.center_x = 1;
  c.scale_x = 0;
  c.center_y = 1;
  c.scale_y = 0;
  c.store_scores = 0;
  c.store_diagnostics = 0;
  return c;
}

// The shared chain transform with this search's empty-chain text; the strict-linear
// operators keep the shape, so Xt has the rows and columns of X.
qmx_status_t transform_chain_simple(Context& ctx, const zad::ChainSpec& chain, const qmx_matrix_view_t& X,
                                    std::vector<double>& out, int64_t& rows, int64_t& cols) {
  if (const qmx_status_t s = zad::transform_chain(&ctx, chain, X, out, kChainRule); s != QMX_STATUS_OK) return s;
  rows = X.rows;
  cols = X.cols;
  return QMX_STATUS_OK;
}

qmx_status_t fit_ridge_head(Context& ctx, const Config& config, double* X, int64_t rows, int64_t cols, double* y,
                            double lambda, FitResult& out) {
  RidgeResult ridge;
  if (const qmx_status_t s = fit_ridge(ctx, config, rowmajor_f64_view(X, rows, cols), rowmajor_f64_view(y, rows, 1),
                                       lambda, RidgeSolver::Auto, true, ridge);
      s != QMX_STATUS_OK) {
    return s;
  }
  out.coefficients = std::move(ridge.coefficients);
  out.intercept = ridge.intercept.empty() ? 0.0 : ridge.intercept[0];
  out.fitted = std::move(ridge.predictions);
  return QMX_STATUS_OK;
}

qmx_status_t fit_pls_head(Context& ctx, const Config& config, double* X, int64_t rows, int64_t cols, double* y,
                          double components, FitResult& out) {
  // As many components as the rows (after centring) and columns carry, at least one.
  const int64_t requested = std::llround(components);
  Config c = config;
  c.n_components = static_cast<int32_t>(std::max<int64_t>(1, std::min({requested, rows - 1, cols})));
  const qmx_matrix_view_t Xv = rowmajor_f64_view(X, rows, cols);
  ModelHolder model;
  if (const qmx_status_t s = fit_model(&ctx, c, Xv, rowmajor_f64_view(y, rows, 1), model); s != QMX_STATUS_OK) {
    return s;
  }
  out.coefficients.assign(model->coefficients.begin(), model->coefficients.begin() + cols);
  double intercept = model->y_mean.empty() ? 0.0 : model->y_mean[0];
  for (int64_t j = 0; j < cols; ++j) intercept -= model->x_mean[j] * out.coefficients[j];
  out.intercept = intercept;
  out.fitted.assign(static_cast<size_t>(rows), 0.0);
  return predict_into(&ctx, *model, Xv, rowmajor_f64_view(out.fitted.data(), rows, 1));
}

qmx_status_t fit_head(Context& ctx, const Config& config, const Candidate& candidate, double* X, int64_t rows,
                      int64_t cols, double* y, FitResult& out) {
  return candidate.head_id == kRidgeHead ? fit_ridge_head(ctx, config, X, rows, cols, y, candidate.param, out)
                                         : fit_pls_head(ctx, config, X, rows, cols, y, candidate.param, out);
}

// The RMSE of a fitted head over the m test rows of x (m x cols): +infinity when there is
// no test row or the head's coefficients do not match the columns.
double test_rmse(const FitResult& fit, const std::vector<double>& x, const std::vector<double>& y, int64_t cols,
                 std::vector<double>& yhat) {
  const auto m = static_cast<int64_t>(y.size());
  if (m == 0 || fit.coefficients.size() != static_cast<size_t>(cols)) return kInf;
  yhat.resize(static_cast<size_t>(m));
  for (int64_t i = 0; i < m; ++i) {
    const double* row = x.data() + i * cols;
    double s = 0.0;
    for (int64_t j = 0; j < cols; ++j) s += row[j] * fit.coefficients[j];
    yhat[i] = fit.intercept + s;
  }
  return zad::fold_rmse(y.data(), yhat.data(), m, 1);
}

// The listed rows of the dense n x cols matrix Xt and of y.
void gather(const std::vector<double>& Xt, int64_t cols, const std::vector<double>& y,
            const std::vector<int64_t>& rows, std::vector<double>& x_out, std::vector<double>& y_out) {
  x_out.resize(rows.size() * static_cast<size_t>(cols));
  y_out.resize(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy_n(Xt.data() + rows[r] * cols, cols, x_out.data() + static_cast<int64_t>(r) * cols);
    y_out[r] = y[rows[r]];
  }
}

// Working rows of one fold, reused from fold to fold and chain to chain.
struct FoldScratch {
  std::vector<double> x_train, y_train, x_test, y_test, yhat;
  std::vector<char> failed;
  FitResult fit;
};

// Scores of one chain's candidates on its Xt (n x cols): the unweighted mean of their
// per-fold RMSEs, +infinity for a candidate whose head fails on any fold. Each fold's rows
// are gathered once for all the candidates.
void score_chain(Context& ctx, const Config& head, std::span<const Candidate> candidates,
                 const std::vector<double>& Xt, int64_t cols, const std::vector<double>& y,
                 const std::vector<ValidationFold>& folds, FoldScratch& w, std::vector<double>& scores) {
  scores.assign(candidates.size(), 0.0);
  w.failed.assign(candidates.size(), 0);
  for (const ValidationFold& fold : folds) {
    gather(Xt, cols, y, fold.train, w.x_train, w.y_train);
    gather(Xt, cols, y, fold.test, w.x_test, w.y_test);
    const auto n_train = static_cast<int64_t>(fold.train.size());
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (w.failed[c] != 0) continue;
      if (fit_head(ctx, head, candidates[c], w.x_train.data(), n_train, cols, w.y_train.data(), w.fit) !=
          QMX_STATUS_OK) {
        // A head that cannot be fitted disqualifies its candidate, not the search.
        ctx.clear_error();
        w.failed[c] = 1;
        continue;
      }
      scores[c] += test_rmse(w.fit, w.x_test, w.y_test, cols, w.yhat);
    }
  }
  for (size_t c = 0; c < candidates.size(); ++c) {
    scores[c] = w.failed[c] != 0 ? kInf : scores[c] / static_cast<double>(folds.size());
  }
}

qmx_status_t check_request(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                           const qmx_matrix_view_t& Y, int32_t profile, int32_t cv, int32_t heads_mask) {
  if (static_cast<uint32_t>(profile) > 1u) {
    ctx.set_error("ZAD robust-HPO profile must be 0=compact or 1=wide");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (cv < 2) {
    ctx.set_error("ZAD robust-HPO cv must be >= 2");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Unsigned, so that a negative mask is refused rather than read as both heads.
  const auto mask = static_cast<uint32_t>(heads_mask);
  if (mask > 3u || (mask & 3u) == 0u) {
    ctx.set_error("ZAD robust-HPO heads_mask must include ridge=1 and/or pls=2");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Y is read directly, so its strides must stay inside the caller's buffer; X's view is
  // checked by the first operator of every chain.
  if (X.data == nullptr || Y.data == nullptr || X.rows < 2 || X.cols < 1 || Y.rows != X.rows || Y.cols != 1 ||
      X.dtype != QMX_DTYPE_F64 || Y.dtype != QMX_DTYPE_F64 || validate_nonnull_view(Y) != QMX_STATUS_OK) {
    ctx.set_error(kDataMessage);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // A pipeline would make the PLS head fit preprocessed spectra while its folds, intercept
  // and fold-back treat it as linear in the chain-transformed ones.
  if ((mask & kPlsBit) != 0u && config.pipeline != nullptr) {
    ctx.set_error("ZAD robust-HPO does not support a preprocessing pipeline");
    return QMX_STATUS_UNSUPPORTED;
  }
  return QMX_STATUS_OK;
}

std::vector<Candidate> list_candidates(const std::vector<zad::ChainSpec>& chains, int32_t profile,
                                       int32_t heads_mask) {
  const std::span<const double> counts =
      profile == 1 ? std::span<const double>(kWidePlsCounts) : std::span<const double>(kCompactPlsCounts);
  std::vector<Candidate> out;
  for (const zad::ChainSpec& chain : chains) {
    if ((heads_mask & kRidgeBit) != 0) {
      for (const double lambda : kRidgePenalties) out.push_back({chain.id, kRidgeHead, lambda});
    }
    if ((heads_mask & kPlsBit) != 0) {
      for (const double k : counts) out.push_back({chain.id, kPlsHead, k});
    }
  }
  return out;
}

// input[k] = sum over j of M[k][j] coefficients[j], M the chain's p x p operator matrix.
qmx_status_t fold_back(Context& ctx, const zad::ChainSpec& chain, int64_t p, const std::vector<double>& coefficients,
                       std::vector<double>& input) {
  if (p == 0 || static_cast<size_t>(p) != coefficients.size()) {
    ctx.set_error("ZAD robust-HPO coefficient folding received inconsistent dimensions");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  uint64_t entries = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(p), static_cast<uint64_t>(p), &entries)) {
    ctx.set_error("ZAD robust-HPO operator matrix dimensions overflow addressable memory");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> M;
  if (const qmx_status_t s = zad::build_chain_operator_matrix(&ctx, chain, p, M, kChainRule); s != QMX_STATUS_OK) {
    return s;
  }
  if (M.size() != entries) {
    ctx.set_error("ZAD robust-HPO coefficient folding operator has invalid shape");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  input.assign(static_cast<size_t>(p), 0.0);
  for (int64_t k = 0; k < p; ++k) {
    const double* row = M.data() + k * p;
    double s = 0.0;
    for (int64_t j = 0; j < p; ++j) s += row[j] * coefficients[j];
    input[k] = s;
  }
  return QMX_STATUS_OK;
}

}  // namespace

std::vector<ValidationFold> make_robust_hpo_folds(int64_t n, int32_t cv) {
  const int64_t K = std::max<int64_t>(2, std::min<int64_t>(n, cv));
  std::vector<ValidationFold> folds;
  int64_t start = 0;
  for (int64_t f = 0; f < K; ++f) {
    const int64_t stop = std::min(n, start + n / K + (f < n % K ? 1 : 0));
    ValidationFold fold;
    fill_fold(n, start, stop, fold);
    start = stop;
    if (!fold.train.empty() && !fold.test.empty()) folds.push_back(std::move(fold));
  }
  return folds;
}

qmx_status_t fit_zad_robust_hpo(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                const qmx_matrix_view_t& Y, int32_t profile, int32_t cv, int32_t heads_mask,
                                ZadRobustHpoResult& result) {
  result.reset();
  if (const qmx_status_t s = check_request(ctx, config, X, Y, profile, cv, heads_mask); s != QMX_STATUS_OK) return s;

  const std::vector<zad::ChainSpec> chains = zad::build_bank(profile);
  const int64_t n = X.rows;
  const std::vector<ValidationFold> folds = make_robust_hpo_folds(n, cv);
  if (folds.size() < 2) {
    ctx.set_error("ZAD robust-HPO could not build at least two non-empty folds");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const std::vector<Candidate> candidates = list_candidates(chains, profile, heads_mask);
  if (candidates.empty()) {
    ctx.set_error(kAllFailedMessage);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  result.candidate_scores.assign(candidates.size() * kScoreColumns, 0.0);

  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) y[i] = static_cast<const double*>(Y.data)[i * Y.row_stride];

  const Config head = head_config(config);
  // One chain at a time: its Xt serves every fold of its candidates; the best chain's Xt
  // is kept for the refit.
  std::vector<double> Xt, best_Xt, scores;
  int64_t rows = 0, cols = 0, best_cols = 0;
  int64_t best = -1;
  double best_score = kInf;
  FoldScratch scratch;
  size_t first = 0;
  for (const zad::ChainSpec& chain : chains) {
    size_t last = first;
    while (last < candidates.size() && candidates[last].chain_id == chain.id) ++last;
    if (const qmx_status_t s = transform_chain_simple(ctx, chain, X, Xt, rows, cols); s != QMX_STATUS_OK) return s;
    const std::span<const Candidate> own(candidates.data() + first, last - first);
    score_chain(ctx, head, own, Xt, cols, y, folds, scratch, scores);
    bool improved = false;
    for (size_t c = 0; c < own.size(); ++c) {
      double* row = result.candidate_scores.data() + (first + c) * kScoreColumns;
      row[0] = own[c].chain_id;
      row[1] = own[c].head_id;
      row[2] = own[c].param;
      row[3] = scores[c];
      if (std::isfinite(scores[c]) && scores[c] < best_score) {
        best_score = scores[c];
        best = static_cast<int64_t>(first + c);
        improved = true;
      }
    }
    if (improved) {
      best_Xt.swap(Xt);
      best_cols = cols;
    }
    first = last;
  }
  if (best < 0) {
    ctx.set_error(kAllFailedMessage);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }

  const Candidate& winner = candidates[static_cast<size_t>(best)];
  FitResult& fit = scratch.fit;
  if (const qmx_status_t s = fit_head(ctx, head, winner, best_Xt.data(), n, best_cols, y.data(), fit);
      s != QMX_STATUS_OK) {
    return s;
  }
  result.n_samples = n;
  result.n_features = X.cols;
  result.n_features_transformed = static_cast<int32_t>(best_cols);
  result.profile = profile;
  result.cv = static_cast<int32_t>(folds.size());
  result.heads_mask = heads_mask;
  result.selected_chain_id = winner.chain_id;
  result.selected_head_id = winner.head_id;
  result.selected_param = winner.param;
  result.selected_cv_rmse = best_score;
  result.n_chains = static_cast<int32_t>(chains.size());
  result.n_candidates = static_cast<int32_t>(candidates.size());
  result.predictions = std::move(fit.fitted);
  result.coefficients_transformed = fit.coefficients;

  const zad::ChainSpec& chain = chains[static_cast<size_t>(winner.chain_id)];
  if (const qmx_status_t s = fold_back(ctx, chain, X.cols, fit.coefficients, result.input_coefficients);
      s != QMX_STATUS_OK) {
    return s;
  }
  result.intercept.assign(1, fit.intercept);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
