// Rolling-ball and SNIP baselines: kernels and typed interface.
#include "preprocessing/morph_baselines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/view.hpp"
#include "fixtures/baselines.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::baselines;
using qmx::core::rowmajor_f64_view;
using Kernel = std::function<qmx_status_t(const double*, int64_t, int64_t, double*)>;

// The parameters are captured by value, so the returned kernel stays valid after this call. Each
// run creates, applies and frees its own state, which means nothing carries over between calls and
// the state's allocation takes place inside every kernel call.
Kernel rolling_ball(int32_t half_window, int32_t smooth_half_window) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    qmx_pp_rolling_ball_state_t* st = qmx_pp_rolling_ball_state_new(half_window, smooth_half_window);
    EXPECT_NE(st, nullptr);
    const qmx_status_t s = qmx_pp_rolling_ball_state_apply(st, X, rows, cols, out);
    qmx_pp_rolling_ball_state_free(st);
    return s;
  };
}
Kernel snip(int32_t max_half_window) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    qmx_pp_snip_state_t* st = qmx_pp_snip_state_new(max_half_window);
    EXPECT_NE(st, nullptr);
    const qmx_status_t s = qmx_pp_snip_state_apply(st, X, rows, cols, out);
    qmx_pp_snip_state_free(st);
    return s;
  };
}

struct Method {
  const char* name;
  Kernel kernel;
};

// Methods that share the argument, in-place and allocation tests. The rolling ball appears twice
// so that both a zero and a non-zero smoothing half-window go through them.
const Method kMethods[] = {
    {"rolling ball", rolling_ball(6, 0)},
    {"smoothed rolling ball", rolling_ball(6, 3)},
    {"snip", snip(8)},
};

TEST(MorphologicalBaselines, CreateTestsParameters) {
  struct Case {
    const char* name;
    // Returns the create status and reports through the pointer whether the handle agreed with it.
    std::function<qmx_status_t(bool*)> run;
    qmx_status_t expected;
  };
  // A handle must come back exactly when the status is OK, so a failed create has to leave it
  // null. Destroy runs in both cases and therefore also receives the null handle of a rejected
  // create.
  const auto ball = [](int32_t h, int32_t s) {
    return [=](bool* ok) {
      qmx_pp_rolling_ball_handle_t* handle = nullptr;
      const qmx_status_t st = qmx_transform_rolling_ball_create(&handle, h, s);
      *ok = (st == QMX_STATUS_OK) == (handle != nullptr);
      qmx_transform_rolling_ball_destroy(handle);
      return st;
    };
  };
  const auto snip_c = [](int32_t w) {
    return [=](bool* ok) {
      qmx_pp_snip_handle_t* handle = nullptr;
      const qmx_status_t st = qmx_transform_snip_create(&handle, w);
      *ok = (st == QMX_STATUS_OK) == (handle != nullptr);
      qmx_transform_snip_destroy(handle);
      return st;
    };
  };
  const Case cases[] = {
      {"rolling ball defaults", ball(20, 0), QMX_STATUS_OK},
      {"rolling ball half_window 0", ball(0, 0), QMX_STATUS_INVALID_ARGUMENT},
      {"rolling ball smooth -1", ball(5, -1), QMX_STATUS_INVALID_ARGUMENT},
      {"snip default", snip_c(20), QMX_STATUS_OK},
      {"snip 0", snip_c(0), QMX_STATUS_INVALID_ARGUMENT},
      {"snip -5", snip_c(-5), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts false, so the check below passes only if the run wrote its verdict; the run must come
    // first.
    bool ok = false;
    EXPECT_EQ(c.run(&ok), c.expected);
    EXPECT_TRUE(ok);
  }
  // The width 20 is valid here, so the null output pointer alone causes the error.
  EXPECT_EQ(qmx_transform_snip_create(nullptr, 20), QMX_STATUS_NULL_POINTER);
  qmx_pp_snip_handle_t* h = nullptr;
  {
    // Allocations count from 0, so 1 lets the state succeed and fails the next one. The block ends
    // the guard's lifetime before the handle is checked.
    qmx::testing::FailAllocation fail(1);  // the box, after the state
    EXPECT_EQ(qmx_transform_snip_create(&h, 20), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
}

// References (tests/fixtures/gen_baselines.py): scipy.ndimage.grey_opening(x, size=2h+1,
// mode='nearest') for the unsmoothed rolling ball (also with a window wider than the
// row), that opening averaged over the clipped window in NumPy, and SNIP's clipping
// passes in NumPy with numpy.polyfit edge lines.
TEST(MorphologicalBaselines, MatchSciPyAndNumPyReferences) {
  struct Case {
    const char* name;
    Kernel kernel;
    const double* expected;
    // Largest absolute difference per element. 0.0 demands equality, which works for the plain
    // opening because minima and maxima only select existing samples; averaging and clipping to
    // means bring rounding, hence the small allowances.
    double tolerance;
  };
  const Case cases[] = {
      {"grey_opening h 6", rolling_ball(6, 0), fx::kRollingBall, 0.0},
      {"grey_opening h 80", rolling_ball(80, 0), fx::kRollingBallWide, 0.0},
      {"opening smoothed over 3", rolling_ball(6, 3), fx::kRollingBallSmooth, 1e-15},
      {"snip 8", snip(8), fx::kSnip, 1e-13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(fx::kRows * fx::kCols);
    ASSERT_EQ(c.kernel(fx::kX, fx::kRows, fx::kCols, out.data()), QMX_STATUS_OK);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], c.expected[i], c.tolerance) << "element " << i;
  }
}

// With half-window 80 the window is wider than the row, so every position sees the same minimum
// and the opening is constant. The output is the sample minus that baseline.
TEST(MorphologicalBaselines, WideBallIsFlatAtTheRowMinimum) {
  std::vector<double> out(fx::kRows * fx::kCols);
  ASSERT_EQ(rolling_ball(80, 0)(fx::kX, fx::kRows, fx::kCols, out.data()), QMX_STATUS_OK);
  for (int r = 0; r < fx::kRows; ++r) {
    const double* x = fx::kX + r * fx::kCols;
    const double lowest = *std::min_element(x, x + fx::kCols);
    // Exact comparison holds because each value comes from one subtraction of the same two
    // numbers.
    for (int k = 0; k < fx::kCols; ++k) EXPECT_EQ(out[r * fx::kCols + k], x[k] - lowest);
  }
}

TEST(MorphologicalBaselines, SnipShortRows) {
  // Two columns leave no half-width: the whole output is 0, in place too.
  std::vector<double> x = {1.0, 5.0, -2.0, 7.0, 3.0, 3.5};
  // Prefilled with 9.0 so that the zeros must have been written by the kernel.
  std::vector<double> out(6, 9.0);
  ASSERT_EQ(snip(20)(x.data(), 3, 2, out.data()), QMX_STATUS_OK);
  for (double v : out) EXPECT_EQ(v, 0.0);
  ASSERT_EQ(snip(20)(x.data(), 3, 2, x.data()), QMX_STATUS_OK);
  for (double v : x) EXPECT_EQ(v, 0.0);
  // Three columns use half-width 1 whatever the maximum; the padding repeats the edge
  // samples (lines through one sample), and each value is clipped to its neighbours' mean.
  const double y[] = {1.0, 9.0, 3.0, 4.0, 0.0, 2.0};
  // First row 1, 9, 3: the middle is clipped to (1+3)/2 = 2, leaving 7, while the edges lie below
  // their means 5 and 6 and leave 0. Second row 4, 0, 2: the left edge is clipped to (4+0)/2 = 2,
  // leaving 2, the middle stays, and the right edge is clipped to (0+2)/2 = 1, leaving 1.
  double a[6], b[6];
  ASSERT_EQ(snip(1)(y, 2, 3, a), QMX_STATUS_OK);
  ASSERT_EQ(snip(100)(y, 2, 3, b), QMX_STATUS_OK);
  const double expected[] = {0.0, 7.0, 0.0, 2.0, 0.0, 1.0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(a[i], b[i]);
    EXPECT_EQ(a[i], expected[i]);
  }
}

// On a line, each sample equals the mean of two neighbours at equal distance, as 3.25 is the mean
// of 3.0 and 3.5, and edge lines fitted to it continue the same line. Clipping therefore removes
// nothing and the output is 0 up to rounding, for a rising and a falling row.
TEST(MorphologicalBaselines, StraightLineIsItsOwnSnipBaseline) {
  constexpr int64_t kCols = 31;
  std::vector<double> x(2 * kCols);
  for (int64_t k = 0; k < kCols; ++k) {
    x[k] = 3.0 + 0.25 * static_cast<double>(k);
    x[kCols + k] = -1.5 - 2.0 * static_cast<double>(k);
  }
  std::vector<double> out(x.size(), 99.0);
  ASSERT_EQ(snip(20)(x.data(), 2, kCols, out.data()), QMX_STATUS_OK);
  for (double v : out) ASSERT_NEAR(v, 0.0, 1e-12);
}

TEST(MorphologicalBaselines, Arguments) {
  struct Case {
    const char* name;
    int64_t rows, cols;
    qmx_status_t expected;
  };
  // An empty matrix is a valid input, whereas a negative dimension is an error. The accepted
  // shapes fit in the eight-element buffers.
  const Case cases[] = {
      {"one column", 4, 1, QMX_STATUS_OK},
      {"no rows", 0, 4, QMX_STATUS_OK},
      {"no columns", 4, 0, QMX_STATUS_OK},
      {"negative rows", -2, 4, QMX_STATUS_INVALID_ARGUMENT},
      {"negative cols", 2, -4, QMX_STATUS_INVALID_ARGUMENT},
  };
  std::vector<double> x(8, 1.0);
  for (const Method& m : kMethods) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      std::vector<double> out(8, 7.0);
      EXPECT_EQ(m.kernel(x.data(), c.rows, c.cols, out.data()), c.expected);
    }
    SCOPED_TRACE(m.name);
    double one = 1.0;
    // Null pointers are rejected even with zero rows, where there would be no element to read or
    // write.
    EXPECT_EQ(m.kernel(nullptr, 0, 1, &one), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(m.kernel(&one, 0, 1, nullptr), QMX_STATUS_NULL_POINTER);
  }
  double one = 1.0;
  EXPECT_EQ(qmx_pp_snip_state_apply(nullptr, &one, 1, 1, &one), QMX_STATUS_NULL_POINTER);
}

TEST(MorphologicalBaselines, InPlaceEqualsSeparateOutput) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols);
    std::vector<double> separate(x.size());
    // The separate run must come first, because the in-place run overwrites its input. The results
    // are compared exactly.
    ASSERT_EQ(m.kernel(x.data(), fx::kRows, fx::kCols, separate.data()), QMX_STATUS_OK);
    ASSERT_EQ(m.kernel(x.data(), fx::kRows, fx::kCols, x.data()), QMX_STATUS_OK);
    EXPECT_EQ(x, separate);
  }
}

TEST(MorphologicalBaselines, AllocationFailureIsNine) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    // Moves the failing allocation one later each round until the kernel succeeds, which shows
    // that every earlier one was tried. Starting at 0 would make the state null and trip the
    // kernel's own expectation.
    for (long after = 1;; ++after) {  // allocation 0 is the state
      std::vector<double> out(fx::kRows * fx::kCols, 4.0);
      qmx_status_t s;
      {
        // The guard covers just the kernel call, so the vector above and the assertions below can
        // allocate normally.
        qmx::testing::FailAllocation fail(after);
        s = m.kernel(fx::kX, fx::kRows, fx::kCols, out.data());
      }
      if (s == QMX_STATUS_OK) break;
      ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << after;
      // A failed call must leave the output untouched, so the fill value 4.0 has to survive.
      for (double v : out) ASSERT_EQ(v, 4.0);
      // Bounds the loop: a kernel that still reports out of memory at allocation 10 fails the test
      // instead of looping forever.
      ASSERT_LT(after, 10);
    }
  }
}

TEST(MorphologicalBaselines, TransformsCheckViewsThenRunTheKernel) {
  static double a[12], b[12];
  for (int i = 0; i < 12; ++i) a[i] = std::sin(static_cast<double>(i));
  qmx_pp_rolling_ball_handle_t* ball = nullptr;
  qmx_pp_snip_handle_t* sn = nullptr;
  ASSERT_EQ(qmx_transform_rolling_ball_create(&ball, 2, 1), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_snip_create(&sn, 2), QMX_STATUS_OK);
  // Differs from a valid output view in its dtype alone, so the shape cannot be what gets
  // rejected.
  qmx_matrix_view_t f32 = rowmajor_f64_view(b, 3, 4);
  f32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx_transform_rolling_ball_transform(ball, rowmajor_f64_view(a, 3, 4), f32), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_transform_snip_transform(sn, rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 2, 4)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_snip_transform(nullptr, rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 3, 4)),
            QMX_STATUS_NULL_POINTER);
  std::vector<double> expected(12);
  // The raw kernel with the same parameters as the handle gives the reference, and the typed
  // transform must match it exactly. The handles have already been through rejected calls, so this
  // also shows that they still work afterwards.
  ASSERT_EQ(rolling_ball(2, 1)(a, 3, 4, expected.data()), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_rolling_ball_transform(ball, rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 3, 4)),
            QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(b, b + 12), expected);
  ASSERT_EQ(snip(2)(a, 3, 4, expected.data()), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_snip_transform(sn, rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 3, 4)), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(b, b + 12), expected);
  qmx_transform_rolling_ball_destroy(ball);
  qmx_transform_snip_destroy(sn);
}

}  // namespace
