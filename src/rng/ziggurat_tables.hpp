// Tables of the 256-level normal ziggurat shared with NumPy's Generator.
#pragma once

#include <cstdint>

namespace qmx::rng {

extern const uint64_t ki_double[256];
extern const double wi_double[256];
extern const double fi_double[256];

// Right edge r of the base layer and its reciprocal, for the tail draw.
inline constexpr double kZigguratNorR = 3.654152885361009;
inline constexpr double kZigguratNorInvR = 0.2736612373297583;

}  // namespace qmx::rng
