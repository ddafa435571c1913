// The splitter procedures: the parameter record each row builds, one run per fold, the four
// index vectors read back through the fold getters, and failing folds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimator/procedure_runs.hpp"
#include "procedure_support.hpp"

namespace {

using estimator_test::Settings;
using procedure_test::Data;
using procedure_test::run;

// Copies a borrowed pointer and count into an owned vector, so that EXPECT_EQ compares the indices
// and not the addresses. A null pointer gives an empty vector whatever n says, so a side without
// indices is not dereferenced.
std::vector<int64_t> slice(const int64_t* data, int64_t n) {
  return data == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(data, data + n);
}

// Checks the layout of a one-fold container: the index vectors hold the folds end to end and the
// offsets mark where a fold starts and ends, so k folds need k + 1 offsets.
TEST(ProcedureSplitters, KennardStoneIsOneFold) {
  const Data d(10, 6, 1);
  const auto o = run("splitters.kennard_stone", {{"test_size", 0.25}}, d.bare());
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
  const qmx_method_result_s* r = o.result.get();
  int32_t folds = 0;
  ASSERT_EQ(qmx_method_result_get_n_folds(r, &folds), QMX_STATUS_OK);
  EXPECT_EQ(folds, 1);
  const auto n_train = static_cast<int64_t>(r->int64_vectors.at("train_indices").size());
  const auto n_test = static_cast<int64_t>(r->int64_vectors.at("test_indices").size());
  // With one fold the offsets are 0 and the vector's length: a cut of 7 and 3 rows would give {0,
  // 7} and {0, 3}. The cut itself is left open; the sizes must add up to 10 and the test part must
  // not be empty.
  EXPECT_EQ(r->int64_vectors.at("train_offsets"), (std::vector<int64_t>{0, n_train}));
  EXPECT_EQ(r->int64_vectors.at("test_offsets"), (std::vector<int64_t>{0, n_test}));
  EXPECT_EQ(n_train + n_test, 10);
  EXPECT_GT(n_test, 0);
}

// Each row's folds, read back through the getters, equal direct qmx_splitter_run calls with
// the record the row's parameters make (undeclared fields 0, X only for the kinds that use it).
TEST(ProcedureSplitters, FoldsEqualDirectSplitterRuns) {
  const Data d(24, 6, 1);
  struct Case {
    const char* id;
    Settings settings;
    // Filled by position, so the order of the struct's fields matters. Read against the settings
    // in the cases, the first value is the splitter kind, the second n_splits, the third y_metric
    // (2 for hamming), the fourth aggregation (1 for median), the fifth n_bins, the sixth strategy
    // (1 for quantile), the eighth max_iter, and the last two test_size and seed.
    qmx_splitter_params_t record;
    // False passes a null X to the direct call while the procedure still gets one from for_row, so
    // equal folds show that X has no effect on them.
    bool uses_x;
    int32_t folds;
  } cases[] = {
      {"splitters.kennard_stone", {{"test_size", 0.3}}, {0, 0, 0, 0, 0, 0, 0, 0, 0.3, 0}, true, 1},
      {"splitters.spxy", {{"test_size", 0.2}}, {1, 0, 0, 0, 0, 0, 0, 0, 0.2, 0}, true, 1},
      {"splitters.spxy_fold", {{"n_splits", 3}, {"y_metric", 0, "x_only"}}, {2, 3, 0, 0, 0, 0, 0, 0, 0, 0}, true, 3},
      {"splitters.spxy_g_fold",
       {{"n_splits", 3}, {"y_metric", 0, "hamming"}, {"aggregation", 0, "median"}},
       {3, 3, 2, 1, 0, 0, 0, 0, 0, 0},
       true,
       3},
      {"splitters.kmeans",
       {{"test_size", 0.3}, {"seed", 5}, {"max_iter", 20}},
       {4, 0, 0, 0, 0, 0, 0, 20, 0.3, 5},
       true,
       1},
      {"splitters.kbins_stratified",
       {{"test_size", 0.25}, {"seed", 9}, {"n_bins", 3}, {"strategy", 0, "quantile"}},
       {5, 0, 0, 0, 3, 1, 0, 0, 0.25, 9},
       false,
       1},
      {"splitters.binned_strat_group_kfold",
       {{"n_splits", 3}, {"n_bins", 2}, {"shuffle", 0}, {"seed", 4}},
       {6, 3, 0, 0, 2, 0, 0, 0, 0, 4},
       false,
       3},
      {"splitters.systematic_circular", {{"test_size", 0.25}, {"seed", 3}}, {7, 0, 0, 0, 0, 0, 0, 0, 0.25, 3}, false, 1},
      {"splitters.split_splitter", {{"test_size", 0.25}, {"seed", 8}}, {8, 0, 0, 0, 0, 0, 0, 0, 0.25, 8}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both sides share this record: the procedure takes it whole, and the direct call reuses its
    // y, groups and n_groups.
    const qmx_fit_inputs_v1_t in = d.for_row(c.id);
    const auto o = run(c.id, c.settings, in);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.error;
    int32_t folds = 0;
    ASSERT_EQ(qmx_method_result_get_n_folds(o.result.get(), &folds), QMX_STATUS_OK);
    ASSERT_EQ(folds, c.folds);
    for (int32_t f = 0; f < c.folds; ++f) {
      const int64_t *train = nullptr, *test = nullptr;
      int64_t n_train = -1, n_test = -1;
      ASSERT_EQ(qmx_method_result_get_fold(o.result.get(), f, &train, &n_train, &test, &n_test), QMX_STATUS_OK);
      qmx_split_result_t split{};
      // f selects the fold, so a k-fold kind runs k times with an unchanged record, and a one-fold
      // kind runs once with f = 0.
      ASSERT_EQ(qmx_splitter_run(&c.record, c.uses_x ? &d.Xv : nullptr, in.y, in.groups, in.n_groups, f, &split),
                QMX_STATUS_OK);
      EXPECT_EQ(slice(train, n_train), slice(split.train_indices, split.n_train)) << "fold " << f;
      EXPECT_EQ(slice(test, n_test), slice(split.test_indices, split.n_test)) << "fold " << f;
      // split is freed once per fold, after slice has copied its indices. train and test were read
      // from the container and are not freed here.
      qmx_split_result_destroy(&split);
    }
  }
}

// Fault hook that is handed the fold number. Fold 0 succeeds and fold 1 fails, so the run breaks
// off when one fold has already been split, and that partial work must not reach the caller.
qmx_status_t fail_second_fold(int32_t fold) { return fold == 1 ? QMX_STATUS_NUMERICAL_FAILURE : QMX_STATUS_OK; }

TEST(ProcedureSplitters, FailuresLeaveNoContainer) {
  const Data d(24, 6, 1);
  {
    // The hook is set through a free function and stays in force until it is set back. It is
    // cleared straight after the run, before the checks; left in place, it would go on failing
    // fold 1 in later splitter runs of this process.
    qmx::testing::set_splitter_fold_fault(fail_second_fold);
    const auto o = run("splitters.spxy_fold", {{"n_splits", 3}}, d.for_row("splitters.spxy_fold"));
    qmx::testing::set_splitter_fold_fault(nullptr);
    EXPECT_EQ(o.status, QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(o.error, "procedure failed 'splitters.spxy_fold'");
    EXPECT_EQ(o.result, nullptr);
  }
  struct Case {
    const char* id;
    Settings settings;
    // Held as a number so that the cases can state 1 and 255. 3e9 is exact as a double but lies
    // above the int32 maximum of 2147483647, so the run is refused rather than carried on with a
    // wrapped value.
    int status;
    const char* message;
  } cases[] = {
      // Kennard-Stone takes test_size strictly inside (0, 1).
      {"splitters.kennard_stone", {{"test_size", 0.0}}, 1, "procedure failed 'splitters.kennard_stone'"},
      {"splitters.spxy_fold", {{"n_splits", 3e9}}, 255, "integer parameter exceeds int32"},
      {"splitters.kmeans", {{"max_iter", 3e9}}, 255, "integer parameter exceeds int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto o = run(c.id, c.settings, d.for_row(c.id));
    EXPECT_EQ(static_cast<int>(o.status), c.status);
    EXPECT_EQ(o.error, c.message);
    EXPECT_EQ(o.result, nullptr);
  }
}

// The binned stratified group k-fold deals each bin's groups from fold 0, so a fold gets a
// group only where some bin holds more groups than its number. Where the rows cannot give
// every fold, the failure says what they lack after the plain text.
TEST(ProcedureSplitters, BinnedStratGroupKfoldNamesWhatTheGroupsLack) {
  // rows_per_group cuts the twenty rows into groups: 4 gives five groups, 2 gives ten, and 7 gives
  // three, of 7, 7 and 6 rows.
  constexpr int64_t kRows = 20;
  const Data d(kRows, 3, 1);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr const char* kId = "splitters.binned_strat_group_kfold";
  struct Case {
    const char* name;
    // Empty settings mean five folds and five bins, as the expected texts show. With n_bins 2 the
    // bins are 9.5 wide: y 0 .. 9 falls in the first and 10 .. 19 in the second. That puts five
    // groups of two rows in each bin, just enough for folds 0 .. 4.
    Settings settings;
    int64_t rows_per_group;
    // The NaN case has the settings and group size of the passing two-bin case, so the NaN alone
    // accounts for its refusal.
    int64_t nan_row;  // -1: none
    qmx_status_t status;
    const char* why;  // after "procedure failed '<id>'"; "" for none
  } cases[] = {
      // y = 0 .. 19 in five bins of width 3.8: groups of four rows start in bins 0 .. 4, one each.
      {"five groups in five bins", {}, 4, -1, QMX_STATUS_INVALID_ARGUMENT,
       ": fold 0 gets all 5 groups and no training rows: each bin deals its groups from fold 0, and fold 1 needs "
       "a bin of 2 groups; the fullest holds 1"},
      // Groups of two rows: two start in every bin.
      {"two groups a bin", {{"shuffle", 0}}, 2, -1, QMX_STATUS_INVALID_ARGUMENT,
       ": fold 2 gets no group: each bin deals its groups from fold 0, and fold 2 needs a bin of 3 groups; the "
       "fullest holds 2"},
      {"two bins of five groups", {{"n_bins", 2}}, 2, -1, QMX_STATUS_OK, ""},
      {"fewer groups than folds", {}, 7, -1, QMX_STATUS_INVALID_ARGUMENT, ": 5 folds need at least 5 groups; got 3"},
      {"one bin", {{"n_bins", 1}}, 2, -1, QMX_STATUS_INVALID_ARGUMENT, ": n_bins must be at least 2; got 1"},
      {"a NaN in y", {{"n_bins", 2}}, 2, 6, QMX_STATUS_INVALID_ARGUMENT, ": y at row 6 is not finite and falls in no bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> y(kRows);
    std::vector<int64_t> groups(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      y[static_cast<size_t>(i)] = i == c.nan_row ? kNaN : static_cast<double>(i);
      // Integer division gives neighbouring rows one id: with four rows a group, rows 0 .. 3 get
      // 100 and row 19 gets 104. The ids start at 100, so they are labels and not positions
      // counted from 0.
      groups[static_cast<size_t>(i)] = 100 + i / c.rows_per_group;
    }
    const qmx_matrix_view_t yv = estimator_test::rowmajor(y.data(), kRows, 1);
    qmx_fit_inputs_v1_t in = d.bare();
    in.y = &yv;
    in.groups = groups.data();
    in.n_groups = kRows;
    const auto o = run(kId, c.settings, in);
    EXPECT_EQ(o.status, c.status) << o.error;
    if (c.status == QMX_STATUS_OK) continue;
    EXPECT_EQ(o.error, std::string("procedure failed '") + kId + "'" + c.why);
    EXPECT_EQ(o.result, nullptr);
  }
}

// A NaN or an infinity where a splitter measures distances (X; y too for SPXY and the
// Euclidean y metric; data twinning's standardised X) or bins y left a status-0 split that followed the row order: refused
// naming the cell, in the view's own rows and columns.
TEST(ProcedureSplitters, NonFiniteCellsAreNamed) {
  constexpr int64_t kRows = 24, kCols = 6;
  // Two y columns, so that a cell in column 1 of y can be spoiled and named.
  const Data d(kRows, kCols, 2);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* id;
    Settings settings;
    bool in_y;  // else in X
    int64_t row, col;
    double value;
    bool strided;  // X read through a four-column view of six-column rows
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"splitters.kennard_stone", {}, false, 13, 4, nan, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 13 col 4"},
      {"splitters.kennard_stone", {}, false, 20, 3, kInf, true, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 20 col 3"},
      {"splitters.spxy", {}, false, 0, 0, -kInf, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 0 col 0"},
      {"splitters.spxy", {}, true, 9, 1, nan, false, QMX_STATUS_INVALID_ARGUMENT,
       "y contains NaN or Inf at row 9 col 1"},
      {"splitters.spxy_fold", {}, false, 23, 5, nan, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 23 col 5"},
      {"splitters.spxy_fold", {}, true, 2, 0, kInf, false, QMX_STATUS_INVALID_ARGUMENT,
       "y contains NaN or Inf at row 2 col 0"},
      // The Hamming metric counts a NaN as a difference from every other y row.
      {"splitters.spxy_fold", {{"y_metric", 0, "hamming"}}, true, 2, 0, nan, false, QMX_STATUS_OK, ""},
      {"splitters.spxy_g_fold", {}, false, 7, 2, kInf, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 7 col 2"},
      {"splitters.spxy_g_fold", {{"aggregation", 0, "median"}}, false, 5, 1, nan, true, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 5 col 1"},
      {"splitters.spxy_g_fold", {}, true, 11, 1, nan, false, QMX_STATUS_INVALID_ARGUMENT,
       "y contains NaN or Inf at row 11 col 1"},
      {"splitters.kmeans", {{"seed", 3}}, false, 16, 0, nan, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 16 col 0"},
      {"splitters.kmeans", {{"seed", 3}}, false, 1, 2, -kInf, true, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 1 col 2"},
      {"splitters.split_splitter", {{"seed", 3}}, false, 17, 3, nan, false, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 17 col 3"},
      {"splitters.split_splitter", {}, false, 4, 0, kInf, true, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 4 col 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.message);
    // Fresh copies for each case, so that a cell spoiled in one case is finite again in the next.
    std::vector<double> x = d.X, y = d.Y;
    if (c.in_y) {
      y[static_cast<size_t>(c.row * d.q + c.col)] = c.value;
    } else {
      // The offset uses the full row width even where the view is narrower: row 20, col 3 is
      // element 20 * 6 + 3 = 123.
      x[static_cast<size_t>(c.row * d.p + c.col)] = c.value;
    }
    // The strided view steps six values per row but shows four columns, so its spoiled column must
    // be below 4. A reader that took the rows as packed would place element 123 at row 30, col 3,
    // and the expected text would not match.
    const qmx_matrix_view_t xv = c.strided ? qmx_matrix_view_t{x.data(), kRows, 4, kCols, 1, QMX_DTYPE_F64, 0}
                                           : estimator_test::rowmajor(x.data(), kRows, kCols);
    const qmx_matrix_view_t yv = estimator_test::rowmajor(y.data(), kRows, d.q);
    qmx_fit_inputs_v1_t in = d.for_row(c.id);
    in.X = &xv;
    if (in.y != nullptr) in.y = &yv;
    const auto o = run(c.id, c.settings, in);
    EXPECT_EQ(o.status, c.status) << o.error;
    if (c.status == QMX_STATUS_OK) continue;
    EXPECT_EQ(o.error, c.message);
    EXPECT_EQ(o.result, nullptr);
  }
}

// The y-stratified splitters bin or order one y column: another width is refused with 3 and
// y named, as is a NaN in the y that k-bins bins.
TEST(ProcedureSplitters, YStratifiedSplittersNameWhatYLacks) {
  constexpr int64_t kRows = 24;
  const Data d(kRows, 6, 3);
  std::vector<double> column(kRows);
  // The other values are finite and the view has the single column asked for, so the NaN at row 5
  // is the one reason left to refuse it.
  for (int64_t i = 0; i < kRows; ++i) column[static_cast<size_t>(i)] = static_cast<double>(i % 7);
  column[5] = std::nan("");
  const qmx_matrix_view_t nan_column = estimator_test::rowmajor(column.data(), kRows, 1);
  struct Case {
    const char* id;
    const qmx_matrix_view_t* y;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"splitters.kbins_stratified", &d.Yv, QMX_STATUS_SHAPE_MISMATCH, "y must have exactly one column; got 3"},
      {"splitters.binned_strat_group_kfold", &d.Yv, QMX_STATUS_SHAPE_MISMATCH,
       "y must have exactly one column; got 3"},
      {"splitters.systematic_circular", &d.Yv, QMX_STATUS_SHAPE_MISMATCH, "y must have exactly one column; got 3"},
      {"splitters.kbins_stratified", &nan_column, QMX_STATUS_INVALID_ARGUMENT, "y contains NaN or Inf at row 5 col 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.message);
    qmx_fit_inputs_v1_t in = d.for_row(c.id);
    // Replaced after for_row, so X and the groups a row declares stay as they were and y alone
    // decides the outcome.
    in.y = c.y;
    const auto o = run(c.id, {}, in);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.message);
    EXPECT_EQ(o.result, nullptr);
  }
}

// Calls the runner directly and not through qmx_procedure_run, so the exception itself is seen and
// not a status made from it.
TEST(ProcedureSplitters, RowOutsideTheTableThrows) {
  const Data d(4, 6, 1);
  qmx::estimator::FitInputs inputs;
  inputs.X = &d.Xv;
  qmx::estimator::MethodSpec unknown{};
  unknown.method_id = "splitters.unknown";
  const qmx::estimator::Params params(unknown);
  qmx_context_s ctx;
  qmx_method_result_s* out = nullptr;
  try {
    qmx::estimator::run_splitter(&ctx, params, inputs, &out);
    // Reached when nothing was thrown; without it a runner that returned normally would pass
    // unnoticed as long as out stayed null.
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "procedure runner has no entry for this method");
  }
  EXPECT_EQ(out, nullptr);
}

}  // namespace
