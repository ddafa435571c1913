// Canonical PLS: each component gives X and Y a score of their own and deflates each
// block by its own score. The weights come from the NIPALS alternation between the two
// blocks or from the dominant singular pair of the current X^T Y.
#include <algorithm>
#include <cmath>
#include <vector>

#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"
#include "models/singular_pairs.hpp"

namespace qmx::core {

namespace {

using Vec = std::vector<double>;

// out[m] = sum over i of Y[i][m] * t[i], rows in order.
void yt_times(const double* Y, int64_t n, int64_t q, const double* t, double* out) {
  std::fill(out, out + q, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t m = 0; m < q; ++m) out[m] += Y[i * q + m] * t[i];
  }
}

// NIPALS weights of one component on the current residuals: the Y residual's tiny columns
// are zeroed, the lowest qualifying column starts the alternation, and the pair gets the
// sign rule. X's pending deflation by (t, a) is applied on the first X^T u pass. Each
// quantity vanishes against the size of what formed it (FitWork::vanished); the
// stabilisers are taken in the units of f's working X and Y: w = X^T u / u'u is X over Y
// and c = Y^T t / t't Y over X.
// With several targets the first pass also forms M = (X^T Y)^T of the residuals into `M`
// (`Yt` holding Y's transpose): the later passes take X^T u from it, and what the passes leave
// is judged against it.
qmx_status_t nipals_weights(Context* ctx, const Config& config, const FitWork& f, double* X, double* Y, int64_t n,
                            int64_t p, int64_t q, int64_t k, bool& x_deflation_pending, Vec& t, const Vec& a, Vec& u,
                            Vec& w, Vec& w_old, Vec& c, Vec& M, Vec& Yt, Vec& c_prev, Vec& pair_scratch) {
  const int64_t start = f.start_y_column(Y, true);
  if (start < 0) {
    return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                             "Y residual became constant at canonical component %llu", k);
  }
  for (int64_t i = 0; i < n; ++i) u[i] = Y[i * q + start];
  std::fill(w_old.begin(), w_old.end(), 100.0);

  // u starts as a column of the Y residual, which rounds as that column of the data does,
  // and is Y c / (c'c + eps) from the second pass on, which rounds as Y does times |c| /
  // (c'c + eps).
  double u_source = f.y_column_norm(start);
  double u_divisor = 1.0;
  bool stopped = false;
  for (int32_t pass = 0; pass < config.max_iter; ++pass) {
    const double uu = pls::dot(u.data(), u.data(), n);
    const double u_norm = std::sqrt(uu);
    if (f.vanished(u_norm, u_source, k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "canonical Y score vanished at component %llu", k);
    if (q > 1 && pass == 0) {
      // M's row for the start column is this pass's X^T u, the same sums.
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t m = 0; m < q; ++m) Yt[m * n + i] = Y[i * q + m];
      }
      pls::deflate_then_xt_matrix(X, n, p, x_deflation_pending ? t.data() : nullptr, a.data(), Yt.data(), q, M.data());
      x_deflation_pending = false;
      std::copy(M.begin() + start * p, M.begin() + (start + 1) * p, w.begin());
      std::fill(c_prev.begin(), c_prev.end(), 0.0);
      c_prev[start] = 1.0;
    } else if (q > 1) {
      // u = Y c / (c'c + eps) gives X^T u = M^T c / (c'c + eps): p q products in place of n p.
      std::copy(c.begin(), c.end(), c_prev.begin());
      for (int64_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (int64_t m = 0; m < q; ++m) s += M[m * p + j] * c[m];
        w[j] = s / u_divisor;
      }
    } else if (x_deflation_pending) {
      pls::deflate_then_xt_times(X, n, p, t.data(), a.data(), u.data(), w.data());
      x_deflation_pending = false;
    } else {
      pls::xt_times(X, n, p, u.data(), w.data());
    }
    const double inv_uu = 1.0 / uu;
    for (double& x : w) x *= inv_uu;
    // w = X^T u / u'u of two residuals: the X residual's rounding times |u|, and u's (a
    // column's on the first pass, its own after) times the X residual's norm, over u'u.
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
    const double u_rounds_as = pass == 0 ? u_source : u_norm;
    if (f.vanished(w_norm, (f.x_norm * u_norm + f.x_residual.norm * u_rounds_as) / uu, k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "canonical X weights vanished at component %llu", k);
    const double w_div = w_norm + f.eps(1, -1);
    for (double& x : w) x /= w_div;

    // t = X w (|w| < 1) against |X|; c = Y^T t / t't against |Y| |t| / t't.
    pls::x_times(X, n, p, w.data(), t.data());
    const double tt = pls::dot(t.data(), t.data(), n);
    if (f.score_vanished(std::sqrt(tt), f.x_norm, k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "canonical X score vanished at component %llu", k);
    yt_times(Y, n, q, t.data(), c.data());
    for (double& x : c) x /= tt;
    const double c_norm = std::sqrt(pls::dot(c.data(), c.data(), q));
    if (f.vanished(c_norm, f.y_norm / std::sqrt(tt), k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "canonical Y weights vanished at component %llu", k);
    const double c_div = c_norm + f.eps(-1, 1);
    for (double& x : c) x /= c_div;
    const double cc = pls::dot(c.data(), c.data(), q);
    u_divisor = cc + kEpsilon;
    for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q) / u_divisor;
    u_source = f.y_norm * std::sqrt(cc) / u_divisor;

    double d = 0.0;
    for (int64_t j = 0; j < p; ++j) {
      const double diff = w[j] - w_old[j];
      d += diff * diff;
    }
    // The step test and the count of passes bound the work; with several targets what the
    // passes hold is judged below.
    if (d < config.tol || q == 1) {
      stopped = true;
      break;
    }
    w_old = w;
  }
  if (config.max_iter < 1 || (q == 1 && !stopped)) {
    return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED,
                             "canonical NIPALS iteration failed to converge at component %llu", k);
  }
  if (q > 1) {
    // w is the dominant left singular vector of the residuals' X^T Y = M^T: kept where its
    // residual shows that fixed point, else the Gram pair's; a tie within what the data carry
    // answers 8. M rounds as each residual's size times the other's norm, the passes'
    // products as M.
    const double m_rounding = f.level(f.x_norm * f.y_residual.norm + f.x_residual.norm * f.y_norm, k);
    pair_scratch.resize(static_cast<size_t>(settle_scratch_size(p, q)));
    const PairVerdict verdict =
        settle_dominant_pair(pls::Basis{M.data(), q, p, 1}, p, m_rounding, c_prev.data(), w.data(), pair_scratch.data(),
                             tie_choice_of(ctx), nullptr, tie_move_of(ctx));
    if (verdict == PairVerdict::kVanished) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "canonical X weights vanished at component %llu", k);
    }
    if (verdict == PairVerdict::kTie) {
      return tie_failure(ctx, "canonical NIPALS iteration failed to converge at component %llu", k);
    }
    if (verdict == PairVerdict::kChosen) note_tie(ctx, k);
    if (verdict == PairVerdict::kGram || verdict == PairVerdict::kChosen) {
      // The unit weights a hair shorter, as the passes leave them, and the Y weights of that
      // fixed point: c = Y^T t / t't, normalised as the passes normalise it.
      for (double& x : w) x /= 1.0 + kEpsilon;
      pls::x_times(X, n, p, w.data(), t.data());
      const double tt = pls::dot(t.data(), t.data(), n);
      if (f.score_vanished(std::sqrt(tt), f.x_norm, k))
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "canonical X score vanished at component %llu", k);
      yt_times(Y, n, q, t.data(), c.data());
      for (double& x : c) x /= tt;
      const double c_norm = std::sqrt(pls::dot(c.data(), c.data(), q));
      if (f.vanished(c_norm, f.y_norm / std::sqrt(tt), k))
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "canonical Y weights vanished at component %llu",
                                 k);
      const double c_div = c_norm + f.eps(-1, 1);
      for (double& x : c) x /= c_div;
    }
  }
  canonicalize_svd_pair_sign(w, c);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_pls_canonical_impl(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                    const qmx_matrix_view_t& Yv, ModelHolder& out, CanonicalWeightSolver solver) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  double* X = f.X.data();
  double* Y = f.Y.data();
  Model& model = *f.model;

  // Scratch for the whole fit.
  Vec w(static_cast<size_t>(p)), w_old(static_cast<size_t>(p)), c(static_cast<size_t>(q));
  Vec t(static_cast<size_t>(n)), u(static_cast<size_t>(n)), a(static_cast<size_t>(p)), b(static_cast<size_t>(q));
  Vec Yt, Ct, C, c_prev(static_cast<size_t>(q)), pair_scratch;
  if (solver == CanonicalWeightSolver::kSvd || q > 1) {
    Yt.resize(static_cast<size_t>(q * n));
    Ct.resize(static_cast<size_t>(q * p));
  }
  if (solver == CanonicalWeightSolver::kSvd) C.resize(static_cast<size_t>(p * q));
  // X's deflation by component k-1 rides on the first pass over X of component k.
  bool x_deflation_pending = false;

  for (int64_t k = 0; k < K; ++k) {
    if (solver == CanonicalWeightSolver::kSvd) {
      // C = X^T Y of the current residuals.
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t m = 0; m < q; ++m) Yt[m * n + i] = Y[i * q + m];
      }
      pls::deflate_then_xt_matrix(X, n, p, x_deflation_pending ? t.data() : nullptr, a.data(), Yt.data(), q, Ct.data());
      x_deflation_pending = false;
      for (int64_t m = 0; m < q; ++m) {
        for (int64_t j = 0; j < p; ++j) C[j * q + m] = Ct[m * p + j];
      }
      // C of the two residuals rounds as each one's size times the other's norm.
      const double c_source = f.x_norm * f.y_residual.norm + f.x_residual.norm * f.y_norm;
      if (const qmx_status_t s = dominant_svd_pair(ctx, C, static_cast<uint64_t>(p), static_cast<uint64_t>(q),
                                                   config.max_iter, config.tol, static_cast<uint64_t>(k), w, c,
                                                   Vanishing::at_level(f.level(c_source, k)),
                                                   numerics::rounding_level(c_source, 1));
          s != QMX_STATUS_OK) {
        return s;
      }
    } else if (const qmx_status_t s =
                   nipals_weights(ctx, config, f, X, Y, n, p, q, k, x_deflation_pending, t, a, u, w, w_old, c, Ct,
                                  Yt, c_prev, pair_scratch);
               s != QMX_STATUS_OK) {
      return s;
    }
    // Both weight steps have applied the pending deflation of X by now: the cross-product
    // pass does it, and NIPALS succeeds only after at least one X^T u pass.

    // Scores of the final weights, with X^T t on the same pass.
    // t = X w and u = Y c of unit weights against |X| and |Y|.
    pls::x_times_then_xt(X, n, p, w.data(), t.data(), a.data());
    const double tt = pls::dot(t.data(), t.data(), n);
    if (f.score_vanished(std::sqrt(tt), f.x_norm, k)) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "canonical X score vanished after weights at component %llu", k);
    }
    for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q);
    const double uu = pls::dot(u.data(), u.data(), n);
    if (f.vanished(std::sqrt(uu), f.y_norm, k)) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "canonical Y score vanished after weights at component %llu", k);
    }
    // Each block is deflated by its own score: X by t (lazily), Y by u.
    for (double& x : a) x /= tt;
    x_deflation_pending = true;
    yt_times(Y, n, q, u.data(), b.data());
    for (double& x : b) x /= uu;
    f.deflate_residual(f.x_residual, std::sqrt(tt), a.data(), p, k + 1);
    f.deflate_residual(f.y_residual, std::sqrt(uu), b.data(), q, k + 1);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Y[i * q + m] -= u[i] * b[m];
    }

    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + k] = w[j];
      model.x_loadings[j * K + k] = a[j];
    }
    for (int64_t m = 0; m < q; ++m) model.y_loadings[m * K + k] = b[m];
    for (int64_t i = 0; i < n; ++i) {
      f.T[i * K + k] = t[i];
      f.U[i * K + k] = u[i];
    }
  }
  return finish_fit(ctx, config, f, out);
}

qmx_status_t fit_pls_canonical_nipals(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, ModelHolder& out) {
  return fit_pls_canonical_impl(ctx, config, X, Y, out, CanonicalWeightSolver::kNipals);
}

qmx_status_t fit_pls_canonical_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, ModelHolder& out) {
  return fit_pls_canonical_impl(ctx, config, X, Y, out, CanonicalWeightSolver::kSvd);
}

}  // namespace qmx::core
