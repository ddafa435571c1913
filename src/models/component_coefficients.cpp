// Per-component regression coefficients: for every k, B_k = W_k (P_k^T W_k)^-1 Q_k^T in
// data units, from the stored weights and loadings of one fit.
#include "models/component_coefficients.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/alloc.hpp"
#include "models/metrics.hpp"
#include "models/prefix_coefficients.hpp"

namespace qmx::core {

namespace {

// Gauss-Jordan inversion with partial pivoting of the k x k matrix `a` (overwritten) into
// `inv`. Unlike the fits' inversion there is no tolerance: only a pivot that is not above
// zero fails.
bool invert(double* a, double* inv, int64_t k) {
  std::fill(inv, inv + k * k, 0.0);
  for (int64_t i = 0; i < k; ++i) inv[i * k + i] = 1.0;
  for (int64_t t = 0; t < k; ++t) {
    int64_t pivot_row = t;
    double best = std::fabs(a[t * k + t]);
    for (int64_t r = t + 1; r < k; ++r) {
      const double mag = std::fabs(a[r * k + t]);
      if (mag > best) {
        best = mag;
        pivot_row = r;
      }
    }
    if (!(best > 0.0)) return false;
    if (pivot_row != t) {
      std::swap_ranges(a + pivot_row * k, a + pivot_row * k + k, a + t * k);
      std::swap_ranges(inv + pivot_row * k, inv + pivot_row * k + k, inv + t * k);
    }
    const double pivot = a[t * k + t];
    for (int64_t j = 0; j < k; ++j) {
      a[t * k + j] /= pivot;
      inv[t * k + j] /= pivot;
    }
    for (int64_t r = 0; r < k; ++r) {
      if (r == t) continue;
      const double f = a[r * k + t];
      if (f == 0.0) continue;
      for (int64_t j = 0; j < k; ++j) {
        a[r * k + j] -= f * a[t * k + j];
        inv[r * k + j] -= f * inv[t * k + j];
      }
    }
  }
  return true;
}

qmx_status_t compute(Context& ctx, const Model& model, std::vector<double>& out) {
  const int64_t p = model.n_features, q = model.n_targets, K = model.n_components;
  if (p <= 0 || q <= 0 || K <= 0) {
    ctx.set_error("fitted model dimensions are invalid for component coefficients");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const auto pK = static_cast<size_t>(p * K);
  if (model.x_weights.size() != pK || model.x_loadings.size() != pK ||
      model.y_loadings.size() != static_cast<size_t>(q * K) || model.x_scale.size() != static_cast<size_t>(p) ||
      model.y_scale.size() != static_cast<size_t>(q)) {
    ctx.set_error("fitted model arrays are inconsistent for component coefficients");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  int64_t pq = 0, total = 0;
  if (!checked_mul(p, q, &pq) || !checked_mul(pq, K, &total)) throw std::bad_alloc();
  const double* W = model.x_weights.data();
  const double* P = model.x_loadings.data();
  const double* Q = model.y_loadings.data();

  // P^T W once for all K columns: the top-left k x k block is exactly P_k^T W_k.
  std::vector<double> M(static_cast<size_t>(K * K));
  loading_weight_products(P, W, p, K, M.data());
  out.assign(static_cast<size_t>(total), 0.0);
  std::vector<double> A(static_cast<size_t>(K * K)), inv(static_cast<size_t>(K * K)), R(pK);
  for (int64_t k = 1; k <= K; ++k) {
    leading_block(M.data(), K, k, A.data());
    if (!invert(A.data(), inv.data(), k)) {
      out.clear();
      ctx.set_error("failed to invert P_k.T @ W_k while computing component coefficients");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    prefix_coefficients(W, Q, model.x_scale.data(), model.y_scale.data(), p, q, K, k, inv.data(), R.data(),
                        out.data() + (k - 1) * pq);
  }
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t compute_regression_coefficients_by_component(Context& ctx, const Model& model,
                                                          std::vector<double>& out) noexcept {
  out.clear();
  return guarded_operation(
      &ctx, "computing component coefficients", [&] { out.clear(); }, [&] { return compute(ctx, model, out); });
}

}  // namespace qmx::core
