// The model's recipe hooks: which pipelines are an SNV + Savitzky-Golay smoothing recipe,
// and rebuilding one that cannot be told apart from a fitted pipeline.
#include <gtest/gtest.h>

#include <vector>

#include "preprocessing/pipeline/pipeline_test_util.hpp"

namespace {

using pipeline_test::export_bytes;
using pipeline_test::f64_view;
using pipeline_test::make_pipeline;
using pipeline_test::Pipeline;
using pipeline_test::spectra;

// The entries use raw operator numbers: as the case names show, 4 is SNV, 8 the smoothing and 9
// the derivative. A wrong order, kind or count of steps answers UNSUPPORTED, while the right two
// steps with bad parameters answer INVALID_ARGUMENT. An empty parameter list for the smoothing
// reads back as window 11, degree 3.
TEST(PipelineRecipe, Config) {
  const char* kShape = "model_fit supports only SNV followed by Savitzky-Golay smooth";
  struct Case {
    const char* name;
    std::vector<qmx::core::OperatorEntry> entries;
    qmx_status_t status;
    const char* message;
    int32_t window, degree;
  } cases[] = {
      {"defaults", {{4, {}}, {8, {}}}, QMX_STATUS_OK, "", 11, 3},
      {"7 and 2", {{4, {}}, {8, {7, 2}}}, QMX_STATUS_OK, "", 7, 2},
      {"smoothing then SNV", {{8, {}}, {4, {}}}, QMX_STATUS_UNSUPPORTED, kShape, 0, 0},
      {"SNV then derivative", {{4, {}}, {9, {}}}, QMX_STATUS_UNSUPPORTED, kShape, 0, 0},
      {"SNV alone", {{4, {}}}, QMX_STATUS_UNSUPPORTED, kShape, 0, 0},
      {"three entries", {{4, {}}, {8, {}}, {0, {}}}, QMX_STATUS_UNSUPPORTED, kShape, 0, 0},
      {"SNV with a parameter", {{4, {1}}, {8, {}}}, QMX_STATUS_INVALID_ARGUMENT,
       "SNV does not accept parameters in this release", 0, 0},
      {"even window", {{4, {}}, {8, {10, 3}}}, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay window length must be an odd integer in [3, 501]", 0, 0},
      {"one parameter", {{4, {}}, {8, {7}}}, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay smooth expects zero params or window/poly_degree", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.entries = c.entries;
    qmx::core::Context ctx;
    // Starting from -1 proves that the call writes both outputs even when it refuses, since the
    // refused cases expect 0 and not the old value.
    int32_t window = -1, degree = -1;
    EXPECT_EQ(p.model_snv_savgol_config(&ctx, window, degree), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(window, c.window);
    EXPECT_EQ(degree, c.degree);
    // Asking for the recipe must not add or drop steps, whatever the answer.
    EXPECT_EQ(p.entries.size(), c.entries.size());
  }
}

// The rows sit close to the limits. Width 0 with window 3 also breaks the window-against-width
// rule, so its message shows that the width is tested first. Window 11 is one past width 10, and
// degree 7 equals its window. Window 1 is odd but below 3 and has its own message, unlike the even
// 10. Degree 500 is smaller than window 501 and so passes the plain range rule, yet is refused for
// accuracy.
TEST(PipelineRecipe, RestoreRefusalsLeaveThePipelineEmpty) {
  struct Case {
    int64_t width;
    int32_t window, degree;
    const char* message;
  } cases[] = {
      {0, 3, 1, "serialized model pipeline requires at least one feature"},
      {10, 11, 3, "serialized Savitzky-Golay window length exceeds feature width"},
      {20, 10, 3, "Savitzky-Golay window length must be an odd integer in [3, 501]"},
      {20, 7, 7, "Savitzky-Golay polynomial degree must be non-negative and smaller than the window length"},
      {20, 1, 0, "Savitzky-Golay window length must be an integer in [3, 501]"},
      {501, 501, 500, "Savitzky-Golay polynomial degree 500 is too high for accurate weights at window length 501"},
  };
  const std::vector<double> X = spectra(3, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Whatever was there before goes.
    auto p = make_pipeline({{QMX_OPERATOR_MSC, {}}});
    // The pipeline has to be really fitted first; otherwise the checks for emptiness below would
    // pass on an object that never held anything.
    qmx::core::Context ctx;
    ASSERT_EQ(p.fit(&ctx, f64_view(X, 3, 6), nullptr), QMX_STATUS_OK);
    EXPECT_EQ(p.restore_model_snv_savgol(&ctx, c.width, c.window, c.degree), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
    // A refused restore does not keep the previous pipeline: entries, states, width and the fitted
    // flag are all reset.
    EXPECT_TRUE(p.entries.empty());
    EXPECT_TRUE(p.states.empty());
    EXPECT_EQ(p.n_features, 0);
    EXPECT_FALSE(p.fitted);
  }
}

// Restoring sees no data, only the width and the two smoothing parameters, yet must export the
// same bytes as a real fit. That holds only while neither step stores anything learned from the
// training values. Widths 11 and 5 equal their windows, the narrowest rows a window allows.
TEST(PipelineRecipe, RestoredEqualsFitted) {
  struct Case {
    int64_t width;
    int32_t window, degree;
  } cases[] = {{11, 11, 3}, {40, 7, 2}, {5, 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    Pipeline restored;
    qmx::core::Context ctx;
    // A successful restore must clear an error left by an earlier call, which is why one is
    // planted here.
    ctx.set_error("stale");
    ASSERT_EQ(restored.restore_model_snv_savgol(&ctx, c.width, c.window, c.degree), QMX_STATUS_OK);
    EXPECT_STREQ(ctx.error, "");
    auto fitted = make_pipeline({{QMX_OPERATOR_SNV, {}},
                                 {QMX_OPERATOR_SAVGOL_SMOOTH,
                                  {static_cast<double>(c.window), static_cast<double>(c.degree)}}});
    const std::vector<double> X = spectra(4, c.width, 2);
    ASSERT_EQ(fitted.fit(&ctx, f64_view(X, 4, c.width), nullptr), QMX_STATUS_OK);
    EXPECT_EQ(export_bytes(restored), export_bytes(fitted));
    // Another seed gives rows that the fit did not see. The two outputs are compared exactly, with
    // no tolerance, because equal state must give equal arithmetic.
    const std::vector<double> probe = spectra(3, c.width, 8);
    std::vector<double> a(probe.size()), b(probe.size());
    ASSERT_EQ(restored.transform(&ctx, f64_view(probe, 3, c.width), f64_view(a, 3, c.width)), QMX_STATUS_OK);
    ASSERT_EQ(fitted.transform(&ctx, f64_view(probe, 3, c.width), f64_view(b, 3, c.width)), QMX_STATUS_OK);
    EXPECT_EQ(a, b);
    // Reading the recipe back from the restored pipeline closes the round trip: window and degree
    // return as they went in.
    int32_t window = 0, degree = 0;
    EXPECT_EQ(restored.model_snv_savgol_config(&ctx, window, degree), QMX_STATUS_OK);
    EXPECT_EQ(window, c.window);
    EXPECT_EQ(degree, c.degree);
  }
  // Width 11 with the default recipe: header 32, SNV record 20, smoothing record 20 + 8 x 6,
  // trailer 8.
  Pipeline p;
  // A null context is accepted here. The record sizes add up as 32 + 20 + 68 + 8 = 128, so a
  // change in the exported layout that alters its length fails this check even if both routes
  // change together.
  ASSERT_EQ(p.restore_model_snv_savgol(nullptr, 11, 11, 3), QMX_STATUS_OK);
  EXPECT_EQ(export_bytes(p).size(), 128u);
}

}  // namespace
