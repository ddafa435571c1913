// Why a kernel without a context of its own refused a component count, for a caller that has
// one to name it in the model core's words.
#pragma once

#include <cstdint>

#include "core/context.hpp"

namespace qmx::core {

// A count `asked` past the kernel's bound (status 1: `bound` set) or past what the data hold
// (status 7: `component`, zero-based, is where they ran out). Both stay -1 for any other
// failure.
struct CountRefusal {
  int64_t bound = -1;
  int64_t asked = 0;
  int64_t component = -1;
};

// Leaves the message of a refused count in ctx: "n_components upper bound is B; got K" past
// the bound, else "<what> vanished at component C". Nothing for another failure, so
// that the caller's own message stands. Returns `status`.
inline qmx_status_t name_count_refusal(Context* ctx, qmx_status_t status, const CountRefusal& refusal,
                                       const char* what) noexcept {
  if (status == QMX_STATUS_INVALID_ARGUMENT && refusal.bound >= 0) {
    set_errorf(ctx, "n_components upper bound is %lld; got %lld", static_cast<long long>(refusal.bound),
               static_cast<long long>(refusal.asked));
  } else if (status == QMX_STATUS_NUMERICAL_FAILURE && refusal.component >= 0) {
    set_errorf(ctx, "%s vanished at component %lld", what, static_cast<long long>(refusal.component));
  }
  return status;
}

}  // namespace qmx::core
