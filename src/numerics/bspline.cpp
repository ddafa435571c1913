/*
 * Builds and evaluates cubic interpolating splines in two independent ways. The not-a-knot builder
 * turns the points into knots and a banded linear system, solves it by elimination, and leaves
 * coefficients that the de Boor evaluators read. The natural builder only copies the points into
 * padded arrays, so its evaluators must first solve a tridiagonal system for second derivatives
 * and then apply a two-point cubic formula. Both routes locate a point's interval with the same
 * bisection, and handle the ends separately because it expects a point strictly inside. No state
 * outlives a call; scratch is released on every return.
 */
#include "numerics/bspline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/alloc.hpp"

namespace qmx::numerics {
namespace {

// Memory from the C allocator must go back through free; the default deleter of unique_ptr would
// use delete[].
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<double[], FreeDeleter>;

// n doubles from the C allocator (zeroed on request); null on failure.
Buffer allocate(int64_t n, bool zeroed) noexcept {
  size_t bytes = 0;
  if (!core::checked_bytes(n, sizeof(double), &bytes)) return Buffer();
  // A request for zero bytes may legally yield null, so one double is asked for instead and null
  // keeps meaning failure.
  if (bytes == 0) bytes = sizeof(double);
  return Buffer(static_cast<double*>(zeroed ? core::xcalloc(1, bytes) : core::xmalloc(bytes)));
}

bool strictly_increasing(const double* x, int32_t n) noexcept {
  for (int32_t i = 0; i + 1 < n; ++i) {
    if (!(x[i + 1] > x[i])) return false;  // a NaN fails too
  }
  return true;
}

// Largest m in lo .. hi-1 with t_m <= x, by bisection (x assumed inside (t_lo, t_hi)).
int32_t bisect(const double* t, int32_t lo, int32_t hi, double x) noexcept {
  // Keeps t[lo] <= x < t[hi] while the gap halves, so repeated knots at the start are passed over.
  // With t = 0,0,0,0,2,4,4,4,4, lo = 3, hi = 5 and x = 3, mid is 4, t[4] = 2 moves lo to 4, and 4
  // is returned. A NaN fails the comparison each time and ends at the initial lo.
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (x >= t[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Band storage of the collocation matrix: row i keeps columns i-3 .. i+6 (ten slots),
// enough for the three sub-diagonals and the fill of elimination without row exchanges.
constexpr int64_t kBandWidth = 10;
constexpr int64_t kBandLower = 3;
constexpr int64_t kBandUpper = 6;
// An absolute threshold suffices because the matrix holds B-spline values, which do not change
// when x or y is rescaled.
constexpr double kPivotTolerance = 1e-14;

inline double& band_at(double* band, int64_t row, int64_t col) noexcept {
  // The diagonal sits in slot 3, column row - 3 in slot 0 and column row + 6 in slot 9. Nothing
  // checks the range: a column outside it lands in a neighbouring row.
  return band[row * kBandWidth + (col - row + kBandLower)];
}

// The four cubic B-splines that do not vanish at x in knot interval m (columns m-3 .. m),
// by the Cox-de Boor recursion in de Boor's form; a term over a zero-length span is 0.
void cubic_basis(const double* t, int32_t m, double x, double b[4]) noexcept {
  double right[4];
  double left[4];
  b[0] = 1.0;
  // Pass j raises the degree from j - 1 to j in place; saved carries the part of the old b[r] that
  // belongs to the next entry. At the first point, where t[m-2] .. t[m] all equal x, every left is
  // 0 and the result is 1, 0, 0, 0.
  for (int j = 1; j <= 3; ++j) {
    right[j] = t[m + j] - x;
    left[j] = x - t[m + 1 - j];
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double denom = right[r + 1] + left[j - r];
      const double term = (denom == 0.0) ? 0.0 : b[r] / denom;
      b[r] = saved + right[r + 1] * term;
      saved = left[j - r] * term;
    }
    b[j] = saved;
  }
}

}  // namespace

bool solve_natural_M(const double* x, const double* y, int32_t n, double* M, double* gamma,
                     double* rho) noexcept {
  const double h0 = x[1] - x[0];
  const double h1 = x[2] - x[1];
  // Row 1 has no term to its left because M_0 is 0. For x = 0,1,2,3 and y = 0,1,0,1: q = 4,
  // gamma_1 = 0.25, rho_1 = -3; then q = 3.75 and rho_2 = 15 / 3.75 = 4, so M_2 = 4 and M_1 = -3 -
  // 0.25 * 4 = -4.
  double q = (h0 + h1) * 2.0;
  gamma[1] = h1 / q;
  rho[1] = (((y[2] - y[1]) / h1 - (y[1] - y[0]) / h0) * 6.0) / q;
  for (int32_t i = 2; i <= n - 2; ++i) {
    const double h_prev = x[i] - x[i - 1];
    const double h = x[i + 1] - x[i];
    q = (h_prev + h) * 2.0 - gamma[i - 1] * h_prev;
    // With strictly increasing x, gamma is at most one half and q stays positive.
    if (q == 0.0) return false;
    gamma[i] = h / q;
    rho[i] = ((((y[i + 1] - y[i]) / h - (y[i] - y[i - 1]) / h_prev) * 6.0) - h_prev * rho[i - 1]) / q;
  }
  M[0] = 0.0;
  M[n - 1] = 0.0;
  M[n - 2] = rho[n - 2];
  for (int32_t i = n - 3; i >= 1; --i) M[i] = rho[i] - gamma[i] * M[i + 1];
  return true;
}

namespace {

// The natural spline with second derivatives M at x (already inside or clamped).
double natural_value(const double* x, const double* y, const double* M, int32_t n, double at) noexcept {
  int32_t k = 0;
  if (at <= x[0]) {
    k = 0;
  } else if (at >= x[n - 1]) {
    k = n - 2;
  } else {
    k = bisect(x, 0, n - 1, at);
  }
  const double h = x[k + 1] - x[k];
  const double A = (x[k + 1] - at) / h;
  const double B = (at - x[k]) / h;
  // The cubic terms vanish where A or B is 0 or 1, so the data values are met exactly in
  // principle. In the example of the solver, at = 0.5 gives A = B = 0.5, a linear part of 0.5 and
  // (-0.375 * -4) / 6 = 0.25, together 0.75.
  return (B * y[k + 1] + A * y[k]) + ((((B * B) * B - B) * M[k + 1] + ((A * A) * A - A) * M[k]) * (h * h)) / 6.0;
}

// Applies the clamp rule: true when the point is to be evaluated (possibly moved to an end).
bool resolve_natural_point(const double* x, int32_t n, int clamp, double* at) noexcept {
  // A NaN fails both comparisons, so it counts as a point to evaluate.
  if (*at < x[0]) {
    if (clamp == 0) return false;
    *at = x[0];
  } else if (*at > x[n - 1]) {
    if (clamp == 0) return false;
    *at = x[n - 1];
  }
  return true;
}

}  // namespace
}  // namespace qmx::numerics

using qmx::numerics::Buffer;

int qmx_bspline_build_not_a_knot_cubic(const double* x, const double* y, int32_t n, double* t,
                                       double* c) noexcept {
  using namespace qmx::numerics;
  if (x == nullptr || y == nullptr || t == nullptr || c == nullptr) return kBsplineNullPointer;
  if (n < 4) return kBsplineTooFewPoints;
  if (!strictly_increasing(x, n)) return kBsplineNotIncreasing;

  // Not-a-knot: x_1 and x_{n-2} are not knots, so the cubic pieces join with C3 there.
  for (int32_t j = 0; j < 4; ++j) {
    // x and y are read again after t is written, so t must not overlap either.
    t[j] = x[0];
    t[n + j] = x[n - 1];
  }
  // Fills t[4] .. t[n-1]: for n = 6 these are x_2 and x_3, and for n = 4 there are none, leaving a
  // single cubic.
  for (int32_t j = 2; j <= n - 3; ++j) t[j + 2] = x[j];

  // Must start zeroed: elimination reads and updates slots that the collocation loop never sets.
  Buffer band = allocate(kBandWidth * static_cast<int64_t>(n), true);
  Buffer w = allocate(n, false);
  if (!band || !w) return kBsplineOutOfMemory;
  double* U = band.get();
  double* rhs = w.get();

  // Collocation: row i holds the four basis values at x_i.
  for (int32_t i = 0; i < n; ++i) {
    const double xi = x[i];
    int32_t m = 0;
    // The end points take the first and last non-empty intervals, so m stays in 3 .. n-1 and the
    // columns m-3 .. m inside the matrix.
    if (xi <= t[3]) {
      m = 3;
    } else if (xi >= t[n]) {
      m = n - 1;
    } else {
      m = bisect(t, 3, n, xi);
    }
    double b[4];
    cubic_basis(t, m, xi, b);
    for (int32_t j = 0; j < 4; ++j) band_at(U, i, m - 3 + j) = b[j];
    rhs[i] = y[i];
  }

  // Gaussian elimination without row exchanges; multipliers are kept in place of the
  // eliminated entries.
  for (int64_t l = 0; l < n; ++l) {
    const double pivot = band_at(U, l, l);
    if (std::fabs(pivot) <= kPivotTolerance) return kBsplineSingular;
    const int64_t last_row = std::min<int64_t>(n - 1, l + kBandLower);
    const int64_t last_col = std::min<int64_t>(n - 1, l + kBandUpper);
    for (int64_t r = l + 1; r <= last_row; ++r) {
      double& entry = band_at(U, r, l);
      const double mult = entry / pivot;
      // The stored multiplier lets the next loop repeat the same row operations on the right-hand
      // side.
      entry = mult;
      for (int64_t j = l + 1; j <= last_col; ++j) band_at(U, r, j) -= mult * band_at(U, l, j);
    }
  }
  for (int64_t l = 0; l < n; ++l) {
    const int64_t last_row = std::min<int64_t>(n - 1, l + kBandLower);
    for (int64_t r = l + 1; r <= last_row; ++r) rhs[r] -= band_at(U, r, l) * rhs[l];
  }
  // Runs upwards from the last row, since each c[h] needs the later coefficients already solved; c
  // is first written here.
  for (int64_t h = n - 1; h >= 0; --h) {
    const double diag = band_at(U, h, h);
    if (std::fabs(diag) <= kPivotTolerance) return kBsplineSingular;
    double s = rhs[h];
    const int64_t last_col = std::min<int64_t>(n - 1, h + kBandUpper);
    for (int64_t j = h + 1; j <= last_col; ++j) s -= band_at(U, h, j) * c[j];
    c[h] = s / diag;
  }
  for (int32_t j = 0; j < 4; ++j) c[n + j] = 0.0;
  return kBsplineOk;
}

double qmx_bspline_deboor_eval(const double* t, const double* c, int32_t n, int32_t k, int extrapolate,
                               double x) noexcept {
  // Degree 7 is the limit because e has eight slots; k < n guarantees k + 1 coefficients.
  if (t == nullptr || c == nullptr || k < 0 || k > 7 || k >= n) return 0.0;
  if (extrapolate == 0 && (x < t[k] || x > t[n])) return 0.0;
  int32_t r = 0;
  // r is the first of the k + 1 coefficients in play, the interval being r + k. Points at or
  // beyond an end use the end interval, which is what continues its polynomial when extrapolating.
  if (x <= t[k]) {
    r = 0;
  } else if (x >= t[n]) {
    r = n - k - 1;
  } else {
    r = qmx::numerics::bisect(t, k, n, x) - k;
  }
  double e[8];
  for (int32_t j = 0; j <= k; ++j) {
    const int32_t idx = r + j;
    e[j] = (idx >= 0 && idx < n) ? c[idx] : 0.0;
  }
  for (int32_t s = 1; s <= k; ++s) {
    // j descends because e[j] needs e[j-1] from the previous pass. The knot span shrinks with s:
    // for k = 3 and j = 3 it runs from t[r+3] to t[r+6], then t[r+5], then t[r+4], the interval
    // itself.
    for (int32_t j = k; j >= s; --j) {
      const double lo = t[r + j];
      const double denom = t[r + j + 1 + k - s] - lo;
      const double alpha = (denom == 0.0) ? 0.0 : (x - lo) / denom;
      e[j] = (1.0 - alpha) * e[j - 1] + alpha * e[j];
    }
  }
  return e[k];
}

void qmx_bspline_deboor_eval_array(const double* t, const double* c, int32_t n, int32_t k, const double* xs,
                                   int32_t count, int extrapolate, double* out) noexcept {
  if (t == nullptr || c == nullptr || xs == nullptr || out == nullptr) return;
  for (int32_t i = 0; i < count; ++i) out[i] = qmx_bspline_deboor_eval(t, c, n, k, extrapolate, xs[i]);
}

int qmx_bspline_build_natural(const double* x, const double* y, int32_t n, double* knots,
                              double* coeffs) noexcept {
  using namespace qmx::numerics;
  if (x == nullptr || y == nullptr || knots == nullptr || coeffs == nullptr) return kBsplineNullPointer;
  if (n < 4) return kBsplineTooFewPoints;
  if (!strictly_increasing(x, n)) return kBsplineNotIncreasing;
  // For n = 4 the layout is x_0 in slots 0 to 2, the points in 3 to 6 and x_3 in 7 to 9. The
  // natural evaluators read only the middle part and the first n coefficients.
  for (int32_t j = 0; j < 3; ++j) {
    knots[j] = x[0];
    knots[n + 3 + j] = x[n - 1];
  }
  for (int32_t i = 0; i < n; ++i) {
    knots[3 + i] = x[i];
    coeffs[i] = y[i];
  }
  coeffs[n] = 0.0;
  coeffs[n + 1] = 0.0;
  return kBsplineOk;
}

double qmx_bspline_eval(const double* knots, const double* coeffs, int32_t n, int clamp, double x) noexcept {
  using namespace qmx::numerics;
  if (knots == nullptr || coeffs == nullptr || n <= 3) return 0.0;
  const double* xs = knots + 3;
  // Done before the allocations, so a rejected point costs no solve.
  if (!resolve_natural_point(xs, n, clamp, &x)) return 0.0;
  // Each call allocates and solves the whole system again; for many points the array form does
  // this once.
  Buffer M = allocate(n, false);
  Buffer gamma = allocate(n, false);
  Buffer rho = allocate(n, false);
  if (!M || !gamma || !rho) return 0.0;
  if (!solve_natural_M(xs, coeffs, n, M.get(), gamma.get(), rho.get())) return 0.0;
  return natural_value(xs, coeffs, M.get(), n, x);
}

void qmx_bspline_eval_array(const double* knots, const double* coeffs, int32_t n, const double* xs,
                            int32_t count, int clamp, double* out) noexcept {
  using namespace qmx::numerics;
  if (knots == nullptr || coeffs == nullptr || xs == nullptr || out == nullptr || n <= 1 || count <= 0) return;
  Buffer M = allocate(n, false);
  Buffer gamma = allocate(n, false);
  Buffer rho = allocate(n, false);
  if (!M || !gamma || !rho) return;
  const double* x = knots + 3;
  // The n < 4 test must come first: the solver reads x[2] unconditionally, and n of 2 or 3 gets
  // this far.
  if (n < 4 || !solve_natural_M(x, coeffs, n, M.get(), gamma.get(), rho.get())) {
    for (int32_t i = 0; i < count; ++i) out[i] = 0.0;
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    // A local copy, because clamping writes through the pointer and xs is the caller's constant
    // input.
    double at = xs[i];
    out[i] = resolve_natural_point(x, n, clamp, &at) ? natural_value(x, coeffs, M.get(), n, at) : 0.0;
  }
}
