// Dual Ridge: the n x n route for training sets with fewer rows than features.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sweep/moments_test_support.hpp"
#include "sweep/ridge_dual.hpp"

namespace {

using moments_test::expect_field_near;
using qmx::core::Config;
using qmx::core::RidgeDualDesign;
using qmx::core::RidgeMomentFit;

// With 3 rows and 50 features the dual system is 3 x 3, where the primal one is 50 x 50.
constexpr int64_t kN = 3;
constexpr int64_t kP = 50;
constexpr int64_t kQ = 2;

struct Data {
  std::vector<double> X = moments_test::uniform(kN * kP, 3);
  std::vector<double> Y = moments_test::uniform(kN * kQ, 4);
  Data() {
    // The member initialisers have filled X before this body runs. Feature 7 has no spread, so it
    // exercises the rule that a zero scale is replaced by 1 to avoid a division by zero.
    for (int64_t i = 0; i < kN; ++i) X[i * kP + 7] = 0.0;  // a zero column
  }
};

// Both routes solve the same problem because (X'X + lambda I)^-1 X' equals X' (XX' + lambda I)^-1
// for lambda > 0. Agreement therefore checks the dual algebra along with the handling of means and
// scales.
TEST(RidgeDual, EqualsThePrimalMomentFit) {
  const Data d;
  const qmx::core::MomentStats stats = moments_test::moments_of(d.X, d.Y, kN, kP, kQ);
  struct Case {
    const char* name;
    // Without an intercept the centring flags have no effect: the second case leaves them on, yet
    // its means and intercepts must come out as 0.
    int ridge_fit_intercept, center_x, center_y, scale_x;
  } cases[] = {{"centred and scaled", 1, 1, 1, 1},
               {"no intercept, RMS scaling", 0, 1, 1, 1},
               {"Y centred only", 1, 0, 1, 0},
               {"raw", 1, 0, 0, 0}};
  for (const Case& c : cases) {
    Config config;
    config.ridge_fit_intercept = c.ridge_fit_intercept;
    config.center_x = c.center_x, config.center_y = c.center_y, config.scale_x = c.scale_x;
    qmx_context_s ctx;
    RidgeDualDesign design;
    // One design serves all the penalties below, since lambda enters only at the solve. No
    // held-out rows are passed, so there is no cross kernel to store.
    ASSERT_EQ(qmx::core::prepare_ridge_dual_design(&ctx, config, d.X, d.Y, kN, kP, kQ, design), QMX_STATUS_OK);
    EXPECT_EQ(design.n_heldout, 0);
    EXPECT_TRUE(design.cross_kernel.empty());
    for (const double lambda : {0.01, 1.0, 30.0}) {
      const std::string name = std::string(c.name) + ", lambda " + std::to_string(lambda);
      RidgeMomentFit dual, primal;
      ASSERT_EQ(qmx::core::fit_ridge_from_dual_design(&ctx, design, lambda, dual), QMX_STATUS_OK) << name;
      ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, stats, lambda, primal), QMX_STATUS_OK) << name;
      // The primal matrix has rank at most 3, and the other 47 directions are held up by lambda
      // alone, so small penalties amplify rounding. The scales involve no solve and get a tighter
      // bound.
      expect_field_near(dual.coefficients, primal.coefficients, 1e-9, name);
      expect_field_near(dual.intercept, primal.intercept, 1e-9, name);
      expect_field_near(dual.x_scale, primal.x_scale, 1e-12, name);
      EXPECT_EQ(dual.x_scale[7], 1.0) << name;
      // Coefficients are stored by feature, then target, so feature 7 owns entries 14 and 15. The
      // dual route forms them as a product with the feature's own column, which is all zeros, so
      // the result is exactly 0.
      for (int64_t j = 0; j < kQ; ++j) EXPECT_EQ(dual.coefficients[7 * kQ + j], 0.0) << name;
      if (c.ridge_fit_intercept == 0) {
        for (double v : dual.x_mean) EXPECT_EQ(v, 0.0) << name;
        for (double v : dual.intercept) EXPECT_EQ(v, 0.0) << name;
      }
    }
  }
}

// The same fit from the rows by QR, on wide rows (the QR of X^T) and tall ones ([X; root I]),
// under every centring and scaling: the moment route's fit up to rounding.
TEST(RidgeDual, RowsFitEqualsTheMomentFit) {
  struct Shape {
    int64_t n, p;
  };
  for (const Shape shape : {Shape{kN, kP}, Shape{40, 6}}) {
    std::vector<double> X = moments_test::uniform(shape.n * shape.p, 13), Y = moments_test::uniform(shape.n * kQ, 14);
    // Column 3 is used here because the tall shape has just 6 columns.
    for (int64_t i = 0; i < shape.n; ++i) X[i * shape.p + 3] = 0.0;  // a zero column
    const qmx::core::MomentStats stats = moments_test::moments_of(X, Y, shape.n, shape.p, kQ);
    struct Case {
      const char* name;
      int ridge_fit_intercept, center_x, center_y, scale_x;
    } cases[] = {{"centred and scaled", 1, 1, 1, 1},
                 {"no intercept, RMS scaling", 0, 1, 1, 1},
                 {"Y centred only", 1, 0, 1, 0},
                 {"raw", 1, 0, 0, 0}};
    for (const Case& c : cases) {
      Config config;
      config.ridge_fit_intercept = c.ridge_fit_intercept;
      config.center_x = c.center_x, config.center_y = c.center_y, config.scale_x = c.scale_x;
      qmx_context_s ctx;
      RidgeDualDesign design;
      // The trailing false leaves out the Gram matrix, which the rows route does not need.
      ASSERT_EQ(qmx::core::prepare_ridge_dual_design(&ctx, config, X, Y, shape.n, shape.p, kQ, design, false),
                QMX_STATUS_OK);
      EXPECT_TRUE(design.gram.empty());
      // One factor of the rows serves every penalty, the rows released after the first.
      RidgeDualDesign released = design;
      // The factor is declared outside the penalty loop because it has to survive from one lambda
      // to the next: the first call fills it and the later ones reuse it.
      qmx::core::RidgeRowsFactor factor;
      for (const double lambda : {0.01, 1.0, 30.0}) {
        const std::string name =
            std::to_string(shape.n) + " rows, " + c.name + ", lambda " + std::to_string(lambda);
        RidgeMomentFit rows, moments, shared;
        ASSERT_EQ(qmx::core::fit_ridge_from_rows(&ctx, design, lambda, rows), QMX_STATUS_OK) << name;
        ASSERT_EQ(qmx::core::fit_ridge_from_rows(&ctx, released, lambda, shared, &factor), QMX_STATUS_OK) << name;
        // Swapping with an empty vector frees the storage, which clear() need not do. From lambda
        // = 1 on, released has no rows left and the shared fit must work from the factor, while
        // design keeps its own copy.
        std::vector<double>().swap(released.x_train);
        // The factor does not depend on lambda, so reusing it must reproduce a fresh fit bit for
        // bit.
        EXPECT_EQ(shared.coefficients, rows.coefficients) << name;
        EXPECT_EQ(shared.intercept, rows.intercept) << name;
        ASSERT_EQ(qmx::core::fit_ridge_from_moments(&ctx, config, stats, lambda, moments), QMX_STATUS_OK) << name;
        expect_field_near(rows.coefficients, moments.coefficients, 1e-9, name);
        expect_field_near(rows.intercept, moments.intercept, 1e-9, name);
        for (int64_t j = 0; j < kQ; ++j) EXPECT_EQ(rows.coefficients[3 * kQ + j], 0.0) << name;
      }
      // No penalty: the zero column leaves the system singular on every route.
      RidgeMomentFit none;
      EXPECT_EQ(qmx::core::fit_ridge_from_rows(&ctx, design, 0.0, none), QMX_STATUS_NUMERICAL_FAILURE)
          << shape.n << " rows, " << c.name;
      EXPECT_STREQ(ctx.error, "sweep ridge solve failed");
      EXPECT_TRUE(none.coefficients.empty());
      EXPECT_EQ(qmx::core::fit_ridge_from_rows(&ctx, design, -1.0, none), QMX_STATUS_INVALID_ARGUMENT);
    }
  }
}

TEST(RidgeDual, ScaleIsTheRootMeanSquareWithoutCentring) {
  const Data d;
  Config config;
  config.ridge_fit_intercept = 0;
  qmx_context_s ctx;
  RidgeDualDesign design;
  ASSERT_EQ(qmx::core::prepare_ridge_dual_design(&ctx, config, d.X, d.Y, kN, kP, kQ, design), QMX_STATUS_OK);
  for (int64_t j = 0; j < kP; ++j) {
    double ss = 0.0;
    for (int64_t i = 0; i < kN; ++i) ss += d.X[i * kP + j] * d.X[i * kP + j];
    // The divisor is n = 3, not n - 1, because no mean has been estimated. The comparison is
    // exact, so even a change in the order of summation could break it through the last bit.
    EXPECT_EQ(design.x_scale[j], j == 7 ? 1.0 : std::sqrt(ss / kN)) << j;
    EXPECT_EQ(design.x_mean[j], 0.0);
  }
  // Both triangles of the Gram matrix are stored and agree.
  for (int64_t i = 0; i < kN; ++i)
    for (int64_t k = 0; k < kN; ++k) EXPECT_EQ(design.gram[i * kN + k], design.gram[k * kN + i]);
}

TEST(RidgeDual, Refusals) {
  Data d;
  // Two identical rows make the Gram matrix singular without a penalty.
  for (int64_t j = 0; j < kP; ++j) d.X[2 * kP + j] = d.X[kP + j];
  Config config;
  qmx_context_s ctx;
  RidgeDualDesign design;
  ASSERT_EQ(qmx::core::prepare_ridge_dual_design(&ctx, config, d.X, d.Y, kN, kP, kQ, design), QMX_STATUS_OK);
  RidgeMomentFit fit;
  fit.intercept = {5.0};
  // The refusal must leave the earlier intercept of 5 in place. The same design is solvable at
  // lambda = 1 further down, because the penalty lifts the zero eigenvalue left by the repeated
  // row.
  EXPECT_EQ(qmx::core::fit_ridge_from_dual_design(&ctx, design, 0.0, fit), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "sweep dual Ridge solve failed");
  EXPECT_EQ(fit.intercept, std::vector<double>{5.0});
  EXPECT_EQ(qmx::core::fit_ridge_from_dual_design(&ctx, design, -0.5, fit), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "sweep ridge lambda must be finite and >= 0");

  // The bare solve sets no message.
  ctx.error[0] = '\0';
  std::vector<double> alpha;
  EXPECT_EQ(qmx::core::solve_dual_alpha(&ctx, design, 0.0, alpha), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "");
  ASSERT_EQ(qmx::core::solve_dual_alpha(&ctx, design, 1.0, alpha), QMX_STATUS_OK);
  EXPECT_EQ(alpha.size(), static_cast<size_t>(kN * kQ));

  // A refused preparation leaves the design as it was.
  struct Case {
    const char* name;
    uint64_t n, p, q;
    const char* message;
  } cases[] = {
      {"no rows", 0, kP, kQ, "sweep dual Ridge requires non-empty train matrices"},
      {"no targets", kN, kP, 0, "sweep dual Ridge requires non-empty train matrices"},
      {"sizes disagree with the vectors", kN, kP - 1, kQ, "sweep dual Ridge received inconsistent train matrices"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::core::prepare_ridge_dual_design(&ctx, config, d.X, d.Y, c.n, c.p, c.q, design),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(design.n_train, kN) << c.name;
  }
  RidgeDualDesign torn = design;
  // The penalty passed next is valid, so the refusal can only come from the design, whose scales
  // now number 49 for 50 features.
  torn.x_scale.pop_back();
  EXPECT_EQ(qmx::core::fit_ridge_from_dual_design(&ctx, torn, 1.0, fit), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "sweep dual Ridge design is inconsistent");
}

}  // namespace
