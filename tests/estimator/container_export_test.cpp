// Export of fitted estimators in the "QMXE" container: the byte layout read back by an
// independent parser, the round trip of every serializable method, and the order of the
// export refusals, shown with an adapter whose state, capabilities and failures are scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "estimator/adapter.hpp"
#include "estimator/container.hpp"
#include "estimator/estimator.hpp"
#include "estimator_support.hpp"
#include "qmxe_cases.hpp"
#include "qmxe_image.hpp"
#include "scripted_adapter.hpp"
#include "serve_support.hpp"

namespace {

using estimator_test::EstimatorPtr;
using estimator_test::fit_on;
using estimator_test::make_estimator;
using estimator_test::rowmajor;
using estimator_test::serve;
using estimator_test::spectra;
using qmxe_image::Bytes;

// export_size, then export_to_buffer into exactly that many bytes.
Bytes export_bytes(const qmx_estimator_s* est, uint32_t flags = 0) {
  // The size from the first call becomes the capacity of the second, so a size that is one byte
  // short would already fail here. The checks are EXPECT because ASSERT needs a void function;
  // after a failure the caller still gets bytes, but the test is marked failed.
  qmx_context_s ctx;
  uint64_t size = 0;
  EXPECT_EQ(qmx_estimator_export_size(&ctx, est, flags, &size), QMX_STATUS_OK) << ctx.error;
  Bytes bytes(size);
  uint64_t written = 0;
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est, flags, bytes.data(), size, &written), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(written, size);
  return bytes;
}

// A failed import is recorded here but does not end the test: est starts as null and the holder
// may come back empty, so callers check it with ASSERT_NE before they use it.
EstimatorPtr import_bytes(const Bytes& bytes) {
  qmx_context_s ctx;
  qmx_estimator_s* est = nullptr;
  EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, bytes.data(), bytes.size(), &est), QMX_STATUS_OK) << ctx.error;
  return EstimatorPtr(est);
}

// The container keeps each parameter value as a 64-bit word, so doubles are compared by bit
// pattern and not by value.
uint64_t bits(double d) { return qmx::core::double_bits(d); }

// ---- Layout --------------------------------------------------------------------------

TEST(QmxeLayout, FieldsInOrderWithEffectiveValues) {
  // Savitzky-Golay holds int, double and enum parameters; delta is set, cval is a default.
  const EstimatorPtr est = make_estimator("preprocessing.derivatives.savitzky_golay",
                                          {{"window_length", 9}, {"delta", 0.5}, {"mode", 0, "wrap"}});
  // The 41 columns given here must come back twice: as n_features_in and as the content of the
  // only state block.
  ASSERT_EQ(fit_on(nullptr, est.get(), spectra(3, 41), 3, 41), QMX_STATUS_OK);
  const Bytes bytes = export_bytes(est.get());
  const qmxe_image::Image m = qmxe_image::read(bytes);

  // The magic is read from the raw bytes, so this check does not lean on the parser.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QMXE");
  EXPECT_EQ(m.format, 1u);
  EXPECT_EQ(m.abi_major, 2u);
  EXPECT_EQ(m.abi_minor, 17u);
  EXPECT_EQ(m.abi_patch, 0u);
  EXPECT_EQ(m.id, "preprocessing.derivatives.savitzky_golay");
  struct Expected {
    const char* name;
    uint32_t type;
    uint64_t word;
  };
  // The list follows the order of the entries in the buffer. Only window_length, delta and mode
  // were set; polyorder 2, deriv 0 and cval 0.0 are defaults that export wrote out. The mode was
  // given by the name "wrap" and is stored as the number 3.
  const Expected expected[] = {
      {"window_length", QMX_METHOD_PARAM_INT, 9},   {"polyorder", QMX_METHOD_PARAM_INT, 2},
      {"deriv", QMX_METHOD_PARAM_INT, 0},           {"delta", QMX_METHOD_PARAM_DOUBLE, bits(0.5)},
      {"mode", QMX_METHOD_PARAM_ENUM, 3},           {"cval", QMX_METHOD_PARAM_DOUBLE, bits(0.0)},
  };
  // This has to stop the test on a mismatch, because the loop indexes m.params by the length of
  // the expected list.
  ASSERT_EQ(m.n_params, std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_EQ(m.params[k].name, expected[k].name);
    EXPECT_EQ(m.params[k].type, expected[k].type);
    EXPECT_EQ(m.params[k].count, 1u);
    ASSERT_EQ(m.params[k].words.size(), 1u);
    EXPECT_EQ(m.params[k].words[0], expected[k].word);
  }
  // 129 is 128 + 1, so exactly two capability bits are set in the header.
  EXPECT_EQ(m.capabilities, 129u);
  EXPECT_EQ(m.n_features_in, 41u);
  EXPECT_EQ(m.n_outputs, 0u);
  // Also guards the reads of blocks[0] below.
  ASSERT_EQ(m.n_blocks, 1u);
  EXPECT_EQ(m.blocks[0].tag, qmx::estimator::state_tag("WTD1"));
  // Eight bytes, least significant first: 41 followed by seven zeros is the 64-bit width 41.
  EXPECT_EQ(m.blocks[0].bytes, (Bytes{41, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(m.trailing.empty());
  // Nothing the reading missed: writing it back gives the same bytes, checksum included.
  EXPECT_EQ(qmxe_image::write(m), bytes);
}

TEST(QmxeLayout, BoolsAreIntegersAndDefaultsComeBackSet) {
  const EstimatorPtr est = make_estimator("preprocessing.scatter.snv", {{"with_std", 0}});
  ASSERT_EQ(fit_on(nullptr, est.get(), spectra(2, 5), 2, 5), QMX_STATUS_OK);
  qmxe_image::Image m = qmxe_image::read(export_bytes(est.get()));
  ASSERT_EQ(m.n_params, 3u);
  // with_mean was not set by the caller; its default, true, is written as the integer word 1.
  EXPECT_EQ(m.param("with_mean").words, (std::vector<uint64_t>{1}));
  EXPECT_EQ(m.param("with_std").words, (std::vector<uint64_t>{0}));
  EXPECT_EQ(m.param("with_std").type, static_cast<uint32_t>(QMX_METHOD_PARAM_BOOL));

  const EstimatorPtr back = import_bytes(export_bytes(est.get()));
  ASSERT_NE(back, nullptr);
  int32_t fitted = 0;
  // Nothing fits the imported estimator, so its fitted flag can only come from the import.
  ASSERT_EQ(qmx_estimator_is_fitted(back.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  // The caller set with_std alone. Export writes the effective value of the other parameters too,
  // so after import a default can no longer be told from a value the caller chose.
  for (const auto& slot : back->params.values) EXPECT_EQ(slot.is_set, 1);
}

// ---- Round trip of every serializable method -------------------------------------------

TEST(QmxeRoundTrip, EveryCaseServesAndExportsIdentically) {
  const qmxe_cases::FitData data = qmxe_cases::make_fit_data();
  // Rows the estimators have not seen.
  std::vector<double> fresh = spectra(7, qmxe_cases::kCols);
  // The scale and shift move the generated values, for example 1.0 to 0.92.
  for (double& v : fresh) v = 0.9 * v + 0.02;
  // One target for each of the seven fresh rows; the length must stay equal to the row count
  // passed to serve.
  const std::vector<double> fresh_y = {0.4, 0.9, 1.3, 2.0, 0.7, 5.0, 1.1};
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) {
    SCOPED_TRACE(c.id);
    qmx_context_s ctx;
    qmx_estimator_s* raw = nullptr;
    ASSERT_EQ(qmxe_cases::fit_case(&ctx, c, data, &raw), QMX_STATUS_OK) << ctx.error;
    const EstimatorPtr est(raw);
    // One flag value serves the whole table: without it, a state that retains training rows would
    // be refused with INVALID_ARGUMENT.
    const Bytes bytes = export_bytes(est.get(), QMX_EXPORT_ALLOW_TRAINING_ROWS);
    const EstimatorPtr back = import_bytes(bytes);
    ASSERT_NE(back, nullptr);

    qmx_context_s serving;
    // Both estimators serve the same rows through the same context, so a difference in the results
    // can only come from the restored state.
    const std::vector<double> expected = serve(&serving, est.get(), fresh, fresh_y, 7, qmxe_cases::kCols);
    const std::vector<double> got = serve(&serving, back.get(), fresh, fresh_y, 7, qmxe_cases::kCols);
    // The sizes must agree before memcmp, which reads got.size() doubles from both vectors.
    ASSERT_EQ(got.size(), expected.size());
    // Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 differ, while a NaN matches
    // itself when its bits are the same.
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
    // Exporting the restored estimator again also covers what serving may not show, such as a
    // parameter that has no effect on these rows.
    EXPECT_EQ(export_bytes(back.get(), QMX_EXPORT_ALLOW_TRAINING_ROWS), bytes);
  }
}

// A method that becomes serializable must join the round-trip table (and so the fuzz seeds).
TEST(QmxeRoundTrip, TableHoldsEverySerializableMethod) {
  std::vector<std::string> listed;
  for (const qmxe_cases::Case& c : qmxe_cases::cases()) listed.emplace_back(c.id);
  for (int32_t i = 0; i < qmx::estimator::method_count(); ++i) {
    qmx_method_info_v1_t info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(qmx_method_info_v1(i, &info), QMX_STATUS_OK);
    const bool serializable = (info.capabilities & qmx::estimator::kCapSerializable) != 0;
    const bool in_table = std::find(listed.begin(), listed.end(), info.method_id) != listed.end();
    // The check works in both directions: a serializable method absent from the table fails, and
    // so does a listed method without the capability.
    EXPECT_EQ(in_table, serializable) << info.method_id;
  }
}

// ---- Export refusals -------------------------------------------------------------------

using scripted::Script;

// One scripted state with the flags to export it with, and the answer that both export calls must
// give.
struct ExportCase {
  const char* name;
  Script script;  // the adapter of a fitted estimator of the snv row
  uint32_t flags;
  qmx_status_t status;
  const char* message;  // null: the boundary's generic text, naming the call
};

TEST(QmxeExport, RefusalsInOrderForBothCalls) {
  // A script that names capabilities replaces the whole set. The training-rows cases therefore
  // need the serializable bit as well, or they would stop at the earlier "not serializable"
  // refusal.
  constexpr uint64_t kServing = qmx::estimator::kCapTransform | qmx::estimator::kCapSerializable;
  constexpr uint64_t kRows = qmx::estimator::kCapRetainsTrainingRows;
  // Some cases break two rules at once to show which is tested first: flags 3 on a state that is
  // not serializable gives INVALID_ARGUMENT, not UNSUPPORTED. The block limit is tried on both
  // sides, with 64 accepted and 65 refused.
  const ExportCase cases[] = {
      {"plain", {}, 0, QMX_STATUS_OK, ""},
      {"flags 2", {}, 2, QMX_STATUS_INVALID_ARGUMENT, nullptr},
      {"flags 3 before the state is looked at", {.capabilities = kRows}, 3, QMX_STATUS_INVALID_ARGUMENT, nullptr},
      {"not serializable", {.capabilities = qmx::estimator::kCapTransform}, 0, QMX_STATUS_UNSUPPORTED,
       "estimator state is not serializable"},
      {"not serializable before training rows", {.capabilities = kRows}, 1, QMX_STATUS_UNSUPPORTED,
       "estimator state is not serializable"},
      {"training rows without the flag", {.capabilities = kServing | kRows}, 0, QMX_STATUS_INVALID_ARGUMENT,
       "state retains training rows; pass QMX_EXPORT_ALLOW_TRAINING_ROWS"},
      {"training rows with the flag", {.capabilities = kServing | kRows}, QMX_EXPORT_ALLOW_TRAINING_ROWS,
       QMX_STATUS_OK, ""},
      {"64 blocks", {.n_blocks = 64}, 0, QMX_STATUS_OK, ""},
      {"65 blocks", {.n_blocks = 65}, 0, QMX_STATUS_INVALID_ARGUMENT, "estimator state has more than 64 blocks"},
      {"save fails", {.save_status = QMX_STATUS_NUMERICAL_FAILURE}, 0, QMX_STATUS_NUMERICAL_FAILURE,
       "scripted save failure"},
      {"save runs out of memory", {.save_throws = Script::kBadAlloc}, 0, QMX_STATUS_OUT_OF_MEMORY, "out of memory"},
      {"save throws", {.save_throws = Script::kRuntimeError}, 0, QMX_STATUS_INTERNAL_ERROR, "scripted throw"},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto est = scripted::fitted_estimator("preprocessing.scatter.snv", c.script);
    // The generic text contains the name of the call, so the expected message is built separately
    // for each of the two functions.
    const auto message = [&](const char* function) {
      if (c.message != nullptr) return std::string(c.message);
      return std::string(function) + " failed for method 'preprocessing.scatter.snv': invalid argument";
    };
    qmx_context_s ctx;
    // 77 is a marker: a refused call must overwrite it with 0, and a successful one with the real
    // size.
    uint64_t size = 77;
    EXPECT_EQ(qmx_estimator_export_size(&ctx, est.get(), c.flags, &size), c.status);
    EXPECT_EQ(ctx.error, message("qmx_estimator_export_size"));

    // A second context keeps the message of the first call from satisfying the check on the
    // second.
    qmx_context_s ctx2;
    // The 0xAB filling makes a stray write visible. Since the failing saves are among the cases,
    // it also shows that a save which breaks off leaves no partial container in the caller's
    // buffer.
    Bytes buffer(1 << 16, 0xAB);
    uint64_t written = 77;
    EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx2, est.get(), c.flags, buffer.data(), buffer.size(), &written),
              c.status);
    EXPECT_EQ(ctx2.error, message("qmx_estimator_export_to_buffer"));
    if (c.status == QMX_STATUS_OK) {
      EXPECT_EQ(written, size);
      EXPECT_GT(size, qmx::estimator::kContainerMinBytes);
    } else {
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(buffer, Bytes(1 << 16, 0xAB));
    }
  }
}

TEST(QmxeExport, EstimatorChecksComeFirst) {
  const EstimatorPtr unfitted = make_estimator("preprocessing.scatter.snv");
  struct Case {
    const char* name;
    const qmx_estimator_s* est;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"null estimator", nullptr, QMX_STATUS_NULL_POINTER, "estimator is NULL"},
      {"unfitted", unfitted.get(), QMX_STATUS_NOT_FITTED, "estimator is not fitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flags 2 would be refused too, later.
    qmx_context_s ctx;
    uint64_t size = 77;
    EXPECT_EQ(qmx_estimator_export_size(&ctx, c.est, 2, &size), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(size, 0u);
    // A capacity of 1 could not hold a container either, so the expected status also shows that
    // the estimator is checked before the capacity.
    uint8_t byte = 0;
    uint64_t written = 77;
    EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, c.est, 2, &byte, 1, &written), c.status);
    EXPECT_EQ(written, 0u);
  }
}

TEST(QmxeExport, NullOutputsTouchNothing) {
  const EstimatorPtr est = make_estimator("preprocessing.scatter.snv");
  ASSERT_EQ(fit_on(nullptr, est.get(), spectra(2, 5), 2, 5), QMX_STATUS_OK);
  qmx_context_s ctx;
  EXPECT_EQ(qmx_estimator_export_size(&ctx, est.get(), 0, nullptr), QMX_STATUS_NULL_POINTER);
  uint64_t written = 77;
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est.get(), 0, nullptr, 100, &written), QMX_STATUS_NULL_POINTER);
  // Other refusals reset the count to 0; when the buffer pointer is missing, the count keeps its
  // 77.
  EXPECT_EQ(written, 77u);
  uint8_t buffer[512];
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est.get(), 0, buffer, sizeof buffer, nullptr),
            QMX_STATUS_NULL_POINTER);
  // Even a null estimator is not reported before the missing output.
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, nullptr, 0, nullptr, 0, &written), QMX_STATUS_NULL_POINTER);
  // The status cannot settle the last call, because a null estimator gives NULL_POINTER too. The
  // empty text does: the estimator check would have left "estimator is NULL".
  EXPECT_STREQ(ctx.error, "");
}

TEST(QmxeExport, CapacityMustHoldTheWholeBuffer) {
  const EstimatorPtr est = make_estimator("preprocessing.scatter.snv");
  ASSERT_EQ(fit_on(nullptr, est.get(), spectra(2, 5), 2, 5), QMX_STATUS_OK);
  const Bytes exact = export_bytes(est.get());

  qmx_context_s ctx;
  // The buffer really has four bytes more than the container needs. The capacity passed below is
  // one byte too small, so the call must go by that number, and anything it wrote would still land
  // inside the buffer and be seen.
  Bytes buffer(exact.size() + 4, 0xAB);
  uint64_t written = 77;
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est.get(), 0, buffer.data(), exact.size() - 1, &written),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "export buffer is too small");
  EXPECT_EQ(written, 0u);
  // The refusal comes before the first byte is copied; not even a prefix of the container is
  // written.
  EXPECT_EQ(buffer, Bytes(exact.size() + 4, 0xAB));

  ASSERT_EQ(qmx_estimator_export_to_buffer(&ctx, est.get(), 0, buffer.data(), buffer.size(), &written),
            QMX_STATUS_OK);
  // The count is the size of the container, not the larger capacity that was offered.
  EXPECT_EQ(written, exact.size());
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), buffer.begin()));
  // Past the container nothing is written.
  EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), Bytes(4, 0xAB));
}

TEST(QmxeExport, RequiredParameterWithoutValueIsNamed) {
  // A created estimator always has its required parameters; one built around the interface
  // shows what encoding does when it meets one without a value.
  const int32_t index = qmx::estimator::method_index("preprocessing.specialized.fck_static");
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[index];
  // Params built from the row alone leaves kernel_size without a value, and constructing the
  // object directly skips the creation call that would have asked for it.
  qmx_estimator_s est(index, qmx::estimator::Params(row), std::make_unique<scripted::ScriptedAdapter>(Script{}));
  // No fit has run here, so the flag is set by hand; otherwise the export would stop at "estimator
  // is not fitted".
  est.fitted = 1;
  qmx_context_s ctx;
  uint64_t size = 77;
  // Asking for the size is enough to meet the missing value, before there is a buffer to fill.
  EXPECT_EQ(qmx_estimator_export_size(&ctx, &est, 0, &size), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "estimator has no value for required parameter 'kernel_size'");
  EXPECT_EQ(size, 0u);
}

TEST(QmxeExport, EncodeStateGivesTheExportedBytes) {
  const EstimatorPtr est = make_estimator("preprocessing.derivatives.norris_williams", {{"gap", 3}});
  ASSERT_EQ(fit_on(nullptr, est.get(), spectra(2, 30), 2, 30), QMX_STATUS_OK);
  // The vector starts with three bytes of its own; the comparison below holds only if encode_state
  // replaces the content and does not append to it.
  std::vector<uint8_t> encoded = {1, 2, 3};
  ASSERT_EQ(qmx::estimator::encode_state(nullptr, *est, encoded), QMX_STATUS_OK);
  EXPECT_EQ(encoded, export_bytes(est.get()));
}

}  // namespace
