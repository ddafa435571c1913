// The low-level moments C interface: the entry frame, the moment-result layout and the
// checks made when a moment result is read back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "fixtures/moments_ref.hpp"
#include "support/alloc_failure.hpp"
#include "sweep/moments_test_support.hpp"
#include "virazo.h"

namespace {

using moments_test::view;
namespace ref = moments_ref;

constexpr int64_t kN = ref::kN;
constexpr int64_t kP = ref::kP;
constexpr int64_t kQ = ref::kQ;

// Each test gets a fresh context and two matrix views over the same reference data. Every result a
// test obtains should pass through keep(), which records it in owned and hands the same pointer
// back, so a test can stop at a failed assertion without leaking what it has already kept.
struct MomentsApi : ::testing::Test {
  qmx_context_s* ctx = nullptr;
  qmx_matrix_view_t X = view(ref::kX, kN, kP);
  qmx_matrix_view_t Y = view(ref::kY, kN, kQ);
  std::vector<qmx_method_result_s*> owned;

  void SetUp() override { ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK); }
  // Results go first, while the context they were computed with still exists.
  void TearDown() override {
    for (qmx_method_result_s* r : owned) qmx_method_result_destroy(r);
    qmx_context_destroy(ctx);
  }
  qmx_method_result_s* keep(qmx_method_result_s* r) {
    owned.push_back(r);
    return r;
  }
  // Fatal gtest assertions need a void function, so a failure here is recorded but does not stop
  // the test. The caller can then receive null.
  qmx_method_result_s* compute() {
    qmx_method_result_s* out = nullptr;
    EXPECT_EQ(qmx_lowlevel_moments_compute(ctx, &X, &Y, &out), QMX_STATUS_OK) << qmx_context_last_error(ctx);
    return keep(out);
  }
  qmx_method_result_s* subset(const std::vector<int64_t>& rows) {
    qmx_method_result_s* out = nullptr;
    EXPECT_EQ(qmx_lowlevel_moments_subset_compute(ctx, &X, &Y, rows.data(), rows.size(), &out), QMX_STATUS_OK)
        << qmx_context_last_error(ctx);
    return keep(out);
  }
  // Reads a named matrix through the C getter, checks its shape and returns a copy. A null data
  // pointer becomes an empty vector, so the caller's comparison fails instead of the copy reading
  // through null.
  std::vector<double> matrix(const qmx_method_result_s* r, const char* name, int64_t rows, int64_t cols) {
    const double* data = nullptr;
    int64_t got_rows = 0, got_cols = 0;
    EXPECT_EQ(qmx_method_result_get_double_matrix(r, name, &data, &got_rows, &got_cols), QMX_STATUS_OK) << name;
    EXPECT_EQ(got_rows, rows) << name;
    EXPECT_EQ(got_cols, cols) << name;
    return data == nullptr ? std::vector<double>{} : std::vector<double>(data, data + rows * cols);
  }
};

TEST_F(MomentsApi, ComputeWritesTheFixedLayout) {
  const qmx_method_result_s* r = compute();
  ASSERT_NE(r, nullptr);
  int32_t count = 0;
  ASSERT_EQ(qmx_method_result_entry_count(r, &count), QMX_STATUS_OK);
  // Ten matrices and three scalars, all checked below. The count catches an extra entry that the
  // lookups by name would not notice.
  EXPECT_EQ(count, 13);
  // The raw entries are the record's sums about the origin, formed from its sums about its
  // rows' mean; the centred ones are the record's own.
  qmx::core::MomentStats s;
  qmx::core::SumsAbout about;
  // The expected values have to be accumulated in the same way as the result's, because the
  // comparison below is exact.
  about.own_mean = true;
  ASSERT_EQ(qmx::core::compute_moments(ctx, X, Y, s, about), QMX_STATUS_OK);
  // The two empty arguments select the origin as the reference point.
  const qmx::core::MomentStats raw = qmx::core::moments_about(s, {}, {});
  const struct {
    const char* name;
    int64_t rows, cols;
    // A reference, not a copy: raw and s must outlive the table.
    const std::vector<double>& values;
  } entries[] = {
      {"x_sum", 1, kP, raw.x_sum}, {"y_sum", 1, kQ, raw.y_sum},   {"xtx", kP, kP, raw.xtx},    {"xty", kP, kQ, raw.xty},
      {"yty", kQ, kQ, raw.yty},    {"x_mean", 1, kP, s.x_mean},   {"y_mean", 1, kQ, s.y_mean}, {"cxx", kP, kP, s.cxx},
      {"cxy", kP, kQ, s.cxy},      {"cyy", kQ, kQ, s.cyy},
  };
  // Compared with no tolerance, so the C entry must follow the same arithmetic as compute_moments,
  // down to rounding. matrix() also checks the shape, which fixes sums and means as single rows,
  // for example 1 x kP for x_sum.
  for (const auto& e : entries) EXPECT_EQ(matrix(r, e.name, e.rows, e.cols), e.values) << e.name;
  const struct {
    const char* name;
    double value;
  } scalars[] = {{"n_samples", kN}, {"n_features", kP}, {"n_targets", kQ}};
  for (const auto& e : scalars) {
    double v = 0.0;
    EXPECT_EQ(qmx_method_result_get_scalar(r, e.name, &v), QMX_STATUS_OK) << e.name;
    EXPECT_EQ(v, e.value) << e.name;
  }
}

TEST_F(MomentsApi, FullMinusFoldEqualsTheComplement) {
  const qmx_method_result_s* full = compute();
  const qmx_method_result_s* fold = subset({0, 3, 4, 9});
  // The two lists share no index and together cover rows 0 to 12. Subtracting the fold from the
  // full result must therefore leave exactly these nine rows.
  const qmx_method_result_s* rest = subset({1, 2, 5, 6, 7, 8, 10, 11, 12});
  qmx_method_result_s* train = nullptr;
  ASSERT_EQ(qmx_lowlevel_moments_subtract(ctx, full, fold, &train), QMX_STATUS_OK) << qmx_context_last_error(ctx);
  keep(train);
  double n = 0.0;
  ASSERT_EQ(qmx_method_result_get_scalar(train, "n_samples", &n), QMX_STATUS_OK);
  EXPECT_EQ(n, kN - 4);
  const struct {
    const char* name;
    int64_t rows, cols;
  } entries[] = {{"x_sum", 1, kP},  {"y_sum", 1, kQ}, {"xtx", kP, kP}, {"xty", kP, kQ}, {"yty", kQ, kQ},
                 {"x_mean", 1, kP}, {"cxx", kP, kP},  {"cxy", kP, kQ}, {"cyy", kQ, kQ}};
  for (const auto& e : entries) {
    // Subtracting sums and adding up the remaining rows directly round differently, so this
    // comparison needs a tolerance.
    moments_test::expect_field_near(matrix(train, e.name, e.rows, e.cols), matrix(rest, e.name, e.rows, e.cols), 1e-10,
                                    e.name);
  }
}

TEST_F(MomentsApi, FrameAndReadingRefusals) {
  qmx_method_result_s* full = compute();
  // Copies the valid result as a C++ object and damages the copy directly. Each copy differs from
  // full by one edit, so a refusal can be traced to that edit, and full stays usable as the other
  // operand.
  const auto edited = [&](const std::function<void(qmx_method_result_s&)>& edit) {
    auto* copy = keep(new qmx_method_result_s(*full));
    edit(*copy);
    return copy;
  };
  qmx_method_result_s* no_cxx = edited([](qmx_method_result_s& r) { r.double_matrices.erase("cxx"); });
  qmx_method_result_s* no_xty = edited([](qmx_method_result_s& r) { r.double_matrices.erase("xty"); });
  qmx_method_result_s* no_xty_shape = edited([](qmx_method_result_s& r) { r.shapes.erase("xty"); });
  // kP x 1 holds as many values as 1 x kP, so the storage size still agrees and only the shape
  // check can refuse it.
  qmx_method_result_s* column_sum = edited([](qmx_method_result_s& r) { r.shapes["x_sum"] = {kP, 1}; });
  // The recorded shape stays kQ x kQ while the storage drops to kQ * kQ - 1 values.
  qmx_method_result_s* short_yty = edited([](qmx_method_result_s& r) { r.double_matrices["yty"].pop_back(); });
  qmx_method_result_s* half_row = edited([](qmx_method_result_s& r) { r.scalars["n_samples"] = 10.5; });
  // 2^63 is a whole number, so it passes the integer check, but it is one above the largest
  // int64_t, 9223372036854775807. It has to be refused before conversion, because converting an
  // out-of-range double is undefined in C++.
  qmx_method_result_s* huge_count = edited([](qmx_method_result_s& r) { r.scalars["n_samples"] = 0x1.0p63; });
  qmx_method_result_s* no_targets = edited([](qmx_method_result_s& r) { r.scalars.erase("n_targets"); });
  // Zero is a valid integer, so this copy gets past the scalar checks and is stopped by the one on
  // dimensions.
  qmx_method_result_s* zero_features = edited([](qmx_method_result_s& r) { r.scalars["n_features"] = 0.0; });
  const std::vector<int64_t> none;
  // Two rows. Used as the full operand against all 13, it would leave 2 - 13 = -11 rows; full
  // minus itself would leave 0. Both are refused with the same message.
  const qmx_method_result_s* fold = subset({2, 7});

  using Call = std::function<qmx_status_t(qmx_context_s*, qmx_method_result_s**)>;
  const auto subtract = [&](const qmx_method_result_s* a, const qmx_method_result_s* b) -> Call {
    // Captures by value, because a and b are parameters of the outer lambda and are gone by the
    // time the table runs the call.
    return [=](qmx_context_s* c, qmx_method_result_s** out) { return qmx_lowlevel_moments_subtract(c, a, b, out); };
  };
  const qmx_matrix_view_t* x = &X;
  const qmx_matrix_view_t* y = &Y;
  struct Case {
    const char* name;
    Call call;
    qmx_status_t status;
    const char* message;  // null: the context is not written
  } cases[] = {
      {"compute: null X",
       [&](qmx_context_s* c, qmx_method_result_s** o) { return qmx_lowlevel_moments_compute(c, nullptr, y, o); },
       QMX_STATUS_NULL_POINTER, "null pointer in qmx_lowlevel_moments_compute"},
      {"subset: null Y",
       [&](qmx_context_s* c, qmx_method_result_s** o) {
         // The row list is empty too, yet a null pointer is the expected answer, so the matrix
         // check comes before the row count check.
         return qmx_lowlevel_moments_subset_compute(c, x, nullptr, none.data(), 0, o);
       },
       QMX_STATUS_NULL_POINTER, "null pointer in qmx_lowlevel_moments_subset_compute"},
      {"subset: empty list with a null pointer",
       [&](qmx_context_s* c, qmx_method_result_s** o) {
         // With a count of zero, a null row pointer is reported as an empty list, not as a null
         // pointer.
         return qmx_lowlevel_moments_subset_compute(c, x, y, nullptr, 0, o);
       },
       QMX_STATUS_INVALID_ARGUMENT, "moments subset requires at least one row index"},
      {"subtract: null held_out", subtract(full, nullptr), QMX_STATUS_NULL_POINTER,
       "null pointer in qmx_lowlevel_moments_subtract"},
      {"one result as both inputs", subtract(full, full), QMX_STATUS_INVALID_ARGUMENT,
       "moment subtraction would leave an empty/negative row set"},
      {"xty removed", subtract(full, no_xty), QMX_STATUS_INVALID_ARGUMENT, "moment result missing required matrix"},
      {"xty shape removed", subtract(no_xty_shape, fold), QMX_STATUS_INVALID_ARGUMENT,
       "moment result missing required matrix"},
      {"x_sum stored p x 1", subtract(column_sum, fold), QMX_STATUS_SHAPE_MISMATCH,
       "moment result matrix has incompatible shape"},
      {"yty one value short", subtract(full, short_yty), QMX_STATUS_INVALID_ARGUMENT,
       "moment result matrix has inconsistent storage size"},
      {"n_samples 10.5", subtract(half_row, fold), QMX_STATUS_INVALID_ARGUMENT,
       "moment result scalar is not an integer"},
      {"n_samples 2^63", subtract(huge_count, fold), QMX_STATUS_INVALID_ARGUMENT,
       "moment result scalar has invalid integer value"},
      {"n_targets absent", subtract(full, no_targets), QMX_STATUS_INVALID_ARGUMENT,
       "moment result missing required scalar"},
      {"n_features 0", subtract(zero_features, fold), QMX_STATUS_INVALID_ARGUMENT,
       "moment result has non-positive dimensions"},
      {"a subset result as full", subtract(fold, full), QMX_STATUS_INVALID_ARGUMENT,
       "moment subtraction would leave an empty/negative row set"},
  };
  // A non-null marker that is never dereferenced. Finding null afterwards proves that the call
  // itself cleared the out-pointer.
  qmx_method_result_s* const kStale = reinterpret_cast<qmx_method_result_s*>(0x1);
  for (const Case& c : cases) {
    // Neighbouring cases can expect the same text, so a message left by the previous one could
    // otherwise pass for this one.
    ctx->error[0] = '\0';
    qmx_method_result_s* out = kStale;
    EXPECT_EQ(c.call(ctx, &out), c.status) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_STREQ(ctx->error, c.message) << c.name;
    // Without a context only the out-pointer is cleared; without an out-pointer nothing happens.
    out = kStale;
    // The missing context takes precedence: cases that gave an invalid argument or a shape
    // mismatch above now give a null pointer status.
    EXPECT_EQ(c.call(nullptr, &out), QMX_STATUS_NULL_POINTER) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_EQ(c.call(ctx, nullptr), QMX_STATUS_NULL_POINTER) << c.name;
  }

  // Only the raw part of an input is read.
  qmx_method_result_s* out = nullptr;
  // Removing cxx does not matter, whereas removing xty was refused above.
  EXPECT_EQ(qmx_lowlevel_moments_subtract(ctx, no_cxx, fold, &out), QMX_STATUS_OK) << qmx_context_last_error(ctx);
  keep(out);
}

TEST_F(MomentsApi, OutOfMemoryIsReportedByName) {
  // Both inputs are built before any failure is armed, so the injected one can only hit the call
  // under test.
  const qmx_method_result_s* full = compute();
  const qmx_method_result_s* fold = subset({1});
  struct Case {
    const char* name;
    std::function<qmx_status_t(qmx_method_result_s**)> call;
  } cases[] = {
      {"qmx_lowlevel_moments_compute",
       [&](qmx_method_result_s** o) { return qmx_lowlevel_moments_compute(ctx, &X, &Y, o); }},
      {"qmx_lowlevel_moments_subset_compute",
       [&](qmx_method_result_s** o) {
         // A plain array needs no heap, so the first allocation to fail belongs to the library
         // call and not to this lambda.
         const int64_t rows[] = {0, 1};
         return qmx_lowlevel_moments_subset_compute(ctx, &X, &Y, rows, 2, o);
       }},
      {"qmx_lowlevel_moments_subtract",
       [&](qmx_method_result_s** o) { return qmx_lowlevel_moments_subtract(ctx, full, fold, o); }},
  };
  for (const Case& c : cases) {
    // Fail the first allocation, then one made late, while the result is being packed.
    for (long after : {0L, 20L}) {
      // Starts as null, so the check below shows that no partial result is handed out, not that
      // the pointer was cleared.
      qmx_method_result_s* out = nullptr;
      qmx_status_t s;
      {
        // The inner block limits the injected failure to the call. The checks after it build
        // strings and may allocate, which is also why s is declared outside.
        qmx::testing::FailAllocation fail(after);
        s = c.call(&out);
      }
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << c.name << " after " << after;
      EXPECT_EQ(out, nullptr) << c.name;
      // The case name doubles as the function name expected in the message, for example "out of
      // memory in qmx_lowlevel_moments_subtract".
      EXPECT_EQ(std::string(ctx->error), std::string("out of memory in ") + c.name);
    }
  }
}

}  // namespace
