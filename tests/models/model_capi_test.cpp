// The model C interface: pointer rules, the _alloc forms, arrays, and the conversion of
// exceptions at the boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "pls_test_support.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using pls_test::Config;
using pls_test::Context;

// Hands a model back through the C interface instead of delete, so a ModelPtr can own a raw
// handle. ScalesOfDegenerateColumnsStayImportable depends on this: a failing ASSERT returns from
// the test body at once, and the model must still be released.
struct ModelDeleter {
  void operator()(qmx_model_s* m) const noexcept { qmx_model_destroy(m); }
};
using ModelPtr = std::unique_ptr<qmx_model_s, ModelDeleter>;

// A non-null address that must never be dereferenced or freed. Tests store it in an output pointer
// before a call, so a later comparison with nullptr proves that the call wrote null. Starting from
// nullptr, the same check would pass even if the call never touched the output.
qmx_model_s* const kGarbageModel = reinterpret_cast<qmx_model_s*>(uintptr_t{0x10});
qmx_array_s* const kGarbageArray = reinterpret_cast<qmx_array_s*>(uintptr_t{0x10});

// Gives each test a live context, a config and a model fitted with 3 components on 20 rows, 10
// features and 1 target. The shapes and messages expected in the tests follow from these numbers,
// so changing them here means changing those too.
struct ModelCapi : ::testing::Test {
  // The three handles start as null because TearDown also runs when an ASSERT in SetUp fails.
  // Whatever was not created by then reaches its destroy call as null.
  qmx_context_s* ctx = nullptr;
  qmx_config_s* config = nullptr;
  qmx_model_s* model = nullptr;
  pls_test::Data train = pls_test::make_data(20, 10, 1, 41);
  qmx_matrix_view_t X{}, Y{};
  // Output storage for the prediction in OutOfMemoryAtEveryAllocation. It is allocated with the
  // fixture, before any failure is injected, so the test's own buffer is not among the allocations
  // made to fail. 64 values leave room for the 20 x 1 result.
  std::vector<double> scratch = std::vector<double>(64, 0.0);

  void SetUp() override {
    ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_create(&config), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_set_n_components(config, 3), QMX_STATUS_OK);
    // The views describe the buffers of the train member, which therefore has to stay alive and
    // keep its size for as long as a test uses X or Y.
    X = train.x_view();
    Y = train.y_view();
    ASSERT_EQ(qmx_model_fit(ctx, config, &X, &Y, &model), QMX_STATUS_OK);
  }
  // The model may already be null here: GetArray destroys it early and clears the pointer to avoid
  // a second destroy.
  void TearDown() override {
    qmx_model_destroy(model);
    qmx_config_destroy(config);
    qmx_context_destroy(ctx);
  }
  // Returns a std::string, so EXPECT_EQ compares the text rather than the pointer, and the copy
  // does not change with later calls on the context.
  std::string error() { return qmx_context_last_error(ctx); }
};

TEST_F(ModelCapi, FitNullPointers) {
  // Each flag says whether the real pointer (true) or null (false) is passed. Every row has
  // exactly one false, so the refusal can be put down to that argument alone.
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
    // Without this, the message left by the previous row would satisfy the check of the next one,
    // and the null context row could not expect an empty text.
    qmx_context_clear_error(ctx);
    qmx_model_s* out = kGarbageModel;
    EXPECT_EQ(qmx_model_fit(c.ctx ? ctx : nullptr, c.config ? config : nullptr, c.x ? &X : nullptr, c.y ? &Y : nullptr,
                            c.out ? &out : nullptr),
              QMX_STATUS_NULL_POINTER);
    // When the output pointer itself is the null argument, the call never receives the address of
    // out, which then still holds the garbage value.
    if (c.out) {
      EXPECT_EQ(out, nullptr);
    }
    // A call without a context has nowhere to leave a message, so the fixture's context must stay
    // as it was cleared.
    EXPECT_EQ(error(), c.ctx ? "null pointer in qmx_model_fit" : "");
  }
}

TEST_F(ModelCapi, FitFailureLeavesTheCoreMessageAndNoModel) {
  // The setter accepts 11 because a config knows nothing about the data. Only the fit can compare
  // it with the bound of 10 for this training set, so the refusal is expected there.
  ASSERT_EQ(qmx_config_set_n_components(config, 11), QMX_STATUS_OK);
  qmx_model_s* out = kGarbageModel;
  // The fixture's own model is left alone. The result goes to a separate pointer, so TearDown
  // still has one valid model to destroy.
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
  // The size getters take no context, so the status is the only thing to check when they refuse a
  // null.
  EXPECT_EQ(qmx_model_get_n_targets(model, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_get_n_features(nullptr, &v), QMX_STATUS_NULL_POINTER);

  // 20 rows give 20 x 1 predictions for the single target and 20 x 3 = 60 scores for the three
  // components.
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
  // The comparison is exact, without a tolerance: the _alloc form must give the same doubles as
  // the form that writes to the caller's buffer. Reading 20 values in a row needs a packed result,
  // which AllocShapes checks through the strides.
  EXPECT_EQ(std::vector<double>(static_cast<double*>(av.data), static_cast<double*>(av.data) + 20), pred);
  // The view refers to the array's own storage, so its values have to be compared before the array
  // is freed. The next call then overwrites the stale pointer.
  qmx_array_free(alloc);
  ASSERT_EQ(qmx_model_transform_alloc(ctx, model, &X, &alloc), QMX_STATUS_OK);
  ASSERT_EQ(qmx_array_view(alloc, &av), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(static_cast<double*>(av.data), static_cast<double*>(av.data) + 60), scores);
  qmx_array_free(alloc);
}

TEST_F(ModelCapi, PredictAndTransformNullPointers) {
  using Fn = qmx_status_t (*)(qmx_context_s*, const qmx_model_s*, const qmx_matrix_view_t*, const qmx_matrix_view_t*);
  // Both functions share one signature, so a single table covers them. The name serves as trace
  // label and also as the end of the expected message.
  struct Case {
    const char* name;
    Fn fn;
  };
  const Case cases[] = {{"qmx_model_predict", qmx_model_predict}, {"qmx_model_transform", qmx_model_transform}};
  std::vector<double> out(60);
  // One 20 x 1 view serves both functions although transform would need 3 columns. Each call below
  // is missing one pointer, and the null check has to answer before the shape matters.
  qmx_matrix_view_t ov = pls_test::rowmajor(out.data(), 20, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_context_clear_error(ctx);
    EXPECT_EQ(c.fn(nullptr, model, &X, &ov), QMX_STATUS_NULL_POINTER);
    const std::string message = std::string("null pointer in ") + c.name;
    EXPECT_EQ(c.fn(ctx, nullptr, &X, &ov), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(error(), message);
    // The same text is expected three times in a row. Clearing in between makes each call write it
    // anew.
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
  // An empty input: no rows and no data pointer, but still the 10 columns the model expects. It
  // must succeed and give a 0 x 3 array.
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
    // The flag picks the function and the arguments are the same for both. It is an ASSERT because
    // the lines below use the array, which would still be the garbage pointer if the call failed
    // without writing it.
    ASSERT_EQ((c.transform ? qmx_model_transform_alloc : qmx_model_predict_alloc)(ctx, model, &c.X, &a), QMX_STATUS_OK);
    // Starting at -1 keeps the 0 rows expected for the empty case from matching a value that was
    // never written.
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
    // Results are packed row by row: moving down a row skips exactly one row's columns. The empty
    // transform keeps a row stride of 3 too.
    EXPECT_EQ(v.row_stride, c.cols);
    EXPECT_EQ(v.col_stride, 1);
    EXPECT_EQ(v.data == nullptr, c.null_data);
    qmx_array_free(a);
  }
}

TEST_F(ModelCapi, AllocRefusals) {
  // The _alloc forms have to size their output from the row count of X, so a negative count is
  // refused with a message about the output shape.
  const qmx_matrix_view_t negative{nullptr, -2, 10, 10, 1, QMX_DTYPE_F64, 0};
  std::vector<double> nine(90, 0.0);
  // 9 rows of 9 columns, where the model wants 10 features. The output shape of 9 x 1 is fine, so
  // this input gets past the size check and is refused by the prediction itself.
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
  // The wording shows where a call stopped: null pointers are reported under the full function
  // name, the shape mismatch under the short name "predict".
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
  // Tested apart from the table, since the loop always passes the address of a. The last row ran
  // without a context, so the message checked here can only come from this call.
  EXPECT_EQ(qmx_model_predict_alloc(ctx, model, &X, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(error(), "null pointer in qmx_model_predict_alloc");
}

TEST_F(ModelCapi, GetArray) {
  qmx_array_s* a = kGarbageArray;
  // The fixture never enables store_scores, so asking for the scores is an unsupported request
  // rather than an empty array.
  EXPECT_EQ(qmx_model_get_array(ctx, model, QMX_MODEL_ARRAY_X_SCORES, &a), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(error(), "scores_T were not stored; enable store_scores before fit");

  // The call above set the pointer to null, so the garbage value is put back to make the next null
  // check meaningful.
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
  // Takes a copy from the array's own storage while the model still exists, to be compared after
  // the model is gone.
  const std::vector<double> before = a->data;
  qmx_model_destroy(model);
  // TearDown destroys this member again, so it must be null by then.
  model = nullptr;
  int64_t rows = 0, cols = 0;
  EXPECT_EQ(qmx_array_shape(a, &rows, &cols), QMX_STATUS_OK);
  // One coefficient row per feature and one column per target: 10 x 1.
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(cols, 1);
  qmx_matrix_view_t v{};
  ASSERT_EQ(qmx_array_view(a, &v), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(static_cast<double*>(v.data), static_cast<double*>(v.data) + 10), before);
  qmx_array_free(a);
}

// Spectra of ordinary size times 1e150, unscaled: the cross products of such X and Y
// overflow. The model a fit would make holds values its own import refuses, so the fit
// answers 7 naming the first such field and hands out nothing.
TEST(ModelFitOverflow, ExtremeMagnitudesAreRefusedNamingTheField) {
  struct Case {
    int32_t algorithm, solver;
    const char* message;
  };
  const Case cases[] = {
      {QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, "model fit overflowed: 'coefficients' is not finite"},
      {QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, "model fit overflowed: 'coefficients' is not finite"},
  };
  pls_test::Data d = pls_test::make_data(40, 24, 1, 7);
  // The scaled inputs themselves are still finite, so the refusal has to come from what the fit
  // computes and not from a check of its input.
  for (double& v : d.X) v *= 1e150;
  for (double& v : d.Y) v *= 1e150;
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.algorithm) + "/" + std::to_string(c.solver));
    qmx_context_s* ctx = nullptr;
    qmx_config_s* config = nullptr;
    ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
    ASSERT_EQ(qmx_config_create(&config), QMX_STATUS_OK);
    // The list calls all five setters, in order, before the loop looks at the first status.
    // Scaling is switched off for X and Y so that the factor of 1e150 is not divided out again
    // before the fit.
    for (const qmx_status_t s :
         {qmx_config_set_algorithm(config, static_cast<qmx_algorithm_t>(c.algorithm)),
          qmx_config_set_solver(config, static_cast<qmx_solver_t>(c.solver)), qmx_config_set_n_components(config, 2),
          qmx_config_set_scale_x(config, 0), qmx_config_set_scale_y(config, 0)}) {
      ASSERT_EQ(s, QMX_STATUS_OK);
    }
    // Each case has its own context and config, so no setting or message carries over from the
    // case before.
    qmx_model_s* out = kGarbageModel;
    EXPECT_EQ(qmx_model_fit(ctx, config, &X, &Y, &out), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(qmx_context_last_error(ctx), c.message);
    qmx_config_destroy(config);
    qmx_context_destroy(ctx);
  }
}

// A fit's scales are 1 for a constant column (or one whose spread underflows) and the square
// root of a positive double otherwise, never below 2^-537: every combination fits data with
// such columns into a model whose buffer imports again. (PCR is left out: its Jacobi SVD does
// not converge on a column whose norm underflows.)
TEST(ModelFitOverflow, ScalesOfDegenerateColumnsStayImportable) {
  pls_test::Data d = pls_test::make_data(12, 6, 1, 9);
  for (int64_t i = 0; i < d.n; ++i) {
    // With 12 rows the signs cancel in pairs, so the means of columns 1 and 2 are exactly 0 and
    // centering leaves the tiny values unchanged.
    const double sign = i % 2 == 0 ? 1.0 : -1.0;
    d.X[i * d.p + 0] = 3.0;             // constant
    d.X[i * d.p + 1] = sign * 1e-200;   // squares underflow to 0
    d.X[i * d.p + 2] = sign * 1e-160;   // squares subnormal
  }
  // Each triple holds the algorithm, the value handed to make_config, and the deflation. The trace
  // shows just the first two, which are enough to tell the rows apart.
  const int32_t combinations[][3] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 5, 0}, {0, 6, 0},
                                     {0, 7, 0}, {1, 0, 1}, {1, 5, 1}, {2, 5, 1}, {4, 0, 4}};
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  Context ctx;
  for (const auto& c : combinations) {
    SCOPED_TRACE(std::to_string(c[0]) + "/" + std::to_string(c[1]));
    Config config = pls_test::make_config(c[1], 1, 0);
    config.algorithm = static_cast<qmx_algorithm_t>(c[0]);
    config.deflation = static_cast<qmx_deflation_t>(c[2]);
    qmx_model_s* model = nullptr;
    ASSERT_EQ(qmx_model_fit(&ctx, &config, &X, &Y, &model), QMX_STATUS_OK) << ctx.error;
    // Takes ownership straight after the fit, because the ASSERTs below can leave the function.
    // The raw pointer stays in use for reading the scales.
    const ModelPtr owned(model);
    // Both degenerate kinds must give exactly 1: the constant column has no spread, and the
    // squares of 1e-200 would be 1e-400, which is 0 as a double.
    EXPECT_EQ(model->x_scale[0], 1.0);
    EXPECT_EQ(model->x_scale[1], 1.0);
    // 2^-537 is the square root of 2^-1074, the smallest positive double, and is about 2.2e-162.
    // Column 2 has squares near 1e-320, so its scale comes out around 1e-160, just above that
    // floor.
    EXPECT_GE(model->x_scale[2], 0x1p-537);
    uint64_t size = 0, written = 0;
    // Export takes two steps: ask for the size, then fill a buffer of exactly that size.
    ASSERT_EQ(qmx_model_export_size(model, &size), QMX_STATUS_OK);
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(qmx_model_export_to_buffer(model, bytes.data(), size, &written), QMX_STATUS_OK);
    // Starts as null because a failed EXPECT does not stop the loop, and the destroy below runs
    // either way.
    qmx_model_s* back = nullptr;
    EXPECT_EQ(qmx_model_import_from_buffer(&ctx, bytes.data(), size, &back), QMX_STATUS_OK) << ctx.error;
    qmx_model_destroy(back);
  }
}

// Finite in, finite out: a stored state no fit leaves but whose values are all finite (x_mean
// 1e308), or a prediction beyond the f32 range, gives 7 naming the call and the first
// non-finite value instead of writing it as a success. The output then holds every value
// computed; the _alloc forms hand out no array.
TEST(ModelOutputGuard, NonFiniteOutputFromFiniteInputIsRefused) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  // A 3-feature PLS model whose first mean is moved to 1e308 (the buffer resealed).
  const pls_test::Data d = pls_test::make_data(10, 3, 1, 5);
  qmx_config_s* config = nullptr;
  ASSERT_EQ(qmx_config_create(&config), QMX_STATUS_OK);
  ASSERT_EQ(qmx_config_set_n_components(config, 2), QMX_STATUS_OK);
  const qmx_matrix_view_t dx = d.x_view(), dy = d.y_view();
  qmx_model_s* fitted = nullptr;
  ASSERT_EQ(qmx_model_fit(ctx, config, &dx, &dy, &fitted), QMX_STATUS_OK);
  uint64_t size = 0, written = 0;
  ASSERT_EQ(qmx_model_export_size(fitted, &size), QMX_STATUS_OK);
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(qmx_model_export_to_buffer(fitted, bytes.data(), size, &written), QMX_STATUS_OK);
  // The exported bytes stand on their own, so the fitted model can go before they are edited and
  // imported.
  qmx_model_destroy(fitted);
  // Overwrites the eight bytes at offset 104 with the bit pattern of 1e308 in little-endian order.
  // The offset is tied to the export layout and has to follow it if that changes.
  qmx::core::store_le64(bytes.data() + 96 + 8, qmx::core::double_bits(1e308));  // x_mean[0]
  // The last eight bytes hold an FNV-1a hash of everything before them. It must be computed after
  // the mean is patched, or it would not match the contents.
  qmx::core::store_le64(bytes.data() + size - 8, qmx::core::fnv1a64(bytes.data(), size - 8));
  qmx_model_s* far_mean = nullptr;
  ASSERT_EQ(qmx_model_import_from_buffer(ctx, bytes.data(), size, &far_mean), QMX_STATUS_OK);
  // A predict-only model whose prediction of 1e10 is 1e40: finite, but beyond f32.
  const double B[] = {1e30};
  const double b0[] = {0.0};
  const qmx_linear_predictor_t lp{1, 1, 1, B, b0};
  qmx_model_s* large = nullptr;
  ASSERT_EQ(qmx_model_import_linear_predictor(ctx, &lp, &large), QMX_STATUS_OK);

  // Row 0 sits on the mean, row 1 reaches -1e308 - 1e308.
  const std::vector<double> x_far = {1e308, 0.5, 0.5, -1e308, 0.5, 0.5};
  const std::vector<double> x_large = {1.0, 1e10};
  enum Call { kPredict, kTransform, kPredictAlloc, kTransformAlloc };
  struct Case {
    const char* name;
    const qmx_model_s* model;
    const std::vector<double>* x;
    Call call;
    // Matters only for the calls that write to a caller's buffer. The branch for the _alloc forms
    // never reads it.
    qmx_dtype_t out_dtype;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"far mean, predict", far_mean, &x_far, kPredict, QMX_DTYPE_F64, QMX_STATUS_NUMERICAL_FAILURE,
       "qmx_model_predict wrote a non-finite value at row 1, column 0 from finite input"},
      {"far mean, transform", far_mean, &x_far, kTransform, QMX_DTYPE_F64, QMX_STATUS_NUMERICAL_FAILURE,
       "qmx_model_transform wrote a non-finite value at row 1, column 0 from finite input"},
      {"far mean, predict_alloc", far_mean, &x_far, kPredictAlloc, QMX_DTYPE_F64, QMX_STATUS_NUMERICAL_FAILURE,
       "qmx_model_predict_alloc wrote a non-finite value at row 1, column 0 from finite input"},
      {"far mean, transform_alloc", far_mean, &x_far, kTransformAlloc, QMX_DTYPE_F64, QMX_STATUS_NUMERICAL_FAILURE,
       "qmx_model_transform_alloc wrote a non-finite value at row 1, column 0 from finite input"},
      {"beyond f32, f32 output", large, &x_large, kPredict, QMX_DTYPE_F32, QMX_STATUS_NUMERICAL_FAILURE,
       "qmx_model_predict wrote a non-finite value at row 1, column 0 from finite input"},
      {"beyond f32, f64 output", large, &x_large, kPredict, QMX_DTYPE_F64, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t p = 0, width = 0;
    ASSERT_EQ(qmx_model_get_n_features(c.model, &p), QMX_STATUS_OK);
    const bool transform = c.call == kTransform || c.call == kTransformAlloc;
    // The output width depends on the call: transform writes one column per component (2 for the
    // far mean model), predict one per target (1).
    ASSERT_EQ((transform ? qmx_model_get_n_components : qmx_model_get_n_targets)(c.model, &width), QMX_STATUS_OK);
    // Both inputs hold two rows: 6 values at 3 features, or 2 values at 1 feature.
    const qmx_matrix_view_t x = pls_test::rowmajor(c.x->data(), 2, p);
    qmx_context_clear_error(ctx);
    if (c.call == kPredictAlloc || c.call == kTransformAlloc) {
      qmx_array_s* a = kGarbageArray;
      EXPECT_EQ((transform ? qmx_model_transform_alloc : qmx_model_predict_alloc)(ctx, c.model, &x, &a), c.status);
      EXPECT_EQ(a, nullptr);
      EXPECT_STREQ(qmx_context_last_error(ctx), c.message);
      continue;
    }
    // The filler is finite on purpose. If a refused call left row 1 unwritten, the -7 found there
    // would count as finite and fail the check below.
    std::vector<double> out64(static_cast<size_t>(2 * width), -7.0);
    std::vector<float> out32(static_cast<size_t>(2 * width), -7.0f);
    const bool f32 = c.out_dtype == QMX_DTYPE_F32;
    // Both buffers exist in every case, but only the one matching the output type is handed to the
    // call and read afterwards.
    void* data = f32 ? static_cast<void*>(out32.data()) : out64.data();
    const qmx_matrix_view_t out{data, 2, width, width, 1, c.out_dtype, 0};
    EXPECT_EQ((transform ? qmx_model_transform : qmx_model_predict)(ctx, c.model, &x, &out), c.status);
    EXPECT_STREQ(qmx_context_last_error(ctx), c.message);
    // Every value computed is written: row 0 in range, row 1 not (or not as f32).
    for (int32_t m = 0; m < width; ++m) {
      // Widening a float to double keeps an infinity infinite, so one check serves both output
      // types.
      const double first = f32 ? out32[m] : out64[m];
      const double second = f32 ? out32[width + m] : out64[width + m];
      EXPECT_TRUE(std::isfinite(first)) << m;
      // Row 1 has to be finite exactly when the call succeeded. For transform this covers both
      // components, not just the column 0 named in the message.
      EXPECT_EQ(std::isfinite(second), c.status == QMX_STATUS_OK) << m;
    }
  }
  qmx_model_destroy(large);
  qmx_model_destroy(far_mean);
  qmx_config_destroy(config);
  qmx_context_destroy(ctx);
}

TEST(ArrayCapi, NullArguments) {
  // A default-constructed array is enough, since each call that receives it is refused for its
  // other, null argument.
  qmx_array_s array;
  int32_t dtype = 0;
  int64_t rows = 0;
  qmx_matrix_view_t v{};
  EXPECT_EQ(qmx_array_dtype(nullptr, &dtype), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_dtype(&array, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_shape(&array, &rows, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_shape(&array, nullptr, &rows), QMX_STATUS_NULL_POINTER);
  // One variable can stand in for both outputs because the null array has to be refused.
  EXPECT_EQ(qmx_array_shape(nullptr, &rows, &rows), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_view(nullptr, &v), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_array_view(&array, nullptr), QMX_STATUS_NULL_POINTER);
  // Freeing null must do nothing. The fixture's TearDown and the calls in
  // OutOfMemoryAtEveryAllocation rely on it.
  qmx_array_free(nullptr);
  qmx_model_destroy(nullptr);
}

// Every allocation of each call is made to fail in turn: the call answers 9 with its
// own name, hands nothing out and leaks nothing, until it has enough to succeed.
TEST_F(ModelCapi, OutOfMemoryAtEveryAllocation) {
  // The calls are lambdas without captures, so they convert to plain function pointers and reach
  // the handles through the fixture passed to them.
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
         // Passes the pointer on only after success. If a failed call left the garbage address in
         // place, the EXPECT above reports it, and destroying that address would crash the test.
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
    // Built before any failure is injected, so the string's own allocation is not hit.
    const std::string message = std::string("out of memory in ") + c.name;
    // Starts as the out of memory status so that the loop runs at least once.
    qmx_status_t s = QMX_STATUS_OUT_OF_MEMORY;
    int failures = 0;
    // Each round moves the failure one allocation further, until the call finishes before reaching
    // it. The limit of 200 keeps a call that never recovers from looping forever, and the status
    // check after the loop then fails.
    for (long n = 0; s == QMX_STATUS_OUT_OF_MEMORY && n < 200; ++n) {
      {
        // The inner braces end the injection before error() and the test's own checks run, since
        // these may allocate as well.
        qmx::testing::FailAllocation guard(n);
        s = c.call(*this);
      }
      if (s == QMX_STATUS_OUT_OF_MEMORY) {
        ++failures;
        EXPECT_EQ(error(), message);
      }
    }
    EXPECT_EQ(s, QMX_STATUS_OK);
    // Guards against an empty pass: a call that succeeded in the first round would never have met
    // a failed allocation.
    EXPECT_GT(failures, 0);
  }
}

// Sizes no buffer can hold, without any real allocation: an X whose element count
// overflows is an allocation failure (9); an output of 2^62 rows is refused by the vector
// with a length error, which the boundary reports as an internal error (255).
TEST_F(ModelCapi, ImpossibleSizes) {
  // 2^58 x 64 elements overflow int64; unit strides keep every offset addressable.
  const int64_t huge_rows = int64_t{1} << 58;
  // The strides of 1 keep the largest offset at 2^58 - 1 + 63, well inside int64, so the element
  // count of 2^64 is what stops the fit. The pointers are real but cover only the 20 training
  // rows, so the refusal has to come before the elements are read.
  const qmx_matrix_view_t huge_x{train.X.data(), huge_rows, 64, 1, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t huge_y{train.Y.data(), huge_rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  qmx_model_s* m = kGarbageModel;
  EXPECT_EQ(qmx_model_fit(ctx, config, &huge_x, &huge_y, &m), QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(error(), "out of memory in qmx_model_fit");

  // The output would be 2^62 x 1, a count that still fits int64 and so passes the shape check seen
  // in AllocRefusals. At 8 bytes a value it would need 2^65 bytes, more than a vector can ever
  // hold.
  const qmx_matrix_view_t huge{nullptr, int64_t{1} << 62, 10, 10, 1, QMX_DTYPE_F64, 0};
  qmx_array_s* a = kGarbageArray;
  EXPECT_EQ(qmx_model_predict_alloc(ctx, model, &huge, &a), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(error(), "internal error in qmx_model_predict_alloc");
}

}  // namespace
