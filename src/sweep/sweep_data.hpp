// The data side of the moment sweep and the final fit: the shared checks of X and Y, the
// contiguous copy of a view made when rows are needed, and predictions of an affine fit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/ridge_moments.hpp"
#include "sweep/sweep_folds.hpp"
#include "virazo/common.h"

namespace qmx::core {

// X and Y valid, F64 or F32, at least two rows and one column each, the same row count.
qmx_status_t validate_sweep_xy(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y);

// A whole F64 or F32 view as a row-major double vector, each row less `less_row` when one
// is given; 1 with "<name> contains NaN or Inf" (of the view's own values) or "<name>
// dimensions overflow addressable memory". `out` changes only on success.
qmx_status_t copy_full(Context* ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out,
                       const std::vector<double>& less_row = {});

// Whether sums over the rows of X and of Y (moment records, whatever point they are taken
// about, merged or subtracted) carry the digits of the rows' ordinary spread: for every
// column, the squared distances of its values from their median add up to at most
// kSubtractionSpread times n times the square of the median of the distances that are not
// zero (ten bits lost at most). A row, or a few, far from the rest in some column (an
// outlier, a standard, a row in other units) bury the others' spread in every sum that holds
// them; fits must then read the rows. One value away from rows that are all equal (an
// indicator of one row, a dosed sample) is measured against no spread at all: the farthest
// row there is. Scale-free: X or Y times 2^k answers alike. With `folds`, each fold's
// training rows are held to the same test: a row at an ordinary distance from a training fold
// made of a tight cluster is far there, and so is a value alone in one. The folds' tests cost
// about what the whole data's does: read from the whole column's order, or certified for
// every fold at once by counts of its values in cells.
bool sums_carry_every_row(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const SweepFolds* folds = nullptr);

// The row of X nearest its columns' medians (each column in the unit of its median distance
// from them; the first such row on ties), as doubles: the row fits' reference where a row far
// from the rest would otherwise be it, so that rows taken less it keep their own digits.
std::vector<double> bulk_row(const qmx_matrix_view_t& X);

// X's rows in increasing distance from its columns' medians, as bulk_row measures it (rows at
// the same distance in row order, a distance that is not a number last): the bulk row first,
// rows far from the rest last, so that a running mean over the rows so taken stays among them.
std::vector<int64_t> rows_from_bulk(const qmx_matrix_view_t& X);

// A model fitted on rows less a row of the data is the model fitted on the rows themselves
// where it centres X, and its rows carry no offset: an offset column otherwise leaves its
// rounding (eps |offset|) in the centred rows and in every prediction through the intercept.
// Whether the row fits of a sweep centre X: center_x, and for Ridge fits an intercept.
bool rows_shift_with_centring(const Config& config, bool ridge_fits);

// A fit made on rows less the row `rows_about->x` (which it centred) in the units of the rows
// themselves: x_mean plus the row, the intercept formed again, and its frame kept (the row as
// its reference, its own intercept as the shifted one). Nothing without such a row.
void take_rows_frame(RidgeMomentFit& fit, const std::shared_ptr<const ReferenceRows>& rows_about);

// out[i * ldo + j] = intercept[j] + sum over k ascending of coefficients(k, j) X(rows[i], k)
// for the listed rows of row-major X (p columns), X's rows being about `rows_about` (empty:
// as they are). A fit that keeps its frame predicts the same about its reference rows:
// y_shift[j] + (shifted_intercept[j] + sum over k ascending of coefficients(k, j)
// (X(rows[i], k) - x_shift[k])), which an offset column leaves exact where the plain sum is
// the difference of two large terms; rows already about x_shift are taken as they are.
void predict_rows(const double* X, int64_t p, const std::vector<int64_t>& rows, const RidgeMomentFit& fit, double* out,
                  int64_t ldo, const std::vector<double>& rows_about = {});

// The same for rows 0 .. n - 1 into a new n x q vector.
std::vector<double> predict_all(const double* X, int64_t n, int64_t p, const RidgeMomentFit& fit,
                                const std::vector<double>& rows_about = {});

// sse += (Y(row, j) - P(i, j))^2 over the listed rows in order and the q targets, P
// holding one row of q predictions per listed row.
void add_squared_residuals(double& sse, const double* Y, int64_t q, const std::vector<int64_t>& rows, const double* P);

}  // namespace qmx::core
