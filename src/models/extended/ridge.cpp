#include "models/extended/ridge.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/extended/frame.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/qr.hpp"
#include "numerics/svd.hpp"
#include "sweep/ridge_dual.hpp"

namespace qmx::core {

namespace {

constexpr double kMachineEpsilon = 2.220446049250313e-16;

// Element (i, j) of an F64 or F32 view, widened.
double value_at(const qmx_matrix_view_t& v, int64_t i, int64_t j) {
  const int64_t at = i * v.row_stride + j * v.col_stride;
  if (v.dtype == QMX_DTYPE_F32) return static_cast<double>(static_cast<const float*>(v.data)[at]);
  return static_cast<const double*>(v.data)[at];
}

// Dense row-major doubles of a valid F64 or F32 view holding only finite values.
qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& values,
                         int64_t& rows, int64_t& cols) {
  if (validate_nonnull_view(view) != QMX_STATUS_OK || (view.dtype != QMX_DTYPE_F64 && view.dtype != QMX_DTYPE_F32)) {
    ctx.set_errorf("%s must be a finite row-major F64/F32 matrix", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  rows = view.rows;
  cols = view.cols;
  int64_t count = 0;
  if (!checked_mul(rows, cols, &count)) throw std::bad_alloc();
  values.assign(static_cast<size_t>(count), 0.0);
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      const double x = value_at(view, i, j);
      if (!std::isfinite(x)) {
        ctx.set_errorf("%s contains NaN or Inf", name);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      values[static_cast<size_t>(i * cols + j)] = x;
    }
  }
  return QMX_STATUS_OK;
}

// Column k of the n x q matrix M.
void column(const std::vector<double>& M, int64_t n, int64_t q, int64_t k, double* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = M[static_cast<size_t>(i * q + k)];
}

// Householder QR of [X; sqrt(lambda) I], then R b = Q^T [y; 0] per target.
qmx_status_t solve_primal(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, int64_t n,
                          int64_t p, int64_t q, double lambda, std::vector<double>& B) {
  const int64_t rows = n + p;
  std::vector<double> A(static_cast<size_t>(rows * p)), tau(static_cast<size_t>(p)), b(static_cast<size_t>(rows));
  {
    std::vector<double> work(static_cast<size_t>(qmx_householder_qr_ridge_work(n, p)));
    if (const qmx_status_t s =
            qmx_householder_qr_ridge(X.data(), n, p, std::sqrt(lambda), A.data(), tau.data(), work.data());
        s != QMX_STATUS_OK) {
      ctx.set_error("ridge primal QR factorisation failed");
      return s;
    }
  }
  std::vector<double> x(static_cast<size_t>(p));
  for (int64_t k = 0; k < q; ++k) {
    column(Y, n, q, k, b.data());
    std::fill(b.begin() + n, b.end(), 0.0);
    qmx_status_t s = qmx_apply_qt(A.data(), rows, p, tau.data(), b.data());
    if (s == QMX_STATUS_OK) s = qmx_back_solve_R(A.data(), rows, p, b.data(), x.data());
    if (s != QMX_STATUS_OK) {
      // The primal form runs with a positive penalty only: name it, not a zero one.
      ctx.set_errorf(
          "ridge primal back-substitution failed (singular system: lambda=%g does not lift X's deficient directions "
          "above rounding)",
          lambda);
      return s;
    }
    for (int64_t j = 0; j < p; ++j) B[static_cast<size_t>(j * q + k)] = x[static_cast<size_t>(j)];
  }
  return QMX_STATUS_OK;
}

// The dual form runs with a positive penalty only (lambda = 0 takes the SVD): a failure names
// its own cause and the penalty, never a zero penalty no one asked for.
constexpr const char* kDualFailed = "ridge dual solve failed (the QR of K+lambda*I at lambda=%g)";

// (X X^T + lambda I) alpha = y per target, one QR shared by all, then B = X^T alpha. The
// status only: the caller names a failure.
qmx_status_t solve_dual(const std::vector<double>& X, const std::vector<double>& Y, int64_t n, int64_t p, int64_t q,
                        double lambda, std::vector<double>& B) {
  std::vector<double> K(static_cast<size_t>(n * n));
  {
    std::vector<double> scratch(static_cast<size_t>(pls::gram_scratch_size(p)));
    pls::gram_rows(X.data(), n, p, scratch.data(), K.data());
  }
  for (int64_t i = 0; i < n; ++i) K[static_cast<size_t>(i * n + i)] += lambda;
  std::vector<double> tau(static_cast<size_t>(n)), b(static_cast<size_t>(n)), alpha(static_cast<size_t>(n * q));
  if (const qmx_status_t s = qmx_householder_qr(K.data(), n, n, tau.data()); s != QMX_STATUS_OK) return s;
  std::vector<double> x(static_cast<size_t>(n));
  for (int64_t k = 0; k < q; ++k) {
    column(Y, n, q, k, b.data());
    qmx_status_t s = qmx_apply_qt(K.data(), n, n, tau.data(), b.data());
    if (s == QMX_STATUS_OK) s = qmx_back_solve_R(K.data(), n, n, b.data(), x.data());
    if (s != QMX_STATUS_OK) return s;
    for (int64_t i = 0; i < n; ++i) alpha[static_cast<size_t>(i * q + k)] = x[static_cast<size_t>(i)];
  }
  if (q == 1) {
    pls::xt_times(X.data(), n, p, alpha.data(), B.data());
    return QMX_STATUS_OK;
  }
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) {
      const double x_ij = X[static_cast<size_t>(i * p + j)];
      for (int64_t k = 0; k < q; ++k) B[static_cast<size_t>(j * q + k)] += x_ij * alpha[static_cast<size_t>(i * q + k)];
    }
  }
  return QMX_STATUS_OK;
}

// The same penalised system from the rows, by the QR the sweeps fit a training set on whose
// Gram matrix cannot carry its penalty: no product of the rows is formed, so every column
// keeps its digits in its own units. Where the rows too leave a direction to rounding
// (near-copied rows) that moves the fit beyond what the penalty outweighs, the fit is not
// determined and is refused. X and Y (the working copies) are consumed.
qmx_status_t solve_rows(Context& ctx, std::vector<double>& X, std::vector<double>& Y, int64_t n, int64_t p, int64_t q,
                        double lambda, bool centred, std::vector<double>& B) {
  RidgeDualDesign design;
  design.n_train = n;
  design.n_features = p;
  design.n_targets = q;
  design.x_train = std::move(X);
  design.y_train = std::move(Y);
  design.x_mean.assign(static_cast<size_t>(p), 0.0);
  design.y_mean.assign(static_cast<size_t>(q), 0.0);
  design.x_scale.assign(static_cast<size_t>(p), 1.0);
  design.x_centred = centred;
  RidgeMomentFit fit;
  RidgeRowsFactor factor;
  const qmx_status_t s = fit_ridge_from_rows(nullptr, design, lambda, fit, &factor);
  if (s == QMX_STATUS_NUMERICAL_FAILURE) {
    ctx.set_errorf("ridge dual solve failed (the coefficients leave the doubles at lambda=%g)", lambda);
    return s;
  }
  if (s != QMX_STATUS_OK) {
    ctx.set_errorf(kDualFailed, lambda);
    return s;
  }
  if (!rows_fit_carried(factor, lambda)) {
    ctx.set_errorf(
        "ridge dual solve failed (rows or columns nearly copying others leave a direction to rounding that lambda=%g "
        "does not outweigh)",
        lambda);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  // Unit scales: the fit's coefficients are the working design's.
  B = std::move(fit.coefficients);
  return QMX_STATUS_OK;
}

// The minimum-norm least-squares solution: singular directions at or below
// max(n, p) eps s_0 are dropped. X is consumed by the factorisation.
qmx_status_t solve_svd(Context& ctx, std::vector<double>& X, const std::vector<double>& Y, int64_t n, int64_t p,
                       int64_t q, std::vector<double>& B) {
  constexpr const char* kFailed = "ridge zero-penalty least-squares SVD failed";
  const int64_t m = std::min(n, p);
  std::vector<double> U(static_cast<size_t>(n * m)), s(static_cast<size_t>(m)), Vt(static_cast<size_t>(m * p));
  if (const qmx_status_t st = qmx_svd_compact(X.data(), n, p, U.data(), s.data(), Vt.data()); st != QMX_STATUS_OK) {
    ctx.set_error(kFailed);
    return st;
  }
  const auto bad = [](double v) { return !std::isfinite(v) || v < 0.0; };
  if (bad(s[0])) {
    ctx.set_error(kFailed);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  const double tol = static_cast<double>(std::max(n, p)) * kMachineEpsilon * s[0];
  for (int64_t i = 0; i < m; ++i) {
    const double s_i = s[static_cast<size_t>(i)];
    if (bad(s_i)) {
      ctx.set_error(kFailed);
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (s_i <= tol) continue;
    const double* v_i = Vt.data() + i * p;
    for (int64_t k = 0; k < q; ++k) {
      double uy = 0.0;
      for (int64_t r = 0; r < n; ++r) uy += U[static_cast<size_t>(r * m + i)] * Y[static_cast<size_t>(r * q + k)];
      const double t = uy / s_i;
      for (int64_t j = 0; j < p; ++j) B[static_cast<size_t>(j * q + k)] += t * v_i[j];
    }
  }
  if (!std::all_of(B.begin(), B.end(), [](double v) { return std::isfinite(v); })) {
    ctx.set_error(kFailed);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_ridge(Context& ctx, const Config& config, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv,
                       double lambda, RidgeSolver solver, bool fit_intercept, RidgeResult& out) {
  if (!std::isfinite(lambda) || lambda < 0.0) {
    ctx.set_errorf("ridge lambda must be finite and >= 0 (got %g)", lambda);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> X, Y;
  int64_t n = 0, p = 0, y_rows = 0, q = 0;
  if (const qmx_status_t s = copy_matrix(ctx, Xv, "X", X, n, p); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, Yv, "Y", Y, y_rows, q); s != QMX_STATUS_OK) return s;
  if (n == 0 || p == 0 || q == 0) {
    ctx.set_error("ridge requires non-empty X and Y");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (y_rows != n) {
    ctx.set_error("ridge: X and Y must have the same number of rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }

  out.x_mean.assign(static_cast<size_t>(p), 0.0);
  out.y_mean.assign(static_cast<size_t>(q), 0.0);
  out.x_scale.assign(static_cast<size_t>(p), 1.0);
  const double inv_n = 1.0 / static_cast<double>(n);
  const auto centre = [&](std::vector<double>& M, int64_t cols, std::vector<double>& mean) {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < cols; ++j) mean[static_cast<size_t>(j)] += M[static_cast<size_t>(i * cols + j)];
    }
    for (double& m : mean) m *= inv_n;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < cols; ++j) M[static_cast<size_t>(i * cols + j)] -= mean[static_cast<size_t>(j)];
    }
  };
  // A column constant once centred is exactly zero, and keeps the scale 1 (its rounding
  // would weigh in the solve as noise, divided by it all the more).
  const bool centred_x = fit_intercept && config.center_x != 0;
  // Each working column's sum of squares before scaling, where a pass finds it anyway.
  std::vector<double> squares;
  if (fit_intercept) {
    if (centred_x) {
      std::vector<double> unused;
      centre_sized_columns(X, static_cast<uint64_t>(n), static_cast<uint64_t>(p), out.x_mean, unused, &squares);
    }
    if (config.center_y != 0) centre(Y, q, out.y_mean);
  }
  if (config.scale_x != 0) {
    // The root mean square of each working column: the population standard deviation
    // when the column was centred.
    std::vector<double>& scale = out.x_scale;
    std::fill(scale.begin(), scale.end(), 0.0);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        const double v = X[static_cast<size_t>(i * p + j)];
        scale[static_cast<size_t>(j)] += v * v;
      }
    }
    if (squares.empty()) squares = scale;
    for (int64_t j = 0; j < p; ++j) {
      double& s = scale[static_cast<size_t>(j)];
      s = std::sqrt(s / static_cast<double>(n));
      if (!(s > 0.0)) s = 1.0;
    }
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) X[static_cast<size_t>(i * p + j)] /= scale[static_cast<size_t>(j)];
    }
  }

  if (solver == RidgeSolver::Auto) solver = n < p ? RidgeSolver::Dual : RidgeSolver::Primal;
  std::vector<double> B(static_cast<size_t>(p * q), 0.0);
  qmx_status_t status;
  if (lambda == 0.0) {
    status = solve_svd(ctx, X, Y, n, p, q, B);
  } else if (solver == RidgeSolver::Primal) {
    status = solve_primal(ctx, X, Y, n, p, q, lambda, B);
  } else {
    // K carries the penalty only where it keeps every column's share of itself (as the
    // sweeps judge a training set's Gram matrix); else, or where K + lambda I comes out
    // singular although a positive penalty keeps the exact system regular, the rows solve it.
    if (squares.empty()) {
      squares.assign(static_cast<size_t>(p), 0.0);
      pls::add_row_squares_of(squares.data(), X.data(), n, p);
    }
    status = kPenaltyNotCarried;
    if (lambda >= gram_carried_floor(squares, out.x_mean, out.x_scale, n, centred_x)) {
      status = solve_dual(X, Y, n, p, q, lambda, B);
      if (status != QMX_STATUS_OK && status != QMX_STATUS_NUMERICAL_FAILURE) {
        ctx.set_errorf(kDualFailed, lambda);
        return status;
      }
    }
    if (status != QMX_STATUS_OK) status = solve_rows(ctx, X, Y, n, p, q, lambda, centred_x, B);
  }
  if (status != QMX_STATUS_OK) return status;

  if (config.scale_x != 0) {
    for (int64_t j = 0; j < p; ++j) {
      const double inv = 1.0 / out.x_scale[static_cast<size_t>(j)];
      for (int64_t k = 0; k < q; ++k) B[static_cast<size_t>(j * q + k)] *= inv;
    }
  }
  out.intercept.assign(static_cast<size_t>(q), 0.0);
  if (fit_intercept) {
    for (int64_t k = 0; k < q; ++k) {
      double c = out.y_mean[static_cast<size_t>(k)];
      for (int64_t j = 0; j < p; ++j) c -= out.x_mean[static_cast<size_t>(j)] * B[static_cast<size_t>(j * q + k)];
      out.intercept[static_cast<size_t>(k)] = c;
    }
  }
  out.coefficients = std::move(B);
  out.n_samples = n;
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  out.lambda = lambda;
  out.solver = solver;

  // In-sample predictions from the caller's own values.
  out.predictions.assign(static_cast<size_t>(n * q), 0.0);
  double sse = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < q; ++k) {
      double s = 0.0;
      for (int64_t j = 0; j < p; ++j) s += value_at(Xv, i, j) * out.coefficients[static_cast<size_t>(j * q + k)];
      const double prediction = out.intercept[static_cast<size_t>(k)] + s;
      out.predictions[static_cast<size_t>(i * q + k)] = prediction;
      const double e = value_at(Yv, i, k) - prediction;
      sse += e * e;
    }
  }
  out.rmse = std::sqrt(sse / static_cast<double>(n * q));
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
