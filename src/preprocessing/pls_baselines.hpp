// Penalised least-squares baselines: AsLS, airPLS, arPLS and IAsLS. Each row x gets a
// smooth baseline z from (W + lam D2^T D2) z = W x with reweighting between solves, and
// becomes x - z. Kernels take contiguous row-major arrays, return status codes and never
// throw; `out` may be `X`. Rows are corrected in order; a failing row stops the call
// with the earlier rows written. Every solve is accurate at any finite lam
// (numerics/penalised_solve.hpp); 7 means a system singular to working precision, such as
// weights that leave fewer than two points to fit, one whose answer no check can show
// within 1e-6, or a finite row whose baseline or correction overflows. Each row is worked on scaled by a power of two into [0.5, 1).
#pragma once

#include <cstdint>

#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_baseline.h"

struct qmx_pp_asls_state_t {
  double lam;
  double p;
  int32_t max_iter;
  double tol;
};

struct qmx_pp_airpls_state_t {
  double lam;
  int32_t max_iter;
  double tol;
};

struct qmx_pp_arpls_state_t {
  double lam;
  int32_t max_iter;
  double tol;
};

struct qmx_pp_iasls_state_t {
  double lam;
  double p;
  double lam_1;
  int32_t polyorder;
  int32_t diff_order;  // always 2
  int32_t max_iter;
  double tol;
};

struct qmx_pp_asls_handle : qmx::pp::Box<qmx_pp_asls_state_t> {};
struct qmx_pp_airpls_handle : qmx::pp::Box<qmx_pp_airpls_state_t> {};
struct qmx_pp_arpls_handle : qmx::pp::Box<qmx_pp_arpls_state_t> {};
struct qmx_pp_iasls_handle : qmx::pp::Box<qmx_pp_iasls_state_t> {};

// Null when lam <= 0, the penalty is not finite (penalty_finite), p outside (0, 1),
// max_iter < 0 or tol < 0 (NaN fails), or out of memory.
qmx_pp_asls_state_t* qmx_pp_asls_state_new(double lam, double p, int32_t max_iter, double tol) noexcept;
void qmx_pp_asls_state_free(qmx_pp_asls_state_t* state) noexcept;
qmx_status_t qmx_pp_asls_state_apply(const qmx_pp_asls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     double* out) noexcept;

// Null when lam <= 0, the penalty is not finite, max_iter < 0 or tol < 0, or out of memory.
qmx_pp_airpls_state_t* qmx_pp_airpls_state_new(double lam, int32_t max_iter, double tol) noexcept;
void qmx_pp_airpls_state_free(qmx_pp_airpls_state_t* state) noexcept;
qmx_status_t qmx_pp_airpls_state_apply(const qmx_pp_airpls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                       double* out) noexcept;

qmx_pp_arpls_state_t* qmx_pp_arpls_state_new(double lam, int32_t max_iter, double tol) noexcept;
void qmx_pp_arpls_state_free(qmx_pp_arpls_state_t* state) noexcept;
qmx_status_t qmx_pp_arpls_state_apply(const qmx_pp_arpls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept;

// Null when lam <= 0, p outside (0, 1), lam_1 <= 0, the penalty is not finite,
// polyorder < 0, max_iter < 0, diff_order != 2 or tol < 0, or out of memory.
qmx_pp_iasls_state_t* qmx_pp_iasls_state_new_ex(double lam, double p, double lam_1, int32_t polyorder,
                                                int32_t diff_order, int32_t max_iter, double tol) noexcept;
// The same with lam_1 = 1e-4 and diff_order 2.
qmx_pp_iasls_state_t* qmx_pp_iasls_state_new(double lam, double p, int32_t polyorder, int32_t max_iter,
                                             double tol) noexcept;
void qmx_pp_iasls_state_free(qmx_pp_iasls_state_t* state) noexcept;
qmx_status_t qmx_pp_iasls_state_apply(const qmx_pp_iasls_state_t* state, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept;

namespace qmx::pp {

// Whether the largest diagonal entry of the penalty, lam * 6 from lam D2^T D2 plus 2 lam_1
// from IAsLS's first-difference term (0 for the other methods), is finite. Past that every
// solve gives NaN, so the states and creates refuse such a lam or lam_1.
bool penalty_finite(double lam, double lam_1) noexcept;

// arPLS reweighting from the residuals d = x - z (n values) into w: a logistic weight
// around 2 sigma - mu of the negative residuals. False (w untouched) when fewer than two
// residuals are negative. A zero deviation is raised to DBL_MIN, so equal negative
// residuals give 0/1 weights instead of a division by zero.
bool arpls_weights(const double* d, int64_t n, double* w) noexcept;

}  // namespace qmx::pp
