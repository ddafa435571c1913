// The interval scan: one cross-validation per whole window, kept in full.
#include "selection/interval_selection.hpp"

#include "models/cross_validation.hpp"
#include "selection/first_minimum.hpp"
#include "selection/interval_sets.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core {

namespace {

// Slides a fixed-width window across the columns and cross-validates each position on its own
// columns. cross_validate_intervals clears the result and checks the request, then run_scan scores
// the windows from left to right, appending one entry per window to parallel lists. The lists must
// grow together, because the best window is recorded as a position that is valid in all of them.
constexpr const char* kMethod = "interval selection";

qmx_status_t check_parameters(Context& ctx, const Config& config, int64_t p, int interval_width, int step) {
  if (const qmx_status_t s = selection::check_interval_width(ctx, interval_width, p); s != QMX_STATUS_OK) return s;
  if (step < 1) {
    ctx.set_errorf("interval step must be >= 1; got %d", step);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Each window is modelled on its own columns alone, so the bound is the width and not p: a width
  // of 5 allows 1 to 5 components even when X has hundreds of columns.
  if (config.n_components < 1 || config.n_components > interval_width) {
    ctx.set_errorf("n_components must be in [1, interval_width]; got %d for width %d", config.n_components,
                   interval_width);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

qmx_status_t run_scan(Context& ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                      const ValidationPlan& plan, int interval_width, int step, IntervalSelectionResult& out) {
  // Starts are 64-bit: the last start plus a large step may pass 2^31.
  const int64_t width = interval_width, p = X.cols;
  // Matches the loop below: p = 10, width 4 and step 3 give 6 / 3 + 1 = 3 windows, starting at 0,
  // 3 and 6. The width check keeps p - width from being negative.
  const auto windows = static_cast<size_t>((p - width) / step + 1);
  out.intervals.reserve(2 * windows);
  out.rmse.reserve(windows);
  out.metrics.reserve(windows);
  out.metrics_matrix.reserve(windows * kMetricRowWidth);

  // One scorer serves the whole scan, so its copy buffer is reused from window to window.
  selection::IntervalScorer scorer(config, X, Y, plan, "interval selection matrix");
  selection::FirstMinimum best;
  CrossValidationResult cv;
  for (int64_t start = 0; start + width <= p; start += step) {
    const ColumnInterval window{start, width};
    if (const qmx_status_t s = scorer.score(ctx, &window, 1, cv); s != QMX_STATUS_OK) return s;
    // Taken before the pushes, so it is the index this window is about to get.
    const auto position = static_cast<int32_t>(out.rmse.size());
    out.intervals.push_back(start);
    out.intervals.push_back(width);
    out.rmse.push_back(cv.metrics.rmse);
    out.metrics.push_back(cv.metrics);
    // Adds one empty row and fills it through a pointer to the last kMetricRowWidth values; the
    // pointer must be taken after the resize, which may move the storage.
    out.metrics_matrix.resize(out.metrics_matrix.size() + kMetricRowWidth);
    metric_row(cv.metrics, out.metrics_matrix.data() + out.metrics_matrix.size() - kMetricRowWidth);
    // Windows of equal RMSE keep the leftmost one, and a NaN leaves the best fields as they were.
    if (best.offer(position, cv.metrics.rmse)) {
      out.best_interval_index = position;
      out.best_start = start;
      out.best_length = width;
    }
  }
  out.interval_width = interval_width;
  out.step = step;
  return QMX_STATUS_OK;
}

}  // namespace

void IntervalSelectionResult::reset() noexcept {
  interval_width = 0;
  step = 0;
  // Not 0, which would name the first window as the best.
  best_interval_index = -1;
  best_start = 0;
  best_length = 0;
  selection::release(intervals);
  selection::release(rmse);
  selection::release(metrics);
  selection::release(metrics_matrix);
}

qmx_status_t cross_validate_intervals(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                      const qmx_matrix_view_t& Y, const ValidationPlan& plan, int interval_width,
                                      int step, IntervalSelectionResult& out) noexcept {
  // Clears first, so a request that fails a check below does not leave an earlier scan's windows
  // behind.
  out.reset();
  if (const qmx_status_t s = selection::check_request(ctx, X, Y, plan, kMethod); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_parameters(ctx, config, X.cols, interval_width, step); s != QMX_STATUS_OK) {
    return s;
  }
  return selection::run_selection(
      ctx, "interval", [&out] { out.reset(); },
      [&] { return run_scan(ctx, config, X, Y, plan, interval_width, step, out); });
}

}  // namespace qmx::core
