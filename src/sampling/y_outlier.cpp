/*
 * Learns a lower and an upper bound from training values, then marks which later values lie
 * between them. Fitting copies the values that are numbers into scratch, hands them to the rule
 * chosen when the state was created and stores the two resulting bounds; applying compares against
 * those bounds alone and does not consult the rule again. A new state is unfitted, and applying or
 * saving is refused until a fit or a load has succeeded. Both of these work in locals first, so a
 * failure leaves the state as it was.
 */
#include "sampling/y_outlier.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/ordering.hpp"
#include "core/alloc.hpp"
#include "numerics/data_unit.hpp"

namespace {

using namespace qmx::sampling;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Half-width of the bounds around training values without spread, in the values' own unit.
constexpr double kTiny = 1e-10;

// kTiny in the unit of the m values v (the power of two nearest their largest magnitude).
double tiny_for(const double* v, int64_t m) noexcept {
  return qmx::numerics::data_unit(v, static_cast<size_t>(m)).of(kTiny);
}
// Factor that makes the median absolute deviation comparable to a standard deviation for normally
// distributed values, so t has a similar meaning in the MAD and z-score rules.
constexpr double kMadScale = 1.4826;

// Linear interpolation between the order statistics of the sorted s at fraction f.
double quantile(const double* s, int64_t m, double f) noexcept {
  // Needs m >= 1 and f in [0, 1]. For the sorted values 1, 2, 3, 4 and f = 0.25, pos is 0.75, so
  // the result lies three quarters of the way from s[0] to s[1]: 1.75.
  const double pos = f * static_cast<double>(m - 1);
  double hi = std::ceil(pos);
  if (hi >= static_cast<double>(m)) hi = static_cast<double>(m - 1);
  double lo = std::floor(pos);
  if (lo < 0.0) lo = 0.0;
  const auto ilo = static_cast<int64_t>(lo);
  const auto ihi = static_cast<int64_t>(hi);
  if (ilo == ihi) return s[ihi];
  return s[ilo] + (pos - lo) * (s[ihi] - s[ilo]);
}

void sort_values(double* v, int64_t m) noexcept {
  std::qsort(v, static_cast<size_t>(m), sizeof(double), qmx::core::compare_nan_last_qsort);
}

// Bounds of m >= 2 values (v is scratch and gets sorted); 9 when the MAD scratch fails.
qmx_status_t bounds_of(const qmx_filter_y_outlier_state_t& st, double* v, int64_t m, double* lower,
                       double* upper) noexcept {
  const double t = st.threshold;
  switch (st.method) {
    // The values 1, 2, 3, 4 with t = 1.5 have quartiles 1.75 and 3.25, so w is 2.25 and the bounds
    // are -0.5 and 5.5.
    case kIqr: {
      sort_values(v, m);
      const double q1 = quantile(v, m, 0.25);
      const double q3 = quantile(v, m, 0.75);
      const double w = t * (q3 - q1);
      *lower = q1 - w;
      *upper = q3 + w;
      return QMX_STATUS_OK;
    }
    case kZscore: {
      double sum = 0.0;
      for (int64_t i = 0; i < m; ++i) sum += v[i];
      const double mean = sum / static_cast<double>(m);
      double ss = 0.0;
      for (int64_t i = 0; i < m; ++i) ss += (v[i] - mean) * (v[i] - mean);
      // The divisor is m, not m - 1: the values 1 and 3 give mean 2 and sd 1, so t = 2 sets the
      // bounds to 0 and 4.
      const double sd = std::sqrt(ss / static_cast<double>(m));
      const double half = sd == 0.0 ? tiny_for(v, m) : t * sd;
      *lower = mean - half;
      *upper = mean + half;
      return QMX_STATUS_OK;
    }
    // The threshold plays no part here and nothing widens the bounds, so with percentiles inside 0
    // and 100 even training values at the extremes can fall outside.
    case kPercentile:
      sort_values(v, m);
      *lower = quantile(v, m, st.lower_percentile / 100.0);
      *upper = quantile(v, m, st.upper_percentile / 100.0);
      return QMX_STATUS_OK;
    case kMad: {
      sort_values(v, m);
      const double median = quantile(v, m, 0.5);
      double* dev = qmx::core::xmalloc_array<double>(m);
      if (dev == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
      for (int64_t i = 0; i < m; ++i) dev[i] = std::fabs(v[i] - median);
      // Taken from sorted values, the deviations fall towards the median and rise after it, so
      // they need their own sort. The values 1, 2, 3, 4, 100 have median 3 and sorted deviations
      // 0, 1, 1, 2, 97; mad is then 1.4826, and the 100 does not stretch it.
      sort_values(dev, m);
      const double mad = quantile(dev, m, 0.5) * kMadScale;
      std::free(dev);
      // More than half of the values being equal is enough for a zero mad, even when the others
      // are spread out.
      const double half = mad == 0.0 ? tiny_for(v, m) : t * mad;
      *lower = median - half;
      *upper = median + half;
      return QMX_STATUS_OK;
    }
    default:
      return QMX_STATUS_INVALID_ARGUMENT;
  }
}

}  // namespace

namespace qmx::sampling {

bool y_outlier_params_valid(int32_t method, double threshold, double lower_percentile,
                            double upper_percentile) noexcept {
  // The cast turns a negative method into a large number, so one comparison refuses both ends.
  if (static_cast<uint32_t>(method) > 3u) return false;
  if (threshold <= 0.0) return false;  // a NaN passes
  // The negated form also refuses a NaN percentile. With the order test below, it keeps the
  // fractions given to quantile within 0 and 1.
  if (!(lower_percentile >= 0.0)) return false;
  if (!(upper_percentile <= 100.0)) return false;
  return lower_percentile < upper_percentile;
}

}  // namespace qmx::sampling

qmx_filter_y_outlier_state_t* qmx_filter_y_outlier_state_new(int32_t method, double threshold,
                                                             double lower_percentile,
                                                             double upper_percentile) noexcept {
  if (!y_outlier_params_valid(method, threshold, lower_percentile, upper_percentile)) return nullptr;
  // Zeroed memory leaves fitted at 0, so the infinite bounds set below cannot be applied before a
  // fit or a load.
  auto* st = static_cast<qmx_filter_y_outlier_state_t*>(qmx::core::xcalloc(1, sizeof(qmx_filter_y_outlier_state_t)));
  if (st == nullptr) return nullptr;
  st->method = method;
  st->threshold = threshold;
  st->lower_percentile = lower_percentile;
  st->upper_percentile = upper_percentile;
  st->lower = -kInf;
  st->upper = kInf;
  return st;
}

void qmx_filter_y_outlier_state_free(qmx_filter_y_outlier_state_t* state) noexcept { std::free(state); }

qmx_status_t qmx_filter_y_outlier_state_fit(qmx_filter_y_outlier_state_t* state, const double* y,
                                            int64_t n) noexcept {
  if (state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (y == nullptr && n > 0) return QMX_STATUS_NULL_POINTER;
  // These bounds stand when y is empty or holds only NaN: the fit still succeeds, and apply then
  // keeps every value that is not NaN.
  double lower = -kInf;
  double upper = kInf;
  if (n > 0) {
    // A NaN is a missing reference value and is left out; an infinity would make the mean,
    // a quantile or the deviations infinite or NaN, and the bounds with them.
    if (first_non_finite(y, n, NanAtFit::kMissing) >= 0) return QMX_STATUS_INVALID_ARGUMENT;
    // The rules may sort their input, so they get a copy; it has room for n because the NaN count
    // is not known yet.
    double* v = qmx::core::xmalloc_array<double>(n);
    if (v == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i)
      if (!std::isnan(y[i])) v[m++] = y[i];
    if (m == 1) {
      const double tiny = tiny_for(v, 1);
      lower = v[0] - tiny;
      upper = v[0] + tiny;
    } else if (m >= 2) {
      const qmx_status_t s = bounds_of(*state, v, m, &lower, &upper);
      if (s != QMX_STATUS_OK) {
        std::free(v);
        return s;
      }
    }
    std::free(v);
  }
  state->lower = lower;
  state->upper = upper;
  state->fitted = 1;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_filter_y_outlier_state_apply(const qmx_filter_y_outlier_state_t* state, const double* y, int64_t n,
                                              uint8_t* mask, qmx_filter_stats_t* stats) noexcept {
  if (mask == nullptr || stats == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  if (n < 0) return QMX_STATUS_INVALID_ARGUMENT;
  if (y == nullptr && n > 0) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  int64_t kept = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double v = y[i];
    // Both bounds are inclusive, so a value equal to one of them is kept.
    mask[i] = (!std::isnan(v) && state->lower <= v && v <= state->upper) ? 1 : 0;
    kept += mask[i];
  }
  *stats = make_stats(n, kept);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_filter_y_outlier_state_is_fitted(const qmx_filter_y_outlier_state_t* state,
                                                  int32_t* fitted) noexcept {
  if (state == nullptr || fitted == nullptr) return QMX_STATUS_NULL_POINTER;
  *fitted = state->fitted;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_filter_y_outlier_state_save(const qmx_filter_y_outlier_state_t* state, qmx_state_writer_s* writer) {
  if (state == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  if (state->fitted == 0) return QMX_STATUS_NOT_FITTED;
  // Load reads in this same order. The method, threshold and percentiles are not written, so a
  // loaded state keeps those it was created with.
  qmx_state_write_f64(writer, state->lower);
  qmx_state_write_f64(writer, state->upper);
  return QMX_STATUS_OK;
}

qmx_status_t qmx_filter_y_outlier_state_load(qmx_filter_y_outlier_state_t* state, qmx_state_reader_s* reader) noexcept {
  if (state == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  double lower = 0.0;
  double upper = 0.0;
  // An infinite bound is a fit's own (no reference value present, or a threshold wide enough
  // to overflow); a NaN fails the order test.
  if (qmx_state_read_f64(reader, &lower) == 0 || qmx_state_read_f64(reader, &upper) == 0 || !(lower <= upper)) {
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  state->lower = lower;
  state->upper = upper;
  state->fitted = 1;
  return QMX_STATUS_OK;
}
