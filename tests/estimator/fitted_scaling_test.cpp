// Edge cases of the fitted column scalings through the estimator interface: standard
// scaling (fit, transform and the checks of its load), simple scaling, normalization in its
// two modes, baseline centring and the log transform with its fitted offset.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fitted_support.hpp"

namespace {

using estimator_test::make_estimator;
using estimator_test::make_params;
using estimator_test::Settings;
using fitted_test::put_f64;
using fitted_test::put_i64;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kStandard = "preprocessing.scaling.standard_scale";
constexpr const char* kNormalize = "preprocessing.scaling.normalize";
constexpr const char* kLog = "preprocessing.scaling.log_transform";
// The whole error text of some refused loads and the start of others: where a check names a field,
// ": " and its reason follow, so such cases compare against the two joined.
constexpr const char* kMismatch = "transformer state does not match the method";
// A kernel's refusal without a reason of its own: the boundary's generic text.
constexpr const char* kStandardRefused =
    "qmx_estimator_fit failed for method 'preprocessing.scaling.standard_scale': invalid argument";
// Unlike standard scaling, whose overflow cases end in an invalid argument, a norm that can't be
// kept as a double is reported as a numerical failure; the two texts aren't interchangeable.
constexpr const char* kNormalizeRefused =
    "qmx_estimator_fit failed for method 'preprocessing.scaling.normalize': numerical failure";

// A fit on `train` (rows x cols) and, when it succeeds, the transform of `probe`.
struct FitCase {
  // Shown by the scoped trace, so a failing element can be traced to its row of the table.
  const char* what;
  const char* id;
  Settings settings;
  int64_t rows, cols;
  // Row by row: with 2 columns, {1, NaN, 2, 9} has its NaN at row 0 col 1, which is the position
  // the refusal reports.
  std::vector<double> train;
  qmx_status_t fit_status;
  std::vector<double> probe;  // rows of `cols` values
  // Read only when the fit is expected to succeed; rows with a refused fit carry OK here without
  // it being compared.
  qmx_status_t transform_status;
  std::vector<double> expected;  // empty: not compared
  // Empty by default because a successful fit must leave the context's error empty; a row that
  // expects a refusal has to give the full text.
  const char* fit_message = "";
};

// Fits a fresh estimator, compares status and message, and goes on to the transform only when the
// row expects a fitted state. Expectations about the fit don't stop the function, so one run can
// report both a wrong status and a wrong message.
void run(const FitCase& c) {
  SCOPED_TRACE(c.what);
  const auto est = make_estimator(c.id, c.settings);
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {c.train, c.rows, c.cols}), c.fit_status);
  EXPECT_STREQ(ctx.error, c.fit_message);
  if (c.fit_status != QMX_STATUS_OK) return;
  // Integer division: 6 values over 3 columns are 2 rows. A probe whose length isn't a multiple of
  // the columns would lose its tail without notice, so tables must keep whole rows.
  const int64_t probe_rows = static_cast<int64_t>(c.probe.size()) / c.cols;
  // The helper receives the expected status, so a refusal due at transform is stated here and not
  // compared again below.
  const std::vector<double> out = fitted_test::transform(est.get(), c.probe, probe_rows, c.cols, c.transform_status);
  if (c.transform_status != QMX_STATUS_OK || c.expected.empty()) return;
  // An assertion, not an expectation: the loop below indexes `expected` by the size of `out` and
  // would read past its end if the lengths differed.
  ASSERT_EQ(out.size(), c.expected.size());
  // Equal within 4 units in the last place, so quotients such as 2 / sqrt(2) needn't match bit for
  // bit.
  for (size_t k = 0; k < out.size(); ++k) EXPECT_DOUBLE_EQ(out[k], c.expected[k]) << "element " << k;
}

TEST(StandardScaleAdapter, FitAndTransform) {
  // The deviation divides by the number of rows: for 1 and 5 it is sqrt((4 + 4) / 2) = 2, so 4
  // without centring gives 4 / 2 = 2. In the constant-column case 5, 5 has deviation 0 and scale
  // 1, so 7 becomes 2, while 1, 3 has mean 2 and deviation 1. At 1e153 the squares are 1e306 and
  // still fit; 1.5e154 squared is 2.25e308, past the largest double of about 1.8e308. Between
  // -1.7e308 and 1.7e308 the difference alone is 3.4e308.
  const FitCase cases[] = {
      {"one training row: its mean, scale 1", kStandard, {}, 1, 3, {1, 2, 3}, QMX_STATUS_OK, {1, 2, 3, 2, 4, 6},
       QMX_STATUS_OK, {0, 0, 0, 1, 2, 3}},
      {"a constant column is only centred", kStandard, {}, 2, 2, {5, 1, 5, 3}, QMX_STATUS_OK, {5, 1, 7, 3},
       QMX_STATUS_OK, {0, -1, 2, 1}},
      // Mean 3, deviation about the mean 2 (about 0 it would be sqrt(13)).
      {"scale without centring", kStandard, {{"with_mean", 0}}, 2, 1, {1, 5}, QMX_STATUS_OK, {4}, QMX_STATUS_OK, {2}},
      {"centring without scale", kStandard, {{"with_std", 0}}, 2, 1, {1, 5}, QMX_STATUS_OK, {4}, QMX_STATUS_OK, {1}},
      {"both flags off: the input", kStandard, {{"with_mean", 0}, {"with_std", 0}}, 2, 2, {1, 5, 2, 9},
       QMX_STATUS_OK, {-3.5, 1e300}, QMX_STATUS_OK, {-3.5, 1e300}},
      {"both flags off still refuse NaN", kStandard, {{"with_mean", 0}, {"with_std", 0}}, 2, 2, {1, 5, 2, 9},
       QMX_STATUS_OK, {1, kNaN}, QMX_STATUS_INVALID_ARGUMENT, {}},
      {"infinite value at transform", kStandard, {}, 2, 2, {1, 5, 2, 9}, QMX_STATUS_OK, {1, 2, -kInf, 3},
       QMX_STATUS_INVALID_ARGUMENT, {}},
      {"NaN at fit", kStandard, {}, 2, 2, {1, kNaN, 2, 9}, QMX_STATUS_INVALID_ARGUMENT, {}, QMX_STATUS_OK, {},
       "X contains NaN or Inf at row 0 col 1"},
      {"infinity in the first row", kStandard, {}, 2, 1, {kInf, 9}, QMX_STATUS_INVALID_ARGUMENT, {}, QMX_STATUS_OK,
       {}, "X contains NaN or Inf at row 0 col 0"},
      {"opposite infinities", kStandard, {}, 3, 1, {0, kInf, -kInf}, QMX_STATUS_INVALID_ARGUMENT, {}, QMX_STATUS_OK,
       {}, "X contains NaN or Inf at row 1 col 0"},
      {"deviations of 1e153", kStandard, {}, 2, 1, {-1e153, 1e153}, QMX_STATUS_OK, {2e153}, QMX_STATUS_OK, {2}},
      {"deviations beyond 1.34e154 overflow their squares", kStandard, {}, 2, 1, {-1.5e154, 1.5e154},
       QMX_STATUS_INVALID_ARGUMENT, {}, QMX_STATUS_OK, {}, kStandardRefused},
      {"the difference from the first row overflows", kStandard, {}, 2, 1, {-1.7e308, 1.7e308},
       QMX_STATUS_INVALID_ARGUMENT, {}, QMX_STATUS_OK, {}, kStandardRefused},
  };
  for (const FitCase& c : cases) run(c);
}

TEST(StandardScaleAdapter, LoadChecksFlagsSizesAndValues) {
  const auto est = make_estimator(kStandard);
  // Columns (1, 4), (2, 6) and (3, 9) all vary, so the fitted scales are 1.5, 2 and 3 and the
  // unedited block passes the lower bound on scales.
  const std::vector<double> X = {1, 2, 3, 4, 6, 9};
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X, 2, 3}), QMX_STATUS_OK);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  // Five 8-byte fields (width, two flags, two counts) and then 3 means and 3 scales, 88 bytes in
  // all. The edits below write at fixed offsets, so a changed layout has to stop the test here.
  ASSERT_EQ(block.size(), 40u + 16u * 3u);
  // Offsets: width 0, with_mean 8, with_std 16, mean count 24, means 32, scale count 56,
  // scales 64.
  const auto edit = [&](auto change) {
    // Each edit works on its own copy, so one case's damage can't carry over into the next.
    std::vector<uint8_t> b = block;
    change(b);
    return b;
  };
  const auto defaults = make_params(kStandard);
  // The block was fitted with centring on; these parameters contradict its stored flag, which has
  // to be refused although the bytes themselves are unedited.
  const auto no_mean = make_params(kStandard, {{"with_mean", 0}});
  // The smallest positive double is 2^-1074 and its square root is 2^-537, hence the bound; that
  // value itself loads and its lower neighbour doesn't.
  const char* const kBelow = "'scale' is below the smallest deviation a fit leaves (2^-537)";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Not owned: `defaults` and `no_mean` hold the parameters and must outlive the loop.
    const qmx_params_s* params;
    qmx_status_t status;
    const char* named = nullptr;  // the field a refusal names, and what is wrong with it
  } cases[] = {
      {"as saved", block, defaults.get(), QMX_STATUS_OK},
      {"stored with_mean 0", edit([](auto& b) { put_i64(b, 8, 0); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER},
      {"stored with_std 2", edit([](auto& b) { put_i64(b, 16, 2); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER},
      {"parameters without centring", block, no_mean.get(), QMX_STATUS_CORRUPT_BUFFER},
      // A fit's scale is 1 or the square root of a positive double, so at least 2^-537.
      {"scale 0", edit([](auto& b) { put_f64(b, 72, 0.0); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER, kBelow},
      {"negative scale", edit([](auto& b) { put_f64(b, 64, -1.0); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER,
       kBelow},
      {"subnormal scale", edit([](auto& b) { put_f64(b, 64, 1e-310); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER,
       kBelow},
      {"scale just below 2^-537", edit([](auto& b) { put_f64(b, 80, std::nextafter(0x1p-537, 0.0)); }),
       defaults.get(), QMX_STATUS_CORRUPT_BUFFER, kBelow},
      {"scale 2^-537", edit([](auto& b) { put_f64(b, 80, 0x1p-537); }), defaults.get(), QMX_STATUS_OK},
      {"infinite scale", edit([](auto& b) { put_f64(b, 80, kInf); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER,
       "'scale' is not finite"},
      {"NaN mean", edit([](auto& b) { put_f64(b, 40, kNaN); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER,
       "'mean' is not finite"},
      {"mean count 2", edit([](auto& b) { put_i64(b, 24, 2); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER},
      {"scale count 4", edit([](auto& b) { put_i64(b, 56, 4); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER},
      {"one scale short", std::vector<uint8_t>(block.begin(), block.end() - 8), defaults.get(),
       QMX_STATUS_CORRUPT_BUFFER},
      {"flags only", std::vector<uint8_t>(block.begin(), block.begin() + 24), defaults.get(),
       QMX_STATUS_CORRUPT_BUFFER},
      // Checked against the bytes left before anything is sized for it.
      {"width 2^31", edit([](auto& b) { put_i64(b, 0, 2147483648LL); }), defaults.get(), QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), *c.params, c.bytes), c.status);
    // Three outcomes: no text for a load that succeeds, the generic text alone, or the generic
    // text with the field, as in "...does not match the method: 'mean' is not finite".
    std::string expected = c.status == QMX_STATUS_OK ? "" : kMismatch;
    if (c.named != nullptr) expected += std::string(": ") + c.named;
    EXPECT_EQ(ctx.error, expected);
  }
}

// The constant-column rules of the kernels: a zero range or norm counts as 1.
TEST(ScalingAdapters, RangesAndNorms) {
  // Values outside the training range aren't clipped: after 2..6, simple scaling maps 10 to (10 -
  // 2) / 4 = 2. Changing one bound is enough for range mode: onto (-1, 1.5), the midpoint 4 gives
  // -1 + 0.5 * 2.5 = 0.25. With neither bound set, column (3, 4) has norm 5 and -10 becomes -2.
  // The target may also run downwards, as in (1e308, 2), where the training minimum maps to 1e308.
  const FitCase cases[] = {
      {"simple scaling maps the training range onto [0, 1]", "preprocessing.scaling.simple_scale", {}, 3, 1,
       {2, 6, 4}, QMX_STATUS_OK, {2, 6, 3, 10}, QMX_STATUS_OK, {0, 1, 0.25, 2}},
      {"simple scaling of a constant column", "preprocessing.scaling.simple_scale", {}, 2, 2, {3, 1, 3, 2},
       QMX_STATUS_OK, {3, 1, 3, 2}, QMX_STATUS_OK, {0, 0, 0, 1}},
      {"normalization defaults divide by the column norm", kNormalize, {}, 2, 2, {3, 1, 4, 1}, QMX_STATUS_OK,
       {3, 1, -10, 2}, QMX_STATUS_OK, {0.6, 1 / std::sqrt(2.0), -2, 2 / std::sqrt(2.0)}},
      {"normalization onto (0, 1)", kNormalize, {{"feature_min", 0.0}, {"feature_max", 1.0}}, 3, 1, {2, 6, 4},
       QMX_STATUS_OK, {2, 6, 4}, QMX_STATUS_OK, {0, 1, 0.5}},
      {"(-1, 1.5) is range mode", kNormalize, {{"feature_max", 1.5}}, 2, 1, {2, 6}, QMX_STATUS_OK, {2, 6, 4},
       QMX_STATUS_OK, {-1, 1.5, 0.25}},
      {"range mode on a constant column gives feature_min", kNormalize, {{"feature_min", 0.5}, {"feature_max", 2.0}},
       2, 1, {7, 7}, QMX_STATUS_OK, {7, 7}, QMX_STATUS_OK, {0.5, 0.5}},
      {"norm mode on an all-zero column", kNormalize, {}, 2, 2, {0, 3, 0, 4}, QMX_STATUS_OK, {0, 3, 0, 5},
       QMX_STATUS_OK, {0, 0.6, 0, 1}},
      // Target ranges whose factor or width leave the doubles: the column is mapped in halves.
      {"normalization onto (0, 1e308)", kNormalize, {{"feature_min", 0.0}, {"feature_max", 1e308}}, 3, 1,
       {0.1, 0.2, 0.3}, QMX_STATUS_OK, {0.1, 0.3, 0.2}, QMX_STATUS_OK, {0, 1e308, 5e307}},
      {"normalization onto (-1e308, 1e308)", kNormalize, {{"feature_min", -1e308}, {"feature_max", 1e308}}, 3, 1,
       {1, 2, 3}, QMX_STATUS_OK, {1, 3, 1.5}, QMX_STATUS_OK, {-1e308, 1e308, -5e307}},
      {"normalization onto (1e308, 2)", kNormalize, {{"feature_min", 1e308}, {"feature_max", 2.0}}, 3, 1,
       {0.1, 0.2, 0.3}, QMX_STATUS_OK, {0.1, 0.3}, QMX_STATUS_OK, {1e308, 2}},
      {"simple scaling of a column over both signs' 1e308", "preprocessing.scaling.simple_scale", {}, 2, 1,
       {-1e308, 1e308}, QMX_STATUS_OK, {-1e308, 1e308, 0}, QMX_STATUS_OK, {0, 1, 0.5}},
      {"norm mode on values beyond 1e154", kNormalize, {}, 2, 1, {3e200, 4e200}, QMX_STATUS_OK, {3e200, 4e200},
       QMX_STATUS_OK, {0.6, 0.8}},
      // The bottom of the doubles: a nonzero norm or range whose reciprocal overflows divides
      // all the same, and a factor below the normal range is kept in parts.
      {"norm mode on an all-subnormal column", kNormalize, {}, 2, 1, {0x3p-1040, 0x4p-1040}, QMX_STATUS_OK,
       {0x3p-1040, 0x4p-1040}, QMX_STATUS_OK, {0.6, 0.8}},
      // A norm is saved as a double: one past the largest (whose state no load accepts, and
      // whose transform was all zeros) or rounded onto the subnormal grid (7 % off here) is
      // refused; one whose reciprocal is subnormal is kept.
      {"norm mode on a norm past the largest double", kNormalize, {}, 2, 1, {DBL_MAX, DBL_MAX},
       QMX_STATUS_NUMERICAL_FAILURE, {}, QMX_STATUS_OK, {}, kNormalizeRefused},
      {"norm mode on a subnormal norm that would round", kNormalize, {}, 3, 1, {0x1p-1074, 0x2p-1074, 0x3p-1074},
       QMX_STATUS_NUMERICAL_FAILURE, {}, QMX_STATUS_OK, {}, kNormalizeRefused},
      {"norm mode on a norm near the largest double", kNormalize, {}, 2, 1, {0x3p1020, 0x4p1020}, QMX_STATUS_OK,
       {0x3p1020, 0x4p1020}, QMX_STATUS_OK, {0.6, 0.8}},
      {"simple scaling of a subnormal range", "preprocessing.scaling.simple_scale", {}, 2, 1, {0x1p-1060, 0x3p-1060},
       QMX_STATUS_OK, {0x1p-1060, 0x3p-1060, 0x1p-1059}, QMX_STATUS_OK, {0, 1, 0.5}},
      {"normalization of a wide range onto a narrow target near the bottom", kNormalize,
       {{"feature_min", 1e-300}, {"feature_max", 2e-300}}, 3, 1, {-1e300, 0, 1e300}, QMX_STATUS_OK,
       {-1e300, 0, 1e300}, QMX_STATUS_OK, {1e-300, 1.5e-300, 2e-300}},
      {"baseline centring of one training row", "preprocessing.scaling.baseline", {}, 1, 3, {1, 5, -2},
       QMX_STATUS_OK, {1, 5, -2, 2, 5, 0}, QMX_STATUS_OK, {0, 0, 0, 1, 0, 2}},
  };
  for (const FitCase& c : cases) run(c);
}

// The mode is not saved: a block of the other mode runs short or leaves bytes unread.
TEST(ScalingAdapters, NormalizeBlocksLoadOnlyInTheirMode) {
  const std::vector<double> X = {1, 2, 3, 5, 4, 9};
  // Setting feature_min alone leaves norm mode, so the two estimators differ in mode while sharing
  // the training data.
  const auto range = make_estimator(kNormalize, {{"feature_min", 0.0}});
  const auto norm = make_estimator(kNormalize);
  ASSERT_EQ(fitted_test::fit(nullptr, range.get(), {X, 3, 2}), QMX_STATUS_OK);
  ASSERT_EQ(fitted_test::fit(nullptr, norm.get(), {X, 3, 2}), QMX_STATUS_OK);
  const std::vector<uint8_t> range_block = fitted_test::saved_block(range.get());
  const std::vector<uint8_t> norm_block = fitted_test::saved_block(norm.get());
  // Two values per column after 24 bytes, 56 in all, against one per column after 16 bytes, 32 in
  // all, for norm mode. This difference in length is what tells the modes apart at load.
  EXPECT_EQ(range_block.size(), 24u + 16u * 2u);
  EXPECT_EQ(norm_block.size(), 16u + 8u * 2u);
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::load_block(&ctx, norm.get(), norm->params, range_block), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, kMismatch);
  EXPECT_EQ(fitted_test::load_block(&ctx, range.get(), range->params, norm_block), QMX_STATUS_CORRUPT_BUFFER);
  // Each block loads under its own parameters, which shows that the refusals above come from the
  // mode and not from a bad block.
  EXPECT_EQ(fitted_test::load_block(nullptr, range.get(), range->params, range_block), QMX_STATUS_OK);
  EXPECT_EQ(fitted_test::load_block(nullptr, norm.get(), norm->params, norm_block), QMX_STATUS_OK);
}

TEST(ScalingAdapters, LogTransform) {
  // About 3.00000001. The subtraction is kept in this grouping because -3 + kAutoOffset cancels
  // nearly everything: a rounding difference of 4e-16 in the offset is a relative 4e-8 in the
  // remaining 1e-8, far more than the comparison tolerates. For the same reason the expected value
  // is log(-3 + kAutoOffset) and not log(1e-8).
  constexpr double kAutoOffset = 0.0 + (1e-8 - (-3.0));
  // One offset serves the whole matrix: the -3 in column 0 also shifts column 1. Where a probe
  // value still falls below the minimum, as -5 does, the logarithm is taken of 1e-8 itself. With
  // base 10 and offset 1, 9 and 999 become log10(10) = 1 and log10(1000) = 3.
  const FitCase cases[] = {
      // Smallest shifted value -3: the offset becomes 0 + (1e-8 - (-3)); -5 shifts below 0.
      {"automatic offset", kLog, {}, 2, 2, {-3, 1, 0, 2}, QMX_STATUS_OK, {-3, 1, -5, 0}, QMX_STATUS_OK,
       {std::log(-3 + kAutoOffset), std::log(1 + kAutoOffset), std::log(1e-8), std::log(0 + kAutoOffset)}},
      {"positive data keeps the offset", kLog, {{"base", 10.0}, {"offset", 1.0}}, 2, 1, {9, 99}, QMX_STATUS_OK,
       {9, 999}, QMX_STATUS_OK, {1, 3}},
      {"base e is the natural logarithm", kLog, {{"base", std::exp(1.0)}, {"auto_offset", 0}}, 1, 1, {2}, QMX_STATUS_OK,
       {2}, QMX_STATUS_OK, {std::log(2.0)}},
  };
  for (const FitCase& c : cases) run(c);

  // Base 1 has logarithm 0, which can't serve as a divisor, and a minimum of 0 would let log(0)
  // through.
  struct Refusal {
    Settings settings;
  } refusals[] = {{{{"base", 1.0}}}, {{{"min_value", 0.0}}}};
  for (const Refusal& r : refusals) {
    // Takes the first setting's name as the label, so a refusal needs at least one setting.
    SCOPED_TRACE(r.settings.front().name);
    const auto est = make_estimator(kLog, r.settings);
    qmx_context_s ctx;
    // The data are positive and finite, so only the parameter can be the cause. The estimator is
    // created with it all the same; the refusal comes at fit.
    EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {{1, 2}, 1, 2}), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "invalid transformer parameters");
  }
}

// Without the automatic offset the stored offset must be the parameter's.
TEST(ScalingAdapters, LogBlockOffsetMustMatchTheParameter) {
  const auto est = make_estimator(kLog, {{"offset", 0.25}, {"auto_offset", 0}});
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {{1, 2, 3}, 1, 3}), QMX_STATUS_OK);
  std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  // The offset is the second 8-byte field and ends the block; the edit below relies on that
  // position.
  ASSERT_EQ(block.size(), 16u);
  EXPECT_EQ(fitted_test::f64_at(block, 8), 0.25);
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), est->params, block), QMX_STATUS_OK);
  // 0.5 is a finite, plausible offset, so the refusal can only come from its disagreement with the
  // parameter's 0.25.
  put_f64(block, 8, 0.5);
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, block), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, kMismatch);
  // With the automatic offset any fitted offset loads.
  const auto automatic = make_params(kLog, {{"offset", 0.25}});
  // The edited block with 0.5 is reused on purpose: the parameter is still 0.25, and leaving out
  // auto_offset is what makes the same bytes load.
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), *automatic, block), QMX_STATUS_OK);
}

}  // namespace
