// The matrix-vector passes of the PLS component loops over a row-major residual X (n x p).
// Every output element is its own sum, taken in the natural index order (rows in order
// for X^T v, features in order for X w); blocking only interleaves independent sums, so
// the results are those of the plain loops.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/simd.hpp"
#include "numerics/data_unit.hpp"

namespace qmx::core::pls {

// Rows of X packed at a time by gram_rows.
inline constexpr int64_t kGramPanelRows = 8;

// a . b summed in index order.
inline double dot(const double* a, const double* b, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Index of the largest |v[j]|, the first one on ties (the sign rule's anchor).
inline int64_t argmax_abs(const double* v, int64_t n) {
  int64_t best = 0;
  for (int64_t j = 1; j < n; ++j) {
    if (std::fabs(v[j]) > std::fabs(v[best])) best = j;
  }
  return best;
}

// The start of a NIPALS component on the Y residual (n x q): columns whose entries are
// all below 10 eps in magnitude become exactly zero, then the first column holding an
// entry above eps is returned, or -1 when none is left; eps is taken in the unit of Y.
int64_t nipals_start_column(double* Y, int64_t n, int64_t q, numerics::DataUnit unit);

// x[j] -= v[j] for j < p, returning the largest |x[j]| after (0 for p = 0; NaN passed
// over): the centring pass measures what it writes for the data's unit.
double subtract_then_max_abs(double* x, const double* v, int64_t p);

// The passes of centring and scaling over a row-major rows x p matrix X, each element on its
// own (so the bits of the plain loops) and each column taking its rows in order: the column
// sums s[j] += X[i][j]; the column sums of squares s[j] += X[i][j]^2; v subtracted from every
// row, returning the largest magnitude written when `largest` (else 0) and adding the
// squares of what it wrote to ss when ss is not null; every row divided by v.
void add_rows_into(double* s, const double* X, int64_t rows, int64_t p);
// top[j] becomes the larger of top[j] and every |X[i][j]| (a NaN is passed over).
void column_largest_into(double* top, const double* X, int64_t rows, int64_t p);
void add_row_squares_of(double* s, const double* X, int64_t rows, int64_t p);
// The column sums of squares s[j] += X[i][j]^2 and, on the same pass, each column's largest
// magnitude top[j] (NaN passed over, as a NaN value leaves s[j] NaN).
void add_row_squares_and_largest(double* s, double* top, const double* X, int64_t rows, int64_t p);
double subtract_from_rows(double* X, int64_t rows, int64_t p, const double* v, bool largest, double* ss = nullptr);
void divide_rows_by(double* X, int64_t rows, int64_t p, const double* v);

// Whether all n values are finite, found without a branch per value (for a dense copy that
// names the first value that is not only when there is one).
bool all_finite_values(const double* x, int64_t n);

// Whether X holds no component for Y: every one of X's x_count values exactly zero (every row
// alike once centred) while some one of Y's y_count values is not. A component loop whose
// cross-product is exact zeros ends with what it found where Y has nothing left; where X
// holds nothing at all, its first component is refused, as NIPALS refuses it.
bool x_holds_nothing_for(const double* X, int64_t x_count, const double* Y, int64_t y_count);

// w[j] = sum over i of X[i][j] * u[i].
void xt_times(const double* X, int64_t n, int64_t p, const double* u, double* w);

// X -= t l^T, and on the same pass w = X^T u of the deflated rows.
void deflate_then_xt_times(double* X, int64_t n, int64_t p, const double* t, const double* l, const double* u,
                           double* w);

// X -= t l^T when t is not null, and on the same pass M = (X^T Y)^T of the (deflated)
// rows: M[m][j] = sum over i of X[i][j] * Yt[m][i], with Yt the q x n transpose of Y and
// M q x p.
void deflate_then_xt_matrix(double* X, int64_t n, int64_t p, const double* t, const double* l, const double* Yt,
                            int64_t q, double* M);

// M = (X^T Y)^T of X as it is, as deflate_then_xt_matrix forms it.
void xt_matrix(const double* X, int64_t n, int64_t p, const double* Yt, int64_t q, double* M);

// out (k x p) = C X for C (k x n) and X (n x p), each entry 0 + C[r][0] X[0][j] + C[r][1]
// X[1][j] + ... in row order (the sums xt_matrix forms for Yt = C), written rather than added.
// Built for the widest instruction set the processor runs; the second form names the build.
void combine_rows(const double* C, int64_t k, int64_t n, const double* X, int64_t p, double* out);
void combine_rows(const double* C, int64_t k, int64_t n, const double* X, int64_t p, double* out, simd::Isa isa);

// S (p x q) = X^T Y for X (n x p) and Y (n x q): each entry 0 + X[0][j] Y[0][m] + X[1][j]
// Y[1][m] + ... in row order (combine_rows' sums with X read by columns), written rather than
// added; every build gives the same bits.
void cross_rows(const double* X, int64_t n, int64_t p, const double* Y, int64_t q, double* S);

// X -= t l^T.
void deflate(double* X, int64_t n, int64_t p, const double* t, const double* l);

// t[i] = sum over j of X[i][j] * w[j]. Built for the widest instruction set the processor
// runs; the second form names the build (every build gives the same bits).
void x_times(const double* X, int64_t n, int64_t p, const double* w, double* t);
void x_times(const double* X, int64_t n, int64_t p, const double* w, double* t, simd::Isa isa);

// t = X w, and on the same pass xtt = X^T t.
void x_times_then_xt(const double* X, int64_t n, int64_t p, const double* w, double* t, double* xtt);

// Scratch doubles gram_rows needs for rows of p features.
int64_t gram_scratch_size(int64_t p);

// G = X X^T (n x n, symmetric): G[i][l] = sum over j of X[i][j] * X[l][j]. `scratch`
// holds gram_scratch_size(p) doubles. Built for the widest instruction set the processor
// runs; the second form names the build (every build gives the same bits).
void gram_rows(const double* X, int64_t n, int64_t p, double* scratch, double* G);
void gram_rows(const double* X, int64_t n, int64_t p, double* scratch, double* G, simd::Isa isa);

// How pair_rows combines two rows: their dot product or their squared Euclidean distance,
// the terms added in feature order.
enum class RowPair { kDot, kSquaredDistance };

// D = the squared distances between the rows of X (n x n, symmetric), formed as gram_rows
// forms its products; `scratch` as for gram_rows.
void distance_rows(const double* X, int64_t n, int64_t p, double* scratch, double* D);

// out (m x n)[i][l] = the pair of row i of A (m x p) and row l of B (n x p); `scratch`
// holds gram_scratch_size(p) doubles. Every build gives the same bits.
void pair_rows(RowPair pair, const double* A, int64_t m, const double* B, int64_t n, int64_t p, double* scratch,
               double* out);
void pair_rows(RowPair pair, const double* A, int64_t m, const double* B, int64_t n, int64_t p, double* scratch,
               double* out, simd::Isa isa);

// Semi-orthogonality (Parlett and Scott 1979; Simon 1984): while every cosine between a new
// vector and the unit vectors before it is within sqrt(eps), projections taken with them are
// as accurate as with exactly orthogonal vectors. A solver that deflates implicitly (from the
// cross-covariance or a kernel) loses orthogonality in proportion to what it has removed;
// beyond this level the loss would carry forward, and the new vector is re-orthogonalised.
inline constexpr double kSemiOrthogonal = 0x1p-26;

// `count` vectors of `len` entries each, element i of vector b at
// data[b * vector_stride + i * element_stride] (rows of a row-major matrix: stride len and 1;
// its columns: stride 1 and the row length).
struct Basis {
  const double* data = nullptr;
  int64_t count = 0;
  int64_t vector_stride = 0;
  int64_t element_stride = 1;
};

// c[b] = basis_b . x for b < count, each sum taken in element order. Built for the widest
// instruction set the processor runs; the second form names the build (every build gives
// the same bits).
void basis_coefficients(const Basis& V, const double* x, int64_t len, double* c);
void basis_coefficients(const Basis& V, const double* x, int64_t len, double* c, simd::Isa isa);

// x -= sum over b of c[b] basis_b, each element's terms in order of b; builds as for
// basis_coefficients.
void subtract_basis(const Basis& V, const double* c, double* x, int64_t len);
void subtract_basis(const Basis& V, const double* c, double* x, int64_t len, simd::Isa isa);

// Selective re-orthogonalisation of x against the unit basis vectors: when the largest
// |basis_b . x| exceeds kSemiOrthogonal |x|, the projections are taken out twice (classical
// Gram-Schmidt twice is enough: Giraud, Langou and Rozloznik 2005) and their coefficients
// summed into `total` (count entries, zeroed first), so that a vector tied to x linearly (the
// weights r of a score t = X r) can follow with subtract_basis. `c` is scratch of count
// entries. Returns whether it acted; otherwise x and `total` are untouched.
bool reorthogonalise(const Basis& V, double* x, int64_t len, double* total, double* c);

// A column more than this share of whose unit vector lies in the span of a loading basis
// has what the basis leaves of it measured by OpenColumns; any other counts whole.
inline constexpr double kInsideBasis = 0.75;

// What the orthonormal basis rows V[0..a) (each of p entries) leave open of each column, for
// rounding levels taken column by column in the directions a basis has not yet taken. A
// column whose unit vector lies mostly in their span (its sum of squared basis entries,
// `inside`, above kInsideBasis) gets |Pi e_i|, Pi the basis projections in order, measured
// with the rounding of the measure added; the others count whole. At most a / kInsideBasis
// columns are measured, none where the loadings spread over many columns.
struct OpenColumns {
  std::vector<uint64_t> index;
  std::vector<double> part;
  std::vector<double> r, masked;

  void measure(const std::vector<double>& V, uint64_t a, uint64_t p, const std::vector<double>& inside);

  // The size of x (one non-negative value per column, of norm x_norm) in the open
  // directions: the norm over the columns counted whole plus each measured column's value
  // times its open part.
  double size_of(const std::vector<double>& x, double x_norm);
};

}  // namespace qmx::core::pls
