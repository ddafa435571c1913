// OPLS: the K - 1 orthogonal components (the part of each predictive loading orthogonal
// to its weights) are removed from X first, then one predictive component is fitted on the
// filtered X. The filter M = prod (I - w_o p_o^T) is carried so that every rotation acts
// on the unfiltered X and prediction needs no knowledge of the filtering. With one target,
// where the orthogonal stage cannot carry a component, the fit is formed from PLS1's
// components, which it equals in exact arithmetic (opls_from_pls1).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// One predictive step's results (with t't and, for one target, the rounding of the unit w
// X^T y / |X^T y|: that of X^T y over its norm) and the scratch it reuses.
struct Predictive {
  Vec w, t, a, b, u, c, C, Ct;
  double tt = 0.0;
  double w_rounding = 0.0;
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
  const double c_source = f.x_norm * f.y_residual.norm + f.x_residual.norm * f.y_norm;
  const double c_level = f.level(c_source, deflations);
  if (q == 1) {
    std::copy(out.Ct.begin(), out.Ct.begin() + p, w.begin());
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), p));
    if (w_norm <= c_level) {
      return component_failure(fit.ctx, QMX_STATUS_NUMERICAL_FAILURE,
                               "OPLS predictive weights vanished at component %llu", k);
    }
    for (double& x : w) x /= w_norm;
    out.w_rounding = c_level / w_norm;
    c.assign(1, 1.0);
  } else {
    for (int64_t m = 0; m < q; ++m) {
      for (int64_t j = 0; j < p; ++j) out.C[j * q + m] = out.Ct[m * p + j];
    }
    if (const qmx_status_t s = dominant_svd_pair(fit.ctx, out.C, static_cast<uint64_t>(p), static_cast<uint64_t>(q),
                                                 fit.config.max_iter, fit.config.tol, static_cast<uint64_t>(k), w, c,
                                                 Vanishing::at_level(c_level), numerics::rounding_level(c_source, 1));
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

// The component a core message ("... at component %llu") names: its trailing number.
bool message_component(const Context* ctx, int64_t& k) {
  if (ctx == nullptr) return false;
  const char* e = ctx->error;
  size_t end = std::strlen(e), begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(e[begin - 1])) != 0) --begin;
  if (begin == end || end - begin > 18) return false;
  k = std::strtoll(e + begin, nullptr, 10);
  return true;
}

// With one target OPLS is PLS1 in another basis. The predictive weights stay w_0 = X^T y / |.|
// (an orthogonal score is orthogonal to y), and the orthogonal weights of step i are PLS1's
// weights w_i: the predictive loading less its part along w_0 is X^T yhat_i less that part,
// yhat_i = sum over k < i of t_k g_k the fit of i PLS1 components, and X^T (y - yhat_i) is PLS1's
// next cross-covariance. Everything else follows from PLS1's scores t_k, loadings p_k, y
// loadings g_k and rotations R_k (X R_k = t_k): the orthogonal score of step i is the part of
// t_0 .. t_i orthogonal to y and to the earlier orthogonal scores, t_o = t_i - kappa_i yhat_i with
// kappa_i = g_i |t_i|^2 / |yhat_i|^2; its loading X^T t_o / |t_o|^2, with X^T t_o = |t_i|^2 p_i -
// kappa_i sum p_k |t_k|^2 g_k; its rotation (X r_o = t_o within the span of the weights) r_o =
// R_i - kappa_i sum R_k g_k. The predictive score is kappa yhat_K with kappa = g_0 |t_0|^2 /
// |yhat_K|^2, its loading kappa sum p_k |t_k|^2 g_k / t't and its rotation kappa sum R_k g_k.
// Formed so, each quantity carries what NIPALS's components carry (X and y deflated
// explicitly), where the orthogonal stage forms w_o as the difference of two vectors near each
// other and then multiplies it by the filtered X: its score carries that difference's rounding
// times |X|. NIPALS's unit weights are a hair short; made unit (divided by their norm nu), their
// scores, loadings and rotations follow. A component NIPALS refuses is the orthogonal component
// before it (its weights are that component's).
qmx_status_t opls_from_pls1(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                            const qmx_matrix_view_t& Yv, FitWork& f, ModelHolder& out) {
  Config pls_config = config;
  pls_config.algorithm = QMX_ALGO_PLS_REGRESSION;
  pls_config.solver = QMX_SOLVER_NIPALS;
  pls_config.deflation = QMX_DEFLATION_REGRESSION;
  pls_config.store_scores = 1;
  // One target: a single pass a component, whatever max_iter asks.
  pls_config.max_iter = std::max(pls_config.max_iter, 1);
  ModelHolder pls;
  if (const qmx_status_t s = fit_pls_regression_nipals(ctx, pls_config, Xv, Yv, pls); s != QMX_STATUS_OK) {
    int64_t k = 0;
    if (s != QMX_STATUS_NUMERICAL_FAILURE || !message_component(ctx, k)) return s;
    if (k == 0) return component_failure(ctx, s, "OPLS predictive weights vanished at component %llu", 1);
    return component_failure(ctx, s, "OPLS orthogonal weights vanished at component %llu", k - 1);
  }
  const Model& pm = *pls;
  const int64_t n = f.n, p = f.p, K = f.K;
  const double* W = pm.x_weights.data();
  const double* P = pm.x_loadings.data();
  const double* R = pm.x_rotations.data();
  const double* T = pm.x_scores.data();
  const double* g = pm.y_loadings.data();
  const double* y = f.Y.data();
  Model& model = *f.model;

  // |t_k|^2, and the sums over the components taken so far: yhat, sum R_k g_k, sum p_k |t_k|^2
  // g_k and |yhat|^2.
  Vec D(static_cast<size_t>(K), 0.0), yhat(static_cast<size_t>(n), 0.0), fitted_r(static_cast<size_t>(p), 0.0),
      fitted_p(static_cast<size_t>(p), 0.0), t(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < K; ++k) D[k] += T[i * K + k] * T[i * K + k];
  }
  double yy = 0.0;
  const auto take = [&](int64_t k) {
    for (int64_t i = 0; i < n; ++i) yhat[i] += T[i * K + k] * g[k];
    for (int64_t j = 0; j < p; ++j) {
      fitted_r[j] += R[j * K + k] * g[k];
      fitted_p[j] += P[j * K + k] * (D[k] * g[k]);
    }
    yy += g[k] * g[k] * D[k];
  };
  const auto weight_norm = [&](int64_t k) {
    double ww = 0.0;
    for (int64_t j = 0; j < p; ++j) ww += W[j * K + k] * W[j * K + k];
    return std::sqrt(ww);
  };
  for (int64_t c = 1; c < K; ++c) {
    take(c - 1);
    const double kappa = g[c] * D[c] / yy;
    const double nu = weight_norm(c);
    for (int64_t i = 0; i < n; ++i) t[i] = (T[i * K + c] - kappa * yhat[i]) / nu;
    const double tt = pls::dot(t.data(), t.data(), n);
    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + c] = W[j * K + c] / nu;
      model.x_loadings[j * K + c] = ((D[c] * P[j * K + c] - kappa * fitted_p[j]) / nu) / tt;
      model.x_rotations[j * K + c] = (R[j * K + c] - kappa * fitted_r[j]) / nu;
    }
    for (int64_t i = 0; i < n; ++i) {
      f.T[i * K + c] = t[i];
      f.U[i * K + c] = 0.0;
    }
  }
  take(K - 1);
  const double kappa = g[0] * D[0] / yy;
  const double nu = weight_norm(0);
  for (int64_t i = 0; i < n; ++i) t[i] = kappa * yhat[i] / nu;
  const double tt = pls::dot(t.data(), t.data(), n);
  double b = 0.0;
  for (int64_t i = 0; i < n; ++i) b += y[i] * t[i];
  b /= tt;
  double d = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    const double w = W[j * K] / nu;
    const double a = (kappa * fitted_p[j] / nu) / tt;
    model.x_weights[j * K] = w;
    model.x_loadings[j * K] = a;
    model.x_rotations[j * K] = kappa * fitted_r[j] / nu;
    d += w * a;
  }
  if (f.vanished(std::fabs(d), f.x_norm / std::sqrt(tt), K - 1)) {
    set_error(ctx, "OPLS predictive denominator vanished");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  model.y_loadings[0] = b;
  const double div = b * b + f.eps(-2, 2);
  for (int64_t i = 0; i < n; ++i) {
    f.T[i * K] = t[i];
    f.U[i * K] = y[i] * b / div;
  }
  for (int64_t j = 0; j < p; ++j) {
    model.coefficients[j] = ((b * model.x_rotations[j * K]) / d) * model.y_scale[0] / model.x_scale[j];
  }
  return hand_over_fit(ctx, config, f, out);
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

  // With one target, a component the orthogonal stage cannot carry (a refusal past the first
  // predictive step, which decides on the data as PLS1 does, or an orthogonal score beyond
  // half its digits) is taken with the whole fit from PLS1, which carries what NIPALS carries.
  const bool from_pls1 = q == 1 && K > 1;
  const auto cannot_carry = [&](qmx_status_t s) {
    return from_pls1 ? opls_from_pls1(ctx, config, Xv, Yv, f, out) : s;
  };
  for (int64_t i = 1; i < K; ++i) {
    const int64_t k = i - 1;  // the orthogonal checks count from 0; k deflations precede this step
    if (const qmx_status_t s =
            opls_predictive_component(fit, X, x_deflation_pending ? t_o.data() : nullptr, p_o.data(), i, k, pred);
        s != QMX_STATUS_OK) {
      return i == 1 ? s : cannot_carry(s);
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
      return cannot_carry(component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                            "OPLS orthogonal weights vanished at component %llu", k));
    for (double& x : w_o) x /= wo_norm;
    if (w_o[pls::argmax_abs(w_o.data(), p)] < 0.0) {
      for (double& x : w_o) x = -x;
    }
    // t_o = X w_o of a unit w_o against |X|.
    pls::x_times_then_xt(X, n, p, w_o.data(), t_o.data(), p_o.data());
    const double tt = pls::dot(t_o.data(), t_o.data(), n);
    if (f.vanished(std::sqrt(tt), f.x_norm, k))
      return cannot_carry(component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                            "OPLS orthogonal score vanished at component %llu", k));
    if (from_pls1) {
      // What t_o carries. w_o is a difference of a and w, each unit-sized, which can cancel
      // far below them: its direction carries their rounding over |w_o|, and X, of norm
      // |X|, returns that in t_o. w rounds as X^T y over its norm; t = X w as X, and as |X|
      // times w's; a = X^T t / t't as X times |t| and as |X| times t's, over t't.
      const double x_level = f.level(f.x_norm, k);
      const double x_residual = f.x_residual.norm;
      const double t_norm = std::sqrt(pred.tt);
      const double t_rounding = x_level + x_residual * pred.w_rounding;
      const double a_rounding = (x_level * t_norm + x_residual * t_rounding) / pred.tt;
      const double a_norm = std::sqrt(pls::dot(a.data(), a.data(), p));
      const double direction = (a_rounding + a_norm * pred.w_rounding) / wo_norm;
      if (x_residual * direction + x_level > pls::kSemiOrthogonal * std::sqrt(tt)) return cannot_carry(QMX_STATUS_OK);
    }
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
    return cannot_carry(s);
  }
  const Vec& w = pred.w;
  apply_filter(w, r);
  // d = w'a (1 in exact arithmetic) of a unit w and a rounding against |X| |t| / t't.
  const double d = pls::dot(w.data(), pred.a.data(), p);
  if (f.vanished(std::fabs(d), f.x_norm / std::sqrt(pred.tt), filtered_deflations)) {
    set_error(ctx, "OPLS predictive denominator vanished");
    return cannot_carry(QMX_STATUS_NUMERICAL_FAILURE);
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
