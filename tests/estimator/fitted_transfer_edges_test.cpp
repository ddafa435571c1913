// Edge cases of the transforms fitted from a target domain (local centering, SAPS), of the
// aligners and of the calibration transfers (DS, PDS, robust DS, slope/bias) through the
// estimator interface: what their fits refuse (a failed refit keeps the previous fit), the
// layout of their 'TST1' blocks, and which parameter sets a block loads under.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fitted_support.hpp"
#include "virazo/context.h"

namespace {

using estimator_test::doubles;
using estimator_test::make_estimator;
using estimator_test::make_params;
using estimator_test::rowmajor;
using estimator_test::Settings;
using estimator_test::spectra;
using fitted_test::f64_at;
using fitted_test::i64_at;
using fitted_test::put_f64;
using fitted_test::put_i64;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kLocalCentering = "preprocessing.scatter.local_centering";
constexpr const char* kSaps = "preprocessing.baselines.saps";
constexpr const char* kCow = "preprocessing.alignment.cow_align";
constexpr const char* kDtw = "preprocessing.alignment.dtw_align";
constexpr const char* kIcoshift = "preprocessing.alignment.icoshift_align";
constexpr const char* kXcorr = "preprocessing.alignment.xcorr_align";
constexpr const char* kDs = "preprocessing.transfer.direct_standardization";
constexpr const char* kPds = "preprocessing.transfer.piecewise_direct_standardization";
constexpr const char* kRobustDs = "preprocessing.transfer.robust_direct_standardization";
constexpr const char* kSlopeBias = "preprocessing.transfer.slope_bias";
constexpr const char* kMismatch = "transformer state does not match the method";
constexpr const char* kInt32 = "integer parameter exceeds int32";
constexpr const char* kUnivariate = "slope / bias correction needs a univariate y";

// Training inputs of `rows` x `cols`: spectra, a paired target domain and a response.
struct Inputs {
  int64_t rows, cols;
  std::vector<double> X, target, y;
};

Inputs inputs(int64_t rows, int64_t cols, double shift = 0.0) {
  Inputs in{rows, cols, spectra(rows, cols), {}, {}};
  for (double& v : in.X) v += shift;
  for (size_t k = 0; k < in.X.size(); ++k) in.target.push_back(1.02 * in.X[k] + 0.03 * static_cast<double>(k % 5));
  for (int64_t i = 0; i < rows; ++i) in.y.push_back(1.0 + 0.3 * static_cast<double>(i * i % 7));
  return in;
}

// What a fit passes beyond X.
enum class With { kX, kTarget, kY };

qmx_status_t fit(qmx_context_s* ctx, qmx_estimator_s* est, const Inputs& in, With with) {
  fitted_test::Train t{in.X, in.rows, in.cols};
  if (with == With::kTarget) t.target = &in.target;
  if (with == With::kY) t.y = &in.y;
  return fitted_test::fit(ctx, est, t);
}

estimator_test::EstimatorPtr fitted(const char* id, const Settings& settings, const Inputs& in, With with) {
  auto est = make_estimator(id, settings);
  qmx_context_s ctx;
  EXPECT_EQ(fit(&ctx, est.get(), in, with), QMX_STATUS_OK) << ctx.error;
  return est;
}

// A refused refit leaves the estimator fitted as before: same transform, same block.
void expect_unchanged(const qmx_estimator_s* est, const std::vector<uint8_t>& block, const std::vector<double>& before,
                      const Inputs& probe) {
  int32_t is_fitted = 0;
  ASSERT_EQ(qmx_estimator_is_fitted(est, &is_fitted), QMX_STATUS_OK);
  EXPECT_EQ(is_fitted, 1);
  EXPECT_EQ(fitted_test::saved_block(est), block);
  EXPECT_TRUE(fitted_test::same_bits(fitted_test::transform(est, probe.X, probe.rows, probe.cols), before));
}

struct RefitCase {
  const char* what;
  const char* id;
  Settings settings;
  With with;
  Inputs refit;
  int64_t target_rows;  // of the refit's target domain; -1 for X's
  int64_t y_cols;
  qmx_status_t status;
  const char* message;  // "": the kernel says nothing, the boundary names the call and method
};

// The boundary's text for a fit refusal that left no message of its own.
std::string generic_fit_message(const char* id, qmx_status_t status) {
  return "qmx_estimator_fit failed for method '" + std::string(id) + "': " + qmx_status_to_string(status);
}

TEST(TransferAdapters, RefusedRefitsKeepThePreviousFit) {
  const Inputs base = inputs(10, 6);
  const Inputs longer = inputs(12, 6, 0.1);
  Inputs zero_column = inputs(10, 6, 0.2);
  for (int64_t i = 0; i < 10; ++i) zero_column.X[i * 6 + 4] = 0.0;
  // 298.15 in every row leaves a determinant of rounding, not 0.
  Inputs constant_column = inputs(10, 6, 0.2);
  for (int64_t i = 0; i < 10; ++i) constant_column.X[i * 6 + 3] = 298.15;
  // Column 2 in units 2^-600 against y in units 2^500: a slope of 2^1100.
  Inputs steep_line = inputs(10, 6, 0.2);
  for (int64_t i = 0; i < 10; ++i) steep_line.X[i * 6 + 2] = std::ldexp(steep_line.X[i * 6 + 2], -600);
  for (double& v : steep_line.y) v = std::ldexp(v, 500);
  const RefitCase cases[] = {
      {"local centering, 12 target rows for 10", kLocalCentering, {}, With::kTarget, base, 12, 1,
       QMX_STATUS_SHAPE_MISMATCH, ""},
      {"SAPS, a target row more", kSaps, {}, With::kTarget, base, 11, 1, QMX_STATUS_SHAPE_MISMATCH, ""},
      {"DS, a target row more", kDs, {{"ridge", 0.1}}, With::kTarget, base, 11, 1, QMX_STATUS_SHAPE_MISMATCH, ""},
      {"PDS, a target row more", kPds, {}, With::kTarget, base, 11, 1, QMX_STATUS_SHAPE_MISMATCH, ""},
      {"robust DS, a target row more", kRobustDs, {{"ridge", 0.1}}, With::kTarget, base, 11, 1,
       QMX_STATUS_SHAPE_MISMATCH, ""},
      // The columns before the zero one were fitted; the whole new state is discarded.
      {"slope/bias, a column of zeros", kSlopeBias, {}, With::kY, zero_column, -1, 1, QMX_STATUS_NUMERICAL_FAILURE,
       "slope / bias correction: X column 4 has no spread to fit a line onto y"},
      {"slope/bias, a column of 298.15", kSlopeBias, {}, With::kY, constant_column, -1, 1,
       QMX_STATUS_NUMERICAL_FAILURE, "slope / bias correction: X column 3 has no spread to fit a line onto y"},
      {"slope/bias, a slope beyond the doubles", kSlopeBias, {}, With::kY, steep_line, -1, 1,
       QMX_STATUS_NUMERICAL_FAILURE, "slope / bias correction: the line of X column 2 onto y is beyond the doubles"},
      {"slope/bias, y of two columns", kSlopeBias, {}, With::kY, longer, -1, 2, QMX_STATUS_SHAPE_MISMATCH,
       kUnivariate},
  };
  for (const RefitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto est = fitted(c.id, c.settings, base, c.with);
    const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
    const std::vector<double> before = fitted_test::transform(est.get(), base.X, base.rows, base.cols);

    // Target rows beyond X's come from a longer target matrix.
    std::vector<double> target = c.refit.target;
    while (static_cast<int64_t>(target.size()) < c.target_rows * c.refit.cols) target.push_back(0.5);
    std::vector<double> y;
    for (int64_t i = 0; i < c.refit.rows * c.y_cols; ++i) y.push_back(c.refit.y[static_cast<size_t>(i / c.y_cols)] + i);
    fitted_test::Train t{c.refit.X, c.refit.rows, c.refit.cols};
    if (c.with == With::kTarget) {
      t.target = &target;
      t.target_rows = c.target_rows;
    } else {
      t.y = &y;
      t.y_cols = c.y_cols;
    }
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::fit(&ctx, est.get(), t), c.status);
    EXPECT_EQ(ctx.error, c.message[0] != '\0' ? std::string(c.message) : generic_fit_message(c.id, c.status));
    expect_unchanged(est.get(), block, before, base);
  }
}

// Integer parameters past int32 pass the parameter bounds and fail the fit.
TEST(TransferAdapters, IntegersBeyondInt32) {
  const Inputs in = inputs(10, 6);
  const struct {
    const char* id;
    const char* name;
  } cases[] = {{kPds, "window_size"}, {kRobustDs, "max_iter"}, {kSaps, "n_components"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto est = make_estimator(c.id, {{c.name, 2147483648.0}});
    qmx_context_s ctx;
    EXPECT_EQ(fit(&ctx, est.get(), in, With::kTarget), QMX_STATUS_INTERNAL_ERROR);
    EXPECT_STREQ(ctx.error, kInt32);
    int32_t is_fitted = -1;
    ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &is_fitted), QMX_STATUS_OK);
    EXPECT_EQ(is_fitted, 0);
  }
}

// X = 0 and a target of ones: every value gains 1; the block for 4 columns is 48 bytes.
TEST(TargetDomainAdapters, LocalCenteringAddsTheMeanDifference) {
  const std::vector<double> zeros(3 * 4, 0.0);
  const std::vector<double> ones(3 * 4, 1.0);
  const auto est = make_estimator(kLocalCentering);
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {zeros, 3, 4, nullptr, 1, nullptr, &ones}), QMX_STATUS_OK);
  const std::vector<double> probe = spectra(2, 4);
  std::vector<double> expected = probe;
  for (double& v : expected) v += 1.0;
  EXPECT_EQ(fitted_test::transform(est.get(), probe, 2, 4), expected);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  ASSERT_EQ(block.size(), 48u);
  EXPECT_EQ(i64_at(block, 8), 4);
  for (size_t j = 0; j < 4; ++j) EXPECT_EQ(f64_at(block, 16 + 8 * j), 1.0);
}

// "n_components" 3 on 3 columns: arrays of 3, 9 and (3 + 3 + 1) x 3 values; the block loads
// only under the same "fit_intercept". A count past the columns is refused, naming the bound.
TEST(TargetDomainAdapters, SapsArraysFollowItsParameters) {
  const Inputs in = inputs(8, 3);
  {
    const auto est = make_estimator(kSaps, {{"n_components", 5}});
    qmx_context_s ctx;
    EXPECT_EQ(fit(&ctx, est.get(), in, With::kTarget), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "n_components upper bound is 3; got 5");
  }
  for (const int intercept : {1, 0}) {
    SCOPED_TRACE(intercept);
    const auto est = fitted(kSaps, {{"n_components", 3}, {"fit_intercept", static_cast<double>(intercept)}}, in,
                            With::kTarget);
    const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
    const int64_t projection = (3 + 3 + intercept) * 3;
    ASSERT_EQ(static_cast<int64_t>(block.size()), 32 + 8 * (3 + 9 + projection));
    EXPECT_EQ(i64_at(block, 8), 3);
    EXPECT_EQ(i64_at(block, 16 + 8 * 3), 9);
    EXPECT_EQ(i64_at(block, 24 + 8 * 12), projection);
    const auto same = make_params(kSaps, {{"n_components", 3}, {"fit_intercept", static_cast<double>(intercept)}});
    EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), *same, block), QMX_STATUS_OK);
    const auto other = make_params(kSaps, {{"n_components", 5}, {"fit_intercept", 1.0 - intercept}});
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), *other, block), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(ctx.error, kMismatch);
    const auto fewer = make_params(kSaps, {{"n_components", 2}, {"fit_intercept", static_cast<double>(intercept)}});
    EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), *fewer, block), QMX_STATUS_CORRUPT_BUFFER);
  }
}

constexpr const char* kAligners[] = {kCow, kDtw, kIcoshift, kXcorr};

// Without "reference" the fitted one is the column means; with one, it is the parameter
// whatever the training matrix, and another length is refused with 3.
TEST(AlignmentAdapters, FittedReference) {
  const Inputs in = inputs(9, 12);
  const std::vector<double> reference = spectra(1, 12);
  for (const char* id : kAligners) {
    SCOPED_TRACE(id);
    const auto means = fitted(id, {}, in, With::kX);
    const std::vector<uint8_t> block = fitted_test::saved_block(means.get());
    ASSERT_EQ(block.size(), 16u + 8u * 12u);
    EXPECT_EQ(i64_at(block, 8), 12);
    for (int64_t j = 0; j < 12; ++j) {
      double sum = 0.0;
      for (int64_t i = 0; i < 9; ++i) sum += in.X[i * 12 + j];
      EXPECT_EQ(f64_at(block, 16 + 8 * j), sum / 9.0) << "column " << j;
    }

    const auto given = fitted(id, {doubles("reference", reference)}, in, With::kX);
    const std::vector<uint8_t> given_block = fitted_test::saved_block(given.get());
    for (int64_t j = 0; j < 12; ++j) EXPECT_EQ(f64_at(given_block, 16 + 8 * j), reference[j]);
    qmx_context_s ctx;
    ASSERT_EQ(fit(&ctx, given.get(), inputs(9, 12, 0.3), With::kX), QMX_STATUS_OK);
    EXPECT_EQ(fitted_test::saved_block(given.get()), given_block);
    EXPECT_EQ(fit(&ctx, given.get(), inputs(9, 11), With::kX), QMX_STATUS_SHAPE_MISMATCH);
    EXPECT_EQ(ctx.error, generic_fit_message(id, QMX_STATUS_SHAPE_MISMATCH));
    EXPECT_EQ(fitted_test::saved_block(given.get()), given_block);
    const auto unfitted = make_estimator(id, {doubles("reference", spectra(1, 13))});
    EXPECT_EQ(fit(&ctx, unfitted.get(), in, With::kX), QMX_STATUS_SHAPE_MISMATCH);
    int32_t is_fitted = -1;
    ASSERT_EQ(qmx_estimator_is_fitted(unfitted.get(), &is_fitted), QMX_STATUS_OK);
    EXPECT_EQ(is_fitted, 0);
  }
}

// A stored reference loads when the parameter is empty or equal to it value by value; a
// NaN in it is a value no fit leaves.
TEST(AlignmentAdapters, BlockLoads) {
  const Inputs in = inputs(9, 12);
  const std::vector<double> reference = spectra(1, 12);
  std::vector<double> nudged = reference;
  nudged[11] = std::nextafter(nudged[11], 2.0);
  for (const char* id : kAligners) {
    SCOPED_TRACE(id);
    const auto est = fitted(id, {doubles("reference", reference)}, in, With::kX);
    const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
    std::vector<uint8_t> nan_block = block;
    put_f64(nan_block, 16 + 8 * 3, kNaN);
    std::vector<uint8_t> short_count = block;
    put_i64(short_count, 8, 11);
    std::vector<uint8_t> trailing = block;
    trailing.push_back(0);
    const std::string non_finite = std::string(kMismatch) + ": 'reference' is not finite";
    const struct {
      const char* what;
      Settings settings;
      const std::vector<uint8_t>& bytes;
      qmx_status_t status;
      const char* message;
    } cases[] = {
        {"the same reference", {doubles("reference", reference)}, block, QMX_STATUS_OK, ""},
        {"no reference", {}, block, QMX_STATUS_OK, ""},
        {"no reference, a stored NaN", {}, nan_block, QMX_STATUS_CORRUPT_BUFFER, non_finite.c_str()},
        {"a reference one ulp away", {doubles("reference", nudged)}, block, QMX_STATUS_CORRUPT_BUFFER, kMismatch},
        {"the same reference, a stored NaN", {doubles("reference", reference)}, nan_block, QMX_STATUS_CORRUPT_BUFFER,
         non_finite.c_str()},
        {"count 11 for width 12", {}, short_count, QMX_STATUS_CORRUPT_BUFFER, kMismatch},
        {"a trailing byte", {}, trailing, QMX_STATUS_CORRUPT_BUFFER, kMismatch},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto params = make_params(id, c.settings);
      qmx_context_s ctx;
      EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), *params, c.bytes), c.status);
      EXPECT_STREQ(ctx.error, c.message);
    }
  }
}

// The integers reach the kernel through int32; an output of another width is refused before
// the kernel runs.
TEST(AlignmentAdapters, IntegersAndOutputWidth) {
  const Inputs in = inputs(4, 10);
  const struct {
    const char* id;
    const char* name;
  } overflows[] = {{kCow, "max_shift"}, {kCow, "interval_size"}, {kIcoshift, "max_shift"},
                   {kIcoshift, "interval_size"}, {kXcorr, "max_shift"}};
  for (const auto& o : overflows) {
    SCOPED_TRACE(testing::Message() << o.id << " " << o.name);
    const auto est = make_estimator(o.id, {{o.name, 2147483648.0}});
    qmx_context_s ctx;
    EXPECT_EQ(fit(&ctx, est.get(), in, With::kX), QMX_STATUS_INTERNAL_ERROR);
    EXPECT_STREQ(ctx.error, kInt32);
  }
  for (const char* id : kAligners) {
    SCOPED_TRACE(id);
    const auto est = fitted(id, {}, in, With::kX);
    std::vector<double> out(4 * 9, -1.0);
    const qmx_matrix_view_t x = rowmajor(in.X.data(), 4, 10);
    EXPECT_EQ(est->adapter->transform(nullptr, x, rowmajor(out.data(), 4, 9)), QMX_STATUS_SHAPE_MISMATCH);
    EXPECT_EQ(out, std::vector<double>(4 * 9, -1.0));
  }
}

// DS and robust DS store (p + c) x p coefficients; a block loads only under its own
// "fit_intercept", both ways.
TEST(TransferAdapters, DirectStandardizationCoefficientCount) {
  const Inputs in = inputs(10, 5);
  for (const char* id : {kDs, kRobustDs}) {
    for (const int intercept : {0, 1}) {
      SCOPED_TRACE(testing::Message() << id << " fit_intercept " << intercept);
      const Settings settings = {{"fit_intercept", static_cast<double>(intercept)}, {"ridge", 0.01}};
      const auto est = fitted(id, settings, in, With::kTarget);
      const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
      ASSERT_EQ(static_cast<int64_t>(block.size()), 16 + 8 * (5 + intercept) * 5);
      EXPECT_EQ(i64_at(block, 8), (5 + intercept) * 5);
      const auto other = make_params(id, {{"fit_intercept", 1.0 - intercept}});
      qmx_context_s ctx;
      EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), *other, block), QMX_STATUS_CORRUPT_BUFFER);
      EXPECT_STREQ(ctx.error, kMismatch);
    }
  }
}

// Windows [max(0, j - h), min(p, j + h + 1)) with h = window_size / 2: windows 4 and 5 fit the
// same map, window 1 regresses each column on itself alone; one array per output column.
TEST(TransferAdapters, PiecewiseWindows) {
  const Inputs in = inputs(12, 7);
  const auto w4 = fitted(kPds, {{"window_size", 4}}, in, With::kTarget);
  const auto w5 = fitted(kPds, {{"window_size", 5}}, in, With::kTarget);
  const std::vector<uint8_t> block = fitted_test::saved_block(w4.get());
  EXPECT_EQ(fitted_test::saved_block(w5.get()), block);
  EXPECT_TRUE(fitted_test::same_bits(fitted_test::transform(w4.get(), in.X, 12, 7),
                                     fitted_test::transform(w5.get(), in.X, 12, 7)));
  // Counts: window length plus the intercept; the edge columns have the shortest windows.
  const int64_t lengths[] = {3, 4, 5, 5, 5, 4, 3};
  size_t offset = 8;
  for (const int64_t length : lengths) {
    EXPECT_EQ(i64_at(block, offset), length + 1);
    offset += 8 * static_cast<size_t>(1 + length + 1);
  }
  EXPECT_EQ(offset, block.size());

  const auto w1 = fitted(kPds, {{"window_size", 1}, {"fit_intercept", 0}}, in, With::kTarget);
  const std::vector<uint8_t> single = fitted_test::saved_block(w1.get());
  ASSERT_EQ(single.size(), 8u + 7u * 16u);
  // Column j alone: out = w_j x_j.
  const std::vector<double> out = fitted_test::transform(w1.get(), in.X, 12, 7);
  for (int64_t i = 0; i < 12; ++i) {
    for (int64_t j = 0; j < 7; ++j) {
      EXPECT_EQ(i64_at(single, 8 + 16 * static_cast<size_t>(j)), 1);
      EXPECT_EQ(out[i * 7 + j], in.X[i * 7 + j] * f64_at(single, 16 + 16 * static_cast<size_t>(j)));
    }
  }
  // Window 4 blocks need the intercept and windows of 5 columns.
  const auto wider = make_params(kPds, {{"window_size", 6}});
  EXPECT_EQ(fitted_test::load_block(nullptr, w4.get(), *wider, block), QMX_STATUS_CORRUPT_BUFFER);
  const auto no_intercept = make_params(kPds, {{"window_size", 4}, {"fit_intercept", 0}});
  EXPECT_EQ(fitted_test::load_block(nullptr, w4.get(), *no_intercept, block), QMX_STATUS_CORRUPT_BUFFER);
}

// Slope and bias per column, 8 + 16p bytes; the transform is slope_j x + bias_j.
TEST(TransferAdapters, SlopeBiasColumns) {
  const Inputs in = inputs(9, 5);
  const auto est = fitted(kSlopeBias, {}, in, With::kY);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  ASSERT_EQ(block.size(), 8u + 16u * 5u);
  const Inputs probe = inputs(3, 5, 0.4);
  const std::vector<double> out = fitted_test::transform(est.get(), probe.X, 3, 5);
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t j = 0; j < 5; ++j) {
      const double slope = f64_at(block, 8 + 16 * static_cast<size_t>(j));
      const double bias = f64_at(block, 16 + 16 * static_cast<size_t>(j));
      EXPECT_EQ(out[i * 5 + j], slope * probe.X[i * 5 + j] + bias);
    }
  }

  // No rows, even without buffers: status 0 (the kernel would refuse the empty columns).
  const qmx_matrix_view_t none{nullptr, 0, 5, 5, 1, QMX_DTYPE_F64, 0};
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_transform(&ctx, est.get(), &none, &none), QMX_STATUS_OK) << ctx.error;

  // A width the bytes after it cannot hold at 16 bytes per column is refused before a handle
  // is made for each (2^31 handles otherwise).
  std::vector<uint8_t> claims = {block.begin(), block.begin() + 24};
  put_i64(claims, 0, int64_t{1} << 31);
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, claims), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, kMismatch);
  put_i64(claims, 0, 2);
  claims.pop_back();
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, claims), QMX_STATUS_CORRUPT_BUFFER);
  std::vector<uint8_t> one = {block.begin(), block.begin() + 24};
  put_i64(one, 0, 1);
  std::unique_ptr<qmx::estimator::Adapter> loaded;
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, one, &loaded), QMX_STATUS_OK);
  EXPECT_EQ(loaded->n_features_in(), 1);
}

}  // namespace
