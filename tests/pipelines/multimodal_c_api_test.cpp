// Wrapper rules of the exported multimodal calls: pointers, output views, capacities,
// error text, and allocation failure.
#include <functional>

#include <gtest/gtest.h>

#include "core/context.hpp"
#include "pipelines/multimodal_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using qmx::testing::Sources;

struct Fitted {
  qmx_context_s* ctx = nullptr;
  Sources s{8, 4, 2, 3, {"a", "b"}};
  qmx_multimodal_pipeline_s* p = nullptr;
  qmx_multimodal_classifier_s* m = nullptr;
  qmx_params_s* params = nullptr;
  Fitted() {
    qmx_context_create(&ctx);
    const auto r = s.recipe();
    qmx_multimodal_pipeline_create(ctx, &r, &p);
    const auto y = s.y_view();
    EXPECT_EQ(qmx_multimodal_pipeline_fit(ctx, p, 3, s.views, &y), QMX_STATUS_OK);
    params = qmx::testing::logistic_params(ctx, 2);
    const auto cr = qmx::testing::classifier_recipe(s, params);
    qmx_multimodal_classifier_create(ctx, &cr, &m);
    s.labels = {1, 2, 1, 2, 1, 2, 2, 1};
    EXPECT_EQ(qmx_multimodal_classifier_fit(ctx, m, 3, s.views, s.labels.data(), 8), QMX_STATUS_OK);
  }
  ~Fitted() {
    qmx_multimodal_pipeline_destroy(p);
    qmx_multimodal_classifier_destroy(m);
    qmx_params_destroy(params);
    qmx_context_destroy(ctx);
  }
};

TEST(MultimodalCApi, EdgeCases) {
  Fitted f;
  const int64_t width = 4 + 2 + 1 + 2;
  std::vector<double> buf(64 * 16, -1);
  std::vector<int64_t> labels(8);
  qmx_multimodal_source_view_v1_t broken[3] = {f.s.views[0], f.s.views[1], f.s.views[2]};
  broken[0].name = "wrong";
  const struct {
    const char* name;
    std::function<qmx_status_t()> call;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"create: null out, null context", [] { return qmx_multimodal_pipeline_create(nullptr, nullptr, nullptr); },
       QMX_STATUS_NULL_POINTER, ""},
      {"predict: two columns",
       [&] {
         const qmx_matrix_view_t o{buf.data(), 8, 2, 2, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal output must have the requested float64 shape/strides"},
      {"predict: float32 output",
       [&] {
         const qmx_matrix_view_t o{buf.data(), 8, 1, 1, 1, QMX_DTYPE_F32, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal output must have the requested float64 shape/strides"},
      {"predict: null out", [&] { return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, nullptr); },
       QMX_STATUS_NULL_POINTER, ""},
      {"predict: null out after a source failure",
       [&] { return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, broken, nullptr); }, QMX_STATUS_SHAPE_MISMATCH,
       "multimodal source identity, dtype, shape or order mismatch"},
      {"predict: row stride overflows",
       [&] {
         const qmx_matrix_view_t o{buf.data(), 8, 1, int64_t{1} << 58, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_STRIDE_INVALID, "multimodal output byte strides overflow"},
      {"transform: column stride overflows",
       [&] {
         const qmx_matrix_view_t o{buf.data(), 8, width, 1, int64_t{1} << 58, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_transform(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_STRIDE_INVALID, "multimodal output byte strides overflow"},
      {"labels: one too few",
       [&] { return qmx_multimodal_classifier_predict_labels(f.ctx, f.m, 3, f.s.views, labels.data(), 7); },
       QMX_STATUS_SHAPE_MISMATCH, ""},
      {"labels: null output",
       [&] { return qmx_multimodal_classifier_predict_labels(f.ctx, f.m, 3, f.s.views, nullptr, 8); },
       QMX_STATUS_NULL_POINTER, ""},
      {"proba: wrong width",
       [&] {
         const qmx_matrix_view_t o{buf.data(), 8, 3, 3, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_classifier_predict_proba(f.ctx, f.m, 3, f.s.views, &o);
       },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal output must have the requested float64 shape/strides"},
      {"export: null dst",
       [&] {
         uint64_t n = 1;
         return qmx_multimodal_pipeline_export_to_buffer(f.ctx, f.p, nullptr, 10, &n);
       },
       QMX_STATUS_NULL_POINTER, ""},
      {"fit: null handle", [&] { return qmx_multimodal_pipeline_fit(f.ctx, nullptr, 3, f.s.views, nullptr); },
       QMX_STATUS_NULL_POINTER, ""},
      {"success after failure",
       [&] {
         const qmx_matrix_view_t o{buf.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_OK, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    f.ctx->set_error("stale");
    EXPECT_EQ(k.call(), k.status);
    if (std::string(k.name) != "create: null out, null context") {
      EXPECT_STREQ(qmx_context_last_error(f.ctx), k.message);
    }
  }
  qmx_multimodal_pipeline_s* out = reinterpret_cast<qmx_multimodal_pipeline_s*>(&buf);
  const auto r = f.s.recipe();
  EXPECT_EQ(qmx_multimodal_pipeline_create(nullptr, &r, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
}

TEST(MultimodalCApi, QueriesOnUnfittedObjects) {
  Fitted f;
  const auto r = f.s.recipe();
  qmx_multimodal_pipeline_s* p = nullptr;
  ASSERT_EQ(qmx_multimodal_pipeline_create(f.ctx, &r, &p), QMX_STATUS_OK);
  int64_t cols = 5;
  EXPECT_EQ(qmx_multimodal_pipeline_transform_cols(p, &cols), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(cols, 0);
  EXPECT_EQ(qmx_multimodal_pipeline_transform_cols(p, nullptr), QMX_STATUS_NULL_POINTER);
  std::vector<double> out(8);
  const qmx_matrix_view_t o{out.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_multimodal_pipeline_predict(f.ctx, p, 3, f.s.views, &o), QMX_STATUS_NOT_FITTED);
  EXPECT_STREQ(qmx_context_last_error(f.ctx), "multimodal pipeline is not fitted");
  uint64_t size = 3;
  EXPECT_EQ(qmx_multimodal_pipeline_export_size(f.ctx, p, &size), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(size, 0u);
  qmx_multimodal_pipeline_destroy(p);

  const auto cr = qmx::testing::classifier_recipe(f.s, f.params);
  qmx_multimodal_classifier_s* m = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_create(f.ctx, &cr, &m), QMX_STATUS_OK);
  uint64_t n = 4;
  EXPECT_EQ(qmx_multimodal_classifier_n_outputs(m, &n), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(n, 0u);
  int64_t count = 4;
  EXPECT_EQ(qmx_multimodal_classifier_classes(m, nullptr, 0, &count), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_multimodal_classifier_transform_cols(m, &cols), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_multimodal_classifier_export_size(f.ctx, m, &size), QMX_STATUS_NOT_FITTED);
  EXPECT_STREQ(qmx_context_last_error(f.ctx), "multimodal classifier is not fitted");
  qmx_multimodal_classifier_destroy(m);
}

TEST(MultimodalCApi, ColumnMajorTransformOutput) {
  Fitted f;
  const int64_t width = 9;
  std::vector<double> row_major(8 * width), col_major(8 * width);
  const qmx_matrix_view_t a{row_major.data(), 8, width, width, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t b{col_major.data(), 8, width, 1, 8, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_multimodal_pipeline_transform(f.ctx, f.p, 3, f.s.views, &a), QMX_STATUS_OK);
  ASSERT_EQ(qmx_multimodal_classifier_transform(f.ctx, f.m, 3, f.s.views, &b), QMX_STATUS_OK);
  for (int64_t r = 0; r < 8; ++r) {
    for (int64_t j = 0; j < width; ++j) EXPECT_EQ(col_major[j * 8 + r], row_major[r * width + j]);
  }
}

TEST(MultimodalCApi, AllocationFailureLeavesTheObjectUnchanged) {
  Fitted f;
  std::vector<double> before(8), after(8);
  const qmx_matrix_view_t o{before.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o), QMX_STATUS_OK);
  const auto y = f.s.y_view();
  // Fail the allocations of a refit one after another: each failure gives 9 (nested calls keep
  // their own texts) and keeps the fit.
  for (long n = 0; n < 40; n += 3) {
    qmx_status_t st;
    {
      qmx::testing::FailAllocation fail(n);
      st = qmx_multimodal_pipeline_fit(f.ctx, f.p, 3, f.s.views, &y);
    }
    if (st == QMX_STATUS_OK) break;
    EXPECT_EQ(st, QMX_STATUS_OUT_OF_MEMORY) << n;
    const qmx_matrix_view_t a{after.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
    ASSERT_EQ(qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &a), QMX_STATUS_OK);
    EXPECT_EQ(after, before);
  }
  qmx_multimodal_pipeline_s* out = nullptr;
  const auto r = f.s.recipe();
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_multimodal_pipeline_create(f.ctx, &r, &out), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_STREQ(qmx_context_last_error(f.ctx), "out of memory");
  EXPECT_EQ(out, nullptr);
}

}  // namespace
