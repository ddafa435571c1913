// The selection frame: the opening checks in contract order, the checked copies, the
// subset score against scikit-learn and R, the coefficient score, the SplitMix64 draws,
// the ranking order and the failure wrapper.
#include "selection/selection_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/selection_r.hpp"
#include "fixtures/selection_refs.hpp"
#include "selection/cars_selection.hpp"
#include "selection/scars_selection.hpp"
#include "selection/selection_test_support.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace selection_test;
using qmx::core::CarsSelectionResult;
namespace sel = qmx::core::selection;

// Drives CARS, SCARS and the helpers they share through small tables, and compares status, error
// text and output record as a whole. Most cases start from a new Context, so a text found there
// comes from the call under test. The refusal table builds a new Request per row and lets a lambda
// damage it in place, then expects a cleared record. The copy, score, draw and ranking helpers are
// also called directly, so a wrong result can be placed before the whole selection runs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// This is 2147483648, one more than the largest int32 value, and so the smallest column count that
// must be refused.
constexpr int64_t kBeyondInt32 = int64_t{1} << 31;

// Asserts that a refused call left nothing of an earlier result behind. The best iteration goes
// back to -1 and not to 0, because 0 is a valid iteration index. The text in what names the table
// row in each message.
void expect_reset(const CarsSelectionResult& r, const std::string& what) {
  EXPECT_EQ(r.n_features, 0) << what;
  EXPECT_EQ(r.n_iterations, 0) << what;
  EXPECT_EQ(r.best_iteration, -1) << what;
  EXPECT_EQ(r.best_rmse, 0.0) << what;
  // The four vectors share one check, so a failure here does not tell which of them kept its
  // contents.
  EXPECT_TRUE(r.coefficient_scores.empty() && r.rmse_by_iteration.empty() && r.retained_counts.empty() &&
              r.selected_indices.empty())
      << what;
}

// A record as a previous selection left it, so that a reset shows.
CarsSelectionResult stale_record() {
  // Every field gets a value that expect_reset rejects, so a single field left untouched by the
  // reset fails the test. The sizes need not agree with each other (two scores for four features),
  // since the record is only there to be overwritten.
  CarsSelectionResult r;
  r.n_features = 4;
  r.n_iterations = 2;
  r.best_iteration = 1;
  r.best_rmse = 0.5;
  r.coefficient_scores = {1.0, 2.0};
  r.rmse_by_iteration = {0.5};
  r.retained_counts = {3};
  r.selected_indices = {0, 2};
  return r;
}

// ---------------------------------------------------------------- checks

TEST(SelectionChecks, ContractOrderWithExactTexts) {
  struct Case {
    const char* name;
    // Changes the request in place. The views in a Request point into its own data member, so it
    // is passed by reference and not copied.
    std::function<void(Request&)> spoil;
    qmx_status_t status;
    const char* message;
  };
  // Rows with one fault check a text; the order is shown by rows with two. Seven components is
  // such a row as well: min_features stays at 2, below n_components, yet the text about the
  // components has to win.
  const Case cases[] = {
      {"zero row stride", [](Request& r) { r.X.row_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"I32 X before a bad Y",
       [](Request& r) {
         // Both matrices are bad here. The expected text names the dtype of X, so X is fully
         // checked before the view of Y.
         r.X.dtype = QMX_DTYPE_I32;
         r.Y.row_stride = 0;
       },
       QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
      {"Y view", [](Request& r) { r.Y.row_stride = 0; }, QMX_STATUS_STRIDE_INVALID,
       "Y matrix view is invalid: stride invalid"},
      {"Y dtype", [](Request& r) { r.Y.dtype = QMX_DTYPE_I64; }, QMX_STATUS_DTYPE_MISMATCH,
       "Y dtype must be f64 or f32"},
      {"no X columns before the row check",
       [](Request& r) {
         // X is empty and the row counts differ, 10 against 9. The text about emptiness has to
         // come out, not the one about the rows.
         r.X.cols = 0;
         r.Y.rows = 9;
       },
       QMX_STATUS_INVALID_ARGUMENT, "CARS matrices must be non-empty"},
      {"no Y columns", [](Request& r) { r.Y.cols = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "CARS matrices must be non-empty"},
      {"10 vs 9 rows", [](Request& r) { r.Y.rows = 9; }, QMX_STATUS_SHAPE_MISMATCH,
       "X rows (10) must match Y rows (9)"},
      {"plan for 12 samples", [](Request& r) { r.plan.n_samples = 12; }, QMX_STATUS_SHAPE_MISMATCH,
       "validation plan n_samples (12) must match X rows (10)"},
      {"no folds", [](Request& r) { r.plan.folds.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "CARS requires at least one validation fold"},
      {"no iterations", [](Request& r) { r.n_iterations = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_iterations must be >= 1; got 0"},
      {"too many iterations", [](Request& r) { r.n_iterations = 100001; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_iterations must be <= 100000; got 100001"},
      {"no components", [](Request& r) { r.config.n_components = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 6]; got 0"},
      {"more components than columns", [](Request& r) { r.config.n_components = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 6]; got 7"},
      {"min_features below n_components", [](Request& r) { r.min_features = 1; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_features must be in [n_components, 6]; got 1"},
      {"min_features above p", [](Request& r) { r.min_features = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_features must be in [n_components, 6]; got 7"},
      {"p beyond int32 storage", [](Request& r) { r.X = unread_view(10, kBeyondInt32); }, QMX_STATUS_INVALID_ARGUMENT,
       "CARS matrix dimensions exceed int32 result storage"},
      {"q beyond int32 storage", [](Request& r) { r.Y = unread_view(10, kBeyondInt32); }, QMX_STATUS_INVALID_ARGUMENT,
       "CARS matrix dimensions exceed int32 result storage"},
      // The frame leaves the folds to the first subset score's cross-validation.
      {"untested sample", [](Request& r) { r.plan.folds[1].test = {2}; }, QMX_STATUS_INVALID_ARGUMENT,
       "sample 3 is not covered by exactly one CV test fold"},
      {"NaN in column 5", [](Request& r) { r.data.X[4 * 6 + 5] = kNaN; }, QMX_STATUS_INVALID_ARGUMENT,
       "CARS X contains NaN or Inf"},
      // The fit runs on the copied F64 columns against the caller's own Y.
      {"F32 Y refused by the fit",
       [](Request& r) {
         // Static storage keeps the floats alive after the lambda returns, because the view made
         // here is read later by select_by_cars.
         static std::vector<float> y32;
         y32.assign(r.data.Y.begin(), r.data.Y.end());
         // Strides count elements, not bytes, so the view of Y stays valid when only its pointer
         // and dtype change.
         r.Y.data = y32.data();
         r.Y.dtype = QMX_DTYPE_F32;
       },
       QMX_STATUS_DTYPE_MISMATCH, "X and Y must have the same floating dtype"},
  };
  for (const Case& c : cases) {
    // A new request per row keeps one row's damage out of the next.
    Request r;
    c.spoil(r);
    Context ctx;
    // Starting from a filled record makes the reset visible; a default one could pass without any
    // reset.
    CarsSelectionResult out = stale_record();
    EXPECT_EQ(qmx::core::select_by_cars(ctx, r.config, r.X, r.Y, r.plan, r.n_iterations, r.min_features, out), c.status)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_reset(out, c.name);
  }
}

// The request the check table spoils is itself accepted, and a success empties the text.
TEST(SelectionChecks, ValidRequestRunsAndEmptiesTheText) {
  // With these defaults accepted, each refusal in the table above can be put down to what its
  // lambda changed.
  Request r;
  Context ctx;
  // Without an old text, the empty string expected below would also be found if success never
  // touched it.
  ctx.set_error("stale");
  CarsSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_cars(ctx, r.config, r.X, r.Y, r.plan, r.n_iterations, r.min_features, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
}

// Methods without a plan stop their common checks at the row check.
TEST(SelectionChecks, PlanlessFormEndsAtTheRowCheck) {
  Request r;
  Context ctx;
  EXPECT_EQ(sel::check_request(ctx, r.X, r.Y, "SPA"), QMX_STATUS_OK);
  // The method name given by the caller opens the text about emptiness, while the row text further
  // down carries no name.
  r.X.cols = 0;
  EXPECT_EQ(sel::check_request(ctx, r.X, r.Y, "SPA"), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "SPA matrices must be non-empty");
  // The column count is put back first; otherwise the emptiness check would answer again and the
  // row check would not be reached.
  r.X.cols = 6;
  r.Y.rows = 9;
  EXPECT_EQ(sel::check_request(ctx, r.X, r.Y, "SPA"), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X rows (10) must match Y rows (9)");
}

// ---------------------------------------------------------------- copies

// 4 x 6 values j + 10 i, with a NaN at row 2, column 5.
std::vector<double> copy_source() {
  // Each value tells its own position: 23 can only come from row 2, column 3. A swapped stride or
  // index therefore shows in the copied numbers.
  std::vector<double> x(24);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 6; ++j) x[i * 6 + j] = j + 10.0 * i;
  }
  x[2 * 6 + 5] = kNaN;
  return x;
}

// Every layout reaches the same values and the same first failure: a bad index wins over
// a NaN in a later column, a NaN in an earlier column over a later bad index.
TEST(CopyColumns, TestsWhileCopyingInSubsetOrder) {
  const std::vector<double> x = copy_source();
  const ColumnMajor colmajor(x.data(), 4, 6);
  // The source holds small whole numbers and one NaN, which a float represents without rounding,
  // so one expected vector serves all three layouts.
  const Float32 f32(x.data(), 4, 6);
  const struct {
    const char* name;
    qmx_matrix_view_t view;
  } layouts[] = {{"row-major", rowmajor(x.data(), 4, 6)}, {"column-major", colmajor.view}, {"f32", f32.view}};
  struct Case {
    std::vector<int64_t> subset;
    const char* message;  // null: copies
  };
  // The NaN sits in column 5 and valid indices end at 5. In {1, 6, 5} index 6 is met before the
  // NaN; in {5, 6} and {2, 5, 9} column 5 is read before the bad index is looked at. Checking all
  // indices up front would change the text of the last two rows.
  const Case cases[] = {
      {{3, 0, 4}, nullptr},
      {{}, "CARS column selection must not be empty"},
      {{1, 6, 5}, "CARS column index out of range"},
      {{0, -1}, "CARS column index out of range"},
      {{5, 6}, "CARS X contains NaN or Inf"},
      {{2, 5, 9}, "CARS X contains NaN or Inf"},
  };
  for (const auto& layout : layouts) {
    for (const Case& c : cases) {
      Context ctx;
      std::vector<double> out;
      const qmx_status_t s = sel::copy_columns(ctx, layout.view, c.subset, "CARS", out);
      if (c.message == nullptr) {
        ASSERT_EQ(s, QMX_STATUS_OK) << layout.name << ": " << ctx.error;
        // The copy is packed row by row and keeps the order of the subset: columns 3, 0, 4 give 3,
        // 0, 4 for row 0 and 13, 10, 14 for row 1. Sorting the subset would break this.
        const std::vector<double> want = {3, 0, 4, 13, 10, 14, 23, 20, 24, 33, 30, 34};
        EXPECT_EQ(out, want) << layout.name;
      } else {
        EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT) << layout.name << " " << c.message;
        EXPECT_STREQ(ctx.error, c.message) << layout.name;
      }
    }
  }
  Context ctx;
  std::vector<double> out;
  // About 4.6e18 rows times 3 columns is more than int64 can hold. The view stands on a single
  // double, so the shape has to be refused before an element is copied.
  EXPECT_EQ(sel::copy_columns(ctx, unread_view(std::numeric_limits<int64_t>::max() / 2, 3), {0, 1, 2}, "SCARS", out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "SCARS subset matrix shape is too large");
}

// Row samples are tested in reading order: row index, then each column index and value.
TEST(CopyRows, TestsInReadingOrder) {
  const std::vector<double> x = copy_source();
  const qmx_matrix_view_t X = rowmajor(x.data(), 4, 6);
  struct Case {
    std::vector<int64_t> rows, cols;
    const char* message;
  };
  // Reading goes row by row, unlike copy_columns. With rows {2, 0} and columns {5, 6} the first
  // element is the NaN, so it is reported. With rows {0, 2} the walk meets column 6 while still in
  // row 0, before it gets to the NaN. The accepted case gives 35, 31 from row 3, then 5, 1 from
  // row 0.
  const Case cases[] = {
      {{3, 0}, {5, 1}, nullptr},
      {{}, {0}, "SCARS sampled matrix must not be empty"},
      {{0}, {}, "SCARS sampled matrix must not be empty"},
      {{0, 4}, {0}, "SCARS sampled row index out of range"},
      {{0, 2}, {0, 6}, "SCARS sampled column index out of range"},
      {{2, 0}, {5, 6}, "SCARS sampled X contains NaN or Inf"},
      {{0, 2}, {5, 6}, "SCARS sampled column index out of range"},
  };
  for (const Case& c : cases) {
    Context ctx;
    std::vector<double> out;
    const qmx_status_t s = sel::copy_rows_columns(ctx, X, c.rows, c.cols, "SCARS sampled", out);
    if (c.message == nullptr) {
      ASSERT_EQ(s, QMX_STATUS_OK) << ctx.error;
      EXPECT_EQ(out, (std::vector<double>{35, 31, 5, 1}));
    } else {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT) << c.message;
      EXPECT_STREQ(ctx.error, c.message);
    }
  }
  // The same matrix stands in for Y, with all six columns copied. Row 2 holds the NaN, so {1, 2}
  // passes row 1 and fails in the next one.
  const struct {
    std::vector<int64_t> rows;
    const char* message;
  } y_cases[] = {{{1, 0}, nullptr},
                 {{0, -1}, "SCARS sampled Y row index out of range"},
                 {{1, 2}, "SCARS sampled Y contains NaN or Inf"}};
  for (const auto& c : y_cases) {
    Context ctx;
    std::vector<double> out;
    const qmx_status_t s = sel::copy_rows_checked(ctx, X, c.rows, "SCARS sampled Y", out);
    if (c.message == nullptr) {
      ASSERT_EQ(s, QMX_STATUS_OK);
      EXPECT_EQ(out, (std::vector<double>{10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5}));
    } else {
      EXPECT_STREQ(ctx.error, c.message);
    }
  }
}

// ---------------------------------------------------------------- subset score

// scikit-learn's cross_val_predict with PLSRegression(k, scale=True) over the same folds,
// pooled RMSE (tests/fixtures/gen_selection_refs.py); any stride layout scores the same.
TEST(SubsetScore, MatchesScikitLearnOverThePlan) {
  const Reference ref;
  const ColumnMajor colmajor(selection_refs::kX, selection_refs::kN, selection_refs::kP);
  for (const auto& c : selection_refs::kSubsetCases) {
    const std::vector<int64_t> subset(c.columns, c.columns + c.size);
    Context ctx;
    double rmse = 0.0, rmse_colmajor = 0.0;
    ASSERT_EQ(sel::subset_rmse(ctx, nipals(c.k), ref.X, ref.Y, ref.plan, subset, "CARS", rmse), QMX_STATUS_OK)
        << ctx.error;
    // The tolerance is relative to the reference value, so it means the same for small and large
    // errors.
    EXPECT_NEAR(rmse, c.rmse, 1e-10 * c.rmse) << "subset of " << c.size;
    ASSERT_EQ(sel::subset_rmse(ctx, nipals(c.k), colmajor.view, ref.Y, ref.plan, subset, "CARS", rmse_colmajor),
              QMX_STATUS_OK);
    // Equality is exact here: the layout may only change how elements are found, and any
    // difference in the last bit would mean that it reached the arithmetic.
    EXPECT_EQ(rmse_colmajor, rmse) << "subset of " << c.size;
  }
}

// R pls::plsr(method = "simpls", scale = TRUE) with the same CV segments
// (tests/fixtures/gen_selection_r.R).
TEST(SubsetScore, SimplsConfigurationMatchesR) {
  // The folds come from the ids stored with the R data; another split would give another pooled
  // error and the comparison would mean nothing.
  const ValidationPlan plan = plan_from_fold_ids(selection_r::kFoldOf, selection_r::kN, selection_r::kFolds);
  const qmx_matrix_view_t X = rowmajor(selection_r::kX, selection_r::kN, selection_r::kP);
  const qmx_matrix_view_t Y = rowmajor(selection_r::kY, selection_r::kN, 1);
  for (const auto& c : selection_r::kCases) {
    const std::vector<int64_t> subset(c.columns, c.columns + c.size);
    // This differs from the nipals helper in the solver alone, so both go through the same
    // make_config settings.
    const Config config = pls_test::make_config(QMX_SOLVER_SIMPLS, c.k, 0);
    Context ctx;
    double rmse = 0.0;
    ASSERT_EQ(sel::subset_rmse(ctx, config, X, Y, plan, subset, "CARS", rmse), QMX_STATUS_OK) << ctx.error;
    EXPECT_NEAR(rmse, c.rmse, 1e-10 * c.rmse) << "subset of " << c.size;
  }
}

// ---------------------------------------------------------------- coefficient score

// The running maximum of |coefficient| starts at 0 and a NaN never raises it.
TEST(CoefficientScore, LargestMagnitudePerRowIgnoringNaN) {
  // Read as four rows of two: (NaN, -2), (1, NaN), (NaN, NaN), (-0, 0), which gives 2, 1, 0, 0.
  // Read by columns, the same numbers would give 0, 2, 1, 0, so the layout is tested too.
  const std::vector<double> coefficients = {kNaN, -2.0, 1.0, kNaN, kNaN, kNaN, -0.0, 0.0};
  std::vector<double> scores;
  sel::coefficient_magnitudes(coefficients, 4, 2, scores);
  EXPECT_EQ(scores, (std::vector<double>{2.0, 1.0, 0.0, 0.0}));
}

// Reaches the refusal of the last row in the check table directly, without a plan or an iteration
// loop around it.
TEST(CoefficientScore, RefusesAnF32YAgainstTheF64Subset) {
  const Reference ref;
  std::vector<double> columns;
  Context ctx;
  // copy_columns leaves a packed F64 matrix with three columns, which is why a plain row-major
  // view over it fits below.
  ASSERT_EQ(sel::copy_columns(ctx, ref.X, {0, 4, 8}, "CARS", columns), QMX_STATUS_OK);
  const Float32 y32(selection_refs::kY, selection_refs::kN, 1);
  std::vector<double> scores = {1.0};
  EXPECT_EQ(sel::compute_subset_scores(ctx, nipals(2), rowmajor(columns.data(), selection_refs::kN, 3), y32.view,
                                       "CARS", scores),
            QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_STREQ(ctx.error, "X and Y must have the same floating dtype");
}

// ---------------------------------------------------------------- SplitMix64

// Words, uniforms and integer draws for seeds 0, 1 and 2^64 - 1, bit for bit, against the
// Python rewrite of the recurrence (tests/fixtures/gen_selection_refs.py).
TEST(SelectionStream, MatchesTheReferenceRecurrence) {
  using namespace selection_refs;
  // The first word for seed 0 is written out here, so it holds independently of the generated
  // tables.
  sel::Stream zero(0);
  EXPECT_EQ(sel::draw(zero), 0xe220a8397b1dcdafull);
  for (size_t s = 0; s < std::size(kSeeds); ++s) {
    // One stream serves all three loops, and each loop goes on from the state the one before left.
    // Reordering the loops or changing a count shifts every later expected value.
    sel::Stream stream(kSeeds[s]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sel::draw(stream), kWords[s * 6 + i]) << "seed " << s << " word " << i;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(sel::draw_uniform(stream), kUniforms[s * 4 + i]) << "seed " << s << " uniform " << i;
    }
    for (size_t b = 0; b < std::size(kBounds); ++b) {
      // The table has one row per seed and one column per bound, and the bounds must be drawn in
      // their stored order.
      EXPECT_EQ(sel::draw_below(stream, kBounds[b]), kDraws[s * std::size(kBounds) + b])
          << "seed " << s << " bound " << b;
    }
  }
}

// Skipping a count of draws lands where drawing them would.
TEST(SelectionStream, SkipEqualsDrawing) {
  for (const uint64_t seed : selection_refs::kSeeds) {
    sel::Stream drawn(seed), skipped(seed);
    for (int i = 0; i < 7; ++i) sel::draw(drawn);
    sel::skip_draws(skipped, 7);
    // The streams are compared through their next word, the eighth of each, so the test needs no
    // access to the state. SplitMix64 moves its state by a constant per draw, which is what makes
    // a skip possible without drawing.
    EXPECT_EQ(sel::draw(skipped), sel::draw(drawn));
  }
}

// ---------------------------------------------------------------- ranking

TEST(Ranking, HigherFirstThenLowerIndexNaNLast) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> scores;
    std::vector<int64_t> order;
  };
  // Equal scores fall back to the lower index, so the two 0.9 come out as 1, 3. Minus infinity is
  // still a number and ranks before both NaN. Minus zero ties with zero, so there the index
  // decides as well.
  const Case cases[] = {
      {{0.5, 0.9, 0.5, 0.9}, {1, 3, 0, 2}},
      {{kNaN, 1.0, kNaN, 2.0, -inf}, {3, 1, 4, 0, 2}},
      {{0.0, -0.0, inf, 0.0}, {2, 0, 1, 3}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sel::rank_descending(c.scores), c.order);
}

// Several keys: each compared the same way, the index last; only the listed indices move.
TEST(Ranking, ActiveFeaturesByTwoKeys) {
  const std::vector<double> stability = {0.2, 0.5, 0.2, 0.5, 0.9, kNaN};
  const std::vector<double> weight = {1.0, 2.0, 3.0, 2.0, 0.0, 9.0};
  // Index 4 has the highest stability but is not listed, and must not appear. Features 1 and 3 tie
  // on both keys and fall back to the index; 2 goes before 0 on weight, 3 against 1. Feature 5 is
  // last for its NaN stability, although its weight of 9 is the largest.
  std::vector<int64_t> active = {5, 3, 2, 1, 0};
  sel::rank_active(active, {stability.data(), weight.data()});
  EXPECT_EQ(active, (std::vector<int64_t>{1, 3, 2, 0, 5}));
}

// ---------------------------------------------------------------- failure wrapper

// Out of memory inside the algorithm is the method's own failure, and leaves the record empty.
TEST(SelectionFailure, OutOfMemoryNamesTheMethod) {
  const Reference ref;
  {
    Context ctx;
    CarsSelectionResult out = stale_record();
    qmx_status_t s;
    {
      // The guard has a scope of its own, so the record and context are built before it and the
      // assertions run after it is gone. The status is declared outside to outlive it.
      qmx::testing::FailAllocation guard(0);
      s = qmx::core::select_by_cars(ctx, nipals(2), ref.X, ref.Y, ref.plan, 3, 3, out);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_STREQ(ctx.error, "out of memory while running CARS selection");
    expect_reset(out, "CARS");
  }
  {
    Context ctx;
    qmx::core::ScarsSelectionResult out;
    // The two fields set here are the ones checked after the failure; left at their defaults they
    // would prove nothing about the reset.
    out.best_iteration = 2;
    out.stability_scores = {1.0};
    qmx_status_t s;
    {
      qmx::testing::FailAllocation guard(0);
      s = qmx::core::select_by_scars(ctx, nipals(2), ref.X, ref.Y, ref.plan, 3, 3, 0.5, 1, out);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_STREQ(ctx.error, "out of memory while running SCARS selection");
    EXPECT_EQ(out.best_iteration, -1);
    EXPECT_TRUE(out.stability_scores.empty());
  }
}

}  // namespace
