// Feeds arbitrary bytes to the "QMXE" estimator import under a small state-size limit, as
// they are, again with the container's trailer recomputed (so mutations reach the parser
// behind the checksum), and, where that leaves a model block's own trailer wrong, once more
// with it recomputed too (so they reach the model read). A failed import must hand out
// nothing; whatever imports is used: its shapes must be sane, it must export again (same
// size query and bytes), and one or two rows of its width (values from the input) go
// through its transform when the parameters promise a cheap one.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "estimator/container.hpp"
#include "qmxe_fuzz_support.hpp"
#include "virazo.h"

namespace {

void decode_and_use(const uint8_t* data, size_t size) {
  qmx_context_s* ctx = qmxe_fuzz::make_context();
  static const uint8_t kNoByte = 0;
  qmx_estimator_s* est = nullptr;
  const qmx_status_t status = qmx_estimator_import_from_buffer(ctx, size == 0 ? &kNoByte : data, size, &est);
  if (status != QMX_STATUS_OK) {
    if (est != nullptr) std::abort();  // a failed import creates nothing
    qmx_context_destroy(ctx);
    return;
  }
  int32_t fitted = 0;
  int64_t width = 0;
  int64_t cols = 0;
  if (qmx_estimator_is_fitted(est, &fitted) != QMX_STATUS_OK || fitted != 1 ||
      qmx_estimator_n_features_in(est, &width) != QMX_STATUS_OK || width < 1) {
    std::abort();
  }
  const std::vector<uint8_t> exported = qmxe_fuzz::export_all(ctx, est);
  if (exported.size() <= qmx::estimator::kContainerMinBytes) std::abort();
  if (qmx_estimator_transform_cols(est, &cols) == QMX_STATUS_OK && cols >= 1 &&
      width <= qmxe_fuzz::kMaxTransformWidth && cols <= qmxe_fuzz::kMaxTransformWidth &&
      qmxe_fuzz::transform_cost(*est, width) <= qmxe_fuzz::kTransformBudget) {
    const int64_t rows = 1 + static_cast<int64_t>(size % 2);
    std::vector<double> x(static_cast<size_t>(rows * width));
    for (size_t i = 0; i < x.size(); ++i) {
      // Positive, smooth-ish values: valid input for the conversions and baselines.
      x[i] = 0.2 + static_cast<double>(data[i % size]) / 512.0 + 0.1 * std::sin(static_cast<double>(i) * 0.1);
    }
    std::vector<double> out(static_cast<size_t>(rows * cols));
    const qmx_matrix_view_t xv{x.data(), rows, width, width, 1, QMX_DTYPE_F64, 0};
    const qmx_matrix_view_t ov{out.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
    qmx_estimator_transform(ctx, est, &xv, &ov);
  }
  qmx_estimator_destroy(est);
  qmx_context_destroy(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_and_use(data, size);
  if (size >= qmx::estimator::kContainerMinBytes) {
    std::vector<uint8_t> sealed(data, data + size);
    qmxe_fuzz::reseal(sealed, false);
    decode_and_use(sealed.data(), size);
    if (qmxe_fuzz::reseal(sealed, true)) decode_and_use(sealed.data(), size);
  }
  return 0;
}
