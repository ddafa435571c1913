// The pipeline's Savitzky-Golay steps, through the filter kernel with "interp" ends.
#include "preprocessing/pipeline/operators.hpp"
#include "preprocessing/savitzky_golay.hpp"

namespace qmx::core::pipeline_ops {

qmx_status_t apply_savgol(Context* ctx, const double* X, int64_t rows, int64_t n, const SavGolParams& p, double* out) {
  if (n < p.window) {
    set_error(ctx, "Savitzky-Golay window length cannot exceed the feature width");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  constexpr int32_t kInterp = 4;
  qmx_pp_savgol_state_t* state =
      qmx_pp_savgol_state_new(p.window, p.poly_degree, p.derivative_order, p.delta, kInterp, 0.0);
  if (state == nullptr) {
    set_error(ctx, "out of memory while creating canonical Savitzky-Golay state");
    return QMX_STATUS_OUT_OF_MEMORY;
  }
  const qmx_status_t status = qmx_pp_savgol_state_apply(state, X, rows, n, out);
  qmx_pp_savgol_state_free(state);
  if (status != QMX_STATUS_OK) set_error(ctx, "canonical Savitzky-Golay transform failed");
  return status;
}

}  // namespace qmx::core::pipeline_ops
