// Linear-stack compression through its exported entry: the worked example, NumPy products,
// strided outputs, outputs on the inputs' memory, and refusals that leave the outputs
// untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures/zad_calibration_ref.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace ref = zad_calibration_ref;

// The view borrows the vector's memory, so the vector must outlive it and must not be resized
// meanwhile. The shape is not checked against v.size(): the refusal cases rely on this to describe
// 0 x 2 or 1 x 2 views of a four-element buffer.
qmx_matrix_view_t rowmajor(std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{v.data(), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Takes the views by reference so that temporaries from rowmajor can be passed; they live until
// the call returns. No argument can be null this way, so the null-pointer check calls the exported
// entry directly.
qmx_status_t compress(const qmx_matrix_view_t& Wb, const qmx_matrix_view_t& bb, const qmx_matrix_view_t& Wm,
                      const qmx_matrix_view_t& bm, const qmx_matrix_view_t& W, const qmx_matrix_view_t& b) {
  return qmx_ensemble_linear_stack_compress(&Wb, &bb, &Wm, &bm, &W, &b);
}

// Coefficients are Wb times Wm, e.g. -2 * 3 = -6 in row 1, column 1; intercepts are bb times Wm
// plus bm, e.g. 1 * 3 + 0.5 = 3.5. Every value is exact in binary, so the comparison needs no
// tolerance.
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
  // Element (i, t) lies at i * row_stride + t * col_stride. The strided layout reaches furthest,
  // to (F - 1) * 3T + (T - 1) * 3 = 3FT - 3, and its intercepts to 2(T - 1); the buffers of 3FT
  // and 2T elements below therefore hold all three layouts.
  const Layout layouts[] = {{"row-major", T, 1, 1}, {"column-major", 1, F, 1}, {"strided", 3 * T, 3, 2}};
  for (const Layout& l : layouts) {
    std::vector<double> W(static_cast<size_t>(3 * F * T), 0.0), b(static_cast<size_t>(2 * T), 0.0);
    const qmx_matrix_view_t Wv{W.data(), F, T, l.row_stride, l.col_stride, QMX_DTYPE_F64, 0};
    const qmx_matrix_view_t bv{b.data(), 1, T, 2 * T, l.bias_stride, QMX_DTYPE_F64, 0};
    ASSERT_EQ(compress(rowmajor(Wb, F, B), rowmajor(bb, 1, B), rowmajor(Wm, B, T), rowmajor(bm, 1, T), Wv, bv),
              QMX_STATUS_OK)
        << l.name;
    for (int64_t t = 0; t < T; ++t) {
      // Reads back through the same strides the view was given, while the reference is packed row
      // by row. The tolerance is absolute and leaves room for sums rounded in another order than
      // NumPy's.
      EXPECT_NEAR(b[t * l.bias_stride], ref::kStackIntercept[t], 1e-14) << l.name;
      for (int64_t i = 0; i < F; ++i) {
        EXPECT_NEAR(W[i * l.row_stride + t * l.col_stride], ref::kStackCoef[i * T + t], 1e-14) << l.name;
      }
    }
  }
}

// Each output placed on each input's memory (and both at once), starting at the input's first
// element or one element into it: the outputs equal, bit for bit, those of a call whose
// outputs have memory of their own.
TEST(LinearStack, OutputsOnTheInputsEqualSeparateOutputs) {
  const int64_t F = ref::kStackF, B = ref::kStackB, T = ref::kStackT;
  // Kept const as the master copy: a call whose output lies on an input overwrites that input, so
  // every case below starts again from these values.
  const std::vector<double> inputs[4] = {{ref::kStackWb, ref::kStackWb + F * B},
                                         {ref::kStackBb, ref::kStackBb + B},
                                         {ref::kStackWm, ref::kStackWm + B * T},
                                         {ref::kStackBm, ref::kStackBm + T}};
  const int64_t rows[4] = {F, 1, B, 1}, cols[4] = {B, B, T, T};
  std::vector<double> W(static_cast<size_t>(F * T), 0.0), b(static_cast<size_t>(T), 0.0);
  {
    // The expected outputs come from a call on copies, where no output shares memory with an
    // input.
    std::vector<double> in[4] = {inputs[0], inputs[1], inputs[2], inputs[3]};
    ASSERT_EQ(compress(rowmajor(in[0], F, B), rowmajor(in[1], 1, B), rowmajor(in[2], B, T), rowmajor(in[3], 1, T),
                       rowmajor(W, F, T), rowmajor(b, 1, T)),
              QMX_STATUS_OK);
  }
  // The values double as indices into inputs and memory, so their order must stay that of the
  // inputs array. kNone is -1 and must never be used as an index.
  enum Input { kNone = -1, kWb, kBb, kWm, kBm };
  struct Case {
    const char* name;
    Input coefficients_on, intercept_on;
  };
  const Case cases[] = {
      {"coefficients on base coefficients", kWb, kNone},  {"coefficients on base intercepts", kBb, kNone},
      {"coefficients on meta weights", kWm, kNone},       {"coefficients on meta intercept", kBm, kNone},
      {"intercept on base coefficients", kNone, kWb},     {"intercept on base intercepts", kNone, kBb},
      {"intercept on meta weights", kNone, kWm},          {"intercept on meta intercept", kNone, kBm},
      {"coefficients on meta weights, intercept on base intercepts", kWm, kBb},
  };
  for (const Case& c : cases) {
    // With shift 1 the output's element k lies on the input's element k + 1. Writing results
    // straight into place would then destroy input values that later sums still have to read.
    for (const int64_t shift : {0, 1}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(shift);
      // Every input gets room for an output laid over it; an output not on an input has its own.
      std::vector<double> memory[4];
      for (int k = 0; k < 4; ++k) {
        // The size covers the input as well as an output of F * T or T elements that starts at
        // shift, whichever reaches further. A short input such as the T meta intercepts could not
        // hold the F * T coefficients by itself.
        memory[k].assign(static_cast<size_t>(F * T + T + shift + inputs[k].size()), -5.0);
        std::copy(inputs[k].begin(), inputs[k].end(), memory[k].begin());
      }
      std::vector<double> own_W(static_cast<size_t>(F * T), -5.0), own_b(static_cast<size_t>(T), -5.0);
      // The conditional picks the output's own buffer before memory is indexed, so kNone never
      // reaches the subscript.
      double* W_data = c.coefficients_on == kNone ? own_W.data() : memory[c.coefficients_on].data() + shift;
      double* b_data = c.intercept_on == kNone ? own_b.data() : memory[c.intercept_on].data() + shift;
      // These views hold raw pointers into memory, which is why they are built after the last
      // assign; resizing a vector later would leave them dangling.
      const qmx_matrix_view_t in[4] = {{memory[0].data(), rows[0], cols[0], cols[0], 1, QMX_DTYPE_F64, 0},
                                       {memory[1].data(), rows[1], cols[1], cols[1], 1, QMX_DTYPE_F64, 0},
                                       {memory[2].data(), rows[2], cols[2], cols[2], 1, QMX_DTYPE_F64, 0},
                                       {memory[3].data(), rows[3], cols[3], cols[3], 1, QMX_DTYPE_F64, 0}};
      const qmx_matrix_view_t Wv{W_data, F, T, T, 1, QMX_DTYPE_F64, 0};
      const qmx_matrix_view_t bv{b_data, 1, T, T, 1, QMX_DTYPE_F64, 0};
      ASSERT_EQ(compress(in[0], in[1], in[2], in[3], Wv, bv), QMX_STATUS_OK);
      // Comparing bytes is stricter than comparing doubles: it also tells -0 from +0. W_data may
      // point into an input's buffer, whose old contents are gone by now.
      EXPECT_EQ(std::memcmp(W_data, W.data(), W.size() * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(b_data, b.data(), b.size() * sizeof(double)), 0);
    }
  }
}

// The scratch that an output on an input needs: without memory for it the call answers 9
// and the shared memory keeps the input.
TEST(LinearStack, OutputOnAnInputWithoutScratchMemoryIsRefused) {
  // All the matrices are 2 x 2, so Wm can serve as both the meta weights and the coefficient
  // output with the same shape.
  std::vector<double> Wb{1.0, 2.0, 3.0, 4.0}, bb{0.5, -0.5}, Wm{1.0, 2.0, 3.0, 4.0}, bm{0.0, 1.0}, b(2, -9.0);
  const std::vector<double> kept = Wm;
  qmx_status_t status = QMX_STATUS_OK;
  {
    // The block limits the failure to the call itself. The checks after it build a vector and need
    // working allocation, and the copy in kept has to be made before it.
    const qmx::testing::FailAllocation fail;
    status = compress(rowmajor(Wb, 2, 2), rowmajor(bb, 1, 2), rowmajor(Wm, 2, 2), rowmajor(bm, 1, 2),
                      rowmajor(Wm, 2, 2), rowmajor(b, 1, 2));
  }
  EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
  // An unchanged Wm shows that no part of the product was written before the refusal; b, which
  // shares no memory, must stay unwritten as well.
  EXPECT_EQ(Wm, kept);
  EXPECT_EQ(b, std::vector<double>(2, -9.0));
}

TEST(LinearStack, RefusalsLeaveTheOutputsUntouched) {
  std::vector<double> Wb{1.0, 2.0, 3.0, 4.0}, bb{0.5, -0.5}, Wm{1.0, 0.0, 0.0, 1.0}, bm{0.0, 1.0};
  // The valid arguments would give coefficients 1, 2, 3, 4 (Wm is the identity) and intercepts
  // 0.5, 0.5, so -9 cannot be mistaken for a result.
  std::vector<double> W(4, -9.0), b(2, -9.0);
  std::vector<double> bb_nan{0.5, std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> Wm_inf{1.0, 0.0, std::numeric_limits<double>::infinity(), 1.0};
  std::vector<float> f32(4, 0.0f);
  const qmx_matrix_view_t ok_Wb = rowmajor(Wb, 2, 2), ok_bb = rowmajor(bb, 1, 2), ok_Wm = rowmajor(Wm, 2, 2),
                          ok_bm = rowmajor(bm, 1, 2), ok_W = rowmajor(W, 2, 2), ok_b = rowmajor(b, 1, 2);
  // Row 1 of this view would start two elements before the buffer.
  const qmx_matrix_view_t negative_stride{W.data(), 2, 2, -2, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t Wb, bb, Wm, bm, W, b;
    qmx_status_t expected;
  };
  // Each case departs from a valid call in one respect. For "no feature" both Wb and W get zero
  // rows, so their shapes still agree and only the emptiness can cause the refusal.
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
    // W and b are shared by all cases and not reset, so a stray write also fails the cases after
    // it; the first name reported is the one at fault.
    EXPECT_EQ(W, std::vector<double>(4, -9.0)) << c.name;
    EXPECT_EQ(b, std::vector<double>(2, -9.0)) << c.name;
  }
  EXPECT_EQ(qmx_ensemble_linear_stack_compress(&ok_Wb, &ok_bb, &ok_Wm, nullptr, &ok_W, &ok_b),
            QMX_STATUS_NULL_POINTER);
}

}  // namespace
