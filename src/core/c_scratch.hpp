// Scratch memory from the C allocator (xmalloc_array), for kernels that report allocation
// failure as a status rather than an exception.
#pragma once

#include <cstdlib>

namespace qmx::core {

// Owns the C-allocator array of one call; frees it on every return path.
struct CScratch {
  double* p = nullptr;
  CScratch() = default;
  CScratch(const CScratch&) = delete;
  CScratch& operator=(const CScratch&) = delete;
  ~CScratch() { std::free(p); }
};

}  // namespace qmx::core
