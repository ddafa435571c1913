// The exported ZAD calibration: argument and capacity checks without a message, the core
// fit under one fixed failure message, and the prediction of a fitted calibration.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/boundary.hpp"
#include "virazo/zad_calibration.h"
#include "zad/zad_calibration.hpp"

namespace {

// Widths at or beyond this make 2p + 2 state values unaddressable.
constexpr int64_t kWidthLimit = (int64_t{1} << 62) - 1;

}  // namespace

// Refusals made before the guarded block set no message on the context. Capacities count elements,
// not bytes, and the output arrays are written only after the core fit has succeeded.
extern "C" QMX_API qmx_status_t qmx_model_selection_zad_calibration_fit(
    qmx_context_s* ctx, const qmx_matrix_view_t* X, const qmx_matrix_view_t* Y, const qmx_operator_bank_s* bank,
    const int32_t* chain_offsets, int32_t n_chains, const int32_t* branches, int32_t n_branches,
    const int32_t* fold_ids, int32_t n_folds, int32_t head, int32_t fast, int32_t rank, const double* alphas,
    int32_t n_params, double* coefficients_out, int64_t coefficients_capacity, double* state_out,
    int64_t state_capacity, double* cv_scores_out, int64_t cv_scores_capacity, int32_t* selection_out) {
  // alphas may be null only when head is 0; the other pointers are required whatever the options.
  if (ctx == nullptr || X == nullptr || Y == nullptr || bank == nullptr || chain_offsets == nullptr ||
      branches == nullptr || fold_ids == nullptr || coefficients_out == nullptr || state_out == nullptr ||
      cv_scores_out == nullptr || selection_out == nullptr || (head != 0 && alphas == nullptr)) {
    return QMX_STATUS_NULL_POINTER;
  }
  if (n_branches <= 0 || n_params <= 0 || n_chains <= 0) return QMX_STATUS_INVALID_ARGUMENT;
  const int64_t p = X->cols;
  // Must come before 2 * p + 2 is computed below. The largest accepted p is 2^62 - 2, which gives
  // 2^63 - 2 and still fits in int64_t; one more would overflow.
  if (p < 1 || p >= kWidthLimit || (fast != 0 && fast != 1)) return QMX_STATUS_INVALID_ARGUMENT;
  // Widening the first factor keeps the product of two positive 32-bit counts in range. The third
  // factor could exceed it, hence the test by division before n_scores is formed.
  const int64_t pairs = int64_t{n_branches} * n_chains;
  if (pairs > std::numeric_limits<int64_t>::max() / n_params) return QMX_STATUS_INVALID_ARGUMENT;
  // A fast run needs room for one score per parameter, a full run for one per branch, chain and
  // parameter: 2 branches, 3 chains and 4 parameters take 4 or 24.
  const int64_t n_scores = fast == 1 ? n_params : pairs * n_params;
  if (coefficients_capacity < p || state_capacity < 2 * p + 2 || cv_scores_capacity < n_scores) {
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  // An escaping exception gives 9 or 255 and no message; a reported failure gets one text.
  return qmx::core::guarded("qmx_model_selection_zad_calibration_fit", [&] {
    qmx::core::ZadCalibrationResult result;
    const qmx_status_t s =
        qmx::core::fit_zad_calibration(*ctx, *X, *Y, *bank, chain_offsets, n_chains, branches, n_branches, fold_ids,
                                       n_folds, head, fast == 1, rank, alphas, n_params, result);
    if (s != QMX_STATUS_OK) {
      ctx->set_error("ZAD calibration failed; check folds, branch/operator parameters and numerical rank");
      // The core's status is passed on unchanged, so it, and not the fixed text, tells one failure
      // from another.
      return s;
    }
    // std::copy does not check its destination, so these copies rely on the core returning no more
    // than n_scores, p and 2 * p + 2 values, the sizes tested above.
    std::copy(result.cv_scores.begin(), result.cv_scores.end(), cv_scores_out);
    std::copy(result.coefficients.begin(), result.coefficients.end(), coefficients_out);
    std::copy(result.state.begin(), result.state.end(), state_out);
    // This array has no capacity argument: the caller must provide three entries, filled in the
    // order branch, chain, parameter.
    selection_out[0] = result.selected_branch_index;
    selection_out[1] = result.selected_chain_index;
    selection_out[2] = result.selected_parameter_index;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_model_selection_zad_calibration_predict(const qmx_matrix_view_t* X, int32_t branch,
                                                                            const double* coefficients,
                                                                            int64_t coefficients_len,
                                                                            const double* state, int64_t state_len,
                                                                            const qmx_matrix_view_t* out) {
  if (X == nullptr || out == nullptr || coefficients == nullptr || state == nullptr) return QMX_STATUS_NULL_POINTER;
  const int64_t p = X->cols;
  // coefficients and state must be at least as long as a fit for the same width requires; longer
  // arrays pass. A bad width is reported as a shape mismatch here, while the fit calls it an
  // invalid argument.
  if (p < 1 || p >= kWidthLimit || coefficients_len < p || state_len < 2 * p + 2) return QMX_STATUS_SHAPE_MISMATCH;
  return qmx::core::predict_zad_calibration(*X, branch, coefficients, state, *out);
}
