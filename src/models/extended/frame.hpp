// The frame the extended PLS fits share: the affine result record, the checks and dense
// copies of the two data matrices, column means, a least-squares solve, and the SIMPLS
// kernel that turns centred data into a coefficient matrix.
//
// Dense matrices are row-major vectors of doubles: element (i, j) of an r x c matrix is at
// i * c + j. In every fit n is the row count of X, p its column count, q that of Y.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "models/pls_kernels.hpp"
#include "models/simpls_scratch.hpp"
#include "numerics/data_unit.hpp"
#include "virazo/common.h"

namespace qmx::core {

// An affine PLS model: a prediction for a row x is y_mean + (x - x_mean) * coefficients.
struct WeightedPlsResult {
  int32_t n_features = 0;
  int32_t n_targets = 0;
  int32_t n_components = 0;          // the count asked of the solver, not the count it completed
  std::vector<double> coefficients;  // p x q
  std::vector<double> x_mean;        // p
  std::vector<double> y_mean;        // q
};

// Counts 0, vectors emptied: the state every fit starts from and every failure leaves.
void clear_result(WeightedPlsResult& out);

// Whether a frame copy refuses the first NaN or infinite cell (every fit but the ones
// that treat such cells as missing) or copies it as it is.
enum class NonFinite { kRefuse, kAllow };

// The frame's test of a data matrix: a valid view of F64 data, else 1 with
// "%s must be a finite F64 row-major matrix" naming it, whatever the view test answered.
qmx_status_t check_frame_view(Context& ctx, const qmx_matrix_view_t& view, const char* name);

// Dense row-major copy of a view that passed check_frame_view, read through its strides.
// 2 "%s has null data" for null data with non-empty extents; under NonFinite::kRefuse 1 with
// the check's message at the first non-finite cell.
qmx_status_t copy_matrix(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out,
                         NonFinite non_finite = NonFinite::kRefuse);

// The two data matrices of a fit, copied.
struct FrameData {
  std::vector<double> X;  // n x p
  std::vector<double> Y;  // n x q
  uint64_t n = 0;
  uint64_t p = 0;
  uint64_t q = 0;
};

// The frame's checks and copies of X and Y in their order (X checked and copied, then Y),
// then the row agreement: 3 "X and Y must have the same number of rows".
qmx_status_t load_frame_data(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, FrameData& out,
                             NonFinite non_finite = NonFinite::kRefuse);

// Column means of a rows x cols matrix; non-finite cells add nothing but still count in
// the 1/rows factor. All zeros when rows is 0.
void column_means(const std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& out);

// M[i][j] -= v[j] for every row.
void subtract_from_rows(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& v);

// The sizes the SIMPLS kernel judges its vanishing tests against (numerics::rounding_level):
// the sizes of the centred X and Y the fit works on (their Frobenius norms, each column with
// what centring rounded off it; see centre_frame_data), in the working units of the fit
// (columns divided by their scale where the fit scales them), and the roundings the fit's
// own preparation put on the data beyond the kernel's n + p + q (a weighting, a second
// centring). With `columns`, the size of each of X's p columns on the same terms (their
// Frobenius norm is x); without, the kernel takes its X's column norms, scaled up to x where
// x is larger; with `norms` (and no `columns`), X's column norms as the kernel takes them
// (kernel_column_norms), which a caller that passed over X anyway found there, scaled up alike.
struct KernelSizes {
  double x = 0.0;
  double y = 0.0;
  int64_t roundings = 0;
  const double* columns = nullptr;
  const double* norms = nullptr;
  // X's columns are orthogonal directions (SimplsLoop::columns_are_directions).
  bool columns_are_directions = false;
  // S is deflated twice by each basis vector (SimplsLoop::deflate_twice).
  bool deflate_twice = false;
};

// The sizes of data the caller has nowhere else: the norms of X and Y as they are.
KernelSizes kernel_sizes(const std::vector<double>& X, const std::vector<double>& Y);

// X's column norms as the SIMPLS kernel takes them for its rounding levels, from each column's
// sum of squares over the rows in order: `norms` holds those sums on entry (its own pass, or
// one the caller made over X anyway) and the norms on return (numerics::column_norm_from_squares).
void kernel_column_norms_from_squares(const std::vector<double>& X, uint64_t n, uint64_t p,
                                      std::vector<double>& norms);

// kernel_column_norms_from_squares of a pass of its own over X.
void kernel_column_norms(const std::vector<double>& X, uint64_t n, uint64_t p, std::vector<double>& norms);

// Each X column's size for the kernel's rounding levels as the kernel takes them from `sizes`
// (its `columns`, or X's column norms, its `norms` or from a pass of its own, scaled up to x
// where x is larger), into s; returns their norm. A caller fitting one X many times passes
// them on as `columns`.
double kernel_column_sizes(const std::vector<double>& X, uint64_t n, uint64_t p, const KernelSizes& sizes,
                           std::vector<double>& s);

// The Euclidean norm of every column of the row-major rows x cols matrix M over its finite
// cells, each summed in its own unit where a square could leave the normal range, so that a
// column times 2^k gives exactly 2^k times its norm. These are the sizes of the data as
// received: a fit that centres judges its rounding against the centred columns
// (centre_sized_columns) instead. Found on the same pass: whether every cell is finite (the
// result) and, with `largest`, the largest magnitude of the finite cells.
bool column_norms(const double* M, uint64_t rows, uint64_t cols, std::vector<double>& norms,
                  double* largest = nullptr);

// column_norms of M from a pass the caller made: `norms` holds each column's sum of squares
// and `top` its largest magnitude (NaN passed over), summed over every cell in row order.
// Becomes what column_norms gives.
bool column_norms_of_sums(const double* M, uint64_t rows, uint64_t cols, std::vector<double>& top,
                          std::vector<double>& norms, double* largest = nullptr);

// column_means of M into `mean`, then subtract_from_rows; returns the unit of the centred M.
numerics::DataUnit centre_columns(std::vector<double>& M, uint64_t rows, uint64_t cols, std::vector<double>& mean);

// What centring left in the rows x cols M (finite), centred by the column means `mean` the
// fit took, given each column's centred sum of squares in `squares`: each column constant
// once centred (numerics::constant_once_centred) is made exactly zero, its sum of squares 0
// and, with `constant`, its flag 1; `sizes` gets each column's size for rounding levels, its
// centred norm with what centring rounded off it (numerics::centred_column_size; 0 for a
// constant column). A column scaled by s afterwards has size sizes[j] / s. Returns whether a
// column was zeroed.
bool size_centred_columns(std::vector<double>& M, uint64_t rows, uint64_t cols, const std::vector<double>& mean,
                          std::vector<double>& squares, std::vector<double>& sizes,
                          std::vector<char>* constant = nullptr);

// M (finite) centred by its column_means, left in `mean`, then size_centred_columns; the
// centred sums of squares are left in `squares` when given. Returns the unit of the result.
numerics::DataUnit centre_sized_columns(std::vector<double>& M, uint64_t rows, uint64_t cols,
                                        std::vector<double>& mean, std::vector<double>& sizes,
                                        std::vector<double>* squares = nullptr, std::vector<char>* constant = nullptr);

// What centring the frame's data measured on its passes: the kernel sizes of the centred
// data, and the units of the centred X and Y (for constants that enter values).
struct CentredFrame {
  KernelSizes sizes;
  numerics::DataUnit x_unit;
  numerics::DataUnit y_unit;
};

// X and Y of the frame (finite) centred by their column_means, which are left in x_mean and
// y_mean. A column constant once centred (numerics::constant_once_centred) is made exactly
// zero. With `x_sizes`, each X column's size is left there: its centred norm with what
// centring rounded off it (numerics::centred_column_size), 0 for a constant column; with
// `y_sizes`, each Y column's the same way.
CentredFrame centre_frame_data(FrameData& d, std::vector<double>& x_mean, std::vector<double>& y_mean,
                               std::vector<double>* x_sizes = nullptr, std::vector<double>* y_sizes = nullptr);

// The least-squares solution of A x = b by Householder QR (A and b are overwritten by the
// factorisation and Q^T b); false, with x all zeros, when m < k, k = 0 or R is
// rank-deficient.
bool least_squares(std::vector<double>& A, uint64_t m, uint64_t k, std::vector<double>& b, std::vector<double>& x);

// The component count A of a fit on n centred rows of `columns` columns: n_components (0
// for a negative one) where the data can hold it, that is up to min(columns, n - 1) (0 for no
// rows). A count past that is refused before anything is sized by it, 1 with the model
// core's "n_components upper bound is %lld; got %d": a fit never answers it with fewer
// components than asked.
qmx_status_t frame_component_count(Context& ctx, int32_t n_components, uint64_t columns, uint64_t n, uint64_t& A);

// min(n_components, p, n - 1) on unsigned values (n = 0 drops the n - 1 term): the cap of a
// fit whose count is an upper limit on the components it extracts (PLS-GLM, PLS-Cox), which
// reports how many it took.
uint64_t frame_component_cap(int32_t n_components, uint64_t p, uint64_t n);

// The context's error text emptied and the counts set: the last step of a successful fit.
void finish_result(Context& ctx, WeightedPlsResult& out, uint64_t p, uint64_t q, uint64_t A);

// The SIMPLS kernel on data the caller has centred: coefficients p x q for A components,
// and, when `weights` is given, the p x A weight matrix R (zero columns for components not
// completed). It runs the core SIMPLS component loop (simpls_loop): each weight the dominant
// left singular direction of S = X^T Y, deflated by an orthonormal basis of the loadings,
// each score re-orthogonalised against the earlier ones where it has lost semi-orthogonality
// (its weights following), S taken again from the residuals where its rounding would carry
// forward. A quantity vanishes within the rounding it carries from `sizes` (by default the
// norms of X and Y as given; a fit passes the sizes of the data it works on). An S of exact
// zeros (data with nothing left, not even rounding) ends the loop, the components completed
// so far in force, except an X of exact zeros (every row alike) beside a Y that holds
// something, which never held a component: 7 at component 0. A component the data hold but
// the arithmetic cannot carry, or a tie of the leading singular values, is refused: 7 or 8
// with the zero-based component named in ctx (the outputs are then not to be read); else 0.
qmx_status_t simple_simpls(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                           uint64_t p, uint64_t q, uint64_t A, std::vector<double>& coefficients,
                           std::vector<double>* weights = nullptr, const KernelSizes* sizes = nullptr);

// Scratch of dominant_cross_direction, reusable across calls.
struct DirectionScratch {
  std::vector<double> sums, z, u, settle;
};

// The rounding a p x q cross-product S carries: at most row[i] in row i, at most `total` in
// all rows together (a Frobenius norm), and beyond these a part without rows of norm at most
// `whole`.
struct CrossRounding {
  std::vector<double> row;
  double total = 0.0;
  double whole = 0.0;
};

// Whether S is within the rounding it carries, so that it may be zero: no row certainly
// non-zero beyond what `whole` covers, and S as a whole within total and whole.
bool cross_within_rounding(const std::vector<double>& S, uint64_t p, uint64_t q, const CrossRounding& rounding);

// What dominant_cross_direction found.
enum class CrossDirection {
  kFound,
  // S is within its rounding, or has no column with a sum of squares above 0.
  kNone,
  // S's two leading singular values are tied within what S carries: no dominant direction.
  kTie,
};

// The kernel's weight direction w (p values, unit length) of the p x q matrix S: kNone, w
// unspecified, when S is within its rounding (cross_within_rounding) or has no column with a
// sum of squares above 0; else its column with the largest sum of squares (the first of
// equals), normalised, then at most 100 steps of w <- S S^T w / ||S S^T w||, ending early when
// the step is below 1e-14 or ||S S^T w|| is within the rounding of that product, of S's own
// size squared, or within `u_floor` where that is larger. With several targets what the
// steps leave is then judged by its residual against S (settle_dominant_pair, with S's
// rounding from `rounding`): kept at the fixed point, else S's Gram pair, or kTie; with a
// context taking a choice within tied pairs (fit_past_ties), that choice (noted in it) instead.
CrossDirection dominant_cross_direction(const std::vector<double>& S, uint64_t p, uint64_t q, std::vector<double>& w,
                                        DirectionScratch& scratch, const CrossRounding& rounding,
                                        double u_floor = 0.0, Context* ctx = nullptr, int64_t component = 0);

// The kernel in its two stages, for callers that need the coefficients of every prefix
// of one component sequence: the component loop never looks at A beyond its own count,
// so the coefficients of the first a components equal those of a kernel run with a.
struct SimplsFactors {
  uint64_t p = 0;
  uint64_t q = 0;
  uint64_t A = 0;
  std::vector<double> R;  // A x p: row a is the weight vector of component a
  std::vector<double> P;  // A x p: x loadings
  std::vector<double> Q;  // A x q: y loadings
  std::vector<double> c;  // A: the regression factor of each component's score
};

// The component loop over centred X and Y, its tests taken against `sizes` (by default those
// of X and Y as given) and its refusals as in simple_simpls.
qmx_status_t simpls_components(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                               uint64_t p, uint64_t q, uint64_t A, SimplsFactors& f,
                               const KernelSizes* sizes = nullptr);

// The same loop started from a given p x q matrix S in place of X^T Y (deflated in its
// own copy, never taken again from the residuals), computed from operands of size `s_size`,
// or with s_size 0 as X^T Y is.
qmx_status_t simpls_components_from(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                    std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t A,
                                    SimplsFactors& f, const KernelSizes* sizes = nullptr, double s_size = 0.0);

// B = R G C Q^T from the first a <= f.A components, G the skip-mode Gauss-Jordan inverse of
// the leading a x a block of P^T R.
void simpls_coefficients(const SimplsFactors& f, uint64_t a, std::vector<double>& B);

// What the kernel keeps from one call to the next, for a caller that fits many models (an
// ensemble's members): its factors, the cross-product and every vector, allocated once and
// reused; each call sets what it reads, so that the results are those of a fresh call.
struct SimplsWorkspace {
  SimplsFactors f;
  std::vector<double> S;  // X^T Y, where the caller forms it
  std::vector<double> sizes, W, P, Q, T, D, G, M;
  std::vector<double> X, Y, S0;  // the data in their own units, where far from unit scale
  std::vector<double> row_products;  // Y q_a, one entry per row
  SimplsScratch loop;
  uint64_t completed = 0;  // components the last call's loop completed
  // Where the last call's loop may be gone on from (a fixed start and one target, its own
  // storage here): per component, the squared norm of S its level judged.
  bool resumable = false;
  std::vector<double> s_squares;
  // Whether a call refused with 7 fills f.R and f.P for the components it completed (as
  // completed_coefficients reads them). Cleared, such a call leaves them empty (the loop's two
  // largest arrays, never written) and `weighted` counts the leading components whose weights
  // are not all zero, as f.R would hold them; it is 0 after any other call.
  bool factors_when_refused = true;
  uint64_t weighted = 0;
};

// simpls_components_from with its storage in `work` (its factors in f, which may be work.f):
// a caller that runs the loop again on the same shape reuses what the first run allocated.
// With `again`, the call is the last one with `work` again on the same X, Y, S, count and
// sizes, only s_size differing: with one target S's size only judges whether S vanished, so
// that where every component the last call completed passes that test at the new size as it
// did (the squared norms it judged, kept in `work`), those components stand as they are and
// the loop goes on from the one where it stopped; else it runs from the start.
qmx_status_t simpls_components_from(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y,
                                    std::vector<double> S, uint64_t n, uint64_t p, uint64_t q, uint64_t A,
                                    SimplsFactors& f, const KernelSizes* sizes, double s_size, SimplsWorkspace& work,
                                    bool again = false);

// simple_simpls without weights, its storage in `work`. With `cross_formed`, work.S already
// holds the p x q X^T Y, formed by the caller as the kernel forms it (each entry summed over
// the rows in order, from zero), on a pass it made over X anyway.
qmx_status_t simple_simpls(Context& ctx, const std::vector<double>& X, const std::vector<double>& Y, uint64_t n,
                           uint64_t p, uint64_t q, uint64_t A, std::vector<double>& coefficients,
                           const KernelSizes* sizes, SimplsWorkspace& work, bool cross_formed = false);

// After simple_simpls with `work` refused a component with 7: the coefficients of the
// components completed before it (work.completed), bit for bit those of a call for that count.
void completed_coefficients(SimplsWorkspace& work, std::vector<double>& coefficients);

}  // namespace qmx::core
