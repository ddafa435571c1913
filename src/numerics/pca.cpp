/*
 * Fits a PCA by centring a working copy of the data, decomposing it with an SVD chosen by shape,
 * and turning the triplets into variances, scores and sign-fixed axes. The record receives its
 * arrays only after the last step that can fail. The transforms then read only the record's mean
 * and axes, which must therefore come from a completed fit and stay alive until the record is
 * freed.
 */
#include "numerics/pca.hpp"

#include <algorithm>
#include <cstring>

#include "core/c_scratch.hpp"
#include "numerics/svd.hpp"
#include "numerics/truncated_svd.hpp"

using qmx::core::Scratch;

namespace qmx::numerics {

// Needs p >= 1, because it divides by p; the division also avoids overflow in n * p. Examples:
// 1000 x 20 with k = 5 takes the tall Gram route, and 20 x 10 with k = 5 the compact one for want
// of rows. For p = 1000 the threshold is 32768 / 1000 = 32 rows, so with k = 10, 100 rows go to
// the dual route and 500 rows, above 256, to the randomized one.
PcaRoute pca_route(int64_t n, int64_t p, int64_t k) noexcept {
  const int64_t k_max = std::min(n, p);
  // Few, short columns: the p x p Gram matrix is tiny, unless there are too few rows to
  // make it worth forming.
  if (k < p && p <= std::min<int64_t>(n, 64)) return n >= 32 ? PcaRoute::kTallGram : PcaRoute::kCompact;
  // Truncation pays off once the matrix holds about 32768 entries or more.
  if (k < k_max && n >= 32768 / p) return n > std::min<int64_t>(p, 256) ? PcaRoute::kRandomized : PcaRoute::kDualWide;
  return PcaRoute::kCompact;
}

}  // namespace qmx::numerics

qmx_status_t qmx_pca_fit(const double* X, int64_t n, int64_t p, int64_t k_requested, int center,
                         qmx_pca_fit_t* fit) noexcept {
  using namespace qmx::numerics;
  // The record is zeroed without freeing what it held, so a record that was fitted before must go
  // through qmx_pca_fit_free first.
  if (fit == nullptr) return QMX_STATUS_NULL_POINTER;
  *fit = qmx_pca_fit_t{};
  // Two rows are the minimum because the variances divide by n - 1.
  if (n < 2 || p < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;

  const int64_t k_max = std::min(n, p);
  const int64_t k = (k_requested > 0 && k_requested < k_max) ? k_requested : k_max;
  const PcaRoute route = pca_route(n, p, k);
  // The compact SVD always yields k_max triplets; the truncated routes yield exactly k.
  const int64_t k_route = route == PcaRoute::kCompact ? k_max : k;

  // Starts at zero because the column sums are accumulated in it; without centring it stays zero,
  // so the transforms can subtract it unconditionally.
  Scratch mean(p, true);
  Scratch work(n, p, false);
  Scratch components(k, p, false);
  Scratch scores(n, k, false);
  Scratch variance(k, false);
  Scratch sigma(k_route, false);
  if (!mean || !work || !components || !scores || !variance || !sigma) return QMX_STATUS_OUT_OF_MEMORY;
  // When the route yields exactly k triplets, U and Vt go straight into the record arrays.
  Scratch u_full;
  Scratch vt_full;
  double* U = scores.get();
  double* Vt = components.get();
  // For 20 x 10 with k = 3 the compact route writes 10 triplets, too many for the record's arrays,
  // so U and Vt get their own buffers and the leading 3 are copied out below.
  if (k_route != k) {
    u_full = Scratch(n, k_route, false);
    vt_full = Scratch(k_route, p, false);
    if (!u_full || !vt_full) return QMX_STATUS_OUT_OF_MEMORY;
    U = u_full.get();
    Vt = vt_full.get();
  }

  double* mu = mean.get();
  double* W = work.get();
  if (center != 0) {
    for (int64_t i = 0; i < n; ++i) {
      const double* x = X + i * p;
      for (int64_t j = 0; j < p; ++j) mu[j] += x[j];
    }
    for (int64_t j = 0; j < p; ++j) mu[j] /= static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
      const double* x = X + i * p;
      double* w = W + i * p;
      for (int64_t j = 0; j < p; ++j) w[j] = x[j] - mu[j];
    }
  } else {
    std::memcpy(W, X, static_cast<size_t>(n) * static_cast<size_t>(p) * sizeof(double));
  }

  double* S = sigma.get();
  qmx_status_t status = QMX_STATUS_OK;
  switch (route) {
    case PcaRoute::kCompact:
      status = qmx_svd_compact(W, n, p, U, S, Vt);
      break;
    case PcaRoute::kTallGram:
      status = qmx_svd_truncated_tall_gram(W, n, p, k, U, S, Vt);
      break;
    case PcaRoute::kDualWide:
      status = qmx_svd_truncated_dual_wide(W, n, p, k, U, S, Vt);
      break;
    case PcaRoute::kRandomized:
      status = qmx_svd_truncated_randomized(W, n, p, k, U, S, Vt);
      break;
  }
  if (status != QMX_STATUS_OK) return status;

  double* T = scores.get();
  double* P = components.get();
  double* ev = variance.get();
  const double dof = static_cast<double>(n - 1);
  for (int64_t c = 0; c < k; ++c) ev[c] = S[c] * S[c] / dof;
  // U and T may be the same buffer. That happens only when k_route equals k, so each entry is read
  // and overwritten at the same index and the scaling works in place.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < k; ++c) T[i * k + c] = U[i * k_route + c] * S[c];
  if (Vt != P) std::memcpy(P, Vt, static_cast<size_t>(k) * static_cast<size_t>(p) * sizeof(double));

  // Signs are fixed on the components (not on U): the first largest-magnitude entry of
  // each axis is made non-negative, whichever route ran, and the score column follows.
  for (int64_t c = 0; c < k; ++c) {
    double* axis = P + c * p;
    // The negated test also leaves an axis alone when the chosen entry is NaN. Flipping an axis
    // together with its score column leaves their product, and so the reconstruction, unchanged.
    if (!(axis[first_abs_max_index(axis, p, 1)] < 0.0)) continue;
    for (int64_t j = 0; j < p; ++j) axis[j] = -axis[j];
    for (int64_t i = 0; i < n; ++i) T[i * k + c] = -T[i * k + c];
  }

  fit->n_samples = n;
  fit->n_features = p;
  fit->n_components = k;
  fit->mean = mean.release();
  fit->components = components.release();
  fit->scores = scores.release();
  fit->explained_variance = variance.release();
  return QMX_STATUS_OK;
}

// Projects each row on its own, without the training scores. Since out is written while the row is
// still being read for later components, X and out must not overlap.
qmx_status_t qmx_pca_transform(const qmx_pca_fit_t* fit, const double* X, int64_t rows, double* out) noexcept {
  if (fit == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0) return QMX_STATUS_OK;
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  const int64_t p = fit->n_features;
  const int64_t k = fit->n_components;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * p;
    for (int64_t c = 0; c < k; ++c) {
      const double* axis = fit->components + c * p;
      double sum = 0.0;
      for (int64_t j = 0; j < p; ++j) sum += (x[j] - fit->mean[j]) * axis[j];
      out[r * k + c] = sum;
    }
  }
  return QMX_STATUS_OK;
}

// Rebuilds each row by starting from the mean and adding every axis times its score. Variation
// along dropped components is not restored.
qmx_status_t qmx_pca_inverse_transform(const qmx_pca_fit_t* fit, const double* scores, int64_t rows,
                                       double* out) noexcept {
  if (fit == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0) return QMX_STATUS_OK;
  if (scores == nullptr) return QMX_STATUS_NULL_POINTER;
  const int64_t p = fit->n_features;
  const int64_t k = fit->n_components;
  // A zeroed record has no features and a null mean, so it returns before the copy.
  if (p <= 0) return QMX_STATUS_OK;
  for (int64_t r = 0; r < rows; ++r) {
    double* o = out + r * p;
    std::memcpy(o, fit->mean, static_cast<size_t>(p) * sizeof(double));
    for (int64_t c = 0; c < k; ++c) {
      const double t = scores[r * k + c];
      const double* axis = fit->components + c * p;
      for (int64_t j = 0; j < p; ++j) o[j] += axis[j] * t;
    }
  }
  return QMX_STATUS_OK;
}

// Zeroing the record at the end makes a repeated call harmless, since it then frees only null
// pointers.
void qmx_pca_fit_free(qmx_pca_fit_t* fit) noexcept {
  if (fit == nullptr) return;
  std::free(fit->mean);
  std::free(fit->components);
  std::free(fit->scores);
  std::free(fit->explained_variance);
  *fit = qmx_pca_fit_t{};
}
