// The dominant pair an iteration serves, held to what the data's own rounding moves it by. The
// judgement of settle_dominant_pair keeps a vector whose residual is within the worst-case
// rounding of S (gamma_k of its sources, k counting every sum): near a tie that lets the vector
// stray residual / gap, far beyond what a change of the data by one rounding moves the exact
// pair, and deep components of PLS2 meet such gaps. The pair is judged once more against that
// one rounding (the tie and vanishing decisions stay the first judgement's).
#pragma once

#include <cstdint>

#include "models/gram_pair.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core {

// settle_dominant_pair on S (`columns`, `rows`) with `s_rounding` and the iteration's right
// vector `v`, then, where it serves a vector (kConverged or kGram), that vector judged again
// with `s_unit`, the change one rounding of S's sources makes of S: the passes' vector through
// `v` (S v / |S v| is `left`), the Gram pair's through S^T left. Where the second judgement
// replaces the vector, kGram with `left` the new unit vector; else the first verdict and
// `left` as it left it (a choice within a tie, `tie_choice`, is the first judgement's). `work`
// holds close_scratch_size(rows, cols) doubles; `gram` is S^T S where the caller holds it (as
// settle_dominant_pair takes it); S's Gram matrix is formed once for both judgements. Throws
// std::bad_alloc when memory runs out.
PairVerdict settle_pair_closely(const pls::Basis& columns, int64_t rows, double s_rounding, double s_unit,
                                const double* v, double* left, double* work, TieChoice tie_choice = TieChoice::kNone,
                                const double* gram = nullptr);
int64_t close_scratch_size(int64_t rows, int64_t cols);

}  // namespace qmx::core
