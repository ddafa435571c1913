// Edge cases of the reference scatter corrections (MSC, EMSC, localized and piecewise MSC),
// the SNV family (piecewise SNV, weighted SNV, VSN) and the interval generator through the
// estimator interface: what their fits refuse, the layout of their 'TST1' blocks, which
// edited blocks load, and the bound on what a width read from a block may rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fitted_support.hpp"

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
constexpr const char* kMsc = "preprocessing.scatter.msc";
constexpr const char* kEmsc = "preprocessing.scatter.emsc";
constexpr const char* kLocalizedMsc = "preprocessing.scatter.localized_msc";
constexpr const char* kPiecewiseMsc = "preprocessing.scatter.piecewise_msc";
constexpr const char* kPiecewiseSnv = "preprocessing.scatter.piecewise_snv";
constexpr const char* kWeightedSnv = "preprocessing.scatter.weighted_snv";
constexpr const char* kVsn = "preprocessing.scatter.vsn";
constexpr const char* kInterval = "selection.interval";
constexpr const char* kMismatch = "transformer state does not match the method";
constexpr const char* kInt32 = "integer parameter exceeds int32";
constexpr int64_t kTwoTo31 = int64_t{1} << 31;

// A fitted estimator of `id` on `rows` x `cols` test spectra.
estimator_test::EstimatorPtr fitted(const char* id, const Settings& settings, int64_t rows, int64_t cols) {
  auto est = make_estimator(id, settings);
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {spectra(rows, cols), rows, cols}), QMX_STATUS_OK) << ctx.error;
  return est;
}

struct FitCase {
  const char* what;
  const char* id;
  Settings settings;
  std::vector<double> X;
  int64_t rows;
  qmx_status_t status;
  const char* message;
};

TEST(ScatterAdapters, FitRefusals) {
  const std::vector<double> flat(3 * 6, 0.4);
  const FitCase cases[] = {
      {"MSC on one column", kMsc, {}, spectra(4, 1), 4, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'preprocessing.scatter.msc': invalid argument"},
      {"MSC on a constant mean spectrum", kMsc, {}, flat, 3, QMX_STATUS_NUMERICAL_FAILURE,
       "qmx_estimator_fit failed for method 'preprocessing.scatter.msc': numerical failure"},
      {"EMSC degree 2 on 3 columns", kEmsc, {{"degree", 2}}, spectra(4, 3), 4, QMX_STATUS_INVALID_ARGUMENT,
       "EMSC degree (2) needs X cols >= degree + 2 (4); got 3"},
      {"EMSC degree beyond int32", kEmsc, {{"degree", 2147483648.0}}, spectra(4, 6), 4, QMX_STATUS_INTERNAL_ERROR,
       kInt32},
      {"piecewise MSC reference of 5 on 6 columns", kPiecewiseMsc, {doubles("reference", {1, 2, 3, 4, 5})},
       spectra(4, 6), 4, QMX_STATUS_SHAPE_MISMATCH,
       "qmx_estimator_fit failed for method 'preprocessing.scatter.piecewise_msc': shape mismatch"},
      {"localized MSC reference of 7 on 6 columns", kLocalizedMsc, {doubles("reference", {1, 2, 3, 4, 5, 6, 7})},
       spectra(4, 6), 4, QMX_STATUS_SHAPE_MISMATCH,
       "qmx_estimator_fit failed for method 'preprocessing.scatter.localized_msc': shape mismatch"},
      {"localized MSC window beyond int32", kLocalizedMsc, {{"window_size", 2147483648.0}}, spectra(4, 6), 4,
       QMX_STATUS_INTERNAL_ERROR, kInt32},
      {"piecewise SNV ddof beyond int32", kPiecewiseSnv, {{"ddof", 2147483648.0}}, spectra(4, 6), 4,
       QMX_STATUS_INTERNAL_ERROR, kInt32},
      {"weighted SNV (1, 1, 2) on 4 columns", kWeightedSnv, {doubles("weights", {1, 1, 2})}, spectra(4, 4), 4,
       QMX_STATUS_SHAPE_MISMATCH,
       "qmx_estimator_fit failed for method 'preprocessing.scatter.weighted_snv': shape mismatch"},
      {"weighted SNV weights summing to 0", kWeightedSnv, {doubles("weights", {1, -1})}, spectra(4, 2), 4,
       QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'preprocessing.scatter.weighted_snv': invalid argument"},
      {"interval step beyond int32", kInterval, {{"step", 2147483648.0}}, spectra(4, 6), 4,
       QMX_STATUS_INTERNAL_ERROR, kInt32},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto est = make_estimator(c.id, c.settings);
    qmx_context_s ctx;
    const int64_t cols = static_cast<int64_t>(c.X.size()) / c.rows;
    EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {c.X, c.rows, cols}), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    int32_t is_fitted = -1;
    ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &is_fitted), QMX_STATUS_OK);
    EXPECT_EQ(is_fitted, 0);
  }
}

// 10 x 50: the width, the count and the column means, 416 bytes.
TEST(ScatterAdapters, MscBlockHoldsTheColumnMeans) {
  const std::vector<double> X = spectra(10, 50);
  const auto est = make_estimator(kMsc);
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X, 10, 50}), QMX_STATUS_OK);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  ASSERT_EQ(block.size(), 416u);
  EXPECT_EQ(i64_at(block, 0), 50);
  EXPECT_EQ(i64_at(block, 8), 50);
  for (int64_t j = 0; j < 50; ++j) {
    double sum = 0.0;
    for (int64_t i = 0; i < 10; ++i) sum += X[i * 50 + j];
    EXPECT_EQ(f64_at(block, 16 + 8 * j), sum / 10.0) << "column " << j;
  }
  std::vector<uint8_t> edited = block;
  put_i64(edited, 8, 49);
  edited.erase(edited.end() - 8, edited.end());
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, edited), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, kMismatch);
}

// Edits of a block fitted on 6 columns and loaded with the estimator's own parameters.
struct BlockEdit {
  const char* what;
  void (*edit)(std::vector<uint8_t>& block);
  qmx_status_t status;
  const char* non_finite = nullptr;  // the field a refusal names as not finite
};

void expect_loads(const qmx_estimator_s* est, const BlockEdit* edits, size_t n) {
  const std::vector<uint8_t> block = fitted_test::saved_block(est);
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(edits[k].what);
    std::vector<uint8_t> edited = block;
    edits[k].edit(edited);
    qmx_context_s ctx;
    std::unique_ptr<qmx::estimator::Adapter> loaded;
    EXPECT_EQ(fitted_test::load_block(&ctx, est, est->params, edited, &loaded), edits[k].status);
    if (edits[k].status == QMX_STATUS_OK) {
      EXPECT_EQ(loaded->n_features_in(), i64_at(edited, 0));
    } else {
      std::string expected = kMismatch;
      if (edits[k].non_finite != nullptr) expected += std::string(": '") + edits[k].non_finite + "' is not finite";
      EXPECT_EQ(ctx.error, expected);
      EXPECT_EQ(loaded->n_features_in(), 0);
    }
  }
}

TEST(ScatterAdapters, ReferenceBlockEdits) {
  const BlockEdit edits[] = {
      {"as saved", [](std::vector<uint8_t>&) {}, QMX_STATUS_OK},
      {"count 5 for width 6", [](std::vector<uint8_t>& b) { put_i64(b, 8, 5); }, QMX_STATUS_CORRUPT_BUFFER},
      {"one byte more", [](std::vector<uint8_t>& b) { b.push_back(0); }, QMX_STATUS_CORRUPT_BUFFER},
      {"one value short", [](std::vector<uint8_t>& b) { b.erase(b.end() - 8, b.end()); }, QMX_STATUS_CORRUPT_BUFFER},
      // Width and count claim 2^31 values that the 48 bytes after them cannot hold: refused
      // before anything of that size is allocated.
      {"width and count 2^31",
       [](std::vector<uint8_t>& b) {
         put_i64(b, 0, kTwoTo31);
         put_i64(b, 8, kTwoTo31);
       },
       QMX_STATUS_CORRUPT_BUFFER},
      // A value no fit leaves.
      {"a NaN in the reference", [](std::vector<uint8_t>& b) { put_f64(b, 24, kNaN); }, QMX_STATUS_CORRUPT_BUFFER,
       "reference"},
      // What the MSC and EMSC references must be.
      {"constant reference",
       [](std::vector<uint8_t>& b) {
         for (size_t j = 0; j < 6; ++j) put_f64(b, 16 + 8 * j, 0.25);
       },
       QMX_STATUS_CORRUPT_BUFFER},
  };
  // Every family refuses the first six; EMSC takes a constant reference (its design stays of
  // full rank with the polynomial terms), MSC does not.
  const struct {
    const char* id;
    Settings settings;
    size_t n_edits;
  } families[] = {{kMsc, {}, 7},
                  {kEmsc, {}, 6},
                  {kLocalizedMsc, {{"window_size", 3}}, 6},
                  {kPiecewiseMsc, {{"window_size", 3}}, 6}};
  for (const auto& f : families) {
    SCOPED_TRACE(f.id);
    const auto est = fitted(f.id, f.settings, 4, 6);
    expect_loads(est.get(), edits, f.n_edits);
  }
}

// The degree travels in the parameters: a block fitted with degree 2 on 5 columns loads
// under any degree its 5 values allow (degree + 2 at most 5).
TEST(ScatterAdapters, EmscDegreeComesFromTheParameters) {
  const auto est = fitted(kEmsc, {{"degree", 2}}, 4, 5);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  for (const auto& [degree, status] : {std::pair{1, QMX_STATUS_OK}, std::pair{2, QMX_STATUS_OK},
                                       std::pair{3, QMX_STATUS_OK}, std::pair{4, QMX_STATUS_CORRUPT_BUFFER}}) {
    SCOPED_TRACE(degree);
    const auto params = make_params(kEmsc, {{"degree", static_cast<double>(degree)}});
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), *params, block), status);
    EXPECT_STREQ(ctx.error, status == QMX_STATUS_OK ? "" : kMismatch);
  }
  // The design a load would factorize is held to the context's state-size limit: 5 rows of
  // 2 x 2 + 1 columns are 200 bytes.
  qmx_context_s ctx;
  ctx.max_state_bytes = 199;
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, block), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, kMismatch);
  ctx.max_state_bytes = 200;
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, block), QMX_STATUS_OK);
}

// A "reference" parameter must equal the stored reference exactly; without one, any stored
// reference of the width loads.
TEST(ScatterAdapters, WindowedMscReferenceMustMatch) {
  const std::vector<double> reference = spectra(1, 8);
  std::vector<double> other = reference;
  other[5] += 1e-12;
  for (const char* id : {kPiecewiseMsc, kLocalizedMsc}) {
    SCOPED_TRACE(id);
    const auto given = fitted(id, {{"window_size", 3}, doubles("reference", reference)}, 4, 8);
    const auto means = fitted(id, {{"window_size", 3}}, 4, 8);
    const struct {
      const char* what;
      const qmx_estimator_s* source;
      Settings settings;
      qmx_status_t status;
    } cases[] = {
        {"given, loaded with it", given.get(), {doubles("reference", reference)}, QMX_STATUS_OK},
        {"given, loaded without", given.get(), {}, QMX_STATUS_OK},
        {"given, loaded with another", given.get(), {doubles("reference", other)}, QMX_STATUS_CORRUPT_BUFFER},
        {"given, loaded with a shorter one", given.get(), {doubles("reference", spectra(1, 7))},
         QMX_STATUS_CORRUPT_BUFFER},
        {"column means, loaded without", means.get(), {}, QMX_STATUS_OK},
        {"column means, loaded with one", means.get(), {doubles("reference", reference)}, QMX_STATUS_CORRUPT_BUFFER},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Settings settings = c.settings;
      settings.push_back({"window_size", 3});
      const auto params = make_params(id, settings);
      EXPECT_EQ(fitted_test::load_block(nullptr, c.source, *params, fitted_test::saved_block(c.source)), c.status);
    }
    // A stored NaN is a value no fit leaves, whether or not a reference is given.
    std::vector<uint8_t> block = fitted_test::saved_block(given.get());
    put_f64(block, 16 + 8 * 2, kNaN);
    EXPECT_EQ(fitted_test::load_block(nullptr, given.get(), given->params, block), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(fitted_test::load_block(nullptr, means.get(), means->params, block), QMX_STATUS_CORRUPT_BUFFER);
  }
}

// SNV inside the windows [s, s + w): mean, variance over len - ddof (len when below 1), eps.
std::vector<double> windowed_snv(const std::vector<double>& X, int64_t rows, int64_t cols, int64_t w, int64_t ddof,
                                 double eps) {
  std::vector<double> out(X.size());
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t s = 0; s < cols; s += w) {
      const int64_t e = std::min(cols, s + w);
      const auto len = static_cast<double>(e - s);
      double mean = 0.0;
      for (int64_t j = s; j < e; ++j) mean += X[i * cols + j];
      mean /= len;
      double ss = 0.0;
      for (int64_t j = s; j < e; ++j) ss += (X[i * cols + j] - mean) * (X[i * cols + j] - mean);
      const double var = e - s - ddof >= 1 ? ss / static_cast<double>(e - s - ddof) : ss / len;
      for (int64_t j = s; j < e; ++j) out[i * cols + j] = (X[i * cols + j] - mean) / std::sqrt(std::max(eps, var));
    }
  }
  return out;
}

// 100 columns in windows of 32: [0, 32) .. [96, 100). The block is the width alone, so it
// loads under window 10 and then transforms in windows of 10.
TEST(SnvAdapters, PiecewiseWindowsFollowTheParameters) {
  const auto est = fitted(kPiecewiseSnv, {{"window_size", 32}}, 3, 100);
  const std::vector<double> probe = spectra(4, 100);
  fitted_test::expect_close(fitted_test::transform(est.get(), probe, 4, 100),
                            windowed_snv(probe, 4, 100, 32, 0, 1e-12).data(), probe.size(), 1e-12);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  ASSERT_EQ(block.size(), 8u);
  const auto window10 = make_params(kPiecewiseSnv, {{"window_size", 10}, {"ddof", 1}});
  std::unique_ptr<qmx::estimator::Adapter> loaded;
  ASSERT_EQ(fitted_test::load_block(nullptr, est.get(), *window10, block, &loaded), QMX_STATUS_OK);
  std::vector<double> out(probe.size());
  ASSERT_EQ(loaded->transform(nullptr, rowmajor(probe.data(), 4, 100), rowmajor(out.data(), 4, 100)), QMX_STATUS_OK);
  fitted_test::expect_close(out, windowed_snv(probe, 4, 100, 10, 1, 1e-12).data(), out.size(), 1e-12);
}

// Weights (1, 1, 2) are used as (0.25, 0.25, 0.5).
TEST(SnvAdapters, WeightedSnvNormalizesItsWeights) {
  const std::vector<double> X = {1.0, 2.0, 4.0, -3.0, 0.5, 0.5};
  const auto est = make_estimator(kWeightedSnv, {doubles("weights", {1, 1, 2})});
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X, 2, 3}), QMX_STATUS_OK);
  const std::vector<double> out = fitted_test::transform(est.get(), X, 2, 3);
  const double w[3] = {0.25, 0.25, 0.5};
  for (int i = 0; i < 2; ++i) {
    double mean = 0.0, var = 0.0;
    for (int j = 0; j < 3; ++j) mean += w[j] * X[i * 3 + j];
    for (int j = 0; j < 3; ++j) var += w[j] * (X[i * 3 + j] - mean) * (X[i * 3 + j] - mean);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(out[i * 3 + j], (X[i * 3 + j] - mean) / std::sqrt(var), 1e-14);
  }
}

// The weighted-SNV block of width 6 loads with weights of that length or none.
TEST(SnvAdapters, WidthBlocks) {
  const auto weighted = fitted(kWeightedSnv, {}, 3, 6);
  const std::vector<uint8_t> block = fitted_test::saved_block(weighted.get());
  ASSERT_EQ(block.size(), 8u);
  for (const auto& [weights, status] : {std::pair{std::vector<double>{1, 2, 3, 4, 5, 6}, QMX_STATUS_OK},
                                        std::pair{std::vector<double>{}, QMX_STATUS_OK},
                                        std::pair{std::vector<double>{1, 2, 3, 4, 5}, QMX_STATUS_CORRUPT_BUFFER}}) {
    SCOPED_TRACE(weights.size());
    const auto params = make_params(kWeightedSnv, {doubles("weights", weights)});
    EXPECT_EQ(fitted_test::load_block(nullptr, weighted.get(), *params, block), status);
  }
  // Nothing may follow the width.
  for (const char* id : {kWeightedSnv, kPiecewiseSnv, kInterval}) {
    SCOPED_TRACE(id);
    const auto est = fitted(id, {}, 3, 6);
    std::vector<uint8_t> longer = fitted_test::saved_block(est.get());
    for (int k = 0; k < 8; ++k) longer.push_back(0);
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, longer), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(ctx.error, kMismatch);
  }
}

// A width read from an 8-byte block rebuilds weights, windows or intervals; one whose tables
// would pass the context's state-size limit is refused before they are built (2^31 weights
// would be 16 GiB).
TEST(SnvAdapters, WidthFromABlockIsHeldToTheStateLimit) {
  const struct {
    const char* id;
    Settings settings;
    int64_t bytes_per_column;  // of the rebuilt table
  } cases[] = {
      {kWeightedSnv, {}, 8},
      {kPiecewiseSnv, {{"window_size", 1}}, 16},
      {kInterval, {{"interval_size", 1}}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto est = fitted(c.id, c.settings, 3, 6);
    std::vector<uint8_t> block = fitted_test::saved_block(est.get());
    put_i64(block, 0, kTwoTo31);
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, block), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(ctx.error, kMismatch);
    // The limit is the context's: 100 columns fit in exactly their bytes, not in one less.
    put_i64(block, 0, 100);
    ctx.max_state_bytes = static_cast<uint64_t>(100 * c.bytes_per_column - 1);
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, block), QMX_STATUS_CORRUPT_BUFFER);
    ctx.max_state_bytes += 1;
    std::unique_ptr<qmx::estimator::Adapter> loaded;
    EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, block, &loaded), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(loaded->n_features_in(), 100);
  }
}

// 20 x 30: the width, the count and 30 weights, 256 bytes; 29 weights do not load.
TEST(SnvAdapters, VsnBlock) {
  const auto est = fitted(kVsn, {}, 20, 30);
  std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(i64_at(block, 8), 30);
  double sum = 0.0;
  for (int64_t j = 0; j < 30; ++j) sum += f64_at(block, 16 + 8 * j);
  EXPECT_NEAR(sum, 1.0, 1e-14);
  put_i64(block, 8, 29);
  block.erase(block.end() - 8, block.end());
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::load_block(&ctx, est.get(), est->params, block), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, kMismatch);
}

// Intervals [a, min(p, a + size)) for a = 0, t, 2t .. below p, t the step or else the size;
// the output is their columns side by side.
TEST(IntervalGenerator, IntervalsAndOutput) {
  const struct {
    int64_t p, size, step;
    std::vector<std::pair<int64_t, int64_t>> intervals;
  } cases[] = {
      {100, 32, 0, {{0, 32}, {32, 64}, {64, 96}, {96, 100}}},
      {100, 32, 16, {{0, 32}, {16, 48}, {32, 64}, {48, 80}, {64, 96}, {80, 100}, {96, 100}}},
      {10, 4, 20, {{0, 4}}},
      {10, 32, 0, {{0, 10}}},
      {7, 3, 2, {{0, 3}, {2, 5}, {4, 7}, {6, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p " << c.p << " size " << c.size << " step " << c.step);
    const Settings settings = {{"interval_size", static_cast<double>(c.size)}, {"step", static_cast<double>(c.step)}};
    const auto est = fitted(kInterval, settings, 3, c.p);
    std::vector<double> expected;
    const std::vector<double> probe = spectra(2, c.p);
    for (int64_t i = 0; i < 2; ++i) {
      for (const auto& [a, b] : c.intervals) {
        for (int64_t j = a; j < b; ++j) expected.push_back(probe[i * c.p + j]);
      }
    }
    const auto width = static_cast<int64_t>(expected.size()) / 2;
    EXPECT_EQ(fitted_test::transform_cols(est.get()), width);
    EXPECT_EQ(fitted_test::transform(est.get(), probe, 2, c.p), expected);
    // The block is the width; the loaded output width follows the parameters it loads with.
    const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
    ASSERT_EQ(block.size(), 8u);
    const auto whole = make_params(kInterval, {{"interval_size", static_cast<double>(c.p)}});
    std::unique_ptr<qmx::estimator::Adapter> loaded;
    ASSERT_EQ(fitted_test::load_block(nullptr, est.get(), *whole, block, &loaded), QMX_STATUS_OK);
    EXPECT_EQ(loaded->transform_cols(), c.p);
  }
}

}  // namespace
