// Univariate slope/bias correction: y ~ slope * x + bias by ordinary least squares.
#pragma once

#include <cstdint>

#include "numerics/data_unit.hpp"
#include "preprocessing/advanced/advanced_transform.hpp"
#include "virazo/advanced_transforms.h"

namespace qmx::pp::advanced {

struct SlopeBiasState {
  uint8_t fitted = 0;
  double slope = 1.0;
  double bias = 0.0;
};

// Saved state: slope, then bias (two doubles). Load reads both (n_features is not used):
// 0 with the handle fitted, 14 when fewer than 16 bytes remain (handle unchanged).
qmx_status_t slope_bias_state_save(const qmx_pp_slope_bias_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t slope_bias_state_load(qmx_pp_slope_bias_handle_t* handle, qmx_state_reader_s* reader,
                                   int64_t n_features) noexcept;

// Why a fit refused with 7: x without spread (every value the same, or a determinant within
// the floor), or a line the doubles cannot hold.
enum class SlopeBiasRefusal { kNone, kNoSpread, kLineOutOfRange };

// The fit of qmx_domain_adaptation_slope_bias_fit after its checks, for n >= 1 finite x and
// y whose units (numerics::data_unit of each) the caller has measured: one y's unit serves
// every column fitted on it. `why`, when given, receives the reason of a 7.
qmx_status_t slope_bias_fit_in_units(qmx_pp_slope_bias_handle_t* handle, const double* x, numerics::DataUnit x_unit,
                                     const double* y, numerics::DataUnit y_unit, int64_t n,
                                     SlopeBiasRefusal* why = nullptr) noexcept;

}  // namespace qmx::pp::advanced

struct qmx_pp_slope_bias_handle : qmx::pp::advanced::SlopeBiasState {};
