// Gaussian smoothing and Gaussian-derivative filtering along each row, with five edge
// modes of their own numbering (0 reflect, 1 constant, 2 nearest, 3 mirror, 4 wrap), and
// the static fractional-kernel bank (FCK), which filters each row with a fixed set of
// kernels and lays the results side by side. Kernels take contiguous row-major arrays and
// never throw.
#pragma once

#include <cstdint>

#include "core/context.hpp"
#include "preprocessing/typed_transform.hpp"
#include "virazo/transform_derivative.h"

struct qmx_pp_gaussian_state_t {
  double sigma;
  int32_t order;
  int32_t mode;
  double cval;
  double truncate;
  int32_t radius;
  // 2 * radius + 1 weights, reversed: index 0 holds offset +radius.
  double* weights;
};

struct qmx_pp_fck_static_state_t {
  int32_t kernel_size;
  int32_t n_kernels;
  // n_kernels x kernel_size taps, alpha-major, each kernel stored reversed.
  double* kernels;
};

struct qmx_pp_gaussian_handle : qmx::pp::Box<qmx_pp_gaussian_state_t> {};
struct qmx_pp_fck_static_handle : qmx::pp::Box<qmx_pp_fck_static_state_t> {};

namespace qmx::pp {

// Edge modes of the Gaussian family (not the Savitzky-Golay family's numbering); each
// equals the padding-index mode of the same behaviour.
enum class GaussianMode : int32_t { kReflect = 0, kConstant = 1, kNearest = 2, kMirror = 3, kWrap = 4 };

// Work limits of the filter, tested before anything is allocated. Making a state costs
// about order^2 for the derivative polynomial and its error bounds plus (2 radius + 1) x
// (order + 1) for its values at the taps, and where the accuracy check needs it a few times
// that again in double-double (radius^order must also stay finite; the costliest states
// measured, radius 65535 at order 37 and three taps at order 1023, take 0.13 and 0.05 s), and
// applying it 2 radius + 1 products per output.
// The order: from 1024 on, j^order overflows for every |j| >= 2, so no kernel of five or
// more taps can have finite term-by-term weights; the one- and three-tap kernels, the only
// ones served above it, keep no correct digit of their weights beyond order ~900 at any
// sigma (measured against exact values), so no order that could be accurate is refused.
inline constexpr int32_t kGaussianMaxOrder = 1023;
// The radius: a kernel of 131071 taps (1 MiB) spans sigma 16383 at the default truncate 4,
// far wider than the spectra it smooths, and its weights take about a millisecond to make.
inline constexpr int32_t kGaussianMaxRadius = 65535;

// The kernel radius floor(truncate * sigma + 0.5) into *radius; false when sigma is not
// finite and above 0, truncate is not >= 0 (NaN included) or the radius exceeds
// kGaussianMaxRadius.
bool gaussian_radius(double sigma, double truncate, int32_t* radius) noexcept;

// 0, or 1 when the order or the radius passes its work limit, with "Gaussian order <order>
// exceeds the work limit of order <= 1023" or "Gaussian sigma <sigma> with truncate
// <truncate> exceeds the work limit of radius floor(truncate x sigma + 0.5) <= 65535", or
// (within the limits; the weights are then made to find out) when the derivative weights
// overflow or cannot be shown accurate, with "Gaussian order <order> with sigma <sigma> and
// truncate <truncate> is too high for accurate weights". Other bad values (a sigma not above
// 0, a negative order or truncate) pass: they keep the caller's generic refusal.
qmx_status_t check_gaussian_work(core::Context* ctx, double sigma, int32_t order, double truncate) noexcept;

// The Gaussian state, or null with *status 1 (a parameter `gaussian_radius` or the order
// test refuses, an order beyond kGaussianMaxOrder, a derivative weight that cannot be
// finite, or derivative weights not shown accurate) or 9 (out of memory). A radius of at
// least 2 whose order-th power overflows is refused before anything is allocated, and the
// derivative recursion stops at its first non-finite coefficient.
// Accuracy: order >= 1 is served only when a rounding-error bound shows every weight within
// 1e-10 of the largest exact weight (of the smallest normal double when all lie below it):
// first a running bound carried through the derivative polynomial, its evaluation at every
// offset and the normalised Gaussian; where that gives up, the weights measured against the
// polynomial and its values made again in double-double, with the same bound on those. Where
// it does the weights are those the construction has always made, bit for bit. Measured
// against exact weights (sigmas 0.5-50, one tap to truncate 4, orders to 1023), it serves
// exactly the orders whose weights are that accurate: at truncate 4 up to orders 38-46, on one
// tap up to orders 233-632, at radius 65535 up to order 37.
qmx_pp_gaussian_state_t* gaussian_state_create(double sigma, int32_t order, int32_t mode, double cval,
                                               double truncate, qmx_status_t* status) noexcept;

// Work limit of the fractional-kernel bank: kernel_size x n_alphas x n_sigmas taps in all,
// tested before anything is allocated. Making the bank costs one exp and one pow per tap
// and its state a double per tap; applying it costs, per input sample, one product per tap
// of the bank (kernel_size per output). The limit is the Gaussian filter's widest kernel,
// so the bank costs no more per sample, nor holds more, than that filter at its limit
// (1 MiB, milliseconds to make). A wider kernel is refused, not clipped: the bank is made
// before any row is seen, and wherever the window reaches them (a small sigma) the outer
// taps weigh the row's end values and enter the mean removal and the L1 normalisation of
// every tap, so they change the output of a row of any length. Practical banks stay far
// below it: tens of kernels of tens to hundreds of taps (the window exp(-x^2 / 18) falls
// below double precision by |x| = 26, which a sigma of 0.1 reaches within 515 taps).
inline constexpr int64_t kFckMaxBankTaps = 2 * int64_t{kGaussianMaxRadius} + 1;

// True when kernel_size x n_alphas x n_sigmas (each at least 1) is within kFckMaxBankTaps;
// also true when any of them is not positive, which the callers refuse on their own terms.
bool fck_bank_within_work_limit(int64_t kernel_size, int64_t n_alphas, int64_t n_sigmas) noexcept;

// 0, or 1 when the bank passes its work limit, with "FCK kernel_size <kernel_size> with
// <n_alphas> alphas and <n_sigmas> sigmas exceeds the work limit of kernel_size x alphas x
// sigmas <= 131071". Other bad values pass: they keep the caller's generic refusal.
qmx_status_t check_fck_work(core::Context* ctx, int64_t kernel_size, int64_t n_alphas, int64_t n_sigmas) noexcept;

// The fractional-kernel bank, or null with *status 1 (a parameter qmx_pp_fck_static_state_new
// refuses, a bank beyond kFckMaxBankTaps, or a kernel whose taps cannot be finite: an alpha
// and sigma so large that |x|^alpha overflows) or 9 (out of memory).
qmx_pp_fck_static_state_t* fck_static_state_create(int32_t kernel_size, const double* alphas, int64_t n_alphas,
                                                  const double* sigmas, int64_t n_sigmas,
                                                  qmx_status_t* status) noexcept;

// The alpha-major index of the first kernel of the bank whose taps cannot be finite, or -1
// when there is none (pairs with a sigma not above 0, an invalid kernel_size and a bank
// beyond kFckMaxBankTaps are not looked at) or its scratch cannot be allocated. Names the
// pair in a caller's message.
int64_t fck_first_nonfinite_kernel(int32_t kernel_size, const double* alphas, int64_t n_alphas, const double* sigmas,
                                   int64_t n_sigmas) noexcept;

}  // namespace qmx::pp

// Gaussian kernel, also called directly by the augmenters. Null exactly when sigma is not
// above 0 or not finite (NaN, +inf), order < 0 or above kGaussianMaxOrder, truncate is
// below 0 or NaN, the radius exceeds kGaussianMaxRadius (truncate * sigma + 0.5 is 65536
// or more; +inf included), a derivative weight (order >= 1) is not finite or not shown
// accurate (gaussian_state_create), or memory runs out. Order 0 weights are always finite. The mode is stored untested (apply refuses one
// above 4).
qmx_pp_gaussian_state_t* qmx_pp_gaussian_state_new(double sigma, int32_t order, int32_t mode, double cval,
                                                   double truncate) noexcept;
void qmx_pp_gaussian_state_free(qmx_pp_gaussian_state_t* state) noexcept;
// 2 null pointers; 1 negative sizes or a mode above 4; 9 no work row (only needed when
// out is X). Works for any row length, including rows shorter than the kernel.
qmx_status_t qmx_pp_gaussian_state_apply(const qmx_pp_gaussian_state_t* state, const double* X, int64_t rows,
                                         int64_t cols, double* out) noexcept;

// Null when kernel_size <= 0, a count <= 0, an array is null, kernel_size x n_alphas x
// n_sigmas exceeds kFckMaxBankTaps (so the kernel count stays far within 32 bits), memory
// runs out, or a kernel cannot be built (kernel_size below 3 or even, a sigma not above 0,
// taps that cannot be finite).
qmx_pp_fck_static_state_t* qmx_pp_fck_static_state_new(int32_t kernel_size, const double* alphas, int64_t n_alphas,
                                                       const double* sigmas, int64_t n_sigmas) noexcept;
void qmx_pp_fck_static_state_free(qmx_pp_fck_static_state_t* state) noexcept;
int32_t qmx_pp_fck_static_state_n_kernels(const qmx_pp_fck_static_state_t* state) noexcept;
int32_t qmx_pp_fck_static_state_kernel_size(const qmx_pp_fck_static_state_t* state) noexcept;
// out is rows x (n_kernels * cols). Returns -1 for a null pointer, -2 for a negative size
// (or an output width beyond 64 bits), else 0 (writing nothing when a size is 0).
int qmx_pp_fck_static_state_apply(const qmx_pp_fck_static_state_t* state, const double* X, int64_t rows, int64_t cols,
                                  double* out) noexcept;

namespace qmx::estimator {
// n_features * n_kernels of the boxed bank (0 for a null handle or a width that overflows).
int64_t kernel_output_cols(const qmx_pp_fck_static_handle_t* handle, int64_t n_features) noexcept;
}  // namespace qmx::estimator
