// Row area normalisation: each spectrum divided by its sum, absolute sum or trapezoid
// area (unit spacing); rows whose measure is negligible are left unscaled.
#include <cmath>
#include <cstdlib>

#include "core/alloc.hpp"
#include "preprocessing/scaling.hpp"
#include "preprocessing/typed_entries.hpp"

namespace {

// Turns each row into one factor and multiplies the row by it. The state functions and the typed
// transform both end in qmx_pp_area_apply_method, where row_factor picks the measure by method
// code: 0 sum, 1 absolute sum, 2 trapezoid. No row's result depends on another row. The threshold
// is absolute, in the data's own units, and a measure exactly equal to it is still scaled.
constexpr double kNegligibleArea = 1e-10;

// Four interleaved partial sums over whole groups of four, combined pairwise, then the
// tail in order: a fixed four-lane order that results depend on bit for bit.
double row_sum(const double* x, int64_t n) noexcept {
  // A shortcut with the same result as the path below, where whole would be 0 and the tail would
  // add every value in order.
  if (n < 4) {
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) sum += x[j];
    return sum;
  }
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  // For n = 10, whole is 8: lane s0 takes x[0] and x[4], s3 takes x[3] and x[7], and the tail adds
  // x[8], then x[9].
  const int64_t whole = n - n % 4;
  for (int64_t j = 0; j < whole; j += 4) {
    s0 += x[j];
    s1 += x[j + 1];
    s2 += x[j + 2];
    s3 += x[j + 3];
  }
  double sum = (s2 + s3) + (s0 + s1);
  for (int64_t j = whole; j < n; ++j) sum += x[j];
  return sum;
}

double row_abs_sum(const double* x, int64_t n) noexcept {
  double sum = 0.0;
  for (int64_t j = 0; j < n; ++j) sum += std::fabs(x[j]);
  return sum;
}

// Interior points count twice before the halving: {1, 2, 3} gives 0.5 * (3 + 5) = 4.
double row_trapz(const double* x, int64_t n) noexcept {
  double sum = 0.0;
  for (int64_t j = 0; j + 1 < n; ++j) sum += x[j] + x[j + 1];
  return 0.5 * sum;
}

// The sign of the measure is kept, so {-1, -3} has sum -4, factor -0.25 and becomes {0.25, 0.75}.
// A NaN measure fails the threshold test and spreads NaN over the whole row.
double row_factor(int32_t method, const double* x, int64_t n) noexcept {
  switch (method) {
    case 0: {
      const double sum = row_sum(x, n);
      return std::fabs(sum) < kNegligibleArea ? 1.0 : 1.0 / sum;
    }
    case 1: {
      const double sum = row_abs_sum(x, n);
      return sum < kNegligibleArea ? 1.0 : 1.0 / sum;
    }
    // Stands for method 2, since qmx_pp_area_apply_method rejects unknown codes first.
    default: {
      if (n == 1) return 1.0;
      const double area = row_trapz(x, n);
      return std::fabs(area) < kNegligibleArea ? 1.0 : 1.0 / area;
    }
  }
}

bool method_is_known(int32_t method) noexcept { return method >= 0 && method <= 2; }

}  // namespace

qmx_status_t qmx_pp_area_apply_method(int32_t method, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept {
  // Null pointers are refused even for an empty matrix; empty input then succeeds with nothing
  // written.
  if (X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0 || !method_is_known(method)) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  for (int64_t i = 0; i < rows; ++i, X += cols, out += cols) {
    // The factor is known before the row is written, so out may be X.
    const double factor = row_factor(method, X, cols);
    for (int64_t j = 0; j < cols; ++j) out[j] = X[j] * factor;
  }
  return QMX_STATUS_OK;
}

// Null means either an unknown method or a failed allocation. The caller releases the state with
// qmx_pp_area_state_free.
qmx_pp_area_state_t* qmx_pp_area_state_new(int32_t method) noexcept {
  if (!method_is_known(method)) return nullptr;
  auto* state = static_cast<qmx_pp_area_state_t*>(qmx::core::xmalloc(sizeof(qmx_pp_area_state_t)));
  if (state != nullptr) state->method = method;
  return state;
}

void qmx_pp_area_state_free(qmx_pp_area_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_area_apply(const qmx_pp_area_state_t* state, const double* X, int64_t rows, int64_t cols,
                               double* out) noexcept {
  if (X == nullptr || out == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx_pp_area_apply_method(state->method, X, rows, cols, out);
}

// ---- Typed interface ---------------------------------------------------------------------

namespace {

// Shared by every caller of create, which allocates nothing, so a handle stays valid after
// destroy.
qmx_pp_area_handle_t k_area_sum_handle{1, 0};
qmx_pp_area_handle_t k_area_abs_sum_handle{1, 1};
qmx_pp_area_handle_t k_area_trapz_handle{1, 2};

}  // namespace

extern "C" QMX_API qmx_status_t qmx_transform_area_normalization_create(qmx_pp_area_handle_t** out, int32_t method) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  switch (method) {
    case 0:
      *out = &k_area_sum_handle;
      return QMX_STATUS_OK;
    case 1:
      *out = &k_area_abs_sum_handle;
      return QMX_STATUS_OK;
    case 2:
      *out = &k_area_trapz_handle;
      return QMX_STATUS_OK;
    default:
      return QMX_STATUS_INVALID_ARGUMENT;
  }
}

// Every area handle is static.
extern "C" QMX_API void qmx_transform_area_normalization_destroy(qmx_pp_area_handle_t* /*handle*/) {}

QMX_TYPED_TRANSFORM(qmx_transform_area_normalization_transform, qmx_pp_area_handle_t) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  return qmx::pp::guard_result([&]() -> qmx::core::KernelResult {
    // The views must pass before their data pointers are cast to double.
    if (const qmx_status_t s = qmx::pp::check_views_order_b(X, out); s != QMX_STATUS_OK) return s;
    const qmx::pp::OutputGuard finite(X, out);
    return finite.verdict(qmx_pp_area_apply_method(handle->method, static_cast<const double*>(X.data), X.rows,
                                                   X.cols, static_cast<double*>(out.data)));
  });
}
