// Column statistics, the dense solver, and the per-row least-squares corrections (MSC,
// EMSC, polynomial detrend) of the pipeline.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/simd.hpp"
#include "numerics/data_unit.hpp"
#include "preprocessing/pipeline/operators.hpp"

namespace qmx::core::pipeline_ops {

namespace {

// Gauss-Jordan elimination of A with partial pivoting (ties keep the lower row). What it does
// to the right-hand side depends on A alone, so it is handed to `rhs` as it happens
// (swap(i, r), divide(i, c), subtract(j, f, i) for b[j] - f * b[i]): one elimination can then
// be replayed on any number of right-hand sides, each getting the bits a solve of its own gives.
template <class Rhs>
bool gauss_jordan(double* A, int64_t n, double floor, Rhs& rhs) noexcept {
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
      rhs.swap(i, pivot_row);
    }
    const double c = A[i * n + i];
    for (int64_t k = i; k < n; ++k) A[i * n + k] = A[i * n + k] / c;
    rhs.divide(i, c);
    // Jordan step: clear column i above and below the pivot.
    for (int64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const double f = A[j * n + i];
      for (int64_t k = i; k < n; ++k) A[j * n + k] = A[j * n + k] - f * A[i * n + k];
      rhs.subtract(j, f, i);
    }
  }
  return true;
}

struct OneRhs {
  double* b;
  void swap(int64_t i, int64_t r) noexcept { std::swap(b[i], b[r]); }
  void divide(int64_t i, double c) noexcept { b[i] = b[i] / c; }
  void subtract(int64_t j, double f, int64_t i) noexcept { b[j] = b[j] - f * b[i]; }
};

}  // namespace

bool solve_linear_system(double* A, double* b, int64_t n, double floor) noexcept {
  OneRhs rhs{b};
  return gauss_jordan(A, n, floor, rhs);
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

// What detrending rows of n values needs: the Vandermonde design V
// (n x k, row-major) for the right-hand sides V'x, the same design term by term (k x n) for
// the fits, and the elimination of G = V'V as each row's solve replays it.
struct DetrendDesign {
  int64_t n = 0;
  int64_t k = 0;
  std::vector<double> V, terms;
  // The elimination's operations on a right-hand side, in order.
  struct Step {
    enum Kind : uint8_t { kSwap, kDivide, kSubtract } kind;
    int64_t to, from;
    double value;
  };
  std::vector<Step> steps;
  bool solvable = false;

  DetrendDesign(int64_t n_, int64_t k_) : n(n_), k(k_), V(static_cast<size_t>(n_ * k_)), terms(V.size()) {
    fill_powers(V, n, k, 0);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t m = 0; m < k; ++m) terms[m * n + j] = V[j * k + m];
    }
    std::vector<double> G(static_cast<size_t>(k * k));
    normal_matrix(V, n, k, G);
    // Room for every step made first (k swaps, k divisions, k (k - 1) subtractions): the
    // elimination cannot throw, so recording must not allocate.
    steps.reserve(static_cast<size_t>(k * k + k));
    struct Record {
      std::vector<Step>& steps;
      void swap(int64_t i, int64_t r) noexcept { steps.push_back({Step::kSwap, i, r, 0.0}); }
      void divide(int64_t i, double c) noexcept { steps.push_back({Step::kDivide, i, i, c}); }
      void subtract(int64_t j, double f, int64_t i) noexcept { steps.push_back({Step::kSubtract, j, i, f}); }
    } record{steps};
    solvable = gauss_jordan(G.data(), k, kEps, record);
    if (solvable) measure_gains();
  }

  // For rows of values at most 1 in magnitude: `peak` bounds every value a row's detrending
  // computes (V'x and its partial sums, each step of the solve, the fit and x minus it), and
  // `gain` every value written; the same steps taken by magnitude. Rows of values at most M
  // scale both by M. The doubles' rounding moves these by a few units in n + 50 places at most.
  double peak = 0.0;
  double gain = 0.0;

  void measure_gains() {
    std::vector<double> b(static_cast<size_t>(k), 0.0);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t m = 0; m < k; ++m) b[m] += std::fabs(V[j * k + m]);
    }
    double top = *std::max_element(b.begin(), b.end());
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::kSwap: std::swap(b[s.to], b[s.from]); break;
        case Step::kDivide: b[s.to] = b[s.to] / std::fabs(s.value); break;
        case Step::kSubtract: {
          const double product = std::fabs(s.value) * b[s.from];
          b[s.to] = b[s.to] + product;
          top = std::max(top, product);
          break;
        }
      }
      top = std::max(top, b[s.to]);
    }
    double fit = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      double t = 0.0;
      for (int64_t m = 0; m < k; ++m) t += std::fabs(V[j * k + m]) * b[m];
      fit = std::max(fit, t);
    }
    gain = 1.0 + fit;
    peak = std::max(top, gain);
  }

  // c = G^-1 b as solve_linear_system leaves it.
  void solve(double* b) const noexcept {
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::kSwap: std::swap(b[s.to], b[s.from]); break;
        case Step::kDivide: b[s.to] = b[s.to] / s.value; break;
        case Step::kSubtract: b[s.to] = b[s.to] - s.value * b[s.from]; break;
      }
    }
  }
};

namespace {

// Degrees 0 to 5, every one a fit accepts, have their sums unrolled; a higher one goes row by
// row.
constexpr int64_t kUnrolledTerms = 6;

// One row at a time: V'x summed along the row, the solve, then x - V c. `c` holds k values.
void detrend_row(const DetrendDesign& d, const double* x, double* o, double* c) noexcept {
  const int64_t n = d.n, k = d.k;
  design_rhs(d.V, n, k, x, c);
  d.solve(c);
  for (int64_t j = 0; j < n; ++j) {
    const double* v = d.V.data() + j * k;
    double trend = 0.0;
    for (int64_t m = 0; m < k; ++m) trend += v[m] * c[m];
    o[j] = x[j] - trend;
  }
}

// W = G lanes-wide groups of rows at once, one row per lane, each lane taking its row's
// operations in detrend_row's order: the K sums of V'x run along the rows side by side (so
// they no longer wait on one another), and each fit x - V c runs along its row a block of
// lanes at a time, its K terms summed in order.
template <class V, int K, int G>
struct DetrendRows {
  static constexpr int64_t L = simd::kLanes<V>;
  static constexpr int64_t W = G * L;
  const DetrendDesign& d;

  // The group's W rows of X into out, fetching the rows `ahead` (the next group's) meanwhile.
  QMX_ALWAYS_INLINE void run(const double* X, double* out, const double* ahead) const noexcept {
    const int64_t n = d.n;
    const double* Vd = d.V.data();
    V acc[K][G];
#pragma GCC unroll 8
    for (int m = 0; m < K; ++m) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) acc[m][g] = simd::zero<V>();
    }
    int64_t j = 0;
    for (; j + L <= n; j += L) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        V col[L];
        simd::load_transposed<V>(X + g * L * n + j, n, col);
#pragma GCC unroll 4
        for (int64_t q = 0; q < L; ++q) {
#pragma GCC unroll 8
          for (int m = 0; m < K; ++m) acc[m][g] = acc[m][g] + simd::broadcast<V>(Vd + (j + q) * K + m) * col[q];
        }
      }
    }
    for (; j < n; ++j) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const V col = simd::gather<V>(X + g * L * n + j, n);
#pragma GCC unroll 8
        for (int m = 0; m < K; ++m) acc[m][g] = acc[m][g] + simd::broadcast<V>(Vd + j * K + m) * col;
      }
    }
    double coef[W][K];
    for (int g = 0; g < G; ++g) {
      for (int64_t l = 0; l < L; ++l) {
        for (int m = 0; m < K; ++m) coef[g * L + l][m] = acc[m][g][l];
        d.solve(coef[g * L + l]);
      }
    }
    const double* T = d.terms.data();
    for (int64_t r = 0; r < W; ++r) {
      const double* x = X + r * n;
      double* o = out + r * n;
      const double* next = ahead + r * n;
      V c[K];
#pragma GCC unroll 8
      for (int m = 0; m < K; ++m) c[m] = simd::splat<V>(coef[r][m]);
      const auto value = [&](int64_t at) {
        V fit = simd::zero<V>();
#pragma GCC unroll 8
        for (int m = 0; m < K; ++m) fit = fit + c[m] * simd::load<V>(T + m * n + at);
        return simd::load<V>(x + at) - fit;
      };
      int64_t t = 0;
      for (; t + 2 * L <= n; t += 2 * L) {
        __builtin_prefetch(next + t);
        simd::store<V>(o + t, value(t));
        simd::store<V>(o + t + L, value(t + L));
      }
      for (; t + L <= n; t += L) simd::store<V>(o + t, value(t));
      for (; t < n; ++t) {
        double fit = 0.0;
        for (int m = 0; m < K; ++m) fit += T[m * n + t] * coef[r][m];
        o[t] = x[t] - fit;
      }
    }
  }
};

// The rows in the widest groups the sums keep in registers (four blocks of lanes for up to two
// terms, two for up to four), then narrower ones, then one row at a time.
template <class V, int K>
QMX_ALWAYS_INLINE void detrend_rows_lanes(const DetrendDesign& d, const double* X, int64_t rows,
                                          double* out) noexcept {
  const DetrendRows<V, K, 4> four{d};
  const DetrendRows<V, K, 2> two{d};
  const DetrendRows<V, K, 1> one{d};
  const int64_t n = d.n;
  // The rows after a group's, or its own for the last group of its width.
  const auto ahead = [&](int64_t r, int64_t w) { return X + (r + 2 * w <= rows ? r + w : r) * n; };
  int64_t r = 0;
  if constexpr (K <= 2) {
    for (; r + four.W <= rows; r += four.W) four.run(X + r * n, out + r * n, ahead(r, four.W));
  }
  if constexpr (K <= 4) {
    for (; r + two.W <= rows; r += two.W) two.run(X + r * n, out + r * n, ahead(r, two.W));
  }
  for (; r + one.W <= rows; r += one.W) one.run(X + r * n, out + r * n, ahead(r, one.W));
  double c[K];
  for (; r < rows; ++r) detrend_row(d, X + r * n, out + r * n, c);
}

template <class V>
QMX_ALWAYS_INLINE void detrend_rows_of(const DetrendDesign& d, const double* X, int64_t rows, double* out) noexcept {
  switch (d.k) {
    case 1: detrend_rows_lanes<V, 1>(d, X, rows, out); break;
    case 2: detrend_rows_lanes<V, 2>(d, X, rows, out); break;
    case 3: detrend_rows_lanes<V, 3>(d, X, rows, out); break;
    case 4: detrend_rows_lanes<V, 4>(d, X, rows, out); break;
    case 5: detrend_rows_lanes<V, 5>(d, X, rows, out); break;
    default: detrend_rows_lanes<V, kUnrolledTerms>(d, X, rows, out); break;
  }
}

void detrend_rows_baseline(const DetrendDesign& d, const double* X, int64_t rows, double* out) noexcept {
  detrend_rows_of<simd::V2>(d, X, rows, out);
}

QMX_TARGET_AVX2 void detrend_rows_avx2(const DetrendDesign& d, const double* X, int64_t rows, double* out) noexcept {
  detrend_rows_of<simd::V4>(d, X, rows, out);
}

}  // namespace

std::shared_ptr<const DetrendDesign> make_detrend_design(int64_t n, int64_t degree) {
  if (degree < 0 || degree >= n || degree >= kUnrolledTerms) return nullptr;
  auto design = std::make_shared<DetrendDesign>(n, degree + 1);
  if (!design->solvable) return nullptr;
  return design;
}

bool detrend_bounds(const DetrendDesign& design, double& limit, double& gain) noexcept {
  // Twice the gains cover the doubles' rounding of them and of every value they bound.
  constexpr double kLargest = std::numeric_limits<double>::max();
  if (design.n > (int64_t{1} << 40) || !(design.peak <= kLargest / 4.0)) return false;
  limit = kLargest / (2.0 * design.peak);
  gain = 2.0 * design.gain;
  return true;
}

void apply_detrend_design(const DetrendDesign& design, const double* X, int64_t rows, double* out) noexcept {
  (simd::native_isa() == simd::Isa::kAvx2 ? detrend_rows_avx2 : detrend_rows_baseline)(design, X, rows, out);
}

qmx_status_t apply_detrend_poly(Context* ctx, const double* X, int64_t rows, int64_t n, int64_t degree, double* out) {
  if (degree >= n) {
    set_error(ctx, "detrend polynomial degree must be smaller than the column count");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const DetrendDesign design(n, degree + 1);
  // G is every row's system: it fails the first row or none.
  if (rows < 1) return QMX_STATUS_OK;
  if (!design.solvable) {
    set_error(ctx, "failed to solve detrend polynomial normal equations");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  if (design.k > kUnrolledTerms) {
    std::vector<double> c(static_cast<size_t>(design.k));
    for (int64_t r = 0; r < rows; ++r) detrend_row(design, X + r * n, out + r * n, c.data());
    return QMX_STATUS_OK;
  }
  apply_detrend_design(design, X, rows, out);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::pipeline_ops
