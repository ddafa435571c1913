/*
 * Merges the members' masks row by row into bytes of exactly 0 or 1, whatever nonzero values the
 * members use, and counts the kept rows on the way.
 */
#include "sampling/composite.hpp"

#include "sampling/filter_common.hpp"

qmx_status_t qmx_filter_composite_combine(int32_t mode, const uint8_t* const* masks, int64_t count, int64_t n,
                                          uint8_t* mask, int64_t* n_total, int64_t* n_kept,
                                          int64_t* n_removed) noexcept {
  if (mask == nullptr) return QMX_STATUS_NULL_POINTER;
  // The unsigned cast turns a negative mode into a large value, so one comparison refuses both
  // sides.
  if (n < 0 || count < 0 || static_cast<uint32_t>(mode) > 1u) return QMX_STATUS_INVALID_ARGUMENT;
  if (count > 0) {
    if (masks == nullptr) return QMX_STATUS_NULL_POINTER;
    // Members are checked before the first write, so a refusal leaves mask untouched.
    for (int64_t m = 0; m < count; ++m)
      if (masks[m] == nullptr) return QMX_STATUS_NULL_POINTER;
  }
  int64_t kept = 0;
  for (int64_t i = 0; i < n; ++i) {
    uint8_t out = 1;
    if (count > 0) {
      if (mode == qmx::sampling::kCompositeAnd) {
        for (int64_t m = 0; m < count && out != 0; ++m) out = masks[m][i] != 0 ? 1 : 0;
      } else {
        out = 0;
        for (int64_t m = 0; m < count && out == 0; ++m) out = masks[m][i] != 0 ? 1 : 0;
      }
    }
    mask[i] = out;
    kept += out;
  }
  qmx::sampling::write_counts(n, kept, n_total, n_kept, n_removed);
  return QMX_STATUS_OK;
}
