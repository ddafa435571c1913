// The reference, SNV-family, target-domain and calibration-transfer transforms through the
// estimator interface against NumPy (tests/fixtures/gen_fitted_spectral.py): MSC against
// numpy.polyfit per row, EMSC against numpy.linalg.lstsq, the SNV family, VSN and local
// centering rebuilt from their formulas, DS and PDS against numpy.linalg.lstsq with ridge 0,
// and slope/bias against numpy.polyfit per column; each fitted on one matrix and applied to
// other rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fitted_support.hpp"
#include "fixtures/fitted_spectral_ref.hpp"

namespace {

namespace ref = fixtures::fitted_spectral;
using estimator_test::doubles;
using estimator_test::make_estimator;
using estimator_test::Settings;
using fitted_test::expect_close;

// Copies n doubles out of a fixture array, so the caller owns them as a vector. The raw pointer
// carries no length, so n must not exceed the array's size; callers pass the row count times the
// column count from the same header.
std::vector<double> values(const double* data, int64_t n) { return std::vector<double>(data, data + n); }

// Tells fit_transform which training input `second` is. With kX it is ignored and may stay null.
enum class Fit { kX, kTarget, kY };

// Fits on training rows (with the paired target or y) and transforms the test rows.
std::vector<double> fit_transform(const char* id, const Settings& settings, const std::vector<double>& X,
                                  int64_t rows, int64_t cols, const std::vector<double>& test, int64_t test_rows,
                                  Fit with = Fit::kX, const std::vector<double>* second = nullptr) {
  const auto est = make_estimator(id, settings);
  qmx_context_s ctx;
  fitted_test::Train t{X, rows, cols};
  // Train keeps the pointer, not a copy, so the vector must live until the fit returns.
  // target_rows stays -1, so the target is read as rows x cols, paired row by row with X.
  if (with == Fit::kTarget) t.target = second;
  if (with == Fit::kY) t.y = second;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a vector. After a failed fit the transform below still runs and reports
  // its own failure.
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), t), QMX_STATUS_OK) << ctx.error;
  return fitted_test::transform(est.get(), test, test_rows, cols);
}

struct Case {
  const char* id;
  Settings settings;
  // Row-major, one row per test row, with as many elements as the test matrix: each transform in
  // the tables keeps its input width.
  const double* expected;
  // Relative for expected values above 1 in magnitude and absolute below: 1e-10 allows 5e-9 around
  // 50 but 1e-10 around 0.2.
  double tolerance;
};

TEST(FittedSpectralReferences, ScatterCorrectionsAndNormalizations) {
  const std::vector<double> train = values(ref::kTrain, ref::kRows * ref::kCols);
  const std::vector<double> test = values(ref::kTest, ref::kTestRows * ref::kCols);
  const Case cases[] = {
      {"preprocessing.scatter.msc", {}, ref::kMsc, 1e-10},
      {"preprocessing.scatter.emsc", {{"degree", 2}}, ref::kEmscDegree2, 1e-10},
      {"preprocessing.scatter.emsc", {{"degree", 3}}, ref::kEmscDegree3, 1e-10},
      {"preprocessing.scatter.piecewise_snv",
       {{"window_size", ref::kPiecewiseSnvWindow}, {"ddof", ref::kPiecewiseSnvDdof}},
       ref::kPiecewiseSnv,
       1e-12},
      {"preprocessing.scatter.weighted_snv",
       {doubles("weights", values(ref::kWeights, ref::kCols)), {"ddof", ref::kWeightedSnvDdof}},
       ref::kWeightedSnv,
       1e-12},
      {"preprocessing.scatter.vsn", {}, ref::kVsn, 1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Names the first setting as well as the id, since an id can appear in several cases. The
    // empty check comes first because front() needs at least one element.
    SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings.front().name);
    expect_close(fit_transform(c.id, c.settings, train, ref::kRows, ref::kCols, test, ref::kTestRows), c.expected,
                 test.size(), c.tolerance);
  }
  // Local centering also needs a target at fit time, which a Case does not hold, so it runs
  // outside the table.
  const std::vector<double> target = values(ref::kTarget, ref::kRows * ref::kCols);
  expect_close(fit_transform("preprocessing.scatter.local_centering", {}, train, ref::kRows, ref::kCols, test,
                             ref::kTestRows, Fit::kTarget, &target),
               ref::kLocalCentering, test.size(), 1e-12);
}

TEST(FittedSpectralReferences, CalibrationTransfer) {
  const std::vector<double> source = values(ref::kSource, ref::kDsRows * ref::kDsCols);
  const std::vector<double> target = values(ref::kSourceTarget, ref::kDsRows * ref::kDsCols);
  const std::vector<double> test = values(ref::kSourceTest, ref::kTestRows * ref::kDsCols);
  // The PDS cases take one odd and one even window, which differ in reach if the half width is
  // window / 2 in integers: 1 column each side for 3, and 2 for 4.
  const Case cases[] = {
      {"preprocessing.transfer.direct_standardization", {}, ref::kDsIntercept, 1e-10},
      {"preprocessing.transfer.direct_standardization", {{"fit_intercept", 0}}, ref::kDsNoIntercept, 1e-10},
      {"preprocessing.transfer.piecewise_direct_standardization", {{"window_size", 3}}, ref::kPdsWindow3, 1e-10},
      {"preprocessing.transfer.piecewise_direct_standardization", {{"window_size", 4}}, ref::kPdsWindow4, 1e-10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings.front().name);
    expect_close(fit_transform(c.id, c.settings, source, ref::kDsRows, ref::kDsCols, test, ref::kTestRows,
                               Fit::kTarget, &target),
                 c.expected, test.size(), c.tolerance);
  }
  // One response value per source row; Train's default y_cols of 1 turns it into a single-column
  // view.
  const std::vector<double> y = values(ref::kY, ref::kDsRows);
  expect_close(fit_transform("preprocessing.transfer.slope_bias", {}, source, ref::kDsRows, ref::kDsCols, test,
                             ref::kTestRows, Fit::kY, &y),
               ref::kSlopeBias, test.size(), 1e-10);
}

}  // namespace
