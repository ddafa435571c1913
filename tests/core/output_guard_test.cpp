// The finite-in, finite-out guard shared by every call that writes numbers for its caller.
#include "core/output_guard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cfloat>
#include <limits>
#include <vector>

#include "core/view.hpp"

namespace {

using qmx::core::Cell;
using qmx::core::guard_finite_output;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OutputGuard, FirstNonFiniteInRowMajorOrderAcrossLayoutsAndTypes) {
  // 2 x 3, row-major and column-major, F64 and F32: the first bad value in reading order.
  std::vector<double> d = {1.0, 2.0, 3.0, 4.0, kNaN, kInf};
  qmx_matrix_view_t row = qmx::core::rowmajor_f64_view(d.data(), 2, 3);
  EXPECT_EQ(qmx::core::first_non_finite(row).row, 1);
  EXPECT_EQ(qmx::core::first_non_finite(row).col, 1);
  std::vector<double> c = {1.0, 4.0, 2.0, kInf, 3.0, kNaN};  // the same matrix column-major
  qmx_matrix_view_t col{c.data(), 2, 3, 1, 2, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx::core::first_non_finite(col).row, 1);
  EXPECT_EQ(qmx::core::first_non_finite(col).col, 1);
  std::vector<float> f = {1.0f, 2.0f, std::numeric_limits<float>::infinity(), 4.0f};
  qmx_matrix_view_t fv{f.data(), 2, 2, 2, 1, QMX_DTYPE_F32, 0};
  EXPECT_EQ(qmx::core::first_non_finite(fv).row, 1);
  EXPECT_EQ(qmx::core::first_non_finite(fv).col, 0);
  std::vector<double> ok = {1.0, -DBL_MAX, 5e-324};
  EXPECT_FALSE(qmx::core::first_non_finite(qmx::core::rowmajor_f64_view(ok.data(), 1, 3)).found());
  EXPECT_FALSE(qmx::core::first_non_finite(qmx::core::rowmajor_f64_view(nullptr, 0, 3)).found());
}

// Long contiguous rows are scanned a block at a time: every position of a row, in and after
// the whole blocks, every kind of non-finite value and the extreme finite ones, both types.
template <class T>
void check_every_position() {
  const T kinds[] = {std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                     std::numeric_limits<T>::quiet_NaN(), -std::numeric_limits<T>::quiet_NaN()};
  constexpr int64_t kRows = 2, kCols = 37;
  std::vector<T> data(kRows * kCols, T(1));
  data[3] = std::numeric_limits<T>::max();
  data[4] = -std::numeric_limits<T>::max();
  data[5] = std::numeric_limits<T>::denorm_min();
  qmx_matrix_view_t v{data.data(), kRows, kCols, kCols, 1, sizeof(T) == 8 ? QMX_DTYPE_F64 : QMX_DTYPE_F32, 0};
  EXPECT_FALSE(qmx::core::first_non_finite(v).found());
  for (const T bad : kinds) {
    for (int64_t at = 6; at < kRows * kCols; ++at) {
      std::vector<T> x = data;
      x[at] = bad;
      if (at + 5 < kRows * kCols) x[at + 5] = bad;  // a later one does not win
      const Cell cell = qmx::core::first_non_finite(qmx_matrix_view_t{x.data(), kRows, kCols, kCols, 1, v.dtype, 0});
      ASSERT_EQ(cell.row, at / kCols) << at;
      ASSERT_EQ(cell.col, at % kCols) << at;
    }
  }
}

TEST(OutputGuard, LongRowsFindTheFirstValueAtEveryPosition) {
  check_every_position<double>();
  check_every_position<float>();
}

// The write loops' test: an infinity or a NaN in any lane, or in the scalar tail, is seen;
// the largest finite values and signed zeros are not.
TEST(OutputGuard, LaneTestSeesEveryNonFiniteValue) {
  using V = qmx::simd::V2;
  const double finite[] = {0.0, -0.0, DBL_MAX, -DBL_MAX, DBL_TRUE_MIN};
  const double bad[] = {kNaN, kInf, -kInf};
  for (const double a : finite) {
    qmx::core::LaneTest<V> t;
    t.lanes(V{a, 1.0});
    t.one(a);
    EXPECT_TRUE(t.all_finite()) << a;
  }
  for (const double b : bad) {
    for (int where = 0; where < 3; ++where) {
      qmx::core::LaneTest<V> t;
      t.lanes(where == 0 ? V{b, 1.0} : where == 1 ? V{1.0, b} : V{1.0, 1.0});
      t.one(where == 2 ? b : 1.0);
      EXPECT_FALSE(t.all_finite()) << b << " at " << where;
    }
  }
}

TEST(OutputGuard, RefusesOnlyNonFiniteOutputFromFiniteInput) {
  std::vector<double> x = {1.0, 2.0}, bad_x = {kNaN, 2.0}, out = {3.0, kInf}, good = {3.0, 4.0};
  const qmx_matrix_view_t xv = qmx::core::rowmajor_f64_view(x.data(), 1, 2);
  const qmx_matrix_view_t bad_xv = qmx::core::rowmajor_f64_view(bad_x.data(), 1, 2);
  qmx_context_s ctx;
  EXPECT_EQ(guard_finite_output(&ctx, "method.x", {&xv}, qmx::core::rowmajor_f64_view(good.data(), 1, 2)),
            QMX_STATUS_OK);
  EXPECT_EQ(guard_finite_output(&ctx, "method.x", {&bad_xv}, qmx::core::rowmajor_f64_view(out.data(), 1, 2)),
            QMX_STATUS_OK);  // NaN in, NaN out is the caller's
  EXPECT_EQ(guard_finite_output(&ctx, "method.x", {&xv}, qmx::core::rowmajor_f64_view(out.data(), 1, 2)),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "method.x wrote a non-finite value at row 0, column 1 from finite input");
  EXPECT_EQ(guard_finite_output(nullptr, "method.x", {&xv}, qmx::core::rowmajor_f64_view(out.data(), 1, 2)),
            QMX_STATUS_NUMERICAL_FAILURE);
}

}  // namespace
