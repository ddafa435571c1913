// The stand-in behind every registry slot whose adapter is not part of this
// build yet: it is created like any adapter and refuses every operation with 10.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

inline constexpr const char* kUnavailableMessage = "method is not available in this build";

std::unique_ptr<Adapter> make_unavailable(const MethodSpec& row);

}  // namespace qmx::estimator
