/*
 * Turns an exception caught by the header's templates into a status and, depending on the policy,
 * a message in the context. The exception is first sorted into out of memory, one with its own
 * text, or unknown; the policy then picks the wording. Apart from kAllInternal, each policy
 * reports std::bad_alloc as QMX_STATUS_OUT_OF_MEMORY and the rest as QMX_STATUS_INTERNAL_ERROR.
 */
#include "core/boundary.hpp"

#include <cstring>

namespace qmx::core::detail {

qmx_status_t report_exception(Context* ctx, const char* name, Policy policy, std::exception_ptr e) noexcept {
  bool oom = false;
  const char* what = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    oom = true;
  } catch (const std::exception& ex) {
    // Read after this handler ends, so the text relies on `e` still holding the exception.
    what = ex.what();
  } catch (...) {
  }
  switch (policy) {
    case Policy::kAllInternal:
      // Returns before any message is set, so the context keeps its earlier text, even after
      // std::bad_alloc.
      return QMX_STATUS_INTERNAL_ERROR;
    case Policy::kExceptionText:
      if (oom) {
        set_error(ctx, "out of memory");
        return QMX_STATUS_OUT_OF_MEMORY;
      }
      set_error(ctx, (what != nullptr && what[0] != '\0') ? what : "internal error");
      return QMX_STATUS_INTERNAL_ERROR;
    case Policy::kOperation:
      if (oom) {
        set_errorf(ctx, "out of memory while %s", name);
        return QMX_STATUS_OUT_OF_MEMORY;
      }
      set_errorf(ctx, "unexpected exception while %s", name);
      return QMX_STATUS_INTERNAL_ERROR;
    case Policy::kInOperation:
      if (oom) {
        set_errorf(ctx, "out of memory in %s", name);
        return QMX_STATUS_OUT_OF_MEMORY;
      }
      set_errorf(ctx, "unexpected exception in %s", name);
      return QMX_STATUS_INTERNAL_ERROR;
    case Policy::kNamedWithText:
    case Policy::kOperationWithText: {
      const bool operation = policy == Policy::kOperationWithText;
      if (oom) {
        set_errorf(ctx, operation ? "out of memory while %s" : "out of memory in %s", name);
        return QMX_STATUS_OUT_OF_MEMORY;
      }
      if (what != nullptr && what[0] != '\0') {
        // Passed as plain text, not as a format, so a percent sign in it is copied as it stands.
        set_error(ctx, what);
      } else {
        set_errorf(ctx, operation ? "unexpected exception while %s" : "internal error in %s", name);
      }
      return QMX_STATUS_INTERNAL_ERROR;
    }
    case Policy::kNamed:
    default:
      if (oom) {
        set_errorf(ctx, "out of memory in %s", name);
        return QMX_STATUS_OUT_OF_MEMORY;
      }
      set_errorf(ctx, "internal error in %s", name);
      return QMX_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace qmx::core::detail
