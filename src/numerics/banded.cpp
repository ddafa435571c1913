/*
 * Builds the scaled second-difference penalty as three bands, factors a symmetric pentadiagonal
 * matrix as L D L^T without pivoting, and solves with the factors by forward, diagonal and
 * backward substitution. Factoring must succeed before a solve, because the solves divide by the
 * stored pivots without testing them. The owned-record functions wrap the same kernels as the
 * caller-buffer ones. The column solver repeats the scalar operations in the same order on vector
 * lanes, so an edit to one solve has to be mirrored in the other.
 */
#include "numerics/banded.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "core/alloc.hpp"

void qmx_second_diff_penalty_pent5(int64_t n, double* main, double* off1, double* off2, double lambda) noexcept {
  if (n <= 0) return;
  // Clearing all n slots first leaves defined zeros in off1[n-1], off2[n-2] and off2[n-1], which
  // lie beyond their bands and which the fills below never reach.
  for (int64_t i = 0; i < n; ++i) {
    main[i] = 0.0;
    off1[i] = 0.0;
    off2[i] = 0.0;
  }
  if (n < 3) return;  // D2 has no rows: the penalty is zero
  // The only difference row is (1, -2, 1), whose outer product gives a diagonal of 1, 4, 1. The
  // general fill would put 5 in the middle, since rows 1 and n - 2 coincide here.
  if (n == 3) {
    main[0] = lambda * 1.0;
    main[1] = lambda * 4.0;
    main[2] = lambda * 1.0;
    off1[0] = lambda * -2.0;
    off1[1] = lambda * -2.0;
    off2[0] = lambda * 1.0;
    return;
  }
  // Interior rows of D2^T D2 are (1, -4, 6, -4, 1); the first and last two rows see fewer
  // difference rows.
  for (int64_t i = 0; i < n; ++i) main[i] = lambda * 6.0;
  // The edge values overwrite the interior fill, so they must come after it. For n = 4 and lambda
  // = 1 the bands become main 1, 5, 5, 1, off1 -2, -4, -2 and off2 1, 1.
  main[0] = lambda * 1.0;
  main[1] = lambda * 5.0;
  main[n - 2] = lambda * 5.0;
  main[n - 1] = lambda * 1.0;
  for (int64_t i = 0; i + 1 < n; ++i) off1[i] = lambda * -4.0;
  off1[0] = lambda * -2.0;
  off1[n - 2] = lambda * -2.0;
  for (int64_t i = 0; i + 2 < n; ++i) off2[i] = lambda * 1.0;
}

qmx_status_t qmx_banded5_factor_into(double* lower, double* d, const double* main, const double* off1,
                                     const double* off2, int64_t n) noexcept {
  if (lower == nullptr || d == nullptr || main == nullptr || off1 == nullptr || off2 == nullptr) {
    return QMX_STATUS_NULL_POINTER;
  }
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // The recurrence never writes the last three slots for n >= 2; zeroing also leaves the unreached
  // entries defined when a zero pivot ends the work early.
  for (int64_t i = 0; i < 2 * n; ++i) lower[i] = 0.0;
  const double* a = main;
  const double* b = off1;
  const double* c = off2;

  d[0] = a[0];
  // Only a pivot equal to 0 stops the factorisation. Negative and NaN pivots pass, so an OK status
  // does not show that the matrix is positive definite.
  if (d[0] == 0.0) return QMX_STATUS_NUMERICAL_FAILURE;
  if (n == 1) return QMX_STATUS_OK;

  lower[0] = b[0] / d[0];
  d[1] = a[1] - (lower[0] * lower[0]) * d[0];
  if (d[1] == 0.0) return QMX_STATUS_NUMERICAL_FAILURE;
  if (n == 2) return QMX_STATUS_OK;

  lower[1] = c[0] / d[0];
  // With main 2, 5, 2, off1 -2, -2 and off2 1: d[0] = 2, lower[0] = -1, d[1] = 5 - 2 = 3, lower[1]
  // = 0.5 and lower[2] = (-2 + 1) / 3 = -1/3. The loop then gives d[2] = 2 - 1/3 - 1/2 = 7/6.
  lower[2] = (b[1] - (d[0] * lower[1]) * lower[0]) / d[1];
  // The loop reads this entry at i = 2, before its own writes to the second sub-diagonal begin at
  // lower[5].
  if (n > 3) lower[3] = c[1] / d[1];

  for (int64_t i = 2; i < n; ++i) {
    const double l1_prev = lower[2 * (i - 1)];
    const double l2_prev2 = lower[2 * (i - 2) + 1];
    d[i] = (a[i] - (l1_prev * l1_prev) * d[i - 1]) - (l2_prev2 * l2_prev2) * d[i - 2];
    if (d[i] == 0.0) return QMX_STATUS_NUMERICAL_FAILURE;
    if (i + 1 < n) {
      // A[i+1][i] also contains L[i+1][i-1] d[i-1] L[i][i-1], the part that row i - 1 contributes;
      // it is removed before dividing by the pivot.
      lower[2 * i] = (b[i] - (d[i - 1] * lower[2 * (i - 1) + 1]) * l1_prev) / d[i];
    }
    if (i + 2 < n) lower[2 * i + 1] = c[i] / d[i];
  }
  return QMX_STATUS_OK;
}

namespace {

// Forward (L), diagonal (D) and backward (L^T) substitution, in place in x.
void ldl_solve(const double* lower, const double* d, int64_t n, const double* rhs, double* x) noexcept {
  // rhs[i] is read before x[i] is written, and no later step returns to rhs[i], which is what lets
  // both be one array.
  x[0] = rhs[0];
  if (n > 1) x[1] = rhs[1] - lower[0] * x[0];
  for (int64_t i = 2; i < n; ++i) {
    x[i] = (rhs[i] - lower[2 * (i - 1)] * x[i - 1]) - lower[2 * (i - 2) + 1] * x[i - 2];
  }
  // This waits until the forward pass is complete, because that pass needs the undivided values of
  // the two rows before.
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] / d[i];
  // Row n - 1 is already final after the division, as L^T has a unit diagonal and nothing to its
  // right there.
  if (n > 1) x[n - 2] = x[n - 2] - lower[2 * (n - 2)] * x[n - 1];
  for (int64_t i = n - 3; i >= 0; --i) {
    x[i] = (x[i] - lower[2 * i] * x[i + 1]) - lower[2 * i + 1] * x[i + 2];
  }
}

// One double or a vector of lanes: the block solve below is written once for both.
template <class V>
QMX_ALWAYS_INLINE V lanes_of(double a) noexcept {
  if constexpr (std::is_same_v<V, double>) {
    return a;
  } else {
    return qmx::simd::splat<V>(a);
  }
}

// ldl_solve on a strip of kVec vectors of V, side by side, down the rows of B (row stride
// ld), in place. Each lane takes ldl_solve's operations in its order; the division by the
// pivot is applied as a row leaves the forward pass (the forward values it still needs stay
// in registers), the same operation on the same value as ldl_solve's separate pass.
template <class V, int kVec>
QMX_ALWAYS_INLINE void ldl_solve_strip(const double* lower, const double* d, int64_t n, double* B,
                                       int64_t ld) noexcept {
  // Lanes per vector, which is also the distance in columns between neighbouring vectors of a
  // strip.
  constexpr int64_t kStep = sizeof(V) / sizeof(double);
  using qmx::simd::load;
  using qmx::simd::store;
  // Forward values of rows i - 1 and i - 2. f2 is set at row 1 before row 2 reads it; the
  // zeros only keep some optimisation levels from warning that it may be read unset.
  V f1[kVec], f2[kVec] = {};
  {
    // f1 keeps the undivided value for the rows below, while B receives the divided one for the
    // backward pass.
    const V di = lanes_of<V>(d[0]);
    for (int v = 0; v < kVec; ++v) {
      f1[v] = load<V>(B + v * kStep);
      store<V>(B + v * kStep, f1[v] / di);
    }
  }
  if (n > 1) {
    double* row = B + ld;
    const V l1 = lanes_of<V>(lower[0]);
    const V di = lanes_of<V>(d[1]);
    for (int v = 0; v < kVec; ++v) {
      const V f = load<V>(row + v * kStep) - l1 * f1[v];
      f2[v] = f1[v];
      f1[v] = f;
      store<V>(row + v * kStep, f / di);
    }
  }
  for (int64_t i = 2; i < n; ++i) {
    double* row = B + i * ld;
    const V l1 = lanes_of<V>(lower[2 * (i - 1)]);
    const V l2 = lanes_of<V>(lower[2 * (i - 2) + 1]);
    const V di = lanes_of<V>(d[i]);
    for (int v = 0; v < kVec; ++v) {
      // The grouping of the two subtractions matches ldl_solve; regrouping them could round
      // differently and break the promise of identical bits.
      const V f = (load<V>(row + v * kStep) - l1 * f1[v]) - l2 * f2[v];
      f2[v] = f1[v];
      f1[v] = f;
      store<V>(row + v * kStep, f / di);
    }
  }
  // A single row is finished once divided, and row n - 2 would lie before the block.
  if (n < 2) return;
  // Back substitution; x1 and x2 hold the solved rows i + 1 and i + 2.
  V x1[kVec], x2[kVec];
  {
    const double* last = B + (n - 1) * ld;
    double* row = B + (n - 2) * ld;
    const V l1 = lanes_of<V>(lower[2 * (n - 2)]);
    for (int v = 0; v < kVec; ++v) {
      x2[v] = load<V>(last + v * kStep);
      x1[v] = load<V>(row + v * kStep) - l1 * x2[v];
      store<V>(row + v * kStep, x1[v]);
    }
  }
  for (int64_t i = n - 3; i >= 0; --i) {
    double* row = B + i * ld;
    const V l1 = lanes_of<V>(lower[2 * i]);
    const V l2 = lanes_of<V>(lower[2 * i + 1]);
    for (int v = 0; v < kVec; ++v) {
      const V x = (load<V>(row + v * kStep) - l1 * x1[v]) - l2 * x2[v];
      x2[v] = x1[v];
      x1[v] = x;
      store<V>(row + v * kStep, x);
    }
  }
}

// Takes the columns in strips of four vectors, then single vectors, then single doubles. With four
// lanes, 23 columns split into 16, 4 and 3. The row stride stays cols throughout, since each strip
// is a window into the full block.
template <class V>
QMX_ALWAYS_INLINE void solve_columns(const double* lower, const double* d, int64_t n, double* B,
                                     int64_t cols) noexcept {
  constexpr int64_t kStep = sizeof(V) / sizeof(double);
  int64_t c = 0;
  for (; c + 4 * kStep <= cols; c += 4 * kStep) ldl_solve_strip<V, 4>(lower, d, n, B + c, cols);
  for (; c + kStep <= cols; c += kStep) ldl_solve_strip<V, 1>(lower, d, n, B + c, cols);
  for (; c < cols; ++c) ldl_solve_strip<double, 1>(lower, d, n, B + c, cols);
}

void solve_columns_baseline(const double* lower, const double* d, int64_t n, double* B, int64_t cols) noexcept {
  solve_columns<qmx::simd::V2>(lower, d, n, B, cols);
}

// The always-inlined templates are compiled for this function's target, which confines the wider
// instructions to it; it must run only where the processor supports them.
QMX_TARGET_AVX2 void solve_columns_avx2(const double* lower, const double* d, int64_t n, double* B,
                                        int64_t cols) noexcept {
  solve_columns<qmx::simd::V4>(lower, d, n, B, cols);
}

}  // namespace

qmx_status_t qmx_banded5_solve_columns_in_place(const double* lower, const double* d, int64_t n, double* B,
                                                int64_t cols, qmx::simd::Isa isa) noexcept {
  if (lower == nullptr || d == nullptr || (B == nullptr && cols > 0)) return QMX_STATUS_NULL_POINTER;
  if (n < 1 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // isa is taken at its word and not compared with the processor; every value other than kAvx2
  // gets the baseline build.
  if (isa == qmx::simd::Isa::kAvx2) {
    solve_columns_avx2(lower, d, n, B, cols);
  } else {
    solve_columns_baseline(lower, d, n, B, cols);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_banded5_solve_into(const double* lower, const double* d, int64_t n, const double* rhs,
                                    double* x) noexcept {
  if (lower == nullptr || d == nullptr || rhs == nullptr || x == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  ldl_solve(lower, d, n, rhs, x);
  return QMX_STATUS_OK;
}

// out is overwritten without releasing what it held, so a record that still owns arrays has to go
// through qmx_banded5_free first.
qmx_status_t qmx_banded5_factor(const double* main, const double* off1, const double* off2, int64_t n,
                                qmx_banded5_t* out) noexcept {
  if (main == nullptr || off1 == nullptr || off2 == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  *out = qmx_banded5_t{0, nullptr, nullptr};
  int64_t lower_count = 0;
  double* d = qmx::core::xmalloc_array<double>(n);
  double* lower = qmx::core::checked_mul(n, 2, &lower_count) ? qmx::core::xmalloc_array<double>(lower_count)
                                                               : nullptr;
  // An overflow of 2n leaves lower null and is reported as out of memory too. Either array may be
  // the one that exists, and free accepts null for the other.
  if (d == nullptr || lower == nullptr) {
    std::free(d);
    std::free(lower);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  const qmx_status_t status = qmx_banded5_factor_into(lower, d, main, off1, off2, n);
  // On failure out is still the empty record set above, so the caller has nothing to release.
  if (status != QMX_STATUS_OK) {
    std::free(d);
    std::free(lower);
    return status;
  }
  *out = qmx_banded5_t{n, lower, d};
  return QMX_STATUS_OK;
}

qmx_status_t qmx_banded5_solve(const qmx_banded5_t* fact, const double* rhs, double* x) noexcept {
  if (rhs == nullptr || x == nullptr || fact == nullptr) return QMX_STATUS_NULL_POINTER;
  if (fact->n <= 0 || fact->lower == nullptr || fact->d == nullptr) return QMX_STATUS_INVALID_ARGUMENT;
  ldl_solve(fact->lower, fact->d, fact->n, rhs, x);
  return QMX_STATUS_OK;
}

// Resetting the record makes a second call on it harmless, but a copy of the struct would keep
// dangling pointers.
void qmx_banded5_free(qmx_banded5_t* fact) noexcept {
  if (fact == nullptr) return;
  std::free(fact->lower);
  std::free(fact->d);
  *fact = qmx_banded5_t{0, nullptr, nullptr};
}

// For reference (3, 4) and candidate (3, 5) the result is 1 / 5 = 0.2. Two zero vectors give 0,
// while a nonzero candidate against a zero reference usually gives a huge value, so a test for
// small change does not pass.
double qmx_relative_l2_diff(const double* reference, const double* candidate, int64_t n) noexcept {
  if (n < 1) return 0.0;
  double diff_sq = 0.0;
  double ref_sq = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double delta = candidate[i] - reference[i];
    diff_sq += delta * delta;
  }
  for (int64_t i = 0; i < n; ++i) ref_sq += reference[i] * reference[i];
  double denom = std::sqrt(ref_sq);
  if (denom < DBL_MIN) denom = DBL_MIN;  // a zero reference must not divide by zero; NaN is kept
  return std::sqrt(diff_sq) / denom;
}
