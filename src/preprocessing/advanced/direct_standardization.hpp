// Calibration transfer by direct standardization (DS), robust DS and piecewise DS, and
// the regularised least squares `fit_ols` / `solve_linear` that fits them (and SAPS).
// These are not the DS/PDS models of the extended PLS family: different algorithms.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "numerics/data_unit.hpp"
#include "preprocessing/advanced/advanced_transform.hpp"
#include "virazo/advanced_transforms.h"

namespace qmx::pp::advanced {

// A borrowed, read-only, contiguous row-major matrix; (i, j) at data[i * cols + j].
struct MatrixIn {
  const double* data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  double operator()(int64_t i, int64_t j) const noexcept { return data[i * cols + j]; }
};
// From a view that passed check_view.
inline MatrixIn matrix_in(const qmx_matrix_view_t& v) noexcept {
  return MatrixIn{static_cast<const double*>(v.data), v.rows, v.cols};
}

// Fills size[a], for each a of a list (increasing), with the size of vector z_a of those
// whose dot products form a Gram matrix, in the rounding of those sums, given norm[a], about
// |z_a| or more.
using GramRounding = std::function<void(const std::vector<int64_t>& which, const double* norm, double* size)>;

// Gaussian elimination with partial row pivoting, factored once so that several right-hand
// sides see exactly the pivots and operation order of eliminating each on its own.
class GaussFactor {
 public:
  // Eliminates a copy of the n x n row-major `A` (storage reused across calls); false when
  // the pivot of a column k is at most floors[k], which the caller takes in the units of A.
  bool factor(const std::vector<double>& A, int64_t n, const double* floors);
  // The same floor for every column.
  bool factor(const std::vector<double>& A, int64_t n, double floor);
  // Eliminates a Gram matrix G (n x n, entry (i, k) = z_i . z_k summed over `terms` products
  // in order, then `diagonal_adds` positive additions to the diagonal: a ridge, a shift);
  // false when a column has no pivot candidate above the rounding it carries. The pivot is
  // the largest candidate, as in `factor`, unless that one is only rounding: then the largest
  // of those above their own rounding. A candidate's rounding is what the matrix actually
  // factorised carries in that entry: the rounding of G's sums, as `rounding` measures it
  // from the order of their products, and the elimination's backward error so far. It is
  // measured only where a worst case of it would take the largest candidate for rounding.
  // With `precision` > 0 (and `rounding` given) every pivot must also carry its rounding to
  // within precision times itself, else false as well. With `measured_pivots` false the
  // measured rounding serves that test alone: the pivots are those the worst case picks.
  // With `held` given as well, a pivot short of the precision does not stop the elimination:
  // *held tells whether every pivot carried it, and the return value and the factor are
  // those of the worst case alone (factor_gram(G, n, terms)).
  bool factor_gram(const std::vector<double>& G, int64_t n, int64_t terms, const GramRounding& rounding = {},
                   int diagonal_adds = 0, double precision = 0.0, bool measured_pivots = true,
                   bool* held = nullptr);
  // Solves for the q right-hand sides held as the columns of the n x q row-major `B`,
  // overwriting B with the solutions.
  void solve(double* B, int64_t q) const noexcept;

 private:
  bool eliminate(const std::vector<double>& A, int64_t n, const double* floors);
  // The measured rounding of the candidates of column k into column_floor_ (of row `only`
  // alone when it is 0 or more).
  void measured_floors(int64_t k, int64_t only = -1);

  std::vector<double> lu_;           // U on and above the diagonal, the multipliers below
  std::vector<double> multipliers_;  // step k's multipliers of rows k+1..n-1, contiguous
  std::vector<int64_t> pivot_row_;   // row exchanged with row k at step k
  // Gram form: a bound on the size of the vector each row of the eliminated matrix is the
  // product of (rows exchanged and combined with it), the size |z_k| of each column, the
  // gamma the pivot floors read them with, and what they add below the normal range.
  std::vector<double> row_size_;
  std::vector<double> column_size_;
  double gamma_ = 0.0;
  double underflow_ = 0.0;
  // Gram form, measured: what factor_gram was given, where each row now at position i came
  // from, the vectors' sizes in the rounding of G's sums (-1 until measured) and the floors
  // of the column being judged.
  struct Measured {
    const GramRounding* rounding = nullptr;
    const std::vector<double>* G = nullptr;
    int64_t terms = 0;
    int diagonal_adds = 0;
  };
  Measured measured_;
  std::vector<int64_t> origin_, which_;
  std::vector<double> vector_size_, column_floor_;
  double precision_ = 0.0;
  bool measured_pivots_ = true;
  bool* held_ = nullptr;  // where a pivot short of precision_ is told rather than refused
  int64_t n_ = 0;
};

// The pivot floor of `solve_linear`, in the unit of the matrix eliminated.
inline constexpr double kPivotFloor = 2.220446049250313e-16;

// Solves A x = b (A n x n row-major) by Gaussian elimination with partial pivoting;
// false for a singular system, a pivot at most 2^-52 in the unit of A's largest entry.
// x becomes n values (zeros when n is 0).
bool solve_linear(std::vector<double> A, std::vector<double> b, int64_t n, std::vector<double>& x);

// Columns of a design that lie, by construction, in the span of its others and at most `picks`
// more directions (SAPS's scores of X). Each of those is taken only beyond `rounding` (one value
// per column, null: none), the rounding its values carry. `relation`, where given, is how they
// lie there: column c (counted from the first of them) is the sum over the other columns k of
// relation[k * count + c] times column k, a column of ones last for the intercept's.
struct SpannedColumns {
  int64_t count = 0;
  int64_t picks = 0;
  const double* rounding = nullptr;
  const double* relation = nullptr;
};

// Ridge-regularised least squares of Y on the columns [first_col, end_col) of X (end_col
// < 0: all columns, first_col then 0), plus a trailing intercept column when
// fit_intercept; `rows` (null: every row in order) addresses X and Y alike. Returns the
// p x q coefficients row-major (intercept row last). ridge > 0 is added to every diagonal
// element, the intercept's included.
//
// The normal matrix is eliminated where each of its pivots keeps half its digits
// (GaussFactor::factor_gram), and half those of each target's spread where the target lies far
// from zero beside it (the offset's rounding in [X, 1]'Y is magnified by the elimination; a
// constant non-zero target goes to the design at once). Elsewhere the least squares are solved from the
// design itself (least_squares_from_design): one column-pivoted QR in the columns' own units,
// stacked on the ridge's root where there is one, keeps every direction above what the factor
// rounds, and gives the directions within that the answer of least norm, the limit of the small
// shift a singular system takes. Without a ridge and with fewer rows than unknowns the map is the
// shifted one through the rows' Gram matrix (the least-norm map with the intercept's column at
// the data's magnitude), solved by QR of the rows where that matrix cannot carry it; with a
// ridge and fewer rows than unknowns, the ridge's system through the rows likewise. Status 7 is
// raised only where a ridge leaves the system within what QR rounds (a direction of the stacked
// factor within its rounding), or the rows' route where even the shift does.
//
// The last `spanned.count` columns of the range lie in the span of the others and at most
// `spanned.picks` more directions by construction (SAPS's scores of X, in the span of [X, 1]):
// without a ridge the design is singular whatever its values, so it goes to its QR at once,
// those columns taken last and at most that many of them, and the fitted rows are those of the
// least squares on the others and those directions; "fewer rows than unknowns" counts only
// these. The answer of least norm takes their null directions from `spanned.relation`.
//
// `magnitude` is the largest magnitude of X's values, and its power-of-two unit what the
// intercept column holds instead of 1 in the normal matrix, so that every entry is a
// cross-product of X's units and pivoting compares like with like; the intercept is scaled
// back. The least-norm answer is taken with the magnitude itself in that column, so that it
// is the same in any units. The intercept's ridge is ridge times the column's square, the same
// penalty on the intercept as with a column of ones. ridge itself is the caller's, in X's
// units squared.
std::vector<double> fit_ols(const MatrixIn& X, const MatrixIn& Y, bool fit_intercept, double ridge,
                            const std::vector<int64_t>* rows, int64_t first_col, int64_t end_col,
                            double magnitude, const SpannedColumns& spanned = {});

// One row through a linear map: out_row[j] = (0 + x[0] B[0][j] + ... + x[n_in-1]
// B[n_in-1][j], summed in increasing k) + B[n_in][j] with an intercept; B is
// (n_in + c) x n_out row-major. out_row must not overlap x.
void map_row(const double* x, const double* B, int64_t n_in, int64_t n_out, bool fit_intercept,
             double* out_row) noexcept;

struct DSState {
  uint8_t fit_intercept = 0;
  double ridge = 0.0;
  uint8_t fitted = 0;
  int64_t width = 0;
  // (width + c) x width row-major, c = 1 with an intercept (its row last).
  std::vector<double> coefficients;
};

struct RobustDSState : DSState {
  double trim_quantile = 0.9;
  int32_t max_iter = 3;
};

struct PDSState {
  int32_t window_size = 5;
  uint8_t fit_intercept = 0;
  double ridge = 0.0;
  uint8_t fitted = 0;
  int64_t width = 0;
  WindowList windows;
  // Per target column: one weight per source column of its window, then the intercept.
  std::vector<std::vector<double>> column_coefficients;
};

// The window of source columns of every target column: [max(0, j - h), min(n, j + h + 1))
// with h = window_size / 2.
WindowList pds_windows(int32_t window_size, int64_t n);
// Sets the width to n and rebuilds the windows.
void pds_set_windows(PDSState& state, int64_t n);

// The DS / robust DS transform: view tests, then out = X B (+ intercept row). `out` must
// not overlap X.
qmx_status_t ds_transform(const DSState& state, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out) noexcept;

// Saved state: DS and robust DS one array of coefficients; PDS one array per column.
// Save returns 0 (9 when the writer cannot grow, 2 for null arguments); load returns 0
// with the handle fitted for n_features, else 14 (9 out of memory) leaving it unchanged.
qmx_status_t direct_standardization_state_save(const qmx_pp_direct_standardization_handle_t* handle,
                                               qmx_state_writer_s* writer) noexcept;
qmx_status_t direct_standardization_state_load(qmx_pp_direct_standardization_handle_t* handle,
                                               qmx_state_reader_s* reader, int64_t n_features) noexcept;
qmx_status_t robust_direct_standardization_state_save(const qmx_pp_robust_direct_standardization_handle_t* handle,
                                                      qmx_state_writer_s* writer) noexcept;
qmx_status_t robust_direct_standardization_state_load(qmx_pp_robust_direct_standardization_handle_t* handle,
                                                      qmx_state_reader_s* reader, int64_t n_features) noexcept;
qmx_status_t piecewise_direct_standardization_state_save(
    const qmx_pp_piecewise_direct_standardization_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t piecewise_direct_standardization_state_load(qmx_pp_piecewise_direct_standardization_handle_t* handle,
                                                         qmx_state_reader_s* reader, int64_t n_features) noexcept;

}  // namespace qmx::pp::advanced

struct qmx_pp_direct_standardization_handle : qmx::pp::advanced::DSState {};
struct qmx_pp_robust_direct_standardization_handle : qmx::pp::advanced::RobustDSState {};
struct qmx_pp_piecewise_direct_standardization_handle : qmx::pp::advanced::PDSState {};
