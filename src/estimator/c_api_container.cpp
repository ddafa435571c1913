// Export and import of fitted estimators in the "QMXE" container. Like the other estimator
// functions with a context, they run their work through with_context: a null context becomes
// a scratch one, an escaping exception a status with its text, and a failure that left no
// message gets the generic one.
#include <cstdint>
#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "estimator/operations.hpp"
#include "virazo/estimator.h"

namespace {

using qmx::estimator::ContainerImage;
using qmx::estimator::with_context;

// The steps both exports share: the estimator and its fitted flag, the flags, then what
// the fitted state allows to leave the library.
qmx_status_t check_exportable(qmx_context_s* ctx, const qmx_estimator_s* est, uint32_t flags) {
  if (const qmx_status_t s = qmx::estimator::check_fitted(ctx, est); s != QMX_STATUS_OK) return s;
  if (flags > QMX_EXPORT_ALLOW_TRAINING_ROWS) return QMX_STATUS_INVALID_ARGUMENT;
  const uint64_t capabilities = est->adapter->capabilities();
  if ((capabilities & qmx::estimator::kCapSerializable) == 0) {
    qmx::estimator::set_error(ctx, "estimator state is not serializable");
    return QMX_STATUS_UNSUPPORTED;
  }
  if ((capabilities & qmx::estimator::kCapRetainsTrainingRows) != 0 && (flags & QMX_EXPORT_ALLOW_TRAINING_ROWS) == 0) {
    qmx::estimator::set_error(ctx, "state retains training rows; pass QMX_EXPORT_ALLOW_TRAINING_ROWS");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

}  // namespace

extern "C" QMX_API qmx_status_t qmx_estimator_export_size(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                          uint32_t flags, uint64_t* out_size) {
  if (out_size == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_size = 0;
  return with_context(ctx, "qmx_estimator_export_size", qmx::estimator::method_of(est), [&](qmx_context_s* ctx) {
    if (const qmx_status_t s = check_exportable(ctx, est, flags); s != QMX_STATUS_OK) return s;
    // Laid out but not written: the size does not depend on the bytes.
    ContainerImage image;
    if (const qmx_status_t s = image.prepare(ctx, *est); s != QMX_STATUS_OK) return s;
    *out_size = image.size();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_export_to_buffer(qmx_context_s* ctx, const qmx_estimator_s* est,
                                                               uint32_t flags, uint8_t* dst, uint64_t capacity,
                                                               uint64_t* out_len) {
  if (dst == nullptr || out_len == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_len = 0;
  const char* method = qmx::estimator::method_of(est);
  return with_context(ctx, "qmx_estimator_export_to_buffer", method, [&](qmx_context_s* ctx) {
    if (const qmx_status_t s = check_exportable(ctx, est, flags); s != QMX_STATUS_OK) return s;
    ContainerImage image;
    if (const qmx_status_t s = image.prepare(ctx, *est); s != QMX_STATUS_OK) return s;
    if (image.size() > capacity) {
      qmx::estimator::set_error(ctx, "export buffer is too small");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // Written in place; a block whose writer disagrees with its laid-out size leaves no
    // container and *out_len 0.
    if (const qmx_status_t s = image.write(ctx, dst); s != QMX_STATUS_OK) return s;
    *out_len = image.size();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_estimator_import_from_buffer(qmx_context_s* ctx, const uint8_t* data,
                                                                 uint64_t size, qmx_estimator_s** out) {
  // Cleared before the refusals too: a caller that destroys what it got back after a
  // failure must not free garbage.
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || data == nullptr) return QMX_STATUS_NULL_POINTER;
  // Without the caller's context the scratch one brings the default state-size limit.
  const char* method = qmx::estimator::container_method_id(data, size);
  return with_context(ctx, "qmx_estimator_import_from_buffer", method, [&](qmx_context_s* ctx) {
    std::unique_ptr<qmx_estimator_s> est;
    const qmx_status_t s = qmx::estimator::decode_state(ctx, data, size, ctx->max_state_bytes, est);
    if (s == QMX_STATUS_OK) *out = est.release();
    return s;
  });
}
