/*
 * Slides kernels along matrix rows, builds Gaussian kernels and interpolates linearly between
 * knots. The two fixed-mode wrappers lead into one checked loop, which shares a single padded
 * scratch row between all matrix rows and calls correlate_row for each. The kernel is applied in
 * stored order, not flipped, which matters only when it is asymmetric. The two interpolators use
 * none of this and differ from each other at repeated knots and with too few knots.
 */
#include "augmentation/signal.hpp"

#include <cmath>
#include <cstring>

#include "augmentation/kernel_support.hpp"
#include "core/alloc.hpp"
#include "numerics/padding.hpp"
#include "core/c_scratch.hpp"
#include "preprocessing/savitzky_golay.hpp"

void qmx::aug::correlate_row(const double* x, int64_t cols, const double* kernel, int64_t kernel_len, uint32_t pad_mode,
                             double* ext, double* out) noexcept {
  // Window position i + j reads sample i - h + j, edges resolved once per row. Because the
  // sums read only the copy, out may be x.
  const int64_t h = kernel_len / 2;
  // ext must hold this many values: h before the row and kernel_len - 1 - h after it. A kernel of
  // 4 gets 2 on the left and 1 on the right, one of 5 gets 2 on each side.
  const int64_t padded = cols + kernel_len - 1;
  for (int64_t t = 0; t < h; ++t) ext[t] = x[qmx_pad_resolve_index(t - h, cols, pad_mode)];
  std::memcpy(ext + h, x, static_cast<size_t>(cols) * sizeof(double));
  for (int64_t t = h + cols; t < padded; ++t) ext[t] = x[qmx_pad_resolve_index(t - h, cols, pad_mode)];
  // Each output adds its terms in kernel order from 0.0, several outputs side by side.
  qmx::pp::sliding_dot<1, 1>(ext, out, 0, cols, kernel, kernel_len, 0);
}

qmx_status_t qmx_aug_convolve_with_mode(const double* X, int64_t rows, int64_t cols, const double* kernel,
                                        int64_t kernel_len, double* out, uint32_t pad_mode) noexcept {
  if (X == nullptr || kernel == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0 || kernel_len < 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (rows == 0 || cols == 0) return QMX_STATUS_OK;
  // Made before the first row is written, so running out of memory leaves out untouched.
  const qmx::core::CArray<double> scratch = qmx::aug::padded_row(cols, kernel_len);
  if (!scratch) return QMX_STATUS_OUT_OF_MEMORY;
  for (int64_t i = 0; i < rows; ++i) {
    qmx::aug::correlate_row(X + i * cols, cols, kernel, kernel_len, pad_mode, scratch.get(), out + i * cols);
  }
  return QMX_STATUS_OK;
}

qmx_status_t qmx_aug_convolve_reflect(const double* X, int64_t rows, int64_t cols, const double* kernel,
                                      int64_t kernel_len, double* out) noexcept {
  return qmx_aug_convolve_with_mode(X, rows, cols, kernel, kernel_len, out, 0);
}

qmx_status_t qmx_aug_convolve_mirror(const double* X, int64_t rows, int64_t cols, const double* kernel,
                                     int64_t kernel_len, double* out) noexcept {
  return qmx_aug_convolve_with_mode(X, rows, cols, kernel, kernel_len, out, 3);
}

void qmx_aug_gauss_kernel_build(int32_t n, double* out, double sigma) noexcept {
  if (n <= 0) return;
  // For odd n the peak falls on tap n / 2, the one correlate_row lines up with the output column.
  // The 64-bit type also keeps j * j from overflowing for large n.
  const int64_t half = (int64_t{n} - 1) / 2;
  const double two_sigma_sq = (sigma + sigma) * sigma;
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t j = k - half;
    out[k] = std::exp(-static_cast<double>(j * j) / two_sigma_sq);
    sum += out[k];
  }
  // Written negated so that a NaN sum, as sigma 0 gives through 0 / 0 at the centre, also leaves
  // here without scaling.
  if (!(sum > 0.0)) return;
  const double inv = 1.0 / sum;
  for (int64_t k = 0; k < n; ++k) out[k] *= inv;
}

int64_t qmx::aug::gauss_kernel_cut(int64_t kernel_width, double sigma_max) noexcept {
  const int64_t width = kernel_width % 2 == 0 ? kernel_width + 1 : kernel_width;
  const int64_t half = (width - 1) / 2;
  // A tap exp(-j^2 / t), t = 2 sigma^2, is 0 in double once j^2 / t passes 745.2 (the true
  // value is then below half the smallest subnormal). Every j beyond sqrt(760 t) + 1 is past
  // that with room for the rounding of j^2 / t and of a sigma drawn up to sigma_max.
  const double t = (sigma_max + sigma_max) * sigma_max;
  const double reach = std::sqrt(760.0 * t) + 1.0;
  // The negation makes a NaN or infinite reach keep the full width. With sigma_max 1, t is 2 and
  // reach about 39.99, so width 101 is cut to 81 while 61 stays.
  if (!(reach < static_cast<double>(half))) return width;
  return 2 * static_cast<int64_t>(std::ceil(reach)) + 1;
}

bool qmx::aug::gauss_kernel_within_reach(int64_t kernel_width, double sigma_max) noexcept {
  // Tests the half-width left after the cut, so a very wide request with a small sigma can still
  // pass.
  return within_row_limit((gauss_kernel_cut(kernel_width, sigma_max) - 1) / 2);
}

// xp must ascend for the search to work. Without knots the output is zeros.
void qmx_aug_np_interp(const double* x_new, int64_t n_new, const double* xp, const double* fp, int64_t n_xp,
                       double* out) noexcept {
  if (n_xp <= 0) {
    for (int64_t i = 0; i < n_new; ++i) out[i] = 0.0;
    return;
  }
  if (n_xp == 1) {
    for (int64_t i = 0; i < n_new; ++i) out[i] = fp[0];
    return;
  }
  const int64_t last = n_xp - 1;
  for (int64_t i = 0; i < n_new; ++i) {
    const double v = x_new[i];
    if (v < xp[0]) {
      out[i] = fp[0];
    } else if (v >= xp[last]) {
      out[i] = fp[last];
    } else if (v != v) {
      out[i] = v;
    } else {
      int64_t lo = 0;
      int64_t hi = last;
      // Keeps xp[lo] <= v < xp[hi], so lo ends on the last knot not above v. For knots 0, 1, 1, 2
      // and v = 1 that is index 2, the later of the pair.
      while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        if (v >= xp[mid]) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      const double d = xp[lo + 1] - xp[lo];
      out[i] = d == 0.0 ? fp[lo] : fp[lo] + ((v - xp[lo]) / d) * (fp[lo + 1] - fp[lo]);
    }
  }
}

// Also needs ascending xp, but without knots it leaves out unwritten, and a NaN query stays NaN
// even with a single knot.
void qmx_aug_interp_linear(const double* x_new, int64_t n_new, const double* xp, const double* fp, int64_t n_xp,
                           double* out) noexcept {
  if (n_xp < 1 || n_new < 1) return;
  const int64_t last = n_xp - 1;
  for (int64_t i = 0; i < n_new; ++i) {
    const double v = x_new[i];
    if (v <= xp[0]) {
      out[i] = fp[0];
    } else if (v >= xp[last]) {
      out[i] = fp[last];
    } else if (v != v) {
      out[i] = v;
    } else {
      int64_t lo = 1;
      int64_t hi = last;
      // Finds the first knot not below v, so knots 0, 1, 1, 2 with v = 1 give index 1, the earlier
      // of the pair. Starting lo at 1 keeps lo - 1 valid.
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (xp[mid] >= v) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      const double d = xp[lo] - xp[lo - 1];
      const double t = d == 0.0 ? 0.0 : (v - xp[lo - 1]) / d;
      out[i] = (fp[lo] - fp[lo - 1]) * t + fp[lo - 1];
    }
  }
}
