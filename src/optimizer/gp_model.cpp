#include "optimizer/gp_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/alloc.hpp"

namespace qmx::core::opt {

namespace {

constexpr double kDefaultScale = 0.125;
constexpr double kMinScale = 1e-9;
constexpr double kScaleFloor = 1e-12;

// Squared Euclidean distance, summed over the coordinates in order.
double squared_distance(const double* a, const double* b, int64_t d) noexcept {
  double s = 0.0;
  for (int64_t k = 0; k < d; ++k) {
    const double t = a[k] - b[k];
    s += t * t;
  }
  return s;
}

// acc[c] += a * v[c] for c < q. The fixed-width inner loop lets the compiler vectorize
// across the columns; each column still sums in the caller's order.
inline void add_scaled(double* __restrict acc, double a, const double* __restrict v, int64_t q) noexcept {
  int64_t c = 0;
  for (; c + 8 <= q; c += 8) {
    for (int64_t u = 0; u < 8; ++u) acc[c + u] += a * v[c + u];
  }
  for (; c < q; ++c) acc[c] += a * v[c];
}

// acc[c] += x[c] * y[c] for c < q.
inline void add_products(double* __restrict acc, const double* __restrict x, const double* __restrict y,
                         int64_t q) noexcept {
  int64_t c = 0;
  for (; c + 8 <= q; c += 8) {
    for (int64_t u = 0; u < 8; ++u) acc[c + u] += x[c + u] * y[c + u];
  }
  for (; c < q; ++c) acc[c] += x[c] * y[c];
}

// Solves L L^T X = B in place for q right-hand sides held as the columns of v (n rows of
// stride ld); acc holds q scratch values. The back substitution reads column i of L below the
// diagonal from `columns` when given (layout of GpModel::pairs_), else from L's rows. Each
// column of X sees exactly the sums of chol_solve.
void solve_in_place(const PackedLower& l, const double* columns, double* v, int64_t q, int64_t ld,
                    double* acc) noexcept {
  const int64_t n = l.n;
  for (int64_t i = 0; i < n; ++i) {
    const double* li = l.row(i);
    std::fill(acc, acc + q, 0.0);
    for (int64_t j = 0; j < i; ++j) add_scaled(acc, li[j], v + j * ld, q);
    double* vi = v + i * ld;
    for (int64_t c = 0; c < q; ++c) vi[c] = (vi[c] - acc[c]) / li[i];
  }
  for (int64_t i = n - 1; i >= 0; --i) {
    std::fill(acc, acc + q, 0.0);
    if (columns != nullptr) {
      const double* below = columns + i * (n - 1) - i * (i - 1) / 2;
      for (int64_t k = i + 1; k < n; ++k) add_scaled(acc, below[k - i - 1], v + k * ld, q);
    } else {
      for (int64_t k = i + 1; k < n; ++k) add_scaled(acc, l.row(k)[i], v + k * ld, q);
    }
    double* vi = v + i * ld;
    const double lii = l.row(i)[i];
    for (int64_t c = 0; c < q; ++c) vi[c] = (vi[c] - acc[c]) / lii;
  }
}

// Copies L's strictly lower part into `columns` by columns, in square blocks so that both
// sides are walked in cache-sized pieces.
void copy_columns(const PackedLower& l, double* columns) noexcept {
  constexpr int64_t kBlock = 32;
  const int64_t n = l.n;
  for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
    const int64_t i1 = std::min(n, i0 + kBlock);
    for (int64_t k0 = i0; k0 < n; k0 += kBlock) {
      const int64_t k1 = std::min(n, k0 + kBlock);
      for (int64_t k = std::max(k0, i0 + 1); k < k1; ++k) {
        const double* lk = l.row(k);
        for (int64_t i = i0; i < std::min(i1, k); ++i) columns[i * (n - 1) - i * (i - 1) / 2 + (k - i - 1)] = lk[i];
      }
    }
  }
}

// The blocked factorization works on panels of kPanel columns with 4 x 4 register tiles.
constexpr int64_t kPanel = 64;
constexpr int64_t kTile = 4;

// Two doubles operated on lane by lane (GCC and Clang vector extension).
using V2 = double __attribute__((vector_size(16)));
inline V2 load2(const double* p) noexcept {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) noexcept { std::memcpy(p, &v, sizeof v); }
inline V2 splat(double a) noexcept { return V2{a, a}; }

// sums[(r - c0) * w + j] = sum over k < c0 of L_rk L_(c0 + j)k, ascending k, for every row
// r >= c0 and panel column j < w. `packed` holds the panel's rows in tiles of four,
// interleaved by k: packed[(j / 4) * 4 * c0 + 4 k + j % 4] = L_(c0 + j)k.
void panel_sums(const PackedLower& l, int64_t c0, int64_t w, const double* packed, double* sums) noexcept {
  const int64_t n = l.n;
  const int64_t full_tiles = w / kTile;
  int64_t r = c0;
  for (; r + kTile <= n; r += kTile) {
    const double* l0 = l.row(r);
    const double* l1 = l.row(r + 1);
    const double* l2 = l.row(r + 2);
    const double* l3 = l.row(r + 3);
    for (int64_t t = 0; t < full_tiles; ++t) {
      // Sixteen running sums in registers, two lanes per vector; each lane adds its products
      // one k at a time, exactly as a scalar loop would.
      const double* p = packed + t * kTile * c0;
      V2 s00{}, s01{}, s10{}, s11{}, s20{}, s21{}, s30{}, s31{};
      for (int64_t k = 0; k < c0; ++k, p += kTile) {
        const V2 p0 = load2(p);
        const V2 p1 = load2(p + 2);
        V2 a = splat(l0[k]);
        s00 += a * p0;
        s01 += a * p1;
        a = splat(l1[k]);
        s10 += a * p0;
        s11 += a * p1;
        a = splat(l2[k]);
        s20 += a * p0;
        s21 += a * p1;
        a = splat(l3[k]);
        s30 += a * p0;
        s31 += a * p1;
      }
      double* out = sums + (r - c0) * w + t * kTile;
      store2(out, s00);
      store2(out + 2, s01);
      store2(out + w, s10);
      store2(out + w + 2, s11);
      store2(out + 2 * w, s20);
      store2(out + 2 * w + 2, s21);
      store2(out + 3 * w, s30);
      store2(out + 3 * w + 2, s31);
    }
  }
  // Rows and columns outside whole tiles, one sum at a time.
  for (int64_t row = c0; row < n; ++row) {
    const int64_t first = row < r ? full_tiles * kTile : 0;
    const double* lr = l.row(row);
    for (int64_t j = first; j < w; ++j) {
      const double* lc = l.row(c0 + j);
      double s = 0.0;
      for (int64_t k = 0; k < c0; ++k) s += lr[k] * lc[k];
      sums[(row - c0) * w + j] = s;
    }
  }
}

// Factors the panel's columns [c0, c0 + w) for every row below them, continuing each sum of
// panel_sums over the panel's own columns. False at a pivot that is not positive.
bool factor_panel(PackedLower& l, int64_t c0, int64_t w, const double* sums) noexcept {
  const int64_t n = l.n;
  for (int64_t j = 0; j < w; ++j) {
    const int64_t c = c0 + j;
    double* lc = l.row(c);
    double d = sums[j * w + j];
    for (int64_t k = c0; k < c; ++k) d += lc[k] * lc[k];
    const double pivot = std::sqrt(lc[c] - d);
    if (!(pivot > 0.0)) return false;
    lc[c] = pivot;
    int64_t r = c + 1;
    for (; r + kTile <= n; r += kTile) {  // four independent sums at a time
      double* l0 = l.row(r);
      double* l1 = l.row(r + 1);
      double* l2 = l.row(r + 2);
      double* l3 = l.row(r + 3);
      double s0 = sums[(r - c0) * w + j];
      double s1 = sums[(r + 1 - c0) * w + j];
      double s2 = sums[(r + 2 - c0) * w + j];
      double s3 = sums[(r + 3 - c0) * w + j];
      for (int64_t k = c0; k < c; ++k) {
        const double b = lc[k];
        s0 += l0[k] * b;
        s1 += l1[k] * b;
        s2 += l2[k] * b;
        s3 += l3[k] * b;
      }
      l0[c] = (l0[c] - s0) / pivot;
      l1[c] = (l1[c] - s1) / pivot;
      l2[c] = (l2[c] - s2) / pivot;
      l3[c] = (l3[c] - s3) / pivot;
    }
    for (; r < n; ++r) {
      double* lr = l.row(r);
      double s = sums[(r - c0) * w + j];
      for (int64_t k = c0; k < c; ++k) s += lr[k] * lc[k];
      lr[c] = (lr[c] - s) / pivot;
    }
  }
  return true;
}

}  // namespace

size_t gp_array_size(int64_t n, int64_t m) {
  int64_t out = 0;
  if (!checked_mul(n, m, &out) || static_cast<uint64_t>(out) > std::vector<double>().max_size()) {
    throw std::bad_alloc();
  }
  return static_cast<size_t>(out);
}

void reserve_cholesky_scratch(int64_t n, CholeskyScratch& scratch) {
  const size_t panel = gp_array_size(n, kPanel);
  scratch.packed.reserve(panel);
  scratch.sums.reserve(panel);
}

bool cholesky_in_place(PackedLower& l, CholeskyScratch& scratch) {
  const int64_t n = l.n;
  reserve_cholesky_scratch(n, scratch);
  for (int64_t c0 = 0; c0 < n; c0 += kPanel) {
    const int64_t w = std::min(kPanel, n - c0);
    const int64_t tiles = (w + kTile - 1) / kTile;
    scratch.packed.resize(static_cast<size_t>(tiles * kTile * c0));
    for (int64_t j = 0; j < w; ++j) {
      const double* lj = l.row(c0 + j);
      double* p = scratch.packed.data() + (j / kTile) * kTile * c0 + j % kTile;
      for (int64_t k = 0; k < c0; ++k) p[k * kTile] = lj[k];
    }
    scratch.sums.resize(static_cast<size_t>((n - c0) * w));
    panel_sums(l, c0, w, scratch.packed.data(), scratch.sums.data());
    if (!factor_panel(l, c0, w, scratch.sums.data())) return false;
  }
  return true;
}

std::vector<double> chol_solve(const PackedLower& L, const std::vector<double>& b) {
  if (L.n == 0) return {};
  std::vector<double> x(b);
  x.resize(static_cast<size_t>(L.n), 0.0);
  double acc = 0.0;
  solve_in_place(L, nullptr, x.data(), 1, 1, &acc);
  return x;
}

void GpModel::reserve(int64_t n, int64_t batch) {
  int64_t n_plus_one = 0;
  if (!checked_add(n, 1, &n_plus_one)) throw std::bad_alloc();
  const size_t packed = gp_array_size(n, n_plus_one) / 2;
  const size_t panel = gp_array_size(n, batch);
  l_.a.reserve(packed);
  pairs_.reserve(packed - static_cast<size_t>(n));
  alpha_.reserve(static_cast<size_t>(n));
  z_.reserve(static_cast<size_t>(n));
  k_star_.reserve(panel);
  solved_.reserve(panel);
  sums_.reserve(static_cast<size_t>(batch));
  reserve_cholesky_scratch(n, cholesky_);
}

double GpModel::kernel(const double* a, const double* b) const noexcept {
  return std::exp(-squared_distance(a, b, d_) / (2.0 * h_));
}

bool GpModel::fit(const double* x, const double* y, int64_t n, int64_t d) {
  n_ = n;
  d_ = d;
  x_ = x;
  const auto un = static_cast<size_t>(n);

  // z-score the targets with the population standard deviation.
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += y[i];
  y_mean_ = sum / static_cast<double>(n);
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) ss += (y[i] - y_mean_) * (y[i] - y_mean_);
  y_scale_ = std::sqrt(ss / static_cast<double>(n)) + kScaleFloor;
  z_.resize(un);
  for (int64_t i = 0; i < n; ++i) z_[static_cast<size_t>(i)] = (y[i] - y_mean_) / y_scale_;

  // Squared distances of all pairs into the packed matrix, and a copy to rank for the scale:
  // h is half the upper median, so a few close pairs cannot shrink the kernel to spikes.
  l_.n = n;
  l_.a.resize(un * (un + 1) / 2);
  pairs_.resize(un * (un > 0 ? un - 1 : 0) / 2);
  for (int64_t r = 0; r < n; ++r) {
    double* row = l_.row(r);
    for (int64_t c = 0; c < r; ++c) row[c] = squared_distance(x + r * d, x + c * d, d);
    std::copy(row, row + r, pairs_.data() + r * (r - 1) / 2);
  }
  h_ = kDefaultScale;
  if (!pairs_.empty()) {
    const auto middle = pairs_.begin() + static_cast<std::ptrdiff_t>(pairs_.size() / 2);
    std::nth_element(pairs_.begin(), middle, pairs_.end());
    if (*middle >= kMinScale) h_ = 0.5 * *middle;
  }
  const double diagonal = 1.0 + kJitter;  // k(x, x) = exp(0)
  for (int64_t r = 0; r < n; ++r) {
    double* row = l_.row(r);
    for (int64_t c = 0; c < r; ++c) row[c] = std::exp(-row[c] / (2.0 * h_));
    row[r] = diagonal;
  }

  if (!cholesky_in_place(l_, cholesky_)) return false;
  copy_columns(l_, pairs_.data());

  alpha_.assign(z_.begin(), z_.end());
  double scratch = 0.0;
  solve_in_place(l_, pairs_.data(), alpha_.data(), 1, 1, &scratch);
  return true;
}

void GpModel::predict(const double* candidates, int64_t q, double* mean, double* stddev) {
  const int64_t n = n_;
  const size_t panel = static_cast<size_t>(n) * static_cast<size_t>(q);
  k_star_.resize(panel);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < q; ++c) k_star_[static_cast<size_t>(i * q + c)] = kernel(candidates + c * d_, x_ + i * d_);
  }
  solved_.assign(k_star_.begin(), k_star_.end());
  sums_.resize(static_cast<size_t>(q));
  double* acc = sums_.data();
  solve_in_place(l_, pairs_.data(), solved_.data(), q, q, acc);

  // Per candidate: mean = m + s_y (k* . alpha) and variance 1 - k* . K^-1 k*, both summed
  // over the points in order.
  std::fill(acc, acc + q, 0.0);
  for (int64_t i = 0; i < n; ++i) add_scaled(acc, alpha_[static_cast<size_t>(i)], k_star_.data() + i * q, q);
  for (int64_t c = 0; c < q; ++c) mean[c] = y_mean_ + y_scale_ * acc[c];
  std::fill(acc, acc + q, 0.0);
  for (int64_t i = 0; i < n; ++i) add_products(acc, k_star_.data() + i * q, solved_.data() + i * q, q);
  for (int64_t c = 0; c < q; ++c) {
    const double variance = 1.0 - acc[c];
    stddev[c] = variance < 0.0 ? 0.0 : y_scale_ * std::sqrt(variance);
  }
}

}  // namespace qmx::core::opt
