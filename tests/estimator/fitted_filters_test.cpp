// Edge cases of the fitted transforms that change the width or the coding of the columns:
// the finite-difference derivative, the FCK bank, the range and k-bins discretizers and the
// wavelength resampler, through the estimator interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_cursor.hpp"
#include "fitted_support.hpp"
#include "qmxe_image.hpp"
#include "virazo/transform_derivative.h"

namespace {

using estimator_test::doubles;
using estimator_test::make_estimator;
using estimator_test::Settings;
using estimator_test::spectra;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kDerivate = "preprocessing.derivatives.derivate";
constexpr const char* kFck = "preprocessing.specialized.fck_static";
constexpr const char* kRange = "preprocessing.resampling.range_discretizer";
constexpr const char* kKbins = "preprocessing.resampling.kbins_discretizer";
constexpr const char* kResampler = "preprocessing.resampling.resampler";
// Shared by refusals of different status: a bad value such as delta 0 comes with INVALID_ARGUMENT,
// an empty alphas or sigmas list with NULL_POINTER. The tests therefore compare status and message
// separately.
constexpr const char* kInvalid = "invalid transformer parameters";
constexpr const char* kMismatch = "transformer state does not match the method";

// A fit whose outcome is a status, a message and, on success, an output width.
struct FitCase {
  const char* what;
  const char* id;
  // Numbers are given as doubles, so a row can hold a value no int32 parameter could, such as
  // 2147483648 for an order.
  Settings settings;
  int64_t cols;
  qmx_status_t status;
  // Compared in full with the context's error text. A row that succeeds gives "", so a fit that
  // works but leaves a message behind fails too.
  const char* message;
  // Read only when status is OK; the 0 in refused rows is a filler, not an expected width.
  int64_t width;
};

// Fits three generated rows and checks status, message, fitted flag and width in that order. A
// refused fit must also leave the estimator unfitted, which is why the flag is queried in both
// outcomes. The axis matters to the resampler rows; the other methods are run without one.
void run(const FitCase& c, const std::vector<double>* axis = nullptr) {
  SCOPED_TRACE(c.what);
  const auto est = make_estimator(c.id, c.settings);
  const std::vector<double> X = spectra(3, c.cols);
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {X, 3, c.cols, nullptr, 1, axis}), c.status);
  EXPECT_STREQ(ctx.error, c.message);
  // Starts at a value that is neither answer, so a query that returns OK without writing the flag
  // is caught.
  int32_t fitted = -1;
  ASSERT_EQ(qmx_estimator_is_fitted(est.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, c.status == QMX_STATUS_OK ? 1 : 0);
  if (c.status == QMX_STATUS_OK) {
    EXPECT_EQ(fitted_test::transform_cols(est.get()), c.width);
  }
}

TEST(DerivativeAndFckAdapters, Widths) {
  // The derivative loses one column per order: 10 - 2 = 8, 10 - 9 = 1, and order 10 would leave
  // none, so it is refused. The FCK bank multiplies instead: 100 columns x 2 alphas x 3 sigmas =
  // 600, and 10 x 2 x 1 = 20 for the last row. That row also shows that a large alpha is accepted
  // as long as its taps stay finite. 2147483648 is one more than the largest int32 and is reported
  // as an internal error, not as an invalid argument.
  const FitCase cases[] = {
      {"order 2 on 10 columns", kDerivate, {{"order", 2}}, 10, QMX_STATUS_OK, "", 8},
      {"order 9 on 10 columns", kDerivate, {{"order", 9}}, 10, QMX_STATUS_OK, "", 1},
      {"order 10 on 10 columns", kDerivate, {{"order", 10}}, 10, QMX_STATUS_INVALID_ARGUMENT,
       "qmx_estimator_fit failed for method 'preprocessing.derivatives.derivate': invalid argument", 0},
      {"delta 0", kDerivate, {{"delta", 0.0}}, 10, QMX_STATUS_INVALID_ARGUMENT, kInvalid, 0},
      {"order beyond int32", kDerivate, {{"order", 2147483648.0}}, 10, QMX_STATUS_INTERNAL_ERROR,
       "integer parameter exceeds int32", 0},
      {"2 alphas x 3 sigmas on 100 columns", kFck,
       {{"kernel_size", 5}, doubles("alphas", {0.5, 1.0}), doubles("sigmas", {1.0, 2.0, 4.0})}, 100, QMX_STATUS_OK,
       "", 600},
      {"one column", kFck, {{"kernel_size", 3}, doubles("alphas", {0.5}), doubles("sigmas", {1.0})}, 1,
       QMX_STATUS_OK, "", 1},
      {"even kernel size", kFck, {{"kernel_size", 4}, doubles("alphas", {0.5}), doubles("sigmas", {1.0})}, 10,
       QMX_STATUS_INVALID_ARGUMENT, kInvalid, 0},
      {"sigma 0", kFck, {{"kernel_size", 5}, doubles("alphas", {0.5}), doubles("sigmas", {1.0, 0.0})}, 10,
       QMX_STATUS_INVALID_ARGUMENT, kInvalid, 0},
      {"no alphas", kFck, {{"kernel_size", 5}, doubles("alphas", {}), doubles("sigmas", {1.0})}, 10,
       QMX_STATUS_NULL_POINTER, kInvalid, 0},
      {"no sigmas", kFck, {{"kernel_size", 5}, doubles("alphas", {0.5}), doubles("sigmas", {})}, 10,
       QMX_STATUS_NULL_POINTER, kInvalid, 0},
      // |x|^alpha overflows: the message names the pair.
      {"alpha 1e300", kFck, {{"kernel_size", 5}, doubles("alphas", {0.5, 1e300}), doubles("sigmas", {1.0, 2.0})}, 10,
       QMX_STATUS_INVALID_ARGUMENT, "fractional kernel taps are not finite for 'alphas'[1] = 1e+300 with 'sigmas'[0] = 1",
       0},
      {"alpha 1000", kFck, {{"kernel_size", 5}, doubles("alphas", {0.5, 1000.0}), doubles("sigmas", {1.0})}, 10,
       QMX_STATUS_OK, "", 20},
  };
  for (const FitCase& c : cases) run(c);
}

// Second differences of squares are 2; divided by 0.5 * 0.5.
TEST(DerivativeAndFckAdapters, DerivativeDividesByDeltaToTheOrder) {
  // With delta at 1 the division could not be seen, and with order 1 dividing by delta would look
  // the same as dividing by its power.
  const auto est = make_estimator(kDerivate, {{"order", 2}, {"delta", 0.5}});
  std::vector<double> X(10);
  for (int j = 0; j < 10; ++j) X[j] = j * j;
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {X, 1, 10}), QMX_STATUS_OK);
  const std::vector<double> out = fitted_test::transform(est.get(), X, 1, 10);
  // The first 8 is the width, 10 - 2, and the second the value, 2 / 0.25. All the numbers involved
  // are exact in binary, so plain equality holds.
  EXPECT_EQ(out, std::vector<double>(8, 8.0));
}

// The state is the width alone: 8 bytes; the derivative's load checks it against the order.
TEST(DerivativeAndFckAdapters, WidthBlocks) {
  const auto derivative = make_estimator(kDerivate, {{"order", 3}});
  ASSERT_EQ(fitted_test::fit(nullptr, derivative.get(), {spectra(2, 10), 2, 10}), QMX_STATUS_OK);
  std::vector<uint8_t> block = fitted_test::saved_block(derivative.get());
  ASSERT_EQ(block.size(), 8u);
  // Receives the adapter built by a successful load, and is used again for the FCK block below.
  std::unique_ptr<qmx::estimator::Adapter> loaded;
  ASSERT_EQ(fitted_test::load_block(nullptr, derivative.get(), derivative->params, block, &loaded), QMX_STATUS_OK);
  EXPECT_EQ(loaded->n_features_in(), 10);
  EXPECT_EQ(loaded->transform_cols(), 7);
  // Order 3 on 3 or 2 columns would leave 0 or -1 columns. The stored width is the only thing
  // edited, so the refusal comes from comparing it with the order in the parameters.
  for (const int64_t width : {3, 2}) {
    fitted_test::put_i64(block, 0, width);
    qmx_context_s ctx;
    EXPECT_EQ(fitted_test::load_block(&ctx, derivative.get(), derivative->params, block), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(ctx.error, kMismatch);
  }

  // One alpha and two sigmas make two output columns for each input column.
  const auto fck = make_estimator(kFck, {{"kernel_size", 5}, doubles("alphas", {0.5}), doubles("sigmas", {1.0, 2.0})});
  ASSERT_EQ(fitted_test::fit(nullptr, fck.get(), {spectra(2, 10), 2, 10}), QMX_STATUS_OK);
  block = fitted_test::saved_block(fck.get());
  ASSERT_EQ(block.size(), 8u);
  // The FCK bank has no lower bound on width from its parameters as the derivative has. A block
  // that says 1000 loads although the fit saw 10 columns, and the output width follows the block:
  // 1000 x 1 x 2 = 2000.
  fitted_test::put_i64(block, 0, 1000);
  ASSERT_EQ(fitted_test::load_block(nullptr, fck.get(), fck->params, block, &loaded), QMX_STATUS_OK);
  EXPECT_EQ(loaded->transform_cols(), 2000);
  // The width is still valid here; the one extra byte after it is enough for a refusal, so a block
  // must be used up exactly.
  block.push_back(0);
  EXPECT_EQ(fitted_test::load_block(nullptr, fck.get(), fck->params, block), QMX_STATUS_CORRUPT_BUFFER);
}

// The FCK row at the bank's work limit (131071 taps: kernel_size x alphas x sigmas) and just
// past it, by fit and by import from a buffer, each at once: 0 with the typed transform's
// bits, or 1 naming the parameters. A kernel_size beyond int32 is refused by the limit too.
// A refused setting reaches the import as an edit of an export made at a limit.
TEST(DerivativeAndFckAdapters, FckWorkLimit) {
  struct Case {
    const char* what;
    // A double, since one row needs 2147483649, which int32 cannot hold. It is cast to int32 only
    // for rows that are served.
    double kernel_size;
    std::vector<double> alphas;
    std::vector<double> sigmas;
    const char* message;  // null: served
  };
  // Kernel sizes are odd, so 131073 is the next one after 131071. With 3 taps, 21845 alphas x 2
  // sigmas give 131070, the largest multiple of 3 within the limit, and 43691 x 1 gives 131073.
  // The order of rows matters: the first must be served, because the refused rows after it edit
  // its export.
  const Case cases[] = {
      {"one kernel of 131071 taps", 131071, {1.0}, {1e-3}, nullptr},
      {"one kernel of 131073 taps", 131073, {1.0}, {1e-3},
       "FCK kernel_size 131073 with 1 alphas and 1 sigmas exceeds the work limit of kernel_size x alphas x sigmas <= "
       "131071"},
      {"two kernels of 131071 taps", 131071, {1.0, 0.0}, {1e-3},
       "FCK kernel_size 131071 with 2 alphas and 1 sigmas exceeds the work limit of kernel_size x alphas x sigmas <= "
       "131071"},
      {"kernel_size beyond int32", 2147483649.0, {1.0}, {1e-3},
       "FCK kernel_size 2147483649 with 1 alphas and 1 sigmas exceeds the work limit of kernel_size x alphas x "
       "sigmas <= 131071"},
      {"43690 kernels of 3 taps", 3, std::vector<double>(21845, 0.5), {1.0, 2.0}, nullptr},
      {"43691 kernels of 3 taps", 3, std::vector<double>(43691, 0.5), {1.0},
       "FCK kernel_size 3 with 43691 alphas and 1 sigmas exceeds the work limit of kernel_size x alphas x sigmas <= "
       "131071"},
  };
  // Few rows and columns keep the output small where the bank is large: 43690 kernels on 5 columns
  // already make 218450 values a row.
  constexpr int64_t kRows = 2, kCols = 5;
  const std::vector<double> X = spectra(kRows, kCols);
  // The export of the latest served row. The last refused row therefore starts from the bank of 3
  // taps, the earlier ones from the single kernel of 131071 taps.
  qmxe_image::Bytes at_limit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto est = make_estimator(
        kFck, {{"kernel_size", c.kernel_size}, doubles("alphas", c.alphas), doubles("sigmas", c.sigmas)});
    qmx_context_s ctx;
    const qmx_status_t fitted = fitted_test::fit(&ctx, est.get(), {X, kRows, kCols});
    // Both ways in must refuse with the same text: the fit first, then the import of an image
    // carrying the same parameters.
    if (c.message != nullptr) {
      EXPECT_EQ(fitted, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, c.message);
      qmxe_image::Image image = qmxe_image::read(at_limit);
      // The image keeps this parameter as one 64-bit integer word, so the double is converted by
      // value, not by its bits. Going through int64 keeps 2147483649 whole.
      image.param("kernel_size").words = {static_cast<uint64_t>(static_cast<int64_t>(c.kernel_size))};
      // Both lists are rewritten even if just one differs from the export. Count and words have to
      // change together, or the image would be refused for its form before the work limit is
      // reached.
      for (const auto& [name, values] : {std::pair{"alphas", &c.alphas}, std::pair{"sigmas", &c.sigmas}}) {
        qmxe_image::Entry& e = image.param(name);
        e.count = values->size();
        e.words.clear();
        // List values are stored as the bit pattern of each double, unlike the integer above.
        for (double v : *values) e.words.push_back(qmx::core::double_bits(v));
      }
      estimator_test::import_expecting(qmxe_image::write(image), c.message);
      continue;
    }
    ASSERT_EQ(fitted, QMX_STATUS_OK) << ctx.error;
    // The typed transform gets the same parameters without the estimator, and its output is the
    // reference for both the fitted and the imported estimator.
    qmx_pp_fck_static_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_fck_static_create(&h, static_cast<int32_t>(c.kernel_size), c.alphas.data(),
                                              static_cast<int32_t>(c.alphas.size()), c.sigmas.data(),
                                              static_cast<int32_t>(c.sigmas.size())),
              QMX_STATUS_OK);
    // Each input column yields one output column per pair: 5 for the single kernel, 5 x 43690 =
    // 218450 for the large bank.
    const int64_t width = kCols * static_cast<int64_t>(c.alphas.size() * c.sigmas.size());
    std::vector<double> expected(static_cast<size_t>(kRows * width));
    ASSERT_EQ(qmx_transform_fck_static_transform(h, estimator_test::rowmajor(X.data(), kRows, kCols),
                                                 estimator_test::rowmajor(expected.data(), kRows, width)),
              QMX_STATUS_OK);
    qmx_transform_fck_static_destroy(h);
    ASSERT_EQ(fitted_test::transform_cols(est.get()), width);
    // Bits are compared rather than values within a tolerance: the adapter has to add no
    // arithmetic of its own.
    EXPECT_TRUE(fitted_test::same_bits(fitted_test::transform(est.get(), X, kRows, kCols), expected)) << "fitted";
    at_limit = estimator_test::export_bytes(est.get());
    // A null message asks for an import that succeeds; the estimator it returns must transform
    // like the one that was exported.
    const estimator_test::EstimatorPtr imported = estimator_test::import_expecting(at_limit, nullptr);
    ASSERT_NE(imported, nullptr);
    EXPECT_TRUE(fitted_test::same_bits(fitted_test::transform(imported.get(), X, kRows, kCols), expected))
        << "imported";
  }
}

// Codes as doubles: the number of edges not above the value; NaN gets 0.
TEST(DiscretizerAdapters, Codes) {
  // Training and probe values are separate because the edges are settled by the fit, and a probe
  // may then lie outside the trained range. With edges 1, 2, 3 the value 1 counts its own edge and
  // gets 1, 2.5 gets 2, and 7 gets 3. For the uniform k-bins only 2, 4 and 6 are counted, so -5
  // falls in bin 0 and both 8 and 100 in bin 3. A constant column has no inner edge, hence 0
  // throughout.
  struct Case {
    const char* what;
    const char* id;
    Settings settings;
    std::vector<double> train;  // one column
    std::vector<double> probe;
    std::vector<double> codes;
  } cases[] = {
      {"edges 1, 2, 3", kRange, {doubles("edges", {1, 2, 3})}, {0, 10}, {0.5, 1, 2.5, 3, 7, kNaN},
       {0, 1, 2, 3, 3, 0}},
      {"no edges", kRange, {doubles("edges", {})}, {0, 10}, {-1, 0, 1e300, kNaN}, {0, 0, 0, 0}},
      // Edges 0, 2, 4, 6, 8: three inner edges.
      {"uniform k-bins on 0 .. 8", kKbins, {{"n_bins", 4}}, {0, 8, 3, 5}, {1, 2, 8, -5, 100, kNaN},
       {0, 1, 3, 0, 3, 0}},
      {"k-bins on a constant column", kKbins, {{"n_bins", 4}}, {3, 3, 3}, {3, -1, 9}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto est = make_estimator(c.id, c.settings);
    ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {c.train, static_cast<int64_t>(c.train.size()), 1}),
              QMX_STATUS_OK);
    const std::vector<double> out = fitted_test::transform(est.get(), c.probe, static_cast<int64_t>(c.probe.size()), 1);
    // Exact equality also proves that a NaN probe did not come through as NaN, which would equal
    // nothing.
    EXPECT_EQ(out, c.codes);
  }
  // Edges must rise.
  const auto est = make_estimator(kRange, {doubles("edges", {2, 1})});
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {{0, 1}, 2, 1}), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, kInvalid);
}

// Each column's edges: between 1 and n_bins + 1 values, rising.
TEST(DiscretizerAdapters, KbinsLoadChecksEachColumnsEdges) {
  const auto est = make_estimator(kKbins, {{"n_bins", 2}});
  // Rows are (0, 5), (4, 5), (8, 5), so column 0 holds 0, 4, 8 and column 1 is constant. The two
  // columns thus store different numbers of edges, three and one.
  ASSERT_EQ(fitted_test::fit(nullptr, est.get(), {{0, 5, 4, 5, 8, 5}, 3, 2}), QMX_STATUS_OK);
  const std::vector<uint8_t> block = fitted_test::saved_block(est.get());
  // Width, then column 0: count 3 and edges 0, 4, 8; column 1: count 1 and edge 5.
  ASSERT_EQ(block.size(), 8u + 32u + 16u);
  // Offsets in bytes: width at 0, count of column 0 at 8, its edges at 16, 24 and 32, count of
  // column 1 at 40, its edge at 48.
  EXPECT_EQ(fitted_test::i64_at(block, 8), 3);
  EXPECT_EQ(fitted_test::f64_at(block, 24), 4.0);
  EXPECT_EQ(fitted_test::i64_at(block, 40), 1);
  // Works on a copy, so each refusal below comes from a single change to a block that loads.
  const auto edited = [&](size_t offset, double value) {
    std::vector<uint8_t> b = block;
    fitted_test::put_f64(b, offset, value);
    return b;
  };
  // The edge at 48 is cut off together with setting the count at 40 to 0. The length then agrees
  // with the counts, and what remains to refuse is a column without edges.
  std::vector<uint8_t> no_edges = block;
  fitted_test::put_i64(no_edges, 40, 0);
  no_edges.resize(48);
  // A count above n_bins + 1.
  std::vector<uint8_t> four = block;
  fitted_test::put_i64(four, 8, 4);
  // Three edges also load under n_bins 3, where up to four are allowed: a column may have fewer
  // edges than n_bins + 1. Under n_bins 2 the limit is three, which the count of 4 breaks.
  const auto three_bins = estimator_test::make_params(kKbins, {{"n_bins", 3}});
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), est->params, block), QMX_STATUS_OK);
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), *three_bins, block), QMX_STATUS_OK);
  // Offset 24 is the middle edge. Setting it to 0 makes it equal to the first one, so rising means
  // strictly rising; NaN cannot be ordered at all and is refused likewise.
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), est->params, edited(24, 0.0)), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), est->params, edited(24, kNaN)), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), est->params, no_edges), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(fitted_test::load_block(nullptr, est.get(), est->params, four), QMX_STATUS_CORRUPT_BUFFER);
}

TEST(ResamplerAdapter, TargetsAndCrop) {
  std::vector<double> axis(7);
  for (int j = 0; j < 7; ++j) axis[j] = 1000.0 + 50.0 * j;  // 1000 .. 1300
  // A target comes either from tgt_n, tgt_min and tgt_step or from an explicit list, and giving
  // both is refused. The crop includes its bounds: 1100 .. 1200 keeps 1100, 1150 and 1200. The
  // range 1010 .. 1040 is valid but lies between the axis points 1000 and 1050, so it gets a
  // message of its own, unlike reversed bounds.
  const FitCase cases[] = {
      {"tgt_n 3", kResampler, {{"tgt_n", 3}, {"tgt_min", 1000.0}, {"tgt_step", 2.0}}, 7, QMX_STATUS_OK, "", 3},
      {"tgt_n and target_wavelengths", kResampler, {{"tgt_n", 3}, doubles("target_wavelengths", {1000, 1100})}, 7,
       QMX_STATUS_INVALID_ARGUMENT, kInvalid, 0},
      {"explicit target", kResampler, {doubles("target_wavelengths", {1010, 1020, 1030, 1040})}, 7, QMX_STATUS_OK, "",
       4},
      {"falling target", kResampler, {doubles("target_wavelengths", {1020, 1010})}, 7, QMX_STATUS_INVALID_ARGUMENT,
       kInvalid, 0},
      {"crop 1100 .. 1200 without target", kResampler,
       {{"use_crop", 1}, {"crop_min", 1100.0}, {"crop_max", 1200.0}}, 7, QMX_STATUS_OK, "", 3},
      {"crop that keeps nothing", kResampler, {{"use_crop", 1}, {"crop_min", 1010.0}, {"crop_max", 1040.0}}, 7,
       QMX_STATUS_INVALID_ARGUMENT, "no resampler axis point lies in [crop_min, crop_max] = [1010, 1040]", 0},
      {"crop_min above crop_max", kResampler, {{"use_crop", 1}, {"crop_min", 1200.0}, {"crop_max", 1100.0}}, 7,
       QMX_STATUS_INVALID_ARGUMENT, kInvalid, 0},
      // 2^61 target values: more than any vector holds, reported as the lack of memory it is.
      {"tgt_n 2^61", kResampler, {{"tgt_n", 2305843009213693952.0}}, 7, QMX_STATUS_OUT_OF_MEMORY, "out of memory",
       0},
  };
  for (const FitCase& c : cases) run(c, &axis);

  // tgt_min + i * tgt_step on a linear spectrum, whatever the input width; the crop keeps
  // the columns at 1100, 1150 and 1200.
  std::vector<double> X(7);
  // The spectrum is half its wavelength, so linear interpolation at w must give w / 2.
  for (int j = 0; j < 7; ++j) X[j] = 0.5 * axis[j];
  const auto target = make_estimator(kResampler, {{"tgt_n", 3}, {"tgt_min", 1000.0}, {"tgt_step", 2.0}});
  ASSERT_EQ(fitted_test::fit(nullptr, target.get(), {X, 1, 7, nullptr, 1, &axis}), QMX_STATUS_OK);
  const std::vector<double> resampled = fitted_test::transform(target.get(), X, 1, 7);
  ASSERT_EQ(resampled.size(), 3u);
  // The targets are 1000, 1002 and 1004, so the values are 500, 501 and 502.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(resampled[k], 500.0 + k, 1e-12);
  const auto crop = make_estimator(kResampler, {{"use_crop", 1}, {"crop_min", 1100.0}, {"crop_max", 1200.0}});
  ASSERT_EQ(fitted_test::fit(nullptr, crop.get(), {X, 1, 7, nullptr, 1, &axis}), QMX_STATUS_OK);
  // The crop copies columns without interpolating: half of 1100, 1150 and 1200, compared exactly.
  EXPECT_EQ(fitted_test::transform(crop.get(), X, 1, 7), (std::vector<double>{550, 575, 600}));
  // The crop's block holds the kept axis values, then their column indices.
  const std::vector<uint8_t> block = fitted_test::saved_block(crop.get());
  // After the 8-byte width come two groups of 32 bytes, each with three 8-byte entries after a
  // leading word. The first kept wavelength is thus at 16, and the first index at 48: 1100 is
  // column 2 of the axis.
  ASSERT_EQ(block.size(), 8u + 32u + 32u);
  EXPECT_EQ(fitted_test::f64_at(block, 16), 1100.0);
  EXPECT_EQ(fitted_test::i64_at(block, 48), 2);
}

// The axis is a fit input the estimator interface checks before the adapter runs.
TEST(ResamplerAdapter, AxisIsRequiredWithXsWidth) {
  const auto est = make_estimator(kResampler);
  const std::vector<double> X = spectra(2, 5);
  // One context serves both fits, so the second message has to replace the first.
  qmx_context_s ctx;
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {X, 2, 5}), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "missing required fit input 'axis'");
  // Four values for five columns: an axis of the wrong length is a shape mismatch, while a missing
  // one is an invalid argument.
  const std::vector<double> short_axis = {1, 2, 3, 4};
  EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {X, 2, 5, nullptr, 1, &short_axis}), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "fit input has an incompatible length 'axis'");
}

// The source axis must be finite, at fit and (as the fit takes it) in a stored state; an
// axis that is finite but wide is resampled without overflow where the values exist.
TEST(ResamplerAdapter, AxesBeyondTheFiniteDoubles) {
  std::vector<double> axis(7);
  for (int j = 0; j < 7; ++j) axis[j] = 1000.0 + 50.0 * j;
  struct AxisCase {
    const char* what;
    // The position that is overwritten, and the one the message must name.
    int at;
    double value;
    const char* message;
  } refused[] = {
      {"+Inf at the end", 6, std::numeric_limits<double>::infinity(), "resampler axis contains Inf at 6"},
      {"-Inf at the start", 0, -std::numeric_limits<double>::infinity(), "resampler axis contains Inf at 0"},
      {"NaN inside", 3, kNaN, "resampler axis contains NaN at 3"},
  };
  // Linear and cubic must refuse alike. The infinite ends leave the axis in rising order, so a
  // check of order alone would let them through.
  for (const double method : {0.0, 2.0}) {
    for (const AxisCase& c : refused) {
      SCOPED_TRACE(testing::Message() << c.what << ", method " << method);
      std::vector<double> bad = axis;
      bad[static_cast<size_t>(c.at)] = c.value;
      const auto est = make_estimator(kResampler, {{"method", method, method == 0.0 ? "linear" : "cubic"},
                                                   doubles("target_wavelengths", {1010, 1100, 1190})});
      const std::vector<double> X = spectra(2, 7);
      qmx_context_s ctx;
      EXPECT_EQ(fitted_test::fit(&ctx, est.get(), {X, 2, 7, nullptr, 1, &bad}), QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, c.message);
    }
  }
  // A target built from tgt_n whose last point overflows is refused with the parameters.
  const FitCase overflowing = {"tgt_step 1e308", kResampler,
                               {{"tgt_n", 3}, {"tgt_min", 1000.0}, {"tgt_step", 1e308}}, 7,
                               QMX_STATUS_INVALID_ARGUMENT,
                               "resampler target tgt_min + (tgt_n - 1) * tgt_step is not finite", 0};
  run(overflowing, &axis);

  // An axis ending at 1e308: the linear pieces below it are the plain arithmetic's; the
  // not-a-knot spline's last row would need the square of its span ratio (1e616), so the
  // cubic transform answers 7 rather than writing NaN.
  std::vector<double> wide = axis;
  wide[6] = 1e308;
  std::vector<double> X(7);
  // The first six points keep the half-of-wavelength line, so X[5] is 625 at 1250; the last piece
  // then falls from 625 to 0 across the huge span.
  for (int j = 0; j < 6; ++j) X[j] = 0.5 * wide[j];
  X[6] = 0.0;
  const auto linear = make_estimator(kResampler, {doubles("target_wavelengths", {1010, 1120, 1245, 5e307})});
  ASSERT_EQ(fitted_test::fit(nullptr, linear.get(), {X, 1, 7, nullptr, 1, &wide}), QMX_STATUS_OK);
  const std::vector<double> out = fitted_test::transform(linear.get(), X, 1, 7);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_DOUBLE_EQ(out[0], 505.0);
  EXPECT_DOUBLE_EQ(out[1], 560.0);
  EXPECT_DOUBLE_EQ(out[2], 622.5);
  // The slope is about -6.25e-306, small but still a normal double, and the result is near 312.5.
  // The expected value is written as slope times distance plus start, since exact equality depends
  // on that order of operations.
  EXPECT_EQ(out[3], (0.0 - 625.0) / (1e308 - 1250.0) * (5e307 - 1250.0) + 625.0);
  const auto cubic = make_estimator(kResampler, {{"method", 2, "cubic"}, doubles("target_wavelengths", {1010, 1120})});
  // The fit has to succeed, because every axis value is finite; the failure shows only when the
  // transform computes the spline.
  ASSERT_EQ(fitted_test::fit(nullptr, cubic.get(), {X, 1, 7, nullptr, 1, &wide}), QMX_STATUS_OK);
  fitted_test::transform(cubic.get(), X, 1, 7, QMX_STATUS_NUMERICAL_FAILURE);
}

}  // namespace
