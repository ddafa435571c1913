// The weighted penalised least-squares solve of the Whittaker-type baselines:
//   min over z of  sum w_i (z_i - x_i)^2 + lam ||D2 z||^2 + lam_1 ||D1 (z - x)||^2,
// D1 and D2 the first- and second-difference matrices, whose normal equations are
//   A z = (diag(w) + lam D2^T D2 + lam_1 D1^T D1) z = w x + lam_1 D1^T D1 x.
//
// The banded LDL^T of the formed matrix answers first, as it always has. Its last two pivots
// carry the weighted straight line that the second-difference penalty leaves free; once lam
// outgrows the weights they are differences of numbers of size lam and lose their digits,
// and on long rows the smooth components lose digits as well. An answer of it is kept, bit
// for bit, only on evidence that those factors cannot fake (AccuracyCheck below): a bound
// proven for constant weights, or the answer's residual, taken from differences of z,
// solved, and the solution's own residual bounded through a smallest eigenvalue of A that
// is known (the smallest weight) or certified by an LDL^T of A - mu I. Otherwise the
// answer is refined and checked the same way, and failing that the system is solved as
// the stacked least-squares problem with the straight line split off: z = v + c0 + c1 t, v
// pinned to zero at the last two points, so the penalty rows sqrt(lam) D2 act on v alone
// and leave the line exact however large lam is. Givens rotations reduce it band by band,
// in O(n). That answer, too, leaves only as a check shows it: the integrated check of
// accuracy_check.hpp, which takes the exact residual as running sums in which the
// penalties telescope and needs no factors of A, for the answer as solved or refined by
// its own corrections (and, last, for the banded answer). An answer no check shows is 7,
// never 0. Rows are solved scaled by a power of two, so no answer depends on the row's
// magnitude.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "numerics/accuracy_check.hpp"
#include "virazo/common.h"

namespace qmx::numerics {

// What callers with a context report when a solve answers 7.
inline constexpr const char* kPenalisedSystemSingular =
    "penalised system is singular to working precision (weights too graded or lam too large)";

// out = v 2^k, each value rounded once (exact while it stays in the normal range). A 2^k
// above the largest double (k = 1024: the scale of a row whose largest |value| is 2^1023 or
// more) is applied in two steps, the first scaling up and so exact. out may be v.
void scale_by_power(const double* v, int64_t n, int k, double* out) noexcept;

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
  static constexpr int64_t kScratchPerValue = 17;

  // The proven bound for constant weights c (and no first-difference term): the banded
  // LDL^T's backward error is at most 4.5 eps |L||D||L^T|, whose rows sum to at most
  // 15 c (1 + 6 lam / c); through A^-1, of infinity-norm below 5 / (3 c), that puts its
  // answer within 128 eps (1 + 6 lam / c) of its own largest |z_i|.
  static double constant_weight_error_factor(double lam_over_weight) noexcept;

  PenalisedSolver() = default;
  // `scratch` holds kScratchPerValue * n doubles and outlives the solver.
  PenalisedSolver(const PenalisedSystem& system, double* scratch) noexcept;

  // The row x (n values) that the next solves are for; it outlives them.
  void set_row(const double* x) noexcept;

  // z for weights w (n values, none negative) and rhs = w x + lam_1 D1^T D1 x of the current
  // row; rhs must not overlap z. 0 with z within kTolerance max|x| of the exact solution,
  // or 7 when the system is singular to working precision (its straight line, its level
  // alone with a first-difference term, not determined by the weights beyond their
  // rounding, as with fewer than two weighted points, one with a first-difference term) or
  // so stiff that no answer can be shown accurate. A row holding NaN or Inf is solved by the
  // banded LDL^T alone, as before (7 on an exactly zero pivot).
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

  // Whether z, from any solve of the current row's system with the factored weights, is
  // shown within tolerance by the check finish makes of a banded answer.
  bool accurate(const double* rhs, const double* z) noexcept;

  // The first check finish makes, for `width` columns side by side: column j of x, rhs and z
  // (n x width, row-major) is a row, its rhs and the banded answer. kept[j] only where
  // finish keeps that answer as it stands, shown by the same check (the correction's banded
  // solve taken a block at a time, same bits); the other columns still need finish. `work`
  // holds measure_scratch(width) doubles.
  int64_t measure_scratch(int64_t width) const noexcept { return (2 * sys_.n + 19) * width; }
  void measure_columns(const double* x, const double* rhs, const double* z, int64_t width, double* work, bool* kept,
                       simd::Isa isa) const noexcept;

  // Whether the last answer is the banded LDL^T's (possibly refined); its pivots are then
  // pivots().
  bool kept_banded() const noexcept { return kept_banded_; }
  const double* pivots() const noexcept { return d_; }

 private:
  // Whether the row is solved as it is (else scaled by 2^-exponent_).
  bool direct() const noexcept;
  // The check of a candidate z of rhs b (row size `size`), into `e` its correction, whose
  // residual is taken.
  AccuracyCheck measure(const double* b, const double* z, double* e, double size) const noexcept;
  double bound_correction_residual(double emax) noexcept;
  // Whether z is shown within tolerance, by the cheapest check that shows it: the correction
  // 0, the correction solved with its residual bounded from the factors, or taken. `e` then
  // holds the correction (unless the first showed it), `check` the last check.
  bool stands(const double* b, const double* z, double* e, double size, double tolerance,
              AccuracyCheck* check) noexcept;
  // Whether a bound of this check within `tolerance` is shown by a smallest eigenvalue the
  // weights show, or (`certify`) one certified where they do not show enough.
  bool shows(const AccuracyCheck& check, double tolerance, bool certify) noexcept;
  // Keeps, refines or replaces the banded answer z of rhs b (row size `size`; the row itself
  // is x_ times x_factor there).
  qmx_status_t settle(const double* b, double* z, double size, double x_factor) noexcept;
  // A smallest eigenvalue from the gaps between the weighted points (made once per factor).
  double gap_bound() noexcept;
  // The smallest eigenvalue the weights show: the smallest weight, or gap_bound().
  double eigenvalue_shown() noexcept;
  // Whether the candidate z of the row xs_ is shown within `tolerance` by the integrated
  // check.
  bool integrated_shows(const double* z, double second_bound, double tolerance) noexcept;
  // The stable answer of the row xs_, kept where the integrated check shows it: as it is,
  // through stable solves of its own residual, and with its straight line fitted to the
  // weights' moments.
  qmx_status_t settle_stable(double* z, double tolerance) noexcept;
  // The stacked least-squares solve for the right-hand sides `rhs` gives its rows (weight,
  // second-difference and first-difference rows; see the definition).
  template <class Rhs>
  qmx_status_t stable_solve(const double* w, const Rhs& rhs, double* z) noexcept;

  PenalisedSystem sys_;
  double* main_ = nullptr;   // n: diag(w) + the penalty's diagonal
  double* d_ = nullptr;      // n: LDL^T pivots
  double* lower_ = nullptr;  // 2n: LDL^T sub-diagonals
  double* rows_ = nullptr;   // 6n: the stable solve's triangular rows, or the check's vectors
  double* line_ = nullptr;   // n: the stable solve's answer
  double* banded_ = nullptr; // n: the banded answer while it is refined
  double* corr_ = nullptr;   // n: a stable correction
  double* base_ = nullptr;   // n: the stable answer as its corrections refine it
  double* rho_ = nullptr;    // n: the second-difference part of a residual, over lam
  double* xs_ = nullptr;     // n: the scaled row
  double* bs_ = nullptr;     // n: the scaled rhs
  const double* x_ = nullptr;
  const double* w_ = nullptr;  // the weights factor() took
  qmx_status_t factored_ = QMX_STATUS_OK;
  double scale_ = -1.0;       // max|x|, -1 when x holds NaN or Inf
  int exponent_ = 0;          // the row is solved as x 2^-exponent_
  double weight_min_ = 0.0;   // of the weights factor() took
  double weight_max_ = 0.0;
  double weight_root_ = 0.0;  // sqrt(sum w), rounded up
  double weight_positive_min_ = 0.0;
  double gap_bound_ = -1.0;   // smallest_eigenvalue_from_gaps at its best, -1 until needed
  double formed_ = 0.0;        // how far the formed bands are from A's, in a row's sum
  double main_max_ = 0.0;      // the formed diagonal's largest entry (+inf: a pivot not
                               // positive, once pivots_checked_)
  bool pivots_checked_ = false;
  simd::Isa isa_ = simd::Isa::kBaseline;
  bool kept_banded_ = false;
};

}  // namespace qmx::numerics
