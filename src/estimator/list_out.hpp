// The count-then-copy protocol of every list the estimator layer hands out: the count is
// written first; a null destination with capacity 0 is a size query; a null destination
// with a capacity is refused (2), and so is a capacity below the count (1).
#pragma once

#include <cstdint>
#include <cstring>

#include "virazo/common.h"

namespace qmx::estimator {

template <class T>
qmx_status_t copy_out(const T* values, int64_t count, T* dst, int64_t capacity, int64_t* out_count) noexcept {
  if (out_count == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_count = count;
  if (dst == nullptr) return capacity == 0 ? QMX_STATUS_OK : QMX_STATUS_NULL_POINTER;
  if (capacity < count) return QMX_STATUS_INVALID_ARGUMENT;
  if (count > 0) std::memcpy(dst, values, static_cast<size_t>(count) * sizeof(T));
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator
