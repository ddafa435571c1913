// Ridge regression fitted from moment statistics instead of rows: the affine-fit record
// every sweep scorer produces, the design cross-products, the direct solve, the eigen path
// (one decomposition per fold, then a cheap fit per penalty), the held-out squared error
// from moments, and the dense square solver the dual and PLS1 routes share.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "numerics/data_unit.hpp"
#include "sweep/centred_moments.hpp"
#include "sweep/moment_stats.hpp"
#include "virazo/common.h"

namespace qmx::core {

// a x b elements, or SIZE_MAX when that many cannot exist, so that no vector's size
// matches it: the size test for records handed in by callers.
size_t element_count(int64_t a, int64_t b) noexcept;

// Materialized training rows: X holds n x p and Y n x q values, each count a valid int64.
bool train_matrices_match(const std::vector<double>& X, const std::vector<double>& Y, uint64_t n, uint64_t p,
                          uint64_t q) noexcept;

// An affine predictor y = intercept + x . coefficients in the units of the input data.
// x_mean, x_scale and y_mean record the shift and scale the fit was made with (zeros,
// ones, zeros when off) for callers that report them.
//
// The reference rows of one moment record (see MomentStats), shared by the fits made from it.
struct ReferenceRows {
  std::vector<double> x;  // p, or empty: the origin
  std::vector<double> y;  // q, or empty
};

// A fit made from a moment record also keeps the record's reference rows and the intercept
// of rows taken about them, y - y = shifted_intercept + (x - x) . coefficients with the rows'
// x and y, formed from the record's sums: where a column sits at an offset the plain
// intercept is the difference of two large terms, and the held-out error from moments, which
// reads the held-out rows about the same reference rows, takes this one instead.
struct RidgeMomentFit {
  int64_t n_features = 0;            // p
  int64_t n_targets = 0;             // q
  std::vector<double> coefficients;  // p x q row-major, on raw features
  std::vector<double> intercept;     // q: y_mean[j] - sum_i x_mean[i] coefficients(i, j)
  std::vector<double> x_mean;        // p
  std::vector<double> x_scale;       // p
  std::vector<double> y_mean;        // q
  std::shared_ptr<const ReferenceRows> reference;  // null for a fit made from rows
  std::vector<double> shifted_intercept;           // q, with `reference`
};

// Where a fit from moments centres its data, relative to the record's reference rows: per
// column the centring point less the row (the sum over n when the column is centred, minus
// the row when it is not), with the rows themselves.
struct MomentFrame {
  std::shared_ptr<const ReferenceRows> reference;
  std::vector<double> x_centre;  // p
  std::vector<double> y_centre;  // q
};

// The frame of a record centred (or not) as the switches say: x_sum (1/n) where centred,
// minus the shift where not.
MomentFrame moment_frame(const MomentStats& stats, bool center_x, bool center_y);

// Records `frame` in the fit and forms its shifted intercept: y_centre[j] - sum over i
// ascending of x_centre[i] coefficients(i, j).
void set_shifted_intercept(RidgeMomentFit& fit, const MomentFrame& frame);

// The smallest penalty a solve that forms the design's cross-products (the moment route's G,
// the dual route's Gram matrix) carries to working accuracy. Such a solve rounds the matrix
// as a whole, within `level` (what the columns' summed squared sizes round to): a column whose
// penalised size, lambda + G(j, j), is within 2^20 times that keeps less than about a
// millionth of itself there, as a column in small units does beside columns in far larger
// ones. Columns of alike sizes keep theirs at any penalty: the floor is then below 0 (for n
// rows and p columns, while (n + p) p stays below about 2^33). `smallest` is the least
// G(j, j) of the columns that take part (+inf when none does). A penalty below the floor is
// fitted on the rows (fit_ridge_from_rows), whose QR keeps every column in its own units.
double carried_penalty_floor(double level, double smallest) noexcept;

// What a moment solve keeps of a direction: within kCarriedMargin times the design's rounding
// it keeps less than about a millionth of it, as a column does in carried_penalty_floor.
inline constexpr double kCarriedMargin = 0x1p20;

// The level at or below which the penalised system's smallest eigenvalue (or singular value)
// leaves the answer to the rounding: the design's rounding itself at lambda 0 (a system
// singular within it is refused), kCarriedMargin times it for a positive penalty. A design of
// alike columns that are nearly dependent (an exact null space, small units mixed into large
// ones by an operator) keeps such a direction no better than a small column: the penalty is
// not carried and the rows are fitted instead.
double carried_system_level(double level, double lambda) noexcept;

// Status of a moment or dual solve asked for a penalty below its floor, or for a positive
// penalty whose system it finds singular within its rounding (the exact system is regular):
// the fit is not made, and a caller holding the rows fits them instead.
inline constexpr qmx_status_t kPenaltyNotCarried = QMX_STATUS_UNSUPPORTED;

// One fold's eigen-decomposition of the scaled design cross-product G = V diag(e) V^T,
// after which each penalty costs a p x p x q product.
struct RidgeMomentEigenPath {
  int64_t n_features = 0;            // p
  int64_t n_targets = 0;             // q
  std::vector<double> eigenvalues;   // p, in the decomposition's order (not sorted)
  std::vector<double> eigenvectors;  // p x p row-major, eigenvector k in column k
  std::vector<double> projected_xy;  // p x q: V^T H
  std::vector<double> x_mean;        // p
  std::vector<double> y_mean;        // q
  std::vector<double> x_scale;       // p
  // The power of two nearest the scaled design's largest column deviation (1 with scale_x):
  // the unit the path's tolerance floor is taken in.
  numerics::DataUnit x_unit;
  // The rounding the scaled design carries: e + lambda within it is singular, as for the
  // direct solve.
  double singular_level = 0.0;
  // The penalties below it are not carried (see carried_penalty_floor).
  double carried_floor = -std::numeric_limits<double>::infinity();
  MomentFrame frame;  // for the fits' shifted intercept
};

// The design of a moment set under the configuration: G (p x p), H (p x q), feature shift
// xs and target shift ys, and the frame of those shifts. With ridge_fit_intercept 0 the
// raw cross-products and zero shifts, whatever center_x and center_y say; otherwise
// center_x picks cxx over the raw cross-products and the shifts follow the centring
// switches. H is always rebuilt from the sums, about the frame's centres; the raw
// cross-products are formed from the sums and the reference rows.
void design_cross_moments(const Config& config, const MomentStats& stats, std::vector<double>& G,
                          std::vector<double>& H, std::vector<double>& xs, std::vector<double>& ys,
                          MomentFrame& frame);

// Ridge for one penalty (finite, >= 0, added to the scaled G unchanged) by a QR solve.
// With scale_x, features are divided by sqrt(diag(G) / n) (1 where that is not positive).
// When the design is centred, a column constant once centred (`constant`, or when that is
// null the record's own, as if its sums were accumulated over its rows) has a zero row and
// column in G, a zero row in H and scale 1: with lambda > 0 it takes no part in the solve
// (coefficient 0, the others those of the design without it); at lambda 0 the system is
// singular. Fills `fit` only on success: 1 bad lambda or inconsistent moments,
// kPenaltyNotCarried below the design's carried floor, the solve's status ("sweep ridge solve
// failed") when G + lambda I is singular within the rounding the design carries (its smallest
// singular value within gamma of the rows, the centring and the solve times the sum of the
// columns' squared sizes: a design singular in exact arithmetic is refused on every fold and
// on all rows alike), kPenaltyNotCarried instead where lambda > 0 keeps the exact system
// regular, and where lambda > 0 leaves that singular value within carried_system_level.
qmx_status_t fit_ridge_from_moments(Context* ctx, const Config& config, const MomentStats& stats, double lambda,
                                    RidgeMomentFit& fit, const ConstantColumns* constant = nullptr);

// Decomposes one moment set's scaled design (made exactly symmetric) for many penalties;
// the columns constant once centred (as for the direct solve) stay out of the decomposition
// and close the path with a unit eigenvector each, eigenvalue 0. Fills `path` only on success.
// `largest_penalty` is the largest penalty the path will be asked for: where even that one is
// below the path's carried floor, the path would serve none, and the call ends with
// kPenaltyNotCarried before the decomposition.
qmx_status_t prepare_ridge_moment_eigen_path(Context* ctx, const Config& config, const MomentStats& stats,
                                             RidgeMomentEigenPath& path, const ConstantColumns* constant = nullptr,
                                             double largest_penalty = std::numeric_limits<double>::infinity());

// The fit for one penalty from a prepared path, equal to the direct solve up to rounding.
// A penalty below the path's carried floor fails with kPenaltyNotCarried. Eigenvalues within
// t = max(|lambda| + max|e|, u^2) * 2^-46 below zero count as 0, u the path's x_unit; one
// further below, or |e + lambda| within t or the design's rounding (as the direct solve judges
// it), fails with 7; with lambda > 0, e + lambda within carried_system_level fails with
// kPenaltyNotCarried instead. Fills `fit` only on success.
qmx_status_t fit_ridge_from_eigen_path(Context* ctx, const RidgeMomentEigenPath& path, double lambda,
                                       RidgeMomentFit& fit);

// Sum over the held-out rows and targets of (y - intercept - x . coefficients)^2 from the
// held-out set's sums (n, x_sum, y_sum, xtx, xty, yty) about its reference rows: the fit's
// shifted intercept where the fit was made about the same rows, else its intercept moved to
// them. A total strictly between -1e-9 u^2 and 0 is rounding and returned as 0, u the power
// of two nearest the root mean square of the held-out y about its reference row; other
// values are returned as they are. NaN when the held-out moments do not match the fit's
// shape.
double ridge_heldout_sse_from_moments(const MomentStats& held_out, const RidgeMomentFit& fit);

// The same with the held-out X'X (p x p) in caller storage; held_out.xtx is not read.
double ridge_heldout_sse_from_moments(const MomentStats& held_out, const double* xtx, const RidgeMomentFit& fit);

// X (n x m, row-major) solving A X = B for the n x n row-major A by Householder QR, column
// by column. Returns the factorisation's or back-substitution's status (7 rank deficient;
// 2 for n = 0); on a failed column X holds zeros and the columns already solved. m = 0
// gives an empty X. With a positive singular_level, a system whose smallest singular value
// is not shown above it (a bound from above, from the factor) is refused with 7 before any
// column is solved.
qmx_status_t solve_square_qr(const std::vector<double>& A, uint64_t n, const std::vector<double>& B, uint64_t m,
                             std::vector<double>& X, double singular_level = 0.0);

// The Householder QR of a square system that solve_square_qr makes, kept for further
// right-hand sides: factor_square_qr answers as solve_square_qr does before any column is
// solved (n = 0 gives 2), solve_factored as it does for the columns, bit for bit.
struct SquareQr {
  int64_t n = 0;
  std::vector<double> factor, tau;
};
qmx_status_t factor_square_qr(const std::vector<double>& A, uint64_t n, SquareQr& qr, double singular_level = 0.0);
qmx_status_t solve_factored(const SquareQr& qr, const std::vector<double>& B, uint64_t m, std::vector<double>& X);

// intercept[j] = y_mean[j] - sum over i ascending of x_mean[i] coefficients(i, j), from the
// fit's own fields; every route closes its fit with it.
void set_affine_intercept(RidgeMomentFit& fit);

// The fit of coefficients beta (p x q) fitted on scaled features: coefficients(i, j) =
// beta(i, j) / x_scale[i], and the intercept above.
RidgeMomentFit affine_fit_from_scaled(const std::vector<double>& beta, int64_t p, int64_t q, std::vector<double> x_mean,
                                      std::vector<double> x_scale, std::vector<double> y_mean);

}  // namespace qmx::core
