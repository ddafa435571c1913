// Savitzky-Golay smoothing and differentiation along each row: least-squares polynomial
// weights computed once per state, applied as a correlation with five edge modes of
// their own numbering (0 mirror, 1 constant, 2 nearest, 3 wrap, 4 interp). Also the
// sliding dot product that the row filters of this area share.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/simd.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_derivative.h"

struct qmx_pp_savgol_state_t {
  int32_t window_length;
  int32_t polyorder;
  int32_t deriv;
  double delta;
  int32_t mode;
  double cval;
  int32_t half_width;
  // window_length weights, from offset +half_width down to -half_width.
  double* weights;
  // Mode 4 with half_width > 0 and deriv <= polyorder: the edge fit chosen when the state was
  // made, one block holding the factorised window_length x (polyorder + 1) basis, its
  // polyorder + 1 Householder scalars and, for the Legendre fit, the 2 half_width x
  // (polyorder + 1) table of the basis differentiated at the edge outputs. Null otherwise (a
  // derivative above the degree has zero edges).
  double* edge_fit;
  int32_t edge_legendre;  // 1: edge_fit is the Legendre fit; 0: the fit on the raw positions
};

struct qmx_pp_savgol_handle : qmx::pp::Box<qmx_pp_savgol_state_t> {};

// Null when window_length < 1 or even, polyorder outside 0 .. window_length - 1,
// deriv < 0, delta == 0 (NaN passes), the window and polyorder are not served by the weight
// routine (beyond the degrees it computes accurately, or beyond the work budget; whatever the
// derivative), or memory runs out. The mode is stored untested (apply refuses one outside
// 0 .. 4); a state made in mode 4 also holds its edge fit.
qmx_pp_savgol_state_t* qmx_pp_savgol_state_new(int32_t window_length, int32_t polyorder, int32_t deriv, double delta,
                                               int32_t mode, double cval) noexcept;
void qmx_pp_savgol_state_free(qmx_pp_savgol_state_t* state) noexcept;
// 2 null pointers; 1 negative sizes, cols < window_length, a mode outside 0 .. 4, or mode 4
// on a state made in another mode; 9 no memory; 7 a failed edge fit (mode 4). out may be X.
// Rows already processed stay written on a failure.
qmx_status_t qmx_pp_savgol_state_apply(const qmx_pp_savgol_state_t* state, const double* X, int64_t rows,
                                       int64_t cols, double* out) noexcept;

namespace qmx::pp {

// The most bytes qmx_pp_savgol_state_new holds at once while making a state of these
// parameters (the state, its weights and edge fit, and the work arrays of its solves), for
// parameters it accepts: what an import must find room for under its state-size limit.
int64_t savgol_state_bytes(int32_t window_length, int32_t polyorder, int32_t deriv, int32_t mode) noexcept;
// The bytes a made state keeps: the state, its weights and its edge fit.
int64_t savgol_state_kept_bytes(const qmx_pp_savgol_state_t& state) noexcept;

}  // namespace qmx::pp

namespace qmx::testing {

// Test-only: a mode-4 state as qmx_pp_savgol_state_new makes it (cval 0), except that its edge
// fit is the one asked for (true: the Legendre fit; false: the fit on the raw positions)
// instead of the one the comparison chooses, so a test can read both edge operators.
qmx_pp_savgol_state_t* savgol_state_with_edge_fit(int32_t window_length, int32_t polyorder, int32_t deriv,
                                                  double delta, bool legendre) noexcept;

}  // namespace qmx::testing

namespace qmx::pp {

// Edge modes of the Savitzky-Golay family (not the Gaussian family's numbering).
enum class SavgolMode : int32_t { kMirror = 0, kConstant = 1, kNearest = 2, kWrap = 3, kInterp = 4 };

// Two-lane blocks under the names their older callers use.
namespace detail {
using V2 = qmx::simd::V2;
QMX_ALWAYS_INLINE V2 load2(const double* p) noexcept { return qmx::simd::load<V2>(p); }
QMX_ALWAYS_INLINE void store2(double* p, V2 v) noexcept { qmx::simd::store<V2>(p, v); }
}  // namespace detail

// y[k] = sum over j = 0 .. L-1 of taps[j * TapStep] * x[k + first + j * XStep] for
// k_begin <= k < k_end, every sum taken in increasing j from 0.0. Blocks of outputs are
// accumulated side by side in vector lanes (wider with AVX2), which keeps each output's own
// order of terms, so every build gives the same bits. The caller guarantees that every x
// index is inside the row and that y does not overlap x. Built for the step pairs (-1, 1),
// (1, 1) and (1, -1).
template <int TapStep, int XStep>
void sliding_dot(const double* x, double* y, int64_t k_begin, int64_t k_end, const double* taps, int64_t L,
                 int64_t first, qmx::simd::Isa isa = qmx::simd::native_isa()) noexcept;

}  // namespace qmx::pp
