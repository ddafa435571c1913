// RAII arming of the allocation failure hook for one call.
#pragma once

#include "core/alloc.hpp"

namespace qmx::testing {

class FailAllocation {
 public:
  explicit FailAllocation(long after = 0) noexcept { fail_allocation_after(after); }
  ~FailAllocation() { clear_allocation_failure(); }
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;
};

}  // namespace qmx::testing
