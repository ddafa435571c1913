// The exported boundary: every exported function runs its core code through `guarded`,
// which turns whatever escapes into a status according to the family's policy.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

enum class Policy {
  // std::bad_alloc -> 9 "out of memory in <name>", anything else -> 255 "internal error in <name>".
  kNamed,
  // Every exception -> 255 (typed transforms, sample filters, splitter calls, some export calls).
  kAllInternal,
  // std::bad_alloc -> 9, anything else -> 255; the message is the exception's own text
  // ("out of memory" / "internal error" when it has none).
  kExceptionText,
  // Core routines that name their operation: std::bad_alloc -> 9 "out of memory while
  // <name>", anything else -> 255 "unexpected exception while <name>".
  kOperation,
  // std::bad_alloc -> 9 "out of memory in <name>"; another standard exception -> 255 with
  // its own text; anything else -> 255 "internal error in <name>".
  kNamedWithText,
  // The same for core routines that name their operation: "out of memory while <name>",
  // the exception's own text, else "unexpected exception while <name>".
  kOperationWithText,
  // Core routines named as a whole: std::bad_alloc -> 9 "out of memory in <name>", anything
  // else -> 255 "unexpected exception in <name>".
  kInOperation,
};

namespace detail {
qmx_status_t report_exception(Context* ctx, const char* name, Policy policy, std::exception_ptr e) noexcept;
}

// Runs `body` (returning a qmx_status_t) and converts escaping exceptions. Messages go
// into `ctx` when it is not null; functions without a context pass nullptr.
template <class F>
qmx_status_t guarded(Context* ctx, const char* name, Policy policy, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return detail::report_exception(ctx, name, policy, std::current_exception());
  }
}

// A core routine under one of the policies that name it (kOperation, kOperationWithText,
// kInOperation): `reset` empties its result record when an exception escapes, before the
// status and message are set.
template <class Reset, class F>
qmx_status_t guarded_operation(Context* ctx, const char* operation, Policy policy, Reset&& reset, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    reset();
    return detail::report_exception(ctx, operation, policy, std::current_exception());
  }
}

// The same under Policy::kOperation.
template <class Reset, class F>
qmx_status_t guarded_operation(Context* ctx, const char* operation, Reset&& reset, F&& body) noexcept {
  return guarded_operation(ctx, operation, Policy::kOperation, std::forward<Reset>(reset), std::forward<F>(body));
}

// A core routine that converts only running out of memory (9 "out of memory while
// <operation>"); any other exception passes to its caller.
template <class F>
qmx_status_t guarded_out_of_memory(Context* ctx, const char* operation, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    set_errorf(ctx, "out of memory while %s", operation);
    return QMX_STATUS_OUT_OF_MEMORY;
  }
}

// The common policy for functions without a context: no message.
template <class F>
qmx_status_t guarded(const char* name, F&& body) noexcept {
  return guarded(nullptr, name, Policy::kNamed, std::forward<F>(body));
}

}  // namespace qmx::core
