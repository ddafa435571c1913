/*
 * Rewrites each row of a matrix through a cubic spline over its column index, and exposes the five
 * variants as create, apply and destroy functions. An exported apply goes through a handle to a
 * kernel that checks its arguments, allocates scratch once per call and then works row by row.
 * Smoothing runs FITPACK through RowSmoother; the other kernels build a not-a-knot cubic with
 * build_cubic and evaluate it at the columns, copying the row unchanged when no cubic can be made.
 * The two simplifications share one implementation and differ only in how evenly spaced indices
 * that repeat are treated. Random kernels advance the caller's engine in a fixed order, so moving
 * a draw changes the results for a given seed.
 */
#include "augmentation/splines.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "augmentation/draws.hpp"
#include "augmentation/frame.hpp"
#include "augmentation/kernel_support.hpp"
#include "augmentation/signal.hpp"
#include "numerics/bspline.hpp"
#include "numerics/smoothing_spline.hpp"
#include "virazo/augmentation.h"

using qmx::core::CArray;

namespace {

// The spline routines count in 32 bits and a cubic through n points has n + 4 knots.
constexpr int64_t kMaxSplinePoints = INT32_MAX - 4;

// The upper bound keeps n + 4 within int32_t, so the narrowing casts at the spline calls lose
// nothing once a count has passed here.
bool spline_count_ok(int64_t n) noexcept { return n >= 0 && n <= kMaxSplinePoints; }

// Smoothing-spline workspaces are sized in 32 bits: 20 m + 64 values for nest = m + 4.
constexpr int64_t kMaxSmoothingColumns = 107374179;

// The not-a-knot cubic through (x, y) into t and c: 9 when it runs out of memory, else 0
// with *built false when it cannot be made (repeated or unsorted abscissas, a singular
// system), which leaves the row as it was.
qmx_status_t build_cubic(const double* x, const double* y, int64_t n, double* t, double* c, bool* built) noexcept {
  // The cast relies on the caller having checked n with spline_count_ok. t needs room for n + 4
  // knots.
  const int code = qmx_bspline_build_not_a_knot_cubic(x, y, static_cast<int32_t>(n), t, c);
  *built = code == qmx::numerics::kBsplineOk;
  return code == qmx::numerics::kBsplineOutOfMemory ? QMX_STATUS_OUT_OF_MEMORY : QMX_STATUS_OK;
}

void copy_row(const double* x, double* o, int64_t cols) noexcept { qmx::aug::copy_input(x, o, cols); }

void index_axis(double* xs, int64_t cols) noexcept {
  for (int64_t j = 0; j < cols; ++j) xs[j] = static_cast<double>(j);
}

}  // namespace

// ---- smoothing ----

namespace {

// scale^2 / m without leaving the doubles: the square is formed in the scale's power-of-two
// unit, where it lies in [1/2, 2), and moved back exactly.
double smoothing_factor(int32_t m, double scale) noexcept {
  // Squaring the scale directly could overflow or underflow for extreme data, so only the reduced
  // r is squared and the exponent 2 passed to unit.of restores the squared unit. A scale of 3 with
  // m = 4 stands for 9 / 4 = 2.25. A zero, infinite or NaN scale fails the range test and uses r =
  // 1.
  const qmx::numerics::DataUnit unit = qmx::numerics::data_unit_of(scale);
  const double r = scale > 0.0 && scale <= DBL_MAX ? std::ldexp(scale, -unit.exponent) : 1.0;
  return unit.of((r * r) * (1.0 / static_cast<double>(m)), 2);
}

}  // namespace

// Sizes both knot limits and carves one allocation into the five arrays curfit works on. With m =
// 100 the first limit is min(104, 50) = 50 and the larger one 104; with m = 10 they are 8 and 14.
// The caller must test ok() before smooth, because a failed allocation leaves the array pointers
// null.
qmx::aug::RowSmoother::RowSmoother(int32_t m, double scale) noexcept
    : m_(m),
      nest_first_(std::min(m + 4, m <= 15 ? 8 : m / 2)),
      nest_max_(m + 4),
      s_(smoothing_factor(m, scale)) {
  // x, w (m each), t, c (nest_max each), wrk: m (k + 1) + nest_max (3k + 7) with k = 3.
  wrk_len_ = 4 * int64_t{m} + 16 * int64_t{nest_max_};
  // For m = 100, wrk_len_ is 400 + 1664 = 2064 and the buffer holds 200 + 208 + 2064 = 2472
  // doubles. The sums are formed in 64 bits because the total can exceed int32_t even where
  // wrk_len_ fits.
  buffer_ = CArray<double>(2 * int64_t{m} + 2 * int64_t{nest_max_} + wrk_len_, false);
  iwrk_ = CArray<int32_t>(nest_max_, false);
  if (!ok()) return;
  // The order matters: smooth clears t, c and wrk with a single memset from t_, so these three
  // must stay adjacent and come after x and w.
  x_ = buffer_.get();
  w_ = x_ + m;
  t_ = w_ + m;
  c_ = t_ + nest_max_;
  wrk_ = c_ + nest_max_;
  // Abscissas and weights are the same for every row, so they are filled once here and lie outside
  // the range that smooth clears.
  index_axis(x_, m);
  for (int32_t i = 0; i < m; ++i) w_[i] = 1.0;
}

// Fits one row from a cleared workspace, resumes with the larger knot limit if the first one was
// too small, and evaluates the result at the columns. It overwrites fp_ and retried_, so these
// describe the latest row only.
int qmx::aug::RowSmoother::smooth(const double* y, double* out) noexcept {
  // Clearing t, c and wrk makes a row's result independent of the rows smoothed before it. The
  // length runs from t_ to the end of the buffer, 208 + 2064 = 2272 doubles for m = 100.
  std::memset(t_, 0, static_cast<size_t>(2 * int64_t{nest_max_} + wrk_len_) * sizeof(double));
  std::memset(iwrk_.get(), 0, static_cast<size_t>(nest_max_) * sizeof(int32_t));
  int32_t n = 0;
  fp_ = 0.0;
  const double xe = static_cast<double>(m_ - 1);
  // The leading 0 starts a new fit on [0, m - 1], with degree 3 and at most nest_first_ knots.
  int ier = qmx_fitpack_curfit(0, m_, x_, y, w_, 0.0, xe, 3, s_, nest_first_, &n, t_, c_, &fp_, wrk_, iwrk_.get());
  retried_ = ier == qmx::numerics::kCurfitNestReached;
  // The resumed call reads the knots, n, fp_ and both workspaces left by the first, so nothing may
  // touch them in between.
  if (retried_) {
    // The same fit resumed from its knots with room for as many as interpolation needs.
    ier = qmx_fitpack_curfit(1, m_, x_, y, w_, 0.0, xe, 3, s_, nest_max_, &n, t_, c_, &fp_, wrk_, iwrk_.get());
  }
  // out is first written here, after curfit has finished reading y, which is what lets the two be
  // the same row.
  qmx_fitpack_splev(t_, n, c_, 3, x_, out, m_);
  return ier;
}

qmx_aug_spline_smooth_state* qmx_aug_spline_smooth_state_new() noexcept {
  // The one field is a placeholder. The block is released with std::free, so it must keep coming
  // from malloc_state rather than new.
  return qmx::aug::malloc_state(qmx_aug_spline_smooth_state{0});
}

void qmx_aug_spline_smooth_state_free(qmx_aug_spline_smooth_state* state) noexcept { std::free(state); }

qmx_status_t qmx_aug_spline_smooth_state_apply(const qmx_aug_spline_smooth_state* /*state*/, qmx_rng_pcg64* /*engine*/,
                                               const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // This return must precede the next test, which divides by rows.
  if (rows == 0) return QMX_STATUS_OK;
  // The division detects a product that would overflow before it is formed. The second limit keeps
  // the byte count of the doubles, at most 8 * (2^61 - 1), below 2^64.
  if (INT64_MAX / rows < cols || rows * cols > (int64_t{1} << 61) - 1) return QMX_STATUS_INVALID_ARGUMENT;
  // A cubic fit needs at least four points, so shorter rows pass through unchanged.
  if (cols <= 3) {
    qmx::aug::copy_input(X, out, rows * cols);
    return QMX_STATUS_OK;
  }
  // At the limit, 20 * 107374179 + 64 = 2147483644 still fits in int32_t; one more column would
  // add 20 and exceed it.
  if (cols > kMaxSmoothingColumns) return QMX_STATUS_INVALID_ARGUMENT;
  // One scale for the whole matrix: its largest magnitude.
  qmx::aug::RowSmoother smoother(static_cast<int32_t>(cols),
                                 qmx::numerics::max_abs_of(X, static_cast<size_t>(rows * cols)));
  if (!smoother.ok()) return QMX_STATUS_OUT_OF_MEMORY;
  // The scale was taken over all of X before the first row is written, so smoothing in place does
  // not alter it for later rows.
  for (int64_t i = 0; i < rows; ++i) smoother.smooth(X + i * cols, out + i * cols);
  return QMX_STATUS_OK;
}

// ---- knot perturbation ----

qmx_aug_spline_x_perturb_state* qmx_aug_spline_x_perturb_state_new(int32_t spline_degree, double density,
                                                                   double range_min, double range_max) noexcept {
  // The density test is written as a negated conjunction so that NaN, which fails both
  // comparisons, is refused too.
  if (spline_degree != 3 || !(density >= 0.0 && density <= 1.0) || range_min > range_max) return nullptr;
  return qmx::aug::malloc_state(qmx_aug_spline_x_perturb_state{spline_degree, density, range_min, range_max});
}

void qmx_aug_spline_x_perturb_state_free(qmx_aug_spline_x_perturb_state* state) noexcept { std::free(state); }

// Fits the interpolating cubic of each row, shifts its knots by a random piecewise-linear
// displacement and evaluates it again at the original columns. The displacement has P control
// points: 100 columns at density 0.05 give 104 * 0.05 = 5.2, so P = 5, and density 0 gives the
// minimum of 2.
qmx_status_t qmx_aug_spline_x_perturb_state_apply(const qmx_aug_spline_x_perturb_state* state, qmx_rng_pcg64* engine,
                                                  const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  const bool have = state != nullptr && engine != nullptr && X != nullptr && out != nullptr;
  if (const qmx_status_t s = qmx::aug::kernel_start(have, rows, cols, &empty, spline_count_ok(cols));
      s != QMX_STATUS_OK) {
    return s;
  }
  // Returning here leaves the engine untouched, since nothing has been drawn yet.
  if (empty || cols <= 3) {
    qmx::aug::copy_input(X, out, rows * cols);
    return QMX_STATUS_OK;
  }
  // P control points; the count rounds half to even.
  const auto P = std::max<int64_t>(
      2, static_cast<int64_t>(std::nearbyint(static_cast<double>(cols + 4) * state->perturbation_density)));
  const int64_t n_knots = cols + 4;
  // Holds xs (cols), then t, c and moved (n_knots each), then position and v (P each). With 100
  // columns and P = 5 that is 100 + 312 + 10 = 422 doubles. A change to one part must be made in
  // the offsets below as well.
  CArray<double> scratch(cols + 3 * n_knots + 2 * P, 1, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  double* xs = scratch.get();
  double* t = xs + cols;
  double* c = t + n_knots;
  double* moved = c + n_knots;
  double* position = moved + n_knots;
  double* v = position + P;
  index_axis(xs, cols);
  // Spreads the control points evenly from column 0 to the last: 0, 24.75, 49.5, 74.25 and 99 for
  // 100 columns and P = 5. P is at least 2, so the divisor is never zero.
  for (int64_t i = 0; i < P; ++i) {
    position[i] = static_cast<double>(i) * static_cast<double>(cols - 1) / static_cast<double>(P - 1);
  }
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    // The draw comes before the fit, so a row that ends up merely copied still uses its
    // displacements and later rows see the same random sequence.
    qmx_aug_rng_uniform_fill(engine, v, static_cast<uint64_t>(P), state->perturbation_range_min,
                             state->perturbation_range_max);
    bool built = false;
    if (const qmx_status_t s = build_cubic(xs, x, cols, t, c, &built); s != QMX_STATUS_OK) return s;
    if (!built) {
      copy_row(x, o, cols);
      continue;
    }
    // Every knot moves by the piecewise-linear displacement at its position; the
    // coefficients stay.
    qmx_aug_interp_linear(t, n_knots, position, v, P, moved);
    // moved holds displacements until this loop turns them into positions. With 101 columns, P = 2
    // and v = {1, 3}, a knot at 50 is displaced by 2 and lands at 52. Coincident end knots receive
    // equal displacements and stay coincident.
    for (int64_t k = 0; k < n_knots; ++k) moved[k] += t[k];
    // The evaluation points xs are not shifted, so it is the knot movement that distorts the
    // curve. x was already consumed by build_cubic, so o may overlay it.
    qmx_bspline_deboor_eval_array(moved, c, static_cast<int32_t>(cols), 3, xs, static_cast<int32_t>(cols), 1, o);
  }
  return QMX_STATUS_OK;
}

// ---- random curve ----

qmx_aug_spline_y_perturb_state* qmx_aug_spline_y_perturb_state_new(int32_t spline_points, double intensity) noexcept {
  // Both values are stored as given. A point count below 1 is resolved at apply time, because its
  // default depends on the number of columns.
  return qmx::aug::malloc_state(qmx_aug_spline_y_perturb_state{spline_points, intensity});
}

void qmx_aug_spline_y_perturb_state_free(qmx_aug_spline_y_perturb_state* state) noexcept { std::free(state); }

// Adds to each row a random cubic through K nodes. One offset d is drawn for the whole call and K
// node heights for each row, all scaled by the largest value in X, so the result for one row
// depends on the entire matrix.
qmx_status_t qmx_aug_spline_y_perturb_state_apply(const qmx_aug_spline_y_perturb_state* state, qmx_rng_pcg64* engine,
                                                  const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::aug::engine_kernel_start(state, engine, X, out, rows, cols, &empty);
      s != QMX_STATUS_OK) {
    return s;
  }
  // A count the caller sets is bounded per row; the default, half the columns, grows with the data.
  if (!qmx::aug::within_row_limit(state->spline_points)) return QMX_STATUS_INVALID_ARGUMENT;
  // 100 columns give a default of 50 points. Six columns give 3, which the next line raises to 4,
  // the fewest a cubic can pass through.
  int64_t K = state->spline_points < 1 ? cols / 2 : state->spline_points;
  K = std::max<int64_t>(K, 4);
  // Tested before the empty return, so an oversized request is refused even for an empty matrix.
  if (!spline_count_ok(K) || !spline_count_ok(cols)) return QMX_STATUS_INVALID_ARGUMENT;
  if (empty) {
    qmx::aug::copy_input(X, out, rows * cols);
    return QMX_STATUS_OK;
  }
  // The curves lie within +-A of an offset d common to the call, A scaled by X's largest value.
  double M = X[0];
  // The matrix is not empty here, so X[0] exists. This is the signed maximum, not the magnitude:
  // data that is negative throughout gives a negative M. A NaN after the first element never wins
  // the comparison and is passed over.
  for (int64_t k = 1; k < rows * cols; ++k) {
    if (X[k] > M) M = X[k];
  }
  const double A = state->perturbation_intensity * M;
  // A finite intensity and data whose range 2A overflows would draw only infinities.
  if (std::isfinite(state->perturbation_intensity) && std::isfinite(M) && !qmx::aug::draw_range_ok(-A, A)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Maps one draw to an offset between -A and A. With intensity 0.1 and M = 2, A is 0.2, and a
  // draw of 0.75 gives d = 0.75 * 0.4 - 0.2 = 0.1; node heights are then drawn between -0.1 and
  // 0.3.
  const double d = qmx_pcg64_engine_next_double(engine) * (A + A) - A;
  // Holds xs (cols), p and v (K each), t and c (K + 4 each) and curve (cols). For 100 columns and
  // K = 50 that is 100 + 208 + 100 = 408 doubles.
  CArray<double> scratch(cols + 4 * K + 8 + cols, 1, false);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  double* xs = scratch.get();
  double* p = xs + cols;
  double* v = p + K;
  double* t = v + K;
  double* c = t + K + 4;
  double* curve = c + K + 4;
  index_axis(xs, cols);
  // The last node lies at cols, one past the last column, so every evaluated column is inside the
  // node range: 100 columns with K = 5 give nodes 0, 25, 50, 75 and 100. K is at least 4, so the
  // divisor is positive.
  for (int64_t k = 0; k < K; ++k)
    p[k] = static_cast<double>(k) * static_cast<double>(cols) / static_cast<double>(K - 1);
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    qmx_aug_rng_uniform_fill(engine, v, static_cast<uint64_t>(K), d - A, d + A);
    bool built = false;
    if (const qmx_status_t s = build_cubic(p, v, K, t, c, &built); s != QMX_STATUS_OK) return s;
    if (!built) {
      copy_row(x, o, cols);
      continue;
    }
    // The curve goes to its own buffer because o may be x, whose values are still needed for the
    // sum below.
    qmx_bspline_deboor_eval_array(t, c, static_cast<int32_t>(K), 3, xs, static_cast<int32_t>(cols), 0, curve);
    for (int64_t j = 0; j < cols; ++j) o[j] = curve[j] + x[j];
  }
  return QMX_STATUS_OK;
}

// ---- simplification ----

qmx_aug_spline_simplify_state* qmx_aug_spline_curve_simplify_state_new(int32_t spline_points,
                                                                       int32_t uniform) noexcept {
  // Any nonzero flag is stored as 1. The point count is kept unresolved, since a value below 1
  // means a quarter of the columns.
  return qmx::aug::malloc_state(qmx_aug_spline_simplify_state{spline_points, uniform != 0 ? 1 : 0});
}

qmx_aug_spline_simplify_state* qmx_aug_spline_x_simplify_state_new(int32_t spline_points, int32_t uniform) noexcept {
  return qmx::aug::malloc_state(qmx_aug_spline_simplify_state{spline_points, uniform != 0 ? 1 : 0});
}

void qmx_aug_spline_curve_simplify_state_free(qmx_aug_spline_simplify_state* state) noexcept { std::free(state); }
void qmx_aug_spline_x_simplify_state_free(qmx_aug_spline_simplify_state* state) noexcept { std::free(state); }

namespace {

// The evenly spaced indices trunc(j * ((cols - 1) / (c - 1))), j < c - 1, then cols - 1.
// They never decrease with j, so a repeat always follows its twin. The x mode keeps repeats,
// which leaves no strictly increasing abscissas (*usable false; certain when c > cols); the
// curve mode drops them, jumping from each index to the first j past it, so the work and the
// count stay within the columns however large c is.
int64_t uniform_indices(int64_t cols, int64_t c, bool curve_mode, int64_t* idx, bool* usable) noexcept {
  // Fewer than four columns never give the four points a cubic needs.
  *usable = c >= 2 && cols >= 4 && (curve_mode || c <= cols);
  // Leaving here keeps the divisor c - 1 positive and the step above zero, which the division by
  // step further down needs.
  if (!*usable) return 0;
  // Ten columns and c = 5 give a step of 9 / 4 = 2.25 and the indices 0, 2, 4, 6, with 9 appended
  // at the end.
  const double step = static_cast<double>(cols - 1) / static_cast<double>(c - 1);
  // Each index comes from j itself rather than from a running sum, so rounding does not accumulate
  // and skipping values of j does not change the others.
  auto at = [step](int64_t j) { return static_cast<int64_t>(static_cast<double>(j) * step); };
  int64_t n = 0;
  int64_t j = 0;
  while (j < c - 1) {
    const int64_t index = at(j);
    if (n > 0 && index == idx[n - 1]) {
      *usable = false;  // x mode only: the curve mode never lands on a repeat
      return 0;
    }
    idx[n++] = index;
    if (!curve_mode) {
      ++j;
      continue;
    }
    // The quotient estimates the first j whose index exceeds the current one, and the two loops
    // correct it for rounding in either direction. With 5 columns and c = 9 the step is 0.5, so j
    // goes 0, 2, 4, 6, 8 and yields the indices 0, 1, 2, 3 before the last column is added.
    int64_t next = std::max(j + 1, static_cast<int64_t>(std::ceil(static_cast<double>(index + 1) / step)));
    while (next - 1 > j && at(next - 1) > index) --next;
    while (next < c - 1 && at(next) <= index) ++next;
    j = next;
  }
  // For j < c - 1 the exact product stays below cols - 1, so the last column can appear here only
  // through rounding. The curve mode then has its end point already; in the x mode, appending it
  // would create a repeat.
  if (n > 0 && idx[n - 1] == cols - 1) {
    if (!curve_mode) *usable = false;
    return curve_mode ? n : 0;
  }
  idx[n++] = cols - 1;
  return n;
}

}  // namespace

// Chooses the indices to keep, builds the cubic through those samples and evaluates it at every
// column. Evenly spaced indices are computed once for the call, random ones for each row. Rows
// with fewer than four distinct points are copied.
qmx_status_t qmx_spline_simplify_apply_impl(qmx_rng_pcg64* engine, const double* X, int64_t rows, int64_t cols,
                                            int32_t spline_points, int32_t uniform, int32_t curve_mode,
                                            double* out) noexcept {
  bool empty = false;
  const bool have = X != nullptr && out != nullptr && (engine != nullptr || uniform != 0);
  if (const qmx_status_t s = qmx::aug::kernel_start(have, rows, cols, &empty); s != QMX_STATUS_OK) return s;
  // The default is a quarter of the columns, for example 25 of 100.
  const int64_t c = spline_points < 1 ? cols / 4 : spline_points;
  const bool random = uniform == 0;
  // Random selection adds the two end points.
  if (!spline_count_ok(random ? c + 2 : c) || !spline_count_ok(cols)) return QMX_STATUS_INVALID_ARGUMENT;
  if (empty) {
    qmx::aug::copy_input(X, out, rows * cols);
    return QMX_STATUS_OK;
  }
  // No more distinct indices can be drawn than there are columns. The default count never exceeds
  // cols, so testing the requested value is enough.
  if (random && spline_points > cols) return QMX_STATUS_INVALID_ARGUMENT;

  // Random selection of 25 needs 27 slots. Even spacing with c = 1000 over 100 columns needs only
  // 100, because repeats are never stored.
  const int64_t cap = random ? c + 2 : std::min(c, cols);  // indices kept per row
  CArray<int64_t> index(cap, false);
  // Holds xs (cols), px and py (cap each), then t and coef (cap + 4 each). They are sized for the
  // largest n, which can shrink from row to row.
  CArray<double> scratch(cols + 4 * cap + 8, 1, false);
  if (!index || !scratch) return QMX_STATUS_OUT_OF_MEMORY;
  int64_t* idx = index.get();
  double* xs = scratch.get();
  double* px = xs + cols;  // the chosen points
  double* py = px + cap;
  double* t = py + cap;
  double* coef = t + cap + 4;
  index_axis(xs, cols);

  bool usable = true;
  int64_t n = random ? 0 : uniform_indices(cols, c, curve_mode != 0, idx, &usable);
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    if (random) {
      // 0, c distinct indices drawn anew for every row, cols - 1; sorted, repeats dropped.
      idx[0] = 0;
      if (qmx_aug_rng_choice_no_replace(engine, cols, c, idx + 1) != 0) return QMX_STATUS_INTERNAL_ERROR;
      idx[c + 1] = cols - 1;
      // A drawn index may coincide with an end point. With 10 columns and a draw of 7, 0, 4 the
      // list 0, 7, 0, 4, 9 becomes 0, 4, 7, 9, so n = 4. Sorting must come first because
      // std::unique removes only adjacent repeats, and the fit needs ascending abscissas.
      std::sort(idx, idx + c + 2);
      n = std::unique(idx, idx + c + 2) - idx;
    }
    // A random row that is copied here has already used its draws, so the rows after it are
    // unaffected.
    if (!usable || n < 4) {
      copy_row(x, o, cols);
      continue;
    }
    for (int64_t k = 0; k < n; ++k) {
      px[k] = static_cast<double>(idx[k]);
      // The chosen samples are copied out before o is written, so the row can be replaced in
      // place.
      py[k] = x[idx[k]];
    }
    bool built = false;
    if (const qmx_status_t s = build_cubic(px, py, n, t, coef, &built); s != QMX_STATUS_OK) return s;
    if (!built) {
      copy_row(x, o, cols);
      continue;
    }
    qmx_bspline_deboor_eval_array(t, coef, static_cast<int32_t>(n), 3, xs, static_cast<int32_t>(cols), 0, o);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_spline_curve_simplify_state_apply(const qmx_aug_spline_simplify_state* state,
                                                       qmx_rng_pcg64* engine, const double* X, int64_t rows,
                                                       int64_t cols, double* out) noexcept {
  // The state is tested here because the shared implementation receives only its fields.
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx_spline_simplify_apply_impl(engine, X, rows, cols, state->spline_points, state->uniform, 1, out);
}

qmx_status_t qmx_aug_spline_x_simplify_state_apply(const qmx_aug_spline_simplify_state* state, qmx_rng_pcg64* engine,
                                                   const double* X, int64_t rows, int64_t cols, double* out) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx_spline_simplify_apply_impl(engine, X, rows, cols, state->spline_points, state->uniform, 0, out);
}

// ---- exported ----

struct qmx_augmentation_spline_smoothing_s : qmx::aug::Handle<qmx_aug_spline_smooth_state> {};
struct qmx_augmentation_spline_x_perturbations_s : qmx::aug::Handle<qmx_aug_spline_x_perturb_state> {};
struct qmx_augmentation_spline_y_perturbations_s : qmx::aug::Handle<qmx_aug_spline_y_perturb_state> {};
// Both simplifications wrap the same state type. Distinct handle types keep one's handle from
// being passed to the other's functions unnoticed.
struct qmx_augmentation_spline_x_simplification_s : qmx::aug::Handle<qmx_aug_spline_simplify_state> {};
struct qmx_augmentation_spline_curve_simplification_s : qmx::aug::Handle<qmx_aug_spline_simplify_state> {};

using qmx::aug::draw_range_ok;
using qmx::aug::Kind;
using qmx::aug::ok_if;

namespace {
// Stands in as the parameter test for the variants that have nothing to refuse at creation.
constexpr auto kNoTests = [] { return QMX_STATUS_OK; };
}  // namespace

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_smoothing_create(qmx_augmentation_spline_smoothing_s** out,
                                                                         qmx_rng_pcg64* rng) {
  return qmx::aug::create_handle(Kind::kSplineSmoothing, out, rng, {}, kNoTests, qmx_aug_spline_smooth_state_new,
                                 qmx_aug_spline_smooth_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_smoothing_apply(qmx_augmentation_spline_smoothing_s* handle,
                                                                        qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kSplineSmoothing, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_spline_smooth_state_apply));
}

extern "C" QMX_API void qmx_augmentation_spline_smoothing_destroy(qmx_augmentation_spline_smoothing_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_spline_smooth_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_x_perturbations_create(
    qmx_augmentation_spline_x_perturbations_s** out, qmx_rng_pcg64* rng, int32_t spline_degree,
    double perturbation_density, double perturbation_range_min, double perturbation_range_max) {
  // The test covers only the range to draw from. The degree, the density and the order of the
  // bounds are judged by the state constructor, which returns null when it refuses them.
  return qmx::aug::create_handle(
      Kind::kSplineXPerturbations, out, rng, {},
      [&] { return ok_if(draw_range_ok(perturbation_range_min, perturbation_range_max)); },
      [&] {
        return qmx_aug_spline_x_perturb_state_new(spline_degree, perturbation_density, perturbation_range_min,
                                                  perturbation_range_max);
      },
      qmx_aug_spline_x_perturb_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_x_perturbations_apply(
    qmx_augmentation_spline_x_perturbations_s* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kSplineXPerturbations, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_spline_x_perturb_state_apply));
}

extern "C" QMX_API void qmx_augmentation_spline_x_perturbations_destroy(
    qmx_augmentation_spline_x_perturbations_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_spline_x_perturb_state_free);
}

extern "C" QMX_API qmx_status_t
qmx_augmentation_spline_y_perturbations_create(qmx_augmentation_spline_y_perturbations_s** out, qmx_rng_pcg64* rng,
                                               int32_t spline_points, double perturbation_intensity) {
  // The same bound is tested again in the kernel, which can also be called directly with a state
  // that never passed through here.
  return qmx::aug::create_handle(
      Kind::kSplineYPerturbations, out, rng, {}, [&] { return ok_if(qmx::aug::within_row_limit(spline_points)); },
      [&] { return qmx_aug_spline_y_perturb_state_new(spline_points, perturbation_intensity); },
      qmx_aug_spline_y_perturb_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_y_perturbations_apply(
    qmx_augmentation_spline_y_perturbations_s* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kSplineYPerturbations, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_spline_y_perturb_state_apply));
}

extern "C" QMX_API void qmx_augmentation_spline_y_perturbations_destroy(
    qmx_augmentation_spline_y_perturbations_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_spline_y_perturb_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_x_simplification_create(
    qmx_augmentation_spline_x_simplification_s** out, qmx_rng_pcg64* rng, int32_t spline_points, int32_t uniform) {
  // The point count is not tested here, because its limits depend on the number of columns, known
  // only at apply time.
  return qmx::aug::create_handle(
      Kind::kSplineXSimplification, out, rng, {}, kNoTests,
      [&] { return qmx_aug_spline_x_simplify_state_new(spline_points, uniform); },
      qmx_aug_spline_x_simplify_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_x_simplification_apply(
    qmx_augmentation_spline_x_simplification_s* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::aug::apply_handle(Kind::kSplineXSimplification, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_spline_x_simplify_state_apply));
}

extern "C" QMX_API void qmx_augmentation_spline_x_simplification_destroy(
    qmx_augmentation_spline_x_simplification_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_spline_x_simplify_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_curve_simplification_create(
    qmx_augmentation_spline_curve_simplification_s** out, qmx_rng_pcg64* rng, int32_t spline_points, int32_t uniform) {
  return qmx::aug::create_handle(
      Kind::kSplineCurveSimplification, out, rng, {}, kNoTests,
      [&] { return qmx_aug_spline_curve_simplify_state_new(spline_points, uniform); },
      qmx_aug_spline_curve_simplify_state_free);
}

extern "C" QMX_API qmx_status_t qmx_augmentation_spline_curve_simplification_apply(
    qmx_augmentation_spline_curve_simplification_s* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  // Naming this kernel is what selects the curve mode. The x kernel has the same signature, so
  // exchanging the two would still compile.
  return qmx::aug::apply_handle(Kind::kSplineCurveSimplification, handle, X, nullptr, out,
                                qmx::aug::generator_kernel(qmx_aug_spline_curve_simplify_state_apply));
}

extern "C" QMX_API void qmx_augmentation_spline_curve_simplification_destroy(
    qmx_augmentation_spline_curve_simplification_s* handle) {
  qmx::aug::destroy_handle(handle, qmx_aug_spline_curve_simplify_state_free);
}
