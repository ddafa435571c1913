// What the selection wrappers derive and echo: the ranking against NumPy, series and
// matrices shaped from the record, entries copied from other entries, the interval
// wrapper's best window, echoes taken from the record (seeds as unsigned values), the
// wrappers' own list tests, and records whose counts outrun their vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capi/selection_wrappers.hpp"
#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "fixtures/selection_rank_refs.hpp"
#include "models/fits.hpp"
#include "support/alloc_failure.hpp"

namespace {

using capi_test::matrix;
using capi_test::ResultPtr;
using capi_test::scalar;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::ValidationPlan;

// Copies the vector out of the container, so the returned list stays usable after the container is
// destroyed. The check is an EXPECT because an ASSERT needs a function returning void; a failed
// lookup is recorded and the test goes on with whatever was read.
std::vector<int64_t> int64s(const qmx_method_result_s* r, const char* name) {
  const int64_t* data = nullptr;
  // The count starts at -1 and the pointer at null, so a getter that writes neither is told apart
  // from one that reports a vector.
  int64_t n = -1;
  EXPECT_EQ(qmx_method_result_get_int64_vector(r, name, &data, &n), QMX_STATUS_OK) << name;
  // The null test comes first because building a range from a null pointer and a count of -1 would
  // be undefined. A failed lookup therefore yields an empty list, which an equality check against
  // another failed lookup would accept.
  return data == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(data, data + n);
}

// Widens the integers so that an int64 entry can be compared with its double counterpart by plain
// vector equality. The conversion is exact up to 2^53, far above the counts and column indices
// compared here.
std::vector<double> as_doubles(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

// PLSRegression(3, scale=True) of scikit-learn, run to its fixed point as the NIPALS fit
// here is (two targets), against that fit: the three scores to 1e-8 and their rankings
// exactly, including
// the lower index first where the duplicated column ties.
TEST(RankSelection, MatchesNumPyScoresAndOrder) {
  namespace ref = selection_rank_refs;
  Context ctx;
  Config config;
  config.n_components = ref::kComponents;
  config.solver = QMX_SOLVER_NIPALS;
  config.store_scores = 1;
  const qmx_matrix_view_t X = capi_test::rowmajor(ref::kX, ref::kN, ref::kP);
  const qmx_matrix_view_t Y = capi_test::rowmajor(ref::kY, ref::kN, ref::kQ);
  // One fit serves all three methods. The holder owns the model and has to outlive the loop, which
  // only borrows it through get().
  qmx::core::ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(&ctx, config, X, Y, model), QMX_STATUS_OK) << ctx.error;
  // Each row ties a method code to its own reference scores and order: 0 is VIP, 1 the coefficient
  // magnitude and 2 the selectivity ratio. Swapping a code without its arrays would compare
  // unrelated quantities.
  const struct {
    int32_t method;
    const double* scores;
    const int64_t* order;
  } cases[] = {{0, ref::kVipScores, ref::kVipOrder},
               {1, ref::kCoefMagScores, ref::kCoefMagOrder},
               {2, ref::kSelectivityRatioScores, ref::kSelectivityRatioOrder}};
  for (const auto& c : cases) {
    const std::string what = "method " + std::to_string(c.method);
    ResultPtr r;
    // Asking for kP features, all there are, makes the selection a complete ranking, so a
    // misplaced feature shows up even at the bottom of the order.
    ASSERT_EQ(qmx_feature_selection_variable_select_rank(&ctx, model.get(), &X, c.method, ref::kP, r.out()),
              QMX_STATUS_OK)
        << what << ": " << ctx.error;
    const capi_test::Matrix scores = matrix(r.get(), "scores");
    ASSERT_EQ(scores.rows, 1) << what;
    // The width is asserted before the loop below, which reads kP values straight from the data
    // pointer.
    ASSERT_EQ(scores.cols, ref::kP) << what;
    for (int k = 0; k < ref::kP; ++k) {
      // The tolerance is relative: a reference of 2.0 allows 2e-8 of difference, one of 0.01 only
      // 1e-10. A reference of exactly zero would leave no tolerance at all.
      EXPECT_NEAR(scores.data[k], c.scores[k], 1e-8 * std::fabs(c.scores[k])) << what << " feature " << k;
    }
    // The order is compared as integers without tolerance, so two features whose scores differ by
    // less than the score tolerance must still come out in the reference's order.
    EXPECT_EQ(int64s(r.get(), "selected_indices"), std::vector<int64_t>(c.order, c.order + ref::kP)) << what;
    EXPECT_EQ(scalar(r.get(), "method"), c.method) << what;
    EXPECT_EQ(scalar(r.get(), "n_features"), ref::kP) << what;
    EXPECT_EQ(scalar(r.get(), "top_k"), ref::kP) << what;
  }
}

// An unknown method is the wrapper's to refuse: the selection would have named the bad
// top_k first.
TEST(RankSelection, RefusesAnUnknownMethodWithoutSelecting) {
  Context ctx;
  // A record filled by hand is enough, since the call has to fail on the method code. Its sizes
  // still agree with each other: four features times one target make four coefficients.
  qmx::core::Model model;
  model.n_features = 4;
  model.n_targets = 1;
  model.coefficients = {0.5, -0.9, -0.5, 0.9};
  const double x[4] = {};
  const qmx_matrix_view_t X = capi_test::rowmajor(x, 1, 4);
  // The codes lie just above the valid range, just below it and at the far negative end, so a
  // check of the upper bound alone would not pass.
  for (const int32_t method : {3, -1, INT32_MIN}) {
    // The pointer starts as a non-null marker that is never dereferenced. Had it started as null,
    // the check below could not tell a wrapper that clears its output from one that leaves it
    // untouched.
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
    // The top_k of 0 is wrong as well, so this call has two faults and the message tells which of
    // them was tested first.
    EXPECT_EQ(qmx_feature_selection_variable_select_rank(&ctx, &model, &X, method, 0, &out),
              QMX_STATUS_INVALID_ARGUMENT)
        << method;
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(ctx.error, "method must be 0 (VIP), 1 (CoefMag), or 2 (SR)") << method;
  }
}

// Shares one data set of 24 rows and 20 columns and one validation plan among the tests below. The
// shapes they expect follow from these sizes, so a change here moves the interval tables, the
// score widths and the noise-column counts.
class SelectionEntries : public capi_test::FitTest {
 protected:
  SelectionEntries() : FitTest(24, 20, 5050, 2) {
    // A context of its own keeps the setup from touching the error text of the fixture's ctx,
    // which the tests read.
    Context c;
    // The plan is built for 24 samples and must keep matching the row count given to FitTest.
    // EXPECT is used because ASSERT contains a return statement with a value-like form that a
    // constructor cannot take.
    EXPECT_EQ(qmx::core::make_kfold_validation_plan(c, 24, 4, plan), QMX_STATUS_OK) << c.error;
  }
  ValidationPlan plan;
};

TEST_F(SelectionEntries, CarsSeriesFollowTheIterations) {
  ResultPtr r;
  ASSERT_EQ(qmx_feature_selection_cars_select(&ctx, &config, &X, &Y, &plan, 5, 2, r.out()), QMX_STATUS_OK)
      << ctx.error;
  // One row per iteration and one column per feature: 5 iterations over 20 columns.
  const capi_test::Matrix scores = matrix(r.get(), "coefficient_scores");
  EXPECT_EQ(scores.rows, 5);
  EXPECT_EQ(scores.cols, 20);
  for (const char* name : {"rmse_by_iteration", "retained_counts"}) {
    const capi_test::Matrix m = matrix(r.get(), name);
    EXPECT_EQ(m.rows, 1) << name;
    EXPECT_EQ(m.cols, 5) << name;
  }
  // The same counts are published twice, as a 1 x 5 matrix of doubles and as an int64 vector.
  // Comparing the two catches a packing that fills one of them from another source.
  const std::vector<int64_t> counts = int64s(r.get(), "retained_counts_i64");
  EXPECT_EQ(counts.size(), 5u);
  EXPECT_EQ(as_doubles(counts), matrix(r.get(), "retained_counts").values());
  EXPECT_EQ(scalar(r.get(), "n_iterations"), 5.0);
}

TEST_F(SelectionEntries, IpwSelectionsPerIterationAsDoubles) {
  ResultPtr r;
  ASSERT_EQ(qmx_feature_selection_ipw_select(&ctx, &config, &X, &Y, &plan, 4, 3, 0.5, 0.01, r.out()), QMX_STATUS_OK)
      << ctx.error;
  // The matrix has one row per iteration, so position k of iteration i sits at i * 3 + k in the
  // flat int64 list, and 4 iterations of 3 features give its 12 values.
  const capi_test::Matrix d = matrix(r.get(), "selected_by_iteration_d");
  EXPECT_EQ(d.rows, 4);
  EXPECT_EQ(d.cols, 3);
  const std::vector<int64_t> selected = int64s(r.get(), "selected_by_iteration");
  EXPECT_EQ(selected.size(), 12u);
  EXPECT_EQ(d.values(), as_doubles(selected));
}

// T2, biPLS and siPLS hand "selected_indices" the list of another entry.
TEST_F(SelectionEntries, DerivedSelectionsCopyTheirSource) {
  const double alphas[3] = {0.05, 0.2, 0.5};
  const struct {
    const char* source;
    // The three selections take different arguments, so each is wrapped in a closure that leaves
    // only the output open. The closures capture by reference and must run while the fixture and
    // alphas are alive, as they do in the loop below.
    std::function<qmx_status_t(qmx_method_result_s**)> call;
  } cases[] = {
      {"selected_indices_best_error",
       [&](qmx_method_result_s** out) {
         return qmx_feature_selection_t2_select(&ctx, &config, &X, &Y, &plan, alphas, 3, 2, out);
       }},
      {"selected_feature_indices",
       [&](qmx_method_result_s** out) {
         return qmx_feature_selection_bipls_select(&ctx, &config, &X, &Y, &plan, 6, 1, out);
       }},
      {"selected_feature_indices",
       [&](qmx_method_result_s** out) {
         return qmx_feature_selection_sipls_select(&ctx, &config, &X, &Y, &plan, 6, 2, out);
       }},
  };
  for (const auto& c : cases) {
    ResultPtr r;
    ASSERT_EQ(c.call(r.out()), QMX_STATUS_OK) << ctx.error;
    const std::vector<int64_t> source = int64s(r.get(), c.source);
    // Without this check two empty lists would count as a faithful copy.
    EXPECT_FALSE(source.empty()) << c.source;
    EXPECT_EQ(int64s(r.get(), "selected_indices"), source) << c.source;
  }
}

// biPLS and siPLS tables: (first column, count) per interval of the partition, the last
// one narrower.
TEST_F(SelectionEntries, IntervalTablesOfThePartition) {
  // With 20 columns and a width of 6 the intervals start at 0, 6, 12 and 18. The last has only 20
  // - 18 = 2 columns left, hence the closing pair 18, 2.
  const std::vector<int64_t> want = {0, 6, 6, 6, 12, 6, 18, 2};
  ResultPtr bipls, sipls;
  ASSERT_EQ(qmx_feature_selection_bipls_select(&ctx, &config, &X, &Y, &plan, 6, 1, bipls.out()), QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(qmx_feature_selection_sipls_select(&ctx, &config, &X, &Y, &plan, 6, 2, sipls.out()), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(int64s(bipls.get(), "intervals"), want);
  EXPECT_EQ(int64s(sipls.get(), "intervals"), want);
  // The active counts run beside the RMSE path, one per step.
  EXPECT_EQ(matrix(bipls.get(), "active_counts").cols, matrix(bipls.get(), "rmse_path").cols);
  // Choosing 2 of the 4 intervals gives 4 * 3 / 2 = 6 combinations.
  EXPECT_EQ(scalar(sipls.get(), "n_combinations"), 6.0);
  // Each of the 6 combinations lists its 2 interval indices, so the flat vector holds 12.
  EXPECT_EQ(int64s(sipls.get(), "candidate_interval_indices").size(), 12u);
}

TEST_F(SelectionEntries, IntervalScanReportsItsBestWindow) {
  ResultPtr r;
  // Width and step are both 5, so the windows neither overlap nor leave gaps: 20 columns give
  // exactly four, starting at 0, 5, 10 and 15.
  ASSERT_EQ(qmx_feature_selection_interval_select(&ctx, &config, &X, &Y, &plan, 5, 5, r.out()), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(int64s(r.get(), "intervals"), (std::vector<int64_t>{0, 5, 5, 5, 10, 5, 15, 5}));
  const capi_test::Matrix rmse = matrix(r.get(), "rmse");
  EXPECT_EQ(rmse.rows, 1);
  EXPECT_EQ(rmse.cols, 4);
  const capi_test::Matrix metrics = matrix(r.get(), "metrics_matrix");
  EXPECT_EQ(metrics.rows, 4);
  EXPECT_EQ(metrics.cols, 9);
  EXPECT_EQ(scalar(r.get(), "n_intervals"), 4.0);
  const double best = scalar(r.get(), "best_interval_index");
  // The range is asserted before the cast because converting a negative double to size_t is
  // undefined, and the index then addresses the RMSE and metric data directly.
  ASSERT_GE(best, 0.0);
  ASSERT_LT(best, 4.0);
  const auto b = static_cast<size_t>(best);
  EXPECT_EQ(scalar(r.get(), "best_rmse"), rmse.data[b]);
  EXPECT_EQ(metrics.data[b * 9], rmse.data[b]);  // RMSE heads each metric row
  // Window b starts at b times the step, so a best index of 2 has to report start 10.
  EXPECT_EQ(scalar(r.get(), "best_start"), 5.0 * best);
  EXPECT_EQ(scalar(r.get(), "best_length"), 5.0);
  // The selected columns are rebuilt from the index alone: for index 2 they are 10 to 14. This
  // ties the selection to the same window as the reported RMSE and start.
  std::vector<int64_t> columns;
  for (int64_t k = 0; k < 5; ++k) columns.push_back(5 * static_cast<int64_t>(b) + k);
  EXPECT_EQ(int64s(r.get(), "selected_indices"), columns);
}

// Without a best window the selection is empty and the best RMSE 0.
TEST(IntervalPacking, NoBestWindow) {
  // The first two cases put the index outside the two windows, below and above. The last two keep
  // index 0 but spoil the start or the length, so the selection must also come out empty when only
  // the column range is unusable.
  const struct {
    int32_t index;
    int64_t start, length;
  } cases[] = {{-1, 0, 0}, {4, 0, 0}, {0, -1, 5}, {0, 5, 0}};
  for (const auto& c : cases) {
    qmx::core::IntervalSelectionResult s;
    s.interval_width = 5;
    s.step = 5;
    s.best_interval_index = c.index;
    s.best_start = c.start;
    s.best_length = c.length;
    s.intervals = {0, 5, 5, 5};
    s.rmse = {0.5, 0.25};
    // Two windows with nine metrics each need 18 values. A shorter vector would make the packing
    // refuse the record before the best window mattered.
    s.metrics_matrix.assign(18, 1.0);
    qmx::capi::MethodResult r;
    // Packing the record directly reaches states that a completed scan of valid data need not
    // produce.
    qmx::capi::pack_selection(r, s);
    const bool in_range = c.index >= 0 && c.index < 2;
    // The best RMSE depends on the index only. Cases three and four therefore still report 0.5,
    // the value at index 0, although they select no columns.
    EXPECT_EQ(scalar(&r, "best_rmse"), in_range ? 0.5 : 0.0) << c.index;
    EXPECT_TRUE(r.int64_vectors.at("selected_indices").empty()) << c.index << " " << c.start << " " << c.length;
  }
}

TEST_F(SelectionEntries, EmcuveThresholdPerMember) {
  ResultPtr r;
  ASSERT_EQ(qmx_feature_selection_emcuve_select(&ctx, &config, &X, &Y, &plan, 10, 3, 4, 0.5, r.out()), QMX_STATUS_OK)
      << ctx.error;
  // The 4 in the call is the ensemble size, and it sets both the width of the threshold series and
  // the echoed count.
  const capi_test::Matrix t = matrix(r.get(), "noise_thresholds");
  EXPECT_EQ(t.rows, 1);
  EXPECT_EQ(t.cols, 4);
  EXPECT_EQ(scalar(r.get(), "n_ensembles"), 4.0);
}

// Echoes come from the record: the seed as the nearest double of its unsigned value, and
// UVE's noise-column count as the path it took made it (one per feature on the path that
// reproduces R), whatever the argument said.
TEST_F(SelectionEntries, EchoesComeFromTheRecord) {
  for (const uint64_t seed : {uint64_t{42}, UINT64_MAX}) {
    // UINT64_MAX is 2^64 - 1, which a double cannot hold, and rounds to 2^64. A seed passed
    // through a signed integer would be echoed as -1 instead.
    const double want = seed == 42 ? 42.0 : 18446744073709551616.0;
    ResultPtr uve, frog;
    ASSERT_EQ(qmx_feature_selection_uve_select(&ctx, &config, &X, &Y, &plan, 10, seed, uve.out()), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(scalar(uve.get(), "noise_seed"), want);
    EXPECT_EQ(scalar(uve.get(), "n_noise_features"), 10.0);
    ASSERT_EQ(qmx_feature_selection_random_frog_select(&ctx, &config, &X, &Y, &plan, 4, 6, 2, 10, 5, seed, frog.out()),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(scalar(frog.get(), "seed"), want);
  }
  // The generator kind is changed on a copy, so the fixture's configuration stays as it was.
  Config r_exact = config;
  r_exact.rng_kind = qmx::core::kUveRExactRngKind;
  ResultPtr r;
  ASSERT_EQ(qmx_feature_selection_uve_select(&ctx, &r_exact, &X, &Y, &plan, 10, 3, r.out()), QMX_STATUS_OK)
      << ctx.error;
  // The call asked for 10 noise columns, but this path makes one for each of the 20 features. An
  // echo of the argument would give 10 here and yet pass the checks in the loop above.
  EXPECT_EQ(scalar(r.get(), "n_noise_features"), 20.0);
  EXPECT_EQ(matrix(r.get(), "noise_stability_scores").cols, 20);
}

TEST_F(SelectionEntries, WvcNormalizeIsAFlag) {
  ResultPtr seven, one;
  ASSERT_EQ(qmx_feature_selection_wvc_select(&ctx, &X, &Y, 3, 4, 7, seven.out()), QMX_STATUS_OK) << ctx.error;
  ASSERT_EQ(qmx_feature_selection_wvc_select(&ctx, &X, &Y, 3, 4, 1, one.out()), QMX_STATUS_OK) << ctx.error;
  // The argument was 7, so reading back 1 shows that the entry holds a truth value and not the
  // number passed in.
  EXPECT_EQ(scalar(seven.get(), "normalize"), 1.0);
  // Equal scores show that 7 also acts like 1 in the computation and does not, for instance, scale
  // the result.
  EXPECT_EQ(matrix(seven.get(), "final_scores").values(), matrix(one.get(), "final_scores").values());
  // One score per feature and component count; the last column is the final score.
  const capi_test::Matrix wvc = matrix(seven.get(), "wvc_scores");
  ASSERT_EQ(wvc.rows, 20);
  ASSERT_EQ(wvc.cols, 3);
  const std::vector<double> final_scores = matrix(seven.get(), "final_scores").values();
  // Rows are features and columns are component counts, so j * 3 + 2 is the last of the three
  // values for feature j.
  for (int64_t j = 0; j < 20; ++j) EXPECT_EQ(wvc.data[j * 3 + 2], final_scores[j]) << j;
  EXPECT_EQ(matrix(seven.get(), "y_loadings_q").rows, 1);
}

TEST_F(SelectionEntries, VipSpaMaskAndScores) {
  ResultPtr r;
  ASSERT_EQ(qmx_feature_selection_vip_spa_select(&ctx, &config, &X, &Y, 0.8, 4, r.out()), QMX_STATUS_OK)
      << ctx.error;
  const capi_test::Matrix mask = matrix(r.get(), "vip_mask");
  const std::vector<double> vip = matrix(r.get(), "vip_scores").values();
  ASSERT_EQ(mask.rows, 1);
  ASSERT_EQ(mask.cols, 20);
  double passed = 0.0;
  for (int64_t j = 0; j < 20; ++j) {
    EXPECT_TRUE(mask.data[j] == 0.0 || mask.data[j] == 1.0) << j;
    // The cut-off is inclusive: a score of exactly 0.8 passes, and a strict comparison would drop
    // it.
    EXPECT_EQ(mask.data[j] == 1.0, vip[j] >= 0.8) << j;
    passed += mask.data[j];
  }
  // The mask holds only zeros and ones, so its sum is the number of features that passed.
  EXPECT_EQ(scalar(r.get(), "n_candidates"), passed);
  // The scores run parallel to the selected indices, so their count is compared with that list's
  // length and not with the number requested.
  EXPECT_EQ(static_cast<size_t>(matrix(r.get(), "selection_scores").cols), int64s(r.get(), "selected_indices").size());
}

TEST_F(SelectionEntries, CutOffListCounts) {
  // The list really holds one value. The cases vary the count passed beside it, so a wrapper that
  // read before testing the count could run past the end.
  const double list[1] = {0.5};
  // Each case fixes the message as well as the status, which pins the order of the tests: a null
  // list with a count of 0 has two faults and must be reported as a null pointer.
  const struct {
    const char* what;
    std::function<qmx_status_t(qmx_method_result_s**)> call;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"st -1", [&](auto out) { return qmx_feature_selection_st_select(&ctx, &config, &X, &Y, &plan, list, -1, 2, out); },
       QMX_STATUS_INVALID_ARGUMENT, "n_thresholds must be >= 1"},
      {"st null list, count 0",
       [&](auto out) { return qmx_feature_selection_st_select(&ctx, &config, &X, &Y, &plan, nullptr, 0, 2, out); },
       QMX_STATUS_NULL_POINTER, "null pointer in qmx_feature_selection_st_select"},
      {"t2 0", [&](auto out) { return qmx_feature_selection_t2_select(&ctx, &config, &X, &Y, &plan, list, 0, 2, out); },
       QMX_STATUS_INVALID_ARGUMENT, "n_alphas must be >= 1"},
      {"t2 null list, count 0",
       [&](auto out) { return qmx_feature_selection_t2_select(&ctx, &config, &X, &Y, &plan, nullptr, 0, 2, out); },
       QMX_STATUS_NULL_POINTER, "null pointer in qmx_feature_selection_t2_select"},
      // A count no vector can hold ends inside the guard, before the list is read.
      {"t2 beyond any vector",
       [&](auto out) {
         // For a length above its maximum size std::vector throws std::length_error, not
         // std::bad_alloc. That is why this ends as an internal error, while the next case reports
         // exhausted memory.
         return qmx_feature_selection_t2_select(&ctx, &config, &X, &Y, &plan, list, INT64_MAX, 2, out);
       },
       QMX_STATUS_INTERNAL_ERROR, "internal error in qmx_feature_selection_t2_select"},
      {"st copy out of memory",
       [&](auto out) {
         // Zero lets no allocation through before the failure, so the first one inside the wrapper
         // fails. The object lives until the lambda returns and so covers the whole call.
         qmx::testing::FailAllocation fail(0);
         return qmx_feature_selection_st_select(&ctx, &config, &X, &Y, &plan, list, 1, 2, out);
       },
       QMX_STATUS_OUT_OF_MEMORY, "out of memory in qmx_feature_selection_st_select"},
  };
  for (const auto& c : cases) {
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
    EXPECT_EQ(c.call(&out), c.status) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_STREQ(ctx.error, c.message) << c.what;
  }
}

// The ranking's allocations one after the other: those of the selection are its own,
// those of the packing name the wrapper; no failure leaves a container.
TEST_F(SelectionEntries, OutOfMemoryLeavesNoContainer) {
  qmx::core::ModelHolder model;
  ASSERT_EQ(qmx::core::fit_model(&ctx, config, X, Y, model), QMX_STATUS_OK) << ctx.error;
  int named = 0, own = 0;
  // Each round lets one more allocation succeed before the failure, so every allocation on the way
  // is made to fail once. The loop ends with the first round that completes.
  for (long after = 0;; ++after) {
    qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(uintptr_t{0x1});
    qmx_status_t s;
    {
      // The inner block ends the forced failure before the checks run, since strings and test
      // messages allocate too. The status is declared outside it for that reason.
      qmx::testing::FailAllocation fail(after);
      s = qmx_feature_selection_variable_select_rank(&ctx, model.get(), &X, 1, 3, &out);
    }
    if (s == QMX_STATUS_OK) {
      // This round handed out a real container through a raw pointer, so the test has to release
      // it itself.
      qmx_method_result_destroy(out);
      break;
    }
    ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(out, nullptr) << after;
    const std::string message = ctx.error;
    if (message == "out of memory in qmx_feature_selection_variable_select_rank") {
      ++named;
    } else {
      EXPECT_EQ(message, "out of memory while selecting variables") << after;
      ++own;
    }
    // Stops the loop if success never comes, for example because the call reports exhausted memory
    // for another reason.
    ASSERT_LT(after, 1000);
  }
  // Both counters must move; otherwise one of the two message sources was never reached and the
  // test would have shown nothing about it.
  EXPECT_GT(named, 0);
  EXPECT_GT(own, 0);
}

// A record whose count field promises more values than its vector holds (an early stop, a
// record filled in part) is refused by the packing: 255 with the wrapper's name, and no
// container, instead of a shape that the getters would read past.
TEST(SelectionPacking, CountsBeyondTheirVectorsAreRefused) {
  using qmx::capi::select_record;
  // Each case passes select_record a callback that fills part of a record and returns OK. The
  // failure can then only arise after the callback, when the record is packed.
  const struct {
    const char* what;
    std::function<qmx_status_t(Context*, qmx_method_result_s**)> call;
  } cases[] = {
      {"CARS iterations",
       [](Context* ctx, qmx_method_result_s** out) {
         return select_record<qmx::core::CarsSelectionResult>("qmx_feature_selection_cars_select", ctx, out,
                                                              [](auto& s) {
                                                                s.n_features = 3;
                                                                // Five iterations of three features promise 15
                                                                // scores, but only 12 are there, and both series
                                                                // also stop at four.
                                                                s.n_iterations = 5;
                                                                s.coefficient_scores.assign(12, 0.0);  // 4 rows
                                                                s.rmse_by_iteration.assign(4, 1.0);
                                                                s.retained_counts = {3, 3, 2, 2};
                                                                return QMX_STATUS_OK;
                                                              });
       }},
      {"GA count series",
       [](Context* ctx, qmx_method_result_s** out) {
         return select_record<qmx::core::GaSelectionResult>("qmx_feature_selection_ga_select", ctx, out, [](auto& s) {
           s.n_generations = 3;
           s.best_rmse_by_generation.assign(3, 1.0);
           s.mean_rmse_by_generation.assign(3, 1.0);
           // The two RMSE series have their full three values; only this one is short, so each
           // series needs its own length test.
           s.best_subset_sizes = {4, 4};
           return QMX_STATUS_OK;
         });
       }},
      {"IRF intervals",
       [](Context* ctx, qmx_method_result_s** out) {
         return select_record<qmx::core::IrfSelectionResult>("qmx_feature_selection_irf_select", ctx, out,
                                                             [](auto& s) {
                                                               s.n_intervals = 6;
                                                               s.probability.assign(5, 0.2);
                                                               return QMX_STATUS_OK;
                                                             });
       }},
      {"interval metrics",
       [](Context* ctx, qmx_method_result_s** out) {
         return select_record<qmx::core::IntervalSelectionResult>("qmx_feature_selection_interval_select", ctx, out,
                                                                  [](auto& s) {
                                                                    // No count field is set here: the number of windows
                                                                    // comes from the RMSE series. Two windows need 2 * 9
                                                                    // = 18 metrics, and only one row of 9 is present.
                                                                    s.rmse = {1.0, 2.0};
                                                                    s.metrics_matrix.assign(9, 0.0);
                                                                    return QMX_STATUS_OK;
                                                                  });
       }},
      {"biPLS active counts",
       [](Context* ctx, qmx_method_result_s** out) {
         return select_record<qmx::core::BiplsSelectionResult>("qmx_feature_selection_bipls_select", ctx, out,
                                                               [](auto& s) {
                                                                 // The path's three steps set the length, and the
                                                                 // active counts beside it have only two values.
                                                                 s.rmse_path = {1.0, 0.9, 0.8};
                                                                 s.active_counts = {3, 2};
                                                                 return QMX_STATUS_OK;
                                                               });
       }},
  };
  for (const auto& c : cases) {
    // A new context for each case keeps the message of the case before from satisfying the text
    // check below.
    Context ctx;
    qmx_method_result_s* out = nullptr;  // as the opening checks leave it
    EXPECT_EQ(c.call(&ctx, &out), QMX_STATUS_INTERNAL_ERROR) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix. The rest of the wrapper's name is left open because it differs by case.
    EXPECT_EQ(std::string(ctx.error).rfind("internal error in qmx_feature_selection_", 0), 0u) << c.what;
  }
}

}  // namespace
