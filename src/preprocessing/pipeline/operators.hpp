// The pipeline's own operator algorithms. Every step reads a row-major rows x n list and
// writes another of the same shape (`out` never aliases the input). Steps that can fail
// leave one message in the context (may be null) and return a status; running out of
// memory throws std::bad_alloc to the caller's boundary. SNV and Savitzky-Golay delegate
// to their kernels; the other operators are independent of the typed transforms that
// share their names.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/context.hpp"
#include "preprocessing/pipeline/params.hpp"
#include "virazo/common.h"

struct qmx_pp_savgol_state_t;

namespace qmx::core::pipeline_ops {

inline constexpr double kEps = 2.220446049250313e-16;  // 2^-52

// Gauss-Jordan elimination with partial pivoting (ties keep the lower row). A (n x n,
// row-major) and b are the caller's scratch copies and are overwritten; on success b holds
// the solution. False when a pivot magnitude is not above `floor`: eps for a system of pure
// numbers, eps in the units of A's entries otherwise.
bool solve_linear_system(double* A, double* b, int64_t n, double floor = kEps) noexcept;

// Column means (each column summed over the rows in order, divided by the row count);
// `centred` (may be null) receives X minus them.
void center_columns(const double* X, int64_t rows, int64_t n, double* means, double* centred) noexcept;

// Sample standard deviation of each column about `means` (divisor rows - 1, or 1 below two
// rows); square roots of those with `pareto`. A zero or non-finite scale becomes 1.
void fit_column_scale(const double* X, const double* means, int64_t rows, int64_t n, bool pareto,
                      double* scales) noexcept;

qmx_status_t apply_msc(Context* ctx, const double* X, const double* reference, int64_t rows, int64_t n, double* out);
qmx_status_t apply_emsc(Context* ctx, const double* X, const double* reference, int64_t rows, int64_t n,
                        int64_t degree, double* out);
qmx_status_t apply_detrend_poly(Context* ctx, const double* X, int64_t rows, int64_t n, int64_t degree, double* out);
// What apply_detrend_poly makes before it reads a row (the design and the elimination of its
// normal matrix), made once for any number of calls on rows of n values at one degree (0 to
// 5, the degrees a fit accepts): null for another degree, or where a call would refuse
// (degree not below n, or the normal matrix singular). The rows then get apply_detrend_poly's
// bits.
struct DetrendDesign;
std::shared_ptr<const DetrendDesign> make_detrend_design(int64_t n, int64_t degree);
void apply_detrend_design(const DetrendDesign& design, const double* X, int64_t rows, double* out) noexcept;
// For rows whose values are all within M in magnitude: every value their detrending computes
// is finite when M <= `limit`, and every value written is within M * `gain`. False where the
// design shows no such bounds.
bool detrend_bounds(const DetrendDesign& design, double& limit, double& gain) noexcept;
// Savitzky-Golay through its kernel with "interp" ends. The kernel (weights and edge fits)
// is the costly part, so a fitted step makes it once with make_savgol_kernel and applies it
// with apply_savgol_kernel; apply_savgol makes one for this call only.
using SavgolKernel = std::shared_ptr<const qmx_pp_savgol_state_t>;
qmx_status_t make_savgol_kernel(Context* ctx, const SavGolParams& p, SavgolKernel& kernel);
// True when `kernel` was made for exactly these parameters.
bool savgol_kernel_matches(const SavgolKernel& kernel, const SavGolParams& p) noexcept;
// 1, with its message, when rows of n columns are narrower than the window.
qmx_status_t check_savgol_width(Context* ctx, int64_t n, int32_t window);
// check_savgol_width, then the kernel's status.
qmx_status_t apply_savgol_kernel(Context* ctx, const qmx_pp_savgol_state_t& kernel, const double* X, int64_t rows,
                                 int64_t n, double* out);
qmx_status_t apply_savgol(Context* ctx, const double* X, int64_t rows, int64_t n, const SavGolParams& p, double* out);
qmx_status_t apply_snv(Context* ctx, const double* X, int64_t rows, int64_t n, double* out);
// Always 0.
qmx_status_t apply_norris_williams(const double* X, int64_t rows, int64_t n, const NorrisWilliamsParams& p,
                                   double* out);
qmx_status_t apply_asls(Context* ctx, const double* X, int64_t rows, int64_t n, const AslsParams& p, double* out);
qmx_status_t apply_wavelet_denoise(Context* ctx, const double* X, int64_t rows, int64_t n, const WaveletParams& p,
                                   double* out);

// One-component orthogonal signal correction: fits means, w and p (n each) on X and Y
// (rows x q) and filters X with them into out.
qmx_status_t fit_osc(Context* ctx, const double* X, const double* Y, int64_t rows, int64_t n, int64_t q,
                     const ProjectionParams& p, std::vector<double>& means, std::vector<double>& w,
                     std::vector<double>& loading, double* out);
qmx_status_t apply_osc_filter(Context* ctx, const double* X, int64_t rows, int64_t n, const std::vector<double>& means,
                              const std::vector<double>& w, const std::vector<double>& loading, double* out);

// External parameter orthogonalisation, one direction: fits means and v (n each). With
// several columns of Y, 8 where Xc^T Yc has its two leading singular values tied within
// what it carries.
qmx_status_t fit_epo(Context* ctx, const double* X, const double* Y, int64_t rows, int64_t n, int64_t q,
                     const ProjectionParams& p, std::vector<double>& means, std::vector<double>& v, double* out);
qmx_status_t apply_epo_filter(Context* ctx, const double* X, int64_t rows, int64_t n, const std::vector<double>& means,
                              const std::vector<double>& v, double* out);

}  // namespace qmx::core::pipeline_ops
