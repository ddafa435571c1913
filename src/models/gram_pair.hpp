// The dominant singular pair of a cross-covariance with few columns, from its small Gram
// matrix: the answer of the multi-response iterations where their passes run out before they
// converge (two leading singular values close together slow a power iteration down to a
// crawl, though the pair is well determined).
#pragma once

#include <cstdint>
#include <vector>

#include "models/pls_kernels.hpp"

namespace qmx::core {

enum class GramPair {
  kFound,
  // The two largest eigenvalues of the Gram matrix are within what it carries (a tie: no
  // dominant pair exists in the data), or its eigen-solve did not converge.
  kUndetermined,
};

// The dominant pair of the rows x cols matrix S whose columns are the vectors of `columns`
// (cols >= 2 of them, `rows` entries each), from G = S^T S (cols x cols, every entry summed
// over the rows in order) and its eigenpairs by numerics::symmetric_eigh: `right` (cols
// entries) is the unit eigenvector of G's largest eigenvalue lambda_1, `left` (rows entries)
// is S right / |S right|; no sign rule. The gap lambda_1 - lambda_2 is judged against what G
// carries: the rounding of its products and of the eigen-solve (gamma_k times its trace, k
// the rows plus 8 cols^2), and `s_rounding`, the rounding S brings from the data it was
// computed from (a norm), which moves G's eigenvalues by at most 2 sqrt(lambda_1) s_rounding
// + s_rounding^2. Within that, or where the eigen-solve fails, kUndetermined (`left` and
// `right` then hold nothing of use). `scratch` is working storage; throws std::bad_alloc
// when memory runs out.
GramPair dominant_pair_from_gram(const pls::Basis& columns, int64_t rows, double s_rounding, double* left,
                                 std::vector<double>& right, std::vector<double>& scratch);

}  // namespace qmx::core
