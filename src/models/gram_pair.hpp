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

#include "core/context.hpp"
#include "models/pls_kernels.hpp"
#include "virazo/common.h"

namespace qmx::core {

// What the judgement of an iteration's pair comes to.
enum class PairVerdict {
  // The iteration's vector is at its fixed point: kept bit for bit.
  kConverged,
  // It is not: the Gram pair replaces it.
  kGram,
  // G's largest eigenvalue is itself within what G carries: S holds nothing above its rounding
  // (every pair of it would look tied), and the caller answers 7 naming the component.
  kVanished,
  // G's two largest eigenvalues are within what it carries (or its eigen-solve failed): the
  // data hold no dominant pair, and the caller answers 8.
  kTie,
  // Tied, where the caller asked for a choice within the tied pair (`tie_choice`): the vector
  // is that choice, taken as a Gram pair is.
  kChosen,
};

// A choice within a tied pair, for a fit run once with each to learn whether its answer
// depends on the choice (fit_past_ties): none (a tie is kTie), or the unit eigenvector of G's
// largest eigenvalue (first) or of the next (second) as the eigen-solve gives them, which are
// orthogonal and both within the tie.
enum class TieChoice : int32_t { kNone = -1, kFirst = 0, kSecond = 1 };

// The choice the fit on ctx takes within a tied pair (none without a context).
TieChoice tie_choice_of(const Context* ctx);
// A tie at `component` ends the fit: noted in ctx, and 8 with the message `fmt` naming it.
qmx_status_t tie_failure(Context* ctx, const char* fmt, int64_t component);
// A choice taken within a tied pair at `component`: noted in ctx (the last such component, as
// a count up to one past it ends within a tied space: a third value tied with the pair leaves
// a tie at the next component too).
void note_tie(Context* ctx, int64_t component);
// Where a judgement at a tie records how far a choice within it may move (Context::tie_move):
// the context's, or null without one.
double* tie_move_of(Context* ctx);

// The judgement on a Gram matrix G (q x q, q >= 2, both triangles) of the right vector `v` (q
// entries, any non-zero length; null for none) whose image S v an iteration holds as its left
// vector. What G carries is `g_rounding` (a bound on the norm of G less the exact S^T S: its
// own sums, and whatever rounding it inherits) with gamma_(8 q^2) of its trace for the
// eigen-solve and these products, and the rounding of S, `s_rounding`, which moves G's
// eigenvalues by at most 2 sqrt(lambda_1) s_rounding + s_rounding^2. The largest eigenvalue
// within that: kVanished; the two largest tied within it: kTie, or kChosen with `right` the
// chosen eigenvector (with `tie_move`, raised to how far G's rounding may turn the tied
// space towards the next value outside it: carried / (lambda_1 - lambda_next)).
// Else v is kept where the residual of l = S v / |S v|, |S S^T l - lambda
// l| (lambda its Rayleigh quotient), is within that, measured through G: l is then the exact
// dominant vector of a matrix within what S S^T carries (its eigenvalues are G's), all the
// Gram pair offers too. Otherwise kGram, `right` (q entries) the unit eigenvector of the
// largest eigenvalue (no sign rule). G is taken in its own power-of-two unit, so that data at
// any scale are judged alike. `work` holds judge_scratch_size(q) doubles; throws
// std::bad_alloc when memory runs out.
PairVerdict judge_gram_pair(const double* G, int64_t q, double g_rounding, double s_rounding, const double* v,
                            double* right, double* work, TieChoice tie_choice = TieChoice::kNone,
                            double* tie_move = nullptr);
int64_t judge_scratch_size(int64_t q);

// The judgement of the left vector `left` (rows entries) that an iteration holds for the
// dominant left singular vector of S (cols >= 2), where that vector is S v / |S v| up to the
// rounding of the product for the right vector `v` (cols entries; null where the iteration
// holds no right vector, which leaves only the Gram pair). The pair lives on S's smaller side:
// with no more columns than rows, judge_gram_pair on G = S^T S with the rounding of its sums
// and `s_rounding`; with more columns than rows (many targets), `left` itself against S S^T,
// first by its residual and the trace of S S^T from two products with S (no Gram matrix where
// they prove the fixed point), else on the rows' Gram matrix G = S S^T as judge_gram_pair
// judges a vector, `v` unused. On kGram and kChosen `left` becomes the unit left vector of the
// Gram pair (or of the choice), on the side of what it held (the passes' side: the
// eigen-solve's sign is arbitrary); on kConverged it is untouched. One row is its own
// direction: kConverged, or kVanished where S is within its rounding. S is taken in its own
// unit where its size is far from 1. `work` holds settle_scratch_size(rows, cols) doubles
// (of S's smaller side); throws std::bad_alloc when memory runs out. `gram` (cols x cols, may
// be `work` itself) is S^T S where the caller already holds it, each entry summed over S's rows
// in order as settle forms it (with no more columns than rows, and S taken as it is; null to
// form it); on return with no more columns than rows, `work` begins with S^T S as judged.
PairVerdict settle_dominant_pair(const pls::Basis& columns, int64_t rows, double s_rounding, const double* v,
                                 double* left, double* work, TieChoice tie_choice = TieChoice::kNone,
                                 const double* gram = nullptr, double* tie_move = nullptr);
int64_t settle_scratch_size(int64_t rows, int64_t cols);

// The dominant pair an iteration serves, held to what the data's own rounding moves it by. The
// judgement of settle_dominant_pair keeps a vector whose residual is within the worst-case
// rounding of S (gamma_k of its sources, k counting every sum): near a tie that lets the vector
// stray residual / gap, far beyond what a change of the data by one rounding moves the exact
// pair, and deep components of PLS2 meet such gaps. The pair is judged once more against that
// one rounding (the tie and vanishing decisions stay the first judgement's).
//
// settle_dominant_pair on S (`columns`, `rows`) with `s_rounding` and the iteration's right
// vector `v`, then, where it serves a vector (kConverged or kGram), that vector judged again
// with `s_unit`, the change one rounding of S's sources makes of S (0: S's fixed point as its
// Gram matrix resolves it, for a vector that iterated on another matrix): the passes' vector through
// `v` (S v / |S v| is `left`), the Gram pair's through S^T left. Where the second judgement
// replaces the vector, kGram with `left` the new unit vector; else the first verdict and
// `left` as it left it (a choice within a tie, `tie_choice`, is the first judgement's). `work`
// holds close_scratch_size(rows, cols) doubles; `gram` is S^T S where the caller holds it (as
// settle_dominant_pair takes it); S's Gram matrix is formed once for both judgements. Throws
// std::bad_alloc when memory runs out.
PairVerdict settle_pair_closely(const pls::Basis& columns, int64_t rows, double s_rounding, double s_unit,
                                const double* v, double* left, double* work, TieChoice tie_choice = TieChoice::kNone,
                                const double* gram = nullptr, double* tie_move = nullptr);
int64_t close_scratch_size(int64_t rows, int64_t cols);

// Whether the dominant pair of S = X^T Y (X n x p, Y n x q) is cheaper to find in the sample
// space (sample_space_pair) than from S itself: several targets, more of them than features
// (S's smaller side is then X's), and the two n x n kernels cost less than forming S.
bool pair_in_sample_space(int64_t n, int64_t p, int64_t q);

// Working storage of sample_space_pair, kept across components.
struct SampleSpaceScratch {
  std::vector<double> Kx, Ky, a, b, c, e, f, kept, panel, Yt, M, settle;
};

// The dominant left singular vector w (p entries, unit length) of S = X^T Y of the row-major
// residuals X (n x p) and Y (n x q), found in the sample space where S would be wide: for
// w = X^T a, S S^T w = X^T Ky Kx a with the kernels Kx = X X^T (given where the caller holds
// it, else formed) and Ky = Y Y^T, so the power iteration runs on a (n entries), started from
// `u` (the iteration's Y score, whose X^T u the passes took as weights), each step three n x n
// products. Its a is taken once the residual of w, |S S^T w - rho w| = (e^T Kx e / a^T Kx a)^(1/2)
// for e = Ky Kx a - rho a, is within what S carries (`s_rounding`, and the kernels' own
// sums) and rho is proven the leading eigenvalue against the trace of S S^T (sum of Kx Ky
// entrywise; as judge_gram_pair proves it). Where the steps do not get there within about the
// work of forming S, S is formed and its pair settled (settle_dominant_pair, on X's side, with
// `tie_choice`). kGram or kChosen with w, kVanished or kTie. Throws std::bad_alloc when memory
// runs out.
PairVerdict sample_space_pair(const double* X, int64_t n, int64_t p, const double* Y, int64_t q,
                              const double* Kx_given, double s_rounding, const double* u, double* w,
                              SampleSpaceScratch& scratch, TieChoice tie_choice = TieChoice::kNone,
                              double* tie_move = nullptr);

}  // namespace qmx::core
