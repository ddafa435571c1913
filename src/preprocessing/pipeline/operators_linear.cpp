// Column statistics, the dense solver, and the per-row least-squares corrections (MSC,
// EMSC, polynomial detrend) of the pipeline.
#include <cmath>
#include <utility>
#include <vector>

#include "numerics/data_unit.hpp"
#include "preprocessing/pipeline/operators.hpp"

namespace qmx::core::pipeline_ops {

bool solve_linear_system(double* A, double* b, int64_t n, double floor) noexcept {
  for (int64_t i = 0; i < n; ++i) {
    int64_t pivot_row = i;
    double best = std::fabs(A[i * n + i]);
    for (int64_t r = i + 1; r < n; ++r) {
      const double m = std::fabs(A[r * n + i]);
      if (m > best) {
        best = m;
        pivot_row = r;
      }
    }
    if (!(best > floor)) return false;
    if (pivot_row != i) {
      for (int64_t k = 0; k < n; ++k) std::swap(A[i * n + k], A[pivot_row * n + k]);
      std::swap(b[i], b[pivot_row]);
    }
    const double c = A[i * n + i];
    for (int64_t k = i; k < n; ++k) A[i * n + k] = A[i * n + k] / c;
    b[i] = b[i] / c;
    // Jordan step: clear column i above and below the pivot.
    for (int64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const double f = A[j * n + i];
      for (int64_t k = i; k < n; ++k) A[j * n + k] = A[j * n + k] - f * A[i * n + k];
      b[j] = b[j] - f * b[i];
    }
  }
  return true;
}

void center_columns(const double* X, int64_t rows, int64_t n, double* means, double* centred) noexcept {
  for (int64_t j = 0; j < n; ++j) means[j] = 0.0;
  // Rows outer keeps each column's sum in row order while reading X contiguously.
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    for (int64_t j = 0; j < n; ++j) means[j] += x[j];
  }
  for (int64_t j = 0; j < n; ++j) means[j] = means[j] / static_cast<double>(rows);
  if (centred == nullptr) return;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    double* c = centred + r * n;
    for (int64_t j = 0; j < n; ++j) c[j] = x[j] - means[j];
  }
}

void fit_column_scale(const double* X, const double* means, int64_t rows, int64_t n, bool pareto,
                      double* scales) noexcept {
  for (int64_t j = 0; j < n; ++j) scales[j] = 0.0;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    for (int64_t j = 0; j < n; ++j) {
      const double d = x[j] - means[j];
      scales[j] += d * d;
    }
  }
  const double divisor = rows < 2 ? 1.0 : static_cast<double>(rows - 1);
  for (int64_t j = 0; j < n; ++j) {
    double s = std::sqrt(scales[j] / divisor);
    if (pareto) s = std::sqrt(s);
    if (s == 0.0 || !std::isfinite(s)) s = 1.0;
    scales[j] = s;
  }
}

qmx_status_t apply_msc(Context* ctx, const double* X, const double* reference, int64_t rows, int64_t n, double* out) {
  if (n < 2) {
    set_error(ctx, "MSC requires at least 2 columns");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  double ref_mean = 0.0;
  for (int64_t j = 0; j < n; ++j) ref_mean += reference[j];
  ref_mean = ref_mean / static_cast<double>(n);
  double S = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    const double d = reference[j] - ref_mean;
    S += d * d;
  }
  // S is a sum of squares of the reference's values: its floor is in their unit squared.
  if (!(S > qmx::numerics::data_unit(reference, static_cast<size_t>(n)).of(kEps, 2)) || !std::isfinite(S)) {
    set_error(ctx, "MSC reference spectrum has zero variance");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    double m = 0.0;
    for (int64_t j = 0; j < n; ++j) m += x[j];
    m = m / static_cast<double>(n);
    double s = 0.0;
    for (int64_t j = 0; j < n; ++j) s += (x[j] - m) * (reference[j] - ref_mean);
    s = s / S;
    if (!(std::fabs(s) > kEps) || !std::isfinite(s)) {
      set_errorf(ctx, "MSC slope vanished at row %llu", static_cast<unsigned long long>(r));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    const double c = m - s * ref_mean;
    double* o = out + r * n;
    for (int64_t j = 0; j < n; ++j) o[j] = (x[j] - c) / s;
  }
  return QMX_STATUS_OK;
}

namespace {

// Grid from -1 to 1 over n columns (the single point 0 when n is 1).
double grid_point(int64_t j, int64_t n) {
  if (n < 2) return 0.0;
  return (2.0 * static_cast<double>(j)) / static_cast<double>(n - 1) - 1.0;
}

// Row-major n x k design with the powers u^0 ... u^(k - first - 1) from column `first` on.
void fill_powers(std::vector<double>& design, int64_t n, int64_t k, int64_t first) {
  for (int64_t j = 0; j < n; ++j) {
    const double u = grid_point(j, n);
    double power = 1.0;
    for (int64_t m = first; m < k; ++m) {
      design[j * k + m] = power;
      power *= u;
    }
  }
}

// G = D'D (k x k), each entry summed over the design rows in order.
void normal_matrix(const std::vector<double>& design, int64_t n, int64_t k, std::vector<double>& G) {
  for (int64_t a = 0; a < k * k; ++a) G[a] = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    const double* d = design.data() + j * k;
    for (int64_t a = 0; a < k; ++a) {
      for (int64_t b = 0; b < k; ++b) G[a * k + b] += d[a] * d[b];
    }
  }
}

// rhs = D'x.
void design_rhs(const std::vector<double>& design, int64_t n, int64_t k, const double* x, double* rhs) {
  for (int64_t a = 0; a < k; ++a) rhs[a] = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    const double* d = design.data() + j * k;
    for (int64_t a = 0; a < k; ++a) rhs[a] += d[a] * x[j];
  }
}

}  // namespace

qmx_status_t apply_emsc(Context* ctx, const double* X, const double* reference, int64_t rows, int64_t n,
                        int64_t degree, double* out) {
  if (n < degree + 2) {
    set_error(ctx, "EMSC design requires at least degree + 2 columns");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Columns: the reference in its own unit, then 1, u, u^2 ... u^degree. Read in its unit
  // the reference column is a pure number like the polynomial ones, so the pivot search and
  // its floor make the same choices in any units; its coefficient is scaled back below.
  const int64_t k = degree + 2;
  const qmx::numerics::DataUnit ref_unit = qmx::numerics::data_unit(reference, static_cast<size_t>(n));
  std::vector<double> design(static_cast<size_t>(n * k));
  fill_powers(design, n, k, 1);
  for (int64_t j = 0; j < n; ++j) design[j * k] = ref_unit.of(reference[j], -1);
  std::vector<double> G(static_cast<size_t>(k * k));
  normal_matrix(design, n, k, G);
  std::vector<double> A(static_cast<size_t>(k * k));
  std::vector<double> b(static_cast<size_t>(k));
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    design_rhs(design, n, k, x, b.data());
    A = G;
    if (!solve_linear_system(A.data(), b.data(), k)) {
      set_error(ctx, "failed to solve EMSC normal equations");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    const double t = ref_unit.of(b[0], -1);
    if (!(std::fabs(t) > kEps) || !std::isfinite(t)) {
      set_errorf(ctx, "EMSC multiplicative coefficient vanished at row %llu", static_cast<unsigned long long>(r));
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    double* o = out + r * n;
    for (int64_t j = 0; j < n; ++j) {
      const double* d = design.data() + j * k;
      double additive = 0.0;
      for (int64_t m = 1; m < k; ++m) additive += d[m] * b[m];
      o[j] = (x[j] - additive) / t;
    }
  }
  return QMX_STATUS_OK;
}

qmx_status_t apply_detrend_poly(Context* ctx, const double* X, int64_t rows, int64_t n, int64_t degree, double* out) {
  if (degree >= n) {
    set_error(ctx, "detrend polynomial degree must be smaller than the column count");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const int64_t k = degree + 1;
  std::vector<double> V(static_cast<size_t>(n * k));
  fill_powers(V, n, k, 0);
  std::vector<double> G(static_cast<size_t>(k * k));
  normal_matrix(V, n, k, G);
  std::vector<double> A(static_cast<size_t>(k * k));
  std::vector<double> c(static_cast<size_t>(k));
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    design_rhs(V, n, k, x, c.data());
    A = G;
    if (!solve_linear_system(A.data(), c.data(), k)) {
      set_error(ctx, "failed to solve detrend polynomial normal equations");
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    double* o = out + r * n;
    for (int64_t j = 0; j < n; ++j) {
      const double* v = V.data() + j * k;
      double trend = 0.0;
      for (int64_t m = 0; m < k; ++m) trend += v[m] * c[m];
      o[j] = x[j] - trend;
    }
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::pipeline_ops
