// How every penalised solve (the Whittaker-type baselines, the ZAD Whittaker operator,
// BEADS) decides that an answer stands: evidence that the factors which produced it cannot
// fake, from the answer's residual and a smallest eigenvalue of the system that is known or
// certified.
#pragma once

#include <cmath>
#include <cstdint>

#include "numerics/rounding_bounds.hpp"

namespace qmx::numerics {

// Every penalised solve answers within kTolerance max|x| of the exact solution.
inline constexpr double kTolerance = 1e-6;

// Largest |v_i| of n values `stride` apart, or -1 when some v_i is NaN or infinite.
double max_abs(const double* v, int64_t n, int64_t stride = 1) noexcept;

// The accuracy policy of every penalised solve (the Whittaker-type baselines, the ZAD
// Whittaker operator, BEADS). A candidate answer z of a symmetric positive definite system
// A z = b is measured by its correction e, the solution (by any factors) of A e = r for its
// residual r = b - A z; r and the residual of e, r2 = r - A e, are taken with their rounding
// bounded. Then, exactly, e - (z* - z) = A^-1 (rounding - r2), whose 2-norm is at most
//   n1 / lambda + n2 / sqrt(lambda)
// for lambda at most the smallest eigenvalue of A: n1 gathers the norms of r2 and of the
// roundings that A^-1 takes as they come, n2 those that enter as P^T u for a penalty
// P^T P <= A (differences of z), whose image under A^-1 is at most |u| / sqrt(lambda).
// So z is within |e|_inf + that of the exact solution, whatever the factors were.
struct AccuracyCheck {
  double correction = 0.0;  // max |e_i|; -1 when something measured is not finite
  double n1 = 0.0;
  double n2 = 0.0;

  // The bound on max |z_i - z*_i| for a smallest eigenvalue of at least `lambda` (> 0).
  double bound(double lambda) const noexcept;
  // The least smallest eigenvalue with which bound(lambda) <= tolerance, +inf when none is.
  double lambda_needed(double tolerance) const noexcept;
  // The check of an earlier answer through this one, refined from it and `apart` (the largest
  // difference of the two, as computed) away: the earlier answer stands wherever this
  // check's bound plus that difference, rounded up for its own rounding, shows it.
  AccuracyCheck through(double apart) const noexcept;
};

// Largest |a_i - b_i| of n pairs (NaN where a difference is not a number).
double max_abs_difference(const double* a, const double* b, int64_t n) noexcept;

// How often each solve refines an answer that its first check does not show, before it gives
// it up: the penalised banded answer (the stable solve takes over), the stable answer's
// corrections, and BEADS's last step (at least kBeadsRefinements rounds, then while the
// bound still narrows, at most kBeadsMaxRefinements).
inline constexpr int kBandedRefinements = 2;
inline constexpr int kStableCorrections = 4;
inline constexpr int kBeadsRefinements = 6;
inline constexpr int kBeadsMaxRefinements = 64;

// Certifies lambda_min(A) >= `lambda` for the banded symmetric A = (main, off1, off2) of n
// rows (main formed with rounding of at most `formed` in each row's sum of |entries|): an
// LDL^T of A - mu I whose pivots are all positive makes A - mu I + F positive definite, F
// its backward error, bounded by gamma |L||D||L^T|; so lambda_min(A) > mu - |F|. `work`
// holds 3n doubles. False when it cannot be shown.
bool certify_smallest_eigenvalue(const double* main, const double* off1, const double* off2, int64_t n,
                                 double formed, double lambda, double* work) noexcept;

// A smallest eigenvalue of diag(w) + lam D2^T D2 (+ any positive semidefinite term) from the
// points J of weight at least omega alone, 0 when J has fewer than two: every z is a line
// through two points of J plus what the second differences D2 z make of the rest (between
// neighbours of J, g apart, at most g^2 / 7.94 times their norm; past the ends of J, at
// distance k, at most k times their sum), so that |z|^2 <= (1 + d) M sum over J of z_j^2 +
// (1 + 1/d) K |D2 z|^2 for any d > 0, and the eigenvalue is at least a b / (a + b) with
// a = omega / M, b = lam / K.
double smallest_eigenvalue_from_gaps(const double* w, int64_t n, double lam, double omega) noexcept;

// The second check, for answers of systems so stiff that no factors of A resolve them: it
// needs no solve with A at all. The exact residual of a candidate z' of
//   A z = diag(w) x + lam_1 D1^T D1 x,  A = diag(w) + lam D2^T D2 + lam_1 D1^T D1,
// splits as r = alpha W 1 + beta (W t + lam_1 step D1^T 1) + D2^T V2 (t the line from -1 to 1
// along the row, step = 2 / (n - 1)): the first two pieces are A 1 and A t times the line
// moments (alpha, beta), so A^-1 maps them to that line exactly, and the rest is a second
// difference, which a stiff penalty makes large and its effect small. Every piece is taken
// as running sums in which the penalty terms telescope, so no lam- or lam_1-sized entry is
// formed and cancelled; with a first-difference term r = ... + D1^T V serves as well.
//
// The bound on A^-1 of that rest: |A^-1 lam D2^T v|_inf <= bound |v|_2 for A as above (w >= 0,
// some w_i > 0, lam > 0, lam_1 >= 0), with lambda a known lower bound on A's smallest
// eigenvalue (0: none); +inf when nothing shows one. (|A^-1 lam_1 D1^T v|_inf <= sqrt(n - 1)
// |v|_2 always: 1^T W y = 0 and |D1 y|_2 <= |v|_2 for y the image.)
double second_difference_bound(const double* w, int64_t n, double lam, double lam_1, double lambda) noexcept;

// The pieces of the exact residual of z + e (e may be null: 0) as the check takes them: the
// line moments (alpha, beta) with bounds on their distance from the exact ones, so that
// r - alpha W 1 - beta (W l + 2 lam_1 D1^T 1) = D2^T V2 = D1^T V for the integer line l_i = 2 i
// - (n - 1), and V (n - 1 values) and V2 (n - 2) with bounds on their rounding, and the
// roundings s_error and u_error of the second and first differences V is taken from. The
// arrays live in `work` (6 n doubles); all null when the weights do not determine the line
// or n < 3.
struct IntegratedResidual {
  double alpha = 0.0;
  double alpha_error = INFINITY;
  double beta = 0.0;
  double beta_error = INFINITY;
  const double* v = nullptr;
  const double* v_error = nullptr;
  const double* v2 = nullptr;
  const double* v2_error = nullptr;
  const double* s_error = nullptr;
  const double* u_error = nullptr;
};
IntegratedResidual integrated_residual(const double* w, const double* x, const double* z, const double* e,
                                       int64_t n, double lam, double lam_1, double* work) noexcept;

// A bound on |z* - (z + e)|_inf from that residual, +inf when it was not made or something is
// not finite: |alpha| + (n - 1) |beta| for the line, and the least of sqrt(n - 1) |V|_2 /
// lam_1 and second_bound |V2|_2 / lam for the rest (second_bound is
// second_difference_bound's). The correction e, from any solve of the residual of z, makes
// the residual of z + e small where that of z alone is only as small as z's own rounding.
double integrated_bound(const IntegratedResidual& residual, int64_t n, double lam, double lam_1,
                        double second_bound) noexcept;
double integrated_bound(const double* w, const double* x, const double* z, const double* e, int64_t n, double lam,
                        double lam_1, double second_bound, double* work) noexcept;

// One Jacobi sweep, in double-double, on the points whose weight outweighs the penalty's
// diagonal entry there (penalty_main): e_i += r_i / (w_i + penalty_main_i) for the residual
// r of z + e. Heavy weights make the residual of a vector of doubles near the answer as large
// as the weights times its rounding; this moves the correction e to where that residual is
// as small as the penalty makes it. `work` holds n doubles.
void relax_weighted_points(const double* w, const double* x, const double* z, double* e, int64_t n, double lam,
                           double lam_1, const double* penalty_main, double* work) noexcept;

// Adds to z the line alpha + beta l of its integrated residual (l_i = 2 i - (n - 1)), which
// makes z's exact residual orthogonal to every line up to the rounding of that sum: the two
// equations the line owes to the weights (and, for its slope, to lam_1), which the penalties
// cannot see. A stiff solve loses exactly these where its rounding meets the weights. False
// (z untouched) where integrated_residual is not made: the weights do not determine the
// line (one weighted point and lam_1 = 0), or n < 3. `work` holds 6 n doubles.
bool fit_line_moments(const double* w, const double* x, double* z, int64_t n, double lam, double lam_1,
                      double* work) noexcept;

}  // namespace qmx::numerics
