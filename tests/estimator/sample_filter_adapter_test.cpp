// The four registered sample filters: capabilities, masks equal to the kernels' own (also
// after an export and import), the one-column target of the Y-outlier filter, and the
// 'SFL1' block's load rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/state_io.hpp"
#include "estimator/estimator.hpp"
#include "estimator/sample_filter_adapter.hpp"
#include "sampling/high_leverage.hpp"
#include "sampling/spectral_quality.hpp"
#include "sampling/x_outlier.hpp"
#include "sampling/y_outlier.hpp"
#include "selector_support.hpp"
#include "state_seeds.hpp"

namespace {

using estimator_test::make_estimator;
using estimator_test::make_params;
using estimator_test::rowmajor;
using estimator_test::Settings;
using qmx::estimator::Adapter;
using qmx::estimator::FitInputs;
using qmx::estimator::StateBlock;
using selector_test::Data;

constexpr uint32_t kSfl1 = qmx::estimator::kSampleFilterTag;
// The planted rows go up to index 25, so the training set needs at least 26 rows. Having more rows
// than columns also gives hat_block the form it wants.
constexpr int64_t kRows = 30;
constexpr int64_t kCols = 6;

// Smooth rows with two far off (rows 7 and 19), a zero-filled row 25 and a target with one
// wild value (row 11).
Data outlier_data(int64_t rows = kRows, uint64_t phase = 0) {
  Data d;
  d.rows = rows;
  d.cols = kCols;
  for (int64_t i = 0; i < rows; ++i) {
    // phase shifts the smooth wave but not the planted rows, which go by i. The 13 probe rows with
    // phase 5 therefore still hold the outlier rows 7 and 11, on other values than in training.
    const double t = static_cast<double>(i + static_cast<int64_t>(phase));
    for (int64_t j = 0; j < kCols; ++j) {
      double x = 1.0 + 0.3 * std::sin(0.7 * t + 1.3 * static_cast<double>(j)) + 0.05 * std::cos(2.1 * t * (j + 1));
      // The smooth values lie between 0.65 and 1.35, so these rows land between 5.85 and 12.15,
      // above the max_value of 5.0 that the spectral quality case sets.
      if (i == 7 || i == 19) x *= 9.0;
      if (i == 25) x = 0.0;
      d.X.push_back(x);
    }
    // The other targets stay between 1.9 and 2.1, so 40 stands far outside them.
    d.y.push_back(i == 11 ? 40.0 : 2.0 + 0.1 * std::sin(t));
  }
  return d;
}

// Builds a bare adapter through the row's factory, without the estimator around it, so that tests
// can call fit, load_state and apply_mask directly. method_id must name a registered estimator, as
// the index is used unchecked.
std::unique_ptr<Adapter> adapter_of(const char* method_id) {
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[qmx::estimator::method_index(method_id)];
  return row.make(row);
}

std::vector<uint8_t> mask_of(const qmx_estimator_s* est, const Data& d) {
  // 7 is neither of the mask values 0 and 1, so an entry the filter failed to write shows up in
  // the comparisons.
  std::vector<uint8_t> mask(static_cast<size_t>(d.rows), 7);
  const qmx_matrix_view_t X = rowmajor(d.X.data(), d.rows, d.cols);
  // The target is passed for each filter, including those that work on X alone, so one helper
  // serves them all.
  const qmx_matrix_view_t y = rowmajor(d.y.data(), d.rows, 1);
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_apply_mask(&ctx, est, &X, &y, mask.data(), d.rows), QMX_STATUS_OK) << ctx.error;
  return mask;
}

// The kernels driven directly, with the parameter values the settings below give.
using KernelMask = std::vector<uint8_t> (*)(const Data& train, const Data& probe);

std::vector<uint8_t> y_outlier_mask(const Data& train, const Data& probe) {
  // The 2.0 is the threshold given in kFilters. These arguments and the settings there must change
  // together, or the masks compare two different filters.
  qmx_filter_y_outlier_state_t* s = qmx_filter_y_outlier_state_new(1, 2.0, 1.0, 99.0);
  EXPECT_EQ(qmx_filter_y_outlier_state_fit(s, train.y.data(), train.rows), QMX_STATUS_OK);
  std::vector<uint8_t> mask(static_cast<size_t>(probe.rows));
  qmx_filter_stats_t stats{};
  EXPECT_EQ(qmx_filter_y_outlier_state_apply(s, probe.y.data(), probe.rows, mask.data(), &stats), QMX_STATUS_OK);
  qmx_filter_y_outlier_state_free(s);
  return mask;
}

std::vector<uint8_t> x_outlier_mask(const Data& train, const Data& probe) {
  // Like the other kernel helpers, this one owns its state from new to free and reports a bad
  // status with EXPECT, which lets it reach the free.
  qmx_filter_x_outlier_state_t* s = qmx_filter_x_outlier_state_new(2, 0, 0.0, 2, 0.1, 0, 100, 256);
  EXPECT_EQ(qmx_filter_x_outlier_state_fit(s, train.X.data(), train.rows, train.cols), QMX_STATUS_OK);
  std::vector<uint8_t> mask(static_cast<size_t>(probe.rows));
  EXPECT_EQ(qmx_filter_x_outlier_state_apply(s, probe.X.data(), probe.rows, probe.cols, mask.data(), nullptr),
            QMX_STATUS_OK);
  qmx_filter_x_outlier_state_free(s);
  return mask;
}

std::vector<uint8_t> leverage_mask(const Data& train, const Data& probe) {
  // The 1.5 matches threshold_multiplier in kFilters; the other arguments have to agree with the
  // method's defaults, since that case sets nothing else.
  qmx_filter_leverage_state_t* s = qmx_filter_leverage_state_new(0, 1.5, 0, 0.0, 0, 1);
  EXPECT_EQ(qmx_filter_leverage_state_fit(s, train.X.data(), train.rows, train.cols), QMX_STATUS_OK);
  std::vector<uint8_t> mask(static_cast<size_t>(probe.rows));
  EXPECT_EQ(qmx_filter_leverage_state_apply(s, probe.X.data(), probe.rows, probe.cols, mask.data(), nullptr, nullptr,
                                            nullptr),
            QMX_STATUS_OK);
  qmx_filter_leverage_state_free(s);
  return mask;
}

// There is no fit step and the training data goes unused: this kernel judges the probe rows from
// its parameters alone.
std::vector<uint8_t> quality_mask(const Data&, const Data& probe) {
  qmx_filter_quality_state_t* s = qmx_filter_quality_state_new(0.1, 0.5, 1e-8, 1, 5.0, 0, 0.0, 1);
  std::vector<uint8_t> mask(static_cast<size_t>(probe.rows));
  EXPECT_EQ(qmx_filter_quality_state_apply(s, probe.X.data(), probe.rows, probe.cols, mask.data(), nullptr, nullptr,
                                           nullptr),
            QMX_STATUS_OK);
  qmx_filter_quality_state_free(s);
  return mask;
}

struct FilterCase {
  const char* method_id;
  Settings settings;
  // The exact bits expected from qmx_estimator_info. 192 is 64 + 128; the x outlier filter has 64
  // alone, being the one whose fitted state cannot be saved.
  uint64_t capabilities;
  // Computes the reference mask for the same training and probe rows.
  KernelMask kernel;
};

const FilterCase kFilters[] = {
    {"filters.y_outlier", {{"method", 0, "zscore"}, {"threshold", 2.0}}, 192, y_outlier_mask},
    {"filters.x_outlier", {{"method", 0, "pca_residual"}, {"n_components", 2}}, 64, x_outlier_mask},
    {"filters.high_leverage", {{"threshold_multiplier", 1.5}}, 192, leverage_mask},
    {"filters.spectral_quality", {{"max_value", 5.0}}, 192, quality_mask},
};

TEST(SampleFilters, MasksEqualTheKernelsAndSurviveExport) {
  const Data train = outlier_data();
  // Fewer rows than in training, so a mask that depended on the training row count would not pass.
  const Data probe = outlier_data(13, 5);
  for (const FilterCase& c : kFilters) {
    SCOPED_TRACE(c.method_id);
    const auto est = make_estimator(c.method_id, c.settings);
    qmx_context_s ctx;
    ASSERT_EQ(selector_test::fit(&ctx, est.get(), train), QMX_STATUS_OK) << ctx.error;
    int32_t index = 0;
    uint64_t capabilities = 0;
    ASSERT_EQ(qmx_estimator_info(est.get(), &index, &capabilities), QMX_STATUS_OK);
    EXPECT_EQ(capabilities, c.capabilities);
    int64_t width = 0;
    ASSERT_EQ(qmx_estimator_n_features_in(est.get(), &width), QMX_STATUS_OK);
    EXPECT_EQ(width, kCols);

    for (const Data* rows : {&train, &probe}) {
      const std::vector<uint8_t> mask = mask_of(est.get(), *rows);
      // Checked on both sets: the training rows show that the fit agrees with the kernel, the
      // probe rows that the fitted state carries over to new data.
      EXPECT_EQ(mask, c.kernel(train, *rows));
      for (uint8_t flag : mask) EXPECT_LE(flag, 1);
    }
    // The planted outliers are caught in the training rows.
    EXPECT_NE(mask_of(est.get(), train), std::vector<uint8_t>(kRows, 1));

    // A filter without this capability has to refuse both through the public size call and in the
    // adapter itself, leaving the block list empty. There is nothing to import then, so the round
    // trip is skipped.
    if ((c.capabilities & qmx::estimator::kCapSerializable) == 0) {
      uint64_t size = 0;
      EXPECT_EQ(qmx_estimator_export_size(&ctx, est.get(), 0, &size), QMX_STATUS_UNSUPPORTED);
      std::vector<StateBlock> blocks;
      EXPECT_EQ(est->adapter->save_state(&ctx, blocks), QMX_STATUS_UNSUPPORTED);
      EXPECT_STREQ(ctx.error, "this filter's fitted state is not serializable");
      EXPECT_TRUE(blocks.empty());
      continue;
    }
    const auto back = selector_test::import_bytes(selector_test::export_bytes(est.get()));
    ASSERT_NE(back, nullptr);
    // The imported estimator was never fitted, so equal masks on new rows show that the saved
    // bytes hold all that applying needs.
    EXPECT_EQ(mask_of(back.get(), probe), mask_of(est.get(), probe));
  }
}

TEST(SampleFilters, YOutlierNeedsAOneColumnTargetAlignedWithX) {
  const Data d = outlier_data();
  const qmx_matrix_view_t X = rowmajor(d.X.data(), d.rows, d.cols);
  std::vector<double> wide(static_cast<size_t>(2 * d.rows), 1.0);
  const qmx_matrix_view_t y = rowmajor(d.y.data(), d.rows, 1);
  const qmx_matrix_view_t two = rowmajor(wide.data(), d.rows, 2);
  // The same values seen as one row fewer, so only the row count disagrees with X.
  const qmx_matrix_view_t short_y = rowmajor(d.y.data(), d.rows - 1, 1);
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[qmx::estimator::method_index("filters.y_outlier")];
  const qmx::estimator::Params params(row);
  struct Case {
    const char* what;
    const qmx_matrix_view_t* y;
    qmx_status_t status;
  } cases[] = {
      {"none", nullptr, QMX_STATUS_NULL_POINTER},
      {"two columns", &two, QMX_STATUS_SHAPE_MISMATCH},
      {"other rows", &short_y, QMX_STATUS_SHAPE_MISMATCH},
  };
  // Fitted once on good data and shared by the cases below, where it must go on refusing bad
  // targets at apply time.
  const auto fitted = adapter_of("filters.y_outlier");
  FitInputs good;
  good.X = &X;
  good.y = &y;
  qmx_context_s ctx;
  ASSERT_EQ(fitted->fit(&ctx, params, good), QMX_STATUS_OK);
  EXPECT_EQ(fitted->n_features_in(), kCols);
  // Prefilled with 7 and never reset in the loop, so a single write by one of the refused calls
  // would fail the comparison from then on.
  std::vector<uint8_t> mask(static_cast<size_t>(d.rows), 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto adapter = adapter_of("filters.y_outlier");
    FitInputs in;
    in.X = &X;
    in.y = c.y;
    // Separate contexts for fit and apply keep one call's error text from passing as the other's.
    qmx_context_s fit_ctx;
    EXPECT_EQ(adapter->fit(&fit_ctx, params, in), c.status);
    EXPECT_STREQ(fit_ctx.error, qmx::estimator::kNeedsTarget);
    // A refused fit must leave the adapter unfitted, which shows as a width of 0.
    EXPECT_EQ(adapter->n_features_in(), 0);
    qmx_context_s mask_ctx;
    EXPECT_EQ(fitted->apply_mask(&mask_ctx, X, c.y, mask.data()), c.status);
    EXPECT_STREQ(mask_ctx.error, qmx::estimator::kNeedsTarget);
    EXPECT_EQ(mask, std::vector<uint8_t>(static_cast<size_t>(d.rows), 7));
  }
  // The same through the estimator, where the target is optional at apply time.
  const auto est = make_estimator("filters.y_outlier");
  ASSERT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_OK);
  // The estimator lets a missing target through to the filter, so the status and the text are the
  // same as from the adapter directly.
  EXPECT_EQ(qmx_estimator_apply_mask(&ctx, est.get(), &X, nullptr, mask.data(), d.rows), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, qmx::estimator::kNeedsTarget);
  EXPECT_EQ(qmx_estimator_apply_mask(&ctx, est.get(), &X, &two, mask.data(), d.rows), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, qmx::estimator::kNeedsTarget);
}

TEST(SampleFilters, RefusedParametersAtFit) {
  const Data d = outlier_data();
  // Each percentile is accepted on its own when the estimator is made; only the pair, lower 60
  // above upper 40, is refused, and that happens at fit.
  const auto est = make_estimator("filters.y_outlier", {{"method", 0, "percentile"},
                                                        {"lower_percentile", 60},
                                                        {"upper_percentile", 40}});
  qmx_context_s ctx;
  EXPECT_EQ(selector_test::fit(&ctx, est.get(), d), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "invalid filter parameters");
}

// The distance scorers on rows all the same (means that round, so centring leaves the same
// rounding in every row): no spread to measure a distance in, refused with 7 and the cause
// (the robust one inverts the covariance of the rows it keeps).
// The other scorers do not invert a covariance.
TEST(SampleFilters, XOutlierDistancesOfEqualRowsAreRefusedWithTheCause) {
  Data same = outlier_data();
  for (int64_t i = 0; i < same.rows; ++i) {
    // The value depends on the column alone: column 0 holds about 298.25 and column 5 about 298.75
    // in each row. No column varies, so the covariance has nothing to invert.
    for (int64_t j = 0; j < same.cols; ++j) same.X[static_cast<size_t>(i * same.cols + j)] = 0.1 * (j + 1) + 298.15;
  }
  const struct {
    const char* method;
    const char* message;
  } cases[] = {
      {"mahalanobis", "X outlier covariance is singular: X holds no spread in some direction"},
      {"robust_mahalanobis",
       "X outlier covariance is singular: the rows the robust fit keeps hold no spread in some direction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto est = make_estimator("filters.x_outlier", {{"method", 0, c.method}});
    qmx_context_s ctx;
    // The status is the same for both methods, so the message is what tells a singular covariance
    // of all rows from one of the rows the robust fit kept.
    EXPECT_EQ(selector_test::fit(&ctx, est.get(), same, false), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// A NaN or an infinity in the data a filter fits on is refused with 1 and the cell, and the
// refused data leaves nothing behind: a new estimator stays unfitted, a fitted one keeps its
// previous masks. The y outlier filter reads only Y and takes a NaN there as a missing value;
// the spectral quality filter fits nothing and exists to drop such rows.
TEST(SampleFilters, NonFiniteFitDataIsRefusedWithItsCell) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The row and column in these two texts follow from the 4 and 2 passed to expect_non_finite_fit
  // below. Y has a single column, so its cell is reported as column 0.
  constexpr const char* kXCell = "X contains NaN or Inf at row 4 col 2";
  constexpr const char* kYCell = "Y contains NaN or Inf at row 4 col 0";
  // The flag before the value says whether it is planted in Y instead of X. A null message marks a
  // fit that must succeed in spite of the value.
  const selector_test::NonFiniteCase cases[] = {
      {"mahalanobis, NaN", "filters.x_outlier", {}, false, nan, kXCell},
      {"isolation forest, inf", "filters.x_outlier", {{"method", 0, "isolation_forest"}}, false, inf, kXCell},
      {"lof, -inf", "filters.x_outlier", {{"method", 0, "lof"}}, false, -inf, kXCell},
      {"hat leverage, NaN", "filters.high_leverage", {}, false, nan, kXCell},
      {"pca leverage, -inf", "filters.high_leverage", {{"method", 0, "pca"}}, false, -inf, kXCell},
      {"y outlier, inf", "filters.y_outlier", {{"method", 0, "zscore"}}, true, inf, kYCell},
      {"y outlier, -inf", "filters.y_outlier", {}, true, -inf, kYCell},
      {"y outlier, NaN is missing", "filters.y_outlier", {}, true, nan, nullptr},
      {"y outlier, X is not read", "filters.y_outlier", {}, false, nan, nullptr},
      {"spectral quality, NaN", "filters.spectral_quality", {}, false, nan, nullptr},
      {"spectral quality, inf", "filters.spectral_quality", {}, false, inf, nullptr},
  };
  const Data clean = outlier_data();
  // Always applied to the clean rows, so masks taken before and after a refused fit can be
  // compared.
  const auto masks = [&](const qmx_estimator_s* est) { return mask_of(est, clean); };
  for (const auto& c : cases) selector_test::expect_non_finite_fit(c, clean, 4, 2, masks);
}

// ---- The 'SFL1' block ------------------------------------------------------------------

std::vector<uint8_t> words(std::initializer_list<uint64_t> values) {
  // Eight bytes for each value, least significant first whatever the host's byte order: words({5,
  // bits(0.5), bits(1.5)}) gives 24 bytes.
  std::vector<uint8_t> bytes(8 * values.size());
  size_t k = 0;
  for (uint64_t v : values) qmx::core::store_le64(bytes.data() + 8 * k++, v);
  return bytes;
}
// Turns a double into the integer that words can store, keeping its exact bits, NaN included.
uint64_t bits(double d) { return qmx::core::double_bits(d); }

// A high-leverage block saved in the hat form (more rows than columns).
std::vector<uint8_t> hat_block() {
  // 30 rows against 6 columns is what selects the hat form; data with fewer rows than columns
  // would not do here.
  const Data d = outlier_data();
  const auto est = make_estimator("filters.high_leverage");
  qmx_context_s ctx;
  EXPECT_EQ(selector_test::fit(&ctx, est.get(), d, false), QMX_STATUS_OK);
  std::vector<StateBlock> blocks;
  EXPECT_EQ(est->adapter->save_state(&ctx, blocks), QMX_STATUS_OK);
  return blocks.at(0).bytes;
}

struct BlockCase {
  const char* what;
  const char* method_id;
  Settings settings;
  // Handed to load_state as they stand, so a case can also give no block, two blocks or a foreign
  // tag.
  std::vector<StateBlock> blocks;
  qmx_status_t status;
  // The full expected error text. It is empty both for a load that succeeds and for a width that
  // cannot be read or is out of range, which is refused without a text of its own.
  const char* message;
  int64_t n_features_in;  // after the load
};

TEST(SampleFilters, BlockLoadRules) {
  // The largest width accepted; the cases hold 2^31 itself, which loads, and 2^31 + 1, which does
  // not.
  const int64_t kWidest = int64_t{1} << 31;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two different refusals: kOne when the list is not exactly one block with the right tag,
  // kMismatch when the block's width is valid but the rest does not fit the method or its
  // parameters.
  const char* kOne = "sample filter state must be one SFL1 block";
  const char* kMismatch = "sample filter state does not match the method";
  // The layout of a y outlier block: the width 5, then the lower bound 0.5 and the upper bound
  // 1.5.
  std::vector<uint8_t> y_block = words({5, bits(0.5), bits(1.5)});
  std::vector<uint8_t> y_long = y_block;
  // One byte more makes 25, showing that the length must match exactly and that trailing bytes are
  // not ignored.
  y_long.push_back(0);
  const std::vector<uint8_t> hat = hat_block();
  const BlockCase cases[] = {
      {"quality: the width alone, any parameters", "filters.spectral_quality",
       {{"max_value", 3.0}, {"check_inf", 0}}, {{kSfl1, words({9})}}, QMX_STATUS_OK, "", 9},
      {"quality: width 2^31", "filters.spectral_quality", {}, {{kSfl1, words({uint64_t{1} << 31})}}, QMX_STATUS_OK, "",
       kWidest},
      {"quality: a byte after the width", "filters.spectral_quality", {}, {{kSfl1, words({9, 0})}},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0},
      {"y: 24 bytes", "filters.y_outlier", {}, {{kSfl1, y_block}}, QMX_STATUS_OK, "", 5},
      {"y: lower above upper", "filters.y_outlier", {}, {{kSfl1, words({5, bits(2.0), bits(1.0)})}},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0},
      {"y: NaN bound", "filters.y_outlier", {}, {{kSfl1, words({5, bits(nan), bits(1.0)})}},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0},
      {"y: 25 bytes", "filters.y_outlier", {}, {{kSfl1, y_long}}, QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0},
      {"y: one bound", "filters.y_outlier", {}, {{kSfl1, words({5, bits(0.5)})}}, QMX_STATUS_CORRUPT_BUFFER,
       kMismatch, 0},
      {"y: parameters the kernel refuses", "filters.y_outlier",
       {{"lower_percentile", 60}, {"upper_percentile", 40}}, {{kSfl1, y_block}}, QMX_STATUS_CORRUPT_BUFFER, kMismatch,
       0},
      {"width 0", "filters.y_outlier", {}, {{kSfl1, words({0, bits(0.5), bits(1.5)})}}, QMX_STATUS_CORRUPT_BUFFER, "",
       0},
      {"width 2^31 + 1", "filters.spectral_quality", {}, {{kSfl1, words({(uint64_t{1} << 31) + 1})}},
       QMX_STATUS_CORRUPT_BUFFER, "", 0},
      {"width negative", "filters.spectral_quality", {}, {{kSfl1, words({~uint64_t{0}})}}, QMX_STATUS_CORRUPT_BUFFER,
       "", 0},
      {"short width", "filters.spectral_quality", {}, {{kSfl1, {1, 0, 0, 0}}}, QMX_STATUS_CORRUPT_BUFFER, "", 0},
      {"no block", "filters.spectral_quality", {}, {}, QMX_STATUS_CORRUPT_BUFFER, kOne, 0},
      {"a second block", "filters.spectral_quality", {}, {{kSfl1, words({9})}, {kSfl1, words({9})}},
       QMX_STATUS_CORRUPT_BUFFER, kOne, 0},
      {"another tag", "filters.spectral_quality", {}, {{qmx::estimator::state_tag("SEL1"), words({9})}},
       QMX_STATUS_CORRUPT_BUFFER, kOne, 0},
      {"x-outlier loads nothing", "filters.x_outlier", {}, {{kSfl1, words({9})}}, QMX_STATUS_CORRUPT_BUFFER, kOne, 0},
      {"leverage: hat block as saved", "filters.high_leverage", {}, {{kSfl1, hat}}, QMX_STATUS_OK, "", kCols},
      {"leverage: hat block under method pca", "filters.high_leverage", {{"method", 0, "pca"}}, {{kSfl1, hat}},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0},
      // The hat form asks for width^2 values; 2^62 of them cannot be in 48 bytes, and the
      // kernel says so before it allocates anything.
      {"leverage: hat block of width 2^31", "filters.high_leverage", {},
       {{kSfl1, words({uint64_t{1} << 31, 0, uint64_t{1} << 31, uint64_t{1} << 31, 0, 0})}},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new adapter for each case, so the width of 0 expected after a refusal cannot be left over
    // from an earlier load.
    const auto adapter = adapter_of(c.method_id);
    const auto params = make_params(c.method_id, c.settings);
    qmx_context_s ctx;
    EXPECT_EQ(adapter->load_state(&ctx, *params, c.blocks), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(adapter->n_features_in(), c.n_features_in);
    // A refused load leaves no state to save, so only the accepted cases go on to the round trip.
    if (c.status != QMX_STATUS_OK) continue;
    // What loads saves back byte for byte.
    std::vector<StateBlock> saved;
    ASSERT_EQ(adapter->save_state(&ctx, saved), QMX_STATUS_OK);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].tag, kSfl1);
    EXPECT_EQ(saved[0].bytes, c.blocks[0].bytes);
  }
}

// The stored SFL1 seeds load (the x-outlier filter keeps no state to load). The leverage fit
// leaves no NaN or infinity in its model: one in a field (one per seed below) is refused
// naming it. The y-outlier bounds are infinite when the fit had no reference value to bound,
// so infinite bounds still load.
TEST(SampleFilters, StoredStatesAndNonFiniteFields) {
  // Not const, because the x outlier seed is removed from the list next.
  std::vector<state_seeds::CaseSeed> seeds =
      state_seeds::case_seeds("adapter_state_decode", adapter_state::cases(), "SFL1");
  std::erase_if(seeds, [](const state_seeds::CaseSeed& s) { return s.name == "x_outlier"; });
  // The width, the form and the component count, then the mean, the model's two arrays and
  // the threshold.
  state_seeds::check_seeds(seeds,
                           {
                               {"leverage_hat", "wwwa[", "components"},
                               {"leverage_pca", "wwwaa[", "scale"},
                               {"leverage_hat", "wwwaaa*", "threshold"},
                           },
                           "sample filter state does not match the method");
  const state_seeds::CaseSeed& y = state_seeds::find(seeds, "y_outlier");
  const double inf = std::numeric_limits<double>::infinity();
  // The bounds follow the 8-byte width, the lower at byte 8 and the upper at byte 16. Minus
  // infinity goes in the lower and plus infinity in the upper, which keeps them in order; a lower
  // bound above the upper is refused.
  const state_seeds::Bytes open = fuzz_seeds::with_value(fuzz_seeds::with_value(y.block, 8, -inf), 16, inf);
  EXPECT_EQ(state_seeds::load(y, open).status, QMX_STATUS_OK);
}

}  // namespace
