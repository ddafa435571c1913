// A small principal component analysis for the sample filters: centre, pick an SVD route
// by shape and component count, and keep means, components, training scores and
// explained variances. Plain kernels: row-major doubles, status codes, no messages.
#pragma once

#include <cstdint>

#include "virazo/common.h"

// A fitted PCA. Owned by the caller; the four arrays are C-allocated, owned by the record
// and released by qmx_pca_fit_free. All zero after a failed fit or a free.
typedef struct qmx_pca_fit_t {
  int64_t n_samples;
  int64_t n_features;
  int64_t n_components;
  double* mean;                // n_features; zero when the fit did not centre
  double* components;          // n_components x n_features, row c = c-th principal axis
  double* scores;              // n_samples x n_components, U * diag(S)
  double* explained_variance;  // n_components, S_c^2 / (n_samples - 1)
} qmx_pca_fit_t;

namespace qmx::numerics {

// Which decomposition a fit of an n x p matrix keeping k of k_max = min(n, p) components uses.
enum class PcaRoute { kCompact, kTallGram, kDualWide, kRandomized };
PcaRoute pca_route(int64_t n, int64_t p, int64_t k) noexcept;

}  // namespace qmx::numerics

// Fits X (n x p, read only). k_requested outside (0, min(n, p)) keeps min(n, p) components.
// 2 null fit (record untouched) or null X, 1 n < 2 or p < 1, 8/9 from the decomposition,
// 9 out of memory; the record is zeroed first and stays zero on failure.
qmx_status_t qmx_pca_fit(const double* X, int64_t n, int64_t p, int64_t k_requested, int center,
                         qmx_pca_fit_t* fit) noexcept;

// out (rows x n_components) = (X - mean) * components^T; X has n_features columns.
qmx_status_t qmx_pca_transform(const qmx_pca_fit_t* fit, const double* X, int64_t rows, double* out) noexcept;

// out (rows x n_features) = mean + scores * components; scores has n_components columns.
qmx_status_t qmx_pca_inverse_transform(const qmx_pca_fit_t* fit, const double* scores, int64_t rows,
                                       double* out) noexcept;

// Frees the record's arrays and zeroes it; null is ignored.
void qmx_pca_fit_free(qmx_pca_fit_t* fit) noexcept;
