// Interval partitions, their checks, and the unchecked range copy under every interval score.
#include "selection/interval_sets.hpp"

#include <algorithm>
#include <climits>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core::selection {

namespace {

using ll = long long;

// Splits the columns into consecutive intervals, checks interval settings, and scores chosen
// intervals by cross-validation. IntervalScorer gathers the wanted ranges through copy_ranges into
// one dense row-major buffer of doubles, views that buffer as a matrix and cross-validates it;
// score_set first turns interval numbers into ranges. Interval numbers and ranges are used as
// indices without a bounds test, so callers must pass valid ones.
template <class T>
void copy_ranges(const qmx_matrix_view_t& X, const ColumnInterval* ranges, size_t count, int64_t width, double* out) {
  const T* base = static_cast<const T*>(X.data);
  const int64_t cs = X.col_stride;
  for (int64_t i = 0; i < X.rows; ++i) {
    // Both strides count elements of T, not bytes, because they are applied to a typed pointer.
    const T* row = base + i * X.row_stride;
    // width must be the sum of the range lengths; a smaller value would make each row overwrite
    // the end of the one before.
    double* o = out + i * width;
    for (size_t r = 0; r < count; ++r) {
      const T* src = row + ranges[r].start * cs;
      for (int64_t j = 0; j < ranges[r].length; ++j) *o++ = static_cast<double>(src[j * cs]);
    }
  }
}

}  // namespace

std::vector<ColumnInterval> partition_columns(int64_t p, int64_t width) {
  std::vector<ColumnInterval> intervals;
  intervals.reserve(static_cast<size_t>(interval_count(p, width)));
  // The min trims the last interval: p = 10 and width 4 give (0, 4), (4, 4) and (8, 2).
  for (int64_t start = 0; start < p; start += width) intervals.push_back({start, std::min(width, p - start)});
  return intervals;
}

qmx_status_t check_interval_width(Context& ctx, int interval_width, int64_t p) {
  if (interval_width < 1 || interval_width > p) {
    ctx.set_errorf("interval_width must be in [1, %lld]; got %d", static_cast<ll>(p), interval_width);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t check_interval_sets(Context& ctx, const Config& config, int64_t p, int interval_width, int count,
                                 const char* count_name) {
  if (const qmx_status_t s = check_interval_width(ctx, interval_width, p); s != QMX_STATUS_OK) return s;
  // Must follow the width check, since it divides by the width.
  const int64_t K = interval_count(p, interval_width);
  if (count < 1 || count > K) {
    // The clamp only serves the message, where K is printed as an int; the comparison above uses
    // the full 64-bit K.
    ctx.set_errorf("%s must be in [1, %d]; got %d", count_name, static_cast<int>(std::min<int64_t>(K, INT_MAX)),
                   count);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (const qmx_status_t s = check_n_components(ctx, config, p); s != QMX_STATUS_OK) return s;
  // Every interval but the last has the full width, and the last is the shortest.
  const int64_t last = p - (K - 1) * interval_width;
  // Tests the worst choice, the short last interval plus count - 1 full ones. With p = 10, width 4
  // and count 2 that is 2 + 4 = 6 columns, so 7 components are refused even though two full
  // intervals would hold 8.
  if (last + (count - 1) * static_cast<int64_t>(interval_width) < config.n_components) {
    ctx.set_errorf("%s can leave fewer columns than n_components", count_name);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// The result follows the order of set, so it is ascending only when set is, given intervals from
// left to right.
std::vector<int64_t> interval_columns(const std::vector<ColumnInterval>& intervals, const std::vector<int64_t>& set) {
  std::vector<int64_t> columns;
  for (const int64_t k : set) {
    const ColumnInterval& iv = intervals[static_cast<size_t>(k)];
    for (int64_t c = iv.start; c < iv.start + iv.length; ++c) columns.push_back(c);
  }
  return columns;
}

qmx_status_t IntervalScorer::score(Context& ctx, const ColumnInterval* ranges, size_t count,
                                   CrossValidationResult& cv) {
  int64_t width = 0;
  for (size_t r = 0; r < count; ++r) width += ranges[r].length;
  int64_t size = 0;
  // Checked before the resize, so an overflowing product cannot produce a buffer too small for the
  // copy.
  if (!checked_mul(X_.rows, width, &size)) {
    ctx.set_errorf("%s shape is too large", matrix_name_);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  columns_.resize(static_cast<size_t>(size));
  if (X_.dtype == QMX_DTYPE_F32) {
    copy_ranges<float>(X_, ranges, count, width, columns_.data());
  } else {
    copy_ranges<double>(X_, ranges, count, width, columns_.data());
  }
  // The view borrows columns_, which the next call overwrites, so it must not be kept beyond this
  // one.
  const qmx_matrix_view_t view = rowmajor_f64_view(columns_.data(), X_.rows, width);
  return cross_validate_regression(ctx, config_, view, Y_, plan_, cv);
}

qmx_status_t IntervalScorer::score_set(Context& ctx, const std::vector<ColumnInterval>& intervals,
                                       const std::vector<int64_t>& set, double& rmse) {
  // ranges_ is a member so that its storage is reused over many sets. On failure rmse is left as
  // the caller had it.
  ranges_.clear();
  for (const int64_t k : set) ranges_.push_back(intervals[static_cast<size_t>(k)]);
  if (const qmx_status_t s = score(ctx, ranges_.data(), ranges_.size(), cv_); s != QMX_STATUS_OK) return s;
  rmse = cv_.metrics.rmse;
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::selection
