// The adapter base: defaults, state tags, the int32 narrowing, the contiguous-data helpers
// and the stand-in for methods this build does not have.
#include "estimator/adapter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/context.hpp"

namespace {

using qmx::estimator::Adapter;
using qmx::estimator::FitInputs;
using qmx::estimator::Params;
using qmx::estimator::StateBlock;

// Defines only what every adapter must; everything else keeps the base's answer.
class Minimal final : public Adapter {
 public:
  uint64_t capabilities() const override { return QMX_STATUS_OK; }
  qmx_status_t fit(qmx_context_s*, const Params&, const FitInputs&) override { return QMX_STATUS_OK; }
  int64_t n_features_in() const override { return 3; }
  int64_t n_outputs() const override { return 1; }
  qmx_status_t save_state(qmx_context_s*, std::vector<StateBlock>&) const override { return QMX_STATUS_OK; }
  qmx_status_t load_state(qmx_context_s*, const Params&, const std::vector<StateBlock>&) override {
    return QMX_STATUS_OK;
  }
  qmx_status_t check_params(qmx_context_s*, const Params&) const override { return QMX_STATUS_OK; }
};

TEST(AdapterBase, UnsupportedOperationsKeepTheirDefaults) {
  // The object is const, so every call below has to resolve to a const member.
  const Minimal a;
  double data[3] = {};
  // Fields run data, rows, columns, row stride, column stride: one row of three doubles,
  // contiguous.
  const qmx_matrix_view_t v{data, 1, 3, 3, 1, QMX_DTYPE_F64, 0};
  int64_t label = 0;
  uint8_t flag = 0;
  EXPECT_EQ(a.transform_cols(), 0);
  // The context is null here and in the calls below, so each default has to answer without
  // dereferencing it.
  EXPECT_EQ(a.transform(nullptr, v, v), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(a.predict(nullptr, v, v), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(a.decision_function(nullptr, v, v), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(a.predict_proba(nullptr, v, v), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(a.predict_labels(nullptr, v, &label, "test"), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(a.apply_mask(nullptr, v, nullptr, &flag), QMX_STATUS_UNSUPPORTED);
  // Null is the base's answer, distinct from a pointer to an empty vector.
  EXPECT_EQ(a.classes(), nullptr);
  EXPECT_EQ(a.selected_indices(), nullptr);
  EXPECT_EQ(a.fit_result(), nullptr);
}

TEST(AdapterBase, StateTagsReadAsTheirText) {
  // The first character lands in the lowest byte: 'W' 0x57, 'T' 0x54, 'D' 0x44, '1' 0x31 give
  // 0x31445457.
  EXPECT_EQ(qmx::estimator::state_tag("WTD1"), 0x31445457u);
  const uint32_t tag = qmx::estimator::state_tag("QMXM");
  // Reading the integer's bytes in memory order yields the text only on a little-endian host.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&tag), 4), "QMXM");
}

TEST(ToI32, RangeOfInt32) {
  struct Case {
    int64_t value;
    bool fits;
  } cases[] = {
      {0, true},
      {2147483647, true},
      {-2147483648LL, true},
      {2147483648LL, false},
      {-2147483649LL, false},
      // Adding 2^31 to these would overflow; the range test does not.
      {std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    if (c.fits) {
      EXPECT_EQ(qmx::estimator::to_i32(c.value), c.value);
      continue;
    }
    // A try block, not EXPECT_THROW, because the message is checked as well as the type.
    // ADD_FAILURE is reached only when nothing was thrown.
    try {
      qmx::estimator::to_i32(c.value);
      ADD_FAILURE() << c.value << " did not throw";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "integer parameter exceeds int32");
    }
  }
}

// out(i, j) = 10 * in(i, j) + 1 on contiguous row-major views, counting its calls.
struct ScaleKernel {
  int calls = 0;
  const void* seen_out = nullptr;
  // Returned after the output has been written, so a kernel set to fail still fills whatever
  // buffer it was given.
  qmx_status_t status = QMX_STATUS_OK;
  qmx_status_t operator()(const qmx_matrix_view_t& in, const qmx_matrix_view_t& out) {
    ++calls;
    seen_out = out.data;
    // EXPECT, since ASSERT needs a function returning void and this one returns a status.
    EXPECT_TRUE(qmx::estimator::is_contiguous(in));
    EXPECT_TRUE(qmx::estimator::is_contiguous(out));
    const auto* x = static_cast<const double*>(in.data);
    auto* y = static_cast<double*>(out.data);
    // One running index covers both views because they are contiguous: element (i, j) sits at i *
    // cols + j.
    for (int64_t k = 0; k < in.rows * in.cols; ++k) y[k] = 10 * x[k] + 1;
    return status;
  }
};

TEST(ContiguousCall, StridedViewsMatchTheContiguousRun) {
  // 3 x 2 input, held column-major.
  const double row_major[6] = {1, 2, 3, 4, 5, 6};
  // Element (i, j) sits at i + 3 * j, so (0, 1) = 2 is at index 3.
  double col_major[6] = {1, 3, 5, 2, 4, 6};
  const qmx_matrix_view_t in_rm{const_cast<double*>(row_major), 3, 2, 2, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t in_cm{col_major, 3, 2, 1, 3, QMX_DTYPE_F64, 0};

  double expected[6];
  ScaleKernel direct;
  const qmx_matrix_view_t out_rm{expected, 3, 2, 2, 1, QMX_DTYPE_F64, 0};
  // Fills expected with 11, 21, 31, 41, 51, 61. The ASSERT stops the test before the uninitialised
  // array could be compared.
  ASSERT_EQ(qmx::estimator::contiguous_call(in_rm, out_rm, direct), QMX_STATUS_OK);
  EXPECT_EQ(direct.seen_out, expected);  // a contiguous output is used in place

  // Output every other element of a padded buffer: row stride 5, column stride 2.
  std::vector<double> padded(15, -7.0);
  // The six elements fall at 0, 2, 5, 7, 10 and 12, inside the 15 doubles of the buffer.
  const qmx_matrix_view_t out_strided{padded.data(), 3, 2, 5, 2, QMX_DTYPE_F64, 0};
  ScaleKernel kernel;
  // Neither view is contiguous, yet the kernel expects both to be, so the call must gather the
  // input first and scatter the result afterwards.
  ASSERT_EQ(qmx::estimator::contiguous_call(in_cm, out_strided, kernel), QMX_STATUS_OK);
  EXPECT_EQ(kernel.calls, 1);
  for (int64_t i = 0; i < 3; ++i) {
    // For i = 2, j = 1 this compares padded[12] with expected[5], which is 61.
    for (int64_t j = 0; j < 2; ++j) EXPECT_EQ(padded[i * 5 + j * 2], expected[i * 2 + j]) << i << "," << j;
  }
  // Elements between the strided ones stay as they were.
  EXPECT_EQ(padded[1], -7.0);
  // Index 4 is the tail of the first row and 14 the tail of the last; 1 lies between two columns.
  EXPECT_EQ(padded[4], -7.0);
  EXPECT_EQ(padded[14], -7.0);
}

TEST(ContiguousCall, FailingKernelLeavesTheOutputAndWrongTypesNeverRunIt) {
  double in_data[6] = {1, 2, 3, 4, 5, 6};
  const qmx_matrix_view_t in{in_data, 3, 2, 1, 3, QMX_DTYPE_F64, 0};
  std::vector<double> padded(15, -7.0);
  const qmx_matrix_view_t out{padded.data(), 3, 2, 5, 2, QMX_DTYPE_F64, 0};
  ScaleKernel failing;
  failing.status = QMX_STATUS_NUMERICAL_FAILURE;
  EXPECT_EQ(qmx::estimator::contiguous_call(in, out, failing), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(failing.calls, 1);
  // The kernel wrote its results before reporting failure, so an untouched buffer shows that they
  // went to temporary storage and were not copied back.
  EXPECT_EQ(padded, std::vector<double>(15, -7.0));

  ScaleKernel never;
  qmx_matrix_view_t f32_in = in;
  // Only the type tag changes and the data stays double, so the call must refuse before reading
  // any element.
  f32_in.dtype = QMX_DTYPE_F32;
  qmx_matrix_view_t f32_out = out;
  f32_out.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx::estimator::contiguous_call(f32_in, out, never), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx::estimator::contiguous_call(in, f32_out, never), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(never.calls, 0);
}

TEST(ContiguousView, CopiesOnlyWhatIsNotRowMajor) {
  double data[6] = {1, 3, 5, 2, 4, 6};
  std::vector<double> scratch;
  const qmx_matrix_view_t rm{data, 2, 3, 3, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t same = qmx::estimator::contiguous_view(rm, scratch);
  EXPECT_EQ(same.data, data);
  // A view that is already row-major comes back pointing at the caller's data, with scratch
  // unused.
  EXPECT_TRUE(scratch.empty());

  const qmx_matrix_view_t cm{data, 3, 2, 1, 3, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t copy = qmx::estimator::contiguous_view(cm, scratch);
  // The copy borrows scratch's storage, so it must not be used once scratch is refilled, as the
  // last call here does.
  EXPECT_EQ(copy.data, scratch.data());
  EXPECT_EQ(copy.rows, 3);
  EXPECT_EQ(copy.cols, 2);
  EXPECT_EQ(copy.row_stride, 2);
  EXPECT_EQ(copy.col_stride, 1);
  EXPECT_EQ(scratch, (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // A single column with a padded row stride is not contiguous either.
  const qmx_matrix_view_t column{data, 3, 1, 2, 1, QMX_DTYPE_F64, 0};
  // Row stride 2 picks indices 0, 2 and 4, giving 1, 5, 4. Scratch held six values before, so the
  // comparison also checks that it shrinks to three.
  qmx::estimator::contiguous_view(column, scratch);
  EXPECT_EQ(scratch, (std::vector<double>{1, 5, 4}));
}

}  // namespace
