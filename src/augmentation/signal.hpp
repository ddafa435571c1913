// Numeric helpers of the augmenters that smooth, sharpen or resample spectra: a row-wise
// correlation with two symmetric edge rules, a normalised Gaussian kernel, and two linear
// interpolations that differ in their end and tie rules. No context, no draws.
#pragma once

#include <cstdint>

#include "core/c_scratch.hpp"
#include "virazo/common.h"

// Each output sample i of a row is sum_j x[i - h + j] * kernel[j] (h = kernel_len / 2),
// added in order of j: the kernel is not reversed. Outside the row, reflect repeats the
// edge sample (d c b a | a b c d) and mirror does not (d c b | a b c d); farther samples fold
// back periodically. out may be X. 2 a null pointer; 1 a negative extent or kernel_len < 1;
// 0 without writing for an empty matrix; 9 no scratch row (nothing written).
qmx_status_t qmx_aug_convolve_reflect(const double* X, int64_t rows, int64_t cols, const double* kernel,
                                      int64_t kernel_len, double* out) noexcept;
qmx_status_t qmx_aug_convolve_mirror(const double* X, int64_t rows, int64_t cols, const double* kernel,
                                     int64_t kernel_len, double* out) noexcept;
// The shared worker; `pad_mode` is a qmx_pad_resolve_index mode (0 reflect, 3 mirror).
qmx_status_t qmx_aug_convolve_with_mode(const double* X, int64_t rows, int64_t cols, const double* kernel,
                                        int64_t kernel_len, double* out, uint32_t pad_mode) noexcept;

namespace qmx::aug {

// One row of qmx_aug_convolve_with_mode without allocating: `ext` is the caller's scratch of
// cols + kernel_len - 1 values (the padded row). out may be x.
void correlate_row(const double* x, int64_t cols, const double* kernel, int64_t kernel_len, uint32_t pad_mode,
                   double* ext, double* out) noexcept;

// The scratch correlate_row needs, cols + kernel_len - 1 doubles; empty when that size
// overflows or memory runs out.
inline core::CArray<double> padded_row(int64_t cols, int64_t kernel_len) noexcept {
  int64_t n = 0;
  if (cols < 0 || kernel_len < 1 || __builtin_add_overflow(cols, kernel_len - 1, &n)) return {};
  return core::CArray<double>(n, false);
}

}  // namespace qmx::aug

// n taps exp(-j^2 / (2 sigma^2)) at offsets j = -(n-1)/2 .. n-1-(n-1)/2 (an even n puts the
// extra tap on the right), scaled to sum 1 when the sum is positive; nothing for n <= 0.
void qmx_aug_gauss_kernel_build(int32_t n, double* out, double sigma) noexcept;

namespace qmx::aug {

// The odd tap count a kernel_width asks for (an even width takes the next odd one), cut to
// the taps qmx_aug_gauss_kernel_build can make nonzero for any sigma up to `sigma_max`.
// Farther taps are exactly 0: they leave the kernel's sum as it is, and in a correlation
// summed from 0.0 in tap order they add nothing, so the cut kernel gives the same values bit
// for bit from finite samples. kernel_width >= 1.
int64_t gauss_kernel_cut(int64_t kernel_width, double sigma_max) noexcept;

// True when that cut kernel reaches at most kMaxPerRow columns on either side.
bool gauss_kernel_within_reach(int64_t kernel_width, double sigma_max) noexcept;

}  // namespace qmx::aug

// The piecewise-linear function through (xp[k], fp[k]) (xp ascending) at x_new. np_interp:
// numpy.interp's ends (v < xp[0] gives fp[0], v >= xp[last] gives fp[last]); zeros for
// n_xp <= 0, fp[0] for n_xp = 1; among equal abscissas the last not above v is used.
// interp_linear: v <= xp[0] gives fp[0]; the first xp[lo] >= v closes the segment; nothing
// written for n_xp < 1 or n_new < 1. A NaN abscissa gives NaN in both.
void qmx_aug_np_interp(const double* x_new, int64_t n_new, const double* xp, const double* fp, int64_t n_xp,
                       double* out) noexcept;
void qmx_aug_interp_linear(const double* x_new, int64_t n_new, const double* xp, const double* fp, int64_t n_xp,
                           double* out) noexcept;
