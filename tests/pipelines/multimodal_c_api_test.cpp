// Wrapper rules of the exported multimodal calls: pointers, output views, capacities,
// error text, and allocation failure.
#include <algorithm>
#include <bit>
#include <functional>

#include <gtest/gtest.h>

#include "../estimator/finite_support.hpp"
#include "../estimator/qmxe_image.hpp"
#include "core/byte_cursor.hpp"
#include "core/context.hpp"
#include "core/fnv1a.hpp"
#include "pipelines/multimodal_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using qmx::testing::Sources;

// Exercises the exported multimodal pipeline and classifier calls, looking at status, context
// error text and output values together. This fixture fits both objects on the same eight rows
// from three sources, and most tests start from it; the non-finite test builds its own
// single-source objects, exports them, edits a stored mean and imports them again. Objects share
// one context, which holds the last error, so a message must be read before the next call on that
// context. Cleanup releases the pipeline, classifier and parameters before the context.
struct Fitted {
  qmx_context_s* ctx = nullptr;
  Sources s{8, 4, 2, 3, {"a", "b"}};
  qmx_multimodal_pipeline_s* p = nullptr;
  qmx_multimodal_classifier_s* m = nullptr;
  qmx_params_s* params = nullptr;
  Fitted() {
    qmx_context_create(&ctx);
    const auto r = s.recipe();
    qmx_multimodal_pipeline_create(ctx, &r, &p);
    const auto y = s.y_view();
    // Uses EXPECT because a gtest ASSERT contains a return that a constructor does not allow.
    EXPECT_EQ(qmx_multimodal_pipeline_fit(ctx, p, 3, s.views, &y), QMX_STATUS_OK);
    params = qmx::testing::logistic_params(ctx, 2);
    const auto cr = qmx::testing::classifier_recipe(s, params);
    qmx_multimodal_classifier_create(ctx, &cr, &m);
    // The classifier takes integer labels in place of the pipeline's target view, and the two
    // classes match the 2 passed to the parameters.
    s.labels = {1, 2, 1, 2, 1, 2, 2, 1};
    EXPECT_EQ(qmx_multimodal_classifier_fit(ctx, m, 3, s.views, s.labels.data(), 8), QMX_STATUS_OK);
  }
  ~Fitted() {
    qmx_multimodal_pipeline_destroy(p);
    qmx_multimodal_classifier_destroy(m);
    qmx_params_destroy(params);
    qmx_context_destroy(ctx);
  }
};

TEST(MultimodalCApi, EdgeCases) {
  Fitted f;
  // The four terms add up to the 9 columns that a transform of the three sources writes; a view of
  // another width would fail on shape before reaching the stride check.
  const int64_t width = 4 + 2 + 1 + 2;
  // Room for 1024 doubles, well above the 72 that the widest valid output needs.
  std::vector<double> buf(64 * 16, -1);
  std::vector<int64_t> labels(8);
  qmx_multimodal_source_view_v1_t broken[3] = {f.s.views[0], f.s.views[1], f.s.views[2]};
  // Changes the name in a copy of the views, so the other cases still pass matching sources.
  broken[0].name = "wrong";
  // The cases run in order on one fitted object, and the last one shows that the earlier failures
  // did not harm it. An empty message means that the call must clear the context's old text, even
  // where it fails without writing a new one.
  const struct {
    const char* name;
    std::function<qmx_status_t()> call;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"create: null out, null context", [] { return qmx_multimodal_pipeline_create(nullptr, nullptr, nullptr); },
       QMX_STATUS_NULL_POINTER, ""},
      {"predict: two columns",
       [&] {
         // The fields after the pointer are rows, columns, row stride and column stride, with
         // strides counted in elements. Predict writes one column, so two are refused although the
         // buffer is large enough.
         const qmx_matrix_view_t o{buf.data(), 8, 2, 2, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal output must have the requested float64 shape/strides"},
      {"predict: float32 output",
       [&] {
         // Shape and strides are right here, which leaves the dtype as the one reason for refusal.
         const qmx_matrix_view_t o{buf.data(), 8, 1, 1, 1, QMX_DTYPE_F32, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal output must have the requested float64 shape/strides"},
      {"predict: null out", [&] { return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, nullptr); },
       QMX_STATUS_NULL_POINTER, ""},
      {"predict: null out after a source failure",
       [&] { return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, broken, nullptr); }, QMX_STATUS_SHAPE_MISMATCH,
       "multimodal source identity, dtype, shape or order mismatch"},
      {"predict: row stride overflows",
       [&] {
         // A stride of 2^58 doubles is 2^61 bytes, which still fits int64. The seven steps from
         // first to last row make 7 * 2^61, beyond the limit of 2^63 - 1.
         const qmx_matrix_view_t o{buf.data(), 8, 1, int64_t{1} << 58, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_STRIDE_INVALID, "multimodal output byte strides overflow"},
      {"transform: column stride overflows",
       [&] {
         // The same limit along the other axis: eight column steps of 2^61 bytes make 2^64.
         const qmx_matrix_view_t o{buf.data(), 8, width, 1, int64_t{1} << 58, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_transform(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_STRIDE_INVALID, "multimodal output byte strides overflow"},
      {"labels: one too few",
       [&] { return qmx_multimodal_classifier_predict_labels(f.ctx, f.m, 3, f.s.views, labels.data(), 7); },
       QMX_STATUS_SHAPE_MISMATCH, ""},
      {"labels: null output",
       [&] { return qmx_multimodal_classifier_predict_labels(f.ctx, f.m, 3, f.s.views, nullptr, 8); },
       QMX_STATUS_NULL_POINTER, ""},
      {"proba: wrong width",
       [&] {
         // Two classes need two probability columns, so three are one too many.
         const qmx_matrix_view_t o{buf.data(), 8, 3, 3, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_classifier_predict_proba(f.ctx, f.m, 3, f.s.views, &o);
       },
       QMX_STATUS_SHAPE_MISMATCH, "multimodal output must have the requested float64 shape/strides"},
      {"export: null dst",
       [&] {
         // A null destination with a nonzero capacity is an error, not a request for the size; the
         // size has its own call.
         uint64_t n = 1;
         return qmx_multimodal_pipeline_export_to_buffer(f.ctx, f.p, nullptr, 10, &n);
       },
       QMX_STATUS_NULL_POINTER, ""},
      {"fit: null handle", [&] { return qmx_multimodal_pipeline_fit(f.ctx, nullptr, 3, f.s.views, nullptr); },
       QMX_STATUS_NULL_POINTER, ""},
      {"success after failure",
       [&] {
         const qmx_matrix_view_t o{buf.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
         return qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o);
       },
       QMX_STATUS_OK, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Plants an old text before each case, so an expected empty message proves that the call
    // cleared it.
    f.ctx->set_error("stale");
    EXPECT_EQ(k.call(), k.status);
    // Without a context the call has nowhere to clear, so "stale" is still in place after this
    // case.
    if (std::string(k.name) != "create: null out, null context") {
      EXPECT_STREQ(qmx_context_last_error(f.ctx), k.message);
    }
  }
  // Starts from a non-null pointer to show that create resets the output even when the context is
  // null.
  qmx_multimodal_pipeline_s* out = reinterpret_cast<qmx_multimodal_pipeline_s*>(&buf);
  const auto r = f.s.recipe();
  EXPECT_EQ(qmx_multimodal_pipeline_create(nullptr, &r, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
}

TEST(MultimodalCApi, QueriesOnUnfittedObjects) {
  Fitted f;
  const auto r = f.s.recipe();
  qmx_multimodal_pipeline_s* p = nullptr;
  ASSERT_EQ(qmx_multimodal_pipeline_create(f.ctx, &r, &p), QMX_STATUS_OK);
  // Starts nonzero so that the 0 below can only come from the failed query. The same is done for
  // the sizes and counts further down.
  int64_t cols = 5;
  EXPECT_EQ(qmx_multimodal_pipeline_transform_cols(p, &cols), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(cols, 0);
  EXPECT_EQ(qmx_multimodal_pipeline_transform_cols(p, nullptr), QMX_STATUS_NULL_POINTER);
  std::vector<double> out(8);
  // A valid view for one output column, so the missing fit is the only thing left to refuse.
  const qmx_matrix_view_t o{out.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_multimodal_pipeline_predict(f.ctx, p, 3, f.s.views, &o), QMX_STATUS_NOT_FITTED);
  EXPECT_STREQ(qmx_context_last_error(f.ctx), "multimodal pipeline is not fitted");
  uint64_t size = 3;
  EXPECT_EQ(qmx_multimodal_pipeline_export_size(f.ctx, p, &size), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(size, 0u);
  qmx_multimodal_pipeline_destroy(p);

  const auto cr = qmx::testing::classifier_recipe(f.s, f.params);
  qmx_multimodal_classifier_s* m = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_create(f.ctx, &cr, &m), QMX_STATUS_OK);
  uint64_t n = 4;
  EXPECT_EQ(qmx_multimodal_classifier_n_outputs(m, &n), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(n, 0u);
  int64_t count = 4;
  // A null label buffer with capacity 0 still answers not fitted, not null pointer.
  EXPECT_EQ(qmx_multimodal_classifier_classes(m, nullptr, 0, &count), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_multimodal_classifier_transform_cols(m, &cols), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_multimodal_classifier_export_size(f.ctx, m, &size), QMX_STATUS_NOT_FITTED);
  // The text comes from the export size call just above; the queries before it take no context and
  // cannot write one.
  EXPECT_STREQ(qmx_context_last_error(f.ctx), "multimodal classifier is not fitted");
  qmx_multimodal_classifier_destroy(m);
}

TEST(MultimodalCApi, ColumnMajorTransformOutput) {
  Fitted f;
  const int64_t width = 9;
  std::vector<double> row_major(8 * width), col_major(8 * width);
  // Row-major: the next row is 9 elements on and the next column is 1.
  const qmx_matrix_view_t a{row_major.data(), 8, width, width, 1, QMX_DTYPE_F64, 0};
  // Column-major: the next row is 1 element on and the next column is 8.
  const qmx_matrix_view_t b{col_major.data(), 8, width, 1, 8, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_multimodal_pipeline_transform(f.ctx, f.p, 3, f.s.views, &a), QMX_STATUS_OK);
  // Pipeline and classifier were fitted on the same sources but with different targets, so equal
  // values also show that the encoding does not depend on the target.
  ASSERT_EQ(qmx_multimodal_classifier_transform(f.ctx, f.m, 3, f.s.views, &b), QMX_STATUS_OK);
  for (int64_t r = 0; r < 8; ++r) {
    // Row 2, column 3 sits at 3 * 8 + 2 = 26 in one buffer and at 2 * 9 + 3 = 21 in the other.
    for (int64_t j = 0; j < width; ++j) EXPECT_EQ(col_major[j * 8 + r], row_major[r * width + j]);
  }
}

TEST(MultimodalCApi, AllocationFailureLeavesTheObjectUnchanged) {
  Fitted f;
  std::vector<double> before(8), after(8);
  const qmx_matrix_view_t o{before.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
  // Records the predictions of the first fit as the reference for the comparisons in the loop.
  ASSERT_EQ(qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &o), QMX_STATUS_OK);
  const auto y = f.s.y_view();
  // Fail the allocations of a refit one after another: each failure gives 9 (nested calls keep
  // their own texts) and keeps the fit.
  for (long n = 0; n < 40; n += 3) {
    qmx_status_t st;
    {
      // The guard lives in its own block, so allocations made by the checks and by predict
      // afterwards are not failed.
      qmx::testing::FailAllocation fail(n);
      st = qmx_multimodal_pipeline_fit(f.ctx, f.p, 3, f.s.views, &y);
    }
    // The refit got through, so later failure points would not be reached either.
    if (st == QMX_STATUS_OK) break;
    EXPECT_EQ(st, QMX_STATUS_OUT_OF_MEMORY) << n;
    const qmx_matrix_view_t a{after.data(), 8, 1, 1, 1, QMX_DTYPE_F64, 0};
    ASSERT_EQ(qmx_multimodal_pipeline_predict(f.ctx, f.p, 3, f.s.views, &a), QMX_STATUS_OK);
    // Exact equality is intended: a refit that failed halfway must not have replaced any part of
    // the fitted state.
    EXPECT_EQ(after, before);
  }
  qmx_multimodal_pipeline_s* out = nullptr;
  const auto r = f.s.recipe();
  {
    // The recipe is built before the guard starts, so the failing allocation belongs to create.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_multimodal_pipeline_create(f.ctx, &r, &out), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_STREQ(qmx_context_last_error(f.ctx), "out of memory");
  EXPECT_EQ(out, nullptr);
}

// The first source's standard scaler in a "QMXF" or "QMXC" buffer (header, recipe block,
// then the encoder's container) with its first stored mean set to `mean`, every seal
// recomputed.
std::vector<uint8_t> with_first_mean(std::vector<uint8_t> buffer, double mean) {
  const uint64_t recipe = qmx::core::load_le64(buffer.data() + 20);
  // Skips the 20 byte header, the recipe's 8 byte length, the recipe and the encoder's 8 byte
  // size. A recipe of 100 bytes puts the encoder at 136 and its size at 128.
  const size_t at = 20 + 8 + static_cast<size_t>(recipe) + 8;
  const uint64_t size = qmx::core::load_le64(buffer.data() + at - 8);
  qmxe_image::Image encoder = qmxe_image::read(qmxe_image::Bytes(buffer.begin() + at, buffer.begin() + at + size));
  // The scaler's block: n_features_in, with_mean, with_std, then the means' count and values.
  qmx::core::store_le64(encoder.blocks.at(0).bytes.data() + 32, std::bit_cast<uint64_t>(mean));
  const qmxe_image::Bytes changed = qmxe_image::write(encoder);
  // One double replaced another of the same width, so the container keeps its length and fits back
  // in place.
  std::copy(changed.begin(), changed.end(), buffer.begin() + at);
  // The last eight bytes seal all the bytes before them, so this must come after the copy; import
  // would otherwise meet a checksum that does not match.
  qmx::core::store_le64(buffer.data() + buffer.size() - 8, qmx::core::fnv1a64(buffer.data(), buffer.size() - 8));
  return buffer;
}

// Works for pipelines and classifiers alike, as the caller passes the matching pair of functions.
// The size is asked first because the buffer must be allocated before the export writes to it.
template <class T, class Size, class Export>
std::vector<uint8_t> exported(qmx_context_s* ctx, const T* object, Size size_of, Export write) {
  uint64_t size = 0, length = 0;
  EXPECT_EQ(size_of(ctx, object, &size), QMX_STATUS_OK);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(write(ctx, object, bytes.data(), size, &length), QMX_STATUS_OK);
  return bytes;
}

// Finite sources through an imported encoder whose stored mean makes the scaled value of one
// cell overflow: every call that writes numbers answers 7 with the encoder's message.
TEST(MultimodalCApi, NonFiniteOutputFromFiniteSourcesAnswers7) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  Sources s{8, 4, 2, 3, {"a", "b"}};
  // The recipe is limited to the first source, so its scaler is the encoder whose mean gets
  // edited. The same recipe is needed again for the import.
  const auto r = s.recipe(1.0, 1);
  qmx_multimodal_pipeline_s* fitted_p = nullptr;
  ASSERT_EQ(qmx_multimodal_pipeline_create(ctx, &r, &fitted_p), QMX_STATUS_OK);
  const auto y = s.y_view();
  ASSERT_EQ(qmx_multimodal_pipeline_fit(ctx, fitted_p, 1, s.views, &y), QMX_STATUS_OK) << qmx_context_last_error(ctx);
  qmx_params_s* params = qmx::testing::logistic_params(ctx, 2);
  const auto cr = qmx::testing::classifier_recipe(s, params, 1);
  qmx_multimodal_classifier_s* fitted_m = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_create(ctx, &cr, &fitted_m), QMX_STATUS_OK);
  s.labels = {1, 2, 1, 2, 1, 2, 2, 1};
  ASSERT_EQ(qmx_multimodal_classifier_fit(ctx, fitted_m, 1, s.views, s.labels.data(), 8), QMX_STATUS_OK)
      << qmx_context_last_error(ctx);

  qmx_multimodal_pipeline_s* p = nullptr;
  const auto pipeline_bytes = with_first_mean(exported(ctx, fitted_p, qmx_multimodal_pipeline_export_size,
                                                       qmx_multimodal_pipeline_export_to_buffer),
                                              -finite_test::kHuge);
  // Import must succeed, because the edited mean is itself finite; the overflow appears when the
  // scaler is applied.
  ASSERT_EQ(qmx_multimodal_pipeline_import_from_buffer(ctx, &r, pipeline_bytes.data(), pipeline_bytes.size(), &p),
            QMX_STATUS_OK)
      << qmx_context_last_error(ctx);
  qmx_multimodal_classifier_s* m = nullptr;
  const auto classifier_bytes = with_first_mean(exported(ctx, fitted_m, qmx_multimodal_classifier_export_size,
                                                         qmx_multimodal_classifier_export_to_buffer),
                                                -finite_test::kHuge);
  ASSERT_EQ(
      qmx_multimodal_classifier_import_from_buffer(ctx, &cr, classifier_bytes.data(), classifier_bytes.size(), &m),
      QMX_STATUS_OK)
      << qmx_context_last_error(ctx);

  // Changed after fitting, so the fitted statistics come from ordinary values. The scaler
  // subtracts the mean: row 0 gives -kHuge + kHuge = 0, which is finite.
  s.nir[0] = -finite_test::kHuge;
  // Index p is row 1, column 0, where kHuge - (-kHuge) doubles the value past the range of a
  // double. This is the cell that the expected message names.
  s.nir[static_cast<size_t>(s.p)] = finite_test::kHuge;
  // Sized for the widest of the three views; the calls below share it, since their output values
  // are not compared.
  std::vector<double> out(static_cast<size_t>(s.rows * s.p));
  const auto view = [&](int64_t cols) { return qmx_matrix_view_t{out.data(), s.rows, cols, cols, 1, QMX_DTYPE_F64, 0}; };
  // One column for predictions, two for the class scores and probabilities, and p for the
  // transform, as the first source is the sole one encoded.
  const qmx_matrix_view_t one = view(1), two = view(2), fused = view(s.p);
  const struct {
    const char* name;
    std::function<qmx_status_t()> call;
  } calls[] = {
      {"pipeline predict", [&] { return qmx_multimodal_pipeline_predict(ctx, p, 1, s.views, &one); }},
      {"pipeline transform", [&] { return qmx_multimodal_pipeline_transform(ctx, p, 1, s.views, &fused); }},
      {"classifier decision_function",
       [&] { return qmx_multimodal_classifier_decision_function(ctx, m, 1, s.views, &two); }},
      {"classifier predict_proba", [&] { return qmx_multimodal_classifier_predict_proba(ctx, m, 1, s.views, &two); }},
      {"classifier transform", [&] { return qmx_multimodal_classifier_transform(ctx, m, 1, s.views, &fused); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), QMX_STATUS_NUMERICAL_FAILURE);
    // The text is the same for all five calls because the failure arises in the encoder, before
    // any model-specific step.
    EXPECT_STREQ(qmx_context_last_error(ctx),
                 "preprocessing.scaling.standard_scale wrote a non-finite value at row 1, column 0 from finite input");
  }
  qmx_multimodal_pipeline_destroy(p);
  qmx_multimodal_classifier_destroy(m);
  qmx_multimodal_pipeline_destroy(fitted_p);
  qmx_multimodal_classifier_destroy(fitted_m);
  qmx_params_destroy(params);
  qmx_context_destroy(ctx);
}

}  // namespace
