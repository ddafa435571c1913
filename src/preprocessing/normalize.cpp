// Column normalisation (min-max to a target range, or division by the column norms) and
// simple scaling (min-max to [0, 1]): the stateless kernels behind the typed transforms,
// the fitted kernels held by the estimator adapters, and the typed interface.
//
// A zero range or norm would divide by zero and turn a constant or all-zero column into
// infinities or NaN; like common scaling libraries, such a divisor counts as 1, so a
// constant column maps to the range's lower end and a zero column stays zero. Saved states
// keep the raw statistics.
//
// Finite in, finite out: where the plain arithmetic of a column would overflow (a range
// wider than the largest double, a factor beyond it, a sum of squares out of range), that
// column is computed in halves or scaled by a power of two instead; every other column
// keeps the plain formula and its results.
//
// Nor may the plain arithmetic lose a column at the bottom of the doubles: a nonzero range
// or norm whose reciprocal overflows is divided by, not counted as 1, and a range factor
// below 2^-1024 (a narrow target over a wide range), which has lost bits or flushed to 0,
// is kept as a mantissa and a power of two instead (range_by_parts). The stateless norms
// of columns whose norm or its reciprocal leaves the normal range are formed in the
// column's own power-of-two unit, where neither does. The fitted state keeps its norms as
// doubles, as they are saved, so its fit refuses (7) a column whose norm is no double to
// full precision (norm_keeps_its_bits).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "core/alloc.hpp"
#include "core/finite.hpp"
#include "core/output_guard.hpp"
#include "core/simd.hpp"
#include "preprocessing/scaling.hpp"

using qmx::pp::guard;

namespace {

// Column arrays of the stateless applies live on the stack up to this width.
constexpr int64_t kStackColumns = 4096;

double usable_divisor(double d) noexcept {
  if (d == 0.0 || !std::isfinite(1.0 / d)) return 1.0;
  return d;
}

using qmx::pp::normalize_norm_mode;

// Column minima and maxima: row 0 starts them, later values replace them only when
// strictly smaller or larger (so a NaN in row 0 sticks and later NaN are skipped).
void column_min_max(const double* X, int64_t rows, int64_t cols, double* lo, double* hi) noexcept {
  for (int64_t j = 0; j < cols; ++j) lo[j] = hi[j] = X[j];
  const double* x = X + cols;
  for (int64_t i = 1; i < rows; ++i, x += cols) {
    for (int64_t j = 0; j < cols; ++j) {
      if (x[j] < lo[j]) lo[j] = x[j];
      if (x[j] > hi[j]) hi[j] = x[j];
    }
  }
}

// The largest |x_ij| of column j (NaN skipped).
double column_top(const double* X, int64_t rows, int64_t cols, int64_t j) noexcept {
  double top = 0.0;
  for (int64_t i = 0; i < rows; ++i) top = std::max(top, std::fabs(X[i * cols + j]));
  return top;
}

// The exponent e of the column's own power-of-two unit: its largest |value| top (finite,
// nonzero) times 2^-e lies in [0.5, 1).
int unit_exponent(double top) noexcept { return std::ilogb(top) + 1; }

// The norm of column j in the unit 2^e, its values scaled by 2^-e (exactly, but where one
// falls below the normal range) and their squares summed in row order: no square
// overflows, and none that matters falls below the normal range.
double unit_norm(const double* X, int64_t rows, int64_t cols, int64_t j, int e) noexcept {
  double sum = 0.0;
  for (int64_t i = 0; i < rows; ++i) {
    const double v = std::scalbn(X[i * cols + j], -e);
    sum += v * v;
  }
  return std::sqrt(sum);
}

// The norm of column j taken in its own unit and scaled back (rounded once where it leaves
// the normal range). A column holding an infinity has an infinite norm.
double scaled_column_norm(const double* X, int64_t rows, int64_t cols, int64_t j) noexcept {
  const double top = column_top(X, rows, cols, j);
  if (top == 0.0 || !(top <= DBL_MAX)) return top;
  const int e = unit_exponent(top);
  return std::scalbn(unit_norm(X, rows, cols, j, e), e);
}

// Whether `norm`, column j's norm as column_norms gives it, is that norm to full precision
// as a double: finite, and where it lies below the normal range, the norm of the column's
// own unit scaled back exactly rather than rounded onto the subnormal grid (which puts
// x / norm off by up to several percent). A zero norm passes (it counts as 1), and so does
// the NaN of a column holding a NaN.
bool norm_keeps_its_bits(const double* X, int64_t rows, int64_t cols, int64_t j, double norm) noexcept {
  if (std::isinf(norm)) return false;
  if (norm == 0.0 || !(norm < DBL_MIN)) return true;
  const int e = unit_exponent(column_top(X, rows, cols, j));
  return std::scalbn(norm, -e) == unit_norm(X, rows, cols, j, e);
}

// Euclidean column norms, each column's squares summed in row order; a column whose sum of
// squares leaves the normal range (it overflows, or lost its precision below it) is summed
// again scaled.
void column_norms(const double* X, int64_t rows, int64_t cols, double* norm) noexcept {
  for (int64_t j = 0; j < cols; ++j) norm[j] = 0.0;
  const double* x = X;
  for (int64_t i = 0; i < rows; ++i, x += cols) {
    for (int64_t j = 0; j < cols; ++j) norm[j] += x[j] * x[j];
  }
  for (int64_t j = 0; j < cols; ++j) {
    norm[j] = norm[j] >= DBL_MIN && norm[j] <= DBL_MAX ? std::sqrt(norm[j]) : scaled_column_norm(X, rows, cols, j);
  }
}

double range_scale(double feature_min, double feature_max, double lo, double hi) noexcept {
  return (feature_max - feature_min) / usable_divisor(hi - lo);
}

// Whether the plain map (x - lo) * scale + feature_min stays finite over [lo, hi]: it is
// monotone in x, so its value at hi decides (at lo it is feature_min).
bool range_map_finite(double lo, double hi, double scale, double feature_min) noexcept {
  const double d = hi - lo;
  return qmx::core::is_finite(d) && qmx::core::is_finite(scale) && qmx::core::is_finite(d * scale + feature_min);
}

// Below this a range factor has lost more than two bits to the subnormals (or all of them):
// at or above it its relative error is at most 2^-1075 / 2^-1024 = 2^-51 beyond the rounding
// of its quotient. A target at least 1 wide never meets it (no range exceeds 2^1024).
constexpr double kSmallestPlainFactor = 0x1p-1024;

// Whether the plain map of a column is exact enough: it stays finite (above), and its range
// is zero (counted as 1: a constant column maps to feature_min) or has a finite reciprocal
// (a tiny nonzero range is divided by) and a factor that keeps its bits (or the target has
// no width).
bool plain_range_map(double lo, double hi, double scale, double feature_min, double feature_max) noexcept {
  if (!range_map_finite(lo, hi, scale, feature_min)) return false;
  const double d = hi - lo;
  if (d == 0.0 || feature_max == feature_min) return true;
  return usable_divisor(d) == d && std::fabs(scale) >= kSmallestPlainFactor;
}

// The factor of each column's range map onto [feature_min, feature_max], NaN for a column
// whose plain map is not exact enough (range_marked maps it); false when there is one.
bool range_factors(const double* lo, const double* hi, int64_t n, double feature_min, double feature_max,
                   double* scale) noexcept {
  bool plain = true;
  for (int64_t j = 0; j < n; ++j) {
    const double s = range_scale(feature_min, feature_max, lo[j], hi[j]);
    const bool ok = plain_range_map(lo[j], hi[j], s, feature_min, feature_max);
    scale[j] = ok ? s : std::numeric_limits<double>::quiet_NaN();
    plain = plain && ok;
  }
  return plain;
}

// feature_min + (x - lo) / d * width for a column whose range d is finite and nonzero and
// whose target width is finite, with every factor taken apart into a mantissa in [0.5, 1)
// and a power of two (exactly, subnormals included): (a / b) * c 2^(i - j + l) rounds twice
// in the normal range and once more where ldexp lands, so no step over- or underflows
// before the last. A difference x - lo that overflows (x far outside [lo, hi]) is taken
// in halves, exactly (both ends are then at least 2^970 in magnitude).
double range_by_parts(double x, double lo, double d, double feature_min, double width) noexcept {
  double dx = x - lo;
  int shift = 0;
  if (!qmx::core::is_finite(dx)) {
    dx = x * 0.5 - lo * 0.5;
    shift = 1;
  }
  int i = 0, j = 0, l = 0;
  const double a = std::frexp(dx, &i);
  const double b = std::frexp(d, &j);
  const double c = std::frexp(width, &l);
  return feature_min + std::ldexp(a / b * c, i - j + l + shift);
}

// The range map of x in a column whose plain map overflows, computed in halves so that no
// difference overflows: feature_min + r * (feature_max - feature_min) with r the position
// of x in [lo, hi]. The exact map sends [lo, hi] into the target range, so there the result
// is held to it (rounding at an end near the largest double cannot then overflow). A column
// marked only for the bottom of the doubles (its plain map stays finite) goes by parts.
double range_in_halves(double x, double lo, double hi, double feature_min, double feature_max) noexcept {
  const double d = hi - lo;
  if (range_map_finite(lo, hi, range_scale(feature_min, feature_max, lo, hi), feature_min)) {
    const double y = range_by_parts(x, lo, d, feature_min, feature_max - feature_min);
    if (!(x >= lo && x <= hi)) return y;
    return std::clamp(y, std::min(feature_min, feature_max), std::max(feature_min, feature_max));
  }
  // The divisor of the plain map, halved: 1 where that map takes a zero or tiny range as 1.
  const double half_range = usable_divisor(d) == d ? hi * 0.5 - lo * 0.5 : 0.5;
  const double r = (x * 0.5 - lo * 0.5) / half_range;
  const double width = feature_max - feature_min;
  double y = qmx::core::is_finite(width)
                 ? feature_min + r * width
                 : 2.0 * (feature_min * 0.5 + r * (feature_max * 0.5 - feature_min * 0.5));
  if (x >= lo && x <= hi) y = std::clamp(y, std::min(feature_min, feature_max), std::max(feature_min, feature_max));
  return y;
}

// out = the range map of each column: the plain one, or range_in_halves where the factor
// (from range_factors) is NaN. `kShift` adds feature_min to the plain map (simple scaling
// maps onto [0, 1] without the addition).
template <bool kShift>
void apply_range_marked(const double* X, int64_t rows, int64_t cols, const double* lo, const double* hi,
                        const double* scale, double feature_min, double feature_max, double* out) noexcept {
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    for (int64_t j = 0; j < cols; ++j) {
      if (std::isnan(scale[j])) {
        out[j] = range_in_halves(X[j], lo[j], hi[j], feature_min, feature_max);
      } else if constexpr (kShift) {
        out[j] = (X[j] - lo[j]) * scale[j] + feature_min;
      } else {
        out[j] = (X[j] - lo[j]) * scale[j];
      }
    }
  }
}

// Whether range_factors marked a column.
bool any_marked(const double* scale, int64_t n) noexcept {
  for (int64_t j = 0; j < n; ++j) {
    if (std::isnan(scale[j])) return true;
  }
  return false;
}

// out = (x - lo) * scale + feature_min, two lanes at a time (each value computed as the
// scalar code computes it); true when every value written was finite, tested as it was
// written (core::LaneTest).
bool apply_range(const double* X, int64_t rows, int64_t cols, const double* lo, const double* scale, double feature_min,
                 double* out) noexcept {
  using V = qmx::simd::V2;
  qmx::core::LaneTest<V> test;
  const V shift = qmx::simd::splat<V>(feature_min);
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    int64_t j = 0;
    for (; j + 2 <= cols; j += 2) {
      const V v =
          (qmx::simd::load<V>(X + j) - qmx::simd::load<V>(lo + j)) * qmx::simd::load<V>(scale + j) + shift;
      test.lanes(v);
      qmx::simd::store<V>(out + j, v);
    }
    for (; j < cols; ++j) test.one(out[j] = (X[j] - lo[j]) * scale[j] + feature_min);
  }
  return test.all_finite();
}

// out = x * factor; tested as apply_range.
bool apply_factor(const double* X, int64_t rows, int64_t cols, const double* factor, double* out) noexcept {
  using V = qmx::simd::V2;
  qmx::core::LaneTest<V> test;
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    int64_t j = 0;
    for (; j + 2 <= cols; j += 2) {
      const V v = qmx::simd::load<V>(X + j) * qmx::simd::load<V>(factor + j);
      test.lanes(v);
      qmx::simd::store<V>(out + j, v);
    }
    for (; j < cols; ++j) test.one(out[j] = X[j] * factor[j]);
  }
  return test.all_finite();
}

// A written matrix's result: every value shown finite, or nothing known.
qmx::core::KernelResult written(bool finite) noexcept {
  return {QMX_STATUS_OK, finite ? qmx::core::Written::kAllFinite : qmx::core::Written::kUnknown};
}

// out = (x - lo) * inv_range
void apply_unit_range(const double* X, int64_t rows, int64_t cols, const double* lo, const double* inv_range,
                      double* out) noexcept {
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    for (int64_t j = 0; j < cols; ++j) out[j] = (X[j] - lo[j]) * inv_range[j];
  }
}

// Whether every column's plain range map is exact enough (plain_range_map).
bool range_plain(const double* lo, const double* hi, int64_t n, double feature_min, double feature_max) noexcept {
  for (int64_t j = 0; j < n; ++j) {
    if (!plain_range_map(lo[j], hi[j], range_scale(feature_min, feature_max, lo[j], hi[j]), feature_min,
                         feature_max)) {
      return false;
    }
  }
  return true;
}

// The factor 1 / norm of each column, NaN for a nonzero norm whose reciprocal overflows
// (an all-subnormal column: apply_norm_marked divides by the norm instead, correctly
// rounded); false when there is one. A zero norm counts as 1.
bool norm_factors(const double* norm, int64_t n, double* factor) noexcept {
  bool plain = true;
  for (int64_t j = 0; j < n; ++j) {
    const bool ok = norm[j] == 0.0 || usable_divisor(norm[j]) == norm[j];
    factor[j] = ok ? 1.0 / usable_divisor(norm[j]) : std::numeric_limits<double>::quiet_NaN();
    plain = plain && ok;
  }
  return plain;
}

// out = x * factor, or x / norm where norm_factors marked the column.
void apply_norm_marked(const double* X, int64_t rows, int64_t cols, const double* norm, const double* factor,
                       double* out) noexcept {
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    for (int64_t j = 0; j < cols; ++j) out[j] = std::isnan(factor[j]) ? X[j] / norm[j] : X[j] * factor[j];
  }
}

// The stateless factor 1 / norm of each column, as norm_factors gives it, but NaN wherever
// the norm or its reciprocal leaves the normal range: a subnormal norm has lost bits, a
// norm past 2^1022 has a subnormal reciprocal and an infinite one none (its squares
// overflowed). apply_norm_in_unit normalises those columns in their own unit. False when
// there is one. A zero norm counts as 1.
bool stateless_norm_factors(const double* norm, int64_t n, double* factor) noexcept {
  bool plain = true;
  for (int64_t j = 0; j < n; ++j) {
    const double d = norm[j];
    const bool ok = d == 0.0 || (d >= DBL_MIN && 1.0 / d >= DBL_MIN);
    factor[j] = ok ? 1.0 / usable_divisor(d) : std::numeric_limits<double>::quiet_NaN();
    plain = plain && ok;
  }
  return plain;
}

// out = x * factor, and where stateless_norm_factors marked the column, x / |x| formed in
// the column's own unit: x 2^-e times the reciprocal of the norm there. Both lie in the
// normal range, so the column's answer is the one a copy of it in ordinary units gets, bit
// for bit, whatever its size. A column holding an infinity is divided by its infinite norm.
void apply_norm_in_unit(const double* X, int64_t rows, int64_t cols, const double* factor, double* out) noexcept {
  for (int64_t i = 0; i < rows; ++i) {
    const double* x = X + i * cols;
    double* o = out + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      if (!std::isnan(factor[j])) o[j] = x[j] * factor[j];
    }
  }
  // Each marked column is read whole before it is written, so out may be X.
  for (int64_t j = 0; j < cols; ++j) {
    if (!std::isnan(factor[j])) continue;
    const double top = column_top(X, rows, cols, j);
    if (!(top <= DBL_MAX)) {
      for (int64_t i = 0; i < rows; ++i) out[i * cols + j] = X[i * cols + j] / top;
      continue;
    }
    const int e = top == 0.0 ? 0 : unit_exponent(top);
    const double f = 1.0 / unit_norm(X, rows, cols, j, e);
    for (int64_t i = 0; i < rows; ++i) out[i * cols + j] = std::scalbn(X[i * cols + j], -e) * f;
  }
}

// A stateless apply with a column whose plain map overflows: the factors go to a third
// array (9 when it cannot be had), marked as range_factors marks them.
template <bool kShift>
qmx_status_t apply_marked_columns(const double* X, int64_t rows, int64_t cols, const double* lo, const double* hi,
                                  double feature_min, double feature_max, double* out) noexcept {
  double* scale = qmx::core::xmalloc_array<double>(cols);
  if (scale == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  range_factors(lo, hi, cols, feature_min, feature_max, scale);
  apply_range_marked<kShift>(X, rows, cols, lo, hi, scale, feature_min, feature_max, out);
  std::free(scale);
  return QMX_STATUS_OK;
}

// Two column arrays for one stateless apply: on the stack up to kStackColumns, else
// allocated once (null on failure).
class ColumnScratch {
 public:
  explicit ColumnScratch(int64_t cols) noexcept {
    if (cols <= kStackColumns) {
      a_ = stack_;
    } else {
      int64_t n = 0;
      if (qmx::core::checked_mul(cols, 2, &n)) heap_ = qmx::core::xmalloc_array<double>(n);
      a_ = heap_;
    }
    b_ = a_ == nullptr ? nullptr : a_ + cols;
  }
  ~ColumnScratch() { std::free(heap_); }
  ColumnScratch(const ColumnScratch&) = delete;
  ColumnScratch& operator=(const ColumnScratch&) = delete;
  double* a() const noexcept { return a_; }
  double* b() const noexcept { return b_; }

 private:
  double stack_[2 * kStackColumns];
  double* heap_ = nullptr;
  double* a_ = nullptr;
  double* b_ = nullptr;
};

}  // namespace

bool qmx::pp::normalize_norm_mode(double feature_min, double feature_max) noexcept {
  return feature_min == -1.0 && feature_max == 1.0;
}

int64_t qmx::pp::first_unfitted_column(const double* col_min, const double* col_max, int64_t n) noexcept {
  for (int64_t j = 0; j < n; ++j) {
    if (!(col_max[j] >= (col_min != nullptr ? col_min[j] : 0.0))) return j;
  }
  return -1;
}

// ---- Normalize, stateless ----------------------------------------------------------------

qmx_status_t qmx_pp_normalize_apply_params(const double* X, int64_t rows, int64_t cols, double* out, double feature_min,
                                           double feature_max) noexcept {
  return qmx::pp::normalize_params_tested(X, rows, cols, out, feature_min, feature_max).status;
}

qmx::core::KernelResult qmx::pp::normalize_params_tested(const double* X, int64_t rows, int64_t cols, double* out,
                                                         double feature_min, double feature_max) noexcept {
  if (X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  ColumnScratch scratch(cols);
  if (scratch.a() == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double* a = scratch.a();
  double* b = scratch.b();
  if (normalize_norm_mode(feature_min, feature_max)) {
    column_norms(X, rows, cols, a);
    if (!stateless_norm_factors(a, cols, b)) {
      apply_norm_in_unit(X, rows, cols, b, out);
      return QMX_STATUS_OK;
    }
    return written(apply_factor(X, rows, cols, b, out));
  } else {
    column_min_max(X, rows, cols, a, b);
    if (!range_plain(a, b, cols, feature_min, feature_max)) {
      return apply_marked_columns<true>(X, rows, cols, a, b, feature_min, feature_max, out);
    }
    for (int64_t j = 0; j < cols; ++j) b[j] = range_scale(feature_min, feature_max, a[j], b[j]);
    return written(apply_range(X, rows, cols, a, b, feature_min, out));
  }
}

// ---- Normalize, fitted ---------------------------------------------------------------------

namespace {

qmx_status_t install(qmx_pp_normalize_state_t* state, int64_t n, double* col_min, double* col_max) noexcept {
  return qmx::pp::install_stats(state, n, col_min, col_max);
}
qmx_status_t install(qmx_pp_simple_scale_fit_state_t* state, int64_t n, double* col_min, double* col_max) noexcept;

// Loaded statistics: installed (taking both arrays) unless a column holds what no fit
// leaves, which releases both and gives 14.
template <class State>
qmx_status_t install_checked(State* state, int64_t n, double* col_min, double* col_max) noexcept {
  if (qmx::pp::first_unfitted_column(col_min, col_max, n) >= 0) {
    std::free(col_min);
    std::free(col_max);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  return install(state, n, col_min, col_max);
}

}  // namespace

qmx_pp_normalize_state_t* qmx_pp_normalize_state_new(double feature_min, double feature_max) noexcept {
  auto* state = static_cast<qmx_pp_normalize_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_normalize_state_t)));
  if (state == nullptr) return nullptr;
  state->feature_min = feature_min;
  state->feature_max = feature_max;
  state->range_mode = normalize_norm_mode(feature_min, feature_max) ? 0 : 1;
  return state;
}

void qmx_pp_normalize_state_free(qmx_pp_normalize_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->col_min);
  std::free(state->col_max);
  std::free(state->scale);
  std::free(state);
}

namespace qmx::pp {

qmx_status_t install_stats(qmx_pp_normalize_state_t* state, int64_t n, double* col_min, double* col_max) noexcept {
  double* scale = qmx::core::xmalloc_array<double>(n);
  if (scale == nullptr) {
    std::free(col_min);
    std::free(col_max);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  if (state->range_mode != 0) {
    range_factors(col_min, col_max, n, state->feature_min, state->feature_max, scale);
  } else {
    norm_factors(col_max, n, scale);
  }
  std::free(state->col_min);
  std::free(state->col_max);
  std::free(state->scale);
  state->col_min = col_min;
  state->col_max = col_max;
  state->scale = scale;
  state->n_features = n;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

}  // namespace qmx::pp

qmx_status_t qmx_pp_normalize_state_fit(qmx_pp_normalize_state_t* state, const double* X, int64_t rows,
                                        int64_t cols) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 1 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  double* col_max = qmx::core::xmalloc_array<double>(cols);
  if (col_max == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double* col_min = nullptr;
  if (state->range_mode != 0) {
    col_min = qmx::core::xmalloc_array<double>(cols);
    if (col_min == nullptr) {
      std::free(col_max);
      return QMX_STATUS_OUT_OF_MEMORY;
    }
    column_min_max(X, rows, cols, col_min, col_max);
  } else {
    column_norms(X, rows, cols, col_max);
    // A norm that overflowed would map its column to zeros and make a state that no load
    // accepts; one rounded onto the subnormal grid would map it several percent off.
    for (int64_t j = 0; j < cols; ++j) {
      if (!norm_keeps_its_bits(X, rows, cols, j, col_max[j])) {
        std::free(col_max);
        return QMX_STATUS_NUMERICAL_FAILURE;
      }
    }
  }
  return qmx::pp::install_stats(state, cols, col_min, col_max);
}

qmx_status_t qmx_pp_normalize_apply(const qmx_pp_normalize_state_t* state, const double* X, int64_t rows, int64_t cols,
                                    double* out) noexcept {
  return qmx::pp::normalize_apply_tested(state, X, rows, cols, out).status;
}

qmx::core::KernelResult qmx::pp::normalize_apply_tested(const qmx_pp_normalize_state_t* state, const double* X,
                                                        int64_t rows, int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  if (state->range_mode != 0) {
    if (any_marked(state->scale, cols)) {
      apply_range_marked<true>(X, rows, cols, state->col_min, state->col_max, state->scale, state->feature_min,
                               state->feature_max, out);
    } else {
      return written(apply_range(X, rows, cols, state->col_min, state->scale, state->feature_min, out));
    }
  } else if (any_marked(state->scale, cols)) {
    apply_norm_marked(X, rows, cols, state->col_max, state->scale, out);
  } else {
    return written(apply_factor(X, rows, cols, state->scale, out));
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_normalize_state_save(const qmx_pp_normalize_state_t* state, qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (state->range_mode != 0) qmx_state_write_f64_array(writer, state->col_min, state->n_features);
  qmx_state_write_f64_array(writer, state->col_max, state->n_features);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_normalize_state_load(qmx_pp_normalize_state_t* state, qmx_state_reader_s* reader,
                                         int64_t n_features) noexcept {
  double* col_min = nullptr;
  if (state->range_mode != 0) {
    if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &col_min, "col_min");
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  double* col_max = nullptr;
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &col_max, "col_max");
      s != QMX_STATUS_OK) {
    std::free(col_min);
    return s;
  }
  return install_checked(state, n_features, col_min, col_max);
}

// ---- Simple scaling, stateless -------------------------------------------------------------

namespace {
qmx_pp_simple_scale_state_t g_simple_scale_state{0};
}  // namespace

qmx_pp_simple_scale_state_t* qmx_pp_simple_scale_state_new() noexcept { return &g_simple_scale_state; }

void qmx_pp_simple_scale_state_free(qmx_pp_simple_scale_state_t* /*state*/) noexcept {}

qmx_status_t qmx_pp_simple_scale_apply(const qmx_pp_simple_scale_state_t* state, const double* X, int64_t rows,
                                       int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  ColumnScratch scratch(cols);
  if (scratch.a() == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double* lo = scratch.a();
  double* hi = scratch.b();
  column_min_max(X, rows, cols, lo, hi);
  if (!range_plain(lo, hi, cols, 0.0, 1.0)) return apply_marked_columns<false>(X, rows, cols, lo, hi, 0.0, 1.0, out);
  for (int64_t j = 0; j < cols; ++j) hi[j] = 1.0 / usable_divisor(hi[j] - lo[j]);
  apply_unit_range(X, rows, cols, lo, hi, out);
  return QMX_STATUS_OK;
}

// ---- Simple scaling, fitted ----------------------------------------------------------------

qmx_pp_simple_scale_fit_state_t* qmx_pp_simple_scale_fit_state_new() noexcept {
  return static_cast<qmx_pp_simple_scale_fit_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_simple_scale_fit_state_t)));
}

void qmx_pp_simple_scale_fit_state_free(qmx_pp_simple_scale_fit_state_t* state) noexcept {
  if (state == nullptr) return;
  std::free(state->col_min);
  std::free(state->col_max);
  std::free(state->inv_range);
  std::free(state);
}

namespace {

// Takes ownership of both arrays; computes the reciprocal ranges and replaces the state's
// arrays, or releases both and leaves the state unchanged (9).
qmx_status_t install_simple_scale(qmx_pp_simple_scale_fit_state_t* state, int64_t n, double* col_min,
                                  double* col_max) noexcept {
  double* inv_range = qmx::core::xmalloc_array<double>(n);
  if (inv_range == nullptr) {
    std::free(col_min);
    std::free(col_max);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  // 1 / (col_max - col_min), as the map onto [0, 1]; marked where that map overflows.
  range_factors(col_min, col_max, n, 0.0, 1.0, inv_range);
  std::free(state->col_min);
  std::free(state->col_max);
  std::free(state->inv_range);
  state->col_min = col_min;
  state->col_max = col_max;
  state->inv_range = inv_range;
  state->n_features = n;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t install(qmx_pp_simple_scale_fit_state_t* state, int64_t n, double* col_min, double* col_max) noexcept {
  return install_simple_scale(state, n, col_min, col_max);
}

}  // namespace

qmx_status_t qmx_pp_simple_scale_fit_state_fit(qmx_pp_simple_scale_fit_state_t* state, const double* X, int64_t rows,
                                               int64_t cols) noexcept {
  if (state == nullptr || X == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 1 || cols < 1) return QMX_STATUS_INVALID_ARGUMENT;
  double* col_min = qmx::core::xmalloc_array<double>(cols);
  double* col_max = col_min == nullptr ? nullptr : qmx::core::xmalloc_array<double>(cols);
  if (col_max == nullptr) {
    std::free(col_min);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  column_min_max(X, rows, cols, col_min, col_max);
  return install_simple_scale(state, cols, col_min, col_max);
}

qmx_status_t qmx_pp_simple_scale_fit_state_apply(const qmx_pp_simple_scale_fit_state_t* state, const double* X,
                                                 int64_t rows, int64_t cols, double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  if (rows < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (cols != state->n_features) return QMX_STATUS_SHAPE_MISMATCH;
  if (any_marked(state->inv_range, cols)) {
    apply_range_marked<false>(X, rows, cols, state->col_min, state->col_max, state->inv_range, 0.0, 1.0, out);
  } else {
    apply_unit_range(X, rows, cols, state->col_min, state->inv_range, out);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_simple_scale_fit_state_save(const qmx_pp_simple_scale_fit_state_t* state,
                                                qmx_state_writer_s* writer) {
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  qmx_state_write_f64_array(writer, state->col_min, state->n_features);
  qmx_state_write_f64_array(writer, state->col_max, state->n_features);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pp_simple_scale_fit_state_load(qmx_pp_simple_scale_fit_state_t* state, qmx_state_reader_s* reader,
                                                int64_t n_features) noexcept {
  double* col_min = nullptr;
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &col_min, "col_min");
      s != QMX_STATUS_OK) {
    return s;
  }
  double* col_max = nullptr;
  if (const qmx_status_t s = qmx_state_read_finite_f64_array_new(reader, n_features, &col_max, "col_max");
      s != QMX_STATUS_OK) {
    std::free(col_min);
    return s;
  }
  return install_checked(state, n_features, col_min, col_max);
}

// ---- Typed interface -------------------------------------------------------------------------

namespace {

qmx_pp_normalize_handle_t k_normalize_default_handle{1, -1.0, 1.0};

// The process-wide simple-scale handle, made by the first create call.
qmx_pp_simple_scale_handle_t* simple_scale_default_handle() noexcept {
  static qmx_pp_simple_scale_state_t* const state = qmx_pp_simple_scale_state_new();
  if (state == nullptr) return nullptr;
  static qmx_pp_simple_scale_handle_t handle{1, state};
  return &handle;
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_transform_normalize_create(qmx_pp_normalize_handle_t** out, double feature_min,
                                                               double feature_max) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return guard([&]() -> qmx_status_t {
    // No finite map reaches an infinite or NaN end.
    if (!qmx::core::is_finite(feature_min) || !qmx::core::is_finite(feature_max)) return QMX_STATUS_INVALID_ARGUMENT;
    if (normalize_norm_mode(feature_min, feature_max)) {
      *out = &k_normalize_default_handle;
      return QMX_STATUS_OK;
    }
    auto* handle = new (std::nothrow) qmx_pp_normalize_handle_t{0, feature_min, feature_max};
    if (handle == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    *out = handle;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API void qmx_transform_normalize_destroy(qmx_pp_normalize_handle_t* handle) {
  if (handle == nullptr || handle->is_static != 0) return;
  delete handle;
}

extern "C" QMX_API qmx_status_t qmx_transform_normalize_transform(qmx_pp_normalize_handle_t* handle,
                                                                  qmx_matrix_view_t X, qmx_matrix_view_t out) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&]() -> qmx_status_t {
    if (const qmx_status_t s = qmx::pp::check_views_order_b(X, out); s != QMX_STATUS_OK) return s;
    const qmx::pp::OutputGuard finite(X, out);
    return finite.check(qmx::pp::normalize_params_tested(static_cast<const double*>(X.data), X.rows, X.cols,
                                                         static_cast<double*>(out.data), handle->feature_min,
                                                         handle->feature_max));
  });
}

extern "C" QMX_API qmx_status_t qmx_transform_simple_scale_create(qmx_pp_simple_scale_handle_t** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return guard([&]() -> qmx_status_t {
    qmx_pp_simple_scale_handle_t* shared = simple_scale_default_handle();
    if (shared == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    *out = shared;
    return QMX_STATUS_OK;
  });
}

// Every simple-scale handle is the shared one.
extern "C" QMX_API void qmx_transform_simple_scale_destroy(qmx_pp_simple_scale_handle_t* /*handle*/) {}

extern "C" QMX_API qmx_status_t qmx_transform_simple_scale_transform(qmx_pp_simple_scale_handle_t* handle,
                                                                     qmx_matrix_view_t X, qmx_matrix_view_t out) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kA, handle, X, out, qmx_pp_simple_scale_apply).status;
}
