// Per-component regression coefficients: for every k, B_k = W_k (P_k^T W_k)^-1 Q_k^T in
// data units, from the stored weights and loadings of one fit.
#include "models/component_coefficients.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/alloc.hpp"
#include "models/metrics.hpp"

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

  // M = P^T W once for all K columns, summed over features in order: the top-left k x k
  // block is exactly P_k^T W_k.
  std::vector<double> M(static_cast<size_t>(K * K), 0.0);
  for (int64_t r = 0; r < p; ++r) {
    for (int64_t a = 0; a < K; ++a) {
      for (int64_t b = 0; b < K; ++b) M[a * K + b] += P[r * K + a] * W[r * K + b];
    }
  }
  out.assign(static_cast<size_t>(total), 0.0);
  std::vector<double> A(static_cast<size_t>(K * K)), inv(static_cast<size_t>(K * K)), R(pK);
  for (int64_t k = 1; k <= K; ++k) {
    for (int64_t a = 0; a < k; ++a) std::copy_n(M.data() + a * K, k, A.data() + a * k);
    if (!invert(A.data(), inv.data(), k)) {
      out.clear();
      ctx.set_error("failed to invert P_k.T @ W_k while computing component coefficients");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    // R = W_k M^-1 (p x k).
    for (int64_t j = 0; j < p; ++j) {
      for (int64_t c = 0; c < k; ++c) {
        double s = 0.0;
        for (int64_t b = 0; b < k; ++b) s += W[j * K + b] * inv[b * k + c];
        R[j * k + c] = s;
      }
    }
    double* B = out.data() + (k - 1) * pq;
    for (int64_t j = 0; j < p; ++j) {
      for (int64_t m = 0; m < q; ++m) {
        double s = 0.0;
        for (int64_t c = 0; c < k; ++c) s += R[j * k + c] * Q[m * K + c];
        B[j * q + m] = s * model.y_scale[m] / model.x_scale[j];
      }
    }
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
