// The fitted transforms through the estimator interface against independent references
// (tests/fixtures/gen_fitted_transforms.py): scikit-learn StandardScaler, MinMaxScaler,
// KBinsDiscretizer and PCA, and NumPy column norms, diff, searchsorted, interp and svd, each
// fitted on one matrix and applied to other rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fitted_support.hpp"
#include "fixtures/fitted_transforms_ref.hpp"

namespace {

namespace ref = fixtures::fitted_transforms;
using estimator_test::doubles;
using estimator_test::make_estimator;
using estimator_test::Settings;
using fitted_test::expect_close;

// Built from the fixture array on first use and then shared by reference, so the tests must not
// change it.
const std::vector<double>& train() {
  static const std::vector<double> x(ref::kTrain, ref::kTrain + ref::kRows * ref::kCols);
  return x;
}
const std::vector<double>& test() {
  static const std::vector<double> x(ref::kTest, ref::kTest + ref::kTestRows * ref::kCols);
  return x;
}

// Fits on the reference's training rows and transforms its test rows.
std::vector<double> fit_transform(const char* id, const Settings& settings) {
  const auto est = make_estimator(id, settings);
  qmx_context_s ctx;
  // EXPECT rather than ASSERT, because googletest's fatal assertions can only be used in functions
  // that return void.
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {train(), ref::kRows, ref::kCols}), QMX_STATUS_OK) << ctx.error;
  return fitted_test::transform(est.get(), test(), ref::kTestRows, ref::kCols);
}

// Number of output values for the transforms that keep the width; the derivative, resampler and
// score tests work out their own.
constexpr size_t kTestValues = ref::kTestRows * ref::kCols;

TEST(FittedReferences, StandardScalerOfScikitLearn) {
  for (const ref::StandardCase& c : ref::kStandard) {
    SCOPED_TRACE(testing::Message() << "with_mean " << c.with_mean << " with_std " << c.with_std);
    // Settings carry numbers, so the two flags are passed as 1 or 0.
    const Settings settings = {{"with_mean", c.with_mean ? 1.0 : 0.0}, {"with_std", c.with_std ? 1.0 : 0.0}};
    expect_close(fit_transform("preprocessing.scaling.standard_scale", settings), c.test, kTestValues, 1e-12);
  }
}

TEST(FittedReferences, MinMaxScalerAndColumnNorms) {
  // Entry 0 must stay the (0, 1) range, because the simple scaling check below uses it as its
  // reference.
  for (const ref::MinMaxCase& c : ref::kMinMax) {
    SCOPED_TRACE(testing::Message() << "feature_range " << c.feature_min << ", " << c.feature_max);
    expect_close(fit_transform("preprocessing.scaling.normalize",
                               {{"feature_min", c.feature_min}, {"feature_max", c.feature_max}}),
                 c.test, kTestValues, 1e-14);
  }
  // simple scaling is MinMaxScaler onto (0, 1).
  expect_close(fit_transform("preprocessing.scaling.simple_scale", {}), ref::kMinMax[0].test, kTestValues, 1e-14);
  // The same method without a feature range follows another reference: the test rows over the
  // column norms of the training rows, not a min-max mapping.
  expect_close(fit_transform("preprocessing.scaling.normalize", {}), ref::kOverTrainNorms, kTestValues, 1e-14);
}

TEST(FittedReferences, NumpyDiff) {
  for (const ref::DiffCase& c : ref::kDiff) {
    SCOPED_TRACE(c.order);
    // Each order removes one column from each row, so the number of values to compare shrinks with
    // it.
    const size_t n = static_cast<size_t>(ref::kTestRows * (ref::kCols - c.order));
    expect_close(fit_transform("preprocessing.derivatives.derivate", {{"order", double(c.order)}, {"delta", c.delta}}),
                 c.test, n, 1e-15);
  }
}

// The codes are exact: the test values lie away from the edges.
TEST(FittedReferences, DiscretizerCodes) {
  for (const ref::KbinsCase& c : ref::kKbins) {
    SCOPED_TRACE(testing::Message() << c.n_bins << " " << c.strategy);
    // The strategy is told apart by its name alone: the number beside it is 0 in each case.
    const std::vector<double> codes =
        fit_transform("preprocessing.resampling.kbins_discretizer",
                      {{"n_bins", double(c.n_bins)}, {"strategy", 0, c.strategy}});
    EXPECT_EQ(codes, std::vector<double>(c.codes, c.codes + kTestValues));
  }
  const std::vector<double> edges(std::begin(ref::kEdges), std::end(ref::kEdges));
  EXPECT_EQ(fit_transform("preprocessing.resampling.range_discretizer", {doubles("edges", edges)}),
            std::vector<double>(ref::kSearchsorted, ref::kSearchsorted + kTestValues));
}

TEST(FittedReferences, NumpyInterp) {
  // The interpolation has its own matrix and axis. Nothing is learned from the spectra that the
  // comparison relies on, so the same rows serve for fit and transform.
  const std::vector<double> spectra(ref::kSpectra, ref::kSpectra + ref::kSpecRows * ref::kSpecCols);
  const std::vector<double> axis(std::begin(ref::kAxis), std::end(ref::kAxis));
  const auto est = make_estimator("preprocessing.resampling.resampler",
                                  {doubles("target_wavelengths", {std::begin(ref::kTarget), std::end(ref::kTarget)})});
  qmx_context_s ctx;
  ASSERT_EQ(fitted_test::fit(&ctx, est.get(), {spectra, ref::kSpecRows, ref::kSpecCols, nullptr, 1, &axis}),
            QMX_STATUS_OK)
      << ctx.error;
  expect_close(fitted_test::transform(est.get(), spectra, ref::kSpecRows, ref::kSpecCols), ref::kInterp,
               static_cast<size_t>(ref::kSpecRows * ref::kTargets), 1e-14);
}

// Scores up to the sign of each component, relative to the largest score.
void expect_scores(const std::vector<double>& got, const double* expected) {
  const int64_t k = ref::kComponents;
  // Fatal, because the loops below use this size to index the expected array as well.
  ASSERT_EQ(got.size(), static_cast<size_t>(ref::kTestRows * k));
  // One scale for all components: with a largest score of 5 the tolerance is 5e-9 everywhere, so
  // small scores of late components are not held to their own relative precision.
  double scale = 0.0;
  for (size_t i = 0; i < got.size(); ++i) scale = std::fmax(scale, std::fabs(expected[i]));
  for (int64_t c = 0; c < k; ++c) {
    // Row 0 starts the row-major array, so index c is its score for component c. A product of 0
    // leaves the sign at +1.
    const double sign = got[c] * expected[c] < 0 ? -1.0 : 1.0;
    for (int64_t i = 0; i < ref::kTestRows; ++i) {
      EXPECT_NEAR(sign * got[i * k + c], expected[i * k + c], 1e-9 * scale) << "row " << i << " component " << c;
    }
  }
}

// Both methods get the same number of components, and each has its own reference scores.
TEST(FittedReferences, PcaAndSvdScores) {
  const Settings settings = {{"n_components", double(ref::kComponents)}};
  expect_scores(fit_transform("preprocessing.feature_selection.flexible_pca", settings), ref::kPcaScores);
  expect_scores(fit_transform("preprocessing.feature_selection.flexible_svd", settings), ref::kSvdScores);
}

}  // namespace
