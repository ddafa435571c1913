// Fitted-state fields: 8-byte little-endian integers and doubles, arrays as a count
// followed by their elements. No header, tag or checksum: the containers add those.
#pragma once

#include <cstdint>
#include <vector>

#include "virazo/common.h"

// Appends fields to a growable byte vector; a failed allocation throws std::bad_alloc.
struct qmx_state_writer_s {
  std::vector<unsigned char> bytes;
};

// A bounded cursor over borrowed bytes; position never passes size. A finite read that
// meets a NaN or an infinity names its field in `non_finite`, for the decoder's message.
struct qmx_state_reader_s {
  const unsigned char* data;
  uint64_t size;
  uint64_t position;
  const char* non_finite = nullptr;
};

void qmx_state_write_i64(qmx_state_writer_s* w, int64_t value);
void qmx_state_write_f64(qmx_state_writer_s* w, double value);
void qmx_state_write_i64_array(qmx_state_writer_s* w, const int64_t* values, int64_t count);
void qmx_state_write_f64_array(qmx_state_writer_s* w, const double* values, int64_t count);

// Single fields: 1 on success, 0 (nothing consumed) with fewer than 8 bytes left.
int qmx_state_read_i64(qmx_state_reader_s* r, int64_t* out) noexcept;
int qmx_state_read_f64(qmx_state_reader_s* r, double* out) noexcept;

// Arrays into caller memory: the count word is consumed once read, whatever follows.
int qmx_state_read_i64_array(qmx_state_reader_s* r, int64_t* out, int64_t expected) noexcept;
int qmx_state_read_f64_array(qmx_state_reader_s* r, double* out, int64_t expected) noexcept;

// The next count word, if it is sane, without consuming it.
int qmx_state_peek_array_length(const qmx_state_reader_s* r, int64_t max_count, int64_t* out) noexcept;

// Allocating readers (C allocator; release with free): 0, 9 or 14.
qmx_status_t qmx_state_read_i64_array_new(qmx_state_reader_s* r, int64_t expected, int64_t** out) noexcept;
qmx_status_t qmx_state_read_f64_array_new(qmx_state_reader_s* r, int64_t expected, double** out) noexcept;

// Fields that no fit leaves NaN or infinite. `count` values already read must all be finite:
// else 0 with `field` recorded in the reader's `non_finite`; 1 otherwise.
int qmx_state_require_finite(qmx_state_reader_s* r, const double* values, int64_t count, const char* field) noexcept;
// The reads above followed by that test: 0 (14 for the allocating form, which then hands
// nothing out) for a value that is not finite.
int qmx_state_read_finite_f64(qmx_state_reader_s* r, double* out, const char* field) noexcept;
int qmx_state_read_finite_f64_array(qmx_state_reader_s* r, double* out, int64_t expected, const char* field) noexcept;
qmx_status_t qmx_state_read_finite_f64_array_new(qmx_state_reader_s* r, int64_t expected, double** out,
                                                 const char* field) noexcept;

namespace qmx::core {
using StateWriter = ::qmx_state_writer_s;
using StateReader = ::qmx_state_reader_s;

inline StateReader make_state_reader(const void* data, uint64_t size) noexcept {
  return StateReader{static_cast<const unsigned char*>(data), size, 0};
}
}  // namespace qmx::core
