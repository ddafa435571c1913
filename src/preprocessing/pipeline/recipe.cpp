// The model's preprocessing recipe: a pipeline of exactly SNV followed by Savitzky-Golay
// smoothing learns nothing from the data, so its width, window and degree describe it.
#include <utility>
#include <vector>

#include "preprocessing/pipeline/params.hpp"
#include "preprocessing/pipeline/pipeline.hpp"

using qmx::core::Context;

// Works on an unfitted pipeline as well. The outputs are zeroed first and set only after the
// smoothing parameters have been resolved, so a failure leaves both at 0.
qmx_status_t qmx_pipeline_s::model_snv_savgol_config(Context* ctx, int32_t& window, int32_t& poly_degree) const {
  window = 0;
  poly_degree = 0;
  if (entries.size() != 2 || entries[0].kind != QMX_OPERATOR_SNV || entries[1].kind != QMX_OPERATOR_SAVGOL_SMOOTH) {
    qmx::core::set_error(ctx, "model_fit supports only SNV followed by Savitzky-Golay smooth");
    return QMX_STATUS_UNSUPPORTED;
  }
  if (!entries[0].params.empty()) {
    qmx::core::set_errorf(ctx, "%s does not accept parameters in this release", "SNV");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  qmx::core::pipeline_ops::ResolvedParams p;
  if (const qmx_status_t s = qmx::core::pipeline_ops::resolve_params(ctx, entries[1], p); s != QMX_STATUS_OK) {
    return s;
  }
  window = p.savgol.window;
  poly_degree = p.savgol.poly_degree;
  return QMX_STATUS_OK;
}

qmx_status_t qmx_pipeline_s::restore_model_snv_savgol(Context* ctx, int64_t width, int32_t window,
                                                      int32_t poly_degree) {
  reset();
  if (width < 1) {
    qmx::core::set_error(ctx, "serialized model pipeline requires at least one feature");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // A window may be as wide as the spectrum but no wider: 11 passes at width 11 and fails at width
  // 10.
  if (window > width) {
    qmx::core::set_error(ctx, "serialized Savitzky-Golay window length exceeds feature width");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Everything is allocated before the pipeline changes, so a failure leaves it empty.
  std::vector<OperatorState> recipe_states(2);
  recipe_states[0].kind = QMX_OPERATOR_SNV;
  recipe_states[0].n_features = width;
  recipe_states[1].kind = QMX_OPERATOR_SAVGOL_SMOOTH;
  recipe_states[1].n_features = width;
  // The layout is the one a fit records and apply_savgol_state reads back, which needs exactly
  // four values: window 11 and degree 2 give {11, 2, 0, 1}. No kernel is made here, so until
  // build_kernels runs each transform makes its own.
  recipe_states[1].array1 = {static_cast<double>(window), static_cast<double>(poly_degree), 0.0, 1.0};
  std::vector<qmx::core::OperatorEntry> recipe(2);
  recipe[0].kind = QMX_OPERATOR_SNV;
  recipe[1].kind = QMX_OPERATOR_SAVGOL_SMOOTH;
  recipe[1].params = {static_cast<double>(window), static_cast<double>(poly_degree)};
  // The entries go in first because model_snv_savgol_config reads them from the object.
  entries = std::move(recipe);
  int32_t resolved_window = 0;
  int32_t resolved_degree = 0;
  const qmx_status_t s = model_snv_savgol_config(ctx, resolved_window, resolved_degree);
  // Resolving must give back the very numbers that were passed in; otherwise the entry and the
  // state built above would describe different filters.
  if (s != QMX_STATUS_OK || resolved_window != window || resolved_degree != poly_degree) {
    entries.clear();
    return s != QMX_STATUS_OK ? s : QMX_STATUS_INVALID_ARGUMENT;
  }
  states = std::move(recipe_states);
  n_features = width;
  fitted = true;
  qmx::core::set_error(ctx, nullptr);
  return QMX_STATUS_OK;
}
