// What the stateless and the fitted transform adapters share: the messages their fit and
// load leave, the range of an input width read back from a state block, and the rule that
// turns a kernel's output-width answer into the adapter's transform width.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::estimator {

inline constexpr const char* kInvalidTransformerParams = "invalid transformer parameters";
inline constexpr const char* kNoOutputColumn = "transformer produces no output column for this input width";

// A saved input width must lie in 1 .. 2^31, the widths a kernel can be rebuilt for; one
// unsigned comparison refuses both ends.
inline constexpr bool is_loadable_width(int64_t width) noexcept {
  return static_cast<uint64_t>(width) - 1 <= (uint64_t{1} << 31) - 1;
}

// The transform width for input width `width`: the input width when the method has no
// output-width callback; otherwise the callback's answer, where a failing call keeps its
// status and a width below 1 is refused with 1.
template <class OutputCols, class H>
qmx_status_t resolve_output_cols(const OutputCols& output_cols, const H* handle, int64_t width, int64_t* cols) {
  if (!output_cols) {
    *cols = width;
    return QMX_STATUS_OK;
  }
  int64_t n = 0;
  const qmx_status_t status = output_cols(handle, width, &n);
  if (status != QMX_STATUS_OK) return status;
  if (n < 1) return QMX_STATUS_INVALID_ARGUMENT;
  *cols = n;
  return QMX_STATUS_OK;
}

}  // namespace qmx::estimator
