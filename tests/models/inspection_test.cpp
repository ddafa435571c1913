// Looking into model buffers without importing them: the header peek, the full
// inspection and the recipe inspection, and what each leaves behind on failure.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "models/pls_test_support.hpp"
#include "virazo/model_io.h"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;
using Bytes = std::vector<unsigned char>;

// Export takes two calls: the first asks for the size, the second fills a buffer of exactly that
// size. EXPECT rather than ASSERT is used because the function returns a value, so a failed size
// query is recorded and the run goes on with an empty buffer.
Bytes export_model(const qmx_model_s* m) {
  uint64_t size = 0;
  EXPECT_EQ(qmx_model_export_size(m, &size), QMX_STATUS_OK);
  Bytes b(size);
  uint64_t written = 0;
  EXPECT_EQ(qmx_model_export_to_buffer(m, b.data(), size, &written), QMX_STATUS_OK);
  return b;
}

// The three kinds of buffer: a plain fit, a fit carrying SNV + Savitzky-Golay (window 11,
// order 3: the smoothing entry without parameters) and a linear predictor.
struct Buffers {
  Bytes plain, recipe, linear;
};

// Every test builds its buffers afresh here, so each may damage its own copies. The fits use 15
// rows, 13 features and one target with two components, the counts the inspections later have to
// report.
Buffers make_buffers() {
  Context ctx;
  const pls_test::Data d = pls_test::make_data(15, 13, 1, 4);
  Buffers out;
  ModelHolder m;
  EXPECT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0), d.x_view(), d.y_view(), m),
            QMX_STATUS_OK);
  // The bytes must be taken now, because the second fit below stores its model through the same
  // holder.
  out.plain = export_model(m.get());
  qmx::core::Pipeline pipeline;
  pipeline.entries.resize(2);
  pipeline.entries[0].kind = QMX_OPERATOR_SNV;
  pipeline.entries[1].kind = QMX_OPERATOR_SAVGOL_SMOOTH;
  Config c = pls_test::make_config(QMX_SOLVER_NIPALS, 2, 0);
  // The config keeps only a pointer, so the pipeline has to outlive the fit that reads it.
  c.pipeline = &pipeline;
  EXPECT_EQ(qmx::core::fit_model(&ctx, c, d.x_view(), d.y_view(), m), QMX_STATUS_OK) << ctx.error;
  out.recipe = export_model(m.get());
  const double B[] = {1.0, 2.0};
  const double b0[] = {3.0};
  // Two coefficients and one intercept match 2 features by 1 target; the leading 4 comes back as
  // the sample count on inspection.
  const qmx_linear_predictor_t lp{4, 2, 1, B, b0};
  qmx_model_s* linear = nullptr;
  EXPECT_EQ(qmx_model_import_linear_predictor(&ctx, &lp, &linear), QMX_STATUS_OK);
  out.linear = export_model(linear);
  // This model is held by a raw pointer instead of a ModelHolder, so it is released by hand, after
  // its bytes have been copied out.
  qmx_model_destroy(linear);
  return out;
}

TEST(SerializationInspect, HeaderPeekReportsWordsAsStored) {
  const Buffers b = make_buffers();
  // The outputs start at 9, a value no check expects, so a word that is left unwritten shows up.
  uint32_t v[4] = {9, 9, 9, 9};
  ASSERT_EQ(qmx_serialization_inspect(b.plain.data(), b.plain.size(), &v[0], &v[1], &v[2], &v[3]), QMX_STATUS_OK);
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[1], 2u);
  EXPECT_EQ(v[2], 17u);
  EXPECT_EQ(v[3], 0u);

  // Neither the checksum nor the version is judged: version 7 with a damaged trailer.
  Bytes damaged = b.recipe;
  // The format version is the little-endian word at byte 4, right after the four leading bytes.
  qmx::core::store_le32(damaged.data() + 4, 7);
  damaged.back() ^= 0xFF;
  // Twenty bytes are just enough for the peek: 4 leading bytes plus four 32-bit words. One byte
  // fewer is refused below, and v[0] falls from 7 to 0, which shows that failure clears the
  // outputs.
  ASSERT_EQ(qmx_serialization_inspect(damaged.data(), 20, &v[0], &v[1], &v[2], &v[3]), QMX_STATUS_OK);
  EXPECT_EQ(v[0], 7u);

  EXPECT_EQ(qmx_serialization_inspect(damaged.data(), 19, &v[0], &v[1], &v[2], &v[3]), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(v[0], 0u);
  // Version 7 was accepted above, so with the full size given, this changed first byte alone
  // causes the refusal.
  damaged[0] = 'X';
  EXPECT_EQ(qmx_serialization_inspect(damaged.data(), damaged.size(), &v[0], &v[1], &v[2], &v[3]),
            QMX_STATUS_CORRUPT_BUFFER);
}

TEST(SerializationInspect, HeaderPeekNullOutputZeroesTheOthers) {
  const Buffers b = make_buffers();
  uint32_t v[3] = {9, 9, 9};
  // One missing output fails the whole call even though the buffer is good, and the three outputs
  // that do exist are still zeroed.
  EXPECT_EQ(qmx_serialization_inspect(b.plain.data(), b.plain.size(), &v[0], nullptr, &v[1], &v[2]),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(v[0], 0u);
  EXPECT_EQ(v[1], 0u);
  EXPECT_EQ(v[2], 0u);
  uint32_t w[4] = {9, 9, 9, 9};
  EXPECT_EQ(qmx_serialization_inspect(nullptr, 100, &w[0], &w[1], &w[2], &w[3]), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(w[3], 0u);
}

TEST(SerializationInspect, ModelInfoOfEachKind) {
  const Buffers b = make_buffers();
  struct Case {
    const char* name;
    const Bytes* buffer;
    // The format is 2 for the buffer that carries a recipe and 1 for the other two.
    uint32_t format, algorithm;
    uint64_t n_samples;
    int32_t p, K;
    uint64_t capabilities;
  };
  const Case cases[] = {
      {"plain", &b.plain, 1, 0, 15, 13, 2, QMX_MODEL_CAP_PREDICT | QMX_MODEL_CAP_TRANSFORM},
      {"recipe", &b.recipe, 2, 0, 15, 13, 2, 11},
      {"linear", &b.linear, 1, QMX_ALGO_LINEAR_PREDICTOR, 4, 2, 0,
       QMX_MODEL_CAP_PREDICT | QMX_MODEL_CAP_LINEAR_PREDICTOR},
  };
  for (const Case& c : cases) {
    qmx_serialized_model_info_v1_t info;
    // Filling with 0xEE first means a field the call forgets to set cannot pass as an expected
    // zero.
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(qmx_serialization_inspect_model_v1(c.buffer->data(), c.buffer->size(), &info), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(info.info_version, 1u) << c.name;
    EXPECT_EQ(info.format_version, c.format) << c.name;
    EXPECT_EQ(info.abi_major, 2u) << c.name;
    EXPECT_EQ(info.abi_minor, 17u) << c.name;
    EXPECT_EQ(info.abi_patch, 0u) << c.name;
    EXPECT_EQ(info.algorithm, c.algorithm) << c.name;
    EXPECT_EQ(info.solver, 0u) << c.name;
    EXPECT_EQ(info.deflation, 0u) << c.name;
    EXPECT_EQ(info.n_samples, c.n_samples) << c.name;
    EXPECT_EQ(info.n_features, c.p) << c.name;
    EXPECT_EQ(info.n_targets, 1) << c.name;
    EXPECT_EQ(info.n_components, c.K) << c.name;
    EXPECT_EQ(info.capabilities, c.capabilities) << c.name;
  }
}

TEST(SerializationInspect, ModelInfoFailuresLeaveTheRecordZero) {
  const Buffers b = make_buffers();
  Bytes damaged = b.plain;
  // The checksum is not recomputed after this flip, so stored and calculated values disagree.
  damaged[50] ^= 1;
  Bytes sparse = b.plain;  // algorithm 6 with a valid checksum
  qmx::core::store_le32(sparse.data() + 20, 6);
  qmx::core::store_le32(sparse.data() + 24, 1);
  // The last 8 bytes hold the FNV-1a hash of everything before them. Restoring it lets the buffer
  // get past the checksum, so the status comes from the algorithm words and not from damage.
  qmx::core::store_le64(sparse.data() + sparse.size() - 8, qmx::core::fnv1a64(sparse.data(), sparse.size() - 8));
  Bytes version = b.plain;
  // The checksum is left stale here, yet the expected status is the version one: the version has
  // to be judged before the checksum.
  qmx::core::store_le32(version.data() + 4, 3);
  struct Case {
    const char* name;
    const void* data;
    uint64_t size;
    qmx_status_t status;
  };
  const Case cases[] = {
      {"damaged checksum", damaged.data(), damaged.size(), QMX_STATUS_CORRUPT_BUFFER},
      {"unaccepted combination", sparse.data(), sparse.size(), QMX_STATUS_UNSUPPORTED},
      {"format version 3", version.data(), version.size(), QMX_STATUS_VERSION_INCOMPATIBLE},
      {"truncated", b.plain.data(), b.plain.size() - 1, QMX_STATUS_CORRUPT_BUFFER},
      {"null buffer", nullptr, 100, QMX_STATUS_NULL_POINTER},
  };
  const qmx_serialized_model_info_v1_t zero{};
  for (const Case& c : cases) {
    qmx_serialized_model_info_v1_t info;
    std::memset(&info, 0xEE, sizeof(info));
    EXPECT_EQ(qmx_serialization_inspect_model_v1(c.data, c.size, &info), c.status) << c.name;
    // Comparing the whole record bytewise catches a partly filled record as well as any 0xEE left
    // behind.
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0) << c.name;
  }
  EXPECT_EQ(qmx_serialization_inspect_model_v1(b.plain.data(), b.plain.size(), nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(SerializationInspect, PipelineInfoOfARecipeBuffer) {
  const Buffers b = make_buffers();
  qmx_serialized_pipeline_info_v1_t info;
  std::memset(&info, 0xEE, sizeof(info));
  ASSERT_EQ(qmx_serialization_inspect_pipeline_v1(b.recipe.data(), b.recipe.size(), &info, sizeof(info)),
            QMX_STATUS_OK);
  // The 84-byte recipe sits directly before the 8-byte checksum at the end of the buffer.
  const unsigned char* recipe = b.recipe.data() + b.recipe.size() - 8 - 84;
  const uint32_t words[] = {info.info_version,    info.struct_size,       info.pipeline_version, info.n_operators,
                            info.operator_kinds[0], info.operator_kinds[1], info.window_length,    info.polyorder,
                            info.deriv,           info.fixed_one_a,       info.n_features_in,    info.n_features_out,
                            info.fixed_one_b,     info.fixed_one_c,       info.with_mean,        info.with_std,
                            info.ddof,            info.mode};
  // Values pair with the fields above by position. The window 11 and order 3 were never set in the
  // pipeline, so they show the defaults being reported; 13 features go in and 13 come out.
  const uint32_t want[] = {1, 96, 1, 2, 4, 8, 11, 3, 0, 1, 13, 13, 1, 1, 1, 1, 0, 4};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(words[i], want[i]) << "field " << i;
  EXPECT_EQ(info.delta, 1.0);
  EXPECT_EQ(info.cval, 0.0);
  // The hash covers the recipe's 84 bytes alone, not the header or the model data.
  EXPECT_EQ(info.recipe_hash, qmx::core::fnv1a64(recipe, 84));
}

TEST(SerializationInspect, PipelineInfoWithoutRecipeSetsOnlyTheVersionWords) {
  const Buffers b = make_buffers();
  for (const Bytes* buffer : {&b.plain, &b.linear}) {
    qmx_serialized_pipeline_info_v1_t info;
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(qmx_serialization_inspect_pipeline_v1(buffer->data(), buffer->size(), &info, sizeof(info)),
              QMX_STATUS_OK);
    // A missing recipe is a success, not an error: the operator count of 0 is what tells the
    // caller there is none.
    qmx_serialized_pipeline_info_v1_t want{};
    want.info_version = 1;
    want.struct_size = 96;
    EXPECT_EQ(std::memcmp(&info, &want, sizeof(info)), 0);
  }
}

// The caller's record size bounds every write: a short record is zeroed as far as it
// goes and refused; a longer one is filled in its first 96 bytes only.
TEST(SerializationInspect, PipelineInfoRespectsTheCallersRecordSize) {
  const Buffers b = make_buffers();
  struct Case {
    const char* name;
    const void* data;
    uint64_t info_size;
    qmx_status_t status;
    size_t zeroed;  // bytes expected zero from the start (before any fill)
  };
  // The third case shows the order of checks: with a null buffer and a size of 0, the null pointer
  // decides the status.
  const Case cases[] = {
      {"64 bytes", b.recipe.data(), 64, QMX_STATUS_INVALID_ARGUMENT, 64},
      {"0 bytes", b.recipe.data(), 0, QMX_STATUS_INVALID_ARGUMENT, 0},
      {"0 bytes, null buffer", nullptr, 0, QMX_STATUS_NULL_POINTER, 0},
      {"96 bytes, null buffer", nullptr, 96, QMX_STATUS_NULL_POINTER, 96},
  };
  for (const Case& c : cases) {
    // The array is larger than the 96-byte record, so a write past the size the caller stated
    // lands in bytes that are checked.
    unsigned char record[200];
    std::memset(record, 0xEE, sizeof(record));
    auto* info = reinterpret_cast<qmx_serialized_pipeline_info_v1_t*>(record);
    EXPECT_EQ(qmx_serialization_inspect_pipeline_v1(c.data, b.recipe.size(), info, c.info_size), c.status) << c.name;
    for (size_t i = 0; i < sizeof(record); ++i) {
      // For the 64-byte case, bytes 0 to 63 must be zero and bytes 64 to 199 must still be 0xEE.
      ASSERT_EQ(record[i], i < c.zeroed ? 0 : 0xEE) << c.name << " byte " << i;
    }
  }
  unsigned char record[200];
  std::memset(record, 0xEE, sizeof(record));
  auto* info = reinterpret_cast<qmx_serialized_pipeline_info_v1_t*>(record);
  ASSERT_EQ(qmx_serialization_inspect_pipeline_v1(b.recipe.data(), b.recipe.size(), info, 200), QMX_STATUS_OK);
  EXPECT_EQ(info->window_length, 11u);
  // Bytes beyond the known 96 are not even zeroed when the caller states 200.
  for (size_t i = 96; i < sizeof(record); ++i) ASSERT_EQ(record[i], 0xEE) << "byte " << i;

  Bytes damaged = b.recipe;
  damaged[30] ^= 1;
  // The record still holds the values of the successful call, so it is refilled to prove that the
  // refusal itself clears all 96 bytes.
  std::memset(record, 0xEE, sizeof(record));
  EXPECT_EQ(qmx_serialization_inspect_pipeline_v1(damaged.data(), damaged.size(), info, 96),
            QMX_STATUS_CORRUPT_BUFFER);
  for (size_t i = 0; i < 96; ++i) ASSERT_EQ(record[i], 0) << "byte " << i;
  EXPECT_EQ(qmx_serialization_inspect_pipeline_v1(b.recipe.data(), b.recipe.size(), nullptr, 96),
            QMX_STATUS_NULL_POINTER);
}

}  // namespace
