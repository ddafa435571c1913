// POP-PLS per-component operator selection: the SIMPLS oracle for an identity bank, the
// greedy and prefix rules, the matched-pair fold score, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/pop_pls_column_ref.hpp"
#include "fixtures/pop_pls_far_rows_ref.hpp"
#include "models/fixed_point_sets.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "zad/zad_selection_test_support.hpp"

namespace {

using namespace zad_sel_test;
using qmx::core::Context;
using qmx::core::ZadPerComponentSelectionResult;
namespace ref = zad_selection_ref;

using Selection = zad_sel_test::Selection<ZadPerComponentSelectionResult>;

constexpr double kInf = std::numeric_limits<double>::infinity();

Selection select(const Config& config, const OperatorBank& b, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                 const ValidationPlan& plan, int32_t K) {
  return select_pop(config, b, X, Y, plan, K);
}

// The first strict minimum of v[0..n).
int64_t first_min(const double* v, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (v[i] < v[best]) best = i;
  }
  return best;
}

// With the identity alone every component is a SIMPLS component: the prefix scores are the
// fold-averaged RMSEs of R's pls::simpls.fit on every fold and the final coefficients those
// of simpls.fit on all rows (tests/fixtures/gen_zad_selection.py).
TEST(PopPlsSelection, IdentityBankIsSimpls) {
  struct Case {
    int64_t q;
    const double* curves;
    const double* coefficients;
  };
  const Case cases[] = {{1, ref::kCurvesQ1, ref::kCoefQ1}, {2, ref::kCurvesQ2, ref::kCoefQ2}};
  for (const Case& c : cases) {
    const Reference data(c.q);
    const Selection r = select(simpls_config(), bank({identity()}), data.x_view(), data.y_view(), data.plan, ref::kK);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << "q=" << c.q << ": " << r.message;
    EXPECT_EQ(r.message, "");
    const ZadPerComponentSelectionResult& res = r.result;
    ASSERT_EQ(res.prefix_scores.size(), static_cast<size_t>(ref::kK));
    for (int64_t k = 0; k < ref::kK; ++k) {
      EXPECT_NEAR(res.prefix_scores[k], c.curves[k], 1e-10) << "q=" << c.q << " k=" << k + 1;
    }
    // One column: each greedy step had a single candidate, the prefix of its own length.
    EXPECT_EQ(res.component_scores, res.prefix_scores);
    const int64_t kept = first_min(c.curves, ref::kK) + 1;
    ASSERT_EQ(res.selected_n_components, kept) << "q=" << c.q;
    EXPECT_EQ(res.selected_operator_indices, std::vector<int64_t>(static_cast<size_t>(kept), 0));
    const double* expected = c.coefficients + (kept - 1) * ref::kP * c.q;
    ASSERT_EQ(res.coefficients.size(), static_cast<size_t>(ref::kP * c.q));
    for (int64_t e = 0; e < ref::kP * c.q; ++e) EXPECT_NEAR(res.coefficients[e], expected[e], 1e-8) << "q=" << c.q;
  }
}

// For one target the fold score is the matched-pair RMSE, so POP-PLS over the identity
// scores its prefixes as ZAD-PLS scores the identity's component counts.
TEST(PopPlsSelection, OneTargetPrefixScoresMatchZadPlsCurves) {
  const Reference data(1);
  const OperatorBank b = bank({identity()});
  const Selection pop = select(simpls_config(), b, data.x_view(), data.y_view(), data.plan, ref::kK);
  Context ctx;
  qmx::core::ZadGlobalSelectionResult zad;
  ASSERT_EQ(
      qmx::core::select_zad_global(ctx, simpls_config(), b, data.x_view(), data.y_view(), data.plan, ref::kK, zad),
      QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(pop.status, QMX_STATUS_OK) << pop.message;
  for (int64_t k = 0; k < ref::kK; ++k) EXPECT_NEAR(pop.result.prefix_scores[k], zad.rmse_curves[k], 1e-10);
}

// y is each spectrum's offset, which detrending removes. Comparing every observation of a
// fold with every prediction would favour the detrend's nearly constant predictions (see
// the generating script); matched pairs pick the identity, which fits.
TEST(PopPlsSelection, OneTargetScoresCompareMatchedPairs) {
  const ValidationPlan plan = interleaved_plan(ref::kOffsetN, 4);
  const Selection r =
      select(simpls_config(), bank({detrend(0), identity()}), view(ref::kOffsetX, ref::kOffsetN, ref::kOffsetP),
             view(ref::kOffsetY, ref::kOffsetN, 1), plan, 1);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  EXPECT_LT(r.result.component_scores[1], r.result.component_scores[0]);
  EXPECT_EQ(r.result.selected_operator_indices, (std::vector<int64_t>{1}));
}

TEST(PopPlsSelection, GreedyStepsAndPrefixesFollowTheirScores) {
  const Reference data(2);
  const Selection r = select(simpls_config(), reference_bank(), data.x_view(), data.y_view(), data.plan, ref::kK);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  const ZadPerComponentSelectionResult& res = r.result;
  const int64_t n_ops = ref::kOperators;
  EXPECT_EQ(res.n_operators, n_ops);
  EXPECT_EQ(res.max_components, ref::kK);
  EXPECT_EQ(res.operator_kinds, (std::vector<int64_t>{0, 8, 9, 7}));
  ASSERT_EQ(res.component_scores.size(), static_cast<size_t>(ref::kK * n_ops));
  for (int64_t k = 1; k <= ref::kK; ++k) {
    const double* row = res.component_scores.data() + (k - 1) * n_ops;
    // The prefix is scored again and must reproduce its step's winning score exactly.
    EXPECT_EQ(res.prefix_scores[k - 1], *std::min_element(row, row + n_ops)) << "k=" << k;
    if (k <= res.selected_n_components) {
      EXPECT_EQ(res.selected_operator_indices[k - 1], first_min(row, n_ops)) << "k=" << k;
    }
  }
  EXPECT_EQ(res.selected_n_components, first_min(res.prefix_scores.data(), ref::kK) + 1);
  EXPECT_EQ(res.best_score, res.prefix_scores[res.selected_n_components - 1]);
  EXPECT_EQ(res.input_coefficients, res.coefficients);
  const std::vector<double> fitted = affine(ref::kX, ref::kN, ref::kP, res.coefficients, res.intercept);
  ASSERT_EQ(res.predictions.size(), fitted.size());
  for (size_t e = 0; e < fitted.size(); ++e) EXPECT_NEAR(res.predictions[e], fitted[e], 1e-10);
}

TEST(PopPlsSelection, EqualCandidatesKeepTheLowerPosition) {
  const Reference data(1);
  const Selection r =
      select(simpls_config(), bank({savgol(5, 2), savgol(5, 2)}), data.x_view(), data.y_view(), data.plan, 3);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  for (int64_t c = 0; c < 3; ++c) EXPECT_EQ(r.result.component_scores[2 * c], r.result.component_scores[2 * c + 1]);
  EXPECT_EQ(r.result.selected_operator_indices,
            std::vector<int64_t>(static_cast<size_t>(r.result.selected_n_components), 0));
}

// The fold copies are kept while they fit in the memory of the operator matrices and made
// again on every visit otherwise (one identity: 5 folds x 30 rows x 50 values exceed one
// 48 x 48 matrix; four identities hold them). Both roads give the same numbers.
TEST(PopPlsSelection, KeptAndRemadeFoldCopiesAgree) {
  const Reference data(2);
  const Selection remade = select(simpls_config(), bank({identity()}), data.x_view(), data.y_view(), data.plan, 4);
  const Selection kept = select(simpls_config(), bank({identity(), identity(), identity(), identity()}), data.x_view(),
                                data.y_view(), data.plan, 4);
  ASSERT_EQ(remade.status, QMX_STATUS_OK) << remade.message;
  ASSERT_EQ(kept.status, QMX_STATUS_OK) << kept.message;
  EXPECT_EQ(kept.result.prefix_scores, remade.result.prefix_scores);
  EXPECT_EQ(kept.result.coefficients, remade.result.coefficients);
  EXPECT_EQ(kept.result.predictions, remade.result.predictions);
}

// The data are always centred and never scaled, and the component count is the caller's
// limit: the configuration's switches, count and pipeline leave the result as it is.
TEST(PopPlsSelection, ConfigurationBeyondTheAlgorithmIsNotUsed) {
  const Small d;
  const OperatorBank b = bank({identity(), savgol_derivative(5, 2, 1)});
  const Selection plain = select(simpls_config(), b, d.x_view(), d.y_view(), d.plan, 3);
  ASSERT_EQ(plain.status, QMX_STATUS_OK) << plain.message;
  qmx::core::Pipeline pipeline;
  pipeline.entries = {snv(), savgol(5, 2)};
  Config other = simpls_config();
  other.center_x = other.center_y = 0;
  other.scale_x = other.scale_y = 1;
  other.n_components = 7;
  other.pipeline = &pipeline;
  const Selection r = select(other, b, d.x_view(), d.y_view(), d.plan, 3);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  EXPECT_EQ(r.result.component_scores, plain.result.component_scores);
  EXPECT_EQ(r.result.prefix_scores, plain.result.prefix_scores);
  EXPECT_EQ(r.result.coefficients, plain.result.coefficients);
  EXPECT_EQ(r.result.predictions, plain.result.predictions);
}

TEST(PopPlsSelection, FailuresEndTheCallAndResetTheResult) {
  Small nan_row;
  nan_row.Y[1 * nan_row.q] = std::numeric_limits<double>::quiet_NaN();  // row 1 trains folds 0 and 2
  struct Case {
    const char* name;
    OperatorBank bank;
    qmx_matrix_view_t X, Y;
    ValidationPlan plan;
    int32_t K;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"a bad row, scored", bank({identity()}), nan_row.x_view(), nan_row.y_view(), nan_row.plan, 2,
       QMX_STATUS_INVALID_ARGUMENT, "Y train contains NaN or Inf"},
      // Every operator matrix is built before the first fold is read.
      {"SNV in the bank", bank({identity(), snv()}), nan_row.x_view(), nan_row.y_view(), nan_row.plan, 2,
       QMX_STATUS_UNSUPPORTED, "operator 4 is not a supported strict-linear ZAD operator"},
  };
  for (const Case& c : cases) {
    const Selection r = select(simpls_config(), c.bank, c.X, c.Y, c.plan, c.K);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(is_reset(r.result) && r.result.component_scores.empty()) << c.name;
  }
}

// Flat spectra that only shift with y: removing each spectrum's mean leaves nothing to
// extract, so the detrend candidate is degenerate in every fold. It scores +infinity and
// the identity is chosen, in either bank order.
TEST(PopPlsSelection, ADegenerateCandidateScoresInfinity) {
  const int64_t n = 12, p = 4;
  std::vector<double> X, Y;
  for (int64_t i = 0; i < n; ++i) {
    Y.push_back(std::cos(0.9 * static_cast<double>(i)) + 0.2 * static_cast<double>(i));
    X.insert(X.end(), static_cast<size_t>(p), Y.back());
  }
  const ValidationPlan plan = interleaved_plan(n, 3);
  for (const int32_t identity_at : {0, 1}) {
    const OperatorBank b = identity_at == 0 ? bank({identity(), detrend(0)}) : bank({detrend(0), identity()});
    const Selection r = select(simpls_config(), b, view(X.data(), n, p), view(Y.data(), n, 1), plan, 1);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << identity_at << ": " << r.message;
    EXPECT_EQ(r.message, "") << identity_at;
    ASSERT_EQ(r.result.component_scores.size(), 2u) << identity_at;
    EXPECT_TRUE(std::isfinite(r.result.component_scores[identity_at])) << identity_at;
    EXPECT_EQ(r.result.component_scores[1 - identity_at], std::numeric_limits<double>::infinity()) << identity_at;
    EXPECT_EQ(r.result.selected_operator_indices, std::vector<int64_t>{identity_at}) << identity_at;
    EXPECT_EQ(r.result.best_score, r.result.component_scores[identity_at]) << identity_at;
  }
}

// The reference data (first target) with column `column` of X changed by `edit`.
std::vector<double> with_column(int64_t column, double (*edit)(double, double), double value) {
  std::vector<double> X(ref::kX, ref::kX + ref::kN * ref::kP);
  for (int64_t i = 0; i < ref::kN; ++i) X[i * ref::kP + column] = edit(X[i * ref::kP + column], value);
  return X;
}

double times(double x, double f) { return x * f; }
double plus(double x, double v) { return x + v; }

double y_range(const std::vector<double>& y) {
  const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
  return *hi - *lo;
}

// One column in units of its own beside the rest: the components the other columns carry stay
// far above the rounding of what they are computed from, so every factor fits (some of these
// were refused, and the others chose other operators, with answers off by 0.4% of y's range).
// The selection, prefix scores and predictions are those of the selection computed exactly on
// the same doubles (200-bit mpmath, tests/fixtures/gen_pop_pls_column.py). The first step's
// candidates all follow the big column and differ by about 1 / factor (2e-11 at 1e9), far
// above their scores' rounding. The rest is within what rounding relative to the big column
// can move, eps times the factor relative to the other columns (16 of it).
TEST(PopPlsSelection, OneColumnInUnitsOfItsOwnGivesTheExactSelection) {
  namespace col = pop_pls_column_ref;
  const Reference data(1);
  const int* operators[] = {col::kOperators0, col::kOperators1, col::kOperators2, col::kOperators3};
  const int kept[] = {col::kKept0, col::kKept1, col::kKept2, col::kKept3};
  const double* prefix[] = {col::kPrefixScores0, col::kPrefixScores1, col::kPrefixScores2, col::kPrefixScores3};
  const double* predictions[] = {col::kPredictions0, col::kPredictions1, col::kPredictions2, col::kPredictions3};
  for (int e = 0; e < col::kFactors; ++e) {
    const double factor = col::kFactor[e];
    const std::vector<double> X = with_column(col::kColumn, times, factor);
    const Selection r = select(simpls_config(), reference_bank(), view(X.data(), ref::kN, ref::kP), data.y_view(),
                               data.plan, col::kK);
    if (r.status != QMX_STATUS_OK) {
      ADD_FAILURE() << "times " << factor << ": status " << r.status << " " << r.message;
      continue;
    }
    const double tol = 16.0 * 0x1p-52 * factor;
    EXPECT_EQ(r.result.selected_operator_indices,
              std::vector<int64_t>(operators[e], operators[e] + kept[e]))
        << "times " << factor;
    for (int64_t k = 0; k < col::kK; ++k) {
      EXPECT_NEAR(r.result.prefix_scores[k], prefix[e][k], tol * prefix[e][k]) << "times " << factor << ", k=" << k;
    }
    ASSERT_EQ(r.result.predictions.size(), static_cast<size_t>(ref::kN));
    const double range = y_range(data.Y);
    for (int64_t i = 0; i < ref::kN; ++i) {
      EXPECT_NEAR(r.result.predictions[i], predictions[e][i], tol * range) << "times " << factor << ", row " << i;
    }
  }
}

// One column on an offset far beyond its spread (about 0.4): centring removes it, so the
// answer is the answer on the same doubles without it (A0 = A - v, each subtraction exact),
// within what centring rounds off the column, 200 v eps over its spread of y's range. These
// offsets were refused: the rounding was judged by the rows before centring.
TEST(PopPlsSelection, OneColumnOnAnOffsetGivesTheAnswerWithoutIt) {
  const int64_t column = 24;
  const Reference data(1);
  const std::vector<double> spread_of = with_column(column, plus, 0.0);
  double lo = spread_of[column], hi = lo;
  for (int64_t i = 0; i < ref::kN; ++i) {
    lo = std::min(lo, spread_of[i * ref::kP + column]);
    hi = std::max(hi, spread_of[i * ref::kP + column]);
  }
  for (const double v : {4e10, 1e11, 1e12}) {
    const std::vector<double> A = with_column(column, plus, v);
    std::vector<double> A0 = A;
    for (int64_t i = 0; i < ref::kN; ++i) {
      A0[i * ref::kP + column] -= v;
      ASSERT_EQ(A0[i * ref::kP + column] + v, A[i * ref::kP + column]) << "+" << v << ", row " << i;
    }
    const Selection with = select(simpls_config(), reference_bank(), view(A.data(), ref::kN, ref::kP), data.y_view(),
                                  data.plan, ref::kK);
    const Selection without = select(simpls_config(), reference_bank(), view(A0.data(), ref::kN, ref::kP),
                                     data.y_view(), data.plan, ref::kK);
    ASSERT_EQ(without.status, QMX_STATUS_OK) << "+" << v << ": " << without.message;
    if (with.status != QMX_STATUS_OK) {
      ADD_FAILURE() << "+" << v << ": status " << with.status << " " << with.message;
      continue;
    }
    EXPECT_EQ(with.result.selected_operator_indices, without.result.selected_operator_indices) << "+" << v;
    const double tol = (1e-7 + 200.0 * v * 0x1p-52 / (hi - lo)) * y_range(data.Y);
    for (int64_t i = 0; i < ref::kN; ++i) {
      EXPECT_NEAR(with.result.predictions[i], without.result.predictions[i], tol) << "+" << v << ", row " << i;
    }
  }
}

// Two rows at the same far place (a sample measured twice, 1e6 and 1e8 times each column's
// spread away, tested in two folds so that every training fold holds one or both): beside
// them every loading is nearly the far rows' direction and the differences the deflation needs
// were lost, and the cross-product carried the far rows' rounding into every later component,
// so candidates were refused or scored off and the rows' order within their folds moved the
// answer (at 1e8 another selection, predictions 7% of y's range off; on the deep set, 15 rows
// whose later components stand at a noise 1e-11 of the far rows', nothing past 5 components).
// The selection, prefix scores and predictions are those computed exactly on the same doubles
// (200-bit mpmath, tests/fixtures/gen_pop_pls_far_rows.py), in the rows' order and with rows
// exchanged within their folds (the far ones among them). The first step's candidates all
// follow the far rows and differ by about 1 / offset, far above their scores' rounding; the
// later choices stand 6e-4 apart or more. The rest is within what rounding relative to the far
// rows moves: scores and predictions within eps times the offset (16 of it) of y's range. A
// plan that is no partition of the rows (one row left out of a fold) measures each fold's rows
// on its own and gives the same answer in either order.
TEST(PopPlsSelection, FarReplicateRowsGiveTheExactSelectionInAnyOrder) {
  namespace far = pop_pls_far_rows_ref;
  struct Case {
    std::string name;
    int64_t n, p, folds;
    int32_t K;
    std::vector<double> X, y;
    const int* operators;
    int kept;
    const double* prefix;
    const double* predictions;
    double offset;
    std::vector<std::pair<int64_t, int64_t>> exchanges;  // rows of one fold
  };
  const auto raised = [](const double* X, int64_t n, int64_t p, const int* rows, const double* shape, double offset) {
    std::vector<double> out(X, X + n * p);
    for (int k = 0; k < 2; ++k) {
      for (int64_t j = 0; j < p; ++j) out[rows[k] * p + j] += offset * shape[j];
    }
    return out;
  };
  const std::vector<double> y(ref::kY, ref::kY + 2 * ref::kN);
  std::vector<double> y0;
  for (int64_t i = 0; i < ref::kN; ++i) y0.push_back(y[2 * i]);
  const std::vector<std::pair<int64_t, int64_t>> exchanges = {{3, 8}, {14, 29}, {0, 25}, {6, 21}};
  const Case cases[] = {
      {"+1e6", ref::kN, ref::kP, ref::kFolds, far::kK,
       raised(ref::kX, ref::kN, ref::kP, far::kFarRows, far::kShape, far::kOffset[0]), y0, far::kOperators0,
       far::kKept0, far::kPrefixScores0, far::kPredictions0, far::kOffset[0], exchanges},
      {"+1e8", ref::kN, ref::kP, ref::kFolds, far::kK,
       raised(ref::kX, ref::kN, ref::kP, far::kFarRows, far::kShape, far::kOffset[1]), y0, far::kOperators1,
       far::kKept1, far::kPrefixScores1, far::kPredictions1, far::kOffset[1], exchanges},
      {"deep set", far::kDeepN, far::kDeepP, far::kDeepFolds, far::kDeepK,
       raised(far::kDeepX, far::kDeepN, far::kDeepP, far::kDeepFarRows, far::kDeepShape, far::kDeepOffset),
       std::vector<double>(far::kDeepY, far::kDeepY + far::kDeepN), far::kOperators2, far::kKept2,
       far::kPrefixScores2, far::kPredictions2, far::kDeepOffset, {{2, 5}, {7, 13}, {0, 9}}},
  };
  for (const Case& c : cases) {
    const double tol = 16.0 * 0x1p-52 * c.offset, range = y_range(c.y);
    // Row i of the exchanged data is row order[i] of the data.
    std::vector<int64_t> order(c.n);
    for (int64_t i = 0; i < c.n; ++i) order[i] = i;
    for (const auto& [a, b] : c.exchanges) {
      ASSERT_EQ(a % c.folds, b % c.folds) << c.name;
      std::swap(order[a], order[b]);
    }
    std::vector<double> Xe(c.X.size()), ye(c.y.size());
    for (int64_t i = 0; i < c.n; ++i) {
      std::copy_n(c.X.begin() + order[i] * c.p, c.p, Xe.begin() + i * c.p);
      ye[i] = c.y[order[i]];
    }
    const ValidationPlan plan = interleaved_plan(c.n, c.folds);
    ValidationPlan uncovered = plan;
    std::vector<int64_t>& test1 = uncovered.folds[1].test;
    test1.erase(std::find(test1.begin(), test1.end(), 1));
    const struct {
      const char* name;
      bool exchanged;
      const ValidationPlan& plan;
    } runs[] = {{"in order", false, plan},
                {"exchanged", true, plan},
                {"in order, row 1 left out of fold 1", false, uncovered},
                {"exchanged, row 1 left out of fold 1", true, uncovered}};
    std::vector<double> uncovered_predictions;
    for (const auto& run : runs) {
      SCOPED_TRACE(c.name + ", " + run.name);
      const Selection r = select(simpls_config(), reference_bank(), view((run.exchanged ? Xe : c.X).data(), c.n, c.p),
                                 view((run.exchanged ? ye : c.y).data(), c.n, 1), run.plan, c.K);
      ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
      ASSERT_EQ(r.result.predictions.size(), static_cast<size_t>(c.n));
      // Each row's prediction, whichever place the run gave the row.
      std::vector<double> by_row(c.n);
      for (int64_t i = 0; i < c.n; ++i) by_row[run.exchanged ? order[i] : i] = r.result.predictions[i];
      if (&run.plan == &uncovered) {
        if (uncovered_predictions.empty()) {
          uncovered_predictions = by_row;
          continue;
        }
        for (int64_t i = 0; i < c.n; ++i) EXPECT_NEAR(by_row[i], uncovered_predictions[i], tol * range) << "row " << i;
        continue;
      }
      EXPECT_EQ(r.result.selected_operator_indices, std::vector<int64_t>(c.operators, c.operators + c.kept));
      for (int32_t k = 0; k < c.K; ++k) EXPECT_NEAR(r.result.prefix_scores[k], c.prefix[k], tol * range) << k;
      for (int64_t i = 0; i < c.n; ++i) EXPECT_NEAR(by_row[i], c.predictions[i], tol * range) << "row " << i;
    }
  }
}

// Data that carry one component, asked for two: rows that are all multiples of one spectrum
// (a column in units of its own makes no second component from its rounding), and a constant
// second column (after the first component the cross-product is exactly zero, so every
// candidate's second component is skipped). No candidate of the second step can be fitted:
// the search stops there and serves what it serves asked for one.
TEST(PopPlsSelection, NoSecondComponentServesTheFirst) {
  const Reference data(1);
  std::vector<double> big(static_cast<size_t>(ref::kN * ref::kP));
  for (int64_t i = 0; i < ref::kN; ++i) {
    for (int64_t j = 0; j < ref::kP; ++j) big[i * ref::kP + j] = (1.0 + 0.25 * i) * ref::kX[j] * (j == 24 ? 1e9 : 1.0);
  }
  std::vector<double> flat, flat_y;
  for (int i = 0; i < 10; ++i) {
    flat.insert(flat.end(), {0.5 * i + std::sin(1.0 * i), 3.0});
    flat_y.push_back(std::cos(0.7 * i) + 0.3 * i);
  }
  const struct {
    const char* name;
    OperatorBank bank;
    qmx_matrix_view_t X, Y;
    ValidationPlan plan;
  } cases[] = {
      {"one big column", reference_bank(), view(big.data(), ref::kN, ref::kP), data.y_view(), data.plan},
      {"a constant column", bank({identity(), savgol(3, 1)}), view(flat.data(), 10, 2), view(flat_y.data(), 10, 1),
       interleaved_plan(10, 2)},
  };
  for (const auto& c : cases) {
    const Selection one = select(simpls_config(), c.bank, c.X, c.Y, c.plan, 1);
    const Selection two = select(simpls_config(), c.bank, c.X, c.Y, c.plan, 2);
    ASSERT_EQ(one.status, QMX_STATUS_OK) << c.name << ": " << one.message;
    ASSERT_EQ(two.status, QMX_STATUS_OK) << c.name << ": " << two.message;
    const auto n_ops = static_cast<size_t>(two.result.n_operators);
    for (size_t i = 0; i < n_ops; ++i) EXPECT_EQ(two.result.component_scores[n_ops + i], kInf) << c.name << " " << i;
    EXPECT_EQ(two.result.prefix_scores, (std::vector<double>{one.result.prefix_scores[0], kInf})) << c.name;
    EXPECT_EQ(two.result.selected_operator_indices, one.result.selected_operator_indices) << c.name;
    EXPECT_EQ(two.result.predictions, one.result.predictions) << c.name;
  }
}

// With several targets each direction is the dominant eigenvector of S_g S_g^T by power
// passes from e_0 that stop on a squared step of 1e-24 or after 200 passes: with X'Y's
// leading pair 1e-6 apart they ran out far from it (1 of the spread off), and the tetrahedron
// classes left 6e-7. What they leave is now judged against S_g (its Gram pair where they are
// short); a pair tied within what S_g carries answers 8 with the component. One component over
// the identity is the first SIMPLS component, which is PLS2's. References: PLS2 in 200-bit
// mpmath on the same doubles (tests/fixtures/gen_iteration_fixed_points.py).
TEST(PopPlsSelection, SeveralTargetsServeTheFixedPointNearATie) {
  namespace fp = fixed_points;
  struct Case {
    const fp::Set& set;
    const double* want;
  };
  for (const Case& c : {Case{fp::kNear, fp::ref::kNearPls21}, Case{fp::kClasses, fp::ref::kClassesPls21}}) {
    SCOPED_TRACE(c.set.name);
    const Selection r = select(simpls_config(), bank({identity()}), c.set.x_view(), c.set.y_view(),
                               interleaved_plan(c.set.n, 3), 1);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    const ZadPerComponentSelectionResult& res = r.result;
    ASSERT_EQ(res.coefficients.size(), static_cast<size_t>(c.set.p * c.set.q));
    std::vector<double> got(static_cast<size_t>(c.set.n_new * c.set.q));
    for (int64_t i = 0; i < c.set.n_new; ++i) {
      for (int64_t t = 0; t < c.set.q; ++t) {
        double sum = res.intercept[t];
        for (int64_t j = 0; j < c.set.p; ++j) sum += c.set.X_new[i * c.set.p + j] * res.coefficients[j * c.set.q + t];
        got[i * c.set.q + t] = sum;
      }
    }
    EXPECT_LE(fp::relative_error(got, c.want, c.set.n_new, c.set.q), fp::kTolerance);
  }
  const Selection r = select(simpls_config(), bank({identity()}), fp::kTied.x_view(), fp::kTied.y_view(),
                             interleaved_plan(fp::kTied.n, 3), 1);
  EXPECT_EQ(r.status, QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_EQ(r.message, "POP selection power iteration failed to converge at component 0");
  EXPECT_TRUE(is_reset(r.result));
}

}  // namespace
