// How every penalised solve (the Whittaker-type baselines, the ZAD Whittaker operator,
// BEADS) decides that an answer stands: evidence that the factors which produced it cannot
// fake, from the answer's residual and a smallest eigenvalue of the system that is known or
// certified.
#pragma once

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
};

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

}  // namespace qmx::numerics
