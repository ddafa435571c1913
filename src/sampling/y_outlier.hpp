// Y outlier filter kernel: drops reference values outside bounds learned from the training
// values by one of four univariate rules (IQR, z-score, percentiles, MAD). Works on one
// vector of doubles; no context, status codes only; saved and loaded as two doubles.
#pragma once

#include <cstdint>

#include "core/state_io.hpp"
#include "sampling/filter_common.hpp"

namespace qmx::sampling {
// Rule codes of the y outlier filter.
enum YOutlierMethod : int32_t { kIqr = 0, kZscore = 1, kPercentile = 2, kMad = 3 };

// The parameter test shared by the kernel and the C interface.
bool y_outlier_params_valid(int32_t method, double threshold, double lower_percentile,
                            double upper_percentile) noexcept;
}  // namespace qmx::sampling

struct qmx_filter_y_outlier_state_t {
  int32_t method;
  double threshold;  // width factor t of methods 0, 1 and 3
  double lower_percentile;
  double upper_percentile;
  double lower;  // -inf until fitted
  double upper;  // +inf until fitted
  int32_t fitted;
};

struct qmx_filter_y_outlier_handle : qmx::sampling::FilterBox<qmx_filter_y_outlier_state_t> {};

// Null for refused parameters (method above 3, threshold <= 0, percentiles outside
// 0 <= lower < upper <= 100) or out of memory.
qmx_filter_y_outlier_state_t* qmx_filter_y_outlier_state_new(int32_t method, double threshold,
                                                             double lower_percentile,
                                                             double upper_percentile) noexcept;
void qmx_filter_y_outlier_state_free(qmx_filter_y_outlier_state_t* state) noexcept;

// 2 null state (or y with n > 0), 1 n < 0 or an infinite value, 9 out of memory. NaN values
// are missing and left out. The bounds are written only at the end, so a failed fit keeps
// the previous ones.
qmx_status_t qmx_filter_y_outlier_state_fit(qmx_filter_y_outlier_state_t* state, const double* y,
                                            int64_t n) noexcept;

// mask[i] = 1 when y[i] is a number within the bounds. 2 null mask, stats or state (or y with
// n > 0), 1 n < 0, 6 unfitted.
qmx_status_t qmx_filter_y_outlier_state_apply(const qmx_filter_y_outlier_state_t* state, const double* y, int64_t n,
                                              uint8_t* mask, qmx_filter_stats_t* stats) noexcept;

// 2 for a null state or out-pointer.
qmx_status_t qmx_filter_y_outlier_state_is_fitted(const qmx_filter_y_outlier_state_t* state,
                                                  int32_t* fitted) noexcept;

// Appends lower and upper. 2 null, 6 unfitted; a writer that cannot grow throws std::bad_alloc.
qmx_status_t qmx_filter_y_outlier_state_save(const qmx_filter_y_outlier_state_t* state, qmx_state_writer_s* writer);

// Reads lower and upper; 14 (state unchanged) unless both are present and lower <= upper.
qmx_status_t qmx_filter_y_outlier_state_load(qmx_filter_y_outlier_state_t* state, qmx_state_reader_s* reader) noexcept;
