// Orthogonal-scores NIPALS PLS regression: unit weights w, scores t = X w, and both X and
// Y deflated by the same score; the Y side uses the y loadings as its weights.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core {

namespace {

// Relative change of the score, summed over rows: rows where both are 0 add nothing, a
// row that fell to 0 from a non-zero value makes the change infinite.
double relative_change(const double* t, const double* t_prev, int64_t n) {
  double d = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    if (t[i] != 0.0) {
      d += std::fabs((t[i] - t_prev[i]) / t[i]);
    } else if (t_prev[i] != 0.0) {
      return std::numeric_limits<double>::infinity();
    }
  }
  return d;
}

// out[j] = sum over i of (t[i] / tt) * A[i][j], rows added in order.
void scaled_t_times(const double* A, int64_t n, int64_t cols, const double* t, double tt, double* out,
                    std::vector<double>& t_scaled) {
  for (int64_t i = 0; i < n; ++i) t_scaled[i] = t[i] / tt;
  pls::xt_times(A, n, cols, t_scaled.data(), out);
}

// Up to this many targets the cross-product form of X^T u is cheaper than a pass per
// iteration.
constexpr int64_t kMaxCrossProductTargets = 8;

}  // namespace

qmx_status_t fit_pls_regression_orthogonal_scores(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                                  const qmx_matrix_view_t& Yv, ModelHolder& out) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  double* X = f.X.data();
  double* Y = f.Y.data();
  Model& model = *f.model;

  std::vector<double> u(n), t(n), t_prev(n), t_scaled(n), w(p), a(p), c(q);
  // X is deflated lazily, on the same pass as the first X^T u of the next component.
  bool x_deflation_pending = false;
  // With few targets X^T u comes from M = (X^T Y)^T, formed on that same pass: since
  // u = Y c / c'c, X^T u = M^T c / c'c, and each further pass streams X once (t = X w)
  // instead of twice.
  // With more targets M is still formed on that first pass, and serves its X^T u (the same
  // sums): the weights the passes leave are judged against it.
  const bool cross_product = q <= kMaxCrossProductTargets;
  const bool several = q > 1;
  std::vector<double> M(static_cast<size_t>(q * p));
  std::vector<double> Yt(static_cast<size_t>(q * n));
  double cc = 0.0;
  double tt = 0.0;
  // The right vector whose image the pass's weights are (M^T c of the c before it; the start
  // column's unit vector on the first pass), and the judgement's storage.
  std::vector<double> c_prev(static_cast<size_t>(q)),
      pair_scratch(several ? static_cast<size_t>(settle_scratch_size(p, q)) : 0);
  // t = X w of the unit w, against |X|, and from it c = Y^T t / t't.
  const auto score_of_weights = [&](int64_t k) -> qmx_status_t {
    pls::x_times(X, n, p, w.data(), t.data());
    tt = pls::dot(t.data(), t.data(), n);
    if (f.score_vanished(std::sqrt(tt), f.x_norm, k)) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "orthogonal-scores X score vanished at component %llu",
                               k);
    }
    scaled_t_times(Y, n, q, t.data(), tt, c.data(), t_scaled);
    return QMX_STATUS_OK;
  };
  // u = Y c / c'c, c against |Y| |t| / t't.
  const auto y_score_of_loadings = [&](int64_t k) -> qmx_status_t {
    cc = pls::dot(c.data(), c.data(), q);
    if (f.vanished(std::sqrt(cc), f.y_norm / std::sqrt(tt), k)) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "orthogonal-scores Y loadings vanished at component %llu", k);
    }
    for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q) / cc;
    return QMX_STATUS_OK;
  };

  for (int64_t k = 0; k < K; ++k) {
    int64_t start = 0;
    double start_ss = 0.0;
    if (q > 1) {
      // The Y column with the largest sum of squares, the lowest index on ties; the
      // residual is constant when every column vanished against its own size.
      double best = -1.0;
      bool live = false;
      for (int64_t m = 0; m < q; ++m) {
        double ss = 0.0;
        for (int64_t i = 0; i < n; ++i) ss += Y[i * q + m] * Y[i * q + m];
        if (ss > best) {
          best = ss;
          start = m;
        }
        live = live || !f.vanished(std::sqrt(ss), f.y_column_norm(m), k);
      }
      if (!live) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                 "orthogonal-scores Y residual became constant at component %llu", k);
      }
      start_ss = best;
    } else {
      start_ss = pls::dot(Y, Y, n);
    }
    // u starts as a column of the Y residual, which rounds as that column of the data
    // does, and is Y c / c'c from the second pass on, of its own norm.
    double u_norm = std::sqrt(start_ss);
    double u_source = f.y_column_norm(start);
    for (int64_t i = 0; i < n; ++i) {
      u[i] = Y[i * q + start];
      t_prev[i] = 0.0;
    }

    if (config.max_iter > 0) {
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t m = 0; m < q; ++m) Yt[m * n + i] = Y[i * q + m];
      }
      pls::deflate_then_xt_matrix(X, n, p, x_deflation_pending ? t.data() : nullptr, a.data(), Yt.data(), q, M.data());
      x_deflation_pending = false;
    }

    bool stopped = false;
    for (int32_t pass = 0; pass < config.max_iter; ++pass) {
      // The right vector this pass's weights come from.
      if (pass == 0) {
        std::fill(c_prev.begin(), c_prev.end(), 0.0);
        c_prev[start] = 1.0;
      } else {
        std::copy(c.begin(), c.end(), c_prev.begin());
      }
      if (pass == 0) {
        std::copy(M.begin() + start * p, M.begin() + (start + 1) * p, w.begin());
      } else if (cross_product) {
        for (int64_t j = 0; j < p; ++j) {
          double s = 0.0;
          for (int64_t m = 0; m < q; ++m) s += M[m * p + j] * c[m];
          w[j] = s / cc;
        }
      } else if (x_deflation_pending) {
        pls::deflate_then_xt_times(X, n, p, t.data(), a.data(), u.data(), w.data());
        x_deflation_pending = false;
      } else {
        pls::xt_times(X, n, p, u.data(), w.data());
      }
      // w = X^T u of two residuals: the X residual's rounding times |u|, and u's times the
      // X residual's norm.
      const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
      if (f.vanished(w_norm, f.x_norm * u_norm + f.x_residual.norm * u_source, k)) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                 "orthogonal-scores X weights vanished at component %llu", k);
      }
      for (int64_t j = 0; j < p; ++j) w[j] /= w_norm;
      if (const qmx_status_t s = score_of_weights(k); s != QMX_STATUS_OK) return s;
      // The change test and the count of passes bound the work; with several targets what
      // the passes hold is judged below.
      if (q == 1 || config.tol > relative_change(t.data(), t_prev.data(), n)) {
        stopped = true;
        break;
      }
      if (const qmx_status_t s = y_score_of_loadings(k); s != QMX_STATUS_OK) return s;
      u_norm = std::sqrt(pls::dot(u.data(), u.data(), n));
      u_source = u_norm;
      t_prev = t;
    }
    bool converged = stopped && q == 1;
    if (several && config.max_iter > 0) {
      // w is the dominant left singular vector of the residuals' X^T Y = M^T: a small change
      // of the score between passes is not that fixed point (near a tie the power step
      // shrinks by (s2/s1)^2 a pass). It is kept where its residual shows the fixed point,
      // else the small q x q problem gives it, unless the two leading singular values are
      // tied within what X^T Y and its Gram matrix carry. X^T Y of two residuals rounds as each
      // one's size times the other's norm, and the passes' products as it.
      const double y_residual = std::sqrt(pls::dot(Y, Y, n * q));
      const double s_rounding = f.level(f.x_norm * y_residual + f.x_residual.norm * f.y_norm, k);
      const PairVerdict verdict =
          settle_dominant_pair(pls::Basis{M.data(), q, p, 1}, p, s_rounding, c_prev.data(), w.data(),
                               pair_scratch.data(), tie_choice_of(ctx), nullptr, tie_move_of(ctx));
      if (verdict == PairVerdict::kVanished) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                 "orthogonal-scores X weights vanished at component %llu", k);
      }
      if (verdict == PairVerdict::kTie) {
        return tie_failure(ctx, "orthogonal-scores iteration failed to converge at component %llu", k);
      }
      if (verdict == PairVerdict::kChosen) note_tie(ctx, k);
      if (verdict == PairVerdict::kGram || verdict == PairVerdict::kChosen) {
        if (const qmx_status_t s = score_of_weights(k); s != QMX_STATUS_OK) return s;
        // The Y score of the fixed point: the one whose X^T u gives w.
        if (const qmx_status_t s = y_score_of_loadings(k); s != QMX_STATUS_OK) return s;
      }
      converged = true;
    }
    if (!converged) {
      return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED,
                               "orthogonal-scores iteration failed to converge at component %llu", k);
    }

    // x loadings from the last pass's score; t_scaled still holds t / t't.
    pls::xt_times(X, n, p, t_scaled.data(), a.data());
    f.deflate_residual(f.x_residual, std::sqrt(tt), a.data(), p, k + 1);

    if (w[pls::argmax_abs(w.data(), p)] < 0.0) {
      for (double& v : w) v = -v;
      for (double& v : t) v = -v;
      for (double& v : a) v = -v;
      for (double& v : c) v = -v;
      for (double& v : u) v = -v;
    }

    x_deflation_pending = true;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Y[i * q + m] -= t[i] * c[m];
    }

    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + k] = w[j];
      model.x_loadings[j * K + k] = a[j];
    }
    for (int64_t m = 0; m < q; ++m) model.y_loadings[m * K + k] = c[m];
    for (int64_t i = 0; i < n; ++i) {
      f.T[i * K + k] = t[i];
      f.U[i * K + k] = u[i];
    }
  }
  return finish_fit(ctx, config, f, out);
}

}  // namespace qmx::core
