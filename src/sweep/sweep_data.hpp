// The data side of the moment sweep and the final fit: the shared checks of X and Y, the
// contiguous copy of a view made when rows are needed, and predictions of an affine fit.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/ridge_moments.hpp"
#include "virazo/common.h"

namespace qmx::core {

// X and Y valid, F64 or F32, at least two rows and one column each, the same row count.
qmx_status_t validate_sweep_xy(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y);

// A whole F64 or F32 view as a row-major double vector; 1 with "<name> contains NaN or
// Inf" or "<name> dimensions overflow addressable memory". `out` changes only on success.
qmx_status_t copy_full(Context* ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out);

// out[i * ldo + j] = intercept[j] + sum over k ascending of coefficients(k, j) X(rows[i], k)
// for the listed rows of row-major X (p columns). A fit from moments predicts the same about
// the reference rows of its record: y_shift[j] + (shifted_intercept[j] + sum over k
// ascending of coefficients(k, j) (X(rows[i], k) - x_shift[k])), which an offset column
// leaves exact where the plain sum is the difference of two large terms.
void predict_rows(const double* X, int64_t p, const std::vector<int64_t>& rows, const RidgeMomentFit& fit, double* out,
                  int64_t ldo);

// The same for rows 0 .. n - 1 into a new n x q vector.
std::vector<double> predict_all(const double* X, int64_t n, int64_t p, const RidgeMomentFit& fit);

// sse += (Y(row, j) - P(i, j))^2 over the listed rows in order and the q targets, P
// holding one row of q predictions per listed row.
void add_squared_residuals(double& sse, const double* Y, int64_t q, const std::vector<int64_t>& rows, const double* P);

}  // namespace qmx::core
