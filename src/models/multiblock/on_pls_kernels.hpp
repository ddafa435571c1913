// The numeric kernels of OnPLS: the leading singular pair of a matrix, the numerical rank
// and the pseudo-inverse from the matrix's cross-product, and one joint component of
// linked blocks. Internal to the multiblock fits; none reports an error.
//
// Dense matrices are row-major vectors of doubles with their sizes passed beside them;
// block lists hold one vector per block. Every output is resized and zeroed first.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/data_unit.hpp"

namespace qmx::core::multiblock {

// Smallness of norms and squared norms in the OnPLS steps, taken in the unit of the
// quantity tested: a `unit` argument is the unit of the data the routine's input came
// from (1, the default, leaves the constants as they are).
inline constexpr double kOnPlsSmall = 5e-08;

// The leading right singular vector v (b entries) of M (a x b) by power iteration from
// M^T times M's column of largest sum of squares, and its score u = M v (a entries). v is
// normalised only where its norm exceeds kOnPlsSmall in the square of `unit`, the unit of
// M's entries (M^T M v carries it), so a zero M gives v = u = 0. True when the v returned
// was normalised (has unit length), false when it was left as it came.
bool on_pls_pca1(const std::vector<double>& M, uint64_t a, uint64_t b, std::vector<double>& v,
                 std::vector<double>& u, numerics::DataUnit unit = {});

// The number of singular values of A (p x k) above max(p, k) * sigma_max * 2^-52, the
// eigenvalues of A^T A drawn one after another by deflated power iteration.
uint64_t on_pls_column_rank(const std::vector<double>& A, uint64_t p, uint64_t k);

// Z (a x n) = (A^T A)^+ A^T for A (n x a), from a cyclic Jacobi eigen-decomposition of
// A^T A with eigenvalues up to max(n, a) * lambda_max * 2^-52 dropped. The Jacobi tests
// (1e-28 on the squared off-diagonal, 1e-30 on an entry) are taken in `unit`, the unit of
// A's entries, to the powers 4 and 2.
void on_pls_pinv(const std::vector<double>& A, uint64_t n, uint64_t a, std::vector<double>& Z,
                 numerics::DataUnit unit = {});

// One joint component of the blocks X[i] (n x widths[i]): block i takes block j's score
// into account when K[i][j] > 0. Sweeps renew every block's weight from the scores of its
// linked blocks as they stand (blocks earlier in the sweep already renewed) until the sum
// of linked score products settles. Per block: weight W[i], score T[i] = X[i] W[i] and
// loading P[i] = X[i]^T T[i] / (T[i]^T T[i]), zero when that squared norm is small.
// Returns the number of sweeps run. `unit` is the unit of the blocks' entries: a weight
// X^T z, the score products and a squared score norm all carry its square.
int on_pls_npls_1(const std::vector<std::vector<double>>& X, const std::vector<uint64_t>& widths, uint64_t n,
                  const std::vector<std::vector<int32_t>>& K, std::vector<std::vector<double>>& W,
                  std::vector<std::vector<double>>& T, std::vector<std::vector<double>>& P,
                  numerics::DataUnit unit = {});

}  // namespace qmx::core::multiblock
