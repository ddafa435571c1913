// Decoding of source views, the transactional fit, and prediction through the fused features.
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "pipelines/multimodal_support.hpp"

namespace {

using qmx::testing::Sources;

// Fits the fused-feature pipeline on small synthetic sources and then feeds it altered views, to
// pin down how views are decoded and what a failed call leaves behind. A helper creates and fits a
// pipeline in its constructor and offers predict and transform on further sources. The view table
// shares one fitted pipeline and changes fresh sources per row, while the fit table makes a new
// pipeline per row and checks that it stays unfitted. Other tests cover extreme strides, a failed
// refit, unknown categories, zero rows and a strided layout that must decode to the same numbers.
struct Ctx {
  qmx_context_s* ctx = nullptr;
  Ctx() { qmx_context_create(&ctx); }
  ~Ctx() { qmx_context_destroy(ctx); }
  const char* error() const { return qmx_context_last_error(ctx); }
};

// The destructor body destroys p before the member c goes, so the context outlives the pipeline.
// The checks are EXPECT and not ASSERT because a fatal assertion returns from its function, which
// GoogleTest does not allow in a constructor or in a function that returns a value.
struct Fitted {
  Ctx c;
  qmx_multimodal_pipeline_s* p = nullptr;
  explicit Fitted(Sources& s, double alpha = 1.0) {
    // The recipe and target views are locals of the constructor, while p stays in use after they
    // are gone.
    const auto r = s.recipe(alpha);
    EXPECT_EQ(qmx_multimodal_pipeline_create(c.ctx, &r, &p), QMX_STATUS_OK);
    const auto y = s.y_view();
    EXPECT_EQ(qmx_multimodal_pipeline_fit(c.ctx, p, 3, s.views, &y), QMX_STATUS_OK) << c.error();
  }
  ~Fitted() { qmx_multimodal_pipeline_destroy(p); }
  std::vector<double> predict(Sources& s) {
    std::vector<double> out(static_cast<size_t>(s.rows));
    // One output column, so both strides are 1 element.
    const qmx_matrix_view_t o{out.data(), s.rows, 1, 1, 1, QMX_DTYPE_F64, 0};
    EXPECT_EQ(qmx_multimodal_pipeline_predict(c.ctx, p, 3, s.views, &o), QMX_STATUS_OK) << c.error();
    return out;
  }
  // The caller must pass the full fused width, since it sets both the buffer size and the row
  // stride of the output view.
  std::vector<double> transform(Sources& s, int64_t width) {
    std::vector<double> out(static_cast<size_t>(s.rows * width));
    const qmx_matrix_view_t o{out.data(), s.rows, width, width, 1, QMX_DTYPE_F64, 0};
    EXPECT_EQ(qmx_multimodal_pipeline_transform(c.ctx, p, 3, s.views, &o), QMX_STATUS_OK) << c.error();
    return out;
  }
};

struct ViewCase {
  const char* name;
  // Applied to sources built for this row, after the shared pipeline has been fitted on unchanged
  // ones.
  std::function<void(Sources&)> edit;
  qmx_status_t status;
  const char* message;
};

TEST(MultimodalInput, ViewChecksAndMessages) {
  constexpr const char* kIdentity = "multimodal source identity, dtype, shape or order mismatch";
  constexpr const char* kTensor = "invalid or oversized multimodal numeric tensor";
  constexpr const char* kStrides = "invalid multimodal tensor strides";
  // These are static so that the lambdas without captures can name them, and so that the data
  // outlives the views that point at it.
  static const std::vector<float> kFloats(64, 0.5f);
  // Six one-byte cells need a last offset of 6; here it is 3, so the end does not meet the byte
  // length.
  static const uint64_t kShortOffsets[] = {0, 1, 2, 3, 3, 3, 3};
  // The last offset is 6 as it should be, so the end check passes and the fault is found at the
  // cell that would run from 2 back to 1.
  static const uint64_t kFallingOffsets[] = {0, 2, 1, 3, 4, 5, 6};
  // In the row with the huge row stride, half of the int64 maximum is itself a valid stride, but
  // the last of 6 rows lies 5 strides away and that product overflows. The row with a negative
  // second metadata stride passes, since the numeric part of that source is a single column.
  const ViewCase cases[] = {
      {"valid", [](Sources&) {}, QMX_STATUS_OK, ""},
      {"small view", [](Sources& s) { s.views[0].struct_size = 111; }, QMX_STATUS_SHAPE_MISMATCH, kIdentity},
      {"views out of order", [](Sources& s) { std::swap(s.views[0], s.views[1]); }, QMX_STATUS_SHAPE_MISMATCH,
       kIdentity},
      {"wrong ndims", [](Sources& s) { s.views[0].ndims = 3; }, QMX_STATUS_SHAPE_MISMATCH, kIdentity},
      {"null strides", [](Sources& s) { s.views[0].strides = nullptr; }, QMX_STATUS_SHAPE_MISMATCH, kIdentity},
      {"other schema", [](Sources& s) { s.views[0].schema = "{\"unit\":\"cm\"}"; }, QMX_STATUS_SHAPE_MISMATCH,
       kIdentity},
      {"other layout", [](Sources& s) { s.views[1].layout = "series_mv"; }, QMX_STATUS_SHAPE_MISMATCH, kIdentity},
      {"extent mismatch", [](Sources& s) { s.image_view_shape[2] = 3; }, QMX_STATUS_SHAPE_MISMATCH,
       "multimodal raw shape mismatch"},
      {"bad data dtype", [](Sources& s) { s.views[0].data_dtype = 3; }, QMX_STATUS_INVALID_ARGUMENT, kTensor},
      {"null data", [](Sources& s) { s.views[0].data = nullptr; }, QMX_STATUS_INVALID_ARGUMENT, kTensor},
      {"float32 for float64", [](Sources& s) { s.views[0].data_dtype = QMX_DTYPE_F32, s.views[0].data = kFloats.data(); },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal numeric dtype mismatch"},
      {"metadata as float32",
       [](Sources& s) {
         // The metadata numbers may arrive as float32, whereas the row above refuses float32 for a
         // source declared as float64. The code and the pointer change together, because the code
         // decides how the bytes are read.
         s.views[2].data_dtype = QMX_DTYPE_F32;
         s.views[2].data = kFloats.data();
       },
       QMX_STATUS_OK, ""},
      {"negative stride", [](Sources& s) { s.nir_strides[1] = -1; }, QMX_STATUS_INVALID_ARGUMENT, kStrides},
      {"zero stride on extent 2", [](Sources& s) { s.nir_strides[1] = 0; }, QMX_STATUS_INVALID_ARGUMENT, kStrides},
      {"metadata second stride unused", [](Sources& s) { s.meta_strides[1] = -5; }, QMX_STATUS_OK, ""},
      {"stride sum above int64", [](Sources& s) { s.nir_strides[0] = std::numeric_limits<int64_t>::max() / 2; },
       QMX_STATUS_INVALID_ARGUMENT, kStrides},
      {"NaN value", [](Sources& s) { s.image[5] = std::numeric_limits<double>::quiet_NaN(); },
       QMX_STATUS_INVALID_ARGUMENT, "multimodal numeric source contains NaN or Inf"},
      {"offsets end short", [](Sources& s) { s.views[2].categorical_offsets = kShortOffsets; },
       QMX_STATUS_INVALID_ARGUMENT, "invalid categorical UTF-8 offsets"},
      {"null offsets", [](Sources& s) { s.views[2].categorical_offsets = nullptr; }, QMX_STATUS_INVALID_ARGUMENT,
       "invalid categorical UTF-8 offsets"},
      {"falling offsets", [](Sources& s) { s.views[2].categorical_offsets = kFallingOffsets; },
       QMX_STATUS_INVALID_ARGUMENT, "invalid categorical UTF-8 cell"},
      {"invalid cell", [](Sources& s) { s.cells[0] = '\xFF'; }, QMX_STATUS_INVALID_ARGUMENT,
       "invalid categorical UTF-8 cell"},
      {"cells on a numeric source", [](Sources& s) { s.views[0].categorical_bytes_len = 1; },
       QMX_STATUS_INVALID_ARGUMENT, "numeric source unexpectedly contains categorical cells"},
      {"too few views", [](Sources& s) { s.views[2] = s.views[1]; }, QMX_STATUS_SHAPE_MISMATCH, kIdentity},
      {"unequal rows", [](Sources& s) { s.image_view_shape[0] = 5; }, QMX_STATUS_SHAPE_MISMATCH,
       "multimodal sources have unequal row counts"},
  };
  Sources train(6, 5, 3, 4, {"a", "b", "c"});
  Fitted f(train);
  int64_t width = 0;
  ASSERT_EQ(qmx_multimodal_pipeline_transform_cols(f.p, &width), QMX_STATUS_OK);
  // Five scaled spectrum columns, two PCA scores, one metadata number and one indicator for each
  // of the three categories: 11 in all.
  EXPECT_EQ(width, 5 + 2 + 1 + 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some edits write into the arrays themselves, such as the NaN in the image, so the sources
    // cannot be shared between rows.
    Sources s(6, 5, 3, 4, {"a", "b", "c"});
    c.edit(s);
    // The output takes its row count from the spectrum view. In the unequal-rows case it therefore
    // has 6 rows while the image view claims 5.
    const int64_t rows = s.nir_view_shape[0];
    std::vector<double> out(static_cast<size_t>(std::max<int64_t>(rows, 1) * width));
    const qmx_matrix_view_t o{out.data(), rows, width, width, 1, QMX_DTYPE_F64, 0};
    // The same pipeline and context serve the whole table, so a later row that succeeds also shows
    // that earlier failures did no harm and that success leaves an empty error text.
    EXPECT_EQ(qmx_multimodal_pipeline_transform(f.c.ctx, f.p, 3, s.views, &o), c.status);
    EXPECT_STREQ(f.c.error(), c.message);
  }
}

// The largest element offset may reach 2^60 - 1 (float64) or 2^61 - 1 (float32) elements.
// Empty views of a two-column spectrum put the whole reach on the column stride and read nothing.
TEST(MultimodalInput, LargestOffsetLimits) {
  // A byte offset must fit in int64. For float64, (2^60 - 1) * 8 = 2^63 - 8 fits and 2^60 * 8 =
  // 2^63 does not; float32 has 4-byte elements, so its edge is twice as far, at 2^61.
  const struct {
    const char* dtype;
    int64_t stride;
    qmx_status_t status;
  } cases[] = {
      {"float64", (int64_t{1} << 60) - 1, QMX_STATUS_OK},
      {"float64", int64_t{1} << 60, QMX_STATUS_INVALID_ARGUMENT},
      {"float32", (int64_t{1} << 61) - 1, QMX_STATUS_OK},
      {"float32", int64_t{1} << 61, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dtype) + " " + std::to_string(c.stride));
    // With two columns the last one has index 1, so the reach along the columns equals the stride
    // itself.
    Sources s(4, 2, 2, 2, {"a"});
    s.specs[0].dtype = c.dtype;
    // The declared type must change in both the spec and the view, or the view would fail the
    // identity check first.
    s.views[0].dtype = c.dtype;
    const uint32_t code = std::string(c.dtype) == "float64" ? QMX_DTYPE_F64 : QMX_DTYPE_F32;
    // A narrowed copy of the spectrum, used when the source is declared float32. It must stay
    // alive through the fit, which reads it through the view.
    std::vector<float> f32(s.nir.begin(), s.nir.end());
    s.views[0].data_dtype = code;
    if (code == QMX_DTYPE_F32) s.views[0].data = f32.data();
    Ctx ctx;
    // The second argument keeps just the spectrum, and fit and transform pass a source count of 1
    // to match.
    const auto r = s.recipe(1.0, 1);
    qmx_multimodal_pipeline_s* p = nullptr;
    ASSERT_EQ(qmx_multimodal_pipeline_create(ctx.ctx, &r, &p), QMX_STATUS_OK);
    const auto y = s.y_view();
    ASSERT_EQ(qmx_multimodal_pipeline_fit(ctx.ctx, p, 1, s.views, &y), QMX_STATUS_OK) << ctx.error();
    // The view becomes empty only after the fit, which needs real rows. With no rows and null
    // data, the stride is the one thing left to judge.
    s.nir_view_shape[0] = 0;
    s.views[0].data = nullptr;
    s.nir_strides[1] = c.stride;
    std::vector<double> none;
    const qmx_matrix_view_t o{nullptr, 0, 2, 2, 1, QMX_DTYPE_F64, 0};
    EXPECT_EQ(qmx_multimodal_pipeline_transform(ctx.ctx, p, 1, s.views, &o), c.status);
    EXPECT_STREQ(ctx.error(), c.status == QMX_STATUS_OK ? "" : "multimodal tensor byte strides overflow");
    qmx_multimodal_pipeline_destroy(p);
  }
}

TEST(MultimodalFit, FailuresAndMessages) {
  struct FitCase {
    const char* name;
    // The edit can change the sources, the target view and the source count, which together make
    // up the arguments of the fit call.
    std::function<void(Sources&, qmx_matrix_view_t&, int32_t&)> edit;
    qmx_status_t status;
    const char* message;
  };
  static std::vector<double> two(12);
  const FitCase cases[] = {
      {"two targets",
       [](Sources& s, qmx_matrix_view_t& y, int32_t&) {
         // Six rows of two targets, two elements apart.
         y = qmx_matrix_view_t{two.data(), 6, 2, 2, 1, QMX_DTYPE_F64, 0};
         s.views[0].name = "broken";  // never read: the target is tested first
       },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal profile requires one numeric target"},
      {"source count", [](Sources&, qmx_matrix_view_t&, int32_t& n) { n = 2; }, QMX_STATUS_SHAPE_MISMATCH,
       "multimodal source count/order mismatch"},
      {"rows differ from target", [](Sources&, qmx_matrix_view_t& y, int32_t&) { y.rows = 5; },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal fit row counts mismatch"},
      {"TensorPCA on one row",
       [](Sources& s, qmx_matrix_view_t& y, int32_t&) {
         s.nir_view_shape[0] = s.image_view_shape[0] = s.meta_view_shape[0] = 1;
         // With one row left, its cell must span all the bytes. Otherwise the last offset would
         // not match the byte length and the offsets check would fail before the PCA check is
         // reached.
         s.offsets[1] = s.cells.size();
         y.rows = 1;
       },
       QMX_STATUS_INVALID_ARGUMENT, "TensorPCA component count exceeds training rows/features"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s(6, 5, 3, 4, {"a", "b"});
    // One component is the smallest useful request, yet the one-row case refuses it, so the bound
    // lies below the number of rows.
    s.specs[1].n_components = 1;
    Ctx ctx;
    const auto r = s.recipe();
    qmx_multimodal_pipeline_s* p = nullptr;
    ASSERT_EQ(qmx_multimodal_pipeline_create(ctx.ctx, &r, &p), QMX_STATUS_OK);
    qmx_matrix_view_t y = s.y_view();
    int32_t n = 3;
    c.edit(s, y, n);
    EXPECT_EQ(qmx_multimodal_pipeline_fit(ctx.ctx, p, n, s.views, &y), c.status);
    EXPECT_STREQ(ctx.error(), c.message);
    // Starting from -1 shows that the call writes 0 even though it reports that nothing is fitted.
    int64_t width = -1;
    EXPECT_EQ(qmx_multimodal_pipeline_transform_cols(p, &width), QMX_STATUS_NOT_FITTED);
    EXPECT_EQ(width, 0);
    qmx_multimodal_pipeline_destroy(p);
  }
}

TEST(MultimodalFit, FailedRefitKeepsThePreviousState) {
  Sources s(12, 5, 3, 4, {"x", "y", "z"});
  Fitted f(s);
  const std::vector<double> before = f.predict(s);
  // The shapes and categories match the first sources, so the infinite value below is what the
  // refit trips on.
  Sources bad(12, 5, 3, 4, {"x", "y", "z"}, 99);
  bad.nir[3] = std::numeric_limits<double>::infinity();
  const auto y = bad.y_view();
  EXPECT_EQ(qmx_multimodal_pipeline_fit(f.c.ctx, f.p, 3, bad.views, &y), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(f.c.error(), "multimodal numeric source contains NaN or Inf");
  // The comparison is exact: the old state must be kept whole, not refitted to something close.
  EXPECT_EQ(f.predict(s), before);
}

TEST(MultimodalFit, UnseenCategoryAndEmptyCellAndZeroRows) {
  Sources s(8, 4, 2, 3, {"", "b", "ba"});
  Fitted f(s);
  const int64_t width = 4 + 2 + 1 + 3;
  // The fused width is 10, so the indicators sit in columns 7 to 9, and column 7 belongs to the
  // empty cell.
  std::vector<double> seen = f.transform(s, width);
  // Row 0 holds the empty cell, the first vocabulary entry (a proper prefix sorts first).
  EXPECT_EQ(seen[static_cast<size_t>(width - 3)], 2.0);  // one-hot times the weight 2
  Sources unseen(8, 4, 2, 3, {"zz"});
  std::vector<double> out = f.transform(unseen, width);
  for (int64_t r = 0; r < 8; ++r) {
    // A category absent from the training cells is no error; its row has zeros in all three
    // indicator columns.
    for (int64_t j = width - 3; j < width; ++j) EXPECT_EQ(out[static_cast<size_t>(r * width + j)], 0.0);
  }
  Sources none(8, 4, 2, 3, {"b"});
  none.nir_view_shape[0] = none.image_view_shape[0] = none.meta_view_shape[0] = 0;
  none.views[0].data = none.views[1].data = none.views[2].data = nullptr;
  // Zero rows still need one offset, as there is one more offset than rows. It must equal the byte
  // length, which is 0 too.
  const uint64_t zero = 0;
  none.views[2].categorical_offsets = &zero;
  none.views[2].categorical_bytes_len = 0;
  // With no rows the output pointer may be null as well, though the view still states one column.
  const qmx_matrix_view_t empty{nullptr, 0, 1, 1, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_multimodal_pipeline_predict(f.c.ctx, f.p, 3, none.views, &empty), QMX_STATUS_OK) << f.c.error();
}

TEST(MultimodalFit, StridedViewsDecodeLikeContiguousOnes) {
  Sources s(7, 4, 3, 2, {"p", "q"});
  Fitted f(s);
  const int64_t width = 4 + 2 + 1 + 2;
  const std::vector<double> expected = f.transform(s, width);
  // The same image stored column-major per row, behind a padded row stride, as float64.
  Sources t(7, 4, 3, 2, {"p", "q"});
  // Each row takes 10 elements: six pixels and then four of padding, which keep the value -1.
  std::vector<double> strided(static_cast<size_t>(7 * 10), -1.0);
  for (int64_t r = 0; r < 7; ++r) {
    for (int64_t i = 0; i < 3; ++i) {
      // Rows of the image are 1 apart and its columns 3 apart. For r = 1, i = 2, j = 1, element 6
      // + 4 + 1 = 11 goes to 10 + 3 + 2 = 15.
      for (int64_t j = 0; j < 2; ++j) strided[r * 10 + j * 3 + i] = s.image[r * 6 + i * 2 + j];
    }
  }
  t.views[1].data = strided.data();
  // The strides count elements and follow the order of the axes: sample, image row, image column.
  // The view reads them through this array, so changing it here is enough.
  t.image_strides[0] = 10;
  t.image_strides[1] = 1;
  t.image_strides[2] = 3;
  // Both layouts hold the same doubles, so the features must be equal to the last bit.
  EXPECT_EQ(f.transform(t, width), expected);
}

}  // namespace
