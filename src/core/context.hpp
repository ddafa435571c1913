// The context: caller settings plus the text of the last error.
#pragma once

#include <cstdint>

#include "virazo/common.h"

// The exported handle and the internal record are one object.
struct qmx_context_s {
  uint64_t seed = 0;
  qmx_backend_t backend = QMX_BACKEND_AUTO;
  int32_t num_threads = 0;
  void* user_data = nullptr;
  uint64_t max_state_bytes = kDefaultMaxStateBytes;
  char error[4096] = {};

  static constexpr uint64_t kDefaultMaxStateBytes = 268435456u;

  // Copies at most 4095 bytes of msg; null empties the text.
  void set_error(const char* msg) noexcept;
  // Formats into the text; a formatting failure leaves a fixed fallback message.
  void set_errorf(const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
  void clear_error() noexcept { error[0] = '\0'; }
  qmx_status_t set_backend(qmx_backend_t backend) noexcept;
};

namespace qmx::core {

using Context = ::qmx_context_s;

// Leaves a message only when there is a context to hold it.
void set_error(Context* ctx, const char* msg) noexcept;
void set_errorf(Context* ctx, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace qmx::core
