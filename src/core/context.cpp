/*
 * Implements the context that carries a caller's settings, the last error message and one reusable
 * buffer of doubles. Messages go into a fixed array inside the context and stay there until
 * replaced or cleared. KeptDoubles takes the buffer out of the context while it lives and offers
 * it back on destruction, so later calls can reuse the memory. Nothing here locks, so calls that
 * change one context must not run at the same time.
 */
#include "core/context.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "virazo/context.h"

void qmx_context_s::set_error(const char* msg) noexcept {
  if (msg == nullptr) {
    error[0] = '\0';
    return;
  }
  // Copies at most 4095 bytes, which leaves room for the terminator; longer text is cut.
  const size_t n = strnlen(msg, sizeof error - 1);
  std::memcpy(error, msg, n);
  error[n] = '\0';
}

namespace {
// Taking the array by reference keeps its size in the type, so sizeof gives 4096 and not the size
// of a pointer.
void format_into(char (&error)[4096], const char* fmt, va_list args) noexcept {
  if (fmt == nullptr) {
    error[0] = '\0';
    return;
  }
  // Only a negative result is a failure. Text that is too long returns its full length, and the
  // shortened, terminated message is kept.
  if (std::vsnprintf(error, sizeof error, fmt, args) < 0) {
    std::snprintf(error, sizeof error, "%s", "internal: failed to format error message");
  }
}
}  // namespace

void qmx_context_s::set_errorf(const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  format_into(error, fmt, args);
  va_end(args);
}

// Both refusals leave the current backend in place and set a message; the accepted values return
// first, so the range test below sees only the others.
qmx_status_t qmx_context_s::set_backend(qmx_backend_t value) noexcept {
  const auto code = static_cast<int64_t>(value);
  if (code == QMX_BACKEND_AUTO || code == QMX_BACKEND_REFERENCE_CPU) {
    backend = value;
    return QMX_STATUS_OK;
  }
  if (code >= QMX_BACKEND_NATIVE_CPU && code <= QMX_BACKEND_METAL) {
    set_errorf("backend %d is not compiled into this build of libqmx", static_cast<int>(value));
    return QMX_STATUS_BACKEND_UNAVAILABLE;
  }
  set_errorf("invalid backend value %d", static_cast<int>(value));
  return QMX_STATUS_INVALID_ARGUMENT;
}

namespace qmx::core {

void set_error(Context* ctx, const char* msg) noexcept {
  if (ctx != nullptr) ctx->set_error(msg);
}

// Variadic arguments cannot be passed on to the member of the same name, so both hand a va_list to
// format_into.
void set_errorf(Context* ctx, const char* fmt, ...) noexcept {
  if (ctx == nullptr) return;
  va_list args;
  va_start(args, fmt);
  format_into(ctx->error, fmt, args);
  va_end(args);
}

// The elements start with leftover or indeterminate values, so the user must write them before
// reading. A count of zero or less still gets one element.
KeptDoubles::KeptDoubles(Context* ctx, int64_t count) : ctx_(ctx) {
  const size_t need = count > 0 ? static_cast<size_t>(count) : 1;
  if (ctx_ != nullptr) {
    if (ctx_->kept_count >= need) {
      data_ = std::move(ctx_->kept_doubles);
      // Records the full capacity, not the request: a kept buffer of 1000 taken for 200 goes back
      // as 1000. The zero set next makes a second KeptDoubles on this context allocate its own.
      count_ = ctx_->kept_count;
      ctx_->kept_count = 0;
      return;
    }
    // The buffer that is too small is freed before the larger one is allocated, so the two never
    // exist together. If the allocation throws, the context is left with no buffer and a matching
    // count of zero.
    ctx_->kept_doubles.reset();
    ctx_->kept_count = 0;
  }
  data_ = std::make_unique_for_overwrite<double[]>(need);
  count_ = need;
  // Fresh memory, about to be filled whole.
  advise_huge_pages(data_.get(), need * sizeof(double));
}

// Keeps the larger buffer. If an inner object has given back 200 while an outer one held 1000, the
// 1000 replaces it; otherwise this one is freed. The context must still be alive here.
KeptDoubles::~KeptDoubles() {
  if (ctx_ == nullptr || data_ == nullptr || ctx_->kept_count >= count_) return;
  ctx_->kept_doubles = std::move(data_);
  ctx_->kept_count = count_;
}

}  // namespace qmx::core

using qmx::core::Context;

extern "C" QMX_API qmx_status_t qmx_context_create(qmx_context_s** out) {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return qmx::core::guarded("qmx_context_create", [&] {
    *out = new Context();
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API void qmx_context_destroy(qmx_context_s* ctx) { delete ctx; }

extern "C" QMX_API qmx_status_t qmx_context_set_seed(qmx_context_s* ctx, uint64_t seed) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  ctx->seed = seed;
  return QMX_STATUS_OK;
}

namespace {
// Getters: a null context is silent; a null out-pointer names the getter.
template <class T>
qmx_status_t get_field(Context* ctx, T* out, const T& field, const char* message) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (out == nullptr) {
    ctx->set_error(message);
    return QMX_STATUS_NULL_POINTER;
  }
  *out = field;
  return QMX_STATUS_OK;
}
}  // namespace

extern "C" QMX_API qmx_status_t qmx_context_get_seed(qmx_context_s* ctx, uint64_t* out) {
  // The field argument is evaluated before get_field can test `ctx`, so null has to be handled
  // here too.
  return get_field(ctx, out, ctx ? ctx->seed : 0, "null out pointer in qmx_context_get_seed");
}

extern "C" QMX_API qmx_status_t qmx_context_set_backend(qmx_context_s* ctx, qmx_backend_t backend) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  return ctx->set_backend(backend);
}

extern "C" QMX_API qmx_status_t qmx_context_get_backend(qmx_context_s* ctx, qmx_backend_t* out) {
  return get_field(ctx, out, ctx ? ctx->backend : QMX_BACKEND_AUTO, "null out pointer in qmx_context_get_backend");
}

extern "C" QMX_API qmx_status_t qmx_context_set_num_threads(qmx_context_s* ctx, int32_t num_threads) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  ctx->num_threads = num_threads;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_context_get_num_threads(qmx_context_s* ctx, int32_t* out) {
  return get_field(ctx, out, ctx ? ctx->num_threads : 0, "null out pointer in qmx_context_get_num_threads");
}

extern "C" QMX_API qmx_status_t qmx_context_set_user_data(qmx_context_s* ctx, void* user_data) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  ctx->user_data = user_data;
  return QMX_STATUS_OK;
}

extern "C" QMX_API void* qmx_context_get_user_data(qmx_context_s* ctx) { return ctx ? ctx->user_data : nullptr; }

extern "C" QMX_API qmx_status_t qmx_context_set_max_state_bytes(qmx_context_s* ctx, uint64_t max_bytes) {
  if (ctx == nullptr) return QMX_STATUS_NULL_POINTER;
  if (max_bytes == 0) return QMX_STATUS_INVALID_ARGUMENT;
  ctx->max_state_bytes = max_bytes;
  return QMX_STATUS_OK;
}

// Points into the context itself, so the text changes with the next message and the pointer ends
// with the context.
extern "C" QMX_API const char* qmx_context_last_error(qmx_context_s* ctx) { return ctx ? ctx->error : ""; }

extern "C" QMX_API void qmx_context_clear_error(qmx_context_s* ctx) {
  if (ctx != nullptr) ctx->clear_error();
}
