/*
 * Helpers that cut an index range into windows, check matrices before a fit or transform, and copy
 * or serialise arrays of doubles. The matrix checks return the first failing status, and a fit
 * pair has its shapes compared before its values are scanned. Oversized element counts are
 * reported by an exception instead of a status.
 */
#include "preprocessing/advanced/advanced_transform.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/alloc.hpp"
#include "preprocessing/typed_transform.hpp"

namespace qmx::pp::advanced {

// Window ends are clipped to n, and a size or step below 1 counts as 1. For n = 10, size = 4, step
// = 3 the windows are [0,4), [3,7), [6,10), [9,10).
WindowList intervals(int64_t n, int64_t size, int64_t step) {
  WindowList windows;
  if (n <= 0) return windows;
  const int64_t w = size < 1 ? 1 : size;
  const int64_t s = step < 1 ? 1 : step;
  // ceil(n / s) windows, counted without overflow.
  windows.reserve(static_cast<size_t>(n / s + (n % s != 0 ? 1 : 0)));
  for (int64_t start = 0; start < n;) {
    // Comparing with n - start, here and in the break below, avoids overflow when size or step is
    // huge.
    const int64_t end = w >= n - start ? n : start + w;
    windows.push_back(Window{start, end});
    if (s >= n - start) break;
    start += s;
  }
  return windows;
}

// Strides are not consulted: the entries are read as rows * cols consecutive doubles.
qmx_status_t check_finite(const qmx_matrix_view_t& v) noexcept {
  return check_finite_values(static_cast<const double*>(v.data), v.rows * v.cols);
}

qmx_status_t check_fit_pair(const qmx_matrix_view_t& X, const qmx_matrix_view_t& T) noexcept {
  if (const qmx_status_t s = check_view(X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_view(T); s != QMX_STATUS_OK) return s;
  if (X.rows != T.rows || X.cols != T.cols) return QMX_STATUS_SHAPE_MISMATCH;
  if (const qmx_status_t s = check_finite(X); s != QMX_STATUS_OK) return s;
  return check_finite(T);
}

qmx_status_t check_transform(bool fitted, const qmx_matrix_view_t& X, const qmx_matrix_view_t& out,
                             int64_t width) noexcept {
  if (!fitted) return QMX_STATUS_NOT_FITTED;
  if (const qmx_status_t s = check_view(X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = check_view(out); s != QMX_STATUS_OK) return s;
  if (out.rows != X.rows || out.cols != X.cols || X.cols != width) return QMX_STATUS_SHAPE_MISMATCH;
  return QMX_STATUS_OK;
}

size_t element_count(int64_t a, int64_t b) {
  int64_t n = 0;
  if (!qmx::core::checked_mul(a, b, &n)) throw std::length_error("element count overflows");
  return static_cast<size_t>(n);
}

// A missing array empties dst, so values from an earlier call do not linger.
bool copy_array_param(const double* data, int64_t count, std::vector<double>& dst) {
  if (data == nullptr || count < 1) {
    dst.clear();
    return false;
  }
  dst.assign(data, data + count);
  return true;
}

void write_f64s(qmx_state_writer_s* writer, const std::vector<double>& values) {
  qmx_state_write_f64_array(writer, values.data(), static_cast<int64_t>(values.size()));
}

bool read_f64s(qmx_state_reader_s* reader, int64_t rows, int64_t width, std::vector<double>& dst, const char* field) {
  int64_t count = 0;
  if (qmx_state_peek_array_length(reader, std::numeric_limits<int64_t>::max(), &count) == 0) return false;
  // Dividing avoids a rows * width product that could overflow, and width < 1 is ruled out before
  // the division. For 3 rows of width 4 only a count of 12 passes.
  if (width < 1 || count % width != 0 || count / width != rows) return false;
  // The peek bounded count by the words left, so this cannot outgrow the buffer.
  dst.resize(static_cast<size_t>(count));
  return qmx_state_read_finite_f64_array(reader, dst.data(), count, field) != 0;
}

}  // namespace qmx::pp::advanced
