// ZAD-PLS operator selection: scores against an independent oracle, the choice rule, the
// final model, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "preprocessing/pipeline/pipeline.hpp"
#include "sweep/operator_bank.hpp"
#include "zad/strict_operator.hpp"
#include "zad/zad_selection_test_support.hpp"

namespace {

using namespace zad_sel_test;
using qmx::core::Context;
using qmx::core::ZadGlobalSelectionResult;
namespace ref = zad_selection_ref;

constexpr double kInf = std::numeric_limits<double>::infinity();

using Selection = zad_sel_test::Selection<ZadGlobalSelectionResult>;

Selection select(const Config& config, const OperatorBank& b, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                 const ValidationPlan& plan, int32_t K) {
  return select_zad(config, b, X, Y, plan, K);
}

// The reference curves come from SciPy filters and R's pls::simpls.fit on every fold
// (tests/fixtures/gen_zad_selection.py); the final model is checked on the raw spectra.
TEST(ZadPlsSelection, ScoresEveryOperatorAndCountLikeTheSimplsOracle) {
  struct Case {
    int64_t q;
    const double* curves;
  };
  const Case cases[] = {{1, ref::kCurvesQ1}, {2, ref::kCurvesQ2}};
  for (const Case& c : cases) {
    const Reference data(c.q);
    const Selection r = select(simpls_config(), reference_bank(), data.x_view(), data.y_view(), data.plan, ref::kK);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << "q=" << c.q << ": " << r.message;
    EXPECT_EQ(r.message, "");
    const ZadGlobalSelectionResult& res = r.result;
    EXPECT_EQ(res.n_operators, ref::kOperators);
    EXPECT_EQ(res.max_components, ref::kK);
    EXPECT_EQ(res.operator_kinds, (std::vector<int64_t>{0, 8, 9, 7}));
    ASSERT_EQ(res.rmse_curves.size(), static_cast<size_t>(ref::kOperators * ref::kK));
    int64_t best = 0;
    for (int64_t e = 0; e < ref::kOperators * ref::kK; ++e) {
      EXPECT_NEAR(res.rmse_curves[e], c.curves[e], 1e-10)
          << "q=" << c.q << " operator " << e / ref::kK << " k " << e % ref::kK + 1;
      if (c.curves[e] < c.curves[best]) best = e;
    }
    for (int64_t i = 0; i < ref::kOperators; ++i) {
      const double* row = res.rmse_curves.data() + i * ref::kK;
      EXPECT_EQ(res.operator_scores[i], *std::min_element(row, row + ref::kK));
    }
    EXPECT_EQ(res.selected_operator_index, best / ref::kK) << "q=" << c.q;
    EXPECT_EQ(res.selected_n_components, best % ref::kK + 1) << "q=" << c.q;
    EXPECT_EQ(res.best_score, res.rmse_curves[best]);

    ASSERT_EQ(res.intercept.size(), static_cast<size_t>(c.q));
    ASSERT_EQ(res.input_coefficients.size(), static_cast<size_t>(ref::kP * c.q));
    ASSERT_EQ(res.predictions.size(), static_cast<size_t>(ref::kN * c.q));
    const std::vector<double> raw = affine(ref::kX, ref::kN, ref::kP, res.input_coefficients, res.intercept);
    for (size_t e = 0; e < raw.size(); ++e) EXPECT_NEAR(res.predictions[e], raw[e], 1e-10) << "q=" << c.q;
  }
}

TEST(ZadPlsSelection, IdentityBankFoldsNothing) {
  const Reference data(2);
  const Selection r = select(simpls_config(), bank({identity()}), data.x_view(), data.y_view(), data.plan, ref::kK);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  EXPECT_EQ(r.result.input_coefficients, r.result.coefficients);
  const std::vector<double> fitted = affine(ref::kX, ref::kN, ref::kP, r.result.coefficients, r.result.intercept);
  for (size_t e = 0; e < fitted.size(); ++e) EXPECT_NEAR(r.result.predictions[e], fitted[e], 1e-12);
}

TEST(ZadPlsSelection, EqualOperatorsKeepTheLowerPosition) {
  const Reference data(1);
  // Savitzky-Golay (5, 2) scores best on this data; its copy at position 2 ties exactly.
  const Selection r = select(simpls_config(), bank({identity(), savgol(5, 2), savgol(5, 2)}), data.x_view(),
                             data.y_view(), data.plan, ref::kK);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  const std::vector<double>& curves = r.result.rmse_curves;
  EXPECT_TRUE(std::equal(curves.begin() + ref::kK, curves.begin() + 2 * ref::kK, curves.begin() + 2 * ref::kK));
  EXPECT_EQ(r.result.selected_operator_index, 1);
}

// Two targets over three features (a1, a2, c). Training rows come in pairs that share a1,
// a2 and y1 and have opposite c and y2 = 0.001 c (pair number + 1); both test rows have
// c = 0. Every cross-product between the (a1, a2) block and the c block then cancels
// exactly, so components 1 and 2 live in the a block and component 3 on c alone, and the
// third component changes no test prediction: the scores of 2 and 3 components are equal
// to the last bit.
TEST(ZadPlsSelection, EqualScoresKeepTheSmallerComponentCount) {
  const double a[5][2] = {{1, 0.5}, {2, -1}, {-1, 1.5}, {0.5, 2}, {-2, -0.5}};
  std::vector<double> X, Y;
  for (int k = 0; k < 5; ++k) {
    for (const double c : {1.0, -1.0}) {
      X.insert(X.end(), {a[k][0], a[k][1], c});
      Y.insert(Y.end(), {a[k][0] + 2.0 * a[k][1], 0.001 * c * (k + 1)});
    }
  }
  X.insert(X.end(), {0.7, 0.2, 0.0, -0.3, 1.1, 0.0});
  Y.insert(Y.end(), {1.15, 0.03, 1.95, -0.02});
  ValidationPlan plan;
  plan.n_samples = 12;
  const std::vector<int64_t> train = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  plan.folds = {ValidationFold{train, {10}}, ValidationFold{train, {11}}};
  const Selection r =
      select(simpls_config(), bank({identity()}), view(X.data(), 12, 3), view(Y.data(), 12, 2), plan, 3);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  const std::vector<double>& curve = r.result.rmse_curves;
  EXPECT_GT(curve[0], curve[1]);
  EXPECT_EQ(curve[1], curve[2]);
  EXPECT_EQ(r.result.selected_n_components, 2);
}

// An operator whose fit fails in one fold loses all its candidates, silently; the others
// are untouched. Detrending the linear rows of fold 0's training set leaves nothing to fit.
// The first fold trains on straight rows only: detrending leaves nothing of them but
// rounding, in whatever units the spectra come.
TEST(ZadPlsSelection, AFoldFitFailureInvalidatesOnlyItsOperator) {
  const int64_t n = 12, p = 8;
  for (const int k : {0, -30, 30}) {
    SCOPED_TRACE("X times 2^" + std::to_string(k));
    std::vector<double> X, Y;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < p; ++j) {
        const double x = i < 6 ? 0.5 * i - 1.0 + (0.1 + 0.07 * i * i) * j : std::sin(0.8 * j + i) + 0.2 * j;
        X.push_back(std::ldexp(x, k));
      }
      Y.push_back(std::cos(1.3 * i) + 0.1 * i);
    }
    ValidationPlan plan;
    plan.n_samples = n;
    plan.folds = {ValidationFold{{0, 1, 2, 3, 4, 5}, {6}}, ValidationFold{{0, 1, 2, 3, 4, 6, 7, 8, 9, 10}, {11}}};
    const Selection r =
        select(simpls_config(), bank({identity(), detrend(1)}), view(X.data(), n, p), view(Y.data(), n, 1), plan, 2);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(std::isfinite(r.result.rmse_curves[0]));
    EXPECT_TRUE(std::isfinite(r.result.rmse_curves[1]));
    EXPECT_EQ(r.result.rmse_curves[2], kInf);
    EXPECT_EQ(r.result.rmse_curves[3], kInf);
    EXPECT_EQ(r.result.operator_scores[1], kInf);
    EXPECT_EQ(r.result.selected_operator_index, 0);
  }
}

// Float spectra at any strides score exactly as their widened, contiguous copy.
TEST(ZadPlsSelection, ReadsF32AndStridedViews) {
  const Small d;
  std::vector<float> xt(static_cast<size_t>(d.n * d.p));  // column-major floats
  std::vector<double> widened(xt.size());
  for (int64_t i = 0; i < d.n; ++i) {
    for (int64_t j = 0; j < d.p; ++j) {
      xt[j * d.n + i] = static_cast<float>(d.X[i * d.p + j]);
      widened[i * d.p + j] = static_cast<double>(xt[j * d.n + i]);
    }
  }
  const qmx_matrix_view_t x32{xt.data(), d.n, d.p, 1, d.n, QMX_DTYPE_F32, 0};
  const OperatorBank b = bank({identity(), savgol_derivative(5, 2, 1)});
  const Selection strided = select(simpls_config(), b, x32, d.y_view(), d.plan, 2);
  const Selection dense = select(simpls_config(), b, view(widened.data(), d.n, d.p), d.y_view(), d.plan, 2);
  ASSERT_EQ(strided.status, QMX_STATUS_OK) << strided.message;
  ASSERT_EQ(dense.status, QMX_STATUS_OK) << dense.message;
  EXPECT_EQ(strided.result.rmse_curves, dense.result.rmse_curves);
  EXPECT_EQ(strided.result.input_coefficients, dense.result.input_coefficients);
  EXPECT_EQ(strided.result.predictions, dense.result.predictions);
}

TEST(ZadPlsSelection, FailuresReportTheirStepAndResetTheResult) {
  const Small d;
  qmx::core::OperatorBank config_bank = bank({identity()});
  qmx::core::GatingStrategy gating;
  qmx::core::Pipeline pipeline;
  pipeline.entries = {snv(), savgol(5, 2)};
  std::vector<float> y32(d.Y.begin(), d.Y.end());
  const qmx_matrix_view_t y_f32{y32.data(), d.n, d.q, d.q, 1, QMX_DTYPE_F32, 0};

  struct Case {
    const char* name;
    OperatorBank bank;
    Config config;
    qmx_matrix_view_t Y;
    const ValidationPlan* plan;
    qmx_status_t status;
    const char* message;
  };
  Config with_bank = simpls_config(), with_gating = simpls_config(), with_pipeline = simpls_config();
  with_bank.operator_bank = &config_bank;
  with_gating.gating_strategy = &gating;
  with_pipeline.pipeline = &pipeline;
  const char* kNoFoldFits =
      "ZAD global selection found no finite candidate score: fold 0 fits no component under operator 0 (pipelines, "
      "operator banks and gating strategies are not yet supported by model_fit)";
  const Case cases[] = {
      // The SNV entry fails when its turn comes, after operator 0 was scored; a failing
      // entry before it would have been reported instead.
      {"SNV second", bank({identity(), snv()}), simpls_config(), d.y_view(), &d.plan, QMX_STATUS_UNSUPPORTED,
       "operator 4 is not a supported strict-linear ZAD operator"},
      {"bad parameter first", bank({{QMX_OPERATOR_IDENTITY, {1.0}}, snv()}), simpls_config(), d.y_view(), &d.plan,
       QMX_STATUS_INVALID_ARGUMENT, "ZAD identity does not accept parameters"},
      // The model fit refuses a bank or gating strategy, so no candidate survives; the first
      // fold's refusal says why.
      {"bank in the configuration", bank({identity()}), with_bank, d.y_view(), &d.plan, QMX_STATUS_NUMERICAL_FAILURE,
       kNoFoldFits},
      {"gating in the configuration", bank({identity()}), with_gating, d.y_view(), &d.plan,
       QMX_STATUS_NUMERICAL_FAILURE, kNoFoldFits},
      // Fold scores and folded coefficients treat the model as linear in Z.
      {"pipeline in the configuration", bank({identity()}), with_pipeline, d.y_view(), &d.plan, QMX_STATUS_UNSUPPORTED,
       "ZAD selection does not support a preprocessing pipeline"},
      // Scoring works on double copies; the refit passes the caller's F32 Y beside F64 Z.
      {"F32 Y", bank({identity()}), simpls_config(), y_f32, &d.plan, QMX_STATUS_DTYPE_MISMATCH,
       "X and Y must have the same floating dtype"},
  };
  for (const Case& c : cases) {
    const Selection r = select(c.config, c.bank, d.x_view(), c.Y, *c.plan, 3);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(r.result.rmse_curves.empty() && r.result.operator_kinds.empty() && r.result.n_operators == 0) << c.name;
  }
}

}  // namespace
