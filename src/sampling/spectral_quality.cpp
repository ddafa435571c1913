/*
 * Judges each row of a matrix against fixed thresholds and writes a keep mask with the totals. The
 * state holds only the thresholds, checked once at creation and read-only during apply, so a row's
 * verdict never depends on other rows. Each row takes one pass for counts, sum and extremes, and a
 * second for the variance if the ratio tests let it through.
 */
#include "sampling/spectral_quality.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/alloc.hpp"

namespace {

bool row_passes(const qmx_filter_quality_state_t& st, const double* x, int64_t p) noexcept {
  // Apply accepts p = 0; every row is then dropped.
  if (p == 0) return false;
  int64_t nan = 0;
  int64_t zeros = 0;
  int64_t cnt = 0;
  bool has_inf = false;
  double sum = 0.0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (int64_t j = 0; j < p; ++j) {
    const double v = x[j];
    if (std::isnan(v)) {
      ++nan;
      continue;
    }
    // True only for an infinity, since NaN was skipped above. It still enters cnt, sum and the
    // extremes.
    if (std::fabs(v) > std::numeric_limits<double>::max()) {
      has_inf = true;
    } else if (v == 0.0) {
      ++zeros;
    }
    ++cnt;
    sum += v;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const double width = static_cast<double>(p);
  // Ratios are taken over all p columns, and one equal to its limit passes. The row 1, NaN, 0, 3
  // has both ratios at 0.25, and its variance, over three numbers, is about 1.56.
  if (static_cast<double>(nan) / width > st.max_nan_ratio) return false;
  if (st.check_inf != 0 && has_inf) return false;
  if (static_cast<double>(zeros) / width > st.max_zero_ratio) return false;
  // An all-NaN row gets this far when max_nan_ratio is 1; the mean would be 0 / 0.
  if (cnt == 0) return false;
  // Population variance of the values that are numbers; an infinity makes it NaN and fails.
  const double mean = sum / static_cast<double>(cnt);
  double ss = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    const double v = x[j];
    if (std::isnan(v)) continue;
    const double d = v - mean;
    ss += d * d;
  }
  const double variance = ss / static_cast<double>(cnt);
  // Negated comparisons here and below, so that a NaN on either side drops the row. The bounds
  // themselves are allowed values.
  if (!(variance >= st.min_variance)) return false;
  if (st.use_max_value != 0 && !(hi <= st.max_value)) return false;
  if (st.use_min_value != 0 && !(lo >= st.min_value)) return false;
  return true;
}

}  // namespace

qmx_filter_quality_state_t* qmx_filter_quality_state_new(double max_nan_ratio, double max_zero_ratio,
                                                         double min_variance, int32_t use_max_value, double max_value,
                                                         int32_t use_min_value, double min_value,
                                                         int32_t check_inf) noexcept {
  // Written as a negated range because NaN fails both comparisons and is thus refused.
  if (!(max_nan_ratio >= 0.0 && max_nan_ratio <= 1.0)) return nullptr;
  if (!(max_zero_ratio >= 0.0 && max_zero_ratio <= 1.0)) return nullptr;
  if (min_variance < 0.0) return nullptr;
  auto* st = static_cast<qmx_filter_quality_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_filter_quality_state_t)));
  if (st == nullptr) return nullptr;
  st->max_nan_ratio = max_nan_ratio;
  st->max_zero_ratio = max_zero_ratio;
  st->min_variance = min_variance;
  st->use_max_value = use_max_value != 0 ? 1 : 0;
  st->max_value = max_value;
  st->use_min_value = use_min_value != 0 ? 1 : 0;
  st->min_value = min_value;
  st->check_inf = check_inf != 0 ? 1 : 0;
  return st;
}

// Null is accepted, as std::free ignores it.
void qmx_filter_quality_state_free(qmx_filter_quality_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_filter_quality_state_apply(const qmx_filter_quality_state_t* state, const double* X, int64_t n,
                                            int64_t p, uint8_t* mask, int64_t* n_total, int64_t* n_kept,
                                            int64_t* n_removed) noexcept {
  if (state == nullptr || mask == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0 || p < 0) return QMX_STATUS_INVALID_ARGUMENT;
  // Answered before X is looked at, so an empty matrix may come with a null X, though mask is
  // still required.
  if (n == 0) {
    qmx::sampling::write_counts(0, 0, n_total, n_kept, n_removed);
    return QMX_STATUS_OK;
  }
  if (X == nullptr) return QMX_STATUS_NULL_POINTER;
  int64_t kept = 0;
  for (int64_t i = 0; i < n; ++i) {
    // 1 keeps the row and 0 drops it, so adding up the mask gives the kept count.
    mask[i] = row_passes(*state, X + i * p, p) ? 1 : 0;
    kept += mask[i];
  }
  qmx::sampling::write_counts(n, kept, n_total, n_kept, n_removed);
  return QMX_STATUS_OK;
}
