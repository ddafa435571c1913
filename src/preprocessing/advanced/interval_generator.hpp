// Interval generator: column windows of interval_size every step columns, laid side by side.
#pragma once

#include <cstdint>

#include "preprocessing/advanced/advanced_transform.hpp"
#include "virazo/advanced_transforms.h"

namespace qmx::pp::advanced {

struct IntervalGeneratorState {
  uint8_t fitted = 0;
  int32_t interval_size = 32;
  int32_t step = 0;
  int64_t width = 0;
  WindowList intervals;
  int64_t output_width = 0;  // total window length, derived with the windows
};

// The windows for width n: intervals(n, interval_size, step >= 1 ? step : interval_size).
WindowList interval_generator_windows(int32_t interval_size, int32_t step, int64_t n);

// Saved state: nothing (it follows from the parameters and the width). Load reads
// nothing and fits the handle for n_features: 0, or 9 out of memory (handle unchanged).
qmx_status_t interval_generator_state_save(const qmx_interval_generator_handle_t* handle,
                                           qmx_state_writer_s* writer) noexcept;
qmx_status_t interval_generator_state_load(qmx_interval_generator_handle_t* handle, qmx_state_reader_s* reader,
                                           int64_t n_features) noexcept;

}  // namespace qmx::pp::advanced

struct qmx_interval_generator_handle : qmx::pp::advanced::IntervalGeneratorState {};
