// One tap set of the static fractional-order convolution kernel bank.
#pragma once

#include <cstdint>

// Writes `size` taps of a Gaussian-windowed fractional-order kernel with order alpha,
// tap spacing step and Gaussian width sigma: a plain Gaussian for alpha < 0.1, else the
// odd kernel |x|^alpha sgn(x) g(x) with its mean removed; both L1-normalised.
// Returns 0, or -1 (nothing written) when out is null, size <= 2, size is even or step
// is not positive; also -1 when the taps' L1 norm is not finite (an alpha or step so large
// that |x|^alpha overflows), leaving out without a usable kernel.
int qmx_fck_kernel_1d(int32_t size, double* out, double alpha, double step, double sigma) noexcept;

namespace qmx::numerics {

// The L1 norm a fractional kernel's taps are normalised by: |taps[i]| added in tap order
// onto `start`. False when it is not finite: a tap, or their sum, overflowed (|x|^alpha
// for a large alpha or offset), and normalising would give NaN or all zeros. Every builder
// of such taps tests them here.
bool fractional_taps_l1(const double* taps, int32_t size, double start, double* l1) noexcept;

}  // namespace qmx::numerics
