// Status, data-type, backend and version tables.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::core {

inline constexpr int32_t kAbiMajor = 2;
inline constexpr int32_t kAbiMinor = 17;
inline constexpr int32_t kAbiPatch = 0;
// Two decimal digits each for minor and patch: 2 * 10000 + 17 * 100 + 0 = 21700. Minor and patch
// must stay below 100, or they carry into the field above and the numbers stop ordering correctly.
inline constexpr int32_t kAbiInt = kAbiMajor * 10000 + kAbiMinor * 100 + kAbiPatch;

const char* status_to_string(qmx_status_t status) noexcept;
uint64_t dtype_size(qmx_dtype_t dtype) noexcept;
bool dtype_is_valid(qmx_dtype_t dtype) noexcept;
const char* dtype_to_string(qmx_dtype_t dtype) noexcept;
const char* backend_to_string(qmx_backend_t backend) noexcept;
const char* version_string() noexcept;
const char* build_info() noexcept;
const char* git_revision() noexcept;

}  // namespace qmx::core
