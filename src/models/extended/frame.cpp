#include "models/extended/frame.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "models/extended/rounding_level.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"
#include "numerics/qr.hpp"
#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

namespace {

constexpr const char* kNotFiniteF64 = "%s must be a finite F64 row-major matrix";
constexpr double kLargestFinite = 1.7976931348623157e308;

// M -= mean row by row; returns the unit of the result, its largest magnitude taken on the
// pass that writes it (NaN passed over).
numerics::DataUnit subtract_means(std::vector<double>& M, uint64_t rows, uint64_t cols,
                                  const std::vector<double>& mean) {
  double largest = 0.0;
  for (uint64_t i = 0; i < rows; ++i) {
    const double m = pls::subtract_then_max_abs(M.data() + i * cols, mean.data(), static_cast<int64_t>(cols));
    if (m > largest) largest = m;
  }
  return numerics::data_unit_of(largest);
}

}  // namespace

void clear_result(WeightedPlsResult& out) {
  out.n_features = 0;
  out.n_targets = 0;
  out.n_components = 0;
  out.coefficients.clear();
  out.x_mean.clear();
  out.y_mean.clear();
}

qmx_status_t check_frame_view(Context& ctx, const qmx_matrix_view_t& view, const char* name) {
  if (validate_nonnull_view(view) != QMX_STATUS_OK || view.dtype != QMX_DTYPE_F64) {
    ctx.set_errorf(kNotFiniteF64, name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out,
                         NonFinite non_finite) {
  int64_t count = 0;
  // Extents no buffer can hold are an allocation failure, never a wrapped size.
  if (!checked_mul(view.rows, view.cols, &count)) throw std::bad_alloc();
  out.assign(static_cast<size_t>(count), 0.0);
  if (count == 0) return QMX_STATUS_OK;
  if (view.data == nullptr) {
    ctx.set_errorf("%s has null data", name);
    return QMX_STATUS_NULL_POINTER;
  }
  const double* data = static_cast<const double*>(view.data);
  const int64_t cols = view.cols;
  for (int64_t i = 0; i < view.rows; ++i) {
    const double* row = data + i * view.row_stride;
    double* dst = out.data() + i * cols;
    for (int64_t j = 0; j < cols; ++j) dst[j] = row[j * view.col_stride];
    // One NaN would silently turn every score of the kernel into NaN. The row is tested
    // without a branch per value.
    if (non_finite == NonFinite::kRefuse && !pls::all_finite_values(dst, cols)) {
      ctx.set_errorf(kNotFiniteF64, name);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t load_frame_data(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, FrameData& out,
                             NonFinite non_finite) {
  if (const qmx_status_t s = check_frame_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, X, "X", out.X, non_finite); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_frame_view(ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix(ctx, Y, "Y", out.Y, non_finite); s != QMX_STATUS_OK) return s;
  if (Y.rows != X.rows) {
    ctx.set_error("X and Y must have the same number of rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  out.n = static_cast<uint64_t>(X.rows);
  out.p = static_cast<uint64_t>(X.cols);
  out.q = static_cast<uint64_t>(Y.cols);
  return QMX_STATUS_OK;
}

void column_means(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& out) {
  out.assign(cols, 0.0);
  if (rows == 0) return;
  // Four rows at a time as the model core sums them, each column's values added in row
  // order. A column whose sum is not finite may hold a non-finite cell, which adds nothing:
  // it is summed again cell by cell (a finite column that overflowed gives the same sum).
  pls::add_rows_into(out.data(), M.data(), static_cast<int64_t>(rows), static_cast<int64_t>(cols));
  for (uint64_t j = 0; j < cols; ++j) {
    if (std::fabs(out[j]) <= kLargestFinite) continue;
    double s = 0.0;
    for (uint64_t i = 0; i < rows; ++i) {
      const double v = M[i * cols + j];
      if (std::fabs(v) <= kLargestFinite) s += v;
    }
    out[j] = s;
  }
  const double inv_rows = 1.0 / static_cast<double>(rows);
  for (double& m : out) m *= inv_rows;
}

void subtract_from_rows(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& v) {
  for (uint64_t i = 0; i < rows; ++i) {
    double* row = M.data() + i * cols;
    for (uint64_t j = 0; j < cols; ++j) row[j] -= v[j];
  }
}

namespace {

// The Frobenius norm of n values on one pass: squares of values within 2^+-500 of 1 stay
// normal, so their plain sum scales exactly with the values; beyond that the norm is summed
// again in the values' own unit.
double frobenius_norm(const double* x, size_t n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0}, m[4] = {0.0, 0.0, 0.0, 0.0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t l = 0; l < 4; ++l) {
      const double v = x[i + l], a = std::fabs(v);
      s[l] += v * v;
      m[l] = a > m[l] ? a : m[l];
    }
  }
  for (; i < n; ++i) {
    const double v = x[i], a = std::fabs(v);
    s[0] += v * v;
    m[0] = a > m[0] ? a : m[0];
  }
  const double top = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  const double ss = (s[0] + s[1]) + (s[2] + s[3]);
  if (top == 0.0 || (top >= 0x1p-500 && top <= 0x1p500 && std::isfinite(ss))) return std::sqrt(ss);
  return numerics::norm_in_unit(x, n);
}

}  // namespace

KernelSizes kernel_sizes(const std::vector<double>& X, const std::vector<double>& Y) {
  return KernelSizes{frobenius_norm(X.data(), X.size()), frobenius_norm(Y.data(), Y.size()), 0};
}

namespace {

// norms holds each column's sum of squares of finite cells and top their largest
// magnitude; the sums become norms. Squares of values within 2^+-500 of 1 stay normal, so
// their plain sum scales exactly; a column beyond that is summed again in its own unit.
void finish_column_norms(const double* M, uint64_t rows, uint64_t cols, const std::vector<double>& top,
                         std::vector<double>& norms) {
  for (uint64_t j = 0; j < cols; ++j) {
    if (top[j] == 0.0 || (top[j] >= 0x1p-500 && top[j] <= 0x1p500 && std::isfinite(norms[j]))) {
      norms[j] = std::sqrt(norms[j]);
      continue;
    }
    const numerics::DataUnit unit = numerics::data_unit_of(top[j]);
    const double down_a = std::ldexp(1.0, -unit.exponent / 2);
    const double down_b = std::ldexp(1.0, -unit.exponent + unit.exponent / 2);
    double ss = 0.0;
    for (uint64_t i = 0; i < rows; ++i) {
      const double v = M[i * cols + j];
      if (!(std::fabs(v) <= kLargestFinite)) continue;
      const double scaled = v * down_a * down_b;
      ss += scaled * scaled;
    }
    norms[j] = unit.of(std::sqrt(ss));
  }
}

}  // namespace

bool column_norms_of_sums(const double* M, uint64_t rows, uint64_t cols, std::vector<double>& top,
                          std::vector<double>& norms, double* largest) {
  // A NaN cell leaves its column's sum NaN and an infinite one its largest magnitude
  // infinite: such a column is summed again over its finite cells alone.
  bool finite = true;
  double most = 0.0;
  for (uint64_t j = 0; j < cols; ++j) {
    if (!std::isnan(norms[j]) && top[j] <= kLargestFinite) {
      most = top[j] > most ? top[j] : most;
      continue;
    }
    finite = false;
    norms[j] = 0.0;
    top[j] = 0.0;
    for (uint64_t i = 0; i < rows; ++i) {
      const double v = M[i * cols + j];
      const double a = std::fabs(v);
      if (a <= kLargestFinite) {
        norms[j] += v * v;
        top[j] = a > top[j] ? a : top[j];
      }
    }
    most = top[j] > most ? top[j] : most;
  }
  if (largest != nullptr) *largest = most;
  finish_column_norms(M, rows, cols, top, norms);
  return finite;
}

bool column_norms(const double* M, uint64_t rows, uint64_t cols, std::vector<double>& norms, double* largest) {
  norms.assign(cols, 0.0);
  std::vector<double> top(cols, 0.0);
  // Four rows at a time as the model core takes them, each column's squares added in row
  // order.
  pls::add_row_squares_and_largest(norms.data(), top.data(), M, static_cast<int64_t>(rows),
                                   static_cast<int64_t>(cols));
  return column_norms_of_sums(M, rows, cols, top, norms, largest);
}

numerics::DataUnit centre_columns(std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& mean) {
  column_means(M, rows, cols, mean);
  return subtract_means(M, rows, cols, mean);
}

bool size_centred_columns(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& mean,
                          std::vector<double>& squares, std::vector<double>& sizes, std::vector<char>* constant) {
  if (constant != nullptr) constant->assign(cols, 0);
  sizes.assign(cols, 0.0);
  return numerics::size_centred_columns(M.data(), static_cast<int64_t>(rows), static_cast<int64_t>(cols), mean.data(),
                                        squares.data(), sizes.data(), constant != nullptr ? constant->data() : nullptr);
}

numerics::DataUnit centre_sized_columns(std::vector<double>& M, uint64_t rows, uint64_t cols,
                                        std::vector<double>& mean, std::vector<double>& sizes,
                                        std::vector<double>* squares, std::vector<char>* constant) {
  column_means(M, rows, cols, mean);
  std::vector<double> own;
  std::vector<double>& ss = squares != nullptr ? *squares : own;
  ss.assign(cols, 0.0);
  double largest = pls::subtract_from_rows(M.data(), static_cast<int64_t>(rows), static_cast<int64_t>(cols),
                                           mean.data(), true, ss.data());
  // A zeroed column may have held the largest magnitude.
  if (size_centred_columns(M, rows, cols, mean, ss, sizes, constant)) {
    largest = numerics::max_abs_of(M.data(), M.size());
  }
  return numerics::data_unit_of(largest);
}

CentredFrame centre_frame_data(FrameData& d, std::vector<double>& x_mean, std::vector<double>& y_mean,
                               std::vector<double>* x_sizes, std::vector<double>* y_sizes) {
  std::vector<double> own_x, own_y;
  std::vector<double>& xs = x_sizes != nullptr ? *x_sizes : own_x;
  std::vector<double>& ys = y_sizes != nullptr ? *y_sizes : own_y;
  CentredFrame c;
  c.x_unit = centre_sized_columns(d.X, d.n, d.p, x_mean, xs);
  c.y_unit = centre_sized_columns(d.Y, d.n, d.q, y_mean, ys);
  c.sizes = KernelSizes{numerics::norm_in_unit(xs.data(), xs.size()), numerics::norm_in_unit(ys.data(), ys.size()), 0};
  return c;
}

bool least_squares(std::vector<double>& A, uint64_t m, uint64_t k, std::vector<double>& b, std::vector<double>& x) {
  x.assign(k, 0.0);
  std::vector<double> tau(k);
  const int64_t rows = static_cast<int64_t>(m);
  const int64_t cols = static_cast<int64_t>(k);
  if (qmx_householder_qr(A.data(), rows, cols, tau.data()) != QMX_STATUS_OK) return false;
  if (qmx_apply_qt(A.data(), rows, cols, tau.data(), b.data()) != QMX_STATUS_OK) return false;
  return qmx_back_solve_R(A.data(), rows, cols, b.data(), x.data()) == QMX_STATUS_OK;
}

uint64_t frame_component_cap(int32_t n_components, uint64_t p, uint64_t n) {
  uint64_t A = std::min(static_cast<uint64_t>(std::max(n_components, 0)), p);
  if (n > 0) A = std::min(A, n - 1);
  return A;
}

qmx_status_t frame_component_count(Context& ctx, int32_t n_components, uint64_t columns, uint64_t n, uint64_t& A) {
  const uint64_t bound = std::min(columns, n > 0 ? n - 1 : 0);
  A = static_cast<uint64_t>(std::max(n_components, 0));
  if (A <= bound) return QMX_STATUS_OK;
  ctx.set_errorf("n_components upper bound is %lld; got %d", static_cast<long long>(bound), n_components);
  A = 0;
  return QMX_STATUS_INVALID_ARGUMENT;
}

void finish_result(Context& ctx, WeightedPlsResult& out, uint64_t p, uint64_t q, uint64_t A) {
  out.n_features = static_cast<int32_t>(p);
  out.n_targets = static_cast<int32_t>(q);
  out.n_components = static_cast<int32_t>(A);
  ctx.clear_error();
}

}  // namespace qmx::core
