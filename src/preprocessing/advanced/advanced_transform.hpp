// The frame of the advanced transforms: preprocessing families whose exported handle is
// the transform's state record itself (parameters, fitted flag, fitted width, fitted
// vectors). What every family shares lives here: creation, destruction, is-fitted, the
// view tests, the conversion of exceptions into codes, the saved-array readers and the
// column-window partition. None of these calls takes a context or leaves a message.
//
// A family declares its record with a one-byte `fitted` member and derives each C handle
// type from it (`struct qmx_pp_x_handle : XState {};`), so several handle types can
// designate one record type.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "core/boundary.hpp"
#include "core/state_io.hpp"
#include "core/view.hpp"
#include "virazo/common.h"

namespace qmx::pp::advanced {

// A half-open column range [start, end).
struct Window {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const Window&, const Window&) = default;
};
using WindowList = std::vector<Window>;

// Windows (k*step, min(n, k*step + size)) for k*step < n; a size or step below 1 counts as
// 1, and n <= 0 gives none. Throws std::bad_alloc / std::length_error like a vector.
WindowList intervals(int64_t n, int64_t size, int64_t step);

// A status raised from deep inside a fit (the least-squares solver raises 7); guard()
// returns it unchanged.
class StatusError : public std::exception {
 public:
  explicit StatusError(qmx_status_t status) noexcept : status_(status) {}
  qmx_status_t status() const noexcept { return status_; }
  const char* what() const noexcept override { return "status raised by an advanced transform"; }

 private:
  qmx_status_t status_;
};
[[noreturn]] inline void raise_status(qmx_status_t status) { throw StatusError(status); }

// Runs `body` (returning a status) so that nothing escapes: a StatusError gives its
// status, std::bad_alloc 9, anything else (std::length_error included) 255.
template <class F>
qmx_status_t guard(F&& body) noexcept {
  return qmx::core::guarded("advanced transform", [&]() -> qmx_status_t {
    try {
      return std::forward<F>(body)();
    } catch (const StatusError& e) {
      return e.status();
    }
  });
}

// One view as contiguous row-major f64: the validity test's code, then 4 (not f64), 5
// (col_stride not 1), 5 (non-empty with row_stride other than cols).
inline qmx_status_t check_view(const qmx_matrix_view_t& v) noexcept { return qmx::core::check_rowmajor_f64(v); }

// 1 when a value of a view that passed check_view is NaN or infinite, else 0. A fit that
// learns from the values tests them before its state changes: a state learnt from such a
// value is non-finite or arbitrary, and so is every later transform, of clean data too.
qmx_status_t check_finite(const qmx_matrix_view_t& v) noexcept;

// The tests of a fit on two matrices paired row by row (the calibration transfers, SAPS,
// local centering): X, then T by check_view, then 3 when their shapes differ, then
// check_finite of X and of T.
qmx_status_t check_fit_pair(const qmx_matrix_view_t& X, const qmx_matrix_view_t& T) noexcept;

// The transform tests after the null-handle test: not fitted 6 (before any view is looked
// at), X then out by check_view, then 3 when out's rows or cols differ from X's or X's
// cols differ from `width`.
qmx_status_t check_transform(bool fitted, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                             int64_t width) noexcept;

// Create: null `out` gives 2; else *out = null, a value-initialised H is allocated,
// `init(H&)` stores the parameters, *out = the record, 0. Out of memory 9, any other
// exception 255, and then *out stays null with nothing allocated.
template <class H, class Init>
qmx_status_t create_handle(H** out, Init&& init) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = nullptr;
  return guard([&]() -> qmx_status_t {
    H* handle = new H{};
    try {
      init(*handle);
    } catch (...) {
      delete handle;
      throw;
    }
    *out = handle;
    return QMX_STATUS_OK;
  });
}

// Destroy: a null handle is ignored; the record and its vectors are released.
template <class H>
void destroy_handle(H* handle) noexcept {
  delete handle;
}

// Is-fitted: null `out` gives 2; else *out = the fitted flag (0 for a null handle), 0.
template <class H>
qmx_status_t is_fitted(const H* handle, int32_t* out) noexcept {
  if (out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = (handle != nullptr && handle->fitted != 0) ? 1 : 0;
  return QMX_STATUS_OK;
}

// An array parameter of a create call: taken (copied into `dst`) only when `data` is
// non-null and `count` is at least 1. Returns the given mark.
bool copy_array_param(const double* data, int64_t count, std::vector<double>& dst);

// Appends one double array (count word, then the values).
void write_f64s(qmx_state_writer_s* writer, const std::vector<double>& values);

// Reads one saved double array of exactly rows x width values into `dst`: the peek must
// succeed, width be at least 1, the count a multiple of width with count / width == rows,
// and every value finite (no fit of these transforms leaves a NaN or an infinity; `field`
// names the array in the reader when one is there). False on any refusal (the caller
// answers 14); `dst` is only meaningful on success. The element count is bounded by the
// bytes left before `dst` grows.
bool read_f64s(qmx_state_reader_s* reader, int64_t rows, int64_t width, std::vector<double>& dst, const char* field);

// The load frame's step 1 for one fitted vector of n_features values (n_features >= 1).
inline bool read_feature_vector(qmx_state_reader_s* reader, int64_t n_features, std::vector<double>& dst,
                                const char* field) {
  return read_f64s(reader, 1, n_features, dst, field);
}

// a * b as an element count; throws std::length_error (255 under guard) when the product of
// two caller sizes overflows or is negative, like a vector asked for more than it can hold.
size_t element_count(int64_t a, int64_t b);

// Whole 8-byte words left in the reader (each saved array takes at least one).
inline int64_t words_left(const qmx_state_reader_s* reader) noexcept {
  return reader->position >= reader->size ? 0 : static_cast<int64_t>((reader->size - reader->position) / 8);
}

}  // namespace qmx::pp::advanced
