// Signal-type detector: guesses whether spectra hold absorbance, reflectance or
// transmittance (fractions or percent) from their value range, their mean and, when the
// wavelength axis is known, the shape of the water bands.
#pragma once

#include <cstdint>

#include "virazo/common.h"
#include "virazo/transform_conversion.h"

// The reason buffer a caller passes holds at least this many bytes.
namespace qmx::pp {
inline constexpr int64_t kSignalReasonBytes = 256;
}  // namespace qmx::pp

// The detector on a contiguous row-major array. Empty, all-NaN and centred/normalised
// data are answers (code 0 with a reason), not failures. `wavelengths` and `out_reason`
// may be null; the water-band check runs only when n_wavelengths == cols.
qmx_status_t qmx_signal_detect_impl(const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                    int64_t n_wavelengths, int32_t* out_type, double confidence_threshold,
                                    double* out_confidence, char* out_reason) noexcept;
