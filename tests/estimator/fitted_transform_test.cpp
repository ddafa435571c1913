// The fitted transform adapter over a scripted kernel: the order of its fit and load steps,
// what a failure at each step leaves (status, message, an unfitted adapter), the 'TST1'
// block it saves, and the int32 code helper of the discretizers.
#include "estimator/fitted_transform.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "estimator_support.hpp"

namespace {

using estimator_test::make_params;
using estimator_test::rowmajor;
using qmx::estimator::Adapter;
using qmx::estimator::FitInputs;
using qmx::estimator::FittedKernel;
using qmx::estimator::StateBlock;

constexpr const char* kBlockMessage = "transformer state must be one TST1 block";
constexpr const char* kMismatch = "transformer state does not match the method";
constexpr const char* kInvalid = "invalid transformer parameters";
constexpr const char* kNoColumn = "transformer produces no output column for this input width";

// What each callback of the probe kernel answers.
struct Script {
  qmx_status_t create = QMX_STATUS_OK;
  qmx_status_t fit = QMX_STATUS_OK;
  bool fit_throws = false;
  bool has_output_cols = false;
  int64_t output_cols = 0;
  qmx_status_t output_status = QMX_STATUS_OK;
  qmx_status_t save = QMX_STATUS_OK;
  qmx_status_t load = QMX_STATUS_OK;
};

// The probe's state: a gain learned at fit (2) and saved as one double.
struct Probe {
  double gain = 0;
};

std::unique_ptr<Adapter> probe_adapter(const Script* script) {
  FittedKernel<Probe> k;
  k.create = [script](Probe** out, const qmx::estimator::Params&) {
    if (script->create != QMX_STATUS_OK) return script->create;
    *out = new Probe;
    return QMX_STATUS_OK;
  };
  k.fit = [script](qmx_context_s*, Probe* state, const FitInputs&) {
    if (script->fit_throws) throw std::runtime_error("probe fit");
    state->gain = 2.0;
    return script->fit;
  };
  k.apply = [](const Probe* state, qmx_matrix_view_t X, qmx_matrix_view_t out) {
    const auto* x = static_cast<const double*>(X.data);
    auto* o = static_cast<double*>(out.data);
    for (int64_t i = 0; i < X.rows; ++i) {
      for (int64_t j = 0; j < out.cols; ++j) o[i * out.cols + j] = state->gain * x[i * X.cols + j % X.cols];
    }
    return QMX_STATUS_OK;
  };
  k.destroy = [](Probe* state) { delete state; };
  if (script->has_output_cols) {
    k.output_cols = [script](const Probe*, int64_t, int64_t* cols) {
      *cols = script->output_cols;
      return script->output_status;
    };
  }
  k.save = [script](const Probe* state, qmx_state_writer_s* writer) {
    qmx_state_write_f64(writer, state->gain);
    return script->save;
  };
  k.load = [script](Probe* state, qmx_state_reader_s* reader, int64_t) {
    if (qmx_state_read_f64(reader, &state->gain) == 0) return QMX_STATUS_CORRUPT_BUFFER;
    return script->load;
  };
  return qmx::estimator::make_fitted(std::move(k));
}

qmx_status_t fit_width(Adapter& adapter, qmx_context_s* ctx, const qmx::estimator::Params& params, int64_t cols) {
  static const std::vector<double> values(5 * 64, 1.0);
  const qmx_matrix_view_t X = rowmajor(values.data(), 5, cols);
  FitInputs in;
  in.X = &X;
  return adapter.fit(ctx, params, in);
}

std::vector<uint8_t> le64(int64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}

// A probe block: the width, then the gain 2.
std::vector<uint8_t> probe_bytes(int64_t width) {
  std::vector<uint8_t> b = le64(width);
  uint64_t bits = 0;
  const double gain = 2.0;
  std::memcpy(&bits, &gain, 8);
  const std::vector<uint8_t> g = le64(static_cast<int64_t>(bits));
  b.insert(b.end(), g.begin(), g.end());
  return b;
}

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
    int64_t cols;
  };
  const Script output_7{.has_output_cols = true, .output_cols = 7};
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
    ASSERT_EQ(fit_width(*adapter, nullptr, *params, 5), QMX_STATUS_OK);
    ASSERT_EQ(adapter->n_features_in(), 5);
    script = c.script;
    qmx_context_s ctx;
    const qmx_status_t status =
        c.op == kFit ? fit_width(*adapter, &ctx, *params, 3) : adapter->load_state(&ctx, *params, c.blocks);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(adapter->n_features_in(), c.width);
    EXPECT_EQ(adapter->transform_cols(), c.cols);
    EXPECT_EQ(adapter->capabilities(), 129u);
    EXPECT_EQ(adapter->n_outputs(), 0);
    EXPECT_EQ(adapter->check_params(&ctx, *params), QMX_STATUS_OK);
    // The state goes with the widths.
    std::vector<StateBlock> blocks;
    EXPECT_EQ(adapter->save_state(nullptr, blocks) == QMX_STATUS_OK, c.status == QMX_STATUS_OK);
  }
}

TEST(FittedTransform, SavesOneBlockThatLoadsBack) {
  const auto params = make_params("preprocessing.scatter.snv");
  Script script{.has_output_cols = true, .output_cols = 4};
  const auto adapter = probe_adapter(&script);
  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 3), QMX_STATUS_OK);
  std::vector<StateBlock> blocks;
  ASSERT_EQ(adapter->save_state(nullptr, blocks), QMX_STATUS_OK);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].tag, 0x31545354u);
  EXPECT_EQ(blocks[0].bytes, probe_bytes(3));

  const auto loaded = probe_adapter(&script);
  ASSERT_EQ(loaded->load_state(nullptr, *params, blocks), QMX_STATUS_OK);
  EXPECT_EQ(loaded->n_features_in(), 3);
  EXPECT_EQ(loaded->transform_cols(), 4);
  const double x[6] = {1, 2, 3, 4, 5, 6};
  double out[8] = {};
  ASSERT_EQ(loaded->transform(nullptr, rowmajor(x, 2, 3), rowmajor(out, 2, 4)), QMX_STATUS_OK);
  const double expected[8] = {2, 4, 6, 2, 8, 10, 12, 8};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], expected[k]) << k;

  // A refused save appends nothing.
  script.save = QMX_STATUS_NUMERICAL_FAILURE;
  std::vector<StateBlock> none;
  EXPECT_EQ(loaded->save_state(nullptr, none), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_TRUE(none.empty());
}

// Shape and type refusals come before any data is read: the views carry no data.
TEST(FittedTransform, TransformRefusals) {
  const auto params = make_params("preprocessing.scatter.snv");
  Script script;
  const auto adapter = probe_adapter(&script);
  const qmx_matrix_view_t X{nullptr, 3, 10, 10, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t out{nullptr, 3, 10, 10, 1, QMX_DTYPE_F64, 0};
  std::vector<StateBlock> blocks;
  EXPECT_EQ(adapter->transform(nullptr, X, out), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(adapter->save_state(nullptr, blocks), QMX_STATUS_NOT_FITTED);
  EXPECT_TRUE(blocks.empty());

  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 10), QMX_STATUS_OK);
  const qmx_matrix_view_t narrow{nullptr, 3, 9, 9, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t f32{nullptr, 3, 10, 10, 1, QMX_DTYPE_F32, 0};
  qmx_context_s ctx;
  EXPECT_EQ(adapter->transform(&ctx, X, narrow), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(adapter->transform(&ctx, X, f32), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "");
}

// An exception out of a callback passes through and leaves no fit; the state made before it
// stays owned (the sanitizer build sees no leak).
TEST(FittedTransform, ThrowingFitLeavesNoWidths) {
  const auto params = make_params("preprocessing.scatter.snv");
  Script script;
  const auto adapter = probe_adapter(&script);
  ASSERT_EQ(fit_width(*adapter, nullptr, *params, 4), QMX_STATUS_OK);
  script.fit_throws = true;
  EXPECT_THROW(fit_width(*adapter, nullptr, *params, 4), std::runtime_error);
  EXPECT_EQ(adapter->n_features_in(), 0);
  EXPECT_EQ(adapter->transform_cols(), 0);
}

TEST(FittedTransform, Int32CodesWriteDoublesOnlyOnSuccess) {
  double out[6] = {-1, -1, -1, -1, -1, -1};
  const qmx_matrix_view_t o = rowmajor(out, 2, 3);
  const auto codes = [](qmx_status_t status) {
    return [status](qmx_matrix_view_t view) {
      EXPECT_EQ(view.dtype, QMX_DTYPE_I32);
      EXPECT_EQ(view.rows, 2);
      EXPECT_EQ(view.cols, 3);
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
  for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(k);
  const auto coded_from_x = [](qmx_matrix_view_t X, qmx_matrix_view_t codes) {
    EXPECT_EQ(X.rows, codes.rows);
    auto* c = static_cast<int32_t*>(codes.data);
    const auto* v = static_cast<const double*>(X.data);
    for (int64_t k = 0; k < X.rows * X.cols; ++k) c[k] = static_cast<int32_t>(v[k]) + 1;
    return QMX_STATUS_OK;
  };
  struct Case {
    int64_t rows;
    qmx_status_t status;
    int calls;
  } cases[] = {{kRows, QMX_STATUS_OK, 3}, {5461, QMX_STATUS_OK, 1}, {1, QMX_STATUS_OK, 1},
               {0, QMX_STATUS_OK, 1}, {kRows, QMX_STATUS_SHAPE_MISMATCH, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, status " << c.status);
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

}  // namespace
