// Column intervals and their cross-validated score, shared by the interval scan, biPLS and
// siPLS. These copies make no finiteness test of their own: a NaN or infinity reaches the
// cross-validation, which refuses it with its own text.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "models/cross_validation.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Columns [start, start + length) of X.
struct ColumnInterval {
  int64_t start = 0;
  int64_t length = 0;
};

namespace selection {

// The K = ceil(p / width) consecutive intervals of `width` columns; only the last may be
// shorter. Width must be in [1, p].
std::vector<ColumnInterval> partition_columns(int64_t p, int64_t width);

// K = ceil(p / width), the number of intervals of the partition.
inline int64_t interval_count(int64_t p, int64_t width) { return p / width + (p % width != 0); }

// interval_width in [1, p].
qmx_status_t check_interval_width(Context& ctx, int interval_width, int64_t p);

// The checks biPLS and siPLS share after the request's: the width, then `count` (the
// number of intervals a set keeps, named `count_name` in texts) in [1, K], the component
// count in [1, p], and enough columns in the `count` shortest intervals for the
// components.
qmx_status_t check_interval_sets(Context& ctx, const Config& config, int64_t p, int interval_width, int count,
                                 const char* count_name);

// The columns of the listed intervals, interval by interval.
std::vector<int64_t> interval_columns(const std::vector<ColumnInterval>& intervals, const std::vector<int64_t>& set);

// Cross-validates the configured model on X's columns taken range after range, as one
// dense row-major F64 copy. The copy buffer lives as long as the scorer.
class IntervalScorer {
 public:
  // `matrix_name` heads the overflow text ("biPLS active matrix" gives "biPLS active
  // matrix shape is too large").
  IntervalScorer(const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                 const ValidationPlan& plan, const char* matrix_name)
      : config_(config), X_(X), Y_(Y), plan_(plan), matrix_name_(matrix_name) {}

  qmx_status_t score(Context& ctx, const ColumnInterval* ranges, size_t count, CrossValidationResult& cv);

  // The listed intervals of `intervals`, in list order; `rmse` is the pooled RMSE.
  qmx_status_t score_set(Context& ctx, const std::vector<ColumnInterval>& intervals, const std::vector<int64_t>& set,
                         double& rmse);

 private:
  const Config& config_;
  qmx_matrix_view_t X_, Y_;
  const ValidationPlan& plan_;
  const char* matrix_name_;
  std::vector<double> columns_;
  std::vector<ColumnInterval> ranges_;
  CrossValidationResult cv_;
};

}  // namespace selection
}  // namespace qmx::core
