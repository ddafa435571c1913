// Spectral quality filter kernel: drops unusable spectra by fixed rules on each row alone
// (missing values, infinities, exact zeros, too little variance, values out of range). No
// fit and no fitted state; no context, status codes only, nothing allocated during apply.
#pragma once

#include <cstdint>

#include "sampling/filter_common.hpp"

struct qmx_filter_quality_state_t {
  double max_nan_ratio;   // [0, 1]
  double max_zero_ratio;  // [0, 1]
  double min_variance;    // >= 0
  int32_t use_max_value;
  double max_value;
  int32_t use_min_value;
  double min_value;
  int32_t check_inf;
};

struct qmx_filter_quality_handle : qmx::sampling::FilterBox<qmx_filter_quality_state_t> {};

// Null for a ratio outside [0, 1] (NaN included), a negative min_variance, or out of memory.
qmx_filter_quality_state_t* qmx_filter_quality_state_new(double max_nan_ratio, double max_zero_ratio,
                                                         double min_variance, int32_t use_max_value, double max_value,
                                                         int32_t use_min_value, double min_value,
                                                         int32_t check_inf) noexcept;
void qmx_filter_quality_state_free(qmx_filter_quality_state_t* state) noexcept;

// 2 null state or mask (or X with n > 0), 1 negative counts. Each count pointer may be null.
qmx_status_t qmx_filter_quality_state_apply(const qmx_filter_quality_state_t* state, const double* X, int64_t n,
                                            int64_t p, uint8_t* mask, int64_t* n_total, int64_t* n_kept,
                                            int64_t* n_removed) noexcept;
