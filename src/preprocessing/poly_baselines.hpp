// Polynomial baselines (detrend, ModPoly, IModPoly) and the pieces every row-wise
// baseline kernel shares: the argument tests and the least-squares polynomial basis
// (also the IAsLS starting fit). Kernels take contiguous row-major arrays, return status
// codes and never throw; `out` may be `X`.
#pragma once

#include <cstdint>

#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_baseline.h"

struct qmx_pp_detrend_state_t {
  int32_t polyorder;
};

// ModPoly and IModPoly share the layout.
struct qmx_pp_modpoly_state_t {
  int32_t polyorder;
  int32_t max_iter;
  double tol;
};
struct qmx_pp_imodpoly_state_t {
  int32_t polyorder;
  int32_t max_iter;
  double tol;
};

struct qmx_pp_detrend_handle : qmx::pp::Box<qmx_pp_detrend_state_t> {};
struct qmx_pp_modpoly_handle : qmx::pp::Box<qmx_pp_modpoly_state_t> {};
struct qmx_pp_imodpoly_handle : qmx::pp::Box<qmx_pp_imodpoly_state_t> {};

// Null when polyorder < 0 or out of memory.
qmx_pp_detrend_state_t* qmx_pp_detrend_state_new(int32_t polyorder) noexcept;
void qmx_pp_detrend_state_free(qmx_pp_detrend_state_t* state) noexcept;
// Each row minus its least-squares polynomial.
qmx_status_t qmx_pp_detrend_state_apply(const qmx_pp_detrend_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, double* out) noexcept;

// Null when polyorder < 0, max_iter < 0, tol < 0 or NaN, or out of memory.
qmx_pp_modpoly_state_t* qmx_pp_modpoly_state_new(int32_t polyorder, int32_t max_iter, double tol) noexcept;
void qmx_pp_modpoly_state_free(qmx_pp_modpoly_state_t* state) noexcept;
qmx_status_t qmx_pp_modpoly_state_apply(const qmx_pp_modpoly_state_t* state, const double* X, int64_t rows,
                                        int64_t cols, double* out) noexcept;

qmx_pp_imodpoly_state_t* qmx_pp_imodpoly_state_new(int32_t polyorder, int32_t max_iter, double tol) noexcept;
void qmx_pp_imodpoly_state_free(qmx_pp_imodpoly_state_t* state) noexcept;
qmx_status_t qmx_pp_imodpoly_state_apply(const qmx_pp_imodpoly_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out) noexcept;

namespace qmx::pp {

// The first tests of every baseline row kernel: 2 for a null pointer, 1 for a negative
// size; `*empty` when there are no rows or no columns (nothing is written then).
inline qmx_status_t baseline_row_args(const void* state, const double* X, int64_t rows, int64_t cols, const double* out,
                                      bool* empty) noexcept {
  *empty = false;
  if (state == nullptr || X == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  *empty = rows == 0 || cols == 0;
  return QMX_STATUS_OK;
}

// Parameter test shared by ModPoly and IModPoly (a NaN tol fails).
inline bool modpoly_params_ok(int32_t polyorder, int32_t max_iter, double tol) noexcept {
  return polyorder >= 0 && max_iter >= 0 && tol >= 0.0;
}

// Least-squares polynomial fits of degree `polyorder` to rows of n values, factored once
// and reused for every row. The design has rows (t^p, ..., t, 1) over the index scaled
// to t = 2k/(n-1) - 1 (t = 0 when n = 1): the same fitted baseline as the raw index k
// spans, but with columns of comparable size, so high degrees on long rows stay well
// conditioned instead of failing the rank test.
class PolyBasis {
 public:
  PolyBasis() = default;
  ~PolyBasis();
  PolyBasis(const PolyBasis&) = delete;
  PolyBasis& operator=(const PolyBasis&) = delete;

  // Builds and factors the n x (polyorder + 1) design (n >= polyorder + 1 >= 1).
  // 9 when its memory cannot be allocated, else the QR's status.
  qmx_status_t init(int64_t n, int32_t polyorder) noexcept;

  // fitted = V c with c the least-squares coefficients of y (n values); y and fitted may
  // be the same array. 7 when R is numerically rank deficient.
  qmx_status_t fit(const double* y, double* fitted) noexcept;

  int64_t size() const noexcept { return n_; }
  int64_t terms() const noexcept { return m_; }
  const double* design() const noexcept { return v_; }
  const double* factors() const noexcept { return qr_; }
  const double* reflections() const noexcept { return tau_; }

 private:
  int64_t n_ = 0;
  int64_t m_ = 0;            // polyorder + 1
  double* block_ = nullptr;  // owns every array below
  double* v_ = nullptr;      // n x m design, kept to evaluate fits
  double* qr_ = nullptr;     // its Householder factorisation
  double* tau_ = nullptr;    // m
  double* coef_ = nullptr;   // m
  double* work_ = nullptr;   // n, Q^T y
};

}  // namespace qmx::pp
