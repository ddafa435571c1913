// Baseline drift augmenters: an additive straight line centred on the middle column, an
// additive polynomial over the axis t in [-1, 1], and a multiplicative path-length factor
// per spectrum. Each state borrows the caller's generator; kernels work on contiguous
// row-major doubles (out may be X: every element is read before it is written).
#pragma once

#include <cstdint>

#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_linear_drift_state {
  qmx_rng_pcg64* rng;
  double offset_min;
  double offset_max;
  double slope_min;
  double slope_max;
};

struct qmx_aug_path_length_state {
  qmx_rng_pcg64* rng;
  double path_length_std;
  double min_path_length;
};

struct qmx_aug_poly_drift_state {
  qmx_rng_pcg64* rng;
  int32_t degree;
  double* coeff_min;  // degree + 1 bounds each, index k for t^k (owned)
  double* coeff_max;
};

// Store their values untested; null only when memory runs out (apply tests the linear ranges).
qmx_aug_linear_drift_state* qmx_aug_linear_drift_state_new(qmx_rng_pcg64* rng, double offset_min, double offset_max,
                                                           double slope_min, double slope_max) noexcept;
qmx_aug_path_length_state* qmx_aug_path_length_state_new(qmx_rng_pcg64* rng, double path_length_std,
                                                         double min_path_length) noexcept;
// Null for a negative degree or one above kMaxPerRow, a null array, some
// coeff_max[k] >= coeff_min[k] failing (NaN fails), or no memory; otherwise both arrays are
// copied.
qmx_aug_poly_drift_state* qmx_aug_poly_drift_state_new(qmx_rng_pcg64* rng, int32_t degree, const double* coeff_min,
                                                       const double* coeff_max) noexcept;
void qmx_aug_linear_drift_state_free(qmx_aug_linear_drift_state* state) noexcept;
void qmx_aug_path_length_state_free(qmx_aug_path_length_state* state) noexcept;
void qmx_aug_poly_drift_state_free(qmx_aug_poly_drift_state* state) noexcept;

// 2 a null state, generator, X or out; 1 a negative extent (linear drift also
// offset_min > offset_max or slope_min > slope_max); 0 without drawing for an empty matrix;
// 9 a failed scratch allocation, nothing written (linear drift has then drawn its offsets).
qmx_status_t qmx_aug_linear_drift_state_apply(const qmx_aug_linear_drift_state* state, const double* X, int64_t rows,
                                              int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_path_length_state_apply(const qmx_aug_path_length_state* state, const double* X, int64_t rows,
                                             int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_poly_drift_state_apply(const qmx_aug_poly_drift_state* state, const double* X, int64_t rows,
                                            int64_t cols, double* out) noexcept;
