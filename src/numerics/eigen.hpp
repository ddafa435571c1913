// Symmetric eigen-decomposition (Householder tridiagonalisation, then QL with implicit
// shifts) and the eigenpair sort. Plain kernels: row-major doubles, status codes only.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "virazo/common.h"

namespace qmx::numerics {

// The core on a symmetric n x n A (read only): d receives the eigenvalues in the order
// the QL iteration leaves them, Z (n x n, row-major, distinct from A) the eigenvectors in
// its columns. 0, 8 (64 QL iterations for one eigenvalue) or 9.
qmx_status_t symmetric_eigh(const double* A, int64_t n, double* d, double* Z) noexcept;

// QL with implicit shifts on a symmetric tridiagonal matrix (tqli): d (n entries) its
// diagonal, e (n entries) its off-diagonal, e[i] coupling d[i] and d[i + 1], e[n - 1] = 0.
// Each plane rotation updates rows i and i + 1 of the row-major n x n Zt (eigenvectors as
// rows). An off-diagonal e[m] counts as zero when |e[m]| <= relative (|d[m]| + |d[m + 1]|) or
// |e[m]| <= absolute. d ends as the eigenvalues, unsorted; false when one of them takes
// more than max_sweeps sweeps.
// Built for the widest instruction set the processor runs; the second form names the build
// (every build gives the same bits).
bool ql_implicit_shifts(int64_t n, double* Zt, double* d, double* e, double relative, double absolute,
                        int max_sweeps) noexcept;
bool ql_implicit_shifts(int64_t n, double* Zt, double* d, double* e, double relative, double absolute,
                        int max_sweeps, simd::Isa isa) noexcept;

// Eigenpairs of the p x p matrix S = a A^T A + b B^T B (A na x p and B nb x p, row-major;
// a and b of any sign) from the rows themselves, by one-sided Jacobi rotations of the
// columns of the stacked rows [A; B]; S is never formed. Each rotation turns every row on its
// own, so a row many orders larger than the others leaves them their own digits, where S
// formed as a sum keeps of them only that row's rounding, and so do its small eigenvalues.
// A pair of columns counts as S-orthogonal when its product is within the rounding of the
// products, 4 u sqrt(na + nb) of the columns' norms (|a| and |b| for the weights), and a
// column within that part of all the columns' norms as null. With `null_by_carried`, a column
// is null only within that part of what its rotations combined, sum_a |v_a| |z_a| over the
// columns' starting norms, so that columns in units far below the others keep turning.
// d receives the eigenvalues, unsorted; VT (p x p, row-major) the eigenvectors as rows. 0, 8
// (60 sweeps without convergence) or 9.
qmx_status_t weighted_gram_eigh(const double* A, int64_t na, double a, const double* B, int64_t nb, double b,
                                int64_t p, double* d, double* VT, bool null_by_carried = false) noexcept;

// x, y <- c x - s y, s x + c y over n entries: one plane rotation of two rows.
void rotate_rows(double* x, double* y, int64_t n, double c, double s) noexcept;

// Selection sort of n eigenvalues d into decreasing order, swapping the columns of the
// n x n row-major Z along. Equal values behind a moved one may change their order.
void sort_eigpairs_desc(double* Z, double* d, int64_t n) noexcept;

}  // namespace qmx::numerics

// Eigenpairs of a symmetric row-major n x n A (both triangles filled, read only). Unsorted.
// 2 null pointer (tested first), 1 n < 1, 9 size overflow or out of memory, 8 no convergence.
qmx_status_t qmx_symmetric_eigh(const double* A, int64_t n, double* eigenvalues, double* eigenvectors) noexcept;
