// The weighted penalised least-squares solve of the Whittaker-type baselines:
//   min over z of  sum w_i (z_i - x_i)^2 + lam ||D2 z||^2 + lam_1 ||D1 (z - x)||^2,
// D1 and D2 the first- and second-difference matrices, whose normal equations are
//   (diag(w) + lam D2^T D2 + lam_1 D1^T D1) z = w x + lam_1 D1^T D1 x.
//
// The banded LDL^T of the formed matrix answers first, as it always has. Its last two pivots
// carry the weighted straight line that the second-difference penalty leaves free; once lam
// outgrows the weights they are differences of numbers of size lam and lose their digits.
// Such solves are redone as the stacked least-squares problem with the straight line split
// off: z = v + c0 + c1 t, v pinned to zero at the last two points, so the penalty rows
// sqrt(lam) D2 act on v alone and leave the line exact however large lam is. Givens
// rotations reduce it band by band, in O(n). The banded result is kept, bit for bit, whenever
// its error, bounded from the pivots' cancellation or measured by refinement steps, is shown
// to be within 1e-6 max|x|, so every solve that was accurate keeps its bits; one further off
// is refined while the factors still hold most of their digits.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "virazo/common.h"

namespace qmx::numerics {

// When a banded answer stands, bit for bit, against the 1e-6 max|x| every penalised solve
// must meet (scale = max|x|). A measured error at most kKeepSure of it stands as it is: the
// measurement is a refinement step, within 1e-4 of the true error in the range that matters
// (or a sum of such steps, larger still). Otherwise, once refined, it stands when the step
// that refined it plus twice the refined answer's measured error is within the tolerance:
// the banded answer is at most the step plus the refined one's true error away.
inline constexpr double kKeepTolerance = 1e-6;
inline constexpr double kKeepSure = kKeepTolerance * (1.0 - 1.0 / 64.0);
inline bool banded_stands_as_measured(double measured, double scale) noexcept { return measured <= kKeepSure * scale; }
inline bool banded_stands_after_step(double step, double refined_measured, double scale) noexcept {
  return step + 2.0 * refined_measured <= kKeepTolerance * scale;
}

// What callers with a context report when a solve answers 7.
inline constexpr const char* kPenalisedSystemSingular =
    "penalised system is singular to working precision (lam too large for this row length)";

// The penalty of one call, shared by every solve: lam, lam_1 (0 without a first-difference
// term) and the bands of lam D2^T D2 + lam_1 D1^T D1 (n values each, as
// qmx_second_diff_penalty_pent5 writes them, with the D1 term added by the caller).
struct PenalisedSystem {
  int64_t n = 0;  // at least 3
  double lam = 0.0;
  double lam_1 = 0.0;
  const double* penalty_main = nullptr;
  const double* penalty_off1 = nullptr;
  const double* penalty_off2 = nullptr;
};

class PenalisedSolver {
 public:
  // Doubles of caller scratch per value of the row.
  static constexpr int64_t kScratchPerValue = 11;

  PenalisedSolver() = default;
  // `scratch` holds kScratchPerValue * n doubles and outlives the solver.
  PenalisedSolver(const PenalisedSystem& system, double* scratch) noexcept;

  // The row x (n values) that the next solves are for; it outlives them.
  void set_row(const double* x) noexcept;

  // z for weights w (n values, none negative) and rhs = w x + lam_1 D1^T D1 x of the current
  // row; rhs must not overlap z, as the accuracy check reads it after z is written. 0, or 7
  // when the system is singular to working precision: fewer than two non-zero weights (one
  // with a first-difference term), or weights so graded that the straight line they fit has
  // no accurate double solution. A row holding NaN or Inf is solved by the banded LDL^T
  // alone, as before (7 on an exactly zero pivot).
  qmx_status_t solve(const double* w, const double* rhs, double* z) noexcept;

  // The same solves for many rows under one set of weights, factorised once: after
  // factor(w) (w outlives the solves), set_row(x) then solve_factored(rhs, z) answers, bit
  // for bit, as solve(w, rhs, z) would. Or the caller solves with lower() and pivots()
  // itself, when factor answered 0 (many columns side by side, with the same bits), and
  // finish(rhs, z) takes that z as the banded answer: kept, refined or redone as solve
  // would. factor answers the banded factorisation's status; 7 there still leaves
  // finish and solve_factored to try the stable solve.
  qmx_status_t factor(const double* w) noexcept;
  qmx_status_t solve_factored(const double* rhs, double* z) noexcept;
  qmx_status_t finish(const double* rhs, double* z) noexcept;
  const double* lower() const noexcept { return lower_; }

  // The first check finish makes, for `width` columns side by side: column j of x, rhs and z
  // (n x width, row-major) is a row, its rhs and the banded answer. kept[j] is whether finish
  // would keep that answer as it stands, decided from the same values by the same
  // operations (the error's banded solve taken a block at a time, same bits); the other
  // columns still need finish. `work` holds measure_scratch(width) doubles.
  int64_t measure_scratch(int64_t width) const noexcept { return (sys_.n + 3) * width; }
  void measure_columns(const double* x, const double* rhs, const double* z, int64_t width, double* work, bool* kept,
                       simd::Isa isa) const noexcept;

  // Whether the last answer is the banded LDL^T's (possibly refined); its pivots are then
  // pivots().
  bool kept_banded() const noexcept { return kept_banded_; }
  const double* pivots() const noexcept { return d_; }

 private:
  // The relative accuracy the last two pivots lose to cancellation (eps times main / pivot),
  // or -1 when one is not positive or the ratio overflows.
  double lost_digits() const noexcept;
  // Whether the pivots' cancellation bound alone keeps a banded z of largest |z_i| zmax
  // (without a first-difference term only).
  bool bound_stands(double lost, double zmax, double scale) const noexcept;
  // Whether the banded z, refined in place if need be, is within tolerance.
  bool banded_is_accurate(const double* w, const double* rhs, double* z, double scale) noexcept;
  qmx_status_t stable_solve(const double* w, const double* x, double* z) noexcept;

  PenalisedSystem sys_;
  double* main_ = nullptr;   // n: diag(w) + the penalty's diagonal
  double* d_ = nullptr;      // n: LDL^T pivots
  double* lower_ = nullptr;  // 2n: LDL^T sub-diagonals
  double* rows_ = nullptr;   // 6n: the stable solve's triangular rows, or the refinement's differences
  double* line_ = nullptr;   // n: the stable solve's answer, or the refinement step
  const double* x_ = nullptr;
  const double* w_ = nullptr;  // the weights factor() took
  qmx_status_t factored_ = QMX_STATUS_OK;
  double scale_ = -1.0;   // max|x|, -1 when x holds NaN or Inf
  double spread_ = 0.0;   // n sum w^2 / (sum w)^2 of the weights factor() took
  bool kept_banded_ = false;
};

}  // namespace qmx::numerics
