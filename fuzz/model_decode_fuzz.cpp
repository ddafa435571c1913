// Feeds arbitrary bytes to the model buffer import, as they are and again with the trailer
// recomputed (so mutations reach the parser behind the checksum). The structural
// inspection must agree with the import; whatever imports is used: one or two rows of its
// width (values from the input) are predicted and, when it has a latent space, transformed.
// Those rows are finite, so each call writes finite values with 0 or answers 7 for the
// first value that is not (a finite state far from any fit, such as a mean of 1e308).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "virazo.h"

namespace {

// 0 with finite values, or 7 with a value that is not finite and the guard's message.
void require_finite_or_refused(qmx_status_t status, qmx_context_s* ctx, const std::vector<double>& out) {
  bool finite = true;
  for (const double v : out) finite = finite && std::isfinite(v);
  if (status == QMX_STATUS_OK && finite) return;
  if (status != QMX_STATUS_NUMERICAL_FAILURE || finite) std::abort();
  if (std::strstr(qmx_context_last_error(ctx), " wrote a non-finite value at row ") == nullptr) std::abort();
}

void decode_and_use(const uint8_t* data, size_t size) {
  qmx_context_s* ctx = nullptr;
  if (qmx_context_create(&ctx) != QMX_STATUS_OK) std::abort();
  qmx_model_s* model = nullptr;
  const qmx_status_t status = qmx_model_import_from_buffer(ctx, data, size, &model);
  qmx_serialized_model_info_v1_t info;
  const qmx_status_t inspected = qmx_serialization_inspect_model_v1(data, size, &info);
  // Both passes accept and refuse the same buffers, except that an intact buffer whose
  // recipe holds parameters the import refuses (1) is still described by the inspection.
  const bool intact = status == QMX_STATUS_OK || status == QMX_STATUS_INVALID_ARGUMENT;
  if (intact != (inspected == QMX_STATUS_OK)) std::abort();
  if (status != QMX_STATUS_OK) {
    if (model != nullptr) std::abort();  // a failed import creates nothing
    qmx_context_destroy(ctx);
    return;
  }
  int32_t p = 0, q = 0, k = 0;
  if (qmx_model_get_n_features(model, &p) != QMX_STATUS_OK || qmx_model_get_n_targets(model, &q) != QMX_STATUS_OK ||
      qmx_model_get_n_components(model, &k) != QMX_STATUS_OK || p != info.n_features || p < 1 || q < 1) {
    std::abort();
  }
  const int64_t rows = 1 + static_cast<int64_t>(size % 2);
  std::vector<double> x(static_cast<size_t>(rows * p));
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<double>(data[i % size]) / 16.0 + std::cos(static_cast<double>(i) * 0.3);
  }
  const qmx_matrix_view_t xv{x.data(), rows, p, p, 1, QMX_DTYPE_F64, 0};
  std::vector<double> y(static_cast<size_t>(rows * q));
  const qmx_matrix_view_t yv{y.data(), rows, q, q, 1, QMX_DTYPE_F64, 0};
  require_finite_or_refused(qmx_model_predict(ctx, model, &xv, &yv), ctx, y);
  if ((info.capabilities & QMX_MODEL_CAP_TRANSFORM) != 0) {
    std::vector<double> t(static_cast<size_t>(rows * k));
    const qmx_matrix_view_t tv{t.data(), rows, k, k, 1, QMX_DTYPE_F64, 0};
    require_finite_or_refused(qmx_model_transform(ctx, model, &xv, &tv), ctx, t);
  }
  qmx_model_destroy(model);
  qmx_context_destroy(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_and_use(data, size);
  if (size >= 28) {
    std::vector<uint8_t> sealed(data, data + size);
    qmx::core::store_le64(sealed.data() + size - 8, qmx::core::fnv1a64(sealed.data(), size - 8));
    decode_and_use(sealed.data(), size);
  }
  return 0;
}
