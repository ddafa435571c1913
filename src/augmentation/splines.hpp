// Spline augmenters over the column index 0 .. cols-1 of each spectrum: smoothing by a
// FITPACK smoothing spline, perturbation of the knots of the interpolating cubic, addition
// of a random cubic curve, and two simplifications that replace each spectrum by the
// interpolating cubic through a subset of its points. Kernels take the caller's engine at
// apply time; out may be X.
#pragma once

#include <cstdint>

#include "core/c_scratch.hpp"
#include "numerics/data_unit.hpp"
#include "rng/pcg64.hpp"
#include "virazo/common.h"

struct qmx_aug_spline_smooth_state {
  int32_t unused;  // the kernel has no parameters
};

struct qmx_aug_spline_x_perturb_state {
  int32_t degree;  // always 3
  double perturbation_density;
  double perturbation_range_min;
  double perturbation_range_max;
};

struct qmx_aug_spline_y_perturb_state {
  int32_t spline_points;
  double perturbation_intensity;
};

// Both simplifications.
struct qmx_aug_spline_simplify_state {
  int32_t spline_points;
  int32_t uniform;  // 0 or 1
};

// Null only when memory runs out, except x perturbation: also for a degree other than 3, a
// density outside [0, 1] or range_min > range_max.
qmx_aug_spline_smooth_state* qmx_aug_spline_smooth_state_new() noexcept;
qmx_aug_spline_x_perturb_state* qmx_aug_spline_x_perturb_state_new(int32_t spline_degree, double density,
                                                                   double range_min, double range_max) noexcept;
qmx_aug_spline_y_perturb_state* qmx_aug_spline_y_perturb_state_new(int32_t spline_points, double intensity) noexcept;
qmx_aug_spline_simplify_state* qmx_aug_spline_curve_simplify_state_new(int32_t spline_points, int32_t uniform) noexcept;
qmx_aug_spline_simplify_state* qmx_aug_spline_x_simplify_state_new(int32_t spline_points, int32_t uniform) noexcept;
void qmx_aug_spline_smooth_state_free(qmx_aug_spline_smooth_state* state) noexcept;
void qmx_aug_spline_x_perturb_state_free(qmx_aug_spline_x_perturb_state* state) noexcept;
void qmx_aug_spline_y_perturb_state_free(qmx_aug_spline_y_perturb_state* state) noexcept;
void qmx_aug_spline_curve_simplify_state_free(qmx_aug_spline_simplify_state* state) noexcept;
void qmx_aug_spline_x_simplify_state_free(qmx_aug_spline_simplify_state* state) noexcept;

// Smoothing: state and engine are not used. 2 null X or out; 1 a negative extent, a matrix
// whose size overflows or more than 107374179 columns; rows of at most 3 values copied.
qmx_status_t qmx_aug_spline_smooth_state_apply(const qmx_aug_spline_smooth_state* state, qmx_rng_pcg64* engine,
                                               const double* X, int64_t rows, int64_t cols, double* out) noexcept;
// 2 a null pointer (the simplifications need no engine with `uniform`); 1 a negative extent,
// or a spline or row of more than 2147483643 points, before anything is copied or drawn;
// an empty matrix (x perturbation: also cols <= 3) is copied; 9 no scratch (rows already
// written stay written); random simplification 1 for spline_points > cols and 255 when its
// choice of points fails; y perturbation 1 for spline_points above kMaxPerRow (a value below
// 1 takes cols / 2, bounded by the data).
qmx_status_t qmx_aug_spline_x_perturb_state_apply(const qmx_aug_spline_x_perturb_state* state, qmx_rng_pcg64* engine,
                                                  const double* X, int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_spline_y_perturb_state_apply(const qmx_aug_spline_y_perturb_state* state, qmx_rng_pcg64* engine,
                                                  const double* X, int64_t rows, int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_spline_curve_simplify_state_apply(const qmx_aug_spline_simplify_state* state,
                                                       qmx_rng_pcg64* engine, const double* X, int64_t rows,
                                                       int64_t cols, double* out) noexcept;
qmx_status_t qmx_aug_spline_x_simplify_state_apply(const qmx_aug_spline_simplify_state* state, qmx_rng_pcg64* engine,
                                                   const double* X, int64_t rows, int64_t cols, double* out) noexcept;
// The shared simplification: curve_mode 1 drops repeated indices, 0 keeps them.
qmx_status_t qmx_spline_simplify_apply_impl(qmx_rng_pcg64* engine, const double* X, int64_t rows, int64_t cols,
                                            int32_t spline_points, int32_t uniform, int32_t curve_mode,
                                            double* out) noexcept;

namespace qmx::aug {

// Smooths rows of m >= 4 values on x = 0 .. m-1 by FITPACK's curfit (cubic, unit weights,
// s = scale^2 / m, nest = min(m + 4, 8 for m <= 15 else m / 2)); when the knots run out it
// resumes at once from that fit with nest = m + 4. Workspaces are allocated once, for the
// larger nest. s bounds a sum of squared residuals, so it follows the square of the data's
// largest magnitude `scale` (taken as 1 when it is 0 or not finite): the same rows in any
// other units give the same spline in those units, and rows peaking at 1 keep s = 1 / m.
class RowSmoother {
 public:
  RowSmoother(int32_t m, double scale) noexcept;
  bool ok() const noexcept { return static_cast<bool>(buffer_) && static_cast<bool>(iwrk_); }
  // Fits y and writes the spline at x into out (which may be y); returns curfit's final code.
  int smooth(const double* y, double* out) noexcept;
  double fp() const noexcept { return fp_; }
  double s() const noexcept { return s_; }
  bool retried() const noexcept { return retried_; }

 private:
  int32_t m_;
  int32_t nest_first_;
  int32_t nest_max_;
  double s_;
  core::CArray<double> buffer_;  // x, w, t, c, wrk
  core::CArray<int32_t> iwrk_;
  double* x_ = nullptr;
  double* w_ = nullptr;
  double* t_ = nullptr;
  double* c_ = nullptr;
  double* wrk_ = nullptr;
  int64_t wrk_len_ = 0;
  double fp_ = 0.0;
  bool retried_ = false;
};

}  // namespace qmx::aug
