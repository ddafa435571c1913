// The multimodal classifier: recipe and label checks, the head's working-set limit, outputs.
#include <functional>

#include <gtest/gtest.h>

#include "pipelines/multimodal.hpp"
#include "pipelines/multimodal_support.hpp"

namespace {

using qmx::testing::logistic_params;
using qmx::testing::Sources;

// Drives the multimodal classifier through its C interface: recipe checks at create, label checks
// at fit, then the classes, labels and probabilities of a fitted object. The tables take a valid
// recipe or label set, change it row by row, and compare both the status and the text the context
// holds as its last error. The context is owned by a scoped object declared before the handles
// made with it, so the handles are destroyed by hand while it still exists. The last test also
// refits one object to show that a refused fit keeps the earlier state.
struct Ctx {
  qmx_context_s* ctx = nullptr;
  Ctx() { qmx_context_create(&ctx); }
  ~Ctx() { qmx_context_destroy(ctx); }
  const char* error() const { return qmx_context_last_error(ctx); }
};

TEST(MultimodalClassifier, CreateChecks) {
  Ctx c;
  Sources s(6, 4, 2, 2, {"a"});
  qmx_params_s* good = logistic_params(c.ctx, 2);
  int32_t lda = -1;
  qmx_method_find("models.classification.pls_lda", &lda);
  // A real parameter set, but made for the other method, so its row fails on the mismatch of
  // methods and not on a null pointer.
  qmx_params_s* other = nullptr;
  qmx_params_create(c.ctx, lda, &other);
  constexpr const char* kClosed = "closed native PLS-logistic multimodal classifier recipe required";
  const struct {
    const char* name;
    std::function<void(qmx_multimodal_classifier_recipe_v1_t&)> edit;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"valid", [](auto&) {}, QMX_STATUS_OK, ""},
      {"small recipe", [](auto& r) { r.struct_size = 31; }, QMX_STATUS_UNSUPPORTED, kClosed},
      {"other head", [](auto& r) { r.head_method = "models.classification.pls_lda"; }, QMX_STATUS_UNSUPPORTED,
       kClosed},
      {"no parameter set", [](auto& r) { r.head_params = nullptr; }, QMX_STATUS_UNSUPPORTED, kClosed},
      {"another method's parameters", [&](auto& r) { r.head_params = other; }, QMX_STATUS_INVALID_ARGUMENT,
       "params were created for another method"},
      {"null sources", [](auto& r) { r.sources = nullptr; }, QMX_STATUS_NULL_POINTER, ""},
      {"five sources", [](auto& r) { r.n_sources = 5; }, QMX_STATUS_INVALID_ARGUMENT,
       "expected 1..4 multimodal sources"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The recipe is built again for each row, so one row's edit cannot leak into the next.
    auto r = qmx::testing::classifier_recipe(s, good);
    k.edit(r);
    qmx_multimodal_classifier_s* out = nullptr;
    EXPECT_EQ(qmx_multimodal_classifier_create(c.ctx, &r, &out), k.status);
    // One context serves the whole table. The null-sources row fails with an empty text right
    // after a row that set one, so the old message must not linger.
    EXPECT_STREQ(c.error(), k.message);
    // A handle comes back exactly when create succeeds; in the refused rows the destroy below gets
    // null.
    EXPECT_EQ(out == nullptr, k.status != QMX_STATUS_OK);
    qmx_multimodal_classifier_destroy(out);
  }
  // Counts above int32 are refused by the classifier itself.
  qmx_params_set_int(good, "max_iter", int64_t{1} << 31);
  // The count is now 2147483648, one above the int32 maximum of 2147483647. The set is changed
  // after the loop because the valid row needs it as it was made.
  auto r = qmx::testing::classifier_recipe(s, good);
  qmx_multimodal_classifier_s* out = nullptr;
  EXPECT_EQ(qmx_multimodal_classifier_create(c.ctx, &r, &out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(c.error(), "invalid multimodal classifier component/iteration count");
  EXPECT_EQ(out, nullptr);
  qmx_multimodal_classifier_destroy(out);
  qmx_params_destroy(good);
  qmx_params_destroy(other);
}

// Fit checks run on labels before any source is read: a broken view shows they come first.
TEST(MultimodalClassifier, LabelAndWorkingSetLimits) {
  // The working-set rows fit a square matrix of side (components + 1) * (classes - 1) against
  // 16777216 = 4096 * 4096. With 2 classes, 4095 components give side 4096 and pass, while 4096
  // give 4097. With 65 classes, 63 components give 64 * 64 = 4096 and pass, while 64 give 65 * 64
  // = 4160. The last row has few components, but 300000 * 60 = 18000000 is above the same number.
  const struct {
    const char* name;
    int64_t n_labels;
    int64_t n_classes;
    int64_t n_components;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"one label", 1, 1, 2, QMX_STATUS_INVALID_ARGUMENT, "invalid classifier label count"},
      {"all equal", 10, 1, 2, QMX_STATUS_INVALID_ARGUMENT, "classifier requires 2..65536 classes"},
      {"2 classes, 4095 components", 100, 2, 4095, QMX_STATUS_SHAPE_MISMATCH,
       "multimodal source identity, dtype, shape or order mismatch"},
      {"2 classes, 4096 components", 100, 2, 4096, QMX_STATUS_INVALID_ARGUMENT,
       "multimodal classifier PLS-logistic working set exceeds 16777216-element matrix limit"},
      {"65 classes, 63 components", 130, 65, 63, QMX_STATUS_SHAPE_MISMATCH,
       "multimodal source identity, dtype, shape or order mismatch"},
      {"65 classes, 64 components", 130, 65, 64, QMX_STATUS_INVALID_ARGUMENT,
       "multimodal classifier PLS-logistic working set exceeds 16777216-element matrix limit"},
      {"labels times classes", 300000, 60, 1, QMX_STATUS_INVALID_ARGUMENT,
       "classifier training labels/classes exceed element limit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Ctx c;
    // The sources have 4 rows whatever the label count is. That does no harm here, as the fit
    // stops at a label limit or at the broken view before the two are compared.
    Sources s(4, 4, 2, 2, {"a"});
    qmx_params_s* params = logistic_params(c.ctx, k.n_components);
    const auto r = qmx::testing::classifier_recipe(s, params);
    qmx_multimodal_classifier_s* m = nullptr;
    // Create accepts even 4096 components, because the limit depends on the number of classes,
    // which is known only from the labels at fit.
    ASSERT_EQ(qmx_multimodal_classifier_create(c.ctx, &r, &m), QMX_STATUS_OK) << c.error();
    std::vector<int64_t> labels(static_cast<size_t>(k.n_labels));
    // Cycling through the remainders makes every class occur: 130 labels over 65 classes give the
    // values 0 to 64 twice.
    for (int64_t i = 0; i < k.n_labels; ++i) labels[i] = i % k.n_classes;
    s.views[0].name = "wrong";
    // A shape mismatch is the passing outcome for the label checks: the fit got beyond them and
    // stopped at the renamed view.
    EXPECT_EQ(qmx_multimodal_classifier_fit(c.ctx, m, 3, s.views, labels.data(), k.n_labels), k.status);
    EXPECT_STREQ(c.error(), k.message);
    qmx_multimodal_classifier_destroy(m);
    qmx_params_destroy(params);
  }
}

TEST(MultimodalClassifier, FitsAndPredictsAmongSortedClasses) {
  Ctx c;
  Sources s(30, 6, 3, 3, {"u", "v", "w"});
  qmx_params_s* params = logistic_params(c.ctx, 3);
  const auto r = qmx::testing::classifier_recipe(s, params);
  qmx_multimodal_classifier_s* m = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_create(c.ctx, &r, &m), QMX_STATUS_OK);
  ASSERT_EQ(qmx_multimodal_classifier_fit(c.ctx, m, 3, s.views, s.labels.data(), s.rows), QMX_STATUS_OK) << c.error();
  int64_t count = 0;
  // A null buffer of capacity 0 asks for the count alone, so a caller can size the array before
  // the second call.
  ASSERT_EQ(qmx_multimodal_classifier_classes(m, nullptr, 0, &count), QMX_STATUS_OK);
  ASSERT_EQ(count, 3);
  std::vector<int64_t> classes(3);
  ASSERT_EQ(qmx_multimodal_classifier_classes(m, classes.data(), 3, &count), QMX_STATUS_OK);
  // Classes come back in ascending order of label value, with the negative one first.
  EXPECT_EQ(classes, (std::vector<int64_t>{-2, 3, 7}));
  uint64_t n_out = 0;
  ASSERT_EQ(qmx_multimodal_classifier_n_outputs(m, &n_out), QMX_STATUS_OK);
  EXPECT_EQ(n_out, 3u);
  std::vector<int64_t> predicted(static_cast<size_t>(s.rows));
  ASSERT_EQ(qmx_multimodal_classifier_predict_labels(c.ctx, m, 3, s.views, predicted.data(), s.rows), QMX_STATUS_OK);
  // The output holds label values, not positions in the class list: a position 0, 1 or 2 would
  // fail this test.
  for (int64_t label : predicted) EXPECT_TRUE(label == -2 || label == 3 || label == 7) << label;
  std::vector<double> proba(static_cast<size_t>(s.rows * 3));
  const qmx_matrix_view_t o{proba.data(), s.rows, 3, 3, 1, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_multimodal_classifier_predict_proba(c.ctx, m, 3, s.views, &o), QMX_STATUS_OK);
  // Row i takes three neighbouring elements, one per class, and they must sum to 1 up to rounding.
  for (int64_t i = 0; i < s.rows; ++i) EXPECT_NEAR(proba[i * 3] + proba[i * 3 + 1] + proba[i * 3 + 2], 1.0, 1e-12);

  // Too many components for the fused width: refused, and the fitted state stays.
  qmx_params_s* wide = logistic_params(c.ctx, 20);
  // 20 is below the 30 training rows, so it is the feature width that refuses it, and this shows
  // at fit, not at create.
  const auto rw = qmx::testing::classifier_recipe(s, wide);
  qmx_multimodal_classifier_s* w = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_create(c.ctx, &rw, &w), QMX_STATUS_OK);
  EXPECT_EQ(qmx_multimodal_classifier_fit(c.ctx, w, 3, s.views, s.labels.data(), s.rows), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(c.error(), "classifier component count exceeds fit rows/features");
  static_cast<qmx_multimodal_classifier_s*>(w)->n_components = 3;  // lets the same object fit, then refit wide
  ASSERT_EQ(qmx_multimodal_classifier_fit(c.ctx, w, 3, s.views, s.labels.data(), s.rows), QMX_STATUS_OK);
  w->n_components = 20;
  // This refit fails on an object that already holds a good fit, which is the case that could
  // damage state.
  EXPECT_EQ(qmx_multimodal_classifier_fit(c.ctx, w, 3, s.views, s.labels.data(), s.rows), QMX_STATUS_INVALID_ARGUMENT);
  std::vector<int64_t> again(static_cast<size_t>(s.rows));
  EXPECT_EQ(qmx_multimodal_classifier_predict_labels(c.ctx, w, 3, s.views, again.data(), s.rows), QMX_STATUS_OK);
  // w was last fitted with 3 components on the same data as m, so its labels must equal those of
  // m. A refused refit that cleared the state would already fail the predict call above.
  EXPECT_EQ(again, predicted);
  qmx_multimodal_classifier_destroy(w);
  qmx_multimodal_classifier_destroy(m);
  qmx_params_destroy(params);
  qmx_params_destroy(wide);
}

}  // namespace
