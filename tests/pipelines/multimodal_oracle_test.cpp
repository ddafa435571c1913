// Multimodal pipeline and classifier against scikit-learn (tests/fixtures/gen_multimodal.py):
// ColumnTransformer fused features, Ridge predictions, and multinomial LogisticRegression
// probabilities on NumPy SIMPLS scores of the fused features (with SciPy's minimum of the
// head's penalised objective beside them).
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/multimodal_ref.hpp"
#include "pipelines/multimodal_support.hpp"

namespace {

namespace ref = qmx::testing::multimodal_ref;
using qmx::testing::Sources;

// Views over the fixture's arrays.
struct Data {
  int64_t rows;
  // The metadata row count starts as 0 and is filled in by the constructor, once n is known.
  int64_t nir_shape[2], image_shape[3], meta_shape[2] = {0, 2};
  // Strides are in elements, for tightly packed arrays. The metadata has one number per row, so
  // its second stride plays no part and is 0.
  int64_t nir_strides[2] = {ref::kP, 1}, image_strides[3] = {ref::kH * ref::kW, ref::kW, 1}, meta_strides[2] = {1, 0};
  std::string cells;
  std::vector<uint64_t> offsets{0};
  // The views point into this object's own shape, stride, text and offset members. A copied or
  // moved object would keep pointers to the old one, so use it where it was made.
  qmx_multimodal_source_view_v1_t views[3];

  Data(const qmx_multimodal_source_spec_v1_t* specs, int64_t n, const double* nir, const double* image,
       const double* number, const char* const* cell_texts)
      : rows(n), nir_shape{n, ref::kP}, image_shape{n, ref::kH, ref::kW} {
    meta_shape[0] = n;
    // Offsets mark where each cell ends in the joined text: cells "ab", "" and "c" would give 0,
    // 2, 2, 3.
    for (int64_t i = 0; i < n; ++i) {
      cells += cell_texts[i];
      offsets.push_back(cells.size());
    }
    // Each view is made from the spec that the recipe also uses, so the identity check at fit
    // compares like with like.
    views[0] = Sources::view_of(specs[0], 2, nir_shape, nir_strides, nir);
    views[1] = Sources::view_of(specs[1], 3, image_shape, image_strides, image);
    views[2] = Sources::view_of(specs[2], 2, meta_shape, meta_strides, number);
    // The pointers are taken after the loop because growing the string or the vector may move its
    // storage.
    views[2].categorical_bytes = cells.data();
    views[2].categorical_bytes_len = cells.size();
    views[2].categorical_offsets = offsets.data();
  }
};

// The specs refer to the shape arrays stored beside them, so this object must outlive the create
// call that reads them.
struct Recipe {
  int64_t nir_shape[1] = {ref::kP}, image_shape[2] = {ref::kH, ref::kW}, meta_shape[1] = {2};
  qmx_multimodal_source_spec_v1_t specs[3];
  Recipe() {
    specs[0] = qmx::testing::nir_spec(nir_shape);
    specs[1] = qmx::testing::image_spec(image_shape, ref::kK);
    specs[2] = qmx::testing::metadata_spec(meta_shape);
    // The features are compared after weighting, so the weights must be those the reference was
    // computed with.
    for (int i = 0; i < 3; ++i) specs[i].weight = ref::kWeights[i];
  }
};

TEST(MultimodalOracle, FusedFeaturesAndRidgeMatchScikitLearn) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  Recipe recipe;
  // The last three values select early fusion, centring and no scaling, the combination that the
  // recipe check accepts.
  qmx_multimodal_recipe_v1_t r{sizeof r, 3, recipe.specs, ref::kAlpha, 1, 1, 0};
  qmx_multimodal_pipeline_s* p = nullptr;
  ASSERT_EQ(qmx_multimodal_pipeline_create(ctx, &r, &p), QMX_STATUS_OK);
  Data train(recipe.specs, ref::kRows, ref::kNir, ref::kImage, ref::kNumber, ref::kCells);
  Data fresh(recipe.specs, ref::kFresh, ref::kNirFresh, ref::kImageFresh, ref::kNumberFresh, ref::kCellsFresh);
  // The view type holds a non-const pointer, so the constant reference target needs a cast; here
  // it is input to the fit.
  const qmx_matrix_view_t y{const_cast<double*>(ref::kY), ref::kRows, 1, 1, 1, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_multimodal_pipeline_fit(ctx, p, 3, train.views, &y), QMX_STATUS_OK) << qmx_context_last_error(ctx);
  int64_t width = 0;
  ASSERT_EQ(qmx_multimodal_pipeline_transform_cols(p, &width), QMX_STATUS_OK);
  ASSERT_EQ(width, ref::kP + ref::kK + 1 + 3);

  // An ASSERT inside this lambda leaves the lambda alone, and the test goes on with the next call.
  const auto check_features = [&](const Data& d, const double* expected) {
    std::vector<double> got(static_cast<size_t>(d.rows * width));
    const qmx_matrix_view_t o{got.data(), d.rows, width, width, 1, QMX_DTYPE_F64, 0};
    ASSERT_EQ(qmx_multimodal_pipeline_transform(ctx, p, 3, d.views, &o), QMX_STATUS_OK);
    for (int64_t j = 0; j < width; ++j) {
      const bool pca = j >= ref::kP && j < ref::kP + ref::kK;
      // A PCA column's sign is open: align it on its largest reference entry.
      double sign = 1;
      if (pca) {
        // The largest entry is used because the sign of a value near zero could flip through
        // rounding.
        int64_t at = 0;
        for (int64_t i = 0; i < ref::kRows; ++i) {
          if (std::fabs(ref::kFused[i * width + j]) > std::fabs(ref::kFused[at * width + j])) at = i;
        }
        // The sign is found on the training rows even when fresh rows are being checked. The fresh
        // scores must then agree with that one choice, where aligning them on themselves could
        // hide a flip between fit and transform.
        std::vector<double> train_col(static_cast<size_t>(ref::kRows * width));
        const qmx_matrix_view_t t{train_col.data(), ref::kRows, width, width, 1, QMX_DTYPE_F64, 0};
        ASSERT_EQ(qmx_multimodal_pipeline_transform(ctx, p, 3, train.views, &t), QMX_STATUS_OK);
        // If the reference entry is -3 and ours is 3, the two tests differ and the column is
        // multiplied by -1.
        sign = (train_col[at * width + j] < 0) == (ref::kFused[at * width + j] < 0) ? 1 : -1;
      }
      for (int64_t i = 0; i < d.rows; ++i) {
        EXPECT_NEAR(sign * got[i * width + j], expected[i * width + j], 1e-9) << "row " << i << " column " << j;
      }
    }
  };
  check_features(train, ref::kFused);
  check_features(fresh, ref::kFusedFresh);  // unseen categories give zero indicators

  std::vector<double> pred(ref::kFresh);
  const qmx_matrix_view_t o{pred.data(), ref::kFresh, 1, 1, 1, QMX_DTYPE_F64, 0};
  ASSERT_EQ(qmx_multimodal_pipeline_predict(ctx, p, 3, fresh.views, &o), QMX_STATUS_OK);
  // Predictions need no sign alignment: flipping a feature flips its Ridge coefficient too, and
  // their product stays the same.
  for (int64_t i = 0; i < ref::kFresh; ++i) EXPECT_NEAR(pred[i], ref::kPredFresh[i], 1e-9) << i;
  qmx_multimodal_pipeline_destroy(p);
  qmx_context_destroy(ctx);
}

TEST(MultimodalOracle, ClassifierProbabilitiesMatchLogisticRegressionOnSimplsScores) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  Recipe recipe;
  qmx_params_s* params = qmx::testing::logistic_params(ctx, ref::kA, 500);
  qmx_multimodal_classifier_recipe_v1_t r{sizeof r, 3, recipe.specs, "models.classification.pls_logistic", params};
  qmx_multimodal_classifier_s* m = nullptr;
  ASSERT_EQ(qmx_multimodal_classifier_create(ctx, &r, &m), QMX_STATUS_OK);
  Data train(recipe.specs, ref::kRows, ref::kNir, ref::kImage, ref::kNumber, ref::kCells);
  Data fresh(recipe.specs, ref::kFresh, ref::kNirFresh, ref::kImageFresh, ref::kNumberFresh, ref::kCellsFresh);
  ASSERT_EQ(qmx_multimodal_classifier_fit(ctx, m, 3, train.views, ref::kLabels, ref::kRows), QMX_STATUS_OK)
      << qmx_context_last_error(ctx);
  std::vector<int64_t> classes(3);
  int64_t count = 0;
  ASSERT_EQ(qmx_multimodal_classifier_classes(m, classes.data(), 3, &count), QMX_STATUS_OK);
  // Probability columns follow the class order, so it has to match the reference before the
  // numbers can be compared.
  EXPECT_EQ(classes, std::vector<int64_t>(ref::kClasses, ref::kClasses + 3));
  std::vector<double> proba(ref::kFresh * 3);
  const qmx_matrix_view_t o{proba.data(), ref::kFresh, 3, 3, 1, QMX_DTYPE_F64, 0};
  // The signs of the scores do not matter here either, since a flipped score is made up for by a
  // flipped coefficient.
  ASSERT_EQ(qmx_multimodal_classifier_predict_proba(ctx, m, 3, fresh.views, &o), QMX_STATUS_OK);
  // The head's objective carries a small ridge term on unit-norm scores: it matches SciPy's
  // minimum of that objective closely and the unpenalised scikit-learn fit to a few 1e-3.
  for (size_t i = 0; i < proba.size(); ++i) {
    // The tight bound tests the solver against its own objective, while the loose one below leaves
    // room for the penalty that the scikit-learn fit lacks.
    EXPECT_NEAR(proba[i], ref::kProbaFreshPenalised[i], 1e-6) << i;
    EXPECT_NEAR(proba[i], ref::kProbaFresh[i], 5e-3) << i;
  }
  qmx_multimodal_classifier_destroy(m);
  qmx_params_destroy(params);
  qmx_context_destroy(ctx);
}

}  // namespace
