// OSC's products over its standardised rows, and its components from the Lanczos
// recurrence for the counts where the loop's own step cannot form its directions.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::pp::osc {

// g = M^T h for an n x p row-major M: g_j = sum_r M[r][j] h_r, r ascending.
inline void transpose_times(const double* M, int64_t n, int64_t p, const double* h, double* g) noexcept {
  for (int64_t j = 0; j < p; ++j) g[j] = 0.0;
  for (int64_t r = 0; r < n; ++r) {
    const double* m = M + r * p;
    const double hr = h[r];
    for (int64_t j = 0; j < p; ++j) g[j] += m[j] * hr;
  }
}

// t = M w: t_r = sum_j M[r][j] w_j, j ascending.
inline void times(const double* M, int64_t n, int64_t p, const double* w, double* t) noexcept {
  for (int64_t r = 0; r < n; ++r) {
    const double* m = M + r * p;
    double s = 0.0;
    for (int64_t j = 0; j < p; ++j) s += m[j] * w[j];
    t[r] = s;
  }
}

inline double sum_of_squares(const double* v, int64_t n) noexcept {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

// The recurrence's components (see osc_krylov.cpp): M (n x p, row-major, standardised) is
// overwritten, W and P receive the weights and loadings (p x A, component c in column c); 7
// with `component` set where the data hold no further component, 9 without memory.
qmx_status_t osc_krylov(double* M, int64_t n, int64_t p, bool scale, int64_t A, const double* v, double x_size,
                        double* W, double* P, int64_t* component) noexcept;

}  // namespace qmx::pp::osc
