// OnPLS as a transformer: X split into column blocks of the caller's widths, the joint
// scores of every block side by side. Its fitted state is one "OPL1" block.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

inline constexpr uint32_t kOnPlsTag = state_tag("OPL1");
inline constexpr const char* kOnPlsStateMessage = "OnPLS state does not match the method";

std::unique_ptr<Adapter> make_tr_on_pls(const MethodSpec& row);

}  // namespace qmx::estimator
