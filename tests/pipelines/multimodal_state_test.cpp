// "QMXF" and "QMXC" buffers: exact round trips and every framing fault in load order.
#include <functional>

#include <gtest/gtest.h>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "pipelines/multimodal_support.hpp"

namespace {

using qmx::testing::logistic_params;
using qmx::testing::Sources;
using Bytes = std::vector<unsigned char>;

// Owns one context for a test body. Pipelines, classifiers and parameter sets are raw pointers
// that the body destroys itself, before this destructor runs at the end of the scope.
struct Ctx {
  qmx_context_s* ctx = nullptr;
  Ctx() { qmx_context_create(&ctx); }
  ~Ctx() { qmx_context_destroy(ctx); }
  // Returns the context's latest message, so it has to be read right after the call under test,
  // before another call on the same context replaces it.
  const char* error() const { return qmx_context_last_error(ctx); }
};

// Recomputes the FNV-1a hash over everything but the last 8 bytes and stores it there,
// little-endian. An edit that skips this stops at the checksum comparison, so every case aimed at
// a later check calls it last. The buffer must hold at least 8 bytes, or the unsigned size wraps.
void reseal(Bytes& b) { qmx::core::store_le64(b.data() + b.size() - 8, qmx::core::fnv1a64(b.data(), b.size() - 8)); }

// Predicts into one tightly packed column, a value per row. Callers compare two of these vectors
// with ==, so a reloaded pipeline has to reproduce each double exactly, with no tolerance.
std::vector<double> predictions(qmx_context_s* ctx, const qmx_multimodal_pipeline_s* p, Sources& s) {
  std::vector<double> out(static_cast<size_t>(s.rows));
  const qmx_matrix_view_t o{out.data(), s.rows, 1, 1, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_multimodal_pipeline_predict(ctx, p, 3, s.views, &o), QMX_STATUS_OK);
  return out;
}

// Takes the exported function as an argument, so pipeline transforms and classifier scores share
// one body. The caller gives the output width, which is also the row stride of the packed result.
template <class T, class F>
std::vector<double> matrix(qmx_context_s* ctx, const T* obj, Sources& s, int64_t cols, F call) {
  std::vector<double> out(static_cast<size_t>(s.rows * cols));
  const qmx_matrix_view_t o{out.data(), s.rows, cols, cols, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(call(ctx, obj, 3, s.views, &o), QMX_STATUS_OK);
  return out;
}

TEST(MultimodalState, PipelineRoundTripAndFaults) {
  Ctx c;
  // Fused width is 11: 5 scaled nir columns, 2 image components, and 4 metadata columns (one
  // number plus one-hot a, b, c). The transform comparison below passes that width.
  Sources s(10, 5, 3, 4, {"a", "b", "c"});
  const auto r = s.recipe(0.75);
  qmx_multimodal_pipeline_s* p = nullptr;
  ASSERT_EQ(qmx_multimodal_pipeline_create(c.ctx, &r, &p), QMX_STATUS_OK);
  const auto y = s.y_view();
  ASSERT_EQ(qmx_multimodal_pipeline_fit(c.ctx, p, 3, s.views, &y), QMX_STATUS_OK);
  uint64_t size = 0;
  ASSERT_EQ(qmx_multimodal_pipeline_export_size(c.ctx, p, &size), QMX_STATUS_OK);
  Bytes buffer(size);
  // Starts nonzero so that the check for 0 after the failed export shows the call wrote the
  // length, not that it was left alone.
  uint64_t length = 7;
  EXPECT_EQ(qmx_multimodal_pipeline_export_to_buffer(c.ctx, p, buffer.data(), size - 1, &length),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(c.error(), "multimodal state output buffer is too small");
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(qmx_multimodal_pipeline_export_to_buffer(c.ctx, p, buffer.data(), size, &length), QMX_STATUS_OK);
  ASSERT_EQ(length, size);
  // The 20-byte header is the magic, then little-endian words for format 1, ABI major 2 and ABI
  // minor 17 (octal 21), then four zero bytes. The cases below edit it at offsets 3, 4, 8 and 12.
  // The literal contains zero bytes, hence memcmp with an explicit length.
  EXPECT_EQ(std::memcmp(buffer.data(), "QMXF\1\0\0\0\2\0\0\0\21\0\0\0\0\0\0\0", 20), 0);

  qmx_multimodal_pipeline_s* q = nullptr;
  ASSERT_EQ(qmx_multimodal_pipeline_import_from_buffer(c.ctx, &r, buffer.data(), size, &q), QMX_STATUS_OK)
      << c.error();
  // The imported pipeline was never fitted here, so equal output means that the buffer alone
  // carried the fitted state.
  EXPECT_EQ(predictions(c.ctx, q, s), predictions(c.ctx, p, s));
  EXPECT_EQ(matrix(c.ctx, q, s, 11, qmx_multimodal_pipeline_transform),
            matrix(c.ctx, p, s, 11, qmx_multimodal_pipeline_transform));
  qmx_multimodal_pipeline_destroy(q);

  // Differs from r in alpha alone (0.5 against 0.75), so an untouched buffer is refused purely for
  // contradicting the expected recipe.
  const auto other_alpha = s.recipe(0.5);
  const struct {
    const char* name;
    std::function<void(Bytes&)> edit;
    const qmx_multimodal_recipe_v1_t* recipe;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"35 bytes", [](Bytes& b) { b.resize(35); }, &r, QMX_STATUS_CORRUPT_BUFFER, "invalid multimodal state byte size"},
      {"flipped payload byte", [](Bytes& b) { b[30] ^= 1; }, &r, QMX_STATUS_CORRUPT_BUFFER,
       "multimodal state magic/checksum mismatch"},
      {"flipped version byte, old checksum", [](Bytes& b) { b[4] = 2; }, &r, QMX_STATUS_CORRUPT_BUFFER,
       "multimodal state magic/checksum mismatch"},
      {"other magic", [](Bytes& b) { b[3] = 'C', reseal(b); }, &r, QMX_STATUS_CORRUPT_BUFFER,
       "multimodal state magic/checksum mismatch"},
      {"format 2", [](Bytes& b) { b[4] = 2, reseal(b); }, &r, QMX_STATUS_UNSUPPORTED,
       "unsupported multimodal state format/ABI"},
      {"ABI major 3", [](Bytes& b) { b[8] = 3, reseal(b); }, &r, QMX_STATUS_UNSUPPORTED,
       "unsupported multimodal state format/ABI"},
      {"ABI minor 18 loads", [](Bytes& b) { b[12] = 18, reseal(b); }, &r, QMX_STATUS_OK, ""},
      {"null recipe", [](Bytes&) {}, nullptr, QMX_STATUS_NULL_POINTER, ""},
      {"other alpha", [](Bytes&) {}, &other_alpha, QMX_STATUS_CORRUPT_BUFFER,
       "multimodal state contradicts expected recipe/source schema"},
      {"byte before the checksum",
       [](Bytes& b) {
         // The extra byte goes in front of the 8 checksum bytes, which stay last. Resealing makes
         // the hash valid again, leaving the surplus byte to be found by the parser.
         b.insert(b.end() - 8, 0);
         reseal(b);
       },
       &r, QMX_STATUS_CORRUPT_BUFFER, "truncated/trailing multimodal state"},
      {"cut head",
       [](Bytes& b) {
         // Removes the last byte before the checksum; end() - 9 is the byte just ahead of those
         // final 8.
         b.erase(b.end() - 9);
         reseal(b);
       },
       &r, QMX_STATUS_CORRUPT_BUFFER, "truncated/trailing multimodal state"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case edits its own copy, so faults do not pile up and the exported bytes stay intact
    // for the limit check after the loop.
    Bytes b = buffer;
    k.edit(b);
    qmx_multimodal_pipeline_s* out = nullptr;
    EXPECT_EQ(qmx_multimodal_pipeline_import_from_buffer(c.ctx, k.recipe, b.data(), b.size(), &out), k.status);
    // Successful cases expect an empty message. The ABI minor 18 case follows a failing one, so it
    // also shows that a successful import clears the earlier error.
    EXPECT_STREQ(c.error(), k.message);
    EXPECT_EQ(out == nullptr, k.status != QMX_STATUS_OK);
    // Reached with a null handle in each failing case, so the loop relies on destroy accepting
    // null.
    qmx_multimodal_pipeline_destroy(out);
  }

  // A state limit below the buffer fails both directions.
  qmx_context_set_max_state_bytes(c.ctx, size - 1);
  // The limit stays set on the context, which is why this part comes after the cases: set earlier,
  // it would make the imports fail on size instead of on their own fault.
  EXPECT_EQ(qmx_multimodal_pipeline_export_size(c.ctx, p, &length), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(c.error(), "multimodal state exceeds byte limit");
  EXPECT_EQ(qmx_multimodal_pipeline_import_from_buffer(c.ctx, &r, buffer.data(), size, &q), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(c.error(), "invalid multimodal state byte size");
  qmx_multimodal_pipeline_destroy(p);
}

TEST(MultimodalState, ClassifierRoundTripAndFaults) {
  Ctx c;
  Sources s(24, 5, 3, 3, {"a", "b"});
  // The recipes keep only a pointer to their parameter set, so the sets are destroyed at the very
  // end, after the last import that uses them.
  qmx_params_s* params = logistic_params(c.ctx, 3);
  const auto r = qmx::testing::classifier_recipe(s, params);
  qmx_multimodal_classifier_s* m = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_create(c.ctx, &r, &m), QMX_STATUS_OK);
  ASSERT_EQ(qmx_multimodal_classifier_fit(c.ctx, m, 3, s.views, s.labels.data(), s.rows), QMX_STATUS_OK) << c.error();
  uint64_t size = 0;
  ASSERT_EQ(qmx_multimodal_classifier_export_size(c.ctx, m, &size), QMX_STATUS_OK);
  Bytes buffer(size);
  uint64_t length = 7;
  EXPECT_EQ(qmx_multimodal_classifier_export_to_buffer(c.ctx, m, buffer.data(), size - 1, &length),
            QMX_STATUS_INVALID_ARGUMENT);
  // Unlike the pipeline's export, the classifier's reports a short buffer by status alone and
  // leaves the message empty.
  EXPECT_STREQ(c.error(), "");
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(qmx_multimodal_classifier_export_to_buffer(c.ctx, m, buffer.data(), size, &length), QMX_STATUS_OK);

  qmx_multimodal_classifier_s* q = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_import_from_buffer(c.ctx, &r, buffer.data(), size, &q), QMX_STATUS_OK)
      << c.error();
  std::vector<int64_t> a(static_cast<size_t>(s.rows)), b(static_cast<size_t>(s.rows));
  ASSERT_EQ(qmx_multimodal_classifier_predict_labels(c.ctx, m, 3, s.views, a.data(), s.rows), QMX_STATUS_OK);
  ASSERT_EQ(qmx_multimodal_classifier_predict_labels(c.ctx, q, 3, s.views, b.data(), s.rows), QMX_STATUS_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(matrix(c.ctx, q, s, 3, qmx_multimodal_classifier_predict_proba),
            matrix(c.ctx, m, s, 3, qmx_multimodal_classifier_predict_proba));
  EXPECT_EQ(matrix(c.ctx, q, s, 3, qmx_multimodal_classifier_decision_function),
            matrix(c.ctx, m, s, 3, qmx_multimodal_classifier_decision_function));
  qmx_multimodal_classifier_destroy(q);

  // Offset of the class table: it sits just before the head block.
  qmx::core::ByteCursor cur(buffer.data(), buffer.size(), 20);
  uint64_t n = 0;
  // Walks the variable-length part: the recipe block is a u64 length and its bytes. Each of the
  // three sources then has such a block, a vocabulary count, and that many length-prefixed
  // entries. The cursor ends at the class count, which is followed by 8-byte class IDs.
  cur.u64(&n);
  cur.skip(n);
  for (int i = 0; i < 3; ++i) {
    cur.u64(&n);
    cur.skip(n);
    uint64_t vocabulary = 0;
    cur.u64(&vocabulary);
    for (uint64_t v = 0; v < vocabulary; ++v) {
      cur.u64(&n);
      cur.skip(n);
    }
  }
  const size_t table = cur.position();
  qmx_params_s* more = logistic_params(c.ctx, 4);
  const auto other = qmx::testing::classifier_recipe(s, more);
  // 11 components over the 10 fused columns: a recipe that creates, but that no fit takes.
  qmx_params_s* wide = logistic_params(c.ctx, 11);
  const auto beyond_width = qmx::testing::classifier_recipe(s, wide);
  // The recipe block's component count: after the header, the block's length and the head id.
  constexpr size_t kComponents = 20 + 8 + 8 + 34;
  // Edits that use the computed offsets capture by reference. Minor version 18 is refused here,
  // whereas the pipeline format above loads it.
  const struct {
    const char* name;
    std::function<void(Bytes&)> edit;
    const qmx_multimodal_classifier_recipe_v1_t* recipe;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"43 bytes", [](Bytes& b) { b.resize(43); }, &r, QMX_STATUS_CORRUPT_BUFFER, "invalid classifier state byte size"},
      {"flipped byte", [](Bytes& b) { b[40] ^= 4; }, &r, QMX_STATUS_CORRUPT_BUFFER,
       "classifier state magic/checksum mismatch"},
      {"ABI minor 18", [](Bytes& b) { b[12] = 18, reseal(b); }, &r, QMX_STATUS_UNSUPPORTED,
       "unsupported classifier state format/ABI"},
      {"other component count", [](Bytes&) {}, &other, QMX_STATUS_CORRUPT_BUFFER,
       "classifier state contradicts expected recipe/source schema"},
      {"one class", [&](Bytes& b) { qmx::core::store_le64(b.data() + table, 1), reseal(b); }, &r,
       QMX_STATUS_CORRUPT_BUFFER, "invalid classifier class table"},
      {"classes out of order",
       [&](Bytes& b) {
         // Swaps the first two IDs, which follow the 8-byte count: -2, 3, 7 becomes 3, -2, 7.
         std::swap_ranges(b.begin() + table + 8, b.begin() + table + 16, b.begin() + table + 16);
         reseal(b);
       },
       &r, QMX_STATUS_CORRUPT_BUFFER, "classifier class IDs must be sorted and unique"},
      {"more classes than the working set of 3 components takes",
       [&](Bytes& b) {
         // (3 + 1) x (1026 - 1) coefficients: a Hessian beyond 4096^2.
         Bytes classes(8 * 1027);
         // With 1025 classes the coefficients number 4 x 1024 = 4096, exactly at the bound; 1026
         // gives 4100 and is the smallest count beyond it. IDs 0 to 1025 are sorted and unique, so
         // the order check has nothing to refuse.
         qmx::core::store_le64(classes.data(), 1026);
         for (uint64_t k = 0; k < 1026; ++k) qmx::core::store_le64(classes.data() + 8 * (k + 1), k);
         // Drops the old count and its three IDs, 32 bytes, before putting the longer table in the
         // same place.
         b.erase(b.begin() + table, b.begin() + table + 8 * 4);
         b.insert(b.begin() + table, classes.begin(), classes.end());
         reseal(b);
       },
       &r, QMX_STATUS_CORRUPT_BUFFER,
       "invalid classifier class table: more classes than the working set of 'n_components' takes"},
      {"more components than fused columns",
       [&](Bytes& b) {
         // Writes the 11 that the expected recipe also asks for, at offset 70 behind the 34
         // characters of the head id. With both sides agreeing, the recipe comparison passes and
         // the import gets as far as comparing 11 with the 10 fused columns.
         qmx::core::store_le64(b.data() + kComponents, 11);
         reseal(b);
       },
       &beyond_width, QMX_STATUS_CORRUPT_BUFFER,
       "classifier state contradicts 'n_components': it exceeds the fused width"},
      {"classes differ from the head",
       [&](Bytes& b) {
         // Replaces the first ID, -2, by -100. The table remains sorted and unique, so only the
         // comparison with the head's own classes can refuse it.
         qmx::core::store_le64(b.data() + table + 8, static_cast<uint64_t>(-100));
         reseal(b);
       },
       &r, QMX_STATUS_CORRUPT_BUFFER, "classifier class table contradicts head state"},
      {"byte before the checksum",
       [](Bytes& b) {
         b.insert(b.end() - 8, 0);
         reseal(b);
       },
       &r, QMX_STATUS_CORRUPT_BUFFER, "truncated/trailing classifier state"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes b = buffer;
    k.edit(b);
    qmx_multimodal_classifier_s* out = nullptr;
    EXPECT_EQ(qmx_multimodal_classifier_import_from_buffer(c.ctx, k.recipe, b.data(), b.size(), &out), k.status);
    EXPECT_STREQ(c.error(), k.message);
    qmx_multimodal_classifier_destroy(out);
  }
  // One byte under the exported size is enough to fail both directions. It is set last because it
  // would affect every later import on this context.
  qmx_context_set_max_state_bytes(c.ctx, size - 1);
  EXPECT_EQ(qmx_multimodal_classifier_export_size(c.ctx, m, &length), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_multimodal_classifier_import_from_buffer(c.ctx, &r, buffer.data(), size, &q),
            QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(c.error(), "invalid classifier state byte size");
  qmx_multimodal_classifier_destroy(m);
  qmx_params_destroy(params);
  qmx_params_destroy(more);
  qmx_params_destroy(wide);
}

}  // namespace
