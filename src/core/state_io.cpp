/*
 * Turns fitted-state fields into little-endian 8-byte words and back. Writers append to the byte
 * vector. Readers try each read on a ByteCursor copied from the reader's position and store the
 * position back once something has been taken, so a single field that does not fit leaves the
 * reader where it was. Both element types share the array templates, and the allocating forms
 * check the count word before they request memory. Finite reads test values after consuming them.
 * Nothing in the bytes names a field, so fields must be read in the order and with the types used
 * to write them.
 */
#include "core/state_io.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/alloc.hpp"
#include "core/byte_cursor.hpp"
#include "core/finite.hpp"

using qmx::core::ByteCursor;

namespace {

void append_word(qmx_state_writer_s* w, uint64_t word) {
  unsigned char buf[8];
  qmx::core::store_le64(buf, word);
  w->bytes.insert(w->bytes.end(), buf, buf + 8);
}

// The count word, then the elements (none for a count below 1).
template <class T>
void append_array(qmx_state_writer_s* w, const T* values, int64_t count) {
  // A negative count is still written as the count word, with no elements after it. Three elements
  // take 8 + 24 = 32 bytes.
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  const size_t at = w->bytes.size();
  // The old size is kept as an offset, not a pointer, because this resize may move the storage.
  w->bytes.resize(at + 8 + 8 * n);
  qmx::core::store_le64(w->bytes.data() + at, static_cast<uint64_t>(count));
  qmx::core::store_le64_array(w->bytes.data() + at + 8, values, n);
}

ByteCursor cursor_of(const qmx_state_reader_s* r) noexcept { return ByteCursor(r->data, r->size, r->position); }

// Reads a counted array; a short tail stops at the first missing element, leaving the
// whole elements before it in `out` and consumed.
template <class T>
int read_array(qmx_state_reader_s* r, T* out, int64_t expected) noexcept {
  ByteCursor c = cursor_of(r);
  int64_t count = 0;
  if (!c.i64(&count)) return 0;
  // Stored before the comparison below, so a count that differs from `expected` is consumed as
  // well.
  r->position = c.position();
  if (count != expected) return 0;
  // A matching count of zero or less is a success that leaves `out` untouched.
  if (count <= 0) return 1;
  // The count is positive here, so the cast keeps its value. With a count of 5 and 27 bytes left,
  // 27 / 8 gives 3 whole elements: they are stored, the position moves 24 bytes and the result is
  // 0.
  const uint64_t whole = std::min(static_cast<uint64_t>(count), c.remaining() / 8);
  c.words(out, whole);
  r->position = c.position();
  return whole == static_cast<uint64_t>(count) ? 1 : 0;
}

// Unlike `read_array`, this refuses an expected length of zero, so success means a non-null array
// that the caller must free.
template <class T>
qmx_status_t read_array_new(qmx_state_reader_s* r, int64_t expected, T** out) noexcept {
  *out = nullptr;
  if (expected <= 0) return QMX_STATUS_CORRUPT_BUFFER;
  const ByteCursor c = cursor_of(r);
  uint64_t word = 0;
  if (!c.peek_u64(&word)) return QMX_STATUS_CORRUPT_BUFFER;
  const auto count = static_cast<int64_t>(word);
  // The count word itself is among the words left.
  const auto words_left = static_cast<int64_t>(c.remaining() / 8);
  // These refusals leave the position alone and come before the allocation. A count equal to
  // `words_left` gets past this test although one of those words is the count itself; `read_array`
  // then finds the tail short and the array is freed below.
  if (count < 0 || count > expected || count > words_left || count != expected) return QMX_STATUS_CORRUPT_BUFFER;
  T* array = qmx::core::xmalloc_array<T>(expected);
  if (array == nullptr) return QMX_STATUS_OUT_OF_MEMORY;
  if (read_array(r, array, expected) == 0) {
    // By now the count word and the whole elements present have been consumed; the position is not
    // wound back.
    std::free(array);
    return QMX_STATUS_CORRUPT_BUFFER;
  }
  *out = array;
  return QMX_STATUS_OK;
}

}  // namespace

void qmx_state_write_i64(qmx_state_writer_s* w, int64_t value) { append_word(w, static_cast<uint64_t>(value)); }

void qmx_state_write_f64(qmx_state_writer_s* w, double value) { append_word(w, qmx::core::double_bits(value)); }

void qmx_state_write_i64_array(qmx_state_writer_s* w, const int64_t* values, int64_t count) {
  append_array(w, values, count);
}

void qmx_state_write_f64_array(qmx_state_writer_s* w, const double* values, int64_t count) {
  append_array(w, values, count);
}

int qmx_state_read_i64(qmx_state_reader_s* r, int64_t* out) noexcept {
  ByteCursor c = cursor_of(r);
  if (!c.i64(out)) return 0;
  r->position = c.position();
  return 1;
}

int qmx_state_read_f64(qmx_state_reader_s* r, double* out) noexcept {
  ByteCursor c = cursor_of(r);
  if (!c.f64(out)) return 0;
  r->position = c.position();
  return 1;
}

int qmx_state_read_i64_array(qmx_state_reader_s* r, int64_t* out, int64_t expected) noexcept {
  return read_array(r, out, expected);
}

int qmx_state_read_f64_array(qmx_state_reader_s* r, double* out, int64_t expected) noexcept {
  return read_array(r, out, expected);
}

// Bounds a length before a buffer is sized by it; `out` is written only on success. The count word
// is still among the remaining words, so with 24 bytes left a count of 3 passes though two
// elements follow. Whether the elements are all there is settled by the array read.
int qmx_state_peek_array_length(const qmx_state_reader_s* r, int64_t max_count, int64_t* out) noexcept {
  const ByteCursor c = cursor_of(r);
  uint64_t word = 0;
  if (!c.peek_u64(&word)) return 0;
  const auto count = static_cast<int64_t>(word);
  if (count < 0 || count > max_count) return 0;
  if (count > static_cast<int64_t>(c.remaining() / 8)) return 0;
  *out = count;
  return 1;
}

qmx_status_t qmx_state_read_i64_array_new(qmx_state_reader_s* r, int64_t expected, int64_t** out) noexcept {
  return read_array_new(r, expected, out);
}

qmx_status_t qmx_state_read_f64_array_new(qmx_state_reader_s* r, int64_t expected, double** out) noexcept {
  return read_array_new(r, expected, out);
}

int qmx_state_require_finite(qmx_state_reader_s* r, const double* values, int64_t count, const char* field) noexcept {
  if (count <= 0 || qmx::core::all_finite(values, static_cast<size_t>(count))) return 1;
  // The pointer is kept, not the text, so `field` must live as long as the reader's `non_finite`
  // is used.
  r->non_finite = field;
  return 0;
}

int qmx_state_read_finite_f64(qmx_state_reader_s* r, double* out, const char* field) noexcept {
  // The test runs only after a successful read, so a short buffer does not set `non_finite`, which
  // tells the two failures apart. A refused value has already been stored in `out`.
  return qmx_state_read_f64(r, out) != 0 && qmx_state_require_finite(r, out, 1, field) != 0 ? 1 : 0;
}

int qmx_state_read_finite_f64_array(qmx_state_reader_s* r, double* out, int64_t expected, const char* field) noexcept {
  return qmx_state_read_f64_array(r, out, expected) != 0 && qmx_state_require_finite(r, out, expected, field) != 0 ? 1
                                                                                                                   : 0;
}

qmx_status_t qmx_state_read_finite_f64_array_new(qmx_state_reader_s* r, int64_t expected, double** out,
                                                 const char* field) noexcept {
  // A failed read has already left `*out` null, so there is nothing to release here.
  if (const qmx_status_t s = qmx_state_read_f64_array_new(r, expected, out); s != QMX_STATUS_OK) return s;
  if (qmx_state_require_finite(r, *out, expected, field) != 0) return QMX_STATUS_OK;
  std::free(*out);
  *out = nullptr;
  return QMX_STATUS_CORRUPT_BUFFER;
}
