// The stand-in behind every registry slot whose adapter or procedure is not part of this
// build yet: it is created like any adapter and refuses every operation with 10.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

inline constexpr const char* kUnavailableMessage = "method is not available in this build";

std::unique_ptr<Adapter> make_unavailable(const MethodSpec& row);
qmx_status_t run_unavailable(qmx_context_s* ctx, const Params& params, const FitInputs& inputs,
                             qmx_method_result_s** out);

}  // namespace qmx::estimator
