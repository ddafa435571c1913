// The dominant singular pair of a cross-covariance with few columns, and the judgement of the
// pair a multi-response iteration holds. For several targets each PLS weight is the dominant
// left singular vector of the (deflated) S = X^T Y. A power step shrinks its error by
// (s2/s1)^2 a pass, so near a tie the change per pass is small long before the direction is
// right: a step test, or a count of passes, says nothing of what the iteration holds. The
// residual of the pair itself does, and the small Gram matrix G = S^T S gives the pair wherever
// it shows the iteration short of its fixed point.
#pragma once

#include <cstdint>
#include <vector>

#include "models/pls_kernels.hpp"

namespace qmx::core {

// What the judgement of an iteration's pair comes to.
enum class PairVerdict {
  // The iteration's vector is at its fixed point: kept bit for bit.
  kConverged,
  // It is not: the Gram pair replaces it.
  kGram,
  // G's two largest eigenvalues are within what it carries (or its eigen-solve failed): the
  // data hold no dominant pair, and the caller answers 8.
  kTie,
};

// The judgement on a Gram matrix G (q x q, q >= 2, both triangles) of the right vector `v` (q
// entries, any non-zero length; null for none) whose image S v an iteration holds as its left
// vector. What G carries is `g_rounding` (a bound on the norm of G less the exact S^T S: its
// own sums, and whatever rounding it inherits) with gamma_(8 q^2) of its trace for the
// eigen-solve and these products, and the rounding of S, `s_rounding`, which moves G's
// eigenvalues by at most 2 sqrt(lambda_1) s_rounding + s_rounding^2. Tied within that: kTie.
// Else v is kept where the residual of l = S v / |S v|, |S S^T l - lambda l| (lambda its Rayleigh
// quotient), is within that, measured through G: l is then the exact dominant vector of a matrix
// within what S S^T carries (its eigenvalues are G's), all the Gram pair offers too. Otherwise kGram, `right`
// (q entries) the unit eigenvector of the largest eigenvalue (no sign rule). G is taken in its
// own power-of-two unit, so that data at any scale are judged alike. `work` holds
// judge_scratch_size(q) doubles; throws std::bad_alloc when memory runs out.
PairVerdict judge_gram_pair(const double* G, int64_t q, double g_rounding, double s_rounding, const double* v,
                            double* right, double* work);
int64_t judge_scratch_size(int64_t q);

// The judgement of the left vector `left` (rows entries) that an iteration holds for the
// dominant left singular vector of S (as for dominant_pair_from_gram; cols >= 2), where that
// vector is S v / |S v| up to the rounding of the product for the right vector `v` (cols
// entries; null where the iteration holds no right vector, which leaves only the Gram pair):
// judge_gram_pair on G = S^T S with the rounding of its sums and `s_rounding`. On kGram `left`
// becomes the Gram pair's unit left vector, on the side of what it held (the passes' side:
// the eigen-solve's sign is arbitrary); on kConverged it is untouched. S is
// taken in its own unit where its size is far from 1. `work` holds settle_scratch_size(rows,
// cols) doubles; throws std::bad_alloc when memory runs out.
PairVerdict settle_dominant_pair(const pls::Basis& columns, int64_t rows, double s_rounding, const double* v,
                                 double* left, double* work);
int64_t settle_scratch_size(int64_t rows, int64_t cols);

}  // namespace qmx::core
