// Moment statistics of a pair (X, Y): row count, raw column sums and cross-products, and
// the means and centred cross-products derived from them. The raw part is additive over
// rows, so the statistics of a training fold are those of all rows minus those of the
// held-out rows (fold downdating); every Ridge and PLS1 fit of the sweeps starts here.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A plain record with value semantics. Every operation below produces a record whose
// counts are positive, whose vectors have exactly the sizes noted, and whose centred part
// is `recompute_centered_moments` of its raw part. All matrices are row-major; `xtx` and
// `yty` hold both triangles and are exactly symmetric.
struct MomentStats {
  int64_t n = 0;  // rows accumulated (for a subset: listed indices, repeats included)
  int64_t p = 0;  // X columns
  int64_t q = 0;  // Y columns
  // Raw part.
  std::vector<double> x_sum;  // p: column sums of X
  std::vector<double> y_sum;  // q: column sums of Y
  std::vector<double> xtx;    // p x p: (k, l) = sum over rows of x_k x_l
  std::vector<double> xty;    // p x q: (k, j) = sum over rows of x_k y_j
  std::vector<double> yty;    // q x q: (a, b) = sum over rows of y_a y_b
  // Centred part, from the raw part and n.
  std::vector<double> x_mean;  // p: x_sum * (1/n)
  std::vector<double> y_mean;  // q: y_sum * (1/n)
  std::vector<double> cxx;     // p x p: xtx(k, l) - (x_sum[k] x_sum[l]) / n
  std::vector<double> cxy;     // p x q: xty(k, j) - (x_sum[k] y_sum[j]) / n
  std::vector<double> cyy;     // q x q: yty(a, b) - (y_sum[a] y_sum[b]) / n
};

// Every operation returns 0 or a status with its message in ctx, and leaves its output
// record exactly as it was on failure. Allocation failures propagate as std::bad_alloc.
// X and Y are F64 or F32 views of any strides; each entry is summed in row order.

// The view checks that the statistics and the sweeps share: X then Y valid ("X matrix view
// is invalid" / "Y matrix view is invalid" with the validator's status), then both F64 or
// F32 (4 with `dtype_message`).
qmx_status_t check_float_views(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                               const char* dtype_message);

// Statistics of all rows of X (n x p) and Y (n x q).
qmx_status_t compute_moments(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, MomentStats& out);

// Statistics of the listed rows, in list order; an index listed twice counts twice.
qmx_status_t compute_moments_subset(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                    const int64_t* row_indices, int64_t n_indices, MomentStats& out);

// Statistics of the rows of `full` that are not in `held_out` (n = full.n - held_out.n,
// which must stay positive; a held-out record with n = 0 yields a copy of `full`). `out`
// must be distinct from both inputs.
qmx_status_t subtract_moments(Context* ctx, const MomentStats& full, const MomentStats& held_out, MomentStats& out);

// For a caller that keeps the p x p cross-products in storage of its own, one buffer reused
// over many row sets, so that no fold maps a fresh matrix. The X'X of such a record lives in
// that storage and its xtx and cxx stay empty; every other field, and every value, is the
// one the record operations above give.
//
// The raw part of the listed rows (all rows when row_indices is null; n_indices is then not
// read): X'X into `xtx` (p * p values, X.cols = p), the rest into `out`. Checks and messages
// are those of compute_moments and compute_moments_subset.
qmx_status_t compute_raw_moments_into(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                      const int64_t* row_indices, int64_t n_indices, MomentStats& out, double* xtx);

// subtract_moments for such records: `out` gets everything but xtx and cxx.
qmx_status_t subtract_moments_into(Context* ctx, const MomentStats& full, const MomentStats& held_out,
                                   MomentStats& out);

// The X cross-products of `stats`'s rows into `cross` (p x p): full_xtx - held_out_xtx, or
// full_xtx when held_out_xtx is null, then, when `about_means`, less (x_sum[k] x_sum[l]) / n
// as cxx is formed; `diagonal` (p) gets the raw diagonal.
void form_cross_products(const double* full_xtx, const double* held_out_xtx, const MomentStats& stats,
                         bool about_means, double* cross, double* diagonal);

// Rebuilds x_mean, y_mean, cxx, cxy and cyy from n and the raw fields, for callers that
// change the raw part in place.
qmx_status_t recompute_centered_moments(Context* ctx, MomentStats& stats);

}  // namespace qmx::core
