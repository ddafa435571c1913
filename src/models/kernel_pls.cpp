// PLS regression from the sample kernel: each component iterates on G = X X^T of the
// current residual, so its scores come from G u rather than X w and have unit length.
#include <algorithm>
#include <cmath>
#include <vector>

#include "models/fits.hpp"
#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core {

namespace {

// What a judged pair means for the component: 7 where X^T Y is within what it carries, 8 for
// a tie, else 0 (a choice within a tied pair noted).
qmx_status_t kernel_verdict(Context* ctx, PairVerdict verdict, int64_t k) {
  if (verdict == PairVerdict::kVanished) {
    return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS X score vanished at component %llu", k);
  }
  if (verdict == PairVerdict::kTie) return tie_failure(ctx, "kernel PLS iteration failed to converge at component %llu", k);
  if (verdict == PairVerdict::kChosen) note_tie(ctx, k);
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_pls_regression_kernel(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                                       const qmx_matrix_view_t& Yv, ModelHolder& out) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  double* X = f.X.data();
  double* Y = f.Y.data();
  Model& model = *f.model;

  std::vector<double> G(static_cast<size_t>(n * n));
  std::vector<double> gram_scratch(static_cast<size_t>(pls::gram_scratch_size(p)));
  std::vector<double> u(n), u_last(n), z(n), t(n), t_old(n), w(p), c(q), l(p), xw(n);
  // The scores so far, columns of T, and scratch for their coefficients.
  std::vector<double> score_coefficients(static_cast<size_t>(K)), score_total(static_cast<size_t>(K));
  // With several targets, M = (X^T Y)^T of the residuals (q x p), Yu holding Y's transpose:
  // the weights the passes leave are judged against it.
  // With many more targets than features the pair is found in the sample space instead, from
  // G and Y Y^T after the first pass (sample_space_pair).
  const bool several = q > 1;
  const bool sample_space = pair_in_sample_space(n, p, q);
  const bool through_m = several && !sample_space;
  std::vector<double> M(through_m ? static_cast<size_t>(q * p) : 0), Yu(through_m ? static_cast<size_t>(q * n) : 0),
      pair_scratch(through_m ? static_cast<size_t>(close_scratch_size(p, q)) : 0);
  SampleSpaceScratch sample_scratch;
  // The right vector c whose Y c / c'c is u (the start column's unit vector at first), and the
  // one of the last pass's u: X^T u_last, the weights, is the image M^T of it.
  std::vector<double> c_of_u(static_cast<size_t>(q)), c_last(static_cast<size_t>(q));

  for (int64_t k = 0; k < K; ++k) {
    // c = Y^T t / t't of the current t, each sum in row order; false when c vanished
    // against |Y| |t| / t't.
    const auto regress_y_on_t = [&, k](double tt) {
      for (int64_t m = 0; m < q; ++m) c[m] = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t m = 0; m < q; ++m) c[m] += Y[i * q + m] * t[i];
      }
      for (int64_t m = 0; m < q; ++m) c[m] /= tt;
      return !f.vanished(std::sqrt(pls::dot(c.data(), c.data(), q)), f.y_norm / std::sqrt(tt), k);
    };
    // No cleaning of tiny columns here: the first column with any entry above eps (in the
    // column's own size) starts.
    int64_t start = f.start_y_column(Y, false);
    if (start < 0) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "kernel PLS Y residual became constant at component %llu", k);
    }
    // A column the earlier components left within its rounding (its score would vanish on the
    // first pass) starts nothing while a later column holds more: the first such column from
    // `from` on starts (left in u), or none (-1).
    const auto holding_from = [&](int64_t from) {
      for (int64_t m = from; m < q; ++m) {
        for (int64_t i = 0; i < n; ++i) u[i] = Y[i * q + m];
        if (!f.vanished(std::sqrt(pls::dot(u.data(), u.data(), n)), f.y_column_norm(m), k)) return m;
      }
      return int64_t{-1};
    };
    if (q > 1) {
      if (const int64_t holding = holding_from(start); holding >= 0) start = holding;
    }
    // Rebuilt from the deflated X at every component (sample-kernel PLS for wide data);
    // an algebraic update would decide differently which components vanish.
    pls::gram_rows(X, n, p, gram_scratch.data(), G.data());
    for (int64_t i = 0; i < n; ++i) {
      u[i] = Y[i * q + start];
      t_old[i] = 0.0;
    }
    std::fill(c_of_u.begin(), c_of_u.end(), 0.0);
    c_of_u[start] = 1.0;
    if (config.max_iter < 1) {
      return component_failure(ctx, QMX_STATUS_CONVERGENCE_FAILED,
                               "kernel PLS iteration failed to converge at component %llu", k);
    }

    // w = X^T u / uu / |z| depends on nothing else in the loop, so it is formed once from
    // the u, uu and |z| of the last pass.
    double uu_last = 0.0;
    double z_norm_last = 0.0;
    int32_t passes = 0;
    // u starts as a column of the Y residual, which rounds as that column of the data
    // does; from the second pass on it is Y c / c'c, which rounds as Y does over |c|.
    double u_source = f.y_column_norm(start);
    bool first_pass = true;
    // G = E E^T of the residual E carries twice the degree of rounding: G u rounds as the
    // rounding of the working X (its size) times |E| |u|, plus G's own, |E|^2 times u's
    // rounding. A component whose G u is within that is not determined by this kernel. The
    // rounding of earlier kernels is not counted: a score that strays from X w beyond X w's
    // own rounding is replaced by X w, and the scores are kept orthogonal (below), so no
    // residual carries an earlier kernel's rounding.
    double trace = 0.0;
    for (int64_t i = 0; i < n; ++i) trace += G[i * n + i];
    const double x_residual = std::sqrt(trace);
    for (;;) {
      const double uu = pls::dot(u.data(), u.data(), n);
      const double u_norm = std::sqrt(uu);
      if (f.vanished(u_norm, u_source, k)) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS Y score vanished at component %llu", k);
      }
      // z = G u / uu, each row's sum in order; rows go in blocks so their sums overlap.
      pls::x_times(G.data(), n, n, u.data(), z.data());
      for (int64_t i = 0; i < n; ++i) z[i] /= uu;
      const double z_norm = std::sqrt(pls::dot(z.data(), z.data(), n));
      const double u_rounds_as = first_pass ? u_source : u_norm;
      if (f.score_vanished(z_norm, x_residual * (f.x_norm * u_norm + x_residual * u_rounds_as) / uu, k)) {
        // A start column the kernel sees only within its rounding (a component that spent that
        // column, as a choice within a tie spanning every target does) starts nothing while a
        // later column holds more.
        const bool rows_left = !(f.x_centred && k + 1 >= n);
        if (const int64_t next = first_pass && rows_left ? holding_from(start + 1) : -1; next >= 0) {
          start = next;
          std::fill(c_of_u.begin(), c_of_u.end(), 0.0);
          c_of_u[start] = 1.0;
          u_source = f.y_column_norm(start);
          continue;
        }
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS X score vanished at component %llu", k);
      }
      for (int64_t i = 0; i < n; ++i) t[i] = z[i] / z_norm;
      u_last = u;
      c_last = c_of_u;
      uu_last = uu;
      z_norm_last = z_norm;
      // t is z over its own norm: a unit vector.
      const double tt = pls::dot(t.data(), t.data(), n);
      if (f.vanished(std::sqrt(tt), 1.0, k)) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                 "kernel PLS normalized X score vanished at component %llu", k);
      }
      if (!regress_y_on_t(tt)) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS Y loadings vanished at component %llu",
                                 k);
      }
      const double cc = pls::dot(c.data(), c.data(), q);
      for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q) / cc;
      c_of_u = c;
      u_source = f.y_norm / std::sqrt(cc);
      first_pass = false;

      if (q == 1 || sample_space) break;
      if (passes > 0) {
        // Blind to a sign flip of t: the smaller of |t - t_old|^2 and |t + t_old|^2.
        double a = 0.0, b = 0.0;
        for (int64_t i = 0; i < n; ++i) {
          const double dm = t[i] - t_old[i];
          const double dp = t[i] + t_old[i];
          a += dm * dm;
          b += dp * dp;
        }
        // The step test and the count of passes bound the work; what the passes hold is
        // judged below.
        if (config.tol > std::fmin(a, b)) break;
      }
      t_old = t;
      if (++passes >= config.max_iter) break;
    }

    bool gram_pair = false;
    if (sample_space) {
      const double y_residual = std::sqrt(pls::dot(Y, Y, n * q));
      const double m_rounding = f.level(f.x_norm * y_residual + x_residual * f.y_norm, k);
      const PairVerdict verdict =
          sample_space_pair(X, n, p, Y, q, G.data(), m_rounding, u.data(), w.data(), sample_scratch, tie_choice_of(ctx),
                            tie_move_of(ctx));
      if (const qmx_status_t s = kernel_verdict(ctx, verdict, k); s != QMX_STATUS_OK) return s;
      gram_pair = true;
    } else if (several) {
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t m = 0; m < q; ++m) Yu[m * n + i] = Y[i * q + m];
      }
      pls::deflate_then_xt_matrix(X, n, p, nullptr, nullptr, Yu.data(), q, M.data());
      // w is the dominant left singular vector of the residuals' X^T Y = M^T: a small change
      // of t between passes is not that fixed point (near a tie the power step shrinks by
      // (s2/s1)^2 a pass). It is kept where its residual shows the fixed point, else the Gram
      // pair's (and t then follows as X w); a tie within what the data carry answers 8. M
      // rounds as each residual's size times the other's norm, and ties and vanishing are
      // judged against that. The passes' vector, though, is a fixed point of X X^T, which
      // rounds as the residual's size squared: it is kept only where it is this M's fixed
      // point as closely as M's Gram matrix resolves it. M's norm-wise rounding is no measure
      // of it: columns in far larger units than the component's own set that rounding, while
      // the component's entries of M carry far less.
      const double y_residual = std::sqrt(pls::dot(Y, Y, n * q));
      const double m_source = f.x_norm * y_residual + x_residual * f.y_norm;
      // (The passes' w, X^T u_last, is formed below only where it is kept.)
      const PairVerdict verdict =
          settle_pair_closely(pls::Basis{M.data(), q, p, 1}, p, f.level(m_source, k), 0.0, c_last.data(), w.data(),
                              pair_scratch.data(), tie_choice_of(ctx), nullptr, tie_move_of(ctx));
      if (const qmx_status_t s = kernel_verdict(ctx, verdict, k); s != QMX_STATUS_OK) return s;
      gram_pair = verdict == PairVerdict::kGram || verdict == PairVerdict::kChosen;
    }
    if (!gram_pair) {
      pls::xt_times(X, n, p, u_last.data(), w.data());
      for (int64_t j = 0; j < p; ++j) w[j] = w[j] / uu_last / z_norm_last;
    }

    // t = G u / |G u| carries G's rounding, |E|^2 |u| over |G u|: far more than X w does
    // once the covariance is small, and in directions off the span of E, which the
    // deflation would leave in every later residual. Where t and X w on this residual differ
    // by more than X w rounds from the data (the working X's rounding level times |w|), the
    // kernel's t is not the data's, and the score is X w itself, scaled to unit length with
    // w: the score NIPALS forms, so that X w = t holds as the weights promise.
    bool score_moved = false;
    pls::x_times(X, n, p, w.data(), xw.data());
    {
      double gap = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        const double d = t[i] - xw[i];
        gap += d * d;
      }
      const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
      if (gram_pair || std::sqrt(gap) > f.level(f.x_norm * w_norm, k)) {
        const double xw_norm = std::sqrt(pls::dot(xw.data(), xw.data(), n));
        if (f.vanished(xw_norm, f.x_norm * w_norm, k)) {
          return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                   "kernel PLS X score vanished at component %llu", k);
        }
        for (int64_t i = 0; i < n; ++i) t[i] = xw[i] / xw_norm;
        for (int64_t j = 0; j < p; ++j) w[j] /= xw_norm;
        score_moved = true;
      }
    }
    // The deflations by unit scores compose to one projection of the working X only while
    // the scores stay orthogonal; beyond semi-orthogonality the new score is taken out of
    // the earlier ones' span (rescaled to unit length with w).
    const pls::Basis scores{f.T.data(), k, 1, K};
    if (pls::reorthogonalise(scores, t.data(), n, score_total.data(), score_coefficients.data())) {
      const double t_norm = std::sqrt(pls::dot(t.data(), t.data(), n));
      if (f.vanished(t_norm, 1.0, k)) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                 "kernel PLS normalized X score vanished at component %llu", k);
      }
      for (int64_t i = 0; i < n; ++i) t[i] /= t_norm;
      for (int64_t j = 0; j < p; ++j) w[j] /= t_norm;
      score_moved = true;
    }
    if (score_moved) {
      // The Y loadings follow the score they regress on.
      if (!regress_y_on_t(pls::dot(t.data(), t.data(), n))) {
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "kernel PLS Y loadings vanished at component %llu",
                                 k);
      }
    }

    if (w[pls::argmax_abs(w.data(), p)] < 0.0) {
      for (double& v : w) v = -v;
      for (double& v : t) v = -v;
      for (double& v : c) v = -v;
    }
    const double tt = pls::dot(t.data(), t.data(), n);
    pls::xt_times(X, n, p, t.data(), l.data());
    for (int64_t j = 0; j < p; ++j) l[j] /= tt;

    const double cc = pls::dot(c.data(), c.data(), q);
    if (!f.vanished(std::sqrt(cc), f.y_norm / std::sqrt(tt), k)) {
      for (int64_t i = 0; i < n; ++i) u[i] = pls::dot(Y + i * q, c.data(), q) / cc;
    } else {
      for (int64_t i = 0; i < n; ++i) u[i] = 0.0;
    }

    pls::deflate(X, n, p, t.data(), l.data());
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Y[i * q + m] -= t[i] * c[m];
    }

    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + k] = w[j];
      model.x_loadings[j * K + k] = l[j];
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
