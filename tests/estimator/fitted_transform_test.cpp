// The fitted transform adapter over a scripted kernel: the order of its fit and load steps,
// what a failure at each step leaves (status, message, an unfitted adapter), the 'TST1'
// block it saves, and the int32 code helper of the discretizers. Then every transformer row
// of the registry against a NaN or infinite training cell in each input it is given.
#include "estimator/fitted_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "../../fuzz/transform_state_table.hpp"
#include "qmxe_cases.hpp"
#include "state_seeds.hpp"

namespace {

using estimator_test::make_params;
using estimator_test::rowmajor;
using qmx::estimator::Adapter;
using qmx::estimator::FitInputs;
using qmx::estimator::FittedKernel;
using qmx::estimator::StateBlock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Expected when load_state is not handed exactly one TST1 block: an empty list, two good blocks
// and a single block with another tag all end with this text.
constexpr const char* kBlockMessage = "transformer state must be one TST1 block";
// Expected with QMX_STATUS_CORRUPT_BUFFER once the stored width has been accepted and something
// after it fails: create, the kernel's load, the output width, or bytes left over. A width that is
// itself refused gives the same status with an empty message.
constexpr const char* kMismatch = "transformer state does not match the method";
// Expected at fit when create refuses, together with create's own status. The same refusal at load
// is reported with kMismatch instead, since there the parameters are being held against a stored
// state.
constexpr const char* kInvalid = "invalid transformer parameters";
// Expected at fit when the output-width callback answers zero or less, or fails. A bad width gives
// QMX_STATUS_INVALID_ARGUMENT, while a failing callback keeps its own status.
constexpr const char* kNoColumn = "transformer produces no output column for this input width";

// What each callback of the probe kernel answers.
struct Script {
  qmx_status_t create = QMX_STATUS_OK;
  // Returned after the gain has been set, so a refusing fit leaves a half-used state behind it and
  // the adapter has to discard that state rather than keep it.
  qmx_status_t fit = QMX_STATUS_OK;
  bool fit_throws = false;
  // When false the probe has no width callback, and the cases expect transform_cols to equal the
  // input width: 3 after a fit on 3 columns, 9 after loading a block of width 9.
  bool has_output_cols = false;
  int64_t output_cols = 0;
  // Returned after output_cols has been written. A failure beside a plausible width such as 4
  // therefore checks that the status decides, not the number.
  qmx_status_t output_status = QMX_STATUS_OK;
  qmx_status_t save = QMX_STATUS_OK;
  // Reported once the gain has been read. Whatever refusal stands here, load_state is expected to
  // turn it into QMX_STATUS_CORRUPT_BUFFER, as the case with QMX_STATUS_OUT_OF_MEMORY shows.
  qmx_status_t load = QMX_STATUS_OK;
};

// The probe's state: a gain learned at fit (2) and saved as one double.
struct Probe {
  // Starts at 0 so that a state which was created but neither fitted nor loaded would transform
  // everything to 0, which the round-trip test would notice.
  double gain = 0;
};

// The callbacks hold the pointer and not a copy of the script, so a test can rewrite its Script
// between two calls and change how the same adapter behaves. The script must outlive the adapter,
// which the tests ensure by declaring it first.
std::unique_ptr<Adapter> probe_adapter(const Script* script) {
  FittedKernel<Probe> k;
  k.create = [script](Probe** out, const qmx::estimator::Params&) {
    // A refusal returns before the allocation and leaves *out untouched, so there is no state to
    // destroy on this path.
    if (script->create != QMX_STATUS_OK) return script->create;
    *out = new Probe;
    return QMX_STATUS_OK;
  };
  k.fit = [script](qmx_context_s*, Probe* state, const FitInputs&) {
    // Thrown after create has already handed over a Probe, so the adapter must own the state
    // before it calls fit, or the exception would leak it.
    if (script->fit_throws) throw std::runtime_error("probe fit");
    state->gain = 2.0;
    return script->fit;
  };
  k.apply = [](const Probe* state, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    const auto* x = static_cast<const double*>(X.data);
    auto* o = static_cast<double*>(out.data);
    for (int64_t i = 0; i < X.rows; ++i) {
      // Output columns beyond the input's wrap round to its first ones, which lets the probe serve
      // any output width the script names. Both indexes assume dense row-major storage and ignore
      // the views' strides, so pass it only views made that way.
      for (int64_t j = 0; j < out.cols; ++j) o[i * out.cols + j] = state->gain * x[i * X.cols + j % X.cols];
    }
    return QMX_STATUS_OK;
  };
  k.destroy = [](Probe* state) { delete state; };
  // Tested here, while the adapter is being built: flipping has_output_cols in the script
  // afterwards neither adds nor removes the callback, whereas output_cols and output_status are
  // read again at each call.
  if (script->has_output_cols) {
    k.output_cols = [script](const Probe*, int64_t, int64_t* cols) {
      *cols = script->output_cols;
      return script->output_status;
    };
  }
  k.save = [script](const Probe* state, qmx_state_writer_s* writer) {
    // The gain is written before the status is returned, so a refusing save has already put bytes
    // into the writer. The adapter must drop them instead of appending a partial block.
    qmx_state_write_f64(writer, state->gain);
    return script->save;
  };
  k.load = [script](Probe* state, qmx_state_reader_s* reader, int64_t) {
    // A read that returns 0 means the block ended before the gain. This is the path of a block
    // that holds nothing but its 8-byte width.
    if (qmx_state_read_f64(reader, &state->gain) == 0) return QMX_STATUS_CORRUPT_BUFFER;
    return script->load;
  };
  return qmx::estimator::make_fitted(std::move(k));
}

qmx_status_t fit_width(Adapter& adapter, qmx_context_s* ctx, const qmx::estimator::Params& params, int64_t cols) {
  // Room for 5 rows of at most 64 columns. A larger cols would give a view that runs past the end
  // of this buffer, so enlarge it before fitting the probe on wider data.
  static const std::vector<double> values(5 * 64, 1.0);
  const qmx_matrix_view_t X = rowmajor(values.data(), 5, cols);
  FitInputs in;
  in.X = &X;
  return adapter.fit(ctx, params, in);
}

std::vector<uint8_t> le64(int64_t v) {
  std::vector<uint8_t> b(8);
  // Shifting the unsigned value writes the low byte first on any host and keeps negative widths
  // well defined: 9 becomes 09 followed by seven zero bytes, and -1 becomes eight FF bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}

// A probe block: the width, then the gain 2.
std::vector<uint8_t> probe_bytes(int64_t width) {
  // The layout is written out by hand rather than taken from save_state, so the save test compares
  // the adapter with an independent 16 bytes: 8 for the width and 8 for the gain.
  std::vector<uint8_t> b = le64(width);
  uint64_t bits = 0;
  const double gain = 2.0;
  // Copies the bit pattern of the double; a cast would convert the value to the integer 2. The
  // pattern of 2.0 is 0x4000000000000000, so the last byte of the block is 40.
  std::memcpy(&bits, &gain, 8);
  const std::vector<uint8_t> g = le64(static_cast<int64_t>(bits));
  b.insert(b.end(), g.begin(), g.end());
  return b;
}

// The array reference takes only literals of four characters plus the terminator, so a tag of
// another length does not compile.
StateBlock block(const char (&tag)[5], std::vector<uint8_t> bytes) {
  return StateBlock{qmx::estimator::state_tag(tag), std::move(bytes)};
}

std::vector<uint8_t> plus_byte(std::vector<uint8_t> b) {
  b.push_back(0);
  return b;
}

// Every way fit and load_state end, each run on an adapter fitted on 5 columns before: a
// failure leaves it unfitted, whatever it held.
TEST(FittedTransform, FitAndLoadOutcomes) {
  // The probe's callbacks ignore the parameters, so any set that make_params can build would serve
  // here.
  const auto params = make_params("preprocessing.scatter.snv");
  enum Op { kFit, kLoad };
  struct Case {
    const char* what;
    Op op;
    Script script;
    std::vector<StateBlock> blocks;
    qmx_status_t status;
    const char* message;
    int64_t width;  // n_features_in after the call; transform_cols follows the script
    // Expected transform_cols. It falls to 0 with the input width on failure, even where the
    // script's callback would still answer 4 or 7.
    int64_t cols;
  };
  const Script output_7{.has_output_cols = true, .output_cols = 7};
  // The fit cases keep the status of the step that failed, while the load cases turn every failure
  // into QMX_STATUS_CORRUPT_BUFFER. Accepted widths run from 1 to 2^31 inclusive: 2147483648 loads
  // and 2147483649 is refused, as are 0 and the negative ones.
  const Case cases[] = {
      {"fit", kFit, {}, {}, QMX_STATUS_OK, "", 3, 3},
      {"fit with an output width", kFit, output_7, {}, QMX_STATUS_OK, "", 3, 7},
      {"create refuses at fit", kFit, {.create = QMX_STATUS_INVALID_ARGUMENT}, {}, QMX_STATUS_INVALID_ARGUMENT,
       kInvalid, 0, 0},
      {"create out of memory at fit", kFit, {.create = QMX_STATUS_OUT_OF_MEMORY}, {}, QMX_STATUS_OUT_OF_MEMORY,
       kInvalid, 0, 0},
      {"kernel fit refuses", kFit, {.fit = QMX_STATUS_NUMERICAL_FAILURE}, {}, QMX_STATUS_NUMERICAL_FAILURE, "", 0, 0},
      {"output width 0", kFit, {.has_output_cols = true}, {}, QMX_STATUS_INVALID_ARGUMENT, kNoColumn, 0, 0},
      {"output width -3", kFit, {.has_output_cols = true, .output_cols = -3}, {}, QMX_STATUS_INVALID_ARGUMENT,
       kNoColumn, 0, 0},
      {"output width fails", kFit,
       {.has_output_cols = true, .output_cols = 4, .output_status = QMX_STATUS_CONVERGENCE_FAILED}, {},
       QMX_STATUS_CONVERGENCE_FAILED, kNoColumn, 0, 0},

      {"load", kLoad, {}, {block("TST1", probe_bytes(9))}, QMX_STATUS_OK, "", 9, 9},
      {"load with an output width", kLoad, output_7, {block("TST1", probe_bytes(9))}, QMX_STATUS_OK, "", 9, 7},
      {"largest width", kLoad, {}, {block("TST1", probe_bytes(2147483648LL))}, QMX_STATUS_OK, "", 2147483648LL,
       2147483648LL},
      {"no block", kLoad, {}, {}, QMX_STATUS_CORRUPT_BUFFER, kBlockMessage, 0, 0},
      {"two blocks", kLoad, {}, {block("TST1", probe_bytes(9)), block("TST1", probe_bytes(9))},
       QMX_STATUS_CORRUPT_BUFFER, kBlockMessage, 0, 0},
      {"another tag", kLoad, {}, {block("WTD1", probe_bytes(9))}, QMX_STATUS_CORRUPT_BUFFER, kBlockMessage, 0, 0},
      {"7 bytes", kLoad, {}, {block("TST1", {9, 0, 0, 0, 0, 0, 0})}, QMX_STATUS_CORRUPT_BUFFER, "", 0, 0},
      {"width 0", kLoad, {}, {block("TST1", probe_bytes(0))}, QMX_STATUS_CORRUPT_BUFFER, "", 0, 0},
      {"width -1", kLoad, {}, {block("TST1", probe_bytes(-1))}, QMX_STATUS_CORRUPT_BUFFER, "", 0, 0},
      {"width 2^31 + 1", kLoad, {}, {block("TST1", probe_bytes(2147483649LL))}, QMX_STATUS_CORRUPT_BUFFER, "", 0, 0},
      {"most negative width", kLoad, {}, {block("TST1", probe_bytes(std::numeric_limits<int64_t>::min()))},
       QMX_STATUS_CORRUPT_BUFFER, "", 0, 0},
      {"one byte too many", kLoad, {}, {block("TST1", plus_byte(probe_bytes(9)))}, QMX_STATUS_CORRUPT_BUFFER,
       kMismatch, 0, 0},
      {"kernel state missing", kLoad, {}, {block("TST1", le64(9))}, QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0, 0},
      {"create refuses at load", kLoad, {.create = QMX_STATUS_INVALID_ARGUMENT}, {block("TST1", probe_bytes(9))},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0, 0},
      {"kernel load refuses", kLoad, {.load = QMX_STATUS_OUT_OF_MEMORY}, {block("TST1", probe_bytes(9))},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0, 0},
      {"output width 0 at load", kLoad, {.has_output_cols = true}, {block("TST1", probe_bytes(9))},
       QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0, 0},
      {"output width fails at load", kLoad,
       {.has_output_cols = true, .output_cols = 4, .output_status = QMX_STATUS_NUMERICAL_FAILURE},
       {block("TST1", probe_bytes(9))}, QMX_STATUS_CORRUPT_BUFFER, kMismatch, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whether the kernel has an output-width callback is fixed when the adapter is built.
    Script script{.has_output_cols = c.script.has_output_cols, .output_cols = 5};
    const auto adapter = probe_adapter(&script);
    // Gives the adapter a state and widths of 5 to lose. The fit cases then use 3 columns and the
    // load cases a width of 9, so a 5 left over from this fit cannot pass for the result of the
    // call under test.
    ASSERT_EQ(fit_width(*adapter, nullptr, *params, 5), QMX_STATUS_OK);
    ASSERT_EQ(adapter->n_features_in(), 5);
    // Takes effect in the adapter already built, since its callbacks read the script through a
    // pointer.
    script = c.script;
    qmx_context_s ctx;
    const qmx_status_t status =
        c.op == kFit ? fit_width(*adapter, &ctx, *params, 3) : adapter->load_state(&ctx, *params, c.blocks);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(adapter->n_features_in(), c.width);
    EXPECT_EQ(adapter->transform_cols(), c.cols);
    // The same value is expected after success and after failure, so the capabilities must not
    // depend on whether the adapter holds a fit.
    EXPECT_EQ(adapter->capabilities(), 129u);
    EXPECT_EQ(adapter->n_outputs(), 0);
    // Expected to succeed even under the scripts whose create refuses: such a refusal shows at fit
    // and load, not here.
    EXPECT_EQ(adapter->check_params(&ctx, *params), QMX_STATUS_OK);
    // The state goes with the widths.
    std::vector<StateBlock> blocks;
    // Compares two yes-or-no answers: saving must work exactly when the call under test succeeded.
    // An adapter that zeroed its widths but kept the old state would fail this.
    EXPECT_EQ(adapter->save_state(nullptr, blocks) == QMX_STATUS_OK, c.status == QMX_STATUS_OK);
  }
}

TEST(FittedTransform, SavesOneBlockThatLoadsBack) {
  const auto params = make_params("preprocessing.scatter.snv");
  // An output width of 4 over 3 inputs keeps the two widths apart, so storing or restoring the
  // wrong one would show.
  Script script{.has_output_cols = true, .output_cols = 4};
  const auto adapter = probe_adapter(&script);
  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 3), QMX_STATUS_OK);
  std::vector<StateBlock> blocks;
  ASSERT_EQ(adapter->save_state(nullptr, blocks), QMX_STATUS_OK);
  ASSERT_EQ(blocks.size(), 1u);
  // The tag is its four characters read as a little-endian integer: 54 53 54 31 are T, S, T, 1.
  // Changing this value would make blocks saved earlier unreadable.
  EXPECT_EQ(blocks[0].tag, 0x31545354u);
  // The block holds the input width 3 and the gain, but not the output width 4. A loading adapter
  // gets that by asking the output-width callback again.
  EXPECT_EQ(blocks[0].bytes, probe_bytes(3));

  // A second adapter that has not been fitted, so its gain and input width can come from nowhere
  // but the block.
  const auto loaded = probe_adapter(&script);
  ASSERT_EQ(loaded->load_state(nullptr, *params, blocks), QMX_STATUS_OK);
  EXPECT_EQ(loaded->n_features_in(), 3);
  EXPECT_EQ(loaded->transform_cols(), 4);
  const double x[6] = {1, 2, 3, 4, 5, 6};
  double out[8] = {};
  ASSERT_EQ(loaded->transform(nullptr, rowmajor(x, 2, 3), rowmajor(out, 2, 4)), QMX_STATUS_OK);
  // Gain 2 with the fourth output column wrapping to input column 0: the row 1 2 3 gives 2 4 6 2,
  // and the row 4 5 6 gives 8 10 12 8.
  const double expected[8] = {2, 4, 6, 2, 8, 10, 12, 8};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], expected[k]) << k;

  // A refused save appends nothing.
  script.save = QMX_STATUS_NUMERICAL_FAILURE;
  std::vector<StateBlock> none;
  // The probe has written its gain by the time it refuses, so an empty list here shows that the
  // block is appended after the status is known.
  EXPECT_EQ(loaded->save_state(nullptr, none), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_TRUE(none.empty());
}

// Shape and type refusals come before any data is read: the views carry no data.
TEST(FittedTransform, TransformRefusals) {
  const auto params = make_params("preprocessing.scatter.snv");
  Script script;
  const auto adapter = probe_adapter(&script);
  // This view matches the fit made further down, so before that fit the missing state is the one
  // reason left to refuse it. With null data, reading a cell too early would crash the test
  // instead of passing unseen.
  const qmx_matrix_view_t X{nullptr, 3, 10, 10, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t out{nullptr, 3, 10, 10, 1, QMX_DTYPE_F64, 0};
  std::vector<StateBlock> blocks;
  EXPECT_EQ(adapter->transform(nullptr, X, out), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(adapter->save_state(nullptr, blocks), QMX_STATUS_NOT_FITTED);
  EXPECT_TRUE(blocks.empty());

  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 10), QMX_STATUS_OK);
  // One column short of the 10 the fitted probe produces. The kernel writes out.cols values per
  // row without checking them, so the adapter has to compare the widths before calling it.
  const qmx_matrix_view_t narrow{nullptr, 3, 9, 9, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t f32{nullptr, 3, 10, 10, 1, QMX_DTYPE_F32, 0};
  qmx_context_s ctx;
  EXPECT_EQ(adapter->transform(&ctx, X, narrow), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(adapter->transform(&ctx, X, f32), QMX_STATUS_DTYPE_MISMATCH);
  // Covers both refusals above, which share this context. The adapter reports them by status alone
  // and leaves the wording to its caller.
  EXPECT_STREQ(ctx.error, "");
}

// An exception out of a callback passes through and leaves no fit; the state made before it
// stays owned (the sanitizer build sees no leak).
TEST(FittedTransform, ThrowingFitLeavesNoWidths) {
  const auto params = make_params("preprocessing.scatter.snv");
  Script script;
  const auto adapter = probe_adapter(&script);
  // A good fit comes first, so the zero widths after the throw show that the earlier fit was
  // dropped, not merely that none was ever made.
  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 4), QMX_STATUS_OK);
  script.fit_throws = true;
  EXPECT_THROW(fit_width(*adapter, nullptr, *params, 4), std::runtime_error);
  EXPECT_EQ(adapter->n_features_in(), 0);
  EXPECT_EQ(adapter->transform_cols(), 0);
}

TEST(FittedTransform, Int32CodesWriteDoublesOnlyOnSuccess) {
  // The fill marks cells that were not written. It equals the code of cell 1 (1 - 2 = -1), but the
  // other five codes are -2, 0, 1, 2 and 3, so a stray copy of the codes would still be seen.
  double out[6] = {-1, -1, -1, -1, -1, -1};
  const qmx_matrix_view_t o = rowmajor(out, 2, 3);
  // Builds a codes function that fills the whole view and then returns the given status, so that
  // the refusing run has a complete set of codes which must still not reach the output.
  const auto codes = [](qmx_status_t status) {
    return [status](qmx_matrix_view_t view) {
      EXPECT_EQ(view.dtype, QMX_DTYPE_I32);
      EXPECT_EQ(view.rows, 2);
      EXPECT_EQ(view.cols, 3);
      // The codes view is dense whatever the caller's output looks like, which is why the loop
      // below can index it as one run of 6 cells.
      EXPECT_EQ(view.row_stride, 3);
      auto* c = static_cast<int32_t*>(view.data);
      for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(c[k], 0);  // zero-filled
        c[k] = k - 2;
      }
      return status;
    };
  };
  EXPECT_EQ(qmx::estimator::int32_codes(o, codes(QMX_STATUS_SHAPE_MISMATCH)), QMX_STATUS_SHAPE_MISMATCH);
  for (double v : out) EXPECT_EQ(v, -1.0);
  EXPECT_EQ(qmx::estimator::int32_codes(o, codes(QMX_STATUS_OK)), QMX_STATUS_OK);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], k - 2.0);

  // No rows: the codes function still runs, on an empty view, and nothing is written.
  int calls = 0;
  // The data pointer is null, so any write to the output of an empty call would crash.
  const qmx_matrix_view_t empty{nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx::estimator::int32_codes(empty,
                                        [&](qmx_matrix_view_t view) {
                                          ++calls;
                                          EXPECT_EQ(view.rows, 0);
                                          EXPECT_EQ(view.cols, 3);
                                          return QMX_STATUS_OK;
                                        }),
            QMX_STATUS_OK);
  EXPECT_EQ(calls, 1);
}

// Row blocks: every row is coded from its own row of X, once, and a refusal (which the
// kernels make on shapes and state only, so in the first block) leaves the output as it was.
TEST(FittedTransform, Int32CodesByRowsCoversEveryRowOnce) {
  // 3 columns: 5461 rows a block, so three blocks, the last one short.
  constexpr int64_t kRows = 12000;
  constexpr int64_t kCols = 3;
  std::vector<double> x(kRows * kCols);
  // Each cell holds its own index, so a row that is skipped, coded twice or taken from another
  // block ends with a value that does not belong at its place.
  for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(k);
  const auto coded_from_x = [](qmx_matrix_view_t X, qmx_matrix_view_t codes) {
    EXPECT_EQ(X.rows, codes.rows);
    auto* c = static_cast<int32_t*>(codes.data);
    const auto* v = static_cast<const double*>(X.data);
    // Adding 1 makes the first code 1 instead of 0, so it differs from a zero-filled buffer as
    // well as from the -1 fill of the output. The largest code is 12000 * 3 = 36000, well within
    // int32.
    for (int64_t k = 0; k < X.rows * X.cols; ++k) c[k] = static_cast<int32_t>(v[k]) + 1;
    return QMX_STATUS_OK;
  };
  struct Case {
    int64_t rows;
    qmx_status_t status;
    // Expected number of blocks: 12000 rows split into 5461, 5461 and 1078. Exactly 5461 rows make
    // one block with no empty one after it, zero rows still make one call, and a refusal stops
    // after the first.
    int calls;
  } cases[] = {{kRows, QMX_STATUS_OK, 3}, {5461, QMX_STATUS_OK, 1}, {1, QMX_STATUS_OK, 1},
               {0, QMX_STATUS_OK, 1}, {kRows, QMX_STATUS_SHAPE_MISMATCH, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, status " << c.status);
    // Sized for all 12000 rows even when the case has fewer, so that a write past the last row of
    // the view lands in the buffer and is found by the check below.
    std::vector<double> out(kRows * kCols, -1.0);
    int calls = 0;
    const qmx_status_t status = qmx::estimator::int32_codes_by_rows(
        rowmajor(x.data(), c.rows, kCols), rowmajor(out.data(), c.rows, kCols),
        [&](qmx_matrix_view_t X, qmx_matrix_view_t codes) {
          ++calls;
          return c.status == QMX_STATUS_OK ? coded_from_x(X, codes) : c.status;
        });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(calls, c.calls);
    for (int64_t k = 0; k < kRows * kCols; ++k) {
      const double expected = c.status == QMX_STATUS_OK && k < c.rows * kCols ? static_cast<double>(k) + 1 : -1.0;
      ASSERT_EQ(out[k], expected) << k;
    }
  }
}

// The fit's test of the training cells, on the probe kernel: which inputs it reads, the
// first cell in row-major order of a strided view, and where it stands among the steps.
TEST(FittedTransform, NonFiniteTrainingCells) {
  const auto params = make_params("preprocessing.scatter.snv");
  using qmx::estimator::kFiniteNone;
  using qmx::estimator::kFiniteTarget;
  using qmx::estimator::kFiniteX;
  using qmx::estimator::kFiniteY;
  // X column-major (3 x 4), y one column, the target with padded rows (stride 6).
  struct Case {
    const char* what;
    // Mask of the inputs whose cells the fit must test, handed to the adapter by the finite_inputs
    // callback. An input left out may hold NaN and the fit still succeeds.
    uint32_t finite;
    qmx_status_t create;
    std::vector<int64_t> x_at;  // storage indices of bad values
    int64_t y_at, target_at;    // -1 for none
    qmx_status_t status;
    const char* message;
    // Whether the kernel's own fit is expected to run. A bad cell in a tested input has to stop
    // the fit before that, so the kernel does not see it.
    bool kernel_fit;
  };
  // Storage positions follow from the views below. X is row + 3 * col, so 11 is row 2 col 3. The
  // target is 6 * row + col, so 9 is row 1 col 3. The position in the message is the logical row
  // and column, not the storage index.
  const Case cases[] = {
      {"clean", kFiniteX | kFiniteY | kFiniteTarget, QMX_STATUS_OK, {}, -1, -1, QMX_STATUS_OK, "", true},
      // In a column-major 3 x 4, storage 7 is row 1 col 2 and storage 5 is row 2 col 1.
      {"X strided", kFiniteX, QMX_STATUS_OK, {7}, -1, -1, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 1 col 2", false},
      {"first cell in row-major order, not in storage", kFiniteX, QMX_STATUS_OK, {5, 7}, -1, -1,
       QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 1 col 2", false},
      {"y", kFiniteX | kFiniteY, QMX_STATUS_OK, {}, 2, -1, QMX_STATUS_INVALID_ARGUMENT,
       "Y contains NaN or Inf at row 2 col 0", false},
      {"target past a padded row", kFiniteX | kFiniteTarget, QMX_STATUS_OK, {}, -1, 9, QMX_STATUS_INVALID_ARGUMENT,
       "target_domain contains NaN or Inf at row 1 col 3", false},
      {"X before y", kFiniteX | kFiniteY, QMX_STATUS_OK, {11}, 0, -1, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 2 col 3", false},
      {"unread y", kFiniteX, QMX_STATUS_OK, {}, 2, -1, QMX_STATUS_OK, "", true},
      {"unread X", kFiniteNone, QMX_STATUS_OK, {7}, -1, -1, QMX_STATUS_OK, "", true},
      {"create refuses first", kFiniteX, QMX_STATUS_INVALID_ARGUMENT, {7}, -1, -1, QMX_STATUS_INVALID_ARGUMENT,
       kInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    int fits = 0;
    FittedKernel<Probe> k;
    // Like the shared probe, this one reads its status by reference, so the first fit can succeed
    // and the second can meet the case's refusal. The script and the counter are declared before
    // the adapter and therefore outlive it.
    k.create = [&script](Probe** out, const qmx::estimator::Params&) {
      if (script.create != QMX_STATUS_OK) return script.create;
      *out = new Probe;
      return QMX_STATUS_OK;
    };
    k.fit = [&fits](qmx_context_s*, Probe*, const FitInputs&) {
      ++fits;
      return QMX_STATUS_OK;
    };
    k.apply = [](const Probe*, qmx_matrix_view_t, qmx_matrix_view_t) { return QMX_STATUS_OK; };
    k.destroy = [](Probe* state) { delete state; };
    k.save = [](const Probe*, qmx_state_writer_s*) { return QMX_STATUS_OK; };
    k.load = [](Probe*, qmx_state_reader_s*, int64_t) { return QMX_STATUS_OK; };
    k.finite_inputs = [&c](const qmx::estimator::Params&) { return c.finite; };
    const auto adapter = qmx::estimator::make_fitted(std::move(k));
    // Gives the adapter a fit to lose. Some masks name y and the target, which fit_width does not
    // pass, so this also requires the test of the cells to pass over inputs that are absent.
    ASSERT_EQ(fit_width(*adapter, nullptr, *params, 4), QMX_STATUS_OK);
    // Forgets the call made by the fit above, so the count checked below belongs to the fit under
    // test.
    fits = 0;
    script.create = c.create;

    // The target needs 18 values for its 3 x 4 view because the rows are 6 apart. Two of every six
    // are padding that the test of the cells must step over.
    std::vector<double> x(12, 1.0), y(3, 1.0), target(18, 1.0);
    for (const int64_t at : c.x_at) x[static_cast<size_t>(at)] = kNaN;
    if (c.y_at >= 0) y[c.y_at] = -kInf;
    if (c.target_at >= 0) target[c.target_at] = kInf;
    // Row stride 1 and column stride 3 make this column-major. Scanning the storage in order would
    // meet index 5 (row 2) before index 7 (row 1), so the scan has to go by rows and columns.
    const qmx_matrix_view_t X{x.data(), 3, 4, 1, 3, QMX_DTYPE_F64, 0};
    const qmx_matrix_view_t Y = rowmajor(y.data(), 3, 1);
    const qmx_matrix_view_t T{target.data(), 3, 4, 6, 1, QMX_DTYPE_F64, 0};
    FitInputs in;
    in.X = &X;
    in.y = &Y;
    in.target_domain = &T;
    qmx_context_s ctx;
    EXPECT_EQ(adapter->fit(&ctx, *params, in), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(fits, c.kernel_fit ? 1 : 0);
    // Both fits have 4 columns, so a 0 here shows that the refusal also removed the earlier fit.
    EXPECT_EQ(adapter->n_features_in(), c.status == QMX_STATUS_OK ? 4 : 0);
  }
}

// How a fit meets a NaN or infinite cell of one input: refused with the template's message
// naming the input, refused with the family's own text, or fitted as if the cell were clean
// (an input whose values the state is not learnt from).
struct Meets {
  // At most one of the two strings is set. Neither means that the fit accepts the cell, which is
  // the default for an input a row does not mention.
  const char* name = nullptr;
  const char* own = nullptr;
  bool refused() const { return name != nullptr || own != nullptr; }
};
Meets named(const char* name) { return {name, nullptr}; }
Meets own(const char* message) { return {nullptr, message}; }

// One transformer row with its settings, fitted on qmxe_cases' data with every input the row
// takes (y always, the target domain paired with X's rows).
struct TransformerRow {
  const char* id;
  estimator_test::Settings settings = {};
  // Inputs left at their defaults are expected to be accepted with a bad cell and to leave the
  // state untouched, so leaving one out is itself a claim that the test checks.
  Meets x = {}, y = {}, target = {};
};

const std::vector<TransformerRow>& transformer_rows() {
  using estimator_test::doubles;
  const Meets X = named("X");
  const Meets Y = named("Y");
  const Meets T = named("target_domain");
  // Has as many columns as the training data, because an aligner refuses a reference of another
  // length. It is static like the table, so both are built once.
  static const std::vector<double> reference = estimator_test::spectra(1, qmxe_cases::kCols);
  // A method appears more than once where its settings decide what is learnt. With its own
  // reference, xcorr_align no longer learns from X and must accept a NaN there; with auto_offset 0
  // the same holds for log_transform.
  static const std::vector<TransformerRow> rows = {
      // A reference from the column means of X, unless one is given.
      {"preprocessing.alignment.cow_align", {}, X},
      {"preprocessing.alignment.dtw_align", {}, X},
      {"preprocessing.alignment.icoshift_align", {}, X},
      {"preprocessing.alignment.xcorr_align", {}, X},
      {"preprocessing.alignment.xcorr_align", {doubles("reference", reference)}},
      {"preprocessing.scatter.localized_msc", {}, X},
      {"preprocessing.scatter.localized_msc", {doubles("reference", reference)}},
      {"preprocessing.scatter.piecewise_msc", {}, X},
      {"preprocessing.scatter.piecewise_msc", {doubles("reference", reference)}},
      {"preprocessing.scatter.msc", {}, X},
      {"preprocessing.scatter.emsc", {}, X},
      {"preprocessing.scatter.vsn", {}, X},
      // Column statistics, edges and components.
      {"preprocessing.scaling.baseline", {}, X},
      {"preprocessing.scaling.log_transform", {}, X},
      {"preprocessing.scaling.log_transform", {{"auto_offset", 0}}},
      {"preprocessing.scaling.normalize", {}, X},
      {"preprocessing.scaling.normalize", {{"feature_min", 0.0}}, X},
      {"preprocessing.scaling.simple_scale", {}, X},
      {"preprocessing.scaling.standard_scale", {}, X},
      {"preprocessing.resampling.kbins_discretizer", {}, X},
      {"preprocessing.resampling.kbins_discretizer", {{"strategy", 0, "quantile"}}, X},
      {"preprocessing.feature_selection.flexible_pca", {}, X},
      {"preprocessing.feature_selection.flexible_svd", {}, X},
      {"preprocessing.wavelets.wavelet_pca", {}, X},
      {"preprocessing.wavelets.wavelet_svd", {}, X},
      // On y, or towards a target domain or another instrument.
      {"preprocessing.orthogonalization.epo", {}, X, Y},
      {"preprocessing.orthogonalization.osc", {}, X, Y},
      {"preprocessing.transfer.slope_bias", {}, X, Y},
      {"preprocessing.scatter.local_centering", {}, X, {}, T},
      {"preprocessing.baselines.saps", {{"n_components", 2}}, X, {}, T},
      {"preprocessing.transfer.direct_standardization", {}, X, {}, T},
      {"preprocessing.transfer.piecewise_direct_standardization", {}, X, {}, T},
      {"preprocessing.transfer.robust_direct_standardization", {}, X, {}, T},
      // Refused by their own families.
      {"models.transfer.ds", {}, own("X_source must be a finite F64 row-major matrix"), {},
       own("X_target must be a finite F64 row-major matrix")},
      {"models.transfer.pds", {}, own("X_source must be a finite F64 row-major matrix"), {},
       own("X_target must be a finite F64 row-major matrix")},
      {"models.multiblock.on_pls", {{"n_joint", 2}, estimator_test::ints("n_unique_per_block", {1, 2})},
       own("X_block contains NaN or Inf")},
      {"zad_pop.zad_preprocessing", {}, own("ZAD operator input contains NaN or Inf")},
      // A width, a window partition or an axis: nothing learnt from the values.
      {"preprocessing.baselines.airpls"},
      {"preprocessing.baselines.arpls"},
      {"preprocessing.baselines.asls"},
      {"preprocessing.baselines.beads"},
      {"preprocessing.baselines.detrend"},
      {"preprocessing.baselines.iasls"},
      {"preprocessing.baselines.imodpoly"},
      {"preprocessing.baselines.modpoly"},
      {"preprocessing.baselines.rolling_ball"},
      {"preprocessing.baselines.snip"},
      {"preprocessing.derivatives.derivate"},
      {"preprocessing.derivatives.first_derivative"},
      {"preprocessing.derivatives.norris_williams"},
      {"preprocessing.derivatives.savitzky_golay"},
      {"preprocessing.derivatives.second_derivative"},
      {"preprocessing.resampling.crop", {{"start", 5}, {"end", 30}}},
      {"preprocessing.resampling.range_discretizer", {doubles("edges", {0.3, 0.5, 0.7})}},
      {"preprocessing.resampling.resample_transformer", {{"num_samples", 16}}},
      {"preprocessing.resampling.resampler"},
      {"preprocessing.scatter.area_normalization"},
      {"preprocessing.scatter.local_snv"},
      {"preprocessing.scatter.piecewise_snv"},
      {"preprocessing.scatter.robust_snv"},
      {"preprocessing.scatter.snv"},
      {"preprocessing.scatter.weighted_snv"},
      {"preprocessing.signal_conversion.fraction_to_percent"},
      {"preprocessing.signal_conversion.from_absorbance"},
      {"preprocessing.signal_conversion.kubelka_munk"},
      {"preprocessing.signal_conversion.percent_to_fraction"},
      {"preprocessing.signal_conversion.to_absorbance"},
      {"preprocessing.smoothing.gaussian"},
      {"preprocessing.specialized.fck_static",
       {{"kernel_size", 5}, doubles("alphas", {0.5}), doubles("sigmas", {1.5})}},
      {"preprocessing.wavelets.haar"},
      {"preprocessing.wavelets.wavelet"},
      {"preprocessing.wavelets.wavelet_denoise"},
      {"preprocessing.wavelets.wavelet_features"},
      {"selection.interval"},
  };
  return rows;
}

// The inputs qmxe_cases passes for a row: y always, and whatever else it requires.
uint32_t inputs_of(const qmx::estimator::MethodSpec& spec) {
  using qmx::estimator::kInputRequired;
  // y is passed even to methods that do not need it, so the y cells also show that those methods
  // do not read it. The other inputs are added only when the method requires them, so an optional
  // target is not passed and goes untested.
  uint32_t inputs = qmxe_cases::kWithY;
  if (spec.inputs[qmx::estimator::kInputTargetDomain] == kInputRequired) inputs |= qmxe_cases::kWithPairedTarget;
  if (spec.inputs[qmx::estimator::kInputAxis] == kInputRequired) inputs |= qmxe_cases::kWithAxis;
  if (spec.inputs[qmx::estimator::kInputBlocks] == kInputRequired) inputs |= qmxe_cases::kWithBlocks;
  return inputs;
}

// The estimator's transform of the clean training X.
std::vector<double> transform_clean(const qmx_estimator_s* est, const qmxe_cases::FitData& d) {
  // The output width is asked for because it can differ from the input's, as with resampling. If
  // the query fails, the width stays 0 and the later comparison fails too.
  int64_t width = 0;
  EXPECT_EQ(qmx_estimator_transform_cols(est, &width), QMX_STATUS_OK);
  std::vector<double> out(static_cast<size_t>(d.rows * width));
  const qmx_matrix_view_t x = rowmajor(d.X.data(), d.rows, d.cols);
  const qmx_matrix_view_t o = rowmajor(out.data(), d.rows, width);
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_transform(&ctx, est, &x, &o), QMX_STATUS_OK) << ctx.error;
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // Compares bytes instead of values, so 0.0 and -0.0 count as different while a NaN equals the
  // same NaN. The sizes go first, which keeps memcmp inside both buffers.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

int32_t fitted(const qmx_estimator_s* est) {
  // Starts at -1, which is neither answer, so a call that does not write the flag cannot look like
  // fitted or unfitted.
  int32_t flag = -1;
  EXPECT_EQ(qmx_estimator_is_fitted(est, &flag), QMX_STATUS_OK);
  return flag;
}

// Every transformer row against NaN, +Inf and -Inf in each input it is given: a fit that
// learns from that input refuses the cell with 1 and its message and is left unfitted, and a
// refit keeps the previous fit; a fit that does not transforms clean data as a clean fit does.
TEST(FittedTransformRows, NonFiniteTrainingCells) {
  const std::vector<TransformerRow>& rows = transformer_rows();
  for (int32_t i = 0; i < qmx::estimator::kMethodCount; ++i) {
    const qmx::estimator::MethodSpec& spec = qmx::estimator::kMethods[i];
    // Compared for equality, so a method whose roles value is anything but the plain transformer
    // one is passed over and needs no row in the table.
    if (spec.roles != qmx::estimator::kRoleTransformer) continue;
    const bool listed = std::any_of(rows.begin(), rows.end(),
                                    [&](const TransformerRow& r) { return std::strcmp(r.id, spec.method_id) == 0; });
    // Makes the table complete: a transformer added to the registry fails here until it has a row
    // saying how it meets bad cells. EXPECT lets one run name all that are missing.
    EXPECT_TRUE(listed) << spec.method_id;
  }

  enum Input { kX, kY, kTarget };
  struct Cell {
    Input input;
    int64_t row, col;
  };
  // One cell per input, off the first row so that a message with a wrong row is noticed. y has a
  // single column, hence its column 0.
  const Cell cells[] = {{kX, 2, 5}, {kY, 3, 0}, {kTarget, 1, 4}};
  const qmxe_cases::FitData clean = qmxe_cases::make_fit_data();
  for (const TransformerRow& r : rows) {
    SCOPED_TRACE(r.id);
    // The result indexes kMethods directly, so an id in the table has to be a registered one.
    const qmx::estimator::MethodSpec& spec = qmx::estimator::kMethods[qmx::estimator::method_index(r.id)];
    const qmxe_cases::Case c{r.id, r.settings, inputs_of(spec)};
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, clean, &raw), QMX_STATUS_OK) << ctx.error;
    const estimator_test::EstimatorPtr reference_fit(raw);
    // The output of a fit on clean data. Both the fits that accept a bad cell and the fits kept
    // after a refused refit must reproduce it bit for bit.
    const std::vector<double> expected = transform_clean(reference_fit.get(), clean);

    for (const Cell& cell : cells) {
      // Rows that are not given a target have nothing to damage. X and y need no such test, as
      // they are passed for all rows.
      if (cell.input == kTarget && (c.inputs & qmxe_cases::kWithPairedTarget) == 0) continue;
      const Meets& meets = cell.input == kX ? r.x : cell.input == kY ? r.y : r.target;
      for (const double bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(testing::Message() << "input " << cell.input << ", value " << bad);
        // Built anew for each value, so that exactly one cell is bad and none is left from the
        // round before.
        qmxe_cases::FitData d = qmxe_cases::make_fit_data();
        // Row-major position of the cell: 2 * cols + 5 in X, cols + 4 in the target, and simply 3
        // in the single-column y.
        const int64_t at = cell.row * (cell.input == kY ? 1 : d.cols) + cell.col;
        (cell.input == kX ? d.X : cell.input == kY ? d.y : d.target)[static_cast<size_t>(at)] = bad;

        qmx_estimator_s* fresh_raw = nullptr;
        ASSERT_EQ(qmxe_cases::create_case(nullptr, c, &fresh_raw), QMX_STATUS_OK);
        const estimator_test::EstimatorPtr fresh(fresh_raw);
        qmx_context_s fit_ctx;
        const qmx_status_t status = qmxe_cases::fit_with(&fit_ctx, fresh.get(), c, d);
        if (!meets.refused()) {
          ASSERT_EQ(status, QMX_STATUS_OK) << fit_ctx.error;
          // Accepting the bad cell is not enough: the fitted state must be the same as without it,
          // which shows as identical output on clean data.
          EXPECT_TRUE(same_bits(transform_clean(fresh.get(), clean), expected));
          continue;
        }
        // The template's message gives the position, such as X contains NaN or Inf at row 2 col 5.
        // A family's own text is compared as it stands, without a position.
        const std::string message =
            meets.own != nullptr ? meets.own
                                 : std::string(meets.name) + " contains NaN or Inf at row " +
                                       std::to_string(cell.row) + " col " + std::to_string(cell.col);
        EXPECT_EQ(status, QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(std::string(fit_ctx.error), message);
        EXPECT_EQ(fitted(fresh.get()), 0);
        // A refit on the cell keeps the fit before it.
        ASSERT_EQ(qmxe_cases::fit_with(nullptr, fresh.get(), c, clean), QMX_STATUS_OK);
        EXPECT_EQ(qmxe_cases::fit_with(nullptr, fresh.get(), c, d), QMX_STATUS_INVALID_ARGUMENT);
        // An adapter alone loses its state at a refused refit, as the probe tests above require.
        // At the estimator the earlier fit must survive, so the flag is still 1 and the output is
        // unchanged.
        EXPECT_EQ(fitted(fresh.get()), 1);
        EXPECT_TRUE(same_bits(transform_clean(fresh.get(), clean), expected));
      }
    }
  }
}


// The stored transform-state seeds load. Each kernel's fit leaves its fields finite (it
// refuses NaN and infinite training cells, and the resampler a source axis that is not
// finite), so one value set to NaN or +Inf is refused naming the field, one row per kernel
// load.
TEST(FittedTransformRows, StoredStatesAndNonFiniteFields) {
  struct Seed {
    transform_state::Input in;
    std::string name;
  };
  std::vector<Seed> seeds;
  for (const fuzz_seeds::Seed& s : fuzz_seeds::all("transform_state_decode")) {
    Seed seed{{}, s.name};
    ASSERT_TRUE(transform_state::parse_input(s.bytes.data(), s.bytes.size(), &seed.in)) << s.name;
    seeds.push_back(std::move(seed));
  }
  // Keeps the seed's own method and settings and varies the block alone, so a difference between
  // two loads comes from the bytes.
  const auto load = [](const Seed& s, const state_seeds::Bytes& block) {
    return state_test::load(s.in.method->id, *s.in.settings, qmx::estimator::kFittedTag, block);
  };
  // The unedited seeds must load first. Otherwise the refusals further down could come from a
  // stale seed and not from the value set in it.
  for (const Seed& s : seeds) {
    const state_test::Loaded l = load(s, s.in.block.bytes);
    EXPECT_EQ(l.status, QMX_STATUS_OK) << s.name << ": " << l.message;
  }
  // Returns a reference into seeds, which must not grow once this is in use. An unknown name
  // throws and so fails the test, so a renamed seed cannot drop its row unnoticed.
  const auto seed_named = [&](const std::string& name) -> const Seed& {
    for (const Seed& s : seeds) {
      if (s.name == name) return s;
    }
    throw std::out_of_range(name);
  };
  // Paths from the block's start, which is the fitted width.
  const state_seeds::Field rows[] = {
      {"preprocessing.scaling.standard_scale.0", "www[", "mean"},
      {"preprocessing.scaling.standard_scale.1", "wwwa[", "scale"},
      {"preprocessing.scaling.simple_scale.0", "wa[", "col_max"},
      {"preprocessing.scaling.normalize.0", "w[", "col_max"},
      {"preprocessing.scaling.normalize.1", "w[", "col_min"},
      {"preprocessing.scaling.baseline.0", "w[", "means"},
      {"preprocessing.scaling.log_transform.0", "w*", "fitted_offset"},
      // The last edge: an infinity there passes the order test.
      {"preprocessing.resampling.kbins_discretizer.0", "w]", "edges"},
      {"preprocessing.orthogonalization.epo.0", "wa*", "d_mean"},
      {"preprocessing.orthogonalization.epo.1", "waw[", "coef"},
      {"preprocessing.orthogonalization.osc.0", "waawa[", "loadings"},
      {"preprocessing.orthogonalization.osc.1", "wa[", "scale_factors"},
      {"preprocessing.feature_selection.flexible_pca.0", "waw[", "components"},
      {"preprocessing.feature_selection.flexible_pca.1", "w[", "mean"},
      {"preprocessing.feature_selection.flexible_svd.0", "ww[", "components"},
      {"preprocessing.wavelets.wavelet_pca.0", "w[", "mean"},
      {"preprocessing.wavelets.wavelet_svd.0", "ww[", "components"},
      {"preprocessing.scatter.msc.0", "w[", "reference"},
      {"preprocessing.scatter.emsc.0", "w[", "reference"},
      {"preprocessing.scatter.localized_msc.0", "w[", "reference"},
      {"preprocessing.scatter.piecewise_msc.0", "w]", "reference"},
      {"preprocessing.scatter.vsn.0", "w[", "weights"},
      {"preprocessing.scatter.local_centering.0", "w[", "offset"},
      {"preprocessing.baselines.saps.0", "waa[", "coefficients"},
      {"preprocessing.baselines.saps.1", "wa[", "loadings"},
      {"preprocessing.alignment.cow_align.0", "w[", "reference"},
      {"preprocessing.alignment.dtw_align.0", "w]", "reference"},
      {"preprocessing.alignment.icoshift_align.0", "w[", "reference"},
      {"preprocessing.alignment.xcorr_align.0", "w[", "reference"},
      {"preprocessing.transfer.direct_standardization.0", "w[", "coefficients"},
      {"preprocessing.transfer.robust_direct_standardization.0", "w]", "coefficients"},
      {"preprocessing.transfer.piecewise_direct_standardization.0", "wa[", "column_coefficients"},
      {"preprocessing.transfer.slope_bias.0", "ww*", "bias"},
      {"preprocessing.resampling.resampler.0", "w]", "axis"},
      {"preprocessing.resampling.resampler.2", "w[", "axis"},
  };
  for (const state_seeds::Field& row : rows) {
    const Seed& s = seed_named(row.seed);
    const state_seeds::Bytes& block = s.in.block.bytes;
    // The offset is found in the intact block, before any value is replaced. The lambda then loads
    // each edited copy with the settings of the seed it came from.
    state_seeds::expect_refused(block, fuzz_seeds::offset(block, 0, row.path), kMismatch, row,
                                [&](const state_seeds::Bytes& b) { return load(s, b); });
  }
}

// Finite values that no fit leaves, each in a stored seed: 14 naming the field and what is
// wrong with it. A value a fit can leave still loads.
TEST(FittedTransformRows, StoredStatesRefuseFiniteValuesNoFitLeaves) {
  std::vector<transform_state::Input> inputs;
  std::vector<std::string> names;
  for (const fuzz_seeds::Seed& s : fuzz_seeds::all("transform_state_decode")) {
    // The entry is added first and parsed in place, and its name is appended right after. The two
    // vectors stay in step, which the lookup below relies on when it uses one index for both.
    inputs.emplace_back();
    ASSERT_TRUE(transform_state::parse_input(s.bytes.data(), s.bytes.size(), &inputs.back())) << s.name;
    names.push_back(s.name);
  }
  const auto seed_named = [&](const std::string& name) -> const transform_state::Input& {
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return inputs[k];
    }
    throw std::out_of_range(name);
  };
  struct Case {
    const char* seed;
    const char* path;  // from the block's start, which is the fitted width
    double value;
    const char* named;  // empty: the value loads
  };
  // The limits differ by method. For standard_scale 1e-200 is refused, being below 2^-537 (about
  // 2e-162), while osc loads the same number because it is still a normal double. The two
  // simple_scale rows break one rule from both sides, lowering col_max or raising col_min, and get
  // the same message.
  const Case cases[] = {
      {"preprocessing.scaling.standard_scale.1", "wwwa[", 0.0,
       "'scale' is below the smallest deviation a fit leaves (2^-537)"},
      {"preprocessing.scaling.standard_scale.1", "wwwa[", 1e-200,
       "'scale' is below the smallest deviation a fit leaves (2^-537)"},
      {"preprocessing.scaling.simple_scale.0", "wa[", -1e9, "'col_max' is below col_min"},
      {"preprocessing.scaling.simple_scale.0", "w[", 1e9, "'col_max' is below col_min"},
      {"preprocessing.scaling.normalize.1", "w[", 1e9, "'col_max' is below col_min"},
      {"preprocessing.scaling.normalize.0", "w[", -1.0, "'col_max' is negative"},
      // A zero column has norm 0, a constant one range 0: both are fitted states.
      {"preprocessing.scaling.normalize.0", "w[", 0.0, ""},
      {"preprocessing.resampling.resampler.0", "w]", -1e9, "'axis' is not strictly increasing"},
      {"preprocessing.resampling.resampler.2", "w[", 1e9, "'axis' is not strictly increasing"},
      {"preprocessing.resampling.resampler.0", "w]", 1e300, ""},
      {"preprocessing.orthogonalization.osc.0", "wa[", 0.0, "'scale_factors' is zero, negative or subnormal"},
      // A fit on data in small units divides by small deviations.
      {"preprocessing.orthogonalization.osc.0", "wa[", 1e-200, ""},
      {"preprocessing.orthogonalization.osc.1", "wa[", 0.5, "'scale_factors' is not 1 without scaling"},
      {"preprocessing.scatter.vsn.0", "w[", 2.0, "'weights' is not a normalized weight in [0, 1]"},
      {"preprocessing.scatter.vsn.0", "w[", -1e-3, "'weights' is not a normalized weight in [0, 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seed << " " << c.path << " = " << c.value);
    const transform_state::Input& in = seed_named(c.seed);
    const state_seeds::Bytes& block = in.block.bytes;
    // Edits a copy, so a seed used by several cases, such as normalize.0 with -1 and then 0,
    // starts intact each time.
    const state_seeds::Bytes edited = fuzz_seeds::with_value(block, fuzz_seeds::offset(block, 0, c.path), c.value);
    const state_test::Loaded l = state_test::load(in.method->id, *in.settings, qmx::estimator::kFittedTag, edited);
    // An empty text marks a value that a fit can leave. These cases guard against checks that are
    // too strict and would refuse states saved by a valid fit.
    if (*c.named == '\0') {
      EXPECT_EQ(l.status, QMX_STATUS_OK) << l.message;
      continue;
    }
    EXPECT_EQ(l.status, QMX_STATUS_CORRUPT_BUFFER);
    // The general text stays in front and the field's fault follows a colon, so the whole message
    // is compared and a refusal for a different reason does not pass.
    EXPECT_EQ(l.message, std::string(kMismatch) + ": " + c.named);
  }
}

}  // namespace
