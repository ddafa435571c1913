// BEADS: baseline estimation and denoising with sparsity. Each row is split into a
// low-pass baseline, a sparse peak signal with sparse differences, and noise; the kernel
// returns the row minus the baseline. Kernel on contiguous row-major arrays, status codes
// only, never throws; `out` may be `X`.
#pragma once

#include <cstdint>

#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_baseline.h"

struct qmx_pp_beads_state_t {
  double lam_0;  // asymmetric sparsity of the peaks
  double lam_1;  // sparsity of their first differences
  double lam_2;  // sparsity of their second differences
  int32_t max_iter;
  double tol;
};

struct qmx_pp_beads_handle : qmx::pp::Box<qmx_pp_beads_state_t> {};

namespace qmx::pp {

// The parameter ("lam_0", "lam_1" or "lam_2") for which the majorised system's entries can
// overflow in a row whose unit is 1, whatever its values, or null when none can: the largest
// term of the bound. A row of another unit asks again with the penalties divided by it.
const char* beads_penalty_overflow(double lam_0, double lam_1, double lam_2) noexcept;

}  // namespace qmx::pp

// Null when a lambda is not above 0 or can overflow the system (beads_penalty_overflow),
// max_iter < 0 or tol < 0 (NaN fails), or out of memory.
qmx_pp_beads_state_t* qmx_pp_beads_state_new(double lam_0, double lam_1, double lam_2, int32_t max_iter,
                                             double tol) noexcept;
void qmx_pp_beads_state_free(qmx_pp_beads_state_t* state) noexcept;
// 1 for fewer than 3 columns, a near-zero pivot in a solve, or a row whose unit (the power of
// two nearest its largest peak above the starting parabola) is so small that the penalties
// in it can overflow the system; 9 out of memory; 7 when the last step's solve, measured
// against its system built from the parts and refined, cannot be shown within 1e-6 of the
// row's largest |value| (the lines the difference penalties leave free are lost once lam_1
// or lam_2 is too large). Every row is worked on in its own unit, so a row times 2^k with the
// penalties times 2^k gives its output times 2^k.
qmx_status_t qmx_pp_beads_state_apply(const qmx_pp_beads_state_t* state, const double* X, int64_t rows, int64_t cols,
                                      double* out) noexcept;
