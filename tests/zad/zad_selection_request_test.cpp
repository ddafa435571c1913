// The request checks and row copies both operator selections share, run through each.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/alloc_failure.hpp"
#include "zad/zad_selection_common.hpp"
#include "zad/zad_selection_test_support.hpp"

namespace {

using namespace zad_sel_test;
using qmx::core::Context;

// Runs the two operator selections through one set of requests and checks status, message and the
// state of the result record. A test fills a request with views and a plan, may spoil it, and
// hands it to each runner, which reduces its own result type to a common outcome so that one loop
// can judge both. Further tests cover plans at the edge of what is accepted, non-finite values by
// the row they sit in, and a failure at each allocation in turn. The last test calls the row copy
// helpers directly, without a selection around them.
struct Request {
  Config config = simpls_config();
  OperatorBank bank = zad_sel_test::bank({identity()});
  // Both views borrow their memory: a test points them at a data set that has to outlive the run.
  qmx_matrix_view_t X{};
  qmx_matrix_view_t Y{};
  ValidationPlan plan;
  int32_t max_components = 2;
};

// What is left of a selection once its result type is gone, so both selections can be compared
// against the same expectations.
struct Outcome {
  qmx_status_t status;
  std::string message;
  bool reset;  // the result record is back in its reset state
};

using Runner = std::function<Outcome(const Request&)>;

// Template over the result type, because the two selections fill different records; is_reset is
// evaluated here, while the typed record is still at hand.
template <class Result>
Outcome outcome(const Selection<Result>& r) {
  return {r.status, r.message, is_reset(r.result)};
}

Outcome run_zad(const Request& r) { return outcome(select_zad(r.config, r.bank, r.X, r.Y, r.plan, r.max_components)); }

Outcome run_pop(const Request& r) { return outcome(select_pop(r.config, r.bank, r.X, r.Y, r.plan, r.max_components)); }

// The label goes into the assertion messages, since the loops below run the same case once for
// each selection.
const std::pair<const char*, Runner> kSelections[] = {{"ZAD-PLS", run_zad}, {"POP-PLS", run_pop}};

// Nothing is checked here, so a test can build a plan whose sample count disagrees with its folds,
// such as the count of 0 used below.
ValidationPlan plan_of(int64_t n_samples, std::vector<ValidationFold> folds) {
  ValidationPlan plan;
  plan.n_samples = n_samples;
  plan.folds = std::move(folds);
  return plan;
}

// Each case starts from a valid request. Some break two rules at once and so pin the order: with
// X.rows = 0 the row counts of X and Y differ as well, yet the expected message is the one about
// an empty matrix.
TEST(ZadSelectionRequest, RefusalsInOrder) {
  const Small d;
  // Backing store for the I64 view. Its elements are 8 bytes wide like int64_t, so the view has
  // real memory behind it and only its dtype is refused.
  std::vector<double> ints(static_cast<size_t>(d.n * d.p), 0.0);
  struct Case {
    const char* name;
    // Edits the request in place after the valid views and plan have been set.
    std::function<void(Request&)> change;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"X dtype code", [](Request& r) { r.X.dtype = QMX_DTYPE_UNKNOWN; }, QMX_STATUS_INVALID_ARGUMENT,
       "X matrix view is invalid: invalid argument"},
      {"X negative stride", [](Request& r) { r.X.row_stride = -1; }, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"X null data", [](Request& r) { r.X.data = nullptr; }, QMX_STATUS_NULL_POINTER,
       "X matrix view is invalid: null pointer"},
      {"X integer", [&](Request& r) { r.X = {ints.data(), d.n, d.p, d.p, 1, QMX_DTYPE_I64, 0}; },
       QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
      {"X without rows", [](Request& r) { r.X.rows = 0; }, QMX_STATUS_INVALID_ARGUMENT, "X matrix must be non-empty"},
      {"Y negative columns", [](Request& r) { r.Y.cols = -1; }, QMX_STATUS_INVALID_ARGUMENT,
       "Y matrix view is invalid: invalid argument"},
      {"Y integer", [](Request& r) { r.Y.dtype = QMX_DTYPE_I32; }, QMX_STATUS_DTYPE_MISMATCH,
       "Y dtype must be f64 or f32"},
      {"Y without columns", [](Request& r) { r.Y.cols = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "Y matrix must be non-empty"},
      {"row counts", [](Request& r) { r.Y.rows = 11; }, QMX_STATUS_SHAPE_MISMATCH,
       "X and Y must have the same number of rows"},
      {"empty bank", [](Request& r) { r.bank.entries.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection requires at least one operator"},
      {"no component", [](Request& r) { r.max_components = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "max_components must be >= 1"},
      {"more components than columns", [](Request& r) { r.max_components = 9; }, QMX_STATUS_INVALID_ARGUMENT,
       "max_components must be <= X cols and < X rows"},
      {"components = rows",
       [](Request& r) {
         // Eight rows and eight components on eight columns: 8 <= 8 passes the column limit, so
         // only the rule of fewer components than rows can fail. Y shrinks with X, or the row
         // count check would answer first.
         r.X.rows = r.Y.rows = 8;
         r.max_components = 8;
       },
       QMX_STATUS_INVALID_ARGUMENT, "max_components must be <= X cols and < X rows"},
      {"NIPALS", [](Request& r) { r.config.solver = QMX_SOLVER_NIPALS; }, QMX_STATUS_UNSUPPORTED,
       "ZAD selection currently supports SIMPLS regression only"},
      {"canonical deflation", [](Request& r) { r.config.deflation = QMX_DEFLATION_CANONICAL; }, QMX_STATUS_UNSUPPORTED,
       "ZAD selection currently supports SIMPLS regression only"},
      {"canonical PLS", [](Request& r) { r.config.algorithm = QMX_ALGO_PLS_CANONICAL; }, QMX_STATUS_UNSUPPORTED,
       "ZAD selection currently supports SIMPLS regression only"},
      {"no fold", [](Request& r) { r.plan.folds.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection requires at least one validation fold"},
      {"sample count", [](Request& r) { r.plan.n_samples = 5; }, QMX_STATUS_SHAPE_MISMATCH,
       "validation plan sample count (5) must match X rows (12)"},
      {"empty test list", [](Request& r) { r.plan.folds[1].test.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 1 has empty train or test split"},
      {"empty train list", [](Request& r) { r.plan.folds[0].train.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 0 has empty train or test split"},
      {"negative train index", [](Request& r) { r.plan.folds[2].train[1] = -1; }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 2 train index -1 out of [0, 12)"},
      {"train index = n", [](Request& r) { r.plan.folds[0].train.push_back(12); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 0 train index 12 out of [0, 12)"},
      {"duplicate train", [](Request& r) { r.plan.folds[1].train.push_back(2); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 1 train index 2 is duplicated"},
      {"test index = n", [](Request& r) { r.plan.folds[1].test.push_back(12); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 1 test index 12 out of [0, 12)"},
      {"overlap", [](Request& r) { r.plan.folds[2].test.push_back(0); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 2 has test index 0 overlapping train set"},
      {"duplicate test", [](Request& r) { r.plan.folds[0].test.push_back(3); }, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD selection fold 0 test index 3 is duplicated"},
      // Fold checks run in plan order: fold 0's overlap is found before fold 2's range error.
      {"first failing fold wins",
       [](Request& r) {
         r.plan.folds[2].train.push_back(99);
         r.plan.folds[0].test.push_back(1);
       },
       QMX_STATUS_INVALID_ARGUMENT, "ZAD selection fold 0 has test index 1 overlapping train set"},
  };
  // Status and text must be identical for both selections, so the POP-PLS run also expects
  // messages that begin with "ZAD selection".
  for (const auto& [selection, run] : kSelections) {
    for (const Case& c : cases) {
      // A fresh request for each run: the edits change its own copies of the plan, bank and views,
      // so no case sees the damage of an earlier one.
      Request r;
      r.X = d.x_view();
      r.Y = d.y_view();
      r.plan = d.plan;
      c.change(r);
      const Outcome o = run(r);
      EXPECT_EQ(o.status, c.status) << selection << ": " << c.name;
      EXPECT_EQ(o.message, c.message) << selection << ": " << c.name;
      EXPECT_TRUE(o.reset) << selection << ": " << c.name;
    }
  }
}

// Plans the checks let through: a sample count of 0, a row tested by two folds, a row no
// fold tests, and as many components as columns when there are more rows.
TEST(ZadSelectionRequest, PlansAndLimitsThatPass) {
  const Small d;
  struct Case {
    const char* name;
    ValidationPlan plan;
    int32_t max_components;
    int64_t cols = 8;
  };
  const std::vector<Case> cases = {
      {"sample count 0", plan_of(0, d.plan.folds), 2},
      {"row tested twice, row 11 never",
       plan_of(12,
               {ValidationFold{{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}}, ValidationFold{{0, 1, 2, 3, 4, 5, 6, 10}, {8, 7}}}),
       2},
      // The first four columns, read through the full row stride.
      {"components = columns", d.plan, 4, 4},
  };
  for (const auto& [selection, run] : kSelections) {
    for (const Case& c : cases) {
      Request r;
      r.X = d.x_view();
      r.Y = d.y_view();
      // Only the column count changes. The row stride stays that of the full matrix, so with cols
      // = 4 each row still starts where it did and its last four values are skipped.
      r.X.cols = c.cols;
      r.plan = c.plan;
      r.max_components = c.max_components;
      const Outcome o = run(r);
      EXPECT_EQ(o.status, QMX_STATUS_OK) << selection << ": " << c.name << ": " << o.message;
      EXPECT_EQ(o.message, "") << selection << ": " << c.name;
    }
  }
}

// The fold copies name themselves in their messages; a bad value outside every fold is
// not seen by the scoring and surfaces only where all rows are read.
TEST(ZadSelectionRequest, NonFiniteValuesAreFoundWhereTheRowIsCopied) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    bool in_x;
    int64_t row;
    const char* zad_message;
    const char* pop_message;
  };
  // Row 1 trains fold 0 and is tested by fold 1, so the training copy of fold 0 meets it first and
  // the message says train. The two selections differ in their messages only for row 11, which no
  // fold uses.
  const Case cases[] = {
      {"X training row", true, 1, "X train contains NaN or Inf", "X train contains NaN or Inf"},
      {"Y training row", false, 1, "Y train contains NaN or Inf", "Y train contains NaN or Inf"},
      // Row 0 is tested by fold 0 and trains the others: its fold-0 copy is the test copy.
      {"X test row", true, 0, "X test contains NaN or Inf", "X test contains NaN or Inf"},
      {"Y test row", false, 0, "Y test contains NaN or Inf", "Y test contains NaN or Inf"},
      {"X row of no fold", true, 11, "ZAD operator input contains NaN or Inf", "X contains NaN or Inf"},
      // ZAD-PLS refits on the caller's Y view, whose own check names the element.
      {"Y row of no fold", false, 11, "Y contains NaN or Inf at row 11 col 1", "Y contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the NaN is written into the data itself and would
    // otherwise still be there for the next one.
    Small d;
    (c.in_x ? d.X[c.row * d.p + 2] : d.Y[c.row * d.q + 1]) = nan;
    Request r;
    r.X = d.x_view();
    r.Y = d.y_view();
    // Row 11 is never used by a fold.
    r.plan = plan_of(12, {ValidationFold{{1, 2, 3, 4, 5, 6, 7}, {0, 8}}, ValidationFold{{0, 3, 4, 5, 6, 7, 8}, {1, 9}},
                          ValidationFold{{0, 1, 2, 3, 8, 9}, {10}}});
    // Both selections read the same request, which neither runner can change.
    const Outcome zad = run_zad(r), pop = run_pop(r);
    EXPECT_EQ(zad.status, QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(zad.message, c.zad_message) << c.name;
    EXPECT_EQ(pop.status, QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(pop.message, c.pop_message) << c.name;
  }
}

// Every allocation a selection makes may fail: the call then answers 9 with its message,
// leaves its record reset and leaks nothing. Only the plan check names itself.
template <class Result>
void fail_each_allocation(SelectFn<Result> select, const char* message) {
  const Small d;
  // Bank and data are built before the failure is armed, so their own allocations are not among
  // those being failed.
  const OperatorBank b = zad_sel_test::bank({identity(), detrend(1)});
  for (long n = 0;; ++n) {
    // Bounds the loop, which would otherwise never end if the selection kept failing.
    ASSERT_LT(n, 100000);
    Context ctx;
    Result result;
    qmx_status_t s;
    {
      // Confined to this block so that the assertions below, which build strings of their own, run
      // after the guard is gone.
      qmx::testing::FailAllocation fail(n);
      s = select(ctx, simpls_config(), b, d.x_view(), d.y_view(), d.plan, 2, result);
    }
    if (s == QMX_STATUS_OK) break;
    ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << message << ", allocation " << n << ": " << ctx.error;
    // The first allocation, n = 0, belongs to the plan check and carries its message; each later
    // failure must give the selection's own.
    EXPECT_STREQ(ctx.error, n == 0 ? "out of memory validating ZAD selection plan" : message) << "allocation " << n;
    EXPECT_TRUE(is_reset(result)) << message << ", allocation " << n;
  }
}

TEST(ZadSelectionRequest, OutOfMemoryAnywhereEndsTheCall) {
  fail_each_allocation<qmx::core::ZadGlobalSelectionResult>(qmx::core::select_zad_global,
                                                            "out of memory while running ZAD global selection");
  fail_each_allocation<qmx::core::ZadPerComponentSelectionResult>(qmx::core::select_zad_per_component,
                                                                  "out of memory while running POP selection");
}

TEST(ZadSelectionRequest, CopyRowsReadsStridesAndTypesAndNamesItsFailures) {
  Context ctx;
  // A 3 x 2 F32 matrix stored column-major with a padded column stride of 4.
  const float data[] = {1.5f, -2.0f, 0.25f, 0.0f, 3.0f, 4.5f, -1.0f, 0.0f};
  // Row stride 1 and column stride 4 put element (i, j) at data[i + 4 * j]; data[3] and data[7]
  // are padding and must not show up in a copy.
  const qmx_matrix_view_t v{const_cast<float*>(data), 3, 2, 1, 4, QMX_DTYPE_F32, 0};
  std::vector<double> out;
  // Rows come out in the order asked for, packed row by row: row 2 is data[2] and data[6], giving
  // 0.25 and -1.0, then row 0 gives 1.5 and 3.0. The values are exact in both float and double, so
  // plain equality holds.
  ASSERT_EQ(qmx::core::zad::copy_rows(ctx, v, {2, 0}, "X train", out), QMX_STATUS_OK);
  EXPECT_EQ(out, (std::vector<double>{0.25, -1.0, 1.5, 3.0}));
  ASSERT_EQ(qmx::core::zad::copy_all_rows(ctx, v, "X", out), QMX_STATUS_OK);
  EXPECT_EQ(out, (std::vector<double>{1.5, 3.0, -2.0, 4.5, 0.25, -1.0}));

  // Index 3 is one past the last row. The output still holds six values from the call before, so
  // the four expected below also show that it is resized and cleared first.
  EXPECT_EQ(qmx::core::zad::copy_rows(ctx, v, {0, 3}, "Y test", out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Y test row index out of range: 3");
  // The rows before the failure are copied, the rest stays zero.
  EXPECT_EQ(out, (std::vector<double>{1.5, 3.0, 0.0, 0.0}));
  // The lower bound: a negative index is refused with the same message form, not used as an
  // offset.
  EXPECT_EQ(qmx::core::zad::copy_rows(ctx, v, {-1}, "X test", out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "X test row index out of range: -1");

  // The infinity sits in the last column, so a check of only the first value in the row would miss
  // it.
  const double inf[] = {1.0, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(qmx::core::zad::copy_rows(ctx, view(inf, 1, 2), {0}, "Y train", out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "Y train contains NaN or Inf");
}

}  // namespace
