// The frame every method-result fit follows, checked over all of them in one table: the
// out-pointer, context and null-pointer tests in their order, an algorithm's refusal
// passed on, and containers whose matrices all hold exactly their shape's values. This
// file holds the tests and the cases of the linear, multiway, multiblock and ensemble
// fits; other test files instantiate the tests over their own fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "core/config.hpp"
#include "core/context.hpp"
#include "support/alloc_failure.hpp"
#include "wrapper_frame_cases.hpp"

namespace capi_frame {

// Each row pairs one accepted call with one refused call of the same fit, so the tests below need
// no knowledge of its signature. The lambdas capture nothing, which lets them convert to the plain
// function pointer type Call; whatever they need must come through Args or be a literal. To add a
// fit, give its required pointers as Slots and the exact refusal text, since the name and message
// are compared as strings. No row here sets error_name, so affine rows use the default "rmse".
const Case kCases[] = {
    {"qmx_estimators_sparse_simpls_fit", Affine::kFitted, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       // The sparsity argument 0.3 stays the same in the refused call, so the component count is
       // the one thing that differs between the two.
       return qmx_estimators_sparse_simpls_fit(a.ctx, a.config, a.X, a.Y, 0.3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // too_many_components returns a thread-local copy of the configuration asking for 50
       // components, so the fixture's own configuration is untouched. The copy stays valid until
       // the next with_components call on this thread. The data are 18 x 6, which gives the bound
       // of 6 in the message.
       return qmx_estimators_sparse_simpls_fit(a.ctx, too_many_components(a), a.X, a.Y, 0.3, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_components upper bound is 6; got 50"},
    {"qmx_estimators_pcr_fit", Affine::kNone, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) { return qmx_estimators_pcr_fit(a.ctx, a.config, a.X, a.Y, out); },
     [](const Args& a, qmx_method_result_s** out) {
       // This refusal comes from the same 50-component copy as in the sparse SIMPLS row, and the
       // two fits must word it identically.
       return qmx_estimators_pcr_fit(a.ctx, too_many_components(a), a.X, a.Y, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_components upper bound is 6; got 50"},
    {"qmx_estimators_cppls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_cppls_fit(a.ctx, a.config, a.X, a.Y, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // 1.5 lies above the closed range [0, 1], while the accepted call uses 0.5 from its middle.
       return qmx_estimators_cppls_fit(a.ctx, a.config, a.X, a.Y, 1.5, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "CPPLS gamma must be in [0, 1]"},
    {"qmx_estimators_weighted_pls_fit", Affine::kRecomputed, {kConfig, kX, kY, kWeights},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_weighted_pls_fit(a.ctx, a.config, a.X, a.Y, a.weights, kN, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The vector has the right length, kN, so the sign of the weights is what gets refused and
       // not their count. It is a local that lives until the fit has returned, so the pointer is
       // valid for the whole call.
       const std::vector<double> negative(kN, -1.0);
       return qmx_estimators_weighted_pls_fit(a.ctx, a.config, a.X, a.Y, negative.data(), kN, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "sample weights must be positive and finite"},
    {"qmx_estimators_robust_pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_robust_pls_fit(a.ctx, a.config, a.X, a.Y, 1.345, 50, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // Zero is the boundary value: the rule is strictly greater than 0, so this also pins that
       // the limit itself is excluded.
       return qmx_estimators_robust_pls_fit(a.ctx, a.config, a.X, a.Y, 0.0, 50, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "fairct must be > 0"},
    {"qmx_estimators_ridge_pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_ridge_pls_fit(a.ctx, a.config, a.X, a.Y, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // Unlike the robust fit's constant, zero is allowed by this rule, so the refused value has
       // to be negative.
       return qmx_estimators_ridge_pls_fit(a.ctx, a.config, a.X, a.Y, -1.0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ridge_lambda must be >= 0"},
    {"qmx_estimators_continuum_regression_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_continuum_regression_fit(a.ctx, a.config, a.X, a.Y, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_continuum_regression_fit(a.ctx, a.config, a.X, a.Y, 2.0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "tau must be in [0, 1]"},
    {"qmx_estimators_ridge_fit", Affine::kFitted, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       // A null penalty list with count 0 is an accepted input here. That is why the list has no
       // Slot and is missing from the required pointers.
       return qmx_estimators_ridge_fit(a.ctx, a.config, a.X, a.Y, nullptr, 0, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The value appears in the expected message as "got -2", so changing it means changing the
       // text as well.
       const double lambda = -2.0;
       return qmx_estimators_ridge_fit(a.ctx, a.config, a.X, a.Y, &lambda, 1, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "ridge lambda must be finite and >= 0 (got -2)"},
    {"qmx_estimators_mir_pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) { return qmx_estimators_mir_pls_fit(a.ctx, a.config, a.X, a.Y, out); },
     [](const Args& a, qmx_method_result_s** out) {
       // The view keeps X's data, shape and row stride and changes just the type tag to F32, so
       // the type is the sole reason for the refusal.
       const qmx_matrix_view_t bad = {a.X->data, a.X->rows, a.X->cols, a.X->row_stride, 1, QMX_DTYPE_F32, 0};
       return qmx_estimators_mir_pls_fit(a.ctx, a.config, &bad, a.Y, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "X must be a finite F64 row-major matrix"},
    {"qmx_estimators_missing_aware_nipals_fit", Affine::kNone, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_missing_aware_nipals_fit(a.ctx, a.config, a.X, a.Y, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // Y is shortened to 17 rows against X's 18. The view still lies inside Y's storage, so
       // nothing out of bounds is described, and the status is a shape mismatch instead of an
       // invalid argument.
       const qmx_matrix_view_t short_y = {a.Y->data, a.Y->rows - 1, a.Y->cols, a.Y->row_stride, 1, QMX_DTYPE_F64, 0};
       return qmx_estimators_missing_aware_nipals_fit(a.ctx, a.config, a.X, &short_y, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "X and Y must have the same number of rows"},
    {"qmx_estimators_n_pls_fit", Affine::kFitted, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       // The two mode sizes must multiply to the column count: 2 * 3 = 6 = kP.
       return qmx_estimators_n_pls_fit(a.ctx, a.config, a.X, 2, 3, a.Y, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // Here 2 * 2 = 4 does not match the 6 columns, and both numbers show up in the message.
       return qmx_estimators_n_pls_fit(a.ctx, a.config, a.X, 2, 2, a.Y, out);
     },
     QMX_STATUS_SHAPE_MISMATCH, "X cols (6) must equal mode_j * mode_k (4)"},
    {"qmx_estimators_o2pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_o2pls_fit(a.ctx, a.config, a.X, a.Y, 1, 1, 0, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The first count drops from 1 to 0 and the others stay as in the accepted call, so the
       // predictive count is what is refused.
       return qmx_estimators_o2pls_fit(a.ctx, a.config, a.X, a.Y, 0, 1, 0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "O2PLS needs at least one predictive component"},
    {"qmx_estimators_so_pls_fit", Affine::kFitted, {kConfig, kY, kCounts, kBlocks},
     [](const Args& a, qmx_method_result_s** out) {
       // The fit reads the three blocks in place of X, so kX is absent from its required pointers.
       // The first 3 is the number of blocks and the second the length of the counts array.
       return qmx_estimators_so_pls_fit(a.ctx, a.config, a.blocks, 3, a.Y, a.counts, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The negative count sits in the middle, between valid entries, so a check that looked at
       // the first or last entry alone would miss it.
       const int32_t negative[3] = {1, -1, 1};
       return qmx_estimators_so_pls_fit(a.ctx, a.config, a.blocks, 3, a.Y, negative, 3, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_components_per_block entries must be >= 0"},
    {"qmx_estimators_on_pls_fit", Affine::kNone, {kConfig, kBlocks, kCounts},
     [](const Args& a, qmx_method_result_s** out) {
       // This fit takes blocks but no Y, so kY is not required and the container is not marked as
       // an affine predictor.
       return qmx_estimators_on_pls_fit(a.ctx, a.config, a.blocks, 3, 1, a.counts, 3, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_on_pls_fit(a.ctx, a.config, a.blocks, 3, -1, a.counts, 3, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_joint must be >= 0"},
    {"qmx_estimators_group_sparse_pls_fit", Affine::kRecomputed, {kConfig, kY, kGroups, kX},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_group_sparse_pls_fit(a.ctx, a.config, a.X, a.Y, a.groups, kP, 0.01, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // The group array stays valid, with one id for each of the kP columns; just the penalty
       // turns negative.
       return qmx_estimators_group_sparse_pls_fit(a.ctx, a.config, a.X, a.Y, a.groups, kP, -1.0, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "group_lambda must be finite and non-negative"},
    {"qmx_estimators_fused_sparse_pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_fused_sparse_pls_fit(a.ctx, a.config, a.X, a.Y, 0.01, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_estimators_fused_sparse_pls_fit(a.ctx, a.config, a.X, a.Y, -1.0, 0.5, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "group_lambda must be finite and non-negative"},
    {"qmx_ensemble_bagging_pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_ensemble_bagging_pls_fit(a.ctx, a.config, a.X, a.Y, 4, 7, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // Zero estimators is the first value below the allowed minimum of 1.
       return qmx_ensemble_bagging_pls_fit(a.ctx, a.config, a.X, a.Y, 0, 7, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_estimators must be >= 1"},
    {"qmx_ensemble_boosting_pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_ensemble_boosting_pls_fit(a.ctx, a.config, a.X, a.Y, 4, 0.5, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // One message covers both conditions. The estimator count stays at 4, so it is the rate of
       // 1.5, above the closed upper end of (0, 1], that triggers it.
       return qmx_ensemble_boosting_pls_fit(a.ctx, a.config, a.X, a.Y, 4, 1.5, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_estimators >= 1 and learning_rate in (0, 1] required"},
    {"qmx_ensemble_random_subspace_pls_fit", Affine::kRecomputed, {kConfig, kX, kY},
     [](const Args& a, qmx_method_result_s** out) {
       return qmx_ensemble_random_subspace_pls_fit(a.ctx, a.config, a.X, a.Y, 4, 4, 11, out);
     },
     [](const Args& a, qmx_method_result_s** out) {
       // kP + 1 = 7 features are asked of 6, the smallest excess there is. The accepted call draws
       // 4.
       return qmx_ensemble_random_subspace_pls_fit(a.ctx, a.config, a.X, a.Y, 4, kP + 1, 11, out);
     },
     QMX_STATUS_INVALID_ARGUMENT, "features_per_subspace cannot exceed n_features"},
};

using capi_test::kSentinel;

// The message set beforehand is the probe: if the fit cleared or wrote the context's error before
// testing the out-pointer, the text would change. Passing therefore fixes the out-pointer test as
// the first step of the frame.
TEST_P(WrapperFrame, NullOutLeavesTheContextAlone) {
  const Case& c = GetParam();
  ctx.set_error("earlier message");
  EXPECT_EQ(c.fit(args(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "earlier message");
}

// args() builds a new struct of pointers on each call, so changing a member of it for this check
// does not reach the fixture or another test.
TEST_P(WrapperFrame, NullContextClearsOutWithoutMessage) {
  const Case& c = GetParam();
  capi_test::expect_null_context_clears_out(c.fit, args());
}

// A Slot names one member that Args::without can null in a copy. A fit with a new kind of pointer
// argument needs a new Slot, a case in that switch and an entry in the row's required list;
// otherwise its null check goes untested.
TEST_P(WrapperFrame, EachRequiredPointerIsNamed) {
  const Case& c = GetParam();
  capi_test::expect_each_pointer_named(ctx, c.name, c.required, c.fit, args());
}

// The pointers in args() are all valid, so the call gets past the null checks and the status and
// message come from the algorithm's own argument rules.
TEST_P(WrapperFrame, AlgorithmRefusalPassesThrough) {
  const Case& c = GetParam();
  capi_test::expect_refusal_passes_through(ctx, c.refusal_status, c.refusal_message, c.refused, args());
}

TEST_P(WrapperFrame, SuccessHoldsConsistentShapes) {
  const Case& c = GetParam();
  qmx_method_result_s* out = nullptr;
  // The assertion stops the test on failure, since the shape check below needs a real container.
  // The context's message is printed to show why the fit failed.
  ASSERT_EQ(c.fit(args(), &out), QMX_STATUS_OK) << ctx.error;
  ASSERT_NE(out, nullptr);
  capi_test::expect_shapes_hold_values(out, c.name);
  qmx_method_result_destroy(out);
}

TEST_P(WrapperFrame, OutOfMemoryIsNamedAndLeavesNoContainer) {
  const Case& c = GetParam();
  // Every allocation position of one successful call, until the call no longer fails.
  int named = 0;
  // The loop has no condition of its own. It ends at the first success, or at the assertion at the
  // bottom. A call that makes three allocations and reports each failure would fail for after = 0,
  // 1 and 2 and succeed at 3.
  for (long after = 0;; ++after) {
    // Starting from kSentinel instead of null makes the later null check meaningful: the fit
    // itself must have cleared the pointer.
    qmx_method_result_s* out = kSentinel;
    qmx_status_t s;
    {
      // The inner block limits the injected failure to the fit. The checks below build strings and
      // may allocate, so they must run after the guard is gone. args() only copies pointers and so
      // uses up no allocation position.
      qmx::testing::FailAllocation fail(after);
      s = c.fit(args(), &out);
    }
    if (s == QMX_STATUS_OK) {
      // The successful container still has to be released, although its content is not looked at
      // here.
      qmx_method_result_destroy(out);
      break;
    }
    // This holds for any failing status, including those of fits that report a failed allocation
    // in their own words.
    EXPECT_EQ(out, nullptr) << "after " << after;
    // The fits that catch their own failures name the operation instead.
    if (std::strncmp(ctx.error, "out of memory in qmx_", 21) == 0) {
      // 21 is the length of "out of memory in qmx_". Messages with that prefix must carry the
      // out-of-memory status and the full exported name of this very fit, which catches a wrapper
      // that passes on another's name.
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
      EXPECT_EQ(ctx.error, std::string("out of memory in ") + c.name);
      ++named;
    }
    // The cap turns a call that fails for some other reason at every position into a test failure
    // instead of an endless loop.
    ASSERT_LT(after, 100000) << "the call never succeeded";
  }
  // Without this the test would pass for a fit whose first call succeeded, or whose failures were
  // never reported with the exported name.
  EXPECT_GT(named, 0);
}

TEST_P(WrapperFrame, AffineContainersPredictTheirTrainingRows) {
  const Case& c = GetParam();
  capi_test::ResultPtr r;
  ASSERT_EQ(c.fit(args(), r.out()), QMX_STATUS_OK) << ctx.error;
  // A container that is not affine must lack the marker entirely; an entry holding 0 would fail
  // here. The comparisons below need that marker, so the test ends at this point.
  if (c.affine == Affine::kNone) {
    EXPECT_FALSE(capi_test::has_entry(r.get(), "affine_predictor"));
    return;
  }
  EXPECT_EQ(capi_test::scalar(r.get(), "affine_predictor"), 1.0);
  const std::vector<double> stored = capi_test::matrix(r.get(), "predictions").values();
  // The comparison is exact, so it applies just where predictions come from the stored entries.
  // For kFitted the fit computed them by another route, and rounding may differ in the last bits;
  // the tolerance check further down covers those.
  if (c.affine == Affine::kRecomputed) {
    EXPECT_EQ(capi_test::recompute_affine(r.get(), X), stored);
  }
  // Exact equality again: the stored error must be computed from the stored predictions in the
  // same way, to the last bit.
  EXPECT_EQ(capi_test::scalar(r.get(), c.error_name), qmx::capi::in_sample_rmse(stored, Y));

  // The model made from the container predicts the training rows as the container does, up
  // to the rounding of folding the means into an intercept.
  qmx_model_s* model = nullptr;
  ASSERT_EQ(qmx_model_from_method_result(&ctx, r.get(), &model), QMX_STATUS_OK) << ctx.error;
  std::vector<double> predicted(stored.size());
  // The output view is kN x 1, so the stored predictions must hold one target's kN values for the
  // sizes to agree.
  const qmx_matrix_view_t P = capi_test::rowmajor(predicted.data(), kN, 1);
  ASSERT_EQ(qmx_model_predict(&ctx, model, &X, &P), QMX_STATUS_OK) << ctx.error;
  for (size_t i = 0; i < stored.size(); ++i) {
    // The tolerance is relative for large values and absolute below 1: a stored 250 allows
    // 2.5e-10, a stored 0.01 allows 1e-12.
    EXPECT_NEAR(predicted[i], stored[i], 1e-12 * std::max(1.0, std::abs(stored[i]))) << i;
  }
  qmx_model_destroy(model);
}

// case_name cuts the family prefix, so "qmx_estimators_pcr_fit" becomes "pcr_fit" and
// "qmx_ensemble_bagging_pls_fit" becomes "bagging_pls_fit". GoogleTest needs these names to be
// unique within one instantiation, so two families must not share a remainder.
INSTANTIATE_TEST_SUITE_P(AllFits, WrapperFrame, ::testing::ValuesIn(kCases), case_name);

}  // namespace capi_frame
