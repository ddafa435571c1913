// Polynomial baselines: detrending, ModPoly and IModPoly kernels and their typed
// interface, and the least-squares polynomial basis they share with IAsLS.
#include "preprocessing/poly_baselines.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"
#include "core/simd.hpp"
#include "numerics/banded.hpp"
#include "numerics/qr.hpp"
#include "preprocessing/typed_entries.hpp"

namespace qmx::pp {

PolyBasis::~PolyBasis() { std::free(block_); }

qmx_status_t PolyBasis::init(int64_t n, int32_t polyorder) noexcept {
  std::free(block_);
  block_ = nullptr;
  n_ = n;
  m_ = static_cast<int64_t>(polyorder) + 1;
  // Two n x m matrices, tau and coefficients (m each) and one row of work.
  int64_t nm = 0;
  int64_t total = 0;
  if (!core::checked_mul(n, m_, &nm) || !core::checked_mul(nm, 2, &total) ||
      !core::checked_add(total, 2 * m_, &total) || !core::checked_add(total, n, &total)) {
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  block_ = core::xmalloc_array<double>(total);
  if (block_ == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  v_ = block_;
  qr_ = v_ + nm;
  tau_ = qr_ + nm;
  coef_ = tau_ + m_;
  work_ = coef_ + m_;

  const double span = n > 1 ? static_cast<double>(n - 1) : 1.0;
  for (int64_t k = 0; k < n; ++k) {
    const double t = n > 1 ? (2.0 * static_cast<double>(k)) / span - 1.0 : 0.0;
    double* row = v_ + k * m_;
    double power = 1.0;
    for (int64_t j = m_ - 1; j >= 0; --j) {  // highest power first, constant last
      row[j] = power;
      power *= t;
    }
  }
  std::memcpy(qr_, v_, static_cast<size_t>(nm) * sizeof(double));
  return qmx_householder_qr(qr_, n_, m_, tau_);
}

qmx_status_t PolyBasis::fit(const double* y, double* fitted) noexcept {
  std::memcpy(work_, y, static_cast<size_t>(n_) * sizeof(double));
  qmx_status_t s = qmx_apply_qt(qr_, n_, m_, tau_, work_);
  if (s != QMX_STATUS_OK) return s;
  s = qmx_back_solve_R(qr_, n_, m_, work_, coef_);
  if (s != QMX_STATUS_OK) return s;
  for (int64_t k = 0; k < n_; ++k) {
    const double* row = v_ + k * m_;
    double b = 0.0;
    for (int64_t j = 0; j < m_; ++j) b += row[j] * coef_[j];
    fitted[k] = b;
  }
  return QMX_STATUS_OK;
}

}  // namespace qmx::pp

namespace {

using qmx::pp::PolyBasis;

constexpr double kTiny = DBL_MIN;  // keeps the relative-change divisors away from 0

// Population standard deviation of x - b (n values; mean summed in order first).
double residual_deviation(const double* x, const double* b, int64_t n) noexcept {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += x[i] - b[i];
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double d = (x[i] - b[i]) - mean;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(n));
}

// Shared frame of the three polynomial kernels: argument tests, the width test, the basis
// and `n_rows` scratch rows; then `row(basis, x, out, scratch)` for each row in order.
template <class Row>
qmx_status_t poly_rows(const void* state, int32_t polyorder, const double* X, int64_t rows, int64_t cols, double* out,
                       int n_rows, Row row) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::pp::baseline_row_args(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  if (cols < static_cast<int64_t>(polyorder) + 1) return QMX_STATUS_INVALID_ARGUMENT;
  PolyBasis basis;
  if (const qmx_status_t s = basis.init(cols, polyorder); s != QMX_STATUS_OK) return s;
  double* scratch = nullptr;
  int64_t count = 0;
  if (n_rows > 0) {
    if (!qmx::core::checked_mul(cols, n_rows, &count)) return QMX_STATUS_OUT_OF_MEMORY;
    scratch = qmx::core::xmalloc_array<double>(count);
    if (scratch == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  }
  qmx_status_t status = QMX_STATUS_OK;
  for (int64_t r = 0; r < rows && status == QMX_STATUS_OK; ++r) {
    status = row(basis, X + r * cols, out + r * cols, scratch);
  }
  std::free(scratch);
  return status;
}

}  // namespace

// --- detrend ---------------------------------------------------------------------------

namespace {

namespace simd = qmx::simd;

// Detrending of kLanes<V> rows at once, one row per lane: every lane takes the operations
// PolyBasis::fit and the subtraction take on its row, in the same order (Q^T y by the
// reflections, R c = (Q^T y)[0, m), V c, x - V c), so that each row gets the bits the row
// by row fit gives, and the rows' sums no longer wait on one another. T (cols x lanes) holds
// the rows side by side. R must pass the back solve's rank test (checked once: it does not
// depend on the rows).
template <class V>
QMX_ALWAYS_INLINE void detrend_lanes(const PolyBasis& basis, const double* X, int64_t cols, double* out,
                                     double* T) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  const int64_t m = basis.terms();
  const double* A = basis.factors();
  const double* tau = basis.reflections();
  const double* design = basis.design();
  for (int64_t l = 0; l < L; ++l) {
    const double* x = X + l * cols;
    for (int64_t r = 0; r < cols; ++r) T[r * L + l] = x[r];
  }
  for (int64_t i = 0; i < m; ++i) {
    if (tau[i] == 0.0) continue;
    V w = simd::load<V>(T + i * L);
    for (int64_t r = i + 1; r < cols; ++r) w = w + simd::splat<V>(A[r * m + i]) * simd::load<V>(T + r * L);
    const V d = simd::splat<V>(tau[i]) * w;
    simd::store<V>(T + i * L, simd::load<V>(T + i * L) - d);
    // Past the last reflection only the first m entries are read again.
    const int64_t end = i + 1 < m ? cols : m;
    for (int64_t r = i + 1; r < end; ++r) {
      simd::store<V>(T + r * L, simd::load<V>(T + r * L) - simd::splat<V>(A[r * m + i]) * d);
    }
  }
  // The coefficients, over T's first m rows (Q^T y there, no longer read).
  for (int64_t j = m - 1; j >= 0; --j) {
    V c = simd::load<V>(T + j * L);
    for (int64_t k = j + 1; k < m; ++k) c = c - simd::splat<V>(A[j * m + k]) * simd::load<V>(T + k * L);
    simd::store<V>(T + j * L, c / simd::splat<V>(A[j * m + j]));
  }
  alignas(32) double b[L];
  for (int64_t k = 0; k < cols; ++k) {
    const double* row = design + k * m;
    V fit = simd::zero<V>();
    for (int64_t j = 0; j < m; ++j) fit = fit + simd::splat<V>(row[j]) * simd::load<V>(T + j * L);
    simd::store<V>(b, fit);
    for (int64_t l = 0; l < L; ++l) out[l * cols + k] = X[l * cols + k] - b[l];
  }
}

// The rows in groups of lanes; returns the rows done.
template <class V>
QMX_ALWAYS_INLINE int64_t detrend_rows_lanes(const PolyBasis& basis, const double* X, int64_t rows, int64_t cols,
                                             double* out, double* T) noexcept {
  constexpr int64_t L = simd::kLanes<V>;
  int64_t r = 0;
  for (; r + L <= rows; r += L) detrend_lanes<V>(basis, X + r * cols, cols, out + r * cols, T);
  return r;
}

int64_t detrend_rows_baseline(const PolyBasis& basis, const double* X, int64_t rows, int64_t cols, double* out,
                              double* T) noexcept {
  return detrend_rows_lanes<simd::V2>(basis, X, rows, cols, out, T);
}

QMX_TARGET_AVX2 int64_t detrend_rows_avx2(const PolyBasis& basis, const double* X, int64_t rows, int64_t cols,
                                          double* out, double* T) noexcept {
  return detrend_rows_lanes<simd::V4>(basis, X, rows, cols, out, T);
}

}  // namespace

qmx_pp_detrend_state_t* qmx_pp_detrend_state_new(int32_t polyorder) noexcept {
  if (polyorder < 0) return nullptr;
  auto* st = static_cast<qmx_pp_detrend_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_detrend_state_t)));
  if (st == nullptr) return nullptr;
  st->polyorder = polyorder;
  return st;
}

void qmx_pp_detrend_state_free(qmx_pp_detrend_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_detrend_state_apply(const qmx_pp_detrend_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, double* out) noexcept {
  const int32_t polyorder = state != nullptr ? state->polyorder : 0;
  const bool avx2 = qmx::simd::native_isa() == qmx::simd::Isa::kAvx2;
  const int64_t lanes = avx2 ? 4 : 2;
  // Groups of rows go through the lanes; the rows after them, and any call the frame refuses,
  // row by row.
  if (rows >= lanes && cols > static_cast<int64_t>(polyorder)) {
    bool empty = false;
    if (const qmx_status_t s = qmx::pp::baseline_row_args(state, X, rows, cols, out, &empty);
        s != QMX_STATUS_OK || empty) {
      return s;
    }
    PolyBasis basis;
    if (const qmx_status_t s = basis.init(cols, polyorder); s != QMX_STATUS_OK) return s;
    int64_t count = 0;
    if (!qmx::core::checked_mul(cols, lanes, &count)) return QMX_STATUS_OUT_OF_MEMORY;
    double* T = qmx::core::xmalloc_array<double>(count);
    if (T == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    std::fill(T, T + count, 0.0);
    // The back solve's rank test is the basis's alone: a basis that fails it fails the first
    // row, before anything is written.
    if (qmx_back_solve_R(basis.factors(), cols, basis.terms(), T, T) != QMX_STATUS_OK) {
      std::free(T);
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    const int64_t done = (avx2 ? detrend_rows_avx2 : detrend_rows_baseline)(basis, X, rows, cols, out, T);
    std::free(T);
    if (done == rows) return QMX_STATUS_OK;
    X += done * cols;
    out += done * cols;
    rows -= done;
  }
  return poly_rows(state, polyorder, X, rows, cols, out, 1,
                   [cols](PolyBasis& basis, const double* x, double* o, double* b) noexcept {
                     const qmx_status_t s = basis.fit(x, b);
                     if (s != QMX_STATUS_OK) return s;
                     for (int64_t i = 0; i < cols; ++i) o[i] = x[i] - b[i];
                     return QMX_STATUS_OK;
                   });
}

// --- ModPoly ---------------------------------------------------------------------------

qmx_pp_modpoly_state_t* qmx_pp_modpoly_state_new(int32_t polyorder, int32_t max_iter, double tol) noexcept {
  if (!qmx::pp::modpoly_params_ok(polyorder, max_iter, tol)) return nullptr;
  auto* st = static_cast<qmx_pp_modpoly_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_modpoly_state_t)));
  if (st == nullptr) return nullptr;
  st->polyorder = polyorder;
  st->max_iter = max_iter;
  st->tol = tol;
  return st;
}

void qmx_pp_modpoly_state_free(qmx_pp_modpoly_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_modpoly_state_apply(const qmx_pp_modpoly_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, double* out) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  const int32_t max_iter = state->max_iter;
  const double tol = state->tol;
  return poly_rows(state, state->polyorder, X, rows, cols, out, 3,
                   [=](PolyBasis& basis, const double* x, double* o, double* scratch) noexcept {
                     double* y = scratch;
                     double* b = scratch + cols;
                     double* bn = scratch + 2 * cols;
                     std::memcpy(y, x, static_cast<size_t>(cols) * sizeof(double));
                     qmx_status_t s = basis.fit(y, b);
                     if (s != QMX_STATUS_OK) return s;
                     for (int32_t j = 0; j < max_iter; ++j) {
                       // Clip the points above the fit; the clipping accumulates.
                       for (int64_t i = 0; i < cols; ++i) {
                         if (b[i] < y[i]) y[i] = b[i];
                       }
                       s = basis.fit(y, bn);
                       if (s != QMX_STATUS_OK) return s;
                       const double change = qmx_relative_l2_diff(b, bn, cols);
                       double* t = b;
                       b = bn;
                       bn = t;
                       if (change < tol) break;
                     }
                     for (int64_t i = 0; i < cols; ++i) o[i] = x[i] - b[i];
                     return QMX_STATUS_OK;
                   });
}

// --- IModPoly --------------------------------------------------------------------------

qmx_pp_imodpoly_state_t* qmx_pp_imodpoly_state_new(int32_t polyorder, int32_t max_iter, double tol) noexcept {
  if (!qmx::pp::modpoly_params_ok(polyorder, max_iter, tol)) return nullptr;
  auto* st = static_cast<qmx_pp_imodpoly_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_pp_imodpoly_state_t)));
  if (st == nullptr) return nullptr;
  st->polyorder = polyorder;
  st->max_iter = max_iter;
  st->tol = tol;
  return st;
}

void qmx_pp_imodpoly_state_free(qmx_pp_imodpoly_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_pp_imodpoly_state_apply(const qmx_pp_imodpoly_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  const int32_t max_iter = state->max_iter;
  const double tol = state->tol;
  return poly_rows(state, state->polyorder, X, rows, cols, out, 2,
                   [=](PolyBasis& basis, const double* x, double* o, double* scratch) noexcept {
                     double* y = scratch;
                     double* b = scratch + cols;
                     std::memcpy(y, x, static_cast<size_t>(cols) * sizeof(double));
                     qmx_status_t s = basis.fit(y, b);
                     if (s != QMX_STATUS_OK) return s;
                     double dev = residual_deviation(y, b, cols);
                     for (int32_t l = 0; l < max_iter; ++l) {
                       // Clip only what rises more than one residual deviation above the fit.
                       for (int64_t i = 0; i < cols; ++i) {
                         const double cap = b[i] + dev;
                         if (cap < y[i]) y[i] = cap;
                       }
                       s = basis.fit(y, b);
                       if (s != QMX_STATUS_OK) return s;
                       const double dev_new = residual_deviation(y, b, cols);
                       const double denom = dev_new > kTiny ? dev_new : kTiny;
                       if (std::fabs(dev_new - dev) / denom < tol) break;
                       dev = dev_new;
                     }
                     for (int64_t i = 0; i < cols; ++i) o[i] = x[i] - b[i];
                     return QMX_STATUS_OK;
                   });
}

// --- typed interface -------------------------------------------------------------------

extern "C" QMX_API qmx_status_t qmx_transform_detrend_create(qmx_pp_detrend_handle_t** out, int32_t polyorder) {
  return qmx::pp::create_boxed<qmx_pp_detrend_handle_t, qmx_pp_detrend_state_t>(
      out, polyorder >= 0, [&] { return qmx_pp_detrend_state_new(polyorder); }, qmx_pp_detrend_state_free);
}

extern "C" QMX_API void qmx_transform_detrend_destroy(qmx_pp_detrend_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_detrend_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_detrend_transform, qmx_pp_detrend_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_detrend_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_modpoly_create(qmx_pp_modpoly_handle_t** out, int32_t polyorder,
                                                             int32_t max_iter, double tol) {
  return qmx::pp::create_boxed<qmx_pp_modpoly_handle_t, qmx_pp_modpoly_state_t>(
      out, qmx::pp::modpoly_params_ok(polyorder, max_iter, tol),
      [&] { return qmx_pp_modpoly_state_new(polyorder, max_iter, tol); }, qmx_pp_modpoly_state_free);
}

extern "C" QMX_API void qmx_transform_modpoly_destroy(qmx_pp_modpoly_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_modpoly_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_modpoly_transform, qmx_pp_modpoly_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_modpoly_state_apply);
}

extern "C" QMX_API qmx_status_t qmx_transform_imodpoly_create(qmx_pp_imodpoly_handle_t** out, int32_t polyorder,
                                                              int32_t max_iter, double tol) {
  return qmx::pp::create_boxed<qmx_pp_imodpoly_handle_t, qmx_pp_imodpoly_state_t>(
      out, qmx::pp::modpoly_params_ok(polyorder, max_iter, tol),
      [&] { return qmx_pp_imodpoly_state_new(polyorder, max_iter, tol); }, qmx_pp_imodpoly_state_free);
}

extern "C" QMX_API void qmx_transform_imodpoly_destroy(qmx_pp_imodpoly_handle_t* handle) {
  qmx::pp::destroy_boxed(handle, qmx_pp_imodpoly_state_free);
}

QMX_TYPED_TRANSFORM(qmx_transform_imodpoly_transform, qmx_pp_imodpoly_handle_t) {
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, qmx_pp_imodpoly_state_apply);
}
