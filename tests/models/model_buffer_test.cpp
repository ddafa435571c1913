// The "QMXM" model buffer: round trips of every fit, the layout, and refusal of damaged,
// hostile and unsupported buffers at the right layer with the right message.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "models/model_buffer.hpp"
#include "models/pls_test_support.hpp"
#include "models/predict.hpp"
#include "numerics/savgol_weights.hpp"
#include "support/alloc_failure.hpp"
#include "support/fuzz_seeds.hpp"
#include "support/param_names.hpp"
#include "virazo/model_io.h"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;
using Bytes = std::vector<unsigned char>;

// Exports small models to bytes, edits the bytes or the model, and checks what import, export and
// the inspections answer. The size must be asked for first, as the export fills a buffer the
// caller provides. Edits made directly to the bytes are caught by the trailing checksum unless
// reseal() recomputes it, which is how the tests choose the layer that answers. Positions come
// from vector_offset() and recipe(), which walk forward from the header and back from the end. The
// rest of the helpers fit or import the models and run predictions, so a reimported model can be
// compared with its source.
Bytes export_model(const Model& m) {
  uint64_t size = 0;
  EXPECT_EQ(qmx_model_export_size(&m, &size), QMX_STATUS_OK);
  Bytes buffer(size);
  uint64_t written = 0;
  EXPECT_EQ(qmx_model_export_to_buffer(&m, buffer.data(), size, &written), QMX_STATUS_OK);
  EXPECT_EQ(written, size);
  return buffer;
}

// Starts from a non-null marker, so the null check proves that a refusal writes the out pointer.
// On return the holder owns the new model or is empty, and whatever it held before is replaced, so
// one holder can serve a whole loop.
qmx_status_t import_model(Context& ctx, const Bytes& b, ModelHolder& out) {
  qmx_model_s* raw = reinterpret_cast<qmx_model_s*>(0x1);
  const qmx_status_t s = qmx_model_import_from_buffer(&ctx, b.data(), b.size(), &raw);
  if (s != QMX_STATUS_OK) {
    EXPECT_EQ(raw, nullptr);
  }
  out.reset(raw);
  return s;
}

// Recomputes the trailer, so a deliberate change reaches the parser behind the checksum.
void reseal(Bytes& b) { qmx::core::store_le64(b.data() + b.size() - 8, qmx::core::fnv1a64(b.data(), b.size() - 8)); }

// The output is as wide as the model's target count and starts at -1, so cells that were not
// written stand out in a comparison.
std::vector<double> predict(Context& ctx, const Model& m, const qmx_matrix_view_t& X) {
  std::vector<double> out(static_cast<size_t>(X.rows * m.n_targets), -1.0);
  EXPECT_EQ(qmx::core::predict_into(&ctx, m, X, pls_test::rowmajor(out.data(), X.rows, m.n_targets)), QMX_STATUS_OK)
      << ctx.error;
  return out;
}

// Like predict(), but one column per component, so it suits models that have a latent space.
std::vector<double> transform(Context& ctx, const Model& m, const qmx_matrix_view_t& X) {
  std::vector<double> out(static_cast<size_t>(X.rows * m.n_components), -1.0);
  EXPECT_EQ(qmx::core::transform_into(&ctx, m, X, pls_test::rowmajor(out.data(), X.rows, m.n_components)),
            QMX_STATUS_OK)
      << ctx.error;
  return out;
}

// A fitted SNV + Savitzky-Golay (window 7, order 2) model on smooth spectra.
ModelHolder fit_recipe_model(Context& ctx, const pls_test::Data& d, int32_t solver = QMX_SOLVER_NIPALS) {
  qmx::core::Pipeline pipeline;
  // The order matters: SNV is entry 0 and the smoothing is entry 1, which is why a later test
  // looks for the smoothing kernel in states[1].
  pipeline.entries.resize(2);
  pipeline.entries[0].kind = QMX_OPERATOR_SNV;
  pipeline.entries[1].kind = QMX_OPERATOR_SAVGOL_SMOOTH;
  // Window first, then polynomial order.
  pipeline.entries[1].params = {7.0, 2.0};
  Config c = pls_test::make_config(solver, 3, 0);
  // The config holds a pointer to a local, so the fit has to run before this function returns.
  // Later predictions work from the model's own pipeline member.
  c.pipeline = &pipeline;
  ModelHolder m;
  // A failed fit is recorded here, but the holder is still returned, so callers test it before
  // dereferencing.
  EXPECT_EQ(qmx::core::fit_model(&ctx, c, d.x_view(), d.y_view(), m), QMX_STATUS_OK) << ctx.error;
  return m;
}

ModelHolder linear_predictor(Context& ctx) {
  // Six coefficients for three features and two targets. The record gives 0 samples, which a
  // predictor that was not fitted may have.
  const double B[] = {2.0, -1.0, 0.5, 0.25, 3.0, -2.0};
  const double b0[] = {0.5, -4.0};
  const qmx_linear_predictor_t lp{0, 3, 2, B, b0};
  qmx_model_s* m = nullptr;
  EXPECT_EQ(qmx_model_import_linear_predictor(&ctx, &lp, &m), QMX_STATUS_OK);
  return ModelHolder(m);
}

// ---------------------------------------------------------------------------------------
// Round trips: export -> import -> export is byte-identical and the import predicts (and
// transforms) bit for bit like the original, for every combination the reader accepts.

struct FitCase {
  const char* name;
  qmx_algorithm_t algorithm;
  qmx_solver_t solver;
  qmx_deflation_t deflation;
  // Non-zero keeps the n x K score matrices in the model, and with them two more filled vectors in
  // the buffer.
  int32_t store_scores;
};

// Algorithm, solver and deflation are accepted as a combination, not one by one, so a new row
// needs a triple that both the fit and the reader know. The names become test names and must stay
// unique and free of spaces.
const FitCase kFitCases[] = {
    {"nipals", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION, 0},
    {"nipals_scores", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION, 1},
    {"simpls", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 1},
    {"orthogonal_scores", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_ORTHOGONAL_SCORES, QMX_DEFLATION_REGRESSION, 0},
    {"kernel", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_KERNEL_ALGORITHM, QMX_DEFLATION_REGRESSION, 0},
    {"wide_kernel", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_WIDE_KERNEL, QMX_DEFLATION_REGRESSION, 1},
    {"svd", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION, 0},
    {"power", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_POWER, QMX_DEFLATION_REGRESSION, 0},
    {"randomized_svd", QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_RANDOMIZED_SVD, QMX_DEFLATION_REGRESSION, 0},
    {"pls_da", QMX_ALGO_PLS_DA, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION, 0},
    {"canonical_nipals", QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_NIPALS, QMX_DEFLATION_CANONICAL, 1},
    {"canonical_svd", QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL, 0},
    {"pls_svd", QMX_ALGO_PLS_SVD, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL, 0},
    {"opls", QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL, 0},
    {"opls_da", QMX_ALGO_OPLS_DA, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL, 0},
    {"pcr", QMX_ALGO_PCR, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION, 1},
};

class ModelRoundTrip : public ::testing::TestWithParam<FitCase> {};

TEST_P(ModelRoundTrip, ReExportIsByteIdenticalAndPredictsIdentically) {
  const FitCase& fc = GetParam();
  Context ctx;
  const pls_test::Data d = pls_test::make_data(20, 9, 2, 13);
  // Seven rows that differ from the training data, so the comparison does not rest on the rows the
  // model was fitted to.
  const pls_test::Data fresh = pls_test::make_data(7, 9, 2, 12);
  Config c = pls_test::make_config(fc.solver, 2, fc.store_scores);
  c.algorithm = fc.algorithm;
  c.deflation = fc.deflation;
  ModelHolder model;
  const qmx_status_t fit = qmx::core::fit_model(&ctx, c, d.x_view(), d.y_view(), model);
  // A combination the library does not fit yet is skipped; any other failure stops the test on the
  // next line.
  if (fit == QMX_STATUS_NOT_IMPLEMENTED) GTEST_SKIP() << "fit not built yet: " << ctx.error;
  ASSERT_EQ(fit, QMX_STATUS_OK) << ctx.error;

  const Bytes first = export_model(*model);
  ModelHolder back;
  ASSERT_EQ(import_model(ctx, first, back), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  // Comparing bytes also covers fields that a prediction does not reveal, such as the solver, the
  // tolerance and the stored scores.
  EXPECT_EQ(export_model(*back), first);
  // With 20 training rows and 2 components the scores hold 40 values, or none when the flag is
  // off.
  EXPECT_EQ(back->x_scores.size(), fc.store_scores != 0 ? size_t{20 * 2} : size_t{0});
  // Bit equality, because a tolerance would hide a value that lost its last digits on the way
  // through the buffer.
  pls_test::expect_same_bits(predict(ctx, *back, fresh.x_view()), predict(ctx, *model, fresh.x_view()), "predict");
  pls_test::expect_same_bits(transform(ctx, *back, fresh.x_view()), transform(ctx, *model, fresh.x_view()), "transform");
}

INSTANTIATE_TEST_SUITE_P(EveryFit, ModelRoundTrip, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelBuffer, RecipeModelWritesVersionTwoAndRebuildsItsPipeline) {
  Context ctx;
  const pls_test::Data d = pls_test::make_data(16, 14, 1, 21);
  const pls_test::Data fresh = pls_test::make_data(5, 14, 1, 22);
  const ModelHolder model = fit_recipe_model(ctx, d);
  ASSERT_TRUE(model);
  const Bytes b = export_model(*model);
  // The format version is the word at offset 4. A recipe makes it 2, while the plain fit in the
  // layout test writes 1.
  EXPECT_EQ(qmx::core::load_le32(b.data() + 4), 2u);
  ModelHolder back;
  ASSERT_EQ(import_model(ctx, b, back), QMX_STATUS_OK) << ctx.error;
  // The recipe is checked in two forms: the plain window and order numbers, and the fitted
  // pipeline rebuilt from them, which is what predictions run.
  EXPECT_TRUE(back->has_recipe);
  EXPECT_EQ(back->window_length, 7);
  EXPECT_EQ(back->polyorder, 2);
  EXPECT_TRUE(back->pipeline.fitted);
  EXPECT_NE(back->pipeline.states[1].savgol, nullptr);  // made once here, not on every prediction
  EXPECT_EQ(export_model(*back), b);
  pls_test::expect_same_bits(predict(ctx, *back, fresh.x_view()), predict(ctx, *model, fresh.x_view()), "predict");
  pls_test::expect_same_bits(transform(ctx, *back, fresh.x_view()), transform(ctx, *model, fresh.x_view()), "transform");
}

TEST(ModelBuffer, LinearPredictorRoundTripsWithoutComponentsOrSamples) {
  Context ctx;
  const ModelHolder model = linear_predictor(ctx);
  const Bytes b = export_model(*model);
  ModelHolder back;
  ASSERT_EQ(import_model(ctx, b, back), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(back->algorithm, QMX_ALGO_LINEAR_PREDICTOR);
  EXPECT_EQ(back->n_components, 0);
  EXPECT_EQ(back->n_samples, 0u);
  EXPECT_EQ(export_model(*back), b);
  // One row is enough here, as the transform does not apply to a model without components.
  const double x[] = {1.0, 2.0, 3.0};
  pls_test::expect_same_bits(predict(ctx, *back, pls_test::rowmajor(x, 1, 3)), predict(ctx, *model, pls_test::rowmajor(x, 1, 3)),
                    "predict");
}

TEST(ModelBuffer, LayoutFollowsTheHeaderTableAndTheSizeFormula) {
  Context ctx;
  const pls_test::Data d = pls_test::make_data(12, 5, 2, 3);
  ModelHolder m;
  ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, 2, 1), d.x_view(), d.y_view(), m),
            QMX_STATUS_OK);
  const Bytes b = export_model(*m);
  // p = 5, q = 2, K = 2, n = 12, scores stored.
  const uint64_t counts = 5 + 5 + 2 + 2 + 10 + 10 + 10 + 4 + 10 + 24 + 24;
  // The fixed 192 bytes are the 96-byte header, a count word for each of the 11 vectors (88 bytes)
  // and the 8-byte checksum, so this buffer takes 192 + 848 = 1040 bytes.
  ASSERT_EQ(b.size(), 192 + 8 * counts);
  EXPECT_EQ(std::memcmp(b.data(), "QMXM", 4), 0);
  using qmx::core::load_le32;
  using qmx::core::load_le64;
  // The format version, then the writer's ABI as major, minor and patch: 2, 17, 0.
  const uint32_t words[] = {load_le32(&b[4]), load_le32(&b[8]), load_le32(&b[12]), load_le32(&b[16])};
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 2u);
  EXPECT_EQ(words[2], 17u);
  EXPECT_EQ(words[3], 0u);
  // Four 64-bit sizes follow one another here: rows, features, targets and components.
  EXPECT_EQ(load_le64(&b[32]), 12u);
  EXPECT_EQ(load_le64(&b[40]), 5u);
  EXPECT_EQ(load_le64(&b[48]), 2u);
  EXPECT_EQ(load_le64(&b[56]), 2u);
  EXPECT_EQ(load_le32(&b[80]), 1u);  // store_scores
  // Offset 84 is not a multiple of 8. Fields are packed without padding, so they are read through
  // the byte loaders and not by laying a struct over the buffer.
  EXPECT_EQ(qmx::core::bits_double(load_le64(&b[84])), 1e-6);
  EXPECT_EQ(load_le32(&b[92]), 500u);
  // The first vector starts right behind the header, its count word before its values.
  EXPECT_EQ(load_le64(&b[96]), 5u);  // count of x_mean
  // The checksum covers everything before itself. reseal() uses the same range, so the two must
  // change together.
  EXPECT_EQ(load_le64(&b[b.size() - 8]), qmx::core::fnv1a64(b.data(), b.size() - 8));
}

// ---------------------------------------------------------------------------------------
// Export refusals.

TEST(ModelBuffer, ShortCapacityWritesNothing) {
  Context ctx;
  const ModelHolder m = linear_predictor(ctx);
  uint64_t size = 0;
  ASSERT_EQ(qmx_model_export_size(m.get(), &size), QMX_STATUS_OK);
  // Filled with a pattern, so that even a partial write by the refused export would show.
  Bytes buffer(size, 0xAB);
  uint64_t written = 99;
  // One byte short is the tightest capacity that must be refused.
  EXPECT_EQ(qmx_model_export_to_buffer(m.get(), buffer.data(), size - 1, &written), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(buffer, Bytes(size, 0xAB));
}

TEST(ModelBuffer, ExportNullPointers) {
  Context ctx;
  const ModelHolder m = linear_predictor(ctx);
  uint64_t size = 7;
  unsigned char buffer[8];
  uint64_t written = 7;
  EXPECT_EQ(qmx_model_export_size(nullptr, &size), QMX_STATUS_NULL_POINTER);
  // With no model the size is left as it was, unlike written below, which is set to 0 when another
  // pointer is null.
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(qmx_model_export_size(m.get(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_export_to_buffer(m.get(), buffer, 8, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_model_export_to_buffer(nullptr, buffer, 8, &written), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(written, 0u);
  // The call before zeroed it, so it is set again to make the next zero meaningful.
  written = 7;
  EXPECT_EQ(qmx_model_export_to_buffer(m.get(), nullptr, 8, &written), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(written, 0u);
}

// A model whose buffer the reader would refuse is not exported at all (status 1, nothing
// written): reporting success would hand the caller a buffer that loses the model.
TEST(ModelBuffer, ExportRefusesModelsTheReaderCannotTakeBack) {
  Context ctx;
  const pls_test::Data d = pls_test::make_data(16, 14, 1, 21);
  struct Case {
    const char* name;
    bool recipe;  // spoil a recipe model (else a plain NIPALS model)
    // The spoilers capture nothing, so a plain function pointer is enough.
    void (*spoil)(Model&);
  };
  // Each row breaks one rule and keeps the rest plausible. The 16 * 3 scores have the right count
  // for 16 rows and 3 components, so the missing flag is the fault. Window 15 is odd but wider
  // than the 14 features, and order 7 equals the window of 7, the first value that is not below
  // it.
  const Case cases[] = {
      {"sparse PLS without component vectors", false,
       [](Model& m) {
         m.algorithm = QMX_ALGO_SPARSE_PLS;
         m.solver = QMX_SOLVER_SIMPLS;
         // Clears the four per-component vectors and leaves the header's component count alone.
         m.x_weights.clear();
         m.x_loadings.clear();
         m.y_loadings.clear();
         m.x_rotations.clear();
       }},
      {"combination outside the table", false, [](Model& m) { m.algorithm = QMX_ALGO_OPLS; }},
      {"vector count differs from the header", false, [](Model& m) { m.x_loadings.pop_back(); }},
      {"scores without the flag", false, [](Model& m) { m.x_scores.assign(16 * 3, 1.0); }},
      {"flag outside 0 and 1", false, [](Model& m) { m.center_x = 2; }},
      {"tolerance not above 0", false, [](Model& m) { m.tol = 0.0; }},
      {"max_iter 0", false, [](Model& m) { m.max_iter = 0; }},
      {"no training rows", false, [](Model& m) { m.n_samples = 0; }},
      {"recipe with an even window", true, [](Model& m) { m.window_length = 8; }},
      {"recipe on PLS-DA", true, [](Model& m) { m.algorithm = QMX_ALGO_PLS_DA; }},
      {"recipe with an unfitted pipeline", true, [](Model& m) { m.pipeline.fitted = false; }},
      {"recipe wider than the features", true, [](Model& m) { m.window_length = 15; }},
      {"recipe order not below the window", true, [](Model& m) { m.polyorder = 7; }},
  };
  for (const Case& c : cases) {
    ModelHolder m;
    if (c.recipe) {
      m = fit_recipe_model(ctx, d);
    } else {
      ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, 3, 0), d.x_view(), d.y_view(), m),
                QMX_STATUS_OK);
    }
    ASSERT_TRUE(m);
    uint64_t size = 0;
    // Export works before the model is spoiled, so the refusal after it comes from the change. It
    // also leaves size non-zero, which makes the later 0 a real check.
    ASSERT_EQ(qmx_model_export_size(m.get(), &size), QMX_STATUS_OK) << c.name;
    c.spoil(*m);
    EXPECT_EQ(qmx_model_export_size(m.get(), &size), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
    // 65536 bytes are far more than these models need, so the refusal cannot be about capacity.
    Bytes buffer(1 << 16, 0xCD);
    uint64_t written = 5;
    EXPECT_EQ(qmx_model_export_to_buffer(m.get(), buffer.data(), buffer.size(), &written),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_EQ(written, 0u) << c.name;
    EXPECT_EQ(buffer, Bytes(1 << 16, 0xCD)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Import refusals, each at its own layer.

struct Corruption {
  const char* name;
  // Edits a copy of the exported bytes in place and may change their length.
  void (*apply)(Bytes&);
  qmx_status_t status;
  const char* message;
};

// These three texts tell the layers apart: too short or wrong magic, unknown format version, and
// damage behind them. The status alone would not, since the first and last share one.
constexpr const char* kHeader = "corrupt model buffer header";
constexpr const char* kPayload = "invalid model buffer payload";
constexpr const char* kVersion = "model serialization format version is not supported";
// The reference for a cleared inspection record, compared byte by byte.
constexpr qmx_serialized_model_info_v1_t kZeroInfo{};

void put_u32(Bytes& b, size_t at, uint32_t v) { qmx::core::store_le32(b.data() + at, v); }
void put_u64(Bytes& b, size_t at, uint64_t v) { qmx::core::store_le64(b.data() + at, v); }
// Stores the bit pattern, so -0.0 and NaN reach the buffer unchanged.
void put_f64(Bytes& b, size_t at, double v) { put_u64(b, at, qmx::core::double_bits(v)); }
// Offset of the count word of vector `index` (0 = x_mean .. 10 = y_scores).
size_t vector_offset(const Bytes& b, int index) {
  // Starts behind the 96-byte header, and each step skips a count word and its doubles: with 14
  // features, vector 1 starts at 96 + 8 + 112 = 216. An empty vector takes 8 bytes. The walk
  // trusts the counts it passes, so take the offset before changing an earlier count.
  size_t at = 96;
  for (int v = 0; v < index; ++v) at += 8 + 8 * qmx::core::load_le64(b.data() + at);
  return at;
}
// Offset of a recipe field in a version-2 buffer.
size_t recipe(const Bytes& b, size_t offset) { return b.size() - 8 - 84 + offset; }

// Without reseal() a row tests the checks up to the checksum; with it, the rules behind. The
// version 3 row breaks the checksum too and still gets the version answer, so the version is
// judged first. The recipe block is the 84 bytes before the trailer, with the window at 20 and the
// order at 28 as doubles and the edge mode at 72 as a word. Known layouts with an unaccepted
// algorithm or combination answer unsupported, but with the same text as damage.
const Corruption kCorruptions[] = {
    {"19 bytes", [](Bytes& b) { b.resize(19); }, QMX_STATUS_CORRUPT_BUFFER, kHeader},
    {"flipped magic byte", [](Bytes& b) { b[2] ^= 0x01; }, QMX_STATUS_CORRUPT_BUFFER, kHeader},
    {"flipped version byte", [](Bytes& b) { b[5] ^= 0x01; }, QMX_STATUS_VERSION_INCOMPATIBLE, kVersion},
    {"version 3 with a bad checksum", [](Bytes& b) { put_u32(b, 4, 3); b.back() ^= 1; },
     QMX_STATUS_VERSION_INCOMPATIBLE, kVersion},
    {"flipped ABI byte", [](Bytes& b) { b[8] ^= 0x01; }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"flipped header byte", [](Bytes& b) { b[40] ^= 0x10; }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"flipped vector byte", [](Bytes& b) { b[b.size() / 2] ^= 0x80; }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"flipped recipe byte", [](Bytes& b) { b[recipe(b, 20)] ^= 0x01; }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"flipped trailer byte", [](Bytes& b) { b.back() ^= 0x01; }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"one byte appended", [](Bytes& b) { b.push_back(0); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"one byte appended, resealed", [](Bytes& b) { b.insert(b.end() - 8, 0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER,
     kPayload},
    {"24 bytes", [](Bytes& b) { b.resize(24); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"window 4", [](Bytes& b) { put_f64(b, recipe(b, 20), 4.0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"window 2", [](Bytes& b) { put_f64(b, recipe(b, 20), 2.0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"window 503", [](Bytes& b) { put_f64(b, recipe(b, 20), 503.0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER,
     kPayload},
    {"window 7.5", [](Bytes& b) { put_f64(b, recipe(b, 20), 7.5); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"window wider than the features", [](Bytes& b) { put_f64(b, recipe(b, 20), 15.0); reseal(b); },
     QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"order -0.0", [](Bytes& b) { put_f64(b, recipe(b, 28), -0.0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"order equal to the window", [](Bytes& b) { put_f64(b, recipe(b, 28), 7.0); reseal(b); },
     QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"order NaN", [](Bytes& b) { put_f64(b, recipe(b, 28), std::nan("")); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER,
     kPayload},
    {"edge mode 3", [](Bytes& b) { put_u32(b, recipe(b, 72), 3); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"recipe on a version-1 buffer", [](Bytes& b) { put_u32(b, 4, 1); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER,
     kPayload},
    {"algorithm 7", [](Bytes& b) { put_u32(b, 20, 7); reseal(b); }, QMX_STATUS_UNSUPPORTED, kPayload},
    {"sparse PLS", [](Bytes& b) { put_u32(b, 20, 6); put_u32(b, 24, 1); reseal(b); }, QMX_STATUS_UNSUPPORTED,
     kPayload},
    {"deflation 1 on PLS regression", [](Bytes& b) { put_u32(b, 28, 1); reseal(b); }, QMX_STATUS_UNSUPPORTED,
     kPayload},
    {"n_features 0", [](Bytes& b) { put_u64(b, 40, 0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"n_components 0", [](Bytes& b) { put_u64(b, 56, 0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"n_samples negative", [](Bytes& b) { put_u64(b, 32, ~uint64_t{0}); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER,
     kPayload},
    {"flag 2", [](Bytes& b) { put_u32(b, 72, 2); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"tol NaN", [](Bytes& b) { put_f64(b, 84, std::nan("")); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"max_iter 0", [](Bytes& b) { put_u32(b, 92, 0); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"scores flag without scores", [](Bytes& b) { put_u32(b, 80, 1); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER,
     kPayload},
    // Counts that would ask for far more memory than the buffer holds: refused before
    // anything is allocated.
    {"x_mean count differs from p", [](Bytes& b) { put_u64(b, 96, uint64_t{1} << 61); reseal(b); },
     QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"scores count far beyond the buffer",
     [](Bytes& b) {
       // Header, flag and count agree with each other here: 3 * 2^40 values are what 2^40 rows and
       // 3 components need, 24 TiB in all. The buffer's real length is what contradicts them. In
       // the row above, 2^61 doubles are 2^64 bytes, which wraps to 0 in 64 bits, so a length test
       // on the plain product would let it pass.
       const uint64_t n = uint64_t{1} << 40;
       put_u64(b, 32, n);
       put_u32(b, 80, 1);
       put_u64(b, vector_offset(b, 9), 3 * n);  // x_scores, n x K with K = 3
       reseal(b);
     },
     QMX_STATUS_CORRUPT_BUFFER, kPayload},
    {"n_samples x n_components overflows",
     [](Bytes& b) { put_u64(b, 32, uint64_t{1} << 62); put_u32(b, 80, 1); reseal(b); }, QMX_STATUS_CORRUPT_BUFFER,
     kPayload},
};

class ModelImportCorruption : public ::testing::TestWithParam<Corruption> {};

TEST_P(ModelImportCorruption, RefusedWithStatusAndMessage) {
  const Corruption& c = GetParam();
  Context ctx;
  // A recipe model, because several rows edit the recipe block at the end. Its 16 rows, 14
  // features and 3 components are what the table's numbers rely on, such as window 15 being too
  // wide.
  const ModelHolder model = fit_recipe_model(ctx, pls_test::make_data(16, 14, 1, 21));
  ASSERT_TRUE(model);
  Bytes b = export_model(*model);
  c.apply(b);
  ModelHolder back;
  EXPECT_EQ(import_model(ctx, b, back), c.status);
  // The message is checked along with the status because several layers answer with the same
  // status.
  EXPECT_STREQ(ctx.error, c.message);
}

// The row names contain spaces and commas, which test names may not, so they go through a name
// generator instead of being used directly as in the fit table.
INSTANTIATE_TEST_SUITE_P(Table, ModelImportCorruption, ::testing::ValuesIn(kCorruptions), param_names::ByName());

TEST(ModelBuffer, EveryFlippedByteIsRefused) {
  Context ctx;
  const ModelHolder model = linear_predictor(ctx);
  const Bytes good = export_model(*model);
  // The predictor has no components or scores, so its buffer is small enough to try each offset.
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes b = good;
    // Bit 2 turns version 1 into 5, which is unknown. Flipping the two lowest bits instead would
    // give 2, a version the reader accepts, and the answer would then come from a later check.
    b[at] ^= 0x04;
    ModelHolder back;
    const qmx_status_t s = import_model(ctx, b, back);
    // Bytes 4 to 7 are the version word, judged before the checksum. Damage to the magic or
    // anywhere after the version counts as corruption.
    const qmx_status_t want = at >= 4 && at < 8 ? QMX_STATUS_VERSION_INCOMPATIBLE : QMX_STATUS_CORRUPT_BUFFER;
    EXPECT_EQ(s, want) << "offset " << at;
    EXPECT_STREQ(ctx.error, at < 4 ? kHeader : at < 8 ? kVersion : kPayload) << "offset " << at;
  }
}

TEST(ModelBuffer, OtherWriterAbiImportsWithANote) {
  Context ctx;
  const ModelHolder model = linear_predictor(ctx);
  Bytes b = export_model(*model);
  // Offsets 12 and 16 are the minor and patch words of the writer's ABI. The major word at 8 keeps
  // its 2.
  put_u32(b, 12, 16);
  put_u32(b, 16, 3);
  reseal(b);
  ModelHolder back;
  EXPECT_EQ(import_model(ctx, b, back), QMX_STATUS_OK);
  EXPECT_TRUE(back);
  // The import succeeds and still leaves text in the context, so callers must judge by the status
  // and not by whether the message is empty.
  EXPECT_STREQ(ctx.error, "model writer ABI was 2.16.3; current ABI is 2.17.0");
}

// An intact (sealed) buffer whose recipe holds a Savitzky-Golay degree beyond what the
// weights can be computed for: both inspections describe it, and the import refuses the
// parameters with 1 and the refusal's own message, not as damage. The degree just inside
// the reach imports.
TEST(ModelBuffer, RecipeParametersTheBuildRefusesAreNotDamage) {
  struct Case {
    int32_t window, degree;
    qmx_status_t status;
  };
  Context ctx;
  // 30 features leave room for a window of 27; with the usual 14 the width rule would refuse both
  // cases first.
  const ModelHolder model = fit_recipe_model(ctx, pls_test::make_data(16, 30, 1, 21));
  ASSERT_TRUE(model);
  const Bytes fitted = export_model(*model);
  // Both cases meet the layout rules: 27 is odd and within the features, and both degrees are
  // below it. What separates 25 from 26 is whether the weights can be computed.
  for (const Case c : {Case{27, 25, QMX_STATUS_OK}, Case{27, 26, QMX_STATUS_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(c.degree);
    Bytes b = fitted;
    put_f64(b, recipe(b, 20), c.window);
    put_f64(b, recipe(b, 28), c.degree);
    // Without a matching checksum both cases would be refused as damage before the recipe is
    // looked at.
    reseal(b);
    qmx_serialized_model_info_v1_t info;
    // Inspection describes the recipe without building the smoothing weights, so it succeeds for
    // both degrees.
    ASSERT_EQ(qmx_serialization_inspect_model_v1(b.data(), b.size(), &info), QMX_STATUS_OK);
    EXPECT_EQ(info.capabilities, QMX_MODEL_CAP_PREDICT | QMX_MODEL_CAP_TRANSFORM | QMX_MODEL_CAP_PIPELINE);
    EXPECT_EQ(info.n_features, 30);
    qmx_serialized_pipeline_info_v1_t pipeline;
    ASSERT_EQ(qmx_serialization_inspect_pipeline_v1(b.data(), b.size(), &pipeline, sizeof pipeline), QMX_STATUS_OK);
    EXPECT_EQ(pipeline.window_length, static_cast<uint32_t>(c.window));
    EXPECT_EQ(pipeline.polyorder, static_cast<uint32_t>(c.degree));

    ModelHolder back;
    ASSERT_EQ(import_model(ctx, b, back), c.status);
    if (c.status == QMX_STATUS_OK) {
      ASSERT_TRUE(back);
      EXPECT_EQ(back->window_length, c.window);
      EXPECT_EQ(back->polyorder, c.degree);
      continue;
    }
    EXPECT_FALSE(back);
    Context refusal;
    // Asks the degree check itself for its text, so the comparison follows any change of wording.
    // The check for a non-empty message keeps two empty strings from passing as a match.
    ASSERT_EQ(qmx::numerics::check_savgol_degree(&refusal, "", c.window, c.degree), c.status);
    EXPECT_NE(refusal.error[0], '\0');
    EXPECT_STREQ(ctx.error, refusal.error);
  }
}

// Values no fit leaves: a NaN or an infinity in a model's tolerance or vectors, an x_scale
// entry nearer 0 than 2^-537 (a fit's scale is 1 or the square root of a positive double,
// sqrt(2^-1074) = 2^-537 at least).
// The stored model seeds import; with the first value of such a field replaced (the trailer
// resealed) the import answers 14 naming the field, and both inspections apply the same rule
// (14, record zero). The header peek reads no values. A scale of 2^-537 is a value.
TEST(ModelBuffer, ValuesNoFitLeavesAreRefusedByImportAndInspectionAlike) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Must keep the buffer's order, since the index of a name is also the number of vectors to skip
  // to reach it.
  constexpr const char* kVectors[] = {"x_mean",    "x_scale",    "y_mean",     "y_scale",
                                      "coefficients", "x_weights", "x_loadings", "y_loadings",
                                      "x_rotations", "x_scores",  "y_scores"};
  struct Case {
    std::string field;
    // Byte offset of the double to replace.
    size_t at;
    double value;
    const char* what;  // null: the value is accepted
  };
  for (const fuzz_seeds::Seed& seed : fuzz_seeds::all("model_round_trip")) {
    Context ctx;
    ModelHolder back;
    // The untouched seed has to import first, or a refusal later on would prove nothing about the
    // changed value.
    ASSERT_EQ(import_model(ctx, seed.bytes, back), QMX_STATUS_OK) << seed.name << ": " << ctx.error;
    // The tolerance (a NaN or -inf there fails the header's own test, tol > 0), then the first
    // value of every vector the model holds.
    std::vector<Case> cases = {{"tol", 84, kInf, "is not finite"}};
    // Turns a short path into a byte offset: each 'a' passes one vector, '*' ends at a count word
    // and '[' at the first value.
    const auto place = [&](const std::string& path) {
      return fuzz_seeds::offset(seed.bytes, qmx::core::kModelHeaderBytes, path.c_str());
    };
    for (size_t v = 0; v < std::size(kVectors); ++v) {
      const std::string before(v, 'a');
      // An empty vector has no first value, and writing there would hit the next count word
      // instead.
      if (qmx::core::load_le64(seed.bytes.data() + place(before + "*")) == 0) continue;
      for (const double bad : {kNaN, kInf, -kInf}) {
        cases.push_back({kVectors[v], place(before + "["), bad, "is not finite"});
      }
    }
    // One 'a' skips x_mean, so this is the first x_scale value.
    const size_t scale = place("a[");
    // The nearest double below the limit, so the boundary is tested from both sides with no gap.
    const double below = std::nextafter(0x1p-537, 0.0);
    // Runs from both zeros through the smallest and largest subnormals and the smallest normal
    // double up to just under the limit. Some come with both signs, as the rule is about the
    // distance from 0.
    for (const double tiny : {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
                              0x1p-538, below, -below}) {
      cases.push_back({"x_scale", scale, tiny, "is nearer 0 than the smallest scale a fit leaves (2^-537)"});
    }
    cases.push_back({"x_scale", scale, 0x1p-537, nullptr});
    cases.push_back({"x_scale", scale, -0x1p-537, nullptr});
    // Large but finite is accepted: the rule for the means concerns finiteness, not size.
    cases.push_back({"x_mean", place("["), 1e308, nullptr});

    for (const Case& c : cases) {
      SCOPED_TRACE(seed.name + " " + c.field + " " + std::to_string(c.value));
      Bytes b = fuzz_seeds::with_value(seed.bytes, c.at, c.value);
      // A stale checksum would give the general payload message instead of the one naming the
      // field.
      reseal(b);
      const qmx_status_t expected = c.what == nullptr ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER;
      EXPECT_EQ(import_model(ctx, b, back), expected);
      if (c.what != nullptr) {
        EXPECT_EQ(std::string(ctx.error), "corrupt model buffer payload: '" + c.field + "' " + c.what);
      }
      qmx_serialized_model_info_v1_t info;
      // Filled with a non-zero pattern, so the zero record after a refusal must have been written
      // by the call.
      std::memset(&info, 0xEE, sizeof(info));
      EXPECT_EQ(qmx_serialization_inspect_model_v1(b.data(), b.size(), &info), expected);
      if (c.what != nullptr) {
        EXPECT_EQ(std::memcmp(&info, &kZeroInfo, sizeof(info)), 0);
      }
      qmx_serialized_pipeline_info_v1_t recipe;
      EXPECT_EQ(qmx_serialization_inspect_pipeline_v1(b.data(), b.size(), &recipe, sizeof(recipe)), expected);
      uint32_t w[4] = {};
      // Succeeds for the bad values too, so a good answer from this call does not mean the buffer
      // will import.
      EXPECT_EQ(qmx_serialization_inspect(b.data(), b.size(), &w[0], &w[1], &w[2], &w[3]), QMX_STATUS_OK);
    }
  }
}

// Damage to the layout is reported before a value no fit leaves, as the import always did.
TEST(ModelBuffer, LayoutDamageIsReportedBeforeValues) {
  Context ctx;
  Bytes b = fuzz_seeds::read("model_round_trip", "nipals_pls1");
  // Adding 8 steps over the count word to the first mean, which alone would be refused with a
  // message naming x_mean.
  put_f64(b, vector_offset(b, 0) + 8, std::numeric_limits<double>::quiet_NaN());
  // The replaced mean is not a count, so the walk to vector 6 still lands correctly.
  put_u64(b, vector_offset(b, 6), 1);  // x_loadings' count
  reseal(b);
  ModelHolder back;
  EXPECT_EQ(import_model(ctx, b, back), QMX_STATUS_CORRUPT_BUFFER);
  // The general text, without a field name, shows that the wrong count was the fault reported.
  EXPECT_STREQ(ctx.error, kPayload);
  qmx_serialized_model_info_v1_t info;
  EXPECT_EQ(qmx_serialization_inspect_model_v1(b.data(), b.size(), &info), QMX_STATUS_CORRUPT_BUFFER);
}

TEST(ModelBuffer, ImportNullPointersAndMessages) {
  Context ctx;
  const ModelHolder model = linear_predictor(ctx);
  const Bytes b = export_model(*model);
  qmx_model_s* out = reinterpret_cast<qmx_model_s*>(0x1);
  EXPECT_EQ(qmx_model_import_from_buffer(&ctx, b.data(), b.size(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "null pointer in qmx_model_import_from_buffer");
  EXPECT_EQ(qmx_model_import_from_buffer(nullptr, b.data(), b.size(), &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
  // The next refusal has the same text, so the old one is cleared to show that the last call wrote
  // its own.
  ctx.clear_error();
  // The call before set it to null, so the marker is planted again.
  out = reinterpret_cast<qmx_model_s*>(0x1);
  EXPECT_EQ(qmx_model_import_from_buffer(&ctx, nullptr, b.size(), &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(ctx.error, "null pointer in qmx_model_import_from_buffer");
}

TEST(ModelBuffer, ImportOutOfMemoryReleasesEverything) {
  Context ctx;
  const ModelHolder model = fit_recipe_model(ctx, pls_test::make_data(16, 14, 1, 21));
  ASSERT_TRUE(model);
  const Bytes b = export_model(*model);
  qmx_model_s* out = nullptr;
  // Every allocation in turn, the recipe's smoothing kernel among them.
  for (long n = 0;; ++n) {
    qmx_status_t status;
    {
      // The inner block ends the guard before the checks and the cleanup, which may allocate
      // themselves.
      qmx::testing::FailAllocation guard(n);
      status = qmx_model_import_from_buffer(&ctx, b.data(), b.size(), &out);
    }
    if (status == QMX_STATUS_OK) break;
    EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << n;
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(ctx.error, "out of memory in qmx_model_import_from_buffer");
  }
  // Releases the model from the one pass that succeeded.
  qmx_model_destroy(out);
}

}  // namespace
