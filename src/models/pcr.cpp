#include "models/pcr.hpp"

#include <algorithm>
#include <vector>

#include "models/pls_kernels.hpp"
#include "numerics/svd.hpp"

namespace qmx::core {

qmx_status_t fit_pcr_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                         ModelHolder& out) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  const double* X = f.X.data();
  const double* Y = f.Y.data();
  Model& model = *f.model;

  // Direct callers are not bounded by the request check's component limit.
  if (p == 0 || K <= 0) {
    set_error(ctx, "PCR requires positive feature and component counts");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (p < K) {
    set_errorf(ctx, "PCR n_components (%llu) exceeds feature count (%llu)", static_cast<unsigned long long>(K),
               static_cast<unsigned long long>(p));
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t r = std::min(n, p);
  if (r < K) {
    set_errorf(ctx, "PCR n_components (%llu) exceeds rank bound min(n,p)=%llu", static_cast<unsigned long long>(K),
               static_cast<unsigned long long>(r));
    return QMX_STATUS_INVALID_ARGUMENT;
  }

  // One thin SVD of the working X; the decomposition overwrites its input, and the
  // working X is still needed for the scores.
  std::vector<double> A(f.X);
  std::vector<double> Us(static_cast<size_t>(n * r), 0.0), S(static_cast<size_t>(r), 0.0),
      Vt(static_cast<size_t>(r * p), 0.0);
  if (const qmx_status_t s = qmx_svd_compact(A.data(), n, p, Us.data(), S.data(), Vt.data()); s != QMX_STATUS_OK) {
    set_error(ctx, s == QMX_STATUS_CONVERGENCE_FAILED ? "PCR X SVD (one-sided Jacobi) failed to converge"
                                                      : "PCR X SVD failed");
    return s;
  }
  A = std::vector<double>();
  Us = std::vector<double>();

  // Weights = loadings = the leading right singular vectors, each with its own sign rule
  // (the decomposition's rule is on U, which is not used).
  std::vector<double> V(static_cast<size_t>(K * p));  // K x p: row j is v_j
  std::vector<double> lambda(static_cast<size_t>(K));
  for (int64_t j = 0; j < K; ++j) {
    // A singular value of X against |X|.
    const double s2 = S[j] * S[j];
    if (f.vanished(S[j], f.x_norm, 0)) {
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "PCR X covariance vanished at component %llu", j);
    }
    const double* vt = Vt.data() + j * p;
    double* v = V.data() + j * p;
    const bool flip = vt[pls::argmax_abs(vt, p)] < 0.0;
    for (int64_t l = 0; l < p; ++l) v[l] = flip ? -vt[l] : vt[l];
    lambda[j] = s2;
    for (int64_t l = 0; l < p; ++l) {
      model.x_weights[l * K + j] = v[l];
      model.x_loadings[l * K + j] = v[l];
    }
  }

  // T = X V, then the Y loadings Y^T T scaled by 1 / s_j^2 column by column.
  double* T = f.T.data();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < K; ++j) T[i * K + j] = pls::dot(X + i * p, V.data() + j * p, p);
  }
  std::vector<double>& Q = model.y_loadings;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t m = 0; m < q; ++m) {
      const double y = Y[i * q + m];
      for (int64_t j = 0; j < K; ++j) Q[m * K + j] += y * T[i * K + j];
    }
  }
  for (int64_t j = 0; j < K; ++j) {
    const double inv = 1.0 / lambda[j];
    for (int64_t m = 0; m < q; ++m) Q[m * K + j] *= inv;
  }

  if (config.store_scores != 0) {
    // U = Y C, c_j the Y loading column over its squared norm (zero when that vanishes;
    // a Y loading Y^T t / s^2 is Y over X).
    std::vector<double> C(static_cast<size_t>(q * K), 0.0);
    for (int64_t j = 0; j < K; ++j) {
      double ss = 0.0;
      for (int64_t m = 0; m < q; ++m) ss += Q[m * K + j] * Q[m * K + j];
      if (ss > f.eps(-2, 2)) {
        const double inv = 1.0 / ss;
        for (int64_t m = 0; m < q; ++m) C[m * K + j] = Q[m * K + j] * inv;
      }
    }
    double* U = f.U.data();
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < K; ++j) {
        double s = 0.0;
        for (int64_t m = 0; m < q; ++m) s += Y[i * q + m] * C[m * K + j];
        U[i * K + j] = s;
      }
    }
  }
  return finish_fit(ctx, config, f, out);
}

}  // namespace qmx::core
