#include "models/pls_kernels.hpp"

#include <algorithm>

#include "numerics/rounding_bounds.hpp"

#include "core/simd.hpp"

namespace qmx::core::pls {

namespace {

// Two doubles per operation; element-wise arithmetic is exactly that of the scalar loop
// (no contraction, each lane its own sum).
using simd::V2;
constexpr auto load2 = simd::load<V2>;
constexpr auto store2 = simd::store<V2>;
constexpr auto splat2 = simd::splat<V2>;

// y[j] += x[j] * a for j < p.
inline void axpy(double* __restrict y, const double* __restrict x, double a, int64_t p) {
  const V2 av = splat2(a);
  int64_t j = 0;
  for (; j + 4 <= p; j += 4) {
    store2(y + j, load2(y + j) + load2(x + j) * av);
    store2(y + j + 2, load2(y + j + 2) + load2(x + j + 2) * av);
  }
  for (; j < p; ++j) y[j] += x[j] * a;
}

// y[j] += r0[j] * a[0], then r1[j] * a[1], r2[j] * a[2], r3[j] * a[3]: four rows per
// load and store of y, still added in row order.
inline void axpy4(double* __restrict y, const double* __restrict r0, int64_t p, const double* a) {
  const double* r1 = r0 + p;
  const double* r2 = r1 + p;
  const double* r3 = r2 + p;
  const V2 a0 = splat2(a[0]), a1 = splat2(a[1]), a2 = splat2(a[2]), a3 = splat2(a[3]);
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) {
    V2 acc = load2(y + j);
    acc = acc + load2(r0 + j) * a0;
    acc = acc + load2(r1 + j) * a1;
    acc = acc + load2(r2 + j) * a2;
    acc = acc + load2(r3 + j) * a3;
    store2(y + j, acc);
  }
  for (; j < p; ++j) {
    double acc = y[j];
    acc += r0[j] * a[0];
    acc += r1[j] * a[1];
    acc += r2[j] * a[2];
    acc += r3[j] * a[3];
    y[j] = acc;
  }
}

// x[j] -= a * l[j] for j < p.
inline void deflate_row(double* __restrict x, const double* __restrict l, double a, int64_t p) {
  const V2 av = splat2(a);
  int64_t j = 0;
  for (; j + 4 <= p; j += 4) {
    store2(x + j, load2(x + j) - av * load2(l + j));
    store2(x + j + 2, load2(x + j + 2) - av * load2(l + j + 2));
  }
  for (; j < p; ++j) x[j] -= a * l[j];
}

// The dot products of eight rows with w, each summed over j in order; eight
// independent chains keep the adders busy.
inline void dot8(const double* r, int64_t p, const double* w, double* out) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    const double wj = w[j];
    s0 += r[j] * wj;
    s1 += r[p + j] * wj;
    s2 += r[2 * p + j] * wj;
    s3 += r[3 * p + j] * wj;
    s4 += r[4 * p + j] * wj;
    s5 += r[5 * p + j] * wj;
    s6 += r[6 * p + j] * wj;
    s7 += r[7 * p + j] * wj;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
  out[4] = s4;
  out[5] = s5;
  out[6] = s6;
  out[7] = s7;
}

inline double dot1(const double* r, const double* w, int64_t p) {
  double s = 0.0;
  for (int64_t j = 0; j < p; ++j) s += r[j] * w[j];
  return s;
}

}  // namespace

int64_t nipals_start_column(double* Y, int64_t n, int64_t q, numerics::DataUnit unit) {
  const double eps = unit.of(2.220446049250313e-16);
  const double tiny_y = unit.of(10.0 * 2.220446049250313e-16);
  for (int64_t m = 0; m < q; ++m) {
    bool tiny = true;
    for (int64_t i = 0; i < n && tiny; ++i) tiny = std::fabs(Y[i * q + m]) < tiny_y;
    if (tiny) {
      for (int64_t i = 0; i < n; ++i) Y[i * q + m] = 0.0;
    }
  }
  for (int64_t m = 0; m < q; ++m) {
    for (int64_t i = 0; i < n; ++i) {
      if (std::fabs(Y[i * q + m]) > eps) return m;
    }
  }
  return -1;
}

// x[j] -= v[j] for one row, returning the largest |x[j]| after.
double subtract_then_max_abs(double* __restrict x, const double* __restrict v, int64_t p) {
  // |d| as the sign bit cleared; a lane keeps the larger of its value and |d| (a NaN
  // compares false and is passed over, as in the scalar tail).
  using M2 = long long __attribute__((vector_size(16)));
  const M2 magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  V2 largest = splat2(0.0);
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) {
    const V2 d = load2(x + j) - load2(v + j);
    store2(x + j, d);
    const V2 a = reinterpret_cast<V2>(reinterpret_cast<M2>(d) & magnitude);
    largest = a > largest ? a : largest;
  }
  double m = largest[0] > largest[1] ? largest[0] : largest[1];
  for (; j < p; ++j) {
    x[j] -= v[j];
    const double a = std::fabs(x[j]);
    if (a > m) m = a;
  }
  return m;
}

namespace {

// The whole-matrix passes of centring and scaling take four rows at a time: a column's
// running sum or sum of squares is loaded and stored once for the four, which add to it in
// row order, and the largest magnitude is kept in registers for the whole pass. The four
// rows stream side by side, so that wide rows are read in order and narrow ones cost little
// per row.

// Two columns (V2) or one (double) of a row.
QMX_ALWAYS_INLINE double magnitude(double d) { return std::fabs(d); }
QMX_ALWAYS_INLINE V2 magnitude(V2 d) {
  using M2 = long long __attribute__((vector_size(16)));
  const M2 mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return reinterpret_cast<V2>(reinterpret_cast<M2>(d) & mask);
}
template <class V>
QMX_ALWAYS_INLINE V load_as(const double* p) {
  return simd::load<V>(p);
}
template <class V>
QMX_ALWAYS_INLINE void store_as(double* p, V v) {
  simd::store<V>(p, v);
}

// One value x of a row: x -= c (kSubtract) or x /= c (kDivide), written back when either is
// set; then q += x * x (kSquares) and the larger of top and |x| into top (kLargest; a NaN is
// passed over).
template <bool kSubtract, bool kDivide, bool kSquares, bool kLargest, class V>
QMX_ALWAYS_INLINE void centre_value(double* r, V c, V& q, V& top) {
  V x = load_as<V>(r);
  if constexpr (kSubtract) x = x - c;
  if constexpr (kDivide) x = x / c;
  if constexpr (kSubtract || kDivide) store_as<V>(r, x);
  if constexpr (kSquares) q = q + x * x;
  if constexpr (kLargest) {
    const V a = magnitude(x);
    top = a > top ? a : top;
  }
}

// Columns [j, j + width of V) of kRows rows (1 or 4) from r, at row stride p; row k's
// largest magnitude goes to top[k], so that the four rows' comparisons run side by side.
template <bool kSubtract, bool kDivide, bool kSquares, bool kLargest, int kRows, class V>
QMX_ALWAYS_INLINE void centre_columns(double* r, int64_t p, int64_t j, const double* v, double* ss, V* top) {
  V c{}, q{};
  if constexpr (kSubtract || kDivide) c = load_as<V>(v + j);
  if constexpr (kSquares) q = load_as<V>(ss + j);
#pragma GCC unroll 4
  for (int k = 0; k < kRows; ++k) centre_value<kSubtract, kDivide, kSquares, kLargest>(r + k * p + j, c, q, top[k]);
  if constexpr (kSquares) store_as<V>(ss + j, q);
}

template <bool kSubtract, bool kDivide, bool kSquares, bool kLargest, int kRows>
QMX_ALWAYS_INLINE void centre_row_group(double* r, int64_t p, const double* v, double* ss, V2* top2, double* top1) {
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) centre_columns<kSubtract, kDivide, kSquares, kLargest, kRows>(r, p, j, v, ss, top2);
  if (j < p) centre_columns<kSubtract, kDivide, kSquares, kLargest, kRows>(r, p, j, v, ss, top1);
}

template <bool kSubtract, bool kDivide, bool kSquares, bool kLargest>
double centre_rows(double* X, int64_t rows, int64_t p, const double* v, double* ss) {
  V2 top2[4] = {splat2(0.0), splat2(0.0), splat2(0.0), splat2(0.0)};
  double top1[4] = {0.0, 0.0, 0.0, 0.0};
  int64_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    centre_row_group<kSubtract, kDivide, kSquares, kLargest, 4>(X + i * p, p, v, ss, top2, top1);
  }
  for (; i < rows; ++i) centre_row_group<kSubtract, kDivide, kSquares, kLargest, 1>(X + i * p, p, v, ss, top2, top1);
  double top = 0.0;
  for (int k = 0; k < 4; ++k) {
    for (const double t : {top2[k][0], top2[k][1], top1[k]}) top = t > top ? t : top;
  }
  return top;
}

// s[j..] += the rows' values of the columns [j, j + width of V), rows in order.
template <int kRows, class V>
QMX_ALWAYS_INLINE void sum_columns(double* s, const double* r, int64_t p, int64_t j) {
  V a = load_as<V>(s + j);
#pragma GCC unroll 4
  for (int k = 0; k < kRows; ++k) a = a + load_as<V>(r + k * p + j);
  store_as<V>(s + j, a);
}

template <int kRows>
QMX_ALWAYS_INLINE void sum_row_group(double* s, const double* r, int64_t p) {
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) sum_columns<kRows, V2>(s, r, p, j);
  if (j < p) sum_columns<kRows, double>(s, r, p, j);
}

// s[j..] += the squares of the rows' values of the columns [j, j + width of V), rows in
// order, and top[j..] the larger of it and their magnitudes.
template <int kRows, class V>
QMX_ALWAYS_INLINE void square_columns(double* s, double* top, const double* r, int64_t p, int64_t j) {
  V q = load_as<V>(s + j), t = load_as<V>(top + j);
#pragma GCC unroll 4
  for (int k = 0; k < kRows; ++k) {
    const V x = load_as<V>(r + k * p + j);
    q = q + x * x;
    const V a = magnitude(x);
    t = a > t ? a : t;
  }
  store_as<V>(s + j, q);
  store_as<V>(top + j, t);
}

template <int kRows>
QMX_ALWAYS_INLINE void square_row_group(double* s, double* top, const double* r, int64_t p) {
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) square_columns<kRows, V2>(s, top, r, p, j);
  if (j < p) square_columns<kRows, double>(s, top, r, p, j);
}

// top[j..] = the larger of itself and the rows' magnitudes in the columns [j, j + width of V).
template <int kRows, class V>
QMX_ALWAYS_INLINE void largest_in_columns(double* top, const double* r, int64_t p, int64_t j) {
  V t = load_as<V>(top + j);
#pragma GCC unroll 4
  for (int k = 0; k < kRows; ++k) {
    const V a = magnitude(load_as<V>(r + k * p + j));
    t = a > t ? a : t;
  }
  store_as<V>(top + j, t);
}

template <int kRows>
QMX_ALWAYS_INLINE void largest_in_row_group(double* top, const double* r, int64_t p) {
  int64_t j = 0;
  for (; j + 2 <= p; j += 2) largest_in_columns<kRows, V2>(top, r, p, j);
  if (j < p) largest_in_columns<kRows, double>(top, r, p, j);
}

}  // namespace

bool all_finite_values(const double* x, int64_t n) {
  // x - x is 0 for a finite x and NaN for an infinity or a NaN, which the sums keep.
  V2 a = splat2(0.0), b = splat2(0.0);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V2 u = load2(x + i), v = load2(x + i + 2);
    a = a + (u - u);
    b = b + (v - v);
  }
  double s = (a[0] + a[1]) + (b[0] + b[1]);
  for (; i < n; ++i) s += x[i] - x[i];
  return s == 0.0;
}

bool x_holds_nothing_for(const double* X, int64_t x_count, const double* Y, int64_t y_count) {
  const auto zero = [](double v) { return v == 0.0; };
  return std::all_of(X, X + x_count, zero) && !std::all_of(Y, Y + y_count, zero);
}

void add_rows_into(double* s, const double* X, int64_t rows, int64_t p) {
  int64_t i = 0;
  for (; i + 4 <= rows; i += 4) sum_row_group<4>(s, X + i * p, p);
  for (; i < rows; ++i) sum_row_group<1>(s, X + i * p, p);
}

void column_largest_into(double* top, const double* X, int64_t rows, int64_t p) {
  int64_t i = 0;
  for (; i + 4 <= rows; i += 4) largest_in_row_group<4>(top, X + i * p, p);
  for (; i < rows; ++i) largest_in_row_group<1>(top, X + i * p, p);
}

void add_row_squares_of(double* s, const double* X, int64_t rows, int64_t p) {
  // Read only: the pass writes X back only when it subtracts or divides.
  centre_rows<false, false, true, false>(const_cast<double*>(X), rows, p, nullptr, s);
}

void add_row_squares_and_largest(double* s, double* top, const double* X, int64_t rows, int64_t p) {
  int64_t i = 0;
  for (; i + 4 <= rows; i += 4) square_row_group<4>(s, top, X + i * p, p);
  for (; i < rows; ++i) square_row_group<1>(s, top, X + i * p, p);
}

double subtract_from_rows(double* X, int64_t rows, int64_t p, const double* v, bool largest, double* ss) {
  if (largest && ss != nullptr) return centre_rows<true, false, true, true>(X, rows, p, v, ss);
  if (largest) return centre_rows<true, false, false, true>(X, rows, p, v, nullptr);
  if (ss != nullptr) {
    centre_rows<true, false, true, false>(X, rows, p, v, ss);
  } else {
    centre_rows<true, false, false, false>(X, rows, p, v, nullptr);
  }
  return 0.0;
}

void divide_rows_by(double* X, int64_t rows, int64_t p, const double* v) {
  centre_rows<false, true, false, false>(X, rows, p, v, nullptr);
}

void xt_times(const double* X, int64_t n, int64_t p, const double* u, double* w) {
  std::fill(w, w + p, 0.0);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) axpy4(w, X + i * p, p, u + i);
  for (; i < n; ++i) axpy(w, X + i * p, u[i], p);
}

void deflate_then_xt_times(double* X, int64_t n, int64_t p, const double* t, const double* l, const double* u,
                           double* w) {
  std::fill(w, w + p, 0.0);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    double* r0 = X + i * p;
    double* r1 = r0 + p;
    double* r2 = r1 + p;
    double* r3 = r2 + p;
    const double* ti = t + i;
    const double* ui = u + i;
    const V2 t0 = splat2(ti[0]), t1 = splat2(ti[1]), t2 = splat2(ti[2]), t3 = splat2(ti[3]);
    const V2 u0 = splat2(ui[0]), u1 = splat2(ui[1]), u2 = splat2(ui[2]), u3 = splat2(ui[3]);
    int64_t j = 0;
    for (; j + 2 <= p; j += 2) {
      const V2 lj = load2(l + j);
      const V2 x0 = load2(r0 + j) - t0 * lj;
      const V2 x1 = load2(r1 + j) - t1 * lj;
      const V2 x2 = load2(r2 + j) - t2 * lj;
      const V2 x3 = load2(r3 + j) - t3 * lj;
      store2(r0 + j, x0);
      store2(r1 + j, x1);
      store2(r2 + j, x2);
      store2(r3 + j, x3);
      V2 acc = load2(w + j);
      acc = acc + x0 * u0;
      acc = acc + x1 * u1;
      acc = acc + x2 * u2;
      acc = acc + x3 * u3;
      store2(w + j, acc);
    }
    for (; j < p; ++j) {
      r0[j] -= ti[0] * l[j];
      r1[j] -= ti[1] * l[j];
      r2[j] -= ti[2] * l[j];
      r3[j] -= ti[3] * l[j];
      double acc = w[j];
      acc += r0[j] * ui[0];
      acc += r1[j] * ui[1];
      acc += r2[j] * ui[2];
      acc += r3[j] * ui[3];
      w[j] = acc;
    }
  }
  for (; i < n; ++i) {
    double* row = X + i * p;
    deflate_row(row, l, t[i], p);
    axpy(w, row, u[i], p);
  }
}

void deflate_then_xt_matrix(double* X, int64_t n, int64_t p, const double* t, const double* l, const double* Yt,
                            int64_t q, double* M) {
  if (q == 1) {
    // One target: the fused single-vector passes.
    if (t != nullptr) {
      deflate_then_xt_times(X, n, p, t, l, Yt, M);
    } else {
      xt_times(X, n, p, Yt, M);
    }
    return;
  }
  std::fill(M, M + q * p, 0.0);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    double* r = X + i * p;
    if (t != nullptr) {
      for (int64_t k = 0; k < 4; ++k) deflate_row(r + k * p, l, t[i + k], p);
    }
    // The four rows stay in cache for every target.
    for (int64_t m = 0; m < q; ++m) axpy4(M + m * p, r, p, Yt + m * n + i);
  }
  for (; i < n; ++i) {
    double* row = X + i * p;
    if (t != nullptr) deflate_row(row, l, t[i], p);
    for (int64_t m = 0; m < q; ++m) axpy(M + m * p, row, Yt[m * n + i], p);
  }
}

void xt_matrix(const double* X, int64_t n, int64_t p, const double* Yt, int64_t q, double* M) {
  // Without a deflation X is only read.
  deflate_then_xt_matrix(const_cast<double*>(X), n, p, nullptr, nullptr, Yt, q, M);
}

void deflate(double* X, int64_t n, int64_t p, const double* t, const double* l) {
  for (int64_t i = 0; i < n; ++i) deflate_row(X + i * p, l, t[i], p);
}

namespace {

// The dot products with w of kGroups blocks of rows (a row per lane, as many rows in a block
// as V has lanes) from r at row stride p, into out. Each lane is one row's sum, started from 0
// and taking its terms in feature order. The products are formed along the rows, as many
// features at a time as V has lanes, and transposed into the lanes of their rows (in-lane
// unpacks, then for four lanes an exchange of 16-byte halves), so every product is the plain
// loop's and each lane adds them in its order.
template <class V, int kGroups>
QMX_ALWAYS_INLINE void dot_row_blocks(const double* r, int64_t p, const double* w, double* out) {
  constexpr int kLanes = simd::kLanes<V>;
  V acc[kGroups];
#pragma GCC unroll 4
  for (int g = 0; g < kGroups; ++g) acc[g] = simd::zero<V>();
  int64_t j = 0;
  for (; j + kLanes <= p; j += kLanes) {
    const V wv = simd::load<V>(w + j);
#pragma GCC unroll 4
    for (int g = 0; g < kGroups; ++g) {
      const double* row = r + g * kLanes * p + j;
      if constexpr (kLanes == 2) {
        const V a = simd::load<V>(row) * wv;      // row 0, features j, j + 1
        const V b = simd::load<V>(row + p) * wv;  // row 1
        acc[g] = acc[g] + __builtin_shufflevector(a, b, 0, 2);
        acc[g] = acc[g] + __builtin_shufflevector(a, b, 1, 3);
      } else {
        const V a0 = simd::load<V>(row) * wv;  // row 0, features j .. j + 3
        const V a1 = simd::load<V>(row + p) * wv;
        const V a2 = simd::load<V>(row + 2 * p) * wv;
        const V a3 = simd::load<V>(row + 3 * p) * wv;
        const V e01 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6);  // features j, j + 2 of rows 0, 1
        const V o01 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);  // features j + 1, j + 3
        const V e23 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6);
        const V o23 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
        acc[g] = acc[g] + __builtin_shufflevector(e01, e23, 0, 1, 4, 5);
        acc[g] = acc[g] + __builtin_shufflevector(o01, o23, 0, 1, 4, 5);
        acc[g] = acc[g] + __builtin_shufflevector(e01, e23, 2, 3, 6, 7);
        acc[g] = acc[g] + __builtin_shufflevector(o01, o23, 2, 3, 6, 7);
      }
    }
  }
  for (; j < p; ++j) {
    const V wj = simd::splat<V>(w[j]);
#pragma GCC unroll 4
    for (int g = 0; g < kGroups; ++g) {
      V x;
#pragma GCC unroll 4
      for (int l = 0; l < kLanes; ++l) x[l] = r[(g * kLanes + l) * p + j];
      acc[g] = acc[g] + x * wj;
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < kGroups; ++g) simd::store<V>(out + g * kLanes, acc[g]);
}

template <class V>
QMX_ALWAYS_INLINE void x_times_rows(const double* X, int64_t n, int64_t p, const double* w, double* t) {
  constexpr int64_t kLanes = simd::kLanes<V>;
  int64_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) dot_row_blocks<V, 2>(X + i * p, p, w, t + i);
  for (; i + kLanes <= n; i += kLanes) dot_row_blocks<V, 1>(X + i * p, p, w, t + i);
  for (; i < n; ++i) t[i] = dot1(X + i * p, w, p);
}

void x_times_baseline(const double* X, int64_t n, int64_t p, const double* w, double* t) {
  x_times_rows<V2>(X, n, p, w, t);
}

QMX_TARGET_AVX2 void x_times_avx2(const double* X, int64_t n, int64_t p, const double* w, double* t) {
  x_times_rows<simd::V4>(X, n, p, w, t);
}

// Output row r of C X, kBlocks blocks of lanes (columns j ..) at a time held in registers
// while the rows of X stream past: each lane one entry's sum, from 0 in row order. C's row
// is read at stride `cs` (1, or a column of a row-major matrix).
template <class V, int kBlocks>
QMX_ALWAYS_INLINE void combine_block(const double* c, int64_t cs, int64_t n, const double* X, int64_t p, int64_t j,
                                     double* o) {
  constexpr int kLanes = simd::kLanes<V>;
  V acc[kBlocks];
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) acc[b] = simd::zero<V>();
  for (int64_t i = 0; i < n; ++i) {
    const V ci = simd::splat<V>(c[i * cs]);
    const double* x = X + i * p + j;
#pragma GCC unroll 8
    for (int b = 0; b < kBlocks; ++b) acc[b] = acc[b] + simd::load<V>(x + b * kLanes) * ci;
  }
#pragma GCC unroll 8
  for (int b = 0; b < kBlocks; ++b) simd::store<V>(o + j + b * kLanes, acc[b]);
}

// C's row r starts at C + r * rs and steps by cs. X goes in panels of columns, every output row
// taking a panel before the next: a panel of n rows stays in cache while it is read k times,
// where X whole (n p entries) would be read from memory once per output row. Each entry's sum
// is the same either way.
template <class V>
QMX_ALWAYS_INLINE void combine_rows_with(const double* C, int64_t rs, int64_t cs, int64_t k, int64_t n,
                                         const double* X, int64_t p, double* out) {
  constexpr int64_t kLanes = simd::kLanes<V>;
  constexpr int64_t kPanelBytes = int64_t{1} << 15;
  const int64_t panel =
      std::max<int64_t>(4 * kLanes, kPanelBytes / (static_cast<int64_t>(sizeof(double)) * std::max<int64_t>(n, 1)) /
                                        (4 * kLanes) * (4 * kLanes));
  for (int64_t j0 = 0; j0 < p; j0 += panel) {
    const int64_t j1 = std::min(p, j0 + panel);
    for (int64_t r = 0; r < k; ++r) {
      const double* c = C + r * rs;
      double* o = out + r * p;
      int64_t j = j0;
      for (; j + 8 * kLanes <= j1; j += 8 * kLanes) combine_block<V, 8>(c, cs, n, X, p, j, o);
      for (; j + 4 * kLanes <= j1; j += 4 * kLanes) combine_block<V, 4>(c, cs, n, X, p, j, o);
      for (; j + kLanes <= j1; j += kLanes) combine_block<V, 1>(c, cs, n, X, p, j, o);
      for (; j < j1; ++j) {
        double s = 0.0;
        for (int64_t i = 0; i < n; ++i) s += X[i * p + j] * c[i * cs];
        o[j] = s;
      }
    }
  }
}

// Output rows r .. r + kRows - 1 of C X (C's row r at C + r rs, stepping by cs), columns j ..
// j + kBlocks lanes: each block of X read once serves the kRows rows' sums, every sum as
// combine_block forms it.
template <class V, int kRows, int kBlocks>
QMX_ALWAYS_INLINE void combine_tile(const double* C, int64_t rs, int64_t cs, int64_t r, int64_t n, const double* X,
                                    int64_t p, int64_t j, double* out) {
  constexpr int kLanes = simd::kLanes<V>;
  V acc[kRows][kBlocks];
#pragma GCC unroll 4
  for (int t = 0; t < kRows; ++t) {
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) acc[t][b] = simd::zero<V>();
  }
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p + j;
    V xb[kBlocks];
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) xb[b] = simd::load<V>(x + b * kLanes);
#pragma GCC unroll 4
    for (int t = 0; t < kRows; ++t) {
      const V ci = simd::splat<V>(C[(r + t) * rs + i * cs]);
#pragma GCC unroll 4
      for (int b = 0; b < kBlocks; ++b) acc[t][b] = acc[t][b] + xb[b] * ci;
    }
  }
#pragma GCC unroll 4
  for (int t = 0; t < kRows; ++t) {
#pragma GCC unroll 4
    for (int b = 0; b < kBlocks; ++b) simd::store<V>(out + (r + t) * p + j + b * kLanes, acc[t][b]);
  }
}

// combine_rows_with in tiles of four output rows (for the AVX-512 build, whose 32 registers hold
// a tile's sums): X's panel is read once per four rows rather than once per row.
template <class V>
QMX_ALWAYS_INLINE void combine_rows_tiled(const double* C, int64_t k, int64_t n, const double* X, int64_t p,
                                          double* out) {
  constexpr int64_t kLanes = simd::kLanes<V>, kRows = 4, kWidth = 4 * kLanes;
  constexpr int64_t kPanelBytes = int64_t{1} << 18;
  const int64_t panel = std::max<int64_t>(
      kWidth, kPanelBytes / (static_cast<int64_t>(sizeof(double)) * std::max<int64_t>(n, 1)) / kWidth * kWidth);
  for (int64_t j0 = 0; j0 < p; j0 += panel) {
    const int64_t j1 = std::min(p, j0 + panel);
    int64_t r = 0;
    for (; r + kRows <= k; r += kRows) {
      int64_t j = j0;
      for (; j + kWidth <= j1; j += kWidth) combine_tile<V, kRows, 4>(C, n, 1, r, n, X, p, j, out);
      for (; j + kLanes <= j1; j += kLanes) combine_tile<V, kRows, 1>(C, n, 1, r, n, X, p, j, out);
      for (; j < j1; ++j) {
        for (int64_t t = r; t < r + kRows; ++t) {
          double s = 0.0;
          for (int64_t i = 0; i < n; ++i) s += X[i * p + j] * C[t * n + i];
          out[t * p + j] = s;
        }
      }
    }
    for (; r < k; ++r) {
      const double* c = C + r * n;
      double* o = out + r * p;
      int64_t j = j0;
      for (; j + 4 * kLanes <= j1; j += 4 * kLanes) combine_block<V, 4>(c, 1, n, X, p, j, o);
      for (; j + kLanes <= j1; j += kLanes) combine_block<V, 1>(c, 1, n, X, p, j, o);
      for (; j < j1; ++j) {
        double s = 0.0;
        for (int64_t i = 0; i < n; ++i) s += X[i * p + j] * c[i];
        o[j] = s;
      }
    }
  }
}

void combine_rows_baseline(const double* C, int64_t k, int64_t n, const double* X, int64_t p, double* out) {
  combine_rows_with<V2>(C, n, 1, k, n, X, p, out);
}

QMX_TARGET_AVX2 void combine_rows_avx2(const double* C, int64_t k, int64_t n, const double* X, int64_t p,
                                       double* out) {
  combine_rows_with<simd::V4>(C, n, 1, k, n, X, p, out);
}

#if QMX_SIMD_X86
QMX_TARGET_AVX512 void combine_rows_avx512(const double* C, int64_t k, int64_t n, const double* X, int64_t p,
                                           double* out) {
  combine_rows_tiled<simd::V8>(C, k, n, X, p, out);
}
#endif

void cross_rows_baseline(const double* X, int64_t n, int64_t p, const double* Y, int64_t q, double* S) {
  combine_rows_with<V2>(X, 1, p, p, n, Y, q, S);
}

QMX_TARGET_AVX2 void cross_rows_avx2(const double* X, int64_t n, int64_t p, const double* Y, int64_t q, double* S) {
  combine_rows_with<simd::V4>(X, 1, p, p, n, Y, q, S);
}

}  // namespace

void cross_rows(const double* X, int64_t n, int64_t p, const double* Y, int64_t q, double* S) {
  (simd::native_isa() == simd::Isa::kAvx2 ? cross_rows_avx2 : cross_rows_baseline)(X, n, p, Y, q, S);
}

void combine_rows(const double* C, int64_t k, int64_t n, const double* X, int64_t p, double* out, simd::Isa isa) {
#if QMX_SIMD_X86
  // The AVX2 choice runs the AVX-512 build where the processor has it (the same sums).
  if (isa == simd::Isa::kAvx2 && simd::avx512_available()) return combine_rows_avx512(C, k, n, X, p, out);
#endif
  (isa == simd::Isa::kAvx2 ? combine_rows_avx2 : combine_rows_baseline)(C, k, n, X, p, out);
}

void combine_rows(const double* C, int64_t k, int64_t n, const double* X, int64_t p, double* out) {
  combine_rows(C, k, n, X, p, out, simd::native_isa());
}

void x_times(const double* X, int64_t n, int64_t p, const double* w, double* t, simd::Isa isa) {
  (isa == simd::Isa::kAvx2 ? x_times_avx2 : x_times_baseline)(X, n, p, w, t);
}

void x_times(const double* X, int64_t n, int64_t p, const double* w, double* t) {
  x_times(X, n, p, w, t, simd::native_isa());
}

namespace {

void x_times_then_xt_baseline(const double* X, int64_t n, int64_t p, const double* w, double* t, double* xtt) {
  std::fill(xtt, xtt + p, 0.0);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const double* r = X + i * p;
    dot8(r, p, w, t + i);
    // The eight rows are still in cache; add them to X^T t in row order.
    axpy4(xtt, r, p, t + i);
    axpy4(xtt, r + 4 * p, p, t + i + 4);
  }
  for (; i < n; ++i) {
    t[i] = dot1(X + i * p, w, p);
    axpy(xtt, X + i * p, t[i], p);
  }
}

// The baseline's sums four lanes wide: the eight rows' dots as x_times takes them (each from
// 0 in feature order, as dot8), then xtt[j] plus the eight rows' terms in row order, held in
// a register across the eight (as the two axpy4 passes add them).
// Its lanes' code inlined into the AVX2 build alone (no vector crosses a call of another build).
QMX_ALWAYS_INLINE void x_times_then_xt_lanes(const double* X, int64_t n, int64_t p, const double* w, double* t,
                                             double* xtt) {
  using simd::V4;
  std::fill(xtt, xtt + p, 0.0);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const double* r = X + i * p;
    dot_row_blocks<V4, 2>(r, p, w, t + i);
    V4 a[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) a[k] = simd::splat<V4>(t[i + k]);
    int64_t j = 0;
    for (; j + 4 <= p; j += 4) {
      V4 acc = simd::load<V4>(xtt + j);
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) acc = acc + simd::load<V4>(r + k * p + j) * a[k];
      simd::store<V4>(xtt + j, acc);
    }
    for (; j < p; ++j) {
      double acc = xtt[j];
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) acc += r[k * p + j] * t[i + k];
      xtt[j] = acc;
    }
  }
  for (; i < n; ++i) {
    t[i] = dot1(X + i * p, w, p);
    axpy(xtt, X + i * p, t[i], p);
  }
}

QMX_TARGET_AVX2 void x_times_then_xt_avx2(const double* X, int64_t n, int64_t p, const double* w, double* t,
                                          double* xtt) {
  x_times_then_xt_lanes(X, n, p, w, t, xtt);
}

}  // namespace

void x_times_then_xt(const double* X, int64_t n, int64_t p, const double* w, double* t, double* xtt) {
  (simd::native_isa() == simd::Isa::kAvx2 ? x_times_then_xt_avx2 : x_times_then_xt_baseline)(X, n, p, w, t, xtt);
}

int64_t gram_scratch_size(int64_t p) { return kGramPanelRows * p; }

namespace {

// out = the pair sums of the rows of A (m x p) with the rows of B (n x p), by blocks: a
// panel of kVecs blocks of rows of B is packed feature-major (B[l0 + b][j] at
// j * width + b, zero rows padding the last panel) and meets tiles of kRows rows of A read
// where they lie, so each loaded value serves a whole row or column of the block. Every
// entry starts from 0 and adds its terms in feature order: products (kDot) or squared
// differences (kSquaredDistance). With `symmetric` (A and B the same rows, m = n) only
// blocks on and above the diagonal are formed and each entry is stored at both places:
// x * y == y * x and (x - y)^2 == (y - x)^2, so its mirror is the same sum.
template <class V, int kRows, int kVecs, RowPair kPair>
QMX_ALWAYS_INLINE void pair_blocks(const double* A, int64_t m, const double* B, int64_t n, int64_t p, bool symmetric,
                                   double* panel, double* out) {
  constexpr int64_t kLanes = simd::kLanes<V>;
  constexpr int64_t kWidth = kLanes * kVecs;
  static_assert(kWidth <= kGramPanelRows);
  for (int64_t l0 = 0; l0 < n; l0 += kWidth) {
    const int64_t width = std::min(kWidth, n - l0);
    for (int64_t b = 0; b < kWidth; ++b) {
      if (b < width) {
        const double* row = B + (l0 + b) * p;
        for (int64_t j = 0; j < p; ++j) panel[j * kWidth + b] = row[j];
      } else {
        for (int64_t j = 0; j < p; ++j) panel[j * kWidth + b] = 0.0;
      }
    }
    const int64_t i_end = symmetric ? l0 + width : m;
    for (int64_t i0 = 0; i0 < i_end; i0 += kRows) {
      const int64_t rows = std::min<int64_t>(kRows, i_end - i0);
      // A short last tile repeats its last row; those sums are not stored.
      const double* r[kRows];
#pragma GCC unroll 8
      for (int a = 0; a < kRows; ++a) r[a] = A + (i0 + std::min<int64_t>(a, rows - 1)) * p;
      V acc[kRows][kVecs];
#pragma GCC unroll 8
      for (int a = 0; a < kRows; ++a) {
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; ++v) acc[a][v] = simd::zero<V>();
      }
      for (int64_t j = 0; j < p; ++j) {
        V xl[kVecs];
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; ++v) xl[v] = simd::load<V>(panel + j * kWidth + kLanes * v);
#pragma GCC unroll 8
        for (int a = 0; a < kRows; ++a) {
          const V xi = simd::splat<V>(r[a][j]);
#pragma GCC unroll 4
          for (int v = 0; v < kVecs; ++v) {
            if constexpr (kPair == RowPair::kDot) {
              acc[a][v] = acc[a][v] + xi * xl[v];
            } else {
              const V d = xi - xl[v];
              acc[a][v] = acc[a][v] + d * d;
            }
          }
        }
      }
      for (int64_t a = 0; a < rows; ++a) {
        const int64_t i = i0 + a;
        for (int64_t b = 0; b < width; ++b) {
          const int64_t l = l0 + b;
          const double g = acc[a][b / kLanes][b % kLanes];
          out[i * n + l] = g;
          if (symmetric) out[l * n + i] = g;
        }
      }
    }
  }
}

template <RowPair kPair>
void pair_rows_baseline(const double* A, int64_t m, const double* B, int64_t n, int64_t p, bool symmetric,
                        double* scratch, double* out) {
  pair_blocks<simd::V2, 4, 2, kPair>(A, m, B, n, p, symmetric, scratch, out);
}

template <RowPair kPair>
QMX_TARGET_AVX2 void pair_rows_avx2(const double* A, int64_t m, const double* B, int64_t n, int64_t p, bool symmetric,
                                    double* scratch, double* out) {
  pair_blocks<simd::V4, 6, 2, kPair>(A, m, B, n, p, symmetric, scratch, out);
}

void pair_rows_any(RowPair pair, const double* A, int64_t m, const double* B, int64_t n, int64_t p, bool symmetric,
                   double* scratch, double* out, simd::Isa isa) {
  const bool avx2 = isa == simd::Isa::kAvx2;
  if (pair == RowPair::kDot) {
    (avx2 ? pair_rows_avx2<RowPair::kDot> : pair_rows_baseline<RowPair::kDot>)(A, m, B, n, p, symmetric, scratch, out);
  } else {
    (avx2 ? pair_rows_avx2<RowPair::kSquaredDistance>
          : pair_rows_baseline<RowPair::kSquaredDistance>)(A, m, B, n, p, symmetric, scratch, out);
  }
}

}  // namespace

void gram_rows(const double* X, int64_t n, int64_t p, double* scratch, double* G, simd::Isa isa) {
  pair_rows_any(RowPair::kDot, X, n, X, n, p, true, scratch, G, isa);
}

void gram_rows(const double* X, int64_t n, int64_t p, double* scratch, double* G) {
  gram_rows(X, n, p, scratch, G, simd::native_isa());
}

void distance_rows(const double* X, int64_t n, int64_t p, double* scratch, double* D) {
  pair_rows_any(RowPair::kSquaredDistance, X, n, X, n, p, true, scratch, D, simd::native_isa());
}

void pair_rows(RowPair pair, const double* A, int64_t m, const double* B, int64_t n, int64_t p, double* scratch,
               double* out, simd::Isa isa) {
  pair_rows_any(pair, A, m, B, n, p, false, scratch, out, isa);
}

void pair_rows(RowPair pair, const double* A, int64_t m, const double* B, int64_t n, int64_t p, double* scratch,
               double* out) {
  pair_rows(pair, A, m, B, n, p, scratch, out, simd::native_isa());
}

namespace {

// A basis whose vectors lie side by side in each row (vector stride 1, as the columns of a
// row-major matrix): each row is read once, its entries in blocks of V. A coefficient is lane
// b of the blocks or a single sum for the last few, each started from 0 and summed over the
// rows in order, so the bits of one dot product per vector. The same pass returns x . x,
// summed in order as dot() sums it: a chain of its own beside the coefficients'.
template <class V, int kBlocks, int kSingles>
QMX_ALWAYS_INLINE double coefficients_side_by_side(const double* data, int64_t row_stride, int64_t len,
                                                   const double* x, double* c) {
  constexpr int kLanes = simd::kLanes<V>;
  V acc[kBlocks > 0 ? kBlocks : 1];
  double single[kSingles > 0 ? kSingles : 1];
#pragma GCC unroll 4
  for (int k = 0; k < kBlocks; ++k) acc[k] = simd::zero<V>();
#pragma GCC unroll 4
  for (int k = 0; k < kSingles; ++k) single[k] = 0.0;
  double square = 0.0;
  for (int64_t i = 0; i < len; ++i) {
    const double* row = data + i * row_stride;
    const double xi = x[i];
    square += xi * xi;
    const V xv = simd::splat<V>(xi);
#pragma GCC unroll 4
    for (int k = 0; k < kBlocks; ++k) acc[k] = acc[k] + simd::load<V>(row + k * kLanes) * xv;
#pragma GCC unroll 4
    for (int k = 0; k < kSingles; ++k) single[k] += row[kBlocks * kLanes + k] * xi;
  }
#pragma GCC unroll 4
  for (int k = 0; k < kBlocks; ++k) simd::store<V>(c + k * kLanes, acc[k]);
#pragma GCC unroll 4
  for (int k = 0; k < kSingles; ++k) c[kBlocks * kLanes + k] = single[k];
  return square;
}

template <class V, int kBlocks>
QMX_ALWAYS_INLINE double coefficients_with_singles(int64_t singles, const double* data, int64_t row_stride,
                                                   int64_t len, const double* x, double* c) {
  if constexpr (simd::kLanes<V> > 2) {
    if (singles == 3) return coefficients_side_by_side<V, kBlocks, 3>(data, row_stride, len, x, c);
    if (singles == 2) return coefficients_side_by_side<V, kBlocks, 2>(data, row_stride, len, x, c);
  }
  if (singles == 1) return coefficients_side_by_side<V, kBlocks, 1>(data, row_stride, len, x, c);
  return coefficients_side_by_side<V, kBlocks, 0>(data, row_stride, len, x, c);
}

// Up to four blocks of vectors on each pass over the rows, their sums held in registers;
// returns x . x.
template <class V>
QMX_ALWAYS_INLINE double coefficients_side_by_side(const double* data, int64_t count, int64_t row_stride,
                                                   int64_t len, const double* x, double* c) {
  constexpr int64_t kLanes = simd::kLanes<V>;
  constexpr int64_t kGroup = 4 * kLanes;
  int64_t b = 0;
  for (; count - b > kGroup; b += kGroup) coefficients_side_by_side<V, 4, 0>(data + b, row_stride, len, x, c + b);
  const int64_t rest = count - b, singles = rest % kLanes;
  switch (rest / kLanes) {
    case 4:
      return coefficients_side_by_side<V, 4, 0>(data + b, row_stride, len, x, c + b);
    case 3:
      return coefficients_with_singles<V, 3>(singles, data + b, row_stride, len, x, c + b);
    case 2:
      return coefficients_with_singles<V, 2>(singles, data + b, row_stride, len, x, c + b);
    case 1:
      return coefficients_with_singles<V, 1>(singles, data + b, row_stride, len, x, c + b);
    default:
      return coefficients_with_singles<V, 0>(singles, data + b, row_stride, len, x, c + b);
  }
}

// x[i] -= c[b] * V[i][b] for b in order, for each i: the products of a block side by side,
// taken out of x[i] one after another, so the terms and order of the plain loop.
template <class V>
QMX_ALWAYS_INLINE void subtract_side_by_side(const double* data, int64_t count, int64_t row_stride, const double* c,
                                             double* x, int64_t len) {
  constexpr int64_t kLanes = simd::kLanes<V>;
  for (int64_t i = 0; i < len; ++i) {
    const double* row = data + i * row_stride;
    double xi = x[i];
    int64_t b = 0;
    for (; b + kLanes <= count; b += kLanes) {
      const V products = simd::load<V>(c + b) * simd::load<V>(row + b);
#pragma GCC unroll 4
      for (int k = 0; k < kLanes; ++k) xi -= products[k];
    }
    for (; b < count; ++b) xi -= c[b] * row[b];
    x[i] = xi;
  }
}

double coefficients_side_by_side_baseline(const double* data, int64_t count, int64_t row_stride, int64_t len,
                                          const double* x, double* c) {
  return coefficients_side_by_side<V2>(data, count, row_stride, len, x, c);
}

QMX_TARGET_AVX2 double coefficients_side_by_side_avx2(const double* data, int64_t count, int64_t row_stride,
                                                      int64_t len, const double* x, double* c) {
  return coefficients_side_by_side<simd::V4>(data, count, row_stride, len, x, c);
}

void subtract_side_by_side_baseline(const double* data, int64_t count, int64_t row_stride, const double* c, double* x,
                                    int64_t len) {
  subtract_side_by_side<V2>(data, count, row_stride, c, x, len);
}

QMX_TARGET_AVX2 void subtract_side_by_side_avx2(const double* data, int64_t count, int64_t row_stride, const double* c,
                                                double* x, int64_t len) {
  subtract_side_by_side<simd::V4>(data, count, row_stride, c, x, len);
}

// A basis whose vectors lie side by side in rows rather than along them.
bool side_by_side(const Basis& V) { return V.element_stride != 1 && V.vector_stride == 1; }

// The coefficients of such a basis in the build named, returning x . x.
double coefficients_side_by_side(const Basis& V, const double* x, int64_t len, double* c, simd::Isa isa) {
  return (isa == simd::Isa::kAvx2 ? coefficients_side_by_side_avx2
                                  : coefficients_side_by_side_baseline)(V.data, V.count, V.element_stride, len, x, c);
}

}  // namespace

void basis_coefficients(const Basis& V, const double* x, int64_t len, double* c, simd::Isa isa) {
  for (int64_t b = 0; b < V.count; ++b) c[b] = 0.0;
  if (V.count <= 0) return;
  if (V.element_stride == 1) {
    // Vectors one after another: the rows of a matrix, whose products with x are x_times's
    // dot products, each in element order from 0 as dot() sums it.
    if (V.vector_stride == len) {
      x_times(V.data, V.count, len, x, c, isa);
      return;
    }
    for (int64_t b = 0; b < V.count; ++b) c[b] = dot(V.data + b * V.vector_stride, x, len);
    return;
  }
  if (side_by_side(V)) {
    coefficients_side_by_side(V, x, len, c, isa);
    return;
  }
  // Vectors stored as columns: one pass over the rows, each coefficient still summed in
  // element order.
  for (int64_t i = 0; i < len; ++i) {
    const double* row = V.data + i * V.element_stride;
    const double xi = x[i];
    for (int64_t b = 0; b < V.count; ++b) c[b] += row[b * V.vector_stride] * xi;
  }
}

void basis_coefficients(const Basis& V, const double* x, int64_t len, double* c) {
  basis_coefficients(V, x, len, c, simd::native_isa());
}

void subtract_basis(const Basis& V, const double* c, double* x, int64_t len, simd::Isa isa) {
  if (V.count <= 0) return;
  if (V.element_stride == 1) {
    // The same terms in the same order per element, one contiguous vector at a time.
    for (int64_t b = 0; b < V.count; ++b) {
      const double* vb = V.data + b * V.vector_stride;
      const double cb = c[b];
      for (int64_t i = 0; i < len; ++i) x[i] -= cb * vb[i];
    }
    return;
  }
  if (side_by_side(V)) {
    (isa == simd::Isa::kAvx2 ? subtract_side_by_side_avx2
                             : subtract_side_by_side_baseline)(V.data, V.count, V.element_stride, c, x, len);
    return;
  }
  for (int64_t i = 0; i < len; ++i) {
    const double* row = V.data + i * V.element_stride;
    double xi = x[i];
    for (int64_t b = 0; b < V.count; ++b) xi -= c[b] * row[b * V.vector_stride];
    x[i] = xi;
  }
}

void subtract_basis(const Basis& V, const double* c, double* x, int64_t len) {
  subtract_basis(V, c, x, len, simd::native_isa());
}

bool reorthogonalise(const Basis& V, double* x, int64_t len, double* total, double* c) {
  if (V.count <= 0 || len <= 0) return false;
  // x . x as dot() sums it; a basis side by side takes it on the coefficients' pass.
  double x_squared;
  if (side_by_side(V)) {
    x_squared = coefficients_side_by_side(V, x, len, c, simd::native_isa());
  } else {
    basis_coefficients(V, x, len, c);
    x_squared = dot(x, x, len);
  }
  double largest = 0.0;
  // The larger magnitude kept as std::fmax keeps it (a NaN passed over), without its call.
  for (int64_t b = 0; b < V.count; ++b) {
    const double m = std::fabs(c[b]);
    if (m > largest) largest = m;
  }
  const double x_norm = std::sqrt(x_squared);
  if (!(largest > kSemiOrthogonal * x_norm)) return false;
  for (int64_t b = 0; b < V.count; ++b) total[b] = c[b];
  subtract_basis(V, c, x, len);
  basis_coefficients(V, x, len, c);
  for (int64_t b = 0; b < V.count; ++b) total[b] += c[b];
  subtract_basis(V, c, x, len);
  return true;
}

void OpenColumns::measure(const std::vector<double>& V, uint64_t a, uint64_t p, const std::vector<double>& inside) {
  index.clear();
  part.clear();
  if (a == 0) return;
  const int64_t pi = static_cast<int64_t>(p);
  for (uint64_t i = 0; i < p; ++i) {
    if (!(inside[i] > kInsideBasis)) continue;
    r.assign(p, 0.0);
    r[i] = 1.0;
    for (uint64_t b = 0; b < a; ++b) {
      const double* vb = V.data() + b * p;
      const double coef = dot(r.data(), vb, pi);
      for (uint64_t k = 0; k < p; ++k) r[k] -= coef * vb[k];
    }
    index.push_back(i);
    part.push_back(std::sqrt(dot(r.data(), r.data(), pi)) +
                   numerics::rounding_level(2.0 * static_cast<double>(a), pi + 3));
  }
}

double OpenColumns::size_of(const std::vector<double>& x, double x_norm) {
  if (index.empty()) return x_norm;
  masked = x;
  double measured = 0.0;
  for (size_t k = 0; k < index.size(); ++k) {
    masked[index[k]] = 0.0;
    measured += x[index[k]] * part[k];
  }
  return numerics::norm_in_unit(masked.data(), masked.size()) + measured;
}

}  // namespace qmx::core::pls
