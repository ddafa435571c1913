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
using qmx::core::KernelResult;
using qmx::core::LaneTest;
using qmx::core::Written;

// Groups of lanes per block: two sums in flight hide the adds' latency; more spill registers.
constexpr int kDetrendGroups = 2;

// Detrending of a block of W = G * kLanes<V> rows at once, one row per lane: every lane takes
// the operations PolyBasis::fit and the subtraction take on its row, in the same order (Q^T y
// by the reflections, R c = (Q^T y)[0, m), V c, x - V c), so that each row gets the bits the
// row by row fit gives, and the rows' sums no longer wait on one another. T (cols x W) holds
// the rows side by side, row g * L + l's value r at T[r * W + g * L + l]; D is the design
// term by term (m x cols), so that a row's fit runs along the row. R must pass the back
// solve's rank test (checked once: it does not depend on the rows).
template <class V, int G>
struct DetrendBlock {
  static constexpr int64_t L = simd::kLanes<V>;
  static constexpr int64_t W = G * L;

  const double* A;    // the factored design, cols x m
  const double* tau;  // its reflections
  const double* D;    // the design, m x cols
  int64_t cols;
  int64_t m;

  QMX_ALWAYS_INLINE double* at(double* T, int64_t r, int g) const noexcept { return T + r * W + g * L; }

  // T from the rows, and reflection 0's sum w = y_0 + sum over r >= 1 of A_r0 y_r, taken as
  // the values arrive.
  QMX_ALWAYS_INLINE void load(const double* X, double* T, V (&w)[G]) const noexcept {
    int64_t r = 0;
    if (cols >= L) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        V c[L];
        simd::load_transposed<V>(X + g * L * cols, cols, c);
#pragma GCC unroll 4
        for (int64_t q = 0; q < L; ++q) simd::store<V>(at(T, q, g), c[q]);
        w[g] = c[0];
#pragma GCC unroll 4
        for (int64_t q = 1; q < L; ++q) w[g] = w[g] + simd::broadcast<V>(A + q * m) * c[q];
      }
      r = L;
    }
    for (; r + L <= cols; r += L) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        V c[L];
        simd::load_transposed<V>(X + g * L * cols + r, cols, c);
#pragma GCC unroll 4
        for (int64_t q = 0; q < L; ++q) {
          simd::store<V>(at(T, r + q, g), c[q]);
          w[g] = w[g] + simd::broadcast<V>(A + (r + q) * m) * c[q];
        }
      }
    }
    for (; r < cols; ++r) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const V c = simd::gather<V>(X + g * L * cols + r, cols);
        simd::store<V>(at(T, r, g), c);
        w[g] = r == 0 ? c : w[g] + simd::broadcast<V>(A + r * m) * c;
      }
    }
  }

  // Q^T y, then the coefficients, over T's first m rows. `summed` is the reflection whose
  // sum w already holds (-1 for none).
  QMX_ALWAYS_INLINE void solve(double* T, int64_t summed, V (&w)[G]) const noexcept {
    for (int64_t i = 0; i < m; ++i) {
      if (tau[i] == 0.0) continue;
      if (summed != i) {
        for (int g = 0; g < G; ++g) w[g] = simd::load<V>(at(T, i, g));
        for (int64_t r = i + 1; r < cols; ++r) {
          const V a = simd::broadcast<V>(A + r * m + i);
          for (int g = 0; g < G; ++g) w[g] = w[g] + a * simd::load<V>(at(T, r, g));
        }
      }
      V d[G];
      for (int g = 0; g < G; ++g) {
        d[g] = simd::broadcast<V>(tau + i) * w[g];
        simd::store<V>(at(T, i, g), simd::load<V>(at(T, i, g)) - d[g]);
      }
      if (i + 1 < m && tau[i + 1] != 0.0) {
        // The next reflection's sum, taken as this one's update passes.
        const int64_t n = i + 1;
        const V a0 = simd::broadcast<V>(A + n * m + i);
        for (int g = 0; g < G; ++g) {
          w[g] = simd::load<V>(at(T, n, g)) - a0 * d[g];
          simd::store<V>(at(T, n, g), w[g]);
        }
        if (n + 1 < m) {
          for (int64_t r = n + 1; r < cols; ++r) {
            const V a = simd::broadcast<V>(A + r * m + i);
            const V b = simd::broadcast<V>(A + r * m + n);
            for (int g = 0; g < G; ++g) {
              const V t = simd::load<V>(at(T, r, g)) - a * d[g];
              simd::store<V>(at(T, r, g), t);
              w[g] = w[g] + b * t;
            }
          }
        } else {
          // The next reflection is the last: past m its entries are read by its sum alone.
          for (int64_t r = n + 1; r < cols; ++r) {
            const V a = simd::broadcast<V>(A + r * m + i);
            const V b = simd::broadcast<V>(A + r * m + n);
            for (int g = 0; g < G; ++g) w[g] = w[g] + b * (simd::load<V>(at(T, r, g)) - a * d[g]);
          }
        }
        summed = n;
      } else {
        // Past the last reflection only the first m entries are read again.
        const int64_t end = i + 1 < m ? cols : m;
        for (int64_t r = i + 1; r < end; ++r) {
          const V a = simd::broadcast<V>(A + r * m + i);
          for (int g = 0; g < G; ++g) simd::store<V>(at(T, r, g), simd::load<V>(at(T, r, g)) - a * d[g]);
        }
        summed = -1;
      }
    }
    for (int64_t j = m - 1; j >= 0; --j) {
      for (int g = 0; g < G; ++g) {
        V c = simd::load<V>(at(T, j, g));
        for (int64_t k = j + 1; k < m; ++k) c = c - simd::broadcast<V>(A + j * m + k) * simd::load<V>(at(T, k, g));
        simd::store<V>(at(T, j, g), c / simd::broadcast<V>(A + j * m + j));
      }
    }
  }

  // o = x - V c along one row, c[j * W] its coefficient j, over M terms (m when M is 0);
  // each value tested as it is written.
  template <int M>
  QMX_ALWAYS_INLINE void subtract(const double* c, const double* x, double* o, const double* ahead,
                                  LaneTest<V>& test) const noexcept {
    const auto put = [&](int64_t k, V v) {
      test.lanes(v);
      simd::store<V>(o + k, v);
    };
    int64_t k = 0;
    if constexpr (M > 0) {
      // The coefficients in registers: o may be T as far as the compiler knows.
      V cv[M];
#pragma GCC unroll 8
      for (int j = 0; j < M; ++j) cv[j] = simd::broadcast<V>(c + j * W);
      const auto value = [&](int64_t at) {
        V fit = simd::zero<V>();
#pragma GCC unroll 8
        for (int j = 0; j < M; ++j) fit = fit + cv[j] * simd::load<V>(D + j * cols + at);
        return simd::load<V>(x + at) - fit;
      };
      for (; k + 2 * L <= cols; k += 2 * L) {
        __builtin_prefetch(ahead + k);
        put(k, value(k));
        put(k + L, value(k + L));
      }
      for (; k + L <= cols; k += L) put(k, value(k));
    } else {
      for (; k + L <= cols; k += L) {
        V fit = simd::zero<V>();
        for (int64_t j = 0; j < m; ++j) fit = fit + simd::broadcast<V>(c + j * W) * simd::load<V>(D + j * cols + k);
        put(k, simd::load<V>(x + k) - fit);
      }
    }
    for (; k < cols; ++k) {
      double fit = 0.0;
      for (int64_t j = 0; j < m; ++j) fit += D[j * cols + k] * c[j * W];
      const double v = x[k] - fit;
      test.one(v);
      o[k] = v;
    }
  }

  // The block's W rows of X into out (out may be X: every row is read before one is written),
  // fetching the next block's rows `ahead` meanwhile.
  QMX_ALWAYS_INLINE void run(const double* X, double* out, const double* ahead, double* T,
                             LaneTest<V>& test) const noexcept {
    V w[G] = {};  // set before it is read
    load(X, T, w);
    solve(T, 0, w);
    for (int64_t row = 0; row < W; ++row) {
      const double* x = X + row * cols;
      double* o = out + row * cols;
      const double* c = T + row;
      const double* next = ahead + row * cols;
      switch (m) {
        case 1: subtract<1>(c, x, o, next, test); break;
        case 2: subtract<2>(c, x, o, next, test); break;
        case 3: subtract<3>(c, x, o, next, test); break;
        case 4: subtract<4>(c, x, o, next, test); break;
        default: subtract<0>(c, x, o, next, test); break;
      }
    }
  }
};

// The rows in blocks of kDetrendGroups and then one group of lanes; returns the rows done, and
// in `*finite` whether every value written was finite.
template <class V>
QMX_ALWAYS_INLINE int64_t detrend_rows_lanes(const PolyBasis& basis, const double* D, const double* X, int64_t rows,
                                             int64_t cols, double* out, double* T, bool* finite) noexcept {
  const DetrendBlock<V, kDetrendGroups> block{basis.factors(), basis.reflections(), D, cols, basis.terms()};
  const DetrendBlock<V, 1> one{basis.factors(), basis.reflections(), D, cols, basis.terms()};
  LaneTest<V> test;
  int64_t r = 0;
  for (; r + block.W <= rows; r += block.W) {
    // The last block fetches its own rows again.
    const int64_t next = r + 2 * block.W <= rows ? r + block.W : r;
    block.run(X + r * cols, out + r * cols, X + next * cols, T, test);
  }
  for (; r + one.W <= rows; r += one.W) one.run(X + r * cols, out + r * cols, X + r * cols, T, test);
  *finite = test.all_finite();
  return r;
}

int64_t detrend_rows_baseline(const PolyBasis& basis, const double* D, const double* X, int64_t rows, int64_t cols,
                              double* out, double* T, bool* finite) noexcept {
  return detrend_rows_lanes<simd::V2>(basis, D, X, rows, cols, out, T, finite);
}

QMX_TARGET_AVX2 int64_t detrend_rows_avx2(const PolyBasis& basis, const double* D, const double* X, int64_t rows,
                                          int64_t cols, double* out, double* T, bool* finite) noexcept {
  return detrend_rows_lanes<simd::V4>(basis, D, X, rows, cols, out, T, finite);
}

// Detrending, with what is known of out: every value tested finite as it was written.
KernelResult detrend_apply(const qmx_pp_detrend_state_t* state, const double* X, int64_t rows, int64_t cols,
                           double* out) noexcept {
  bool empty = false;
  if (const qmx_status_t s = qmx::pp::baseline_row_args(state, X, rows, cols, out, &empty);
      s != QMX_STATUS_OK || empty) {
    return s;
  }
  const int32_t polyorder = state->polyorder;
  if (cols < static_cast<int64_t>(polyorder) + 1) return QMX_STATUS_INVALID_ARGUMENT;
  PolyBasis basis;
  if (const qmx_status_t s = basis.init(cols, polyorder); s != QMX_STATUS_OK) return s;
  const int64_t m = basis.terms();
  const bool avx2 = qmx::simd::native_isa() == qmx::simd::Isa::kAvx2;
  const int64_t width = (avx2 ? 4 : 2) * kDetrendGroups;  // the rows of the widest block
  // T (cols x width), the design term by term (m x cols), and a row for the rows left over.
  int64_t count = 0;
  if (!qmx::core::checked_mul(cols, width + m + 1, &count)) return QMX_STATUS_OUT_OF_MEMORY;
  double* scratch = qmx::core::xmalloc_array<double>(count);
  if (scratch == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  double* T = scratch;
  double* D = T + cols * width;
  double* b = D + cols * m;
  std::fill(T, T + cols * width, 0.0);
  // The back solve's rank test is the basis's alone: a basis that fails it fails the first
  // row, before anything is written.
  if (qmx_back_solve_R(basis.factors(), cols, m, T, T) != QMX_STATUS_OK) {
    std::free(scratch);
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  const double* design = basis.design();
  for (int64_t j = 0; j < m; ++j) {
    for (int64_t k = 0; k < cols; ++k) D[j * cols + k] = design[k * m + j];
  }
  bool finite = true;
  const int64_t done = (avx2 ? detrend_rows_avx2 : detrend_rows_baseline)(basis, D, X, rows, cols, out, T, &finite);
  qmx_status_t status = QMX_STATUS_OK;
  for (int64_t r = done; r < rows && status == QMX_STATUS_OK; ++r) {
    const double* x = X + r * cols;
    double* o = out + r * cols;
    status = basis.fit(x, b);
    if (status != QMX_STATUS_OK) break;
    for (int64_t i = 0; i < cols; ++i) {
      o[i] = x[i] - b[i];
      finite = finite && o[i] - o[i] == 0.0;
    }
  }
  std::free(scratch);
  if (status != QMX_STATUS_OK) return status;
  return {QMX_STATUS_OK, finite ? Written::kAllFinite : Written::kUnknown};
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
  return detrend_apply(state, X, rows, cols, out).status;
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
  return qmx::pp::transform_boxed(qmx::pp::ViewOrder::kB, handle, X, out, detrend_apply);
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
