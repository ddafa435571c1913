// Statistical process monitoring with a fitted PLS model: control limits for Hotelling's
// T2 and the Q residual learned from reference rows as upper empirical quantiles, and
// alarms for new rows whose statistics exceed them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct MonitoringThresholds {
  double alpha = 0.05;               // the tail probability of the limits
  double t2_threshold = 0.0;
  double q_threshold = 0.0;
  int64_t n_reference = 0;           // 0: not fitted
  std::vector<double> t2_reference;  // T2 of every reference row
  std::vector<double> q_reference;   // Q of every reference row
};

struct MonitoringResult {
  std::vector<double> t2;
  std::vector<double> q;
  std::vector<int32_t> t2_alarms;   // 1 where T2 exceeds its limit (NaN never does)
  std::vector<int32_t> q_alarms;    // 1 where Q exceeds its limit
  std::vector<int32_t> any_alarms;  // 1 where either does
};

// The limits at 1 - alpha, 0 < alpha < 1, of the reference rows (T2 with the reference
// itself as the score reference). The record is reset first and filled only on success.
qmx_status_t pls_monitoring_fit(Context& ctx, const Model& model, const qmx_matrix_view_t& X_reference, double alpha,
                                MonitoringThresholds& thresholds);

// T2 (against the model's stored training scores), Q and the alarms of the rows of X.
qmx_status_t pls_monitoring_evaluate(Context& ctx, const Model& model, const MonitoringThresholds& thresholds,
                                     const qmx_matrix_view_t& X, MonitoringResult& result);

// The linear-interpolation sample quantile at q of the values (0 for none).
double monitoring_percentile(std::vector<double> values, double q);

}  // namespace qmx::core
