#include "models/model.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <type_traits>
#include <utility>

#include "core/alloc.hpp"
#include "core/status.hpp"
#include "core/view.hpp"
#include "models/pls_kernels.hpp"
#include "numerics/centring.hpp"

namespace qmx::core {

namespace {

constexpr const char* kAlgorithmMessage =
    "this release supports QMX_ALGO_PLS_REGRESSION with QMX_SOLVER_NIPALS, QMX_SOLVER_ORTHOGONAL_SCORES, "
    "QMX_SOLVER_SIMPLS, QMX_SOLVER_KERNEL_ALGORITHM, QMX_SOLVER_WIDE_KERNEL or QMX_SOLVER_SVD, QMX_SOLVER_POWER or "
    "QMX_SOLVER_RANDOMIZED_SVD, QMX_ALGO_PLS_CANONICAL with QMX_SOLVER_NIPALS or QMX_SOLVER_SVD, QMX_ALGO_PLS_SVD "
    "with QMX_SOLVER_SVD, QMX_ALGO_PLS_DA with the PLS regression solver set, QMX_ALGO_OPLS/QMX_ALGO_OPLS_DA with "
    "QMX_SOLVER_NIPALS, plus QMX_ALGO_PCR with QMX_SOLVER_SVD";
constexpr const char* kDeflationMessage =
    "this release supports QMX_DEFLATION_REGRESSION for PLS regression/PCR and QMX_DEFLATION_CANONICAL for PLS "
    "canonical/PLSSVD and QMX_DEFLATION_ORTHOGONAL for OPLS";

// One accepted algorithm: the solvers it takes (bit s for solver s) and the deflation it requires.
struct AcceptedCombination {
  int32_t algorithm;
  uint32_t solver_bits;
  int32_t deflation;
};

constexpr uint32_t kAllRegressionSolvers = 0xFFu;  // solvers 0 to 7
constexpr AcceptedCombination kAccepted[] = {
    {QMX_ALGO_PLS_REGRESSION, kAllRegressionSolvers, QMX_DEFLATION_REGRESSION},
    {QMX_ALGO_PLS_DA, kAllRegressionSolvers, QMX_DEFLATION_REGRESSION},
    {QMX_ALGO_PLS_CANONICAL, (1u << QMX_SOLVER_NIPALS) | (1u << QMX_SOLVER_SVD), QMX_DEFLATION_CANONICAL},
    {QMX_ALGO_PLS_SVD, 1u << QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL},
    {QMX_ALGO_OPLS, 1u << QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL},
    {QMX_ALGO_OPLS_DA, 1u << QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL},
    {QMX_ALGO_SPARSE_PLS, 1u << QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION},
    {QMX_ALGO_PCR, 1u << QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION},
};

struct CanonicalRoute {
  int32_t algorithm;
  qmx_solver_t solver;
  qmx_deflation_t deflation;
};

constexpr CanonicalRoute kCanonicalRoutes[] = {
    {QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION},
    {QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_NIPALS, QMX_DEFLATION_CANONICAL},
    {QMX_ALGO_PLS_SVD, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL},
    {QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL},
    {QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION},
    {QMX_ALGO_PCR, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION},
};

// Appends the view's values row by row to `out` (capacity reserved by the caller), so the
// working copy is written once instead of being zero-filled first.
template <class T>
qmx_status_t copy_typed(Context* ctx, const qmx_matrix_view_t& v, const char* name, std::vector<double>& out) {
  const T* data = static_cast<const T*>(v.data);
  const int64_t rows = v.rows;
  const int64_t cols = v.cols;
  const auto bad = [&](int64_t i, int64_t j) {
    set_errorf(ctx, "%s contains NaN or Inf at row %llu col %llu", name, static_cast<unsigned long long>(i),
               static_cast<unsigned long long>(j));
    return QMX_STATUS_INVALID_ARGUMENT;
  };
  if constexpr (std::is_same_v<T, double>) {
    if (v.col_stride == 1 && (v.row_stride == cols || rows == 1)) {
      // Dense rows are tested and copied a chunk at a time, whatever their length, so that
      // narrow rows cost no call each. A chunk holding a value that is not finite is copied
      // up to that value, which is named.
      constexpr int64_t kChunk = 512;
      const int64_t count = rows * cols;
      for (int64_t k = 0; k < count; k += kChunk) {
        const int64_t m = std::min(kChunk, count - k);
        if (!pls::all_finite_values(data + k, m)) {
          int64_t e = k;
          while (std::fabs(data[e]) <= 1.7976931348623157e308) ++e;
          out.insert(out.end(), data + k, data + e);
          return bad(e / cols, e % cols);
        }
        out.insert(out.end(), data + k, data + k + m);
      }
      return QMX_STATUS_OK;
    }
  }
  for (int64_t i = 0; i < rows; ++i) {
    const T* row = data + i * v.row_stride;
    if constexpr (std::is_same_v<T, double>) {
      if (v.col_stride == 1) {
        int64_t j = 0;
        while (j < cols && std::fabs(row[j]) <= 1.7976931348623157e308) ++j;
        // The entries before a refused one are kept, as the element-wise copy leaves them.
        out.insert(out.end(), row, row + j);
        if (j < cols) return bad(i, j);
        continue;
      }
    }
    for (int64_t j = 0; j < cols; ++j) {
      const double x = static_cast<double>(row[j * v.col_stride]);
      if (!(std::fabs(x) <= 1.7976931348623157e308)) return bad(i, j);
      out.push_back(x);
    }
  }
  return QMX_STATUS_OK;
}

// A sum of squares in [kExactSquares, largest double] kept every bit of its terms that
// matter, and scales exactly with the data; one outside it may have lost bits to under- or
// overflow.
constexpr double kExactSquares = 0x1p-969;
constexpr double kLargest = 1.7976931348623157e308;

bool exact_squares(double ss) { return ss >= kExactSquares && ss <= kLargest; }

using numerics::norm_of_pair;

// The norm of `len` values from their sum of squares when it kept its bits, else summed
// in their own unit.
double norm_of(const double* v, int64_t len) {
  double ss = 0.0;
  for (int64_t j = 0; j < len; ++j) ss += v[j] * v[j];
  return exact_squares(ss) ? std::sqrt(ss) : numerics::norm_in_unit(v, static_cast<size_t>(len));
}

// The Frobenius norm of the rows x cols working X from its column sums of squares `ss`: in
// one sum when every column's kept its bits, else with each column measured again in its
// own unit. With `columns`, `ss` ends as the column norms.
double working_norm(const double* X, int64_t rows, int64_t cols, double* ss, bool columns) {
  bool exact = true;
  double total = 0.0;
  for (int64_t j = 0; j < cols; ++j) {
    exact = exact && exact_squares(ss[j]);
    total += ss[j];
  }
  if (exact && total <= kLargest && !columns) return std::sqrt(total);
  for (int64_t j = 0; j < cols; ++j) {
    ss[j] = numerics::column_norm_from_squares(X, rows, cols, j, ss[j]);
  }
  return exact && total <= kLargest ? std::sqrt(total) : numerics::norm_in_unit(ss, static_cast<size_t>(cols));
}

// The norm of centring's shares (numerics::centring_share) over the columns not constant
// once centred: the same in any units of the data.
double centring_shares(int64_t rows, int64_t cols, const std::vector<double>& mean, const double* scale,
                       const std::vector<char>& constant) {
  std::vector<double> over_scale(static_cast<size_t>(cols), 0.0);
  for (int64_t j = 0; j < cols; ++j) {
    if (constant[static_cast<size_t>(j)] == 0) over_scale[j] = scale == nullptr ? mean[j] : mean[j] / scale[j];
  }
  return numerics::centring_share(norm_of(over_scale.data(), cols), rows);
}

// The sizes of unscaled data from the centred column sums of squares `ss` (of the centred
// rows x cols X) and the means: the working columns, and what centring rounded off each.
void unscaled_size(const double* X, int64_t rows, int64_t cols, double* ss, const std::vector<double>& mean,
                   const std::vector<char>& constant, DataSize& size) {
  size.centred = working_norm(X, rows, cols, ss, size.columns != nullptr);
  size.norm = norm_of_pair(size.centred, centring_shares(rows, cols, mean, nullptr, constant));
  if (size.columns != nullptr) {
    for (int64_t j = 0; j < cols; ++j) {
      size.columns[j] = constant[static_cast<size_t>(j)] != 0 ? 0.0 : numerics::centred_column_size(ss[j], mean[j], rows);
    }
  }
}

// The sizes of scaled data from the statistics alone: a scaled column of spread s holds
// rows - 1 in squares, and centring rounded off eps |m / s| in each value, the same in any
// units of the column. A column whose scale was replaced (a zero or overflowed spread)
// keeps its centred values, in its own units; one constant once centred holds nothing.
// `ss` holds the centred sums of squares the scales came from, and is reused.
void scaled_size(int64_t rows, int64_t cols, const std::vector<double>& mean, const std::vector<double>& scale,
                 const std::vector<char>& constant, std::vector<double>& ss, DataSize& size) {
  const double divisor = static_cast<double>(rows - 1);
  bool plain = true;
  double centred = 0.0;
  for (int64_t j = 0; j < cols; ++j) {
    const double s = std::sqrt(ss[j] / divisor);
    if (constant[static_cast<size_t>(j)] != 0) {
      ss[j] = 0.0;
    } else if (s == 0.0 || !std::isfinite(s)) {
      centred += ss[j];
      plain = plain && ss[j] == 0.0;
      ss[j] = numerics::centred_column_size(std::sqrt(ss[j]), mean[j], rows);
    } else {
      centred += divisor;
      ss[j] = numerics::centred_column_size(std::sqrt(divisor), mean[j] / scale[j], rows);
    }
  }
  size.centred = std::sqrt(centred);
  size.norm = norm_of_pair(size.centred, centring_shares(rows, cols, mean, scale.data(), constant));
  if (!plain) size.norm = numerics::norm_in_unit(ss.data(), ss.size());
  if (size.columns != nullptr) std::copy(ss.begin(), ss.end(), size.columns);
}

}  // namespace

qmx_status_t check_model_view(Context* ctx, const qmx_matrix_view_t& view, const char* name) {
  if (const qmx_status_t s = validate_nonnull_view(view); s != QMX_STATUS_OK) {
    set_errorf(ctx, "%s matrix view is invalid: %s", name, status_to_string(s));
    return s;
  }
  if (view.dtype != QMX_DTYPE_F64 && view.dtype != QMX_DTYPE_F32) {
    set_errorf(ctx, "%s dtype must be f64 or f32", name);
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t validate_fit_request(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y) {
  const AcceptedCombination* row = nullptr;
  for (const AcceptedCombination& c : kAccepted) {
    if (c.algorithm == config.algorithm) row = &c;
  }
  const uint32_t solver = static_cast<uint32_t>(config.solver);
  if (row == nullptr || solver > 7u || (row->solver_bits & (1u << solver)) == 0) {
    set_error(ctx, kAlgorithmMessage);
    return QMX_STATUS_UNSUPPORTED;
  }
  if (config.deflation != row->deflation) {
    set_error(ctx, kDeflationMessage);
    return QMX_STATUS_UNSUPPORTED;
  }
  if (config.pipeline != nullptr || config.operator_bank != nullptr || config.gating_strategy != nullptr) {
    set_error(ctx, "pipelines, operator banks and gating strategies are not yet supported by model_fit");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (const qmx_status_t s = check_model_view(ctx, X, "X"); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_model_view(ctx, Y, "Y"); s != QMX_STATUS_OK) return s;
  if (X.dtype != Y.dtype) {
    set_error(ctx, "X and Y must have the same floating dtype");
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  if (X.rows != Y.rows) {
    set_errorf(ctx, "X rows (%lld) must match Y rows (%lld)", static_cast<long long>(X.rows),
               static_cast<long long>(Y.rows));
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (X.rows < 2 || X.cols < 1 || Y.cols < 1) {
    set_error(ctx, "fit requires at least 2 rows, 1 X column and 1 Y column");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  constexpr int64_t kColumnLimit = int64_t{1} << 31;
  if (X.cols >= kColumnLimit || Y.cols >= kColumnLimit) {
    set_error(ctx, "matrix column count exceeds the ABI limits");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  int64_t bound = std::min(X.rows, X.cols);
  if (config.algorithm == QMX_ALGO_PLS_CANONICAL || config.algorithm == QMX_ALGO_PLS_SVD) {
    bound = std::min(bound, Y.cols);
  }
  if (config.n_components > bound) {
    set_errorf(ctx, "n_components upper bound is %lld; got %d", static_cast<long long>(bound), config.n_components);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

bool canonical_regression_routing(int32_t algorithm, qmx_solver_t& solver, qmx_deflation_t& deflation) {
  for (const CanonicalRoute& r : kCanonicalRoutes) {
    if (r.algorithm == algorithm) {
      solver = r.solver;
      deflation = r.deflation;
      return true;
    }
  }
  return false;
}

void resize_fill(std::vector<double>& v, size_t n, double value) { v.assign(n, value); }

void resize_fill(std::vector<double>& v, size_t n) { v.assign(n, 0.0); }

qmx_status_t copy_matrix_checked(Context* ctx, const qmx_matrix_view_t& view, const char* name,
                                 std::vector<double>& out) {
  int64_t count = 0;
  // Extents no buffer can hold are an allocation failure, never a wrapped size.
  if (!checked_mul(view.rows, view.cols, &count)) throw std::bad_alloc();
  out.clear();
  room_with_huge_pages(out, static_cast<size_t>(count));
  if (view.rows == 0 || view.cols == 0) return QMX_STATUS_OK;
  const qmx_status_t s = view.dtype == QMX_DTYPE_F32 ? copy_typed<float>(ctx, view, name, out)
                                                      : copy_typed<double>(ctx, view, name, out);
  // A refused copy still holds `count` entries, as callers that size from it expect.
  if (s != QMX_STATUS_OK) out.resize(static_cast<size_t>(count), 0.0);
  return s;
}

numerics::DataUnit center_scale_in_place(const std::vector<double>& src, int64_t rows, int64_t cols, bool center,
                                         bool scale, std::vector<double>& mean_out, std::vector<double>& scale_out,
                                         std::vector<double>& dst, DataSize* size) {
  resize_fill(mean_out, static_cast<size_t>(cols));
  const bool scaled = scale && rows > 1;
  const bool centred = center && rows > 0;
  // Unscaled data are sized by their centred column sums of squares, taken on the pass
  // that writes the centred values: into the caller's column norms, or else into
  // scale_out, which ends as ones.
  const bool squares = size != nullptr && !scaled;
  const bool squares_in_scale = squares && size->columns == nullptr;
  resize_fill(scale_out, static_cast<size_t>(cols), squares_in_scale ? 0.0 : 1.0);
  double* column_ss = squares_in_scale ? scale_out.data() : squares ? size->columns : nullptr;
  if (squares && !squares_in_scale) std::fill(column_ss, column_ss + cols, 0.0);
  if (&dst != &src) dst = src;
  double* d = dst.data();
  // Columns constant once centred, made exactly zero: they add nothing to any size.
  std::vector<char> constant(static_cast<size_t>(cols), 0);
  // The largest magnitude of an unscaled result, whose unit the result is in, measured on
  // the pass that writes it.
  double largest = 0.0;
  if (centred) {
    // Column sums in row order.
    pls::add_rows_into(mean_out.data(), d, rows, cols);
    const double inv_rows = 1.0 / static_cast<double>(rows);
    for (int64_t j = 0; j < cols; ++j) mean_out[j] *= inv_rows;
    if (!scaled) largest = pls::subtract_from_rows(d, rows, cols, mean_out.data(), true, column_ss);
  } else if (!scaled) {
    largest = numerics::max_abs_of(d, dst.size());
    if (squares) pls::add_row_squares_of(column_ss, d, rows, cols);
  }
  if (!scaled) {
    if (squares) {
      // A zeroed column may have held the largest magnitude.
      if (centred && numerics::zero_constant_columns(d, rows, cols, mean_out.data(), column_ss, constant.data())) {
        largest = numerics::max_abs_of(d, dst.size());
      }
      unscaled_size(d, rows, cols, column_ss, mean_out, constant, *size);
    }
    if (squares_in_scale) std::fill(scale_out.begin(), scale_out.end(), 1.0);
    return numerics::data_unit_of(largest);
  }
  // The centred sums of squares on the pass that centres.
  std::vector<double> ss(static_cast<size_t>(cols), 0.0);
  if (centred) {
    pls::subtract_from_rows(d, rows, cols, mean_out.data(), false, ss.data());
    numerics::zero_constant_columns(d, rows, cols, mean_out.data(), ss.data(), constant.data());
  } else {
    pls::add_row_squares_of(ss.data(), d, rows, cols);
  }
  const double divisor = static_cast<double>(rows - 1);
  for (int64_t j = 0; j < cols; ++j) {
    const double s = std::sqrt(ss[j] / divisor);
    // Only an exactly zero or non-finite scale is replaced: a tiny spread still divides
    // (a spread that is centring's rounding was made zero above).
    scale_out[j] = (s == 0.0 || !std::isfinite(s)) ? 1.0 : s;
  }
  pls::divide_rows_by(d, rows, cols, scale_out.data());
  if (size != nullptr) scaled_size(rows, cols, mean_out, scale_out, constant, ss, *size);
  // Every column now has unit spread (or is zero): the data's own unit is 1.
  return numerics::DataUnit{};
}

bool gauss_jordan_inverse(const std::vector<double>& m, int64_t K, double pivot_threshold,
                          std::vector<double>& inverse, SmallPivot small_pivot) {
  resize_fill(inverse, static_cast<size_t>(K * K));
  for (int64_t i = 0; i < K; ++i) inverse[i * K + i] = 1.0;
  return gauss_jordan_solve(m, K, inverse.data(), K, pivot_threshold, small_pivot);
}

bool gauss_jordan_solve(const std::vector<double>& m, int64_t K, double* B, int64_t cols, double pivot_threshold,
                        SmallPivot small_pivot) {
  const bool skip = small_pivot == SmallPivot::kSkip;
  std::vector<double> a(m.begin(), m.begin() + K * K);
  double* A = a.data();
  for (int64_t c = 0; c < K; ++c) {
    int64_t pivot_row = c;
    double best = std::fabs(A[c * K + c]);
    for (int64_t r = c + 1; r < K; ++r) {
      const double mag = std::fabs(A[r * K + c]);
      if (mag > best) {
        best = mag;
        pivot_row = r;
      }
    }
    if (skip && best < pivot_threshold) continue;
    if (!skip && best <= pivot_threshold) return false;
    if (pivot_row != c) {
      std::swap_ranges(A + pivot_row * K, A + pivot_row * K + K, A + c * K);
      std::swap_ranges(B + pivot_row * cols, B + pivot_row * cols + cols, B + c * cols);
    }
    // Columns up to c of the matrix are never read again: rows are updated from c + 1 on.
    const double pivot = A[c * K + c];
    for (int64_t j = c + 1; j < K; ++j) A[c * K + j] /= pivot;
    for (int64_t j = 0; j < cols; ++j) B[c * cols + j] /= pivot;
    for (int64_t r = 0; r < K; ++r) {
      if (r == c) continue;
      const double f = A[r * K + c];
      // Exactly zero factors leave the row alone; NaN does not, except under kSkip.
      if (skip ? !(std::fabs(f) >= pivot_threshold) : f == 0.0) continue;
      // Row r -= f * row c, as a one-row deflation (the same element-wise arithmetic, vectorised).
      pls::deflate(A + r * K + c + 1, 1, K - c - 1, &f, A + c * K + c + 1);
      pls::deflate(B + r * cols, 1, cols, &f, B + c * cols);
    }
  }
  return true;
}

qmx_status_t compute_rotations_and_coefficients(Context* ctx, Model& model, int64_t p, int64_t q, int64_t K,
                                                double pivot_threshold) {
  const double* W = model.x_weights.data();
  const double* P = model.x_loadings.data();
  const double* Q = model.y_loadings.data();
  // M = P^T W, accumulated feature by feature so both factors stream row-major.
  std::vector<double> M(static_cast<size_t>(K * K), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    const double* Pi = P + i * K;
    const double* Wi = W + i * K;
    for (int64_t l = 0; l < K; ++l) {
      for (int64_t j = 0; j < K; ++j) M[l * K + j] += Pi[l] * Wi[j];
    }
  }
  std::vector<double> Minv;
  if (!gauss_jordan_inverse(M, K, pivot_threshold, Minv)) {
    set_error(ctx, "failed to invert P.T @ W while computing rotations");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  std::vector<double> R(static_cast<size_t>(p * K), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    for (int64_t k = 0; k < K; ++k) {
      double s = 0.0;
      for (int64_t j = 0; j < K; ++j) s += W[i * K + j] * Minv[j * K + k];
      R[i * K + k] = s;
    }
  }
  std::vector<double> B(static_cast<size_t>(p * q), 0.0);
  for (int64_t i = 0; i < p; ++i) {
    for (int64_t m = 0; m < q; ++m) {
      double s = 0.0;
      for (int64_t k = 0; k < K; ++k) s += R[i * K + k] * Q[m * K + k];
      B[i * q + m] = s * model.y_scale[m] / model.x_scale[i];
    }
  }
  model.x_rotations = std::move(R);
  model.coefficients = std::move(B);
  return QMX_STATUS_OK;
}

qmx_status_t component_failure(Context* ctx, qmx_status_t status, const char* fmt, int64_t k) {
  set_errorf(ctx, fmt, static_cast<unsigned long long>(k));
  return status;
}

qmx_status_t begin_fit(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       ModelHolder& out, FitWork& work) {
  out.reset();
  if (const qmx_status_t s = validate_fit_request(ctx, config, X, Y); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix_checked(ctx, X, "X", work.X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_matrix_checked(ctx, Y, "Y", work.Y); s != QMX_STATUS_OK) return s;
  work.n = X.rows;
  work.p = X.cols;
  work.q = Y.cols;
  work.K = config.n_components;
  work.model = std::make_unique<Model>();
  Model& m = *work.model;
  m.algorithm = config.algorithm;
  m.solver = config.solver;
  m.deflation = config.deflation;
  m.n_samples = static_cast<uint64_t>(work.n);
  m.n_features = static_cast<int32_t>(work.p);
  m.n_targets = static_cast<int32_t>(work.q);
  m.n_components = config.n_components;
  m.center_x = config.center_x;
  m.scale_x = config.scale_x;
  m.center_y = config.center_y;
  m.scale_y = config.scale_y;
  m.store_scores = config.store_scores;
  m.tol = config.tol;
  m.max_iter = config.max_iter;
  DataSize x_size, y_size;
  work.x_column_sizes.resize(static_cast<size_t>(work.p));
  x_size.columns = work.x_column_sizes.data();
  if (work.q > 1) {
    work.y_column_norms.resize(static_cast<size_t>(work.q));
    y_size.columns = work.y_column_norms.data();
  }
  work.x_unit = center_scale_in_place(work.X, work.n, work.p, config.center_x != 0, config.scale_x != 0, m.x_mean,
                                      m.x_scale, work.X, &x_size);
  work.y_unit = center_scale_in_place(work.Y, work.n, work.q, config.center_y != 0, config.scale_y != 0, m.y_mean,
                                      m.y_scale, work.Y, &y_size);
  work.x_norm = x_size.norm;
  work.y_norm = y_size.norm;
  work.x_centred = config.center_x != 0;
  work.x_residual = {x_size.centred, x_size.centred};
  work.y_residual = {y_size.centred, y_size.centred};
  if (work.q > 1 && !(config.scale_y != 0 && work.n > 1)) {
    // Each unscaled target in the unit of its own largest working magnitude.
    work.y_column_unit_exponents.resize(static_cast<size_t>(work.q));
    for (int64_t m = 0; m < work.q; ++m) {
      double largest = 0.0;
      for (int64_t i = 0; i < work.n; ++i) largest = std::max(largest, std::fabs(work.Y[i * work.q + m]));
      work.y_column_unit_exponents[static_cast<size_t>(m)] = numerics::data_unit_of(largest).exponent;
    }
  }
  if (config.x_unit_before_operator != kNoUnitBeforeOperator && config.scale_x == 0) {
    work.x_unit = numerics::DataUnit{config.x_unit_before_operator};
    // What the operator left is judged against the rows it was given, whose magnitude is
    // known by its unit alone: every entry at most about that unit.
    const double before = work.x_unit.of(std::sqrt(static_cast<double>(work.n) * static_cast<double>(work.p)));
    if (before > work.x_norm) {
      // The columns in proportion, to that size.
      const double up = work.x_norm > 0.0 ? before / work.x_norm : 0.0;
      for (double& s : work.x_column_sizes) s *= up;
      work.x_norm = before;
    }
  }
  const size_t pK = static_cast<size_t>(work.p * work.K);
  const size_t nK = static_cast<size_t>(work.n * work.K);
  resize_fill(m.x_weights, pK);
  resize_fill(m.x_loadings, pK);
  resize_fill(m.y_loadings, static_cast<size_t>(work.q * work.K));
  resize_fill(work.T, nK);
  resize_fill(work.U, nK);
  return QMX_STATUS_OK;
}

double deflated_norm(double norm, double initial, double t_norm, const double* l, int64_t len, int64_t roundings) {
  if (!(norm > 0.0)) return norm;
  const double share = (t_norm / norm) * std::sqrt(pls::dot(l, l, len));
  const double deflated = norm * std::sqrt(std::max(0.0, (1.0 - share) * (1.0 + share)));
  // The root of a rounding level stays below 2^-11 (gamma_k below 2^-23 for the counts
  // rounding_level takes), so a norm above initial / 2^10 is above it.
  if (deflated > initial * 0x1p-10) return deflated;
  return std::max(deflated, initial * std::sqrt(numerics::rounding_level(1.0, roundings)));
}

int64_t FitWork::start_y_column(double* Yres, bool clean, int64_t from) const {
  if (clean) {
    for (int64_t m = 0; m < q; ++m) {
      const double tiny = unit_threshold(10.0 * kEpsilon, y_column_unit(m));
      bool all_tiny = true;
      for (int64_t i = 0; i < n && all_tiny; ++i) all_tiny = std::fabs(Yres[i * q + m]) < tiny;
      if (all_tiny) {
        for (int64_t i = 0; i < n; ++i) Yres[i * q + m] = 0.0;
      }
    }
  }
  for (int64_t m = from; m < q; ++m) {
    const double eps = unit_threshold(kEpsilon, y_column_unit(m));
    for (int64_t i = 0; i < n; ++i) {
      if (std::fabs(Yres[i * q + m]) > eps) return m;
    }
  }
  return -1;
}

qmx_status_t finish_fit(Context* ctx, const Config& config, FitWork& work, ModelHolder& out) {
  if (const qmx_status_t s = compute_rotations_and_coefficients(ctx, *work.model, work.p, work.q, work.K);
      s != QMX_STATUS_OK) {
    return s;
  }
  return hand_over_fit(ctx, config, work, out);
}

qmx_status_t hand_over_fit(Context* ctx, const Config& config, FitWork& work, ModelHolder& out) {
  Model& m = *work.model;
  if (config.store_scores != 0) {
    m.x_scores = std::move(work.T);
    m.y_scores = std::move(work.U);
  }
  out = std::move(work.model);
  set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
