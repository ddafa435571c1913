#include "zad/gauss_jordan.hpp"

#include <cmath>
#include <utility>

namespace qmx::core::zad {

namespace {

constexpr double kPivotFloor = 2.220446049250313e-16;  // 2^-52
// Right-hand sides replayed side by side; each keeps its own order of operations.
constexpr int64_t kBlock = 16;

}  // namespace

bool GaussJordan::factor(std::vector<double> A, int64_t m) {
  m_ = 0;
  pivot_row_.assign(static_cast<size_t>(m), 0);
  for (int64_t i = 0; i < m; ++i) {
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
    // Columns left of i hold the multipliers of earlier steps and stay with their row
    // position; only the live part of the rows is swapped.
    if (pivot_row != i) {
      for (int64_t k = i; k < m; ++k) std::swap(A[i * m + k], A[pivot_row * m + k]);
    }
    double* a_i = A.data() + i * m;
    const double pivot = a_i[i];
    for (int64_t k = i + 1; k < m; ++k) a_i[k] = a_i[k] / pivot;
    for (int64_t j = 0; j < m; ++j) {
      if (j == i) continue;
      double* a_j = A.data() + j * m;
      const double f = a_j[i];
      for (int64_t k = i + 1; k < m; ++k) a_j[k] = a_j[k] - a_i[k] * f;
      // Column i is eliminated (never read again): it keeps the multiplier instead.
    }
    // a_i[i] keeps the pivot.
  }
  // Column i holds step i's record; transposed, each step reads one contiguous row.
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = i + 1; j < m; ++j) std::swap(A[i * m + j], A[j * m + i]);
  }
  steps_ = std::move(A);
  m_ = m;
  return true;
}

void GaussJordan::solve(double* b) const noexcept {
  const int64_t m = m_;
  for (int64_t i = 0; i < m; ++i) {
    const double* step = steps_.data() + i * m;
    if (pivot_row_[i] != i) std::swap(b[i], b[pivot_row_[i]]);
    b[i] = b[i] / step[i];
    const double bi = b[i];
    for (int64_t j = 0; j < m; ++j) {
      if (j != i) b[j] = b[j] - step[j] * bi;
    }
  }
}

void GaussJordan::solve_rows(double* B, int64_t n) const {
  const int64_t m = m_;
  // Column-major block: element (j, r) at j * kBlock + r, so that every step updates
  // kBlock independent right-hand sides with one multiplier.
  std::vector<double> block(static_cast<size_t>(m * kBlock));
  for (int64_t r0 = 0; r0 < n; r0 += kBlock) {
    const int64_t width = n - r0 < kBlock ? n - r0 : kBlock;
    for (int64_t j = 0; j < m; ++j) {
      double* bj = block.data() + j * kBlock;
      for (int64_t r = 0; r < width; ++r) bj[r] = B[(r0 + r) * m + j];
      for (int64_t r = width; r < kBlock; ++r) bj[r] = 0.0;
    }
    for (int64_t i = 0; i < m; ++i) {
      const double* step = steps_.data() + i * m;
      double* bi = block.data() + i * kBlock;
      if (pivot_row_[i] != i) {
        double* bp = block.data() + pivot_row_[i] * kBlock;
        for (int64_t r = 0; r < kBlock; ++r) std::swap(bi[r], bp[r]);
      }
      const double pivot = step[i];
      for (int64_t r = 0; r < kBlock; ++r) bi[r] = bi[r] / pivot;
      // Zero multipliers are replayed too: skipping one would keep a -0 that the fresh
      // elimination turns into +0.
      for (int64_t j = 0; j < m; ++j) {
        if (j == i) continue;
        const double f = step[j];
        double* bj = block.data() + j * kBlock;
        for (int64_t r = 0; r < kBlock; ++r) bj[r] = bj[r] - f * bi[r];
      }
    }
    for (int64_t j = 0; j < m; ++j) {
      const double* bj = block.data() + j * kBlock;
      for (int64_t r = 0; r < width; ++r) B[(r0 + r) * m + j] = bj[r];
    }
  }
}

bool solve_linear_system(std::vector<double> A, std::vector<double> b, int64_t m, std::vector<double>& x) {
  GaussJordan gj;
  if (!gj.factor(std::move(A), m)) return false;
  gj.solve(b.data());
  x = std::move(b);
  return true;
}

}  // namespace qmx::core::zad
