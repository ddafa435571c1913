// Minimum covariance determinant: the covariance of h rows with a small determinant, found
// by concentration steps from one random subset (PCG64), rescaled for consistency under
// normality. Plain kernel: row-major doubles, status codes only.
#pragma once

#include <cstdint>

#include "virazo/common.h"

struct qmx_mcd_t {
  int64_t n_features;
  int32_t fitted;
  double* location;    // robust mean, p
  double* covariance;  // robust covariance after the consistency rescaling, p x p, no ridge
  double* factor;      // Householder QR of covariance + ridge
  double* tau;         // its Householder scalars
  double log_det;      // sum of log(|R_ii| + 1e-300 x the data's unit^2) of the last factorisation
};

// A zeroed model, or null when out of memory.
qmx_mcd_t* qmx_mcd_new() noexcept;
void qmx_mcd_free(qmx_mcd_t* model) noexcept;

// h = (n + p + 1) / 2 rows. 2 null model or X, 1 n <= 1, p <= 0, p > n or h beyond the
// 32-bit range, 7 singular covariance, 9 out of memory. A failed fit leaves it unfitted.
qmx_status_t qmx_mcd_fit(qmx_mcd_t* model, const double* X, int64_t n, int64_t p, uint64_t seed) noexcept;

// out[i] = squared robust Mahalanobis distance of row i. 2, 1, 6, 3, 7, 9.
qmx_status_t qmx_mcd_mahalanobis_sq(const qmx_mcd_t* model, const double* X, int64_t m, int64_t p,
                                   double* out) noexcept;

// The robust mean when fitted, else null.
const double* qmx_mcd_location(const qmx_mcd_t* model) noexcept;
