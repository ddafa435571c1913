// Linear-stack compression through its exported entry: the worked example, NumPy products,
// strided outputs, and refusals that leave the outputs untouched.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fixtures/zad_calibration_ref.hpp"
#include "virazo.h"

namespace {

namespace ref = zad_calibration_ref;

qmx_matrix_view_t rowmajor(std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{v.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

qmx_status_t compress(const qmx_matrix_view_t& Wb, const qmx_matrix_view_t& bb, const qmx_matrix_view_t& Wm,
                      const qmx_matrix_view_t& bm, const qmx_matrix_view_t& W, const qmx_matrix_view_t& b) {
  return qmx_ensemble_linear_stack_compress(&Wb, &bb, &Wm, &bm, &W, &b);
}

TEST(LinearStack, OneBaseModelExample) {
  std::vector<double> Wb{1.0, -2.0, 0.5}, bb{1.0}, Wm{2.0, 3.0}, bm{0.5, 0.5};
  std::vector<double> W(6, 0.0), b(2, 0.0);
  ASSERT_EQ(compress(rowmajor(Wb, 3, 1), rowmajor(bb, 1, 1), rowmajor(Wm, 1, 2), rowmajor(bm, 1, 2),
                     rowmajor(W, 3, 2), rowmajor(b, 1, 2)),
            QMX_STATUS_OK);
  EXPECT_EQ(b, (std::vector<double>{2.5, 3.5}));
  EXPECT_EQ(W, (std::vector<double>{2.0, 3.0, -4.0, -6.0, 1.0, 1.5}));
}

// NumPy Wb @ Wm and bb @ Wm + bm (tests/fixtures/gen_zad_calibration.py), written through
// row-major, column-major and strided output views.
TEST(LinearStack, MatchesNumPyThroughAnyOutputLayout) {
  const int64_t F = ref::kStackF, B = ref::kStackB, T = ref::kStackT;
  std::vector<double> Wb(ref::kStackWb, ref::kStackWb + F * B), bb(ref::kStackBb, ref::kStackBb + B);
  std::vector<double> Wm(ref::kStackWm, ref::kStackWm + B * T), bm(ref::kStackBm, ref::kStackBm + T);
  struct Layout {
    const char* name;
    int64_t row_stride, col_stride, bias_stride;
  };
  const Layout layouts[] = {{"row-major", T, 1, 1}, {"column-major", 1, F, 1}, {"strided", 3 * T, 3, 2}};
  for (const Layout& l : layouts) {
    std::vector<double> W(static_cast<size_t>(3 * F * T), 0.0), b(static_cast<size_t>(2 * T), 0.0);
    const qmx_matrix_view_t Wv{W.data(), F, T, l.row_stride, l.col_stride, QMX_DTYPE_F64, 0};
    const qmx_matrix_view_t bv{b.data(), 1, T, 2 * T, l.bias_stride, QMX_DTYPE_F64, 0};
    ASSERT_EQ(compress(rowmajor(Wb, F, B), rowmajor(bb, 1, B), rowmajor(Wm, B, T), rowmajor(bm, 1, T), Wv, bv),
              QMX_STATUS_OK)
        << l.name;
    for (int64_t t = 0; t < T; ++t) {
      EXPECT_NEAR(b[t * l.bias_stride], ref::kStackIntercept[t], 1e-14) << l.name;
      for (int64_t i = 0; i < F; ++i) {
        EXPECT_NEAR(W[i * l.row_stride + t * l.col_stride], ref::kStackCoef[i * T + t], 1e-14) << l.name;
      }
    }
  }
}

TEST(LinearStack, RefusalsLeaveTheOutputsUntouched) {
  std::vector<double> Wb{1.0, 2.0, 3.0, 4.0}, bb{0.5, -0.5}, Wm{1.0, 0.0, 0.0, 1.0}, bm{0.0, 1.0};
  std::vector<double> W(4, -9.0), b(2, -9.0);
  std::vector<double> bb_nan{0.5, std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> Wm_inf{1.0, 0.0, std::numeric_limits<double>::infinity(), 1.0};
  std::vector<float> f32(4, 0.0f);
  const qmx_matrix_view_t ok_Wb = rowmajor(Wb, 2, 2), ok_bb = rowmajor(bb, 1, 2), ok_Wm = rowmajor(Wm, 2, 2),
                          ok_bm = rowmajor(bm, 1, 2), ok_W = rowmajor(W, 2, 2), ok_b = rowmajor(b, 1, 2);
  const qmx_matrix_view_t negative_stride{W.data(), 2, 2, -2, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t Wb, bb, Wm, bm, W, b;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"no feature", rowmajor(Wb, 0, 2), ok_bb, ok_Wm, ok_bm, rowmajor(W, 0, 2), ok_b, QMX_STATUS_SHAPE_MISMATCH},
      {"T x 1 meta intercept", ok_Wb, ok_bb, ok_Wm, rowmajor(bm, 2, 1), ok_W, ok_b, QMX_STATUS_SHAPE_MISMATCH},
      {"meta rows differ", ok_Wb, ok_bb, rowmajor(Wm, 1, 2), ok_bm, ok_W, ok_b, QMX_STATUS_SHAPE_MISMATCH},
      {"output rows differ", ok_Wb, ok_bb, ok_Wm, ok_bm, rowmajor(W, 1, 2), ok_b, QMX_STATUS_SHAPE_MISMATCH},
      {"f32 output", ok_Wb, ok_bb, ok_Wm, ok_bm, {f32.data(), 2, 2, 2, 1, QMX_DTYPE_F32, 0}, ok_b,
       QMX_STATUS_DTYPE_MISMATCH},
      {"invalid view", ok_Wb, ok_bb, ok_Wm, ok_bm, negative_stride, ok_b, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN base intercept", ok_Wb, rowmajor(bb_nan, 1, 2), ok_Wm, ok_bm, ok_W, ok_b, QMX_STATUS_INVALID_ARGUMENT},
      {"infinite meta weight", ok_Wb, ok_bb, rowmajor(Wm_inf, 2, 2), ok_bm, ok_W, ok_b, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compress(c.Wb, c.bb, c.Wm, c.bm, c.W, c.b), c.expected) << c.name;
    EXPECT_EQ(W, std::vector<double>(4, -9.0)) << c.name;
    EXPECT_EQ(b, std::vector<double>(2, -9.0)) << c.name;
  }
  EXPECT_EQ(qmx_ensemble_linear_stack_compress(&ok_Wb, &ok_bb, &ok_Wm, nullptr, &ok_W, &ok_b),
            QMX_STATUS_NULL_POINTER);
}

}  // namespace
