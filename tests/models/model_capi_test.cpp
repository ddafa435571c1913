// The model C interface: pointer rules, the _alloc forms, arrays, and the conversion of
// exceptions at the boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "pls_test_support.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

qmx_model_s* const kGarbageModel = reinterpret_cast<qmx_model_s*>(uintptr_t{0x10});
qmx_array_s* const kGarbageArray = reinterpret_cast<qmx_array_s*>(uintptr_t{0x10});

struct ModelCapi : ::testing::Test {
  qmx_context_s* ctx = nullptr;
  qmx_config_s* config = nullptr;
  qmx_model_s* model = nullptr;
  pls_test::Data train = pls_test::make_data(20, 10, 1, 41);
  qmx_matrix_view_t X{}, Y{};
  std::vector<double> scratch = std::vector<double>(64, 0.0);

  void SetUp() override {
    ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_create(&config), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_set_n_components(config, 3), QMX_STATUS_OK);
    X = train.x_view();
    Y = train.y_view();
    ASSERT_EQ(qmx_model_fit(ctx, config, &X, &Y, &model), QMX_STATUS_OK);
  }
  void TearDown() override {
    qmx_model_destroy(model);
    qmx_config_destroy(config);
    qmx_context_destroy(ctx);
  }
  std::string error() { return qmx_context_last_error(ctx); }
};

TEST_F(ModelCapi, FitNullPointers) {
  struct Case {
    const char* name;
    bool ctx, config, x, y, out;
  };
  const Case cases[] = {
      {"Y", true, true, true, false, true},       {"X", true, true, false, true, true},
      {"config", true, false, true, true, true},  {"out_model", true, true, true, true, false},
      {"context", false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_context_clear_error(ctx);
    qmx_model_s* out = kGarbageModel;
    EXPECT_EQ(qmx_model_fit(c.ctx ? ctx : nullptr, c.config ? config : nullptr, c.x ? &X : nullptr, c.y ? &Y : nullptr,
                            c.out ? &out : nullptr),
              QMX_STATUS_NULL_POINTER);
    if (c.out) {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(error(), c.ctx ? "null pointer in qmx_model_fit" : "");
  }
}

TEST_F(ModelCapi, FitFailureLeavesTheCoreMessageAndNoModel) {
  ASSERT_EQ(qmx_config_set_n_components(config, 11), QMX_STATUS_OK);
  qmx_model_s* out = kGarbageModel;
  EXPECT_EQ(qmx_model_fit(ctx, config, &X, &Y, &out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(error(), "n_components upper bound is 10; got 11");
}

TEST_F(ModelCapi, SizesAndPredictions) {
  int32_t v = 0;
  EXPECT_EQ(qmx_model_get_n_components(model, &v), QMX_STATUS_OK);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(qmx_model_get_n_features(model, &v), QMX_STATUS_OK);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(qmx_model_get_n_targets(model, &v), QMX_STATUS_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(qmx_model_get_n_targets(model, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_get_n_features(nullptr, &v), QMX_STATUS_NULL_POINTER);

  std::vector<double> pred(20), scores(60);
  qmx_matrix_view_t pv{}, sv{};
  ASSERT_EQ(qmx_matrix_view_init_rowmajor(&pv, pred.data(), 20, 1, QMX_DTYPE_F64), QMX_STATUS_OK);
  ASSERT_EQ(qmx_matrix_view_init_rowmajor(&sv, scores.data(), 20, 3, QMX_DTYPE_F64), QMX_STATUS_OK);
  EXPECT_EQ(qmx_model_predict(ctx, model, &X, &pv), QMX_STATUS_OK);
  EXPECT_EQ(qmx_model_transform(ctx, model, &X, &sv), QMX_STATUS_OK);
  EXPECT_EQ(error(), "");

  qmx_array_s* alloc = nullptr;
  ASSERT_EQ(qmx_model_predict_alloc(ctx, model, &X, &alloc), QMX_STATUS_OK);
  qmx_matrix_view_t av{};
  ASSERT_EQ(qmx_array_view(alloc, &av), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(static_cast<double*>(av.data), static_cast<double*>(av.data) + 20), pred);
  qmx_array_free(alloc);
  ASSERT_EQ(qmx_model_transform_alloc(ctx, model, &X, &alloc), QMX_STATUS_OK);
  ASSERT_EQ(qmx_array_view(alloc, &av), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(static_cast<double*>(av.data), static_cast<double*>(av.data) + 60), scores);
  qmx_array_free(alloc);
}

TEST_F(ModelCapi, PredictAndTransformNullPointers) {
  using Fn = qmx_status_t (*)(qmx_context_s*, const qmx_model_s*, const qmx_matrix_view_t*, const qmx_matrix_view_t*);
  struct Case {
    const char* name;
    Fn fn;
  };
  const Case cases[] = {{"qmx_model_predict", qmx_model_predict}, {"qmx_model_transform", qmx_model_transform}};
  std::vector<double> out(60);
  qmx_matrix_view_t ov = pls_test::rowmajor(out.data(), 20, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_context_clear_error(ctx);
    EXPECT_EQ(c.fn(nullptr, model, &X, &ov), QMX_STATUS_NULL_POINTER);
    const std::string message = std::string("null pointer in ") + c.name;
    EXPECT_EQ(c.fn(ctx, nullptr, &X, &ov), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(error(), message);
    qmx_context_clear_error(ctx);
    EXPECT_EQ(c.fn(ctx, model, nullptr, &ov), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(error(), message);
    qmx_context_clear_error(ctx);
    EXPECT_EQ(c.fn(ctx, model, &X, nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(error(), message);
  }
}

TEST_F(ModelCapi, AllocShapes) {
  std::vector<double> rows7(70, 0.5);
  const qmx_matrix_view_t x7 = pls_test::rowmajor(rows7.data(), 7, 10);
  const qmx_matrix_view_t x0{nullptr, 0, 10, 10, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    bool transform;
    qmx_matrix_view_t X;
    int64_t rows, cols;
    bool null_data;
  };
  const Case cases[] = {
      {"predict 7 rows", false, x7, 7, 1, false},
      {"transform 0 rows", true, x0, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_array_s* a = kGarbageArray;
    ASSERT_EQ((c.transform ? qmx_model_transform_alloc : qmx_model_predict_alloc)(ctx, model, &c.X, &a), QMX_STATUS_OK);
    int64_t rows = -1, cols = -1;
    int32_t dtype = 0;
    qmx_matrix_view_t v{};
    EXPECT_EQ(qmx_array_shape(a, &rows, &cols), QMX_STATUS_OK);
    EXPECT_EQ(qmx_array_dtype(a, &dtype), QMX_STATUS_OK);
    EXPECT_EQ(qmx_array_view(a, &v), QMX_STATUS_OK);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(cols, c.cols);
    EXPECT_EQ(dtype, QMX_DTYPE_F64);
    EXPECT_EQ(v.rows, c.rows);
    EXPECT_EQ(v.cols, c.cols);
    EXPECT_EQ(v.row_stride, c.cols);
    EXPECT_EQ(v.col_stride, 1);
    EXPECT_EQ(v.data == nullptr, c.null_data);
    qmx_array_free(a);
  }
}

TEST_F(ModelCapi, AllocRefusals) {
  const qmx_matrix_view_t negative{nullptr, -2, 10, 10, 1, QMX_DTYPE_F64, 0};
  std::vector<double> nine(90, 0.0);
  const qmx_matrix_view_t narrow = pls_test::rowmajor(nine.data(), 9, 9);
  struct Case {
    const char* name;
    bool transform;
    qmx_context_s* ctx;
    const qmx_model_s* model;
    const qmx_matrix_view_t* X;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"negative rows", false, ctx, model, &negative, QMX_STATUS_INVALID_ARGUMENT,
       "predict output shape is invalid or too large"},
      {"negative rows, transform", true, ctx, model, &negative, QMX_STATUS_INVALID_ARGUMENT,
       "transform output shape is invalid or too large"},
      {"core refusal", false, ctx, model, &narrow, QMX_STATUS_SHAPE_MISMATCH, "predict expected 10 X features, got 9"},
      {"null model", false, ctx, nullptr, &X, QMX_STATUS_NULL_POINTER, "null pointer in qmx_model_predict_alloc"},
      {"null X", true, ctx, model, nullptr, QMX_STATUS_NULL_POINTER, "null pointer in qmx_model_transform_alloc"},
      {"null context", false, nullptr, model, &X, QMX_STATUS_NULL_POINTER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_context_clear_error(ctx);
    qmx_array_s* a = kGarbageArray;
    EXPECT_EQ((c.transform ? qmx_model_transform_alloc : qmx_model_predict_alloc)(c.ctx, c.model, c.X, &a), c.status);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(error(), c.message);
  }
  EXPECT_EQ(qmx_model_predict_alloc(ctx, model, &X, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(error(), "null pointer in qmx_model_predict_alloc");
}

TEST_F(ModelCapi, GetArray) {
  qmx_array_s* a = kGarbageArray;
  EXPECT_EQ(qmx_model_get_array(ctx, model, QMX_MODEL_ARRAY_X_SCORES, &a), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(error(), "scores_T were not stored; enable store_scores before fit");

  a = kGarbageArray;
  EXPECT_EQ(qmx_model_get_array(ctx, nullptr, QMX_MODEL_ARRAY_X_MEAN, &a), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(error(), "null pointer in qmx_model_get_array");
  qmx_context_clear_error(ctx);
  EXPECT_EQ(qmx_model_get_array(ctx, model, QMX_MODEL_ARRAY_X_MEAN, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(error(), "null pointer in qmx_model_get_array");
  a = kGarbageArray;
  EXPECT_EQ(qmx_model_get_array(nullptr, model, QMX_MODEL_ARRAY_X_MEAN, &a), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(a, nullptr);

  // An array outlives its model.
  ASSERT_EQ(qmx_model_get_array(ctx, model, QMX_MODEL_ARRAY_COEFFICIENTS, &a), QMX_STATUS_OK);
  const std::vector<double> before = a->data;
  qmx_model_destroy(model);
  model = nullptr;
  int64_t rows = 0, cols = 0;
  EXPECT_EQ(qmx_array_shape(a, &rows, &cols), QMX_STATUS_OK);
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(cols, 1);
  qmx_matrix_view_t v{};
  ASSERT_EQ(qmx_array_view(a, &v), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(static_cast<double*>(v.data), static_cast<double*>(v.data) + 10), before);
  qmx_array_free(a);
}

TEST(ArrayCapi, NullArguments) {
  qmx_array_s array;
  int32_t dtype = 0;
  int64_t rows = 0;
  qmx_matrix_view_t v{};
  EXPECT_EQ(qmx_array_dtype(nullptr, &dtype), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_dtype(&array, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_shape(&array, &rows, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_shape(&array, nullptr, &rows), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_shape(nullptr, &rows, &rows), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_view(nullptr, &v), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_view(&array, nullptr), QMX_STATUS_NULL_POINTER);
  qmx_array_free(nullptr);
  qmx_model_destroy(nullptr);
}

// Every allocation of each call is made to fail in turn: the call answers 9 with its
// own name, hands nothing out and leaks nothing, until it has enough to succeed.
TEST_F(ModelCapi, OutOfMemoryAtEveryAllocation) {
  struct Case {
    const char* name;
    qmx_status_t (*call)(ModelCapi&);
  };
  const Case cases[] = {
      {"qmx_model_fit",
       [](ModelCapi& f) {
         qmx_model_s* m = kGarbageModel;
         const qmx_status_t s = qmx_model_fit(f.ctx, f.config, &f.X, &f.Y, &m);
         if (s != QMX_STATUS_OK) {
           EXPECT_EQ(m, nullptr);
         }
         qmx_model_destroy(s == QMX_STATUS_OK ? m : nullptr);
         return s;
       }},
      {"qmx_model_predict",
       [](ModelCapi& f) {
         const qmx_matrix_view_t ov = pls_test::rowmajor(f.scratch.data(), 20, 1);
         return qmx_model_predict(f.ctx, f.model, &f.X, &ov);
       }},
      {"qmx_model_predict_alloc",
       [](ModelCapi& f) {
         qmx_array_s* a = kGarbageArray;
         const qmx_status_t s = qmx_model_predict_alloc(f.ctx, f.model, &f.X, &a);
         if (s != QMX_STATUS_OK) {
           EXPECT_EQ(a, nullptr);
         }
         qmx_array_free(s == QMX_STATUS_OK ? a : nullptr);
         return s;
       }},
      {"qmx_model_get_array",
       [](ModelCapi& f) {
         qmx_array_s* a = kGarbageArray;
         const qmx_status_t s = qmx_model_get_array(f.ctx, f.model, QMX_MODEL_ARRAY_X_WEIGHTS, &a);
         if (s != QMX_STATUS_OK) {
           EXPECT_EQ(a, nullptr);
         }
         qmx_array_free(s == QMX_STATUS_OK ? a : nullptr);
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string("out of memory in ") + c.name;
    qmx_status_t s = QMX_STATUS_OUT_OF_MEMORY;
    int failures = 0;
    for (long n = 0; s == QMX_STATUS_OUT_OF_MEMORY && n < 200; ++n) {
      {
        qmx::testing::FailAllocation guard(n);
        s = c.call(*this);
      }
      if (s == QMX_STATUS_OUT_OF_MEMORY) {
        ++failures;
        EXPECT_EQ(error(), message);
      }
    }
    EXPECT_EQ(s, QMX_STATUS_OK);
    EXPECT_GT(failures, 0);
  }
}

// Sizes no buffer can hold, without any real allocation: an X whose element count
// overflows is an allocation failure (9); an output of 2^62 rows is refused by the vector
// with a length error, which the boundary reports as an internal error (255).
TEST_F(ModelCapi, ImpossibleSizes) {
  // 2^58 x 64 elements overflow int64; unit strides keep every offset addressable.
  const int64_t huge_rows = int64_t{1} << 58;
  const qmx_matrix_view_t huge_x{train.X.data(), huge_rows, 64, 1, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t huge_y{train.Y.data(), huge_rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  qmx_model_s* m = kGarbageModel;
  EXPECT_EQ(qmx_model_fit(ctx, config, &huge_x, &huge_y, &m), QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(error(), "out of memory in qmx_model_fit");

  const qmx_matrix_view_t huge{nullptr, int64_t{1} << 62, 10, 10, 1, QMX_DTYPE_F64, 0};
  qmx_array_s* a = kGarbageArray;
  EXPECT_EQ(qmx_model_predict_alloc(ctx, model, &huge, &a), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(error(), "internal error in qmx_model_predict_alloc");
}

}  // namespace
