#include "zad/strict_operator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "models/model.hpp"
#include "numerics/accuracy_check.hpp"
#include "numerics/penalised_solve.hpp"
#include "preprocessing/savitzky_golay.hpp"
#include "zad/gauss_jordan.hpp"
#include "zad/operator_kernels.hpp"
#include "zad/whittaker_system.hpp"

namespace qmx::core {

namespace {

using zad::Kernel;

bool is_finite_value(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

qmx_status_t refuse(Context* ctx, const char* message) {
  set_error(ctx, message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// Output column j is the sum over k = 0 .. L-1 (in that order, from 0.0) of
// K[k] * x[j - h + k], h = (L - 1) / 2, skipping columns outside the row: a correlation
// (the kernel is not flipped) with zeros beyond the edges. Kernels longer than the row
// are allowed.
void correlate_row(const double* x, int64_t p, const Kernel& K, double* y) noexcept {
  const int64_t L = static_cast<int64_t>(K.size());
  const int64_t h = (L - 1) / 2;
  const auto edge = [&](int64_t j) {
    double s = 0.0;
    for (int64_t k = 0; k < L; ++k) {
      const int64_t c = j - h + k;
      if (c >= 0 && c < p) s += K[k] * x[c];
    }
    y[j] = s;
  };
  // Columns [lo, hi) see the whole kernel inside the row.
  const int64_t lo = h < p ? h : p;
  const int64_t hi = p - L + h + 1 > lo ? p - L + h + 1 : lo;
  for (int64_t j = 0; j < lo; ++j) edge(j);
  qmx::pp::sliding_dot<1, 1>(x, y, lo, hi, K.data(), L, -h);
  for (int64_t j = hi; j < p; ++j) edge(j);
}

qmx_status_t apply_kernel(Context* ctx, const OperatorEntry& op, const double* X, int64_t n, int64_t p,
                          std::vector<double>& out) {
  Kernel kernel;
  if (const qmx_status_t s = zad::built_kernel(ctx, op, kernel); s != QMX_STATUS_OK) return s;
  out.resize(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) correlate_row(X + i * p, p, kernel, out.data() + i * p);
  return QMX_STATUS_OK;
}

// Removes from every row its least-squares polynomial of the given degree in
// t_k = 2k / (p - 1) - 1 (t spans [-1, 1]; t_0 = 0 when p = 1).
qmx_status_t apply_detrend(Context* ctx, const OperatorEntry& op, const double* X, int64_t n, int64_t p,
                           std::vector<double>& out) {
  int32_t degree = 1;
  if (const qmx_status_t s = zad::parse_detrend_degree(ctx, op, p, degree); s != QMX_STATUS_OK) return s;
  const int64_t cols = int64_t{degree} + 1;
  const std::vector<double> V = zad::detrend_basis(p, degree);
  std::vector<double> G = zad::normal_matrix(V, p, cols);
  zad::GaussJordan normal;
  if (!normal.factor(std::move(G), cols)) {
    set_error(ctx, "failed to solve ZAD detrend normal equations");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  // Right-hand sides V^T x of every row, solved together, then each row minus its fit.
  std::vector<double> coef(static_cast<size_t>(n * cols), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    double* c = coef.data() + i * cols;
    for (int64_t k = 0; k < p; ++k) {
      for (int64_t j = 0; j < cols; ++j) c[j] += V[k * cols + j] * x[k];
    }
  }
  normal.solve_rows(coef.data(), n);
  out.resize(static_cast<size_t>(n * p));
  for (int64_t i = 0; i < n; ++i) {
    const double* x = X + i * p;
    const double* c = coef.data() + i * cols;
    double* y = out.data() + i * p;
    for (int64_t k = 0; k < p; ++k) {
      double fit = 0.0;
      for (int64_t j = 0; j < cols; ++j) fit += V[k * cols + j] * c[j];
      y[k] = x[k] - fit;
    }
  }
  if (zad::detrend_interpolates(p, degree)) {
    // A row with a non-finite value keeps what the solve made of it.
    for (int64_t i = 0; i < n; ++i) {
      const double* x = X + i * p;
      if (std::all_of(x, x + p, is_finite_value)) std::fill_n(out.data() + i * p, p, 0.0);
    }
  }
  return QMX_STATUS_OK;
}

// Before a scaled answer z of the scaled row x goes back by 2^e: a value past the largest
// double's image DBL_MAX 2^-e (exact) may stand for an exact value that is finite (a ramp up
// to DBL_MAX, which the smoother keeps). One past it by more than the solve's bound
// kTolerance max|x| has an exact value beyond the doubles (a step of +-DBL_MAX overshoots by
// a third). The others are held at that image only where the held answer itself is shown
// within the bound of the exact one: the overshoot and the solve's own error together, as
// the solve's checks measure a candidate (an exact value below the image is only nearer).
// Returns the column of the first value that cannot be held, else -1 with z held.
int64_t hold_to_doubles(zad::WhittakerSystem& system, const double* x, double* z, int64_t p, int e) noexcept {
  const double top = std::ldexp(std::numeric_limits<double>::max(), -e);
  if (!std::isfinite(top)) return -1;
  const double bound = numerics::kTolerance * numerics::max_abs(x, p);
  int64_t first = -1;
  for (int64_t j = 0; j < p; ++j) {
    if (!(std::fabs(z[j]) > top)) continue;
    // z and top are within a factor 2 where it matters, so the difference is exact.
    if (std::fabs(z[j]) - top > bound) return j;
    if (first < 0) first = j;
  }
  if (first < 0) return -1;
  for (int64_t j = 0; j < p; ++j) {
    if (std::fabs(z[j]) > top) z[j] = std::copysign(top, z[j]);
  }
  return system.shown_accurate(x, z) ? -1 : first;
}

// Every row z solves (I + lambda D^T D) z = x, D the (p - 2) x p second difference. The
// dense elimination answers first, as it always has; once lambda passes about 1e10 its last
// steps cancel numbers of size lambda and lose the straight line the penalty leaves free.
// A row's answer stands when it is certainly within 1e-6 max|x| of the exact solution;
// otherwise the row is solved stably (7 only when that system is singular to working
// precision).
qmx_status_t apply_whittaker(Context* ctx, const OperatorEntry& op, const double* X, int64_t n, int64_t p,
                             std::vector<double>& out) {
  double lambda = 1000.0;
  if (const qmx_status_t s = zad::parse_whittaker_lambda(ctx, op, lambda); s != QMX_STATUS_OK) return s;
  out.assign(X, X + n * p);
  if (p < 3) return QMX_STATUS_OK;  // D has no rows: the system is the identity
  static constexpr double kBlock[3][3] = {{1.0, -2.0, 1.0}, {-2.0, 4.0, -2.0}, {1.0, -2.0, 1.0}};
  std::vector<double> A(static_cast<size_t>(p * p), 0.0);
  for (int64_t k = 0; k < p; ++k) A[k * p + k] = 1.0;
  for (int64_t l = 0; l + 2 < p; ++l) {
    for (int64_t a = 0; a < 3; ++a) {
      for (int64_t b = 0; b < 3; ++b) A[(l + a) * p + (l + b)] += lambda * kBlock[a][b];
    }
  }
  // Each row is solved scaled by a power of two into [0.5, 1) (exactly, rows already there
  // as they are), so that no step of either solve meets overflow or the subnormals and a
  // row's answer is its scaled row's, scaled back, whatever its size.
  std::vector<int> exponents(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    double* row = out.data() + i * p;
    const double size = numerics::max_abs(row, p);
    if (size > 0.0) std::frexp(size, &exponents[i]);
    if (exponents[i] != 0) numerics::scale_by_power(row, p, -exponents[i], row);
  }
  std::vector<double> scaled(out);
  // The system is the same for every row: eliminate once, replay per row.
  zad::GaussJordan elimination;
  const bool eliminated = elimination.factor(std::move(A), p);
  if (eliminated) elimination.solve_rows(out.data(), n);
  zad::WhittakerSystem system(p, lambda);
  for (int64_t i = 0; i < n; ++i) {
    const double* x = scaled.data() + i * p;
    double* z = out.data() + i * p;
    if (!(eliminated && system.accurate(x, z)) && system.solve(x, z) != QMX_STATUS_OK) {
      set_error(ctx, "failed to solve ZAD Whittaker system");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    if (exponents[i] == 0) continue;
    if (const int64_t j = hold_to_doubles(system, x, z, p, exponents[i]); j >= 0) {
      return refuse_non_finite_output(ctx, "ZAD Whittaker", Cell{i, j});
    }
    numerics::scale_by_power(z, p, exponents[i], z);
  }
  return QMX_STATUS_OK;
}

qmx_status_t report_non_finite(Context* ctx) { return refuse(ctx, "ZAD operator input contains NaN or Inf"); }

template <class T>
bool copy_finite(const qmx_matrix_view_t& X, double* work) {
  const T* data = static_cast<const T*>(X.data);
  for (int64_t i = 0; i < X.rows; ++i) {
    for (int64_t j = 0; j < X.cols; ++j) {
      const double v = static_cast<double>(data[i * X.row_stride + j * X.col_stride]);
      if (!is_finite_value(v)) return false;
      work[i * X.cols + j] = v;
    }
  }
  return true;
}

qmx_status_t transform(Context* ctx, const OperatorEntry& op, const qmx_matrix_view_t& X, std::vector<double>& out) {
  if (const qmx_status_t s = check_model_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (X.rows < 1 || X.cols < 1) {
    set_errorf(ctx, "%s matrix must be non-empty", "X");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t n = X.rows, p = X.cols;
  uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(n), static_cast<uint64_t>(p), &total)) {
    return refuse(ctx, "ZAD operator matrix shape is too large");
  }

  // A dense F64 X that does not share `out`'s storage is read in place; anything else
  // goes through a dense working copy, so the kernels never see strides.
  const bool dense = X.dtype == QMX_DTYPE_F64 && X.col_stride == 1 && (n == 1 || X.row_stride == p);
  std::vector<double> work;
  const double* src = nullptr;
  if (dense && !byte_ranges_overlap(X.data, total * sizeof(double), out.data(), out.capacity() * sizeof(double))) {
    src = static_cast<const double*>(X.data);
    for (uint64_t i = 0; i < total; ++i) {
      if (!is_finite_value(src[i])) return report_non_finite(ctx);
    }
  } else {
    work.resize(total);
    const bool finite = X.dtype == QMX_DTYPE_F64 ? copy_finite<double>(X, work.data())
                                                 : copy_finite<float>(X, work.data());
    if (!finite) return report_non_finite(ctx);
    src = work.data();
  }

  if (op.kind == QMX_OPERATOR_IDENTITY) {
    if (const qmx_status_t s = zad::check_identity_params(ctx, op); s != QMX_STATUS_OK) return s;
    if (work.empty()) {
      out.assign(src, src + total);
    } else {
      out = std::move(work);
    }
    return QMX_STATUS_OK;
  }
  if (zad::kernel_builder(op.kind) != nullptr) return apply_kernel(ctx, op, src, n, p, out);
  if (op.kind == QMX_OPERATOR_DETREND) return apply_detrend(ctx, op, src, n, p, out);
  if (op.kind == QMX_OPERATOR_WHITTAKER) return apply_whittaker(ctx, op, src, n, p, out);
  set_errorf(ctx, "operator %d is not a supported strict-linear ZAD operator", op.kind);
  return QMX_STATUS_UNSUPPORTED;
}

}  // namespace

qmx_status_t transform_zad_strict_operator(Context* ctx, const OperatorEntry& op, const qmx_matrix_view_t& X,
                                           std::vector<double>& out) {
  const qmx_status_t s = transform(ctx, op, X, out);
  if (s == QMX_STATUS_OK) {
    if (ctx != nullptr) ctx->clear_error();
  } else {
    out.clear();
  }
  return s;
}

}  // namespace qmx::core
