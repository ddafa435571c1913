// The dense toolbox of the multiblock fits (O2PLS and the fits that follow it): a strict
// copy of a caller's view, column means, a Gauss-Jordan inverse, dense products, a NIPALS
// PLS kernel for several targets with its regression coefficients, and a power iteration
// for the dominant left singular vector. Internal to the multiblock fits.
//
// Dense matrices are row-major vectors of doubles, element (i, j) of an r x c matrix at
// i * c + j, with r and c passed beside them. Per-component matrices hold the component as
// the column: the entry of variable j in component k of a components lies at j * a + k.
// Every output buffer is resized and zero-filled by the routine, so a caller may pass one
// of any earlier size; whatever a routine leaves unwritten stays zero. A test of whether a
// quantity vanished (a weight, score, cross-product or pivot) compares it with the rounding
// error it can carry: gamma_k times the size of what it was computed from, on its own
// degree, so that the same data in other units, and a small but real component, make the
// same choices. The convergence tests, and the dense routines called without those sizes,
// take the threshold kSmall in the unit of the quantity tested (the unit 1, the default,
// leaves it as it is).
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "models/extended/frame.hpp"
#include "models/gram_pair.hpp"
#include "models/model.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "virazo/common.h"

namespace qmx::core::multiblock {

inline constexpr double kSmall = 1e-12;
using ::qmx::numerics::DataUnit;

// Dense copy of a valid F64 view of any strides. 1 "%s must be a finite F64 row-major
// matrix" for a view that fails validation for any reason or is not F64; 1 "%s contains
// NaN or Inf" at a non-finite element. An empty view gives an empty buffer.
qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out);

// Column means: the frame's column_means (rows summed in order, then one multiply by
// 1/rows; cols zeros for 0 rows).
using ::qmx::core::column_means;

// s[j] += x[j] for j < n, returning the largest |x[j]| (0 for none; NaN passed over): a
// pass that sums columns measures the magnitude of what it reads.
double add_then_max_abs(double* __restrict s, const double* __restrict x, uint64_t n);

// M -= mean row by row (rows x cols), measuring on the same pass each column's centred sum
// of squares (`centred_squares`), rows added in order, taken in `raw_unit` (the unit of M as
// given: exact under 2^k scaling, and no square leaves the doubles); returns the largest
// centred magnitude.
double subtract_measured(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& mean,
                         DataUnit raw_unit, std::vector<double>& centred_squares);

// The Frobenius norm of n values summed in `unit`, the unit of their largest magnitude, in
// numerics::norm_in_unit's four running sums; the last n mod 4 squares are added after
// those are combined.
double norm_in(const double* x, size_t n, DataUnit unit);

// numerics::norm_in_unit(x, n) for a caller that holds the unit of the n values already
// (the unit of their largest magnitude): the same sums, the same bits, without the pass
// that finds the largest magnitude.
double norm_in_unit_of(const double* x, size_t n, DataUnit unit);

// After subtract_measured (M centred by `mean`, its centred sums of squares `squares` taken
// in `unit`): every column constant once centred (numerics::constant_once_centred) is made
// exactly zero, and `squares` becomes each column's size for the tests of vanishing, its
// centred norm with what centring rounded off it (numerics::centred_column_size; 0 for a
// constant column). `largest` is the largest centred magnitude subtract_measured returned;
// returns the largest magnitude left, measured again only when a column was zeroed.
double size_centred_columns(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& mean,
                            DataUnit unit, std::vector<double>& squares, double largest);

// What a centred copy keeps for the tests of vanishing: the size of the data it works on,
// that is of the centred columns with what centring rounded off each (the Frobenius norm of
// the column sizes of size_centred_columns, which the centred and deflated copy keeps), of
// the whole and of the first column, every column's size, and the unit of the centred values.
// A column constant once centred is exactly zero in the copy and has size 0.
struct Centred {
  double size = 0.0;
  double first_size = 0.0;
  std::vector<double> column_sizes;
  DataUnit unit;
};

// mean = column_means of M (rows x cols, finite values), then M centred by it with the
// bits of subtract_from_rows, measured on the way (two passes over M), and its columns
// constant once centred made zero.
Centred centre_measured(std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& mean);

// What Gauss-Jordan elimination does with a column without a usable pivot: fail, or pass
// over it (no exchange, scaling or elimination) and go on.
enum class SmallColumn { kFail, kPassOver };

// Gauss-Jordan inverse with partial pivoting (ties keep the upper row) of the n x n matrix
// A, which is reduced in place. Under kFail, false, leaving no message, at a column
// without a usable pivot; under kPassOver always true. Given `roundings` (those that formed
// A's entries), a pivot is unusable when within the rounding level of its column of A as
// given, after those roundings and three per elimination step before it (a column that
// depends on the earlier ones up to rounding, at any scale of that column), or at most
// `vanished` (for a Gram matrix S^T S of scores, the square of the rounding level of the
// data the scores came from: a score column that vanished), and only rows whose factor is
// zero are not eliminated. Without them (0, the default), a pivot below kSmall is unusable
// and rows whose factor is below kSmall are not eliminated. `unit` is the unit of A's
// entries (a Gram matrix T^T T of scores in X's unit u has the unit u^2): A is divided by
// it (exactly, a power of two) before the elimination and the inverse after it, so that
// the factors of the rows already reduced, which have no unit, and of the others are
// tested alike in every unit.
bool invert_square_gj(std::vector<double>& A, uint64_t n, std::vector<double>& Inv,
                      SmallColumn small_column = SmallColumn::kFail, DataUnit unit = {}, int64_t roundings = 0,
                      double vanished = 0.0);

// M^T (cols x rows) of the rows x cols matrix M; only its first rows * cols entries are
// read, so the leading rows of a taller matrix can be transposed alone.
std::vector<double> transpose(const std::vector<double>& M, uint64_t rows, uint64_t cols);

// C (m x n) = A (m x k) B (k x n). Exactly zero entries of A are skipped (NaN is not).
void matmul(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
            std::vector<double>& C);

// C (m x n) = A (m x k) B^T, B n x k; each entry summed over k in order, zero entries of
// A skipped.
void matmul_NT(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
               std::vector<double>& C);

// C (k x n) = A^T B for A (m x k) and B (m x n); each entry summed over the m rows in
// order, zero entries of A skipped. The cross-products X^T Y of the fits.
void matmul_TN(const std::vector<double>& A, const std::vector<double>& B, uint64_t m, uint64_t k, uint64_t n,
               std::vector<double>& C);

// C (m x q) = A (m x a) diag(d) Q^T for Q (q x a): each entry the sum over k, in order, of
// A[i][k] * d[k] * Q[l][k]. A component's contribution weighted by its inner coefficient.
void matmul_scaled_NT(const std::vector<double>& A, const std::vector<double>& d, const std::vector<double>& Q,
                      uint64_t m, uint64_t a, uint64_t q, std::vector<double>& C);

// row (cols entries) = sum over k < c of t[k] times row k of Pt (c x cols), zero t[k]
// skipped: one row of T P^T from T's row and P^T, so that no full product is stored.
void outer_row(const double* t, const std::vector<double>& Pt, uint64_t c, uint64_t cols, std::vector<double>& row);

// M (cols x a) = (A - S V^T)^T S for A (n x cols), V (cols x a) and S = A V (n x a): how
// the part of A outside V's columns covaries with A's scores on them. The residual is
// formed and added in one row at a time, rows in order, zero residual entries skipped.
void residual_cross_scores(const std::vector<double>& A, const std::vector<double>& V, const std::vector<double>& S,
                           uint64_t n, uint64_t cols, uint64_t a, std::vector<double>& M);

// The column of M (rows x cols, cols >= 1) with the largest sum of squares, the first of
// equals; `sums` receives every column's sum of squares, rows added in order.
uint64_t heaviest_column(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& sums);

// What a matrix carries of rounding, for the tests of vanishing. `size` is the size of the
// centred data it came from (Centred::size, which a deflated or orthogonalised copy keeps;
// for a product of two such matrices, the product of their sizes) and `roundings` those on
// its longest path so far (the sums of the centring and the products, four more per
// deflation or orthogonalisation step): gamma_k times the size bounds what its own rounding
// left. `error` bounds, as a Frobenius norm, what a step that magnifies rounding left in it
// beyond that: a deflation along a direction normalised from a small vector (see O2PLS)
// leaves part of that direction's rounding outside the matrix's rows, where no later step
// takes it out.
struct RoundingSource {
  double size = 0.0;
  int64_t roundings = 0;
  double error = 0.0;
};

// The rounding level of a product of A and B (A^T B, or A v for a vector v): the rounding
// each carries from its path times the size of the other, after `roundings` roundings, and
// the error each carries beyond that times the norm of the other as it is (`b_norm` is
// read only where a carries an error, `a_norm` only where b does).
inline double product_level(const RoundingSource& a, double a_norm, const RoundingSource& b, double b_norm,
                            int64_t roundings) noexcept {
  double level = numerics::rounding_level(a.size, roundings) * b.size;
  if (a.error > 0.0) level += a.error * b_norm;
  if (b.error > 0.0) level += a_norm * b.error;
  return level;
}

// The rounding level of a score A v of a weight v of unit length, after `roundings`.
inline double score_rounding_level(const RoundingSource& a, int64_t roundings) noexcept {
  double level = numerics::rounding_level(a.size, roundings);
  if (a.error > 0.0) level += a.error;
  return level;
}

// The same after a's own roundings.
inline double score_rounding_level(const RoundingSource& a) noexcept { return score_rounding_level(a, a.roundings); }

// What the NIPALS kernel's tests of vanishing measure against: X, Y, Y's first column
// (every component starts from it) and the size of each of Y's columns (each entry of
// Y^T t is measured against its own column); the kernel counts from the longer of X's and
// Y's paths (the sums of the centring and the products, n + p + q, and four per deflation
// or orthogonalisation step). A size of 0, or no column sizes, takes the norms of the
// matrix or columns given, and no roundings n + p + q.
struct NipalsSources {
  RoundingSource x;
  RoundingSource y;
  RoundingSource y0;
  std::vector<double> y_columns;
  // X's norm as given (numerics::norm_in_unit), where the caller measured it already;
  // negative where not.
  double x_norm = -1.0;
  // Where given (one per column of X), the size each column carries its rounding from: X's
  // columns are in units far apart, and the weight the passes leave is kept only where each
  // of its entries is at the fixed point within its own column's rounding (else the Gram pair).
  std::vector<double> x_columns;
};

// NIPALS PLS of the (centred) X (n x p) on Y (n x q), both deflated in place, a
// components: weights W (p x a), scores T (n x a), loadings P (p x a), target loadings
// Q (q x a) and inner coefficients B (a). Every component starts from the first column of
// the current Y; at most 100 passes, convergence at a squared score change below kSmall
// in the square of `x_unit`, the unit of the centred X. A weight X^T u, a score X w or a
// cross-product Y^T t (every entry) within the rounding level of what it came from
// (`sources`, four more roundings per component deflated here) has vanished: the passes
// stop there, and a component whose score vanished (or whose first weight did) keeps only
// its weight column and deflates nothing. With several targets the weight the passes leave
// (on the step test or their count) is judged by its residual against X^T Y: kept at the
// fixed point, else the pair of X^T Y's small Gram matrix (the score, target loadings and
// target score then follow from it); 8, with the component in `tied` (where given), where
// X^T Y's two leading singular values are tied within what it carries. Otherwise 0. q must
// be at least 1 when n and a are. With `ctx`, a run past a tie (fit_past_ties) takes the
// context's choice within a tied pair instead, and the tie is noted in it.
qmx_status_t nipals_pls(std::vector<double>& X, std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                        uint64_t a, std::vector<double>& W, std::vector<double>& T, std::vector<double>& P,
                        std::vector<double>& Q, std::vector<double>& B, DataUnit x_unit = {},
                        const NipalsSources& sources = {}, uint64_t* tied = nullptr, Context* ctx = nullptr);

// NIPALS PLS of Y on X alone (both centred, not scaled; `a` components, the scores kept), as the
// core fits it: what one block without orthogonal components makes of SO-PLS and O2PLS, so that
// they answer, refuse and judge a tie as the core does. A tie (8) is named at its component
// (ctx.tie_component) as "<prefix>iteration failed to converge at component k<suffix>"; a
// refusal of a component (7) carries the core's message between `prefix` and `suffix`.
qmx_status_t nipals_on_x(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t a,
                         const char* prefix, const char* suffix, ModelHolder& model);

// What a multiblock fit with one block makes of nipals_on_x: the means, the coefficients on
// X's columns (p x q) and the in-sample predictions, the means and T Q^T (n x q), written only
// on success, which also empties the context's error text.
qmx_status_t one_block_nipals(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, int32_t a,
                              const char* prefix, const char* suffix, std::vector<double>& x_mean,
                              std::vector<double>& y_mean, std::vector<double>& coefficients,
                              std::vector<double>& predictions);

// coef (p x q) = W (P^T W)^-1 diag(B) Q^T, the inverse by Gauss-Jordan steps that pass
// over a column without a usable pivot. `rotations`, when given, receives W (P^T W)^-1
// (p x a). p = 0 leaves coef empty; a = 0 gives p x q zeros and empty rotations.
void coefficients_from_nipals(const std::vector<double>& W, const std::vector<double>& P,
                              const std::vector<double>& Q, const std::vector<double>& B, uint64_t p, uint64_t q,
                              uint64_t a, std::vector<double>& coef, std::vector<double>* rotations = nullptr);

// Dominant left singular vector of M (rows x cols) by power iteration on M M^T, started
// from the column of largest sum of squares (the first on ties): v has rows entries, unit
// length, its sign that of the start. kNone, with v zeros, for an empty M or one that
// vanished. Given `levels` (one per column: the rounding each column carries from what it
// was computed from, as the product_level of X and column l of Y for a cross-product
// X^T Y), M vanished when every column's norm is within its level, and the iteration
// stops at an M M^T v within the rounding level of M's own norm squared. Without them (the
// default), both tests take kSmall in the square of `unit`, the unit of M's entries,
// against the largest column sum of squares and the norm of M M^T v. With two rows and two
// columns or more, what the passes leave (on the step test or their count) is judged by its
// residual against M, which carries the levels' root sum of squares: kept at the fixed
// point, else the pair of M's small Gram matrix on the passes' side; kTie where M's two
// leading singular values are tied within that, or, given a choice within a tied pair
// (`tie_choice`), kFound with the chosen vector and `tie_move` (where given) raised to how far
// M's rounding may turn that choice (settle_dominant_pair).
CrossDirection dominant_direction(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& v,
                                  DataUnit unit = {}, const std::vector<double>* levels = nullptr,
                                  TieChoice tie_choice = TieChoice::kNone, double* tie_move = nullptr);

}  // namespace qmx::core::multiblock
