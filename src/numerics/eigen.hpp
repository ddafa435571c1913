// Symmetric eigen-decomposition (Householder tridiagonalisation, then QL with implicit
// shifts) and the eigenpair sort. Plain kernels: row-major doubles, status codes only.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::numerics {

// The core on a symmetric n x n A (read only): d receives the eigenvalues in the order
// the QL iteration leaves them, Z (n x n, row-major, distinct from A) the eigenvectors in
// its columns. 0, 8 (64 QL iterations for one eigenvalue) or 9.
qmx_status_t symmetric_eigh(const double* A, int64_t n, double* d, double* Z) noexcept;

// Selection sort of n eigenvalues d into decreasing order, swapping the columns of the
// n x n row-major Z along. Equal values behind a moved one may change their order.
void sort_eigpairs_desc(double* Z, double* d, int64_t n) noexcept;

}  // namespace qmx::numerics

// Eigenpairs of a symmetric row-major n x n A (both triangles filled, read only). Unsorted.
// 2 null pointer (tested first), 1 n < 1, 9 size overflow or out of memory, 8 no convergence.
qmx_status_t qmx_symmetric_eigh(const double* A, int64_t n, double* eigenvalues, double* eigenvectors) noexcept;
