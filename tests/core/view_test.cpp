// Matrix view validity order, the three initialisers, and the overlap of two views' memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/view.hpp"
#include "virazo.h"

namespace {

// These 64 doubles mostly serve as a non-null address. Several views below claim up to 2^60
// elements at this address, so the checks they are passed to must work from the view's fields and
// not read elements through data.
double g_data[64];

// The dtype is taken as an int so that a case can pass codes outside the enum, such as 0 or 5. The
// braces fill the record by position, ending with a zero reserved field, so a change in the
// struct's field order has to be matched here.
qmx_matrix_view_t view(void* data, int64_t rows, int64_t cols, int64_t rs, int64_t cs, int dtype = 1) {
  return qmx_matrix_view_t{data, rows, cols, rs, cs, static_cast<qmx_dtype_t>(dtype), 0};
}

// Most rows isolate one rule, and a few break two at once to pin which status wins. A -1 x 2 view
// with row stride -2 answers INVALID_ARGUMENT, so the shape is judged before the strides. A zero
// stride is refused along a dimension longer than 1, which is why 1x5 passes with row stride 0 and
// 2x5 does not.
TEST(MatrixView, ValidityOrder) {
  struct Case {
    const char* name;
    qmx_matrix_view_t v;
    qmx_status_t status;
  } cases[] = {
      {"0x5 null data", view(nullptr, 0, 5, 5, 1), QMX_STATUS_OK},
      {"3x0 null data", view(nullptr, 3, 0, 1, 1), QMX_STATUS_OK},
      {"3x5 null data", view(nullptr, 3, 5, 5, 1), QMX_STATUS_NULL_POINTER},
      {"1x5 row stride 0", view(g_data, 1, 5, 0, 1), QMX_STATUS_OK},
      {"2x5 row stride 0", view(g_data, 2, 5, 0, 1), QMX_STATUS_STRIDE_INVALID},
      {"2x1 col stride 0", view(g_data, 2, 1, 1, 0), QMX_STATUS_OK},
      {"dtype 0", view(g_data, 2, 2, 2, 1, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"dtype 5", view(g_data, 2, 2, 2, 1, 5), QMX_STATUS_INVALID_ARGUMENT},
      {"negative rows before negative stride", view(g_data, -1, 2, -2, 1), QMX_STATUS_INVALID_ARGUMENT},
      {"negative cols", view(g_data, 1, -2, 2, 1), QMX_STATUS_INVALID_ARGUMENT},
      {"negative col stride", view(g_data, 2, 2, 2, -1), QMX_STATUS_STRIDE_INVALID},
      {"0x7 zero strides: column test before emptiness", view(nullptr, 0, 7, 0, 0), QMX_STATUS_STRIDE_INVALID},
      {"0x1 zero strides", view(nullptr, 0, 1, 0, 0), QMX_STATUS_OK},
      {"i64 strided", view(g_data, 3, 2, 1, 3, 4), QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    // Both entries must give the same status: the C++ one takes a reference, the C one a pointer.
    // A null view pointer can therefore be tried on the C entry alone, after the loop.
    EXPECT_EQ(qmx::core::validate_nonnull_view(c.v), c.status) << c.name;
    EXPECT_EQ(qmx_matrix_view_validate(&c.v), c.status) << c.name;
  }
  EXPECT_EQ(qmx_matrix_view_validate(nullptr), QMX_STATUS_NULL_POINTER);
}

// Element offsets are formed in int64, so the largest one, (rows - 1) * row_stride +
// (cols - 1) * col_stride, and its byte offset must fit: up to 2^60 - 1 elements of 8 bytes,
// 2^61 - 1 of 4. One more is 5, with the record already filled (like a zero stride).
TEST(MatrixView, ReachOfTheLargestOffset) {
  // The limits come from the byte offset. For 8-byte elements, 2^60 - 1 gives 2^63 - 8, which fits
  // in int64, while 2^60 gives 2^63, one more than INT64_MAX.
  constexpr int64_t k59 = int64_t{1} << 59, k60 = int64_t{1} << 60, k61 = int64_t{1} << 61, k62 = int64_t{1} << 62;
  constexpr int64_t kMax = INT64_MAX;
  // With 3 rows, 2 columns and row stride 2^59 - 1, the last offset is 2 * (2^59 - 1) + 1 = 2^60 -
  // 1; column stride 2 makes it 2^60 and fails. In the wrapping case 23 * 2^61 + 9 comes out as
  // -2^61 + 9 in 64 bits, which a bare comparison with the upper limit would accept.
  // Single-element and empty views pass with huge strides because no step is taken along them.
  struct Case {
    const char* name;
    void* data;
    int64_t rows, cols, rs, cs;
    int dtype;
    qmx_status_t status;
  } cases[] = {
      {"f64 rows at the limit", g_data, 2, 1, k60 - 1, 1, 1, QMX_STATUS_OK},
      {"f64 rows one past", g_data, 2, 1, k60, 1, 1, QMX_STATUS_STRIDE_INVALID},
      {"f64 rows and columns at the limit", g_data, 3, 2, k59 - 1, 1, 1, QMX_STATUS_OK},
      {"f64 rows and columns one past", g_data, 3, 2, k59 - 1, 2, 1, QMX_STATUS_STRIDE_INVALID},
      {"i64 columns one past", g_data, 1, 2, 1, k60, 4, QMX_STATUS_STRIDE_INVALID},
      {"f32 columns at the limit", g_data, 1, 2, 1, k61 - 1, 2, QMX_STATUS_OK},
      {"f32 columns one past", g_data, 1, 2, 1, k61, 2, QMX_STATUS_STRIDE_INVALID},
      {"i32 rows at the limit", g_data, 2, 1, k61 - 1, 1, 3, QMX_STATUS_OK},
      {"i32 rows one past", g_data, 2, 1, k61, 1, 3, QMX_STATUS_STRIDE_INVALID},
      {"element offset wraps int64", g_data, 24, 10, k61, 1, 1, QMX_STATUS_STRIDE_INVALID},
      {"each term fits, their sum does not", g_data, 2, 2, k62, k62, 2, QMX_STATUS_STRIDE_INVALID},
      {"largest strides on a single element", g_data, 1, 1, kMax, kMax, 1, QMX_STATUS_OK},
      {"largest row stride on one row", g_data, 1, 3, kMax, 1, 1, QMX_STATUS_OK},
      {"empty view", g_data, 0, 5, kMax, kMax, 1, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dt = static_cast<qmx_dtype_t>(c.dtype);
    // The record starts zeroed and no case uses a zero stride, so the stride checks below prove
    // that the initialiser wrote them, including when it returned an error.
    qmx_matrix_view_t v{};
    EXPECT_EQ(qmx_matrix_view_init_strided(&v, c.data, c.rows, c.cols, c.rs, c.cs, dt), c.status);
    EXPECT_EQ(v.row_stride, c.rs);
    EXPECT_EQ(v.col_stride, c.cs);
    EXPECT_EQ(qmx_matrix_view_validate(&v), c.status);
    // The layout check accepts every case here, even those whose final status is STRIDE_INVALID.
    // That leaves the reach test on the next line as the part that separates good from bad.
    EXPECT_EQ(qmx::core::validate_view_layout(v), QMX_STATUS_OK);
    EXPECT_EQ(qmx::core::view_reach_fits(v), c.status == QMX_STATUS_OK);
  }
  // Null data still answers 2 before the reach is looked at.
  const qmx_matrix_view_t null_data = view(nullptr, 2, 1, k60, 1);
  // The same shape and stride over g_data gives STRIDE_INVALID in the table above, so this result
  // depends on the order of the two tests.
  EXPECT_EQ(qmx_matrix_view_validate(&null_data), QMX_STATUS_NULL_POINTER);
}

// The contiguous checks: rows x cols elements reach element rows * cols - 1. 2^30 x 2^30 is
// the largest f64 square that fits; (2^20 + 1)(2^40 - 2^20 + 1) = 2^60 + 1 is one past.
TEST(MatrixView, ReachOfContiguousViews) {
  constexpr int64_t kSide = int64_t{1} << 30;
  // The product is 2^60 + 1, so the last element has index 2^60 and byte offset 2^63, the first
  // value int64 cannot hold.
  constexpr int64_t kShort = (int64_t{1} << 20) + 1, kLong = (int64_t{1} << 40) - (int64_t{1} << 20) + 1;
  const qmx_matrix_view_t fits = view(g_data, kSide, kSide, kSide, 1);
  const qmx_matrix_view_t one_past = view(g_data, kShort, kLong, kLong, 1);
  EXPECT_EQ(qmx::core::check_rowmajor_f64(fits), QMX_STATUS_OK);
  EXPECT_EQ(qmx::core::check_rowmajor_f64(one_past), QMX_STATUS_STRIDE_INVALID);
  EXPECT_EQ(qmx::core::check_compact_rowmajor_f64(fits), QMX_STATUS_OK);
  EXPECT_EQ(qmx::core::check_compact_rowmajor_f64(one_past), QMX_STATUS_STRIDE_INVALID);
  // The compact test ignores a stride along a single row or column, so the reach does too.
  EXPECT_EQ(qmx::core::check_compact_rowmajor_f64(view(g_data, 1, 3, -7, 1)), QMX_STATUS_OK);
  // With one column the column stride is never stepped, so -7 has no effect on where the three
  // elements lie.
  EXPECT_EQ(qmx::core::check_compact_rowmajor_f64(view(g_data, 3, 1, 1, -7)), QMX_STATUS_OK);
}

TEST(MatrixView, RowMajorF64Check) {
  // The "invalid first" row is null, f32 and column-strided at once, and NULL_POINTER must win
  // over the dtype and contiguity answers. Padded rows are a valid strided view, yet row stride 4
  // for 3 columns leaves a gap, so this stricter check refuses it.
  struct Case {
    const char* name;
    qmx_matrix_view_t v;
    qmx_status_t status;
  } cases[] = {
      {"contiguous", view(g_data, 2, 3, 3, 1), QMX_STATUS_OK},
      {"invalid first", view(nullptr, 2, 3, 3, 2, 2), QMX_STATUS_NULL_POINTER},
      {"f32", view(g_data, 2, 3, 3, 1, 2), QMX_STATUS_DTYPE_MISMATCH},
      {"column stride", view(g_data, 2, 3, 6, 2), QMX_STATUS_STRIDE_INVALID},
      {"padded rows", view(g_data, 2, 3, 4, 1), QMX_STATUS_STRIDE_INVALID},
      {"empty with any row stride", view(nullptr, 0, 3, 9, 1), QMX_STATUS_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(qmx::core::check_rowmajor_f64(c.v), c.status) << c.name;
}

TEST(MatrixView, Initialisers) {
  // The address 0x10 is never dereferenced. It and the 9s differ from what the cases pass in, so a
  // record that was partly written stands out from an untouched one.
  const qmx_matrix_view_t sentinel = view(reinterpret_cast<void*>(0x10), 9, 9, 9, 9, 2);
  struct Case {
    const char* name;
    int which;  // 0 rowmajor, 1 colmajor, 2 strided
    void* data;
    int64_t rows, cols, rs, cs;
    int dtype;
    qmx_status_t status;
    bool filled;
    // An empty dimension still yields a stride of 1: row-major with 0 columns expects row stride
    // 1, just as 3 columns expect 3. These two fields are read only when filled is true.
    int64_t want_rs, want_cs;
  } cases[] = {
      {"rowmajor", 0, g_data, 2, 3, 0, 0, 1, QMX_STATUS_OK, true, 3, 1},
      {"rowmajor cols 0", 0, nullptr, 2, 0, 0, 0, 1, QMX_STATUS_OK, true, 1, 1},
      {"rowmajor bad dtype", 0, g_data, 2, 3, 0, 0, 0, QMX_STATUS_INVALID_ARGUMENT, false, 0, 0},
      {"rowmajor negative rows", 0, g_data, -2, 3, 0, 0, 1, QMX_STATUS_INVALID_ARGUMENT, false, 0, 0},
      {"rowmajor null data", 0, nullptr, 2, 3, 0, 0, 1, QMX_STATUS_NULL_POINTER, false, 0, 0},
      {"colmajor", 1, g_data, 2, 3, 0, 0, 3, QMX_STATUS_OK, true, 1, 2},
      {"colmajor rows 0", 1, nullptr, 0, 3, 0, 0, 1, QMX_STATUS_OK, true, 1, 1},
      {"colmajor null data", 1, nullptr, 1, 1, 0, 0, 1, QMX_STATUS_NULL_POINTER, false, 0, 0},
      {"strided", 2, g_data, 3, 4, 8, 2, 1, QMX_STATUS_OK, true, 8, 2},
      {"strided zero row stride is filled", 2, g_data, 3, 4, 0, 1, 1, QMX_STATUS_STRIDE_INVALID, true, 0, 1},
      {"strided negative stride", 2, g_data, 3, 4, -1, 1, 1, QMX_STATUS_STRIDE_INVALID, false, 0, 0},
      {"strided dtype before stride", 2, g_data, 3, 4, -1, 1, 7, QMX_STATUS_INVALID_ARGUMENT, false, 0, 0},
      {"strided null data", 2, nullptr, 3, 4, 4, 1, 1, QMX_STATUS_NULL_POINTER, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_matrix_view_t v = sentinel;
    const auto dt = static_cast<qmx_dtype_t>(c.dtype);
    qmx_status_t s = c.which == 0   ? qmx_matrix_view_init_rowmajor(&v, c.data, c.rows, c.cols, dt)
                     : c.which == 1 ? qmx_matrix_view_init_colmajor(&v, c.data, c.rows, c.cols, dt)
                                    : qmx_matrix_view_init_strided(&v, c.data, c.rows, c.cols, c.rs, c.cs, dt);
    EXPECT_EQ(s, c.status);
    // Whether the record was written is tracked apart from the status, because a strided view with
    // a zero row stride is filled and still reports STRIDE_INVALID, whereas a negative stride
    // leaves it alone.
    if (c.filled) {
      EXPECT_EQ(v.data, c.data);
      EXPECT_EQ(v.rows, c.rows);
      EXPECT_EQ(v.cols, c.cols);
      EXPECT_EQ(v.row_stride, c.want_rs);
      EXPECT_EQ(v.col_stride, c.want_cs);
      EXPECT_EQ(v.dtype, dt);
      EXPECT_EQ(v.reserved, 0u);
    } else {
      EXPECT_EQ(std::memcmp(&v, &sentinel, sizeof v), 0) << "left as it was";
    }
  }
  EXPECT_EQ(qmx_matrix_view_init_rowmajor(nullptr, g_data, 1, 1, QMX_DTYPE_F64), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_matrix_view_init_colmajor(nullptr, g_data, 1, 1, QMX_DTYPE_F64), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_matrix_view_init_strided(nullptr, g_data, 1, 1, 1, 1, QMX_DTYPE_F64), QMX_STATUS_NULL_POINTER);
}

// The byte span of a view runs from its first element to the end of its last, in the
// view's element size; the estimator and linear-stack entries compute through scratch when
// an output's span meets an input's.
TEST(MatrixView, OverlapOfSpans) {
  // A byte pointer lets a case start a view between doubles, such as on byte 47, the last one of
  // the block's 48.
  char* bytes = reinterpret_cast<char*>(g_data);
  const qmx_matrix_view_t block = view(g_data, 2, 3, 3, 1);  // elements 0..5
  // The strided view at element 8 ends on 8 + 2 * 4 + 1 = 17, so a view of that one element meets
  // it. Interleaved columns touch elements 0, 2, 4, 6 and 1, 3, 5, 7: none is common, but the
  // spans cross and the answer is true. Spans that cannot be worked out also count as shared, the
  // answer that costs a scratch copy and not a wrong result.
  struct Case {
    const char* name;
    qmx_matrix_view_t a, b;
    bool overlap;
  } cases[] = {
      {"the same view", block, block, true},
      {"right after the last element", block, view(g_data + 6, 2, 3, 3, 1), false},
      {"on the last element", block, view(g_data + 5, 1, 1, 1, 1), true},
      {"a strided view reaching the first", view(g_data + 8, 3, 2, 4, 1), view(g_data + 17, 1, 1, 1, 1), true},
      {"an i32 on the last byte", block, view(bytes + 5 * sizeof(double) + 7, 1, 1, 1, 1, 3), true},
      {"f32 elements end sooner", view(g_data, 1, 2, 2, 1, 2), view(bytes + 8, 1, 1, 1, 1), false},
      {"column-major", view(g_data, 3, 2, 1, 10), view(g_data + 12, 1, 1, 1, 1), true},
      {"interleaved columns count as shared", view(g_data, 2, 2, 4, 2), view(g_data + 1, 2, 2, 4, 2), true},
      {"an empty view shares nothing", block, view(g_data, 0, 3, 3, 1), false},
      {"a span beyond 64 bits counts as shared", view(g_data + 32, 2, 2, INT64_MAX, 1), block, true},
      {"a negative stride counts as shared", view(g_data + 32, 2, 2, -2, 1), block, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::core::views_overlap(c.a, c.b), c.overlap) << c.name;
    // The arguments are swapped to hold the test symmetric, since callers may pass input and
    // output in either order.
    EXPECT_EQ(qmx::core::views_overlap(c.b, c.a), c.overlap) << c.name;
  }
  // Ranges that end at the top of the address space do not wrap.
  const void* top = reinterpret_cast<const void*>(UINTPTR_MAX - 15);
  EXPECT_TRUE(qmx::core::byte_ranges_overlap(top, 16, reinterpret_cast<const void*>(UINTPTR_MAX), 1));
  EXPECT_FALSE(qmx::core::byte_ranges_overlap(top, 16, g_data, sizeof g_data));
}

}  // namespace
