// The dominant singular pair of a cross-covariance with few columns, and the judgement of the
// pair a multi-response iteration holds. For several targets each PLS weight is the dominant
// left singular vector of the (deflated) X^T Y. A power step shrinks its error by (s2/s1)^2 a
// pass, so near a tie the change per pass is small long before the direction is right: a step
// test, or a count of passes, says nothing of what the iteration holds. The residual of the
// pair itself does, and the small Gram matrix S^T S gives the pair wherever it shows the
// iteration short of its fixed point.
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

// What the judgement of an iteration's pair comes to.
enum class PairVerdict {
  // The iteration's vector is at its fixed point: kept bit for bit.
  kConverged,
  // It is not: `left` now holds the Gram pair's unit left vector (no sign rule).
  kGram,
  // G's two largest eigenvalues are within what it carries (or its eigen-solve failed): the
  // data hold no dominant pair, and the caller answers 8.
  kTie,
};

// Judges the vector `left` (rows entries, any non-zero length) that an iteration holds for the
// dominant left singular vector of S (as for dominant_pair_from_gram; cols >= 2). With l its
// unit vector, c = S^T l and the residual r = S c - (l . S c) l: l is kept where |r| is within
// what its own products carry and what the data's rounding moves S S^T l by: `s_rounding`, the
// rounding S brings from the data, and `iterated_rounding`, a bound on how far the products
// the iteration took may differ from S (0 where it ran on S itself). l is then an exact
// singular vector of a matrix within the data's rounding of S, which is all the Gram pair
// offers too. Otherwise `left` becomes the Gram pair's left vector. Either way the gap is
// judged first, as dominant_pair_from_gram judges it (with `s_rounding`). S is
// taken in its own power-of-two unit, so that data at any scale are judged alike. `scratch` is
// working storage; throws std::bad_alloc when memory runs out.
PairVerdict settle_dominant_pair(const pls::Basis& columns, int64_t rows, double s_rounding, double iterated_rounding,
                                 double* left, std::vector<double>& scratch);

}  // namespace qmx::core
