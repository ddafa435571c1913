// The ZAD model-selection fits: each container against the record its method fills, with
// the shapes the methods promise, and the rules callers read from them (the robust search's
// one target, the blender's tie rule, the stack's fold table, the optional Y of the
// preprocessing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "zad/zad_operator_pls_stack.hpp"
#include "zad/zad_preprocessing.hpp"
#include "zad/zad_ridge_blender.hpp"
#include "zad/zad_robust_hpo.hpp"

namespace {

using capi_test::int_vector;
using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::scalar;
using qmx::core::Context;

// A double matrix entry with its expected values and shape.
struct MatrixEntry {
  const char* name;
  // This is a reference, not a copy, so the result record it points into must outlive the entry.
  // The tests build the entries inside the call to expect_matrices, while the record is still a
  // live local.
  const std::vector<double>& values;
  // The shape is stated apart from the values because a flat vector cannot tell 1 x 24 from 24 x
  // 1.
  int64_t rows, cols;
};

// The entries are checked one by one by name, so their order in the list does not matter. Entries
// of the container missing from the list go unnoticed here, which is why the tests also compare
// the total number of entries.
void expect_matrices(const qmx_method_result_s* r, std::initializer_list<MatrixEntry> entries) {
  for (const MatrixEntry& e : entries) capi_test::expect_matrix(r, e.name, e.values, e.rows, e.cols);
}

// Scalars are read back as doubles and compared exactly, counts and ids included. The name is
// added to the failure text because the line number is the same for all entries of a list.
void expect_scalars(const qmx_method_result_s* r, std::initializer_list<std::pair<const char*, double>> echoes) {
  for (const auto& [name, value] : echoes) EXPECT_EQ(scalar(r, name), value) << name;
}

class ZadFit : public capi_test::FitTest {
 protected:
  // The tests repeat 24 rows and 16 columns as their own n and p, and the fold list of the stack
  // test has 24 ids, so these sizes must change together.
  ZadFit() : FitTest(24, 16, 8803, 2) {}
};

// The tests for the search, the blender and the stack share one pattern: run the exported fit, run
// the core method directly with the same arguments, then compare the container with the record
// entry by entry. Since the comparison covers two separate runs, the method has to give the same
// result for the same input.
TEST_F(ZadFit, RobustSearchHasOneTarget) {
  ResultPtr r;
  ASSERT_EQ(qmx_model_selection_robust_hpo_fit(&ctx, &config, &X, &Y, 0, 3, 3, r.out()), QMX_STATUS_OK) << ctx.error;
  qmx::core::ZadRobustHpoResult s;
  // The direct run gets its own context, so its messages cannot mix with those of the exported
  // call.
  Context core_ctx;
  ASSERT_EQ(qmx::core::fit_zad_robust_hpo(core_ctx, config, X, Y, 0, 3, 3, s), QMX_STATUS_OK);
  const int64_t n = 24, p = 16;
  // 12 chains, four penalties and three counts each.
  ASSERT_EQ(s.n_candidates, 84);
  // The count is 12 * (4 + 3) = 84, and it is also the number of rows in candidate_scores. The
  // assertion before this stops the test if the count is off, ahead of comparing against a wrong
  // shape.
  expect_matrices(r.get(), {{"predictions", s.predictions, n, 1},
                            {"coefficients_transformed", s.coefficients_transformed, s.n_features_transformed, 1},
                            {"input_coefficients", s.input_coefficients, p, 1},
                            {"intercept", s.intercept, 1, 1},
                            {"candidate_scores", s.candidate_scores, 84, 4}});
  // Values taken from the record check that results are copied faithfully; the literals check what
  // the container echoes, such as profile 0 and cv 3 from the call above.
  expect_scalars(r.get(), {{"selected_chain_id", s.selected_chain_id},
                           {"selected_head_id", s.selected_head_id},
                           {"selected_param", s.selected_param},
                           {"selected_cv_rmse", s.selected_cv_rmse},
                           {"n_chains", 12.0},
                           {"n_candidates", 84.0},
                           {"profile", 0.0},
                           {"cv", 3.0},
                           {"n_samples", static_cast<double>(n)},
                           {"n_features", static_cast<double>(p)},
                           {"n_features_transformed", s.n_features_transformed},
                           {"n_targets", 1.0}});
  // 5 matrices and 12 scalars make 17. The total closes the list: an entry added to the container
  // without a check here makes the test fail.
  EXPECT_EQ(capi_test::entry_kinds(r.get()).size(), 17u);
}

TEST_F(ZadFit, BlenderContainerAndItsTieRule) {
  // A penalty given twice makes every candidate twin another with equal weights, so the
  // largest weight is always tied.
  const std::vector<double> lambdas{0.5, 0.5};
  ResultPtr r;
  // The final 0.0 comes back as the regularizer entry, and the 4 as cv.
  ASSERT_EQ(qmx_ensemble_zad_ridge_blender_fit(&ctx, &config, &X, &Y, 0, 4, nullptr, 0, lambdas.data(), 2, 0.0,
                                               r.out()),
            QMX_STATUS_OK)
      << ctx.error;
  qmx::core::ZadRidgeBlenderResult s;
  Context core_ctx;
  ASSERT_EQ(qmx::core::fit_zad_ridge_blender(core_ctx, config, X, Y, 0, 4, nullptr, 0, lambdas.data(), 2, 0.0, s),
            QMX_STATUS_OK);
  // C is 12 chains times the two given penalties, 24 candidates. It happens to equal n, so the n x
  // C tables are square here and their shape alone would not reveal swapped dimensions.
  const int64_t n = 24, p = 16, C = 24;
  ASSERT_EQ(s.n_candidates, C);
  expect_matrices(r.get(), {{"candidate_scores", s.candidate_scores, C, 5},
                            {"weights", s.weights, 1, C},
                            {"oof_predictions", s.oof_predictions, n, 1},
                            {"predictions", s.predictions, n, 1},
                            {"input_coefficients", s.input_coefficients, p, 1},
                            {"intercept", s.intercept, 1, 1},
                            {"oof_candidate_predictions", s.oof_candidate_predictions, n, C},
                            {"candidate_predictions", s.candidate_predictions, n, C}});
  // The ids are integers, so they are compared apart from the double matrices. They come from the
  // record, as the test passes in none of its own.
  EXPECT_EQ(int_vector(r.get(), "fold_ids"), s.fold_ids);
  expect_scalars(r.get(), {{"selected_chain_id", static_cast<double>(s.selected_chain_id)},
                           {"selected_param", 0.5},
                           {"selected_cv_rmse", s.selected_cv_rmse},
                           {"blend_oof_rmse", s.blend_oof_rmse},
                           {"regularizer", 0.0},
                           {"n_candidates", static_cast<double>(C)},
                           {"n_chains", 12.0},
                           {"profile", 0.0},
                           {"cv", 4.0},
                           {"n_samples", static_cast<double>(n)},
                           {"n_features", static_cast<double>(p)},
                           {"n_targets", 1.0}});
  // 8 matrices, the fold ids, the 12 scalars listed above and selected_candidate_id, which is
  // checked last, make 22.
  EXPECT_EQ(capi_test::entry_kinds(r.get()).size(), 22u);

  const std::vector<double> weights = matrix(r.get(), "weights").values();
  const auto largest = std::max_element(weights.begin(), weights.end());  // the first of the largest
  const auto first = static_cast<double>(largest - weights.begin());
  // Twins must be neighbours in candidate order, with a chain's two penalties side by side. With
  // the tie in place, the first of the pair is at most index 22, so the index one past it stays
  // within the 24 weights.
  EXPECT_EQ(*largest, weights[static_cast<size_t>(first) + 1]) << "the largest weight is tied with its twin";
  // On a tie the lowest index wins: if candidates 6 and 7 shared the largest weight, 6 must be
  // reported.
  EXPECT_EQ(scalar(r.get(), "selected_candidate_id"), first);
}

TEST_F(ZadFit, StackFoldTableHasOneColumnPerFold) {
  // The ids run three times upwards and three times downwards through 0 to 3, so each of the four
  // folds gets six rows and they are not in a simple repeating order.
  const std::vector<int32_t> components{1, 2}, folds{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3,
                                                     3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0};
  const std::vector<double> alphas{0.1, 1.0, 10.0};
  ResultPtr r;
  // cv 0: the folds are counted from the ids.
  ASSERT_EQ(qmx_ensemble_zad_operator_pls_stack_fit(&ctx, &config, &X, &Y, 0, 0, folds.data(), 24, components.data(),
                                                    2, alphas.data(), 3, 0.5, 0.25, r.out()),
            QMX_STATUS_OK)
      << ctx.error;
  qmx::core::ZadOperatorPlsStackResult s;
  Context core_ctx;
  ASSERT_EQ(qmx::core::fit_zad_operator_pls_stack(core_ctx, config, X, Y, 0, 0, folds.data(), 24, components.data(), 2,
                                                  alphas.data(), 3, 0.5, 0.25, s),
            QMX_STATUS_OK);
  // The width K is read from the record, as it is the method's to decide; the other sizes follow
  // from the input.
  const int64_t n = 24, p = 16, K = s.n_operator_features;
  // Two component counts times three alphas give 6 specs, the rows of both score tables.
  // fold_scores has 4 columns because the ids name four folds, although the cv argument was 0.
  expect_matrices(r.get(), {{"candidate_scores", s.candidate_scores, 6, 7},
                            {"fold_scores", s.fold_scores, 6, 4},
                            {"oof_predictions", s.oof_predictions, n, 1},
                            {"predictions", s.predictions, n, 1},
                            {"stack_features", s.stack_features, n, K},
                            {"coefficients", s.coefficients, K, 1},
                            {"intercept", s.intercept, 1, 1},
                            {"input_coefficients", s.input_coefficients, p, 1},
                            {"input_intercept", s.input_intercept, 1, 1}});
  // The ids handed in must come back unchanged, so they are compared with the input and not with
  // the record.
  EXPECT_EQ(int_vector(r.get(), "fold_ids"), folds);
  EXPECT_EQ(int_vector(r.get(), "operator_feature_offsets"), s.operator_feature_offsets);
  // cv is expected as 4, the counted number of folds, and not as the 0 that was passed.
  expect_scalars(r.get(), {{"selected_spec_id", static_cast<double>(s.selected_spec_id)},
                           {"selected_components", s.selected_components},
                           {"selected_alpha", s.selected_alpha},
                           {"selected_oof_rmse", s.selected_oof_rmse},
                           {"selected_train_rmse", s.selected_train_rmse},
                           {"selected_criterion", s.selected_criterion},
                           {"std_penalty", 0.5},
                           {"gap_penalty", 0.25},
                           {"n_operator_features", static_cast<double>(K)},
                           {"n_specs", 6.0},
                           {"n_operators", 12.0},
                           {"profile", 0.0},
                           {"cv", 4.0},
                           {"n_samples", static_cast<double>(n)},
                           {"n_features", static_cast<double>(p)},
                           {"n_targets", 1.0}});
  // 9 matrices, 2 integer vectors and 16 scalars make 27.
  EXPECT_EQ(capi_test::entry_kinds(r.get()).size(), 27u);
}

TEST_F(ZadFit, PreprocessingRunsWithoutY) {
  qmx_operator_bank_s* bank = nullptr;
  qmx_gating_strategy_s* gating = nullptr;
  ASSERT_EQ(qmx_operator_bank_create(&bank), QMX_STATUS_OK);
  const double smooth[] = {5, 2};
  ASSERT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_IDENTITY, nullptr, 0), QMX_STATUS_OK);
  // The smoothing operator takes its two parameters from the array; the other two are added with
  // none. The order of these calls fixes the row order of operator_outputs and operator_kinds.
  ASSERT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_SAVGOL_SMOOTH, smooth, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_DETREND, nullptr, 0), QMX_STATUS_OK);
  // The 1 given here is what the container later reports as mode.
  ASSERT_EQ(qmx_gating_strategy_create(&gating, 1), QMX_STATUS_OK);

  ResultPtr r;
  ASSERT_EQ(qmx_model_selection_zad_preprocessing_fit(&ctx, bank, gating, &X, nullptr, r.out()), QMX_STATUS_OK)
      << ctx.error;
  qmx::core::ZadPreprocessingResult s;
  ASSERT_EQ(qmx::core::apply_zad_preprocessing(&ctx, *bank, *gating, X, nullptr, s), QMX_STATUS_OK);
  const int64_t n = 24, p = 16;
  // Each operator's whole n x p output is flattened into one row, so the table is 3 x 384, with
  // one weight per operator.
  expect_matrices(r.get(), {{"transformed", s.transformed, n, p},
                            {"operator_outputs", s.operator_outputs, 3, n * p},
                            {"weights", s.weights, 1, 3}});
  // The kinds are 64-bit integers and so have their own getter. It yields a pointer and a length,
  // which are copied into a vector for the comparison and not freed here.
  const int64_t* kinds = nullptr;
  int64_t n_kinds = 0;
  ASSERT_EQ(qmx_method_result_get_int64_vector(r.get(), "operator_kinds", &kinds, &n_kinds), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<int64_t>(kinds, kinds + n_kinds),
            (std::vector<int64_t>{QMX_OPERATOR_IDENTITY, QMX_OPERATOR_SAVGOL_SMOOTH, QMX_OPERATOR_DETREND}));
  expect_scalars(r.get(), {{"n_operators", 3.0}, {"n_samples", 24.0}, {"n_features", 16.0}, {"mode", 1.0}});
  // 3 matrices, the kinds vector and 4 scalars make 8.
  EXPECT_EQ(capi_test::entry_kinds(r.get()).size(), 8u);
  // The identity operator's row is X itself.
  const capi_test::Matrix outputs = matrix(r.get(), "operator_outputs");
  // The identity was added first, so its output is row 0, the first 384 values of the table. The
  // comparison covers exactly the length of data.X and allows no rounding.
  EXPECT_TRUE(std::equal(data.X.begin(), data.X.end(), outputs.data));

  // A given Y is only checked against X's rows.
  const qmx_matrix_view_t short_y = capi_test::rowmajor(data.Y.data(), 23, 1);
  qmx_method_result_s* out = nullptr;
  EXPECT_EQ(qmx_model_selection_zad_preprocessing_fit(&ctx, bank, gating, &X, &short_y, &out),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "Y rows (23) must match X rows (24)");
  EXPECT_EQ(out, nullptr);
  // Both handles were only lent to the fits and still belong to the test, so they are released
  // after their last use.
  qmx_operator_bank_destroy(bank);
  qmx_gating_strategy_destroy(gating);
}

}  // namespace
