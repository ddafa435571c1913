#include "zad/gauss_jordan.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "preprocessing/savitzky_golay.hpp"

namespace qmx::core::zad {

namespace {

constexpr double kPivotFloor = 2.220446049250313e-16;  // 2^-52
// Steps applied together to the columns (or right-hand sides) right of a panel. Every
// element still takes the steps one by one in their order, so blocking changes the memory
// traffic, never a result.
constexpr int64_t kPanel = 32;
// Right-hand sides replayed side by side.
constexpr int64_t kRhs = 16;

using qmx::pp::detail::load2;
using qmx::pp::detail::store2;
using qmx::pp::detail::V2;

// y[k] = y[k] - x[k] * f, the elimination update of one row.
void subtract_scaled(double* y, const double* x, double f, int64_t n) noexcept {
  const V2 vf = {f, f};
  int64_t k = 0;
  for (; k + 2 <= n; k += 2) store2(y + k, load2(y + k) - load2(x + k) * vf);
  for (; k < n; ++k) y[k] = y[k] - x[k] * f;
}

// Four consecutive updates y = y - x_t * f_t (t = 0 .. 3, in that order) with x_t at
// x + t * stride, in one pass over y.
void subtract_scaled4(double* y, const double* x, int64_t stride, const double* f, int64_t n) noexcept {
  const double* x0 = x;
  const double* x1 = x + stride;
  const double* x2 = x + 2 * stride;
  const double* x3 = x + 3 * stride;
  const V2 f0 = {f[0], f[0]}, f1 = {f[1], f[1]}, f2 = {f[2], f[2]}, f3 = {f[3], f[3]};
  int64_t k = 0;
  for (; k + 2 <= n; k += 2) {
    V2 v = load2(y + k);
    v = v - load2(x0 + k) * f0;
    v = v - load2(x1 + k) * f1;
    v = v - load2(x2 + k) * f2;
    v = v - load2(x3 + k) * f3;
    store2(y + k, v);
  }
  for (; k < n; ++k) y[k] = (((y[k] - x0[k] * f[0]) - x1[k] * f[1]) - x2[k] * f[2]) - x3[k] * f[3];
}

}  // namespace

bool GaussJordan::factor(std::vector<double> A, int64_t m) {
  m_ = 0;
  steps_.clear();
  pivot_row_.assign(static_cast<size_t>(m), 0);
  // Row j keeps the multiplier of step s in column s (s != j): column s is eliminated at
  // step s and never read again, and later swaps move only the live columns, so every
  // multiplier stays with the row position it was taken from. The diagonal keeps the pivot.
  std::vector<int64_t> next_step(static_cast<size_t>(m));
  std::vector<double> pivot_rows;
  for (int64_t i0 = 0; i0 < m; i0 += kPanel) {
    const int64_t i1 = std::min(i0 + kPanel, m);
    // The panel's steps on its own columns: pivots and multipliers.
    for (int64_t i = i0; i < i1; ++i) {
      int64_t pivot_row = i;
      double best = std::fabs(A[i * m + i]);
      for (int64_t r = i + 1; r < m; ++r) {
        const double v = std::fabs(A[r * m + i]);
        if (v > best) {
          best = v;
          pivot_row = r;
        }
      }
      if (best <= kPivotFloor) return false;
      pivot_row_[i] = pivot_row;
      double* a_i = A.data() + i * m;
      if (pivot_row != i) std::swap_ranges(a_i + i, a_i + i1, A.data() + pivot_row * m + i);
      const double pivot = a_i[i];
      for (int64_t k = i + 1; k < i1; ++k) a_i[k] = a_i[k] / pivot;
      for (int64_t j = 0; j < m; ++j) {
        if (j != i) subtract_scaled(A.data() + j * m + i + 1, a_i + i + 1, A[j * m + i], i1 - i - 1);
      }
    }
    // The same steps on the columns right of the panel, row by row. A row must have taken
    // the earlier steps before it is swapped or becomes a pivot row.
    const int64_t w = m - i1;
    if (w == 0) break;
    pivot_rows.resize(static_cast<size_t>((i1 - i0) * w));
    std::fill(next_step.begin(), next_step.end(), i0);
    const auto advance = [&](int64_t j, int64_t upto) {
      double* right = A.data() + j * m + i1;
      int64_t s = next_step[j];
      const double* multipliers = A.data() + j * m;
      for (; s + 4 <= upto; s += 4) subtract_scaled4(right, pivot_rows.data() + (s - i0) * w, w, multipliers + s, w);
      for (; s < upto; ++s) subtract_scaled(right, pivot_rows.data() + (s - i0) * w, multipliers[s], w);
      next_step[j] = std::max(next_step[j], upto);
    };
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t r = pivot_row_[i];
      advance(i, i);
      double* right = A.data() + i * m + i1;
      if (r != i) {
        advance(r, i);
        std::swap_ranges(right, right + w, A.data() + r * m + i1);
      }
      double* normalized = pivot_rows.data() + (i - i0) * w;
      const double pivot = A[i * m + i];
      for (int64_t k = 0; k < w; ++k) normalized[k] = right[k] = right[k] / pivot;
      next_step[i] = i + 1;
    }
    for (int64_t j = 0; j < m; ++j) advance(j, i1);
  }
  steps_ = std::move(A);
  m_ = m;
  return true;
}

void GaussJordan::solve_rows(double* B, int64_t n) const {
  const int64_t m = m_;
  const double* steps = steps_.data();
  // Right-hand sides transposed: element (j, r) at j * kRhs + r, so that one multiplier
  // updates kRhs independent right-hand sides.
  std::vector<double> block(static_cast<size_t>(m * kRhs));
  std::vector<double> pivot_values(static_cast<size_t>(kPanel * kRhs));
  std::vector<int64_t> next_step(static_cast<size_t>(m));
  const auto advance = [&](int64_t j, int64_t i0, int64_t upto) {
    double* b = block.data() + j * kRhs;
    // Accumulators stay in registers across the steps.
    V2 acc[kRhs / 2];
#pragma GCC unroll 8
    for (int q = 0; q < kRhs / 2; ++q) acc[q] = load2(b + 2 * q);
    // Zero multipliers are replayed too: skipping one would keep a -0 that the fresh
    // elimination turns into +0.
    for (int64_t s = next_step[j]; s < upto; ++s) {
      const double f = steps[j * m + s];
      const V2 vf = {f, f};
      const double* v = pivot_values.data() + (s - i0) * kRhs;
#pragma GCC unroll 8
      for (int q = 0; q < kRhs / 2; ++q) acc[q] = acc[q] - load2(v + 2 * q) * vf;
    }
#pragma GCC unroll 8
    for (int q = 0; q < kRhs / 2; ++q) store2(b + 2 * q, acc[q]);
    next_step[j] = std::max(next_step[j], upto);
  };
  for (int64_t r0 = 0; r0 < n; r0 += kRhs) {
    const int64_t width = std::min(kRhs, n - r0);
    for (int64_t j = 0; j < m; ++j) {
      double* b = block.data() + j * kRhs;
      for (int64_t r = 0; r < width; ++r) b[r] = B[(r0 + r) * m + j];
      for (int64_t r = width; r < kRhs; ++r) b[r] = 0.0;
    }
    for (int64_t i0 = 0; i0 < m; i0 += kPanel) {
      const int64_t i1 = std::min(i0 + kPanel, m);
      std::fill(next_step.begin(), next_step.end(), i0);
      for (int64_t i = i0; i < i1; ++i) {
        const int64_t p = pivot_row_[i];
        advance(i, i0, i);
        double* bi = block.data() + i * kRhs;
        if (p != i) {
          advance(p, i0, i);
          std::swap_ranges(bi, bi + kRhs, block.data() + p * kRhs);
        }
        const double pivot = steps[i * m + i];
        double* v = pivot_values.data() + (i - i0) * kRhs;
        for (int64_t r = 0; r < kRhs; ++r) v[r] = bi[r] = bi[r] / pivot;
        next_step[i] = i + 1;
      }
      for (int64_t j = 0; j < m; ++j) advance(j, i0, i1);
    }
    for (int64_t j = 0; j < m; ++j) {
      const double* b = block.data() + j * kRhs;
      for (int64_t r = 0; r < width; ++r) B[(r0 + r) * m + j] = b[r];
    }
  }
}

bool solve_linear_system(std::vector<double> A, std::vector<double> b, int64_t m, std::vector<double>& x) {
  GaussJordan gj;
  if (!gj.factor(std::move(A), m)) return false;
  gj.solve_rows(b.data(), 1);
  x = std::move(b);
  return true;
}

}  // namespace qmx::core::zad
