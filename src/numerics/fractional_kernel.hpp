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
