// Sparse PLS regression behind one entry: the sparse PLS of Chun & Keles (a sparse
// direction of the residual cross-covariance per component count, SIMPLS refits on the
// columns selected so far), or the legacy form, SIMPLS with soft-thresholded weights.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/ordering.hpp"
#include "core/view.hpp"
#include "models/fits.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core {

namespace {

// Chun & Keles universal soft threshold, relative to the largest magnitude: entries at or
// below lambda * max|x| become 0, the others shrink towards 0 by that amount.
void chun_keles_ust(double* x, int64_t count, double lambda) {
  if (count == 0) return;
  double a = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    const double m = std::fabs(x[i]);
    if (m > a) a = m;  // NaN never raises the maximum
  }
  if (lambda >= 1.0 || a == 0.0) {
    std::fill(x, x + count, 0.0);
    return;
  }
  const double h = lambda * a;
  for (int64_t i = 0; i < count; ++i) {
    const double m = std::fabs(x[i]);
    x[i] = m > h ? std::copysign(m - h, x[i]) : 0.0;
  }
}

// The median of |S|: the middle value, or the mean of the two middle values. NaN sorts
// last so a damaged matrix cannot break the selection's ordering.
double median_abs(const std::vector<double>& S, std::vector<double>& scratch) {
  scratch.resize(S.size());
  for (size_t e = 0; e < S.size(); ++e) scratch[e] = std::fabs(S[e]);
  const auto less = qmx::core::less_nan_last;
  const size_t mid = scratch.size() / 2;
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid), scratch.end(), less);
  const double upper = scratch[mid];
  if (scratch.size() % 2 == 1) return upper;
  const double lower = *std::max_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid), less);
  return (lower + upper) / 2.0;
}

// The sparse direction of M (p x q, S scaled by its median): the thresholded column for
// one target, else a power iteration on M M^T whose iterate is thresholded every step. G w
// has vanished at or below `g_level` times |w|, the rounding level of G's size.
void sparse_direction(const std::vector<double>& M, int64_t p, int64_t q, double lambda, double tol, int32_t limit,
                      double g_level, std::vector<double>& G, std::vector<double>& w, std::vector<double>& prev,
                      std::vector<double>& z) {
  if (q == 1) {
    w.assign(M.begin(), M.end());
    chun_keles_ust(w.data(), p, lambda);
    return;
  }
  G.resize(static_cast<size_t>(p * p));
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t l = j; l < p; ++l) {
      const double g = pls::dot(M.data() + j * q, M.data() + l * q, q);
      G[j * p + l] = g;
      G[l * p + j] = g;
    }
  }
  w.assign(static_cast<size_t>(p), 10.0);
  prev = w;
  z.resize(static_cast<size_t>(p));
  for (int32_t it = 0; it < limit; ++it) {
    for (int64_t j = 0; j < p; ++j) z[j] = pls::dot(G.data() + j * p, w.data(), p);
    const double z_norm = std::sqrt(pls::dot(z.data(), z.data(), p));
    if (z_norm <= g_level * std::sqrt(pls::dot(w.data(), w.data(), p))) {
      std::fill(w.begin(), w.end(), 0.0);
      return;
    }
    for (double& e : z) e /= z_norm;
    // c = G y, thresholded, becomes the next iterate (not normalised).
    for (int64_t j = 0; j < p; ++j) w[j] = pls::dot(G.data() + j * p, z.data(), p);
    chun_keles_ust(w.data(), p, lambda);
    double change = 0.0;
    for (int64_t j = 0; j < p; ++j) change = std::max(change, std::fabs(w[j] - prev[j]));
    prev = w;
    if (tol > change) return;
  }
}

qmx_status_t fit_chun_keles(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv,
                            const qmx_matrix_view_t& Yv, ModelHolder& out) {
  FitWork work;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, work); s != QMX_STATUS_OK) return s;
  const double lambda = config.sparsity_lambda;
  if (lambda >= 1.0) {
    set_errorf(ctx,
               "sparse PLS (Chun & Keles): sparsity_lambda must be in [0, 1) (got %g). For the per-component "
               "absolute-threshold variant set cfg.sparse_simpls_legacy = 1.",
               lambda);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t n = work.n, p = work.p, q = work.q, K = work.K;
  const double* Xc = work.X.data();
  const double* Yc = work.Y.data();
  Model& model = *work.model;
  // This fit keeps only the linear part: no component vectors, no scores.
  model.x_weights = {};
  model.x_loadings = {};
  model.y_loadings = {};

  const double tol = config.tol > 0.0 ? config.tol : 1e-4;
  const int32_t limit = config.max_iter >= 1 ? config.max_iter : 100;

  Config refit_config = config;
  refit_config.algorithm = QMX_ALGO_PLS_REGRESSION;
  refit_config.solver = QMX_SOLVER_SIMPLS;
  refit_config.deflation = QMX_DEFLATION_REGRESSION;
  refit_config.center_x = 1;
  refit_config.scale_x = 0;
  refit_config.center_y = 1;
  refit_config.scale_y = 0;
  refit_config.store_scores = 0;
  refit_config.store_diagnostics = 0;
  refit_config.sparsity_lambda = 0.0;
  refit_config.sparse_simpls_legacy = 0;
  // The refits read the prepared Y afresh every time, never the residual.
  const qmx_matrix_view_t y_view = rowmajor_f64_view(work.Y.data(), n, q);

  const double s_unit = work.x_unit.times(work.y_unit).value();
  // S = X^T Yres is of size |X| |Y|.
  const double s_source = work.x_norm * work.y_norm;
  std::vector<double> Yres(work.Y);
  std::vector<double> beta(static_cast<size_t>(p * q), 0.0);
  std::vector<double> S(static_cast<size_t>(p * q)), abs_scratch, G, w, prev, z;
  std::vector<char> active(static_cast<size_t>(p), 0);
  std::vector<int64_t> A;
  std::vector<double> XA;
  A.reserve(static_cast<size_t>(p));

  for (int64_t k = 1; k <= K; ++k) {
    simpls_cross_covariance(Xc, n, p, Yres.data(), q, S.data());
    const double median = median_abs(S, abs_scratch);
    // Without a usable median S is taken in the unit of X^T Y, so the direction is the
    // same in any units.
    const double scale = (median != 0.0 && std::isfinite(median)) ? median : s_unit;
    for (double& e : S) e /= scale;
    // G = M M^T rounds against |M| (|M| plus the size of M's own rounding, |S| / scale).
    const double m_norm = std::sqrt(pls::dot(S.data(), S.data(), p * q));
    const double g_level = work.level(m_norm * (m_norm + s_source / scale), 0);
    sparse_direction(S, p, q, lambda, tol, limit, g_level, G, w, prev, z);
    for (int64_t j = 0; j < p; ++j) {
      if (w[j] != 0.0) active[j] = 1;  // NaN counts as selected
    }
    A.clear();
    for (int64_t j = 0; j < p; ++j) {
      if (active[j] != 0) A.push_back(j);
    }
    if (A.empty()) continue;

    const int64_t a_count = static_cast<int64_t>(A.size());
    XA.resize(static_cast<size_t>(n * a_count));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t l = 0; l < a_count; ++l) XA[i * a_count + l] = Xc[i * p + A[l]];
    }
    refit_config.n_components = static_cast<int32_t>(std::min<int64_t>(k, a_count));
    ModelHolder refit;
    if (const qmx_status_t s = fit_pls_regression_simpls(ctx, refit_config, rowmajor_f64_view(XA.data(), n, a_count),
                                                         y_view, refit);
        s != QMX_STATUS_OK) {
      return s;
    }
    // The refit's coefficients scattered to the selected rows; its intercepts are not used.
    std::fill(beta.begin(), beta.end(), 0.0);
    for (int64_t l = 0; l < a_count; ++l) {
      for (int64_t m = 0; m < q; ++m) beta[A[l] * q + m] = refit->coefficients[l * q + m];
    }
    refit.reset();
    // Yres = Yc - Xc beta; the unselected rows of beta are zero and add nothing.
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) {
        double s = 0.0;
        for (int64_t l = 0; l < a_count; ++l) s += XA[i * a_count + l] * beta[A[l] * q + m];
        Yres[i * q + m] = Yc[i * q + m] - s;
      }
    }
  }

  // The last refit holds min(K, |A|) components: fewer than K where the threshold selected
  // fewer columns than the data hold components, which the fit serves. Where the data
  // themselves hold fewer (columns constant, repeated or dependent), the count is refused as
  // SIMPLS on every column refuses it, naming the component where they ran out. Where nothing
  // was selected at all (S exactly zero), so is an X of zeros beside a Y that holds
  // something: every row alike holds no component.
  const bool x_holds_nothing = A.empty() && pls::x_holds_nothing_for(Xc, n * p, Yc, n * q);
  if ((!A.empty() || x_holds_nothing) && static_cast<int64_t>(A.size()) < K) {
    refit_config.n_components = static_cast<int32_t>(K);
    ModelHolder whole;
    if (const qmx_status_t s =
            fit_pls_regression_simpls(ctx, refit_config, rowmajor_f64_view(work.X.data(), n, p), y_view, whole);
        s == QMX_STATUS_NUMERICAL_FAILURE) {
      return s;
    }
  }

  // Fold the scales back in so the coefficients act on raw data.
  model.coefficients.assign(static_cast<size_t>(p * q), 0.0);
  for (int64_t j = 0; j < p; ++j) {
    const double f = (config.scale_x != 0 && model.x_scale[j] != 0.0) ? 1.0 / model.x_scale[j] : 1.0;
    for (int64_t m = 0; m < q; ++m) {
      const double g = config.scale_y != 0 ? model.y_scale[m] : 1.0;
      model.coefficients[j * q + m] = beta[j * q + m] * f * g;
    }
  }
  out = std::move(work.model);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

// SIMPLS whose every direction is soft-thresholded by the absolute lambda (in the units of
// the direction: those of X^T Y for one target, none for several) and renormalised, with
// one Gram-Schmidt pass over the loading basis.
qmx_status_t fit_pls_sparse_simpls_legacy(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                          const qmx_matrix_view_t& Y, ModelHolder& out) {
  const double lambda = config.sparsity_lambda;
  const auto threshold = [lambda](Context* c, std::vector<double>& r, int64_t component, double& r_level,
                                  double unit_level) {
    for (double& e : r) {
      const double m = std::fabs(e);
      e = m > lambda ? std::copysign(m - lambda, e) : 0.0;
    }
    const double norm = std::sqrt(pls::dot(r.data(), r.data(), static_cast<int64_t>(r.size())));
    if (norm <= r_level) {
      set_errorf(c, "sparse SIMPLS direction collapsed to zero at component %llu (lambda %.3e too large for this dataset)",
                 static_cast<unsigned long long>(component), lambda);
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    for (double& e : r) e /= norm;
    r_level = unit_level;
    return QMX_STATUS_OK;
  };
  const SimplsVariant legacy{1, "sparse SIMPLS X score vanished at component %llu",
                             "sparse SIMPLS deflation basis vanished at component %llu", threshold};
  FitWork work;
  if (const qmx_status_t s = begin_fit(ctx, config, X, Y, out, work); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = run_simpls_components(ctx, config, work, legacy); s != QMX_STATUS_OK) return s;
  return finish_fit(ctx, config, work, out);
}

}  // namespace

qmx_status_t fit_pls_sparse_simpls(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                   const qmx_matrix_view_t& Y, ModelHolder& out) {
  out.reset();
  if (config.solver != QMX_SOLVER_SIMPLS) {
    set_error(ctx, "sparse PLS currently requires the SIMPLS solver");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (config.deflation != QMX_DEFLATION_REGRESSION) {
    set_error(ctx, "sparse PLS requires regression deflation");
    return QMX_STATUS_UNSUPPORTED;
  }
  const double lambda = config.sparsity_lambda;
  if (!(lambda >= 0.0) || !std::isfinite(lambda)) {
    set_error(ctx, "sparsity_lambda must be >= 0 and finite");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (lambda == 0.0) {
    // No sparsity: plain SIMPLS, and the model says so.
    Config plain = config;
    plain.algorithm = QMX_ALGO_PLS_REGRESSION;
    return fit_pls_regression_simpls(ctx, plain, X, Y, out);
  }
  if (config.sparse_simpls_legacy != 0) return fit_pls_sparse_simpls_legacy(ctx, config, X, Y, out);
  return fit_chun_keles(ctx, config, X, Y, out);
}

}  // namespace qmx::core
