// Reading sized arrays out of an adapter's state block. A count is looked at before any
// memory is sized for it: it must fit in the words left, so a short block that declares a
// huge table is refused instead of allocated.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/alloc.hpp"
#include "core/state_io.hpp"

namespace qmx::estimator::state {

template <class T>
void write(qmx_state_writer_s* w, const std::vector<T>& values) {
  if constexpr (sizeof(T) == 8 && std::numeric_limits<T>::is_integer) {
    qmx_state_write_i64_array(w, reinterpret_cast<const int64_t*>(values.data()), static_cast<int64_t>(values.size()));
  } else {
    qmx_state_write_f64_array(w, values.data(), static_cast<int64_t>(values.size()));
  }
}

// The next array's count, unconsumed: false when absent or larger than the words left.
inline bool peek_count(const qmx_state_reader_s* r, int64_t* count) noexcept {
  return qmx_state_peek_array_length(r, std::numeric_limits<int64_t>::max(), count) != 0;
}

// An array of any stored length.
inline bool read_any(qmx_state_reader_s* r, std::vector<double>& out) {
  int64_t count = 0;
  if (!peek_count(r, &count)) return false;
  out.resize(static_cast<size_t>(count));
  return qmx_state_read_f64_array(r, out.data(), count) != 0;
}
inline bool read_any(qmx_state_reader_s* r, std::vector<int64_t>& out) {
  int64_t count = 0;
  if (!peek_count(r, &count)) return false;
  out.resize(static_cast<size_t>(count));
  return qmx_state_read_i64_array(r, out.data(), count) != 0;
}

// An array of exactly `expected` elements; a negative expectation (an overflowed product)
// never matches.
inline bool read_exact(qmx_state_reader_s* r, int64_t expected, std::vector<double>& out) {
  int64_t count = 0;
  if (expected < 0 || !peek_count(r, &count) || count != expected) return false;
  return read_any(r, out);
}

// Exactly a x b elements.
inline bool read_exact(qmx_state_reader_s* r, int64_t a, int64_t b, std::vector<double>& out) {
  int64_t n = 0;
  return core::checked_mul(a, b, &n) && read_exact(r, n, out);
}

// An array whose count is a multiple of `width` (>= 1); `rows` gets count / width.
inline bool read_rows(qmx_state_reader_s* r, int64_t width, std::vector<double>& out, int64_t* rows) {
  int64_t count = 0;
  if (width < 1 || !peek_count(r, &count) || count % width != 0) return false;
  *rows = count / width;
  return read_any(r, out);
}

// A field just read that no fit leaves NaN or infinite: false, with `field` recorded in the
// reader for the load's message, when a value is either.
inline bool finite(qmx_state_reader_s* r, const std::vector<double>& values, const char* field) noexcept {
  return qmx_state_require_finite(r, values.data(), static_cast<int64_t>(values.size()), field) != 0;
}

}  // namespace qmx::estimator::state
