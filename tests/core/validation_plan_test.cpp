// Validation plans: the exported fold-by-fold interface and the internal builders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "core/view.hpp"
#include "fixtures/validation_plan_refs.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using qmx::core::Context;
using qmx::core::ValidationFold;
using qmx::core::ValidationPlan;
using Indices = std::vector<int64_t>;

// ---- exported interface -------------------------------------------------------------

struct PlanFixture : ::testing::Test {
  // Owned by the fixture. It stays null if creation fails, and destroying null is allowed, so
  // TearDown needs no check.
  qmx_validation_plan_s* plan = nullptr;
  // A fatal failure here makes gtest skip the test body, so the tests can use the plan without
  // checking it again.
  void SetUp() override { ASSERT_EQ(qmx_validation_plan_create(&plan), QMX_STATUS_OK); }
  void TearDown() override { qmx_validation_plan_destroy(plan); }
};

// The refused count of -1 must not disturb the 12 stored just before it, which the second read
// confirms.
TEST_F(PlanFixture, NewPlanIsEmptyAndSamplesRoundTrip) {
  int64_t n = -1;
  int32_t folds = -1;
  EXPECT_EQ(qmx_validation_plan_get_n_samples(plan, &n), QMX_STATUS_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(qmx_validation_plan_get_n_folds(plan, &folds), QMX_STATUS_OK);
  EXPECT_EQ(folds, 0);

  EXPECT_EQ(qmx_validation_plan_set_n_samples(plan, 12), QMX_STATUS_OK);
  EXPECT_EQ(qmx_validation_plan_set_n_samples(plan, -1), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_validation_plan_get_n_samples(plan, &n), QMX_STATUS_OK);
  EXPECT_EQ(n, 12);

  EXPECT_EQ(qmx_validation_plan_create(nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_validation_plan_set_n_samples(nullptr, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_validation_plan_get_n_samples(nullptr, &n), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_validation_plan_get_n_samples(plan, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_validation_plan_get_n_folds(nullptr, &folds), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_validation_plan_get_n_folds(plan, nullptr), QMX_STATUS_NULL_POINTER);
  qmx_validation_plan_destroy(nullptr);
}

// Fixes the order of the checks: the plan pointer, then the two counts, then the index pointers.
// The second case has both a null list and a count of 0, and expects the count error. Callers see
// these statuses, so reordering the checks would change the interface.
TEST_F(PlanFixture, AddFoldChecksInOrderAndCopiesAsGiven) {
  const int64_t train[] = {3, 1, 1, 99};  // not checked here: consumers check ranges and duplicates
  const int64_t test[] = {0};
  struct Case {
    const char* what;
    qmx_validation_plan_s* plan;
    const int64_t* train;
    int64_t n_train;
    const int64_t* test;
    int64_t n_test;
    qmx_status_t status;
  } cases[] = {
      {"null plan first", nullptr, nullptr, 0, nullptr, 0, QMX_STATUS_NULL_POINTER},
      {"empty train before null train", plan, nullptr, 0, test, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"empty test", plan, train, 4, test, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative count", plan, train, -1, test, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"null train", plan, nullptr, 4, test, 1, QMX_STATUS_NULL_POINTER},
      {"null test", plan, train, 4, nullptr, 1, QMX_STATUS_NULL_POINTER},
      {"accepted", plan, train, 4, test, 1, QMX_STATUS_OK},
  };
  // All cases use the same plan, so the single fold found afterwards also proves that no refused
  // call added anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qmx_validation_plan_add_fold(c.plan, c.train, c.n_train, c.test, c.n_test), c.status);
  }
  ASSERT_EQ(plan->folds.size(), 1u);
  // Order, the duplicate 1 and the out-of-range 99 all survive, so the list was stored exactly as
  // passed.
  EXPECT_EQ(plan->folds[0].train, (Indices{3, 1, 1, 99}));
  EXPECT_EQ(plan->folds[0].test, (Indices{0}));
}

// A failed create must hand back null, and a failed append must leave the plan as it was.
TEST(ValidationPlanMemory, OutOfMemoryLeavesNothingBehind) {
  // Any non-null value will do, and its own address is at hand. The null expected after the failed
  // create must then have been written by that call.
  qmx_validation_plan_s* plan = reinterpret_cast<qmx_validation_plan_s*>(&plan);
  {
    qmx::testing::FailAllocation guard(0);
    EXPECT_EQ(qmx_validation_plan_create(&plan), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(plan, nullptr);
  ASSERT_EQ(qmx_validation_plan_create(&plan), QMX_STATUS_OK);
  const int64_t train[] = {1, 2};
  const int64_t test[] = {0};
  ASSERT_EQ(qmx_validation_plan_add_fold(plan, train, 2, test, 1), QMX_STATUS_OK);
  // Fail each allocation of the next append in turn until one gets through.
  int failures = 0;
  for (long n = 0;; ++n) {
    qmx_status_t status;
    {
      // Limits the failure to the call under test; the status is carried out of the scope and
      // checked when allocation works again.
      qmx::testing::FailAllocation guard(n);
      status = qmx_validation_plan_add_fold(plan, test, 1, train, 2);
    }
    if (status == QMX_STATUS_OK) break;
    ++failures;
    EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
    // A fold that could be copied only in part must never show up in the plan.
    EXPECT_EQ(plan->folds.size(), 1u);
  }
  EXPECT_GE(failures, 2);
  EXPECT_EQ(plan->folds.size(), 2u);
  // This test has no fixture, so it has to release the plan itself.
  qmx_validation_plan_destroy(plan);
}

// ---- builders ---------------------------------------------------------------------

// A plan that already holds something, so tests see the builders empty it.
ValidationPlan stale_plan() {
  // Builders have to replace the whole plan. One that only appended would keep this extra fold,
  // and one that returned too early would keep the 99 samples.
  ValidationPlan plan;
  plan.n_samples = 99;
  plan.folds.push_back(ValidationFold{{1}, {0}});
  return plan;
}

// The half-open interval from begin to end - 1, in ascending order; it is empty when begin is not
// below end.
Indices range(int64_t begin, int64_t end) {
  Indices out;
  for (int64_t i = begin; i < end; ++i) out.push_back(i);
  return out;
}

// Lists the rows of 0 to n - 1 that are not in the given list. The result is ascending whatever
// the order of the input. The linear search per row is good enough for the small sizes used here.
Indices complement(int64_t n, const Indices& given) {
  Indices out;
  for (int64_t i = 0; i < n; ++i) {
    if (std::find(given.begin(), given.end(), i) == given.end()) out.push_back(i);
  }
  return out;
}

// Every fold's two sides together cover 0 .. n - 1 once.
void expect_partition(const ValidationPlan& plan, int64_t n) {
  for (size_t f = 0; f < plan.folds.size(); ++f) {
    SCOPED_TRACE("fold " + std::to_string(f));
    // Comparing with the ascending complement checks the order of the training rows as well as
    // their membership, even where the test rows are in shuffled order.
    EXPECT_EQ(plan.folds[f].train, complement(n, plan.folds[f].test));
  }
}

// Blocks must agree with the reference for every listed pair of n and k, so results can be
// compared with those of scikit-learn. Each round starts from a plan with old contents, which the
// builder has to clear.
TEST(ValidationPlanBuilders, KFoldMatchesScikitLearnBlocks) {
  // Reference blocks from sklearn.model_selection.KFold (tests/fixtures/gen_validation_plan_refs.py).
  for (const fixtures::KFoldReference& ref : fixtures::kSklearnKFold) {
    SCOPED_TRACE("n=" + std::to_string(ref.n) + " k=" + std::to_string(ref.k));
    Context ctx;
    ValidationPlan plan = stale_plan();
    ASSERT_EQ(qmx::core::make_kfold_validation_plan(ctx, ref.n, ref.k, plan), QMX_STATUS_OK);
    EXPECT_EQ(plan.n_samples, ref.n);
    // Has to stop the test on a mismatch, because the next line indexes the plan's folds by the
    // reference's length.
    ASSERT_EQ(plan.folds.size(), ref.test.size());
    for (size_t f = 0; f < ref.test.size(); ++f) EXPECT_EQ(plan.folds[f].test, ref.test[f]);
    expect_partition(plan, ref.n);
  }
}

// A worked example of an uneven split: 10 rows over 3 folds is 3 each with 1 left over, and the
// first fold takes it. The sizes are 4, 3 and 3, so the blocks start at rows 0, 4 and 7. The
// training rows of the middle fold skip from 3 to 7.
TEST(ValidationPlanBuilders, KFoldTenByThree) {
  Context ctx;
  ValidationPlan plan;
  ASSERT_EQ(qmx::core::make_kfold_validation_plan(ctx, 10, 3, plan), QMX_STATUS_OK);
  ASSERT_EQ(plan.folds.size(), 3u);
  EXPECT_EQ(plan.folds[0].test, range(0, 4));
  EXPECT_EQ(plan.folds[1].test, range(4, 7));
  EXPECT_EQ(plan.folds[2].test, range(7, 10));
  EXPECT_EQ(plan.folds[1].train, (Indices{0, 1, 2, 3, 7, 8, 9}));
}

// Leave-one-out makes one fold per row, and fold f tests row f alone.
TEST(ValidationPlanBuilders, LeaveOneOutAndHoldout) {
  Context ctx;
  ValidationPlan plan = stale_plan();
  ASSERT_EQ(qmx::core::make_leave_one_out_validation_plan(ctx, 4, plan), QMX_STATUS_OK);
  EXPECT_EQ(plan.n_samples, 4);
  ASSERT_EQ(plan.folds.size(), 4u);
  for (int64_t f = 0; f < 4; ++f) EXPECT_EQ(plan.folds[static_cast<size_t>(f)].test, (Indices{f}));
  expect_partition(plan, 4);

  // Reuses the plan that still holds four folds, so the single fold expected below shows they were
  // replaced. A start of 2 and a count of 3 test the rows [2, 5).
  ASSERT_EQ(qmx::core::make_holdout_validation_plan(ctx, 10, 2, 3, plan), QMX_STATUS_OK);
  EXPECT_EQ(plan.n_samples, 10);
  ASSERT_EQ(plan.folds.size(), 1u);
  EXPECT_EQ(plan.folds[0].test, (Indices{2, 3, 4}));
  EXPECT_EQ(plan.folds[0].train, (Indices{0, 1, 5, 6, 7, 8, 9}));
}

// Each repeat shuffles the rows and tests the first test_count of them. The test side keeps the
// shuffled order, while the training side is in ascending order. The exact permutations are
// compared because a given seed has to keep producing the same plan.
TEST(ValidationPlanBuilders, MonteCarloTestsThePermutationPrefix) {
  // Permutations from the SplitMix64 shuffle of tests/fixtures/gen_validation_plan_refs.py.
  for (const fixtures::PermutationReference& ref : fixtures::kSplitMix64Shuffles) {
    SCOPED_TRACE("seed " + std::to_string(ref.seed));
    // Half the rows, rounded down: 3 of 7 for the first reference.
    const int64_t test_count = ref.n / 2;
    // One repeat per reference permutation, so fold r can be compared with permutation r.
    const auto repeats = static_cast<int32_t>(ref.perms.size());
    Context ctx;
    ValidationPlan plan;
    ASSERT_EQ(qmx::core::make_monte_carlo_validation_plan(ctx, ref.n, test_count, repeats, ref.seed, plan),
              QMX_STATUS_OK);
    EXPECT_EQ(plan.n_samples, ref.n);
    ASSERT_EQ(plan.folds.size(), ref.perms.size());
    for (size_t r = 0; r < ref.perms.size(); ++r) {
      const Indices prefix(ref.perms[r].begin(), ref.perms[r].begin() + test_count);
      EXPECT_EQ(plan.folds[r].test, prefix) << "repeat " << r;
    }
    expect_partition(plan, ref.n);

    // Same seed, same plan.
    ValidationPlan again;
    // Uses the same context as the first build, so it also shows that the context carries no
    // random state from one call to the next.
    ASSERT_EQ(qmx::core::make_monte_carlo_validation_plan(ctx, ref.n, test_count, repeats, ref.seed, again),
              QMX_STATUS_OK);
    for (size_t r = 0; r < ref.perms.size(); ++r) EXPECT_EQ(again.folds[r].test, plan.folds[r].test);
  }
}

// Splits each permutation as k-fold splits the plain row order. Seven rows over 3 blocks is 2 each
// with 1 left over for the first, hence the sizes 3, 2 and 2, and three repeats give 9 folds.
TEST(ValidationPlanBuilders, RepeatedKFoldCutsEachPermutationIntoBlocks) {
  const fixtures::PermutationReference& ref = fixtures::kSplitMix64Shuffles[0];  // n = 7, three repeats
  const int32_t k = 3;
  const int64_t sizes[] = {3, 2, 2};
  Context ctx;
  ValidationPlan plan = stale_plan();
  ASSERT_EQ(qmx::core::make_repeated_kfold_validation_plan(ctx, ref.n, k, 3, ref.seed, plan), QMX_STATUS_OK);
  EXPECT_EQ(plan.n_samples, ref.n);
  ASSERT_EQ(plan.folds.size(), 9u);
  for (size_t r = 0; r < 3; ++r) {
    // Each repeat cuts its own permutation from the beginning again.
    int64_t start = 0;
    for (size_t b = 0; b < 3; ++b) {
      const Indices block(ref.perms[r].begin() + start, ref.perms[r].begin() + start + sizes[b]);
      // Folds are stored repeat by repeat: block 2 of repeat 1 is fold 1 * 3 + 2 = 5. Code that
      // groups the scores by repeat relies on this layout.
      EXPECT_EQ(plan.folds[r * 3 + b].test, block) << "repeat " << r << " block " << b;
      start += sizes[b];
    }
  }
  expect_partition(plan, ref.n);
}

// The id at position i names the fold that tests row i. Rows 1 and 3 carry id 0, so fold 0 tests
// {1, 3}. Rows stay in ascending order inside a fold, and the order in which ids first appear does
// not matter.
TEST(ValidationPlanBuilders, ExternalFolds) {
  const int64_t ids[] = {1, 0, 1, 0, 2};
  Context ctx;
  ValidationPlan plan;
  ASSERT_EQ(qmx::core::make_external_folds_validation_plan(ctx, 5, ids, 3, plan), QMX_STATUS_OK);
  EXPECT_EQ(plan.n_samples, 5);
  ASSERT_EQ(plan.folds.size(), 3u);
  EXPECT_EQ(plan.folds[0].test, (Indices{1, 3}));
  EXPECT_EQ(plan.folds[1].test, (Indices{0, 2}));
  EXPECT_EQ(plan.folds[2].test, (Indices{4}));
  expect_partition(plan, 5);
}

// Four rows on a line at 0, 1, 2 and 10.
struct LineFixture : ::testing::Test {
  double x[4] = {0.0, 1.0, 2.0, 10.0};
  float x32[4] = {0.0f, 1.0f, 2.0f, 10.0f};
  // The same points as column 1 of a 4 x 2 row-major block.
  double padded[8] = {-5.0, 0.0, -5.0, 1.0, -5.0, 2.0, -5.0, 10.0};
  // Points into the fixture, so the view is valid only while the test runs.
  qmx_matrix_view_t view() { return qmx::core::rowmajor_f64_view(x, 4, 1); }
  Context ctx;
};

// Rows 0 and 3 lie farthest apart, at 0 and 10, and are picked first. Of the others, row 1 is at
// distance 1 from its nearest pick and row 2 at distance 2, so row 2 comes third. The training
// list keeps the order of picking, {0, 3, 2}, and must not be sorted.
TEST_F(LineFixture, KennardStonePicksFarthestPairThenMaxMin) {
  // The same four points as doubles, as floats and as a column inside a wider block. The strides
  // count elements, so the block's column starts at its second value and moves 2 doubles per row.
  const qmx_matrix_view_t views[] = {
      view(),
      qmx_matrix_view_t{x32, 4, 1, 1, 1, QMX_DTYPE_F32, 0},
      qmx_matrix_view_t{padded + 1, 4, 1, 2, 1, QMX_DTYPE_F64, 0},
  };
  for (const qmx_matrix_view_t& v : views) {
    SCOPED_TRACE(v.dtype == QMX_DTYPE_F32 ? "f32" : (v.row_stride == 2 ? "strided" : "contiguous"));
    ValidationPlan plan = stale_plan();
    ASSERT_EQ(qmx::core::make_kennard_stone_validation_plan(ctx, v, 3, plan), QMX_STATUS_OK);
    EXPECT_EQ(plan.n_samples, 4);
    ASSERT_EQ(plan.folds.size(), 1u);
    EXPECT_EQ(plan.folds[0].train, (Indices{0, 3, 2}));
    EXPECT_EQ(plan.folds[0].test, (Indices{1}));
  }
}

// Both methods run on the same X, so the difference in the third pick is due to Y.
TEST_F(LineFixture, SpxyWeighsBothSpaces) {
  // X alone: rows 1 and 2 tie at distance 1 from the picks {0, 3}, so Kennard-Stone takes row 1.
  // Y separates row 3 from the rest; with both spaces scaled to 1, row 2 is farther.
  double xs[4] = {0, 1, 2, 3};
  double ys[4] = {0, 0, 0, 10};
  const qmx_matrix_view_t X = qmx::core::rowmajor_f64_view(xs, 4, 1);
  const qmx_matrix_view_t Y = qmx::core::rowmajor_f64_view(ys, 4, 1);
  ValidationPlan plan;
  ASSERT_EQ(qmx::core::make_kennard_stone_validation_plan(ctx, X, 3, plan), QMX_STATUS_OK);
  EXPECT_EQ(plan.folds[0].train, (Indices{0, 3, 1}));
  // The largest distances are 3 in X and 10 in Y. After scaling, row 1 is 1/3 from row 0 and 2/3 +
  // 1 from row 3, so its nearest pick is at 1/3. Row 2 is 2/3 from row 0 and 1/3 + 1 from row 3,
  // so its nearest is at 2/3, and it wins.
  ASSERT_EQ(qmx::core::make_spxy_validation_plan(ctx, X, Y, 3, plan), QMX_STATUS_OK);
  EXPECT_EQ(plan.folds[0].train, (Indices{0, 3, 2}));
  EXPECT_EQ(plan.folds[0].test, (Indices{1}));

  // A constant Y contributes nothing (its largest distance is 0).
  double flat[4] = {5, 5, 5, 5};
  // Dividing by that largest distance of 0 would turn all scores into NaN, so this case needs its
  // own handling. The picks then equal those of Kennard-Stone on X alone.
  ASSERT_EQ(qmx::core::make_spxy_validation_plan(ctx, view(), qmx::core::rowmajor_f64_view(flat, 4, 1), 3, plan),
            QMX_STATUS_OK);
  EXPECT_EQ(plan.folds[0].train, (Indices{0, 3, 2}));
}

// The result is the full n x n matrix, stored row by row, with zeros on the diagonal and each
// distance present twice. Entry (0, 1) is 9 + 16 = 25 and entry (1, 2) is 4 + 9 = 13. No square
// root is taken.
TEST(ValidationPlanShared, PairwiseSquaredDistances) {
  // Rows (0, 0), (3, 4), (1, 1): squared distances 25, 2 and 13.
  double data[6] = {0, 0, 3, 4, 1, 1};
  Context ctx;
  std::vector<double> d;
  ASSERT_EQ(qmx::core::compute_pairwise_squared_distances(ctx, qmx::core::rowmajor_f64_view(data, 3, 2), d),
            QMX_STATUS_OK);
  EXPECT_EQ(d, (std::vector<double>{0, 25, 2, 25, 0, 13, 2, 13, 0}));
}

// Every comparison with NaN is false, so no pair of rows can ever win. The builder has to notice
// that nothing was chosen, report it and empty the plan, as the old 99 samples and one fold must
// be gone.
TEST(ValidationPlanShared, RepresentativeSelectionFailsWhenNoScoreQualifies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double data[4] = {nan, nan, nan, nan};
  Context ctx;
  ValidationPlan plan = stale_plan();
  EXPECT_EQ(qmx::core::make_kennard_stone_validation_plan(ctx, qmx::core::rowmajor_f64_view(data, 4, 1), 3, plan),
            QMX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(ctx.error, "representative sample selection failed");
  EXPECT_EQ(plan.n_samples, 0);
  EXPECT_TRUE(plan.folds.empty());
}

// The range form takes the test rows as [begin, end). The two list forms keep the given side in
// its given order and derive the other side in ascending order. One fold object is used
// throughout, so each helper also has to clear what the previous one left.
TEST(ValidationPlanShared, FillFoldHelpers) {
  ValidationFold fold;
  qmx::core::fill_fold(6, 2, 4, fold);
  EXPECT_EQ(fold.test, (Indices{2, 3}));
  EXPECT_EQ(fold.train, (Indices{0, 1, 4, 5}));
  qmx::core::fill_fold_from_train_indices(5, {4, 0, 2}, fold);
  EXPECT_EQ(fold.train, (Indices{4, 0, 2}));
  EXPECT_EQ(fold.test, (Indices{1, 3}));
  qmx::core::fill_fold_from_test_indices(5, {3, 1}, fold);
  EXPECT_EQ(fold.test, (Indices{3, 1}));
  EXPECT_EQ(fold.train, (Indices{0, 2, 4}));
}

// ---- refusals -----------------------------------------------------------------------

using Build = std::function<qmx_status_t(Context&, ValidationPlan&)>;

// One refused call with the status and the exact message it must produce. The texts reach callers,
// so a change of wording has to be made here as well.
struct Refusal {
  const char* what;
  // Takes the context and the plan as arguments, so the table can be built once while every row
  // still runs on fresh objects.
  Build build;
  qmx_status_t status;
  const char* message;
};

// At namespace scope, so that the lambdas of the table, which capture nothing, can use it.
double g_line[4] = {0, 1, 2, 10};
double g_other[3] = {0, 1, 2};
const qmx_matrix_view_t kLine{g_line, 4, 1, 1, 1, QMX_DTYPE_F64, 0};
// Uses folds 0 and 1 only. Asked for three folds, it leaves fold 2 without test rows.
const int64_t kIds0110[] = {0, 1, 1, 0};
// The 5 at position 1 is outside any fold count tried with it.
const int64_t kIds05[] = {0, 5};
// Puts every row into fold 0, which then has nothing left to train on.
const int64_t kIds00[] = {0, 0, 0};

using namespace qmx::core;

// Some rows break two rules at once to fix which one is reported. The repeated k-fold row with 4
// splits of 3 samples also passes 0 repeats, yet the message is about the splits; the first
// external row passes a null id list, yet the sample count is named. Keep the builders' checks in
// this order.
const Refusal kRefusals[] = {
    {"kfold n", [](Context& c, ValidationPlan& p) { return make_kfold_validation_plan(c, 1, 2, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_samples must be >= 2; got 1"},
    {"kfold k", [](Context& c, ValidationPlan& p) { return make_kfold_validation_plan(c, 5, 1, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_splits must be >= 2; got 1"},
    {"kfold k > n", [](Context& c, ValidationPlan& p) { return make_kfold_validation_plan(c, 5, 6, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_splits (6) must be <= n_samples (5)"},
    {"loo n = 1", [](Context& c, ValidationPlan& p) { return make_leave_one_out_validation_plan(c, 1, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_samples must be >= 2; got 1"},
    {"loo too large",
     [](Context& c, ValidationPlan& p) { return make_leave_one_out_validation_plan(c, 2147483648LL, p); },
     QMX_STATUS_INVALID_ARGUMENT, "leave-one-out n_samples is too large: 2147483648"},
    {"holdout n", [](Context& c, ValidationPlan& p) { return make_holdout_validation_plan(c, 1, 0, 1, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_samples must be >= 2; got 1"},
    {"holdout start", [](Context& c, ValidationPlan& p) { return make_holdout_validation_plan(c, 10, -1, 1, p); },
     QMX_STATUS_INVALID_ARGUMENT, "holdout test_start must be >= 0; got -1"},
    {"holdout count", [](Context& c, ValidationPlan& p) { return make_holdout_validation_plan(c, 10, 0, 0, p); },
     QMX_STATUS_INVALID_ARGUMENT, "holdout test_count must be > 0; got 0"},
    {"holdout interval", [](Context& c, ValidationPlan& p) { return make_holdout_validation_plan(c, 10, 8, 3, p); },
     QMX_STATUS_INVALID_ARGUMENT, "holdout test interval [8, 11) exceeds n_samples (10)"},
    {"holdout start past end",
     [](Context& c, ValidationPlan& p) { return make_holdout_validation_plan(c, 10, 11, 1, p); },
     QMX_STATUS_INVALID_ARGUMENT, "holdout test interval [11, 12) exceeds n_samples (10)"},
    // The interval end is printed exactly even where start + count leaves the signed range.
    {"holdout interval end beyond int64",
     [](Context& c, ValidationPlan& p) {
       // 5 + 9223372036854775807 = 9223372036854775812 fits an unsigned 64-bit number but not a
       // signed one, so adding the two as int64_t would overflow before the value could be
       // compared or printed.
       return make_holdout_validation_plan(c, 10, 5, std::numeric_limits<int64_t>::max(), p);
     },
     QMX_STATUS_INVALID_ARGUMENT, "holdout test interval [5, 9223372036854775812) exceeds n_samples (10)"},
    {"holdout no training", [](Context& c, ValidationPlan& p) { return make_holdout_validation_plan(c, 10, 0, 10, p); },
     QMX_STATUS_INVALID_ARGUMENT, "holdout split must leave at least one training sample"},
    {"mc n", [](Context& c, ValidationPlan& p) { return make_monte_carlo_validation_plan(c, 1, 1, 1, 0, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_samples must be >= 2; got 1"},
    {"mc count", [](Context& c, ValidationPlan& p) { return make_monte_carlo_validation_plan(c, 5, 0, 1, 0, p); },
     QMX_STATUS_INVALID_ARGUMENT, "test_count must be > 0; got 0"},
    {"mc no training", [](Context& c, ValidationPlan& p) { return make_monte_carlo_validation_plan(c, 5, 5, 1, 0, p); },
     QMX_STATUS_INVALID_ARGUMENT, "Monte-Carlo split must leave at least one training sample"},
    {"mc repeats", [](Context& c, ValidationPlan& p) { return make_monte_carlo_validation_plan(c, 5, 2, 0, 0, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_repeats must be >= 1; got 0"},
    {"rkfold k > n",
     [](Context& c, ValidationPlan& p) { return make_repeated_kfold_validation_plan(c, 3, 4, 0, 0, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_splits (4) must be <= n_samples (3)"},
    {"rkfold repeats",
     [](Context& c, ValidationPlan& p) { return make_repeated_kfold_validation_plan(c, 5, 2, -3, 0, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_repeats must be >= 1; got -3"},
    {"ks invalid view",
     [](Context& c, ValidationPlan& p) {
       // A row stride of 0 would put all four rows at the same address. The status of the view
       // check is passed on unchanged, and the message adds which matrix was at fault.
       return make_kennard_stone_validation_plan(c, qmx_matrix_view_t{g_line, 4, 1, 0, 1, QMX_DTYPE_F64, 0}, 2, p);
     },
     QMX_STATUS_STRIDE_INVALID, "X matrix view is invalid"},
    {"ks dtype",
     [](Context& c, ValidationPlan& p) {
       // The view itself is well formed here; it is the distance code that accepts only the two
       // floating-point types.
       return make_kennard_stone_validation_plan(c, qmx_matrix_view_t{g_line, 4, 1, 1, 1, QMX_DTYPE_I64, 0}, 2, p);
     },
     QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
    {"ks empty",
     [](Context& c, ValidationPlan& p) {
       // A view of 0 rows passes the validity check even with a null pointer, so emptiness needs a
       // check of its own.
       return make_kennard_stone_validation_plan(c, qmx_matrix_view_t{nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0}, 2, p);
     },
     QMX_STATUS_INVALID_ARGUMENT, "X matrix must be non-empty"},
    {"ks distance matrix too large",
     [](Context& c, ValidationPlan& p) {
       // Never read: the size test comes before any element is touched.
       return make_kennard_stone_validation_plan(c, qmx_matrix_view_t{g_line, int64_t{1} << 32, 1, 1, 1,
                                                                      QMX_DTYPE_F64, 0},
                                                 2, p);
     },
     QMX_STATUS_INVALID_ARGUMENT, "pairwise distance matrix is too large"},
    {"ks n < 3",
     [](Context& c, ValidationPlan& p) {
       // The selection begins with a pair of rows and must leave at least one for validation, so
       // it needs three.
       return make_kennard_stone_validation_plan(c, qmx::core::rowmajor_f64_view(g_line, 2, 1), 1, p);
     },
     QMX_STATUS_INVALID_ARGUMENT, "n_samples must be >= 3; got 2"},
    {"ks train count", [](Context& c, ValidationPlan& p) { return make_kennard_stone_validation_plan(c, kLine, 1, p); },
     QMX_STATUS_INVALID_ARGUMENT, "train_count must be >= 2; got 1"},
    {"ks no validation", [](Context& c, ValidationPlan& p) { return make_kennard_stone_validation_plan(c, kLine, 4, p); },
     QMX_STATUS_INVALID_ARGUMENT, "train_count must leave at least one validation sample"},
    {"spxy invalid Y",
     [](Context& c, ValidationPlan& p) {
       // X is fine in this row, so the message has to name Y.
       return make_spxy_validation_plan(c, kLine, qmx_matrix_view_t{nullptr, 4, 1, 1, 1, QMX_DTYPE_F64, 0}, 2, p);
     },
     QMX_STATUS_NULL_POINTER, "Y matrix view is invalid"},
    {"spxy X checked first",
     [](Context& c, ValidationPlan& p) {
       // Both views are bad, X by its type and Y by its null pointer. The error for X is the one
       // expected.
       return make_spxy_validation_plan(c, qmx_matrix_view_t{g_line, 4, 1, 1, 1, QMX_DTYPE_I32, 0},
                                        qmx_matrix_view_t{nullptr, 4, 1, 1, 1, QMX_DTYPE_F64, 0}, 2, p);
     },
     QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
    {"spxy Y dtype",
     [](Context& c, ValidationPlan& p) {
       return make_spxy_validation_plan(c, kLine, qmx_matrix_view_t{g_line, 4, 1, 1, 1, QMX_DTYPE_I32, 0}, 2, p);
     },
     QMX_STATUS_DTYPE_MISMATCH, "Y dtype must be f64 or f32"},
    {"spxy rows",
     [](Context& c, ValidationPlan& p) {
       // Row i of X and row i of Y describe the same sample, so the counts have to match: 4
       // against 3 is refused.
       return make_spxy_validation_plan(c, kLine, qmx::core::rowmajor_f64_view(g_other, 3, 1), 2, p);
     },
     QMX_STATUS_INVALID_ARGUMENT, "SPXY X/Y row counts differ: 4 vs 3"},
    {"external n", [](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 1, nullptr, 2, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_samples must be >= 2; got 1"},
    {"external null ids",
     [](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 4, nullptr, 2, p); },
     QMX_STATUS_NULL_POINTER, "external fold_ids pointer must not be null"},
    {"external n_folds",
     [](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 4, kIds0110, 1, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_folds must be >= 2; got 1"},
    {"external n < n_folds",
     [](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 2, kIds05, 3, p); },
     QMX_STATUS_INVALID_ARGUMENT, "n_folds (3) must be <= n_samples (2)"},
    {"external id range",
     [](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 2, kIds05, 2, p); },
     QMX_STATUS_INVALID_ARGUMENT, "external fold id at sample 1 is out of range: 5"},
    {"external empty fold",
     [](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 4, kIds0110, 3, p); },
     QMX_STATUS_INVALID_ARGUMENT, "external fold 2 has no test samples"},
    {"external fold takes all",
     [](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 3, kIds00, 2, p); },
     QMX_STATUS_INVALID_ARGUMENT, "external fold 0 leaves no training samples"},
};

// Runs the table above and checks one contract for all builders: a refused call gives its status
// and message and leaves the plan empty, whatever the plan held before.
TEST(ValidationPlanBuilders, RefusalsLeaveAnEmptyPlanAndAMessage) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    Context ctx;
    // Starting from an empty plan would prove nothing, since the two checks at the end would then
    // pass even if the builder never touched it.
    ValidationPlan plan = stale_plan();
    EXPECT_EQ(r.build(ctx, plan), r.status);
    EXPECT_STREQ(ctx.error, r.message);
    EXPECT_EQ(plan.n_samples, 0);
    EXPECT_TRUE(plan.folds.empty());
  }
}

// The message must name the scheme that ran out of memory. Leave-one-out is expected to report
// "k-fold", so that text alone does not tell the two apart.
TEST(ValidationPlanBuilders, OutOfMemoryIsReportedPerScheme) {
  double ys[4] = {3, 1, 4, 1};
  const qmx_matrix_view_t Y = qmx::core::rowmajor_f64_view(ys, 4, 1);
  const int64_t ids[] = {0, 1, 0, 1};
  struct Case {
    const char* what;
    // A std::function is needed because some of these lambdas capture local variables, which a
    // plain function pointer cannot hold.
    Build build;
    const char* scheme;
  } cases[] = {
      {"kfold", [](Context& c, ValidationPlan& p) { return make_kfold_validation_plan(c, 10, 3, p); }, "k-fold"},
      {"loo", [](Context& c, ValidationPlan& p) { return make_leave_one_out_validation_plan(c, 5, p); }, "k-fold"},
      {"holdout", [](Context& c, ValidationPlan& p) { return make_holdout_validation_plan(c, 10, 2, 3, p); },
       "holdout"},
      {"mc", [](Context& c, ValidationPlan& p) { return make_monte_carlo_validation_plan(c, 8, 2, 3, 7, p); },
       "Monte-Carlo"},
      {"rkfold", [](Context& c, ValidationPlan& p) { return make_repeated_kfold_validation_plan(c, 8, 2, 2, 7, p); },
       "repeated k-fold"},
      {"ks", [](Context& c, ValidationPlan& p) { return make_kennard_stone_validation_plan(c, kLine, 2, p); },
       "Kennard-Stone"},
      {"spxy", [&](Context& c, ValidationPlan& p) { return make_spxy_validation_plan(c, kLine, Y, 2, p); }, "SPXY"},
      {"external",
       [&](Context& c, ValidationPlan& p) { return make_external_folds_validation_plan(c, 4, ids, 2, p); },
       "external-fold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Joining the text allocates memory, so it is done before any guard is active.
    const std::string expected = std::string("out of memory while generating ") + c.scheme + " validation plan";
    // Fail each allocation in turn until a build gets through: every failure is a clean 9.
    int failures = 0;
    for (long n = 0;; ++n) {
      Context ctx;
      // The old plan allocates too and must be complete before the guard starts counting; only the
      // builder's allocations are meant to fail.
      ValidationPlan plan = stale_plan();
      qmx_status_t status;
      {
        qmx::testing::FailAllocation guard(n);
        status = c.build(ctx, plan);
      }
      // Reached once n exceeds the number of allocations the builder makes.
      if (status == QMX_STATUS_OK) break;
      ++failures;
      // ASSERT_ is needed here: only OK ends the loop, so a builder that kept returning some other
      // status would otherwise run it forever.
      ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << n;
      EXPECT_EQ(ctx.error, expected);
      EXPECT_EQ(plan.n_samples, 0);
      EXPECT_TRUE(plan.folds.empty());
    }
    // At least one allocation must have failed, or none of the checks in the loop would have run
    // for this scheme.
    EXPECT_GE(failures, 1);
  }
}

}  // namespace
