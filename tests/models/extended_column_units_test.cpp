// The extended fits with one column of X in units of its own beside the rest (a temperature,
// a count, a concentration in ppm). A fit on unscaled columns keeps every component the data
// hold however large the column is; a fit that scales its columns answers as with the column
// in its own units (bit for bit when the factor is a power of two); data that truly vanish
// (a constant column, collinear scores, a rank exhausted) are refused or end the component
// loop as before, at every power of two of the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_column_units.hpp"
#include "fixtures/extended_kernel_column.hpp"
#include "models/extended/continuum_regression.hpp"
#include "models/extended/cppls.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/lw_pls.hpp"
#include "models/extended/n_pls.hpp"
#include "models/extended/pls_cox.hpp"
#include "models/extended/pls_diagnostics.hpp"
#include "models/extended/pls_glm.hpp"
#include "models/extended/pls_lda.hpp"
#include "models/extended/pls_qda.hpp"
#include "models/extended/ridge.hpp"
#include "models/extended/sparse_pls_da.hpp"
#include "models/fits.hpp"
#include "models/model.hpp"
#include "support/param_names.hpp"

namespace {

namespace ecu = extended_column_units;
using ext_test::config_with;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::Config;

// All three are widened to int64_t so that products such as rows * kP are formed in 64 bits. The
// N-PLS case below reads each row of kP values as a 4 x 4 array, so a change of kP has to keep the
// two in step.
constexpr int64_t kN = ecu::kN, kP = ecu::kP, kNew = ecu::kNew;

// Column `column` of the row-major rows x kP matrix M times f.
std::vector<double> with_column(const double* M, int64_t rows, int64_t column, double f) {
  // The fixture is copied before it is changed, so calls with different factors do not compound. M
  // must hold at least rows * kP values. Training and new rows both pass through here: a fit on a
  // scaled column can only be asked to predict rows scaled by the same f.
  std::vector<double> X(M, M + rows * kP);
  // Row-major layout: column 2 of row 3 sits at 3 * kP + 2, so the step from one row's entry to
  // the next is kP.
  for (int64_t i = 0; i < rows; ++i) X[i * kP + column] *= f;
  return X;
}

// The divisor is n itself, with no correction for fitted components, so values for different
// component counts compare directly. n must be positive, as 0 would give 0 / 0, and predicted must
// hold at least n values.
double rmse(const std::vector<double>& predicted, const double* y, int64_t n) {
  double ss = 0.0;
  for (int64_t i = 0; i < n; ++i) ss += (predicted[i] - y[i]) * (predicted[i] - y[i]);
  return std::sqrt(ss / static_cast<double>(n));
}

// Evaluates y_mean + (x - x_mean) B for each row, so X must be in the units the model was fitted
// in. The ridge case further down uses the same form with zero means and its intercept in place of
// y_mean.
std::vector<double> affine_predictions(const std::vector<double>& x_mean, const std::vector<double>& y_mean,
                                       const std::vector<double>& B, const std::vector<double>& X, int64_t rows) {
  return ext_test::predict_affine(x_mean, y_mean, B, X, rows);
}

// Group and fused sparse PLS with column 2 times 1e9 against SIMPLS taken from its
// definitions in extended precision (tests/fixtures/gen_extended_column_units.py): every
// component is fitted, and the residuals fall with each.
TEST(ExtendedColumnUnits, SparseFitsMatchTheExtendedPrecisionReference) {
  struct Case {
    const char* name;
    const double* predictions;  // kMaxComponents x kNew
    const double* rmse;
    std::function<qmx_status_t(Context&, const Config&, const qmx_matrix_view_t&, const qmx_matrix_view_t&,
                               qmx::core::GroupSparsePlsResult&)>
        fit;
  };
  // Integer division makes runs of four neighbouring columns: 0 to 3 are group 0, 4 to 7 group 1.
  // The column in other units therefore shares a group with three ordinary ones.
  std::vector<int32_t> groups(kP);
  for (int64_t j = 0; j < kP; ++j) groups[j] = static_cast<int32_t>(j / 4);
  // One result type serves the three fits, which lets a single loop drive them. The group sparse
  // lambdas hold groups by reference, so it has to be declared first and outlive this table.
  const Case cases[] = {
      {"group sparse without a penalty", ecu::kPlainPredictions, ecu::kPlainRmse,
       [&](Context& ctx, const Config& c, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
           qmx::core::GroupSparsePlsResult& r) {
         return qmx::core::fit_group_sparse_pls(ctx, c, X, Y, groups, 0.0, r);
       }},
      {"group sparse, groups of four", ecu::kGroupPredictions, ecu::kGroupRmse,
       [&](Context& ctx, const Config& c, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
           qmx::core::GroupSparsePlsResult& r) {
         return qmx::core::fit_group_sparse_pls(ctx, c, X, Y, groups, 0.05, r);
       }},
      {"fused sparse", ecu::kFusedPredictions, ecu::kFusedRmse,
       [](Context& ctx, const Config& c, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
          qmx::core::GroupSparsePlsResult& r) { return qmx::core::fit_fused_sparse_pls(ctx, c, X, Y, 0.05, 0.0, r); }},
  };
  const std::vector<double> X = with_column(ecu::kX, kN, ecu::kColumn, ecu::kFactor);
  const std::vector<double> X_new = with_column(ecu::kXNew, kNew, ecu::kColumn, ecu::kFactor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double previous = 0.0;
    // Each count is a fresh fit with its own context and result, not one long fit cut short, so a
    // loop that ends early at A cannot be hidden by what an earlier count left behind.
    for (int32_t A = 1; A <= ecu::kMaxComponents; ++A) {
      SCOPED_TRACE(std::to_string(A) + " components");
      Context ctx;
      qmx::core::GroupSparsePlsResult r;
      // ASSERT rather than EXPECT: after a refused fit the means and coefficients read below would
      // not be filled.
      ASSERT_EQ(c.fit(ctx, config_with(A), rowmajor(X, kN, kP), rowmajor(ecu::kY, kN, 1), r), QMX_STATUS_OK);
      // A fit could return OK with fewer components than asked for, so the count is held
      // separately from the status.
      EXPECT_EQ(r.n_components, A);
      ext_test::expect_near_rel(affine_predictions(r.x_mean, r.y_mean, r.coefficients, X_new, kNew),
                                c.predictions + (A - 1) * kNew, kNew, 1e-8, "predictions");
      const double fitted = rmse(affine_predictions(r.x_mean, r.y_mean, r.coefficients, X, kN), ecu::kY, kN);
      EXPECT_NEAR(fitted, c.rmse[A - 1], 1e-8 * c.rmse[A - 1]);
      // At A = 1 there is nothing to compare with: previous still holds its initial 0.0, and no
      // RMSE lies below that.
      if (A > 1) {
        EXPECT_LT(fitted, previous);
      }
      previous = fitted;
    }
  }
}

// The fits that run the extended SIMPLS kernel on unscaled columns (and CPPLS's weight
// form, NIPALS), on spectra whose column of largest variance is multiplied by 1e8, 1e9 and
// 1e11, against PLS1 from its definition in 200-bit arithmetic on the same doubles
// (tests/fixtures/gen_extended_kernel_column.py): every component asked for is fitted and the
// predictions are the exact PLS's. The kernel's deflation leaves that column's rounding along
// the loading basis, which reached the later scores and ended the loop early.
TEST(ExtendedColumnUnits, KernelFitsGiveTheExactPls) {
  namespace ekc = extended_kernel_column;
  using Predict = std::function<qmx_status_t(Context&, int32_t A, const std::vector<double>& X,
                                             const std::vector<double>& X_new, std::vector<double>& out)>;
  // The view points at the fixture's static array. The lambdas below take it by reference, which
  // is enough because they are called only within this test.
  const auto y = rowmajor(ekc::kY, ekc::kN, 1);
  // Generic in the result type, since the weighted, group sparse and CPPLS results are different
  // types that share x_mean, y_mean and coefficients. The missing-aware fit has a prediction
  // function of its own and does not pass through here.
  const auto affine = [](const auto& r, const std::vector<double>& X_new) {
    return ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X_new, ekc::kNew);
  };
  struct Case {
    const char* name;
    double largest_factor;  // the fit is exact up to this factor
    Predict predict;
  };
  const Case cases[] = {
      {"missing-aware on complete data", 1e11,
       [&](Context& ctx, int32_t A, const std::vector<double>& X, const std::vector<double>& X_new,
           std::vector<double>& out) {
         qmx::core::WeightedPlsResult r;
         const qmx_status_t s =
             qmx::core::fit_missing_aware_nipals(ctx, config_with(A), rowmajor(X, ekc::kN, ekc::kP), y, r);
         qmx::core::predict_missing_aware_nipals(r, rowmajor(X_new, ekc::kNew, ekc::kP), out);
         return s;
       }},
      {"ridge PLS without a penalty", 1e11,
       [&](Context& ctx, int32_t A, const std::vector<double>& X, const std::vector<double>& X_new,
           std::vector<double>& out) {
         qmx::core::WeightedPlsResult r;
         const qmx_status_t s =
             qmx::core::fit_ridge_pls(ctx, config_with(A), rowmajor(X, ekc::kN, ekc::kP), y, 0.0, r);
         out = affine(r, X_new);
         return s;
       }},
      {"group sparse without a penalty", 1e11,
       [&](Context& ctx, int32_t A, const std::vector<double>& X, const std::vector<double>& X_new,
           std::vector<double>& out) {
         std::vector<int32_t> groups(ekc::kP);
         // Runs of five columns. With the penalty at 0.0 the grouping must not show: the
         // predictions are held to the same plain PLS as the other cases.
         for (int j = 0; j < ekc::kP; ++j) groups[j] = j / 5;
         qmx::core::GroupSparsePlsResult r;
         const qmx_status_t s =
             qmx::core::fit_group_sparse_pls(ctx, config_with(A), rowmajor(X, ekc::kN, ekc::kP), y, groups, 0.0, r);
         out = affine(r, X_new);
         return s;
       }},
      {"fused sparse without a penalty", 1e11,
       [&](Context& ctx, int32_t A, const std::vector<double>& X, const std::vector<double>& X_new,
           std::vector<double>& out) {
         qmx::core::GroupSparsePlsResult r;
         const qmx_status_t s =
             qmx::core::fit_fused_sparse_pls(ctx, config_with(A), rowmajor(X, ekc::kN, ekc::kP), y, 0.0, 0.0, r);
         out = affine(r, X_new);
         return s;
       }},
      {"CPPLS column form, gamma 0", 1e11,
       [&](Context& ctx, int32_t A, const std::vector<double>& X, const std::vector<double>& X_new,
           std::vector<double>& out) {
         qmx::core::CpplsResult r;
         // Naming the SIMPLS solver selects the column form of CPPLS; the weight form below is
         // reached by leaving the solver to config_with. Gamma 0 is the setting at which this form
         // has to agree with plain PLS.
         const qmx_status_t s = qmx::core::fit_cppls(ctx, config_with(A, QMX_SOLVER_SIMPLS),
                                                     rowmajor(X, ekc::kN, ekc::kP), y, 0.0, r);
         out = affine(r, X_new);
         return s;
       }},
      // Beyond 1e9 the inversion of P^T W its Part prescribes skips entries below 1e-12.
      {"CPPLS weight form", 1e9,
       [&](Context& ctx, int32_t A, const std::vector<double>& X, const std::vector<double>& X_new,
           std::vector<double>& out) {
         qmx::core::CpplsResult r;
         const qmx_status_t s =
             qmx::core::fit_cppls(ctx, config_with(A), rowmajor(X, ekc::kN, ekc::kP), y, 0.5, r);
         out = affine(r, X_new);
         return s;
       }},
  };
  for (int f = 0; f < ekc::kFactorCount; ++f) {
    const double factor = ekc::kFactors[f];
    SCOPED_TRACE("column " + std::to_string(ekc::kColumn) + " times " + std::to_string(factor));
    // Copied afresh for each factor. Scaling one buffer in place would multiply the factors
    // together: 1e8 followed by 1e9 would leave the column at 1e17.
    std::vector<double> X(ekc::kX, ekc::kX + ekc::kN * ekc::kP), X_new(ekc::kXNew, ekc::kXNew + ekc::kNew * ekc::kP);
    for (int i = 0; i < ekc::kN; ++i) X[i * ekc::kP + ekc::kColumn] *= factor;
    for (int i = 0; i < ekc::kNew; ++i) X_new[i * ekc::kP + ekc::kColumn] *= factor;
    for (const Case& c : cases) {
      // With factor 1e11 the weight form, whose limit is 1e9, is passed over while the cases with
      // a limit of 1e11 still run.
      if (factor > c.largest_factor) continue;
      SCOPED_TRACE(c.name);
      for (int32_t A = 1; A <= ekc::kMaxComponents; ++A) {
        SCOPED_TRACE(std::to_string(A) + " components");
        // The reference is laid out by factor, then component count, then new row. For f = 1 and A
        // = 2 the offset is (kMaxComponents + 1) * kNew: the whole block of the first factor, then
        // the one-component row of the second.
        const double* want = ekc::kPredictions + (f * ekc::kMaxComponents + A - 1) * ekc::kNew;
        // The tolerance is taken from the spread of the wanted predictions, not their size. A
        // large common offset in y would otherwise loosen the bound without the fit being any
        // better.
        const auto [lo, hi] = std::minmax_element(want, want + ekc::kNew);
        Context ctx;
        std::vector<double> got;
        ASSERT_EQ(c.predict(ctx, A, X, X_new, got), QMX_STATUS_OK) << ctx.error;
        // Checked before the loop indexes got, because the prediction functions size the vector
        // themselves.
        ASSERT_EQ(got.size(), static_cast<size_t>(ekc::kNew));
        for (int i = 0; i < ekc::kNew; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * (*hi - *lo)) << "new row " << i;
      }
    }
  }
}

// Fits on unscaled columns: with a column in other units every asked component is fitted,
// so the residuals of the training rows fall with each of 1 to 4 components, as they do in
// the column's own units.
using Predict =
    std::function<qmx_status_t(Context&, int32_t A, const std::vector<double>& X, std::vector<double>& fit)>;

// Here predict returns the fitted values of the training rows and takes no new rows, unlike the
// local alias of the same name in the test above.
struct UnscaledCase {
  const char* name;
  Predict predict;
};

// Weights repeat over five rows as 0.5, 0.625, 0.75, 0.875, 1.0. They are exact in binary and
// positive, so no row drops out of a weighted fit, and they are unequal, so the weighted mean
// differs in general from the plain one.
std::vector<double> weights() {
  std::vector<double> w(kN);
  for (int64_t i = 0; i < kN; ++i) w[i] = 0.5 + 0.125 * static_cast<double>(i % 5);
  return w;
}

// The table is built when the suite is instantiated and its lambdas run later, after this function
// has returned. They therefore capture y by value; the copied view stays valid because it points
// at the fixture's static array.
std::vector<UnscaledCase> unscaled_cases() {
  using qmx::core::WeightedPlsResult;
  const auto y = rowmajor(ecu::kY, kN, 1);
  // Builds one case for each solver. The inner lambda copies y and solver, since a reference to
  // either would dangle once this call and the enclosing function have returned.
  const auto weighted = [y](int32_t solver) -> Predict {
    return [y, solver](Context& ctx, int32_t A, const std::vector<double>& X, std::vector<double>& fit) {
      WeightedPlsResult r;
      const qmx_status_t s = qmx::core::fit_weighted_pls(ctx, config_with(A, static_cast<qmx_solver_t>(solver)),
                                                         rowmajor(X, kN, kP), y, weights(), r);
      fit = affine_predictions(r.x_mean, r.y_mean, r.coefficients, X, kN);
      return s;
    };
  };
  return {
      {"weighted PLS, SIMPLS", weighted(QMX_SOLVER_SIMPLS)},
      {"weighted PLS, NIPALS", weighted(QMX_SOLVER_NIPALS)},
      {"ridge PLS without a penalty",
       [y](Context& ctx, int32_t A, const std::vector<double>& X, std::vector<double>& fit) {
         WeightedPlsResult r;
         const qmx_status_t s = qmx::core::fit_ridge_pls(ctx, config_with(A), rowmajor(X, kN, kP), y, 0.0, r);
         fit = affine_predictions(r.x_mean, r.y_mean, r.coefficients, X, kN);
         return s;
       }},
      {"missing-aware",
       [y](Context& ctx, int32_t A, const std::vector<double>& X0, std::vector<double>& fit) {
         std::vector<double> X = X0;
         // One gap, at row 5 and column 7, away from the scaled column 2. The same X goes to the
         // prediction, so the gap must be handled there too: a NaN in the fitted values would make
         // the RMSE NaN, and the comparisons with it would fail.
         X[5 * kP + 7] = std::nan("");
         WeightedPlsResult r;
         const qmx_status_t s = qmx::core::fit_missing_aware_nipals(ctx, config_with(A), rowmajor(X, kN, kP), y, r);
         qmx::core::predict_missing_aware_nipals(r, rowmajor(X, kN, kP), fit);
         return s;
       }},
      {"random subspace of every column",
       [y](Context& ctx, int32_t A, const std::vector<double>& X, std::vector<double>& fit) {
         qmx::core::EnsemblePlsResult r;
         // The subspace is asked to be kP columns wide, as wide as X itself, so that the scaled
         // column is part of the fit whatever the draw.
         const qmx_status_t s =
             qmx::core::fit_random_subspace_pls(ctx, config_with(A), rowmajor(X, kN, kP), y, 1, kP, 7, r);
         fit = affine_predictions(r.x_mean, r.y_mean, r.coefficients, X, kN);
         return s;
       }},
      {"CPPLS weight form",
       [y](Context& ctx, int32_t A, const std::vector<double>& X, std::vector<double>& fit) {
         qmx::core::CpplsResult r;
         const qmx_status_t s = qmx::core::fit_cppls(ctx, config_with(A), rowmajor(X, kN, kP), y, 0.5, r);
         fit = affine_predictions(r.x_mean, r.y_mean, r.coefficients, X, kN);
         return s;
       }},
      {"N-PLS of 4 x 4 arrays",
       [y](Context& ctx, int32_t A, const std::vector<double>& X, std::vector<double>& fit) {
         Config c = config_with(A);
         // Centring of both blocks is set explicitly for this fit; the other cases take what
         // config_with gives them.
         c.center_x = c.center_y = 1;
         qmx::core::NPlsResult r;
         const qmx_status_t s = qmx::core::fit_n_pls(ctx, c, rowmajor(X, kN, kP), 4, 4, y, r);
         // The prediction returns a status of its own, which would otherwise replace that of a
         // failed fit.
         if (s != QMX_STATUS_OK) return s;
         return qmx::core::predict_n_pls(ctx, r, rowmajor(X, kN, kP), fit);
       }},
      {"LW-PLS weighted",
       [y](Context& ctx, int32_t A, const std::vector<double>& X, std::vector<double>& fit) {
         qmx::core::LwPlsResult r;
         // Fits and predicts in one call. No new rows are passed, so the predictions are those of
         // the training rows, and the caller checks that there are kN of them.
         const qmx_status_t s = qmx::core::fit_predict_lw_pls(ctx, config_with(A), rowmajor(X, kN, kP), y, 12, r);
         fit = r.predictions;
         return s;
       }},
      {"PLS-GLM, gaussian",
       [y](Context& ctx, int32_t A, const std::vector<double>& X, std::vector<double>& fit) {
         qmx::core::PlsGlmResult r;
         const qmx_status_t s =
             qmx::core::fit_pls_glm(ctx, A, qmx::core::GlmFamily::Gaussian, 50, 1e-10, rowmajor(X, kN, kP), y, r);
         // Predicted only from a completed fit. On failure the vector stays empty, and the
         // caller's assertion on the status ends the test before it is read.
         if (s == QMX_STATUS_OK) qmx::core::predict_pls_glm(r, rowmajor(X, kN, kP), fit);
         return s;
       }},
  };
}

class UnscaledColumnUnits : public ::testing::TestWithParam<UnscaledCase> {};

TEST_P(UnscaledColumnUnits, EveryComponentLowersTheResiduals) {
  const UnscaledCase& c = GetParam();
  // The factor 1.0 is the control in the column's own units. 2^30 is about 1.07e9, nearly the size
  // of 1e9, but multiplying by it is exact while 1e9 rounds the entries, so a failure at only one
  // of the two points to rounding rather than size.
  for (const double f : {1.0, 1e9, 0x1p30}) {
    SCOPED_TRACE("column 2 times " + std::to_string(f));
    const std::vector<double> X = with_column(ecu::kX, kN, 2, f);
    double previous = 0.0;
    for (int32_t A = 1; A <= ecu::kMaxComponents; ++A) {
      SCOPED_TRACE(std::to_string(A) + " components");
      Context ctx;
      std::vector<double> fit;
      ASSERT_EQ(c.predict(ctx, A, X, fit), QMX_STATUS_OK) << ctx.error;
      ASSERT_EQ(fit.size(), static_cast<size_t>(kN));
      const double e = rmse(fit, ecu::kY, kN);
      if (A > 1) {
        // The drop must exceed one part in a million: after 0.5 the next value has to lie below
        // 0.4999995. A component that was silently left out would repeat the previous residuals
        // and fail here, where a plain less-than might pass on rounding.
        EXPECT_LT(e, previous * (1.0 - 1e-6));
      }
      previous = e;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fits, UnscaledColumnUnits, ::testing::ValuesIn(unscaled_cases()),
                         param_names::ByName());

// The SIMPLS weights of PLS-QDA span as many directions as asked with a column in other units.
TEST(ExtendedColumnUnits, PlsQdaProjectsOnEveryComponent) {
  std::vector<int32_t> labels(kN);
  // Labels cycle 0, 1, 2 by row number, which fills the three classes evenly and keeps them the
  // same for every factor.
  for (int64_t i = 0; i < kN; ++i) labels[i] = static_cast<int32_t>(i % 3);
  for (const double f : {1.0, 1e9, 0x1p30}) {
    SCOPED_TRACE("column 2 times " + std::to_string(f));
    const std::vector<double> X = with_column(ecu::kX, kN, 2, f);
    Context ctx;
    qmx::core::PlsQdaResult r;
    ASSERT_EQ(qmx::core::fit_pls_qda(ctx, config_with(4), rowmajor(X, kN, kP), labels, r), QMX_STATUS_OK);
    // Fatal on a mismatch because the loop below uses 4 as the row stride of rotations_r; with
    // another count it would read the wrong entries.
    ASSERT_EQ(r.n_components, 4);
    for (int a = 0; a < 4; ++a) {
      double ss = 0.0;
      // Sums the squares of one component's weights: entry (j, a) of the kP x 4 row-major matrix
      // is at j * 4 + a. A component that was counted but not extracted would leave a column of
      // zeros and a sum of 0.
      for (int64_t j = 0; j < kP; ++j) ss += r.rotations_r[j * 4 + a] * r.rotations_r[j * 4 + a];
      EXPECT_GT(ss, 0.0) << "component " << a;
    }
    std::vector<double> scores;
    // Only the status is held. It shows that the class covariances of the projected scores can be
    // used with the column in other units.
    EXPECT_EQ(qmx::core::pls_qda_decision(ctx, r, rowmajor(X, kN, kP), scores), QMX_STATUS_OK) << ctx.error;
  }
}

// Fits that scale their columns: the column in other units gives the answer of the column
// in its own units, bit for bit at powers of two and to rounding at other factors.
using Answer = std::function<qmx_status_t(Context&, const std::vector<double>& X, const std::vector<double>& X_new,
                                          std::vector<double>& answer)>;

// The answer is the prediction for the new rows, which does not depend on the column's units.
// Coefficients would: multiplying a column by f divides its coefficient by f.
struct ScaledCase {
  const char* name;
  Answer answer;
};

std::vector<int32_t> classes() {
  std::vector<int32_t> labels(kN);
  // Cuts the response into three ordered classes: 0.3 gives 2, 0.0 gives 1 and -0.5 gives 0. Both
  // bounds are strict, so a value equal to 0.1 falls to class 1. The labels come from y alone and
  // stay fixed when X is scaled.
  for (int64_t i = 0; i < kN; ++i) labels[i] = ecu::kY[i] > 0.1 ? 2 : (ecu::kY[i] > -0.2 ? 1 : 0);
  return labels;
}

std::vector<ScaledCase> scaled_cases() {
  const auto y = rowmajor(ecu::kY, kN, 1);
  return {
      {"sparse PLS-DA",
       [](Context& ctx, const std::vector<double>& X, const std::vector<double>& X_new, std::vector<double>& out) {
         Config c = config_with(3);
         c.sparsity_lambda = 0.2;
         qmx::core::SparsePlsDaResult r;
         const qmx_status_t s = qmx::core::fit_sparse_pls_da(ctx, c, rowmajor(X, kN, kP), classes(), r);
         out = affine_predictions(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
         return s;
       }},
      {"continuum regression, columns scaled to unit spread",
       [y](Context& ctx, const std::vector<double>& X, const std::vector<double>& X_new, std::vector<double>& out) {
         qmx::core::WeightedPlsResult r;
         const qmx_status_t s =
             qmx::core::fit_continuum_regression(ctx, config_with(4), rowmajor(X, kN, kP), y, 1.0, r);
         out = affine_predictions(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
         return s;
       }},
      {"CPPLS, columns scaled to unit spread",
       [y](Context& ctx, const std::vector<double>& X, const std::vector<double>& X_new, std::vector<double>& out) {
         qmx::core::CpplsResult r;
         const qmx_status_t s =
             qmx::core::fit_cppls(ctx, config_with(4, QMX_SOLVER_SIMPLS), rowmajor(X, kN, kP), y, 1.0, r);
         out = affine_predictions(r.x_mean, r.y_mean, r.coefficients, X_new, kNew);
         return s;
       }},
      {"PLS-Cox",
       [](Context& ctx, const std::vector<double>& X, const std::vector<double>& X_new, std::vector<double>& out) {
         std::vector<double> times(kN);
         std::vector<int32_t> events(kN);
         for (int64_t i = 0; i < kN; ++i) {
           // Times are above 1 and rise with the response. The small term in i separates rows with
           // equal responses: rows 3 and 5 would differ by 0.02 instead of tying.
           times[i] = 1.0 + std::exp(ecu::kY[i]) + 0.01 * static_cast<double>(i);
           // Rows 0, 4, 8 and so on get 0, meaning censored, and the others 1, so the partial
           // likelihood sees both kinds.
           events[i] = i % 4 != 0;
         }
         qmx::core::PlsCoxResult r;
         const qmx_status_t s = qmx::core::fit_pls_cox(ctx, 3, 50, 1e-10, rowmajor(X, kN, kP), times, events, r);
         if (s == QMX_STATUS_OK) qmx::core::predict_pls_cox(r, rowmajor(X_new, kNew, kP), out);
         return s;
       }},
      {"ridge regression on scaled columns",
       [y](Context& ctx, const std::vector<double>& X, const std::vector<double>& X_new, std::vector<double>& out) {
         Config c;
         // Without this the penalty would act on coefficients in the column's own units, and the
         // answer would change with the factor.
         c.scale_x = 1;
         qmx::core::RidgeResult r;
         const qmx_status_t s = qmx::core::fit_ridge(ctx, c, rowmajor(X, kN, kP), y, 0.5,
                                                     qmx::core::RidgeSolver::Primal, true, r);
         // The ridge intercept already holds the effect of the centring, so the means passed are
         // zeros and the prediction is intercept + x B. Passing the real column means would
         // subtract them twice.
         out = affine_predictions(std::vector<double>(kP, 0.0), r.intercept, r.coefficients, X_new, kNew);
         return s;
       }},
  };
}

class ScaledColumnUnits : public ::testing::TestWithParam<ScaledCase> {};

// The base answer is taken at factor 1.0, which leaves the doubles unchanged, and each scaled run
// is compared with it rather than with an outside reference. This holds the effect of the units,
// not the correctness of the fit itself.
TEST_P(ScaledColumnUnits, AnswerOfTheColumnInItsOwnUnits) {
  const ScaledCase& c = GetParam();
  Context ctx;
  std::vector<double> base;
  ASSERT_EQ(c.answer(ctx, with_column(ecu::kX, kN, 2, 1.0), with_column(ecu::kXNew, kNew, 2, 1.0), base),
            QMX_STATUS_OK)
      << ctx.error;
  // Factors go both ways, as a column can be too small as well as too large. At 1e16 a sum mixing
  // column 2 with the others before scaling would round most of their digits away, since a double
  // carries about 16.
  for (const double f : {0x1p30, 0x1p-30, 1e9, 1e-9, 1e16}) {
    SCOPED_TRACE("column 2 times " + std::to_string(f));
    std::vector<double> got;
    ASSERT_EQ(c.answer(ctx, with_column(ecu::kX, kN, 2, f), with_column(ecu::kXNew, kNew, 2, f), got), QMX_STATUS_OK)
        << ctx.error;
    int exponent = 0;
    // frexp splits f into a fraction in [0.5, 1) and an exponent, and the fraction is exactly 0.5
    // only for a power of two. 2^30 gives 0.5 with exponent 31; 1e9 gives about 0.93 with exponent
    // 30.
    if (std::frexp(f, &exponent) == 0.5) {
      // Exact equality is a fair demand because a power of two changes only the exponents of the
      // column, so means and spreads scale without new rounding. It breaks if a fit scales by a
      // rounded reciprocal or compares with an absolute threshold.
      EXPECT_EQ(got, base);
    } else {
      ext_test::expect_near_rel(got, base, 1e-9, "answer");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fits, ScaledColumnUnits, ::testing::ValuesIn(scaled_cases()),
                         param_names::ByName());

// Data that truly vanish are still refused, or end the component loop, with the messages
// they always had, and so at every power of two of the data: a constant column whose mean
// is inexact (0.1 in every row) centres to rounding, not to zero.
struct VanishedCase {
  // Each check makes its own assertions, because the expected outcomes differ: some data are
  // refused with a message, others give an OK status with zero coefficients.
  const char* name;
  std::function<void(double scale)> check;  // the data times `scale`
};

std::vector<double> scaled(const double* v, size_t count, double f) {
  std::vector<double> out(v, v + count);
  for (double& x : out) x *= f;
  return out;
}

std::vector<double> with_constant_column(double f, int64_t column, double value) {
  std::vector<double> X = scaled(ecu::kX, kN * kP, f);
  // The constant is multiplied by f as well, so the whole matrix moves together and the column
  // keeps its size relative to the rest. A value of 0.0 stays zero at every f.
  for (int64_t i = 0; i < kN; ++i) X[i * kP + column] = value * f;
  return X;
}

// A model of the data (SIMPLS, two components, columns scaled) for the diagnostics.
qmx::core::ModelHolder diagnostics_model(const std::vector<double>& X) {
  Context ctx;
  qmx::core::ModelHolder model;
  Config c = config_with(2, QMX_SOLVER_SIMPLS);
  c.store_scores = 1;
  // EXPECT is needed here because ASSERT can only be used in a function that returns void.
  EXPECT_EQ(qmx::core::fit_model(&ctx, c, rowmajor(X, kN, kP), rowmajor(ecu::kY, kN, 1), model), QMX_STATUS_OK)
      << ctx.error;
  return model;
}

std::vector<VanishedCase> vanished_cases() {
  return {
      {"sparse PLS-DA, a constant column of 0.1",
       [](double f) {
         Context ctx;
         Config c = config_with(2);
         c.sparsity_lambda = 0.2;
         qmx::core::SparsePlsDaResult r;
         const std::vector<double> X = with_constant_column(f, 5, 0.1);
         EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, c, rowmajor(X, kN, kP), classes(), r),
                   QMX_STATUS_INVALID_ARGUMENT);
         EXPECT_STREQ(ctx.error, "sparse PLS-DA: zero-variance column in X cannot be scaled.");
       }},
      {"sparse PLS-DA, a zero column",
       [](double f) {
         Context ctx;
         // The sparsity is left at what config_with gives, so the refusal is also held apart from
         // the penalty set in the case above.
         qmx::core::SparsePlsDaResult r;
         const std::vector<double> X = with_constant_column(f, 9, 0.0);
         EXPECT_EQ(qmx::core::fit_sparse_pls_da(ctx, config_with(2), rowmajor(X, kN, kP), classes(), r),
                   QMX_STATUS_INVALID_ARGUMENT);
         EXPECT_STREQ(ctx.error, "sparse PLS-DA: zero-variance column in X cannot be scaled.");
       }},
      {"group sparse, a constant response of 0.1",
       [](double f) {
         Context ctx;
         // Only X is multiplied by f; the response stays at 0.1. What its centring leaves is
         // therefore rounding of fixed size beside an X that moves over many decades.
         const std::vector<double> X = scaled(ecu::kX, kN * kP, f), y(kN, 0.1);
         qmx::core::GroupSparsePlsResult r;
         ASSERT_EQ(qmx::core::fit_fused_sparse_pls(ctx, config_with(3), rowmajor(X, kN, kP), rowmajor(y, kN, 1), 0.0,
                                                   0.0, r),
                   QMX_STATUS_OK);
         // A vanished response is not an error: the fit returns OK and the coefficients must be
         // exactly zero. Tiny non-zero values would mean that a component had been drawn from the
         // rounding of the mean.
         EXPECT_EQ(r.coefficients, std::vector<double>(kP, 0.0));
       }},
      {"weighted PLS by NIPALS, a constant response of 0.1",
       [](double f) {
         Context ctx;
         const std::vector<double> X = scaled(ecu::kX, kN * kP, f), y(kN, 0.1);
         qmx::core::WeightedPlsResult r;
         // The unequal weights take the constant response through a weighted mean, which rounds
         // differently from the plain mean of the case above.
         ASSERT_EQ(qmx::core::fit_weighted_pls(ctx, config_with(3), rowmajor(X, kN, kP), rowmajor(y, kN, 1), weights(),
                                               r),
                   QMX_STATUS_OK);
         EXPECT_EQ(r.coefficients, std::vector<double>(kP, 0.0));
       }},
      {"the SIMPLS kernel, a rank-one X",
       [](double f) {
         std::vector<double> X(kN * kP), y(ecu::kY, ecu::kY + kN);
         for (int64_t i = 0; i < kN; ++i) {
           // Each row is a multiple of the fixture's first row, with column 3 as the multipliers.
           // The products are rounded, so X has rank one only up to rounding, and what is left
           // after the first component is small but need not be zero.
           for (int64_t j = 0; j < kP; ++j) X[i * kP + j] = f * ecu::kX[i * kP + 3] * ecu::kX[j];
         }
         qmx::core::SimplsFactors factors;
         qmx::core::Context kernel_ctx;
         // One component is in the data; the second of three asked for is refused, naming it.
         EXPECT_EQ(qmx::core::simpls_components(kernel_ctx, ext_test::centred(X, kN, kP), ext_test::centred(y, kN, 1),
                                                kN, kP, 1, 3, factors),
                   QMX_STATUS_NUMERICAL_FAILURE);
         // Components are numbered from 0 in the message, so component 1 is the second.
         EXPECT_STREQ(kernel_ctx.error, "SIMPLS covariance vanished at component 1");
         // The same data with one component must succeed, which shows that the refusal above comes
         // from the second component and not from X as a whole.
         ASSERT_EQ(qmx::core::simpls_components(kernel_ctx, ext_test::centred(X, kN, kP), ext_test::centred(y, kN, 1),
                                                kN, kP, 1, 1, factors),
                   QMX_STATUS_OK)
             << kernel_ctx.error;
         EXPECT_NE(factors.R[0], 0.0);
       }},
      {"PLS-LDA head, a score column a tenth of another",
       [](double f) {
         std::vector<double> T(kN * 2);
         std::vector<int32_t> labels(kN);
         for (int64_t i = 0; i < kN; ++i) {
           T[i * 2] = f * ecu::kX[i * kP + 4];
           // Makes the two score columns collinear up to rounding. With pooled variance s the
           // covariance is s times [1, 0.1; 0.1, 0.01], whose determinant 0.01 - 0.01 is zero in
           // exact arithmetic but may come out as a tiny non-zero number. The head has to judge it
           // against the size of its entries.
           T[i * 2 + 1] = T[i * 2] * 0.1;
           labels[i] = static_cast<int32_t>(i % 3);
         }
         Context ctx;
         qmx::core::PlsLdaHead head;
         EXPECT_EQ(qmx::core::fit_pls_lda_head(ctx, T, labels, kN, 2, 3, head), QMX_STATUS_NUMERICAL_FAILURE);
         EXPECT_STREQ(ctx.error, "failed to invert PLS-LDA pooled covariance");
       }},
      {"Hotelling T2, reference rows all alike",
       [](double f) {
         const std::vector<double> X = scaled(ecu::kX, kN * kP, f);
         const qmx::core::ModelHolder model = diagnostics_model(X);
         std::vector<double> reference;
         // Row 7 is appended three times. Identical rows have identical scores, so their variance
         // is zero from the first component on, and the message names component 0.
         for (int r = 0; r < 3; ++r) reference.insert(reference.end(), X.begin() + 7 * kP, X.begin() + 8 * kP);
         Context ctx;
         std::vector<double> t2;
         const qmx_matrix_view_t ref = rowmajor(reference, 3, kP);
         EXPECT_EQ(qmx::core::pls_hotelling_t2(ctx, *model, rowmajor(X, kN, kP), &ref, t2),
                   QMX_STATUS_NUMERICAL_FAILURE);
         EXPECT_STREQ(ctx.error, "Hotelling T2 reference variance is zero at component 0");
       }},
      {"DModX, reference rows in the model's span",
       [](double f) {
         const std::vector<double> X = scaled(ecu::kX, kN * kP, f);
         // The model is fitted on the scaled X, so its means and scales carry the factor f and the
         // reference rows built from them below are in the same units as X.
         const qmx::core::ModelHolder model = diagnostics_model(X);
         // x = mean + scale (P t) for a few score rows t: their residuals are rounding alone,
         // so the reference's residual scale is taken as 1.
         std::vector<double> reference(5 * kP);
         for (int r = 0; r < 5; ++r) {
           for (int64_t j = 0; j < kP; ++j) {
             const double z =
                 model->x_loadings[j * 2] * (0.3 * r - 0.5) + model->x_loadings[j * 2 + 1] * (0.2 - 0.1 * r);
             reference[r * kP + j] = model->x_mean[j] + model->x_scale[j] * z;
           }
         }
         Context ctx;
         std::vector<double> with_reference, without;
         const qmx_matrix_view_t ref = rowmajor(reference, 5, kP);
         ASSERT_EQ(qmx::core::pls_dmodx(ctx, *model, rowmajor(X, kN, kP), &ref, with_reference), QMX_STATUS_OK);
         ASSERT_EQ(qmx::core::pls_dmodx(ctx, *model, rowmajor(X, kN, kP), nullptr, without), QMX_STATUS_OK);
         // Exact equality with the call without a reference shows that the distances were left
         // undivided. Dividing by a residual scale made of rounding would blow them up by many
         // orders of magnitude.
         EXPECT_EQ(with_reference, without);
       }},
  };
}

class VanishedData : public ::testing::TestWithParam<VanishedCase> {};

TEST_P(VanishedData, RefusedAtEveryPowerOfTwo) {
  // 2^60 is about 1.2e18 and 2^-60 about 8.7e-19. Squares of the data then move by 2^120 either
  // way, well inside the range of a double, so neither overflow nor underflow interferes. A check
  // against a fixed absolute threshold would change its verdict across this range.
  for (const int k : {-60, 0, 60}) {
    SCOPED_TRACE("data times 2^" + std::to_string(k));
    GetParam().check(std::ldexp(1.0, k));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VanishedData, ::testing::ValuesIn(vanished_cases()),
                         param_names::ByName());

}  // namespace
