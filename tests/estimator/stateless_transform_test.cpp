// The stateless transform adapter: its width-only 'WTD1' state, the handle rebuild shared by
// fit and load, the transform through contiguous views, and what it never reads.
#include "estimator/stateless_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "estimator/transform_adapters.hpp"
#include "estimator_support.hpp"

namespace {

using estimator_test::index_of;
using estimator_test::make_params;
using estimator_test::rowmajor;
using qmx::estimator::Adapter;
using qmx::estimator::FitInputs;
using qmx::estimator::kMethods;
using qmx::estimator::StateBlock;

// Drives the adapters directly rather than through a fitted estimator handle, mostly with views
// whose data pointer is null, so a read of values during a fit or ahead of a refusal would
// dereference null. fit_width fits from a column count alone, while block and le64 build a saved
// state by hand, so fit and load can be given the same width and held to the same answer. The
// transform itself is watched through a Recorder handle standing where a real transformer would,
// which reports the buffers it was given through two file-level pointers.
constexpr const char* kCrop = "preprocessing.resampling.crop";
constexpr const char* kSnv = "preprocessing.scatter.snv";
// Expected when the number of blocks, the tag or the byte length is wrong; a well-formed block
// with a width out of range is refused with an empty message instead.
constexpr const char* kBlockMessage = "transformer state must be one WTD1 block";
constexpr const char* kNoColumn = "transformer produces no output column for this input width";

const qmx::estimator::MethodSpec& row_of(const char* id) { return kMethods[index_of(id)]; }

// Fits on a view of `cols` columns whose data pointer is null: the fit must not read values.
qmx_status_t fit_width(Adapter& adapter, qmx_context_s* ctx, const qmx_params_s& params, int64_t cols) {
  // The strides describe a packed row-major matrix of 5 rows, so the null data pointer is the only
  // unusual thing about the view.
  const qmx_matrix_view_t X{nullptr, 5, cols, cols, 1, QMX_DTYPE_F64, 0};
  FitInputs in;
  in.X = &X;
  return adapter.fit(ctx, params, in);
}

// The array reference accepts exactly four characters plus the terminator, so a tag literal of
// another length does not compile.
StateBlock block(const char (&tag)[5], std::vector<uint8_t> bytes) {
  return StateBlock{qmx::estimator::state_tag(tag), std::move(bytes)};
}

// Least significant byte first: 300 becomes 44, 1, 0, 0, 0, 0, 0, 0. The cast to unsigned comes
// before the shift so that a negative width keeps its two's complement bits; -1 gives eight bytes
// of 255.
std::vector<uint8_t> le64(int64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}

TEST(StatelessTransform, FitRecordsWidthsOnlyAndSavesOneBlock) {
  const auto params = make_params(kCrop, {{"start", 10}, {"end", -1}});
  const auto adapter = qmx::estimator::make_tr_crop(row_of(kCrop));
  // Asked before and after the fit: the capability bits belong to the method and do not wait for a
  // fitted width.
  EXPECT_EQ(adapter->capabilities(), 129u);
  EXPECT_EQ(adapter->n_outputs(), 0);
  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 100), QMX_STATUS_OK);
  EXPECT_EQ(adapter->capabilities(), 129u);
  EXPECT_EQ(adapter->n_features_in(), 100);
  // Crop keeps columns 10 up to the input width, since an end of -1 means no upper cut: 100 - 10 =
  // 90.
  EXPECT_EQ(adapter->transform_cols(), 90);
  EXPECT_EQ(adapter->n_outputs(), 0);

  std::vector<StateBlock> blocks;
  ASSERT_EQ(adapter->save_state(nullptr, blocks), QMX_STATUS_OK);
  ASSERT_EQ(blocks.size(), 1u);
  // The characters W, T, D, 1 are 0x57, 0x54, 0x44, 0x31, packed with the first one in the lowest
  // byte.
  EXPECT_EQ(blocks[0].tag, 0x31445457u);
  // Only the input width is stored. The bytes are spelled out instead of built with le64, which
  // pins the saved byte order independently of the helper.
  EXPECT_EQ(blocks[0].bytes, (std::vector<uint8_t>{100, 0, 0, 0, 0, 0, 0, 0}));

  // The output width is not in the block, so a fresh adapter can report 90 only by rebuilding the
  // crop from the parameters and the loaded width of 100.
  const auto loaded = qmx::estimator::make_tr_crop(row_of(kCrop));
  ASSERT_EQ(loaded->load_state(nullptr, *params, blocks), QMX_STATUS_OK);
  EXPECT_EQ(loaded->n_features_in(), 100);
  EXPECT_EQ(loaded->transform_cols(), 90);
  EXPECT_EQ(loaded->check_params(nullptr, *params), QMX_STATUS_OK);
}

TEST(StatelessTransform, LoadRefusesAnythingButOneWidthBlock) {
  const auto params = make_params(kSnv);
  struct Case {
    const char* what;
    std::vector<StateBlock> blocks;
    const char* message;
  };
  // The first five cases break the block's form, the last four hold a well-formed block whose
  // width lies outside 1 to 2^31. 2147483649 is the smallest width that is too large.
  const Case cases[] = {
      {"no block", {}, kBlockMessage},
      {"two blocks", {block("WTD1", le64(7)), block("WTD1", le64(7))}, kBlockMessage},
      {"another tag", {block("TST1", le64(7))}, kBlockMessage},
      {"7 bytes", {block("WTD1", {7, 0, 0, 0, 0, 0, 0})}, kBlockMessage},
      {"9 bytes", {block("WTD1", {7, 0, 0, 0, 0, 0, 0, 0, 0})}, kBlockMessage},
      {"width 0", {block("WTD1", le64(0))}, ""},
      {"width -1", {block("WTD1", le64(-1))}, ""},
      {"width 2^31 + 1", {block("WTD1", le64(2147483649LL))}, ""},
      {"most negative width", {block("WTD1", le64(std::numeric_limits<int64_t>::min()))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto adapter = qmx::estimator::make_tr_snv(row_of(kSnv));
    // Fitting to 12 columns first gives each refused load something to destroy, which the width
    // checks at the end of the loop look for.
    ASSERT_EQ(fit_width(*adapter, nullptr, *params, 12), QMX_STATUS_OK);
    qmx_context_s ctx;
    EXPECT_EQ(adapter->load_state(&ctx, *params, c.blocks), QMX_STATUS_CORRUPT_BUFFER);
    // The context is fresh, so an empty expected message means the refusal wrote no text.
    EXPECT_STREQ(ctx.error, c.message);
    // The block checks come before the rebuild: the adapter keeps its fit.
    EXPECT_EQ(adapter->n_features_in(), 12);
    EXPECT_EQ(adapter->transform_cols(), 12);
  }
}

TEST(StatelessTransform, LargestWidthReachesTheRebuild) {
  const auto params = make_params(kSnv);
  const auto adapter = qmx::estimator::make_tr_snv(row_of(kSnv));
  // 2147483648 is 2^31, the last accepted width; one more is refused in the test above.
  ASSERT_EQ(adapter->load_state(nullptr, *params, {block("WTD1", le64(2147483648LL))}), QMX_STATUS_OK);
  EXPECT_EQ(adapter->n_features_in(), 2147483648LL);
}

// The rebuild's own refusals are the same for fit and load.
TEST(StatelessTransform, RebuildRefusalsOfFitAndLoad) {
  // The same width goes to the fit and into the WTD1 block of the load. For the work budget, 83259
  // x 201 x 313 is 5238073467, far beyond 12569088. The 4001 and 4000 pair exceeds that product as
  // well, yet the message names the degree, so the degree check has to run first.
  struct Case {
    const char* what;
    const char* id;
    estimator_test::Settings settings;
    int64_t width;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"create refuses", "preprocessing.derivatives.savitzky_golay", {{"window_length", 4}}, 50,
       QMX_STATUS_INVALID_ARGUMENT, "invalid transformer parameters"},
      // Refused before any work, though its tables fit the default state limit.
      {"degree beyond accurate weights", "preprocessing.derivatives.savitzky_golay",
       {{"window_length", 4001}, {"polyorder", 4000}}, 4001, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay polynomial degree 4000 is too high for accurate weights at window length 4001"},
      {"degree checked above it too", "preprocessing.derivatives.savitzky_golay",
       {{"window_length", 4001}, {"polyorder", 4000}, {"deriv", 4001}, {"mode", 0, "interp"}}, 4001,
       QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay polynomial degree 4000 is too high for accurate weights at window length 4001"},
      {"beyond the work budget", "preprocessing.derivatives.savitzky_golay",
       {{"window_length", 83259}, {"polyorder", 200}}, 83259, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay window length 83259 with polynomial degree 200 exceeds the work limit of window length x "
       "(degree + 1) x (degree + 113) <= 12569088"},
      {"crop starts at the width", kCrop, {{"start", 50}, {"end", -1}}, 50, QMX_STATUS_INVALID_ARGUMENT, kNoColumn},
      {"crop starts beyond the width", kCrop, {{"start", 60}, {"end", 70}}, 50, QMX_STATUS_INVALID_ARGUMENT,
       kNoColumn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto params = make_params(c.id, c.settings);
    const auto fitted = kMethods[index_of(c.id)].make(kMethods[index_of(c.id)]);
    qmx_context_s ctx;
    EXPECT_EQ(fit_width(*fitted, &ctx, *params, c.width), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    // A width of 0 shows that the refused rebuild recorded no fit.
    EXPECT_EQ(fitted->n_features_in(), 0);

    const auto loaded = kMethods[index_of(c.id)].make(kMethods[index_of(c.id)]);
    qmx_context_s load_ctx;
    // The load passes on the rebuild's own status, INVALID_ARGUMENT, and does not turn it into
    // CORRUPT_BUFFER as it does for a malformed block.
    EXPECT_EQ(loaded->load_state(&load_ctx, *params, {block("WTD1", le64(c.width))}), c.status);
    EXPECT_STREQ(load_ctx.error, c.message);
    EXPECT_EQ(loaded->n_features_in(), 0);
  }
}

// An integer parameter beyond int32 escapes a fit as an exception; at load it is a state
// that does not fit the method. Either way the adapter is left unfitted.
TEST(StatelessTransform, ThrowingCreateLeavesNoFit) {
  const char* id = "preprocessing.derivatives.savitzky_golay";
  const auto good = make_params(id);
  const auto huge = make_params(id, {{"deriv", 5000000000.0}});
  const auto adapter = qmx::estimator::make_tr_savitzky_golay(row_of(id));
  // A good fit comes first so that the 0 checked after the throw proves the old fit was dropped,
  // not merely that none was made.
  ASSERT_EQ(fit_width(*adapter, nullptr, *good, 30), QMX_STATUS_OK);
  EXPECT_THROW(fit_width(*adapter, nullptr, *huge, 30), std::out_of_range);
  EXPECT_EQ(adapter->n_features_in(), 0);
  // Shows that the adapter can be fitted again after the throw, and gives the failing load below a
  // fit to drop.
  ASSERT_EQ(fit_width(*adapter, nullptr, *good, 30), QMX_STATUS_OK);
  qmx_context_s ctx;
  EXPECT_EQ(adapter->load_state(&ctx, *huge, {block("WTD1", le64(30))}), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, "transformer state does not match the method");
  // Unlike the block checks, which leave an earlier fit in place, a failure inside the rebuild
  // clears it.
  EXPECT_EQ(adapter->n_features_in(), 0);
}

TEST(StatelessTransform, OutputWidthIsTestedBeforeAnyData) {
  const auto params = make_params(kCrop, {{"start", 2}, {"end", 8}});
  const auto adapter = qmx::estimator::make_tr_crop(row_of(kCrop));
  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 10), QMX_STATUS_OK);
  const qmx_matrix_view_t X{nullptr, 3, 10, 10, 1, QMX_DTYPE_F64, 0};
  // The crop from 2 to 8 yields 6 columns, so 5 is one short. Both data pointers are null, so the
  // refusal has to come before either buffer is touched.
  const qmx_matrix_view_t narrow{nullptr, 3, 5, 5, 1, QMX_DTYPE_F64, 0};
  qmx_context_s ctx;
  EXPECT_EQ(adapter->transform(&ctx, X, narrow), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "");
  // Has the right 6 columns, which leaves the element type as the only reason to refuse.
  const qmx_matrix_view_t f32{nullptr, 3, 6, 6, 1, QMX_DTYPE_F32, 0};
  EXPECT_EQ(adapter->transform(&ctx, X, f32), QMX_STATUS_DTYPE_MISMATCH);
}

// A kernel that records the views it receives and doubles its input, or refuses.
struct Recorder {
  // What the kernel returns after it has already written its whole output, so a failure still
  // leaves doubled values in the buffer it was given.
  qmx_status_t status = QMX_STATUS_OK;
};
// File-level because the adapter owns the handle and the test cannot reach it. The addresses are
// those of the latest call and serve only for comparison, since a scratch buffer may be gone by
// then.
const void* g_seen_x = nullptr;
const void* g_seen_out = nullptr;

// The stride checks hold for both transforms of the test, direct or through scratch buffers, and
// they are what allows the single flat loop over rows x cols.
qmx::core::KernelResult record(Recorder* handle, qmx_matrix_view_t X, qmx_matrix_view_t out) {
  g_seen_x = X.data;
  g_seen_out = out.data;
  EXPECT_EQ(X.col_stride, 1);
  EXPECT_EQ(X.row_stride, X.cols);
  EXPECT_EQ(out.col_stride, 1);
  EXPECT_EQ(out.row_stride, out.cols);
  const auto* x = static_cast<const double*>(X.data);
  auto* o = static_cast<double*>(out.data);
  for (int64_t k = 0; k < X.rows * X.cols; ++k) o[k] = 2.0 * x[k];
  return handle->status;
}

std::unique_ptr<Adapter> recording_adapter(qmx_status_t status) {
  // Static so that the create lambda can read it without a capture and stay convertible to a plain
  // function pointer. It is read when the handle is built, not here, so each adapter has to be
  // fitted before the next one is made.
  static qmx_status_t next_status;
  next_status = status;
  return qmx::estimator::make_stateless<Recorder>(
      {[](Recorder** out, const qmx::estimator::Params&) {
         *out = new Recorder{next_status};
         return QMX_STATUS_OK;
       },
       record, [](Recorder* h) { delete h; }, {}});
}

TEST(StatelessTransform, ContiguousViewsReachTheKernelUncopied) {
  const auto params = make_params(kSnv);
  double x[6] = {1, 2, 3, 4, 5, 6};
  double out[6] = {};
  // Column-major X and an output with padded rows of 5.
  double x_cm[6] = {1, 4, 2, 5, 3, 6};
  // The two rows start at indices 0 and 5, which leaves 3, 4, 8 and 9 as padding.
  double out_padded[10];
  const qmx_matrix_view_t X = rowmajor(x, 2, 3);
  const qmx_matrix_view_t O = rowmajor(out, 2, 3);
  // Row stride 1 and column stride 2 put element (i, j) at i + 2j, so (1, 0) is x_cm[1] = 4 and
  // the view holds the same matrix as X.
  const qmx_matrix_view_t X_cm{x_cm, 2, 3, 1, 2, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t O_padded{out_padded, 2, 3, 5, 1, QMX_DTYPE_F64, 0};

  for (const qmx_status_t status : {QMX_STATUS_OK, QMX_STATUS_NUMERICAL_FAILURE}) {
    SCOPED_TRACE(status);
    const auto adapter = recording_adapter(status);
    ASSERT_EQ(fit_width(*adapter, nullptr, *params, 3), QMX_STATUS_OK);

    EXPECT_EQ(adapter->transform(nullptr, X, O), status);
    // Equal addresses mean that packed row-major views are passed straight to the kernel, with no
    // copy in either direction.
    EXPECT_EQ(g_seen_x, x);
    EXPECT_EQ(g_seen_out, out);

    std::fill(std::begin(out_padded), std::end(out_padded), -1.0);
    EXPECT_EQ(adapter->transform(nullptr, X_cm, O_padded), status);
    // Neither view is packed row-major, so the kernel must see other buffers: a packed copy of X
    // and a scratch output.
    EXPECT_NE(g_seen_x, x_cm);
    EXPECT_NE(g_seen_out, out_padded);
    // The scratch output reaches the caller only on success; the padding never.
    const double expected[10] = {2, 4, 6, -1, -1, 8, 10, 12, -1, -1};
    for (int k = 0; k < 10; ++k) {
      const bool data = k % 5 < 3;
      // The condition groups as (success or padding) ? expected : -1.0. Index 5 is row 1, column
      // 0, where 4 doubles to 8 on success and stays -1 on failure; index 3 is padding and stays
      // -1 either way.
      EXPECT_EQ(out_padded[k], status == QMX_STATUS_OK || !data ? expected[k] : -1.0) << k;
    }
  }
}

}  // namespace
