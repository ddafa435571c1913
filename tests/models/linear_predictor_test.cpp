// Predict-only models from an affine predictor: from a caller record and from the named
// entries of a method result.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "models/pls_test_support.hpp"
#include "models/predict.hpp"
#include "virazo/model_io.h"

namespace {

using pls_test::Context;
using pls_test::ModelHolder;
using qmx::core::MethodResult;

// Builds models without a fit, through the C entry points that take a caller's record or a method
// result, and checks the stored fields, the predictions and the refusals. Accepted models go into
// a holder that owns them, and predictions run through the same predict_into that fitted models
// use. The refusal tests are tables: each row breaks one thing in an otherwise good input and
// names the exact message expected. They use a fresh context per row, and an out pointer that
// starts non-null, so that the null found afterwards must have been written by the call.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the widths from the model, so x must hold rows * n_features values, row after row. A
// failed prediction is recorded as a test failure but still returns the zero-filled vector, so the
// caller's own comparison goes on to run.
std::vector<double> predict(Context& ctx, const qmx_model_s& m, const std::vector<double>& x, int64_t rows) {
  std::vector<double> out(static_cast<size_t>(rows * m.n_targets), 0.0);
  EXPECT_EQ(qmx::core::predict_into(&ctx, m, pls_test::rowmajor(x.data(), rows, m.n_features),
                                    pls_test::rowmajor(out.data(), rows, m.n_targets)),
            QMX_STATUS_OK)
      << ctx.error;
  return out;
}

TEST(LinearPredictor, PredictsInterceptPlusXB) {
  Context ctx;
  // Plants an old message, so the empty error text checked below shows that a successful import
  // clears it.
  ctx.set_error("stale");
  const double B[] = {2.0};
  const double b0[] = {0.5};
  const qmx_linear_predictor_t lp{10, 1, 1, B, b0};
  qmx_model_s* raw = nullptr;
  ASSERT_EQ(qmx_model_import_linear_predictor(&ctx, &lp, &raw), QMX_STATUS_OK);
  const ModelHolder m(raw);
  EXPECT_STREQ(ctx.error, "");
  // 0.5 + 3.0 * 2.0 = 6.5, and each of these values is exact in binary, so plain equality holds
  // without a tolerance.
  EXPECT_EQ(predict(ctx, *m, {3.0}, 1), std::vector<double>{6.5});
  EXPECT_EQ(m->algorithm, QMX_ALGO_LINEAR_PREDICTOR);
  EXPECT_EQ(m->n_samples, 10u);
  EXPECT_EQ(m->n_components, 0);
  EXPECT_EQ(m->max_iter, 1);
  // One sum checks five flags at once: with flags of 0 or 1 it is 0 exactly when all of them are
  // off.
  EXPECT_EQ(m->center_x + m->scale_x + m->center_y + m->scale_y + m->store_scores, 0);
  // A mean of 0 and a scale of 1 make centring and scaling the identity, (x - 0) / 1 = x, so the
  // caller's coefficients apply to raw x.
  EXPECT_EQ(m->x_mean, std::vector<double>{0.0});
  EXPECT_EQ(m->x_scale, std::vector<double>{1.0});
  EXPECT_TRUE(m->x_weights.empty() && m->x_rotations.empty() && m->x_scores.empty());

  // No latent space: the transform is refused before the views are looked at.
  qmx_matrix_view_t bad{};
  EXPECT_EQ(qmx::core::transform_into(&ctx, *m, bad, bad), QMX_STATUS_UNSUPPORTED);
}

TEST(LinearPredictor, CallerRecordRefusals) {
  const double good[] = {1.0, 2.0};
  // The bad value sits at a different index in the two arrays, second here and first in the NaN
  // one, so a check that looked at one end of the buffer would miss a case.
  const double inf[] = {1.0, kInf};
  const double nan[] = {kNaN, 2.0};
  struct Case {
    const char* name;
    qmx_linear_predictor_t lp;
    const char* message;
  };
  constexpr const char* kDims = "invalid dimensions or buffers in qmx_model_import_linear_predictor";
  const Case cases[] = {
      {"negative n_samples", {-1, 2, 1, good, good}, kDims},
      {"no features", {0, 0, 1, good, good}, kDims},
      {"no targets", {0, 2, 0, good, good}, kDims},
      {"null coefficients", {0, 2, 1, nullptr, good}, kDims},
      {"null intercept", {0, 2, 1, good, nullptr}, kDims},
      {"infinite coefficient", {0, 2, 1, inf, good}, "linear predictor coefficients must be finite"},
      {"NaN intercept", {0, 2, 1, good, nan}, "linear predictor intercept must be finite"},
  };
  for (const Case& c : cases) {
    Context ctx;
    // The address 0x1 is a marker that is compared but not dereferenced. Starting from nullptr
    // would hide a refusal that forgets to clear the out pointer.
    qmx_model_s* m = reinterpret_cast<qmx_model_s*>(0x1);
    EXPECT_EQ(qmx_model_import_linear_predictor(&ctx, &c.lp, &m), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
  }
}

TEST(LinearPredictor, NullPointers) {
  Context ctx;
  const double B[] = {1.0};
  // With one feature and one target, both buffers hold a single value, so B can serve as
  // coefficients and intercept alike.
  const qmx_linear_predictor_t lp{0, 1, 1, B, B};
  qmx_model_s* m = reinterpret_cast<qmx_model_s*>(0x1);
  EXPECT_EQ(qmx_model_import_linear_predictor(&ctx, &lp, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "null pointer in qmx_model_import_linear_predictor");
  // Without a context there is nowhere to put a message, so the status and the cleared out pointer
  // are the whole answer. The call before had no out pointer to write to, so m still held 0x1
  // here.
  EXPECT_EQ(qmx_model_import_linear_predictor(nullptr, &lp, &m), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(qmx_model_import_linear_predictor(&ctx, nullptr, &m), QMX_STATUS_NULL_POINTER);
  MethodResult r;
  EXPECT_EQ(qmx_model_from_method_result(&ctx, nullptr, &m), QMX_STATUS_NULL_POINTER);
  // The context last held text naming the other entry point, so this also shows that the message
  // was replaced.
  EXPECT_STREQ(ctx.error, "null pointer in qmx_model_from_method_result");
  EXPECT_EQ(qmx_model_from_method_result(nullptr, &r, &m), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_from_method_result(&ctx, &r, nullptr), QMX_STATUS_NULL_POINTER);
}

// A method result of a 3-feature, 2-target affine predictor with every entry present.
MethodResult affine_result() {
  MethodResult r;
  r.scalars["affine_predictor"] = 1.0;
  // The stored intercept differs from what the means would give, so a test can tell which source
  // was used. Read by row, target 0 has coefficients 1, 0.5 and -1.5, and 7 - (1*1 + 2*0.5 -
  // 3*1.5) = 9.5, not 10.
  r.set_double_matrix("coefficients", {1.0, -2.0, 0.5, 4.0, -1.5, 3.0}, 3, 2);
  r.set_double_matrix("intercept", {10.0, 20.0}, 1, 2);
  r.set_double_matrix("x_mean", {1.0, 2.0, 3.0}, 1, 3);
  r.set_double_matrix("y_mean", {7.0, 8.0}, 1, 2);
  // The values are filler. What counts is the shape: two columns to match the targets, and four
  // rows, which become the model's n_samples.
  r.set_double_matrix("predictions", std::vector<double>(8, 0.5), 4, 2);
  return r;
}

TEST(ModelFromMethodResult, InterceptEntryWinsOverTheMeans) {
  Context ctx;
  const MethodResult r = affine_result();
  qmx_model_s* raw = nullptr;
  ASSERT_EQ(qmx_model_from_method_result(&ctx, &r, &raw), QMX_STATUS_OK) << ctx.error;
  const ModelHolder m(raw);
  // The intercept is kept in y_mean, so the 7 and 8 of the result's own y_mean entry must not
  // appear here.
  EXPECT_EQ(m->y_mean, (std::vector<double>{10.0, 20.0}));
  EXPECT_EQ(m->coefficients, r.double_matrices.at("coefficients"));
  EXPECT_EQ(m->n_samples, 4u);
  EXPECT_EQ(m->n_features, 3);
  EXPECT_EQ(m->n_targets, 2);
}

TEST(ModelFromMethodResult, WithoutInterceptUsesYMeanMinusXMeanB) {
  Context ctx;
  MethodResult r = affine_result();
  // Data and shape live in separate maps and both must go: an intercept shape left without its
  // data is refused, not treated as absent.
  r.double_matrices.erase("intercept");
  r.shapes.erase("intercept");
  // The row count of the predictions is where n_samples comes from, so dropping them leads to the
  // 0 expected below.
  r.double_matrices.erase("predictions");
  r.shapes.erase("predictions");
  // Values whose sum depends on the order of the subtractions.
  r.set_double_matrix("x_mean", {1e16, 1.0, -1e16}, 1, 3);
  // Coefficients of 1 keep each product exact, so rounding can come from the subtractions alone.
  r.set_double_matrix("coefficients", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 3, 2);
  qmx_model_s* raw = nullptr;
  ASSERT_EQ(qmx_model_from_method_result(&ctx, &r, &raw), QMX_STATUS_OK) << ctx.error;
  const ModelHolder m(raw);
  // Near 1e16 doubles are 2 apart, so the steps round: 7 - 1e16 gives -9999999999999992, taking
  // away 1 leaves that unchanged, and adding 1e16 gives 8. Summing the products first would give
  // 7, and exact arithmetic 6. Exact equality therefore pins the order of the subtractions.
  double want = 7.0;
  for (const double x : {1e16, 1.0, -1e16}) want -= x * 1.0;  // feature order
  EXPECT_EQ(m->y_mean[0], want);
  EXPECT_EQ(m->n_samples, 0u);
  // n_samples 0 still round-trips through the buffer.
  uint64_t size = 0;
  ASSERT_EQ(qmx_model_export_size(m.get(), &size), QMX_STATUS_OK);
  std::vector<unsigned char> b(size);
  uint64_t written = 0;
  ASSERT_EQ(qmx_model_export_to_buffer(m.get(), b.data(), size, &written), QMX_STATUS_OK);
  qmx_model_s* back = nullptr;
  EXPECT_EQ(qmx_model_import_from_buffer(&ctx, b.data(), size, &back), QMX_STATUS_OK);
  qmx_model_destroy(back);
}

TEST(ModelFromMethodResult, Refusals) {
  using Spoil = std::function<void(MethodResult&)>;
  // Removes an entry completely, for the rows that need it absent rather than half present.
  const auto drop = [](MethodResult& r, const char* name) {
    r.double_matrices.erase(name);
    r.shapes.erase(name);
  };
  struct Case {
    const char* name;
    // A std::function, not a plain function pointer, because some rows capture drop and a
    // capturing lambda does not convert to a pointer.
    Spoil spoil;
    const char* message;
  };
  // Rows that spoil a mean drop the intercept first, since a present intercept wins and the means
  // would not decide the outcome. Reshaped rows keep the value count where orientation is the
  // point: {8, 1} still covers 8 predictions, and {3, 1} still covers 3 means. In the overflow row
  // every input is finite, but -1e308 times the coefficient -2 is beyond the largest double (about
  // 1.8e308), so the derived intercept is infinite.
  const Case cases[] = {
      {"marker 0", [](MethodResult& r) { r.scalars["affine_predictor"] = 0.0; },
       "MethodResult is not marked as an affine predictor"},
      {"marker NaN", [](MethodResult& r) { r.scalars["affine_predictor"] = kNaN; },
       "MethodResult is not marked as an affine predictor"},
      {"marker missing", [](MethodResult& r) { r.scalars.clear(); }, "MethodResult is not marked as an affine predictor"},
      {"coefficients without shape", [](MethodResult& r) { r.shapes.erase("coefficients"); },
       "MethodResult lacks affine coefficients"},
      {"coefficient count differs from shape", [](MethodResult& r) { r.shapes["coefficients"] = {3, 3}; },
       "MethodResult has incompatible affine matrix shapes"},
      {"coefficients with no rows", [](MethodResult& r) { r.set_double_matrix("coefficients", {}, 0, 2); },
       "MethodResult has incompatible affine matrix shapes"},
      {"infinite coefficient", [](MethodResult& r) { r.double_matrices["coefficients"][3] = kInf; },
       "MethodResult coefficients must be finite"},
      {"intercept of the wrong width", [](MethodResult& r) { r.set_double_matrix("intercept", {1.0}, 1, 1); },
       "MethodResult intercept has incompatible shape"},
      {"intercept shape without data", [](MethodResult& r) { r.double_matrices.erase("intercept"); },
       "MethodResult intercept has incompatible shape"},
      {"NaN intercept", [](MethodResult& r) { r.double_matrices["intercept"][1] = kNaN; },
       "MethodResult affine intercept must be finite"},
      {"x_mean as a column", [&](MethodResult& r) { drop(r, "intercept"); r.shapes["x_mean"] = {3, 1}; },
       "MethodResult lacks compatible affine means"},
      {"y_mean missing", [&](MethodResult& r) { drop(r, "intercept"); drop(r, "y_mean"); },
       "MethodResult lacks compatible affine means"},
      {"infinite x_mean", [&](MethodResult& r) { drop(r, "intercept"); r.double_matrices["x_mean"][0] = kInf; },
       "MethodResult x_mean must be finite"},
      {"NaN y_mean", [&](MethodResult& r) { drop(r, "intercept"); r.double_matrices["y_mean"][0] = kNaN; },
       "MethodResult affine intercept must be finite"},
      {"intercept overflow", [&](MethodResult& r) { drop(r, "intercept"); r.double_matrices["x_mean"][0] = -1e308; },
       "MethodResult affine intercept must be finite"},
      {"predictions of the wrong width", [](MethodResult& r) { r.shapes["predictions"] = {8, 1}; },
       "MethodResult predictions have incompatible shape"},
      {"predictions without shape", [](MethodResult& r) { r.shapes.erase("predictions"); },
       "MethodResult predictions lack a matching shape"},
      {"NaN prediction", [](MethodResult& r) { r.double_matrices["predictions"][5] = kNaN; },
       "MethodResult predictions must be finite"},
  };
  for (const Case& c : cases) {
    Context ctx;
    MethodResult r = affine_result();
    // Spoils a newly built result, so defects do not add up from row to row.
    c.spoil(r);
    qmx_model_s* m = reinterpret_cast<qmx_model_s*>(0x1);
    EXPECT_EQ(qmx_model_from_method_result(&ctx, &r, &m), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
  }
}

}  // namespace
