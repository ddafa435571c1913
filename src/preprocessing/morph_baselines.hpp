// Morphological baselines: the rolling ball (a grey opening, optionally smoothed) and SNIP
// peak clipping. Kernels take contiguous row-major arrays, return status codes and never
// throw; `out` may be `X`.
#pragma once

#include <cstdint>

#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_baseline.h"

struct qmx_pp_rolling_ball_state_t {
  int32_t half_window;
  int32_t smooth_half_window;
};

struct qmx_pp_snip_state_t {
  int32_t max_half_window;
};

struct qmx_pp_rolling_ball_handle : qmx::pp::Box<qmx_pp_rolling_ball_state_t> {};
struct qmx_pp_snip_handle : qmx::pp::Box<qmx_pp_snip_state_t> {};

// Null when half_window <= 0, smooth_half_window < 0, or out of memory.
qmx_pp_rolling_ball_state_t* qmx_pp_rolling_ball_state_new(int32_t half_window, int32_t smooth_half_window) noexcept;
void qmx_pp_rolling_ball_state_free(qmx_pp_rolling_ball_state_t* state) noexcept;
// Each row minus its opening (min, then max, over the clipped window of half_window each
// side), the opening averaged over the clipped smooth_half_window window when above 0.
qmx_status_t qmx_pp_rolling_ball_state_apply(const qmx_pp_rolling_ball_state_t* state, const double* X, int64_t rows,
                                             int64_t cols, double* out) noexcept;

// Null when max_half_window <= 0, or out of memory.
qmx_pp_snip_state_t* qmx_pp_snip_state_new(int32_t max_half_window) noexcept;
void qmx_pp_snip_state_free(qmx_pp_snip_state_t* state) noexcept;
// Each row minus its SNIP baseline; rows of at most 2 values leave no baseline to clip,
// so the whole output is 0.
qmx_status_t qmx_pp_snip_state_apply(const qmx_pp_snip_state_t* state, const double* X, int64_t rows, int64_t cols,
                                     double* out) noexcept;
