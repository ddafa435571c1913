// The three fixed orders of view tests shared by the typed transforms.
#include <gtest/gtest.h>

#include "preprocessing/typed_transform.hpp"

namespace {

using qmx::pp::check_views_order_a;
using qmx::pp::check_views_order_b;
using qmx::pp::check_views_order_c;

double g_x[16];
double g_out[16];

// Contiguous rows x cols views reach element rows * cols - 1: 2^30 x 2^30 is the largest f64
// square whose byte offsets fit in int64, and (2^20 + 1)(2^40 - 2^20 + 1) = 2^60 + 1 is one past.
constexpr int64_t kSide = int64_t{1} << 30;
constexpr int64_t kShort = (int64_t{1} << 20) + 1;
constexpr int64_t kLong = (int64_t{1} << 40) - (int64_t{1} << 20) + 1;

qmx_matrix_view_t v(double* data, int64_t rows, int64_t cols, int dtype = 1, int64_t rs = -100, int64_t cs = 1) {
  return qmx_matrix_view_t{data, rows, cols, rs == -100 ? cols : rs, cs, static_cast<qmx_dtype_t>(dtype), 0};
}

struct Case {
  const char* name;
  qmx_matrix_view_t x, out;
  qmx_status_t a, b, c;
};

TEST(TypedTransformViews, Orders) {
  const Case cases[] = {
      {"sound", v(g_x, 2, 3), v(g_out, 2, 3), QMX_STATUS_OK, QMX_STATUS_OK, QMX_STATUS_OK},
      {"f32 input", v(g_x, 2, 3, 2), v(g_out, 2, 3), QMX_STATUS_DTYPE_MISMATCH, QMX_STATUS_DTYPE_MISMATCH,
       QMX_STATUS_DTYPE_MISMATCH},
      {"dtype 0 input", v(g_x, 2, 3, 0), v(g_out, 2, 3), QMX_STATUS_DTYPE_MISMATCH, QMX_STATUS_INVALID_ARGUMENT,
       QMX_STATUS_INVALID_ARGUMENT},
      {"negative X rows with bad out dtype", v(g_x, -1, 3), v(g_out, 2, 3, 2), QMX_STATUS_DTYPE_MISMATCH,
       QMX_STATUS_INVALID_ARGUMENT, QMX_STATUS_DTYPE_MISMATCH},
      {"out column stride 2", v(g_x, 2, 3), v(g_out, 2, 3, 1, 6, 2), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"empty out column stride 2 before shapes", v(g_x, 2, 3), v(nullptr, 0, 3, 1, 6, 2), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"padded X rows", v(g_x, 2, 3, 1, 4), v(g_out, 2, 3), QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID},
      {"null X data", v(nullptr, 2, 3), v(g_out, 2, 3), QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER,
       QMX_STATUS_NULL_POINTER},
      {"column count differs", v(g_x, 2, 3), v(g_out, 2, 4), QMX_STATUS_SHAPE_MISMATCH, QMX_STATUS_SHAPE_MISMATCH,
       QMX_STATUS_SHAPE_MISMATCH},
      {"row count differs", v(g_x, 2, 3), v(g_out, 3, 3), QMX_STATUS_SHAPE_MISMATCH, QMX_STATUS_SHAPE_MISMATCH,
       QMX_STATUS_SHAPE_MISMATCH},
      {"both empty with null data", v(nullptr, 0, 3), v(nullptr, 0, 3), QMX_STATUS_OK, QMX_STATUS_OK, QMX_STATUS_OK},
      {"zero row stride on two rows", v(g_x, 2, 3, 1, 0), v(g_out, 2, 3), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"negative out row stride", v(g_x, 1, 3), v(g_out, 1, 3, 1, -3), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"reach at the limit", v(g_x, kSide, kSide), v(g_out, kSide, kSide), QMX_STATUS_OK, QMX_STATUS_OK,
       QMX_STATUS_OK},
      {"reach one past", v(g_x, kShort, kLong), v(g_out, kShort, kLong), QMX_STATUS_STRIDE_INVALID,
       QMX_STATUS_STRIDE_INVALID, QMX_STATUS_STRIDE_INVALID},
      {"reach one past: null data first", v(nullptr, kShort, kLong), v(g_out, kShort, kLong),
       QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER, QMX_STATUS_NULL_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_views_order_a(c.x, c.out), c.a);
    EXPECT_EQ(check_views_order_b(c.x, c.out), c.b);
    bool both_empty = false;
    EXPECT_EQ(check_views_order_c(c.x, c.out, &both_empty), c.c);
  }
}

TEST(TypedTransformViews, OrderBVariants) {
  // Discretizers write I32; width-changing transforms compare rows only.
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 2, 3, 3), QMX_DTYPE_I32), QMX_STATUS_OK);
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 2, 3, 1), QMX_DTYPE_I32), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 2, 5), QMX_DTYPE_F64, true), QMX_STATUS_OK);
  EXPECT_EQ(check_views_order_b(v(g_x, 2, 3), v(g_out, 1, 5), QMX_DTYPE_F64, true), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx::pp::check_fit_view(v(g_x, 2, 3, 4)), QMX_STATUS_DTYPE_MISMATCH);
}

TEST(TypedTransformViews, OrderCStopsOnEqualEmptyShapes) {
  bool both_empty = false;
  EXPECT_EQ(check_views_order_c(v(nullptr, 0, 3), v(nullptr, 0, 3), &both_empty), QMX_STATUS_OK);
  EXPECT_TRUE(both_empty);
  EXPECT_EQ(check_views_order_c(v(g_x, 2, 3), v(g_out, 2, 3), &both_empty), QMX_STATUS_OK);
  EXPECT_FALSE(both_empty);
}

}  // namespace
