// Every fit of the model core, and the extended fits on its kernels, on the same data in
// other units: X or Y multiplied by 2^k scales every floating-point step exactly, so a fit
// whose answer at 2^k is not its answer at 1 times the right power of 2^k (or whose status
// differs) holds a test or a constant in absolute units. Centring without scaling keeps the
// data in the caller's units (a scaled fit sees the same working matrices at every k).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include <functional>
#include <limits>

#include "models/di_pls.hpp"
#include "models/extended/ensemble_pls.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/gpr_pls.hpp"
#include "models/extended/pls_lda.hpp"
#include "models/extended/pls_logistic.hpp"
#include "models/extended/pls_qda.hpp"
#include "models/extended/sparse_pls_da.hpp"
#include "models/fits.hpp"
#include "models/predict.hpp"
#include "pls_test_support.hpp"
#include "support/param_names.hpp"

namespace {

using pls_test::Config;
using pls_test::Context;
using pls_test::ModelHolder;

// Fits each case once on unscaled data, refits it with X or Y multiplied by powers of two, and
// compares the two answers through deviation, which applies the expected degree first. The core
// cases go through run, which calls fit_model or, for the other route, fit_di_pls with a target
// domain; the extended cases carry their own callable and return the values their fit hands out.
// Both suites build their data anew for every fit from the same make_data arguments, so the factor
// is the sole difference between two fits, and both check the status before they read any values.
enum class Route { kModel, kDiPls };

// Rows of kCases fill these fields by position, and the last three may be left out. A row that
// needs a late field must spell out the ones before it: DI-PLS legacy writes 0.0 for
// sparsity_lambda to reach di_lambda 1.0 and di_legacy 1.
struct Case {
  const char* name;
  Route route;
  int32_t algorithm, solver, deflation;
  int64_t q;
  int32_t components;
  // Degree of the coefficients in X and in Y: (-1, 1) for a regression, whose predictions
  // then scale with Y; (0, 0) for the two-block fits whose coefficients are products of
  // unit vectors and Y-free loadings.
  int coef_dx, coef_dy;
  // Stays the same at every factor, so the rows that set 0.3 rely on its effect not depending on
  // the units of the data.
  double sparsity_lambda = 0.0;
  double di_lambda = 0.0;
  int32_t di_legacy = 0;
};

const Case kCases[] = {
    {"NIPALS q1", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION, 1, 4, -1, 1},
    {"NIPALS q3", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, QMX_DEFLATION_REGRESSION, 3, 4, -1, 1},
    {"SIMPLS q1", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 1, 4, -1, 1},
    {"SIMPLS q3", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 3, 4, -1, 1},
    {"orthogonal scores q1", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_ORTHOGONAL_SCORES,
     QMX_DEFLATION_REGRESSION, 1, 4, -1, 1},
    {"orthogonal scores q3", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_ORTHOGONAL_SCORES,
     QMX_DEFLATION_REGRESSION, 3, 4, -1, 1},
    {"kernel q1", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_KERNEL_ALGORITHM, QMX_DEFLATION_REGRESSION, 1, 4,
     -1, 1},
    {"wide kernel q3", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_WIDE_KERNEL, QMX_DEFLATION_REGRESSION, 3, 4,
     -1, 1},
    {"SVD q1", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION, 1, 4, -1, 1},
    {"SVD q3", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION, 3, 4, -1, 1},
    {"power q1", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_POWER, QMX_DEFLATION_REGRESSION, 1, 4, -1, 1},
    {"power q3", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_POWER, QMX_DEFLATION_REGRESSION, 3, 4, -1, 1},
    {"randomized SVD q3", Route::kModel, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_RANDOMIZED_SVD, QMX_DEFLATION_REGRESSION,
     3, 4, -1, 1},
    {"PLS-DA SIMPLS q3", Route::kModel, QMX_ALGO_PLS_DA, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 3, 4, -1, 1},
    {"PCR", Route::kModel, QMX_ALGO_PCR, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION, 3, 4, -1, 1},
    {"canonical NIPALS", Route::kModel, QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_NIPALS, QMX_DEFLATION_CANONICAL, 3, 3, 0,
     0},
    {"canonical SVD", Route::kModel, QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL, 3, 3, 0, 0},
    {"PLS-SVD", Route::kModel, QMX_ALGO_PLS_SVD, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL, 3, 3, 0, 0},
    {"OPLS q1", Route::kModel, QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL, 1, 4, -1, 1},
    {"OPLS q3", Route::kModel, QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL, 3, 4, -1, 1},
    {"sparse SIMPLS", Route::kModel, QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 1, 4, -1, 1,
     0.3},
    {"sparse SIMPLS q3", Route::kModel, QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 3, 3, -1, 1,
     0.3},
    // The regularised DI-PLS at lambda 0 (a positive lambda is a penalty in data units);
    // the legacy form's lambda is a share, free of units.
    {"DI-PLS", Route::kDiPls, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 1, 4, -1, 1},
    {"DI-PLS legacy", Route::kDiPls, QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION, 1, 4, -1, 1,
     0.0, 1.0, 1},
};

// Factors from 2^-27, about 7.5e-9, to 2^30, about 1.1e9. Squared norms move twice as far, by
// 2^-54 and 2^60, so a fixed threshold on them is likely to be crossed, while such factors stay
// far inside the range of double.
constexpr int kExponents[] = {-27, -17, 23, 30};

struct Fit {
  qmx_status_t status = QMX_STATUS_OK;
  std::vector<double> coefficients, predictions;
};

// The case's fit of the 30 x 12 training rows scaled by (cx, cy), centred and not scaled,
// with its predictions of 10 new rows scaled by cx.
Fit run(const Case& c, double cx, double cy) {
  // The training and the new rows differ in the last argument. The comparison between factors
  // relies on make_data returning the same values for the same arguments in every call.
  pls_test::Data d = pls_test::make_data(30, 12, c.q, 5);
  pls_test::Data fresh = pls_test::make_data(10, 12, c.q, 6);
  for (double& v : d.X) v *= cx;
  for (double& v : d.Y) v *= cy;
  for (double& v : fresh.X) v *= cx;
  Config config = pls_test::make_config(c.solver, c.components, 0);
  config.algorithm = static_cast<qmx_algorithm_t>(c.algorithm);
  config.deflation = static_cast<qmx_deflation_t>(c.deflation);
  config.scale_x = 0;
  config.scale_y = 0;
  config.sparsity_lambda = c.sparsity_lambda;
  config.di_lambda = c.di_lambda;
  config.di_pls_legacy = c.di_legacy;
  Context ctx;
  ModelHolder model;
  Fit out;
  if (c.route == Route::kModel) {
    out.status = qmx::core::fit_model(&ctx, config, d.x_view(), d.y_view(), model);
  } else {
    // The target domain: the new rows on a sloped baseline, in the same units as X.
    std::vector<double> target = fresh.X;
    for (int64_t i = 0; i < fresh.n; ++i) {
      // The baseline rises from 0.3 cx in column 0 to 0.85 cx in column 11. Without the factor cx
      // it would not follow the data, and the target domain would pose a different problem at
      // every exponent.
      for (int64_t j = 0; j < fresh.p; ++j) target[i * fresh.p + j] += cx * (0.3 + 0.05 * static_cast<double>(j));
    }
    out.status = qmx::core::fit_di_pls(&ctx, config, d.x_view(), d.y_view(),
                                       pls_test::rowmajor(target.data(), fresh.n, fresh.p), model);
  }
  // The model is not read after a failed fit; both vectors stay empty, and the caller compares the
  // status before it uses them.
  if (out.status != QMX_STATUS_OK) return out;
  out.coefficients = model->coefficients;
  out.predictions.assign(static_cast<size_t>(fresh.n * c.q), 0.0);
  // EXPECT rather than ASSERT: gtest's fatal assertions return from the function without a value,
  // which a function returning Fit does not allow.
  EXPECT_EQ(qmx::core::predict_into(&ctx, *model, fresh.x_view(), pls_test::rowmajor(out.predictions.data(), fresh.n,
                                                                                       c.q)),
            QMX_STATUS_OK);
  return out;
}

// max |got - want c^degree| over max |want c^degree|.
double deviation(const std::vector<double>& want, const std::vector<double>& got, double c, int degree) {
  // The error is relative to the largest expected entry, not entry by entry, so a coefficient near
  // zero is not held to its own size. Example: want {2, 0.001} at c = 8 and degree -1 becomes
  // {0.25, 0.000125}; a got of {0.25, 0.000126} gives 1e-6 / 0.25 = 4e-6.
  double largest = 0.0, worst = 0.0;
  for (size_t e = 0; e < want.size(); ++e) {
    const double w = want[e] * std::pow(c, degree);
    largest = std::max(largest, std::fabs(w));
    worst = std::max(worst, std::fabs(got[e] - w));
  }
  // An expected answer of zeros has no scale to divide by, so the absolute error is returned
  // instead of a division by zero.
  return largest > 0.0 ? worst / largest : worst;
}

class FitsInDataUnits : public ::testing::TestWithParam<Case> {};

TEST_P(FitsInDataUnits, ScaledDataGiveTheScaledAnswer) {
  const Case& c = GetParam();
  const Fit base = run(c, 1.0, 1.0);
  ASSERT_EQ(base.status, QMX_STATUS_OK);
  const bool regression = c.coef_dx == -1 && c.coef_dy == 1;
  for (const int k : kExponents) {
    const double f = std::ldexp(1.0, k);
    // One input is scaled at a time while the other keeps factor 1, so a failure names the input
    // whose units matter.
    for (const bool on_x : {true, false}) {
      const Fit got = run(c, on_x ? f : 1.0, on_x ? 1.0 : f);
      const char* input = on_x ? "X" : "Y";
      ASSERT_EQ(got.status, base.status) << input << " at 2^" << k;
      // With coef_dx = -1 and X at 2^-17, the base coefficients are multiplied by 2^17 = 131072
      // before the comparison: X shrinks, so B has to grow for X B to stay the same.
      EXPECT_LE(deviation(base.coefficients, got.coefficients, f, on_x ? c.coef_dx : c.coef_dy), 1e-9)
          << "coefficients, " << input << " at 2^" << k;
      // Predictions of a regression scale with Y alone; the two-block fits predict no
      // quantity with a degree.
      if (regression) {
        // Training and new rows of X are scaled together, so the factor cancels in the predictions
        // and their degree in X is 0.
        EXPECT_LE(deviation(base.predictions, got.predictions, f, on_x ? 0 : 1), 1e-9)
            << "predictions, " << input << " at 2^" << k;
      }
    }
  }
}

// gtest requires the generated names to be unique within a suite, so a new row needs a name of its
// own.
INSTANTIATE_TEST_SUITE_P(CoreFits, FitsInDataUnits, ::testing::ValuesIn(kCases),
                         param_names::ByName());

// The extended fits: each answers with the values it hands out (predictions of new rows,
// probabilities, PRESS), of degree dx in X and dy in Y; an input whose scaling the fit
// cannot follow (a penalty in data units) is left out.
struct Extended {
  const char* name;
  // A false flag skips that input in the test below: ridge with 0.1 skips X, and the classifiers,
  // which are given labels instead of Y, skip Y.
  bool scales_x, scales_y;
  // Degrees of whatever the case returns: predictions have (0, 1), PRESS, a sum of squared Y
  // errors, has (0, 2), and probabilities have (0, 0).
  int dx, dy;
  // Fills the answer from training rows (X, Y, labels) and new rows, and `same` with what
  // must not move at all (a chosen count); returns the status.
  std::function<qmx_status_t(Context& ctx, const pls_test::Data& d, const std::vector<int32_t>& labels,
                             const pls_test::Data& fresh, std::vector<double>& answer, std::vector<double>& same)>
      run;
};

Config extended_config(int32_t solver, int32_t components) {
  Config c = pls_test::make_config(solver, components, 0);
  c.scale_x = 0;
  c.scale_y = 0;
  return c;
}

// y_mean + (x - x_mean) B of the new rows.
template <class Result>
std::vector<double> affine_predictions(const Result& r, const pls_test::Data& fresh) {
  // The target count comes from the length of y_mean. The coefficients are read as p x q
  // row-major, so the weight of column j for target m is at j * q + m.
  const int64_t q = static_cast<int64_t>(r.y_mean.size());
  std::vector<double> out(static_cast<size_t>(fresh.n * q));
  for (int64_t i = 0; i < fresh.n; ++i) {
    for (int64_t m = 0; m < q; ++m) {
      double s = r.y_mean[m];
      for (int64_t j = 0; j < fresh.p; ++j) s += (fresh.X[i * fresh.p + j] - r.x_mean[j]) * r.coefficients[j * q + m];
      out[i * q + m] = s;
    }
  }
  return out;
}

// A fit that fills an affine result, read through its predictions of the new rows.
template <class Result, class Fit>
qmx_status_t affine(Fit fit, const pls_test::Data& fresh, std::vector<double>& answer) {
  // Result is named by the caller and Fit is deduced from the callable; inside this template Fit
  // is that type, not the struct above. On failure answer is left as it was.
  Result r;
  const qmx_status_t s = fit(r);
  if (s == QMX_STATUS_OK) answer = affine_predictions(r, fresh);
  return s;
}

std::vector<Extended> extended_cases() {
  using D = pls_test::Data;
  using L = std::vector<int32_t>;
  using A = std::vector<double>;
  using qmx::core::WeightedPlsResult;
  const auto weights = [](const D& d) {
    std::vector<double> w(static_cast<size_t>(d.n));
    // Uneven weights from 0.5 to 1.1 that repeat every seven rows: row 8 gets 0.5 + 0.1 * 1 = 0.6.
    // They depend on the row number alone, so scaling the data leaves them unchanged.
    for (int64_t i = 0; i < d.n; ++i) w[i] = 0.5 + 0.1 * static_cast<double>(i % 7);
    return w;
  };
  const auto weighted = [weights](int32_t solver) {
    // Captures by value because this closure outlives the call that makes it. The inner one may
    // capture by reference, since affine runs it before returning.
    return [weights, solver](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
      return affine<WeightedPlsResult>(
          [&](WeightedPlsResult& r) {
            return qmx::core::fit_weighted_pls(ctx, extended_config(solver, 4), d.x_view(), d.y_view(), weights(d), r);
          },
          fresh, answer);
    };
  };
  const auto ridge = [](int32_t solver, double lambda) {
    // lambda goes to the fit as it is, without following the factor on X, which is why a positive
    // value limits the case to scaling Y.
    return [solver, lambda](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
      return affine<WeightedPlsResult>(
          [&](WeightedPlsResult& r) {
            return qmx::core::fit_ridge_pls(ctx, extended_config(solver, 4), d.x_view(), d.y_view(), lambda, r);
          },
          fresh, answer);
    };
  };
  const auto robust = [](int32_t legacy) {
    return [legacy](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
      Config c = extended_config(QMX_SOLVER_SIMPLS, 3);
      c.robust_pls_legacy = legacy;
      return affine<WeightedPlsResult>(
          [&](WeightedPlsResult& r) { return qmx::core::fit_robust_pls(ctx, c, d.x_view(), d.y_view(), 1.345, 5, r); },
          fresh, answer);
    };
  };
  const auto press = [](int32_t legacy) {
    return [legacy](Context& ctx, const D& d, const L&, const D&, A& answer, A& same) {
      Config c = extended_config(QMX_SOLVER_SIMPLS, 4);
      c.approximate_press_legacy = legacy;
      qmx::core::ApproximatePressResult r;
      const qmx_status_t s = qmx::core::approximate_press(ctx, c, d.x_view(), d.y_view(), 6, r);
      // PRESS is compared with degree 2 in Y: at 2^23 it has to grow by 2^46. The selected
      // component count goes to same, which is compared exactly.
      answer = r.press_per_component;
      same = {static_cast<double>(r.selected_n_components)};
      return s;
    };
  };
  using qmx::core::EnsemblePlsResult;
  return {
      {"weighted NIPALS", true, true, 0, 1, weighted(QMX_SOLVER_NIPALS)},
      {"weighted SIMPLS", true, true, 0, 1, weighted(QMX_SOLVER_SIMPLS)},
      {"ridge PLS without penalty", true, true, 0, 1, ridge(QMX_SOLVER_NIPALS, 0.0)},
      // A positive ridge_lambda is in X's squared units: Y alone scales.
      {"ridge PLS by NIPALS", false, true, 0, 1, ridge(QMX_SOLVER_NIPALS, 0.1)},
      {"ridge PLS by the kernel", false, true, 0, 1, ridge(QMX_SOLVER_SIMPLS, 0.1)},
      {"missing-aware", true, true, 0, 1,
       [](Context& ctx, const D& d0, const L&, const D& fresh, A& answer, A&) {
         D d = d0;
         // Entry 3 * 12 + 5 = 41, row 3 and column 5, goes missing in a copy, since d0 is const.
         // The new rows are left as they are, so this NaN does not enter the affine predictions as
         // input.
         d.X[3 * d.p + 5] = std::numeric_limits<double>::quiet_NaN();
         return affine<WeightedPlsResult>(
             [&](WeightedPlsResult& r) {
               return qmx::core::fit_missing_aware_nipals(ctx, extended_config(QMX_SOLVER_SIMPLS, 4), d.x_view(),
                                                          d.y_view(), r);
             },
             fresh, answer);
       }},
      {"group sparse without penalty", true, true, 0, 1,
       [](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
         std::vector<int32_t> groups(static_cast<size_t>(d.p));
         // Three neighbouring columns form a group: columns 6, 7 and 8 get 2, and the 12 columns
         // give groups 0 to 3.
         for (int64_t j = 0; j < d.p; ++j) groups[j] = static_cast<int32_t>(j / 3);
         return affine<qmx::core::GroupSparsePlsResult>(
             [&](qmx::core::GroupSparsePlsResult& r) {
               return qmx::core::fit_group_sparse_pls(ctx, extended_config(QMX_SOLVER_SIMPLS, 4), d.x_view(),
                                                      d.y_view(), groups, 0.0, r);
             },
             fresh, answer);
       }},
      {"bagging", true, true, 0, 1,
       [](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
         // The extra arguments are the same at every factor, and the comparison relies on the same
         // resamples being drawn each time.
         return affine<EnsemblePlsResult>(
             [&](EnsemblePlsResult& r) {
               return qmx::core::fit_bagging_pls(ctx, extended_config(QMX_SOLVER_SIMPLS, 4), d.x_view(), d.y_view(),
                                                 8, 3, r);
             },
             fresh, answer);
       }},
      {"boosting", true, true, 0, 1,
       [](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
         return affine<EnsemblePlsResult>(
             [&](EnsemblePlsResult& r) {
               return qmx::core::fit_boosting_pls(ctx, extended_config(QMX_SOLVER_SIMPLS, 3), d.x_view(),
                                                  d.y_view(), 8, 0.5, r);
             },
             fresh, answer);
       }},
      {"random subspace", true, true, 0, 1,
       [](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
         return affine<EnsemblePlsResult>(
             [&](EnsemblePlsResult& r) {
               return qmx::core::fit_random_subspace_pls(ctx, extended_config(QMX_SOLVER_SIMPLS, 4), d.x_view(),
                                                         d.y_view(), 8, 8, 3, r);
             },
             fresh, answer);
       }},
      {"approximate PRESS", true, true, 0, 2, press(0)},
      {"approximate PRESS legacy", true, true, 0, 2, press(1)},
      {"robust PRM", true, true, 0, 1, robust(0)},
      {"robust Huber", true, true, 0, 1, robust(1)},
      {"GPR-PLS", true, true, 0, 1,
       [](Context& ctx, const D& d, const L&, const D& fresh, A& answer, A&) {
         // This fit is read through its own predict call instead of affine_predictions. The
         // constants 1.0 and 1e-3 are not scaled with X or Y, so they must act relative to the
         // data for both inputs to pass.
         qmx::core::GprPlsResult r;
         const qmx_status_t s =
             qmx::core::fit_gpr_pls(ctx, extended_config(QMX_SOLVER_SIMPLS, 3), d.x_view(), d.y_view(), 1.0, 1e-3, 0, r);
         if (s != QMX_STATUS_OK) return s;
         return qmx::core::predict_gpr_pls(ctx, r, fresh.x_view(), answer);
       }},
      // Classifiers of the three classes i % 3: probabilities and decisions free of units.
      {"PLS-QDA", true, false, 0, 0,
       [](Context& ctx, const D& d, const L& labels, const D& fresh, A& answer, A&) {
         qmx::core::PlsQdaResult r;
         const qmx_status_t s =
             qmx::core::fit_pls_qda(ctx, extended_config(QMX_SOLVER_SIMPLS, 3), d.x_view(), labels, r);
         if (s != QMX_STATUS_OK) return s;
         return qmx::core::pls_qda_decision(ctx, r, fresh.x_view(), answer);
       }},
      {"PLS-LDA by SIMPLS", true, false, 0, 0,
       [](Context& ctx, const D& d, const L& labels, const D&, A& answer, A&) {
         // This fit takes the class labels as an n x 1 column of doubles, so they are converted
         // first; y has to outlive the call, which gets a view on it. The answer covers the
         // training rows, as no new rows are passed.
         const std::vector<double> y(labels.begin(), labels.end());
         qmx::core::PlsLdaResult r;
         const qmx_status_t s = qmx::core::fit_predict_pls_lda(ctx, extended_config(QMX_SOLVER_SIMPLS, 3), d.x_view(),
                                                               pls_test::rowmajor(y.data(), d.n, 1), 3, r);
         answer = r.decision_scores;
         return s;
       }},
      {"PLS-LDA by NIPALS", true, false, 0, 0,
       [](Context& ctx, const D& d, const L& labels, const D&, A& answer, A&) {
         const std::vector<double> y(labels.begin(), labels.end());
         qmx::core::PlsLdaResult r;
         const qmx_status_t s = qmx::core::fit_predict_pls_lda(ctx, extended_config(QMX_SOLVER_NIPALS, 3), d.x_view(),
                                                               pls_test::rowmajor(y.data(), d.n, 1), 3, r);
         answer = r.decision_scores;
         return s;
       }},
      {"PLS-logistic by NIPALS", true, false, 0, 0,
       [](Context& ctx, const D& d, const L& labels, const D&, A& answer, A&) {
         const std::vector<double> y(labels.begin(), labels.end());
         qmx::core::PlsLogisticResult r;
         const qmx_status_t s = qmx::core::fit_predict_pls_logistic(
             ctx, extended_config(QMX_SOLVER_NIPALS, 3), d.x_view(), pls_test::rowmajor(y.data(), d.n, 1), 3, r);
         answer = r.probabilities;
         return s;
       }},
      {"sparse PLS-DA", true, false, -1, 0,
       [](Context& ctx, const D& d, const L& labels, const D&, A& answer, A&) {
         Config c = extended_config(QMX_SOLVER_SIMPLS, 3);
         c.sparsity_lambda = 0.3;
         qmx::core::SparsePlsDaResult r;
         const qmx_status_t s = qmx::core::fit_sparse_pls_da(ctx, c, d.x_view(), labels, r);
         // The coefficients themselves are the answer here, hence degree -1 in X; the sparsity 0.3
         // stays fixed while X scales.
         answer = r.coefficients;
         return s;
       }},
  };
}

class ExtendedFitsInDataUnits : public ::testing::TestWithParam<Extended> {};

TEST_P(ExtendedFitsInDataUnits, ScaledDataGiveTheScaledAnswer) {
  const Extended& c = GetParam();
  struct Answer {
    qmx_status_t status;
    std::vector<double> values, same;
  };
  // The 30 x 12 training rows (classes i % 3) and 10 new rows, X times cx and Y times cy.
  const auto at = [&](double cx, double cy) {
    // Regenerated on every call, because the factors are applied in place; scaling a shared set
    // would compound them.
    pls_test::Data d = pls_test::make_data(30, 12, 1, 5);
    pls_test::Data fresh = pls_test::make_data(10, 12, 1, 6);
    for (double& v : d.X) v *= cx;
    for (double& v : d.Y) v *= cy;
    for (double& v : fresh.X) v *= cx;
    std::vector<int32_t> labels(static_cast<size_t>(d.n));
    // Ten rows per class. Labels get no factor, so a classifier is given the same classes at every
    // exponent.
    for (int64_t i = 0; i < d.n; ++i) labels[i] = static_cast<int32_t>(i % 3);
    Context ctx;
    Answer a;
    // The vector same stays empty for a case that does not fill it, and the final check then
    // compares two empty vectors.
    a.status = c.run(ctx, d, labels, fresh, a.values, a.same);
    return a;
  };
  const Answer base = at(1.0, 1.0);
  ASSERT_EQ(base.status, QMX_STATUS_OK);
  // An empty base would let deviation return 0 and the value comparisons pass without checking
  // anything.
  ASSERT_FALSE(base.values.empty());
  for (const int k : kExponents) {
    const double f = std::ldexp(1.0, k);
    for (const bool on_x : {true, false}) {
      if (on_x ? !c.scales_x : !c.scales_y) continue;
      const Answer got = at(on_x ? f : 1.0, on_x ? 1.0 : f);
      const char* input = on_x ? "X" : "Y";
      ASSERT_EQ(got.status, base.status) << input << " at 2^" << k;
      // Has to come before deviation, which indexes got by the length of base and does not look at
      // the length of got.
      ASSERT_EQ(got.values.size(), base.values.size()) << input << " at 2^" << k;
      EXPECT_LE(deviation(base.values, got.values, f, on_x ? c.dx : c.dy), 1e-9) << input << " at 2^" << k;
      EXPECT_EQ(got.same, base.same) << input << " at 2^" << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ExtendedFits, ExtendedFitsInDataUnits, ::testing::ValuesIn(extended_cases()),
                         param_names::ByName());

}  // namespace
