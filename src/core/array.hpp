// The library-allocated result array handed to callers (freed by qmx_array_free).
#pragma once

#include <cstdint>
#include <vector>

#include "virazo/common.h"

// The exported handle and the internal record are one object.
struct qmx_array_s {
  qmx_dtype_t dtype = QMX_DTYPE_F64;
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<double> data;  // rows x cols, row-major
};

namespace qmx::core {
using Array = ::qmx_array_s;
}  // namespace qmx::core
