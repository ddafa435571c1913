// Interval generator.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "preprocessing/advanced/advanced_test_util.hpp"
#include "preprocessing/advanced/interval_generator.hpp"

namespace {

using advanced_test::Matrix;
using advanced_test::raw_view;
using advanced_test::view;
using Columns = std::vector<int64_t>;

// Owns one generator handle for a test: the constructor creates it, the destructor destroys it.
// Creation is checked with EXPECT because ASSERT returns from the function and cannot be used in a
// constructor.
struct Generator {
  qmx_interval_generator_handle_t* h = nullptr;
  Generator(int size, int step) {
    EXPECT_EQ(qmx_feature_selection_interval_generator_create(&h, size, step), QMX_STATUS_OK);
  }
  ~Generator() { qmx_feature_selection_interval_generator_destroy(h); }
  // A copy would hold the same handle, and both destructors would destroy it.
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
};

TEST(IntervalGenerator, WindowsSideBySide) {
  struct Case {
    const char* name;
    int size, step;
    int64_t cols;
    Columns expected;  // source column of every output column
  };
  Columns identity10(10);
  std::iota(identity10.begin(), identity10.end(), 0);
  // Windows start at every multiple of the step below the column count, and the last is cut at the
  // edge. Size 4, step 2 on 10 columns starts at 0, 2, 4, 6 and 8, the last holding only columns 8
  // and 9, so 18 columns come out. Step 0 moves by the window size.
  const Case cases[] = {
      {"tiling with step 0", 4, 0, 10, identity10},
      {"overlapping", 4, 2, 10, {0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9, 8, 9}},
      {"gaps", 3, 5, 10, {0, 1, 2, 5, 6, 7}},
      {"size and step 0: one-column windows", 0, 0, 10, identity10},
  };
  for (const Case& c : cases) {
    Generator g(c.size, c.step);
    const int64_t rows = 2;
    Matrix x(static_cast<size_t>(rows * c.cols));
    // Each entry is its own flat index, so a value taken from a wrong row or column shows: row 1,
    // column 2 of 10 columns holds 12.
    std::iota(x.begin(), x.end(), 0.0);
    ASSERT_EQ(qmx_feature_selection_interval_generator_fit(g.h, view(x, rows, c.cols)), QMX_STATUS_OK) << c.name;
    int64_t width = -1;
    ASSERT_EQ(qmx_feature_selection_interval_generator_output_cols(g.h, &width), QMX_STATUS_OK) << c.name;
    // The output buffer is sized from this width, so a wrong one ends the test before the
    // transform.
    ASSERT_EQ(width, static_cast<int64_t>(c.expected.size())) << c.name;
    // No entry of x is -1, so a cell the transform leaves unwritten fails the comparison.
    Matrix out(static_cast<size_t>(rows * width), -1.0);
    ASSERT_EQ(qmx_feature_selection_interval_generator_transform(g.h, view(x, rows, c.cols), view(out, rows, width)),
              QMX_STATUS_OK)
        << c.name;
    Matrix expected;
    // Every row repeats the same column list; with the gaps case, row 1 becomes 10, 11, 12, 15,
    // 16, 17.
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t k : c.expected) expected.push_back(x[i * c.cols + k]);
    }
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(IntervalGenerator, RegistryDefaultsOnOneHundredColumns) {
  Generator g(32, 0);
  ASSERT_EQ(qmx_feature_selection_interval_generator_fit(g.h, raw_view(nullptr, 0, 100, 100, 1, 1)), QMX_STATUS_OK);
  EXPECT_EQ(g.h->intervals, (qmx::pp::advanced::WindowList{{0, 32}, {32, 64}, {64, 96}, {96, 100}}));
  EXPECT_EQ(g.h->width, 100);  // recorded from a fit on no rows
}

TEST(IntervalGenerator, Statuses) {
  Generator g(2, 0);
  const Matrix x(6, 1.0);
  Matrix out(6, -1.0);
  int64_t width = -1;
  EXPECT_EQ(qmx_feature_selection_interval_generator_output_cols(g.h, &width), QMX_STATUS_NOT_FITTED);
  // The handle is still unfitted here, so the null output pointer is reported ahead of the missing
  // fit.
  EXPECT_EQ(qmx_feature_selection_interval_generator_output_cols(g.h, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_feature_selection_interval_generator_fit(nullptr, view(x, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_feature_selection_interval_generator_fit(g.h, raw_view(out.data(), 2, 3, 4, 1, 1)),
            QMX_STATUS_STRIDE_INVALID);
  // Size 2 on 3 columns gives windows {0, 2} and {2, 3}, 3 output columns in total, which the
  // cases below rely on.
  ASSERT_EQ(qmx_feature_selection_interval_generator_fit(g.h, view(x, 2, 3)), QMX_STATUS_OK);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, out;
    qmx_status_t expected;
  };
  // In "out before shapes" the output has both a wrong type and a wrong width; the type's status
  // wins.
  const Case cases[] = {
      {"sound", view(x, 2, 3), view(out, 2, 3), QMX_STATUS_OK},
      {"X width differs", view(x, 3, 2), view(out, 3, 2), QMX_STATUS_SHAPE_MISMATCH},
      {"out rows differ", view(x, 2, 3), view(out, 1, 3), QMX_STATUS_SHAPE_MISMATCH},
      {"out cols other than the total length", view(x, 2, 3), view(out, 2, 2), QMX_STATUS_SHAPE_MISMATCH},
      {"out before shapes", view(x, 2, 3), raw_view(out.data(), 2, 2, 2, 1, 2), QMX_STATUS_DTYPE_MISMATCH},
      {"no rows", view(nullptr, 0, 3), view(nullptr, 0, 3), QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_feature_selection_interval_generator_transform(g.h, c.X, c.out), c.expected) << c.name;
  }

  // Fitted on 0 columns: no windows, and only an out of 0 columns is accepted.
  ASSERT_EQ(qmx_feature_selection_interval_generator_fit(g.h, raw_view(nullptr, 2, 0, 1, 1, 1)), QMX_STATUS_OK);
  // Refitting the same handle replaces the earlier width of 3.
  ASSERT_EQ(qmx_feature_selection_interval_generator_output_cols(g.h, &width), QMX_STATUS_OK);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(qmx_feature_selection_interval_generator_transform(g.h, raw_view(nullptr, 2, 0, 1, 1, 1),
                                                               raw_view(nullptr, 2, 0, 1, 1, 1)),
            QMX_STATUS_OK);
  EXPECT_EQ(qmx_feature_selection_interval_generator_transform(g.h, raw_view(nullptr, 2, 0, 1, 1, 1),
                                                               view(out, 2, 1)),
            QMX_STATUS_SHAPE_MISMATCH);
}

}  // namespace
