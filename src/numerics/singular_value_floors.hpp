// Proven lower bounds on the leading singular values of a matrix as computed, for rank
// decisions: a singular value counts as present only where its floor clears the rounding
// the matrix carries (Weyl: the exact matrix's singular value is then not zero).
#pragma once

#include <cstdint>
#include <vector>

namespace qmx::numerics {

// Lower bounds on the `count` leading singular values of the row-major rows x cols matrix
// A, from a one-sided Jacobi SVD of A (or of A^T, whichever is tall) in A's own unit, checked
// a posteriori: with W = U diag(S) and V the factors it returns, for the l leading columns
//   sigma_l(A) >= sigma_l(A V_l) / |V_l|,   sigma_l(A V_l) >= sigma_l(W_l) - |A V_l - W_l|,
//   sigma_l(W_l) >= S_l sqrt(1 - |U_l^T U_l - I|),   |V_l| <= sqrt(1 + |V_l^T V_l - I|),
// each norm measured and widened by the rounding of its own measurement, so the bounds hold
// whatever the rotations' accuracy. Entries past min(rows, cols), or once a bound reaches 0,
// are 0; where the rotations do not converge there is no bound and every entry is the
// largest double. Throws std::bad_alloc when working storage cannot be had.
std::vector<double> singular_value_floors(const double* A, int64_t rows, int64_t cols, int64_t count);

// How many of the `count` leading singular values of A are proven above `level`: at most
// min(count, rows, cols). First from the floors of a few columns of A chosen by pivoted
// Gram-Schmidt (a column subset's singular values are at most A's), which settle it at the
// cost of a thin SVD wherever A holds that many well-separated directions; else from
// singular_value_floors of A itself.
int64_t singular_values_above(const double* A, int64_t rows, int64_t cols, int64_t count, double level);

}  // namespace qmx::numerics
