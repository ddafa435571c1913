// Piecewise and localized multiplicative scatter correction: each spectrum is regressed on
// a reference as x ~ a + b r over a column range and replaced there by (x - a) / b; one
// regression per window of a fixed partition (piecewise) or per column over the window
// centred on it (localized). Separate from the whole-spectrum MSC and EMSC kernels.
#pragma once

#include <cstdint>
#include <vector>

#include "preprocessing/advanced/advanced_transform.hpp"
#include "virazo/advanced_alignment.h"

namespace qmx::pp::advanced {

struct MSCState {
  uint8_t fitted = 0;
  uint8_t localized = 0;
  uint8_t has_reference = 0;
  int32_t window_size = 0;
  double eps = 0.0;  // floor of the reference variance sum and of |slope|
  int64_t width = 0;
  std::vector<double> given_reference;
  std::vector<double> reference;  // fitted, width values
  WindowList windows;             // intervals(width, window_size, window_size); never saved
};

// Intercept a and divisor d of row x regressed on r over [lo, hi) (lo < hi): slope
// b = sxy / max(eps, sxx), d = b unless b is not finite or |b| <= eps (then -eps for a
// negative b, else +eps), a = mean(x) - mean(r) * b with the unfloored slope.
struct LocalLine {
  double a;
  double d;
};
LocalLine local_regression(const double* x, const double* r, int64_t lo, int64_t hi, double eps) noexcept;

// Corrects the rows of X (rows x width, row-major) into out by the family of `state`.
// Piecewise MSC may write into X itself; localized MSC reads neighbours of each column
// after it and must not. Allocates nothing.
void msc_rows(const MSCState& state, const double* X, double* out, int64_t rows) noexcept;

// Saved state of both families: the fitted reference (one double array). Load reads
// n_features values (else 14), a reference given at creation must equal it exactly (else
// 14), then rebuilds the windows. The handle is unchanged on failure.
qmx_status_t piecewise_msc_state_save(const qmx_pp_piecewise_msc_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t piecewise_msc_state_load(qmx_pp_piecewise_msc_handle_t* handle, qmx_state_reader_s* reader,
                                      int64_t n_features) noexcept;
qmx_status_t localized_msc_state_save(const qmx_pp_localized_msc_handle_t* handle, qmx_state_writer_s* writer) noexcept;
qmx_status_t localized_msc_state_load(qmx_pp_localized_msc_handle_t* handle, qmx_state_reader_s* reader,
                                      int64_t n_features) noexcept;

}  // namespace qmx::pp::advanced

struct qmx_pp_piecewise_msc_handle : qmx::pp::advanced::MSCState {};
struct qmx_pp_localized_msc_handle : qmx::pp::advanced::MSCState {};
