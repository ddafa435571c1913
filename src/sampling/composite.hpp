// Joining the keep masks of several sample filters: AND keeps the rows every member keeps,
// OR the rows at least one member keeps.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::sampling {
enum CompositeMode : int32_t { kCompositeAnd = 0, kCompositeOr = 1 };
}  // namespace qmx::sampling

// Joins `count` member masks of n bytes into mask; with no members every row is kept.
// 2 null mask (or, with members, a null list or member mask), 1 n < 0, count < 0 or mode
// above 1. Each count pointer may be null.
qmx_status_t qmx_filter_composite_combine(int32_t mode, const uint8_t* const* masks, int64_t count, int64_t n,
                                          uint8_t* mask, int64_t* n_total, int64_t* n_kept,
                                          int64_t* n_removed) noexcept;
