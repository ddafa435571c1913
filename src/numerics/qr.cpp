#include "numerics/qr.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/data_unit.hpp"

namespace {

namespace simd = qmx::simd;

// The Householder QR of qmx_householder_qr, its trailing-column updates taken as many columns
// at a time as V has lanes: every element sees the same operations in the same order (the
// dot products still summed row by row), so every build gives the same bits.
template <class V>
QMX_ALWAYS_INLINE void householder_qr_lanes(double* A, int64_t m, int64_t n, double* tau) noexcept {
  constexpr int64_t kLanes = simd::kLanes<V>;
  for (int64_t i = 0; i < n; ++i) {
    double* col_row_i = A + i * n;
    double sum_sq = 0.0;
    for (int64_t r = i; r < m; ++r) {
      const double v = A[r * n + i];
      sum_sq += v * v;
    }
    const double norm = std::sqrt(sum_sq);
    const double x0 = col_row_i[i];
    if (norm == 0.0) {
      tau[i] = 0.0;
      continue;
    }
    // Reflect onto the side opposite the leading element, so beta never cancels.
    const double alpha = (x0 >= 0.0) ? -norm : norm;
    col_row_i[i] = alpha;
    const double beta = x0 - alpha;
    tau[i] = 2.0 / ((alpha * -2.0) * beta) * beta * beta;
    const double inv_beta = 1.0 / beta;
    for (int64_t r = i + 1; r < m; ++r) A[r * n + i] *= inv_beta;

    // Apply H_i to the trailing columns. The dot products v.A[:, j] are accumulated row by
    // row (each still summed in row order) in tau[i+1 .. n-1], which later steps overwrite:
    // this walks A along its rows instead of down its columns, without scratch memory.
    const double t = tau[i];
    double* w = tau;
    const int64_t first = i + 1;
    const int64_t whole = first + (n - first) / kLanes * kLanes;
    // Four rows at a time: each w[j] still takes their products one row after the other, but
    // is loaded and stored once per four rows, and each w[j] read once per four row updates.
    for (int64_t j = first; j < n; ++j) w[j] = col_row_i[j];
    int64_t r = first;
    for (; r + 4 <= m; r += 4) {
      const double* r0 = A + r * n;
      const double* r1 = r0 + n;
      const double* r2 = r1 + n;
      const double* r3 = r2 + n;
      const V v0 = simd::splat<V>(r0[i]), v1 = simd::splat<V>(r1[i]), v2 = simd::splat<V>(r2[i]),
              v3 = simd::splat<V>(r3[i]);
      for (int64_t j = first; j < whole; j += kLanes) {
        V s = simd::load<V>(w + j);
        s = s + v0 * simd::load<V>(r0 + j);
        s = s + v1 * simd::load<V>(r1 + j);
        s = s + v2 * simd::load<V>(r2 + j);
        s = s + v3 * simd::load<V>(r3 + j);
        simd::store<V>(w + j, s);
      }
      for (int64_t j = whole; j < n; ++j) {
        double s = w[j];
        s += r0[i] * r0[j];
        s += r1[i] * r1[j];
        s += r2[i] * r2[j];
        s += r3[i] * r3[j];
        w[j] = s;
      }
    }
    for (; r < m; ++r) {
      const double* row = A + r * n;
      const double v = row[i];
      const V vv = simd::splat<V>(v);
      for (int64_t j = first; j < whole; j += kLanes) {
        simd::store<V>(w + j, simd::load<V>(w + j) + vv * simd::load<V>(row + j));
      }
      for (int64_t j = whole; j < n; ++j) w[j] += v * row[j];
    }
    for (int64_t j = first; j < n; ++j) {
      w[j] = w[j] * t;
      col_row_i[j] -= w[j];
    }
    for (r = first; r + 4 <= m; r += 4) {
      double* r0 = A + r * n;
      double* r1 = r0 + n;
      double* r2 = r1 + n;
      double* r3 = r2 + n;
      const V v0 = simd::splat<V>(r0[i]), v1 = simd::splat<V>(r1[i]), v2 = simd::splat<V>(r2[i]),
              v3 = simd::splat<V>(r3[i]);
      for (int64_t j = first; j < whole; j += kLanes) {
        const V wj = simd::load<V>(w + j);
        simd::store<V>(r0 + j, simd::load<V>(r0 + j) - v0 * wj);
        simd::store<V>(r1 + j, simd::load<V>(r1 + j) - v1 * wj);
        simd::store<V>(r2 + j, simd::load<V>(r2 + j) - v2 * wj);
        simd::store<V>(r3 + j, simd::load<V>(r3 + j) - v3 * wj);
      }
      for (int64_t j = whole; j < n; ++j) {
        r0[j] -= r0[i] * w[j];
        r1[j] -= r1[i] * w[j];
        r2[j] -= r2[i] * w[j];
        r3[j] -= r3[i] * w[j];
      }
    }
    for (; r < m; ++r) {
      double* row = A + r * n;
      const double v = row[i];
      const V vv = simd::splat<V>(v);
      for (int64_t j = first; j < whole; j += kLanes) {
        simd::store<V>(row + j, simd::load<V>(row + j) - vv * simd::load<V>(w + j));
      }
      for (int64_t j = whole; j < n; ++j) row[j] -= v * w[j];
    }
  }
}

void householder_qr_baseline(double* A, int64_t m, int64_t n, double* tau) noexcept {
  householder_qr_lanes<simd::V2>(A, m, n, tau);
}

QMX_TARGET_AVX2 void householder_qr_avx2(double* A, int64_t m, int64_t n, double* tau) noexcept {
  householder_qr_lanes<simd::V4>(A, m, n, tau);
}

}  // namespace

qmx_status_t qmx_householder_qr(double* A, int64_t m, int64_t n, double* tau, qmx::simd::Isa isa) noexcept {
  if (A == nullptr || tau == nullptr) return QMX_STATUS_NULL_POINTER;
  if (m <= 0 || m < n || n <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  (isa == qmx::simd::Isa::kAvx2 ? householder_qr_avx2 : householder_qr_baseline)(A, m, n, tau);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_householder_qr(double* A, int64_t m, int64_t n, double* tau) noexcept {
  return qmx_householder_qr(A, m, n, tau, qmx::simd::native_isa());
}

qmx_status_t qmx_apply_qt(const double* A, int64_t m, int64_t n, const double* tau, double* b) noexcept {
  if (tau == nullptr || b == nullptr || A == nullptr) return QMX_STATUS_NULL_POINTER;
  if (m <= 0 || m < n || n <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  for (int64_t i = 0; i < n; ++i) {
    if (tau[i] == 0.0) continue;
    double w = b[i];
    for (int64_t r = i + 1; r < m; ++r) w += A[r * n + i] * b[r];
    const double d = tau[i] * w;
    b[i] -= d;
    for (int64_t r = i + 1; r < m; ++r) b[r] -= A[r * n + i] * d;
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_back_solve_R(const double* A, int64_t m, int64_t n, const double* rhs, double* x) noexcept {
  if (rhs == nullptr || x == nullptr || A == nullptr) return QMX_STATUS_NULL_POINTER;
  if (m < 1 || m < n || n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
  double max_diag = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double d = std::fabs(A[i * n + i]);
    if (d > max_diag) max_diag = d;  // a NaN diagonal element is passed over
  }
  // Rank test relative to the largest pivot, scaled by the problem size.
  const double tol = (static_cast<double>(n) * kEpsilon) * max_diag;
  for (int64_t j = n - 1; j >= 0; --j) {
    const double* row = A + j * n;
    double s = rhs[j];
    for (int64_t c = j + 1; c < n; ++c) s -= row[c] * x[c];
    if (std::fabs(row[j]) <= tol) return QMX_STATUS_NUMERICAL_FAILURE;
    x[j] = s / row[j];
  }
  return QMX_STATUS_OK;
}

namespace {

// Columns per block of the ridge factorisation.
constexpr int64_t kRidgeBlock = 32;

// [X; root I] as the (n + p) x p row-major A.
void build_ridge_system(const double* X, int64_t n, int64_t p, double root, double* A) noexcept {
  std::copy(X, X + n * p, A);
  std::fill(A + n * p, A + (n + p) * p, 0.0);
  for (int64_t j = 0; j < p; ++j) A[(n + j) * p + j] = root;
}

// Householder step i on every lane of a block (kRidgeBlock columns side by side, row-major),
// over its rows i .. n + i: the operations of qmx_householder_qr on each column, in its order.
// v is the reflector below its implicit leading 1. A non-finite product w turns a lane of
// `spoilt` into NaN.
template <class V>
QMX_ALWAYS_INLINE void reflect_lanes(const double* v, double t, int64_t n, double* head, V& spoilt) noexcept {
  constexpr int64_t kLanes = simd::kLanes<V>;
  constexpr int kVecs = static_cast<int>(kRidgeBlock / kLanes);
  V w[kVecs];
#pragma GCC unroll 8
  for (int k = 0; k < kVecs; ++k) w[k] = simd::load<V>(head + k * kLanes);
  for (int64_t r = 0; r < n; ++r) {
    const V v_r = simd::splat<V>(v[r]);
    const double* row = head + (r + 1) * kRidgeBlock;
#pragma GCC unroll 8
    for (int k = 0; k < kVecs; ++k) w[k] = w[k] + v_r * simd::load<V>(row + k * kLanes);
  }
  const V t_v = simd::splat<V>(t);
#pragma GCC unroll 8
  for (int k = 0; k < kVecs; ++k) {
    w[k] = w[k] * t_v;
    simd::store<V>(head + k * kLanes, simd::load<V>(head + k * kLanes) - w[k]);
    spoilt = spoilt + w[k] * simd::zero<V>();
  }
  for (int64_t r = 0; r < n; ++r) {
    const V v_r = simd::splat<V>(v[r]);
    double* row = head + (r + 1) * kRidgeBlock;
#pragma GCC unroll 8
    for (int k = 0; k < kVecs; ++k) simd::store<V>(row + k * kLanes, simd::load<V>(row + k * kLanes) - v_r * w[k]);
  }
}

// The factorisation of [X; root I] by blocks of kRidgeBlock columns, left-looking: a block is
// packed, meets every earlier reflector, factorises its own columns and goes back to A. Each
// column thus sees exactly the operations qmx_householder_qr gives it, in the same order,
// except those that cannot change a bit. Step i leaves rows n + i + 1 onwards alone: there the
// penalty rows are still untouched, zero in column i and zero or root in every later column,
// so the reflector entries are 0 * (1 / beta), zeros with the sign of beta, and so are the
// dot-product terms; such a zero changes no sum, because a sum that could be -0 has already
// taken row n + i's term, a zero of the same sign; and the updates subtract zeros. That holds
// while every w stays finite (a 1 / beta that is not, or a norm that overflowed, makes every
// later w NaN): the result is false when one was not, and the plain factorisation must run
// instead. A step is skipped exactly where qmx_householder_qr skips it, on a norm of 0, and that
// decision is kept per step: tau alone cannot tell, since it also rounds to 0 for a column of
// norm near 1e154 ((alpha * -2) * beta overflows), a step that is still applied and may turn
// -0 into +0 or an overflowing w into NaN. `work`: the block, (n + p) x kRidgeBlock, then the n
// entries of each of one block's reflectors, then one byte per step (non-zero: applied).
template <class V>
QMX_ALWAYS_INLINE bool factor_ridge_blocks(const double* X, int64_t n, int64_t p, double root, double* A,
                                           double* tau, double* work) noexcept {
  constexpr int64_t kB = kRidgeBlock;
  const int64_t m = n + p;
  double* block = work;                // rows 0 .. n + j1 - 1 of the block's columns, kB wide
  double* reflectors = work + m * kB;  // step k0 + l's reflector below its leading 1 at l * n
  unsigned char* applied = reinterpret_cast<unsigned char*>(reflectors + n * kB);
  V spoilt = simd::zero<V>();
  bool finite = true;
  for (int64_t j0 = 0; j0 < p; j0 += kB) {
    const int64_t width = std::min(kB, p - j0), j1 = j0 + width, rows = n + j1;
    for (int64_t r = 0; r < n; ++r) {
      double* row = block + r * kB;
      std::copy(X + r * p + j0, X + r * p + j1, row);
      std::fill(row + width, row + kB, 0.0);
    }
    std::fill(block + n * kB, block + rows * kB, 0.0);
    for (int64_t l = 0; l < width; ++l) block[(n + j0 + l) * kB + l] = root;

    // The earlier blocks' reflectors, one block at a time, gathered from A's columns.
    for (int64_t k0 = 0; k0 < j0; k0 += kB) {
      // Row by row, so each row of A is read once: entry e of step k0 + l is in row k0 + l + 1 + e.
      for (int64_t r = k0 + 1; r < n + k0 + kB; ++r) {
        const double* a = A + r * p + k0;
        const int64_t l_end = std::min(kB, r - k0);
        for (int64_t l = std::max<int64_t>(0, r - k0 - n); l < l_end; ++l) reflectors[l * n + (r - k0 - l - 1)] = a[l];
      }
      for (int64_t l = 0; l < kB; ++l) {
        const int64_t i = k0 + l;
        if (applied[i] != 0) reflect_lanes<V>(reflectors + l * n, tau[i], n, block + i * kB, spoilt);
      }
    }

    double zero_below[kB];
    for (int64_t l = 0; l < width; ++l) {
      const int64_t i = j0 + l;
      double* col = block + l;  // col[r * kB] is A[r][i]
      zero_below[l] = 0.0;
      double sum_sq = 0.0;
      for (int64_t r = i; r <= n + i; ++r) {
        const double v = col[r * kB];
        sum_sq += v * v;
      }
      const double norm = std::sqrt(sum_sq);
      const double x0 = col[i * kB];
      const bool skip = norm == 0.0;
      applied[i] = skip ? 0 : 1;
      if (skip) {
        tau[i] = 0.0;
        continue;
      }
      const double alpha = (x0 >= 0.0) ? -norm : norm;
      col[i * kB] = alpha;
      const double beta = x0 - alpha;
      tau[i] = 2.0 / ((alpha * -2.0) * beta) * beta * beta;
      const double inv_beta = 1.0 / beta;
      double* v = reflectors + l * n;
      for (int64_t r = 0; r < n; ++r) {
        double& a = col[(i + 1 + r) * kB];
        a *= inv_beta;
        v[r] = a;
      }
      zero_below[l] = 0.0 * inv_beta;
      for (int64_t r = n + i + 1; r < rows; ++r) col[r * kB] = zero_below[l];

      // Step i on the block's later columns.
      const double t = tau[i];
      double* head = block + i * kB;
      double w[kB];
      for (int64_t c = l + 1; c < width; ++c) w[c] = head[c];
      for (int64_t r = 0; r < n; ++r) {
        const double* row = head + (r + 1) * kB;
        const double v_r = v[r];
        for (int64_t c = l + 1; c < width; ++c) w[c] += v_r * row[c];
      }
      for (int64_t c = l + 1; c < width; ++c) {
        w[c] = w[c] * t;
        head[c] -= w[c];
        if (!std::isfinite(w[c])) finite = false;
      }
      for (int64_t r = 0; r < n; ++r) {
        double* row = head + (r + 1) * kB;
        const double v_r = v[r];
        for (int64_t c = l + 1; c < width; ++c) row[c] -= v_r * w[c];
      }
    }

    for (int64_t r = 0; r < rows; ++r) std::copy(block + r * kB, block + r * kB + width, A + r * p + j0);
    for (int64_t r = rows; r < m; ++r) std::copy(zero_below, zero_below + width, A + r * p + j0);
  }
  for (int64_t k = 0; k < simd::kLanes<V>; ++k) finite = finite && spoilt[k] == 0.0;
  return finite;
}

bool factor_ridge_baseline(const double* X, int64_t n, int64_t p, double root, double* A, double* tau,
                           double* work) noexcept {
  return factor_ridge_blocks<simd::V2>(X, n, p, root, A, tau, work);
}

QMX_TARGET_AVX2 bool factor_ridge_avx2(const double* X, int64_t n, int64_t p, double root, double* A, double* tau,
                                       double* work) noexcept {
  return factor_ridge_blocks<simd::V4>(X, n, p, root, A, tau, work);
}

}  // namespace

int64_t qmx_householder_qr_ridge_work(int64_t n, int64_t p) noexcept {
  constexpr int64_t kBytes = sizeof(double);
  return (2 * n + p) * kRidgeBlock + (p + kBytes - 1) / kBytes;
}

qmx_status_t qmx_householder_qr_ridge(const double* X, int64_t n, int64_t p, double root, double* A, double* tau,
                                      double* work, qmx::simd::Isa isa) noexcept {
  if (X == nullptr || A == nullptr || tau == nullptr || work == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 1 || p < 1) return QMX_STATUS_INVALID_ARGUMENT;
  // The zero signs of the skipped rows follow from a root of +0 or above.
  if (root >= 0.0 && !std::signbit(root) &&
      (isa == simd::Isa::kAvx2 ? factor_ridge_avx2 : factor_ridge_baseline)(X, n, p, root, A, tau, work)) {
    return QMX_STATUS_OK;
  }
  build_ridge_system(X, n, p, root, A);
  return qmx_householder_qr(A, n + p, p, tau);
}

// ---- Column-pivoted QR and least-norm solutions, column-major ----------------------------
//
// Each column is contiguous, and the lanes run down the rows. A dot product over rows is summed
// in four running sums, over the rows i with i mod 4 = 0, 1, 2, 3 of each block of four, joined
// as (s0 + s1) + (s2 + s3), with the rows past the last whole block added after in order: the
// same operations on two lanes twice as on four lanes once, so every build gives the same bits.

namespace {

using qmx::numerics::PivotLater;

// The four running sums of a dot product joined, then the rows past the last whole block.
template <class V>
QMX_ALWAYS_INLINE double joined(const V (&s)[4 / simd::kLanes<V>]) noexcept {
  if constexpr (simd::kLanes<V> == 4) return (s[0][0] + s[0][1]) + (s[0][2] + s[0][3]);
  return (s[0][0] + s[0][1]) + (s[1][0] + s[1][1]);
}

// The largest magnitude of n values (0 for none).
double largest_of(const double* x, int64_t n) noexcept {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// |x| over n values summed in the unit 2^e, where the squares stay in the normal range.
template <class V>
QMX_ALWAYS_INLINE double norm_in(const double* x, int64_t n, int e) noexcept {
  constexpr int kL = simd::kLanes<V>, kVecs = 4 / kL;
  const qmx::numerics::PowerOfTwo down(-e);
  const V a = simd::splat<V>(down.a), b = simd::splat<V>(down.b);
  V s[kVecs];
  #pragma GCC unroll 4
  for (int l = 0; l < kVecs; ++l) s[l] = simd::zero<V>();
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    #pragma GCC unroll 4
    for (int l = 0; l < kVecs; ++l) {
      const V v = simd::load<V>(x + i + l * kL) * a * b;
      s[l] = s[l] + v * v;
    }
  }
  double d = joined<V>(s);
  for (; i < n; ++i) {
    const double v = down(x[i]);
    d += v * v;
  }
  return qmx::numerics::DataUnit{e}.of(std::sqrt(d));
}

// The reflector that takes (alpha, x) to (beta, 0), |x| = x_norm > 0 (LAPACK's dlarfg):
// beta = -sign(alpha) |(alpha, x)|, the vector x / (alpha - beta) (returned as its divisor),
// the scalar (beta - alpha) / beta. |(alpha, x)| is taken in the unit of its larger part.
struct Reflector {
  double beta, divisor, tau;
};
Reflector reflector_of(double alpha, double x_norm) noexcept {
  const qmx::numerics::DataUnit unit = qmx::numerics::data_unit_of(std::max(std::fabs(alpha), x_norm));
  const qmx::numerics::PowerOfTwo down(-unit.exponent);
  const double a = down(alpha), x = down(x_norm);
  const double beta = -std::copysign(unit.of(std::sqrt(a * a + x * x)), alpha);
  return {beta, alpha - beta, (beta - alpha) / beta};
}

// Reflector k (its vector v below the diagonal of column k, implicit leading 1, scalar t)
// applied to kCols columns from column j of the column-major A: w = t (a_k + v . a below), then
// a_k -= w and a below -= w v. The columns share the loads of v.
template <class V, int kCols>
QMX_ALWAYS_INLINE void reflect_columns(double* A, int64_t ld, int64_t m, int64_t k, double t, int64_t j) noexcept {
  constexpr int kL = simd::kLanes<V>, kVecs = 4 / kL;
  const double* v = A + k * ld + k + 1;
  const int64_t n = m - k - 1;
  double* below[kCols];
  V s[kCols][kVecs];
  #pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
    below[c] = A + (j + c) * ld + k + 1;
    #pragma GCC unroll 4
    for (int b = 0; b < kVecs; ++b) s[c][b] = simd::zero<V>();
  }
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    #pragma GCC unroll 4
    for (int b = 0; b < kVecs; ++b) {
      const V vb = simd::load<V>(v + i + b * kL);
      #pragma GCC unroll 4
      for (int c = 0; c < kCols; ++c) s[c][b] = s[c][b] + vb * simd::load<V>(below[c] + i + b * kL);
    }
  }
  double w[kCols];
  V wv[kCols];
  #pragma GCC unroll 4
  for (int c = 0; c < kCols; ++c) {
    double d = joined<V>(s[c]);
    for (int64_t r = i; r < n; ++r) d += v[r] * below[c][r];
    double& head = below[c][-1];
    w[c] = (head + d) * t;
    head -= w[c];
    wv[c] = simd::splat<V>(w[c]);
  }
  i = 0;
  for (; i + kL <= n; i += kL) {
    const V vi = simd::load<V>(v + i);
    #pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) simd::store<V>(below[c] + i, simd::load<V>(below[c] + i) - vi * wv[c]);
  }
  for (; i < n; ++i) {
    #pragma GCC unroll 4
    for (int c = 0; c < kCols; ++c) below[c][i] -= v[i] * w[c];
  }
}

template <class V>
QMX_ALWAYS_INLINE void reflect_trailing(double* A, int64_t ld, int64_t m, int64_t width, int64_t k,
                                        double t) noexcept {
  int64_t j = k + 1;
  for (; j + 4 <= width; j += 4) reflect_columns<V, 4>(A, ld, m, k, t, j);
  for (; j < width; ++j) reflect_columns<V, 1>(A, ld, m, k, t, j);
}

template <class V>
QMX_ALWAYS_INLINE int64_t householder_qr_pivoted_lanes(double* A, int64_t m, int64_t width, int64_t ld,
                                                       int64_t candidates, double level, const PivotLater& later,
                                                       int64_t* perm, double* tau, double* work) noexcept {
  const int64_t c = candidates;
  // Per candidate: its norm, the norm of what is left of it (downdated step by step) and that
  // norm where it was last summed, the exponent of its unit, what it must keep beyond the level
  // and whether it is a later one.
  double* norm0 = work;
  double* left = work + c;
  double* summed = work + 2 * c;
  double* exponent = work + 3 * c;
  double* floor = work + 4 * c;
  double* is_later = work + 5 * c;
  const int64_t first_later = c - later.count;
  for (int64_t j = 0; j < c; ++j) {
    const double* a = A + j * ld;
    const int e = qmx::numerics::data_unit_of(largest_of(a, m)).exponent;
    exponent[j] = e;
    norm0[j] = left[j] = summed[j] = norm_in<V>(a, m, e);
    const bool is_later_j = j >= first_later;
    floor[j] = level * norm0[j] + (is_later_j && later.rounding != nullptr ? later.rounding[j - first_later] : 0.0);
    is_later[j] = is_later_j ? 1.0 : 0.0;
    perm[j] = j;
  }
  // A downdated norm keeps its relative accuracy while it stays above sqrt(u) (in its square)
  // of where it was last summed; below that it is summed again (LAPACK's dlaqp2).
  const double resum = std::sqrt(0x1p-52);
  const int64_t steps = std::min(m, c);
  int64_t picks_left = later.picks;
  int64_t k = 0;
  for (; k < steps; ++k) {
    // The largest share among the columns above their floors, a later one only where no other
    // is and while picks are left.
    int64_t p = -1;
    double best = 0.0;
    for (const double group : {0.0, 1.0}) {
      if (group == 1.0 && picks_left == 0) break;
      for (int64_t j = k; j < c; ++j) {
        if (is_later[j] != group || !(left[j] > floor[j])) continue;
        const double share = left[j] / norm0[j];
        if (p < 0 || share > best) {
          best = share;
          p = j;
        }
      }
      if (p >= 0) break;
    }
    if (p < 0) break;
    if (is_later[p] != 0.0) --picks_left;
    if (p != k) {
      std::swap_ranges(A + k * ld, A + k * ld + m, A + p * ld);
      for (double* v : {norm0, left, summed, exponent, floor, is_later}) std::swap(v[k], v[p]);
      std::swap(perm[k], perm[p]);
    }
    double* a = A + k * ld;
    const double x_norm = norm_in<V>(a + k + 1, m - k - 1, static_cast<int>(exponent[k]));
    if (x_norm == 0.0) {
      tau[k] = 0.0;
    } else {
      const Reflector h = reflector_of(a[k], x_norm);
      for (int64_t r = k + 1; r < m; ++r) a[r] /= h.divisor;
      a[k] = h.beta;
      tau[k] = h.tau;
      reflect_trailing<V>(A, ld, m, width, k, h.tau);
    }
    for (int64_t j = k + 1; j < c; ++j) {
      if (left[j] == 0.0) continue;
      const double ratio = std::fabs(A[j * ld + k]) / left[j];
      const double kept = std::max(0.0, 1.0 - ratio * ratio);
      const double drift = left[j] / summed[j];
      if (kept * (drift * drift) <= resum) {
        left[j] = summed[j] = norm_in<V>(A + j * ld + k + 1, m - k - 1, static_cast<int>(exponent[j]));
      } else {
        left[j] *= std::sqrt(kept);
      }
    }
  }
  return k;
}

// Columns [from, to) of the column-major A, rows 0 .. r-1, become R^-1 of themselves, R their
// upper triangle: for each column, x_i = c_i / R_ii from the last row up, its multiple of R's
// column i taken off the rows above.
template <class V>
QMX_ALWAYS_INLINE void back_substitute_lanes(double* A, int64_t ld, int64_t r, int64_t from, int64_t to) noexcept {
  constexpr int kL = simd::kLanes<V>;
  for (int64_t j = from; j < to; ++j) {
    double* x = A + j * ld;
    for (int64_t i = r - 1; i >= 0; --i) {
      const double* R_i = A + i * ld;
      const double xi = x[i] / R_i[i];
      x[i] = xi;
      const V xv = simd::splat<V>(xi);
      int64_t l = 0;
      for (; l + kL <= i; l += kL) simd::store<V>(x + l, simd::load<V>(x + l) - xv * simd::load<V>(R_i + l));
      for (; l < i; ++l) x[l] -= xi * R_i[l];
    }
  }
}

template <class V>
QMX_ALWAYS_INLINE void least_norm_lanes(double* x, int64_t p, int64_t q, const double* N, int64_t e, double* work,
                                        int64_t* order) noexcept {
  // min over Y of |x - N Y|: QR of M = [N x] (p x (e + q), column-major) with N's columns
  // pivoted, Y by back substitution, then x - N Y.
  double* M = work;
  double* tau = M + p * (e + q);
  double* scratch = tau + e;
  std::copy(N, N + p * e, M);
  std::copy(x, x + p * q, M + p * e);
  const int64_t rank = householder_qr_pivoted_lanes<V>(M, p, e + q, p, e, 0.0, PivotLater{}, order, tau, scratch);
  back_substitute_lanes<V>(M, p, rank, e, e + q);
  constexpr int kL = simd::kLanes<V>;
  for (int64_t t = 0; t < q; ++t) {
    double* xt = x + t * p;
    const double* y = M + (e + t) * p;
    for (int64_t k = 0; k < rank; ++k) {
      const double* n = N + order[k] * p;
      const V yv = simd::splat<V>(y[k]);
      int64_t i = 0;
      for (; i + kL <= p; i += kL) simd::store<V>(xt + i, simd::load<V>(xt + i) - yv * simd::load<V>(n + i));
      for (; i < p; ++i) xt[i] -= y[k] * n[i];
    }
  }
}

int64_t householder_qr_pivoted_baseline(double* A, int64_t m, int64_t width, int64_t ld, int64_t candidates,
                                        double level, const PivotLater& later, int64_t* perm, double* tau,
                                        double* work) noexcept {
  return householder_qr_pivoted_lanes<simd::V2>(A, m, width, ld, candidates, level, later, perm, tau, work);
}

QMX_TARGET_AVX2 int64_t householder_qr_pivoted_avx2(double* A, int64_t m, int64_t width, int64_t ld,
                                                    int64_t candidates, double level, const PivotLater& later,
                                                    int64_t* perm, double* tau, double* work) noexcept {
  return householder_qr_pivoted_lanes<simd::V4>(A, m, width, ld, candidates, level, later, perm, tau, work);
}

void back_substitute_baseline(double* A, int64_t ld, int64_t r, int64_t from, int64_t to) noexcept {
  back_substitute_lanes<simd::V2>(A, ld, r, from, to);
}

QMX_TARGET_AVX2 void back_substitute_avx2(double* A, int64_t ld, int64_t r, int64_t from, int64_t to) noexcept {
  back_substitute_lanes<simd::V4>(A, ld, r, from, to);
}

void least_norm_baseline(double* x, int64_t p, int64_t q, const double* N, int64_t e, double* work,
                         int64_t* order) noexcept {
  least_norm_lanes<simd::V2>(x, p, q, N, e, work, order);
}

QMX_TARGET_AVX2 void least_norm_avx2(double* x, int64_t p, int64_t q, const double* N, int64_t e, double* work,
                                     int64_t* order) noexcept {
  least_norm_lanes<simd::V4>(x, p, q, N, e, work, order);
}

}  // namespace

int64_t qmx_householder_qr_pivoted_work(int64_t candidates) noexcept { return 6 * candidates; }

int64_t qmx_householder_qr_pivoted(double* A, int64_t m, int64_t width, int64_t ld, int64_t candidates, double level,
                                   const PivotLater& later, int64_t* perm, double* tau, double* work) noexcept {
  return (simd::native_isa() == simd::Isa::kAvx2 ? householder_qr_pivoted_avx2 : householder_qr_pivoted_baseline)(
      A, m, width, ld, candidates, level, later, perm, tau, work);
}

void qmx_back_substitute(double* A, int64_t ld, int64_t r, int64_t from, int64_t to) noexcept {
  (simd::native_isa() == simd::Isa::kAvx2 ? back_substitute_avx2 : back_substitute_baseline)(A, ld, r, from, to);
}

int64_t qmx_least_norm_work(int64_t p, int64_t q, int64_t e) noexcept {
  return p * (e + q) + e + qmx_householder_qr_pivoted_work(e);
}

void qmx_least_norm(double* x, int64_t p, int64_t q, const double* N, int64_t e, double* work,
                    int64_t* order) noexcept {
  (simd::native_isa() == simd::Isa::kAvx2 ? least_norm_avx2 : least_norm_baseline)(x, p, q, N, e, work, order);
}
