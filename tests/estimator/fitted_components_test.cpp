// Edge cases of the fitted transforms that learn components: EPO and OSC (fitted with a
// univariate y) and the flexible and wavelet PCA and SVD, through the estimator interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/state_io.hpp"
#include "fitted_support.hpp"

namespace {

using estimator_test::make_estimator;
using estimator_test::make_params;
using estimator_test::Settings;
using estimator_test::spectra;

constexpr const char* kEpo = "preprocessing.orthogonalization.epo";
constexpr const char* kOsc = "preprocessing.orthogonalization.osc";
constexpr const char* kFlexPca = "preprocessing.feature_selection.flexible_pca";
constexpr const char* kFlexSvd = "preprocessing.feature_selection.flexible_svd";
constexpr const char* kWaveletPca = "preprocessing.wavelets.wavelet_pca";
constexpr const char* kWaveletSvd = "preprocessing.wavelets.wavelet_svd";
constexpr const char* kMismatch = "transformer state does not match the method";

constexpr int64_t kRows = 12;
constexpr int64_t kCols = 9;

const std::vector<double>& X() {
  static const std::vector<double> x = spectra(kRows, kCols);
  return x;
}

std::vector<double> response(int64_t rows, int64_t cols) {
  std::vector<double> y(static_cast<size_t>(rows * cols));
  for (size_t k = 0; k < y.size(); ++k) y[k] = 0.3 * static_cast<double>(k % 7) + 0.01 * static_cast<double>(k);
  return y;
}

// A block written field by field.
struct Block {
  qmx_state_writer_s w;
  Block& i64(int64_t v) {
    qmx_state_write_i64(&w, v);
    return *this;
  }
  Block& f64(double v) {
    qmx_state_write_f64(&w, v);
    return *this;
  }
  Block& array(std::vector<double> v) {
    qmx_state_write_f64_array(&w, v.data(), static_cast<int64_t>(v.size()));
    return *this;
  }
};

// What a y of other than one column, or degenerate data, leaves: the status, the method's
// message for the shape of y (the boundary's generic one for the kernels' refusals), and the
// estimator as it was.
TEST(OrthogonalizationAdapters, FitRefusals) {
  struct Case {
    const char* what;
    const char* id;
    int64_t rows, cols;
    std::vector<double> y;
    int64_t y_cols;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"EPO with two columns of d", kEpo, kRows, kCols, response(kRows, 2), 2, QMX_STATUS_SHAPE_MISMATCH,
       "EPO needs a univariate external parameter d (y)"},
      {"OSC with two columns of y", kOsc, kRows, kCols, response(kRows, 2), 2, QMX_STATUS_SHAPE_MISMATCH,
       "OSC needs a univariate y"},
      {"EPO with a constant d", kEpo, kRows, kCols, std::vector<double>(kRows, 4.0), 1,
       QMX_STATUS_NUMERICAL_FAILURE,
       "qmx_estimator_fit failed for method 'preprocessing.orthogonalization.epo': numerical failure"},
      {"EPO on one row", kEpo, 1, kCols, {1.0}, 1, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'preprocessing.orthogonalization.epo': invalid argument"},
      // No room for a component: the count is past the bound, named as the model core names it.
      {"OSC on two rows", kOsc, 2, kCols, {1.0, 2.0}, 1, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 0; got 1"},
      {"OSC on one column", kOsc, kRows, 1, response(kRows, 1), 1, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 0; got 1"},
      // y holds no covariance with X: no component can be formed, and the refusal says where.
      {"OSC with a constant y", kOsc, kRows, kCols, std::vector<double>(kRows, 4.0), 1, QMX_STATUS_NUMERICAL_FAILURE,
       "OSC orthogonal direction vanished at component 0"},
  };
  const std::vector<double> good_y = response(kRows, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> x = spectra(c.rows, c.cols);
    for (const bool fitted_before : {false, true}) {
      SCOPED_TRACE(fitted_before ? "fitted before" : "unfitted");
      const auto est = make_estimator(c.id);
      std::vector<uint8_t> before;
      if (fitted_before) {
        ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X(), kRows, kCols, &good_y}), QMX_STATUS_OK);
        before = fitted_test::saved_block(est.get());
      }
      qmx_context_s ctx;
      EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {x, c.rows, c.cols, &c.y, c.y_cols}), c.status);
      EXPECT_STREQ(ctx.error, c.message);
      int32_t fitted = -1;
      ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &fitted), QMX_STATUS_OK);
      EXPECT_EQ(fitted, fitted_before ? 1 : 0);
      if (fitted_before) {
        EXPECT_EQ(fitted_test::saved_block(est.get()), before);
      }
    }
  }
  const auto huge = make_estimator(kOsc, {{"n_components", 2147483648.0}});
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::fit(&ctx, huge.get(), {X(), kRows, kCols, &good_y}), QMX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(ctx.error, "integer parameter exceeds int32");
}

// Without d at transform time EPO hands X back: exactly with "scale" off, within rounding of
// (x - mean) + mean with it on.
TEST(OrthogonalizationAdapters, EpoTransformReturnsX) {
  const std::vector<double> y = response(kRows, 1);
  std::vector<double> probe = spectra(5, kCols);
  probe[3] = -1e3;
  for (const int scale : {0, 1}) {
    SCOPED_TRACE(scale);
    const auto est = make_estimator(kEpo, {{"scale", double(scale)}});
    ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X(), kRows, kCols, &y}), QMX_STATUS_OK);
    const std::vector<double> out = fitted_test::transform(est.get(), probe, 5, kCols);
    for (size_t k = 0; k < out.size(); ++k) {
      if (scale == 0) {
        EXPECT_EQ(out[k], probe[k]) << k;
      } else {
        EXPECT_NEAR(out[k], probe[k], 4e-16 * std::fmax(1.0, std::fabs(probe[k]))) << k;
      }
    }
  }
}

TEST(OrthogonalizationAdapters, EpoBlocksWithoutScaleHoldZeroMeans) {
  const auto est = make_estimator(kEpo, {{"scale", 0}});
  const std::vector<double> y = response(kRows, 1);
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X(), kRows, kCols, &y}), QMX_STATUS_OK);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  // Width, means (count + 9), d mean, coefficients (count + 9).
  ASSERT_EQ(block.size(), 8u + 80u + 8u + 80u);
  EXPECT_EQ(fitted_test::f64_at(block, 88), 0.0);
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), est->params, block), QMX_STATUS_OK);
  for (const size_t offset : {size_t{88}, size_t{16}, size_t{80}}) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> b = block;
    fitted_test::put_f64(b, offset, 0.25);
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, b), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(ctx.error, kMismatch);
  }
  // With "scale" on the same edits load.
  const auto scaled = make_params(kEpo);
  std::vector<uint8_t> b = block;
  fitted_test::put_f64(b, 88, 0.25);
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), *scaled, b), QMX_STATUS_OK);
}

// k must stay below the width and within n_components; without "scale" the centres are 0
// and the scales 1.
TEST(OrthogonalizationAdapters, OscLoadChecks) {
  // Width, centres, scales, k, then weights and loadings of width x k values (empty for
  // k <= 0).
  const auto osc_block = [](int64_t width, int64_t k, double centre, double scale) {
    const size_t cells = k > 0 ? static_cast<size_t>(width * k) : 0;
    Block b;
    b.i64(width).array(std::vector<double>(width, centre)).array(std::vector<double>(width, scale)).i64(k);
    b.array(std::vector<double>(cells, 0.1)).array(std::vector<double>(cells, 0.2));
    return b.w.bytes;
  };
  const auto est = make_estimator(kOsc);
  struct Case {
    const char* what;
    Settings settings;
    std::vector<uint8_t> block;
    qmx_status_t status;
    const char* named = nullptr;  // the field a refusal names, and what is wrong with it
  } cases[] = {
      {"k 1 of width 2", {{"n_components", 2}, {"scale", 0}}, osc_block(2, 1, 0, 1), QMX_STATUS_OK},
      {"k 0", {{"scale", 0}}, osc_block(2, 0, 0, 1), QMX_STATUS_OK},
      {"k equal to the width", {{"n_components", 2}, {"scale", 0}}, osc_block(2, 2, 0, 1), QMX_STATUS_CORRUPT_BUFFER},
      {"k above n_components", {{"n_components", 1}, {"scale", 0}}, osc_block(3, 2, 0, 1),
       QMX_STATUS_CORRUPT_BUFFER},
      {"k -1", {{"scale", 0}}, osc_block(3, -1, 0, 1), QMX_STATUS_CORRUPT_BUFFER},
      {"a centre without scale", {{"n_components", 2}, {"scale", 0}}, osc_block(3, 1, 0.5, 1),
       QMX_STATUS_CORRUPT_BUFFER},
      {"a scale without scale", {{"n_components", 2}, {"scale", 0}}, osc_block(3, 1, 0, 2), QMX_STATUS_CORRUPT_BUFFER,
       "'scale_factors' is not 1 without scaling"},
      {"centres and scales with scale", {{"n_components", 2}}, osc_block(3, 1, 0.5, 2), QMX_STATUS_OK},
      // A fit divides by a column deviation of at least 1e-10 in the data's unit, or by that
      // unit: any positive normal factor, however small the data's units.
      {"a zero scale with scale", {{"n_components", 2}}, osc_block(3, 1, 0.5, 0), QMX_STATUS_CORRUPT_BUFFER,
       "'scale_factors' is zero, negative or subnormal"},
      {"a subnormal scale with scale", {{"n_components", 2}}, osc_block(3, 1, 0.5, 1e-310), QMX_STATUS_CORRUPT_BUFFER,
       "'scale_factors' is zero, negative or subnormal"},
      {"a negative scale with scale", {{"n_components", 2}}, osc_block(3, 1, 0.5, -2), QMX_STATUS_CORRUPT_BUFFER,
       "'scale_factors' is zero, negative or subnormal"},
      {"scales of 1e-10 with scale", {{"n_components", 2}}, osc_block(3, 1, 0.5, 1e-10), QMX_STATUS_OK},
      {"scales of 1e-200 with scale", {{"n_components", 2}}, osc_block(3, 1, 0.5, 1e-200), QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto params = make_params(kOsc, c.settings);
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), *params, c.block), c.status);
    std::string expected = c.status == QMX_STATUS_OK ? "" : kMismatch;
    if (c.named != nullptr) expected += std::string(": ") + c.named;
    EXPECT_EQ(ctx.error, expected);
  }
}

TEST(OrthogonalizationAdapters, OscKeepsAtMostRowsMinusTwoComponents) {
  const std::vector<double> x = spectra(5, kCols);
  const std::vector<double> y = response(5, 1);
  {
    // Past the room for components: refused, naming the bound.
    const auto past = make_estimator(kOsc, {{"n_components", 10}, {"scale", 0}});
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::fit(&ctx, past.get(), {x, 5, kCols, &y}), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "n_components upper bound is 3; got 10");
  }
  const auto est = make_estimator(kOsc, {{"n_components", 1}, {"scale", 0}});
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {x, 5, kCols, &y}), QMX_STATUS_OK);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  // Width, centres and scales (count + 9 each), then k.
  const int64_t k = fitted_test::i64_at(block, 8 + 2 * 80);
  EXPECT_GE(k, 0);
  EXPECT_LE(k, 3);
  for (size_t j = 0; j < kCols; ++j) {
    EXPECT_EQ(fitted_test::f64_at(block, 16 + 8 * j), 0.0);
    EXPECT_EQ(fitted_test::f64_at(block, 96 + 8 * j), 1.0);
  }
}

TEST(DecompositionAdapters, ComponentCounts) {
  // Centred scores of variance 100 and 4 along two axes: one component carries 96 %.
  const std::vector<double> two_axes = {5, 1, 0, 0, -5, 1, 0, 0, 5, -1, 0, 0, -5, -1, 0, 0};
  const std::vector<double> wide = spectra(3, 100);
  // Rows all the same, with means that round (centring leaves the same rounding in each row):
  // they hold no component centred and one uncentred, on every route of a count; a fraction
  // takes every component of no variance.
  const auto same_rows = [](int64_t rows, int64_t cols, double offset) {
    std::vector<double> x;
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) x.push_back(offset == 0.0 ? 0.0 : 0.1 * static_cast<double>(j + 1) + offset);
    }
    return x;
  };
  const std::vector<double> same_tall = same_rows(40, 6, 1e4), same_wide = same_rows(10, 30, 298.15);
  const std::vector<double> same_spectra = same_rows(20, 16, 0.3), zero_rows = same_rows(20, 16, 0.0);
  struct Case {
    const char* what;
    const char* id;
    Settings settings;
    const std::vector<double>& train;
    int64_t rows, cols;
    qmx_status_t status;
    const char* message;
    int64_t width;
  } cases[] = {
      {"5 components of 3 rows", kFlexPca, {{"n_components", 5.0}}, wide, 3, 100, QMX_STATUS_OK, "", 3},
      {"5 singular vectors of 3 rows", kFlexSvd, {{"n_components", 5.0}}, wide, 3, 100, QMX_STATUS_OK, "", 3},
      {"3.7 components", kFlexPca, {{"n_components", 3.7}}, X(), kRows, kCols, QMX_STATUS_OK, "", 3},
      {"95 % of the variance", kFlexPca, {{"n_components", 0.95}}, two_axes, 4, 4, QMX_STATUS_OK, "", 1},
      {"97 % of the variance", kFlexPca, {{"n_components", 0.97}}, two_axes, 4, 4, QMX_STATUS_OK, "", 2},
      {"n_components 0", kFlexSvd, {{"n_components", 0.0}}, X(), kRows, kCols, QMX_STATUS_INVALID_ARGUMENT,
       "invalid transformer parameters", 0},
      {"one training row", kFlexPca, {}, X(), 1, kCols, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'preprocessing.feature_selection.flexible_pca': invalid argument", 0},
      {"wavelet max_level beyond int32", kWaveletSvd, {{"max_level", 2147483648.0}}, X(), kRows, kCols,
       QMX_STATUS_INTERNAL_ERROR, "integer parameter exceeds int32", 0},
      {"wavelet n_components 0", kWaveletPca, {{"n_components", 0.0}}, X(), kRows, kCols,
       QMX_STATUS_INVALID_ARGUMENT, "invalid transformer parameters", 0},
      {"a count of equal rows, Gram route", kFlexPca, {}, same_tall, 40, 6, QMX_STATUS_NUMERICAL_FAILURE,
       "flexible PCA principal component vanished at component 0", 0},
      {"a count of equal rows, compact route", kFlexPca, {}, same_wide, 10, 30, QMX_STATUS_NUMERICAL_FAILURE,
       "flexible PCA principal component vanished at component 0", 0},
      {"a fraction of equal rows", kFlexPca, {{"n_components", 0.5}}, same_tall, 40, 6, QMX_STATUS_OK, "", 6},
      {"a count of equal wavelet rows", kWaveletPca, {}, same_spectra, 20, 16, QMX_STATUS_NUMERICAL_FAILURE,
       "wavelet PCA principal component vanished at component 0", 0},
      {"a fraction of equal wavelet rows", kWaveletPca, {{"n_components", 0.5}}, same_spectra, 20, 16, QMX_STATUS_OK,
       "", 16},
      {"a count past one of equal rows, uncentred", kWaveletSvd, {}, same_spectra, 20, 16,
       QMX_STATUS_NUMERICAL_FAILURE, "wavelet SVD singular vector vanished at component 1", 0},
      {"a count of rows of zeros, uncentred", kWaveletSvd, {}, zero_rows, 20, 16, QMX_STATUS_NUMERICAL_FAILURE,
       "wavelet SVD singular vector vanished at component 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto est = make_estimator(c.id, c.settings);
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {c.train, c.rows, c.cols}), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    if (c.status == QMX_STATUS_OK) {
      EXPECT_EQ(fitted_test::transform_cols(est.get()), c.width);
      EXPECT_EQ(fitted_test::transform(est.get(), c.train, c.rows, c.cols).size(),
                static_cast<size_t>(c.rows * c.width));
    }
  }
}

// A block of k = 3 loads where n_components asks for at least 3, or for a fraction.
TEST(DecompositionAdapters, SavedCountAgainstNComponents) {
  for (const char* id : {kFlexPca, kFlexSvd, kWaveletPca, kWaveletSvd}) {
    SCOPED_TRACE(id);
    const auto est = make_estimator(id, {{"n_components", 3.0}});
    ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X(), kRows, kCols}), QMX_STATUS_OK);
    ASSERT_EQ(fitted_test::transform_cols(est.get()), 3);
    const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
    for (const double n : {3.0, 5.0, 0.5, 2.0}) {
      SCOPED_TRACE(n);
      const auto params = make_params(id, {{"n_components", n}});
      std::unique_ptr<qmx::estimator::Adapter> loaded;
      qmx_context_s ctx;
      const qmx_status_t status = fitted_test::load_block(&ctx, est.get(), *params, block, &loaded);
      if (n == 2.0) {
        EXPECT_EQ(status, QMX_STATUS_CORRUPT_BUFFER);
        EXPECT_STREQ(ctx.error, kMismatch);
      } else {
        ASSERT_EQ(status, QMX_STATUS_OK);
        EXPECT_EQ(loaded->transform_cols(), 3);
      }
    }
  }
}

// Flexible PCA centres and SVD does not: a row of zeros scores minus the projection of the
// mean, and zero. A PCA block is 32 + 8p + 8kp bytes.
TEST(DecompositionAdapters, CentringAndBlockLayout) {
  const std::vector<double> x = spectra(6, 4);
  const std::vector<double> zeros(4, 0.0);
  const auto pca = make_estimator(kFlexPca, {{"n_components", 2.0}});
  const auto svd = make_estimator(kFlexSvd, {{"n_components", 2.0}});
  ASSERT_EQ(fitted_test::fit(nullptr, pca.get(), {x, 6, 4}), QMX_STATUS_OK);
  ASSERT_EQ(fitted_test::fit(nullptr, svd.get(), {x, 6, 4}), QMX_STATUS_OK);
  const std::vector<uint8_t> block = fitted_test::saved_block(pca.get());
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(fitted_test::i64_at(block, 8), 4);   // mean count
  EXPECT_EQ(fitted_test::i64_at(block, 48), 2);  // k
  EXPECT_EQ(fitted_test::i64_at(block, 56), 8);  // component count
  EXPECT_EQ(fitted_test::saved_block(svd.get()).size(), 24u + 8u * 2u * 4u);

  const std::vector<double> scores = fitted_test::transform(pca.get(), zeros, 1, 4);
  for (size_t c = 0; c < 2; ++c) {
    double projection = 0.0;
    for (size_t j = 0; j < 4; ++j) {
      projection += (0.0 - fitted_test::f64_at(block, 16 + 8 * j)) * fitted_test::f64_at(block, 64 + 32 * c + 8 * j);
    }
    EXPECT_DOUBLE_EQ(scores[c], projection);
  }
  EXPECT_EQ(fitted_test::transform(svd.get(), zeros, 1, 4), (std::vector<double>{0.0, 0.0}));
}

// A max_level above the largest level for the width means that largest level, at fit and at
// load (haar on 9 columns: 3 levels).
TEST(DecompositionAdapters, WaveletLevelCappedByTheWidth) {
  for (const char* id : {kWaveletPca, kWaveletSvd}) {
    SCOPED_TRACE(id);
    const auto capped = make_estimator(id, {{"max_level", 3}, {"n_components", 2.0}});
    const auto beyond = make_estimator(id, {{"max_level", 40}, {"n_components", 2.0}});
    ASSERT_EQ(fitted_test::fit(nullptr, capped.get(), {X(), kRows, kCols}), QMX_STATUS_OK);
    ASSERT_EQ(fitted_test::fit(nullptr, beyond.get(), {X(), kRows, kCols}), QMX_STATUS_OK);
    const std::vector<uint8_t> block = fitted_test::saved_block(beyond.get());
    EXPECT_EQ(fitted_test::saved_block(capped.get()), block);
    EXPECT_TRUE(fitted_test::same_bits(fitted_test::transform(capped.get(), X(), kRows, kCols),
                                       fitted_test::transform(beyond.get(), X(), kRows, kCols)));
    EXPECT_EQ(fitted_test::load_block(nullptr, beyond.get(), capped->params, block), QMX_STATUS_OK);
    EXPECT_EQ(fitted_test::load_block(nullptr, capped.get(), beyond->params, block), QMX_STATUS_OK);
    // One level less changes the coefficient count: the block no longer fits.
    const auto lower = make_params(id, {{"max_level", 2}, {"n_components", 2.0}});
    EXPECT_EQ(fitted_test::load_block(nullptr, capped.get(), *lower, block), QMX_STATUS_CORRUPT_BUFFER);
  }
}

}  // namespace
