// ZAD chain Ridge-PLS: scores against R's pls::simpls.fit on the chain outputs, the
// candidate table and choice, the input-space model, and the request checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/zad_chain_lines.hpp"
#include "zad/superblock_design.hpp"
#include "zad/superblock_test_support.hpp"
#include "zad/zad_chain_ridge_pls.hpp"

namespace {

using namespace superblock_test;
using qmx::core::ChainRidgePlsOptions;
namespace ref = zad_superblock_ref;

using Chains = std::vector<std::vector<OperatorEntry>>;

ChainRidgePlsOptions options(std::vector<int32_t> components, std::vector<double> lambdas) {
  ChainRidgePlsOptions o;
  o.pls_components = std::move(components);
  o.ridge_lambdas = std::move(lambdas);
  return o;
}

Fit fit(const Chains& chains, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const std::vector<int32_t>& ids,
        const ChainRidgePlsOptions& o) {
  return run_fit([&](Context& ctx, MethodResult& out) {
    return qmx::core::fit_zad_chain_ridge_pls(ctx, chains, X, Y, ids, o, out);
  });
}

Chains reference_chains() { return {{savgol(7, 2)}, {difference(1), savgol(7, 2)}}; }

// At ridge lambda 0 the head is plain PLS: R's pls::simpls.fit per fold on the SciPy chain
// outputs (tests/fixtures/gen_zad_superblock.py). With two targets the Ridge-PLS fit finds
// each weight direction by a power iteration that stops at a step below 1e-7, where R takes
// an exact eigenvector: the scores then agree to about 1e-9.
TEST(ZadChainRidgePls, ScoresMatchSimplsAtLambdaZero) {
  struct Case {
    int64_t q;
    const double* scores;
    double tol;
  };
  for (const Case& c : {Case{1, ref::kChainScoresQ1, 1e-10}, Case{2, ref::kChainScoresQ2, 1e-8}}) {
    const Reference r(c.q);
    const Fit f = fit(reference_chains(), r.x_view(), r.y_view(), r.fold_ids,
                      options({ref::kChainComponents, ref::kChainComponents + 3}, {0.0}));
    ASSERT_EQ(f.status, QMX_STATUS_OK) << "q=" << c.q << ": " << f.message;
    EXPECT_EQ(f.message, "");
    ASSERT_EQ(shape(f.out, "candidate_scores"), (std::pair<int64_t, int64_t>{6, 5}));
    const std::vector<double>& t = matrix(f.out, "candidate_scores");
    for (int row = 0; row < 6; ++row) {
      EXPECT_EQ(t[row * 5 + 0], row);
      EXPECT_EQ(t[row * 5 + 1], row / 3);
      EXPECT_EQ(t[row * 5 + 2], ref::kChainComponents[row % 3]);
      EXPECT_EQ(t[row * 5 + 3], 0.0);
      EXPECT_NEAR(t[row * 5 + 4], c.scores[row], c.tol) << "q=" << c.q << " row " << row;
    }
    const auto best = static_cast<int>(std::min_element(c.scores, c.scores + 6) - c.scores);
    EXPECT_EQ(f.out.scalars.at("selected_candidate_id"), best);
    EXPECT_EQ(f.out.scalars.at("selected_chain_id"), best / 3);
    EXPECT_EQ(f.out.scalars.at("selected_n_components"), ref::kChainComponents[best % 3]);
    EXPECT_EQ(f.out.scalars.at("selected_ridge_lambda"), 0.0);
    EXPECT_EQ(f.out.scalars.at("selected_cv_rmse"), t[best * 5 + 4]);
    EXPECT_EQ(f.out.scalars.at("n_chains"), 2.0);
  }
}

TEST(ZadChainRidgePls, GridEntriesAndInputSpace) {
  const Reference r(2);
  const Fit f = fit({{savgol(7, 2)}, {savgol_derivative(9, 2, 1)}}, r.x_view(), r.y_view(), r.fold_ids,
                    options({2, 3}, {0.1, 1}));
  ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
  EXPECT_EQ(f.out.scalars.at("caller"), 1.0);
  const std::vector<double>& t = matrix(f.out, "candidate_scores");
  ASSERT_EQ(shape(f.out, "candidate_scores"), (std::pair<int64_t, int64_t>{8, 5}));
  const double grid[4][2] = {{2, 0.1}, {2, 1}, {3, 0.1}, {3, 1}};
  for (int row = 0; row < 8; ++row) {
    EXPECT_EQ(t[row * 5 + 0], row);
    EXPECT_EQ(t[row * 5 + 1], row / 4);
    EXPECT_EQ(t[row * 5 + 2], grid[row % 4][0]);
    EXPECT_EQ(t[row * 5 + 3], grid[row % 4][1]);
  }
  const std::pair<const char*, std::pair<int64_t, int64_t>> shapes[] = {
      {"predictions", {r.n, 2}},         {"oof_predictions", {r.n, 2}}, {"coefficients", {r.p, 2}},
      {"input_coefficients", {r.p, 2}}, {"intercept", {1, 2}},         {"candidate_scores", {8, 5}},
  };
  for (const auto& [name, s] : shapes) EXPECT_EQ(shape(f.out, name), s) << name;
  EXPECT_EQ(f.out.double_matrices.size(), std::size(shapes));
  EXPECT_EQ(f.out.int_vectors.at("fold_ids"), r.fold_ids);
  // The chain folded into the coefficients reproduces the fitted values from raw spectra.
  const std::vector<double> raw =
      affine(r.X.data(), r.n, r.p, matrix(f.out, "input_coefficients"), matrix(f.out, "intercept"));
  for (size_t e = 0; e < raw.size(); ++e) EXPECT_NEAR(matrix(f.out, "predictions")[e], raw[e], 1e-10);
  const auto best = static_cast<size_t>(f.out.scalars.at("selected_candidate_id"));
  const std::vector<double>& oof = matrix(f.out, "oof_predictions");
  double ss = 0.0;
  for (size_t e = 0; e < oof.size(); ++e) ss += (oof[e] - r.Y[e]) * (oof[e] - r.Y[e]);
  EXPECT_NEAR(std::sqrt(ss / static_cast<double>(oof.size())), t[best * 5 + 4], 1e-15);
}

TEST(ZadChainRidgePls, ChoiceAndIdentityChain) {
  const Reference r(1);
  // Equal chains score alike: the first keeps the selection.
  const Fit twins = fit({{savgol(7, 2)}, {savgol(7, 2)}}, r.x_view(), r.y_view(), r.fold_ids, options({2}, {0.5}));
  ASSERT_EQ(twins.status, QMX_STATUS_OK) << twins.message;
  EXPECT_EQ(matrix(twins.out, "candidate_scores")[4], matrix(twins.out, "candidate_scores")[9]);
  EXPECT_EQ(twins.out.scalars.at("selected_chain_id"), 0.0);

  const Fit id = fit({{identity()}}, r.x_view(), r.y_view(), r.fold_ids, options({3}, {0.2}));
  ASSERT_EQ(id.status, QMX_STATUS_OK) << id.message;
  EXPECT_EQ(matrix(id.out, "input_coefficients"), matrix(id.out, "coefficients"));

  // Without folds: every out-of-fold value is 0, the first candidate is chosen.
  const std::vector<int32_t> none(static_cast<size_t>(r.n), -1);
  const Fit unfolded = fit(reference_chains(), r.x_view(), r.y_view(), none, options({1, 2}, {0, 1}));
  ASSERT_EQ(unfolded.status, QMX_STATUS_OK) << unfolded.message;
  EXPECT_EQ(unfolded.out.scalars.at("selected_candidate_id"), 0.0);
  const std::vector<double>& oof = matrix(unfolded.out, "oof_predictions");
  EXPECT_TRUE(std::all_of(oof.begin(), oof.end(), [](double v) { return v == 0.0; }));

  // ... and a NaN target then makes every score NaN: no finite candidate.
  std::vector<double> y = r.Y;
  y[4] = std::nan("");
  const Fit nan = fit(reference_chains(), r.x_view(), view(y.data(), r.n, 1), none, options({1}, {0}));
  EXPECT_EQ(nan.status, QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(nan.message, "ZAD chain Ridge-PLS scoring produced no finite candidate");
  EXPECT_TRUE(untouched(nan.out));
}

// Detrending leaves chain outputs of rank p - 2: with 7 of 8 components its Ridge-PLS
// fits fail. Those candidates score +infinity and the identity chain is chosen; only when
// every chain fails does the call end with 7.
TEST(ZadChainRidgePls, AChainThatCannotBeFittedScoresInfinity) {
  const Small d(40, 8);
  const std::vector<int32_t> ids = interleaved_ids(40, 4);
  const Fit f = fit({{detrend(1)}, {identity()}}, d.x_view(), d.y_view(), ids, options({2, 7}, {1.0}));
  ASSERT_EQ(f.status, QMX_STATUS_OK) << f.message;
  EXPECT_EQ(f.message, "");
  const std::vector<double>& t = matrix(f.out, "candidate_scores");
  ASSERT_EQ(t.size(), 4u * 5u);
  EXPECT_TRUE(std::isfinite(t[0 * 5 + 4]));  // detrend, 2 components
  EXPECT_EQ(t[1 * 5 + 4], INFINITY);         // detrend, 7 components
  EXPECT_TRUE(std::isfinite(t[2 * 5 + 4]) && std::isfinite(t[3 * 5 + 4]));
  double lowest = INFINITY;
  size_t lowest_row = 0;
  for (size_t row = 0; row < 4; ++row) {
    if (t[row * 5 + 4] < lowest) {
      lowest = t[row * 5 + 4];
      lowest_row = row;
    }
  }
  EXPECT_EQ(f.out.scalars.at("selected_candidate_id"), static_cast<double>(lowest_row));
  EXPECT_EQ(f.out.scalars.at("selected_cv_rmse"), lowest);

  const Fit none = fit({{detrend(1)}, {detrend(2)}}, d.x_view(), d.y_view(), ids, options({7}, {1.0}));
  EXPECT_EQ(none.status, QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(none.message, "ZAD chain Ridge-PLS scoring produced no finite candidate");
  EXPECT_TRUE(untouched(none.out));
}

// The row's default chains: identity, detrends of degree 1 and 2, Savitzky-Golay smoothing and
// derivatives, Norris-Williams, a first difference, and three chains of two of them.
Chains default_chains() {
  const OperatorEntry nw{QMX_OPERATOR_NORRIS_WILLIAMS, {5, 5, 1}};
  return {{identity()},
          {detrend(1)},
          {detrend(2)},
          {savgol(5, 2)},
          {savgol(7, 2)},
          {savgol_derivative(7, 2, 1)},
          {savgol_derivative(11, 2, 2)},
          {nw},
          {difference(1)},
          {detrend(1), savgol_derivative(7, 2, 1)},
          {detrend(1), nw},
          {savgol(5, 2), difference(1)}};
}

// Three integer columns and three targets (tests/fixtures/gen_zad_chain_lines.py), the targets
// shifted by up to 1e6 times their deviation: the fit is about their mean, so the predictions
// move by the shift and by the rounding of the shifted targets alone, and the same candidate is
// chosen. On three channels a detrend of degree 1 leaves one direction and a derivative after
// it none: two components score +infinity there at every shift (at 1e5 deviations one was
// chosen, 0.5 of the targets' spread off). The choice (the identity chain, lambda 10) against
// the exact Ridge-PLS on the same doubles.
TEST(ZadChainRidgePls, TargetsFarFromZeroMoveThePredictionsByTheShiftAlone) {
  namespace far = zad_chain_lines;
  const int64_t n = far::kFarN, p = far::kFarP, q = far::kFarQ;
  const std::vector<int32_t> ids = interleaved_ids(n, 4);
  const Chains chains = default_chains();
  const ChainRidgePlsOptions o = options({2}, {0.0, 0.1, 1.0, 10.0});
  const Fit base = fit(chains, view(far::kFarX, n, p), view(far::kFarY, n, q), ids, o);
  ASSERT_EQ(base.status, QMX_STATUS_OK) << base.message;
  const std::vector<double>& want = matrix(base.out, "predictions");
  std::vector<double> spread(q);
  for (int64_t t = 0; t < q; ++t) {
    double lo = INFINITY, hi = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
      lo = std::fmin(lo, far::kFarY[i * q + t]);
      hi = std::fmax(hi, far::kFarY[i * q + t]);
    }
    spread[t] = hi - lo;
  }
  EXPECT_EQ(base.out.scalars.at("selected_chain_id"), 0.0);
  EXPECT_EQ(base.out.scalars.at("selected_ridge_lambda"), 10.0);
  for (int64_t e = 0; e < n * q; ++e) {
    EXPECT_NEAR(want[e], far::kFarRidgePlsPredictions[e], 1e-9 * spread[e % q]) << "entry " << e;
  }
  for (const double f : {0.0, 1e4, 1e5, 1e6}) {
    SCOPED_TRACE(testing::Message() << "targets + " << f << " deviations");
    std::vector<double> Y(far::kFarY, far::kFarY + n * q);
    for (int64_t e = 0; e < n * q; ++e) Y[e] += f * far::kFarDeviation[e % q];
    const Fit got = fit(chains, view(far::kFarX, n, p), view(Y.data(), n, q), ids, o);
    ASSERT_EQ(got.status, QMX_STATUS_OK) << got.message;
    EXPECT_EQ(got.out.scalars.at("selected_candidate_id"), base.out.scalars.at("selected_candidate_id"));
    const std::vector<double>& p_got = matrix(got.out, "predictions");
    for (int64_t e = 0; e < n * q; ++e) {
      const double shift = f * far::kFarDeviation[e % q];
      // Each shifted target is rounded by up to half an ulp of the shift.
      const double allowed = 1e-12 * spread[e % q] + 16.0 * std::numeric_limits<double>::epsilon() * shift;
      EXPECT_NEAR(p_got[e] - shift, want[e], allowed) << "entry " << e;
    }
    const std::vector<double>& t = matrix(got.out, "candidate_scores");
    for (const int chain : {1, 9}) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(t[(chain * 4 + c) * 5 + 4], INFINITY) << "chain " << chain << ", lambda " << c;
      }
    }
  }
}

TEST(ZadChainRidgePls, RefusedRequestsLeaveTheContainerAlone) {
  const Small d(10, 6);
  const std::vector<double> y5(d.Y.begin(), d.Y.begin() + 10);
  std::vector<double> y_nan = d.Y;
  y_nan[5] = std::nan("");
  float f32[60] = {};
  const std::vector<int32_t> halves = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};  // training folds of 5 rows
  const std::vector<int32_t> ids = interleaved_ids(10, 2);
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  const Chains sg = {{savgol(5, 2)}};
  struct Case {
    const char* name;
    Chains chains;
    qmx_matrix_view_t X, Y;
    std::vector<int32_t> ids;
    ChainRidgePlsOptions options;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"F32 X", sg, {f32, 10, 6, 6, 1, QMX_DTYPE_F32, 0}, Y, ids, options({2}, {0}), QMX_STATUS_INVALID_ARGUMENT,
       "X must be a non-empty float64 matrix"},
      {"F32 Y", sg, X, {f32, 10, 2, 2, 1, QMX_DTYPE_F32, 0}, ids, options({2}, {0}), QMX_STATUS_INVALID_ARGUMENT,
       "Y must be a non-empty float64 matrix"},
      {"6-row X, 5-row Y", sg, view(d.X.data(), 6, 6), view(y5.data(), 5, 2), {0, 1, 0, 1, 0, 1}, options({2}, {0}),
       QMX_STATUS_SHAPE_MISMATCH, "X and Y must have the same number of rows"},
      {"no chain", {}, X, Y, ids, options({2}, {0}), QMX_STATUS_INVALID_ARGUMENT,
       "chains must contain at least one non-empty strict ZAD chain"},
      {"an empty chain", {{savgol(5, 2)}, {}}, X, Y, ids, options({2}, {0}), QMX_STATUS_INVALID_ARGUMENT,
       "chains must contain at least one non-empty strict ZAD chain"},
      {"fold ids length", sg, X, Y, {0, 1, 0}, options({2}, {0}), QMX_STATUS_SHAPE_MISMATCH,
       "fold_ids length must match X rows"},
      {"largest int32 fold id", sg, X, Y, {0, 2147483647, 0, 1, 0, 1, 0, 1, 0, 1}, options({2}, {0}),
       QMX_STATUS_INVALID_ARGUMENT, "every fold must contain train and validation rows"},
      {"no components", sg, X, Y, ids, options({}, {0}), QMX_STATUS_INVALID_ARGUMENT,
       "pls_components must contain at least one value"},
      {"training fold of one row", sg, view(d.X.data(), 3, 6), view(d.Y.data(), 3, 2), {0, 0, 1}, options({1}, {0}),
       QMX_STATUS_INVALID_ARGUMENT, "every train fold must contain at least 2 rows"},
      {"components above the smallest training fold", sg, X, Y, halves, options({5}, {0}),
       QMX_STATUS_INVALID_ARGUMENT, "PLS components must be in [1, min(train_rows - 1, features)]"},
      {"components above p without folds", sg, X, Y, std::vector<int32_t>(10, -1), options({7}, {0}),
       QMX_STATUS_INVALID_ARGUMENT, "PLS components must be in [1, min(train_rows - 1, features)]"},
      {"ridge lambda -1", sg, X, Y, ids, options({2}, {0, -1}), QMX_STATUS_INVALID_ARGUMENT,
       "ridge_lambdas must be finite and non-negative"},
      {"ridge lambda infinite", sg, X, Y, ids, options({2}, {INFINITY}), QMX_STATUS_INVALID_ARGUMENT,
       "ridge_lambdas must be finite and non-negative"},
      {"no ridge lambdas", sg, X, Y, ids, options({2}, {}), QMX_STATUS_INVALID_ARGUMENT,
       "ridge_lambdas must be finite and non-negative"},
      {"not strict-linear", {{savgol(5, 2), {QMX_OPERATOR_MSC, {}}}}, X, Y, ids, options({2}, {0}),
       QMX_STATUS_UNSUPPORTED, "operator 5 is not a supported strict-linear ZAD operator"},
      {"NaN in Y", sg, X, view(y_nan.data(), 10, 2), ids, options({2}, {0}), QMX_STATUS_INVALID_ARGUMENT,
       "Y must be a finite F64 row-major matrix"},
  };
  for (const Case& c : cases) {
    const Fit f = fit(c.chains, c.X, c.Y, c.ids, c.options);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_TRUE(untouched(f.out)) << c.name;
  }
  const Fit four = fit(sg, X, Y, halves, options({4}, {0}));
  EXPECT_EQ(four.status, QMX_STATUS_OK) << four.message;
}

}  // namespace
