// The frame of the sweep, ZAD and diagnostics runs, over all of them in one table: the
// out-pointer, context and null-pointer tests, a refusal of the method passed on with no
// container, containers whose matrices hold exactly their shapes' values, and how each run's
// exception policy reports what its core throws.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "capi_test_support.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "support/alloc_failure.hpp"

namespace {

using capi_test::Data;
using qmx::core::Config;

// The pointer arguments a run may require, apart from the context and the out-pointer.
enum Slot { kConfig, kX, kY, kModel, kReference, kBank, kGating, kFoldRmse };

// X has 24 rows and 12 columns. The reference block reuses kP, so its columns match those the
// models were fitted on.
constexpr int64_t kN = 24, kP = 12;

// One chain of one operator as a chain descriptor, and two chains of it.
constexpr int32_t kOneChain[] = {0, 1}, kTwoChains[] = {0, 1, 2};
// Holds one operator for each chain in kTwoChains. Offsets delimit half-open ranges, so {0, 1, 2}
// gives chain 0 the operator at 0 and chain 1 the operator at 1, while {0, 1} reads just the first
// entry.
constexpr int32_t kSmooth[] = {QMX_OPERATOR_SAVGOL_SMOOTH, QMX_OPERATOR_SAVGOL_SMOOTH};
// This is the operator the chain sweep refuses. Its number appears as 11 in the expected message,
// so the two must change together.
constexpr int32_t kAsls[] = {QMX_OPERATOR_ASLS};
// Operator i takes the parameters from offset i up to offset i + 1. With {0, 2, 4} both smoothers
// get two values, and with {0, 0} the single operator gets an empty range, which lets its
// parameter pointer be null.
constexpr int32_t kParamOffsets[] = {0, 2, 4}, kNoParams[] = {0, 0};
// One pair per operator in kSmooth. SetUp also hands the first pair to the operator bank, so the
// leading two values must stay a valid parameter set by themselves.
constexpr double kSmoothParams[] = {5, 2, 5, 2};

// A single bundle lets runs with very different signatures share one function pointer type. The
// pointers are borrowed from the fixture and stay valid only while the current test's fixture
// lives.
struct Args {
  qmx_context_s* ctx;
  const qmx_config_s* config;
  const qmx_matrix_view_t* X;
  const qmx_matrix_view_t* Y;
  const qmx_model_s* model;  // fitted with stored scores
  const qmx_matrix_view_t* reference;
  const qmx_operator_bank_s* bank;
  const qmx_gating_strategy_s* gating;  // soft
  const double* fold_rmse;              // 3 counts x 4 folds
  const qmx_model_s* unscored;          // fitted without stored scores
  const qmx_gating_strategy_s* unsupported_gating;

  // Works on a copy, so the caller's full set can be reused for the next slot. A Slot without a
  // case here would come back unchanged, and the run would then receive a valid pointer where a
  // null one was meant.
  Args without(Slot s) const {
    Args a = *this;
    switch (s) {
      case kConfig: a.config = nullptr; break;
      case kX: a.X = nullptr; break;
      case kY: a.Y = nullptr; break;
      case kModel: a.model = nullptr; break;
      case kReference: a.reference = nullptr; break;
      case kBank: a.bank = nullptr; break;
      case kGating: a.gating = nullptr; break;
      case kFoldRmse: a.fold_rmse = nullptr; break;
    }
    return a;
  }
};

using Call = qmx_status_t (*)(const Args&, qmx_method_result_s** out);

// Rows are filled by position, and reported_name comes last with a default so that just the
// delegating run has to give it. The two calls are lambdas without captures, which is what lets
// them convert to Call; whatever they need must come through Args or namespace constants.
struct Case {
  // Also the source of the test's display name, so it must be unique in the table, start with a
  // four-character prefix and otherwise hold only letters, digits and underscores.
  const char* name;
  // Lists mandatory pointers only. The diagnostics row leaves out kReference because its reference
  // may be null, and the preprocessing row leaves out kY.
  std::vector<Slot> required;
  Call run;      // with valid arguments
  Call refused;  // with arguments the method refuses
  qmx_status_t refusal_status;
  const char* refusal_message;
  // Whether a standard exception's own text reaches the context.
  bool keeps_exception_text;
  // Whether failing each of its allocations in turn stays quick (not a chain search).
  bool cheap;
  // The name in the frame's messages: a run that delegates reports its delegate's.
  const char* reported_name = nullptr;
};

// Both grids have two entries, and the calls below pass that length as a literal 2. Changing a
// grid's size means changing those literals too.
const double kLambdas[] = {0.1, 2.0};
const int32_t kCounts[] = {1, 2};

// Each refused call stays close to its valid one and spoils a specific argument, so that the
// expected message can be traced to that argument.
const Case kCases[] = {
    {"qmx_model_selection_sweep_run", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_model_selection_sweep_run(a.ctx, a.config, a.X, a.Y, 4, nullptr, 0, kLambdas, 2, kCounts, 2, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The last argument drops from 3 to 0, which selects no head at all.
       return qmx_model_selection_sweep_run(a.ctx, a.config, a.X, a.Y, 4, nullptr, 0, kLambdas, 2, kCounts, 2, 0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "sweep requires at least one head", true, true},
    {"qmx_pls_cross_validate", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       // This run delegates to the sweep, so its row ends with the sweep's name, under which
       // faults in the core are reported.
       return qmx_pls_cross_validate(a.ctx, a.config, a.X, a.Y, nullptr, 0, 4, kCounts, 2, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // A component count of 0 lies just below the allowed range, which starts at 1. The local
       // outlives the call that reads it through its address.
       const int32_t zero = 0;
       return qmx_pls_cross_validate(a.ctx, a.config, a.X, a.Y, nullptr, 0, 4, &zero, 1, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "sweep PLS components must be in [1, min(p, n_train)]", true, true,
     "qmx_model_selection_sweep_run"},
    {"qmx_model_selection_zad_sweep_run", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_model_selection_zad_sweep_run(a.ctx, a.config, a.X, a.Y, 0, 3, nullptr, 0, kLambdas, 2, kCounts, 2,
                                                3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The profile argument is 2, the first value past the two accepted ones, 0 and 1.
       return qmx_model_selection_zad_sweep_run(a.ctx, a.config, a.X, a.Y, 2, 3, nullptr, 0, kLambdas, 2, kCounts, 2,
                                                3, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ZAD sweep profile must be 0=compact or 1=wide", true, false},
    {"qmx_model_selection_zad_chain_sweep_run", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       // Each offset array is passed with its own length, one more than the number of items it
       // delimits: 3 offsets for two chains, 3 for two operators.
       return qmx_model_selection_zad_chain_sweep_run(a.ctx, a.config, a.X, a.Y, 3, nullptr, 0, kTwoChains, 3, kSmooth,
                                                      2, kParamOffsets, 3, kSmoothParams, 4, kLambdas, 2, kCounts, 2,
                                                      3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The descriptor is well formed, with one chain, one operator and an empty parameter range,
       // so the operator's kind is what gets refused.
       return qmx_model_selection_zad_chain_sweep_run(a.ctx, a.config, a.X, a.Y, 3, nullptr, 0, kOneChain, 2, kAsls, 1,
                                                      kNoParams, 2, nullptr, 0, kLambdas, 2, kCounts, 2, 3, out);
     },
     QMX_STATUS_UNSUPPORTED, "ZAD chain sweep operator 11 is not a supported strict-linear operator", true, false},
    {"qmx_model_selection_zad_chain_fixed_fit_run", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       // Uses prefixes of the shared arrays: one operator, the offsets {0, 2} and the first two
       // parameters.
       return qmx_model_selection_zad_chain_fixed_fit_run(a.ctx, a.config, a.X, a.Y, kOneChain, 2, kSmooth, 1,
                                                          kParamOffsets, 2, kSmoothParams, 2, 1, 2.0, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The same operators described as two chains. Every length agrees with its array, so the
       // chain count is the fault reported.
       return qmx_model_selection_zad_chain_fixed_fit_run(a.ctx, a.config, a.X, a.Y, kTwoChains, 3, kSmooth, 2,
                                                          kParamOffsets, 3, kSmoothParams, 4, 1, 2.0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ZAD fixed fit requires exactly one chain", true, true},
    {"qmx_model_selection_robust_hpo_fit", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_model_selection_robust_hpo_fit(a.ctx, a.config, a.X, a.Y, 0, 3, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The mask 4 sets neither bit 1 (ridge) nor bit 2 (pls), whereas the valid call's 3 sets
       // both.
       return qmx_model_selection_robust_hpo_fit(a.ctx, a.config, a.X, a.Y, 0, 3, 4, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ZAD robust-HPO heads_mask must include ridge=1 and/or pls=2", false, false},
    {"qmx_ensemble_zad_ridge_blender_fit", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_ensemble_zad_ridge_blender_fit(a.ctx, a.config, a.X, a.Y, 0, 3, nullptr, 0, kLambdas, 2, 0.1, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The lambda list is null with length 0, an empty grid rather than a missing pointer, so
       // the answer is an invalid argument and not a null-pointer status.
       return qmx_ensemble_zad_ridge_blender_fit(a.ctx, a.config, a.X, a.Y, 0, 3, nullptr, 0, nullptr, 0, 0.1, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ZAD Ridge blender requires at least one Ridge lambda", true, false},
    {"qmx_ensemble_zad_operator_pls_stack_fit", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_ensemble_zad_operator_pls_stack_fit(a.ctx, a.config, a.X, a.Y, 0, 3, nullptr, 0, kCounts, 2, kLambdas,
                                                      2, 0.5, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // Here the component list is the empty one; the lambda grid stays valid so that it cannot
       // cause the refusal.
       return qmx_ensemble_zad_operator_pls_stack_fit(a.ctx, a.config, a.X, a.Y, 0, 3, nullptr, 0, nullptr, 0, kLambdas,
                                                      2, 0.5, 0.5, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ZAD operator PLS stack components must not be empty", true, false},
    {"qmx_model_selection_zad_preprocessing_fit", {kBank, kGating, kX},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_model_selection_zad_preprocessing_fit(a.ctx, a.bank, a.gating, a.X, a.Y, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The strategy object itself was created successfully in SetUp; it is this fit that turns
       // its kind down.
       return qmx_model_selection_zad_preprocessing_fit(a.ctx, a.bank, a.unsupported_gating, a.X, a.Y, out);
     },
     QMX_STATUS_UNSUPPORTED, "ZAD preprocessing currently supports soft and hard gating only", false, true},
    {"qmx_metrics_pls_diagnostics_compute", {kModel, kX},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_metrics_pls_diagnostics_compute(a.ctx, a.model, a.X, a.reference, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // Both sources must be absent for the refusal: the model has no stored scores and the
       // reference is null. Supplying either one would satisfy the condition in the message.
       return qmx_metrics_pls_diagnostics_compute(a.ctx, a.unscored, a.X, nullptr, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "Hotelling T2 needs either X_reference or model.store_scores=1", false, true},
    {"qmx_metrics_pls_monitoring_run", {kModel, kReference, kX},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_metrics_pls_monitoring_run(a.ctx, a.model, a.reference, a.X, 0.1, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The interval is open, so its lower end 0 is already refused, and the message prints the
       // value as plain 0.
       return qmx_metrics_pls_monitoring_run(a.ctx, a.model, a.reference, a.X, 0.0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "alpha must be in (0, 1); got 0", false, true},
    {"qmx_metrics_one_se_rule_compute", {kFoldRmse},
     [](const Args& a, qmx_method_result_s** out) { return qmx_metrics_one_se_rule_compute(a.ctx, a.fold_rmse, 3, 4, out); },
     [](const Args& a, qmx_method_result_s** out) { return qmx_metrics_one_se_rule_compute(a.ctx, a.fold_rmse, 3, 1, out); },
     QMX_STATUS_INVALID_ARGUMENT, "one-SE rule needs max_components>=1 and n_folds>=2", false, true},
    {"qmx_metrics_approximate_press_compute", {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_metrics_approximate_press_compute(a.ctx, a.config, a.X, a.Y, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_metrics_approximate_press_compute(a.ctx, a.config, a.X, a.Y, 0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "max_components must be >= 1", false, true},
};

// Adds to the shared fit data everything a table row may need. All of it is built anew for each
// test, so a run cannot disturb the next one's inputs.
class SearchRunFrame : public capi_test::FitTest, public ::testing::WithParamInterface<Case> {
 protected:
  SearchRunFrame() : FitTest(kN, kP, 9021, 2) {}

  // The two models differ only in store_scores, which is set on a copy so that the config handed
  // to the runs stays as it was. A failed ASSERT ends SetUp early, yet googletest still calls
  // TearDown.
  void SetUp() override {
    Config scored = config;
    scored.store_scores = 1;
    ASSERT_EQ(qmx_model_fit(&ctx, &scored, &X, &Y, &model), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(qmx_model_fit(&ctx, &config, &X, &Y, &unscored), QMX_STATUS_OK) << ctx.error;
    ASSERT_EQ(qmx_operator_bank_create(&bank), QMX_STATUS_OK);
    ASSERT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_IDENTITY, nullptr, 0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_operator_bank_add(bank, QMX_OPERATOR_SAVGOL_SMOOTH, kSmoothParams, 2), QMX_STATUS_OK);
    ASSERT_EQ(qmx_gating_strategy_create(&soft, 1), QMX_STATUS_OK);
    // Creating kind 2 must succeed, because the table expects the refusal to come from the
    // preprocessing fit.
    ASSERT_EQ(qmx_gating_strategy_create(&unsupported, 2), QMX_STATUS_OK);
    // Ensures that a message found later comes from the call under test and not from this
    // preparation.
    ctx.clear_error();
  }
  void TearDown() override {
    // CoreFaultsFollowTheRunsPolicy ends with its last fault still installed. The hook lives
    // outside the fixture, so without this reset it would reach the tests that follow.
    qmx::testing::set_wrapper_core_fault(nullptr);
    qmx_model_destroy(model);
    qmx_model_destroy(unscored);
    qmx_operator_bank_destroy(bank);
    qmx_gating_strategy_destroy(soft);
    qmx_gating_strategy_destroy(unsupported);
  }

  // The order must follow the fields of Args. The handles are copied by value, so this has to be
  // called after SetUp has filled them.
  Args args() {
    return Args{&ctx, &config, &X, &Y, model, &reference, bank, soft, fold_rmse, unscored, unsupported};
  }

  Data reference_data = capi_test::make_data(10, kP, 1, 9022);
  // Must stay declared after reference_data: members are initialised in declaration order, and
  // this view is taken from that object.
  qmx_matrix_view_t reference = reference_data.Xv();
  // Taken four folds at a time, the means are 1.05, 0.7425 and 0.7775, so the error does not
  // simply fall with each further count. The length 12 must match the 3 and 4 passed in the table.
  const double fold_rmse[12] = {1.0, 1.2, 0.9, 1.1, 0.7, 0.8, 0.75, 0.72, 0.71, 0.9, 0.8, 0.7};
  // These handles start null so that TearDown never reads an indeterminate pointer when SetUp
  // stops halfway.
  qmx_model_s* model = nullptr;
  qmx_model_s* unscored = nullptr;
  qmx_operator_bank_s* bank = nullptr;
  qmx_gating_strategy_s* soft = nullptr;
  qmx_gating_strategy_s* unsupported = nullptr;
};

using capi_test::kSentinel;

// The context gets a message beforehand, so that a run which cleared or replaced it would be
// noticed.
TEST_P(SearchRunFrame, NullOutLeavesTheContextAlone) {
  const Case& c = GetParam();
  ctx.set_error("earlier message");
  EXPECT_EQ(c.run(args(), nullptr), QMX_STATUS_NULL_POINTER);
  // The cross-validation shortcut alone explains a missing out-pointer.
  const bool explains = std::strcmp(c.name, "qmx_pls_cross_validate") == 0;
  EXPECT_STREQ(ctx.error, explains ? "null out_result in qmx_pls_cross_validate" : "earlier message");
}

TEST_P(SearchRunFrame, NullContextClearsOutWithoutMessage) {
  const Case& c = GetParam();
  capi_test::expect_null_context_clears_out(c.run, args());
}

TEST_P(SearchRunFrame, EachRequiredPointerIsNamed) {
  const Case& c = GetParam();
  // Passes the run's own name even for the delegating run: its pointer tests answer before the
  // delegate is reached, unlike the core faults below.
  capi_test::expect_each_pointer_named(ctx, c.name, c.required, c.run, args());
}

TEST_P(SearchRunFrame, RefusalPassesThroughWithoutContainer) {
  const Case& c = GetParam();
  capi_test::expect_refusal_passes_through(ctx, c.refusal_status, c.refusal_message, c.refused, args());
}

TEST_P(SearchRunFrame, SuccessHoldsConsistentShapes) {
  const Case& c = GetParam();
  capi_test::ResultPtr r;
  // ASSERT is needed here, since the shape check afterwards reads the container.
  ASSERT_EQ(c.run(args(), r.out()), QMX_STATUS_OK) << ctx.error;
  ASSERT_NE(r.get(), nullptr);
  capi_test::expect_shapes_hold_values(r.get(), c.name);
}

// Faults thrown where the core call starts: out of memory is named by every run; a standard
// exception keeps its own text only under the sweeps' policy; anything else is an internal
// error of the run.
TEST_P(SearchRunFrame, CoreFaultsFollowTheRunsPolicy) {
  const Case& c = GetParam();
  // Core faults surface in the delegate's frame, so for qmx_pls_cross_validate the expected text
  // names qmx_model_selection_sweep_run.
  const std::string name = c.reported_name != nullptr ? c.reported_name : c.name;
  const struct {
    const char* what;
    void (*fault)();
    qmx_status_t status;
    std::string message;
  } faults[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, QMX_STATUS_OUT_OF_MEMORY, "out of memory in " + name},
      {"standard exception", [] { throw std::runtime_error("the core broke"); }, QMX_STATUS_INTERNAL_ERROR,
       c.keeps_exception_text ? "the core broke" : "internal error in " + name},
      {"other exception", [] { throw 42; }, QMX_STATUS_INTERNAL_ERROR, "internal error in " + name},
  };
  // Each pass replaces the previous hook. The int thrown in the last entry does not derive from
  // std::exception, so a handler for standard exceptions cannot catch it.
  for (const auto& f : faults) {
    qmx::testing::set_wrapper_core_fault(f.fault);
    // Starting from a non-null sentinel proves that the run itself cleared the out-pointer.
    qmx_method_result_s* out = kSentinel;
    EXPECT_EQ(c.run(args(), &out), f.status) << f.what;
    EXPECT_EQ(out, nullptr) << f.what;
    EXPECT_EQ(ctx.error, f.message) << f.what;
  }
}

// Every allocation of the cheap runs fails in turn: each failure is a status with no
// container left behind (the sanitizer build also sees every leak).
class SearchRunAllocations : public SearchRunFrame {};

TEST_P(SearchRunAllocations, FailuresLeaveNoContainer) {
  const Case& c = GetParam();
  // Moves the failure one allocation further each time until the call gets through. A run that
  // makes three allocations would fail with after at 0, 1 and 2 and succeed at 3, which ends the
  // loop.
  for (long after = 0;; ++after) {
    qmx_method_result_s* out = kSentinel;
    qmx_status_t s;
    {
      // The guard's scope covers just the call. The assertions below may allocate themselves and
      // must not meet the injected failure.
      qmx::testing::FailAllocation fail(after);
      s = c.run(args(), &out);
    }
    if (s == QMX_STATUS_OK) {
      qmx_method_result_destroy(out);
      break;
    }
    EXPECT_EQ(out, nullptr) << "after " << after;
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << "after " << after << ": " << ctx.error;
    // Bounds a loop that otherwise ends only on success, so a run that keeps failing is reported
    // instead of hanging the suite.
    ASSERT_LT(after, 100000) << "the call never succeeded";
  }
}

// Drops the leading "qmx_", so qmx_pls_cross_validate is listed as pls_cross_validate.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name).substr(4); }

// Copies the rows; the text pointers inside them refer to string literals and stay valid.
std::vector<Case> cheap_cases() {
  std::vector<Case> out;
  for (const Case& c : kCases) {
    if (c.cheap) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllRuns, SearchRunFrame, ::testing::ValuesIn(kCases), case_name);
// The derived fixture carries only its own allocation test. Tests written for SearchRunFrame are
// registered under that name and do not run again here.
INSTANTIATE_TEST_SUITE_P(CheapRuns, SearchRunAllocations, ::testing::ValuesIn(cheap_cases()), case_name);

}  // namespace
