// Feeds arbitrary bytes to the "QMXP" pipeline import, as they are and again with the
// trailer recomputed (so mutations reach the record parser instead of stopping at the
// checksum); when a pipeline comes out, runs one or two rows of its width (finite values
// taken from the input) through it and checks that a failed transform writes nothing and a
// successful one writes only finite values.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "virazo.h"

namespace {

// Rough operations per column of one step, from its recorded parameters; chains far above
// the budget are decoded but not applied, so each input stays a few milliseconds.
double step_cost(const qmx_pipeline_s::OperatorState& s) {
  const auto& p = s.array1;
  switch (s.kind) {
    case QMX_OPERATOR_SAVGOL_SMOOTH:
    case QMX_OPERATOR_SAVGOL_DERIVATIVE:
      return p.empty() ? 1 : p[0] * 2;
    case QMX_OPERATOR_NORRIS_WILLIAMS:
      return p.size() < 3 ? 1 : p[0] * (p[2] + 1) + p[1] * p[2];
    case QMX_OPERATOR_ASLS:
      return p.size() < 3 ? 1 : p[2] * 40;
    default:
      return 16;
  }
}

void decode_and_apply(const uint8_t* data, size_t size) {
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK) std::abort();
  qmx_pipeline_s* p = nullptr;
  const qmx_status_t status = qmx_pipeline_import_from_buffer(ctx, data, size, &p);
  if (status != QMX_STATUS_OK) {
    if (p != nullptr) std::abort();  // a failed import creates nothing
    qmx_context_destroy(ctx);
    return;
  }
  int64_t width = 0;
  int32_t count = 0;
  if (qmx_pipeline_get_info(p, &width, &count) != QMX_STATUS_OK || width < 1 || count < 1) std::abort();
  double cost = 0;
  for (const auto& s : p->states) cost += step_cost(s);
  if (cost * static_cast<double>(width) <= 2e7) {
    const int64_t rows = 1 + static_cast<int64_t>(size % 2);
    std::vector<double> x(static_cast<size_t>(rows * width));
    for (size_t i = 0; i < x.size(); ++i) {
      // Bytes of the input, spread into a smooth-ish finite signal.
      x[i] = static_cast<double>(data[i % size]) / 32.0 + std::sin(static_cast<double>(i) * 0.1);
    }
    std::vector<double> out(x.size(), -7.0);
    qmx_matrix_view_t xv{x.data(), rows, width, width, 1, QMX_DTYPE_F64, 0};
    qmx_matrix_view_t ov{out.data(), rows, width, width, 1, QMX_DTYPE_F64, 0};
    const qmx_status_t t = qmx_pipeline_transform(ctx, p, &xv, &ov);
    for (double v : out) {
      // Written only after every step succeeded, and then finite, as the input is.
      if (t != QMX_STATUS_OK ? v != -7.0 : !std::isfinite(v)) std::abort();
    }
  }
  qmx_pipeline_destroy(p);
  qmx_context_destroy(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_and_apply(data, size);
  if (size >= 16) {
    std::vector<uint8_t> sealed(data, data + size);
    qmx::core::store_le64(sealed.data() + size - 8, qmx::core::fnv1a64(sealed.data(), size - 8));
    decode_and_apply(sealed.data(), size);
  }
  return 0;
}
