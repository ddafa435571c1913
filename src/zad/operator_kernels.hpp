// Parameter parsing and kernel building of the strict-linear spectral operators. The dense
// transform and the banded form both build their kernels here, so the two forms use the
// same taps, defaults and messages. Every builder leaves its message in the context (may
// be null) and returns a status.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"

namespace qmx::core::zad {

// Taps of a correlation kernel; the centre is tap (size - 1) / 2.
using Kernel = std::vector<double>;

struct SavGolParams {
  int32_t window = 5;
  int32_t poly_degree = 2;
  int32_t derivative_order = 0;
};

// The integer test of every integer parameter: finite, within 1e-12 of round(v) (halves
// away from zero), and round(v) in [lo, hi]. Otherwise "<label> must be an integer in
// [lo, hi]" and false.
bool read_integer_param(Context* ctx, double value, const char* label, int32_t lo, int32_t hi, int32_t& out);

// Identity takes no parameter (1, "ZAD identity does not accept parameters").
qmx_status_t check_identity_params(Context* ctx, const OperatorEntry& entry);

qmx_status_t build_finite_difference_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel);
qmx_status_t parse_savgol_smooth(Context* ctx, const OperatorEntry& entry, SavGolParams& out);
qmx_status_t parse_savgol_derivative(Context* ctx, const OperatorEntry& entry, SavGolParams& out);
// Least-squares polynomial taps of parsed parameters (whose degree the parser has checked
// to be within reach of accurate weights); always 0. Throws std::bad_alloc.
qmx_status_t compute_savgol_coeffs(Context* ctx, const SavGolParams& params, Kernel& kernel);
qmx_status_t build_norris_williams_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel);
// FCK taps whose L1 norm is not finite (|x|^alpha overflows) are refused with 1, naming alpha.
qmx_status_t build_fck_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel);
qmx_status_t build_gaussian_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel);

// Least-squares polynomial fits (Savitzky-Golay, detrend): the Vandermonde rows
// [1, t, t^2, ...] of the abscissae t (t.size() x cols, row-major), and V^T V with every
// entry summed over the rows in order from 0.0.
std::vector<double> vandermonde(std::span<const double> t, int64_t cols);
std::vector<double> normal_matrix(const std::vector<double>& V, int64_t rows, int64_t cols);

// The whole-row operators' parameters, shared by the dense and the moment routes.
// Detrend: the degree (1 for an empty list), an integer in [0, 5] below the column count p.
qmx_status_t parse_detrend_degree(Context* ctx, const OperatorEntry& entry, int64_t p, int32_t& degree);
// Whittaker: lambda (1000 for an empty list), finite and positive.
qmx_status_t parse_whittaker_lambda(Context* ctx, const OperatorEntry& entry, double& lambda);

// The detrend basis: p rows [1, t, ..., t^degree] of t_k = 2k / (p - 1) - 1 (t spans
// [-1, 1]; t_0 = 0 when p = 1).
std::vector<double> detrend_basis(int64_t p, int32_t degree);

// A degree of p - 1 (the largest allowed) gives the basis as many terms as a row has
// values: the fit interpolates every row and the operator is exactly zero. Computed, its
// residual would be the solve's rounding, which a fit centres and scales as if it were
// signal (and which moves with the rows' order), so both routes give the exact zero.
inline bool detrend_interpolates(int64_t p, int32_t degree) { return int64_t{degree} + 1 >= p; }

// Full linear convolution: c[i + j] += a[i] * b[j].
Kernel convolve(const Kernel& a, const Kernel& b);

using KernelBuilder = qmx_status_t (*)(Context* ctx, const OperatorEntry& entry, Kernel& kernel);
// The builder of a kind applied as a correlation kernel (Savitzky-Golay smooth and
// derivative, Norris-Williams, finite difference, FCK, Gaussian); null for other kinds.
KernelBuilder kernel_builder(int32_t kind) noexcept;

// kernel_builder(entry.kind)'s kernel of `entry` (a kind it builds), the last few kernels built
// on this thread kept: an operator's transform and the judgement of its chain's rounding both
// read its taps, which for the Savitzky-Golay kinds cost a least-squares solve each.
qmx_status_t built_kernel(Context* ctx, const OperatorEntry& entry, Kernel& kernel);

}  // namespace qmx::core::zad
