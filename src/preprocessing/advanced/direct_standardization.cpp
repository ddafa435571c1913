#include "preprocessing/advanced/direct_standardization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/ordering.hpp"
#include "core/simd.hpp"
#include "numerics/centring.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/advanced/transfer_design_qr.hpp"

namespace qmx::pp::advanced {

namespace {

// Scratch of one fit_ols call, reused across the columns of a piecewise fit.
struct OlsWork {
  std::vector<double> G;  // p x p normal matrix
  std::vector<double> shifted;
  GaussFactor factor;
  DesignQrWork qr;  // the QR routes
  std::vector<double> sums;  // the targets' sums about a row
};

// The rows' Gram route keeps its answer where every pivot carries at least half its digits.
// A pivot's rounding, relative to the pivot, is the relative rounding of the map along the
// direction it opens. The Gram matrix squares the rows: it holds a pivot to u |z|^2 where the
// rows hold that direction to u |z|, so a pivot it carries to fewer than half its digits is a
// direction the rows themselves still hold (rows that nearly repeat), and QR of the rows
// answers it.
constexpr double kHalfDigits = 0x1p-26;

// The sums about the first listed row of Y, per column: s1 of the differences, s2 of their
// squares, over the listed rows in order, a block of columns at a time.
template <class V>
QMX_ALWAYS_INLINE void shifted_sums_as(const MatrixIn& Y, const int64_t* listed, int64_t n_rows, double* s1,
                                       double* s2) noexcept {
  constexpr int64_t kL = simd::kLanes<V>;
  const int64_t q = Y.cols;
  const double* first = Y.data + (listed != nullptr ? listed[0] : 0) * q;
  std::fill(s1, s1 + q, 0.0);
  std::fill(s2, s2 + q, 0.0);
  for (int64_t k = 0; k < n_rows; ++k) {
    const double* y = Y.data + (listed != nullptr ? listed[k] : k) * q;
    int64_t t = 0;
    for (; t + kL <= q; t += kL) {
      const V d = simd::load<V>(y + t) - simd::load<V>(first + t);
      simd::store(s1 + t, simd::load<V>(s1 + t) + d);
      simd::store(s2 + t, simd::load<V>(s2 + t) + d * d);
    }
    for (; t < q; ++t) {
      const double d = y[t] - first[t];
      s1[t] += d;
      s2[t] += d * d;
    }
  }
}

QMX_TARGET_AVX2 void shifted_sums_avx2(const MatrixIn& Y, const int64_t* listed, int64_t n_rows, double* s1,
                                       double* s2) noexcept {
  shifted_sums_as<simd::V4>(Y, listed, n_rows, s1, s2);
}

// Below this a sum of squares may hold subnormal or lost terms.
constexpr double kSmallestSafeSquares = 0x1p-969;

// The precision every pivot of the normal matrix must carry for the map to keep half the
// digits of each target's spread, not only of the target. [X, 1]'Y rounds each entry to about
// u |z| |y|, the rows' count adding as many roundings, and the elimination magnifies what the
// right-hand side carries, relative to the share the target's spread supplies of it, by
// sqrt(rho / u) along a direction whose pivot carries rho of itself. A target far from zero
// beside its spread, R = |y| / |y - mean| over the rows fitted, is supplied its spread by
// 1 / R of its right-hand side: the map keeps half the digits of that spread only where
// rho <= 2^-52 / (u n R^2). A constant non-zero target holds no spread to keep: precision 0. The sums
// are taken about the first row's values, one of those summed, so that the centred sum keeps
// the spread's digits however far the target lies from zero. `sums` is scratch.
double pivot_precision(const MatrixIn& Y, const std::vector<int64_t>* rows, int64_t n_rows,
                       std::vector<double>& sums) {
  const int64_t q = Y.cols;
  if (n_rows == 0) return kHalfDigits;
  sums.resize(static_cast<size_t>(2 * q));
  double* s1 = sums.data();
  double* s2 = s1 + q;
  const int64_t* listed = rows != nullptr ? rows->data() : nullptr;
  if (simd::native_isa() == simd::Isa::kAvx2) {
    shifted_sums_avx2(Y, listed, n_rows, s1, s2);
  } else {
    shifted_sums_as<simd::V2>(Y, listed, n_rows, s1, s2);
  }
  const double n = static_cast<double>(n_rows);
  const double* first = Y.data + (listed != nullptr ? listed[0] : 0) * q;
  double worst = 1.0;  // the largest R^2
  for (int64_t t = 0; t < q; ++t) {
    double f = first[t], a = s1[t], b = s2[t];
    // A column whose squares left the doubles' range (values near 1e+-154 and beyond) is summed
    // again in the power of two nearest its largest value: R is a ratio, free of that unit.
    if (!(b >= kSmallestSafeSquares && b <= std::numeric_limits<double>::max())) {
      double largest = 0.0;
      for (int64_t k = 0; k < n_rows; ++k) {
        largest = std::max(largest, std::fabs(Y.data[(listed != nullptr ? listed[k] : k) * q + t]));
      }
      const numerics::PowerOfTwo down(-numerics::data_unit_of(largest).exponent);
      f = down(first[t]);
      a = b = 0.0;
      for (int64_t k = 0; k < n_rows; ++k) {
        const double d = down(Y.data[(listed != nullptr ? listed[k] : k) * q + t]) - f;
        a += d;
        b += d * d;
      }
    }
    const double centred = std::max(b - a * (a / n), 0.0);
    const double mean = f + a / n;
    const double r2 = centred > 0.0 ? 1.0 + n * (mean / centred) * mean
                                    : (mean != 0.0 ? std::numeric_limits<double>::infinity() : 1.0);
    if (r2 > worst) worst = r2;
  }
  return std::min(kHalfDigits, (kHalfDigits * kHalfDigits) / (numerics::kUnitRoundoff * n * worst));
}

// The largest magnitude of a source matrix's values.
double source_magnitude(const MatrixIn& X) noexcept {
  return numerics::max_abs_of(X.data, static_cast<size_t>(X.rows) * static_cast<size_t>(X.cols));
}

// Sizes in the rounding of dot products summed in order. G_ab = 0 + z_0a z_0b + ... +
// z_(c-1)a z_(c-1)b over c terms rounds by at most u (sum |s_l| + sum |p_l|) over its partial
// sums s_l and products p_l, and product l enters c - l partial sums: within
// u sum_l w_l |z_la z_lb| with w_l = c - l + 1, and by Cauchy-Schwarz within
// u |z_a|_w |z_b|_w, |z_a|_w^2 = sum_l w_l z_la^2. A product late in the sum weighs little,
// one early weighs as often as it is carried. Each |z_a|_w is accumulated in the unit of
// norm_a, about |z_a| or more (from G's diagonal): no square exceeds the doubles, and the
// squares that fall below the normal range (|z_la| < 2^-511 unit) weigh at most
// c (c + 1) 2^-1022 unit^2 together, which is added. Each size carries the factors (1 + u)
// of the products, (1 + gamma_c) of the partial sums and its own roundings. WeightedSizes
// takes the terms l = 0, 1, ... in order, term l of the vectors at values[0 .. n).
class WeightedSizes {
 public:
  WeightedSizes(const double* norm, size_t n, int64_t count) : count_(count) {
    vectors_.reserve(n);
    for (size_t a = 0; a < n; ++a) {
      const int e = numerics::data_unit_of(norm[a]).exponent;
      vectors_.push_back({numerics::PowerOfTwo(-e), e, 0.0});
    }
  }
  void add(const double* values, int64_t l) noexcept {
    const double w = static_cast<double>(count_ - l + 1);
    for (size_t a = 0; a < vectors_.size(); ++a) {
      const double v = vectors_[a].down(values[a]);
      vectors_[a].sum += w * (v * v);
    }
  }
  // All count terms of a single vector (n = 1), term l at z[l]: the same sums as add().
  void add_all(const double* z) noexcept {
    Vector& v = vectors_[0];
    for (int64_t l = 0; l < count_; ++l) {
      const double w = static_cast<double>(count_ - l + 1);
      const double x = v.down(z[l]);
      v.sum += w * (x * x);
    }
  }
  void sizes(double* size) const noexcept {
    const int64_t roundings = std::min<int64_t>(3 * count_ + 8, int64_t{1} << 30);
    const double cover = 1.0 + numerics::gamma_rounding(static_cast<int>(roundings));
    const double lost = static_cast<double>(count_) * static_cast<double>(count_ + 1) * 0x1p-1022;
    for (size_t a = 0; a < vectors_.size(); ++a) {
      const Vector& v = vectors_[a];
      size[a] = std::ldexp(std::sqrt((v.sum + lost) * cover), v.exponent);
    }
  }

 private:
  struct Vector {
    numerics::PowerOfTwo down;
    int exponent;
    double sum;
  };
  int64_t count_;
  std::vector<Vector> vectors_;
};

// The shifted solve of a system with fewer rows than unknowns, (Z^T Z + delta I) B = Z^T Y,
// taken as B = Z^T (Z Z^T + delta I)^-1 Y: the same map, which lies in the rows' span. The
// normal matrix holds its null directions (those beyond the rows) only to rounding, which a
// shift of 1e-12 weighs as data: the map moved by 1e-5 of its size under a one-ulp nudge of
// the data. The rows' Gram matrix has no such directions. delta is the ridge when one is
// given (> 0), else the shift the normal matrix would take (its diagonal summed over the rows
// in order). The rows' Gram matrix is eliminated where each pivot keeps half its digits; where
// one does not (rows that nearly repeat, whose difference forming the Gram matrix rounds), or
// where the matrix is singular at its rounding level, the same system is solved by QR of the
// rows (shifted_rows_by_qr).
void shifted_solve_through_rows(OlsWork& work, const MatrixIn& X, const MatrixIn& Y,
                                const std::vector<int64_t>* rows, int64_t n_rows, int64_t first_col, int64_t m,
                                bool fit_intercept, double intercept_column, numerics::DataUnit unit, double ridge,
                                std::vector<double>& B) {
  const int64_t p = m + (fit_intercept ? 1 : 0);
  const int64_t q = Y.cols;
  auto row_at = [&](int64_t r) { return rows != nullptr ? (*rows)[static_cast<size_t>(r)] : r; };
  std::vector<double>& Z = work.shifted;
  Z.resize(element_count(n_rows, p));
  for (int64_t k = 0; k < n_rows; ++k) {
    const double* x = X.data + row_at(k) * X.cols + first_col;
    double* z = Z.data() + k * p;
    std::copy(x, x + m, z);
    if (fit_intercept) z[m] = intercept_column;
  }
  double delta = ridge;
  if (!(ridge > 0.0)) {
    std::vector<double> diag(static_cast<size_t>(p), 0.0);
    for (int64_t k = 0; k < n_rows; ++k) {
      const double* z = Z.data() + k * p;
      for (int64_t a = 0; a < p; ++a) diag[static_cast<size_t>(a)] += z[a] * z[a];
    }
    double diag_sum = 0.0;
    for (int64_t a = 0; a < p; ++a) diag_sum += std::fabs(diag[static_cast<size_t>(a)]);
    const double s = diag_sum > 0.0 ? diag_sum / static_cast<double>(p) : unit.of(1.0, 2);
    delta = s * 1e-12;
  }

  // K = Z Z^T + delta I, each entry summed over the columns in order.
  std::vector<double>& K = work.G;
  K.assign(element_count(n_rows, n_rows), 0.0);
  for (int64_t i = 0; i < n_rows; ++i) {
    const double* zi = Z.data() + i * p;
    for (int64_t j = i; j < n_rows; ++j) {
      const double* zj = Z.data() + j * p;
      double g = 0.0;
      for (int64_t a = 0; a < p; ++a) g += zi[a] * zj[a];
      K[static_cast<size_t>(i * n_rows + j)] = g;
      K[static_cast<size_t>(j * n_rows + i)] = g;
    }
  }
  for (int64_t i = 0; i < n_rows; ++i) K[static_cast<size_t>(i * n_rows + i)] += delta;
  // K's entries are sums of p products, over the columns in order, then the shift.
  const auto k_rounding = [&Z, p](const std::vector<int64_t>& which, const double* norm, double* size) {
    for (const int64_t i : which) {
      const double* z = Z.data() + i * p;
      WeightedSizes w(norm + i, 1, p);
      w.add_all(z);
      w.sizes(size + i);
    }
  };
  std::vector<double> A(element_count(n_rows, q));
  for (int64_t k = 0; k < n_rows; ++k) {
    const double* y = Y.data + row_at(k) * q;
    std::copy(y, y + q, A.begin() + k * q);
  }
  if (!work.factor.factor_gram(K, n_rows, p, k_rounding, 1, kHalfDigits)) {
    shifted_rows_by_qr(work.qr, Z.data(), n_rows, p, delta, A.data(), q, B);
    return;
  }
  work.factor.solve(A.data(), q);
  // B = Z^T A, each element summed over the rows in order.
  B.assign(element_count(p, q), 0.0);
  for (int64_t k = 0; k < n_rows; ++k) {
    const double* z = Z.data() + k * p;
    const double* a = A.data() + k * q;
    for (int64_t c = 0; c < p; ++c) {
      double* b = B.data() + c * q;
      const double zc = z[c];
      for (int64_t t = 0; t < q; ++t) b[t] += zc * a[t];
    }
  }
}

// The rounding of a normal matrix's sums: its entries are sums over the listed rows (all when
// `rows` is null), in order, of products of the design's columns [first_col, first_col + m) of
// X, followed by `column` in the intercept's.
GramRounding design_rounding(const MatrixIn& X, const std::vector<int64_t>* rows, int64_t n_rows, int64_t first_col,
                             int64_t m, double column) {
  return [X, rows, m, n_rows, first_col, column](const std::vector<int64_t>& which, const double* norm, double* size) {
    const size_t listed = which.size();
    std::vector<double> buffer(2 * listed, column);
    double* values = buffer.data();
    double* scratch = values + listed;
    for (size_t t = 0; t < listed; ++t) scratch[t] = norm[which[t]];
    WeightedSizes w(scratch, listed, n_rows);
    // The listed columns of the design, the intercept's last.
    const size_t from_x = which.empty() || which.back() < m ? listed : listed - 1;
    for (int64_t k = 0; k < n_rows; ++k) {
      const int64_t r = rows != nullptr ? (*rows)[static_cast<size_t>(k)] : k;
      const double* z = X.data + r * X.cols + first_col;
      for (size_t t = 0; t < from_x; ++t) values[t] = z[which[t]];
      w.add(values, k);
    }
    w.sizes(scratch);
    for (size_t t = 0; t < listed; ++t) size[which[t]] = scratch[t];
  };
}

// G = sum of z_r z_r^T and H = sum of z_r y_r^T over the listed rows, each element accumulated
// over the rows in order (z_r = the window of row r, then `one` with an intercept); its elements
// are independent sums, taken a block of lanes at a time.
// row += za * z over [from, to), each element's own sum.
template <class V>
QMX_ALWAYS_INLINE void add_scaled(double* __restrict row, const double* __restrict z, double za, int64_t from,
                                  int64_t to) {
  constexpr int64_t kL = simd::kLanes<V>;
  const V f = simd::splat<V>(za);
  int64_t b = from;
  for (; b + kL <= to; b += kL) simd::store(row + b, simd::load<V>(row + b) + f * simd::load<V>(z + b));
  for (; b < to; ++b) row[b] += za * z[b];
}

// A block of G: rows a0 + i (i < 4) over the columns [b, b + kVectors kL), held in registers
// while the rows stream past, each element summed over the rows in order from zero as the
// plain loop sums it. Rows past `rows_here` repeat the block's last row and are not stored.
template <class V, int kVectors>
QMX_ALWAYS_INLINE void gram_block(const double* x, int64_t stride, const int64_t* listed, int64_t n_rows, int64_t a0,
                                  int64_t rows_here, int64_t b, int64_t p, double* G) {
  constexpr int64_t kL = simd::kLanes<V>;
  int64_t at[4];
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) at[i] = a0 + std::min<int64_t>(i, rows_here - 1);
  V acc[4][kVectors];
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    #pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) acc[i][v] = simd::zero<V>();
  }
  for (int64_t k = 0; k < n_rows; ++k) {
    const double* z = x + (listed != nullptr ? listed[k] : k) * stride;
    V zb[kVectors];
    #pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) zb[v] = simd::load<V>(z + b + v * kL);
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      const V f = simd::splat<V>(z[at[i]]);
      #pragma GCC unroll 4
      for (int v = 0; v < kVectors; ++v) acc[i][v] = acc[i][v] + f * zb[v];
    }
  }
  for (int64_t i = 0; i < rows_here; ++i) {
    for (int v = 0; v < kVectors; ++v) simd::store(G + (a0 + i) * p + b + v * kL, acc[i][v]);
  }
}

// The same for one column b alone, past the last full block of lanes.
QMX_ALWAYS_INLINE void gram_column(const double* x, int64_t stride, const int64_t* listed, int64_t n_rows, int64_t a0,
                                   int64_t rows_here, int64_t b, int64_t p, double* G) {
  int64_t at[4];
  for (int i = 0; i < 4; ++i) at[i] = a0 + std::min<int64_t>(i, rows_here - 1);
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  for (int64_t k = 0; k < n_rows; ++k) {
    const double* z = x + (listed != nullptr ? listed[k] : k) * stride;
    const double zb = z[b];
    #pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) acc[i] += z[at[i]] * zb;
  }
  for (int64_t i = 0; i < rows_here; ++i) G[(a0 + i) * p + b] = acc[i];
}

// G's upper triangle (p x p), with some entries below the diagonal beside its diagonal blocks
// (the mirror overwrites them): four rows of G at a time over blocks of columns held in
// registers, the rows of the design streaming past each block. The intercept's column, the
// unit in every row, is summed apart: its entries over the rows in order, as the others.
template <class V>
QMX_ALWAYS_INLINE void gram_as(const MatrixIn& X, const int64_t* listed, int64_t n_rows, int64_t first_col, int64_t m,
                               bool fit_intercept, double one, double* G) {
  constexpr int64_t kL = simd::kLanes<V>;
  const int64_t p = m + (fit_intercept ? 1 : 0);
  const double* const x = X.data + first_col;
  const int64_t stride = X.cols;
  for (int64_t a0 = 0; a0 < m; a0 += 4) {
    const int64_t rows_here = std::min<int64_t>(4, m - a0);
    // Whole blocks of lanes up to column m, starting left of the diagonal where that spares a
    // column at a time: what falls below the diagonal the mirror overwrites.
    int64_t b = std::max<int64_t>(0, m - (m - a0 + kL - 1) / kL * kL);
    for (; b + 3 * kL <= m; b += 3 * kL) gram_block<V, 3>(x, stride, listed, n_rows, a0, rows_here, b, p, G);
    for (; b + 2 * kL <= m; b += 2 * kL) gram_block<V, 2>(x, stride, listed, n_rows, a0, rows_here, b, p, G);
    for (; b + kL <= m; b += kL) gram_block<V, 1>(x, stride, listed, n_rows, a0, rows_here, b, p, G);
    for (; b < m; ++b) gram_column(x, stride, listed, n_rows, a0, rows_here, b, p, G);
  }
  if (fit_intercept) {
    // Summed along row m, below the diagonal where the mirror writes later, then moved up.
    double* row = G + m * p;
    for (int64_t k = 0; k < n_rows; ++k) {
      const double* z = x + (listed != nullptr ? listed[k] : k) * stride;
      add_scaled<V>(row, z, one, 0, m);
      row[m] += one * one;
    }
    for (int64_t a = 0; a < m; ++a) G[a * p + m] = row[a];
  }
}

// H (p x q, zeroed) = sum of z_r y_r^T, row after row of the design: each element still summed
// over the rows in order, four rows of H sharing each load of y_r.
template <class V>
QMX_ALWAYS_INLINE void cross_products_as(const MatrixIn& X, const MatrixIn& Y, const int64_t* listed, int64_t n_rows,
                                         int64_t first_col, int64_t m, bool fit_intercept, double one, double* H) {
  constexpr int64_t kL = simd::kLanes<V>;
  const int64_t p = m + (fit_intercept ? 1 : 0);
  const int64_t q = Y.cols;
  const double* const x = X.data + first_col;
  const int64_t stride = X.cols;
  for (int64_t k = 0; k < n_rows; ++k) {
    const int64_t r = listed != nullptr ? listed[k] : k;
    const double* z = x + r * stride;
    const double* __restrict y = Y.data + r * q;
    int64_t a = 0;
    for (; a + 4 <= p; a += 4) {
      double za[4];
      V f[4];
      double* __restrict h[4];
      #pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        za[i] = a + i < m ? z[a + i] : one;
        f[i] = simd::splat<V>(za[i]);
        h[i] = H + (a + i) * q;
      }
      int64_t t = 0;
      for (; t + kL <= q; t += kL) {
        const V yt = simd::load<V>(y + t);
        #pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) simd::store(h[i] + t, simd::load<V>(h[i] + t) + f[i] * yt);
      }
      for (; t < q; ++t) {
        #pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) h[i][t] += za[i] * y[t];
      }
    }
    for (; a < p; ++a) add_scaled<V>(H + a * q, y, a < m ? z[a] : one, 0, q);
  }
}

QMX_TARGET_AVX2 void gram_avx2(const MatrixIn& X, const int64_t* listed, int64_t n_rows, int64_t first_col, int64_t m,
                               bool fit_intercept, double one, double* G) {
  gram_as<simd::V4>(X, listed, n_rows, first_col, m, fit_intercept, one, G);
}

QMX_TARGET_AVX2 void cross_products_avx2(const MatrixIn& X, const MatrixIn& Y, const int64_t* listed, int64_t n_rows,
                                         int64_t first_col, int64_t m, bool fit_intercept, double one, double* H) {
  cross_products_as<simd::V4>(X, Y, listed, n_rows, first_col, m, fit_intercept, one, H);
}

// G and H whole for windows and targets too short to fill the lanes (m < 8, q < 8): at most
// 8 x 8 each, held in scratch while the rows stream past, a row of them a block of lanes at a
// time over the design row (its window, then `one`, then zeros); every element still the sum
// over the rows in order from zero. Only G's upper triangle is written out.
template <class V>
QMX_ALWAYS_INLINE void normal_equations_small_as(const MatrixIn& X, const MatrixIn& Y, const int64_t* listed,
                                                 int64_t n_rows, int64_t first_col, int64_t m, bool fit_intercept,
                                                 double one, double* G, double* H) {
  constexpr int kW = 8;
  constexpr int kL = simd::kLanes<V>;
  constexpr int kV = kW / kL;
  const int64_t p = m + (fit_intercept ? 1 : 0);
  const int64_t q = Y.cols;
  const double* const x = X.data + first_col;
  const int64_t stride = X.cols;
  double g[kW][kW] = {};
  double h[kW][kW] = {};  // h[t][a]: H transposed
  double zz[kW] = {};
  if (fit_intercept) zz[m] = one;
  for (int64_t k = 0; k < n_rows; ++k) {
    const int64_t r = listed != nullptr ? listed[k] : k;
    const double* z = x + r * stride;
    for (int64_t a = 0; a < m; ++a) zz[a] = z[a];
    V zv[kV];
    #pragma GCC unroll 4
    for (int v = 0; v < kV; ++v) zv[v] = simd::load<V>(zz + v * kL);
    for (int64_t a = 0; a < p; ++a) {
      const V f = simd::splat<V>(zz[a]);
      #pragma GCC unroll 4
      for (int v = 0; v < kV; ++v) simd::store(g[a] + v * kL, simd::load<V>(g[a] + v * kL) + f * zv[v]);
    }
    const double* y = Y.data + r * q;
    for (int64_t t = 0; t < q; ++t) {
      const V f = simd::splat<V>(y[t]);
      #pragma GCC unroll 4
      for (int v = 0; v < kV; ++v) simd::store(h[t] + v * kL, simd::load<V>(h[t] + v * kL) + f * zv[v]);
    }
  }
  for (int64_t a = 0; a < p; ++a) {
    for (int64_t b = a; b < p; ++b) G[a * p + b] = g[a][b];
    for (int64_t t = 0; t < q; ++t) H[a * q + t] = h[t][a];
  }
}

QMX_TARGET_AVX2 void normal_equations_small_avx2(const MatrixIn& X, const MatrixIn& Y, const int64_t* listed,
                                                 int64_t n_rows, int64_t first_col, int64_t m, bool fit_intercept,
                                                 double one, double* G, double* H) {
  normal_equations_small_as<simd::V4>(X, Y, listed, n_rows, first_col, m, fit_intercept, one, G, H);
}

// Whether G and H are summed together, one element at a time (windows and targets too short to
// fill the lanes); elsewhere G is summed alone, and H only once G has shown it serves.
bool sums_together(int64_t m, int64_t q) noexcept { return m < 8 && q < 8; }

// G's upper triangle (p x p, zeroed) and, where sums_together, H (p x q, zeroed). Out of line,
// where its loops have the registers to themselves.
__attribute__((noinline)) void normal_equations(const MatrixIn& X, const MatrixIn& Y,
                                                const std::vector<int64_t>* rows, int64_t n_rows, int64_t first_col,
                                                int64_t m, bool fit_intercept, double one, double* G, double* H) {
  const int64_t* listed = rows != nullptr ? rows->data() : nullptr;
  if (sums_together(m, Y.cols)) {
    if (simd::native_isa() == simd::Isa::kAvx2) {
      normal_equations_small_avx2(X, Y, listed, n_rows, first_col, m, fit_intercept, one, G, H);
    } else {
      normal_equations_small_as<simd::V2>(X, Y, listed, n_rows, first_col, m, fit_intercept, one, G, H);
    }
  } else if (simd::native_isa() == simd::Isa::kAvx2) {
    gram_avx2(X, listed, n_rows, first_col, m, fit_intercept, one, G);
  } else {
    gram_as<simd::V2>(X, listed, n_rows, first_col, m, fit_intercept, one, G);
  }
}

// H (p x q, zeroed) where normal_equations left it: each element the same sum over the rows in
// order as if formed beside G.
__attribute__((noinline)) void cross_products(const MatrixIn& X, const MatrixIn& Y,
                                              const std::vector<int64_t>* rows, int64_t n_rows, int64_t first_col,
                                              int64_t m, bool fit_intercept, double one, double* H) {
  if (sums_together(m, Y.cols)) return;
  const int64_t* listed = rows != nullptr ? rows->data() : nullptr;
  if (simd::native_isa() == simd::Isa::kAvx2) {
    cross_products_avx2(X, Y, listed, n_rows, first_col, m, fit_intercept, one, H);
  } else {
    cross_products_as<simd::V2>(X, Y, listed, n_rows, first_col, m, fit_intercept, one, H);
  }
}

// Runs the regression into `B` (p x q row-major) with reusable scratch.
void fit_ols_into(OlsWork& work, const MatrixIn& X, const MatrixIn& Y, bool fit_intercept, double ridge,
                  const std::vector<int64_t>* rows, int64_t first_col, int64_t end_col, double magnitude,
                  SpannedColumns spanned, std::vector<double>& B) {
  if (end_col < 0) end_col = X.cols;
  const int64_t m = end_col - first_col;
  const int64_t p = m + (fit_intercept ? 1 : 0);
  const int64_t q = Y.cols;
  const int64_t n_rows = rows != nullptr ? static_cast<int64_t>(rows->size()) : X.rows;
  const bool penalised = ridge > 0.0;
  if (penalised) spanned = {};
  if (q == 0) {
    B.clear();
    return;
  }

  // With the unit in the intercept column every entry of G below is a product of two values in
  // X's units, so the pivot search and the floors make the same choices in any units; a column
  // of ones would weigh the intercept's entries differently at every scale of X.
  const numerics::DataUnit unit = numerics::data_unit_of(magnitude);
  const double one = unit.value();
  // Without a penalty a singular design has many least-squares maps, and the one of least norm
  // (the limit of a small shift) counts the intercept's coefficient in the units of its column:
  // that column must follow the data exactly for the same map to be picked in any units, which
  // the unit, a power of two, does only at powers of two.
  const double least_norm_column =
      fit_intercept && magnitude > 0.0 && magnitude <= std::numeric_limits<double>::max() ? magnitude : one;
  double intercept_column = one;
  const auto intercept_back_to_ones = [&] {
    if (fit_intercept && intercept_column != 1.0) {
      double* b0 = B.data() + m * q;
      for (int64_t t = 0; t < q; ++t) b0[t] *= intercept_column;
    }
  };
  // The least squares from the design itself: unpenalised, or stacked on the ridge's root (the
  // intercept's that of a column of ones, the ridge times its column's square). A ridge that
  // leaves a direction within what the stacked factor rounds has not lifted the system: 7.
  const auto from_design = [&] {
    intercept_column = penalised ? one : least_norm_column;
    const double root = penalised ? std::sqrt(ridge) : 0.0;
    const double intercept_root = penalised ? std::sqrt(unit.of(ridge, 2)) : 0.0;
    const int64_t kept = least_squares_from_design(work.qr, X, Y, rows, n_rows, first_col, m, fit_intercept,
                                                   intercept_column, root, intercept_root, spanned, B);
    if (penalised && kept < p) raise_status(QMX_STATUS_NUMERICAL_FAILURE);
    intercept_back_to_ones();
  };

  // Fewer rows than unknowns and no ridge (for SAPS, than the unknowns its scores add nothing
  // to): singular whatever its pivots would say, the shifted map through the rows.
  if (!penalised && n_rows < p - spanned.count + spanned.picks) {
    shifted_solve_through_rows(work, X, Y, rows, n_rows, first_col, m, fit_intercept, least_norm_column, unit, 0.0,
                               B);
    intercept_column = least_norm_column;
    intercept_back_to_ones();
    return;
  }
  // A design singular by construction has no regular normal matrix to try.
  if (!penalised && spanned.count > 0) {
    from_design();
    return;
  }

  // Where the normal matrix does not serve: through the rows where a penalised design has
  // fewer of them than unknowns (the ridge on the intercept is that of a column of ones, so
  // the rows' system with that column and the ridge as its shift is the same), else by QR.
  const auto without_normal_matrix = [&] {
    if (penalised && n_rows < p) {
      shifted_solve_through_rows(work, X, Y, rows, n_rows, first_col, m, fit_intercept, 1.0, unit, ridge, B);
    } else {
      from_design();
    }
  };
  // G = sum of z_r z_r^T and H = sum of z_r y_r^T, each element accumulated over the rows
  // in order (z_r = the window of row r, then the unit with an intercept). Row a of G and H
  // stays hot while the rows stream past; only the upper triangle of G is summed, then
  // mirrored. H waits for G's verdict where the lanes form them (its QR route reads Y itself).
  std::vector<double>& G = work.G;
  G.assign(element_count(p, p), 0.0);
  B.assign(element_count(p, q), 0.0);
  normal_equations(X, Y, rows, n_rows, first_col, m, fit_intercept, one, G.data(), B.data());
  for (int64_t a = 0; a < p; ++a) {
    for (int64_t b = 0; b < a; ++b) G[static_cast<size_t>(a * p + b)] = G[static_cast<size_t>(b * p + a)];
  }
  // The ridge penalises the intercept itself, not its share of the unit column: its
  // diagonal takes ridge unit^2, so the system is the one with a column of ones, scaled.
  if (penalised) {
    for (int64_t a = 0; a < m; ++a) G[static_cast<size_t>(a * p + a)] += ridge;
    if (fit_intercept) G[static_cast<size_t>(m * p + m)] += unit.of(ridge, 2);
  }

  // The normal matrix serves where each of its pivots keeps half its digits, and what the
  // targets' offsets ask beside their spreads (pivot_precision; judged by the worst case of
  // G's rounding, then as measured from the order of its sums): the map's rounding along
  // every direction is then far below what the data determine. Elsewhere it
  // squares what the design holds of a direction (a near-copied channel, a lone value, columns
  // in mixed units, a penalty lifting what the design holds only to rounding), and the least
  // squares are solved from the design itself: through the rows where a penalised design has
  // fewer of them than unknowns, else by its QR. The elimination depends on G alone, so one
  // factorisation serves every output column.
  //
  // The pivots are those of the worst case whatever the precision asked, and a stricter
  // precision holds fewer of them: the targets are read (pivot_precision) only where half the
  // digits hold, so that a design the normal matrix cannot carry (near-copied channels) goes
  // to its QR without that pass. A target that asks more than any pivot can carry (a non-zero
  // one far beyond its spread, or constant) goes to the design; one that asks more than half
  // the digits is judged again at its own precision, on the same pivots.
  const GramRounding rounding = design_rounding(X, rows, n_rows, first_col, m, one);
  bool held = false;
  bool regular = work.factor.factor_gram(G, p, n_rows, rounding, 1, kHalfDigits, false, penalised ? nullptr : &held);
  if (regular && (penalised || held)) {
    const double precision = pivot_precision(Y, rows, n_rows, work.sums);
    if (!(precision >= numerics::kUnitRoundoff)) {
      regular = false;
    } else if (precision < kHalfDigits) {
      regular = work.factor.factor_gram(G, p, n_rows, rounding, 1, precision, false, penalised ? nullptr : &held);
    }
  }
  if (regular && (penalised || held)) {
    cross_products(X, Y, rows, n_rows, first_col, m, fit_intercept, one, B.data());
    work.factor.solve(B.data(), q);
    intercept_back_to_ones();
  } else {
    without_normal_matrix();
  }
}

// The trim_quantile point of the residuals, linearly interpolated (m >= 1).
double residual_quantile(std::vector<double>& sorted, double quantile) {
  std::sort(sorted.begin(), sorted.end(), qmx::core::less_nan_last);
  const auto m = static_cast<int64_t>(sorted.size());
  if (std::isnan(quantile)) return std::numeric_limits<double>::quiet_NaN();
  if (quantile <= 0.0) return sorted.front();
  if (quantile >= 1.0) return sorted.back();
  const double pos = static_cast<double>(m - 1) * quantile;
  const double lo = std::floor(pos);
  const double hi = std::ceil(pos);
  const double phi = pos - lo;
  return (1.0 - phi) * sorted[static_cast<size_t>(lo)] + phi * sorted[static_cast<size_t>(hi)];
}

// The norm of each column of X over all its rows: its squares summed a row at a time, summed
// again in the column's own unit where that sum left the doubles' normal range.
void column_norms(const MatrixIn& X, double* norms) {
  namespace simd = qmx::simd;
  const int64_t m = X.rows, n = X.cols;
  // Four columns at a time down the rows, their sums held in two blocks.
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    simd::V2 s0 = simd::zero<simd::V2>(), s1 = simd::zero<simd::V2>();
    for (int64_t i = 0; i < m; ++i) {
      const double* x = X.data + i * n + j;
      const simd::V2 a = simd::load<simd::V2>(x), b = simd::load<simd::V2>(x + 2);
      s0 += a * a;
      s1 += b * b;
    }
    simd::store<simd::V2>(norms + j, s0);
    simd::store<simd::V2>(norms + j + 2, s1);
  }
  for (; j < n; ++j) {
    double ss = 0.0;
    for (int64_t i = 0; i < m; ++i) ss += X.data[i * n + j] * X.data[i * n + j];
    norms[j] = ss;
  }
  for (int64_t j = 0; j < X.cols; ++j) norms[j] = numerics::column_norm_from_squares(X.data, X.rows, X.cols, j, norms[j]);
}

// What a least-squares map B ((n + c) x n, intercept row last) of the m rows fitted carries in
// each row's residual (norm over the targets): a backward-stable solve reproduces target
// column j from the source columns to within the rounding of the sums it reads,
// gamma_(m + n + 4) of sum_k |X_k| |B_kj| + sqrt(m) |b_j| + |T_j| (column norms over all rows),
// and the fitted values share it out along the rows by their leverage, at most 1 each.
// `sizes` is scratch of n values.
double map_rounding(const std::vector<double>& B, const double* x_norms, const double* t_norms, int64_t m, int64_t n,
                    bool intercept, std::vector<double>& sizes) {
  sizes.assign(t_norms, t_norms + n);
  for (int64_t k = 0; k < n; ++k) {
    const double* b = B.data() + k * n;
    for (int64_t j = 0; j < n; ++j) sizes[static_cast<size_t>(j)] += x_norms[k] * std::fabs(b[j]);
  }
  if (intercept) {
    const double ones = std::sqrt(static_cast<double>(m));
    const double* b = B.data() + n * n;
    for (int64_t j = 0; j < n; ++j) sizes[static_cast<size_t>(j)] += ones * std::fabs(b[j]);
  }
  return numerics::rounding_level(numerics::norm_in_unit(sizes.data(), sizes.size()), m + n + 4);
}

qmx_status_t ds_save(const DSState* state, qmx_state_writer_s* writer) noexcept {
  if (state == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    write_f64s(writer, state->coefficients);
    return QMX_STATUS_OK;
  });
}

qmx_status_t ds_load(DSState* state, qmx_state_reader_s* reader, int64_t n) noexcept {
  if (state == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    const int64_t c = state->fit_intercept != 0 ? 1 : 0;
    if (n < 1 || n > std::numeric_limits<int64_t>::max() - c) return QMX_STATUS_CORRUPT_BUFFER;
    std::vector<double> coefficients;
    if (!read_f64s(reader, n + c, n, coefficients, "coefficients")) return QMX_STATUS_CORRUPT_BUFFER;
    state->coefficients = std::move(coefficients);
    state->width = n;
    state->fitted = 1;
    return QMX_STATUS_OK;
  });
}

}  // namespace

bool GaussFactor::factor(const std::vector<double>& A, int64_t n, double floor) {
  const std::vector<double> floors(static_cast<size_t>(n), floor);
  return factor(A, n, floors.data());
}

bool GaussFactor::factor(const std::vector<double>& A, int64_t n, const double* floors) {
  return eliminate(A, n, floors);
}

namespace {

// The pivot row of column k of the n x n `a`: the first row holding the largest magnitude
// (later rows win only when strictly larger), unless that one is within `floor_of(i, k)`, the
// rounding it carries: then the largest candidate above its own, and `judged` is set. -1 when
// none is.
template <class Floor>
int64_t pivot_of(const double* a, int64_t n, int64_t k, Floor floor_of, bool& judged) {
  int64_t p = k;
  double best = std::fabs(a[k * n + k]);
  for (int64_t i = k + 1; i < n; ++i) {
    const double v = std::fabs(a[i * n + k]);
    if (v > best) {
      best = v;
      p = i;
    }
  }
  if (best > floor_of(p, k)) return p;
  judged = true;
  p = -1;
  best = 0.0;
  for (int64_t i = k; i < n; ++i) {
    const double v = std::fabs(a[i * n + k]);
    if (v > floor_of(i, k) && v > best) {
      best = v;
      p = i;
    }
  }
  return p;
}

}  // namespace

bool GaussFactor::factor_gram(const std::vector<double>& G, int64_t n, int64_t terms, const GramRounding& rounding,
                              int diagonal_adds, double precision, bool measured_pivots, bool* held) {
  // The factors are those of exact elimination of G + E, E the elimination's backward error:
  // at step l entry (i, j) becomes (a_ij - f_il u_lj (1 + t1)) (1 + t2), off the exact
  // update by at most u (|a_ij after| + |f_il u_lj|), and G itself is off the exact products
  // by its sums' rounding. A candidate of column k is the exact Schur complement entry of
  // that matrix, and moving the matrix's entry (i, k) moves it by as much: once every
  // candidate of the column lies within the rounding its entry carries, a matrix within
  // twice that rounding of the exact one is singular, and that is all the column holds.
  //
  // A first bound of that rounding takes the sizes of the candidate's row and column alone.
  // Entry (i, k) of G is z_i . z_k (a diagonal shift or ridge makes G the Gram matrix of
  // longer vectors, with sqrt(G_ii) their sizes), summed with an error of at most
  // gamma_terms |z_i| |z_k|, and |G_ik| <= |z_i| |z_k|; step l rounds at most
  // u (|a_ik| + 2 |f_il| |u_lk|) with |a_ik| <= |G_ik| + sum |f_im| |u_mk| and
  // |u_lk| <= A_l |z_k|, A_l the largest |u_lj| / |z_j| of pivot row l. The rounding is
  // therefore within gamma_(terms + 2n) (|z_i| + sum |f_il| A_l) |z_k|: judged against that,
  // columns (and with them rows) in units of their own beside the rest take the same
  // decisions, and a row that elimination has reduced to little counts only what it kept.
  // The sizes are read from G's computed diagonal, within gamma_(terms + 1) of |z_i|^2: each
  // of the two factors is covered by (1 + gamma_(terms + 2)), hence the count below, which
  // also leaves room for the roundings of the measured bound.
  //
  // That is a worst case: a sum whose large products come last (a constant column beside
  // spectra, an intercept column in their units) rounds far less than gamma_terms times its
  // size, and what elimination rounds is small once a large part has been taken out. It
  // bounds the measured rounding (measured_floors) from above, so that where it takes the
  // largest candidate for determined, so would the measured one; where it does not, the
  // column is judged by the measured rounding.
  row_size_.resize(static_cast<size_t>(n));
  column_size_.resize(static_cast<size_t>(n));
  for (int64_t a = 0; a < n; ++a) {
    const double size = std::sqrt(std::fabs(G[static_cast<size_t>(a * n + a)]));
    row_size_[static_cast<size_t>(a)] = size;
    column_size_[static_cast<size_t>(a)] = size;
  }
  gamma_ = numerics::rounding_level(numerics::kBoundSlack, 3 * terms + 2 * n + 4);
  // A product below the normal range rounds by up to half the smallest subnormal.
  underflow_ = static_cast<double>(terms + 2 * n + 4) * numerics::kSmallestSubnormal;
  measured_ = Measured{rounding ? &rounding : nullptr, &G, terms, diagonal_adds};
  precision_ = rounding ? precision : 0.0;
  measured_pivots_ = measured_pivots;
  held_ = held != nullptr && precision_ > 0.0 && !measured_pivots ? held : nullptr;
  if (held != nullptr) *held = true;
  const bool regular = eliminate(G, n, nullptr);
  if (held != nullptr && !regular) *held = false;
  row_size_.clear();
  measured_ = Measured{};
  precision_ = 0.0;
  measured_pivots_ = true;
  held_ = nullptr;
  return regular;
}

void GaussFactor::measured_floors(int64_t k, int64_t only) {
  // The rounding each candidate (i >= k) of column k carries. Its sum: u |z_i|_w |z_k|_w
  // (WeightedSizes), what a product rounds below the normal range, and u |G_kk| per addition
  // to the diagonal. Each step l < k: u (|a_ik after l| + |f_il u_lk|), where
  // |a_ik after l| <= |a_ik now| + sum over l < m < k of |f_im u_mk| (the later updates, to
  // within their own rounding, which gamma_(2k + 4) covers): at most
  // u (k |a_ik now| + sum over m < k of (m + 2) |f_im u_mk|), from the row's multipliers.
  const int64_t n = n_;
  const double* a = lu_.data();
  const int64_t* origin = origin_.data();
  // The candidates judged: every row left, or `only`.
  const int64_t from = only < 0 ? k : only;
  const int64_t to = only < 0 ? n : only + 1;
  // The sizes of the vectors behind those rows and column k, each measured once (-1: not
  // yet).
  which_.clear();
  for (int64_t i = from; i <= to; ++i) {
    const int64_t v = i < to ? origin[i] : k;
    if (vector_size_[static_cast<size_t>(v)] < 0.0) {
      vector_size_[static_cast<size_t>(v)] = 0.0;
      which_.push_back(v);
    }
  }
  if (!which_.empty()) {
    std::sort(which_.begin(), which_.end());
    (*measured_.rounding)(which_, column_size_.data(), vector_size_.data());
  }
  const double u = numerics::gamma_rounding(1);
  const double u_steps = u * (1.0 + numerics::gamma_rounding(static_cast<int>(std::min<int64_t>(2 * k + 4, 1 << 30))));
  const double underflow = static_cast<double>(measured_.terms + 2 * k) * numerics::kSmallestSubnormal;
  // The bound's own roundings: its sums (WeightedSizes covers those of the sizes).
  const double slack = 1.0 + numerics::gamma_rounding(static_cast<int>(std::min<int64_t>(2 * k + 16, 1 << 30)));
  const double zk = vector_size_[static_cast<size_t>(k)];
  const double gkk = std::fabs((*measured_.G)[static_cast<size_t>(k * n + k)]);
  column_floor_.resize(static_cast<size_t>(n));
  for (int64_t i = from; i < to; ++i) {
    const double* row_i = a + i * n;  // its multipliers f_im at m < k
    double history = 0.0;
    for (int64_t m = 0; m < k; ++m) {
      history += (static_cast<double>(m + 2) * std::fabs(row_i[m])) * std::fabs(a[m * n + k]);
    }
    double e = u * (vector_size_[static_cast<size_t>(origin[i])] * zk) + underflow +
               u_steps * (static_cast<double>(k) * std::fabs(row_i[k]) + history);
    if (origin[i] == k) e += static_cast<double>(measured_.diagonal_adds) * (u * gkk);
    column_floor_[static_cast<size_t>(i)] = slack * e;
  }
}

bool GaussFactor::eliminate(const std::vector<double>& A, int64_t n, const double* floors) {
  lu_.assign(A.begin(), A.begin() + n * n);
  multipliers_.assign(static_cast<size_t>(n * n), 0.0);
  pivot_row_.assign(static_cast<size_t>(n), 0);
  n_ = n;
  double* a = lu_.data();
  // Gram form: s_i = |z_i| + sum |f_il| A_l of the row now at position i.
  double* s = floors == nullptr ? row_size_.data() : nullptr;
  const double* c = column_size_.data();
  // The rounding a candidate (i, k) carries: the column's floor (with one floor per column,
  // no row holds a candidate above it once the largest is not), or in the Gram form the
  // product of its row's and its column's sizes.
  auto floor_of = [&](int64_t i, int64_t k) {
    return s != nullptr ? gamma_ * (s[i] * c[k]) + underflow_ : floors[k];
  };
  // Measured: where each row now at position i came from.
  const bool measured = s != nullptr && measured_.rounding != nullptr;
  if (measured) {
    origin_.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) origin_[static_cast<size_t>(i)] = i;
    vector_size_.assign(static_cast<size_t>(n), -1.0);
  }
  for (int64_t k = 0; k < n; ++k) {
    bool judged = false;
    int64_t p = pivot_of(a, n, k, floor_of, judged);
    const bool floors_measured = judged && measured && measured_pivots_;
    if (floors_measured) {
      measured_floors(k);
      p = pivot_of(a, n, k, [&](int64_t i, int64_t) { return column_floor_[static_cast<size_t>(i)]; }, judged);
    }
    if (p < 0) return false;
    // A pivot held to fewer digits than asked: its rounding, worst case first, then measured.
    // Told, once, where the caller asked to be told rather than refused.
    if (precision_ > 0.0 && measured && (held_ == nullptr || *held_)) {
      const double limit = precision_ * std::fabs(a[p * n + k]);
      if (!(floor_of(p, k) <= limit)) {
        if (!floors_measured) measured_floors(k, p);
        if (!(column_floor_[static_cast<size_t>(p)] <= limit)) {
          if (held_ == nullptr) return false;
          *held_ = false;
        }
      }
    }
    pivot_row_[static_cast<size_t>(k)] = p;
    if (p != k) {
      // Whole rows, their multipliers included (the measured floors read them).
      std::swap_ranges(a + k * n, a + k * n + n, a + p * n);
      if (s != nullptr) std::swap(s[k], s[p]);
      if (measured) std::swap(origin_[static_cast<size_t>(k)], origin_[static_cast<size_t>(p)]);
    }
    const double pivot = a[k * n + k];
    const double* row_k = a + k * n;
    // A_k: the pivot row's largest entry over its column's size (a column of size 0 holds
    // zeros only).
    double largest = 0.0;
    if (s != nullptr) {
      for (int64_t j = k; j < n; ++j) {
        if (c[j] > 0.0) largest = std::max(largest, std::fabs(row_k[j]) / c[j]);
      }
    }
    double* f_k = multipliers_.data() + k * n;
    for (int64_t i = k + 1; i < n; ++i) {
      double* row_i = a + i * n;
      const double f = row_i[k] / pivot;
      row_i[k] = f;  // below the diagonal: the row's multipliers
      f_k[i] = f;    // by row position at step k, as the right-hand sides will be
      for (int64_t j = k + 1; j < n; ++j) row_i[j] -= f * row_k[j];
      if (s != nullptr) s[i] += std::fabs(f) * largest;
    }
  }
  return true;
}

void GaussFactor::solve(double* B, int64_t q) const noexcept {
  const int64_t n = n_;
  const double* a = lu_.data();
  // Columns are independent, so they are solved in blocks that stay in cache; each
  // element sees the same operations in the same order either way.
  constexpr int64_t kBlock = 256;
  for (int64_t t0 = 0; t0 < q; t0 += kBlock) {
    const int64_t t1 = std::min(q, t0 + kBlock);
    // Forward: the same exchanges and updates, in the same order, as eliminating each
    // right-hand side alongside the matrix.
    for (int64_t k = 0; k < n; ++k) {
      const int64_t p = pivot_row_[static_cast<size_t>(k)];
      if (p != k) std::swap_ranges(B + k * q + t0, B + k * q + t1, B + p * q + t0);
      const double* bk = B + k * q;
      const double* f_k = multipliers_.data() + k * n;
      for (int64_t i = k + 1; i < n; ++i) {
        const double f = f_k[i];
        double* bi = B + i * q;
        for (int64_t t = t0; t < t1; ++t) bi[t] -= f * bk[t];
      }
    }
    // Back substitution, subtracting in increasing column order.
    for (int64_t i = n - 1; i >= 0; --i) {
      double* bi = B + i * q;
      for (int64_t j = i + 1; j < n; ++j) {
        const double u = a[i * n + j];
        const double* xj = B + j * q;
        for (int64_t t = t0; t < t1; ++t) bi[t] -= u * xj[t];
      }
      const double d = a[i * n + i];
      for (int64_t t = t0; t < t1; ++t) bi[t] /= d;
    }
  }
}

namespace {

// The outputs are independent sums, each over k in order: a block of lanes at a time.
template <class V>
QMX_ALWAYS_INLINE void map_row_as(const double* x, const double* B, int64_t n_in, int64_t n_out, bool fit_intercept,
                                  double* out_row) noexcept {
  std::fill(out_row, out_row + n_out, 0.0);
  for (int64_t k = 0; k < n_in; ++k) add_scaled<V>(out_row, B + k * n_out, x[k], 0, n_out);
  if (fit_intercept) {
    const double* b = B + n_in * n_out;
    for (int64_t j = 0; j < n_out; ++j) out_row[j] += b[j];
  }
}

QMX_TARGET_AVX2 void map_row_avx2(const double* x, const double* B, int64_t n_in, int64_t n_out, bool fit_intercept,
                                  double* out_row) noexcept {
  map_row_as<simd::V4>(x, B, n_in, n_out, fit_intercept, out_row);
}

}  // namespace

void map_row(const double* x, const double* B, int64_t n_in, int64_t n_out, bool fit_intercept,
             double* out_row) noexcept {
  if (simd::native_isa() == simd::Isa::kAvx2) {
    map_row_avx2(x, B, n_in, n_out, fit_intercept, out_row);
  } else {
    map_row_as<simd::V2>(x, B, n_in, n_out, fit_intercept, out_row);
  }
}

bool solve_linear(std::vector<double> A, std::vector<double> b, int64_t n, std::vector<double>& x) {
  x.assign(static_cast<size_t>(n), 0.0);
  if (n == 0) return true;
  GaussFactor factor;
  if (!factor.factor(A, n, numerics::data_unit(A.data(), static_cast<size_t>(n) * static_cast<size_t>(n)).of(kPivotFloor)))
    return false;
  factor.solve(b.data(), 1);
  x = std::move(b);
  return true;
}

std::vector<double> fit_ols(const MatrixIn& X, const MatrixIn& Y, bool fit_intercept, double ridge,
                            const std::vector<int64_t>* rows, int64_t first_col, int64_t end_col,
                            double magnitude, const SpannedColumns& spanned) {
  OlsWork work;
  std::vector<double> B;
  fit_ols_into(work, X, Y, fit_intercept, ridge, rows, first_col, end_col, magnitude, spanned, B);
  return B;
}

WindowList pds_windows(int32_t window_size, int64_t n) {
  WindowList windows;
  if (n <= 0) return windows;
  const int64_t h = window_size / 2;
  windows.resize(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    windows[static_cast<size_t>(j)] = Window{j > h ? j - h : 0, h >= n - j - 1 ? n : j + h + 1};
  }
  return windows;
}

void pds_set_windows(PDSState& state, int64_t n) {
  state.windows = pds_windows(state.window_size, n);
  state.width = n;
}

qmx_status_t ds_transform(const DSState& state, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) noexcept {
  if (const qmx_status_t s = check_transform(state.fitted != 0, X, out, state.width); s != QMX_STATUS_OK) return s;
  const MatrixIn x = matrix_in(X);
  auto* o = static_cast<double*>(out.data);
  for (int64_t i = 0; i < x.rows; ++i) {
    map_row(x.data + i * x.cols, state.coefficients.data(), x.cols, x.cols, state.fit_intercept != 0,
            o + i * x.cols);
  }
  return QMX_STATUS_OK;
}

qmx_status_t direct_standardization_state_save(const qmx_pp_direct_standardization_handle_t* handle,
                                               qmx_state_writer_s* writer) noexcept {
  return ds_save(handle, writer);
}
qmx_status_t direct_standardization_state_load(qmx_pp_direct_standardization_handle_t* handle,
                                               qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return ds_load(handle, reader, n_features);
}
qmx_status_t robust_direct_standardization_state_save(const qmx_pp_robust_direct_standardization_handle_t* handle,
                                                      qmx_state_writer_s* writer) noexcept {
  return ds_save(handle, writer);
}
qmx_status_t robust_direct_standardization_state_load(qmx_pp_robust_direct_standardization_handle_t* handle,
                                                      qmx_state_reader_s* reader, int64_t n_features) noexcept {
  return ds_load(handle, reader, n_features);
}

qmx_status_t piecewise_direct_standardization_state_save(
    const qmx_pp_piecewise_direct_standardization_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    for (const std::vector<double>& c : handle->column_coefficients) write_f64s(writer, c);
    return QMX_STATUS_OK;
  });
}

qmx_status_t piecewise_direct_standardization_state_load(qmx_pp_piecewise_direct_standardization_handle_t* handle,
                                                         qmx_state_reader_s* reader, int64_t n_features) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    if (handle->window_size < 1) return QMX_STATUS_CORRUPT_BUFFER;
    // Every saved column takes at least its count word: bound the width by the bytes left
    // before building that many windows.
    if (n_features < 0 || n_features > words_left(reader)) return QMX_STATUS_CORRUPT_BUFFER;
    WindowList windows = pds_windows(handle->window_size, n_features);
    const int64_t c = handle->fit_intercept != 0 ? 1 : 0;
    std::vector<std::vector<double>> coefficients(static_cast<size_t>(n_features));
    for (int64_t j = 0; j < n_features; ++j) {
      const Window& w = windows[static_cast<size_t>(j)];
      if (!read_f64s(reader, 1, w.end - w.start + c, coefficients[static_cast<size_t>(j)], "column_coefficients")) {
        return QMX_STATUS_CORRUPT_BUFFER;
      }
    }
    handle->windows = std::move(windows);
    handle->column_coefficients = std::move(coefficients);
    handle->width = n_features;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::pp::advanced

namespace adv = qmx::pp::advanced;

// ---- Direct standardization ---------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_create(
    qmx_pp_direct_standardization_handle_t** out, int fit_intercept, double ridge) {
  return adv::create_handle(out, [&](qmx_pp_direct_standardization_handle_t& h) {
    h.fit_intercept = fit_intercept != 0 ? 1 : 0;
    h.ridge = ridge;
  });
}

extern "C" QMX_API void qmx_domain_adaptation_direct_standardization_destroy(
    qmx_pp_direct_standardization_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_fit(
    qmx_pp_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_fit_pair(X, T); s != QMX_STATUS_OK) return s;
  if (X.cols < 1 || X.rows < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return adv::guard([&] {
    const adv::MatrixIn x = adv::matrix_in(X);
    std::vector<double> B = adv::fit_ols(x, adv::matrix_in(T), handle->fit_intercept != 0, handle->ridge, nullptr, 0,
                                         -1, adv::source_magnitude(x));
    handle->coefficients = std::move(B);
    handle->width = X.cols;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_transform(
    qmx_pp_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return adv::ds_transform(*handle, X, out);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_direct_standardization_is_fitted(
    const qmx_pp_direct_standardization_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}

// ---- Robust direct standardization --------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_create(
    qmx_pp_robust_direct_standardization_handle_t** out, int fit_intercept, double ridge, double trim_quantile,
    int max_iter) {
  return adv::create_handle(out, [&](qmx_pp_robust_direct_standardization_handle_t& h) {
    h.fit_intercept = fit_intercept != 0 ? 1 : 0;
    h.ridge = ridge;
    h.trim_quantile = trim_quantile;
    h.max_iter = max_iter;
  });
}

extern "C" QMX_API void qmx_domain_adaptation_robust_direct_standardization_destroy(
    qmx_pp_robust_direct_standardization_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_fit(
    qmx_pp_robust_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_fit_pair(X, T); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    const adv::MatrixIn x = adv::matrix_in(X);
    const adv::MatrixIn t = adv::matrix_in(T);
    const int64_t m = x.rows;
    const int64_t n = x.cols;
    const bool intercept = handle->fit_intercept != 0;
    std::vector<int64_t> all_rows(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) all_rows[static_cast<size_t>(i)] = i;
    std::vector<int64_t> active = all_rows;
    std::vector<int64_t> previous;
    previous.reserve(static_cast<size_t>(m));
    std::vector<double> P(adv::element_count(m, n));
    std::vector<double> residual(static_cast<size_t>(m));
    std::vector<double> sorted;
    std::vector<double> B;
    adv::OlsWork work;
    // One scale for every fit: that of all the source rows, whichever are active.
    const double magnitude = adv::source_magnitude(x);
    // The norms of the source and target columns over all rows, for what a fit carries.
    std::vector<double> x_norms(static_cast<size_t>(n)), t_norms(static_cast<size_t>(n)), sizes;
    adv::column_norms(x, x_norms.data());
    adv::column_norms(t, t_norms.data());
    const int32_t iterations = std::max(handle->max_iter, 1);
    for (int32_t it = 1; it <= iterations; ++it) {
      adv::fit_ols_into(work, x, t, intercept, handle->ridge, &active, 0, -1, magnitude, {}, B);
      if (it == iterations) break;
      // A fit reads only the active rows (its scratch is rewritten before it is read), and
      // the next active rows follow from that fit alone: once they repeat, every later fit
      // would repeat this one bit for bit, so this is already the last fit's result.
      // Without rows there is no residual to rank and the (empty) active set repeats at once.
      if (m == 0) break;
      // A row on the map to within what the fit carries fits it exactly: its residual is
      // zero, not the rounding of one, so that a scale of zero keeps every such row.
      const double exact = adv::map_rounding(B, x_norms.data(), t_norms.data(), m, n, intercept, sizes);
      for (int64_t i = 0; i < m; ++i) {
        double* p = P.data() + i * n;
        adv::map_row(x.data + i * n, B.data(), n, n, intercept, p);
        double ss = 0.0;
        for (int64_t j = 0; j < n; ++j) {
          const double d = p[j] - t(i, j);
          ss += d * d;
        }
        double r = std::sqrt(ss);
        // Residuals whose squares left the doubles' range (targets near 1e+-154 and beyond):
        // the same norm in their own unit, so that the trimming is that of the target scaled.
        if (!(ss >= adv::kSmallestSafeSquares && ss <= std::numeric_limits<double>::max())) {
          for (int64_t j = 0; j < n; ++j) p[j] -= t(i, j);
          r = qmx::numerics::ordered_norm_in_unit(p, static_cast<size_t>(n));
        }
        residual[static_cast<size_t>(i)] = r <= exact ? 0.0 : r;
      }
      sorted = residual;
      const double tau = adv::residual_quantile(sorted, handle->trim_quantile);
      previous.swap(active);
      active.clear();
      for (int64_t i = 0; i < m; ++i) {
        if (residual[static_cast<size_t>(i)] <= tau) active.push_back(i);
      }
      if (static_cast<int64_t>(active.size()) <= n) active = all_rows;
      if (active == previous) break;
    }
    handle->coefficients = std::move(B);
    handle->width = n;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_transform(
    qmx_pp_robust_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return adv::ds_transform(*handle, X, out);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_robust_direct_standardization_is_fitted(
    const qmx_pp_robust_direct_standardization_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}

// ---- Piecewise direct standardization -----------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_create(
    qmx_pp_piecewise_direct_standardization_handle_t** out, int window_size, int fit_intercept, double ridge) {
  return adv::create_handle(out, [&](qmx_pp_piecewise_direct_standardization_handle_t& h) {
    h.window_size = window_size;
    h.fit_intercept = fit_intercept != 0 ? 1 : 0;
    h.ridge = ridge;
  });
}

extern "C" QMX_API void qmx_domain_adaptation_piecewise_direct_standardization_destroy(
    qmx_pp_piecewise_direct_standardization_handle_t* handle) {
  adv::destroy_handle(handle);
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_fit(
    qmx_pp_piecewise_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t T) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_fit_pair(X, T); s != QMX_STATUS_OK) return s;
  if (X.cols < 1 || X.rows < 1 || handle->window_size < 1) return QMX_STATUS_INVALID_ARGUMENT;
  return adv::guard([&] {
    const adv::MatrixIn x = adv::matrix_in(X);
    const adv::MatrixIn t = adv::matrix_in(T);
    const int64_t m = x.rows;
    const int64_t n = x.cols;
    adv::WindowList windows = adv::pds_windows(handle->window_size, n);
    std::vector<std::vector<double>> coefficients(static_cast<size_t>(n));
    std::vector<double> y(static_cast<size_t>(m));
    adv::OlsWork work;
    // One scale for every window: that of the whole source matrix.
    const double magnitude = adv::source_magnitude(x);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t i = 0; i < m; ++i) y[static_cast<size_t>(i)] = t(i, j);
      const adv::Window& w = windows[static_cast<size_t>(j)];
      adv::fit_ols_into(work, x, adv::MatrixIn{y.data(), m, 1}, handle->fit_intercept != 0, handle->ridge, nullptr,
                        w.start, w.end, magnitude, {}, coefficients[static_cast<size_t>(j)]);
    }
    handle->windows = std::move(windows);
    handle->column_coefficients = std::move(coefficients);
    handle->width = n;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_transform(
    qmx_pp_piecewise_direct_standardization_handle_t* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_transform(handle->fitted != 0, X, out, handle->width); s != QMX_STATUS_OK) {
    return s;
  }
  const adv::MatrixIn x = adv::matrix_in(X);
  auto* o = static_cast<double*>(out.data);
  const bool intercept = handle->fit_intercept != 0;
  for (int64_t i = 0; i < x.rows; ++i) {
    const double* xi = x.data + i * x.cols;
    for (int64_t j = 0; j < x.cols; ++j) {
      const adv::Window& w = handle->windows[static_cast<size_t>(j)];
      const double* c = handle->column_coefficients[static_cast<size_t>(j)].data();
      double acc = 0.0;
      for (int64_t k = w.start; k < w.end; ++k) acc += c[k - w.start] * xi[k];
      if (intercept) acc += c[w.end - w.start];
      o[i * x.cols + j] = acc;
    }
  }
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_domain_adaptation_piecewise_direct_standardization_is_fitted(
    const qmx_pp_piecewise_direct_standardization_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}
