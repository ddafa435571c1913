/*
 * Turns an operator entry, a kind with a list of parameters, into the taps of a convolution
 * kernel, and holds the parameter parsing and polynomial bases for detrend and Whittaker.
 * built_kernel first searches a small per-thread store of earlier results, then asks
 * kernel_builder for the function that fits the kind. That function fills in defaults, refuses bad
 * parameters with a message and a status, and computes the taps. The Savitzky-Golay builders go
 * through a shared parser and a least-squares solve, whose Vandermonde code also serves the
 * detrend basis.
 */
#include "zad/operator_kernels.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "numerics/fractional_kernel.hpp"
#include "numerics/savgol_weights.hpp"
#include "zad/gauss_jordan.hpp"

namespace qmx::core::zad {

namespace {

qmx_status_t refuse(Context* ctx, const char* message) {
  set_error(ctx, message);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// The finiteness test is what keeps infinity out; NaN would already fail the comparison.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// With no parameters the result is window 5, degree 2 and derivative order 0 or 1. `out` is
// overwritten before the checks, so after a refusal it holds defaults or partly read values.
qmx_status_t parse_savgol(Context* ctx, const OperatorEntry& entry, bool derivative, SavGolParams& out) {
  out = SavGolParams{5, 2, derivative ? 1 : 0};
  const std::vector<double>& v = entry.params;
  if (v.empty()) return QMX_STATUS_OK;
  if (v.size() != (derivative ? 3u : 2u)) {
    return refuse(ctx, derivative ? "ZAD Savitzky-Golay derivative expects zero params or window/poly_degree/derivative_order"
                                  : "ZAD Savitzky-Golay smooth expects zero params or window/poly_degree");
  }
  // The chain stops at the first bad value, so the message names that one. v[2] is read only for a
  // derivative, where the size check has already ensured three values.
  if (!read_integer_param(ctx, v[0], "ZAD Savitzky-Golay window length", 3, 501, out.window) ||
      !read_integer_param(ctx, v[1], "ZAD Savitzky-Golay polynomial degree", 0, 500, out.poly_degree) ||
      (derivative && !read_integer_param(ctx, v[2], "ZAD Savitzky-Golay derivative order", 1, 2, out.derivative_order))) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (out.window % 2 == 0) return refuse(ctx, "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]");
  if (out.poly_degree >= out.window) {
    return refuse(ctx, "ZAD Savitzky-Golay polynomial degree must be non-negative and smaller than the window length");
  }
  // Differentiating a polynomial more often than its degree gives zero. The check also keeps
  // derivative_order a valid index into the degree + 1 entries of the right-hand side in
  // compute_savgol_coeffs.
  if (out.derivative_order > out.poly_degree) {
    return refuse(ctx, "ZAD Savitzky-Golay derivative order must not exceed polynomial degree");
  }
  return qmx::numerics::check_savgol_degree(ctx, "ZAD ", out.window, out.poly_degree);
}

qmx_status_t build_savgol_smooth_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel) {
  SavGolParams params;
  if (const qmx_status_t s = parse_savgol_smooth(ctx, entry, params); s != QMX_STATUS_OK) return s;
  return compute_savgol_coeffs(ctx, params, kernel);
}

qmx_status_t build_savgol_derivative_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel) {
  SavGolParams params;
  if (const qmx_status_t s = parse_savgol_derivative(ctx, entry, params); s != QMX_STATUS_OK) return s;
  return compute_savgol_coeffs(ctx, params, kernel);
}

}  // namespace

// Accepts a double within 1e-12 of an integer in [lo, hi], both ends included: 5 + 1e-13 reads as
// 5, while 5.001 is refused. On failure `out` keeps its value and the message is set.
bool read_integer_param(Context* ctx, double value, const char* label, int32_t lo, int32_t hi, int32_t& out) {
  // False for NaN as well as for both infinities, which therefore end at the message below.
  if (std::fabs(value) <= std::numeric_limits<double>::max()) {
    const double rounded = std::round(value);
    // The range is tested on the double, before the cast, because converting a value that int32_t
    // cannot hold is undefined behaviour.
    if (std::fabs(value - rounded) <= 1e-12 && rounded >= lo && rounded <= hi) {
      out = static_cast<int32_t>(rounded);
      return true;
    }
  }
  set_errorf(ctx, "%s must be an integer in [%d, %d]", label, lo, hi);
  return false;
}

qmx_status_t check_identity_params(Context* ctx, const OperatorEntry& entry) {
  if (entry.params.empty()) return QMX_STATUS_OK;
  set_errorf(ctx, "%s does not accept parameters", "ZAD identity");
  return QMX_STATUS_INVALID_ARGUMENT;
}

qmx_status_t build_finite_difference_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel) {
  int32_t order = 1;
  if (entry.params.size() > 1) return refuse(ctx, "ZAD finite difference expects zero params or one order param");
  if (entry.params.size() == 1 &&
      !read_integer_param(ctx, entry.params[0], "ZAD finite difference order", 1, 2, order)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Central first difference (x[j+1] - x[j-1]) / 2, or the second difference.
  kernel = order == 1 ? Kernel{-0.5, 0.0, 0.5} : Kernel{1.0, -2.0, 1.0};
  return QMX_STATUS_OK;
}

qmx_status_t parse_savgol_smooth(Context* ctx, const OperatorEntry& entry, SavGolParams& out) {
  return parse_savgol(ctx, entry, false, out);
}

qmx_status_t parse_savgol_derivative(Context* ctx, const OperatorEntry& entry, SavGolParams& out) {
  return parse_savgol(ctx, entry, true, out);
}

// Solves (V^T V) c = d! e_d and takes the taps as V c. For window 5, degree 2, order 0 the offsets
// are -2 to 2 and c = (17/35, 0, -1/7), so the taps are (-3, 12, 17, 12, -3) / 35. `params` must
// already satisfy the parser's rules: an odd window, a degree below it and an order up to the
// degree.
qmx_status_t compute_savgol_coeffs(Context*, const SavGolParams& params, Kernel& kernel) {
  const int64_t w = params.window;
  const int64_t cols = int64_t{params.poly_degree} + 1;
  const int64_t half = (w - 1) / 2;
  // The well-conditioned weights; the taps first built here, from the normal equations on
  // the raw offsets, are kept wherever they agree with them to 1e-12, so results that were
  // right stay exactly as they were.
  Kernel accurate(static_cast<size_t>(w));
  if (!qmx::numerics::savgol_weights(w, params.poly_degree, params.derivative_order, 1.0, accurate.data())) {
    // A false result is raised as an exception and not returned as a status.
    throw std::bad_alloc();
  }
  // Polynomial in the window offsets -half .. half.
  std::vector<double> offsets(static_cast<size_t>(w));
  for (int64_t r = 0; r < w; ++r) offsets[r] = static_cast<double>(r - half);
  const std::vector<double> V = vandermonde(offsets, cols);
  std::vector<double> A = normal_matrix(V, w, cols);
  // d! e_d: the d-th derivative of the fitted polynomial at the centre.
  std::vector<double> b(static_cast<size_t>(cols), 0.0);
  double factorial = 1.0;
  // The loop runs only for order 2, giving 2: the second derivative of c0 + c1 x + c2 x^2 is 2 c2.
  // Orders 0 and 1 keep the factor 1.
  for (int32_t k = 2; k <= params.derivative_order; ++k) factorial *= k;
  b[params.derivative_order] = factorial;
  std::vector<double> c;
  // A and b are given up to the solver, but V is kept because the taps are built from it. If the
  // solve fails, control drops to the accurate weights below.
  if (solve_linear_system(std::move(A), std::move(b), cols, c)) {
    kernel.assign(static_cast<size_t>(w), 0.0);
    for (int64_t r = 0; r < w; ++r) {
      double s = 0.0;
      for (int64_t k = 0; k < cols; ++k) s += V[r * cols + k] * c[k];
      kernel[r] = s;
    }
    if (qmx::numerics::savgol_weights_agree(kernel.data(), accurate.data(), w)) return QMX_STATUS_OK;
  }
  kernel = std::move(accurate);
  return QMX_STATUS_OK;
}

// Row k holds 1, t[k], t[k]^2 and so on, row-major, each power made from the one before. `cols`
// must be at least 1, since the first column is written unconditionally.
std::vector<double> vandermonde(std::span<const double> t, int64_t cols) {
  std::vector<double> V(t.size() * static_cast<size_t>(cols));
  for (size_t k = 0; k < t.size(); ++k) {
    double* v = V.data() + k * cols;
    v[0] = 1.0;
    for (int64_t j = 1; j < cols; ++j) v[j] = v[j - 1] * t[k];
  }
  return V;
}

// Forms V^T V as a full row-major cols x cols matrix; both triangles are computed, although it is
// symmetric.
std::vector<double> normal_matrix(const std::vector<double>& V, int64_t rows, int64_t cols) {
  std::vector<double> G(static_cast<size_t>(cols * cols));
  for (int64_t i = 0; i < cols; ++i) {
    for (int64_t c = 0; c < cols; ++c) {
      double s = 0.0;
      for (int64_t k = 0; k < rows; ++k) s += V[k * cols + i] * V[k * cols + c];
      G[i * cols + c] = s;
    }
  }
  return G;
}

qmx_status_t parse_detrend_degree(Context* ctx, const OperatorEntry& entry, int64_t p, int32_t& degree) {
  degree = 1;
  if (entry.params.size() > 1) return refuse(ctx, "ZAD detrend expects zero params or one degree param");
  if (entry.params.size() == 1 && !read_integer_param(ctx, entry.params[0], "ZAD detrend degree", 0, 5, degree)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // A degree d needs d + 1 columns, and p points support at most p independent ones; beyond that
  // V^T V would be singular. With p = 1 the default degree 1 is refused, and only an explicit 0
  // passes.
  if (degree >= p) return refuse(ctx, "ZAD detrend degree must be smaller than the column count");
  return QMX_STATUS_OK;
}

qmx_status_t parse_whittaker_lambda(Context* ctx, const OperatorEntry& entry, double& lambda) {
  lambda = 1000.0;
  if (entry.params.size() > 1) return refuse(ctx, "ZAD Whittaker expects zero params or one lambda param");
  if (entry.params.size() == 1) {
    lambda = entry.params[0];
    if (!finite_positive(lambda)) return refuse(ctx, "ZAD Whittaker lambda must be finite and positive");
  }
  return QMX_STATUS_OK;
}

std::vector<double> detrend_basis(int64_t p, int32_t degree) {
  std::vector<double> t(static_cast<size_t>(p));
  for (int64_t k = 0; k < p; ++k) {
    // Maps the columns evenly onto [-1, 1], so no power exceeds 1 in magnitude: p = 5 gives -1,
    // -0.5, 0, 0.5, 1. A single column is set to 0 because p - 1 would be a zero divisor.
    t[k] = p == 1 ? 0.0 : 2.0 * static_cast<double>(k) / static_cast<double>(p - 1) - 1.0;
  }
  return vandermonde(t, int64_t{degree} + 1);
}

// Full convolution, with no trimming at the ends. Both inputs need at least one tap: with two
// empty ones the unsigned length would wrap around.
Kernel convolve(const Kernel& a, const Kernel& b) {
  Kernel c(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
  }
  return c;
}

qmx_status_t build_norris_williams_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel) {
  int32_t s = 5, g = 5, d = 1;
  const std::vector<double>& v = entry.params;
  if (!v.empty()) {
    if (v.size() != 3) return refuse(ctx, "ZAD Norris-Williams expects zero params or smoothing/gap/derivative_order");
    if (!read_integer_param(ctx, v[0], "ZAD Norris-Williams smoothing", 1, 101, s) ||
        !read_integer_param(ctx, v[1], "ZAD Norris-Williams gap", 1, 101, g) ||
        !read_integer_param(ctx, v[2], "ZAD Norris-Williams derivative order", 1, 2, d)) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // With s odd the kernel has odd length and so a centre tap. The length is s + 2g for order 1
    // and s + 4g for order 2: the defaults give 15 taps, and order 2 with the same s and g gives
    // 25.
    if (s % 2 == 0) return refuse(ctx, "ZAD Norris-Williams smoothing must be odd");
  }
  // A moving average of s points, then the gap difference (x[j+g] - x[j-g]) / (2g), once per order.
  const Kernel box(static_cast<size_t>(s), 1.0 / s);
  Kernel gap(static_cast<size_t>(2 * g + 1), 0.0);
  gap.front() = -1.0 / (2.0 * g);
  gap.back() = 1.0 / (2.0 * g);
  kernel = convolve(box, gap);
  if (d == 2) kernel = convolve(kernel, gap);
  return QMX_STATUS_OK;
}

qmx_status_t build_fck_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel) {
  double alpha = 1.0, scale = 1.0, sigma = 3.0;
  int32_t size = 31;
  const std::vector<double>& v = entry.params;
  if (v.size() != 0 && v.size() != 1 && v.size() != 4) {
    return refuse(ctx, "ZAD FCK expects zero params, alpha, or alpha/scale/kernel_size/sigma");
  }
  // The size is read before alpha, scale and sigma are checked, so a bad size is reported first.
  // With alpha alone, the other three keep their defaults.
  if (v.size() == 4) {
    if (!read_integer_param(ctx, v[2], "ZAD FCK kernel size", 3, 501, size)) return QMX_STATUS_INVALID_ARGUMENT;
    scale = v[1];
    sigma = v[3];
  }
  if (!v.empty()) {
    alpha = v[0];
    if (!finite_non_negative(alpha)) return refuse(ctx, "ZAD FCK alpha must be finite and non-negative");
    if (!finite_positive(scale)) return refuse(ctx, "ZAD FCK scale must be finite and positive");
    if (size % 2 == 0) return refuse(ctx, "ZAD FCK kernel size must be odd");
    if (!finite_positive(sigma)) return refuse(ctx, "ZAD FCK sigma must be finite and positive");
  }
  // A signed fractional power of the offset under a Gaussian window; below alpha 0.1 the
  // window alone (a smoother instead of a derivative-like kernel).
  const bool signed_power = alpha >= 0.1;
  const int32_t half = size / 2;
  kernel.assign(static_cast<size_t>(size), 0.0);
  for (int32_t i = -half; i <= half; ++i) {
    const double x = i * scale;
    const double window = std::exp(-0.5 * (x / sigma) * (x / sigma));
    if (signed_power) {
      // The zero sign makes the centre tap exactly 0, although the 1e-8 keeps the power itself
      // above zero there.
      const double sign = x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
      kernel[i + half] = std::pow(1e-8 + std::fabs(x), alpha) * sign * window;
    } else {
      kernel[i + half] = window;
    }
  }
  // Opposite taps cancel in exact arithmetic, so the mean is only rounding residue. Removing it
  // keeps the response to a constant spectrum near zero.
  if (signed_power) {
    double sum = 0.0;
    for (double t : kernel) sum += t;
    const double mean = sum / size;
    for (double& t : kernel) t -= mean;
  }
  double l1 = 1e-8;
  // The taps can fail to be finite with valid parameters: for a large alpha the power may overflow
  // to infinity where the window has underflowed to 0, and their product is NaN.
  if (!qmx::numerics::fractional_taps_l1(kernel.data(), size, 1e-8, &l1)) {
    kernel.clear();
    set_errorf(ctx, "ZAD fractional kernel taps are not finite for alpha %g (scale %g, kernel size %d, sigma %g)",
               alpha, scale, size, sigma);
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (double& t : kernel) t /= l1;
  return QMX_STATUS_OK;
}

qmx_status_t build_gaussian_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel) {
  double sigma = 1.0, truncate = 4.0;
  int32_t normalization = 1;
  const std::vector<double>& v = entry.params;
  if (v.size() > 3) return refuse(ctx, "ZAD Gaussian expects sigma[, truncate[, normalization (0, 1 or 2)]]");
  if (v.size() == 3) {
    // Compared exactly, without the tolerance of read_integer_param, so 1.0000001 is refused, and
    // so is NaN.
    if (v[2] != 0.0 && v[2] != 1.0 && v[2] != 2.0) {
      return refuse(ctx, "ZAD Gaussian normalization must be 0 (none), 1 (sum), or 2 (density)");
    }
    normalization = static_cast<int32_t>(v[2]);
  }
  if (v.size() >= 1) sigma = v[0];
  if (v.size() >= 2) truncate = v[1];
  if (!finite_positive(sigma)) return refuse(ctx, "ZAD Gaussian sigma must be finite and positive");
  if (!finite_non_negative(truncate)) return refuse(ctx, "ZAD Gaussian truncate must be finite and non-negative");
  // Each factor is finite but the product need not be: test the radius as a double before
  // converting it.
  const double radius = truncate * sigma + 0.5;
  // A radius below 251 truncates to at most 250, hence 2 * 250 + 1 = 501 taps. The added 0.5 makes
  // the cast round to nearest: sigma 1 and truncate 4 give 4.5, so r = 4 and 9 taps.
  if (!(radius < 251.0)) return refuse(ctx, "ZAD Gaussian kernel length must not exceed 501");
  const int32_t r = static_cast<int32_t>(radius);
  const double sigma2 = sigma * sigma;
  kernel.assign(static_cast<size_t>(2 * r + 1), 0.0);
  double sum = 0.0;
  for (int32_t i = -r; i <= r; ++i) {
    const double di = i;
    kernel[i + r] = std::exp((-0.5 * di * di) / sigma2);
    sum += kernel[i + r];
  }
  // Reached when sigma is so small that its square underflows to 0: the centre exponent becomes 0
  // / 0, and the sum is NaN. The negated comparison catches that.
  if (!(sum > 0.0) || !std::isfinite(sum)) {
    set_error(ctx, "failed to build ZAD Gaussian kernel");
    return QMX_STATUS_NUMERICAL_FAILURE;
  }
  if (normalization == 1) {
    for (double& t : kernel) t /= sum;
  } else if (normalization == 2) {
    const double density = sigma * 2.5066282746310002;  // sigma sqrt(2 pi)
    for (double& t : kernel) t /= density;
  }
  return QMX_STATUS_OK;
}

// Looks among this thread's last eight built kernels before building. Each thread has its own
// store, so no locking is needed, and the caller receives a copy of the taps.
qmx_status_t built_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel) {
  struct Kept {
    // Identity marks an unused slot. kernel_builder has no builder for that kind, so a filled slot
    // cannot carry it.
    int32_t kind = QMX_OPERATOR_IDENTITY;
    std::vector<double> params;
    Kernel kernel;
  };
  constexpr size_t kKept = 8;
  thread_local std::array<Kept, kKept> kept;
  thread_local size_t next = 0;
  // The same kind and the same parameters, bit for bit.
  const auto same = [&entry](const Kept& k) {
    return k.kind == entry.kind && k.params.size() == entry.params.size() &&
           (entry.params.empty() ||
            std::memcmp(k.params.data(), entry.params.data(), entry.params.size() * sizeof(double)) == 0);
  };
  for (const Kept& k : kept) {
    if (k.kind != QMX_OPERATOR_IDENTITY && same(k)) {
      kernel = k.kernel;
      return QMX_STATUS_OK;
    }
  }
  const KernelBuilder build = kernel_builder(entry.kind);
  // Returns without setting a message, unlike a refused parameter.
  if (build == nullptr) return QMX_STATUS_UNSUPPORTED;
  // A failed build returns before anything is stored, so the same bad entry is parsed again next
  // time and sets its message again.
  if (const qmx_status_t s = build(ctx, entry, kernel); s != QMX_STATUS_OK) return s;
  Kept& slot = kept[next];
  // Slots are replaced in turn, and a hit does not renew its slot: the ninth distinct kernel
  // overwrites the first.
  next = (next + 1) % kKept;
  slot.kind = entry.kind;
  slot.params = entry.params;
  slot.kernel = kernel;
  return QMX_STATUS_OK;
}

KernelBuilder kernel_builder(int32_t kind) noexcept {
  switch (kind) {
    case QMX_OPERATOR_SAVGOL_SMOOTH:
      return build_savgol_smooth_kernel;
    case QMX_OPERATOR_SAVGOL_DERIVATIVE:
      return build_savgol_derivative_kernel;
    case QMX_OPERATOR_NORRIS_WILLIAMS:
      return build_norris_williams_kernel;
    case QMX_OPERATOR_FINITE_DIFFERENCE:
      return build_finite_difference_kernel;
    case QMX_OPERATOR_FCK:
      return build_fck_kernel;
    case QMX_OPERATOR_GAUSSIAN:
      return build_gaussian_kernel;
    default:
      return nullptr;
  }
}

}  // namespace qmx::core::zad
