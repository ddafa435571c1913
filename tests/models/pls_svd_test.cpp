// PLS-SVD: leading singular pairs of X^T Y with only the cross-product deflated.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/pls_family.hpp"
#include "fixtures/wine_balanced.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;
using Vec = std::vector<double>;

Config pls_svd_config(int32_t K) {
  Config c = pls_test::make_config(QMX_SOLVER_SVD, K);
  c.algorithm = QMX_ALGO_PLS_SVD;
  c.deflation = QMX_DEFLATION_CANONICAL;
  return c;
}

// Reference: scikit-learn PLSSVD, whose svd_flip gives the same sign rule
// (tests/fixtures/gen_pls_family.py).
TEST(PlsSvd, MatchesScikitLearnPLSSVD) {
  using namespace pls_family;
  for (const PlsSvdCase& c : kPlsSvdCases) {
    SCOPED_TRACE(c.name);
    Config config = pls_svd_config(c.k);
    config.scale_x = c.scale;
    config.scale_y = c.scale;
    Context ctx;
    ModelHolder model;
    const qmx_matrix_view_t X = pls_test::rowmajor(kX, kN, kP);
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, X, pls_test::rowmajor(kY, kN, kQ), model), QMX_STATUS_OK) << ctx.error;
    const size_t pK = static_cast<size_t>(kP * c.k);
    pls_test::expect_close(model->x_weights, c.x_weights, pK, 1e-10, "x_weights");
    pls_test::expect_close(model->y_loadings, c.y_weights, static_cast<size_t>(kQ * c.k), 1e-10, "y_weights");
    EXPECT_EQ(model->x_rotations, model->x_weights);

    Vec T(static_cast<size_t>(kNTest * c.k));
    ASSERT_EQ(qmx::core::transform_into(&ctx, *model, pls_test::rowmajor(kXTest, kNTest, kP),
                                        pls_test::rowmajor(T.data(), kNTest, c.k)),
              QMX_STATUS_OK);
    // Raw columns reach ~100 without scaling, so the weights' 1e-11 differences show
    // a hundredfold in the scores.
    pls_test::expect_close(T, c.x_scores_test, T.size(), 1e-8, "transform of new rows");
    Vec T_train(static_cast<size_t>(kN * c.k));
    ASSERT_EQ(qmx::core::transform_into(&ctx, *model, X, pls_test::rowmajor(T_train.data(), kN, c.k)), QMX_STATUS_OK);
    pls_test::expect_close(T_train, model->x_scores.data(), T_train.size(), 1e-12, "transform of the training X");
  }
}

// X is never deflated: every loading is X^T t / t^T t of the same centred and scaled X,
// and the coefficients are W Q^T rescaled.
TEST(PlsSvd, LoadingsAndCoefficientsComeFromTheUndeflatedData) {
  const pls_test::Data d = pls_test::make_data(25, 8, 4, 31);
  const int64_t K = 3;
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(nullptr, pls_svd_config(3), d.x_view(), d.y_view(), model), QMX_STATUS_OK);
  const Vec Xs = pls_test::centred_scaled(d, *model);
  for (int64_t k = 0; k < K; ++k) {
    double tt = 0.0;
    for (int64_t i = 0; i < d.n; ++i) tt += model->x_scores[i * K + k] * model->x_scores[i * K + k];
    for (int64_t j = 0; j < d.p; ++j) {
      double xt = 0.0;
      for (int64_t i = 0; i < d.n; ++i) xt += Xs[i * d.p + j] * model->x_scores[i * K + k];
      EXPECT_NEAR(model->x_loadings[j * K + k], xt / tt, 1e-12) << j << "," << k;
    }
  }
  for (int64_t j = 0; j < d.p; ++j) {
    for (int64_t m = 0; m < d.q; ++m) {
      double b = 0.0;
      for (int64_t k = 0; k < K; ++k) b += model->x_weights[j * K + k] * model->y_loadings[m * K + k];
      EXPECT_EQ(model->coefficients[j * d.q + m], b * model->y_scale[m] / model->x_scale[j]);
    }
  }
}

TEST(PlsSvd, SingleTargetCoefficientsAreTheNormalisedCrossProduct) {
  const pls_test::Data d = pls_test::make_data(20, 7, 1, 41);
  ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(nullptr, pls_svd_config(1), d.x_view(), d.y_view(), model), QMX_STATUS_OK);
  const Vec Xs = pls_test::centred_scaled(d, *model);
  Vec xty(static_cast<size_t>(d.p), 0.0);
  double norm2 = 0.0;
  for (int64_t j = 0; j < d.p; ++j) {
    for (int64_t i = 0; i < d.n; ++i) xty[j] += Xs[i * d.p + j] * (d.Y[i] - model->y_mean[0]) / model->y_scale[0];
    norm2 += xty[j] * xty[j];
  }
  for (int64_t j = 0; j < d.p; ++j) {
    EXPECT_NEAR(model->coefficients[j], xty[j] / std::sqrt(norm2) * model->y_scale[0] / model->x_scale[j], 1e-12);
  }
}

TEST(PlsSvd, RankDeficientCrossProductFailsAndEmptiesTheHolder) {
  pls_test::Data d = pls_test::make_data(20, 6, 2, 51);
  for (int64_t i = 0; i < d.n; ++i) d.Y[i * 2 + 1] = d.Y[i * 2];  // X^T Y has rank 1
  Context ctx;
  ModelHolder model = std::make_unique<Model>();
  EXPECT_EQ(qmx::core::fit_model(&ctx, pls_svd_config(2), d.x_view(), d.y_view(), model), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "PLSSVD singular value vanished at component 1");
  EXPECT_FALSE(model);
}

// One-hot targets of K classes centre to rank K - 1: the K-th component is rounding, named as
// a vanished singular value, never a tie of that rounding's values (8).
TEST(PlsSvd, OnePastTheRankOfOneHotTargetsIsAVanishedValue) {
  for (const uint64_t seed : {3u, 17u, 29u, 41u, 53u}) {
    SCOPED_TRACE(seed);
    pls_test::Data d = pls_test::make_data(24, 12, 3, seed);
    for (int64_t i = 0; i < d.n; ++i) {
      for (int64_t m = 0; m < 3; ++m) d.Y[i * 3 + m] = m == i % 3 ? 1.0 : 0.0;
    }
    Context ctx;
    ModelHolder model;
    EXPECT_EQ(qmx::core::fit_model(&ctx, pls_svd_config(3), d.x_view(), d.y_view(), model),
              QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, "PLSSVD singular value vanished at component 2");
    ASSERT_EQ(qmx::core::fit_model(&ctx, pls_svd_config(2), d.x_view(), d.y_view(), model), QMX_STATUS_OK) << ctx.error;
  }
}

// Past the rank of X^T Y the deflated cross-product holds what the Gram matrices' earlier
// pairs missed rather than rounding. On a balanced wine subset (one-hot targets of three
// classes centre to rank 2; unscaled, proline dwarfs the rest) a third component repeated
// the first with status 0. Each case asks for one component more than X^T Y carries, then
// for exactly as many; the refusal is the same in other units.
TEST(PlsSvd, ComponentPastTheRankOfTheCrossProductIsRefused) {
  using namespace wine_balanced;
  struct Case {
    const char* name;
    int scale_x;
    int scale_power;  // X times 2^scale_power
    int64_t step;     // every step-th row of the subset
    int rank;         // of the centred X^T Y
  };
  const Case cases[] = {
      {"15 rows, unscaled", 0, 0, 1, 2},
      {"15 rows, unscaled, X x 2^150", 0, 150, 1, 2},
      {"15 rows, unscaled, X x 2^-150", 0, -150, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows = kN / c.step;
    Vec X, Y(static_cast<size_t>(rows * kClasses), 0.0);
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < kP; ++j) X.push_back(std::ldexp(kX[i * c.step * kP + j], c.scale_power));
      Y[i * kClasses + kLabels[i * c.step]] = 1.0;
    }
    Config config = pls_svd_config(c.rank + 1);
    config.scale_x = c.scale_x;
    const qmx_matrix_view_t Xv = pls_test::rowmajor(X.data(), rows, kP), Yv = pls_test::rowmajor(Y.data(), rows, kClasses);
    Context ctx;
    ModelHolder model = std::make_unique<Model>();
    EXPECT_EQ(qmx::core::fit_model(&ctx, config, Xv, Yv, model), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(std::string(ctx.error), "PLSSVD singular value vanished at component " + std::to_string(c.rank));
    EXPECT_FALSE(model);

    config.n_components = c.rank;
    ASSERT_EQ(qmx::core::fit_model(&ctx, config, Xv, Yv, model), QMX_STATUS_OK) << ctx.error;
    // The weights the data carry are orthonormal.
    const int64_t K = c.rank;
    for (int64_t a = 0; a < K; ++a) {
      for (int64_t b = 0; b <= a; ++b) {
        double wtw = 0.0;
        for (int64_t j = 0; j < kP; ++j) wtw += model->x_weights[j * K + a] * model->x_weights[j * K + b];
        EXPECT_NEAR(wtw, a == b ? 1.0 : 0.0, 1e-12) << a << "," << b;
      }
    }
  }
}

}  // namespace
