// The transfer fits' least squares solved from the design itself by Householder QR, never from
// its normal matrix, which squares what a near-copied channel, a lone value or columns in mixed
// units leave of a direction: the least squares of a tall design (a penalty's rows stacked
// under it where there is one), and the shifted map of fewer rows than unknowns (fit_ols).
#pragma once

#include <cstdint>
#include <vector>

#include "core/alloc.hpp"
#include "preprocessing/advanced/direct_standardization.hpp"

namespace qmx::pp::advanced {

// Scratch of the QR routes, reused across the fits of one call.
struct DesignQrWork {
  std::vector<double> stacked, tau, rhs, column_squares, null_directions;
  // The design and targets column by column, every entry written before the factor reads it.
  std::vector<double, core::UninitializedAllocator<double>> design;
  std::vector<int64_t> order, perm, null_order;
};

// B (p x q) = Z^T (Z Z^T + delta I)^-1 Y for n rows z_i of p values (row-major Z) and the n x q
// row-major Y: the shifted map of fewer rows than unknowns, from the QR factor of
// [Z^T; sqrt(delta) I]. Raises status 7 where that stacked matrix lies within what QR rounds of
// a singular one (judged by sqrt(delta), then by the factor itself, column by column).
void shifted_rows_by_qr(DesignQrWork& work, const double* Z, int64_t n, int64_t p, double delta, const double* Y,
                        int64_t q, std::vector<double>& B);

// The least squares of Y's listed rows (all when `rows` is null) on the design Z of X's same
// rows over the columns [first_col, first_col + m), then `column` when fit_intercept (p = m + 1
// unknowns, else m), stacked on `root` times the identity (`intercept_root` in the intercept's
// place) where root > 0: the ridge map (Z^T Z + diag(roots^2))^-1 Z^T Y. One column-pivoted QR
// of the design in its columns' own units keeps every direction above what the factor rounds
// of its columns, and the directions within that are null: the answer there is the one of least
// norm (the limit of a small shift): the basic solution less its least-squares fit on the null
// directions. The last `spanned.count` window columns lie in the span of the others and at most
// `spanned.picks` more directions by construction (SAPS's scores of X): they are taken last, at
// most that many, so that the fitted rows are those of the least squares on the others and
// those directions; their null directions are the known combinations where given.
// B becomes p x q (the intercept's row last, for its column as given). Returns the number of
// directions kept (p where none is null).
int64_t least_squares_from_design(DesignQrWork& work, const MatrixIn& X, const MatrixIn& Y,
                               const std::vector<int64_t>* rows, int64_t n_rows, int64_t first_col, int64_t m,
                               bool fit_intercept, double column, double root, double intercept_root,
                               const SpannedColumns& spanned, std::vector<double>& B);

}  // namespace qmx::pp::advanced
