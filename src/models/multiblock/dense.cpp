// The toolbox's dense routines: the strict copy, Gauss-Jordan inversion, the products
// and the dominant-direction power iteration.
#include <algorithm>
#include <cmath>
#include <utility>

#include "models/multiblock/toolbox.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core::multiblock {

namespace {

// c[j] += x * b[j] for j < n.
inline void add_scaled_row(double* __restrict c, const double* __restrict b, double x, uint64_t n) {
  for (uint64_t j = 0; j < n; ++j) c[j] += x * b[j];
}

}  // namespace

qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out) {
  if (const qmx_status_t s = check_frame_view(ctx, view, name); s != QMX_STATUS_OK) return s;
  // After the view check the frame copy can only refuse a non-finite cell.
  if (::qmx::core::copy_matrix(ctx, view, name, out) != QMX_STATUS_OK) {
    ctx.set_errorf("%s contains NaN or Inf", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

bool invert_square_gj(std::vector<double>& A, uint64_t n, std::vector<double>& Inv, SmallColumn small_column,
                      DataUnit unit) {
  // Reduced rows are divided by their pivot and lose A's unit while the others keep it: the
  // elimination runs on A in its own unit, where both kinds of entry are tested against kSmall.
  if (unit.exponent != 0) {
    for (double& x : A) x = std::ldexp(x, -unit.exponent);
  }
  Inv.assign(n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) Inv[i * n + i] = 1.0;
  double* a = A.data();
  double* inv = Inv.data();
  for (uint64_t c = 0; c < n; ++c) {
    uint64_t pivot_row = c;
    double best = std::fabs(a[c * n + c]);
    for (uint64_t r = c + 1; r < n; ++r) {
      const double mag = std::fabs(a[r * n + c]);
      if (mag > best) {
        best = mag;
        pivot_row = r;
      }
    }
    if (best < kSmall) {
      if (small_column == SmallColumn::kPassOver) continue;
      return false;
    }
    if (pivot_row != c) {
      std::swap_ranges(a + pivot_row * n, a + pivot_row * n + n, a + c * n);
      std::swap_ranges(inv + pivot_row * n, inv + pivot_row * n + n, inv + c * n);
    }
    const double pivot = a[c * n + c];
    for (uint64_t j = 0; j < n; ++j) {
      a[c * n + j] /= pivot;
      inv[c * n + j] /= pivot;
    }
    for (uint64_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      // A NaN factor is not small: it is eliminated and shows in the result.
      if (std::fabs(f) < kSmall) continue;
      for (uint64_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  if (unit.exponent != 0) {
    for (double& x : Inv) x = std::ldexp(x, -unit.exponent);
  }
  return true;
}

std::vector<double> transpose(const std::vector<double>& M, uint64_t rows, uint64_t cols) {
  std::vector<double> out(cols * rows);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) out[j * rows + i] = M[i * cols + j];
  }
  return out;
}

void matmul(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
            std::vector<double>& C) {
  C.assign(m * n, 0.0);
  for (uint64_t i = 0; i < m; ++i) {
    double* ci = C.data() + i * n;
    for (uint64_t p = 0; p < k; ++p) {
      const double x = A[i * k + p];
      if (x == 0.0) continue;
      add_scaled_row(ci, B.data() + p * n, x, n);
    }
  }
}

void matmul_NT(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
               std::vector<double>& C) {
  // B^T laid out once, so every step runs over a contiguous row; the sums are unchanged.
  matmul(A, transpose(B, n, k), m, k, n, C);
}

void matmul_TN(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
               std::vector<double>& C) {
  C.assign(k * n, 0.0);
  for (uint64_t i = 0; i < m; ++i) {
    const double* bi = B.data() + i * n;
    for (uint64_t j = 0; j < k; ++j) {
      const double x = A[i * k + j];
      if (x == 0.0) continue;
      add_scaled_row(C.data() + j * n, bi, x, n);
    }
  }
}

void matmul_scaled_NT(const std::vector<double>& A, const std::vector<double>& d, const std::vector<double>& Q,
                      uint64_t m, uint64_t a, uint64_t q, std::vector<double>& C) {
  C.assign(m * q, 0.0);
  for (uint64_t i = 0; i < m; ++i) {
    const double* ai = A.data() + i * a;
    for (uint64_t l = 0; l < q; ++l) {
      const double* ql = Q.data() + l * a;
      double s = 0.0;
      for (uint64_t k = 0; k < a; ++k) s += ai[k] * d[k] * ql[k];
      C[i * q + l] = s;
    }
  }
}

void outer_row(const double* t, const std::vector<double>& Pt, uint64_t c, uint64_t cols, std::vector<double>& row) {
  std::fill(row.begin(), row.end(), 0.0);
  for (uint64_t k = 0; k < c; ++k) {
    const double x = t[k];
    if (x == 0.0) continue;
    add_scaled_row(row.data(), Pt.data() + k * cols, x, cols);
  }
}

void residual_cross_scores(const std::vector<double>& A, const std::vector<double>& V, const std::vector<double>& S,
                           uint64_t n, uint64_t cols, uint64_t a, std::vector<double>& M) {
  M.assign(cols * a, 0.0);
  const std::vector<double> Vt = transpose(V, cols, a);
  std::vector<double> row(cols);
  for (uint64_t i = 0; i < n; ++i) {
    const double* si = S.data() + i * a;
    outer_row(si, Vt, a, cols, row);
    for (uint64_t j = 0; j < cols; ++j) {
      const double r = A[i * cols + j] - row[j];
      if (r == 0.0) continue;
      add_scaled_row(M.data() + j * a, si, r, a);
    }
  }
}

uint64_t heaviest_column(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& sums) {
  sums.assign(cols, 0.0);
  for (uint64_t i = 0; i < rows; ++i) {
    const double* mi = M.data() + i * cols;
    for (uint64_t j = 0; j < cols; ++j) sums[j] += mi[j] * mi[j];
  }
  uint64_t heaviest = 0;
  for (uint64_t j = 1; j < cols; ++j) {
    if (sums[j] > sums[heaviest]) heaviest = j;
  }
  return heaviest;
}

bool dominant_direction(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& v,
                        DataUnit unit) {
  v.assign(rows, 0.0);
  if (rows == 0 || cols == 0) return false;
  // A column's sum of squares and M M^T v (v of unit length) both carry M's unit squared.
  const double small = unit.of(kSmall, 2);
  std::vector<double> sums;
  const uint64_t start = heaviest_column(M, rows, cols, sums);
  if (sums[start] < small) return false;
  const double norm = std::sqrt(sums[start]);
  for (uint64_t i = 0; i < rows; ++i) v[i] = M[i * cols + start] / norm;

  const int64_t r = static_cast<int64_t>(rows);
  const int64_t c = static_cast<int64_t>(cols);
  std::vector<double> z(cols), next(rows);
  for (int pass = 0; pass < 64; ++pass) {
    pls::xt_times(M.data(), r, c, v.data(), z.data());
    pls::x_times(M.data(), r, c, z.data(), next.data());
    const double f = std::sqrt(pls::dot(next.data(), next.data(), r));
    if (f < small) break;
    double d = 0.0;
    for (uint64_t i = 0; i < rows; ++i) {
      const double vi = next[i] / f;
      d += (vi - v[i]) * (vi - v[i]);
      v[i] = vi;
    }
    if (d < kSmall) break;
  }
  return true;
}

}  // namespace qmx::core::multiblock
