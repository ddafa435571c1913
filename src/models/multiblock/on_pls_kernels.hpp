// The numeric kernels of OnPLS: the leading singular pair of a matrix, its numerical rank
// from its singular values, the pseudo-inverse from its cross-product, and one joint
// component of linked blocks. Internal to the multiblock fits; none reports an error.
//
// Dense matrices are row-major vectors of doubles with their sizes passed beside them;
// block lists hold one vector per block. Every output is resized and zeroed first.
#pragma once

#include <cstdint>
#include <vector>

#include "models/multiblock/toolbox.hpp"
#include "numerics/data_unit.hpp"

namespace qmx::core::multiblock {

// The convergence of the sum of score products in the multiblock power iteration, taken in
// the square of the unit of the blocks' entries; and the length below which a column of a
// joint-subspace basis (of unit length, or zero for a direction that vanished) is not
// normalised.
inline constexpr double kOnPlsSmall = 5e-08;

// The leading right singular vector v (b entries) of M (a x b) by power iteration from
// M^T times M's column of largest sum of squares, and its score u = M v (a entries), v of
// unit length. True when found; false with v = u = 0 when M^T times the start or a later
// score x vanished, within the rounding level of `source`'s size times |x| after its
// roundings and M's own sums (a size of 0, the default, takes M's own Frobenius norm), plus
// `source`'s error times |x|, that is when M holds nothing but rounding and what an earlier
// step left in it: a zero M gives zeros. What the passes leave is kept where its residual
// shows the fixed point, else it is the pair of the small Gram matrix of M's shorter side;
// where M's two leading singular values are tied within what it carries, false with `tied`
// (where given) set.
bool on_pls_pca1(const std::vector<double>& M, uint64_t a, uint64_t b, std::vector<double>& v,
                 std::vector<double>& u, RoundingSource source = {}, bool* tied = nullptr);

// The number of singular values of A (p x k) above max(p, k) * sigma_max * 2^-52, the
// singular values from a one-sided Jacobi SVD of A.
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
// of linked score products settles: after the first sweep when it vanished, after a later
// one when it moved by less than kOnPlsSmall in the square of `unit`, the unit of the
// blocks' entries. Per block: weight W[i], score T[i] = X[i] W[i] and loading P[i] =
// X[i]^T T[i] / (T[i]^T T[i]). A weight X[i]^T z that vanished against sources[i] is zero,
// and so is the loading of a score that vanished (sources empty, the default: each
// block's own Frobenius norm, n + width roundings); z counts with the rounding its linked
// scores carry, so that a weight drawn from scores of rounding alone (blocks with no joint
// direction left) is zero as well. Returns the number of sweeps run.
int on_pls_npls_1(const std::vector<std::vector<double>>& X, const std::vector<uint64_t>& widths, uint64_t n,
                  const std::vector<std::vector<int32_t>>& K, std::vector<std::vector<double>>& W,
                  std::vector<std::vector<double>>& T, std::vector<std::vector<double>>& P,
                  numerics::DataUnit unit = {}, const std::vector<RoundingSource>& sources = {});

}  // namespace qmx::core::multiblock
