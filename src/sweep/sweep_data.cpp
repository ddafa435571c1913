#include "sweep/sweep_data.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "sweep/moment_merge.hpp"
#include "sweep/moment_stats.hpp"

namespace qmx::core {
namespace {

template <class T>
qmx_status_t copy_typed(Context* ctx, const qmx_matrix_view_t& view, const char* name, const double* less_row,
                        std::vector<double>& out) {
  std::vector<double> next(static_cast<size_t>(view.rows * view.cols));
  const T* data = static_cast<const T*>(view.data);
  double* dst = next.data();
  for (int64_t i = 0; i < view.rows; ++i) {
    const T* row = data + i * view.row_stride;
    for (int64_t j = 0; j < view.cols; ++j) {
      const double v = static_cast<double>(row[j * view.col_stride]);
      // NaN and both infinities fail |v| <= DBL_MAX.
      if (!(std::fabs(v) <= DBL_MAX)) {
        set_errorf(ctx, "%s contains NaN or Inf", name);
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      *dst++ = less_row != nullptr ? v - less_row[j] : v;
    }
  }
  out = std::move(next);
  return QMX_STATUS_OK;
}

// The column test of sums_carry_every_row on the values in `v` (reordered).
bool column_carried(std::vector<double>& v) {
  const size_t n = v.size();
  if (n < 2) return true;
  const auto median = [&]() {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
  };
  const double m = median();
  // The distances from the median that are not zero: the rows that make the column's spread
  // (a column of two values, or mostly zeros, has no fewer than its values allow).
  size_t k = 0;
  for (const double x : v) {
    const double d = std::fabs(x - m);
    if (d > 0.0) v[k++] = d;
  }
  if (k == 0) return true;
  v.resize(k);
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(k / 2);
  std::nth_element(v.begin(), mid, v.end());
  const double spread = *mid;
  // Sums of squares in the unit of the median distance: scaled data give the same quotients.
  double total = 0.0;
  for (const double d : v) {
    const double r = d / spread;
    total += r * r;
  }
  return total <= kSubtractionSpread * static_cast<double>(n);
}

// A histogram of each column in kBins equal bins over its range certifies, for most data in
// one pass and without a selection, that the whole set and every training set of at least
// n_min rows pass column_carried. Counted in the unit of a bin w, a value in bin i lies in
// [i - 1, i + 2] (one bin allowed for the rounding of its index). A set T of N >= n_min
// rows has its median among the whole column's values of rank floor(n_min / 2) ..
// floor(n_min / 2) + n - n_min, so within the bins [L - 1, U + 2] that hold those ranks, and
// a value of bin i lies at most max(U - i, i - L) + 3 from it: the sum of the squared
// distances is at most sum over bins c_i (max(U - i, i - L) + 3)^2. At least
// floor(N / 2) + 1 of T's values lie within T's median distance s of its median (the zeros
// and the nearer half of the others), a span of 2 s; where no R consecutive bins hold
// floor(n_min / 2) + 1 values, those values take more than R bins, and with the rounding of
// their indices 2 s >= R - 4. The column is certified where the first bound is at most
// kSubtractionSpread n_min ((R - 4) / 2)^2.
constexpr int64_t kBins = 128;

template <class T>
std::vector<char> certified_columns(const qmx_matrix_view_t& view, int64_t n_min) {
  const int64_t n = view.rows, p = view.cols;
  std::vector<char> certified(static_cast<size_t>(p), 0);
  if (n_min < 2 || n_min > n) return certified;
  const T* data = static_cast<const T*>(view.data);
  std::vector<double> lo(static_cast<size_t>(p)), hi(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) lo[j] = hi[j] = static_cast<double>(data[j * view.col_stride]);
  for (int64_t i = 1; i < n; ++i) {
    const T* row = data + i * view.row_stride;
    for (int64_t j = 0; j < p; ++j) {
      const double x = static_cast<double>(row[j * view.col_stride]);
      // A NaN takes the bounds with it, so that its column goes to the exact tests.
      lo[j] = x < lo[j] || x != x ? x : lo[j];
      hi[j] = x > hi[j] || x != x ? x : hi[j];
    }
  }
  // Per column: its lowest value and bins per unit (0 where the column is constant, NaN
  // where it holds a value that is not finite: such columns take the exact tests).
  std::vector<double> scale(static_cast<size_t>(p));
  for (int64_t j = 0; j < p; ++j) {
    const double range = hi[j] - lo[j];
    scale[j] = range == 0.0 ? 0.0 : static_cast<double>(kBins) / range;
    if (!std::isfinite(scale[j]) || !std::isfinite(range)) scale[j] = std::nan("");
  }
  std::vector<int64_t> count(static_cast<size_t>(p * kBins), 0);
  for (int64_t i = 0; i < n; ++i) {
    const T* row = data + i * view.row_stride;
    for (int64_t j = 0; j < p; ++j) {
      if (!(scale[j] > 0.0)) continue;
      const int64_t b = static_cast<int64_t>((static_cast<double>(row[j * view.col_stride]) - lo[j]) * scale[j]);
      ++count[j * kBins + std::min(b, kBins - 1)];
    }
  }
  const int64_t half = n_min / 2, last = half + n - n_min, h = half + 1;
  std::vector<int64_t> prefix(static_cast<size_t>(kBins + 1));
  for (int64_t j = 0; j < p; ++j) {
    if (scale[j] == 0.0) {
      certified[j] = 1;  // constant: every set's distances are zero
      continue;
    }
    if (!(scale[j] > 0.0)) continue;
    const int64_t* c = count.data() + j * kBins;
    prefix[0] = 0;
    for (int64_t b = 0; b < kBins; ++b) prefix[b + 1] = prefix[b] + c[b];
    int64_t L = 0, U = 0;
    while (prefix[L + 1] <= half) ++L;
    U = L;
    while (prefix[U + 1] <= last) ++U;
    double total = 0.0;
    for (int64_t b = 0; b < kBins; ++b) {
      const double d = static_cast<double>(std::max(U - b, b - L) + 3);
      total += static_cast<double>(c[b]) * d * d;
    }
    // The fewest consecutive bins that hold h values (from each first bin, the end moves only
    // forward); one bin fewer holds fewer everywhere.
    int64_t fewest = kBins;
    for (int64_t b = 0, e = 0; b < kBins; ++b) {
      e = std::max(e, b);
      while (e < kBins && prefix[e] - prefix[b] < h) ++e;
      if (prefix[e] - prefix[b] < h) break;
      fewest = std::min(fewest, e - b);
    }
    const int64_t low = fewest - 1;
    const double span = static_cast<double>(low - 4) / 2.0;
    certified[j] = low > 4 && total <= kSubtractionSpread * static_cast<double>(n_min) * span * span;
  }
  return certified;
}

// Every column of the view passes column_carried on all its rows and, with folds, on each
// fold's training rows; the histogram certificate spares the selections where it holds.
template <class T>
bool columns_carried(const qmx_matrix_view_t& view, const SweepFolds* folds, std::vector<double>& v) {
  const T* data = static_cast<const T*>(view.data);
  const std::vector<char> certified =
      certified_columns<T>(view, folds != nullptr ? std::min(folds->n_train_min, view.rows) : view.rows);
  for (int64_t j = 0; j < view.cols; ++j) {
    if (certified[j]) continue;
    const auto at = [&](int64_t i) { return static_cast<double>(data[i * view.row_stride + j * view.col_stride]); };
    v.resize(static_cast<size_t>(view.rows));
    for (int64_t i = 0; i < view.rows; ++i) v[static_cast<size_t>(i)] = at(i);
    if (!column_carried(v)) return false;
    if (folds == nullptr) continue;
    // A row far from a fold's training rows (a tight cluster) is far there, whatever the
    // whole column says.
    for (int32_t f = 0; f < folds->count; ++f) {
      v.clear();
      for (int64_t i = 0; i < view.rows; ++i) {
        if (folds->fold_of_row[static_cast<size_t>(i)] != f) v.push_back(at(i));
      }
      if (!column_carried(v)) return false;
    }
  }
  return true;
}

bool view_carried(const qmx_matrix_view_t& view, const SweepFolds* folds, std::vector<double>& v) {
  return view.dtype == QMX_DTYPE_F32 ? columns_carried<float>(view, folds, v)
                                     : columns_carried<double>(view, folds, v);
}

template <class T>
std::vector<double> typed_bulk_row(const qmx_matrix_view_t& view) {
  const T* data = static_cast<const T*>(view.data);
  const auto at = [&](int64_t i, int64_t j) {
    return static_cast<double>(data[i * view.row_stride + j * view.col_stride]);
  };
  const size_t n = static_cast<size_t>(view.rows);
  std::vector<double> v(n), distance(n, 0.0);
  const auto median = [&]() {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
  };
  for (int64_t j = 0; j < view.cols; ++j) {
    for (int64_t i = 0; i < view.rows; ++i) v[static_cast<size_t>(i)] = at(i, j);
    const double m = median();
    // The median of the distances that are not zero, as sums_carry_every_row takes it.
    size_t k = 0;
    for (int64_t i = 0; i < view.rows; ++i) {
      const double d = std::fabs(at(i, j) - m);
      if (d > 0.0) v[k++] = d;
    }
    if (k == 0) continue;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(k / 2);
    std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(k));
    const double spread = *mid;
    for (int64_t i = 0; i < view.rows; ++i) {
      const double r = std::fabs(at(i, j) - m) / spread;
      distance[static_cast<size_t>(i)] += r * r;
    }
  }
  const int64_t best =
      static_cast<int64_t>(std::min_element(distance.begin(), distance.end()) - distance.begin());
  std::vector<double> row(static_cast<size_t>(view.cols));
  for (int64_t j = 0; j < view.cols; ++j) row[static_cast<size_t>(j)] = at(best, j);
  return row;
}

}  // namespace

bool sums_carry_every_row(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const SweepFolds* folds) {
  std::vector<double> v;
  return view_carried(X, folds, v) && view_carried(Y, folds, v);
}

std::vector<double> bulk_row(const qmx_matrix_view_t& X) {
  if (X.rows < 1) return std::vector<double>(static_cast<size_t>(X.cols), 0.0);
  return X.dtype == QMX_DTYPE_F32 ? typed_bulk_row<float>(X) : typed_bulk_row<double>(X);
}

qmx_status_t validate_sweep_xy(Context* ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y) {
  if (const qmx_status_t s = check_float_views(ctx, X, Y, "sweep requires F64 or F32 X and Y matrices");
      s != QMX_STATUS_OK) {
    return s;
  }
  if (X.rows < 2 || X.cols < 1 || Y.rows < 2 || Y.cols < 1) {
    set_error(ctx, "sweep requires at least two samples and non-empty X/Y");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X.rows != Y.rows) {
    set_error(ctx, "sweep: X and Y must have the same number of rows");
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  return QMX_STATUS_OK;
}

qmx_status_t copy_full(Context* ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& out,
                       const std::vector<double>& less_row) {
  uint64_t count = 0;
  if (view.cols != 0 &&
      __builtin_mul_overflow(static_cast<uint64_t>(view.rows), static_cast<uint64_t>(view.cols), &count)) {
    set_errorf(ctx, "%s dimensions overflow addressable memory", name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double* row = less_row.empty() ? nullptr : less_row.data();
  return view.dtype == QMX_DTYPE_F32 ? copy_typed<float>(ctx, view, name, row, out)
                                     : copy_typed<double>(ctx, view, name, row, out);
}

bool rows_shift_with_centring(const Config& config, bool ridge_fits) {
  return config.center_x != 0 && (!ridge_fits || config.ridge_fit_intercept != 0);
}

void take_rows_frame(RidgeMomentFit& fit, const std::shared_ptr<const ReferenceRows>& rows_about) {
  if (rows_about == nullptr || rows_about->x.empty() || fit.x_mean.size() != rows_about->x.size()) return;
  fit.shifted_intercept = fit.intercept;
  fit.reference = rows_about;
  for (size_t k = 0; k < rows_about->x.size(); ++k) fit.x_mean[k] += rows_about->x[k];
  set_affine_intercept(fit);
}

namespace {

// The rows' predictions by one affine form: out = y0[j] + (c[j] + sum over k ascending of
// b(k, j) (x[k] - d[k])), without y0 or d where they are null.
template <bool kShifted>
void predict_about(const double* X, int64_t p, const std::vector<int64_t>& rows, const RidgeMomentFit& fit,
                   const double* c, const double* d, const double* y0, double* out, int64_t ldo) {
  const int64_t q = fit.n_targets;
  const double* b = fit.coefficients.data();
  const auto m = static_cast<int64_t>(rows.size());
  const auto value = [&](const double* x, int64_t k) {
    if constexpr (kShifted) {
      return x[k] - d[k];
    } else {
      return x[k];
    }
  };
  const auto finish = [&](double s, int64_t j) { return y0 != nullptr ? y0[j] + s : s; };
  // Four rows at a time, each with its own sum in k order: the same sums, but four
  // independent chains of additions instead of one.
  int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const double* x0r = X + rows[i] * p;
    const double* x1r = X + rows[i + 1] * p;
    const double* x2r = X + rows[i + 2] * p;
    const double* x3r = X + rows[i + 3] * p;
    for (int64_t j = 0; j < q; ++j) {
      double s0 = c[j], s1 = s0, s2 = s0, s3 = s0;
      for (int64_t k = 0; k < p; ++k) {
        const double bk = b[k * q + j];
        s0 += bk * value(x0r, k);
        s1 += bk * value(x1r, k);
        s2 += bk * value(x2r, k);
        s3 += bk * value(x3r, k);
      }
      out[i * ldo + j] = finish(s0, j);
      out[(i + 1) * ldo + j] = finish(s1, j);
      out[(i + 2) * ldo + j] = finish(s2, j);
      out[(i + 3) * ldo + j] = finish(s3, j);
    }
  }
  for (; i < m; ++i) {
    const double* x = X + rows[i] * p;
    for (int64_t j = 0; j < q; ++j) {
      double s = c[j];
      for (int64_t k = 0; k < p; ++k) s += b[k * q + j] * value(x, k);
      out[i * ldo + j] = finish(s, j);
    }
  }
}

}  // namespace

void predict_rows(const double* X, int64_t p, const std::vector<int64_t>& rows, const RidgeMomentFit& fit, double* out,
                  int64_t ldo, const std::vector<double>& rows_about) {
  const auto q = static_cast<size_t>(fit.n_targets);
  // A fit that keeps its frame predicts about its reference rows: the rows' deviations from
  // them carry no offset, so neither does the sum.
  const bool framed = fit.reference != nullptr && fit.shifted_intercept.size() == q &&
                      shift_size_fits(fit.reference->x, p) && shift_size_fits(fit.reference->y, fit.n_targets);
  const double* c = framed ? fit.shifted_intercept.data() : fit.intercept.data();
  const double* y0 = framed && !fit.reference->y.empty() ? fit.reference->y.data() : nullptr;
  static const std::vector<double> kOrigin;
  const std::vector<double>& about = framed ? fit.reference->x : kOrigin;
  if (same_shift(about, rows_about)) {
    predict_about<false>(X, p, rows, fit, c, nullptr, y0, out, ldo);
    return;
  }
  // The rows are about another point than the fit's: what lies between is taken off each.
  const std::vector<double> d = shift_towards(rows_about, about, p);
  predict_about<true>(X, p, rows, fit, c, d.data(), y0, out, ldo);
}

std::vector<double> predict_all(const double* X, int64_t n, int64_t p, const RidgeMomentFit& fit,
                                const std::vector<double>& rows_about) {
  std::vector<int64_t> rows(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) rows[i] = i;
  std::vector<double> out(static_cast<size_t>(n * fit.n_targets), 0.0);
  predict_rows(X, p, rows, fit, out.data(), fit.n_targets, rows_about);
  return out;
}

void add_squared_residuals(double& sse, const double* Y, int64_t q, const std::vector<int64_t>& rows, const double* P) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const double* y = Y + rows[i] * q;
    const double* prow = P + static_cast<int64_t>(i) * q;
    for (int64_t j = 0; j < q; ++j) {
      const double r = y[j] - prow[j];
      sse += r * r;
    }
  }
}

}  // namespace qmx::core
