// The run frames the selector factories build their adapters from: the PLS configuration
// every selection fits under, the validation plan of the cv parameter or the caller's fold
// ids, the UVE top-up, the variable-ranking run and the two column filters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/validation_plan.hpp"
#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "estimator/selector_adapter.hpp"
#include "virazo/config.h"

namespace qmx::estimator {

struct ConfigDeleter {
  void operator()(qmx_config_s* config) const noexcept { qmx_config_destroy(config); }
};
using ConfigPtr = std::unique_ptr<qmx_config_s, ConfigDeleter>;
using PlanPtr = std::unique_ptr<qmx_validation_plan_s>;

// A selection that needs the shared configuration.
using ConfiguredMethod = std::function<qmx_status_t(qmx_context_s* ctx, const qmx_config_s* config,
                                                    const Params& params, const FitInputs& inputs,
                                                    qmx_method_result_s** out)>;
// A selection that also scores its subsets over the folds of a plan.
using PlannedMethod = std::function<qmx_status_t(qmx_context_s* ctx, const qmx_config_s* config,
                                                 const qmx_validation_plan_s* plan, const Params& params,
                                                 const FitInputs& inputs, qmx_method_result_s** out)>;

inline constexpr const char* kCvRange = "cv must be in [2, n_samples]";
inline constexpr const char* kFoldsNeedRows = "every fold must have test rows and leave train rows";

// SIMPLS PLS regression with regression deflation, the row's n_components, X and Y centred
// and not scaled, tol 1e-6, 500 iterations. n_components above the int32 range gives 1
// without a message; a setter's refusal gives its status.
qmx_status_t make_selection_config(const Params& params, bool store_scores, ConfigPtr& out);

// The folds over X's rows: fold_ids[i] when the inputs carry fold ids (k = largest id + 1),
// otherwise cv consecutive blocks of max(1, floor(n / cv)) rows, the last taking the
// remainder. Every fold must test some rows and train on others.
qmx_status_t make_selection_plan(qmx_context_s* ctx, const FitInputs& inputs, int64_t cv, PlanPtr& out);

std::unique_ptr<Adapter> with_config(ConfiguredMethod method, SelectionRule rule);
std::unique_ptr<Adapter> with_plan(PlannedMethod method, SelectionRule rule);

// Tops "selected_indices" up to min_features (n_components when negative) with the columns
// of highest "real_stability_scores", in place; 7 when the scores are missing or of another
// length than the p columns.
qmx_status_t uve_top_up(qmx_context_s* ctx, const Params& params, int64_t p, qmx_method_result_s& result);

// Fits the shared configuration with scores stored and ranks the model's features.
qmx_status_t run_variable_rank(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                               qmx_method_result_s** out);

// The four entry points of a column-filter kernel over its handle H.
template <class H>
struct ColumnFilterKernel {
  qmx_status_t (*create)(H** out, double threshold, int top_k) = nullptr;
  void (*destroy)(H* handle) = nullptr;
  // On a contiguous row-major X without NaN or infinity; the rest of the inputs as the
  // caller gave them.
  std::function<qmx_status_t(qmx_context_s* ctx, H* handle, const qmx_matrix_view_t& X, const FitInputs& inputs)> fit =
      {};
  qmx_status_t (*selected)(const H* handle, std::vector<int64_t>& out) = nullptr;
};

inline constexpr const char* kInvalidFilterParams = "invalid filter parameters";

// A container whose only entry is "selected_indices".
qmx_method_result_s* selection_result(std::vector<int64_t> selected);

template <class H>
SelectionRun column_filter(ColumnFilterKernel<H> kernel) {
  return [kernel](qmx_context_s* ctx, const Params& params, const FitInputs& inputs, qmx_method_result_s** out) {
    const int32_t top_k = to_i32(params.get_int("top_k"));
    const double threshold = params.get_double("threshold");
    H* raw = nullptr;
    if (const qmx_status_t s = kernel.create(&raw, threshold, top_k); s != QMX_STATUS_OK) {
      kernel.destroy(raw);
      set_error(ctx, kInvalidFilterParams);
      return s;
    }
    const std::unique_ptr<H, void (*)(H*)> handle(raw, kernel.destroy);
    std::vector<double> scratch;
    const qmx_matrix_view_t X = contiguous_view(*inputs.X, scratch);
    // The kernels score such a column NaN and rank it anywhere.
    if (const qmx_status_t s = refuse_non_finite(ctx, X, "X"); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = kernel.fit(ctx, handle.get(), X, inputs); s != QMX_STATUS_OK) return s;
    std::vector<int64_t> selected;
    if (const qmx_status_t s = kernel.selected(handle.get(), selected); s != QMX_STATUS_OK) return s;
    *out = selection_result(std::move(selected));
    return QMX_STATUS_OK;
  };
}

}  // namespace qmx::estimator
