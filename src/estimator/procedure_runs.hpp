// The run functions behind the procedure rows of the registry: utilities and diagnostics,
// splitters and augmenters. Each is called only by qmx_procedure_run, with the row's
// parameter set and inputs already normalised; on success *out holds a new container.
#pragma once

#include <functional>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

// The text a run function leaves when the service it calls fails; the row's method id
// follows in single quotes.
inline constexpr const char* kProcedureFailed = "procedure failed";
inline constexpr const char* kNoRunnerEntry = "procedure runner has no entry for this method";

// Utilities and diagnostics.
qmx_status_t run_linear_stack_compress(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                       qmx_method_result_s** out);
qmx_status_t run_approximate_press(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                   qmx_method_result_s** out);
qmx_status_t run_one_se_rule(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                             qmx_method_result_s** out);
qmx_status_t run_pls_diagnostics(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out);
qmx_status_t run_pls_monitoring(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                qmx_method_result_s** out);
qmx_status_t run_regression_metrics(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out);
qmx_status_t run_hotelling_t2(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                              qmx_method_result_s** out);
qmx_status_t run_moments(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, qmx_method_result_s** out);
qmx_status_t run_q_residuals(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                             qmx_method_result_s** out);
qmx_status_t run_signal_type(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                             qmx_method_result_s** out);
qmx_status_t run_sweep(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, qmx_method_result_s** out);
qmx_status_t run_transfer_metrics(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                  qmx_method_result_s** out);

// Splitters: one run of qmx_splitter_run per fold, the folds as four int64 vectors.
qmx_status_t run_splitter(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                          qmx_method_result_s** out);

// Augmenters. `augment` hands apply(X, output) a contiguous X and a zeroed output of its
// shape and packs "X"; `augment_with_targets` hands apply(generator, X, y, X out, y out) an
// engine seeded from the row's seed and packs "X" and "Y".
using AugmentApply = std::function<qmx_status_t(const qmx_matrix_view_t& X, const qmx_matrix_view_t& out)>;
using AugmentTargetsApply =
    std::function<qmx_status_t(qmx_rng_pcg64* rng, const qmx_matrix_view_t& X, const qmx_matrix_view_t& y,
                               double* X_out, double* y_out)>;
qmx_status_t augment(qmx_context_s* ctx, const Params& params, const FitInputs& inputs, qmx_method_result_s** out,
                     const AugmentApply& apply);
qmx_status_t augment_with_targets(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                  qmx_method_result_s** out, const AugmentTargetsApply& apply);

qmx_status_t run_augmentation_dispatch(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                       qmx_method_result_s** out);
qmx_status_t run_aug_poly_drift(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                qmx_method_result_s** out);
qmx_status_t run_aug_edge_artifacts(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out);
qmx_status_t run_aug_stray_light(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out);
qmx_status_t run_aug_detector_rolloff(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                      qmx_method_result_s** out);
qmx_status_t run_aug_truncated_peak(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out);
qmx_status_t run_aug_edge_curvature(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out);
qmx_status_t run_aug_particle_size(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                   qmx_method_result_s** out);
qmx_status_t run_aug_moisture(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                              qmx_method_result_s** out);
qmx_status_t run_aug_temperature(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out);
qmx_status_t run_aug_instrument_broaden(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                        qmx_method_result_s** out);
qmx_status_t run_aug_emsc_distort(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                  qmx_method_result_s** out);
qmx_status_t run_aug_magnitude_warp(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                    qmx_method_result_s** out);
qmx_status_t run_aug_local_warp(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                qmx_method_result_s** out);
qmx_status_t run_aug_wavelength_stretch(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                        qmx_method_result_s** out);
qmx_status_t run_aug_wavelength_shift(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                      qmx_method_result_s** out);
qmx_status_t run_aug_mixup(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                           qmx_method_result_s** out);
qmx_status_t run_aug_local_mixup(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                                 qmx_method_result_s** out);

namespace detail {
// The method id of the row a parameter set belongs to.
inline const char* method_of(const Params& params) noexcept { return params.spec->method_id; }
// Stores "procedure failed '<id>'" and passes the service's status on.
inline qmx_status_t procedure_failed(qmx_context_s* ctx, const Params& params, qmx_status_t status) noexcept {
  set_error_named(ctx, kProcedureFailed, method_of(params));
  return status;
}
// The same, followed by what the data lack where the procedure can tell: "procedure failed
// '<id>': <why>".
inline qmx_status_t procedure_failed(qmx_context_s* ctx, const Params& params, qmx_status_t status,
                                     const char* why) noexcept {
  core::set_errorf(ctx, "%s '%s': %s", kProcedureFailed, method_of(params), why);
  return status;
}
}  // namespace detail

}  // namespace qmx::estimator

namespace qmx::testing {

// Test-only: `fault` (null to disarm) is asked before each fold a splitter procedure runs;
// a non-zero status stands in for that fold's splitter failing.
void set_splitter_fold_fault(qmx_status_t (*fault)(int32_t fold)) noexcept;

}  // namespace qmx::testing
