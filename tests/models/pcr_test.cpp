// Principal component regression.
#include "models/pcr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures/pls_family.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;
using Vec = std::vector<double>;

// Builds on the shared PLS configuration with the SVD solver and then switches the algorithm to
// PCR. Scores are stored unless the caller passes 0, which the storage test below relies on.
Config pcr_config(int32_t K, int32_t store_scores = 1) {
  Config c = pls_test::make_config(QMX_SOLVER_SVD, K, store_scores);
  c.algorithm = QMX_ALGO_PCR;
  return c;
}

// Reference: scikit-learn PCA on the centred (and ddof=1 scaled) X followed by
// LinearRegression of Y on the scores (tests/fixtures/gen_pls_family.py).
TEST(Pcr, MatchesPcaFollowedByLinearRegression) {
  using namespace pls_family;
  for (const PcrCase& c : kPcrCases) {
    SCOPED_TRACE(c.name);
    // The fixture's kY is row-major with kQ columns, but a case may use just the first c.q of
    // them. They are repacked with stride c.q, so entry (i, m) moves from i * kQ + m to i * c.q +
    // m and the view over Y has no gaps.
    Vec Y(static_cast<size_t>(kN * c.q));
    for (int i = 0; i < kN; ++i) {
      for (int m = 0; m < c.q; ++m) Y[i * c.q + m] = kY[i * kQ + m];
    }
    Config config = pcr_config(c.k);
    config.scale_x = c.scale;
    config.scale_y = c.scale;
    Context ctx;
    ModelHolder model;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, pls_test::rowmajor(kX, kN, kP), pls_test::rowmajor(Y.data(), kN, c.q),
                                   model),
              QMX_STATUS_OK)
        << ctx.error;
    const size_t pK = static_cast<size_t>(kP * c.k);
    pls_test::expect_close(model->x_weights, c.x_weights, pK, 1e-10, "x_weights");
    EXPECT_EQ(model->x_loadings, model->x_weights);
    // Orthonormal weights equal to the loadings: the rotations are the weights.
    pls_test::expect_close(model->x_rotations, model->x_weights.data(), pK, 1e-12, "x_rotations");

    Vec pred(static_cast<size_t>(kNTest * c.q));
    ASSERT_EQ(qmx::core::predict_into(&ctx, *model, pls_test::rowmajor(kXTest, kNTest, kP),
                                      pls_test::rowmajor(pred.data(), kNTest, c.q)),
              QMX_STATUS_OK);
    pls_test::expect_close(pred, c.pred, pred.size(), 1e-10, "predictions");
  }
}

TEST(Pcr, ScoresAndTheirStorage) {
  const pls_test::Data d = pls_test::make_data(30, 10, 2, 13);
  const int64_t K = 4;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_pcr_svd(nullptr, pcr_config(K), d.x_view(), d.y_view(), model), QMX_STATUS_OK);
  // The expected scores are rebuilt from the fitted weights and the model's own centring and
  // scaling, giving a row-major n by K matrix of 30 * 4 = 120 values.
  const Vec T = pls_test::matmul(pls_test::centred_scaled(d, *model), model->x_weights, d.n, d.p, K);
  pls_test::expect_close(model->x_scores, T.data(), T.size(), 1e-12, "x_scores");
  // Singular vectors are determined only up to sign, so the fit must fix one: in each weight
  // column the entry of largest magnitude is positive. Column j of the row-major p by K matrix is
  // read at l * K + j, and the strict comparison keeps the first entry on a tie.
  for (int64_t j = 0; j < K; ++j) {
    int64_t best = 0;
    for (int64_t l = 1; l < d.p; ++l) {
      if (std::fabs(model->x_weights[l * K + j]) > std::fabs(model->x_weights[best * K + j])) best = l;
    }
    EXPECT_GT(model->x_weights[best * K + j], 0.0) << j;
  }
  ASSERT_EQ(model->y_scores.size(), T.size());

  // The holder still carries the previous model with its scores, so empty vectors here also show
  // that the refit left none of them behind.
  ASSERT_EQ(qmx::core::fit_pcr_svd(nullptr, pcr_config(K, 0), d.x_view(), d.y_view(), model), QMX_STATUS_OK);
  EXPECT_TRUE(model->x_scores.empty());
  EXPECT_TRUE(model->y_scores.empty());
}

// Orthogonal centred columns and a target orthogonal to both: the Y loadings vanish and
// so does the stored y score.
TEST(Pcr, TargetOrthogonalToTheScoresGivesZeroYLoadingsAndScores) {
  // The columns are (2, -2, 2, -2, 0, 0) and (1, 1, -1, -1, 0, 0): both sum to zero, their dot
  // product is zero, and their sums of squares, 16 and 4, differ. The target is nonzero only in
  // the two rows where X is zero, so its products with X vanish exactly and the checks below can
  // use exact equality.
  const Vec X = {2.0, 1.0, -2.0, 1.0, 2.0, -1.0, -2.0, -1.0, 0.0, 0.0, 0.0, 0.0};
  const Vec y = {0.0, 0.0, 0.0, 0.0, 1.0, -1.0};
  Config config = pcr_config(2);
  config.scale_x = config.scale_y = 0;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(nullptr, config, pls_test::rowmajor(X.data(), 6, 2),
                                 pls_test::rowmajor(y.data(), 6, 1), model),
            QMX_STATUS_OK);
  EXPECT_EQ(model->y_loadings, (Vec{0.0, 0.0}));
  // Six rows by two components.
  EXPECT_EQ(model->y_scores, Vec(12, 0.0));
  EXPECT_EQ(model->coefficients, (Vec{0.0, 0.0}));
}

TEST(Pcr, Failures) {
  const pls_test::Data wide = pls_test::make_data(5, 8, 1, 17);
  struct Case {
    const char* name;
    int32_t K;
    int32_t center_x;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      // Centring leaves rank n - 1, so the last of n components has no variance.
      {"centred, K = n", 5, 1, QMX_STATUS_NUMERICAL_FAILURE, "PCR X covariance vanished at component 4"},
      {"uncentred, K = n", 5, 0, QMX_STATUS_OK, ""},
      {"no components", 0, 1, QMX_STATUS_INVALID_ARGUMENT, "PCR requires positive feature and component counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = pcr_config(c.K);
    config.center_x = c.center_x;
    Context ctx;
    // The holder starts non-null so that the last check can tell a failed fit that clears it from
    // one that leaves it untouched.
    ModelHolder model = std::make_unique<Model>();
    EXPECT_EQ(qmx::core::fit_pcr_svd(&ctx, config, wide.x_view(), wide.y_view(), model), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(static_cast<bool>(model), c.status == QMX_STATUS_OK);
  }
}

}  // namespace
