// The pipeline's Savitzky-Golay steps, through the filter kernel with "interp" ends.
#include "preprocessing/pipeline/operators.hpp"
#include "preprocessing/savitzky_golay.hpp"

namespace qmx::core::pipeline_ops {

// Checked before any kernel is made or applied, so a narrow matrix is refused the same way
// whether the kernel is new or kept.
qmx_status_t check_savgol_width(Context* ctx, int64_t n, int32_t window) {
  if (n >= window) return QMX_STATUS_OK;
  set_error(ctx, "Savitzky-Golay window length cannot exceed the feature width");
  return QMX_STATUS_INVALID_ARGUMENT;
}

namespace {

qmx_status_t run_kernel(Context* ctx, const qmx_pp_savgol_state_t& kernel, const double* X, int64_t rows, int64_t n,
                        double* out) {
  const qmx_status_t status = qmx_pp_savgol_state_apply(&kernel, X, rows, n, out);
  if (status != QMX_STATUS_OK) set_error(ctx, "canonical Savitzky-Golay transform failed");
  return status;
}

// Null, with the message, when the state cannot be made.
qmx_pp_savgol_state_t* new_kernel(Context* ctx, const SavGolParams& p) {
  constexpr int32_t kInterp = 4;
  qmx_pp_savgol_state_t* state =
      qmx_pp_savgol_state_new(p.window, p.poly_degree, p.derivative_order, p.delta, kInterp, 0.0);
  if (state == nullptr) set_error(ctx, "out of memory while creating canonical Savitzky-Golay state");
  return state;
}

}  // namespace

qmx_status_t make_savgol_kernel(Context* ctx, const SavGolParams& p, SavgolKernel& kernel) {
  qmx_pp_savgol_state_t* state = new_kernel(ctx, p);
  if (state == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  // Should the owner's bookkeeping fail to allocate, the constructor frees the state itself.
  kernel = SavgolKernel(state, qmx_pp_savgol_state_free);
  return QMX_STATUS_OK;
}

bool savgol_kernel_matches(const SavgolKernel& kernel, const SavGolParams& p) noexcept {
  return kernel != nullptr && kernel->window_length == p.window && kernel->polyorder == p.poly_degree &&
         kernel->deriv == p.derivative_order && kernel->delta == p.delta;
}

qmx_status_t apply_savgol_kernel(Context* ctx, const qmx_pp_savgol_state_t& kernel, const double* X, int64_t rows,
                                 int64_t n, double* out) {
  if (const qmx_status_t s = check_savgol_width(ctx, n, kernel.window_length); s != QMX_STATUS_OK) return s;
  return run_kernel(ctx, kernel, X, rows, n, out);
}

qmx_status_t apply_savgol(Context* ctx, const double* X, int64_t rows, int64_t n, const SavGolParams& p, double* out) {
  if (const qmx_status_t s = check_savgol_width(ctx, n, p.window); s != QMX_STATUS_OK) return s;
  qmx_pp_savgol_state_t* state = new_kernel(ctx, p);
  if (state == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  const qmx_status_t status = run_kernel(ctx, *state, X, rows, n, out);
  qmx_pp_savgol_state_free(state);
  return status;
}

}  // namespace qmx::core::pipeline_ops
