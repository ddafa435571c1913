/*
 * Turns two per-row statistics of a PLS model into alarms. Fitting computes both for the reference
 * rows and takes a quantile of each as its limit; evaluation recomputes them for new rows and
 * compares row by row. The thresholds record carries the state between the two, so a successful
 * fit must come first. Both calls empty their output before any check and fill it only after the
 * statistics succeed, so a failure leaves no stale values.
 */
#include "models/extended/pls_monitoring.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/ordering.hpp"
#include "models/extended/pls_diagnostics.hpp"

namespace qmx::core {

namespace {

void reset(MonitoringThresholds& t) {
  t.alpha = 0.05;
  t.t2_threshold = 0.0;
  t.q_threshold = 0.0;
  t.n_reference = 0;
  t.t2_reference.clear();
  t.q_reference.clear();
}

void clear_result(MonitoringResult& r) {
  r.t2.clear();
  r.q.clear();
  r.t2_alarms.clear();
  r.q_alarms.clear();
  r.any_alarms.clear();
}

}  // namespace

// Sorts its own by-value copy, so the caller's row order survives. q must lie in [0, 1], since the
// position indexes the array unchecked. For 5 values and q = 0.95 the position is 3.8: the result
// is sorted value 3 plus 0.8 of the gap to value 4.
double monitoring_percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end(), less_nan_last);
  if (values.size() == 1) return values[0];
  // Hyndman and Fan's type 7: linear between the order statistics around (n - 1) q.
  const double pos = static_cast<double>(values.size() - 1) * q;
  const double lo = std::floor(pos);
  const double hi = std::ceil(pos);
  const double a = values[static_cast<size_t>(lo)];
  // A whole position needs no neighbour; returning here also keeps an infinite value from becoming
  // NaN through inf - inf.
  if (lo == hi) return a;
  return a + (pos - lo) * (values[static_cast<size_t>(hi)] - a);
}

qmx_status_t pls_monitoring_fit(Context& ctx, const Model& model, const qmx_matrix_view_t& X_reference, double alpha,
                                MonitoringThresholds& thresholds) {
  reset(thresholds);
  // The negated form also rejects a NaN alpha.
  if (!(alpha > 0.0 && alpha < 1.0)) {
    ctx.set_errorf("alpha must be in (0, 1); got %.6g", alpha);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  std::vector<double> t2, q;
  if (const qmx_status_t s = pls_hotelling_t2(ctx, model, X_reference, &X_reference, t2); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = pls_q_residuals(ctx, model, X_reference, q); s != QMX_STATUS_OK) return s;
  if (t2.size() != q.size() || t2.empty()) {
    ctx.set_error("reference statistics produced inconsistent sizes");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  const double level = 1.0 - alpha;
  thresholds.t2_threshold = monitoring_percentile(t2, level);
  thresholds.q_threshold = monitoring_percentile(q, level);
  thresholds.n_reference = static_cast<int64_t>(t2.size());
  thresholds.alpha = alpha;
  // Moved only now, because the quantile calls above still needed the vectors.
  thresholds.t2_reference = std::move(t2);
  thresholds.q_reference = std::move(q);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

qmx_status_t pls_monitoring_evaluate(Context& ctx, const Model& model, const MonitoringThresholds& thresholds,
                                     const qmx_matrix_view_t& X, MonitoringResult& result) {
  clear_result(result);
  if (thresholds.n_reference < 1 || thresholds.t2_reference.empty()) {
    ctx.set_error("monitoring thresholds are not fitted");
    return QMX_STATUS_NOT_FITTED;
  }
  std::vector<double> t2, q;
  if (const qmx_status_t s = pls_hotelling_t2(ctx, model, X, nullptr, t2); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = pls_q_residuals(ctx, model, X, q); s != QMX_STATUS_OK) return s;
  if (t2.size() != q.size()) {
    ctx.set_error("monitoring statistics produced inconsistent sizes");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  const size_t n = t2.size();
  result.t2_alarms.resize(n);
  result.q_alarms.resize(n);
  result.any_alarms.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The comparison is strict: a statistic equal to its limit raises no alarm.
    const int32_t t2_alarm = t2[i] > thresholds.t2_threshold ? 1 : 0;
    const int32_t q_alarm = q[i] > thresholds.q_threshold ? 1 : 0;
    result.t2_alarms[i] = t2_alarm;
    result.q_alarms[i] = q_alarm;
    result.any_alarms[i] = (t2_alarm | q_alarm);
  }
  result.t2 = std::move(t2);
  result.q = std::move(q);
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace qmx::core
