// The method-result container: named double matrices, int32 and int64 vectors and
// scalars that fits, selections, sweeps and procedures hand to the caller.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"
#include "virazo/method_result.h"

// The exported handle and the internal record are one object. Producers write the
// int32, int64 and scalar maps directly (assignment replaces a previous value).
struct qmx_method_result_s {
  template <class T>
  using NamedMap = std::map<std::string, T, std::less<>>;

  NamedMap<std::vector<double>> double_matrices;       // row-major values
  NamedMap<std::pair<int64_t, int64_t>> shapes;        // (rows, cols) of the double matrices; never enumerated
  NamedMap<std::vector<int32_t>> int_vectors;
  NamedMap<std::vector<int64_t>> int64_vectors;
  NamedMap<double> scalars;
  // What a producer keeps with a container for its own use when the container comes back to
  // it as an input: never an entry, never enumerated, not part of what callers read.
  std::any producer_state;

  // Moves `values` in under `name` (replacing the previous matrix) and records its shape.
  // Throws std::bad_alloc; on failure the container is unchanged.
  void set_double_matrix(const std::string& name, std::vector<double> values, int64_t rows, int64_t cols);
  // A single-row matrix of `cols` columns.
  void set_double_matrix(const std::string& name, std::vector<double> values, int64_t cols);
};

namespace qmx::core {

using MethodResult = ::qmx_method_result_s;

// The int64 vector stored under `name`, or null.
const std::vector<int64_t>* int64_array(const qmx_method_result_s* result, const char* name) noexcept;

// Reads a count that a producer stored as a double scalar. Status 1 with a message (when
// ctx is not null) if it is absent, not finite, negative, 2^63 or above, or fractional.
qmx_status_t read_int64_scalar(qmx_context_s* ctx, const qmx_method_result_s* result, const char* name,
                               int64_t& out) noexcept;

// An n x 1 int32 view over a label vector.
void make_labels_view(qmx_matrix_view_t* view, int32_t* labels, int64_t n) noexcept;

}  // namespace qmx::core
