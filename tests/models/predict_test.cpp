// Prediction, latent transform and model arrays on fitted and hand-built models.
#include "models/predict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/fits.hpp"
#include "pls_test_support.hpp"
#include "virazo/model.h"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::Model;

// The literal messages in ViewAndShapeChecks spell these sizes out: "10 X features" is kP, "(5,
// 2)" is kQ and "(5, 3)" is kK. Changing a constant means changing those strings too.
constexpr int64_t kP = 10;
constexpr int64_t kQ = 2;
constexpr int64_t kK = 3;

// GoogleTest builds a new fixture object for each TEST_F, so every test refits and none sees
// another's model. The two data sets use different seeds and so different loadings. That is fine
// because the predictions are compared with the model's own arithmetic, not with Y.
struct Fitted : ::testing::Test {
  pls_test::Data train = pls_test::make_data(30, kP, kQ, 21);
  pls_test::Data test = pls_test::make_data(11, kP, kQ, 22);
  ModelHolder model;
  // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference model
  // without checking it.
  void SetUp() override {
    ASSERT_EQ(qmx::core::fit_model(nullptr, pls_test::make_config(QMX_SOLVER_NIPALS, kK), train.x_view(),
                                   train.y_view(), model),
              QMX_STATUS_OK);
  }
  // y_mean + (x - x_mean) B with the features added in order.
  std::vector<double> expected(const std::vector<double>& X, int64_t n) const {
    // X is row-major and unscaled. There is no division by x_scale because the coefficients apply
    // to raw centred units.
    std::vector<double> out(static_cast<size_t>(n * kQ));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t m = 0; m < kQ; ++m) {
        // The order of additions matters: floating-point sums are not associative and callers
        // compare with EXPECT_EQ. Starting from zero and adding y_mean last could change the last
        // bit and fail the layout tests.
        double s = model->y_mean[m];
        for (int64_t j = 0; j < kP; ++j) s += (X[i * kP + j] - model->x_mean[j]) * model->coefficients[j * kQ + m];
        out[i * kQ + m] = s;
      }
    }
    return out;
  }
};

// A view of the n x c matrix `rm` (row-major) in another layout, backed by `storage`.
enum class Layout { kRowMajor, kColMajor, kStrided };

// The returned view points into storage, so the caller must keep that vector alive and must not
// resize it while the view is in use. The matrix rm is copied and may be a temporary.
template <class T>
qmx_matrix_view_t layout_view(const std::vector<double>& rm, int64_t n, int64_t c, Layout layout,
                              std::vector<T>& storage) {
  // Strides count elements, not bytes. These starting values are the row-major case, which is why
  // the branches below handle only the other two.
  int64_t rs = c, cs = 1;
  if (layout == Layout::kColMajor) {
    rs = 1;
    cs = n;
  } else if (layout == Layout::kStrided) {
    // Both strides leave gaps. With c = 10 the row stride is 23: row 0 uses elements 0, 2, ..., 18
    // and row 1 starts at 23.
    rs = 2 * c + 3;
    cs = 2;
  }
  // The size bounds the last element used in every layout. For 11 x 10 strided, that element is 10
  // * 23 + 9 * 2 = 248 and the buffer holds 11 * 23 + 20 + 1 = 274. The -99 filler makes a wrong
  // stride show: an input read from a gap would spoil the exact comparison.
  storage.assign(static_cast<size_t>(n * (rs > cs ? rs : cs) + c * cs + 1), static_cast<T>(-99));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < c; ++j) storage[i * rs + j * cs] = static_cast<T>(rm[i * c + j]);
  }
  // The dtype is inferred from the element size alone, so T must be double or float.
  const qmx_dtype_t dtype = sizeof(T) == sizeof(double) ? QMX_DTYPE_F64 : QMX_DTYPE_F32;
  return qmx_matrix_view_t{storage.data(), n, c, rs, cs, dtype, 0};
}

// The result is row-major whatever the strides of v, so outputs in different layouts compare
// directly with expected(). Widening float to double is exact.
template <class T>
std::vector<double> read_back(const qmx_matrix_view_t& v, const std::vector<T>& storage) {
  std::vector<double> out;
  for (int64_t i = 0; i < v.rows; ++i) {
    for (int64_t j = 0; j < v.cols; ++j)
      out.push_back(static_cast<double>(storage[i * v.row_stride + j * v.col_stride]));
  }
  return out;
}

TEST_F(Fitted, PredictionIsTheSameInEveryLayout) {
  const std::vector<double> want = expected(test.X, test.n);
  for (Layout in : {Layout::kRowMajor, Layout::kColMajor, Layout::kStrided}) {
    for (Layout out : {Layout::kRowMajor, Layout::kColMajor, Layout::kStrided}) {
      // The trace packs both layouts into two digits: 12 means column-major input and strided
      // output.
      SCOPED_TRACE(static_cast<int>(in) * 10 + static_cast<int>(out));
      std::vector<double> x_storage, out_storage;
      const qmx_matrix_view_t xv = layout_view(test.X, test.n, kP, in, x_storage);
      const qmx_matrix_view_t ov = layout_view(std::vector<double>(test.n * kQ, 0.0), test.n, kQ, out, out_storage);
      Context ctx;
      // The old message must be gone after a successful call, which the empty-string check below
      // confirms.
      ctx.set_error("stale");
      ASSERT_EQ(qmx::core::predict_into(&ctx, *model, xv, ov), QMX_STATUS_OK);
      EXPECT_STREQ(ctx.error, "");
      // Exact equality requires predict_into to add the terms in the same order for all nine
      // layout pairs.
      EXPECT_EQ(read_back(ov, out_storage), want);
    }
  }
}

TEST_F(Fitted, SinglePrecisionIsWidenedThenNarrowed) {
  std::vector<double> widened(test.X.size());
  // The reference has to start from the rounded inputs, since the f32 view can hold nothing finer.
  // Feeding test.X itself to expected() would differ by the float rounding.
  for (size_t e = 0; e < widened.size(); ++e) widened[e] = static_cast<double>(static_cast<float>(test.X[e]));
  const std::vector<double> want = expected(widened, test.n);
  std::vector<float> x32, out32;
  std::vector<double> out64;
  const qmx_matrix_view_t xv = layout_view(test.X, test.n, kP, Layout::kStrided, x32);
  const qmx_matrix_view_t o64 = layout_view(std::vector<double>(want.size()), test.n, kQ, Layout::kRowMajor, out64);
  const qmx_matrix_view_t o32 = layout_view(std::vector<double>(want.size()), test.n, kQ, Layout::kColMajor, out32);
  // The same f32 input goes to an f64 and an f32 output. The first shows that the sums are carried
  // in double, the second that rounding to float happens once, when the result is stored.
  ASSERT_EQ(qmx::core::predict_into(nullptr, *model, xv, o64), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::predict_into(nullptr, *model, xv, o32), QMX_STATUS_OK);
  EXPECT_EQ(read_back(o64, out64), want);
  const std::vector<double> got32 = read_back(o32, out32);
  for (size_t e = 0; e < want.size(); ++e) EXPECT_EQ(got32[e], static_cast<double>(static_cast<float>(want[e])));
}

TEST_F(Fitted, NonFiniteInputStopsAfterTheRowsBeforeIt) {
  struct Case {
    const char* name;
    int64_t row, col;
    double value;
    const char* message;
  };
  const Case cases[] = {
      {"NaN at row 3", 3, 0, std::numeric_limits<double>::quiet_NaN(), "X contains NaN or Inf at row 3 col 0"},
      {"Inf at row 6", 6, 4, std::numeric_limits<double>::infinity(), "X contains NaN or Inf at row 6 col 4"},
      {"NaN in the first row", 0, 9, std::numeric_limits<double>::quiet_NaN(), "X contains NaN or Inf at row 0 col 9"},
  };
  const std::vector<double> clean = expected(test.X, test.n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> X = test.X;
    // One entry is spoiled in a fresh copy, so the cases do not affect each other and the rows
    // before it still match clean.
    X[c.row * kP + c.col] = c.value;
    std::vector<double> out(static_cast<size_t>(test.n * kQ), -1.0);
    Context ctx;
    EXPECT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(X.data(), test.n, kP),
                                      pls_test::rowmajor(out.data(), test.n, kQ)),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
    // Output is written row by row up to the bad one. For row 3, entries 0 to 5 hold predictions
    // and 6 to 21 keep the -1 fill; for row 0 nothing is written.
    for (int64_t e = 0; e < test.n * kQ; ++e) EXPECT_EQ(out[e], e < c.row * kQ ? clean[e] : -1.0) << e;
  }
}

TEST_F(Fitted, ViewAndShapeChecks) {
  std::vector<double> x(64 * kP, 1.0), o(64 * kK, 0.0);
  // The dtype is a plain int32_t so that a case can pass a number such as 9. The table separates
  // that, an invalid argument, from known but unsupported types such as I32, a dtype mismatch.
  const auto v = [](std::vector<double>& s, int64_t r, int64_t c, int32_t dtype = QMX_DTYPE_F64) {
    qmx_matrix_view_t view = pls_test::rowmajor(s.data(), r, c);
    view.dtype = static_cast<qmx_dtype_t>(dtype);
    return view;
  };
  // Only the pointer is wrong; shape and dtype stay valid, so the null is the sole cause of the
  // refusal.
  qmx_matrix_view_t null_x = v(x, 5, kP);
  null_x.data = nullptr;
  // Two rows reaching element row_stride + cols - 1; its byte offset must fit in int64.
  const auto two_rows = [&v](std::vector<double>& s, int64_t c, int64_t row_stride, int32_t dtype = QMX_DTYPE_F64) {
    // Two rows are the fewest for which the row stride affects the reach. The buffers are far
    // smaller than these strides claim, so every such case must be refused before an element is
    // touched.
    qmx_matrix_view_t view = v(s, 2, c, dtype);
    view.row_stride = row_stride;
    return view;
  };
  // With 9 columns the last element is row_stride + 8. For f64, stride 2^60 - 9 reaches element
  // 2^60 - 1, byte offset 2^63 - 8, which fits; one more gives 2^63, which does not. For f32, 2^61
  // - 9 reaches byte 2^63 - 4. The fitting views have 9 features rather than 10, so the width
  // check refuses them next.
  constexpr int64_t k60 = int64_t{1} << 60, k61 = int64_t{1} << 61;
  struct Case {
    const char* name;
    bool transform;
    qmx_matrix_view_t X, out;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"9 features", false, v(x, 5, 9), v(o, 5, kQ), QMX_STATUS_SHAPE_MISMATCH,
       "predict expected 10 X features, got 9"},
      {"output columns", false, v(x, 5, kP), v(o, 5, 1), QMX_STATUS_SHAPE_MISMATCH,
       "predict output shape must be (5, 2)"},
      {"output rows", false, v(x, 5, kP), v(o, 4, kQ), QMX_STATUS_SHAPE_MISMATCH,
       "predict output shape must be (5, 2)"},
      {"null X", false, null_x, v(o, 5, kQ), QMX_STATUS_NULL_POINTER, "X matrix view is invalid: null pointer"},
      {"i32 X", false, v(x, 5, kP, QMX_DTYPE_I32), v(o, 5, kQ), QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"bad output dtype", false, v(x, 5, kP), v(o, 5, kQ, 9), QMX_STATUS_INVALID_ARGUMENT,
       "output matrix view is invalid: invalid argument"},
      {"i64 output", false, v(x, 5, kP), v(o, 5, kQ, QMX_DTYPE_I64), QMX_STATUS_DTYPE_MISMATCH,
       "output dtype must be f64 or f32"},
      {"transform features", true, v(x, 5, 11), v(o, 5, kK), QMX_STATUS_SHAPE_MISMATCH,
       "transform expected 10 X features, got 11"},
      {"transform output", true, v(x, 5, kP), v(o, 5, kQ), QMX_STATUS_SHAPE_MISMATCH,
       "transform output shape must be (5, 3)"},
      {"X reach at the f64 limit: the width decides", false, two_rows(x, 9, k60 - 9), v(o, 2, kQ),
       QMX_STATUS_SHAPE_MISMATCH, "predict expected 10 X features, got 9"},
      {"X reach one past", false, two_rows(x, 9, k60 - 8), v(o, 2, kQ), QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"f32 X reach at its limit", false, two_rows(x, 9, k61 - 9, QMX_DTYPE_F32), v(o, 2, kQ),
       QMX_STATUS_SHAPE_MISMATCH, "predict expected 10 X features, got 9"},
      {"output reach one past", true, v(x, 2, kP), two_rows(o, kK, k61), QMX_STATUS_STRIDE_INVALID,
       "output matrix view is invalid: stride invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    const qmx_status_t s = c.transform ? qmx::core::transform_into(&ctx, *model, c.X, c.out)
                                       : qmx::core::predict_into(&ctx, *model, c.X, c.out);
    EXPECT_EQ(s, c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

TEST(Predict, SingleTargetOutputShapeMessage) {
  const pls_test::Data d = pls_test::make_data(12, 10, 1, 3);
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(nullptr, pls_test::make_config(QMX_SOLVER_NIPALS, 2), d.x_view(), d.y_view(), model),
            QMX_STATUS_OK);
  // Ten entries back the 5 x 2 output that is requested. A model with one target still expects a
  // two-dimensional shape, (5, 1).
  std::vector<double> out(10);
  Context ctx;
  EXPECT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(d.X.data(), 5, 10),
                                    pls_test::rowmajor(out.data(), 5, 2)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "predict output shape must be (5, 1)");
}

// The raw training X goes in, so transform_into has to apply the model's own centring and scaling
// to arrive at the scores the fit stored.
TEST_F(Fitted, TransformGivesTheTrainingScores) {
  std::vector<double> scores(static_cast<size_t>(train.n * kK), 0.0);
  ASSERT_EQ(qmx::core::transform_into(nullptr, *model, train.x_view(), pls_test::rowmajor(scores.data(), train.n, kK)),
            QMX_STATUS_OK);
  pls_test::expect_close(scores, model->x_scores.data(), model->x_scores.size(), 1e-10, "scores");
}

// A predict-only model as the linear-predictor constructors build it: no components,
// zero means, the intercept in y_mean.
Model linear_predictor() {
  // The component vectors are left empty; later tests rely on that.
  Model m;
  m.algorithm = static_cast<qmx_algorithm_t>(qmx::core::kAlgoLinearPredictor);
  m.n_features = 2;
  m.n_targets = 1;
  m.n_samples = 0;
  m.x_mean = {0.0, 0.0};
  m.x_scale = {1.0, 1.0};
  m.y_mean = {0.5};
  m.y_scale = {1.0};
  m.coefficients = {2.0, -1.0};
  return m;
}

TEST(Predict, LinearPredictor) {
  const Model m = linear_predictor();
  std::vector<double> X = {1.0, 2.0, 3.0, 0.0}, out(2);
  ASSERT_EQ(
      qmx::core::predict_into(nullptr, m, pls_test::rowmajor(X.data(), 2, 2), pls_test::rowmajor(out.data(), 2, 1)),
      QMX_STATUS_OK);
  // Row (1, 2) gives 0.5 + 2 - 2 = 0.5 and row (3, 0) gives 0.5 + 6 - 0 = 6.5. All these values
  // are exact in binary, so equality holds without a tolerance.
  EXPECT_EQ(out, (std::vector<double>{0.5, 6.5}));
  // The latent transform is refused before any view is looked at.
  Context ctx;
  // Null data and negative sizes would fail a view check with a different status, so UNSUPPORTED
  // shows that the model is tested first.
  const qmx_matrix_view_t invalid{nullptr, -1, -1, 0, 0, QMX_DTYPE_UNKNOWN, 0};
  EXPECT_EQ(qmx::core::transform_into(&ctx, m, invalid, invalid), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "an imported linear predictor supports PREDICT only; latent transform is unavailable");
}

TEST(Predict, ModelWithoutComponentVectors) {
  // A fit may keep only means, scales and coefficients while recording K components.
  Model m = linear_predictor();
  // Changing the algorithm rules out the linear-predictor refusal, and the 1 x 2 output matches
  // the two recorded components. What remains to refuse is the empty rotations.
  m.algorithm = QMX_ALGO_SPARSE_PLS;
  m.n_components = 2;
  std::vector<double> X = {1.0, 2.0}, out(2);
  Context ctx;
  EXPECT_EQ(
      qmx::core::transform_into(&ctx, m, pls_test::rowmajor(X.data(), 1, 2), pls_test::rowmajor(out.data(), 1, 2)),
      QMX_STATUS_UNSUPPORTED);
  qmx::core::ArrayHolder array;
  EXPECT_EQ(qmx::core::model_array(&ctx, m, QMX_MODEL_ARRAY_X_ROTATIONS, array), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(array, nullptr);
}

TEST_F(Fitted, ArrayTags) {
  const int64_t n = train.n;
  struct Case {
    int32_t tag;
    int64_t rows, cols;
    // The pointers refer to vectors inside the fixture's model, which outlives the table.
    const std::vector<double>* source;
  };
  // Means and scales come back as single rows, matrices as features or targets by components. Tags
  // 1 and 4 both return y_mean.
  const Case cases[] = {
      {0, kP, kQ, &model->coefficients}, {1, 1, kQ, &model->y_mean},      {2, 1, kP, &model->x_mean},
      {3, 1, kP, &model->x_scale},       {4, 1, kQ, &model->y_mean},      {5, 1, kQ, &model->y_scale},
      {6, kP, kK, &model->x_weights},    {7, kP, kK, &model->x_loadings}, {8, kQ, kK, &model->y_loadings},
      {9, kP, kK, &model->x_rotations},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    qmx::core::ArrayHolder array;
    Context ctx;
    ASSERT_EQ(qmx::core::model_array(&ctx, *model, c.tag, array), QMX_STATUS_OK);
    EXPECT_EQ(array->dtype, QMX_DTYPE_F64);
    EXPECT_EQ(array->rows, c.rows);
    EXPECT_EQ(array->cols, c.cols);
    EXPECT_EQ(array->data, *c.source);
  }
  // Scores exist only when the fit stored them (make_config asks for them).
  qmx::core::ArrayHolder scores;
  ASSERT_EQ(qmx::core::model_array(nullptr, *model, QMX_MODEL_ARRAY_Y_SCORES, scores), QMX_STATUS_OK);
  EXPECT_EQ(scores->rows, n);
  EXPECT_EQ(scores->cols, kK);
}

// The third argument of make_config turns score storage off, which is what tags 10 and 11 depend
// on. Tags 12 and -1 lie just outside the accepted range on either side.
TEST(ModelArray, Refusals) {
  const pls_test::Data d = pls_test::make_data(12, 6, 1, 4);
  ModelHolder no_scores;
  ASSERT_EQ(
      qmx::core::fit_model(nullptr, pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0), d.x_view(), d.y_view(), no_scores),
      QMX_STATUS_OK);
  struct Case {
    int32_t tag;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {10, QMX_STATUS_UNSUPPORTED, "scores_T were not stored; enable store_scores before fit"},
      {11, QMX_STATUS_UNSUPPORTED, "y_scores_U were not stored; enable store_scores before fit"},
      {12, QMX_STATUS_INVALID_ARGUMENT, "invalid model array tag 12"},
      {-1, QMX_STATUS_INVALID_ARGUMENT, "invalid model array tag -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The holder starts non-null so that the final check proves a refusal resets it, rather than
    // leaving an old array for the caller.
    qmx::core::ArrayHolder array = std::make_unique<qmx::core::Array>();
    Context ctx;
    EXPECT_EQ(qmx::core::model_array(&ctx, *no_scores, c.tag, array), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(array, nullptr);
  }
}

// With no components recorded, tags 6 to 9 succeed with zero columns. ModelWithoutComponentVectors
// covers the contrast: two recorded components but no vectors is refused.
TEST(ModelArray, LinearPredictorHasEmptyComponentArrays) {
  const Model m = linear_predictor();
  for (int32_t tag = 6; tag <= 9; ++tag) {
    qmx::core::ArrayHolder array;
    ASSERT_EQ(qmx::core::model_array(nullptr, m, tag, array), QMX_STATUS_OK) << tag;
    EXPECT_EQ(array->cols, 0);
    EXPECT_TRUE(array->data.empty());
  }
}

}  // namespace
