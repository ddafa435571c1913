// The optimizer options record: its checks and the direction a metric implies.
#pragma once

#include <string>

#include "virazo/optimizer.h"

namespace qmx::core::opt {

inline constexpr uint64_t kOptionsSize = 120;

// 0 when the record can drive an optimizer; otherwise 1 or 11 with the first failed check's
// reason in `message` (emptied first, when given). A struct_size below 120 is refused before
// any other field is read.
qmx_status_t validate_optimizer_options(const qmx_optimizer_options_t& options, std::string* message = nullptr);

// 2 (maximize) for the metric codes 3, 16, 17 and 18; 1 (minimize) for every other code.
int32_t direction_for_metric(uint32_t metric) noexcept;

// The options' direction, or the metric's when it is AUTO.
int32_t resolve_direction(const qmx_optimizer_options_t& options) noexcept;

}  // namespace qmx::core::opt
