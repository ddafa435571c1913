// Parameter reads the transform factories share, and the saturated byte counts with which
// their import checks size the tables a create would build.
#pragma once

#include <cstdint>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator::params {

// An int parameter for a kernel that takes 32 bits.
inline int32_t i32(const Params& p, const char* name) { return to_i32(p.get_int(name)); }
// A bool as 0 or 1.
inline int32_t flag(const Params& p, const char* name) { return p.get_int(name) != 0 ? 1 : 0; }
// An enumeration as its choice index, which the setters keep within the row's choices.
inline int32_t choice(const Params& p, const char* name) { return static_cast<int32_t>(p.get_int(name)); }
inline double real(const Params& p, const char* name) { return p.get_double(name); }
// A count the row's bounds keep non-negative.
inline uint64_t count(const Params& p, const char* name) { return static_cast<uint64_t>(p.get_int(name)); }

// Byte counts of parameter-built tables, saturated: they are only compared with a limit.
inline uint64_t saturated_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t saturated_add(uint64_t a, uint64_t b) noexcept {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t doubles_bytes(uint64_t n) noexcept { return saturated_mul(n, sizeof(double)); }
// The column windows started every `step` columns (a step below 1 counting as 1) over
// `width` columns: ceil(width / step) of them, two int64 bounds each.
inline uint64_t windows_bytes(int64_t width, int64_t step) noexcept {
  if (width <= 0) return 0;
  const auto n = static_cast<uint64_t>(width);
  const uint64_t s = step < 1 ? 1 : static_cast<uint64_t>(step);
  return saturated_mul(n / s + (n % s != 0 ? 1 : 0), 2 * sizeof(int64_t));
}

}  // namespace qmx::estimator::params
