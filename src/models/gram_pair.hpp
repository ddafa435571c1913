// The dominant singular pair of a cross-covariance with few columns, from its small Gram
// matrix: the answer of the multi-response iterations where their passes run out before they
// converge (two leading singular values close together slow a power iteration down to a
// crawl, though the pair is well determined).
#pragma once

#include <cstdint>
#include <vector>

namespace qmx::core {

// A matrix of doubles read in place: element (j, m) at data[j * row_stride + m * col_stride].
struct StridedMatrix {
  const double* data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t row_stride = 0;
  int64_t col_stride = 1;
};

enum class GramPair {
  kFound,
  // The two largest eigenvalues of the Gram matrix are within what it carries (a tie: no
  // dominant pair exists in the data), or its eigen-solve did not converge.
  kUndetermined,
};

// The dominant pair of S (cols >= 2) from G = S^T S (cols x cols, every entry summed over the
// rows in order) and its eigenpairs by numerics::symmetric_eigh: `right` (cols entries) is the
// unit eigenvector of G's largest eigenvalue lambda_1, `left` (rows entries) is
// S right / |S right|; no sign rule. The gap lambda_1 - lambda_2 is judged against what G
// carries: the rounding of its products and of the eigen-solve (gamma_k times its trace, k
// the rows plus 8 cols^2), and `s_rounding`, the rounding S brings from the data it was
// computed from (a norm), which moves G's eigenvalues by at most 2 sqrt(lambda_1) s_rounding
// + s_rounding^2. Within that, or where the eigen-solve fails, kUndetermined (`left` and
// `right` then hold nothing of use). `scratch` is working storage; throws std::bad_alloc
// when memory runs out.
GramPair dominant_pair_from_gram(const StridedMatrix& S, double s_rounding, double* left, std::vector<double>& right,
                                 std::vector<double>& scratch);

}  // namespace qmx::core
