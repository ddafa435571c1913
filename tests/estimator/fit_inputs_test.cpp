// Normalization of the size-versioned fit-input record against a row's requirement codes.
#include "estimator/fit_inputs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qmx::estimator::FitInputs;
using qmx::estimator::MethodSpec;

// A row with the same requirement code for the inputs marked in `mask` and `rest` for the others.
MethodSpec row_with(int32_t code, uint32_t mask, int32_t rest = 0) {
  // The shift binds tighter than the &, so input k takes `code` when bit k of `mask` is set. For
  // example, row_with(2, bit(kInputY), 1) requires y and leaves the rest optional: the tests below
  // expect code 0 to refuse an input, 1 to allow it either way and 2 to demand it.
  MethodSpec row{};
  row.method_id = "test.row";
  for (int k = 0; k < qmx::estimator::kInputCount; ++k) row.inputs[k] = (mask >> k & 1u) ? code : rest;
  return row;
}
constexpr uint32_t bit(int input) { return 1u << input; }
// 0x1FF sets the nine low bits, one for each input that all_inputs() fills besides X.
const MethodSpec kAllOptional = row_with(1, 0x1FF);
// `rest` is 0 as well, so the mask makes no difference here: an input the check sees as present is
// refused.
const MethodSpec kAllNone = row_with(0, 0x1FF);

// Four rows, eight columns, and every optional input of the right length.
struct Fixture {
  // Buffer sizes follow the views below: 4 x 8 for X, 4 x 2 for y and 2 x 8 for the target domain.
  double x[32] = {};
  double yv[8] = {};
  double td[16] = {};
  int64_t per_row[4] = {0, 1, 2, 3};
  double weights[4] = {1, 1, 1, 1};
  int64_t per_col[8] = {};
  double axis[8] = {};
  int64_t blocks[2] = {4, 4};
  // The views, and later `rec`, point into this same object. A copied Fixture would still refer to
  // the original's arrays, so build a new one in place instead of copying.
  qmx_matrix_view_t X{x, 4, 8, 8, 1, QMX_DTYPE_F64, 0};
  qmx_matrix_view_t y{yv, 4, 2, 2, 1, QMX_DTYPE_F64, 0};
  qmx_matrix_view_t target{td, 2, 8, 8, 1, QMX_DTYPE_F64, 0};
  qmx_fit_inputs_v1_t rec{};

  Fixture() {
    // X alone is set here. The rest of `rec` stays zero, which reads as absent, so a test adds
    // just the inputs it is about.
    rec.struct_size = sizeof rec;
    rec.X = &X;
  }
  void all_inputs() {
    rec.y = &y;
    // per_row also serves as groups and fold_ids, so a changed value reaches all three. Its values
    // must stay non-negative, because a negative fold id is refused.
    rec.labels = per_row;
    rec.n_labels = 4;
    rec.sample_weight = weights;
    rec.n_sample_weight = 4;
    rec.groups = per_row;
    rec.n_groups = 4;
    rec.feature_groups = per_col;
    rec.n_feature_groups = 8;
    // The widths 4 + 4 cover the 8 columns of X exactly, as the check demands.
    rec.blocks = blocks;
    rec.n_blocks = 2;
    rec.axis = axis;
    rec.n_axis = 8;
    rec.target_domain = &target;
    rec.fold_ids = per_row;
    rec.n_fold_ids = 4;
  }
};

// `edit` changes a new valid Fixture; `expected` is the status as a number, and `message` the
// whole error text, empty on acceptance.
struct Case {
  const char* what;
  const MethodSpec* row;
  std::function<void(Fixture&)> edit;
  int expected;
  const char* message;
};

TEST(NormalizeInputs, CasesInCheckOrder) {
  // These arrays are static so that the lambdas with an empty capture list can name them.
  static int64_t blocks_3_0_5[] = {3, 0, 5};
  static int64_t blocks_4_5[] = {4, 5};
  static int64_t blocks_3_4[] = {3, 4};
  // Four widths of 2^62 wrap a 64-bit sum to 0; with the last 8 it would land on 8 columns.
  static int64_t blocks_wrapping[] = {int64_t{1} << 62, int64_t{1} << 62, int64_t{1} << 62, int64_t{1} << 62, 8};
  static int64_t bad_fold[] = {0, 1, -1, 2};
  // y gets code 2 and every other input code 1, so a bare fixture lacks nothing but y.
  const MethodSpec y_required = row_with(2, bit(qmx::estimator::kInputY), 1);
  // The mask leaves out y alone, which therefore gets `rest`, 0, while the others stay optional.
  const MethodSpec y_none = row_with(1, 0x1FF & ~bit(qmx::estimator::kInputY), 0);
  const char* kLength = "fit input has an incompatible length";
  // Case keeps a bare pointer from c_str(), so this string must outlive the table.
  const std::string len_y = std::string(kLength) + " 'y'";

  const Case cases[] = {
      {"all inputs of the right lengths", &kAllOptional, [](Fixture& f) { f.all_inputs(); }, 0, ""},
      {"struct_size 16 on a row of zeros", &kAllNone, [](Fixture& f) { f.rec.struct_size = 16; }, 0, ""},
      {"fields past struct_size are absent", &kAllNone,
       [](Fixture& f) {
         // This row would refuse any of these inputs if it saw them. Acceptance shows that a size
         // of 16 hides everything after X.
         f.all_inputs();
         f.rec.struct_size = 16;
       },
       0, ""},
      {"struct_size 15", &kAllOptional, [](Fixture& f) { f.rec.struct_size = 15; }, 1,
       "qmx_fit_inputs_v1_t.struct_size is too small"},
      {"no X", &kAllOptional, [](Fixture& f) { f.rec.X = nullptr; }, 2, "fit input 'X' is required"},
      {"invalid X", &kAllOptional, [](Fixture& f) { f.X.rows = -1; }, 1, "matrix 'X' is not a valid view"},
      {"float32 X", &kAllOptional, [](Fixture& f) { f.X.dtype = QMX_DTYPE_F32; }, 4,
       "matrix 'X' must hold float64 values"},
      {"invalid y where y is not used", &kAllNone,
       [](Fixture& f) {
         // The row refuses y too, which would give 1. Expecting 5 pins that views are validated
         // before requirement codes.
         f.rec.y = &f.y;
         f.y.row_stride = 0;
       },
       5, "matrix 'y' is not a valid view"},
      {"invalid target_domain", &kAllOptional,
       [](Fixture& f) {
         f.rec.target_domain = &f.target;
         f.target.data = nullptr;
       },
       2, "matrix 'target_domain' is not a valid view"},
      {"labels with a null pointer and a count are absent", &kAllNone, [](Fixture& f) { f.rec.n_labels = 5; }, 0, ""},
      {"required y absent", &y_required, [](Fixture&) {}, 1, "missing required fit input 'y'"},
      {"y not used", &y_none, [](Fixture& f) { f.rec.y = &f.y; }, 1, "fit input is not used by this method 'y'"},
      {"requirement codes before lengths", &y_required,
       [](Fixture& f) {
         // Three labels for four rows is also wrong, but the missing y must be reported first.
         f.rec.labels = f.per_row;
         f.rec.n_labels = 3;
       },
       1, "missing required fit input 'y'"},
      {"X without rows", &kAllOptional, [](Fixture& f) { f.X.rows = 0; }, 3,
       "fit input has an incompatible length 'X'"},
      {"X without columns", &kAllOptional, [](Fixture& f) { f.X.cols = 0; }, 3,
       "fit input has an incompatible length 'X'"},
      {"y rows differ", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.y.rows = 3;
         f.rec.n_labels = 3;  // y is tested first
       },
       3, len_y.c_str()},
      {"y without columns", &kAllOptional,
       [](Fixture& f) {
         f.rec.y = &f.y;
         // The row count still matches X, so the zero width alone causes the refusal.
         f.y.cols = 0;
       },
       3, len_y.c_str()},
      {"labels", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.rec.n_labels = 5;
       },
       3, "fit input has an incompatible length 'labels'"},
      {"sample_weight", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.rec.n_sample_weight = 3;
       },
       3, "fit input has an incompatible length 'sample_weight'"},
      {"groups", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         // The pointer is set, so the input counts as present and 0 is a wrong length. With a null
         // pointer the count would be ignored.
         f.rec.n_groups = 0;
       },
       3, "fit input has an incompatible length 'groups'"},
      {"feature_groups", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         // 4 is the row count of X, so this also catches a check against rows instead of the 8
         // columns.
         f.rec.n_feature_groups = 4;
       },
       3, "fit input has an incompatible length 'feature_groups'"},
      {"axis", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.rec.n_axis = 9;
       },
       3, "fit input has an incompatible length 'axis'"},
      {"target_domain columns", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.target.cols = 7;
       },
       3, "fit input has an incompatible length 'target_domain'"},
      {"target_domain rows are free", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.target.rows = 1;
       },
       0, ""},
      {"fold_ids count", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.rec.n_fold_ids = 5;
       },
       3, "fit input has an incompatible length 'fold_ids'"},
      {"a negative fold id", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         // The count stays 4, so the -1 is what fails; a bad value shares the message of a bad
         // length.
         f.rec.fold_ids = bad_fold;
       },
       3, "fit input has an incompatible length 'fold_ids'"},
      {"blocks [3, 0, 5]", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         // The sum 3 + 0 + 5 is the right 8, so the refusal comes from the zero width itself.
         f.rec.blocks = blocks_3_0_5;
         f.rec.n_blocks = 3;
       },
       3, "fit input has an incompatible length 'blocks'"},
      {"blocks summing past the columns", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         // n_blocks is still 2 from all_inputs(), giving 4 + 5 = 9 against 8 columns.
         f.rec.blocks = blocks_4_5;
       },
       3, "fit input has an incompatible length 'blocks'"},
      {"blocks short of the columns", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.rec.blocks = blocks_3_4;
       },
       3, "fit input has an incompatible length 'blocks'"},
      {"blocks with count 0", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.rec.n_blocks = 0;
       },
       3, "fit input has an incompatible length 'blocks'"},
      {"block widths whose sum wraps", &kAllOptional,
       [](Fixture& f) {
         f.all_inputs();
         f.rec.blocks = blocks_wrapping;
         f.rec.n_blocks = 5;
       },
       3, "fit input has an incompatible length 'blocks'"},
  };
  for (const Case& c : cases) {
    // A new fixture and context per case keep edits and error text from leaking into the next one;
    // accepted cases rely on the error starting empty.
    Fixture f;
    c.edit(f);
    qmx_context_s ctx;
    FitInputs out;
    EXPECT_EQ(qmx::estimator::normalize_inputs(&ctx, *c.row, &f.rec, out), c.expected) << c.what;
    EXPECT_STREQ(ctx.error, c.message) << c.what;
  }

  qmx_context_s ctx;
  FitInputs out;
  EXPECT_EQ(qmx::estimator::normalize_inputs(&ctx, kAllOptional, nullptr, out), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "fit inputs are NULL");
  // Without a context there is nowhere to put a message, yet the status must be the same.
  EXPECT_EQ(qmx::estimator::normalize_inputs(nullptr, kAllOptional, nullptr, out), QMX_STATUS_NULL_POINTER);
}

// Each input, required and absent, or given where the row refuses it, is named.
TEST(NormalizeInputs, RequirementCodesNameTheInput) {
  for (int k = 0; k < qmx::estimator::kInputCount; ++k) {
    const std::string name = qmx::estimator::kInputNames[k];
    {
      Fixture f;
      qmx_context_s ctx;
      FitInputs out;
      // Input k alone is required and the fixture holds just X, so the message can name no other
      // input.
      EXPECT_EQ(qmx::estimator::normalize_inputs(&ctx, row_with(2, bit(k), 1), &f.rec, out), 1) << name;
      EXPECT_EQ(std::string(ctx.error), "missing required fit input '" + name + "'");
    }
    {
      Fixture f;
      f.all_inputs();
      qmx_context_s ctx;
      FitInputs out;
      // All inputs are given and only k is refused, so k must be the one named.
      EXPECT_EQ(qmx::estimator::normalize_inputs(&ctx, row_with(0, bit(k), 1), &f.rec, out), 1) << name;
      EXPECT_EQ(std::string(ctx.error), "fit input is not used by this method '" + name + "'");
    }
  }
}

TEST(NormalizeInputs, FillsTheOutputAndReadsAtMostTheKnownRecord) {
  // A caller whose record is larger than this version: only the first 144 bytes are read.
  Fixture f;
  f.all_inputs();
  f.rec.n_labels = 4;
  std::vector<unsigned char> big(300, 0xFF);
  f.rec.struct_size = 300;
  // struct_size is set to 300 before this copy so that the copy carries it; the 0xFF bytes remain
  // behind the known record.
  std::memcpy(big.data(), &f.rec, sizeof f.rec);
  FitInputs out;
  ASSERT_EQ(qmx::estimator::normalize_inputs(nullptr, kAllOptional,
                                             reinterpret_cast<const qmx_fit_inputs_v1_t*>(big.data()), out),
            0);
  // The output holds the caller's own pointers, not copies, so the caller's views and arrays must
  // outlive it.
  EXPECT_EQ(out.X, &f.X);
  EXPECT_EQ(out.y, &f.y);
  EXPECT_EQ(out.labels, f.per_row);
  EXPECT_EQ(out.n_labels, 4);
  EXPECT_EQ(out.sample_weight, f.weights);
  EXPECT_EQ(out.n_feature_groups, 8);
  EXPECT_EQ(out.blocks, f.blocks);
  EXPECT_EQ(out.n_blocks, 2);
  EXPECT_EQ(out.axis, f.axis);
  EXPECT_EQ(out.target_domain, &f.target);
  EXPECT_EQ(out.n_fold_ids, 4);

  // Absent arrays come out as null with count 0 whatever the caller wrote.
  Fixture g;
  g.rec.n_labels = 5;
  g.rec.n_blocks = 9;
  g.rec.n_axis = -3;
  // `out` still holds the pointers and counts from the first call, so the nulls and zeros below
  // also prove that old values are overwritten.
  ASSERT_EQ(qmx::estimator::normalize_inputs(nullptr, kAllOptional, &g.rec, out), 0);
  EXPECT_EQ(out.labels, nullptr);
  EXPECT_EQ(out.n_labels, 0);
  EXPECT_EQ(out.n_blocks, 0);
  EXPECT_EQ(out.n_axis, 0);
  EXPECT_EQ(out.y, nullptr);
}

}  // namespace
