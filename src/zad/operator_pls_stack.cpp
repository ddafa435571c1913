#include "zad/operator_pls_stack.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/simd.hpp"
#include "core/view.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "zad/zad_fit_inputs.hpp"

namespace qmx::core::zad {

namespace {

// NIPALS: a vanishing weight norm (in y's unit) or score energy (of standardized columns).
constexpr double kStopTolerance = 1e-12;
// Columns of smaller spread, in the unit of the chain's largest deviation, keep scale 1.
constexpr double kScaleFloor = 1e-12;
constexpr double kPivotFloor = 1e-14;
constexpr double kDiagonalLoad = 1e-10;   // the second attempt at inverting P'W

// The buffers of transform_projector, kept across the chains of a call.
struct ProjectionScratch {
  std::vector<double> D, r, scores;
};

// transform_projector with its buffers supplied.
void project_rows(const double* X, int64_t rows, int64_t p, const Projector& projector, std::vector<double>& out,
                  ProjectionScratch& s) {
  const int64_t k = projector.n_components;
  out.assign(static_cast<size_t>(rows * k), 0.0);
  if (rows == 0 || p == 0) return;
  // One matrix-vector pass per component over the centred rows, each score summed over
  // the columns in order; the rotations are read column by column.
  s.D.resize(static_cast<size_t>(rows * p));
  s.r.resize(static_cast<size_t>(p));
  s.scores.resize(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < p; ++j) s.D[i * p + j] = X[i * p + j] - projector.center[j];
  }
  for (int64_t c = 0; c < k; ++c) {
    for (int64_t j = 0; j < p; ++j) s.r[j] = projector.rotations[j * k + c];
    pls::x_times(s.D.data(), rows, p, s.r.data(), s.scores.data());
    for (int64_t i = 0; i < rows; ++i) out[i * k + c] = s.scores[i];
  }
}

// sum += row, and lo and hi widened to take it in; two columns at a time, each column's
// sum in row order as a scalar loop takes it.
void add_to_range(const double* row, double* sum, double* lo, double* hi, int64_t p) noexcept {
  using simd::V2;
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) {
    const V2 x = simd::load<V2>(row + j);
    const V2 l = simd::load<V2>(lo + j);
    const V2 h = simd::load<V2>(hi + j);
    simd::store<V2>(sum + j, simd::load<V2>(sum + j) + x);
    simd::store<V2>(lo + j, x < l ? x : l);
    simd::store<V2>(hi + j, x > h ? x : h);
  }
  for (; j < p; ++j) {
    const double x = row[j];
    sum[j] += x;
    lo[j] = x < lo[j] ? x : lo[j];
    hi[j] = x > hi[j] ? x : hi[j];
  }
}

// Working buffers of one chain's fit, reused across the chains of a call.
struct ChainScratch {
  std::vector<double> X_s, X_d, y_d, w, t, loading, W, P, M, M_inv, features, lo, hi;
  ProjectionScratch projection;
};

std::vector<double> gather(const std::vector<double>& y, const std::vector<int64_t>& rows) {
  std::vector<double> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out[i] = y[static_cast<size_t>(rows[i])];
  return out;
}

// Standardizes the chain's training rows (scratch.X_s, m x p) and fits its PLS1 projector.
// False when P'W cannot be inverted even with the diagonal loaded.
bool fit_view(const std::vector<double>& block, int64_t p, const std::vector<int64_t>& rows,
              const std::vector<double>& y_train, int a, FittedView& view, ChainScratch& s) {
  const auto m = static_cast<int64_t>(rows.size());
  const double inv_m = 1.0 / static_cast<double>(m);
  extract_rows(block, p, rows, s.X_s);
  double* X = s.X_s.data();

  // Column means, and the column ranges that give the largest deviation from them.
  view.x_mean.assign(static_cast<size_t>(p), 0.0);
  if (m > 0) {
    s.lo.assign(X, X + p);
  } else {
    s.lo.assign(static_cast<size_t>(p), 0.0);
  }
  s.hi = s.lo;
  for (int64_t i = 0; i < m; ++i) add_to_range(X + i * p, view.x_mean.data(), s.lo.data(), s.hi.data(), p);
  double largest = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    view.x_mean[j] = view.x_mean[j] * inv_m;
    largest = std::max({largest, s.hi[j] - view.x_mean[j], view.x_mean[j] - s.lo[j]});
  }
  // The accumulators start at u^2, u the power of two nearest the chain's largest
  // deviation, and the u^2 is taken off again: spreads far below u lose digits there, and
  // those columns end with scale 1. In the deviations' own unit, the same data in other
  // units lose the same digits.
  const numerics::DataUnit unit = numerics::data_unit_of(largest);
  const double start = unit.of(1.0, 2);
  const double floor = unit.of(kScaleFloor);
  view.x_scale.assign(static_cast<size_t>(p), start);
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      const double d = X[i * p + j] - view.x_mean[j];
      X[i * p + j] = d;
      view.x_scale[j] += d * d;
    }
  }
  for (double& acc : view.x_scale) {
    const double sd = std::sqrt((acc - start) * inv_m);
    acc = sd > floor && std::isfinite(sd) ? sd : 1.0;
  }
  std::vector<double>& center = view.projector.center;
  center.assign(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      X[i * p + j] = X[i * p + j] / view.x_scale[j];
      center[j] += X[i * p + j];
    }
  }
  for (double& v : center) v = v * inv_m;

  const int64_t k_max = std::min<int64_t>({a, p, std::max<int64_t>(m - 1, 1)});
  s.X_d.resize(s.X_s.size());
  double* Xd = s.X_d.data();
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < p; ++j) Xd[i * p + j] = X[i * p + j] - center[j];
  }
  double y_sum = 0.0;
  for (const double v : y_train) y_sum += v;
  s.y_d.resize(static_cast<size_t>(m));
  for (int64_t i = 0; i < m; ++i) s.y_d[i] = y_train[i] - inv_m * y_sum;
  const double w_vanished = numerics::data_unit(s.y_d.data(), s.y_d.size()).of(kStopTolerance);

  // PLS1 by NIPALS, two passes over X_d per component: the scores with the loadings'
  // sums, then the deflation with the next weights X_d' y_d. The blocked passes keep every
  // sum in its natural order.
  s.w.resize(static_cast<size_t>(p));
  s.t.resize(static_cast<size_t>(m));
  s.loading.resize(static_cast<size_t>(p));
  s.W.clear();
  s.P.clear();
  pls::xt_times(Xd, m, p, s.y_d.data(), s.w.data());
  int64_t k = 0;
  while (k < k_max) {
    double norm = 0.0;
    for (const double v : s.w) norm += v * v;
    norm = std::sqrt(norm);
    if (norm <= w_vanished) break;
    for (double& v : s.w) v = v / norm;
    pls::x_times_then_xt(Xd, m, p, s.w.data(), s.t.data(), s.loading.data());
    double tt = 0.0, q = 0.0;
    for (int64_t i = 0; i < m; ++i) {
      tt += s.t[i] * s.t[i];
      q += s.t[i] * s.y_d[i];
    }
    if (tt <= kStopTolerance) break;
    for (double& v : s.loading) v = v / tt;
    s.W.insert(s.W.end(), s.w.begin(), s.w.end());
    s.P.insert(s.P.end(), s.loading.begin(), s.loading.end());
    ++k;
    // The last component's deflation would feed nothing.
    if (k == k_max) break;
    const double c = q / tt;
    for (int64_t i = 0; i < m; ++i) s.y_d[i] -= c * s.t[i];
    pls::deflate_then_xt_times(Xd, m, p, s.t.data(), s.loading.data(), s.y_d.data(), s.w.data());
  }

  Projector& projector = view.projector;
  if (k == 0) {
    // No direction carries covariance with y: one feature column that stays zero.
    projector.n_components = 1;
    projector.rotations.assign(static_cast<size_t>(p), 0.0);
    return true;
  }
  // R = W (P'W)^-1.
  s.M.assign(static_cast<size_t>(k * k), 0.0);
  for (int64_t u = 0; u < k; ++u) {
    for (int64_t v = 0; v < k; ++v) {
      double dot = 0.0;
      for (int64_t j = 0; j < p; ++j) dot += s.P[u * p + j] * s.W[v * p + j];
      s.M[u * k + v] = dot;
    }
  }
  if (!invert_square(s.M, static_cast<unsigned>(k), s.M_inv)) {
    for (int64_t u = 0; u < k; ++u) s.M[u * k + u] += kDiagonalLoad;
    if (!invert_square(s.M, static_cast<unsigned>(k), s.M_inv)) return false;
  }
  projector.n_components = static_cast<int32_t>(k);
  projector.rotations.assign(static_cast<size_t>(p * k), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t c = 0; c < k; ++c) {
      double r = 0.0;
      for (int64_t l = 0; l < k; ++l) r += s.W[l * p + j] * s.M_inv[l * k + c];
      projector.rotations[j * k + c] = r;
    }
  }
  return true;
}

// Every chain's view on `rows` and the training stack features (m x K) in `features`.
qmx_status_t fit_views(Context& ctx, const ChainBlocks& blocks, const std::vector<double>& y_train, int64_t p,
                       const std::vector<int64_t>& rows, int components, std::vector<FittedView>& views,
                       std::vector<double>& features, int64_t& K) {
  const auto m = static_cast<int64_t>(rows.size());
  views.clear();
  views.reserve(blocks.size());
  features.clear();
  K = 0;
  ChainScratch scratch;
  for (const std::vector<double>& block : blocks) {
    FittedView view;
    if (!fit_view(block, p, rows, y_train, components, view, scratch)) {
      ctx.set_error("ZAD operator PLS stack PLS rotation solve failed");
      return QMX_STATUS_INTERNAL_ERROR;
    }
    project_rows(scratch.X_s.data(), m, p, view.projector, scratch.features, scratch.projection);
    append_block(features, m, K, scratch.features, view.projector.n_components);
    K += view.projector.n_components;
    views.push_back(std::move(view));
  }
  return QMX_STATUS_OK;
}

// The Ridge meta-model on centred, unscaled features and a centred target, with intercept.
qmx_status_t fit_meta_model(Context& ctx, const Config& cfg, const std::vector<double>& features, int64_t K,
                            const std::vector<double>& y_train, double alpha, RidgeResult& ridge) {
  Config meta = cfg;
  meta.center_x = 1;
  meta.scale_x = 0;
  meta.center_y = 1;
  meta.scale_y = 0;
  const auto m = static_cast<int64_t>(y_train.size());
  return fit_ridge(ctx, meta, rowmajor_f64_view(const_cast<double*>(features.data()), m, K),
                   rowmajor_f64_view(const_cast<double*>(y_train.data()), m, 1), alpha, RidgeSolver::Auto, true,
                   ridge);
}

// The fold's training features, and its held-out rows standardized and projected by the
// views fitted on the training rows.
qmx_status_t project_fold(Context& ctx, const ChainBlocks& blocks, const std::vector<double>& y, int64_t p,
                          const std::vector<int64_t>& test, const std::vector<int64_t>& train, int components,
                          FoldFeatures& out) {
  std::vector<FittedView> views;
  if (const qmx_status_t s = fit_views(ctx, blocks, gather(y, train), p, train, components, views, out.train,
                                       out.n_features);
      s != QMX_STATUS_OK) {
    return s;
  }
  const auto m = static_cast<int64_t>(test.size());
  out.test.clear();
  int64_t cols = 0;
  std::vector<double> Z, scores;
  ProjectionScratch scratch;
  for (size_t c = 0; c < blocks.size(); ++c) {
    const FittedView& view = views[c];
    extract_rows(blocks[c], p, test, Z);
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < p; ++j) Z[i * p + j] = (Z[i * p + j] - view.x_mean[j]) / view.x_scale[j];
    }
    project_rows(Z.data(), m, p, view.projector, scores, scratch);
    append_block(out.test, m, cols, scores, view.projector.n_components);
    cols += view.projector.n_components;
  }
  return QMX_STATUS_OK;
}

// sqrt(sum over the listed rows of (y[row] - pred)^2 / rows), the predictions from the
// rows' features (one row of K per listed row).
double rmse_of(const RidgeResult& ridge, const std::vector<double>& features, int64_t K, const std::vector<double>& y,
               const std::vector<int64_t>& rows, std::vector<double>* oof) {
  double sse = 0.0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const double pred = stack_prediction(ridge, features.data() + static_cast<int64_t>(i) * K, K);
    const double e = y[static_cast<size_t>(rows[i])] - pred;
    sse += e * e;
    if (oof != nullptr) (*oof)[static_cast<size_t>(rows[i])] = pred;
  }
  return std::sqrt(sse / static_cast<double>(rows.size()));
}

}  // namespace

void append_block(std::vector<double>& features, int64_t rows, int64_t cols, const std::vector<double>& block,
                  int64_t k) {
  std::vector<double> next(static_cast<size_t>(rows * (cols + k)));
  for (int64_t i = 0; i < rows; ++i) {
    double* dst = next.data() + i * (cols + k);
    std::copy_n(features.data() + i * cols, cols, dst);
    std::copy_n(block.data() + i * k, k, dst + cols);
  }
  features.swap(next);
}

void transform_projector(const double* X, int64_t rows, int64_t p, const Projector& projector,
                         std::vector<double>& out) {
  ProjectionScratch scratch;
  project_rows(X, rows, p, projector, out, scratch);
}

bool invert_square(std::vector<double> A, unsigned k, std::vector<double>& out) {
  const size_t n = k;
  out.assign(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) out[i * n + i] = 1.0;
  for (size_t j = 0; j < n; ++j) {
    size_t pivot = j;
    double largest = std::fabs(A[j * n + j]);
    for (size_t r = j + 1; r < n; ++r) {
      if (std::fabs(A[r * n + j]) > largest) {
        largest = std::fabs(A[r * n + j]);
        pivot = r;
      }
    }
    if (largest <= kPivotFloor) return false;
    if (pivot != j) {
      std::swap_ranges(A.begin() + static_cast<ptrdiff_t>(j * n), A.begin() + static_cast<ptrdiff_t>((j + 1) * n),
                       A.begin() + static_cast<ptrdiff_t>(pivot * n));
      std::swap_ranges(out.begin() + static_cast<ptrdiff_t>(j * n), out.begin() + static_cast<ptrdiff_t>((j + 1) * n),
                       out.begin() + static_cast<ptrdiff_t>(pivot * n));
    }
    const double value = A[j * n + j];
    for (size_t c = 0; c < n; ++c) {
      A[j * n + c] = A[j * n + c] / value;
      out[j * n + c] = out[j * n + c] / value;
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == j) continue;
      const double f = A[r * n + j];
      for (size_t c = 0; c < n; ++c) {
        A[r * n + c] -= f * A[j * n + c];
        out[r * n + c] -= f * out[j * n + c];
      }
    }
  }
  return true;
}

double stack_prediction(const RidgeResult& ridge, const double* features_row, int64_t K) {
  double pred = ridge.intercept.empty() ? 0.0 : ridge.intercept[0];
  for (int64_t s = 0; s < K; ++s) pred += features_row[s] * ridge.coefficients[static_cast<size_t>(s)];
  return pred;
}

qmx_status_t fit_stack(Context& ctx, const Config& cfg, const ChainBlocks& blocks, const std::vector<double>& y,
                       int64_t p, const std::vector<int64_t>& rows, int components, double alpha, FittedStack& stack,
                       std::vector<double>& features) {
  const std::vector<double> y_train = gather(y, rows);
  int64_t K = 0;
  if (const qmx_status_t s = fit_views(ctx, blocks, y_train, p, rows, components, stack.views, features, K);
      s != QMX_STATUS_OK) {
    return s;
  }
  const qmx_status_t s = fit_meta_model(ctx, cfg, features, K, y_train, alpha, stack.ridge);
  if (s == QMX_STATUS_OK) stack.n_features = K;
  return s;
}

std::vector<std::optional<FoldFeatures>>& FoldFeatureCache::slots(int components, size_t n_folds) {
  for (auto& [count, folds] : entries_) {
    if (count == components) return folds;
  }
  entries_.emplace_back(components, std::vector<std::optional<FoldFeatures>>(n_folds));
  return entries_.back().second;
}

void FoldFeatureCache::retain_only(int components) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first != components; });
}

qmx_status_t score_spec(Context& ctx, const Config& cfg, const ChainBlocks& blocks, const std::vector<double>& y,
                        int64_t p, const RowLists& test_folds, const RowLists& train_folds, int components,
                        double alpha, double std_penalty, double gap_penalty, SpecScore& score,
                        std::vector<double>* oof, FoldFeatureCache* cache) {
  if (oof != nullptr) oof->assign(y.size(), 0.0);
  const size_t K_f = test_folds.size();
  std::vector<std::optional<FoldFeatures>> local;
  std::vector<std::optional<FoldFeatures>>& slots = cache != nullptr ? cache->slots(components, K_f) : local;
  if (cache == nullptr) local.resize(K_f);
  std::vector<double> fold_rmse(K_f), train_rmse(K_f);
  for (size_t f = 0; f < K_f; ++f) {
    if (!slots[f].has_value()) {
      FoldFeatures features;
      if (const qmx_status_t s =
              project_fold(ctx, blocks, y, p, test_folds[f], train_folds[f], components, features);
          s != QMX_STATUS_OK) {
        return s;
      }
      slots[f] = std::move(features);
    }
    const FoldFeatures& F = *slots[f];
    RidgeResult ridge;
    if (const qmx_status_t s = fit_meta_model(ctx, cfg, F.train, F.n_features, gather(y, train_folds[f]), alpha,
                                              ridge);
        s != QMX_STATUS_OK) {
      return s;
    }
    train_rmse[f] = rmse_of(ridge, F.train, F.n_features, y, train_folds[f], nullptr);
    fold_rmse[f] = rmse_of(ridge, F.test, F.n_features, y, test_folds[f], oof);
    // Without a cache the features serve this fold only.
    if (cache == nullptr) slots[f].reset();
  }
  const double inv_folds = 1.0 / static_cast<double>(K_f);
  double oof_sum = 0.0, train_sum = 0.0;
  for (size_t f = 0; f < K_f; ++f) {
    oof_sum += fold_rmse[f];
    train_sum += train_rmse[f];
  }
  score.oof_rmse = oof_sum * inv_folds;
  score.train_rmse = train_sum * inv_folds;
  score.oof_rmse_std = 0.0;
  if (K_f >= 2) {
    double ss = 0.0;
    for (const double r : fold_rmse) ss += (r - score.oof_rmse) * (r - score.oof_rmse);
    score.oof_rmse_std = std::sqrt(ss / static_cast<double>(K_f - 1));
  }
  const double excess = score.oof_rmse - score.train_rmse;
  const double gap = excess > 0.0 ? excess : 0.0;
  score.criterion = (score.oof_rmse_std * std_penalty + score.oof_rmse) + gap * gap_penalty;
  score.fold_rmse = std::move(fold_rmse);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::zad
