// Fine-tuning of PLS-family models: the refusals in their order, the search against
// scikit-learn's cross-validated PLS (tests/fixtures/gen_optimizer_finetune.py), failed
// candidates, the time budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/method_result.hpp"
#include "fixtures/optimizer_finetune_ref.hpp"
#include "models/cross_validation.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace ref = fixtures::optimizer_finetune;

// The tests drive qmx_finetune_estimator through one fixture and read the best candidate and the
// trials from the method result it returns. SetUp builds the data, the matrix views, the fold plan
// and an empty search space; a test then adds axes, adjusts options_ and calls run(), which may be
// repeated. The views point into x_ and y_, so values may be changed in place but the vectors must
// not be resized. A failed call is judged by its status, the context's last message and a null
// result.
class Finetune : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qmx_context_create(&ctx_), QMX_STATUS_OK);
    // Filled before the views are made, because a later assign could move the storage they point
    // to.
    x_.assign(ref::kX, ref::kX + ref::kN * ref::kP);
    y_.assign(ref::kY, ref::kY + ref::kN);
    ASSERT_EQ(qmx_matrix_view_init_rowmajor(&X_, x_.data(), ref::kN, ref::kP, QMX_DTYPE_F64), QMX_STATUS_OK);
    ASSERT_EQ(qmx_matrix_view_init_rowmajor(&Y_, y_.data(), ref::kN, 1, QMX_DTYPE_F64), QMX_STATUS_OK);
    // The folds of PredefinedSplit: fold f tests the rows whose id is f.
    ASSERT_EQ(qmx_validation_plan_create(&plan_), QMX_STATUS_OK);
    ASSERT_EQ(qmx_validation_plan_set_n_samples(plan_, ref::kN), QMX_STATUS_OK);
    for (int f = 0; f < ref::kFolds; ++f) {
      std::vector<int64_t> train, test;
      // The conditional picks the list to append to, so each row lands in exactly one of the
      // fold's two lists. With fold ids from 0 to kFolds - 1, each row is tested once over the
      // whole plan.
      for (int64_t i = 0; i < ref::kN; ++i) (ref::kFoldOf[i] == f ? test : train).push_back(i);
      ASSERT_EQ(qmx_validation_plan_add_fold(plan_, train.data(), static_cast<int64_t>(train.size()), test.data(),
                                             static_cast<int64_t>(test.size())),
                QMX_STATUS_OK);
    }
    ASSERT_EQ(qmx_search_space_create(&space_), QMX_STATUS_OK);
    // Must come before any field is set, since it fills the struct with defaults.
    qmx_optimizer_options_init(&options_);
    options_.sampler = QMX_SAMPLER_SOBOL;
  }
  void TearDown() override {
    // result_ is null here when the last run was refused or none was made, so the destroy function
    // has to accept null.
    qmx_method_result_destroy(result_);
    qmx_search_space_destroy(space_);
    qmx_validation_plan_destroy(plan_);
    qmx_context_destroy(ctx_);
  }

  // Frees and clears the previous result first: the call overwrites the handle, which would leak
  // the old one, and a stale handle could pass for a new result.
  qmx_status_t run(int32_t estimator, int32_t n_trials) {
    qmx_method_result_destroy(result_);
    result_ = nullptr;
    return qmx_finetune_estimator(ctx_, estimator, &X_, &Y_, plan_, space_, &options_, n_trials, &result_);
  }
  // Needs a result, so callers assert success first. at() throws on an unknown name, which fails
  // the test and does not invent a zero.
  double scalar(const char* name) const { return result_->scalars.at(name); }
  // Returns a copy, so later calls on the context do not change it.
  std::string error() const { return qmx_context_last_error(ctx_); }

  qmx_context_s* ctx_ = nullptr;
  std::vector<double> x_, y_;
  qmx_matrix_view_t X_{}, Y_{};
  qmx_validation_plan_s* plan_ = nullptr;
  qmx_search_space_s* space_ = nullptr;
  qmx_optimizer_options_t options_{};
  qmx_method_result_s* result_ = nullptr;
};

TEST_F(Finetune, PointerAndCountChecks) {
  ASSERT_EQ(qmx_search_space_add_int(space_, "n_components", 1, 5, 1, 0), QMX_STATUS_OK);
  // A non-null value that is never dereferenced. It lets the check for null below prove that a
  // refused call writes to the output.
  qmx_method_result_s* out = reinterpret_cast<qmx_method_result_s*>(this);
  EXPECT_EQ(qmx_finetune_estimator(ctx_, 0, &X_, &Y_, plan_, space_, &options_, 3, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_finetune_estimator(nullptr, 0, &X_, &Y_, plan_, space_, &options_, 3, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qmx_finetune_estimator(ctx_, 0, &X_, nullptr, plan_, space_, &options_, 3, &out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(error(), "null pointer in qmx_finetune_estimator");
  EXPECT_EQ(qmx_finetune_estimator(ctx_, 0, &X_, &Y_, plan_, nullptr, &options_, 3, &out), QMX_STATUS_NULL_POINTER);
  // Without this the empty message expected after n_trials = 0 could not be told from the text
  // left by the null pointer checks.
  qmx_context_clear_error(ctx_);
  EXPECT_EQ(run(0, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "");
  // One byte short of the 120 that is accepted below.
  options_.struct_size = 119;
  EXPECT_EQ(run(0, 3), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "qmx_optimizer_options_t.struct_size is smaller than the ABI 2.1 layout");
  // 120 passes the size check, so the next refusal comes from eval_mode.
  options_.struct_size = 120;
  options_.eval_mode = 0;
  EXPECT_EQ(run(0, 3), QMX_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(error(), "optimizer option eval_mode is not implemented unless it is mean");
  EXPECT_EQ(result_, nullptr);
}

// Each case builds its space on an empty one and runs n_trials = 4.
struct Refusal {
  const char* what;
  int32_t estimator;
  // Plain function pointers, so that the table can take captureless lambdas next to the named
  // helpers.
  void (*build)(qmx_search_space_s*);
  void (*options)(qmx_optimizer_options_t&);
  qmx_status_t status;
  const char* message;
};

// A valid axis: whole numbers from 1 to 5 in steps of 1, not logarithmic. A case that uses it is
// refused for some other reason.
void components(qmx_search_space_s* s) { qmx_search_space_add_int(s, "n_components", 1, 5, 1, 0); }
// Also valid for sparse PLS: a continuous range that stays below 1, with no step and no log scale.
void sparsity(qmx_search_space_s* s) { qmx_search_space_add_float(s, "sparsity_lambda", 0, 0.5, 0, 0); }
void no_change(qmx_optimizer_options_t&) {}

TEST_F(Finetune, RefusalsInTheirOrder) {
  // Some rows break two rules at once to fix which is reported: OPLS-DA also sets a pruner, and
  // the sparsity axis for PLS regression also leaves out n_components. Others sit just past a
  // limit: 2147483648 is INT32_MAX + 1, and a step of 1e-18 from 0.2 gives 0.2 again, since
  // doubles there lie about 2.8e-17 apart. Estimator 0 is PLS regression.
  const Refusal cases[] = {
      {"PLS-DA", QMX_ALGO_PLS_DA, components, no_change, QMX_STATUS_UNSUPPORTED,
       "qmx_finetune_estimator supports only the generic native regression estimators PLS_REGRESSION, "
       "PLS_CANONICAL, PLS_SVD, OPLS, SPARSE_PLS and PCR"},
      {"OPLS-DA before the pruner", QMX_ALGO_OPLS_DA, components, [](qmx_optimizer_options_t& o) { o.pruner = 1; },
       QMX_STATUS_UNSUPPORTED,
       "qmx_finetune_estimator supports only the generic native regression estimators PLS_REGRESSION, "
       "PLS_CANONICAL, PLS_SVD, OPLS, SPARSE_PLS and PCR"},
      {"median pruner", 0, components, [](qmx_optimizer_options_t& o) { o.pruner = 1; }, QMX_STATUS_UNSUPPORTED,
       "qmx_finetune_estimator does not yet support pruners because it reports no intermediate scores"},
      {"metric 16", 0, components, [](qmx_optimizer_options_t& o) { o.metric = 16; }, QMX_STATUS_NOT_IMPLEMENTED,
       "metric is not implemented by the regression-only qmx_finetune_estimator"},
      {"a condition", QMX_ALGO_SPARSE_PLS,
       [](qmx_search_space_s* s) {
         // Each axis is valid for sparse PLS on its own, so the refusal is for the condition that
         // links them.
         components(s);
         sparsity(s);
         const char* refs[] = {"sparsity_lambda", "n_components"};
         const char* labels[] = {"", "1"};
         qmx_search_space_add_constraint(s, QMX_CONDITION_ACTIVE_IF_IN, refs, labels, 2);
       },
       no_change, QMX_STATUS_UNSUPPORTED,
       "conditional axes are unsupported by qmx_finetune_estimator; its registered axes are numeric and cannot be "
       "condition parents"},
      {"n_components twice", 0,
       [](qmx_search_space_s* s) {
         // The space has to take the repeated name without complaint, because the expected refusal
         // comes from the fine-tuning call.
         components(s);
         components(s);
       },
       no_change, QMX_STATUS_UNSUPPORTED, "finetune search space repeats axis 'n_components'"},
      {"sparsity_lambda twice", QMX_ALGO_SPARSE_PLS,
       [](qmx_search_space_s* s) {
         sparsity(s);
         sparsity(s);
       },
       no_change, QMX_STATUS_UNSUPPORTED, "finetune search space repeats axis 'sparsity_lambda'"},
      {"a third axis", 0,
       [](qmx_search_space_s* s) {
         components(s);
         qmx_search_space_add_float(s, "alpha", 0, 1, 0, 0);
       },
       no_change, QMX_STATUS_UNSUPPORTED, "finetune search space declares an unknown axis"},
      {"n_components on a log scale", 0, [](qmx_search_space_s* s) { qmx_search_space_add_int(s, "n_components", 1, 9, 1, 1); },
       no_change, QMX_STATUS_UNSUPPORTED,
       "finetune axis 'n_components' must be a non-log INT axis with low >= 1, high <= INT32_MAX and step >= 1"},
      {"n_components from 0", 0, [](qmx_search_space_s* s) { qmx_search_space_add_int(s, "n_components", 0, 9, 1, 0); },
       no_change, QMX_STATUS_UNSUPPORTED,
       "finetune axis 'n_components' must be a non-log INT axis with low >= 1, high <= INT32_MAX and step >= 1"},
      {"n_components beyond int32", 0,
       [](qmx_search_space_s* s) { qmx_search_space_add_int(s, "n_components", 1, 2147483648LL, 1, 0); }, no_change,
       QMX_STATUS_UNSUPPORTED,
       "finetune axis 'n_components' must be a non-log INT axis with low >= 1, high <= INT32_MAX and step >= 1"},
      {"n_components as a float", 0,
       [](qmx_search_space_s* s) { qmx_search_space_add_float(s, "n_components", 1, 9, 1, 0); }, no_change,
       QMX_STATUS_UNSUPPORTED,
       "finetune axis 'n_components' must be a non-log INT axis with low >= 1, high <= INT32_MAX and step >= 1"},
      {"sparsity for PLS regression, before the missing axis", 0, sparsity, no_change, QMX_STATUS_UNSUPPORTED,
       "finetune estimator does not tune 'sparsity_lambda'"},
      {"sparsity up to 1", QMX_ALGO_SPARSE_PLS,
       [](qmx_search_space_s* s) { qmx_search_space_add_float(s, "sparsity_lambda", 0, 1, 0, 0); }, no_change,
       QMX_STATUS_UNSUPPORTED,
       "finetune axis 'sparsity_lambda' must be a FLOAT axis with 0 <= low <= high < 1; FLOAT requires step >= 0 and "
       "a representable grid, LOG_FLOAT requires low > 0 and step = 0"},
      {"log sparsity with a step", QMX_ALGO_SPARSE_PLS,
       [](qmx_search_space_s* s) { qmx_search_space_add_float(s, "sparsity_lambda", 0.01, 0.5, 0.01, 1); }, no_change,
       QMX_STATUS_UNSUPPORTED,
       "finetune axis 'sparsity_lambda' must be a FLOAT axis with 0 <= low <= high < 1; FLOAT requires step >= 0 and "
       "a representable grid, LOG_FLOAT requires low > 0 and step = 0"},
      {"sparsity grid that does not move", QMX_ALGO_SPARSE_PLS,
       [](qmx_search_space_s* s) { qmx_search_space_add_float(s, "sparsity_lambda", 0.2, 0.3, 1e-18, 0); }, no_change,
       QMX_STATUS_UNSUPPORTED,
       "finetune axis 'sparsity_lambda' must be a FLOAT axis with 0 <= low <= high < 1; FLOAT requires step >= 0 and "
       "a representable grid, LOG_FLOAT requires low > 0 and step = 0"},
      {"negative sparsity step", QMX_ALGO_SPARSE_PLS,
       [](qmx_search_space_s* s) { qmx_search_space_add_float(s, "sparsity_lambda", 0.2, 0.3, -0.1, 0); }, no_change,
       QMX_STATUS_UNSUPPORTED,
       "finetune axis 'sparsity_lambda' must be a FLOAT axis with 0 <= low <= high < 1; FLOAT requires step >= 0 and "
       "a representable grid, LOG_FLOAT requires low > 0 and step = 0"},
      {"PCR without n_components", QMX_ALGO_PCR, [](qmx_search_space_s*) {}, no_change, QMX_STATUS_UNSUPPORTED,
       "finetune estimator requires an 'n_components' axis"},
      {"sparse PLS without axes", QMX_ALGO_SPARSE_PLS, [](qmx_search_space_s*) {}, no_change, QMX_STATUS_UNSUPPORTED,
       "finetune estimator requires at least one of 'n_components' or 'sparsity_lambda'"},
      {"a hard constraint the GA cannot honour", QMX_ALGO_SPARSE_PLS,
       [](qmx_search_space_s* s) {
         components(s);
         sparsity(s);
         const char* refs[] = {"sparsity_lambda", "n_components"};
         // The estimator and both axes are acceptable here; only the pairing of a hard constraint
         // with the GA is refused, and the reason has to reach the caller as the context's
         // message.
         qmx_search_space_add_constraint(s, QMX_CONSTRAINT_MUTEX, refs, nullptr, 2);
       },
       [](qmx_optimizer_options_t& o) { o.sampler = QMX_SAMPLER_GA; }, QMX_STATUS_UNSUPPORTED,
       "hard constraints are unsupported by sampler ga"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Axes add up in a space, so each case needs an empty one.
    qmx_search_space_destroy(space_);
    ASSERT_EQ(qmx_search_space_create(&space_), QMX_STATUS_OK);
    c.build(space_);
    // Starts from defaults again, so a pruner, metric or sampler set by one case does not leak
    // into the next. This also drops the Sobol sampler chosen in SetUp.
    qmx_optimizer_options_init(&options_);
    c.options(options_);
    EXPECT_EQ(run(c.estimator, 4), c.status);
    EXPECT_EQ(error(), c.message);
    EXPECT_EQ(result_, nullptr);
  }
}

TEST_F(Finetune, InputsAreCheckedAfterTheAxes) {
  // A valid axis, so that the call gets past the axis checks to the row counts.
  components(space_);
  // The folds stay as they are; only the declared count moves from 60 to 61 and no longer fits X.
  ASSERT_EQ(qmx_validation_plan_set_n_samples(plan_, ref::kN + 1), QMX_STATUS_OK);
  EXPECT_EQ(run(0, 4), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(error(), "validation plan n_samples (61) must match X rows (60)");
}

TEST_F(Finetune, SobolVisitsEveryCountAndFindsTheScikitLearnArgmin) {
  ASSERT_EQ(qmx_search_space_add_int(space_, "n_components", 1, 20, 1, 0), QMX_STATUS_OK);
  struct Case {
    uint32_t metric;
    const double* reference;
    bool maximize;
    // Set for MSE, which has no table of its own: its reference is the RMSE squared.
    bool squared;
  };
  for (const Case& c : {Case{QMX_METRIC_RMSE, ref::kRmse, false, false}, Case{QMX_METRIC_MSE, ref::kRmse, false, true},
                        Case{QMX_METRIC_MAE, ref::kMae, false, false}, Case{QMX_METRIC_R2, ref::kR2, true, false}}) {
    SCOPED_TRACE(c.metric);
    options_.metric = c.metric;
    // A leftover message must be gone after a successful run, not just left unread.
    ctx_->set_error("stale");
    ASSERT_EQ(run(QMX_ALGO_PLS_REGRESSION, 32), QMX_STATUS_OK) << error();
    EXPECT_EQ(error(), "");
    // The tables start at one component, so count k is at index k - 1. They must reach at least 20
    // entries, as the loop over the trials looks up each count that was drawn.
    const auto objective = [&](int k) {
      const double v = c.reference[k - 1];
      return c.squared ? v * v : v;
    };
    int best = 1;
    for (int k = 2; k <= ref::kMaxComponents; ++k) {
      // The strict comparison keeps the smaller count on a tie. R2 is the one metric here where
      // larger is better.
      if (c.maximize ? objective(k) > objective(best) : objective(k) < objective(best)) best = k;
    }
    EXPECT_EQ(scalar("best.n_components"), best);
    EXPECT_NEAR(scalar("best_score"), objective(best), 1e-8);
    EXPECT_EQ(scalar("metric"), c.metric);
    EXPECT_EQ(scalar("estimator"), 0);
    EXPECT_EQ(scalar("timed_out"), 0);
    EXPECT_EQ(scalar("requested_trials"), 32);
    EXPECT_EQ(scalar("n_trials"), 32);
    // Every count from 1 to 20 was tried, each scoring as scikit-learn's cross_val_predict.
    const std::vector<double>& k = result_->double_matrices.at("trial_param_values");
    const std::vector<double>& score = result_->double_matrices.at("trial_scores");
    ASSERT_EQ(k.size(), 32u);
    // 32 trials over 20 counts repeat at least 12, and the set removes the repeats. That no count
    // is missed rests on the even spread of the Sobol points; as many random draws would usually
    // skip a few.
    EXPECT_EQ(std::set<double>(k.begin(), k.end()).size(), 20u);
    for (size_t t = 0; t < k.size(); ++t) EXPECT_NEAR(score[t], objective(static_cast<int>(k[t])), 1e-8) << t;
  }
}

TEST_F(Finetune, FailedCandidatesAreTrialsAndTheSearchGoesOn) {
  // Training folds hold 54 rows of 40 columns: above 40 components every fit is refused.
  ASSERT_EQ(qmx_search_space_add_int(space_, "n_components", 1, 60, 1, 0), QMX_STATUS_OK);
  // The axis allows up to 60 while fits stop at 40, so the 8 trials fall on both sides of the
  // limit. The call must still succeed and leave no message in the context.
  ASSERT_EQ(run(QMX_ALGO_PCR, 8), QMX_STATUS_OK) << error();
  EXPECT_EQ(error(), "");
  const std::vector<double>& k = result_->double_matrices.at("trial_param_values");
  const std::vector<double>& status = result_->double_matrices.at("trial_status");
  // The texts of all trials lie end to end in one vector, and trial t owns the range from offset t
  // up to offset t + 1, so there is one more offset than trials. An empty text has equal offsets:
  // 0, 17, 17 would mean "INVALID_CANDIDATE" for trial 0 and nothing for trial 1.
  const std::vector<int32_t>& codes = result_->int_vectors.at("trial_error_code_utf8");
  const std::vector<int64_t>& code_at = result_->int64_vectors.at("trial_error_code_offsets");
  const std::vector<int32_t>& texts = result_->int_vectors.at("trial_error_message_utf8");
  const std::vector<int64_t>& text_at = result_->int64_vectors.at("trial_error_message_offsets");
  int failed = 0;
  for (size_t t = 0; t < k.size(); ++t) {
    const std::string code(codes.begin() + code_at[t], codes.begin() + code_at[t + 1]);
    const std::string text(texts.begin() + text_at[t], texts.begin() + text_at[t + 1]);
    if (k[t] > 40) {
      ++failed;
      EXPECT_EQ(status[t], QMX_TRIAL_FAILED);
      EXPECT_EQ(code, "INVALID_CANDIDATE");
      EXPECT_EQ(text, "n_components upper bound is 40; got " + std::to_string(static_cast<int>(k[t])));
    } else {
      EXPECT_EQ(status[t], QMX_TRIAL_COMPLETED);
      EXPECT_EQ(code, "");
    }
  }
  // Guards the test itself: with no count above 40 drawn, the branch for failures would never have
  // run.
  EXPECT_GT(failed, 0);
  // A failed trial must not be picked as the best.
  EXPECT_LE(scalar("best.n_components"), 40);
}

TEST_F(Finetune, EveryTrialFailingReturnsTheFirstFailure) {
  // A constant target leaves no Y residual to fit: status 7 on every candidate.
  std::fill(y_.begin(), y_.end(), 2.5);
  ASSERT_EQ(qmx_search_space_add_int(space_, "n_components", 1, 5, 1, 0), QMX_STATUS_OK);
  // The target was overwritten in place, and Y_ sees it because it points at the same storage. In
  // the previous test failures were only noted in the trials; here no trial has a score, so the
  // call itself fails with the status and message of a candidate and returns no result.
  EXPECT_EQ(run(QMX_ALGO_PLS_REGRESSION, 3), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(error(), "Y residual became constant at component 0");
  EXPECT_EQ(result_, nullptr);
}

TEST_F(Finetune, SparsePlsWithOnlyThePenaltyUsesTwoComponents) {
  ASSERT_EQ(qmx_search_space_add_float(space_, "sparsity_lambda", 0, 0.5, 0, 0), QMX_STATUS_OK);
  ASSERT_EQ(run(QMX_ALGO_SPARSE_PLS, 6), QMX_STATUS_OK) << error();
  // Looked up with count, since scalar() would throw for a missing name. An axis that was not
  // searched must not be reported as a best value.
  EXPECT_EQ(result_->scalars.count("best.n_components"), 0u);
  const double lambda = scalar("best.sparsity_lambda");
  // The component count is left at the default of Config, so an equal score shows that the search
  // used that same count when it had no axis for it.
  qmx::core::Config config;
  config.algorithm = QMX_ALGO_SPARSE_PLS;
  // Has to come before the cross-validation, which reads the solver and deflation from this
  // config.
  ASSERT_TRUE(qmx::core::canonical_regression_routing(config.algorithm, config.solver, config.deflation));
  config.sparsity_lambda = lambda;
  qmx::core::CrossValidationResult cv;
  ASSERT_EQ(qmx::core::cross_validate_regression(*ctx_, config, X_, Y_, *plan_, cv), QMX_STATUS_OK);
  // Exact equality holds only if the search scores by RMSE by default, goes through the same
  // computation and reports the penalty unrounded.
  EXPECT_EQ(scalar("best_score"), cv.metrics.rmse);
}

TEST_F(Finetune, TimeBudget) {
  ASSERT_EQ(qmx_search_space_add_int(space_, "n_components", 1, 20, 1, 0), QMX_STATUS_OK);
  // Out of time before the first ask: nothing completed.
  options_.timeout_seconds = 5e-324;
  // 5e-324 is the smallest positive double: a budget above zero that is already used up at the
  // first ask.
  EXPECT_EQ(run(0, 5), QMX_STATUS_CANCELLED);
  EXPECT_EQ(error(), "finetune timeout elapsed before any trial completed");
  // Out of time within a long search: the best so far, flagged.
  options_.timeout_seconds = 0.2;
  options_.sampler = QMX_SAMPLER_RANDOM;
  // A million trials in 0.2 s would leave 0.2 microseconds for each, far too little to fit all the
  // folds, so the budget must run out first. At least one trial has to finish in that time, or the
  // call would end as cancelled, as above.
  ASSERT_EQ(run(0, 1000000), QMX_STATUS_OK) << error();
  EXPECT_EQ(scalar("timed_out"), 1);
  // The count asked for is reported unchanged beside the smaller number of trials run, so a caller
  // can see how far the search got.
  EXPECT_EQ(scalar("requested_trials"), 1000000);
  EXPECT_LT(scalar("n_trials"), 1000000);
}

TEST_F(Finetune, OutOfMemory) {
  ASSERT_EQ(qmx_search_space_add_int(space_, "n_components", 1, 3, 1, 0), QMX_STATUS_OK);
  // The exact text is not demanded at every failure point; it is enough that it appears once over
  // the whole sweep.
  bool named = false;
  // Failure points spread over the whole call: the preflight, the optimizer, the folds, the result.
  for (long after = 0; after < 100000; after += 1 + after / 8) {
    // The step 1 + after / 8 uses integer division: 0 to 8 are tried one by one, then 10, 12, 14,
    // 16, 19 and so on. Early points are covered closely, and a call with many allocations still
    // needs few passes.
    qmx_status_t status;
    {
      // The guard ends with the inner block, so the assertions below can allocate again.
      qmx::testing::FailAllocation fail(after);
      status = run(0, 2);
    }
    // Success means that the failure point lies past the last allocation of the call, so larger
    // values would add nothing.
    if (status == QMX_STATUS_OK) break;
    ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << after;
    // Memory may run out after much of the search is done, and even then no partial result may be
    // handed out.
    EXPECT_EQ(result_, nullptr);
    named = named || error() == "out of memory in qmx_finetune_estimator";
  }
  EXPECT_TRUE(named);
}

}  // namespace
