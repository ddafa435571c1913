#include "zad/zad_ridge_blender.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <utility>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/extended/ridge.hpp"
#include "numerics/data_unit.hpp"
#include "zad/chains.hpp"
#include "zad/zad_fit_inputs.hpp"
#include "zad/zad_sweep_common.hpp"

namespace qmx::core {

namespace {

using zad::ChainSpec;

constexpr zad::ChainTransformRule kBlenderChainRule{"ZAD Ridge blender chain must not be empty", false};
constexpr int kMaxBlendIterations = 2000;
constexpr double kBlendTolerance = 1e-12;

qmx_status_t refuse(Context& ctx, const char* message, qmx_status_t status = QMX_STATUS_INVALID_ARGUMENT) {
  ctx.set_error(message);
  return status;
}

// Checks in the documented order; on success `y` holds Y's dense copy.
qmx_status_t check_arguments(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t profile,
                             const double* lambdas, int64_t n_lambdas, double regularizer, std::vector<double>& y) {
  if (static_cast<uint32_t>(profile) > 1u) return refuse(ctx, "ZAD Ridge blender profile must be 0=compact or 1=wide");
  if (lambdas == nullptr || n_lambdas <= 0) return refuse(ctx, "ZAD Ridge blender requires at least one Ridge lambda");
  for (int64_t l = 0; l < n_lambdas; ++l) {
    if (!std::isfinite(lambdas[l]) || !(lambdas[l] > 0.0)) {
      return refuse(ctx, "ZAD Ridge blender lambdas must be finite and > 0");
    }
  }
  if (!std::isfinite(regularizer) || regularizer < 0.0) {
    return refuse(ctx, "ZAD Ridge blender regularizer must be finite and >= 0");
  }
  {
    // X is copied only to be checked: the chains read the caller's view.
    std::vector<double> x;
    if (const qmx_status_t s = zad::copy_matrix(ctx, X, "X", x); s != QMX_STATUS_OK) return s;
  }
  if (const qmx_status_t s = zad::copy_matrix(ctx, Y, "Y", y); s != QMX_STATUS_OK) return s;
  if (X.rows != Y.rows) {
    return refuse(ctx, "ZAD Ridge blender: X and Y must have the same rows", QMX_STATUS_SHAPE_MISMATCH);
  }
  if (X.rows < 2) return refuse(ctx, "ZAD Ridge blender requires at least two rows");
  return QMX_STATUS_OK;
}

// Euclidean projection of v onto the probability simplex by the sorted threshold: the
// largest rho with sorted[rho] > (S_rho - 1) / (rho + 1) gives the shift theta. A vector
// the threshold cannot serve (no such rho, a non-positive or non-finite sum) maps to equal
// shares. A NaN has no place in the descending order; the threshold would carry it into
// the sum, so it goes to equal shares before the sort.
void project_to_simplex(const std::vector<double>& v, std::vector<double>& sorted, std::vector<double>& out) {
  const size_t C = v.size();
  const double share = 1.0 / static_cast<double>(C);
  const auto equal_shares = [&] { out.assign(C, share); };
  if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) return equal_shares();
  sorted = v;
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  double S = 0.0, S_rho = 0.0;
  int64_t rho = -1;
  for (size_t k = 0; k < C; ++k) {
    S += sorted[k];
    if (sorted[k] - (S - 1.0) / static_cast<double>(k + 1) > 0.0) {
      rho = static_cast<int64_t>(k);
      S_rho = S;
    }
  }
  if (rho < 0) return equal_shares();
  const double theta = (S_rho - 1.0) / static_cast<double>(rho + 1);
  out.resize(C);
  double sum = 0.0;
  for (size_t c = 0; c < C; ++c) {
    out[c] = std::max(v[c] - theta, 0.0);
    sum += out[c];
  }
  if (!(sum > 0.0) || !std::isfinite(sum)) return equal_shares();
  for (double& x : out) x /= sum;
}

// Projected gradient descent on 0.5 ||Z w - y||^2 + 0.5 r ||w - u||^2 over the simplex,
// u the equal shares, from w = u with the fixed step 1 / max(1e-12 u_y^2, ||Z'Z||_F + r),
// u_y the power of two nearest max|y| (Z'Z is in y's units squared). The iteration limit
// is part of the result: a weakly regularized problem stops short of its optimum.
std::vector<double> blend_weights(const std::vector<double>& Z, const std::vector<double>& y, int64_t m, int64_t C,
                                  double r) {
  const auto CC = static_cast<size_t>(C);
  std::vector<double> G(CC * CC, 0.0), b(CC, 0.0);
  for (int64_t k = 0; k < m; ++k) {
    const double* z = Z.data() + k * C;
    for (int64_t a = 0; a < C; ++a) {
      const double za = z[a];
      double* row = G.data() + a * C;
      for (int64_t c = a; c < C; ++c) row[c] += za * z[c];
      b[a] += za * y[k];
    }
  }
  for (int64_t a = 0; a < C; ++a) {
    for (int64_t c = 0; c < a; ++c) G[a * C + c] = G[c * C + a];
  }
  double frobenius = 0.0;
  for (const double g : G) frobenius += g * g;
  const double floor = numerics::data_unit(y.data(), static_cast<size_t>(m)).of(1e-12, 2);
  const double step = 1.0 / std::max(floor, std::sqrt(frobenius) + r);

  const double share = 1.0 / static_cast<double>(C);
  std::vector<double> w(CC, share), v(CC), next, sorted;
  for (int it = 0; it < kMaxBlendIterations; ++it) {
    for (int64_t a = 0; a < C; ++a) {
      const double* row = G.data() + a * C;
      double Gw = 0.0;
      for (int64_t c = 0; c < C; ++c) Gw += row[c] * w[c];
      const double g = Gw - b[a] + r * (w[a] - share);
      v[a] = w[a] - step * g;
    }
    project_to_simplex(v, sorted, next);
    double change = 0.0;
    for (size_t c = 0; c < CC; ++c) change += std::fabs(next[c] - w[c]);
    w.swap(next);
    if (change <= kBlendTolerance) break;
  }
  return w;
}

// sqrt(sum of squared differences / count), in element order.
double pooled_rmse(const std::vector<double>& predicted, const std::vector<double>& y) {
  double sse = 0.0;
  for (size_t k = 0; k < y.size(); ++k) {
    const double e = predicted[k] - y[k];
    sse += e * e;
  }
  return std::sqrt(sse / static_cast<double>(y.size()));
}

// A candidate's refit on raw spectra: M B with the chain's operator matrix M, built on the
// chain's first candidate and reused by its other penalties (M does not depend on them).
qmx_status_t fold_back(Context& ctx, const ChainSpec& chain, int64_t p, int64_t q, const RidgeResult& fit,
                       std::vector<double>& M, std::vector<double>& out) {
  if (p == 0 || q == 0 || fit.coefficients.size() != static_cast<uint64_t>(p) * static_cast<uint64_t>(q)) {
    return refuse(ctx, "ZAD Ridge blender coefficient folding received inconsistent dimensions");
  }
  uint64_t entries = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(p), static_cast<uint64_t>(p), &entries)) {
    return refuse(ctx, "ZAD Ridge blender operator matrix dimensions overflow addressable memory");
  }
  if (M.empty()) {
    if (const qmx_status_t s = zad::build_chain_operator_matrix(&ctx, chain, p, M, kBlenderChainRule);
        s != QMX_STATUS_OK) {
      return s;
    }
    if (M.size() != entries) {
      M.clear();
      return refuse(ctx, "ZAD Ridge blender coefficient folding operator has invalid shape");
    }
  }
  zad::fold_with_operator_matrix(M, p, q, fit.coefficients, out);
  return QMX_STATUS_OK;
}

}  // namespace

namespace zad {

void blend_predictions(const double* Z, const double* w, int64_t m, int64_t C, double* out) noexcept {
  for (int64_t k = 0; k < m; ++k) {
    const double* z = Z + k * C;
    double s = 0.0;
    for (int64_t c = 0; c < C; ++c) s += z[c] * w[c];
    out[k] = s;
  }
}

}  // namespace zad

qmx_status_t fit_zad_ridge_blender(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, int32_t profile, int32_t cv, const int32_t* fold_ids,
                                   int64_t n_fold_ids, const double* lambdas, int64_t n_lambdas, double regularizer,
                                   ZadRidgeBlenderResult& result) {
  std::vector<double> y;
  if (const qmx_status_t s = check_arguments(ctx, X, Y, profile, lambdas, n_lambdas, regularizer, y);
      s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t n = X.rows, p = X.cols, q = Y.cols;
  zad::ZadFolds folds;
  if (const qmx_status_t s = zad::assign_zad_folds(ctx, "ZAD Ridge blender", n, cv, fold_ids, n_fold_ids, folds);
      s != QMX_STATUS_OK) {
    return s;
  }

  const std::vector<ChainSpec> chains = zad::build_bank(profile);
  const auto K = static_cast<int64_t>(chains.size());
  const int64_t L = n_lambdas;
  int64_t C = 0, score_cells = 0, m = 0, table_cells = 0, pq = 0;
  if (!checked_mul(K, L, &C) || !checked_mul(C, kZadBlenderScoreColumns, &score_cells) ||
      !checked_mul(n, q, &m) || !checked_mul(m, C, &table_cells) || !checked_mul(p, q, &pq)) {
    throw std::bad_alloc();
  }
  result = ZadRidgeBlenderResult{};
  result.n_samples = n;
  result.n_features = p;
  result.n_targets = q;
  result.profile = profile;
  result.cv = folds.cv;
  result.n_chains = K;
  result.n_candidates = C;
  result.regularizer = regularizer;
  result.candidate_scores.assign(static_cast<size_t>(score_cells), 0.0);
  result.oof_candidate_predictions.assign(static_cast<size_t>(table_cells), 0.0);
  result.candidate_predictions.assign(static_cast<size_t>(table_cells), 0.0);
  result.fold_ids = std::move(folds.fold_ids);

  // Every fit centres X when center_x is on: the chains then transform X less its reference
  // row, which carries no offset into the columns a chain mixes (see ReferenceRowShift); the
  // intercepts are moved back to X's units once the coefficients are on the raw spectra.
  zad::ReferenceRowShift shift = zad::shift_by_reference_row(X, config.center_x != 0);
  const qmx_matrix_view_t Xs = zad::searched_view(shift, X);
  zad::ShiftedRows origin;
  const zad::ShiftedRows* shifted = zad::shifted_rows(shift, X, origin);

  // The training targets of every fold do not depend on the chain: gathered once.
  std::vector<std::vector<double>> y_train(static_cast<size_t>(folds.cv));
  for (int32_t f = 0; f < folds.cv; ++f) zad::extract_rows(y, q, folds.train_rows[f], y_train[f]);

  std::vector<std::vector<double>> coefficients(static_cast<size_t>(C));  // each p x q, on raw spectra
  std::vector<double> intercepts(static_cast<size_t>(C * q));
  std::vector<double> Xt, x_train, M;
  RidgeResult fit;
  double* oof = result.oof_candidate_predictions.data();
  for (int64_t k = 0; k < K; ++k) {
    const ChainSpec& chain = chains[static_cast<size_t>(k)];
    // One transform of the caller's X serves every penalty and fold of the chain.
    if (const qmx_status_t s = zad::transform_chain(&ctx, chain, Xs, Xt, kBlenderChainRule, shifted); s != QMX_STATUS_OK) {
      return s;
    }
    M.clear();
    for (int64_t l = 0; l < L; ++l) {
      const int64_t c = k * L + l;
      const double lambda = lambdas[l];
      double* score = result.candidate_scores.data() + c * kZadBlenderScoreColumns;
      score[0] = static_cast<double>(c);
      score[1] = static_cast<double>(chain.id);
      score[2] = lambda;

      for (int32_t f = 0; f < folds.cv; ++f) {
        const std::vector<int64_t>& train = folds.train_rows[f];
        const auto n_train = static_cast<int64_t>(train.size());
        zad::extract_rows(Xt, p, train, x_train);
        if (const qmx_status_t s = fit_ridge(ctx, config, rowmajor_f64_view(x_train.data(), n_train, p),
                                             rowmajor_f64_view(y_train[f].data(), n_train, q), lambda,
                                             RidgeSolver::Auto, true, fit);
            s != QMX_STATUS_OK) {
          return s;
        }
        for (const int64_t i : folds.test_rows[f]) {
          const double* x = Xt.data() + i * p;
          for (int64_t t = 0; t < q; ++t) {
            double s = 0.0;
            for (int64_t j = 0; j < p; ++j) s += x[j] * fit.coefficients[j * q + t];
            oof[(i * q + t) * C + c] = fit.intercept[t] + s;
          }
        }
      }
      double sse = 0.0;
      for (int64_t e = 0; e < m; ++e) {
        const double d = oof[e * C + c] - y[e];
        sse += d * d;
      }
      score[3] = std::sqrt(sse / static_cast<double>(m));

      if (const qmx_status_t s = fit_ridge(ctx, config, rowmajor_f64_view(Xt.data(), n, p),
                                           rowmajor_f64_view(y.data(), n, q), lambda, RidgeSolver::Auto, true, fit);
          s != QMX_STATUS_OK) {
        return s;
      }
      if (const qmx_status_t s = fold_back(ctx, chain, p, q, fit, M, coefficients[c]); s != QMX_STATUS_OK) return s;
      std::copy(fit.intercept.begin(), fit.intercept.end(), intercepts.begin() + c * q);
      if (!shift.row.empty()) {
        for (int64_t t = 0; t < q; ++t) {
          double along = 0.0;
          for (int64_t j = 0; j < p; ++j) along += shift.row[j] * coefficients[c][j * q + t];
          intercepts[c * q + t] -= along;
        }
      }
      for (int64_t e = 0; e < m; ++e) result.candidate_predictions[e * C + c] = fit.predictions[e];
    }
  }

  const std::vector<double> w = blend_weights(result.oof_candidate_predictions, y, m, C, regularizer);
  result.input_coefficients.assign(static_cast<size_t>(pq), 0.0);
  result.intercept.assign(static_cast<size_t>(q), 0.0);
  int64_t selected = 0;
  for (int64_t c = 0; c < C; ++c) {
    result.candidate_scores[c * kZadBlenderScoreColumns + 4] = w[c];
    for (int64_t e = 0; e < pq; ++e) result.input_coefficients[e] += w[c] * coefficients[c][e];
    for (int64_t t = 0; t < q; ++t) result.intercept[t] += w[c] * intercepts[c * q + t];
    if (w[c] > w[selected]) selected = c;
  }
  const double* row = result.candidate_scores.data() + selected * kZadBlenderScoreColumns;
  result.selected_candidate_id = selected;
  result.selected_chain_id = static_cast<int64_t>(row[1]);
  result.selected_param = row[2];
  result.selected_cv_rmse = row[3];
  result.oof_predictions.resize(static_cast<size_t>(m));
  result.predictions.resize(static_cast<size_t>(m));
  zad::blend_predictions(result.oof_candidate_predictions.data(), w.data(), m, C, result.oof_predictions.data());
  zad::blend_predictions(result.candidate_predictions.data(), w.data(), m, C, result.predictions.data());
  result.blend_oof_rmse = pooled_rmse(result.oof_predictions, y);
  result.weights = w;
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
