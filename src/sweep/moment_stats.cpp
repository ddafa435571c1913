#include "sweep/moment_stats.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "core/view.hpp"
#include "sweep/cross_products.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/moment_merge.hpp"

namespace qmx::core {
namespace {

// u64 product test of two non-negative sizes.
bool fits_u64(int64_t a, int64_t b) {
  uint64_t out = 0;
  return !__builtin_mul_overflow(static_cast<uint64_t>(a), static_cast<uint64_t>(b), &out);
}

// a x b elements as a size (a and b already known to fit).
size_t elements(int64_t a, int64_t b) { return static_cast<size_t>(a) * static_cast<size_t>(b); }

// NaN and both infinities fail `|v| <= DBL_MAX`.
inline bool finite_value(double v) { return std::fabs(v) <= DBL_MAX; }

// One pass over the rows of a view, in the order the statistics read them (the listed
// rows, or all rows): each index is tested when its turn comes, each element must be
// finite, and the column sums of the rows less `shift` accumulate in row order. The messages
// name the matrix; a subset uses its own texts.
template <class T>
qmx_status_t scan_rows(Context* ctx, const qmx_matrix_view_t& view, const char* name, const int64_t* row_indices,
                       int64_t n_rows, const double* shift, std::vector<double>& sums) {
  const bool subset = row_indices != nullptr;
  if (view.cols != 0 && !fits_u64(n_rows, view.cols)) {
    set_errorf(
        ctx, subset ? "%s subset dimensions overflow addressable memory" : "%s dimensions overflow addressable memory",
        name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> acc(static_cast<size_t>(view.cols), 0.0);
  const T* data = static_cast<const T*>(view.data);
  for (int64_t i = 0; i < n_rows; ++i) {
    const int64_t index = subset ? row_indices[i] : i;
    if (index < 0 || index >= view.rows) {
      set_errorf(ctx, "row_indices[%llu]=%lld out of range [0, %lld)", static_cast<unsigned long long>(i),
                 static_cast<long long>(index), static_cast<long long>(view.rows));
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const T* row = data + index * view.row_stride;
    bool finite = true;
    for (int64_t j = 0; j < view.cols; ++j) {
      const double v = static_cast<double>(row[j * view.col_stride]);
      finite = finite && finite_value(v);
      acc[j] += v - (shift != nullptr ? shift[j] : 0.0);
    }
    if (!finite) {
      set_errorf(ctx, subset ? "%s subset contains NaN or Inf" : "%s contains NaN or Inf", name);
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  sums = std::move(acc);
  return QMX_STATUS_OK;
}

// The scan for the view's own element type (1 F64, 2 F32), so F64 X with F32 Y is accepted.
qmx_status_t scan(Context* ctx, const qmx_matrix_view_t& view, const char* name, const int64_t* row_indices,
                  int64_t n_rows, const double* shift, std::vector<double>& sums) {
  return view.dtype == QMX_DTYPE_F64 ? scan_rows<double>(ctx, view, name, row_indices, n_rows, shift, sums)
                                     : scan_rows<float>(ctx, view, name, row_indices, n_rows, shift, sums);
}

template <class T>
std::vector<double> first_finite_row(const qmx_matrix_view_t& view) {
  std::vector<double> row(static_cast<size_t>(view.cols), 0.0);
  const T* data = static_cast<const T*>(view.data);
  for (int64_t i = 0; i < view.rows; ++i) {
    const T* x = data + i * view.row_stride;
    bool finite = true;
    for (int64_t j = 0; j < view.cols && finite; ++j) {
      row[j] = static_cast<double>(x[j * view.col_stride]);
      finite = finite_value(row[j]);
    }
    if (finite) return row;
  }
  row.assign(row.size(), 0.0);
  return row;
}

// Row `index` of a view widened to double, or nothing for an index outside it (the scan then
// refuses the list with its own message, as it does a first listed row that is not finite).
template <class T>
std::vector<double> listed_row_typed(const qmx_matrix_view_t& view, int64_t index) {
  std::vector<double> row;
  if (index < 0 || index >= view.rows) return row;
  row.resize(static_cast<size_t>(view.cols));
  const T* x = static_cast<const T*>(view.data) + index * view.row_stride;
  for (int64_t j = 0; j < view.cols; ++j) row[j] = static_cast<double>(x[j * view.col_stride]);
  return row;
}

std::vector<double> listed_row(const qmx_matrix_view_t& view, int64_t index) {
  return view.dtype == QMX_DTYPE_F32 ? listed_row_typed<float>(view, index) : listed_row_typed<double>(view, index);
}

// The checks shared by the full and the subset statistics, in their documented order.
qmx_status_t check_pair(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  if (const qmx_status_t s = check_float_views(ctx, X, Y, "moments require F64 or F32 X and Y matrices");
      s != QMX_STATUS_OK) {
    return s;
  }
  if (view_is_empty(X) || view_is_empty(Y)) {
    set_error(ctx, "moments require non-empty X and Y");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X.rows != Y.rows) {
    set_error(ctx, "moments: X and Y must have the same number of rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

// The dimension checks of every record built from source rows.
qmx_status_t check_dimensions(Context* ctx, int64_t n, int64_t p, int64_t q) {
  if (n < 1 || p < 1 || q < 1) {
    set_error(ctx, "moments require positive n, p and q");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!fits_u64(p, p) || !fits_u64(p, q) || !fits_u64(q, q)) {
    set_error(ctx, "moment matrix dimensions overflow addressable memory");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The cross-products of n source rows: X'X into `xtx` (p x p, zero on entry), X'Y and Y'Y
// into the record.
void accumulate_cross_products(const RowSource& X, const RowSource& Y, int64_t n, double* xtx, MomentStats& stats) {
  symmetric_cross_products(X, n, xtx);
  stats.xty.assign(elements(X.cols, Y.cols), 0.0);
  cross_products(X, Y, n, stats.xty.data());
  stats.yty.assign(elements(Y.cols, Y.cols), 0.0);
  symmetric_cross_products(Y, n, stats.yty.data());
}

// The column sums of the rows a record reads, with the shifts they are taken about.
struct ScannedSums {
  std::vector<double> x_shift, y_shift, x_sum, y_sum;
};

// A shift's values, or null for the origin.
const double* shift_data(const std::vector<double>& shift) { return shift.empty() ? nullptr : shift.data(); }

// Accumulates the cross-products of n rows (listed or all) of X and Y about the scanned
// shifts into a new record with the scanned sums, and moves it into `out` once it is
// complete.
qmx_status_t compute_from_sums(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                               const int64_t* row_indices, int64_t n, ScannedSums sums, MomentStats& out) {
  const int64_t p = X.cols;
  const int64_t q = Y.cols;
  if (const qmx_status_t s = check_dimensions(ctx, n, p, q); s != QMX_STATUS_OK) return s;
  MomentStats stats;
  stats.n = n;
  stats.p = p;
  stats.q = q;
  stats.x_shift = std::move(sums.x_shift);
  stats.y_shift = std::move(sums.y_shift);
  stats.x_sum = std::move(sums.x_sum);
  stats.y_sum = std::move(sums.y_sum);
  stats.xtx.assign(elements(p, p), 0.0);
  accumulate_cross_products(row_source(X, row_indices, shift_data(stats.x_shift)),
                            row_source(Y, row_indices, shift_data(stats.y_shift)), n, stats.xtx.data(), stats);
  if (const qmx_status_t s = recompute_centered_moments(ctx, stats); s != QMX_STATUS_OK) return s;
  out = std::move(stats);
  return QMX_STATUS_OK;
}

// Sums about a row of n rows moved onto their mean (rounded to a double), the new shift; sums
// about the origin stay there. A column whose every value equals the row keeps the row and
// sums of exact zeros.
void about_own_mean(std::vector<double>& shift, std::vector<double>& sum, int64_t n) {
  const double rows = static_cast<double>(n);
  for (size_t k = 0; k < shift.size(); ++k) {
    const double mean = shift[k] + sum[k] / rows;
    sum[k] = sum[k] - rows * (mean - shift[k]);
    shift[k] = mean;
  }
}

// The checks of the full and the subset statistics, in their documented order, then the
// column sums of the rows they read about the views' reference rows (or the origin).
qmx_status_t scan_pair(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, bool subset,
                       const int64_t* row_indices, int64_t n_indices, SumsAbout about, ScannedSums& sums) {
  if (const qmx_status_t s = check_pair(ctx, X, Y); s != QMX_STATUS_OK) return s;
  if (subset && n_indices < 1) {
    set_error(ctx, "moments subset requires at least one row index");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (subset && row_indices == nullptr) {
    set_error(ctx, "moments subset row_indices must not be NULL");
    return QMX_STATUS_NULL_POINTER;
  }
  const int64_t* rows = subset ? row_indices : nullptr;
  const int64_t n = subset ? n_indices : X.rows;
  const bool own_row = subset && about.listed_first;
  if (!about.x_origin) sums.x_shift = own_row ? listed_row(X, row_indices[0]) : reference_row(X);
  if (const qmx_status_t s = scan(ctx, X, "X", rows, n, shift_data(sums.x_shift), sums.x_sum); s != QMX_STATUS_OK) {
    return s;
  }
  if (!about.y_origin) sums.y_shift = own_row ? listed_row(Y, row_indices[0]) : reference_row(Y);
  if (const qmx_status_t s = scan(ctx, Y, "Y", rows, n, shift_data(sums.y_shift), sums.y_sum); s != QMX_STATUS_OK) {
    return s;
  }
  if (about.own_mean) {
    about_own_mean(sums.x_shift, sums.x_sum, n);
    about_own_mean(sums.y_shift, sums.y_sum, n);
  }
  return QMX_STATUS_OK;
}

// The sums hold p, q, p x p (unless X'X is held elsewhere), p x q and q x q values, and the
// shifts p and q values or none.
bool raw_shapes_match(const MomentStats& s, bool with_xtx = true) {
  const auto holds = [](const std::vector<double>& v, int64_t a, int64_t b) {
    return a >= 0 && b >= 0 && fits_u64(a, b) && v.size() == elements(a, b);
  };
  return holds(s.x_sum, s.p, 1) && holds(s.y_sum, s.q, 1) && (!with_xtx || holds(s.xtx, s.p, s.p)) &&
         holds(s.xty, s.p, s.q) && holds(s.yty, s.q, s.q) && fits_u64(s.p, s.p) && shift_size_fits(s.x_shift, s.p) &&
         shift_size_fits(s.y_shift, s.q);
}

// The checks of a fold downdate, in their documented order.
qmx_status_t check_subtraction(Context* ctx, const MomentStats& full, const MomentStats& held_out, bool with_xtx) {
  if (full.p <= 0 || full.q <= 0 || held_out.p != full.p || held_out.q != full.q) {
    set_error(ctx, "moment subtraction requires matching positive p and q");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  if (held_out.n < 0 || held_out.n >= full.n) {
    set_error(ctx, "moment subtraction would leave an empty/negative row set");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!raw_shapes_match(full, with_xtx) || !raw_shapes_match(held_out, with_xtx)) {
    set_error(ctx, "moment subtraction received inconsistent raw buffers");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// cross(a, b) = raw(a, b) - (sa[a] * sb[b]) * inv_n: the product of the sums first, then
// the reciprocal count, then the subtraction.
void centre_into(const double* raw, const std::vector<double>& sa, const std::vector<double>& sb, double inv_n,
                 double* out) {
  const size_t rows = sa.size();
  const size_t cols = sb.size();
  for (size_t a = 0; a < rows; ++a)
    for (size_t b = 0; b < cols; ++b) out[a * cols + b] = raw[a * cols + b] - (sa[a] * sb[b]) * inv_n;
}

std::vector<double> centred(const std::vector<double>& raw, const std::vector<double>& sa,
                            const std::vector<double>& sb, double inv_n) {
  std::vector<double> out(sa.size() * sb.size());
  centre_into(raw.data(), sa, sb, inv_n, out.data());
  return out;
}

std::vector<double> difference(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> d(a.size());
  for (size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

// shift + sum (1/n), or sum (1/n) about the origin.
std::vector<double> means(const std::vector<double>& shift, const std::vector<double>& sum, double inv_n) {
  std::vector<double> mean(sum.size());
  if (shift.empty()) {
    for (size_t k = 0; k < mean.size(); ++k) mean[k] = sum[k] * inv_n;
  } else {
    for (size_t k = 0; k < mean.size(); ++k) mean[k] = shift[k] + sum[k] * inv_n;
  }
  return mean;
}

// The means and the centred X'Y and Y'Y of `raw`'s sums, into `out` (which may be `raw`)
// once all are formed.
void centre_vectors(const MomentStats& raw, double inv_n, MomentStats& out) {
  std::vector<double> x_mean = means(raw.x_shift, raw.x_sum, inv_n);
  std::vector<double> y_mean = means(raw.y_shift, raw.y_sum, inv_n);
  std::vector<double> cxy = centred(raw.xty, raw.x_sum, raw.y_sum, inv_n);
  std::vector<double> cyy = centred(raw.yty, raw.y_sum, raw.y_sum, inv_n);
  out.x_mean = std::move(x_mean);
  out.y_mean = std::move(y_mean);
  out.cxy = std::move(cxy);
  out.cyy = std::move(cyy);
}

// Each column's norm of the rows left when rows of norms `part` leave rows of norms `whole`
// (sizes, so a rounding below zero is none); none when either has none.
std::vector<double> source_columns_left(const std::vector<double>& whole, const std::vector<double>& part) {
  std::vector<double> left;
  if (whole.empty() || part.size() != whole.size()) return left;
  left.resize(whole.size());
  for (size_t j = 0; j < whole.size(); ++j) {
    const double w = whole[j], h = part[j];
    left[j] = w > h ? w * std::sqrt((1.0 - h / w) * (1.0 + h / w)) : 0.0;
  }
  return left;
}

// Everything of full minus held_out but the p x p fields (checked shapes, the same shifts).
MomentStats subtracted_vectors(const MomentStats& full, const MomentStats& held_out) {
  MomentStats stats;
  stats.n = full.n - held_out.n;
  stats.p = full.p;
  stats.q = full.q;
  stats.x_shift = full.x_shift;
  stats.y_shift = full.y_shift;
  stats.x_sum = difference(full.x_sum, held_out.x_sum);
  stats.y_sum = difference(full.y_sum, held_out.y_sum);
  stats.xty = difference(full.xty, held_out.xty);
  stats.yty = difference(full.yty, held_out.yty);
  stats.source_columns = source_columns_left(full.source_columns, held_out.source_columns);
  stats.source_in_sums = full.source_in_sums || held_out.source_in_sums;
  centre_vectors(stats, 1.0 / static_cast<double>(stats.n), stats);
  return stats;
}

// One side (X or Y) of the rows of a full record less those of a held-out one: their sums
// about their own mean (about the origin where the full record's sums are), and the held-out
// rows' mean less the full record's, which the centred form of the subtraction reads.
struct DowndateSide {
  std::vector<double> shift;  // the rows' mean, or empty: the origin
  std::vector<double> sum;    // their sums about `shift`
  std::vector<double> eps;    // the held-out rows' mean less the full record's
  const double* full_sum = nullptr;
  const double* held_sum = nullptr;
};

DowndateSide downdate_side(const std::vector<double>& full_shift, const std::vector<double>& full_sum,
                           const std::vector<double>& held_shift, const std::vector<double>& held_sum, double nf,
                           double nh, double nt) {
  const auto count = static_cast<int64_t>(full_sum.size());
  DowndateSide side;
  side.full_sum = full_sum.data();
  side.held_sum = held_sum.data();
  // The held-out rows' shift relative to the full record's: exact where the two are close.
  const std::vector<double> u = shift_towards(full_shift, held_shift, count);
  side.eps.resize(static_cast<size_t>(count));
  side.sum.resize(static_cast<size_t>(count));
  if (!full_shift.empty()) side.shift.resize(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    side.eps[k] = (u[k] + held_sum[k] / nh) - full_sum[k] / nf;
    // The rows left about the full record's shift, then about their own mean.
    const double left = full_sum[k] - (held_sum[k] + nh * u[k]);
    if (full_shift.empty()) {
      side.sum[k] = left;
    } else {
      side.shift[k] = full_shift[k] + left / nt;
      side.sum[k] = left - nt * (side.shift[k] - full_shift[k]);
    }
  }
  return side;
}

// The rows of a full record less those of a held-out one, in centred form (the pairwise update
// of Chan, Golub and LeVeque, undone): with F and H the two records' centred cross-products,
// C = F - H - (n_h n_f / n_t) e e^T, e the held-out mean less the full one; the sums about the
// rows' own mean add back t t^T / n_t. No sum about a point far from the rows left enters:
// where the held-out rows hold one far from the rest, the rows left keep what the full
// record's centred part carries of them.
struct Downdate {
  double nf = 0.0, nh = 0.0, nt = 0.0, weight = 0.0;
  DowndateSide x, y;
};

Downdate begin_downdate(const MomentStats& full, const MomentStats& held_out) {
  Downdate d;
  d.nf = static_cast<double>(full.n);
  d.nh = static_cast<double>(held_out.n);
  d.nt = static_cast<double>(full.n - held_out.n);
  d.weight = (d.nh * d.nf) / d.nt;
  d.x = downdate_side(full.x_shift, full.x_sum, held_out.x_shift, held_out.x_sum, d.nf, d.nh, d.nt);
  d.y = downdate_side(full.y_shift, full.y_sum, held_out.y_shift, held_out.y_sum, d.nf, d.nh, d.nt);
  return d;
}

// The cross-products of sides a (rows) and b (columns) of the rows left, from the full and
// held-out ones F and H about their own shifts; `symmetric` (a = b) forms the upper triangle
// and mirrors it, so the result stays exactly symmetric.
std::vector<double> downdate_block(const std::vector<double>& F, const std::vector<double>& H, const DowndateSide& a,
                                   const DowndateSide& b, const Downdate& d, bool symmetric) {
  const auto rows = static_cast<int64_t>(a.sum.size());
  const auto cols = static_cast<int64_t>(b.sum.size());
  std::vector<double> out(F.size());
  const double inv_nf = 1.0 / d.nf, inv_nh = 1.0 / d.nh, inv_nt = 1.0 / d.nt;
  for (int64_t k = 0; k < rows; ++k) {
    const double fa = a.full_sum[k], ha = a.held_sum[k], ta = a.sum[k], ea = d.weight * a.eps[k];
    for (int64_t l = symmetric ? k : 0; l < cols; ++l) {
      const int64_t at = k * cols + l;
      const double full_centred = F[at] - (fa * b.full_sum[l]) * inv_nf;
      const double held_centred = H[at] - (ha * b.held_sum[l]) * inv_nh;
      out[at] = ((full_centred - held_centred) - ea * b.eps[l]) + (ta * b.sum[l]) * inv_nt;
    }
  }
  if (symmetric) {
    for (int64_t k = 1; k < rows; ++k)
      for (int64_t l = 0; l < k; ++l) out[k * cols + l] = out[l * cols + k];
  }
  return out;
}

}  // namespace

qmx_status_t check_float_views(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                               const char* dtype_message) {
  if (const qmx_status_t s = validate_nonnull_view(X); s != QMX_STATUS_OK) {
    set_error(ctx, "X matrix view is invalid");
    return s;
  }
  if (const qmx_status_t s = validate_nonnull_view(Y); s != QMX_STATUS_OK) {
    set_error(ctx, "Y matrix view is invalid");
    return s;
  }
  const auto floating = [](const qmx_matrix_view_t& v) { return v.dtype == QMX_DTYPE_F64 || v.dtype == QMX_DTYPE_F32; };
  if (!floating(X) || !floating(Y)) {
    set_error(ctx, dtype_message);
    return QMX_STATUS_DTYPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

std::vector<double> reference_row(const qmx_matrix_view_t& view) {
  return view.dtype == QMX_DTYPE_F32 ? first_finite_row<float>(view) : first_finite_row<double>(view);
}

bool same_shift(const std::vector<double>& a, const std::vector<double>& b) noexcept {
  if (a.size() == b.size()) {
    for (size_t k = 0; k < a.size(); ++k) {
      if (!(a[k] == b[k])) return false;
    }
    return true;
  }
  // The origin against a row of zeros.
  if (!a.empty() && !b.empty()) return false;
  const std::vector<double>& row = a.empty() ? b : a;
  return std::all_of(row.begin(), row.end(), [](double v) { return v == 0.0; });
}

bool same_shifts(const MomentStats& a, const MomentStats& b) noexcept {
  return same_shift(a.x_shift, b.x_shift) && same_shift(a.y_shift, b.y_shift);
}

std::vector<double> shift_towards(const std::vector<double>& shift, const std::vector<double>& target, int64_t count) {
  std::vector<double> u(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) u[k] = shift_at(target, k) - shift_at(shift, k);
  return u;
}

void move_moments_about(MomentStats& stats, const std::vector<double>& x_target, const std::vector<double>& y_target) {
  const int64_t p = stats.p;
  const int64_t q = stats.q;
  const double n = static_cast<double>(stats.n);
  const std::vector<double> u = shift_towards(stats.x_shift, x_target, p);
  const std::vector<double> v = shift_towards(stats.y_shift, y_target, q);
  // The cross-products first: they read the column sums about the old shifts.
  cross_products_about(stats.xtx.data(), stats.x_sum.data(), stats.x_sum.data(), p, p, n, u.data(), u.data(), true,
                       stats.xtx.data());
  cross_products_about(stats.xty.data(), stats.x_sum.data(), stats.y_sum.data(), p, q, n, u.data(), v.data(), false,
                       stats.xty.data());
  cross_products_about(stats.yty.data(), stats.y_sum.data(), stats.y_sum.data(), q, q, n, v.data(), v.data(), true,
                       stats.yty.data());
  for (int64_t k = 0; k < p; ++k) stats.x_sum[k] = stats.x_sum[k] - n * u[k];
  for (int64_t j = 0; j < q; ++j) stats.y_sum[j] = stats.y_sum[j] - n * v[j];
  stats.x_shift = x_target;
  stats.y_shift = y_target;
}

MomentStats moments_about(const MomentStats& stats, const std::vector<double>& x_target,
                          const std::vector<double>& y_target) {
  MomentStats out;
  out.n = stats.n;
  out.p = stats.p;
  out.q = stats.q;
  out.x_shift = stats.x_shift;
  out.y_shift = stats.y_shift;
  out.x_sum = stats.x_sum;
  out.y_sum = stats.y_sum;
  out.xtx = stats.xtx;
  out.xty = stats.xty;
  out.yty = stats.yty;
  out.source_columns = stats.source_columns;
  out.source_in_sums = stats.source_in_sums;
  move_moments_about(out, x_target, y_target);
  return out;
}

qmx_status_t compute_moments(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, MomentStats& out,
                             SumsAbout about) {
  ScannedSums sums;
  if (const qmx_status_t s = scan_pair(ctx, X, Y, false, nullptr, 0, about, sums); s != QMX_STATUS_OK) return s;
  return compute_from_sums(ctx, X, Y, nullptr, X.rows, std::move(sums), out);
}

qmx_status_t compute_moments_subset(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                    const int64_t* row_indices, int64_t n_indices, MomentStats& out, SumsAbout about) {
  ScannedSums sums;
  if (const qmx_status_t s = scan_pair(ctx, X, Y, true, row_indices, n_indices, about, sums); s != QMX_STATUS_OK) {
    return s;
  }
  return compute_from_sums(ctx, X, Y, row_indices, n_indices, std::move(sums), out);
}

qmx_status_t compute_raw_moments_into(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                      const int64_t* row_indices, int64_t n_indices, MomentStats& out, double* xtx,
                                      SumsAbout about) {
  const bool subset = row_indices != nullptr;
  ScannedSums sums;
  if (const qmx_status_t s = scan_pair(ctx, X, Y, subset, row_indices, n_indices, about, sums); s != QMX_STATUS_OK) {
    return s;
  }
  const int64_t n = subset ? n_indices : X.rows;
  if (const qmx_status_t s = check_dimensions(ctx, n, X.cols, Y.cols); s != QMX_STATUS_OK) return s;
  MomentStats stats;
  stats.n = n;
  stats.p = X.cols;
  stats.q = Y.cols;
  stats.x_shift = std::move(sums.x_shift);
  stats.y_shift = std::move(sums.y_shift);
  stats.x_sum = std::move(sums.x_sum);
  stats.y_sum = std::move(sums.y_sum);
  std::fill_n(xtx, elements(stats.p, stats.p), 0.0);
  accumulate_cross_products(row_source(X, row_indices, shift_data(stats.x_shift)),
                            row_source(Y, row_indices, shift_data(stats.y_shift)), n, xtx, stats);
  centre_vectors(stats, 1.0 / static_cast<double>(n), stats);
  out = std::move(stats);
  return QMX_STATUS_OK;
}

qmx_status_t subtract_moments(Context* ctx, const MomentStats& full, const MomentStats& held_out, MomentStats& out) {
  if (const qmx_status_t s = check_subtraction(ctx, full, held_out, true); s != QMX_STATUS_OK) return s;
  // A held-out record about other rows is moved onto full's first: sums about one row
  // subtract exactly as they are.
  MomentStats moved;
  const MomentStats* held = &held_out;
  if (!same_shifts(full, held_out)) {
    moved = moments_about(held_out, full.x_shift, full.y_shift);
    held = &moved;
  }
  MomentStats stats = subtracted_vectors(full, *held);
  stats.xtx = difference(full.xtx, held->xtx);
  stats.cxx = centred(stats.xtx, stats.x_sum, stats.x_sum, 1.0 / static_cast<double>(stats.n));
  out = std::move(stats);
  return QMX_STATUS_OK;
}

qmx_status_t downdate_moments(Context* ctx, const MomentStats& full, const MomentStats& held_out, MomentStats& out) {
  if (const qmx_status_t s = check_subtraction(ctx, full, held_out, true); s != QMX_STATUS_OK) return s;
  if (held_out.n == 0) return subtract_moments(ctx, full, held_out, out);
  const Downdate d = begin_downdate(full, held_out);
  MomentStats stats;
  stats.n = full.n - held_out.n;
  stats.p = full.p;
  stats.q = full.q;
  stats.x_shift = d.x.shift;
  stats.y_shift = d.y.shift;
  stats.x_sum = d.x.sum;
  stats.y_sum = d.y.sum;
  stats.xtx = downdate_block(full.xtx, held_out.xtx, d.x, d.x, d, true);
  stats.xty = downdate_block(full.xty, held_out.xty, d.x, d.y, d, false);
  stats.yty = downdate_block(full.yty, held_out.yty, d.y, d.y, d, true);
  stats.source_columns = source_columns_left(full.source_columns, held_out.source_columns);
  stats.source_in_sums = full.source_in_sums || held_out.source_in_sums;
  if (const qmx_status_t s = recompute_centered_moments(ctx, stats); s != QMX_STATUS_OK) return s;
  out = std::move(stats);
  return QMX_STATUS_OK;
}

namespace {

// A column's sum of squares about the rows' mean, from its diagonal entry about `shift` and its
// sum about it; a side whose sums are about the origin keeps the raw one.
double column_size(double raw, double sum, const std::vector<double>& shift, double inv_n) {
  return shift.empty() ? raw : raw - (sum * sum) * inv_n;
}

// Whether a full column of size `full` leaves `left` with its digits: both exact zeros (a
// column constant over every row) keep everything; a NaN keeps nothing.
bool keeps(double full, double left) { return full <= kSubtractionSpread * left; }

}  // namespace

bool fold_subtractions_keep_digits(const MomentStats& all, const std::vector<MomentStats>& held_out) {
  const int64_t p = all.p, q = all.q;
  for (const MomentStats& held : held_out) {
    if (!same_shifts(all, held)) return false;
    const double inv_n = 1.0 / static_cast<double>(all.n - held.n);
    for (int64_t k = 0; k < p; ++k) {
      const size_t at = static_cast<size_t>(k * p + k);
      const double left = column_size(all.xtx[at] - held.xtx[at], all.x_sum[k] - held.x_sum[k], all.x_shift, inv_n);
      if (!keeps(all.xtx[at], left)) return false;
    }
    for (int64_t j = 0; j < q; ++j) {
      const size_t at = static_cast<size_t>(j * q + j);
      const double left = column_size(all.yty[at] - held.yty[at], all.y_sum[j] - held.y_sum[j], all.y_shift, inv_n);
      if (!keeps(all.yty[at], left)) return false;
    }
  }
  return true;
}

bool subtraction_keeps_digits(const MomentStats& full, const double* full_xtx, const MomentStats& left,
                              const double* left_diagonal, int64_t stride) {
  const int64_t p = full.p, q = full.q;
  const double inv_n = 1.0 / static_cast<double>(left.n);
  for (int64_t k = 0; k < p; ++k) {
    const double size = column_size(left_diagonal[k * stride], left.x_sum[k], left.x_shift, inv_n);
    if (!keeps(full_xtx[k * p + k], size)) return false;
  }
  for (int64_t j = 0; j < q; ++j) {
    const double size = column_size(left.yty[j * q + j], left.y_sum[j], left.y_shift, inv_n);
    if (!keeps(full.yty[j * q + j], size)) return false;
  }
  return true;
}

qmx_status_t merge_moments(Context* ctx, const MomentStats& a, const MomentStats& b, MomentStats& out) {
  if (a.p <= 0 || a.q <= 0 || b.p != a.p || b.q != a.q || a.n < 1 || b.n < 1 || !raw_shapes_match(a) ||
      !raw_shapes_match(b) || a.x_shift.empty() != b.x_shift.empty() || a.y_shift.empty() != b.y_shift.empty()) {
    set_error(ctx, "moment merge received inconsistent records");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double na = static_cast<double>(a.n), nb = static_cast<double>(b.n), n = na + nb;
  // The rows' mean from both records' means, each its shift plus its sums over its count.
  const auto mean_of = [&](const std::vector<double>& sa, const std::vector<double>& ma, const std::vector<double>& sb,
                           const std::vector<double>& mb) {
    std::vector<double> mean;
    if (sa.empty()) return mean;
    mean.resize(sa.size());
    for (size_t k = 0; k < sa.size(); ++k) {
      const double da = sa[k] + ma[k] / na, db = sb[k] + mb[k] / nb;
      mean[k] = da + (nb / n) * (db - da);
    }
    return mean;
  };
  const std::vector<double> x_mean = mean_of(a.x_shift, a.x_sum, b.x_shift, b.x_sum);
  const std::vector<double> y_mean = mean_of(a.y_shift, a.y_sum, b.y_shift, b.y_sum);
  const MomentStats ma = moments_about(a, x_mean, y_mean);
  const MomentStats mb = moments_about(b, x_mean, y_mean);
  MomentStats stats;
  stats.n = a.n + b.n;
  stats.p = a.p;
  stats.q = a.q;
  stats.x_shift = x_mean;
  stats.y_shift = y_mean;
  const auto added = [](const std::vector<double>& u, const std::vector<double>& v) {
    std::vector<double> w(u.size());
    for (size_t i = 0; i < u.size(); ++i) w[i] = u[i] + v[i];
    return w;
  };
  stats.x_sum = added(ma.x_sum, mb.x_sum);
  stats.y_sum = added(ma.y_sum, mb.y_sum);
  stats.xtx = added(ma.xtx, mb.xtx);
  stats.xty = added(ma.xty, mb.xty);
  stats.yty = added(ma.yty, mb.yty);
  if (!a.source_columns.empty() && a.source_columns.size() == b.source_columns.size()) {
    stats.source_columns.resize(a.source_columns.size());
    for (size_t j = 0; j < a.source_columns.size(); ++j) {
      stats.source_columns[j] = numerics::norm_of_pair(a.source_columns[j], b.source_columns[j]);
    }
  }
  stats.source_in_sums = a.source_in_sums || b.source_in_sums;
  if (const qmx_status_t s = recompute_centered_moments(ctx, stats); s != QMX_STATUS_OK) return s;
  out = std::move(stats);
  return QMX_STATUS_OK;
}

qmx_status_t recompute_centered_moments(Context* ctx, MomentStats& stats) {
  if (stats.n <= 0 || stats.p <= 0 || stats.q <= 0) {
    set_error(ctx, "cannot center moments with non-positive dimensions");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!raw_shapes_match(stats)) {
    set_error(ctx, "raw moment buffers have inconsistent shapes");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double inv_n = 1.0 / static_cast<double>(stats.n);
  // Everything is formed before the record changes, so a failed allocation leaves it whole.
  MomentStats next;
  centre_vectors(stats, inv_n, next);
  std::vector<double> cxx = centred(stats.xtx, stats.x_sum, stats.x_sum, inv_n);
  stats.x_mean = std::move(next.x_mean);
  stats.y_mean = std::move(next.y_mean);
  stats.cxx = std::move(cxx);
  stats.cxy = std::move(next.cxy);
  stats.cyy = std::move(next.cyy);
  return QMX_STATUS_OK;
}

qmx_status_t subtract_moments_into(Context* ctx, const MomentStats& full, const MomentStats& held_out,
                                   MomentStats& out) {
  if (const qmx_status_t s = check_subtraction(ctx, full, held_out, false); s != QMX_STATUS_OK) return s;
  // The X'X in the caller's storage cannot be moved here: both must be about one row.
  if (!same_shifts(full, held_out)) {
    set_error(ctx, "moment subtraction received inconsistent raw buffers");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out = subtracted_vectors(full, held_out);
  return QMX_STATUS_OK;
}

void form_cross_products(const double* full_xtx, const double* held_out_xtx, const MomentStats& stats,
                         bool about_means, double* cross, double* diagonal) {
  const size_t p = static_cast<size_t>(stats.p);
  const size_t pp = p * p;
  if (held_out_xtx != nullptr) {
    for (size_t i = 0; i < pp; ++i) cross[i] = full_xtx[i] - held_out_xtx[i];
  } else if (cross != full_xtx) {
    std::copy_n(full_xtx, pp, cross);
  }
  for (size_t k = 0; k < p; ++k) diagonal[k] = cross[k * p + k];
  if (about_means) {
    centre_into(cross, stats.x_sum, stats.x_sum, 1.0 / static_cast<double>(stats.n), cross);
  } else if (!stats.x_shift.empty()) {
    const std::vector<double> u = shift_towards(stats.x_shift, {}, stats.p);
    cross_products_about(cross, stats.x_sum.data(), stats.x_sum.data(), stats.p, stats.p,
                         static_cast<double>(stats.n), u.data(), u.data(), true, cross);
  }
}

}  // namespace qmx::core
