// The dense toolbox of the multiblock fits (O2PLS and the fits that follow it): a strict
// copy of a caller's view, column means, a Gauss-Jordan inverse, dense products, a NIPALS
// PLS kernel for several targets with its regression coefficients, and a power iteration
// for the dominant left singular vector. Internal to the multiblock fits.
//
// Dense matrices are row-major vectors of doubles, element (i, j) of an r x c matrix at
// i * c + j, with r and c passed beside them. Per-component matrices hold the component as
// the column: the entry of variable j in component k of a components lies at j * a + k.
// Every output buffer is resized and zero-filled by the routine, so a caller may pass one
// of any earlier size; whatever a routine leaves unwritten stays zero. One threshold,
// kSmall, decides every test of smallness; it is taken in the unit of the quantity tested
// (a DataUnit of the data that quantity came from), so that the same data in other units
// make the same choices. The unit 1, the default, leaves kSmall as it is.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "models/extended/frame.hpp"
#include "numerics/data_unit.hpp"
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

// What Gauss-Jordan elimination does with a column whose largest candidate pivot is below
// kSmall: fail, or pass over it (no exchange, scaling or elimination) and go on.
enum class SmallColumn { kFail, kPassOver };

// Gauss-Jordan inverse with partial pivoting (ties keep the upper row) of the n x n matrix
// A, which is reduced in place. Under kFail, false, leaving no message, at a column
// without a usable pivot; under kPassOver always true. Rows whose factor is below kSmall
// are not eliminated. `unit` is the unit of A's entries (a Gram matrix T^T T of scores
// in X's unit u has the unit u^2): A is divided by it (exactly, a power of two) before the
// elimination and the inverse after it, so that the pivots and the factors of the rows
// already reduced, which have no unit, are tested alike in every unit.
bool invert_square_gj(std::vector<double>& A, uint64_t n, std::vector<double>& Inv,
                      SmallColumn small_column = SmallColumn::kFail, DataUnit unit = {});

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

// NIPALS PLS of the (centred) X (n x p) on Y (n x q), both deflated in place, a
// components: weights W (p x a), scores T (n x a), loadings P (p x a), target loadings
// Q (q x a) and inner coefficients B (a). Every component starts from the first column of
// the current Y; at most 100 passes, convergence at a squared score change below kSmall.
// A component whose score vanishes keeps only its weight column and deflates nothing.
// Always 0: no path fails. q must be at least 1 when n and a are. `x_unit` and `y_unit`
// are the units of the data X and Y came from (before the caller deflated or
// orthogonalised them): every test of smallness is taken in the unit of the quantity it
// tests, so that a score, weight or target loading vanishes relative to that data.
qmx_status_t nipals_pls(std::vector<double>& X, std::vector<double>& Y, uint64_t n, uint64_t p, uint64_t q,
                        uint64_t a, std::vector<double>& W, std::vector<double>& T, std::vector<double>& P,
                        std::vector<double>& Q, std::vector<double>& B, DataUnit x_unit = {},
                        DataUnit y_unit = {});

// coef (p x q) = W (P^T W)^-1 diag(B) Q^T, the inverse by Gauss-Jordan steps that pass
// over a column without a usable pivot. `rotations`, when given, receives W (P^T W)^-1
// (p x a). p = 0 leaves coef empty; a = 0 gives p x q zeros and empty rotations.
void coefficients_from_nipals(const std::vector<double>& W, const std::vector<double>& P,
                              const std::vector<double>& Q, const std::vector<double>& B, uint64_t p, uint64_t q,
                              uint64_t a, std::vector<double>& coef, std::vector<double>* rotations = nullptr);

// Dominant left singular vector of M (rows x cols) by power iteration on M M^T, started
// from the column of largest sum of squares (the first on ties): v has rows entries, unit
// length, its sign that of the start. False, with v zeros, for an empty M or a largest
// column sum of squares below kSmall in the square of `unit`, the unit of M's entries (a
// cross-product X^T Y has the product of X's and Y's units).
bool dominant_direction(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& v,
                        DataUnit unit = {});

}  // namespace qmx::core::multiblock
