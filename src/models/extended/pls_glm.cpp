#include "models/extended/pls_glm.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "models/extended/frame.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/extended/score_back_transform.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr double kLargestFinite = 1.7976931348623157e308;

void clear_glm(PlsGlmResult& out) {
  out.family = GlmFamily::Gaussian;
  out.n_features = 0;
  out.n_targets = 0;
  out.n_components = 0;
  out.coefficients.clear();
  out.intercept.clear();
}

bool finite(double v) { return std::fabs(v) <= kLargestFinite; }

// Work vectors of glm_fit, kept across the per-feature fits of a component.
struct GlmScratch {
  std::vector<double> A, z, mu, eta, beta_new;
};

// The GLM of y on the n x m design D: ordinary least squares for the gaussian family, else
// IRLS from the usual starting means without step halving. False only when a
// least-squares solve fails; running out of iterations keeps the latest beta. Poisson
// means are floored at `mean_floor`.
bool glm_fit(GlmFamily family, const std::vector<double>& D, uint64_t n, uint64_t m, const double* y, int32_t max_iter,
             double tol, double mean_floor, std::vector<double>& beta, GlmScratch& s) {
  if (family == GlmFamily::Gaussian) {
    s.A.assign(D.begin(), D.begin() + static_cast<int64_t>(n * m));
    s.z.assign(y, y + n);
    return least_squares(s.A, n, m, s.z, beta);
  }
  const bool poisson = family == GlmFamily::Poisson;
  s.mu.resize(n);
  s.eta.resize(n);
  if (poisson) {
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) sum += y[i];
    const double y_bar = sum / static_cast<double>(n);
    for (uint64_t i = 0; i < n; ++i) {
      s.mu[i] = std::max(mean_floor, (std::max(y[i], 0.0) + y_bar) * 0.5);
      s.eta[i] = std::log(s.mu[i]);
    }
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      s.mu[i] = (y[i] + 0.5) * 0.5;
      s.eta[i] = std::log(s.mu[i] / (1.0 - s.mu[i]));
    }
  }
  beta.assign(m, 0.0);
  s.A.resize(n * m);
  s.z.resize(n);
  for (int32_t counter = 0;;) {
    for (uint64_t i = 0; i < n; ++i) {
      const double mu = s.mu[i];
      const double v = poisson ? mu : mu * (1.0 - mu);
      const double root = std::sqrt(v);
      s.z[i] = ((y[i] - mu) / v + s.eta[i]) * root;
      const double* di = D.data() + i * m;
      double* ai = s.A.data() + i * m;
      for (uint64_t c = 0; c < m; ++c) ai[c] = di[c] * root;
    }
    if (!least_squares(s.A, n, m, s.z, s.beta_new)) return false;
    double d = 0.0;
    for (uint64_t c = 0; c < m; ++c) d = std::max(d, std::fabs(s.beta_new[c] - beta[c]));
    beta.swap(s.beta_new);
    if (d < tol) return true;
    for (uint64_t i = 0; i < n; ++i) {
      const double eta = pls::dot(D.data() + i * m, beta.data(), static_cast<int64_t>(m));
      s.eta[i] = eta;
      if (poisson) {
        s.mu[i] = std::max(mean_floor, std::exp(eta));
      } else {
        s.mu[i] = std::min(std::max(1.0 / (1.0 + std::exp(-eta)), 1e-12), 0.999999999999);
      }
    }
    if (++counter == max_iter) return true;
  }
}

// v minus its projections on the orthonormal basis vectors, in basis order.
void residualize(const std::vector<std::vector<double>>& basis, std::vector<double>& v) {
  const int64_t n = static_cast<int64_t>(v.size());
  for (const std::vector<double>& b : basis) {
    const double proj = pls::dot(b.data(), v.data(), n);
    for (int64_t i = 0; i < n; ++i) v[i] -= proj * b[i];
  }
}

// Whether every covariance d[c] = f_c . r of a residualized feature f_c (norm f_norms[c])
// with the residualized y (norm r_norm) is within the rounding it carries: each factor's
// rounding is that of its raw column (x_norms[c], y_size), met by the other factor as computed.
// Not the product of the raw sizes: on columns far from zero it stands above every covariance
// the residuals hold, however real.
bool all_vanished(const std::vector<double>& d, const std::vector<double>& x_norms, const std::vector<double>& f_norms,
                  double y_size, double r_norm, int64_t roundings) {
  for (size_t c = 0; c < d.size(); ++c) {
    if (!vanished_at_rounding(std::fabs(d[c]), x_norms[c] * r_norm + f_norms[c] * y_size, roundings)) return false;
  }
  return true;
}

// Appends v to the orthonormal basis by modified Gram-Schmidt, unless it vanishes.
void extend_basis(std::vector<std::vector<double>>& basis, std::vector<double> v) {
  residualize(basis, v);
  const double norm = std::sqrt(pls::dot(v.data(), v.data(), static_cast<int64_t>(v.size())));
  if (norm <= 0.0) return;
  for (double& x : v) x /= norm;
  basis.push_back(std::move(v));
}

// The components, score GLM and input-space coefficients of target j. The stabilising
// constants are taken in the unit ux of X and uy of y; the design's intercept column holds
// ux in place of 1 (the intercept is scaled back), so that its columns share one degree in
// X and the solves' rank tests compare like with like. X and y are neither centred nor
// scaled here: each step works on the columns as received, residualized against the ones
// and the scores, and deflated (a projection, which never enlarges a column). So a feature
// vanished against its own column's size (x_norms), a covariance d[c] against that size and
// y's, each met by the other residual, and a score t = E w against the sum of the column
// sizes weighted by |w|: each the rounding the quantity inherits from the columns it was
// formed from, so that one large column (a constant one, or one on a large offset) decides
// for itself alone.
qmx_status_t fit_target(Context& ctx, GlmFamily family, int32_t max_iter, double tol, const std::vector<double>& X,
                        numerics::DataUnit ux, const std::vector<double>& x_norms, const std::vector<double>& y,
                        uint64_t n, uint64_t p, uint64_t A, double& intercept, std::vector<double>& coef) {
  const numerics::DataUnit uy = numerics::data_unit(y.data(), n);
  const double y_size = numerics::norm_in_unit(y.data(), n);
  const double one = ux.value();
  // Poisson means are in y's units; binomial ones are probabilities, floored on their own.
  const double mean_floor = uy.of(1e-12);
  // The slope of a vanished residualized column falls back to d / ux^2.
  const double per_square_unit = numerics::DataUnit{-ux.exponent}.of(1.0, 2);
  std::vector<double> E = X;
  std::vector<std::vector<double>> W, P, T, basis;
  std::vector<double> w(p), d_all(p), f_norms(p), t(n), loading(p), column(n), D, beta, r;
  GlmScratch scratch;
  extend_basis(basis, std::vector<double>(n, 1.0));

  for (uint64_t k = 0; k < A; ++k) {
    // The sums that formed a residualized column, and 4 roundings per vector it was taken
    // off (the ones and the scores, by deflation and by the basis).
    const int64_t roundings = static_cast<int64_t>(n + p + 1 + 4 * (k + 1));
    double r_norm = 0.0;
    if (family == GlmFamily::Gaussian) {
      // Closed form: the slope of the residualized y on each residualized feature.
      r = y;
      residualize(basis, r);
      r_norm = std::sqrt(pls::dot(r.data(), r.data(), static_cast<int64_t>(n)));
    }
    for (uint64_t c = 0; c < p; ++c) {
      for (uint64_t i = 0; i < n; ++i) column[i] = E[i * p + c];
      residualize(basis, column);
      const double ss = pls::dot(column.data(), column.data(), static_cast<int64_t>(n));
      f_norms[c] = std::sqrt(ss);
      // A feature left within the rounding of its own values has nothing to fit.
      const bool present = f_norms[c] > rounding_level_capped(x_norms[c], roundings);
      if (family == GlmFamily::Gaussian) {
        const double d = pls::dot(column.data(), r.data(), static_cast<int64_t>(n));
        d_all[c] = d;
        w[c] = present ? d / ss : d * per_square_unit;
      } else if (!present) {
        w[c] = 0.0;
      } else {
        // One GLM per feature on [1, t_1 .. t_k, feature]; its last coefficient is the weight.
        const uint64_t m = k + 2;
        D.resize(n * m);
        for (uint64_t i = 0; i < n; ++i) {
          double* di = D.data() + i * m;
          di[0] = one;
          for (uint64_t a = 0; a < k; ++a) di[a + 1] = T[a][i];
          di[k + 1] = E[i * p + c];
        }
        w[c] = glm_fit(family, D, n, m, y.data(), max_iter, tol, mean_floor, beta, scratch) ? beta[k + 1] : 0.0;
      }
    }
    // The gaussian weights vanish with the covariances of the residualized y and features
    // (every one within the rounding of its own column), the others only when no feature
    // has a slope left.
    if (family == GlmFamily::Gaussian ? all_vanished(d_all, x_norms, f_norms, y_size, r_norm, roundings)
                                      : std::all_of(w.begin(), w.end(), [](double v) { return v == 0.0; })) {
      break;
    }
    const double w_norm = std::sqrt(pls::dot(w.data(), w.data(), static_cast<int64_t>(p)));
    for (double& x : w) x /= w_norm;
    pls::x_times(E.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), w.data(), t.data());
    const double tt = pls::dot(t.data(), t.data(), static_cast<int64_t>(n));
    // t = E w of a unit w: the columns' rounding, each weighted by its |w[c]|.
    double t_size = 0.0;
    for (uint64_t c = 0; c < p; ++c) t_size += x_norms[c] * std::fabs(w[c]);
    if (vanished_at_rounding(std::sqrt(tt), t_size, roundings)) break;
    pls::xt_times(E.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), t.data(), loading.data());
    for (double& x : loading) x /= tt;
    pls::deflate(E.data(), static_cast<int64_t>(n), static_cast<int64_t>(p), t.data(), loading.data());
    W.push_back(w);
    P.push_back(loading);
    T.push_back(t);
    extend_basis(basis, t);
  }

  // The GLM of y on the scores, mapped back through T = X W (P^T W)^-1.
  const uint64_t a = W.size(), m = a + 1;
  D.assign(n * m, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    D[i * m] = one;
    for (uint64_t c = 0; c < a; ++c) D[i * m + c + 1] = T[c][i];
  }
  if (!glm_fit(family, D, n, m, y.data(), max_iter, tol, mean_floor, beta, scratch)) {
    ctx.set_error("PLS-GLM score model is rank deficient");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  intercept = beta[0] * one;
  coef.assign(p, 0.0);
  if (a == 0) return QMX_STATUS_OK;
  if (!scores_to_inputs(W, P, p, std::vector<double>(beta.begin() + 1, beta.end()), coef)) {
    ctx.set_error("PLS-GLM loadings are singular");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_pls_glm(Context& ctx, int32_t n_components, GlmFamily family, int32_t max_iter, double tol,
                         const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, PlsGlmResult& out) {
  clear_glm(out);
  if (X.rows != Y.rows) {
    ctx.set_error("X and Y must have the same number of rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.rows < 2 || X.cols < 1 || Y.cols < 1 || n_components < 1 || max_iter < 1 || !(tol >= 0.0)) {
    ctx.set_error("PLS-GLM needs 2+ rows, n_components >= 1, max_iter >= 1 and tol >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (family != GlmFamily::Gaussian && family != GlmFamily::Poisson && family != GlmFamily::Binomial) {
    ctx.set_error("PLS-GLM family must be 0, 1 or 2");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> Xd, Yd;
  if (const qmx_status_t s = check_frame_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", Xd, NonFinite::kAllow); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_frame_view(ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, Y, "Y", Yd, NonFinite::kAllow); s != QMX_STATUS_OK) return s;
  const uint64_t n = static_cast<uint64_t>(X.rows), p = static_cast<uint64_t>(X.cols),
                 q = static_cast<uint64_t>(Y.cols);
  // Each column's norm, for the tests of what a feature keeps against its own column, and
  // the largest magnitude, for X's unit, on the pass that tests X for finite values.
  std::vector<double> x_norms;
  double x_largest = 0.0;
  if (!column_norms(Xd.data(), n, p, x_norms, &x_largest)) {
    ctx.set_error("X must be finite");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (const double y : Yd) {
    if (family == GlmFamily::Binomial && !(finite(y) && y >= 0.0 && y <= 1.0)) {
      ctx.set_error("binomial PLS-GLM needs Y in [0, 1]");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (family == GlmFamily::Poisson && !(finite(y) && y >= 0.0)) {
      ctx.set_error("Poisson PLS-GLM needs finite Y >= 0");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (!finite(y)) {
      ctx.set_error("Y must be finite");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }

  const uint64_t A = frame_component_cap(n_components, p, n);
  out.coefficients.assign(p * q, 0.0);
  out.intercept.assign(q, 0.0);
  std::vector<double> y(n), coef;
  const numerics::DataUnit ux = numerics::data_unit_of(x_largest);
  for (uint64_t j = 0; j < q; ++j) {
    for (uint64_t i = 0; i < n; ++i) y[i] = Yd[i * q + j];
    if (const qmx_status_t s =
            fit_target(ctx, family, max_iter, tol, Xd, ux, x_norms, y, n, p, A, out.intercept[j], coef);
        s != QMX_STATUS_OK) {
      return s;
    }
    for (uint64_t l = 0; l < p; ++l) out.coefficients[l * q + j] = coef[l];
  }
  if (!std::all_of(out.coefficients.begin(), out.coefficients.end(), finite) ||
      !std::all_of(out.intercept.begin(), out.intercept.end(), finite)) {
    clear_glm(out);
    ctx.set_error("PLS-GLM coefficients diverged");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  out.family = family;
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  out.n_components = static_cast<int32_t>(A);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

void predict_pls_glm(const PlsGlmResult& model, const qmx_matrix_view_t& X, std::vector<double>& out) {
  const int64_t rows = X.rows, p = model.n_features, q = model.n_targets;
  out.assign(static_cast<size_t>(rows * q), 0.0);
  if (rows == 0 || q == 0) return;
  const double* data = static_cast<const double*>(X.data);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < q; ++j) {
      double eta = model.intercept[j];
      for (int64_t k = 0; k < p; ++k) eta += data[i * X.row_stride + k * X.col_stride] * model.coefficients[k * q + j];
      double& y = out[static_cast<size_t>(i * q + j)];
      if (model.family == GlmFamily::Poisson) {
        y = std::exp(eta);
      } else if (model.family == GlmFamily::Binomial) {
        y = 1.0 / (1.0 + std::exp(-eta));
      } else {
        y = eta;
      }
    }
  }
}

}  // namespace qmx::core
