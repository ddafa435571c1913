// Fitted-state field encoding: byte images, and where the reader's position moves on
// success and on each kind of failure.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/state_io.hpp"
#include "support/alloc_failure.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs one fill function on a new writer and returns the bytes it produced. The parameter is a
// plain function pointer, so the lambdas in the tables below cannot capture anything.
Bytes written(void (*fill)(qmx_state_writer_s*)) {
  qmx_state_writer_s w;
  fill(&w);
  return w.bytes;
}

// The reader only borrows the bytes. Keep the vector in a named variable that outlives the reader;
// a temporary would leave it with a dangling pointer.
qmx_state_reader_s reader_over(const Bytes& b, uint64_t size) { return qmx_state_reader_s{b.data(), size, 0}; }
qmx_state_reader_s reader_over(const Bytes& b) { return reader_over(b, b.size()); }

// Writes the count word and the values independently, so the two may disagree. For example,
// counted(4, {1, 2}) announces four elements but holds two, 24 bytes in all. Most damaged inputs
// below are built this way.
Bytes counted(int64_t count, std::vector<double> values) {
  qmx_state_writer_s w;
  qmx_state_write_i64(&w, count);
  for (double v : values) qmx_state_write_f64(&w, v);
  return w.bytes;
}

// Pins the stored format, on which saved states depend. Each field is an 8-byte word with the
// lowest byte first: 1.0 has the bits 0x3FF0000000000000 and so ends in F0 3F. An array is its
// count followed by its elements, so {2, 3} takes 24 bytes.
TEST(StateWriter, ByteImages) {
  struct Case {
    const char* name;
    void (*fill)(qmx_state_writer_s*);
    Bytes expected;
  } cases[] = {
      {"integer 1", [](qmx_state_writer_s* w) { qmx_state_write_i64(w, 1); }, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"integer -2", [](qmx_state_writer_s* w) { qmx_state_write_i64(w, -2); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"double 1.0", [](qmx_state_writer_s* w) { qmx_state_write_f64(w, 1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"double -0.0", [](qmx_state_writer_s* w) { qmx_state_write_f64(w, -0.0); }, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"empty double array", [](qmx_state_writer_s* w) { qmx_state_write_f64_array(w, nullptr, 0); },
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"negative count writes the word alone", [](qmx_state_writer_s* w) { qmx_state_write_i64_array(w, nullptr, -1); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int array {2, 3}",
       [](qmx_state_writer_s* w) {
         const int64_t v[] = {2, 3};
         qmx_state_write_i64_array(w, v, 2);
       },
       {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.fill), c.expected) << c.name;
}

// Compares bit patterns, because ordinary comparison cannot do this job: a NaN never equals
// itself, and -0.0 equals 0.0 even when the sign was lost.
TEST(StateReader, RoundTripKeepsNaNPayloadAndSignedZero) {
  const double nan_payload = std::bit_cast<double>(0x7ff8000000000123ull);
  qmx_state_writer_s w;
  const double values[] = {-0.0, nan_payload, std::numeric_limits<double>::infinity()};
  qmx_state_write_i64(&w, std::numeric_limits<int64_t>::min());
  qmx_state_write_f64_array(&w, values, 3);
  qmx_state_reader_s r = reader_over(w.bytes);
  int64_t i = 0;
  double out[3] = {};
  ASSERT_EQ(qmx_state_read_i64(&r, &i), 1);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  ASSERT_EQ(qmx_state_read_f64_array(&r, out, 3), 1);
  EXPECT_EQ(std::bit_cast<uint64_t>(out[0]), 0x8000000000000000ull);
  EXPECT_EQ(std::bit_cast<uint64_t>(out[1]), 0x7ff8000000000123ull);
  EXPECT_TRUE(std::isinf(out[2]));
  // Everything written has been consumed: 8 bytes for the integer, 8 for the count and 24 for
  // three values, 40 in total.
  EXPECT_EQ(r.position, r.size);
}

// Seven bytes are one too few for any field. A single-value read checks the remaining length
// first, so it fails without moving, and the integer keeps its old value.
TEST(StateReader, ShortFieldLeavesPositionAlone) {
  const Bytes b(15, 0);
  qmx_state_reader_s r{b.data(), b.size(), 8};  // 7 bytes left
  int64_t i = 42;
  double d = 4.0;
  EXPECT_EQ(qmx_state_read_i64(&r, &i), 0);
  EXPECT_EQ(qmx_state_read_f64(&r, &d), 0);
  EXPECT_EQ(r.position, 8u);
  EXPECT_EQ(i, 42);
}

// These reads are not all-or-nothing. The count word is consumed before it is compared, so a
// mismatch leaves the position at 8. With a count of 3 over two values, both values are stored,
// the third read fails, and the position stays at 24. After a failure, discard the reader or reset
// its position.
TEST(StateReader, CallerMemoryArrayReads) {
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t expected;
    int result;
    uint64_t position;
    int elements_written;
  } cases[] = {
      {"count matches", counted(2, {1.5, 2.5}), 2, 1, 24, 2},
      {"mismatched count stays consumed", counted(4, {1, 2, 3, 4}), 3, 0, 8, 0},
      {"zero count", counted(0, {}), 0, 1, 8, 0},
      {"negative count equal to expected reads nothing", counted(-2, {}), -2, 1, 8, 0},
      {"short tail keeps what was read", counted(3, {7, 8}), 3, 0, 24, 2},
      {"no count word", Bytes(7, 0), 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_state_reader_s r = reader_over(c.bytes);
    // No case stores -1, so a slot that differs from -1 must have been written by the read.
    double out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(qmx_state_read_f64_array(&r, out, c.expected), c.result);
    EXPECT_EQ(r.position, c.position);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k] != -1, k < c.elements_written) << k;
  }
  // The integer form follows the same rules.
  const Bytes b = counted(4, {});
  qmx_state_reader_s r = reader_over(b);
  int64_t out[3];
  EXPECT_EQ(qmx_state_read_i64_array(&r, out, 3), 0);
  EXPECT_EQ(r.position, 8u);
}

// Peeking reports the count without consuming it, so the caller can size a buffer first. The limit
// is the number of whole words left including the count word itself: a count of 2 over one element
// has two words and passes, while a count of 3 over one element is refused.
TEST(StateReader, PeekArrayLength) {
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t max_count;
    int result;
    int64_t length;
  } cases[] = {
      {"count 2 with one element left", counted(2, {1.0}), 10, 1, 2},
      {"count above words left", counted(3, {1.0}), 10, 0, 0},
      {"count above max", counted(2, {1, 2}), 1, 0, 0},
      {"negative count", counted(-1, {}), 10, 0, 0},
      {"fewer than 8 bytes", Bytes(4, 0), 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_state_reader_s r = reader_over(c.bytes);
    int64_t n = 0;
    EXPECT_EQ(qmx_state_peek_array_length(&r, c.max_count, &n), c.result);
    EXPECT_EQ(n, c.length);
    EXPECT_EQ(r.position, 0u);
  }
  // Peek accepted a count of 2 over one element; the array read then fails at the second.
  const Bytes b = counted(2, {1.0});
  qmx_state_reader_s r = reader_over(b);
  double out[2] = {0, 0};
  EXPECT_EQ(qmx_state_read_f64_array(&r, out, 2), 0);
  EXPECT_EQ(out[0], 1.0);
  // The count word and one element were consumed, 8 + 8 bytes, before the missing second element
  // stopped the read.
  EXPECT_EQ(r.position, 16u);
}

// Unlike the reads into caller memory, these verify everything before moving, so each refusal
// leaves the position at 0. An expected length of 0 is refused even when the stored count is also
// 0, so callers have to handle empty arrays separately.
TEST(StateReader, AllocatingReads) {
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t expected;
    qmx_status_t status;
    uint64_t position;
  } cases[] = {
      {"success", counted(2, {3, 4}), 2, QMX_STATUS_OK, 24},
      {"expected 0 over a count of 0", counted(0, {}), 0, QMX_STATUS_CORRUPT_BUFFER, 0},
      {"count above expected", counted(3, {1, 2, 3}), 2, QMX_STATUS_CORRUPT_BUFFER, 0},
      {"count below expected", counted(1, {1}), 2, QMX_STATUS_CORRUPT_BUFFER, 0},
      {"count above words left", counted(4, {1, 2}), 4, QMX_STATUS_CORRUPT_BUFFER, 0},
      {"negative count", counted(-1, {}), 1, QMX_STATUS_CORRUPT_BUFFER, 0},
      {"fewer than 8 bytes", Bytes(3, 0), 1, QMX_STATUS_CORRUPT_BUFFER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_state_reader_s r = reader_over(c.bytes);
    // A non-null marker that is never dereferenced. It shows that a failed read sets the output to
    // null and does not leave the old pointer in place.
    double* out = reinterpret_cast<double*>(0x8);
    EXPECT_EQ(qmx_state_read_f64_array_new(&r, c.expected, &out), c.status);
    EXPECT_EQ(r.position, c.position);
    if (c.status == QMX_STATUS_OK) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out[0], 3.0);
      EXPECT_EQ(out[1], 4.0);
      // The caller owns the array and releases it with free, not delete[].
      std::free(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(StateReader, AllocatingReadFailures) {
  // An allocation failure after the checks answers 9 without moving.
  const Bytes b = counted(2, {5.0, 6.0});
  int64_t* ints = nullptr;
  {
    qmx_state_reader_s r = reader_over(b);
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_state_read_i64_array_new(&r, 2, &ints), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(r.position, 0u);
    EXPECT_EQ(ints, nullptr);
  }
  // A fresh reader over the same bytes succeeds, so the refusal above was due to memory alone.
  qmx_state_reader_s r = reader_over(b);
  ASSERT_EQ(qmx_state_read_i64_array_new(&r, 2, &ints), QMX_STATUS_OK);
  // The bytes were written as doubles but are read as integers, so the expected number is the bit
  // pattern of 5.0.
  EXPECT_EQ(ints[0], std::bit_cast<int64_t>(5.0));
  std::free(ints);
}


// The finite reads of fields no fit leaves NaN or infinite: each such value is refused and
// its field named in the reader, whichever element it is; finite values, the largest
// included, read as the plain reads do.
TEST(StateReader, FiniteReads) {
  const double inf = std::numeric_limits<double>::infinity();
  const double big = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::vector<double> values;
    bool finite;
  } cases[] = {
      {"finite, the largest included", {-big, 0.0, -0.0, big}, true},
      {"NaN first", {std::nan(""), 1.0}, false},
      {"+Inf last", {1.0, inf}, false},
      {"-Inf", {-inf, 1.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = static_cast<int64_t>(c.values.size());
    const Bytes b = counted(n, c.values);
    qmx_state_reader_s r = reader_over(b);
    std::vector<double> out(c.values.size());
    EXPECT_EQ(qmx_state_read_finite_f64_array(&r, out.data(), n, "field") != 0, c.finite);
    EXPECT_STREQ(r.non_finite, c.finite ? nullptr : "field");

    // Starting over also clears the field name recorded by the previous read, which would
    // otherwise satisfy or spoil the next check.
    r = reader_over(b);
    double* allocated = reinterpret_cast<double*>(0x8);
    EXPECT_EQ(qmx_state_read_finite_f64_array_new(&r, n, &allocated, "array"),
              c.finite ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(r.non_finite, c.finite ? nullptr : "array");
    EXPECT_EQ(allocated == nullptr, !c.finite);
    // Serves both outcomes, since free accepts the null pointer left by a refusal.
    std::free(allocated);

    r = reader_over(b);
    // The count word takes the first 8 bytes, so value n - 1 starts at 8 + 8(n - 1) = 8n. With
    // four values that is byte 32 of 40.
    r.position = 8 * static_cast<uint64_t>(n);  // the last value as a single field
    double last = 0.0;
    // False for infinities and, because comparisons with NaN are false, for NaN as well. Where
    // only the first value is bad, the last one is 1.0 and the single read succeeds although the
    // array read was refused.
    const bool last_finite = std::fabs(c.values.back()) <= big;
    EXPECT_EQ(qmx_state_read_finite_f64(&r, &last, "scalar") != 0, last_finite);
    EXPECT_STREQ(r.non_finite, last_finite ? nullptr : "scalar");
  }
}

}  // namespace
