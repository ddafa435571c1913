// What the two "QMXE" fuzz targets share: the context they import under and the export of
// whatever imported, which must succeed with the size its query promised.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "virazo.h"

namespace qmxe_fuzz {

// Small, so that the tables restored parameters ask a kernel to build stay small too: their
// construction time grows faster than their size (the Savitzky-Golay weights solve a
// window x (polyorder + 1) least-squares system).
inline constexpr uint64_t kStateLimit = 64 * 1024;

inline qmx_context_s* make_context() {
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK || qmx_context_set_max_state_bytes(ctx, kStateLimit) != 0) {
    std::abort();
  }
  return ctx;
}

inline std::vector<uint8_t> export_all(qmx_context_s* ctx, const qmx_estimator_s* est) {
  uint64_t size = 0;
  if (qmx_estimator_export_size(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, &size) != QMX_STATUS_OK) std::abort();
  std::vector<uint8_t> out(size);
  uint64_t written = 0;
  if (qmx_estimator_export_to_buffer(ctx, est, QMX_EXPORT_ALLOW_TRAINING_ROWS, out.data(), size, &written) !=
          QMX_STATUS_OK ||
      written != size) {
    std::abort();
  }
  return out;
}

}  // namespace qmxe_fuzz
