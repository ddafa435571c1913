// Import of "QMXE" buffers: every refusal in its order with its status and text, on edits
// of a valid export whose checksum is recomputed (so each edit reaches the test it aims
// at), the size limit before anything else, the tables that restored parameters may ask a
// kernel to build, and allocation failures that leave nothing behind.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_cursor.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "qmxe_cases.hpp"
#include "qmxe_image.hpp"
#include "scripted_adapter.hpp"
#include "support/alloc_failure.hpp"
#include "support/fuzz_seeds.hpp"

namespace {

using estimator_test::EstimatorPtr;
using estimator_test::make_estimator;
using estimator_test::rowmajor;
using estimator_test::Settings;
using estimator_test::spectra;
using qmxe_image::Bytes;
using qmxe_image::Image;

constexpr const char* kSavgol = "preprocessing.derivatives.savitzky_golay";
constexpr const char* kSnv = "preprocessing.scatter.snv";

Bytes exported(const char* id, const Settings& settings, int64_t cols = 41, qmx_context_s* fit_ctx = nullptr) {
  const EstimatorPtr est = make_estimator(id, settings);
  const std::vector<double> X = spectra(3, cols);
  std::vector<double> axis(static_cast<size_t>(cols));
  for (int64_t j = 0; j < cols; ++j) axis[j] = 1000.0 + static_cast<double>(j);
  const qmx_matrix_view_t x = rowmajor(X.data(), 3, cols);
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&x);
  // A resampler reads the wavelength axis.
  if (est->row().inputs[qmx::estimator::kInputAxis] != qmx::estimator::kInputNone) {
    in.axis = axis.data();
    in.n_axis = cols;
  }
  EXPECT_EQ(qmx_estimator_fit(fit_ctx, est.get(), &in), QMX_STATUS_OK);
  qmx_context_s ctx;
  std::vector<uint8_t> bytes;
  EXPECT_EQ(qmx::estimator::encode_state(&ctx, *est, bytes), QMX_STATUS_OK) << ctx.error;
  return bytes;
}

// A Savitzky-Golay export (int, double and enum parameters) and an snv one (bools).
const Bytes& savgol_buffer() {
  static const Bytes b = exported(kSavgol, {{"window_length", 7}, {"delta", 0.5}});
  return b;
}
const Bytes& snv_buffer() {
  static const Bytes b = exported(kSnv, {});
  return b;
}

struct Outcome {
  qmx_status_t status;
  std::string message;
  bool has_estimator;
};

Outcome import(const Bytes& bytes, uint64_t limit = qmx_context_s::kDefaultMaxStateBytes) {
  qmx_context_s ctx;
  ctx.max_state_bytes = limit;
  qmx_estimator_s* est = reinterpret_cast<qmx_estimator_s*>(&ctx);  // garbage the call must clear
  // An empty buffer still has an address.
  static const uint8_t kNoByte = 0;
  const uint8_t* data = bytes.empty() ? &kNoByte : bytes.data();
  const qmx_status_t status = qmx_estimator_import_from_buffer(&ctx, data, bytes.size(), &est);
  Outcome o{status, ctx.error, est != nullptr};
  if (status == QMX_STATUS_OK) {
    int32_t fitted = 0;
    EXPECT_EQ(qmx_estimator_is_fitted(est, &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 1);
  }
  qmx_estimator_destroy(status == QMX_STATUS_OK ? est : nullptr);
  if (limit == qmx_context_s::kDefaultMaxStateBytes) {
    // Without a context the default limit holds and every answer is the same.
    qmx_estimator_s* without = reinterpret_cast<qmx_estimator_s*>(&ctx);
    EXPECT_EQ(qmx_estimator_import_from_buffer(nullptr, data, bytes.size(), &without), status);
    EXPECT_EQ(without != nullptr, status == QMX_STATUS_OK);
    qmx_estimator_destroy(status == QMX_STATUS_OK ? without : nullptr);
  }
  return o;
}

void put_word(Image& m, const char* name, uint64_t word) { m.param(name).words = {word}; }
uint64_t bits(double d) { return qmx::core::double_bits(d); }

struct EditCase {
  const char* name;
  bool snv;  // edit the snv export instead of the Savitzky-Golay one
  std::function<void(Image&)> edit;
  qmx_status_t status;
  const char* message;
};

TEST(QmxeImport, EditedFieldsWithRecomputedChecksum) {
  const EditCase cases[] = {
      {"untouched", false, [](Image&) {}, QMX_STATUS_OK, ""},
      // Versions: the format and the ABI major are read, the minor and patch are not.
      {"format 2", false, [](Image& m) { m.format = 2; }, QMX_STATUS_VERSION_INCOMPATIBLE,
       "unsupported QMXE format or writer ABI major version"},
      {"ABI major 3", false, [](Image& m) { m.abi_major = 3; }, QMX_STATUS_VERSION_INCOMPATIBLE,
       "unsupported QMXE format or writer ABI major version"},
      {"ABI minor 99", false, [](Image& m) { m.abi_minor = 99; }, QMX_STATUS_OK, ""},
      {"ABI patch 7", false, [](Image& m) { m.abi_patch = 7; }, QMX_STATUS_OK, ""},
      // The method id.
      {"procedure id", false, [](Image& m) { m.id = "splitters.kennard_stone"; }, QMX_STATUS_UNSUPPORTED,
       "QMXE payload names no estimator 'splitters.kennard_stone'"},
      {"unknown id", false, [](Image& m) { m.id = "preprocessing.scatter.snvx"; }, QMX_STATUS_UNSUPPORTED,
       "QMXE payload names no estimator 'preprocessing.scatter.snvx'"},
      {"id with a zero byte", false, [](Image& m) { m.id += std::string(1, '\0'); }, QMX_STATUS_UNSUPPORTED,
       "QMXE payload names no estimator 'preprocessing.derivatives.savitzky_golay'"},
      {"id of 257 bytes", false, [](Image& m) { m.id = std::string(257, 'a'); }, QMX_STATUS_CORRUPT_BUFFER,
       "truncated QMXE method id"},
      // The parameter list.
      {"one parameter more", false, [](Image& m) { m.n_params += 1; }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter count does not match the method"},
      {"one parameter fewer", false, [](Image& m) { m.n_params -= 1; }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter count does not match the method"},
      {"entries in reverse order", false, [](Image& m) { std::reverse(m.params.begin(), m.params.end()); },
       QMX_STATUS_OK, ""},
      {"repeated entry", false, [](Image& m) { m.params[3] = m.params[0]; }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter does not match the method 'window_length'"},
      {"unknown name", false, [](Image& m) { m.params[1].name = "poly"; }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter does not match the method 'poly'"},
      {"name with a zero byte", false, [](Image& m) { m.params[1].name += std::string(1, '\0'); },
       QMX_STATUS_CORRUPT_BUFFER, "QMXE parameter does not match the method 'polyorder'"},
      {"another type", false, [](Image& m) { m.param("window_length").type = QMX_METHOD_PARAM_DOUBLE; },
       QMX_STATUS_CORRUPT_BUFFER, "QMXE parameter does not match the method 'window_length'"},
      {"below the bound", false, [](Image& m) { put_word(m, "window_length", 0); }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter value is invalid 'window_length'"},
      {"NaN double", false, [](Image& m) { put_word(m, "delta", bits(std::nan(""))); }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter value is invalid 'delta'"},
      {"enum past its choices", false, [](Image& m) { put_word(m, "mode", 5); }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter value is invalid 'mode'"},
      {"scalar with two values", false,
       [](Image& m) {
         m.param("polyorder").count = 2;
         m.param("polyorder").words = {2, 2};
       },
       QMX_STATUS_CORRUPT_BUFFER, "QMXE parameter value is invalid 'polyorder'"},
      {"bool 2", true, [](Image& m) { put_word(m, "with_mean", 2); }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter value is invalid 'with_mean'"},
      {"name of 257 bytes", false, [](Image& m) { m.params[2].name = std::string(257, 'n'); },
       QMX_STATUS_CORRUPT_BUFFER, "truncated QMXE parameter"},
      // 8 * count wraps to 8 here; the count must be held against the bytes left instead.
      {"count 2^61 + 1", false, [](Image& m) { m.params[5].count = (uint64_t{1} << 61) + 1; },
       QMX_STATUS_CORRUPT_BUFFER, "truncated QMXE parameter"},
      {"count 2^64 - 1", false, [](Image& m) { m.params[0].count = ~uint64_t{0}; }, QMX_STATUS_CORRUPT_BUFFER,
       "truncated QMXE parameter"},
      // A window the kernel takes as int32 but whose table no limit admits.
      {"window 2^40", false, [](Image& m) { put_word(m, "window_length", (uint64_t{1} << 40) + 1); },
       QMX_STATUS_CORRUPT_BUFFER, "QMXE parameter value is invalid 'window_length'"},
      // Values within the row's bounds that the kernel refuses: the adapter's status passes.
      {"polyorder of the window", false, [](Image& m) { put_word(m, "polyorder", 7); }, QMX_STATUS_INVALID_ARGUMENT,
       "invalid transformer parameters"},
      // The state header and blocks.
      {"65 blocks", false, [](Image& m) { m.n_blocks = 65; }, QMX_STATUS_CORRUPT_BUFFER,
       "truncated QMXE state header"},
      {"a block missing", false, [](Image& m) { m.n_blocks = 2; }, QMX_STATUS_CORRUPT_BUFFER,
       "truncated QMXE state block"},
      {"block longer than the buffer", false, [](Image& m) { m.blocks[0].length = 9; }, QMX_STATUS_CORRUPT_BUFFER,
       "truncated QMXE state block"},
      {"trailing byte", false, [](Image& m) { m.trailing = {0}; }, QMX_STATUS_CORRUPT_BUFFER,
       "trailing bytes in QMXE payload"},
      {"no block", false,
       [](Image& m) {
         m.n_blocks = 0;
         m.blocks.clear();
       },
       QMX_STATUS_CORRUPT_BUFFER, "transformer state must be one WTD1 block"},
      {"another tag", false, [](Image& m) { m.blocks[0].tag = qmx::estimator::state_tag("TST1"); },
       QMX_STATUS_CORRUPT_BUFFER, "transformer state must be one WTD1 block"},
      // The adapter says nothing; the boundary names the call and the method.
      {"width 0", false, [](Image& m) { m.blocks[0].bytes.assign(8, 0); }, QMX_STATUS_CORRUPT_BUFFER,
       "qmx_estimator_import_from_buffer failed for method 'preprocessing.derivatives.savitzky_golay': corrupt buffer"},
      {"capabilities differ", false, [](Image& m) { m.capabilities = 1; }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE header does not match the decoded state"},
      {"n_features_in differs", false, [](Image& m) { m.n_features_in = 40; }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE header does not match the decoded state"},
      {"n_outputs differs", false, [](Image& m) { m.n_outputs = 1; }, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE header does not match the decoded state"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image m = qmxe_image::read(c.snv ? snv_buffer() : savgol_buffer());
    c.edit(m);
    const Outcome o = import(qmxe_image::write(m));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.has_estimator, c.status == QMX_STATUS_OK);
  }
}

TEST(QmxeImport, SizeMagicAndChecksumComeFirst) {
  const Bytes& valid = savgol_buffer();
  auto edited = [&](auto edit) {
    Bytes b = valid;
    edit(b);
    return b;
  };
  const Bytes header_only = qmxe_image::seal(Bytes{'Q', 'M', 'X', 'E', 1, 0, 0, 0, 2, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t limit;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, qmx_context_s::kDefaultMaxStateBytes, QMX_STATUS_CORRUPT_BUFFER, "not an QMXE payload"},
      {"27 bytes", Bytes(valid.begin(), valid.begin() + 27), qmx_context_s::kDefaultMaxStateBytes,
       QMX_STATUS_CORRUPT_BUFFER, "not an QMXE payload"},
      {"another magic", qmxe_image::reseal(edited([](Bytes& b) { b[3] = 'F'; })),
       qmx_context_s::kDefaultMaxStateBytes, QMX_STATUS_CORRUPT_BUFFER, "not an QMXE payload"},
      {"28 bytes, nothing past the versions", header_only, qmx_context_s::kDefaultMaxStateBytes,
       QMX_STATUS_CORRUPT_BUFFER, "truncated QMXE method id"},
      {"id longer than the buffer",
       qmxe_image::reseal(edited([](Bytes& b) { qmx::core::store_le32(b.data() + 20, 1000); })),
       qmx_context_s::kDefaultMaxStateBytes, QMX_STATUS_CORRUPT_BUFFER, "truncated QMXE method id"},
      // The format word 2 is not looked at before the checksum.
      {"format 2 without resealing", edited([](Bytes& b) { b[4] = 2; }), qmx_context_s::kDefaultMaxStateBytes,
       QMX_STATUS_CORRUPT_BUFFER, "QMXE checksum mismatch"},
      // snv's handle holds no table that the limit would also bound.
      {"at the limit", snv_buffer(), snv_buffer().size(), QMX_STATUS_OK, ""},
      {"one byte over the limit", snv_buffer(), snv_buffer().size() - 1, QMX_STATUS_INVALID_ARGUMENT,
       "QMXE payload exceeds the context state-size limit"},
      {"over the limit and no QMXE at all", Bytes(64, 0), 63, QMX_STATUS_INVALID_ARGUMENT,
       "QMXE payload exceeds the context state-size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = import(c.bytes, c.limit);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.has_estimator, c.status == QMX_STATUS_OK);
  }
}

TEST(QmxeImport, AnyFlippedByteIsRefused) {
  const Bytes& valid = savgol_buffer();
  for (size_t i = 0; i < valid.size(); ++i) {
    for (const uint8_t mask : {0x01, 0x80}) {
      Bytes b = valid;
      b[i] ^= mask;
      const Outcome o = import(b);
      ASSERT_EQ(o.status, QMX_STATUS_CORRUPT_BUFFER) << "byte " << i;
      EXPECT_EQ(o.message, i < 4 ? "not an QMXE payload" : "QMXE checksum mismatch") << "byte " << i;
    }
  }
}

TEST(QmxeImport, NullArgumentsLeaveNoMessage) {
  const Bytes& valid = savgol_buffer();
  qmx_context_s ctx;
  qmx_estimator_s* est = reinterpret_cast<qmx_estimator_s*>(&ctx);
  EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, valid.data(), valid.size(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, nullptr, valid.size(), &est), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(est, nullptr);
  est = reinterpret_cast<qmx_estimator_s*>(&ctx);
  EXPECT_EQ(qmx_estimator_import_from_buffer(nullptr, nullptr, valid.size(), &est), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(est, nullptr);
  EXPECT_STREQ(ctx.error, "");
}

// Without a context a payload one byte above the default state-size limit is refused before
// any byte is read, as with a default context. The bytes are a reserved mapping nobody
// touches.
TEST(QmxeImport, WithoutAContextTheDefaultSizeLimitHolds) {
  constexpr uint64_t kOver = qmx_context_s::kDefaultMaxStateBytes + 1;
  void* const mapped = mmap(nullptr, kOver, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* data = static_cast<const uint8_t*>(mapped);
  qmx_context_s ctx;
  qmx_estimator_s* est = reinterpret_cast<qmx_estimator_s*>(&ctx);
  EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, data, kOver, &est), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "QMXE payload exceeds the context state-size limit");
  EXPECT_EQ(est, nullptr);
  est = reinterpret_cast<qmx_estimator_s*>(&ctx);
  EXPECT_EQ(qmx_estimator_import_from_buffer(nullptr, data, kOver, &est), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(est, nullptr);
  munmap(mapped, kOver);
}

// Savitzky-Golay and Gaussian handles hold tables sized by their parameters; read from a
// buffer, those could ask for GiB. Import holds them to the context's limit; fit, with the
// caller's own values, does not.
TEST(QmxeImport, ParameterBuiltTablesHeldToTheStateLimit) {
  struct Case {
    const char* id;
    Settings settings;
    const char* named;
  };
  const Case cases[] = {
      // 16385 weights alone are 131 080 bytes.
      {kSavgol, {{"window_length", 16385}}, "window_length"},
      // radius 8000: 16 001 weights.
      {"preprocessing.smoothing.gaussian", {{"sigma", 2000}}, "sigma"},
      // 10 000 target values, built and then copied by the kernel: 160 000 bytes.
      {"preprocessing.resampling.resampler", {{"tgt_n", 10000}, {"tgt_min", 1000.0}, {"tgt_step", 0.004}}, "tgt_n"},
      // Two kernels of 4097 taps: 65 552 bytes.
      {"preprocessing.specialized.fck_static",
       {{"kernel_size", 4097}, estimator_test::doubles("alphas", {0.5, 1.0}), estimator_test::doubles("sigmas", {2.0})},
       "kernel_size"},
  };
  constexpr uint64_t kLimit = 64 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    qmx_context_s fit_ctx;
    fit_ctx.max_state_bytes = kLimit;
    const Bytes bytes = exported(c.id, c.settings, 41, &fit_ctx);
    ASSERT_LT(bytes.size(), 1024u);
    const Outcome limited = import(bytes, kLimit);
    EXPECT_EQ(limited.status, QMX_STATUS_CORRUPT_BUFFER);
    // A Savitzky-Golay window is valid whatever the limit: its refusal names the limit.
    const std::string message = std::string(c.id) == kSavgol
                                    ? "QMXE Savitzky-Golay state exceeds the context state-size limit"
                                    : std::string("QMXE parameter value is invalid '") + c.named + "'";
    EXPECT_EQ(limited.message, message);
    EXPECT_FALSE(limited.has_estimator);
    EXPECT_EQ(import(bytes).status, QMX_STATUS_OK);
  }
}

TEST(QmxeImport, OutOfMemoryLeavesNothing) {
  const Bytes& valid = savgol_buffer();
  qmx_status_t status = QMX_STATUS_OUT_OF_MEMORY;
  for (long n = 0; status == QMX_STATUS_OUT_OF_MEMORY && n < 200; ++n) {
    qmx_context_s ctx;
    qmx_estimator_s* est = nullptr;
    {
      qmx::testing::FailAllocation fail(n);
      status = qmx_estimator_import_from_buffer(&ctx, valid.data(), valid.size(), &est);
    }
    // The kernel's create reports its own failure (with the adapter's message); every other
    // allocation escapes as std::bad_alloc.
    if (status == QMX_STATUS_OUT_OF_MEMORY) {
      EXPECT_EQ(est, nullptr) << n;
    }
    qmx_estimator_destroy(est);
  }
  EXPECT_EQ(status, QMX_STATUS_OK);
}

// Many blocks round-trip in buffer order; the adapter's own refusal passes with its text.
TEST(QmxeImport, BlocksReachTheAdapterInOrder) {
  for (const size_t n_blocks : {size_t{0}, size_t{1}, size_t{64}}) {
    SCOPED_TRACE(n_blocks);
    const auto est = scripted::fitted_estimator(kSnv, {.n_blocks = n_blocks});
    std::vector<uint8_t> bytes;
    ASSERT_EQ(qmx::estimator::encode_state(nullptr, *est, bytes), QMX_STATUS_OK);

    qmx_context_s ctx;
    qmx::estimator::ContainerParts parts;
    ASSERT_EQ(qmx::estimator::read_container(&ctx, bytes.data(), bytes.size(), ~uint64_t{0}, parts), QMX_STATUS_OK);
    ASSERT_EQ(parts.blocks.size(), n_blocks);
    std::unique_ptr<qmx_estimator_s> back;
    ASSERT_EQ(qmx::estimator::restore_estimator(&ctx, std::move(parts),
                                                std::make_unique<scripted::ScriptedAdapter>(
                                                    scripted::Script{.n_blocks = n_blocks}),
                                                back),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(back->fitted, 1);

    // The snv row's own adapter refuses the scripted blocks with its message.
    const Outcome o = import(bytes);
    EXPECT_EQ(o.status, QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(o.message, "transformer state must be one WTD1 block");
  }
}

// ---- Integer parameters beyond int32 ---------------------------------------------------

constexpr double kTwoTo31 = 2147483648.0;
constexpr const char* kRegressorMismatch = "regressor state does not match the method";
constexpr const char* kTransformerMismatch = "transformer state does not match the method";

// How the import of an exported row answers when one integer parameter is set to 2^31.
struct Beyond {
  const char* id;
  const char* param;
  qmx_status_t status;
  const char* message;
  // How a fit with the same value answers.
  qmx_status_t fit_status = QMX_STATUS_INTERNAL_ERROR;
  const char* fit_message = "integer parameter exceeds int32";
};

// Rows whose load reads the parameter through a 32-bit narrowing: the core regressors, the
// fitted transforms (PDS among them), the transforms rebuilt from their parameters (Savitzky-
// Golay, the ZAD preprocessing) and the high-leverage filter. Each refuses the value as its
// load refuses a state that does not fit the method; a fit with it still fails with 255.
const Beyond kNarrowedAtLoad[] = {
    {"models.pls.kernel", "n_components", QMX_STATUS_CORRUPT_BUFFER, kRegressorMismatch},
    {"models.pls.kernel", "degree", QMX_STATUS_CORRUPT_BUFFER, kRegressorMismatch},
    {"models.specialized.gpr_pls", "n_components", QMX_STATUS_CORRUPT_BUFFER, kRegressorMismatch},
    {"models.local.lw_pls", "n_components", QMX_STATUS_CORRUPT_BUFFER, kRegressorMismatch},
    {"models.local.lw_pls", "n_neighbors", QMX_STATUS_CORRUPT_BUFFER, kRegressorMismatch},
    {"models.specialized.missing_aware_nipals", "n_components", QMX_STATUS_CORRUPT_BUFFER, kRegressorMismatch},
    {"models.heads.pls_glm", "n_components", QMX_STATUS_CORRUPT_BUFFER, kRegressorMismatch},
    {"models.transfer.pds", "window_half_width", QMX_STATUS_CORRUPT_BUFFER, kTransformerMismatch},
    {"preprocessing.transfer.piecewise_direct_standardization", "window_size", QMX_STATUS_CORRUPT_BUFFER,
     kTransformerMismatch},
    {"preprocessing.scatter.emsc", "degree", QMX_STATUS_CORRUPT_BUFFER, kTransformerMismatch},
    {"preprocessing.derivatives.savitzky_golay", "deriv", QMX_STATUS_CORRUPT_BUFFER, kTransformerMismatch},
    // Its fit refuses the same list before narrowing it.
    {"zad_pop.zad_preprocessing", "param_offsets", QMX_STATUS_CORRUPT_BUFFER, kTransformerMismatch,
     QMX_STATUS_INVALID_ARGUMENT, "op_kinds, param_offsets and op_params do not describe an operator list"},
    {"filters.high_leverage", "n_components", QMX_STATUS_CORRUPT_BUFFER,
     "sample filter state does not match the method"},
};

// Every integer parameter of every exported row, set to 2^31 in a resealed container: the
// rows above answer as listed; any other row imports (its state does not depend on the
// value) or refuses as its load refuses other values (1 or 14), never with 255.
TEST(QmxeImport, IntegerParametersBeyondInt32) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  std::vector<std::string> seen;
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << c.id << ": " << ctx.error;
    const EstimatorPtr est(raw);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(qmx::estimator::encode_state(&ctx, *est, bytes), QMX_STATUS_OK) << c.id;
    const Image image = qmxe_image::read(bytes);
    for (size_t k = 0; k < image.params.size(); ++k) {
      const auto type = static_cast<qmx_method_param_type_t>(image.params[k].type);
      if ((type != QMX_METHOD_PARAM_INT && type != QMX_METHOD_PARAM_INT_ARRAY) || image.params[k].words.empty()) {
        continue;
      }
      const std::string& name = image.params[k].name;
      SCOPED_TRACE(std::string(c.id) + " " + name);
      Image edited = image;
      for (uint64_t& word : edited.params[k].words) word = static_cast<uint64_t>(kTwoTo31);
      const Outcome o = import(qmxe_image::write(edited));
      const auto listed = std::find_if(std::begin(kNarrowedAtLoad), std::end(kNarrowedAtLoad),
                                       [&](const Beyond& b) { return c.id == std::string(b.id) && name == b.param; });
      if (listed != std::end(kNarrowedAtLoad)) {
        EXPECT_EQ(o.status, listed->status);
        EXPECT_EQ(o.message, listed->message);
        seen.push_back(std::string(c.id) + " " + name);
      } else {
        EXPECT_TRUE(o.status == QMX_STATUS_OK || o.status == QMX_STATUS_INVALID_ARGUMENT ||
                    o.status == QMX_STATUS_CORRUPT_BUFFER)
            << o.status << " " << o.message;
      }
      EXPECT_EQ(o.has_estimator, o.status == QMX_STATUS_OK);
    }
  }
  EXPECT_EQ(seen.size(), std::size(kNarrowedAtLoad));
}

// A fit with the same values keeps its status: 255 with the narrowing's text, or its own refusal.
TEST(QmxeImport, FitsWithIntegerParametersBeyondInt32StillFail) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  for (const Beyond& b : kNarrowedAtLoad) {
    SCOPED_TRACE(std::string(b.id) + " " + b.param);
    const auto it = std::find_if(qmxe_cases::cases().begin(), qmxe_cases::cases().end(),
                                 [&](const qmxe_cases::Case& c) { return std::string(c.id) == b.id; });
    ASSERT_NE(it, qmxe_cases::cases().end());
    qmxe_cases::Case c = *it;
    c.settings.push_back({b.param, kTwoTo31});
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    EXPECT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), b.fit_status);
    EXPECT_STREQ(ctx.error, b.fit_message);
    EXPECT_EQ(raw, nullptr);
  }
}


// The stored containers import. A state block holding a value no fit leaves (a NaN or an
// infinity) is refused with 14 and its decoder's message naming the field, here in a model
// block (its own trailer resealed too) and in a fitted transform's block.
TEST(QmxeImport, StoredContainersAndNonFiniteStateFields) {
  qmx_context_s ctx;
  const auto import = [&](const Bytes& b) {
    qmx_estimator_s* est = nullptr;
    const qmx_status_t s = qmx_estimator_import_from_buffer(&ctx, b.data(), b.size(), &est);
    qmx_estimator_destroy(est);
    return s;
  };
  for (const fuzz_seeds::Seed& seed : fuzz_seeds::all("qmxe_round_trip")) {
    // A crash-regression input keeps whatever trailer it was found with: not a stored state.
    const size_t body = seed.bytes.size() - 8;
    if (qmxe_image::fnv1a(seed.bytes.data(), body) != qmx::core::load_le64(seed.bytes.data() + body)) continue;
    EXPECT_EQ(import(seed.bytes), QMX_STATUS_OK) << seed.name << ": " << ctx.error;
  }
  struct Case {
    const char* seed;
    size_t start;  // where the block's fields begin: past a model's header, or at the width
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"models.pls.pls_regression", 96, "aaaa[", "corrupt model buffer payload: 'coefficients' is not finite"},
      {"preprocessing.scaling.standard_scale", 0, "www[",
       "transformer state does not match the method: 'mean' is not finite"},
  };
  for (const Case& c : cases) {
    Image m = qmxe_image::read(fuzz_seeds::read("qmxe_round_trip", c.seed));
    ASSERT_EQ(m.blocks.size(), 1u) << c.seed;
    const Bytes& block = m.blocks[0].bytes;
    const size_t at = fuzz_seeds::offset(block, c.start, c.path);
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
      Image edited = m;
      edited.blocks[0].bytes = fuzz_seeds::with_value(block, at, bad);
      if (c.start != 0) fuzz_seeds::reseal(edited.blocks[0].bytes, 0, block.size());
      EXPECT_EQ(import(qmxe_image::write(edited)), QMX_STATUS_CORRUPT_BUFFER) << c.seed << " " << bad;
      EXPECT_STREQ(ctx.error, c.message) << c.seed << " " << bad;
    }
  }
}

}  // namespace
