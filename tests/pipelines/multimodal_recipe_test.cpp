// Multimodal recipe checks: one row per message, in the order the checks run.
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "pipelines/multimodal.hpp"
#include "pipelines/multimodal_support.hpp"

namespace {

using qmx::testing::Sources;

// Checks what pipeline creation accepts and which message it gives when it refuses. A table takes
// a valid recipe over small sources, edits the recipe or one of its source specs, and compares the
// status, the last error text and whether a handle came back. Many rows sit on both sides of a
// limit, so an off-by-one change shows up. Two further tests go below the public interface, to the
// routine that builds the encoders and to the UTF-8 validator.
struct RecipeCase {
  const char* name;
  std::function<void(Sources&, qmx_multimodal_recipe_v1_t&)> edit;
  qmx_status_t status;
  const char* message;
};

// The two names lie on either side of the length limit of 256 bytes. They have static lifetime
// because the specs keep plain pointers to their text.
const std::string kName256(256, 'n');
const std::string kName257(257, 'n');
// 1024 * 1024 = 1048576 = 2^20 elements is the largest shape accepted; one more column gives
// 1049600 and is refused.
const int64_t kShape1024x1024[2] = {1024, 1024};
const int64_t kShape1024x1025[2] = {1024, 1025};
const int64_t kShape3[1] = {3};
const int64_t kShapeZero[1] = {0};
// There is no terminator, and a NUL sits in the middle, so a reader must go by the length of 3 and
// not stop at the NUL.
const char kSchemaWithNul[] = {'a', '\0', 'b'};
// The last byte opens a two-byte character whose second byte lies beyond the given length. The
// check must report this without reading on.
const char kSchemaTruncated[] = {'a', '\xC3'};

TEST(MultimodalRecipe, ChecksAndMessages) {
  constexpr const char* kProfile = "multimodal profile requires early fusion and centered, unscaled Ridge";
  constexpr const char* kInvalid = "invalid multimodal source schema/recipe";
  constexpr const char* kPattern = "multimodal profile source/encoder pattern mismatch";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A row that passes one check may fail a later one: the 256-byte name clears the length limit
  // and is then refused as an unknown source. The oversized schema row states more bytes than its
  // text has, so the length must be refused before the bytes are read. The PCA option 4294967296
  // is 2^32, which would turn into 0 if it were cut to 32 bits before being tested.
  const RecipeCase cases[] = {
      {"valid", [](Sources&, qmx_multimodal_recipe_v1_t&) {}, QMX_STATUS_OK, ""},
      {"alpha zero", [](Sources&, auto& r) { r.alpha = 0; }, QMX_STATUS_OK, ""},
      {"small recipe", [](Sources&, auto& r) { r.struct_size = 39; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"no sources", [](Sources&, auto& r) { r.n_sources = 0; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"five sources", [](Sources&, auto& r) { r.n_sources = 5; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"null sources", [](Sources&, auto& r) { r.sources = nullptr; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"negative alpha", [](Sources&, auto& r) { r.alpha = -1; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"NaN alpha", [nan](Sources&, auto& r) { r.alpha = nan; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"infinite alpha", [inf](Sources&, auto& r) { r.alpha = inf; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"late fusion", [](Sources&, auto& r) { r.fusion = 2; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"uncentred", [](Sources&, auto& r) { r.ridge_center = 0; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"scaled", [](Sources&, auto& r) { r.ridge_scale = 1; }, QMX_STATUS_INVALID_ARGUMENT, kProfile},
      {"small spec", [](Sources& s, auto&) { s.specs[1].struct_size = 127; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"null name", [](Sources& s, auto&) { s.specs[0].name = nullptr; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"empty layout", [](Sources& s, auto&) { s.specs[0].layout = ""; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"bad UTF-8 dtype", [](Sources& s, auto&) { s.specs[2].dtype = "\xC0\xAF"; }, QMX_STATUS_INVALID_ARGUMENT,
       kInvalid},
      {"257-byte name", [](Sources& s, auto&) { s.specs[0].name = kName257.c_str(); }, QMX_STATUS_INVALID_ARGUMENT,
       kInvalid},
      {"256-byte name reaches the profile", [](Sources& s, auto&) { s.specs[0].name = kName256.c_str(); },
       QMX_STATUS_INVALID_ARGUMENT, kPattern},
      {"empty schema", [](Sources& s, auto&) { s.specs[0].schema_len = 0; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"oversized schema", [](Sources& s, auto&) { s.specs[0].schema_len = (1u << 20) + 1; },
       QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"schema with NUL", [](Sources& s, auto&) { s.specs[0].schema = kSchemaWithNul, s.specs[0].schema_len = 3; },
       QMX_STATUS_OK, ""},
      {"schema ends mid-character",
       [](Sources& s, auto&) { s.specs[0].schema = kSchemaTruncated, s.specs[0].schema_len = 2; },
       QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"duplicate name", [](Sources& s, auto&) { s.specs[1] = s.specs[0]; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"eight dims", [](Sources& s, auto&) { s.specs[0].ndims = 8; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"null shape", [](Sources& s, auto&) { s.specs[0].shape = nullptr; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"negative weight", [](Sources& s, auto&) { s.specs[0].weight = -0.5; }, QMX_STATUS_INVALID_ARGUMENT, kInvalid},
      {"unknown name", [](Sources& s, auto&) { s.specs[0].name = "audio"; }, QMX_STATUS_INVALID_ARGUMENT, kPattern},
      {"image as a signal", [](Sources& s, auto&) { s.specs[1].layout = "signal_1d"; }, QMX_STATUS_INVALID_ARGUMENT,
       kPattern},
      {"wrong encoder", [](Sources& s, auto&) { s.specs[0].encoder = 2; }, QMX_STATUS_INVALID_ARGUMENT, kPattern},
      {"shape of 2^20", [](Sources& s, auto&) { s.specs[1].shape = kShape1024x1024; }, QMX_STATUS_OK, ""},
      {"shape above 2^20", [](Sources& s, auto&) { s.specs[1].shape = kShape1024x1025; },
       QMX_STATUS_INVALID_ARGUMENT, "invalid or oversized multimodal source shape"},
      {"zero extent", [](Sources& s, auto&) { s.specs[0].shape = kShapeZero; }, QMX_STATUS_INVALID_ARGUMENT,
       "invalid or oversized multimodal source shape"},
      {"scaler without std", [](Sources& s, auto&) { s.specs[0].with_std = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "unsupported StandardScaler recipe"},
      {"components at the pixel count", [](Sources& s, auto&) { s.specs[1].n_components = s.h * s.w; },
       QMX_STATUS_OK, ""},
      {"components above the pixel count", [](Sources& s, auto&) { s.specs[1].n_components = s.h * s.w + 1; },
       QMX_STATUS_INVALID_ARGUMENT, "unsupported TensorPCA recipe"},
      {"PCA option above 32 bits", [](Sources& s, auto&) { s.specs[1].pca_option = 4294967296u; },
       QMX_STATUS_INVALID_ARGUMENT, "unsupported TensorPCA recipe"},
      {"metadata of three columns", [](Sources& s, auto&) { s.specs[2].shape = kShape3; },
       QMX_STATUS_INVALID_ARGUMENT, "unsupported mixed-column recipe"},
      {"metadata dtype is free text", [](Sources& s, auto&) { s.specs[2].dtype = "anything"; }, QMX_STATUS_OK, ""},
      {"numeric dtype", [](Sources& s, auto&) { s.specs[0].dtype = "int32"; }, QMX_STATUS_INVALID_ARGUMENT,
       "numeric multimodal source dtype must be float64 or float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Images of 3 by 4 pixels put the component limit at 12. The row with 12 passes although there
    // are just 6 samples, because create sees no data and the row count is tested at fit.
    Sources s(6, 5, 3, 4, {"a", "b"});
    qmx_multimodal_recipe_v1_t r = s.recipe();
    // The recipe points at the specs inside s, so edits to them made after the recipe was built
    // still reach create.
    c.edit(s, r);
    // A new context per row means that an error text can come from this row alone.
    qmx_context_s* ctx = nullptr;
    ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
    qmx_multimodal_pipeline_s* p = nullptr;
    EXPECT_EQ(qmx_multimodal_pipeline_create(ctx, &r, &p), c.status);
    EXPECT_STREQ(qmx_context_last_error(ctx), c.message);
    // A refused recipe must not hand out a partly built pipeline, and an accepted one must hand
    // out something to destroy.
    EXPECT_EQ(p == nullptr, c.status != QMX_STATUS_OK);
    qmx_multimodal_pipeline_destroy(p);
    qmx_context_destroy(ctx);
  }
}

// Pipeline creation refuses five sources earlier, with its profile message, so this text is
// reached here by calling the encoder step directly. The classifier's create reports the same text
// for five sources.
TEST(MultimodalRecipe, SourceCountMessageComesFromTheEncoders) {
  Sources s(4, 3, 2, 2, {"a"});
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  qmx_multimodal_pipeline_s kept;
  // An arbitrary mark: if the failing call assigned a new state to kept, the 3 would be lost.
  kept.alpha = 3;
  EXPECT_EQ(qmx::multimodal::create_encoders(ctx, 5, s.specs, kept), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qmx_context_last_error(ctx), "expected 1..4 multimodal sources");
  EXPECT_EQ(kept.alpha, 3);  // untouched on failure
  qmx_context_destroy(ctx);
}

// The refused rows hold forms that UTF-8 forbids: encodings longer than needed, surrogates, values
// above U+10FFFF and a continuation byte on its own. The empty text counts as valid here, so the
// recipe's refusal of empty fields has to come from a separate test.
TEST(MultimodalRecipe, Utf8Validator) {
  const struct {
    const char* bytes;
    size_t length;
    bool valid;
  } cases[] = {
      {"", 0, true},           {"abc", 3, true},           {"\xC3\xA9", 2, true},     {"\xC0\x80", 2, false},
      {"\xED\xA0\x80", 3, false}, {"\xF4\x90\x80\x80", 4, false}, {"\xF0\x9F\x98\x80", 4, true}, {"\x80", 1, false},
      {"\xE0\x80\x80", 3, false}, {"\xF0\x80\x80\x80", 4, false},
  };
  // The length is passed beside the pointer, so the validator does not depend on a terminator. On
  // failure the length is printed to help find the row, though several rows share one.
  for (const auto& c : cases) EXPECT_EQ(qmx::multimodal::utf8(c.bytes, c.length), c.valid) << c.length;
}

}  // namespace
