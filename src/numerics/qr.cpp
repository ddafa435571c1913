#include "numerics/qr.hpp"

#include <cmath>

qmx_status_t qmx_householder_qr(double* A, int64_t m, int64_t n, double* tau) noexcept {
  if (A == nullptr || tau == nullptr) return QMX_STATUS_NULL_POINTER;
  if (m <= 0 || m < n || n <= 0) return QMX_STATUS_INVALID_ARGUMENT;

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
    for (int64_t j = i + 1; j < n; ++j) w[j] = col_row_i[j];
    for (int64_t r = i + 1; r < m; ++r) {
      const double* row = A + r * n;
      const double v = row[i];
      for (int64_t j = i + 1; j < n; ++j) w[j] += v * row[j];
    }
    for (int64_t j = i + 1; j < n; ++j) {
      w[j] = w[j] * t;
      col_row_i[j] -= w[j];
    }
    for (int64_t r = i + 1; r < m; ++r) {
      double* row = A + r * n;
      const double v = row[i];
      for (int64_t j = i + 1; j < n; ++j) row[j] -= v * w[j];
    }
  }
  return QMX_STATUS_OK;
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
