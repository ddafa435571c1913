// The moving-window interval PLS scan: windows of adjacent columns slid across X, each
// cross-validated on its columns alone, with every window's figures of merit and the
// window of lowest RMSE.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/metrics.hpp"
#include "virazo/common.h"

namespace qmx::core {

struct IntervalSelectionResult {
  int32_t interval_width = 0;
  int32_t step = 0;
  int32_t best_interval_index = -1;  // position in the window list; -1 when no RMSE is below +infinity
  int64_t best_start = 0;
  int64_t best_length = 0;
  std::vector<int64_t> intervals;             // (start, length) per window, in window order
  std::vector<double> rmse;                   // one per window
  std::vector<RegressionMetrics> metrics;     // one per window
  std::vector<double> metrics_matrix;         // nine statistics per window (metric_row order)

  // The empty record: counts 0, best_interval_index -1, lists released.
  void reset() noexcept;
};

// Windows [start, start + interval_width) for start = 0, step, 2 step, ... while the
// window fits in X; a tail shorter than the width is never scored.
qmx_status_t cross_validate_intervals(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, const ValidationPlan& plan, int interval_width,
                                      int step, IntervalSelectionResult& out) noexcept;

}  // namespace qmx::core
