// ZAD calibration through its exported fit and predict: scores and coefficients against
// scikit-learn and R, the fold of chains and encodings into input space, the choice rule,
// the fast screen, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/view.hpp"
#include "fixtures/zad_calibration_ref.hpp"
#include "support/alloc_failure.hpp"
#include "zad/zad_calibration_blocks.hpp"
#include "zad/zad_calibration_test_support.hpp"

namespace {

using namespace zad_cal_test;
namespace ref = zad_calibration_ref;
namespace cal = qmx::core::calibration;

// Infinity is both a refused input and, in the overflow checks at the end, an expected prediction.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the request the stored reference numbers belong to. Settings not assigned here keep the
// defaults of Request, and the tests change only what they study.
Request reference_request() {
  Request r;
  r.n = ref::kN;
  r.p = ref::kP;
  r.X.assign(ref::kX, ref::kX + ref::kN * ref::kP);
  r.y.assign(ref::kY, ref::kY + ref::kN);
  r.n_folds = ref::kFolds;
  // Row i is held out in fold i mod kFolds. The fold scores depend on this assignment, so changing
  // it would invalidate the stored ones.
  for (int i = 0; i < ref::kN; ++i) r.folds.push_back(i % ref::kFolds);
  r.alphas.assign(ref::kAlphas, ref::kAlphas + 4);
  return r;
}

// min_element returns the first of equal minima, which agrees with the fit's rule that the lower
// index wins a tie.
int64_t first_minimum(const double* v, int64_t count) { return std::min_element(v, v + count) - v; }

// Each term is divided before it is added, so the result can differ from the fit's means in the
// last bits; the callers compare within a tolerance.
std::vector<double> column_means(const std::vector<double>& X, int64_t n, int64_t p) {
  std::vector<double> m(static_cast<size_t>(p), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < p; ++j) m[j] += X[i * p + j] / static_cast<double>(n);
  }
  return m;
}

// The vector must not be empty, or the result is 0 / 0.
double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Identity chain, no branch: the coefficients are scikit-learn Ridge(alpha,
// fit_intercept=False) on the centred data, the scores a NumPy rewrite of the fold loop.
TEST(ZadCalibration, RidgeOnTheIdentityChainMatchesScikitLearn) {
  const Request r = reference_request();
  const Outcome o = fit(r);
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
  EXPECT_EQ(o.message, "");
  // With one branch and one chain the scores are indexed by the penalty alone.
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(o.scores[j], ref::kRidgeScores[j], 1e-10) << j;
  // The expected choice comes from the reference scores, not from the fit's own, so a wrong score
  // cannot vouch for a wrong choice.
  const int64_t best = first_minimum(ref::kRidgeScores, 4);
  // The three entries are indices of the branch, the chain and the parameter, in this order.
  EXPECT_EQ(o.selection, (std::array<int32_t, 3>{0, 0, static_cast<int32_t>(best)}));
  for (int j = 0; j < ref::kP; ++j) EXPECT_NEAR(o.coefficients[j], ref::kRidgeCoef[best * ref::kP + j], 1e-10) << j;

  // The state holds 2p + 2 numbers: p column means, the p values of the reference spectrum, the
  // intercept and the penalty scale. Without a scatter correction the means and the reference are
  // both the column means of X.
  const std::vector<double> m = column_means(r.X, r.n, r.p);
  double shift = 0.0;
  for (int j = 0; j < ref::kP; ++j) {
    EXPECT_NEAR(o.state[j], m[j], 1e-14);
    EXPECT_NEAR(o.state[ref::kP + j], m[j], 1e-14);
    shift += m[j] * o.coefficients[j];
  }
  // The intercept has the centring folded in: mean(y) less the column means times the
  // coefficients. Prediction can then use the spectra without subtracting the means first.
  EXPECT_NEAR(o.state[2 * ref::kP], mean(r.y) - shift, 1e-12);
  // The penalties are used as given here, so their scale is 1. Under head 2 the same slot holds
  // the total variance.
  EXPECT_EQ(o.state[2 * ref::kP + 1], 1.0);

  const std::vector<double> fitted = predict(r.X, r.n, r.p, 0, o);
  ASSERT_EQ(fitted.size(), static_cast<size_t>(r.n));
  for (int64_t i = 0; i < r.n; ++i) {
    // Rebuilds the prediction by hand from the intercept and the uncentred row, which shows that
    // the coefficients apply to the input columns directly.
    double v = o.state[2 * ref::kP];
    for (int j = 0; j < ref::kP; ++j) v += r.X[i * r.p + j] * o.coefficients[j];
    EXPECT_NEAR(fitted[i], v, 1e-12) << i;
  }
}

// Head 0: fold scores and final coefficients of R's pls::simpls.fit.
TEST(ZadCalibration, PlsOnTheIdentityChainMatchesR) {
  Request r = reference_request();
  // PLS reads no penalties, so the parameter axis of the scores runs over component counts
  // instead.
  r.head = 0;
  r.alphas.clear();
  r.pls_components = ref::kPlsK;
  const Outcome o = fit(r);
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
  // Index k stands for k + 1 components, and the selected parameter below is such an index: a
  // choice of 2 means three components.
  for (int k = 0; k < ref::kPlsK; ++k) EXPECT_NEAR(o.scores[k], ref::kPlsScores[k], 1e-10) << k + 1;
  const int64_t best = first_minimum(ref::kPlsScores, ref::kPlsK);
  EXPECT_EQ(o.selection[2], best);
  // The stored coefficients hold one row of kP values per component count, so the chosen row
  // starts at best * kP.
  for (int j = 0; j < ref::kP; ++j) EXPECT_NEAR(o.coefficients[j], ref::kPlsCoef[best * ref::kP + j], 1e-10) << j;
}

// SNV and MSC branches under three chains for the three Ridge heads: the scores of a NumPy
// rewrite of the fold loop with scikit-learn Ridge, the same choice, and the refitted
// pipeline's predictions from the folded coefficients.
TEST(ZadCalibration, BranchesAndChainsMatchTheNumPyFoldLoop) {
  // The predictions pointer covers the n training rows followed by four new rows; the selection
  // pointer covers three indices.
  struct Case {
    int32_t head;
    const double* scores;
    const int* selection;
    const double* predictions;
  };
  const Case cases[] = {
      {1, ref::kChainScores1, ref::kChainSelection1, ref::kChainPredictions1},
      {2, ref::kChainScores2, ref::kChainSelection2, ref::kChainPredictions2},
      {3, ref::kChainScores3, ref::kChainSelection3, ref::kChainPredictions3},
  };
  for (const Case& c : cases) {
    Request r = reference_request();
    r.head = c.head;
    r.branches = {1, 2};
    // The chains lie one after another in a single operator bank, bounded by offsets: these one,
    // one and two operators give 0, 1, 2, 4.
    r.chains = Chains{{savgol_derivative(7, 2, 1)}, {identity()}, {savgol(5, 2), detrend()}};
    const Outcome o = fit(r);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << "head " << c.head << ": " << o.message;
    // Two branches, three chains and four penalties make 24 scores. The penalty runs fastest, then
    // the chain, then the branch.
    for (int64_t i = 0; i < r.n_scores(); ++i) EXPECT_NEAR(o.scores[i], c.scores[i], 1e-10) << "head " << c.head;
    EXPECT_EQ(o.selection, (std::array<int32_t, 3>{c.selection[0], c.selection[1], c.selection[2]}));
    // The selection stores a position in the request's list, while predict takes the branch type.
    // Position 0 is type 1 here, so passing the index on would apply no correction at all.
    const int32_t branch = r.branches[o.selection[0]];
    const std::vector<double> fitted = predict(r.X, r.n, r.p, branch, o);
    const std::vector<double> fresh = predict(std::vector<double>(ref::kNewX, ref::kNewX + 4 * ref::kP), 4, r.p,
                                              branch, o);
    // Both lengths are checked before the loops index the results, since a refused prediction
    // could leave them short.
    ASSERT_EQ(fitted.size() + fresh.size(), static_cast<size_t>(r.n + 4));
    for (int64_t i = 0; i < r.n; ++i) EXPECT_NEAR(fitted[i], c.predictions[i], 1e-10) << "head " << c.head;
    for (int64_t i = 0; i < 4; ++i) EXPECT_NEAR(fresh[i], c.predictions[r.n + i], 1e-10) << "head " << c.head;
    // Head 2 makes the penalties relative to the total variance of X. It is taken from the spectra
    // as given, before the branch correction: the mean squared deviation of each column, summed
    // over the columns.
    if (c.head == 2) {
      const std::vector<double> m = column_means(r.X, r.n, r.p);
      double T = 0.0;
      for (int64_t j = 0; j < r.p; ++j) {
        for (int64_t i = 0; i < r.n; ++i) T += std::pow(r.X[i * r.p + j] - m[j], 2) / static_cast<double>(r.n);
      }
      EXPECT_NEAR(o.state[2 * r.p + 1], T, 1e-12 * T);
    }
  }
}

// Chains ending with encoding nodes: the folded coefficients predict what the refitted
// pipeline (branch, chain, encoding, Ridge point) predicts.
TEST(ZadCalibration, EncodingChainsFoldIntoInputSpace) {
  Request r = request(40, 48);
  r.branches = {1, 0};
  r.alphas = {0.01, 0.1};
  // The node parameters are window, components per window, overlap and a 0 or 1 scaling switch.
  // The two chains differ in all four, and only the first has an operator ahead of its node.
  r.chains = Chains{{savgol(5, 2), node(16, 3, 0.5, 1)}, {node(12, 2, 0.0, 0)}};
  const Outcome o = fit(r);
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
  for (const double s : o.scores) EXPECT_TRUE(std::isfinite(s));

  // From here the refit is repeated step by step with the building blocks, for the branch, chain
  // and penalty that the fit chose. The order has to match the fit's: scatter correction,
  // centring, operators, encoding, Ridge.
  qmx_context_s ctx;
  const int32_t type = r.branches[o.selection[0]];
  const int32_t chain = o.selection[1];
  // All rows are training rows in the refit, so the held-out part is empty.
  const cal::Branch br = cal::prepare(r.X, {}, r.n, 0, r.p, type);
  // The transform covers the operators ahead of the node; the encoding itself is fitted on its
  // output in the next step.
  std::vector<double> Z = cal::transform(ctx, br.train, r.n, r.p, r.chains.bank, r.chains.offsets.data(), chain);
  qmx::core::SpectralEncoding encoder;
  ASSERT_EQ(cal::fit_lvse(r.chains.bank, r.chains.offsets.data(), chain, Z, r.n, r.p, encoder, nullptr), 0);
  std::vector<double> codes;
  ASSERT_EQ(encoder.transform(Z, r.n, codes), QMX_STATUS_OK);
  // This counts the directions over all windows, not per window: two windows with 4 components
  // each give 8. It is the number of columns of the codes and so the width of the Ridge problem.
  const auto q = static_cast<int64_t>(encoder.fitted_components);
  // The Ridge step has no intercept, so y is centred first and its mean is added back to the
  // predictions at the end.
  std::vector<double> yc(r.y);
  const double y_mean = mean(r.y);
  for (double& v : yc) v -= y_mean;
  cal::Path path;
  // A path of one penalty holds a single coefficient vector, the one for the chosen point, in the
  // space of the codes.
  ASSERT_EQ(cal::ridge_path(codes, yc, r.n, q, &r.alphas[o.selection[2]], 1, path), QMX_STATUS_OK);

  std::vector<double> fresh, unused;
  spectra(5, r.p, fresh, unused, 3.0);
  // New rows are corrected against the training reference and centred by the training means.
  // Taking either from the new rows would place them in another coordinate system than the one the
  // encoder and the coefficients were fitted in.
  std::vector<double> Zn = cal::branch_apply(fresh, 5, r.p, type, br.reference.data());
  for (int64_t i = 0; i < 5; ++i) {
    for (int64_t j = 0; j < r.p; ++j) Zn[i * r.p + j] -= br.mean[j];
  }
  Zn = cal::transform(ctx, Zn, 5, r.p, r.chains.bank, r.chains.offsets.data(), chain);
  ASSERT_EQ(encoder.transform(Zn, 5, codes), QMX_STATUS_OK);
  const std::vector<double> expected = cal::product(codes, path.coefficients, 5, q);
  // This side predicts through the codes, the other through the folded coefficients on the raw
  // spectra. Agreement shows that the fold lost no step of the pipeline.
  const std::vector<double> got = predict(fresh, 5, r.p, type, o);
  ASSERT_EQ(got.size(), 5u);
  for (int64_t i = 0; i < 5; ++i) EXPECT_NEAR(got[i], y_mean + expected[i], 1e-10) << i;
}

// A node whose encoding comes from the cache (fitted for a larger sibling and cut) scores as
// a node fitted on its own.
TEST(ZadCalibration, CachedEncodingsScoreAsFreshOnes) {
  Request shared = request(36, 40, 4);
  shared.branches = {0, 2};
  // The nodes differ only in their component count, 4 and 2, after the same operator, so one
  // encoding fitted with 4 can serve both.
  shared.chains = Chains{{identity(), node(10, 4, 0.5, 1)}, {identity(), node(10, 2, 0.5, 1)}};
  // The copy is made before the chains are replaced, so both requests hold the same spectra, folds
  // and penalties.
  Request alone = shared;
  alone.chains = Chains{{identity(), node(10, 2, 0.5, 1)}};
  const Outcome a = fit(shared);
  const Outcome b = fit(alone);
  ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
  ASSERT_EQ(b.status, QMX_STATUS_OK) << b.message;
  const int64_t P = shared.n_params();
  for (int64_t br = 0; br < 2; ++br) {
    for (int64_t j = 0; j < P; ++j) {
      // The node with two components is chain 1 of two in the shared request but the single chain
      // in the other. For branch 1 its scores therefore start at 3P on the left and at P on the
      // right.
      EXPECT_NEAR(a.scores[(br * 2 + 1) * P + j], b.scores[br * P + j], 1e-12) << br << " " << j;
    }
  }
}

TEST(ZadCalibration, ChoiceRuleAndPathLengths) {
  {  // Equal scores everywhere: branch, then chain, then parameter with the lower index.
    Request r = request(20, 16, 4);
    // Duplicated branches, chains and penalties make eight candidates that are the same model, so
    // the tie rule alone decides.
    r.branches = {0, 0};
    r.chains = Chains{{identity()}, {identity()}};
    r.alphas = {1.0, 1.0};
    const Outcome o = fit(r);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
    EXPECT_EQ(o.selection, (std::array<int32_t, 3>{0, 0, 0}));
    // The equality must be exact: a difference in the last bit would let the minimum decide and
    // leave the tie rule untried.
    for (const double s : o.scores) EXPECT_EQ(s, o.scores[0]);
  }
  {  // Five training rows per fold allow at most four PLS components.
    // Ten rows in two folds train on five, and centring takes one direction away, which leaves
    // four. The six counts beyond have no finite score, and the choice has to stay below them.
    Request r = request(10, 12, 2);
    r.head = 0;
    r.alphas.clear();
    r.pls_components = 10;
    const Outcome o = fit(r);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
    for (int j = 0; j < 10; ++j) EXPECT_EQ(std::isfinite(o.scores[j]), j < 4) << j;
    EXPECT_LT(o.selection[2], 4);
  }
  {  // Constant spectra under relative penalties use the floor of the total variance.
    // Equal spectra have a total variance of 0, which would turn every relative penalty into 0.
    // The floor of 1e-12 keeps the scale, and so the penalties, positive.
    Request r = request(12, 6, 3);
    std::fill(r.X.begin(), r.X.end(), 0.75);
    r.head = 2;
    const Outcome o = fit(r);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
    EXPECT_EQ(o.state[2 * r.p + 1], 1e-12);
  }
}

// Spectra far from zero: SNV and MSC rows hold one and two directions fewer than their
// channels, whatever the offset. The fit on X + c is the fit on the same doubles less c (the
// branches are shift-free in exact arithmetic): the same counts served and the same scores.
// Row means taken as doubles left eps c in every corrected value, and the PLS path served the
// count past the rows' rank from it (a score for 12 components where the rows hold 11).
TEST(ZadCalibration, RowsFarFromZeroScoreAsTheRowsLessTheOffset) {
  Request base = request(30, 12, 3);
  base.head = 0;
  base.alphas.clear();
  // As many components as channels are requested, so the path runs past the rank that either
  // branch leaves, and the point where it stops shows in the scores.
  base.pls_components = 12;
  base.branches = {1, 2};
  base.chains = Chains{{identity()}, {savgol(7, 2)}};
  for (const double offset : {1e2, 1e4, 1e6}) {
    Request shifted = base, less = base;
    for (size_t i = 0; i < base.X.size(); ++i) {
      shifted.X[i] = base.X[i] + offset;
      // Subtracting the offset again, rather than using the base values, keeps the rounding of the
      // shifted sum. Near 1e6 doubles lie about 1.2e-10 apart, so the original values would be
      // slightly different data.
      less.X[i] = shifted.X[i] - offset;
    }
    const Outcome a = fit(shifted), b = fit(less);
    ASSERT_EQ(a.status, QMX_STATUS_OK) << offset << ": " << a.message;
    ASSERT_EQ(b.status, QMX_STATUS_OK) << offset << ": " << b.message;
    for (size_t k = 0; k < b.scores.size(); ++k) {
      const std::string what = "offset " + std::to_string(offset) + ", score " + std::to_string(k);
      // The pattern of finite scores is compared first: it tells which component counts were
      // served. A relative tolerance has a meaning only for the finite ones.
      ASSERT_EQ(std::isfinite(a.scores[k]), std::isfinite(b.scores[k])) << what;
      if (std::isfinite(b.scores[k])) {
        EXPECT_NEAR(a.scores[k], b.scores[k], 1e-9 * b.scores[k]) << what;
      }
    }
    EXPECT_EQ(a.selection, b.selection) << offset;
  }
}

// fast scores only the screened pair of each fold. With one pair the scores are those of
// the full search; otherwise the refit takes the pair the screen picks on all rows.
TEST(ZadCalibration, FastScoresTheScreenedPair) {
  Request one = request(30, 24);
  // The copy is taken before fast is switched on, so it runs the full search on the same data.
  Request full = one;
  one.fast = 1;
  const Outcome a = fit(one);
  const Outcome b = fit(full);
  ASSERT_EQ(a.status, QMX_STATUS_OK) << a.message;
  ASSERT_EQ(a.scores.size(), one.alphas.size());
  // With one pair there is nothing for the screen to decide, and both modes do the same
  // arithmetic, so the scores agree exactly.
  EXPECT_EQ(a.scores, b.scores);
  EXPECT_EQ(a.selection, b.selection);

  Request many = request(30, 24);
  many.fast = 1;
  many.branches = {0, 1, 2};
  many.chains = Chains{{detrend()}, {savgol_derivative(5, 2, 1)}, {identity()}};
  const Outcome o = fit(many);
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
  qmx_context_s ctx;
  std::vector<cal::Branch> prepared;
  // The screen is repeated on all rows, as for the refit, so there are no held-out rows. The pairs
  // picked inside single folds may differ from this one.
  for (const int32_t type : many.branches) prepared.push_back(cal::prepare(many.X, {}, many.n, 0, many.p, type));
  std::vector<double> yc(many.y);
  const double y_mean = mean(many.y);
  for (double& v : yc) v -= y_mean;
  // The screen expects a centred response, and it returns positions: the branch first, then the
  // chain.
  const auto picked = cal::screen(ctx, prepared, yc, many.n, many.p, many.chains.bank, many.chains.offsets.data(),
                                  many.chains.count(), many.rank);
  EXPECT_EQ(o.selection[0], picked.first);
  EXPECT_EQ(o.selection[1], picked.second);
}

TEST(ZadCalibration, RefusedRequestsCopyNothingOut) {
  struct Case {
    const char* name;
    // The edits capture nothing, so they convert to plain function pointers and the table needs no
    // further state.
    void (*edit)(Request&);
    qmx_status_t expected;
    bool message;  // the fixed failure text replaces the context's
  };
  // Each edit breaks one rule of a request that would otherwise be fitted. Raising the fold count
  // to 6 leaves folds 4 and 5 without rows, and adding an operator to the bank leaves the last
  // offset short of its end.
  const Case cases[] = {
      {"two rows", [](Request& r) { r = request(2, 8, 2); }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"two Y columns",
       [](Request& r) {
         r.y.insert(r.y.end(), r.y.begin(), r.y.end());
         r.y_cols = 2;
       },
       QMX_STATUS_INVALID_ARGUMENT, true},
      {"one fold", [](Request& r) { r.n_folds = 1; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"fold id equal to the fold count", [](Request& r) { r.folds[3] = r.n_folds; }, QMX_STATUS_INVALID_ARGUMENT,
       true},
      {"negative fold id", [](Request& r) { r.folds[0] = -1; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"empty fold", [](Request& r) { r.n_folds = 6; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"node before another operator", [](Request& r) { r.chains = Chains{{node(4, 2, 0, 1), identity()}}; },
       QMX_STATUS_INVALID_ARGUMENT, true},
      {"node with three parameters", [](Request& r) { r.chains = Chains{{{QMX_OPERATOR_NONE, {4, 2, 0}}}}; },
       QMX_STATUS_INVALID_ARGUMENT, true},
      {"node window 1.5", [](Request& r) { r.chains = Chains{{node(1.5, 2, 0, 1)}}; }, QMX_STATUS_INVALID_ARGUMENT,
       true},
      {"node window 1", [](Request& r) { r.chains = Chains{{node(1, 2, 0, 1)}}; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"node without components", [](Request& r) { r.chains = Chains{{node(4, 0, 0, 1)}}; },
       QMX_STATUS_INVALID_ARGUMENT, true},
      {"node overlap 1", [](Request& r) { r.chains = Chains{{node(4, 2, 1, 1)}}; }, QMX_STATUS_INVALID_ARGUMENT,
       true},
      {"node scale 0.5", [](Request& r) { r.chains = Chains{{node(4, 2, 0, 0.5)}}; }, QMX_STATUS_INVALID_ARGUMENT,
       true},
      {"node on one column",
       [](Request& r) {
         // The window of 2 and the single component are valid in themselves; one column is too
         // narrow for them.
         r = request(12, 1, 3);
         r.chains = Chains{{node(2, 1, 0, 1)}};
       },
       QMX_STATUS_INVALID_ARGUMENT, true},
      {"rank 0", [](Request& r) { r.rank = 0; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"head 4", [](Request& r) { r.head = 4; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"zero penalty", [](Request& r) { r.alphas[1] = 0.0; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"NaN penalty", [](Request& r) { r.alphas[0] = kNaN; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"branch 3", [](Request& r) { r.branches = {0, 3}; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"branch -1", [](Request& r) { r.branches = {-1}; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"offsets not from 0", [](Request& r) { r.chains.offsets[0] = 1; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"offsets short of the bank", [](Request& r) { r.chains.bank.entries.push_back(identity()); },
       QMX_STATUS_INVALID_ARGUMENT, true},
      {"empty chain",
       [](Request& r) {
         r.chains = Chains{{identity()}, {identity()}};
         // The offsets become 0, 0, 2. They still start at 0 and end at the size of the bank, so
         // only the empty first chain is left to refuse.
         r.chains.offsets[1] = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, true},
      {"NaN in X", [](Request& r) { r.X[17] = kNaN; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"infinite y", [](Request& r) { r.y[4] = kInf; }, QMX_STATUS_INVALID_ARGUMENT, true},
      {"Whittaker chain selected", [](Request& r) { r.chains = Chains{{whittaker()}}; }, QMX_STATUS_UNSUPPORTED,
       true},
      {"unsupported operator kind", [](Request& r) { r.chains = Chains{{{QMX_OPERATOR_SNV, {}}}}; },
       QMX_STATUS_UNSUPPORTED, true},
      {"no finite score: PLS on a constant y",
       [](Request& r) {
         // A constant response is zero once centred, so PLS finds no component and no candidate
         // gets a finite score. The request itself is valid, hence a numerical failure and not an
         // invalid argument.
         std::fill(r.y.begin(), r.y.end(), 0.75);
         r.head = 0;
         r.alphas.clear();
       },
       QMX_STATUS_NUMERICAL_FAILURE, true},
      {"n_branches 0", [](Request& r) { r.branches.clear(); }, QMX_STATUS_INVALID_ARGUMENT, false},
      {"penalties without a pointer", [](Request& r) { r.alphas.clear(); }, QMX_STATUS_NULL_POINTER, false},
      {"no chain", [](Request& r) { r.chains.offsets = {0}; }, QMX_STATUS_INVALID_ARGUMENT, false},
      {"PLS without components", [](Request& r) {
         r.head = 0;
         r.pls_components = 0;
       },
       QMX_STATUS_INVALID_ARGUMENT, false},
      {"fast 2", [](Request& r) { r.fast = 2; }, QMX_STATUS_INVALID_ARGUMENT, false},
      {"no column", [](Request& r) { r = request(12, 0, 3); }, QMX_STATUS_INVALID_ARGUMENT, false},
  };
  for (const Case& c : cases) {
    // A fresh request for every case keeps one edit from reaching the next.
    Request r = request(24, 12, 4);
    c.edit(r);
    const Outcome o = fit(r);
    EXPECT_EQ(o.status, c.expected) << c.name;
    // The two texts tell the stages apart. Requests refused at the entry leave the caller's
    // earlier message in place; those refused later replace it with the fixed one.
    EXPECT_EQ(o.message, c.message ? kFitFailed : kPreviousMessage) << c.name;
    // The output buffers start with the sentinel, so a single changed value would reveal a result
    // copied out before the failure.
    for (const double v : o.coefficients) EXPECT_EQ(v, kSentinel) << c.name;
    for (const double v : o.state) EXPECT_EQ(v, kSentinel) << c.name;
    for (const double v : o.scores) EXPECT_EQ(v, kSentinel) << c.name;
    EXPECT_EQ(o.selection[0], -1) << c.name;
  }
}

TEST(ZadCalibration, ExportedFitChecksPointersTypesAndCapacities) {
  const Request r = request(24, 12, 4);
  // The smallest sizes for 12 columns: 12 coefficients, 2 * 12 + 2 = 26 state values, and one
  // score for each of the two penalties.
  std::vector<double> coef(12), state(26), scores(2);
  int32_t selection[3] = {};
  std::vector<float> f32(24 * 12, 1.0f);
  const qmx_matrix_view_t X = view(r.X, r.n, r.p), Y = view(r.y, r.n, 1);
  // This view also stands in for Y. It has 12 columns where one is allowed, yet the expected
  // status names the type, so the type has to be checked before the column count.
  const qmx_matrix_view_t X32{f32.data(), 24, 12, 12, 1, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t bad_stride{const_cast<double*>(r.X.data()), 24, 12, -12, 1, QMX_DTYPE_F64, 0};
  struct Case {
    // The defaults describe a good call, so each row names only what it breaks. A null message
    // means that the text already in the context must survive.
    const char* name;
    bool null_ctx = false;
    const qmx_matrix_view_t* X;
    const qmx_matrix_view_t* Y;
    bool null_bank = false, null_offsets = false, null_branches = false, null_folds = false, null_alphas = false;
    bool null_coef = false, null_state = false, null_scores = false, null_selection = false;
    int64_t coef_capacity = 12, state_capacity = 26, scores_capacity = 2;
    qmx_status_t expected;
    const char* message = nullptr;
  };
  // Missing pointers and short buffers leave the context text alone, while wrong types and strides
  // set the failure text. The short buffers lack exactly one value, which pins the limits at 12,
  // 26 and 2.
  const Case cases[] = {
      {.name = "null context", .null_ctx = true, .X = &X, .Y = &Y, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null X", .X = nullptr, .Y = &Y, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null Y", .X = &X, .Y = nullptr, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null bank", .X = &X, .Y = &Y, .null_bank = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null offsets", .X = &X, .Y = &Y, .null_offsets = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null branches", .X = &X, .Y = &Y, .null_branches = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null folds", .X = &X, .Y = &Y, .null_folds = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null penalties", .X = &X, .Y = &Y, .null_alphas = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null coefficients", .X = &X, .Y = &Y, .null_coef = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null state", .X = &X, .Y = &Y, .null_state = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null scores", .X = &X, .Y = &Y, .null_scores = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "null selection", .X = &X, .Y = &Y, .null_selection = true, .expected = QMX_STATUS_NULL_POINTER},
      {.name = "short coefficients", .X = &X, .Y = &Y, .coef_capacity = 11, .expected = QMX_STATUS_SHAPE_MISMATCH},
      {.name = "short state", .X = &X, .Y = &Y, .state_capacity = 25, .expected = QMX_STATUS_SHAPE_MISMATCH},
      {.name = "short scores", .X = &X, .Y = &Y, .scores_capacity = 1, .expected = QMX_STATUS_SHAPE_MISMATCH},
      {.name = "f32 X", .X = &X32, .Y = &Y, .expected = QMX_STATUS_DTYPE_MISMATCH, .message = kFitFailed},
      {.name = "f32 Y", .X = &X, .Y = &X32, .expected = QMX_STATUS_DTYPE_MISMATCH, .message = kFitFailed},
      {.name = "invalid X", .X = &bad_stride, .Y = &Y, .expected = QMX_STATUS_STRIDE_INVALID, .message = kFitFailed},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    ctx.set_error(kPreviousMessage);
    // One buffer serves all cases, so it is refilled before each call; otherwise a value written
    // by one case would be blamed on the next.
    std::fill(coef.begin(), coef.end(), kSentinel);
    EXPECT_EQ(qmx_model_selection_zad_calibration_fit(
                  c.null_ctx ? nullptr : &ctx, c.X, c.Y, c.null_bank ? nullptr : &r.chains.bank,
                  c.null_offsets ? nullptr : r.chains.offsets.data(), 1, c.null_branches ? nullptr : r.branches.data(),
                  1, c.null_folds ? nullptr : r.folds.data(), 4, 1, 0, 3, c.null_alphas ? nullptr : r.alphas.data(), 2,
                  c.null_coef ? nullptr : coef.data(), c.coef_capacity, c.null_state ? nullptr : state.data(),
                  c.state_capacity, c.null_scores ? nullptr : scores.data(), c.scores_capacity,
                  c.null_selection ? nullptr : selection),
              c.expected)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message != nullptr ? c.message : kPreviousMessage) << c.name;
    EXPECT_EQ(coef[0], kSentinel) << c.name;
  }

  // PLS reads no penalties; fast needs room for one score per parameter only.
  Request pls = request(24, 12, 4);
  pls.head = 0;
  // The same empty list is refused with a null pointer status for a Ridge head.
  pls.alphas.clear();
  EXPECT_EQ(fit(pls).status, QMX_STATUS_OK);
  Request fast = request(24, 12, 4);
  fast.fast = 1;
  fast.branches = {0, 1, 2};
  fast.chains = Chains{{identity()}, {detrend()}};
  const Outcome o = fit(fast);
  EXPECT_EQ(o.status, QMX_STATUS_OK) << o.message;
  // Three branches, two chains and two penalties would need 12 scores in the full search.
  EXPECT_EQ(o.scores.size(), 2u);
}

TEST(ZadCalibration, ExhaustedMemoryIsStatusNineWithoutTheFitMessage) {
  const Request r = request(24, 12, 4);
  const qmx_matrix_view_t X = view(r.X, r.n, r.p), Y = view(r.y, r.n, 1);
  std::vector<double> coef(12, kSentinel), state(26, kSentinel), scores(2, kSentinel);
  int32_t selection[3] = {-1, -1, -1};
  // Counts the calls that really ran out of memory, because a limit above the fit's need lets the
  // call succeed.
  int failures = 0;
  for (const long after : {0L, 5L, 40L}) {
    qmx_context_s ctx;
    qmx_status_t s;
    {
      // The guard lives in its own block so that allocation works again before the checks below,
      // which may allocate themselves.
      qmx::testing::FailAllocation fail(after);
      s = qmx_model_selection_zad_calibration_fit(&ctx, &X, &Y, &r.chains.bank, r.chains.offsets.data(), 1,
                                                  r.branches.data(), 1, r.folds.data(), 4, 1, 0, 3, r.alphas.data(),
                                                  2, coef.data(), 12, state.data(), 26, scores.data(), 2, selection);
    }
    if (s == QMX_STATUS_OK) continue;  // the fit needed fewer allocations
    ++failures;
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << after;
    // The text is compared only with the fit's failure message, which an exhausted allocation must
    // not set.
    EXPECT_STRNE(ctx.error, kFitFailed) << after;
    EXPECT_EQ(coef[0], kSentinel) << after;
    EXPECT_EQ(selection[0], -1) << after;
  }
  // Without this the test would pass even if no allocation had failed at any of the three limits.
  EXPECT_GT(failures, 0);
}

TEST(ZadCalibration, PredictChecks) {
  const Request r = request(24, 12, 4);
  const Outcome o = fit(r);
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
  std::vector<double> X = r.X;
  std::vector<double> bad = r.X;
  // Index 30 is row 2, column 6, so the bad value lies behind rows that could already have been
  // predicted. The check of the output below then shows that X is examined before anything is
  // written.
  bad[30] = kNaN;
  std::vector<double> out(24, kSentinel);
  std::vector<float> f32(24);
  const qmx_matrix_view_t Xv = view(X, 24, 12), ov = view(out, 24, 1);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, out;
    int32_t branch;
    int64_t coef_len, state_len;
    qmx_status_t expected;
  };
  // The good lengths are 12 and 26, as in the fit. A negative stride answers an invalid argument
  // here, where the fit reports an invalid stride, and an unknown branch counts as a shape
  // mismatch.
  const Case cases[] = {
      {"branch 3", Xv, ov, 3, 12, 26, QMX_STATUS_SHAPE_MISMATCH},
      {"branch -1", Xv, ov, -1, 12, 26, QMX_STATUS_SHAPE_MISMATCH},
      {"NaN in X", view(bad, 24, 12), ov, 0, 12, 26, QMX_STATUS_INVALID_ARGUMENT},
      {"short coefficients", Xv, ov, 0, 11, 26, QMX_STATUS_SHAPE_MISMATCH},
      {"short state", Xv, ov, 0, 12, 25, QMX_STATUS_SHAPE_MISMATCH},
      {"out rows differ", Xv, view(out, 23, 1), 0, 12, 26, QMX_STATUS_SHAPE_MISMATCH},
      {"two output columns", Xv, view(out, 12, 2), 0, 12, 26, QMX_STATUS_SHAPE_MISMATCH},
      {"f32 output", Xv, {f32.data(), 24, 1, 1, 1, QMX_DTYPE_F32, 0}, 0, 12, 26, QMX_STATUS_DTYPE_MISMATCH},
      {"invalid X", {X.data(), 24, 12, -12, 1, QMX_DTYPE_F64, 0}, ov, 0, 12, 26, QMX_STATUS_INVALID_ARGUMENT},
      {"no column", view(X, 24, 0), ov, 0, 12, 26, QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_model_selection_zad_calibration_predict(&c.X, c.branch, o.coefficients.data(), c.coef_len,
                                                          o.state.data(), c.state_len, &c.out),
              c.expected)
        << c.name;
    // The whole buffer is compared, so a refused call may not leave even a partial prediction.
    EXPECT_EQ(out, std::vector<double>(24, kSentinel)) << c.name;
  }
  EXPECT_EQ(qmx_model_selection_zad_calibration_predict(&Xv, 0, nullptr, 12, o.state.data(), 26, &ov),
            QMX_STATUS_NULL_POINTER);
  // No rows is a valid request: the call succeeds and writes nothing, provided the output has no
  // rows either.
  const qmx_matrix_view_t none = view(X, 0, 12), none_out = view(out, 0, 1);
  EXPECT_EQ(qmx_model_selection_zad_calibration_predict(&none, 0, o.coefficients.data(), 12, o.state.data(), 26,
                                                        &none_out),
            QMX_STATUS_OK);
  EXPECT_EQ(out, std::vector<double>(24, kSentinel));
}

// Finite in, finite out: finite X, coefficients and state whose prediction overflows answer
// 7, out holding the predictions written; a non-finite coefficient or intercept (or, on the
// MSC branch, reference) lets the arithmetic through. X = [1, 1] and [1, -1] (columns 2).
TEST(ZadCalibration, PredictOverflowAnswers7) {
  // The largest double is about 1.8e308, so one such term is finite and the sum of two is
  // infinite.
  constexpr double kBig = 1e308;
  // With equal coefficients the first row adds the two terms and the second cancels them, so one
  // call yields an overflow and an exact 0.
  std::vector<double> X = {1.0, 1.0, 1.0, -1.0};
  const qmx_matrix_view_t Xv = view(X, 2, 2);
  struct Case {
    const char* name;
    int32_t branch;
    std::vector<double> coefficients, state;  // state: means (2), reference (2), intercept, scale
    qmx_status_t expected;
    std::vector<double> predictions;          // what out holds after the call
  };
  const std::vector<double> zero_state = {0, 0, 0, 0, 0, 1};
  // In the ordinary row, 2 + 3 + 0.5 = 5.5 and 2 - 3 + 0.5 = -0.5. With an intercept of 1e308 both
  // rows reach 2e308 and overflow, since the second coefficient is 0. Unlike the refusals above,
  // an overflow leaves the computed predictions in the output.
  const Case cases[] = {
      {"zero state, coefficients 1e308", 0, {kBig, kBig}, zero_state, QMX_STATUS_NUMERICAL_FAILURE, {kInf, 0.0}},
      {"intercept 1e308", 0, {kBig, 0.0}, {0, 0, 0, 0, kBig, 1}, QMX_STATUS_NUMERICAL_FAILURE, {kInf, kInf}},
      {"ordinary", 0, {2.0, 3.0}, {0, 0, 0, 0, 0.5, 1}, QMX_STATUS_OK, {5.5, -0.5}},
      {"infinite coefficient", 0, {kInf, 0.0}, zero_state, QMX_STATUS_OK, {kInf, kInf}},
      {"NaN intercept", 0, {1.0, 1.0}, {0, 0, 0, 0, kNaN, 1}, QMX_STATUS_OK, {kNaN, kNaN}},
      // Branch 0 does not read the reference, so a NaN there does not excuse an overflow.
      {"NaN reference, branch 0", 0, {kBig, kBig}, {0, 0, kNaN, kNaN, 0, 1}, QMX_STATUS_NUMERICAL_FAILURE,
       {kInf, 0.0}},
  };
  for (const Case& c : cases) {
    std::vector<double> out(2, kSentinel);
    const qmx_matrix_view_t ov = view(out, 2, 1);
    // For two columns the state has 2 * 2 + 2 = 6 values, which is the length passed here.
    EXPECT_EQ(qmx_model_selection_zad_calibration_predict(&Xv, c.branch, c.coefficients.data(), 2, c.state.data(), 6,
                                                          &ov),
              c.expected)
        << c.name;
    for (size_t i = 0; i < 2; ++i) {
      // NaN does not equal itself, so an expected NaN needs its own check; infinities compare
      // equal and go through the other arm.
      if (std::isnan(c.predictions[i])) {
        EXPECT_TRUE(std::isnan(out[i])) << c.name << " row " << i;
      } else {
        EXPECT_EQ(out[i], c.predictions[i]) << c.name << " row " << i;
      }
    }
  }
}

}  // namespace
