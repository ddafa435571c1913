// PLS-SVD: the K leading singular pairs of X^T Y. X and Y are never deflated; only the
// cross-product loses each pair's rank-one part before the next pair is sought.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "models/fits.hpp"
#include "models/pls_kernels.hpp"
#include "models/singular_pairs.hpp"
#include "numerics/singular_value_floors.hpp"

namespace qmx::core {

qmx_status_t fit_pls_svd(Context* ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                         ModelHolder& out) {
  FitWork f;
  if (const qmx_status_t s = begin_fit(ctx, config, Xv, Yv, out, f); s != QMX_STATUS_OK) return s;
  const int64_t n = f.n, p = f.p, q = f.q, K = f.K;
  const double* X = f.X.data();
  const double* Y = f.Y.data();
  Model& model = *f.model;
  resize_fill(model.coefficients, static_cast<size_t>(p * q));
  resize_fill(model.x_rotations, static_cast<size_t>(p * K));

  // C = X^T Y over the centred and scaled data, each entry summed over the rows in order.
  std::vector<double> C(static_cast<size_t>(p * q));
  {
    std::vector<double> Yt(static_cast<size_t>(q * n)), Ct(static_cast<size_t>(q * p));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < q; ++m) Yt[m * n + i] = Y[i * q + m];
    }
    pls::deflate_then_xt_matrix(f.X.data(), n, p, nullptr, nullptr, Yt.data(), q, Ct.data());
    for (int64_t m = 0; m < q; ++m) {
      for (int64_t j = 0; j < p; ++j) C[j * q + m] = Ct[m * p + j];
    }
  }

  // Past the rank of X^T Y (one-hot targets of K classes centre to rank K - 1) the deflated C
  // holds what the earlier pairs, taken from Gram matrices, missed rather than rounding, and a
  // component drawn from it repeated an earlier one: a component is refused unless the
  // singular value of C it stands for is proven above C's rounding (that of the last one).
  const int64_t carried = numerics::singular_values_above(C.data(), p, q, K, f.level(f.x_norm * f.y_norm, K - 1));

  std::vector<double> u(static_cast<size_t>(p)), v(static_cast<size_t>(q)), t(static_cast<size_t>(n)),
      a(static_cast<size_t>(p));
  for (int64_t k = 0; k < K; ++k) {
    // C is of size |X| |Y|, and keeps it through its deflations.
    const double c_level = f.level(f.x_norm * f.y_norm, k);
    if (const qmx_status_t s = dominant_svd_pair(ctx, C, static_cast<uint64_t>(p), static_cast<uint64_t>(q),
                                                 config.max_iter, config.tol, static_cast<uint64_t>(k), u, v,
                                                 Vanishing::at_level(c_level),
                                                 numerics::rounding_level(f.x_norm * f.y_norm, 1));
        s != QMX_STATUS_OK) {
      // Past the pairs C held, what is left of it is rounding, whose values may look tied: the
      // component is a vanished value, not a tie.
      if (k > 0 && k >= carried)
        return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE,
                                 "PLSSVD singular value vanished at component %llu", k);
      return s;
    }
    // s = u^T C v over every entry of C.
    double s = 0.0;
    for (int64_t j = 0; j < p; ++j) s += u[j] * pls::dot(C.data() + j * q, v.data(), q);
    if (s <= c_level || k >= carried)
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "PLSSVD singular value vanished at component %llu",
                               k);

    pls::x_times_then_xt(X, n, p, u.data(), t.data(), a.data());
    for (int64_t i = 0; i < n; ++i) f.U[i * K + k] = pls::dot(Y + i * q, v.data(), q);
    // t = X u of a unit u against |X|; X is never deflated.
    const double tt = pls::dot(t.data(), t.data(), n);
    if (f.vanished(std::sqrt(tt), f.x_norm, 0))
      return component_failure(ctx, QMX_STATUS_NUMERICAL_FAILURE, "PLSSVD X score vanished at component %llu", k);
    for (double& x : a) x /= tt;

    for (int64_t j = 0; j < p; ++j) {
      model.x_weights[j * K + k] = u[j];
      model.x_loadings[j * K + k] = a[j];
      model.x_rotations[j * K + k] = u[j];
    }
    for (int64_t m = 0; m < q; ++m) model.y_loadings[m * K + k] = v[m];
    for (int64_t i = 0; i < n; ++i) f.T[i * K + k] = t[i];

    // Only the cross-product is deflated.
    for (int64_t j = 0; j < p; ++j) {
      const double su = s * u[j];
      for (int64_t m = 0; m < q; ++m) C[j * q + m] -= su * v[m];
    }
  }

  // The rotations are the weights themselves, so B = W Q^T in data units.
  for (int64_t j = 0; j < p; ++j) {
    for (int64_t m = 0; m < q; ++m) {
      double b = 0.0;
      for (int64_t k = 0; k < K; ++k) b += model.x_weights[j * K + k] * model.y_loadings[m * K + k];
      model.coefficients[j * q + m] = b * model.y_scale[m] / model.x_scale[j];
    }
  }
  return hand_over_fit(ctx, config, f, out);
}

}  // namespace qmx::core
