// The ZAD calibration regressor and the ZAD preprocessing transformer: each against the call
// it wraps, made by hand with the bank, chains, grid and gating the row promises; their
// refusals; and their one-block states "CAL1" and "AOP1".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/state_io.hpp"
#include "estimator/estimator.hpp"
#include "estimator/zad_rows.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/model_selection.h"
#include "virazo/zad_calibration.h"
#include "state_seeds.hpp"
#include "zad_support.hpp"

namespace {

using estimator_test::doubles;
using estimator_test::ints;
using estimator_test::Settings;
using model_test::Data;
using model_test::EstimatorPtr;
using qmx::core::OperatorEntry;
using qmx::estimator::StateBlock;
using zad_test::FoldInputs;

// Fits the calibration and preprocessing rows through the estimator interface and repeats each fit
// with a direct library call on the same data, then compares scores, coefficients and outputs bit
// for bit. direct_calibration and direct_transformed make those direct calls, so their banks,
// chain order, folds and penalties have to equal what the rows build from their settings. The
// calibration tests share one data shape of 30 rows by 32 columns, and fixed indices such as
// state[64] depend on it. The state tests skip fitting: they write blocks by hand, load them into
// a fresh adapter and then check the restored parameters against them.
constexpr uint32_t kCal1 = qmx::estimator::state_tag("CAL1");
constexpr uint32_t kAop1 = qmx::estimator::state_tag("AOP1");

// The ten presets by name, with the operator each stands for.
struct Preset {
  const char* name;
  // The operator's kind number, then its parameters in bank order. The numbers in a label reappear
  // here: "sg_d1_w11_p2" is kind 9 with 11, 2, 1, and "sg_d2_w11_p2" differs only in the last
  // value.
  OperatorEntry op;
};
const Preset kPresets[] = {
    {"identity", {0, {}}},
    {"sg_smooth_w11_p2", {8, {11, 2}}},
    {"sg_smooth_w21_p3", {8, {21, 3}}},
    {"sg_d1_w11_p2", {9, {11, 2, 1}}},
    {"sg_d1_w21_p3", {9, {21, 3, 1}}},
    {"sg_d2_w11_p2", {9, {11, 2, 2}}},
    {"detrend_d1", {7, {1}}},
    {"detrend_d2", {7, {2}}},
    {"gauss_d0_s1", {18, {1, 4, 2}}},
    {"gauss_d0_s2", {18, {2, 4, 2}}},
};

// Finds a preset by a linear search on its label. An unknown label records a test failure and
// returns an empty entry, so the caller carries on but the test cannot pass with a mistyped name.
OperatorEntry preset(const std::string& name) {
  for (const Preset& p : kPresets) {
    if (name == p.name) return p.op;
  }
  ADD_FAILURE() << name;
  return {};
}

// The one-operator chains of depth 1 in the order the row scores them: by label.
const char* const kDepthOne[] = {"detrend_d1",       "detrend_d2",   "gauss_d0_s1",  "gauss_d0_s2",
                                 "identity",         "sg_d1_w11_p2", "sg_d1_w21_p3", "sg_d2_w11_p2",
                                 "sg_smooth_w11_p2", "sg_smooth_w21_p3"};

// What one direct call returns. For p columns the state holds 2p + 2 values, with the intercept at
// index 2p and the penalty factor at 2p + 1, which are 64 and 65 for the 32 columns used here.
struct Direct {
  qmx_status_t status;
  std::vector<double> coefficients, state, scores;
  // The position in the branch list, the chain index and the grid index, in that order. The first
  // is a position and not a branch number: with branches {2, 0}, a value of 0 means branch 2.
  int32_t selection[3];
};

// The calibration call made by hand over the depth-1 chains.
Direct direct_calibration(const Data& d, const std::vector<int32_t>& branches, const std::vector<int32_t>& folds,
                          int32_t n_folds, int32_t head, int32_t fast, const std::vector<double>& penalties,
                          int32_t grid) {
  qmx_operator_bank_s bank;
  // Chain i covers the bank entries from offsets[i] up to offsets[i + 1]. Adding one per operator
  // gives 0, 1, ..., 10, so each of the ten chains holds exactly one operator.
  std::vector<int32_t> offsets{0};
  for (const char* name : kDepthOne) {
    bank.entries.push_back(preset(name));
    offsets.push_back(offsets.back() + 1);
  }
  const int64_t p = d.cols;
  // The fast mode returns a single row of scores. Otherwise there is one row per branch and chain:
  // two branches and a grid of 3 give 3 * 10 * 2 = 60 scores. The buffer has to match, because its
  // length is passed along with it.
  const int64_t n_scores = fast != 0 ? grid : int64_t{grid} * 10 * static_cast<int64_t>(branches.size());
  Direct r{QMX_STATUS_OK, std::vector<double>(p), std::vector<double>(2 * p + 2), std::vector<double>(n_scores), {}};
  qmx_context_s ctx;
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  // The PLS calls give no penalties and pass null for them, so grid then counts components. With
  // penalties, grid has to equal their number.
  r.status = qmx_model_selection_zad_calibration_fit(
      &ctx, &X, &Y, &bank, offsets.data(), 10, branches.data(), static_cast<int32_t>(branches.size()), folds.data(),
      n_folds, head, fast, 200, penalties.empty() ? nullptr : penalties.data(), grid, r.coefficients.data(), p,
      r.state.data(), 2 * p + 2, r.scores.data(), n_scores, r.selection);
  // An EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
  // After a failure the caller still gets buffers of full size, so its indexing stays within
  // bounds.
  EXPECT_EQ(r.status, QMX_STATUS_OK) << ctx.error;
  return r;
}

// 30 rows, 32 columns and one target. The column count fixes the literal sizes in the tests below:
// 32 coefficients and 2 * 32 + 2 = 66 state values.
Data calibration_data() { return model_test::make_data(30, 32, 1); }

// Three contiguous folds of ten rows, so each fold trains on 20. Tests that give the row no folds
// of their own compare it with a direct call over these, so they have to equal the row's default
// split.
const std::vector<int32_t> kThreeFolds = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

TEST(ZadCalibrationRow, PlsHeadScoresTheTenLabelOrderedChainsUnderTheGivenBranchOrder) {
  const Data d = calibration_data();
  const FoldInputs in(d, {});
  // The branches are deliberately out of numeric order. If the row sorted them, the score rows
  // would come in another order than in the direct call, and a position could be mistaken for a
  // branch number.
  const EstimatorPtr est = model_test::fitted(
      "zad_pop.calibration", {{"max_components", 3}, ints("branches", {2, 0})}, in);
  ASSERT_NE(est, nullptr);
  const Direct direct = direct_calibration(d, {2, 0}, kThreeFolds, 3, 0, 0, {}, 3);
  const qmx_method_result_s* r = zad_test::fit_result_of(est.get());
  EXPECT_TRUE(model_test::same_bits(r->double_matrices.at("cv_scores"), direct.scores));
  // Two branches times ten chains make 20 rows, with one column for each component count from 1 to
  // 3.
  EXPECT_EQ(r->shapes.at("cv_scores"), (std::pair<int64_t, int64_t>{20, 3}));
  EXPECT_TRUE(model_test::same_bits(r->double_matrices.at("coefficients"), direct.coefficients));
  EXPECT_EQ(r->shapes.at("coefficients"), (std::pair<int64_t, int64_t>{32, 1}));
  // Index 64 is 2p for p = 32, the intercept's place in the state.
  EXPECT_EQ(r->double_matrices.at("intercept"), std::vector<double>{direct.state[64]});
  // The branch number, not its position in "branches".
  EXPECT_EQ(r->scalars.at("selected_branch"), direct.selection[0] == 0 ? 2 : 0);
  EXPECT_EQ(r->scalars.at("selected_chain_index"), direct.selection[1]);
  EXPECT_EQ(r->scalars.at("selected_parameter_index"), direct.selection[2]);
  // The grid index starts at zero while component counts start at one, so index 2 means three
  // components.
  EXPECT_EQ(r->scalars.at("selected_n_components"), direct.selection[2] + 1);
  // A PLS fit reports a component count and no penalty. The ridge test checks the reverse, so a
  // caller can tell the heads apart by which scalar is there.
  EXPECT_EQ(r->scalars.count("selected_alpha"), 0u);

  std::vector<double> expected(30);
  const qmx_matrix_view_t X = d.x_view(), out = estimator_test::rowmajor(expected.data(), 30, 1);
  const int32_t branch = direct.selection[0] == 0 ? 2 : 0;
  // Predicting takes the branch number itself, unlike the selection, which holds a position. That
  // is why the position is translated first.
  ASSERT_EQ(qmx_model_selection_zad_calibration_predict(&X, branch, direct.coefficients.data(), 32,
                                                        direct.state.data(), 66, &out),
            QMX_STATUS_OK);
  const std::vector<double> predicted = model_test::predict(est.get(), d);
  EXPECT_TRUE(model_test::same_bits(predicted, expected));

  // The exported bytes carry enough to predict bit for bit, but not the fit result with its
  // scores. Asking a restored estimator for that result is therefore refused as unsupported.
  const EstimatorPtr back = model_test::import_bytes(model_test::export_bytes(est.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(model_test::same_bits(model_test::predict(back.get(), d), predicted));
  const qmx_method_result_s* none = nullptr;
  EXPECT_EQ(qmx_estimator_fit_result(back.get(), &none), QMX_STATUS_UNSUPPORTED);
}

TEST(ZadCalibrationRow, IdentityIsChainFourAtDepthOne) {
  // Identity alone scores like the calibration over the identity chain only.
  const Data d = calibration_data();
  const FoldInputs in(d, {});
  const EstimatorPtr est = model_test::fitted("zad_pop.calibration", {{"max_components", 2}, ints("branches", {0})}, in);
  ASSERT_NE(est, nullptr);
  const std::vector<double>& scores = zad_test::fit_result_of(est.get())->double_matrices.at("cv_scores");
  // A bank of one operator with offsets {0, 1} is a single chain, so this call yields just two
  // scores, one for each component count.
  qmx_operator_bank_s bank{{preset("identity")}};
  const int32_t offsets[] = {0, 1}, branches[] = {0};
  std::vector<double> c(32), s(66), identity(2);
  int32_t selection[3];
  qmx_context_s ctx;
  const qmx_matrix_view_t X = d.x_view(), Y = d.y_view();
  ASSERT_EQ(qmx_model_selection_zad_calibration_fit(&ctx, &X, &Y, &bank, offsets, 1, branches, 1, kThreeFolds.data(),
                                                    3, 0, 0, 200, nullptr, 2, c.data(), 32, s.data(), 66,
                                                    identity.data(), 2, selection),
            QMX_STATUS_OK)
      << ctx.error;
  // In label order identity comes fifth, at index 4. With two scores per chain its scores start at
  // 4 * 2 = 8 and end before 10, so a change in the chain order breaks this check.
  EXPECT_TRUE(model_test::same_bits(std::vector<double>(scores.begin() + 8, scores.begin() + 10), identity));
}

TEST(ZadCalibrationRow, DepthGivesTenSixtyTwoOrTwoHundredSixChains) {
  const Data d = calibration_data();
  const FoldInputs in(d, {});
  // One branch and one component leave one score per chain, so the number of score rows is the
  // number of chains.
  for (const auto& [depth, chains] : {std::pair{1, 10}, std::pair{2, 62}, std::pair{3, 206}}) {
    SCOPED_TRACE(depth);
    const EstimatorPtr est = model_test::fitted(
        "zad_pop.calibration", {{"max_components", 1}, ints("branches", {1}), {"max_depth", 1.0 * depth}}, in);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(zad_test::fit_result_of(est.get())->shapes.at("cv_scores"), (std::pair<int64_t, int64_t>{chains, 1}));
  }
}

// A fold fits at most its training rows less one components (20 - 1 here) and scores every
// larger count +infinity. So "max_components" 2e7 answers at once with the PLS grid cut to
// 19: each row holds the leading 19 scores of a direct call over 25 counts, whose later
// scores are all +infinity, and the selection and calibration are that call's.
TEST(ZadCalibrationRow, PlsGridEndsAtTheLargestCountAFoldCanFit) {
  const Data d = calibration_data();
  const FoldInputs in(d, {});
  // Each fold trains on 30 - 10 = 20 rows and so can fit at most 19 components. The direct grid of
  // 25 goes six counts past that, to show what the shortened grid leaves out.
  constexpr int32_t kGrid = 25, kFit = 19;
  for (const int32_t fast : {0, 1}) {
    SCOPED_TRACE(fast);
    const EstimatorPtr est = model_test::fitted(
        "zad_pop.calibration", {{"max_components", 2e7}, {"fast", 1.0 * fast}, ints("branches", {2, 0})}, in);
    ASSERT_NE(est, nullptr);
    const Direct direct = direct_calibration(d, {2, 0}, kThreeFolds, 3, 0, fast, {}, kGrid);
    // Two branches times ten chains, or the single row that the fast mode returns.
    const int64_t rows = fast != 0 ? 1 : 20;
    std::vector<double> leading;
    for (int64_t row = 0; row < rows; ++row) {
      for (int32_t j = 0; j < kGrid; ++j) {
        // The direct scores lie row by row with 25 to a row, while the leading ones are packed 19
        // to a row. Row 1 therefore starts at index 25 in the source and at index 19 in the copy.
        const double score = direct.scores[static_cast<size_t>(row * kGrid + j)];
        if (j < kFit) {
          leading.push_back(score);
        } else {
          EXPECT_EQ(score, std::numeric_limits<double>::infinity()) << row << ", " << j;
        }
      }
    }
    const qmx_method_result_s* r = zad_test::fit_result_of(est.get());
    EXPECT_EQ(r->shapes.at("cv_scores"), (std::pair<int64_t, int64_t>{rows, kFit}));
    EXPECT_TRUE(model_test::same_bits(r->double_matrices.at("cv_scores"), leading));
    EXPECT_TRUE(model_test::same_bits(r->double_matrices.at("coefficients"), direct.coefficients));
    EXPECT_EQ(r->double_matrices.at("intercept"), std::vector<double>{direct.state[64]});
    EXPECT_EQ(r->scalars.at("selected_branch"), direct.selection[0] == 0 ? 2 : 0);
    EXPECT_EQ(r->scalars.at("selected_chain_index"), direct.selection[1]);
    EXPECT_EQ(r->scalars.at("selected_n_components"), direct.selection[2] + 1);

    // A grid within the bound keeps its size.
    const EstimatorPtr at_bound = model_test::fitted(
        "zad_pop.calibration", {{"max_components", 1.0 * kFit}, {"fast", 1.0 * fast}, ints("branches", {2, 0})}, in);
    // Asking for exactly 19 components has to give the same scores and selection as asking for
    // 2e7, which shows that the cut changes nothing but the size of the grid.
    ASSERT_NE(at_bound, nullptr);
    const qmx_method_result_s* b = zad_test::fit_result_of(at_bound.get());
    EXPECT_TRUE(model_test::same_bits(b->double_matrices.at("cv_scores"), leading));
    EXPECT_EQ(b->scalars.at("selected_n_components"), r->scalars.at("selected_n_components"));
  }
}

TEST(ZadCalibrationRow, RidgeHeadDefaultGridAndGivenPenalties) {
  const Data d = calibration_data();
  const FoldInputs in(d, zad_test::alternating(30));
  std::vector<int32_t> folds(30);
  // The same split as the alternating folds handed to the row: even rows in fold 0, odd rows in
  // fold 1, 15 rows each.
  for (int i = 0; i < 30; ++i) folds[i] = i % 2;

  // 50 penalties from 1e-6 to 1e6, evenly spaced in log10, the last exactly 1e6.
  std::vector<double> grid;
  // The exponent is k * 12/49 - 6, so k = 0 gives 1e-6 and each step adds about 0.245. The scores
  // are compared bit for bit, so rearranging this arithmetic could shift a penalty by a rounding
  // step and fail the test.
  for (int k = 0; k < 49; ++k) grid.push_back(std::pow(10.0, k * (12.0 / 49.0) - 6.0));
  // Added as a literal, because the computed power for k = 49 might not round to exactly 1e6.
  grid.push_back(1e6);
  const EstimatorPtr est =
      model_test::fitted("zad_pop.calibration", {{"head", 0, "ridge"}, {"fast", 1}, ints("branches", {1})}, in);
  ASSERT_NE(est, nullptr);
  // Head 2 goes with the default penalties and head 1, used further down, with penalties given by
  // the caller. PLS is head 0.
  const Direct direct = direct_calibration(d, {1}, folds, 2, 2, 1, grid, 50);
  const qmx_method_result_s* r = zad_test::fit_result_of(est.get());
  EXPECT_EQ(r->shapes.at("cv_scores"), (std::pair<int64_t, int64_t>{1, 50}));
  EXPECT_TRUE(model_test::same_bits(r->double_matrices.at("cv_scores"), direct.scores));
  // The reported penalty is the chosen grid value times the penalty factor, the last of the 66
  // state values. Comparing with the bare grid value would miss that scaling.
  EXPECT_EQ(r->scalars.at("selected_alpha"), grid[direct.selection[2]] * direct.state[65]);
  EXPECT_EQ(r->scalars.count("selected_n_components"), 0u);

  const std::vector<double> alphas = {0.01, 1, 100};
  const EstimatorPtr given = model_test::fitted(
      "zad_pop.calibration", {{"head", 0, "ridge"}, doubles("alphas", alphas), ints("branches", {1})}, in);
  ASSERT_NE(given, nullptr);
  // Without the fast mode, one branch, ten chains and three penalties give 30 scores.
  const Direct direct_given = direct_calibration(d, {1}, folds, 2, 1, 0, alphas, 3);
  const qmx_method_result_s* g = zad_test::fit_result_of(given.get());
  EXPECT_TRUE(model_test::same_bits(g->double_matrices.at("cv_scores"), direct_given.scores));
  EXPECT_EQ(g->scalars.at("selected_alpha"), alphas[direct_given.selection[2]] * direct_given.state[65]);
}

TEST(ZadCalibrationRow, Refusals) {
  const Data d = calibration_data();
  const Data two = model_test::make_data(30, 32, 2);
  // A NaN or an infinity is named where it lies, not under the calibration's one failure text.
  Data nan_x = d, inf_y = d;
  // Values lie row by row, so index 12 * 32 + 5 is row 12, column 5, the place the message has to
  // name. Y has a single column, so its index 7 is row 7, column 0.
  nan_x.X[static_cast<size_t>(12 * d.cols + 5)] = std::nan("");
  inf_y.Y[7] = -std::numeric_limits<double>::infinity();
  const FoldInputs in(d, {}), in_two(two, {}), in_nan_x(nan_x, {}), in_inf_y(inf_y, {});
  struct Case {
    Settings settings;
    const FoldInputs* inputs;
    qmx_status_t status;
    const char* message;
  };
  // Each case breaks one rule and otherwise uses valid input, so the message shows which check
  // fired. For example, cv of 31 is one more than the 30 rows, and a rank of 3e9 lies above the
  // int32 limit of 2147483647.
  const Case cases[] = {
      {{}, &in_two, QMX_STATUS_SHAPE_MISMATCH, "ZAD calibration requires one target"},
      {{ints("branches", {1, 1})}, &in, QMX_STATUS_INVALID_ARGUMENT, "branches must be non-empty and unique"},
      {{ints("branches", {})}, &in, QMX_STATUS_INVALID_ARGUMENT, "branches must be non-empty and unique"},
      {{{"cv", 31}}, &in, QMX_STATUS_INVALID_ARGUMENT, "cv must be in [2, n_samples]"},
      {{{"rank", 3e9}}, &in, QMX_STATUS_INTERNAL_ERROR, "integer parameter exceeds int32"},
      {{}, &in_nan_x, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 12 col 5"},
      {{{"head", 0, "ridge"}}, &in_inf_y, QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf at row 7 col 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const EstimatorPtr est = estimator_test::make_estimator("zad_pop.calibration", c.settings);
    qmx_context_s ctx;
    // The refusal is expected from the fit and not from setting the parameters. Each case has its
    // own context, so a message left by an earlier case cannot satisfy the next comparison.
    EXPECT_EQ(qmx_estimator_fit(&ctx, est.get(), &c.inputs->record), c.status);
    EXPECT_STREQ(ctx.error, c.message);
  }
  // An empty calibration predicts nothing.
  const auto adapter = model_test::make_adapter("zad_pop.calibration");
  std::vector<double> out(30);
  const qmx_matrix_view_t X = d.x_view(), o = estimator_test::rowmajor(out.data(), 30, 1);
  qmx_context_s ctx;
  EXPECT_NE(adapter->predict(&ctx, X, o), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "ZAD calibration predict failed");
}

// A "CAL1" block of a branch, p coefficients and a state of `n_state` values (the last 1.0
// unless `factor` says otherwise), plus `trailing` bytes.
StateBlock cal1(int64_t branch, int64_t p, int64_t n_state, double factor = 1.0, size_t trailing = 0) {
  // The fields go out in the order the loader reads them: the branch as eight bytes, then the
  // coefficients, then the state. Each array is preceded by its count, so the coefficient count
  // sits at byte 8.
  qmx_state_writer_s w;
  qmx_state_write_i64(&w, branch);
  const std::vector<double> c(static_cast<size_t>(p), 0.5);
  std::vector<double> s(static_cast<size_t>(n_state), 0.25);
  // The last state value is the penalty factor. The guard is needed because back() on an empty
  // vector is undefined.
  if (!s.empty()) s.back() = factor;
  qmx_state_write_f64_array(&w, c.data(), p);
  qmx_state_write_f64_array(&w, s.data(), n_state);
  w.bytes.resize(w.bytes.size() + trailing, 0);
  return StateBlock{kCal1, std::move(w.bytes)};
}

TEST(ZadCalibrationRow, StateBlockAndRestoredParameters) {
  constexpr const char* kMismatch = "ZAD calibration state does not match the method";
  struct Load {
    const char* name;
    std::vector<StateBlock> blocks;
    qmx_status_t status;
    const char* message = kMismatch;
  };
  StateBlock wrong_tag = cal1(0, 3, 8);
  // The bytes stay valid and only the tag changes, so nothing but the tag check can refuse this
  // block.
  wrong_tag.tag = kAop1;
  StateBlock huge = cal1(0, 3, 8);
  // Overwrites the coefficient count at byte 8 with 2^31, far more than the few values that
  // follow. The loader has to refuse the count against the bytes that are there.
  qmx::core::store_le64(huge.bytes.data() + 8, uint64_t{1} << 31);
  // A valid state has 2p + 2 values, so 3 coefficients go with 8. The case without coefficients
  // keeps that relation with 0 and 2, so it is refused for the empty array and not for a wrong
  // length.
  const Load loads[] = {
      {"valid", {cal1(2, 3, 8)}, QMX_STATUS_OK},
      {"branch 3", {cal1(3, 3, 8)}, QMX_STATUS_CORRUPT_BUFFER},
      {"branch -1", {cal1(-1, 3, 8)}, QMX_STATUS_CORRUPT_BUFFER},
      {"no coefficients", {cal1(0, 0, 2)}, QMX_STATUS_CORRUPT_BUFFER},
      {"state of 2p", {cal1(0, 3, 6)}, QMX_STATUS_CORRUPT_BUFFER},
      {"trailing byte", {cal1(0, 3, 8, 1.0, 1)}, QMX_STATUS_CORRUPT_BUFFER},
      {"count beyond the bytes", {huge}, QMX_STATUS_CORRUPT_BUFFER},
      {"other tag", {wrong_tag}, QMX_STATUS_CORRUPT_BUFFER},
      {"two blocks", {cal1(0, 3, 8), cal1(0, 3, 8)}, QMX_STATUS_CORRUPT_BUFFER},
      {"empty block", {StateBlock{kCal1, {}}}, QMX_STATUS_CORRUPT_BUFFER},
      // No fit leaves a penalty factor that is not finite.
      {"NaN penalty factor", {cal1(1, 3, 8, NAN)}, QMX_STATUS_CORRUPT_BUFFER,
       "ZAD calibration state does not match the method: 'state' is not finite"},
  };
  const estimator_test::ParamsPtr params = estimator_test::make_params("zad_pop.calibration", {});
  for (const Load& l : loads) {
    SCOPED_TRACE(l.name);
    const auto adapter = model_test::make_adapter("zad_pop.calibration");
    qmx_context_s ctx;
    EXPECT_EQ(adapter->load_state(&ctx, *params, l.blocks), l.status);
    if (l.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, l.message);
      // A refused load has to leave the adapter unfitted, with a width of zero, and not half
      // filled from the fields read before the error.
      EXPECT_EQ(adapter->n_features_in(), 0);
    } else {
      EXPECT_EQ(adapter->n_features_in(), 3);
      EXPECT_EQ(adapter->n_outputs(), 1);
    }
  }

  struct Check {
    Settings settings;
    int64_t branch;
    double factor;
    qmx_status_t status;
    const char* message;
  };
  // These blocks are well formed, so loading succeeds and only the comparison with the parameters
  // can object. The fitted branch has to be among "branches". A factor other than 1 is accepted
  // only for ridge with its default penalties: PLS, or ridge with given alphas, contradicts a
  // factor of 2.
  const Check checks[] = {
      {{ints("branches", {0, 1})}, 2, 1.0, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter contradicts the fitted state 'branches'"},
      {{ints("branches", {2})}, 2, 1.0, QMX_STATUS_OK, ""},
      {{}, 1, 2.0, QMX_STATUS_CORRUPT_BUFFER, "QMXE parameter contradicts the fitted state 'head, alphas'"},
      {{{"head", 0, "ridge"}, doubles("alphas", {1})}, 1, 2.0, QMX_STATUS_CORRUPT_BUFFER,
       "QMXE parameter contradicts the fitted state 'head, alphas'"},
      {{{"head", 0, "ridge"}}, 1, 2.0, QMX_STATUS_OK, ""},
  };
  for (const Check& c : checks) {
    const auto adapter = model_test::make_adapter("zad_pop.calibration");
    const estimator_test::ParamsPtr p = estimator_test::make_params("zad_pop.calibration", c.settings);
    qmx_context_s ctx;
    ASSERT_EQ(adapter->load_state(&ctx, *p, {cal1(c.branch, 3, 8, c.factor)}), QMX_STATUS_OK);
    EXPECT_EQ(adapter->check_params(&ctx, *p), c.status) << c.message;
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// ---- Preprocessing -------------------------------------------------------------------------

std::vector<double> direct_transformed(const Data& d, uint32_t gating_kind) {
  qmx_operator_bank_s bank;
  const int32_t kinds[] = {0, 7, 7, 8, 8, 9, 9, 10, 15};
  const int32_t offsets[] = {0, 0, 1, 2, 4, 6, 9, 12, 15, 16};
  const double values[] = {1, 2, 5, 2, 7, 2, 7, 2, 1, 11, 2, 2, 5, 5, 1, 1};
  for (int i = 0; i < 9; ++i) {
    // Entry i takes the values from offsets[i] up to offsets[i + 1]. Entry 0 spans 0 to 0 and has
    // no parameters, while entry 5, of kind 9, spans 6 to 9 and gets 7, 2, 1.
    bank.entries.push_back({kinds[i], std::vector<double>(values + offsets[i], values + offsets[i + 1])});
  }
  const qmx_gating_strategy_s gating{gating_kind};
  qmx_context_s ctx;
  const qmx_matrix_view_t X = d.x_view();
  qmx_method_result_s* raw = nullptr;
  EXPECT_EQ(qmx_model_selection_zad_preprocessing_fit(&ctx, &bank, &gating, &X, nullptr, &raw), QMX_STATUS_OK);
  // Takes ownership of the raw result, so it is released on return. If the call gave no result,
  // the function returns an empty vector and does not dereference null.
  const model_test::ResultPtr r(raw);
  return r ? r->double_matrices.at("transformed") : std::vector<double>{};
}

// The stored CAL1 seeds load; the fit leaves its coefficients and its state (means,
// reference, intercept, penalty factor) finite, so a NaN or an infinity in either is refused
// naming it.
TEST(ZadCalibrationRow, StoredStatesAndNonFiniteFields) {
  // The branch, the coefficients, then the state.
  state_seeds::check_seeds(state_seeds::case_seeds("adapter_state_decode", adapter_state::cases(), "CAL1"),
                           {{"calibration_pls", "w[", "coefficients"}, {"calibration_ridge_grid", "wa]", "state"}},
                           "ZAD calibration state does not match the method");
}

TEST(ZadPreprocessingRow, TransformsLikeTheDirectCallAndKeepsOnlyTheWidth) {
  const Data d = model_test::make_data(20, 100, 1);
  const FoldInputs in(d, {});
  // The mode names map to the numbers the direct call takes: soft is 1 and hard is 0. The row runs
  // on its default operators, which therefore have to equal the bank in direct_transformed.
  for (const auto& [mode, kind] : {std::pair{"soft", 1u}, std::pair{"hard", 0u}}) {
    SCOPED_TRACE(mode);
    const EstimatorPtr est = model_test::fitted("zad_pop.zad_preprocessing", {{"gating_mode", 0, mode}}, in);
    ASSERT_NE(est, nullptr);
    int64_t cols = 0;
    ASSERT_EQ(qmx_estimator_transform_cols(est.get(), &cols), QMX_STATUS_OK);
    EXPECT_EQ(cols, 100);
    const std::vector<double> expected = direct_transformed(d, kind);
    EXPECT_TRUE(model_test::same_bits(model_test::transform(est.get(), d), expected));

    std::vector<StateBlock> blocks;
    qmx_context_s ctx;
    ASSERT_EQ(est->adapter->save_state(&ctx, blocks), QMX_STATUS_OK);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].tag, kAop1);
    // The whole state is the column count, 100, as a little-endian 64-bit integer. The operators
    // are not stored in it, so a restored transformer needs its parameters to give the same
    // output.
    EXPECT_EQ(blocks[0].bytes, (std::vector<uint8_t>{100, 0, 0, 0, 0, 0, 0, 0}));

    const EstimatorPtr back = model_test::import_bytes(model_test::export_bytes(est.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(model_test::same_bits(model_test::transform(back.get(), d), expected));
  }
}

TEST(ZadPreprocessingRow, FailedTrialOutputViewsAndStateBlock) {
  const Data d = model_test::make_data(20, 100, 1);
  const FoldInputs in(d, {});
  qmx_context_s ctx;

  // A fitted operator (SNV) is not strict-linear, so the trial run refuses it.
  const estimator_test::ParamsPtr wide = estimator_test::make_params(
      "zad_pop.zad_preprocessing", {ints("op_kinds", {0, 4}), ints("param_offsets", {0, 0, 0}), doubles("op_params", {})});
  const auto failed = model_test::make_adapter("zad_pop.zad_preprocessing");
  EXPECT_NE(failed->fit(&ctx, *wide, model_test::fit_inputs(in)), QMX_STATUS_OK);
  // The failed fit must not leave the width behind, or the adapter would look fitted.
  EXPECT_EQ(failed->n_features_in(), 0);
  EXPECT_EQ(failed->transform_cols(), 0);

  const estimator_test::ParamsPtr params = estimator_test::make_params("zad_pop.zad_preprocessing", {});
  const auto adapter = model_test::make_adapter("zad_pop.zad_preprocessing");
  ASSERT_EQ(adapter->fit(&ctx, *params, model_test::fit_inputs(in)), QMX_STATUS_OK) << ctx.error;
  std::vector<float> f32(2000);
  std::vector<double> narrow(20 * 99);
  const qmx_matrix_view_t X = d.x_view();
  // This view has the right 20 by 100 shape and only the wrong element type. The next one has the
  // right type but 99 columns, so each refusal has a single cause.
  const qmx_matrix_view_t as_f32{f32.data(), 20, 100, 100, 1, QMX_DTYPE_F32, 0};
  EXPECT_EQ(adapter->transform(&ctx, X, as_f32), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(adapter->transform(&ctx, X, estimator_test::rowmajor(narrow.data(), 20, 99)), QMX_STATUS_SHAPE_MISMATCH);

  // Builds a one-block state from a raw width, with optional zero bytes after it. The width is
  // unsigned so that values around 2^31 can be written by shifting.
  const auto width = [](uint64_t w, size_t trailing = 0) {
    qmx_state_writer_s writer;
    qmx_state_write_i64(&writer, static_cast<int64_t>(w));
    writer.bytes.resize(writer.bytes.size() + trailing, 0);
    return std::vector<StateBlock>{StateBlock{kAop1, std::move(writer.bytes)}};
  };
  constexpr const char* kMismatch = "ZAD calibration state does not match the method";
  struct Load {
    const char* name;
    std::vector<StateBlock> blocks;
    qmx_status_t status;
    const char* message = kMismatch;
  };
  // The accepted widths run from 1 to 2^31 inclusive, so the cases sit on the upper bound, one
  // above it and at zero.
  const Load loads[] = {
      {"2^31", width(uint64_t{1} << 31), QMX_STATUS_OK},
      {"zero", width(0), QMX_STATUS_CORRUPT_BUFFER},
      {"2^31 + 1", width((uint64_t{1} << 31) + 1), QMX_STATUS_CORRUPT_BUFFER},
      {"trailing byte", width(100, 1), QMX_STATUS_CORRUPT_BUFFER},
      {"empty", {StateBlock{kAop1, {}}}, QMX_STATUS_CORRUPT_BUFFER},
      {"other tag", {StateBlock{kCal1, width(100)[0].bytes}}, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Load& l : loads) {
    SCOPED_TRACE(l.name);
    const auto restored = model_test::make_adapter("zad_pop.zad_preprocessing");
    qmx_context_s load_ctx;
    EXPECT_EQ(restored->load_state(&load_ctx, *params, l.blocks), l.status);
    if (l.status != QMX_STATUS_OK) {
      EXPECT_STREQ(load_ctx.error, "ZAD preprocessing state must be one AOP1 block");
      EXPECT_EQ(restored->transform_cols(), 0);
    } else {
      // The shift is done in 64 bits because 2^31 does not fit in an int32.
      EXPECT_EQ(restored->transform_cols(), int64_t{1} << 31);
    }
  }
  // The bank is rebuilt from the parameters, which must describe an operator list.
  const estimator_test::ParamsPtr bad = estimator_test::make_params(
      "zad_pop.zad_preprocessing", {ints("op_kinds", {7, 9}), ints("param_offsets", {0, 2, 1, 3})});
  const auto restored = model_test::make_adapter("zad_pop.zad_preprocessing");
  // The state block itself is valid here, and the offsets 0, 2, 1, 3 are at fault: they step
  // backwards, and two operators need three offsets, not four. The status is therefore an invalid
  // argument and not a corrupt buffer.
  EXPECT_EQ(restored->load_state(&ctx, *bad, width(100)), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "op_kinds, param_offsets and op_params do not describe an operator list");
  EXPECT_EQ(restored->transform_cols(), 0);
}

}  // namespace
