// OPLS: the K - 1 orthogonal components (the part of each predictive loading orthogonal
// to its weights) are removed from X first, then one predictive component is fitted on the
// filtered X. The filter M = prod (I - w_o p_o^T) is carried so that every rotation acts
// on the unfiltered X and prediction needs no knowledge of the filtering.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "models/singular_pairs.hpp"

namespace qmx::core {

namespace {

using Vec = std::vector<double>;

// What the predictive step shares with the enclosing fit.
struct OplsFit {
  Context* ctx;
  const Config& config;
  const FitWork& work;  // the sizes and units of its tests
  const double* Y;      // n x q, never deflated
  const Vec& Yt;        // q x n
  int64_t n, p, q;
};

// One predictive step's results (with t't) and the scratch it reuses.
struct Predictive {
  Vec w, t, a, b, u, c, C, Ct;
  double tt = 0.0;
};

// The predictive component of the current X residual (whose deflation by (t_def, l_def)
// is applied on its first pass when t_def is not null), after `deflations` of it: weights
// from X^T y, or the dominant pair of X^T Y, then score, loadings and y score. k fills the
// messages.
qmx_status_t opls_predictive_component(const OplsFit& fit, double* X, const double* t_def, const double* l_def,
                                       int64_t k, int64_t deflations, Predictive& out) {
  const int64_t n = fit.n, p = fit.p, q = fit.q;
  Vec& w = out.w;
  Vec& c = out.c;
  // C = X^T Y (q x p transposed layout from the kernel; for one target it is X^T y).
  pls::deflate_then_xt_matrix(X, n, p, t_def, l_def, fit.Yt.data(), q, out.Ct.data());
  // C of the X residual and Y rounds as each one's size times the other's norm.
  const FitWork& f = fit.work;
  const double c_level = f.level(f.x_norm * f.y_residual.norm + f.x_residual.norm * f.y_norm, deflations);
  if (q == 1) {
    std::copy(out.Ct.begin(), out.Ct.begin() + p, w.begin());
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
    if (w_norm <= c_level) {
      return component_failure(fit.ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "OPLS predictive weights vanished at component %llu", k);
    }
    for (double& x : w) x /= w_norm;
    c.assign(1, 1.0);
  } else {
    for (int64_t m = 0; m < q; ++m) {
      for (int64_t j = 0; j < p; ++j) out.C[j * q + m] = out.Ct[m * p + j];
    }
    if (const qmx_status_t s = dominant_svd_pair(fit.ctx, out.C, static_cast<uint64_t>(p), static_cast<uint64_t>(q),
                                                 fit.config.max_iter, fit.config.tol, static_cast<uint64_t>(k), w, c,
                                                 Vanishing::at_level(c_level));
        s != QMX_STATUS_OK) {
      return s;
    }
  }

  // t = X w with X^T t on the same pass; t of a unit w against |X|.
  pls::x_times_then_xt(X, n, p, w.data(), out.t.data(), out.a.data());
  const double tt = pls::dot(out.t.data(), out.t.data(), n);
  out.tt = tt;
  if (f.vanished(std::sqrt(tt), f.x_norm, deflations)) {
    return component_failure(fit.ctx, QMX_STATUS_NUMERICAL_FAILURE, "OPLS predictive score vanished at component %llu",
                             k);
  }
  for (double& x : out.a) x /= tt;
  // b = Y^T t summed first, then divided.
  std::fill(out.b.begin(), out.b.end(), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t m = 0; m < q; ++m) out.b[m] += fit.Y[i * q + m] * out.t[i];
  }
  for (double& x : out.b) x /= tt;

  // Sign rule on w (already met by a pair from the SVD); c and u keep their sign.
  if (w[pls::argmax_abs(w.data(), p)] < 0.0) {
    for (double& x : w) x = -x;
    for (double& x : out.t) x = -x;
    for (double& x : out.a) x = -x;
    for (double& x : out.b) x = -x;
  }
  if (q == 1) {
    // One target: the y score comes from the final (signed) y loading, b = Y^T t / t't.
    const double b = out.b[0];
    const double div = b * b + f.eps(-2, 2);
    for (int64_t i = 0; i < n; ++i) out.u[i] = fit.Y[i] * b / div;
  } else {
    const double div = pls::dot(c.data(), c.data(), q) + kEpsilon;
    for (int64_t i = 0; i < n; ++i) out.u[i] = pls::dot(fit.Y + i * q, c.data(), q) / div;
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_opls_nipals(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                             const qmx_matrix_view_t& Yv, ModelHolder& out) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  double* X = f.X.data();
  Model& model = *f.model;
  resize_fill(model.coefficients, static_cast<size_t>(p * q));
  resize_fill(model.x_rotations, static_cast<size_t>(p * K));

  Vec Yt(static_cast<size_t>(q * n));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t m = 0; m < q; ++m) Yt[m * n + i] = f.Y[i * q + m];
  }
  const OplsFit fit{ctx, config, f, f.Y.data(), Yt, n, p, q};
  Predictive pred;
  pred.w.assign(static_cast<size_t>(p), 0.0);
  pred.t.assign(static_cast<size_t>(n), 0.0);
  pred.a.assign(static_cast<size_t>(p), 0.0);
  pred.b.assign(static_cast<size_t>(q), 0.0);
  pred.u.assign(static_cast<size_t>(n), 0.0);
  pred.c.assign(static_cast<size_t>(q), 0.0);
  pred.Ct.assign(static_cast<size_t>(q * p), 0.0);
  if (q > 1) pred.C.assign(static_cast<size_t>(p * q), 0.0);

  // The dense p x p filter exists only once an orthogonal component has been removed;
  // before that it is the identity and M v is v itself.
  Vec M;
  Vec w_o(static_cast<size_t>(p)), t_o(static_cast<size_t>(n)), p_o(static_cast<size_t>(p)), r(static_cast<size_t>(p));
  bool filtered = false;
  // X's deflation by the previous orthogonal component rides on the next predictive pass.
  bool x_deflation_pending = false;
  const auto apply_filter = [&](const Vec& v, Vec& rv) {
    if (filtered) {
      pls::x_times(M.data(), p, p, v.data(), rv.data());
    } else {
      rv = v;
    }
  };

  for (int64_t i = 1; i < K; ++i) {
    const int64_t k = i - 1;  // the orthogonal checks count from 0; k deflations precede this step
    if (const qmx_status_t s =
            opls_predictive_component(fit, X, x_deflation_pending ? t_o.data() : nullptr, p_o.data(), i, k, pred);
        s != QMX_STATUS_OK) {
      return s;
    }
    x_deflation_pending = false;
    const Vec& w = pred.w;
    const Vec& a = pred.a;
    // The part of the predictive loading orthogonal to the predictive weights. The loading
    // a = X^T t / t't rounds against |X| |t| / t't, and so does what is left of it.
    const double proj = pls::dot(a.data(), w.data(), p) / pls::dot(w.data(), w.data(), p);
    for (int64_t j = 0; j < p; ++j) w_o[j] = a[j] - proj * w[j];
    const double wo_norm = std::sqrt(pls::dot(w_o.data(), w_o.data(), p));
    if (f.vanished(wo_norm, f.x_norm / std::sqrt(pred.tt), k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "OPLS orthogonal weights vanished at component %llu",
                               k);
    for (double& x : w_o) x /= wo_norm;
    if (w_o[pls::argmax_abs(w_o.data(), p)] < 0.0) {
      for (double& x : w_o) x = -x;
    }
    // t_o = X w_o of a unit w_o against |X|.
    pls::x_times_then_xt(X, n, p, w_o.data(), t_o.data(), p_o.data());
    const double tt = pls::dot(t_o.data(), t_o.data(), n);
    if (f.vanished(std::sqrt(tt), f.x_norm, k))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "OPLS orthogonal score vanished at component %llu",
                               k);
    for (double& x : p_o) x /= tt;
    f.deflate_residual(f.x_residual, std::sqrt(tt), p_o.data(), p, i);
    apply_filter(w_o, r);

    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + i] = w_o[j];
      model.x_loadings[j * K + i] = p_o[j];
      model.x_rotations[j * K + i] = r[j];
    }
    for (int64_t row = 0; row < n; ++row) f.T[row * K + i] = t_o[row];

    // X <- X - t_o p_o^T (lazily), M <- M - r_o p_o^T.
    x_deflation_pending = true;
    if (!filtered) {
      M.assign(static_cast<size_t>(p * p), 0.0);
      for (int64_t j = 0; j < p; ++j) M[j * p + j] = 1.0;
      filtered = true;
    }
    pls::deflate(M.data(), p, p, r.data(), p_o.data());
  }

  // The predictive component of the filtered X, after K - 1 deflations.
  const int64_t filtered_deflations = K > 1 ? K - 1 : 0;
  if (const qmx_status_t s = opls_predictive_component(fit, X, x_deflation_pending ? t_o.data() : nullptr,
                                                       p_o.data(), 0, filtered_deflations, pred);
      s != QMX_STATUS_OK) {
    return s;
  }
  const Vec& w = pred.w;
  apply_filter(w, r);
  // d = w'a (1 in exact arithmetic) of a unit w and a rounding against |X| |t| / t't.
  const double d = pls::dot(w.data(), pred.a.data(), p);
  if (f.vanished(std::fabs(d), f.x_norm / std::sqrt(pred.tt), filtered_deflations)) {
    set_error(ctx, "OPLS predictive denominator vanished");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  for (int64_t j = 0; j < p; ++j) {
    model.x_weights[j * K] = w[j];
    model.x_loadings[j * K] = pred.a[j];
    model.x_rotations[j * K] = r[j];
  }
  for (int64_t m = 0; m < q; ++m) model.y_loadings[m * K] = pred.b[m];
  for (int64_t row = 0; row < n; ++row) {
    f.T[row * K] = pred.t[row];
    f.U[row * K] = pred.u[row];
  }
  // B from the predictive component alone, in data units.
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t m = 0; m < q; ++m) {
      model.coefficients[j * q + m] = ((pred.b[m] * r[j]) / d) * model.y_scale[m] / model.x_scale[j];
    }
  }

  return hand_over_fit(ctx, config, f, out);
}

}  // namespace qmx::core
