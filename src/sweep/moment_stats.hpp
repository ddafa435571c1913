// Moment statistics of a pair (X, Y): row count, column sums and cross-products, and the
// means and centred cross-products derived from them. The sums are additive over rows, so the
// statistics of a training fold are those of all rows minus those of the held-out rows (fold
// downdating); every Ridge and PLS1 fit of the sweeps starts here.
//
// The sums are taken about a shift, one reference row of the data, the same for every record
// made of the same data. A centred moment formed as sum - (sum sum) / n from sums about the
// origin loses eps |mean|^2 / spread^2 of itself (a column at 1e5 with a spread of 0.1 keeps
// no digit); about a row of the data it loses only eps of the spread, and a constant column's
// sums are exactly zero. Records of the same data share the shift, so a fold still downdates
// by plain subtraction, and a linear operator x -> x M acts on the sums exactly as on raw
// sums, the shift going to shift M.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "sweep/cross_products.hpp"
#include "virazo/common.h"

namespace qmx::core {

// A plain record with value semantics. Every operation below produces a record whose
// counts are positive, whose vectors have exactly the sizes noted, and whose centred part
// is `recompute_centered_moments` of its sums. All matrices are row-major; `xtx` and `yty`
// hold both triangles and are exactly symmetric.
struct MomentStats {
  int64_t n = 0;  // rows accumulated (for a subset: listed indices, repeats included)
  int64_t p = 0;  // X columns
  int64_t q = 0;  // Y columns
  // The reference rows the sums are taken about; empty means the origin (raw sums), as in a
  // record built by hand.
  std::vector<double> x_shift;  // p, or empty
  std::vector<double> y_shift;  // q, or empty
  // Sums about the shift: x stands for x - x_shift, y for y - y_shift.
  std::vector<double> x_sum;  // p: column sums of X
  std::vector<double> y_sum;  // q: column sums of Y
  std::vector<double> xtx;    // p x p: (k, l) = sum over rows of x_k x_l
  std::vector<double> xty;    // p x q: (k, j) = sum over rows of x_k y_j
  std::vector<double> yty;    // q x q: (a, b) = sum over rows of y_a y_b
  // Centred part, from the sums and n.
  std::vector<double> x_mean;  // p: x_shift + x_sum * (1/n)
  std::vector<double> y_mean;  // q: y_shift + y_sum * (1/n)
  std::vector<double> cxx;     // p x p: xtx(k, l) - (x_sum[k] x_sum[l]) / n
  std::vector<double> cxy;     // p x q: xty(k, j) - (x_sum[k] y_sum[j]) / n
  std::vector<double> cyy;     // q x q: yty(a, b) - (y_sum[a] y_sum[b]) / n
  // Where a linear transform (an operator chain) made the record's X rows from other rows: the
  // norm, over the record's rows, of each column of the rows it read (p values); empty where
  // the rows are the data's own. Values computed through such a transform carry its
  // rounding, which is relative to what it read, however small its output: a quantity formed
  // from them is judged against that size as well as its own. Moving the sums about other
  // rows keeps it, subtraction and merging carry it over (each column's root of the squares
  // left or added); records formed from views have none.
  std::vector<double> source_columns;
  // The transform acted on another record's sums (an operator moment transform): the
  // cross-products carry its rounding relative to the squares of what it read, a degree
  // above the rows'.
  bool source_in_sums = false;
};

// Entry i of a shift (0 for the origin).
inline double shift_at(const std::vector<double>& shift, int64_t i) noexcept {
  return shift.empty() ? 0.0 : shift[static_cast<size_t>(i)];
}

// Whether two shifts are the same row (an empty one is the origin).
bool same_shift(const std::vector<double>& a, const std::vector<double>& b) noexcept;

// Whether two records' sums are about the same rows.
bool same_shifts(const MomentStats& a, const MomentStats& b) noexcept;

// A shift holds `count` values or none.
inline bool shift_size_fits(const std::vector<double>& shift, int64_t count) noexcept {
  return shift.empty() || (count >= 0 && shift.size() == static_cast<size_t>(count));
}

// The points `target` (empty: the origin) less a shift, entry by entry: what moves sums about
// the shift to sums about the target (the u and v of cross_products_about: the centre
// relative to the shift, the sums over n, centres; minus the shift gives the raw sums).
std::vector<double> shift_towards(const std::vector<double>& shift, const std::vector<double>& target, int64_t count);

// The counts and the sums of the record's rows about other shifts (empty: the origin, the
// raw sums), each formed from the record's sums and the two shifts: x_sum - n u, and the
// cross-products by cross_products_about. The centred part is left empty: it does not
// depend on the shift, and centring sums about a distant point would lose what the record
// keeps, so callers take the record's own. The record's sizes are checked by the caller.
MomentStats moments_about(const MomentStats& stats, const std::vector<double>& x_target,
                          const std::vector<double>& y_target);

// The same in place: the record's sums and shifts move onto the targets; its centred part,
// which does not depend on them, stays as it is.
void move_moments_about(MomentStats& stats, const std::vector<double>& x_target, const std::vector<double>& y_target);

// Every operation returns 0 or a status with its message in ctx, and leaves its output
// record exactly as it was on failure. Allocation failures propagate as std::bad_alloc.
// X and Y are F64 or F32 views of any strides; each entry is summed in row order.

// The view checks that the statistics and the sweeps share: X then Y valid ("X matrix view
// is invalid" / "Y matrix view is invalid" with the validator's status), then both F64 or
// F32 (4 with `dtype_message`).
qmx_status_t check_float_views(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                               const char* dtype_message);

// The reference row of a view: its first row whose values are all finite (row 0 wherever the
// data are finite), widened to double, so that every record made of the same view takes the
// same row. Zeros when no row is finite (the statistics then refuse the view).
std::vector<double> reference_row(const qmx_matrix_view_t& view);

// Where a record takes its sums: about the views' reference rows, except, for a caller whose
// designs read only the raw cross-products of X (no fit of it centres X), or of Y, about the
// origin for that matrix. Forming raw cross-products from sums about a row costs a pass over
// them and keeps no more digits than accumulating them as they are.
struct SumsAbout {
  bool x_origin = false;
  bool y_origin = false;
  // A subset about its own first listed row instead: a record that stands alone, which no
  // record of the same data subtracts from sum by sum, keeps the digits of its own rows where
  // the data's reference row lies far from them (an outlier, a standard, a row in other units).
  bool listed_first = false;
  // Then, the pass over the rows made, about their own mean: the cross-products lose eps of
  // the rows' own spread, where about one row far from the rest each row adds its distance
  // from it (a record that a subtraction downdates keeps what its centred part carries).
  bool own_mean = false;
};

// Statistics of all rows of X (n x p) and Y (n x q), about the views' reference rows.
qmx_status_t compute_moments(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, MomentStats& out,
                             SumsAbout about = {});

// Statistics of the listed rows, in list order; an index listed twice counts twice. The sums
// are about the views' reference rows, listed or not, as for all rows (about.listed_first: about
// the first listed row).
qmx_status_t compute_moments_subset(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                    const int64_t* row_indices, int64_t n_indices, MomentStats& out,
                                    SumsAbout about = {});

// Statistics of the rows of `full` that are not in `held_out` (n = full.n - held_out.n,
// which must stay positive; a held-out record with n = 0 yields a copy of `full`), about
// full's shift. Records of the same data share it and subtract sum by sum; a held-out record
// about other rows is first moved onto it (moments_about), exact where the shifts are close
// and otherwise as exact as the distance between them allows. `out` must be distinct from
// both inputs.
qmx_status_t subtract_moments(Context* ctx, const MomentStats& full, const MomentStats& held_out, MomentStats& out);

// subtract_moments for records that need not share a shift (records of the low-level interface,
// each about its own rows): the rows left about their own mean, formed from both records'
// centred parts, so that neither record's shift, wherever it lies, enters the result (a full
// record about a first row that the held-out rows hold, far from the rest, leaves the rest
// what its centred part carries of them). Refusals as subtract_moments.
qmx_status_t downdate_moments(Context* ctx, const MomentStats& full, const MomentStats& held_out, MomentStats& out);

// For a caller that keeps the p x p cross-products in storage of its own, one buffer reused
// over many row sets, so that no fold maps a fresh matrix. The X'X of such a record lives in
// that storage and its xtx and cxx stay empty; every other field, and every value, is the
// one the record operations above give.
//
// The sums of the listed rows (all rows when row_indices is null; n_indices is then not
// read): X'X into `xtx` (p * p values, X.cols = p), the rest into `out`. Checks and messages
// are those of compute_moments and compute_moments_subset.
qmx_status_t compute_raw_moments_into(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                      const int64_t* row_indices, int64_t n_indices, MomentStats& out, double* xtx,
                                      SumsAbout about = {});

// subtract_moments for such records of the same data (their shifts equal; others are
// refused as inconsistent): `out` gets everything but xtx and cxx.
qmx_status_t subtract_moments_into(Context* ctx, const MomentStats& full, const MomentStats& held_out,
                                   MomentStats& out);

// The X cross-products of `stats`'s rows into `cross` (p x p): full_xtx - held_out_xtx, or
// full_xtx when held_out_xtx is null (sums about stats's shift), then, when `about_means`,
// less (x_sum[k] x_sum[l]) / n as cxx is formed, else moved to the origin (the raw
// cross-products); `diagonal` (p) gets the diagonal of the sums about the shift.
void form_cross_products(const double* full_xtx, const double* held_out_xtx, const MomentStats& stats,
                         bool about_means, double* cross, double* diagonal);

// Rebuilds x_mean, y_mean, cxx, cxy and cyy from n, the shifts and the sums, for callers
// that change the sums in place.
qmx_status_t recompute_centered_moments(Context* ctx, MomentStats& stats);

}  // namespace qmx::core
