// PLS regression by NIPALS: per component a power iteration between the X and Y sides,
// then regression deflation of both by the component's x score.
#include <algorithm>
#include <cmath>
#include <vector>

#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core {

namespace {

// out[m] = (sum over i of Y[i][m] * t[i]) / divisor.
void yt_times(const double* Y, int64_t n, int64_t q, const double* t, double divisor, double* out) {
  for (int64_t m = 0; m < q; ++m) out[m] = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t m = 0; m < q; ++m) out[m] += Y[i * q + m] * t[i];
  }
  for (int64_t m = 0; m < q; ++m) out[m] /= divisor;
}

// u[i] = (sum over m of Y[i][m] * c[m]) / divisor.
void y_times(const double* Y, int64_t n, int64_t q, const double* c, double divisor, double* u) {
  for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c, q) / divisor;
}

}  // namespace

qmx_status_t fit_pls_regression_nipals(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                       const qmx_matrix_view_t& Yv, ModelHolder& out) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  double* X = f.X.data();
  double* Y = f.Y.data();
  Model& model = *f.model;

  // Scratch for the whole fit; nothing is allocated per component.
  std::vector<double> u(n), t(n), w(p), w_old(p), c(q), l(p), g(q);
  // With several targets the first pass of each component also forms M = (X^T Y)^T of the
  // residuals (q x p; its row for the start column is that pass's X^T u, the same sums): the
  // iteration's weights are judged against it once the passes stop (settle_dominant_pair), and
  // the later passes take X^T u from it, as u = Y c / (c'c + eps) gives X^T u = M^T c / (c'c +
  // eps): p q products a pass in place of n p.
  // With many more targets than features M costs more than the rest of the fit: the first pass
  // is taken as with one target, and the pair is found in the sample space from its Y score
  // (sample_space_pair), the passes' sequence u <- Y Y^T X X^T u in n x n products.
  const bool several = q > 1;
  const bool sample_space = pair_in_sample_space(n, p, q);
  const bool through_m = several && !sample_space;
  std::vector<double> M(through_m ? static_cast<size_t>(q * p) : 0), Yt(through_m ? static_cast<size_t>(q * n) : 0);
  // The right vector whose image M^T c_prev is the pass's weights (the start column's unit
  // vector on the first pass), and the judgement's storage.
  std::vector<double> c_prev(through_m ? static_cast<size_t>(q) : 0),
      pair_scratch(through_m ? static_cast<size_t>(close_scratch_size(p, q)) : 0);
  SampleSpaceScratch sample_scratch;
  // The stabiliser of u = Y c / (c'c + eps), c having the units of Y over X.
  const double cc_eps = f.eps(-2, 2);
  // X is deflated lazily: the deflation by component k-1 (t, l) runs on the same pass as
  // the first X^T u of component k.
  bool x_deflation_pending = false;

  for (int64_t k = 0; k < K; ++k) {
    // Columns of Y that are numerically zero against their own size are made exactly zero.
    int64_t start = f.start_y_column(Y, true);
    if (start < 0) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "Y residual became constant at component %llu", k);
    }
    for (int64_t i = 0; i < n; ++i) u[i] = Y[i * q + start];
    for (int64_t j = 0; j < p; ++j) w_old[j] = 100.0;
    if (config.max_iter < 1) {
      return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED,
                               "NIPALS power iteration failed to converge at component %llu", k);
    }

    // With one target the loop always stops after its first pass, so X^T t (the x
    // loading) can ride along with t = X w.
    const bool single_pass = q == 1;
    int32_t iterations = 0;
    // u starts as a column of the Y residual, which rounds as that column of the data
    // does, and is Y c / (c'c + eps) from the second pass on, which rounds as Y does times
    // |c| / (c'c + eps). The weights' stabiliser changes units with it.
    bool first_pass = true;
    double u_source = f.y_column_norm(start);
    double u_divisor = 1.0;
    // A start column the earlier components left within its rounding, or one X sees only
    // within its rounding, starts nothing while a later column holds more (a component that
    // spent a column, as a choice within a tie spanning every target does): the first pass
    // moves to the next column, and the first refusal stands where none holds.
    const char* refusal = nullptr;
    bool m_formed = false;
    const auto next_start = [&](const char* message) {
      if (refusal == nullptr) refusal = message;
      if (!first_pass) return false;
      const int64_t next = f.start_y_column(Y, false, start + 1);
      if (next < 0) return false;
      start = next;
      for (int64_t i = 0; i < n; ++i) u[i] = Y[i * q + start];
      u_source = f.y_column_norm(start);
      return true;
    };
    for (;;) {
      const double uu = pls::dot(u.data(), u.data(), n);
      const double u_norm = std::sqrt(uu);
      if (f.vanished(u_norm, u_source, k)) {
        if (next_start("Y score vanished at component %llu")) continue;
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, refusal, k);
      }
      if (through_m && first_pass) {
        if (!m_formed) {
          for (int64_t i = 0; i < n; ++i) {
            for (int64_t m = 0; m < q; ++m) Yt[m * n + i] = Y[i * q + m];
          }
          pls::deflate_then_xt_matrix(X, n, p, x_deflation_pending ? t.data() : nullptr, l.data(), Yt.data(), q,
                                      M.data());
          x_deflation_pending = false;
          m_formed = true;
        }
        std::copy(M.begin() + start * p, M.begin() + (start + 1) * p, w.begin());
        std::fill(c_prev.begin(), c_prev.end(), 0.0);
        c_prev[start] = 1.0;
      } else if (through_m) {
        std::copy(c.begin(), c.end(), c_prev.begin());
        for (int64_t j = 0; j < p; ++j) {
          double s = 0.0;
          for (int64_t m = 0; m < q; ++m) s += M[m * p + j] * c[m];
          w[j] = s / u_divisor;
        }
      } else if (x_deflation_pending) {
        pls::deflate_then_xt_times(X, n, p, t.data(), l.data(), u.data(), w.data());
        x_deflation_pending = false;
      } else {
        pls::xt_times(X, n, p, u.data(), w.data());
      }
      const double inv_uu = 1.0 / uu;
      if (inv_uu != 1.0) {
        for (int64_t j = 0; j < p; ++j) w[j] *= inv_uu;
      }
      // w = X^T u / u'u of two residuals: the X residual's rounding times |u|, and u's (a
      // column's on the first pass, its own after) times the X residual's norm, over u'u.
      const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
      const double u_rounds_as = first_pass ? u_source : u_norm;
      if (f.vanished(w_norm, (f.x_norm * u_norm + f.x_residual.norm * u_rounds_as) / uu, k)) {
        if (next_start("X weights vanished at component %llu")) continue;
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, refusal, k);
      }
      const double w_eps = first_pass ? f.eps(1, -1) : kEpsilon;
      const double w_div = w_norm + w_eps;
      for (int64_t j = 0; j < p; ++j) w[j] /= w_div;

      if (single_pass) {
        pls::x_times_then_xt(X, n, p, w.data(), t.data(), l.data());
      } else {
        pls::x_times(X, n, p, w.data(), t.data());
      }
      // t = X w with |w| < 1 against |X|; c = Y^T t / t't against |Y| |t| / t't.
      const double tt = pls::dot(t.data(), t.data(), n);
      if (f.score_vanished(std::sqrt(tt), f.x_norm, k)) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "X score vanished at component %llu", k);
      }
      yt_times(Y, n, q, t.data(), tt, c.data());
      const double cc = pls::dot(c.data(), c.data(), q);
      if (f.vanished(std::sqrt(cc), f.y_norm / std::sqrt(tt), k)) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "Y weights vanished at component %llu", k);
      }
      u_divisor = cc + cc_eps;
      y_times(Y, n, q, c.data(), u_divisor, u.data());
      u_source = f.y_norm * std::sqrt(cc) / u_divisor;
      first_pass = false;

      double d = 0.0;
      for (int64_t j = 0; j < p; ++j) {
        const double diff = w[j] - w_old[j];
        d += diff * diff;
      }
      // The step test and the count of passes bound the work; with several targets what
      // the passes hold is judged below.
      if (d < config.tol || single_pass || sample_space) break;
      w_old = w;
      if (++iterations >= config.max_iter) break;
    }

    if (several) {
      // The weights are the dominant left singular vector of M^T = X^T Y of the residuals: a
      // small step between passes is not that fixed point (near a tie the power step shrinks
      // by (s2/s1)^2 a pass). The weights are kept where their residual shows the fixed
      // point, else they are the Gram pair's; a tie within what the data carry answers 8. M
      // rounds as each residual's size times the other's norm, and the passes' products as M;
      // the weights served are held to what one rounding of those sizes moves M by.
      const double y_residual = std::sqrt(pls::dot(Y, Y, n * q));
      const double m_source = f.x_norm * y_residual + f.x_residual.norm * f.y_norm;
      const double m_rounding = f.level(m_source, k);
      const TieChoice choice = tie_choice_of(ctx);
      const PairVerdict verdict =
          sample_space
              ? sample_space_pair(X, n, p, Y, q, nullptr, m_rounding, u.data(), w.data(), sample_scratch, choice,
                                  tie_move_of(ctx))
              : settle_pair_closely(pls::Basis{M.data(), q, p, 1}, p, m_rounding, numerics::rounding_level(m_source, 1),
                                    c_prev.data(), w.data(), pair_scratch.data(), choice, nullptr, tie_move_of(ctx));
      if (verdict == PairVerdict::kVanished) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "X weights vanished at component %llu", k);
      }
      if (verdict == PairVerdict::kTie) {
        return tie_failure(ctx, "NIPALS power iteration failed to converge at component %llu", k);
      }
      if (verdict == PairVerdict::kChosen) note_tie(ctx, k);
      if (verdict == PairVerdict::kGram || verdict == PairVerdict::kChosen) {
        // The unit weights a hair shorter, as the passes leave them; then the score, the Y
        // weights and the Y score of that fixed point.
        for (int64_t j = 0; j < p; ++j) w[j] /= 1.0 + kEpsilon;
        pls::x_times(X, n, p, w.data(), t.data());
        const double tt = pls::dot(t.data(), t.data(), n);
        if (f.score_vanished(std::sqrt(tt), f.x_norm, k)) {
          return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "X score vanished at component %llu", k);
        }
        yt_times(Y, n, q, t.data(), tt, c.data());
        const double cc = pls::dot(c.data(), c.data(), q);
        if (f.vanished(std::sqrt(cc), f.y_norm / std::sqrt(tt), k)) {
          return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "Y weights vanished at component %llu", k);
        }
      }
    }

    // Sign: the largest-magnitude weight is made positive.
    const bool flip = w[pls::argmax_abs(w.data(), p)] < 0.0;
    if (flip) {
      for (double& v : w) v = -v;
      for (double& v : c) v = -v;
      for (double& v : t) v = -v;
    }
    const double tt = pls::dot(t.data(), t.data(), n);
    if (f.score_vanished(std::sqrt(tt), f.x_norm, k)) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "X score vanished after sign normalization at component %llu", k);
    }
    const double cc = pls::dot(c.data(), c.data(), q);
    if (f.vanished(std::sqrt(cc), f.y_norm / std::sqrt(tt), k)) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "Y weights vanished after sign normalization at component %llu", k);
    }
    y_times(Y, n, q, c.data(), cc + cc_eps, u.data());

    // x loading l = X^T t / tt. In the single-pass case it was summed with the unflipped
    // t; negating a sum of negated terms is exact, so flipping afterwards is the same.
    if (single_pass) {
      if (flip) {
        for (double& v : l) v = -v;
      }
    } else {
      pls::xt_times(X, n, p, t.data(), l.data());
    }
    const double inv_tt = 1.0 / tt;
    if (inv_tt != 1.0) {
      for (int64_t j = 0; j < p; ++j) l[j] *= inv_tt;
    }
    x_deflation_pending = true;
    f.deflate_residual(f.x_residual, std::sqrt(tt), l.data(), p, k + 1);

    // y loading g = Y^T t / tt from the Y not yet deflated, then Y -= t g^T.
    for (int64_t m = 0; m < q; ++m) g[m] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) g[m] += Y[i * q + m] * t[i];
    }
    for (int64_t m = 0; m < q; ++m) g[m] *= inv_tt;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Y[i * q + m] -= t[i] * g[m];
    }

    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + k] = w[j];
      model.x_loadings[j * K + k] = l[j];
    }
    for (int64_t m = 0; m < q; ++m) model.y_loadings[m * K + k] = g[m];
    for (int64_t i = 0; i < n; ++i) {
      f.T[i * K + k] = t[i];
      f.U[i * K + k] = u[i];
    }
  }
  return finish_fit(ctx, config, f, out);
}

}  // namespace qmx::core
