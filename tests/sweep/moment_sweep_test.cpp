// The cross-validated moment sweep: its checks, folds, candidate table, routes and
// counters, failing candidates, the scores-only mode and the pipeline refusal.
#include "sweep/moment_sweep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "sweep/moment_cv.hpp"
#include "sweep/moment_scorers.hpp"
#include "sweep/sweep_test_support.hpp"
#include "virazo.h"

namespace {

using moments_test::view;
using qmx::core::Config;
using qmx::core::SweepResult;
using sweep_test::Data;
using sweep_test::expect_counters;
using sweep_test::marked_record;
using sweep_test::table_column;
using sweep_test::untouched;

// Besides serving as bad input, NaN marks an expected score in FailingPenalties that need only be
// finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The arguments of one call, defaulting to both heads, cv 3 and no grids.
struct Call {
  // A default Config supplies the penalty and the component count when the lists below are empty.
  Config config;
  int32_t cv = 3;
  std::vector<int32_t> fold_ids;
  // Setting a length apart from its vector lets a case state a length that disagrees with the
  // data, which a vector alone cannot express.
  std::optional<int64_t> n_fold_ids;  // none: the length of fold_ids
  std::vector<double> lambdas;
  std::optional<int64_t> n_lambdas;
  std::vector<int32_t> counts;
  std::optional<int64_t> n_counts;
  // A bit mask: 1 is Ridge, 2 is PLS, 3 is both. The head column of the result table uses ids
  // instead, 0 for Ridge and 1 for PLS.
  int32_t heads = 3;

  // An empty vector is passed as a null pointer, and a length that was set wins over the vector's
  // size. With `counts` empty and n_counts = 2, the sweep receives null with length 2, which is
  // the "counts missing" case.
  qmx_status_t run(qmx_context_s& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, SweepResult& r) const {
    const auto size_or = [](std::optional<int64_t> given, size_t size) {
      return given.value_or(static_cast<int64_t>(size));
    };
    return qmx::core::run_moment_sweep(&ctx, config, X, Y, cv, fold_ids.empty() ? nullptr : fold_ids.data(),
                                       size_or(n_fold_ids, fold_ids.size()), lambdas.empty() ? nullptr : lambdas.data(),
                                       size_or(n_lambdas, lambdas.size()), counts.empty() ? nullptr : counts.data(),
                                       size_or(n_counts, counts.size()), heads, r);
  }
};

TEST(MomentSweep, RefusedCallsLeaveTheRecordUntouched) {
  const Data d(12, 4, 1, 5);
  std::vector<double> x_nan = d.X;
  // With four columns, entry 7 is row 1, column 3.
  x_nan[7] = kNaN;
  const qmx_matrix_view_t X = d.x(), Y = d.y();
  qmx_matrix_view_t null_x = X;
  // The broken views are copies of good ones with one field changed, so the refusal can be traced
  // to that field.
  null_x.data = nullptr;
  qmx_matrix_view_t int_y = Y;
  int_y.dtype = QMX_DTYPE_I32;
  const qmx_matrix_view_t one_row = view(d.X, 1, 4), short_y = view(d.Y, 11, 1);
  const qmx_matrix_view_t nan_x = view(x_nan, 12, 4);
  // Putting all twelve rows in fold 0 is the base that the fold id cases edit.
  const std::vector<int32_t> ids(12, 0);
  struct Case {
    const char* name;
    Call call;
    // The cases hold pointers to the views above, so those views must outlive the table.
    const qmx_matrix_view_t* x;
    const qmx_matrix_view_t* y;
    qmx_status_t status;
    const char* message;
  };
  // Builds a call from the defaults and applies one edit, so a case shows just what departs from a
  // valid call. The lambda is generic because each edit has its own type.
  const auto with = [](auto edit) {
    Call c;
    edit(c);
    return c;
  };
  // Some cases fix the order of the checks. "negative id" also holds a 9, beyond cv 3, yet the
  // sign is reported. "fold holding every row" leaves fold 1 empty as well, yet the empty train
  // set is named. "one inferred fold" passes cv 0, so the fold count comes from the ids and is 1.
  const Case cases[] = {
      {"null X data", Call{}, &null_x, &Y, QMX_STATUS_NULL_POINTER, "X matrix view is invalid"},
      {"I32 Y", Call{}, &X, &int_y, QMX_STATUS_DTYPE_MISMATCH, "sweep requires F64 or F32 X and Y matrices"},
      {"one row", Call{}, &one_row, &one_row, QMX_STATUS_INVALID_ARGUMENT,
       "sweep requires at least two samples and non-empty X/Y"},
      {"row counts differ", Call{}, &X, &short_y, QMX_STATUS_SHAPE_MISMATCH,
       "sweep: X and Y must have the same number of rows"},
      {"heads 4", with([](Call& c) { c.heads = 4; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep heads_mask contains unsupported bits"},
      {"heads -1", with([](Call& c) { c.heads = -1; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep heads_mask contains unsupported bits"},
      {"heads 0", with([](Call& c) { c.heads = 0; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep requires at least one head"},
      {"negative count length", with([](Call& c) { c.n_counts = -1; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep n_pls_components must be >= 0"},
      {"counts missing", with([](Call& c) { c.n_counts = 2; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep invalid pls_components/n_pls_components"},
      {"penalties missing, Ridge off", with([](Call& c) { c.n_lambdas = 1, c.heads = 2; }), &X, &Y,
       QMX_STATUS_INVALID_ARGUMENT, "sweep invalid ridge_lambdas/n_ridge_lambdas"},
      {"NaN penalty", with([](Call& c) {
         // A valid penalty comes first, so the check has to go through the whole list.
         c.lambdas = {1.0, kNaN};
       }),
       &X, &Y, QMX_STATUS_INVALID_ARGUMENT, "sweep ridge lambdas must be finite and >= 0"},
      {"negative default penalty", with([](Call& c) { c.config.ridge_lambda = -1.0; }), &X, &Y,
       QMX_STATUS_INVALID_ARGUMENT, "sweep ridge lambdas must be finite and >= 0"},
      {"cv 1", with([](Call& c) { c.cv = 1; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep cv must be in [2, n_samples] when fold_ids are not provided"},
      {"cv 13", with([](Call& c) { c.cv = 13; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep cv must be in [2, n_samples] when fold_ids are not provided"},
      {"ids too short", with([](Call& c) {
         // Three ids for twelve rows is a length mismatch, even though each id is valid for cv 3.
         c.fold_ids = {0, 1, 0};
       }),
       &X, &Y, QMX_STATUS_SHAPE_MISMATCH, "sweep fold_ids length must equal n_samples"},
      {"negative id", with([&](Call& c) { c.fold_ids = ids, c.fold_ids[5] = -1, c.fold_ids[6] = 9; }), &X, &Y,
       QMX_STATUS_INVALID_ARGUMENT, "sweep fold_ids must be non-negative"},
      {"one inferred fold", with([&](Call& c) { c.fold_ids = ids, c.cv = 0; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep inferred/provided cv must be in [2, n_samples]"},
      {"id at cv", with([&](Call& c) { c.fold_ids = ids, c.fold_ids[0] = 2, c.cv = 2; }), &X, &Y,
       QMX_STATUS_INVALID_ARGUMENT, "sweep fold_ids contain id >= cv"},
      {"fold holding every row", with([&](Call& c) { c.fold_ids = ids, c.cv = 2; }), &X, &Y,
       QMX_STATUS_INVALID_ARGUMENT, "sweep fold would leave an empty train set"},
      {"PLS count 0", with([](Call& c) {
         // One bad count refuses the whole call instead of dropping that candidate. The upper
         // limit here is min(4, 8) = 4, since each of the three folds trains on 8 of the 12 rows,
         // so the next case tries 5.
         c.counts = {1, 0};
       }),
       &X, &Y, QMX_STATUS_INVALID_ARGUMENT, "sweep PLS components must be in [1, min(p, n_train)]"},
      {"PLS count above p", with([](Call& c) { c.counts = {5}; }), &X, &Y, QMX_STATUS_INVALID_ARGUMENT,
       "sweep PLS components must be in [1, min(p, n_train)]"},
      {"NaN in X", Call{}, &nan_x, &Y, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    // The record is filled with marks before the call, so a refusal that clears or partly fills it
    // is caught, not just one that writes a result.
    SweepResult r = marked_record();
    EXPECT_EQ(c.call.run(ctx, *c.x, *c.y, r), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(untouched(r)) << c.name;
  }
  // A NaN penalty is no error while the Ridge head is off.
  qmx_context_s ctx;
  // In contrast, "penalties missing, Ridge off" above is refused with the same head mask: the
  // pointer and length are checked whatever the heads are, the penalty values are not.
  SweepResult r;
  EXPECT_EQ(with([](Call& c) { c.lambdas = {kNaN}, c.heads = 2; }).run(ctx, X, Y, r), QMX_STATUS_OK) << ctx.error;
}

TEST(MomentSweep, Folds) {
  struct Case {
    const char* name;
    int64_t n;
    int32_t cv;
    std::vector<int32_t> ids;
    // Kept apart from `ids` because a list passed with length 0 must be ignored in favour of
    // contiguous folds.
    int64_t n_ids;
    // Contiguous folds put row i in fold floor(i * cv / n). For 10 rows and 4 folds, row 5 gets 20
    // / 10 = 2, and the sizes are 3, 2, 3, 2; the larger folds do not all come first. Ids {0, 0,
    // 2, 2} imply three folds with fold 1 empty, which is refused.
    std::vector<int32_t> folds;  // empty: refused
  } cases[] = {
      {"inferred from ids", 6, 0, {0, 1, 1, 2, 0, 2}, 6, {0, 1, 1, 2, 0, 2}},
      {"contiguous 7 / 3", 7, 3, {}, 0, {0, 0, 0, 1, 1, 2, 2}},
      {"contiguous 10 / 4", 10, 4, {}, 0, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3}},
      {"ids with length 0 ignored", 7, 3, {2, 2, 2, 2, 2, 2, 2}, 0, {0, 0, 0, 1, 1, 2, 2}},
      {"cv given beside ids", 6, 4, {0, 1, 2, 3, 0, 1}, 6, {0, 1, 2, 3, 0, 1}},
      {"leave one out", 4, 4, {}, 0, {0, 1, 2, 3}},
      {"empty fold", 4, 0, {0, 0, 2, 2}, 4, {}},
  };
  for (const Case& c : cases) {
    const Data d(c.n, 2, 1, 9);
    qmx_context_s ctx;
    SweepResult r = marked_record();
    // Ridge runs alone, so the limit on PLS components cannot refuse these very small data sets.
    const qmx_status_t s =
        qmx::core::run_moment_sweep(&ctx, Config{}, d.x(), d.y(), c.cv, c.ids.empty() ? nullptr : c.ids.data(), c.n_ids,
                                    nullptr, 0, nullptr, 0, 1, r);
    if (c.folds.empty()) {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT) << c.name;
      EXPECT_STREQ(ctx.error, "sweep requires every fold to contain at least one row") << c.name;
      EXPECT_TRUE(untouched(r)) << c.name;
      continue;
    }
    ASSERT_EQ(s, QMX_STATUS_OK) << c.name << ": " << ctx.error;
    EXPECT_EQ(r.fold_ids, c.folds) << c.name;
    // The reported cv is the number of folds used, whether it was given or, with cv 0, taken from
    // the largest id plus one.
    EXPECT_EQ(r.cv, *std::max_element(c.folds.begin(), c.folds.end()) + 1) << c.name;
  }
  // Leave-one-out limits the counts to min(p, n - 1).
  const Data d(6, 8, 1, 9);
  // Six rows in six folds leave 5 training rows, so with p = 8 the limit is min(8, 5) = 5, and 6
  // is the first count refused.
  for (const int32_t count : {5, 6}) {
    qmx_context_s ctx;
    SweepResult r;
    const int32_t counts[] = {count};
    const qmx_status_t s =
        qmx::core::run_moment_sweep(&ctx, Config{}, d.x(), d.y(), 6, nullptr, 0, nullptr, 0, counts, 1, 2, r);
    if (count == 5) {
      // A count of 5 must pass the range check, but the fit itself may still fail numerically at
      // the limit. Ruling out the argument error, instead of asking for OK, keeps the test to the
      // check.
      EXPECT_NE(s, QMX_STATUS_INVALID_ARGUMENT) << ctx.error;
    } else {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, "sweep PLS components must be in [1, min(p, n_train)]");
    }
  }
}

// A table row holds the candidate's index, head id, parameter and score. Ridge penalties come
// first, then PLS counts, each in the order given: {1, 3, 2} is not sorted and {2, 2} is not
// merged.
TEST(MomentSweep, CandidateTable) {
  const Data d(30, 5, 1, 3);
  struct Case {
    const char* name;
    std::vector<double> lambdas;
    std::vector<int32_t> counts;
    std::vector<double> heads, params;
  } cases[] = {
      {"grids", {0.1, 1.0}, {1, 3, 2}, {0, 0, 1, 1, 1}, {0.1, 1.0, 1, 3, 2}},
      {"defaults", {}, {}, {0, 1}, {1.0, 2}},
      {"repeated counts", {}, {2, 2}, {0, 1, 1}, {1.0, 2, 2}},
  };
  for (const Case& c : cases) {
    Call call;
    // An empty list makes its head fall back to one candidate from the Config, which is a penalty
    // of 1.0 or 2 components.
    call.lambdas = c.lambdas;
    call.counts = c.counts;
    qmx_context_s ctx;
    SweepResult r;
    ASSERT_EQ(call.run(ctx, d.x(), d.y(), r), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    const std::vector<double> index = table_column(r, 0);
    EXPECT_EQ(r.n_candidates, static_cast<int64_t>(c.heads.size())) << c.name;
    for (size_t i = 0; i < index.size(); ++i) EXPECT_EQ(index[i], static_cast<double>(i)) << c.name;
    EXPECT_EQ(table_column(r, 1), c.heads) << c.name;
    EXPECT_EQ(table_column(r, 2), c.params) << c.name;
    // The selection is the first strictly smallest score.
    const std::vector<double> scores = table_column(r, 3);
    // min_element returns the first of equal minima, as the selection does. In the repeated-counts
    // case the two PLS rows have the same parameter, and a tie goes to the lower index.
    const auto best = std::min_element(scores.begin(), scores.end()) - scores.begin();
    EXPECT_EQ(r.selected_candidate_id, best) << c.name;
    EXPECT_EQ(r.selected_head_id, static_cast<int32_t>(c.heads[best])) << c.name;
    EXPECT_EQ(r.selected_param, c.params[best]) << c.name;
    EXPECT_EQ(r.selected_cv_rmse, scores[best]) << c.name;
  }
}

// A zero column on every training row of fold 0 but not on its held-out rows: without a
// penalty, fold 0's Ridge system is singular.
Data singular_on_fold_zero() {
  // Twelve rows in three contiguous folds put rows 0 to 3 in fold 0. Zeroing the last column on
  // rows 4 to 11 thus spoils fold 0's training rows alone; the other folds train on rows 0 to 3 as
  // well and keep a usable column. Changing n, or the cv of the calls, moves that boundary.
  Data d(12, 3, 1, 17);
  for (int64_t i = 4; i < 12; ++i) d.X[i * 3 + 2] = 0.0;
  return d;
}

TEST(MomentSweep, FailingPenalties) {
  const Data d = singular_on_fold_zero();
  struct Case {
    const char* name;
    std::vector<double> lambdas;
    qmx_status_t status;
    std::vector<double> scores;  // NaN: finite
  } cases[] = {
      {"one fold fails", {0.0, 1.0}, QMX_STATUS_OK, {kInf, kNaN}},
      {"every penalty fails", {0.0, 0.0}, QMX_STATUS_NUMERICAL_FAILURE, {kInf, kInf}},
  };
  for (const bool only : {false, true}) {
    // Penalty 0 fails in fold 0 alone, yet its score becomes infinite, because a score needs every
    // fold. Penalty 1 makes the same system solvable, so the first case still has a winner and
    // reports no error.
    for (const Case& c : cases) {
      const std::string what = std::string(c.name) + (only ? " scores only" : "");
      Call call;
      call.config.zad_score_only = only ? 1 : 0;
      call.lambdas = c.lambdas;
      call.heads = 1;
      qmx_context_s ctx;
      SweepResult r;
      EXPECT_EQ(call.run(ctx, d.x(), d.y(), r), c.status) << what;
      // A refusal names the first penalty that failed and the fold it failed in.
      EXPECT_STREQ(ctx.error, c.status == QMX_STATUS_OK
                                  ? ""
                                  : "sweep: all candidates failed; Ridge penalty 0: sweep ridge solve failed (fold 0)")
          << what;
      const std::vector<double> scores = table_column(r, 3);
      // The size is asserted first because the loop indexes both vectors. It also shows that the
      // table is written even when the call ends in a numerical failure.
      ASSERT_EQ(scores.size(), c.scores.size()) << what;
      for (size_t i = 0; i < scores.size(); ++i) {
        // NaN never compares equal to itself, so the marker has to be recognised with isnan before
        // any equality test. Infinity compares equal to itself and can be checked directly.
        if (std::isnan(c.scores[i])) {
          EXPECT_TRUE(std::isfinite(scores[i])) << what << " row " << i;
        } else {
          EXPECT_EQ(scores[i], c.scores[i]) << what << " row " << i;
        }
      }
      if (c.status != QMX_STATUS_OK) {
        // No winner is reported as id -1, so callers must look at the status or the id before
        // using the model, whose coefficients are empty.
        EXPECT_EQ(r.selected_candidate_id, -1) << what;
        EXPECT_TRUE(r.coefficients.empty()) << what;
      }
    }
  }
}

// The shape of the data, the number of penalties, the number of targets and the solver decide how
// folds are fitted. The scores alone would not show which way was taken, so the fit counters are
// checked.
TEST(MomentSweep, Routes) {
  // With 20 rows in three folds, at most 14 rows train against 100 columns, which makes every wide
  // fold short of rows. The tall sets train on 16 rows against 4 columns.
  const Data wide(20, 100, 1, 31), tall(24, 4, 1, 33), tall2(24, 4, 2, 35);
  Config simpls;
  simpls.solver = QMX_SOLVER_SIMPLS;
  struct Case {
    const char* name;
    const Data& data;
    Config config;
    std::vector<double> lambdas;
    int32_t heads;
    // Fit counts are candidates times folds, with three folds: 3 penalties give 9 fits and 5 give
    // 15. An eigen path is prepared once per fold, so two penalties on the tall set need 3
    // preparations for 6 fits. A single penalty takes 3 direct fits with no preparation.
    std::map<std::string, int64_t> counters;  // with the selection the case forces
  } cases[] = {
      {"wide Ridge: dual folds refitted per penalty, dual final fit",
       wide,
       Config{},
       {0.5, 5.0, 50.0},
       1,
       {{"n_ridge_dual_materialized_candidates", 3},
        {"n_ridge_dual_materialized_cv_fits", 9},
        {"n_ridge_dual_materialized_final_fits", 1}}},
      {"wide Ridge, five penalties: the held-out rows projected once",
       wide,
       Config{},
       {0.5, 5.0, 50.0, 500.0, 5000.0},
       1,
       {{"n_ridge_dual_materialized_candidates", 5},
        {"n_ridge_dual_cross_cv_fits", 15},
        {"n_ridge_dual_materialized_final_fits", 1}}},
      {"tall Ridge: eigen paths, moment final fit",
       tall,
       Config{},
       {0.5, 5.0},
       1,
       {{"n_ridge_moment_candidates", 2},
        {"n_ridge_moment_cv_fits", 6},
        {"n_ridge_moment_eigen_path_preparations", 3},
        {"n_ridge_moment_eigen_path_cv_fits", 6},
        {"n_ridge_moment_final_fits", 1}}},
      {"tall Ridge, one penalty: direct fits",
       tall,
       Config{},
       {0.5},
       1,
       {{"n_ridge_moment_candidates", 1},
        {"n_ridge_moment_cv_fits", 3},
        {"n_ridge_moment_direct_cv_fits", 3},
        {"n_ridge_moment_final_fits", 1}}},
      {"PLS1 from moments",
       tall,
       Config{},
       {},
       2,
       {{"n_pls_moment_candidates", 1},
        {"n_pls_moment_cv_fits", 3},
        {"n_pls_moment_host_cv_fits", 3},
        {"n_pls_moment_final_fits", 1},
        {"n_pls_moment_host_final_fits", 1}}},
      {"wide PLS1: each fold fitted on its rows, no p x p record",
       wide,
       Config{},
       {},
       2,
       {{"n_pls_materialized_cv_fits", 3}, {"n_pls_materialized_final_fits", 1}}},
      {"two targets: materialized PLS",
       tall2,
       Config{},
       {},
       2,
       {{"n_pls_materialized_cv_fits", 3}, {"n_pls_materialized_final_fits", 1}}},
      {"SIMPLS: materialized PLS",
       tall,
       simpls,
       {},
       2,
       {{"n_pls_materialized_cv_fits", 3}, {"n_pls_materialized_final_fits", 1}}},
  };
  // Each call keeps the default cv of 3, which the expected counters depend on.
  for (const Case& c : cases) {
    Call call;
    call.config = c.config;
    call.lambdas = c.lambdas;
    call.heads = c.heads;
    qmx_context_s ctx;
    SweepResult r;
    ASSERT_EQ(call.run(ctx, c.data.x(), c.data.y(), r), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    expect_counters(r, c.counters, c.name);
    // The final model: predictions are intercept + X coefficients, both n x q.
    const int64_t n = c.data.n, p = c.data.p, q = c.data.q;
    // These sizes are asserted because the loops below index into both vectors.
    ASSERT_EQ(r.coefficients.size(), static_cast<size_t>(p * q)) << c.name;
    ASSERT_EQ(r.predictions.size(), static_cast<size_t>(n * q)) << c.name;
    EXPECT_EQ(r.oof_predictions.size(), static_cast<size_t>(n * q)) << c.name;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < q; ++j) {
        double s = r.intercept[j];
        // Coefficients are stored p x q, with the targets of one column side by side, hence k * q
        // + j. The sum uses X as it was passed in, so the coefficients and intercept must already
        // include any centring and scaling done for the fit.
        for (int64_t k = 0; k < p; ++k) s += c.data.X[i * p + k] * r.coefficients[k * q + j];
        EXPECT_NEAR(r.predictions[i * q + j], s, 1e-12) << c.name;
      }
  }
}

TEST(MomentSweep, ScoresOnly) {
  const Data d(24, 4, 1, 41);
  Call call;
  call.config.zad_score_only = 1;
  call.lambdas = {0.1, 1.0};
  call.counts = {1, 2, 3};
  qmx_context_s ctx;
  // A message left by an earlier call must be gone after a successful one, or a caller would read
  // a stale error.
  ctx.set_error("left over");
  SweepResult r;
  ASSERT_EQ(call.run(ctx, d.x(), d.y(), r), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(r.score_only, 1);
  EXPECT_GE(r.selected_candidate_id, 0);
  EXPECT_TRUE(std::isfinite(r.selected_cv_rmse));
  EXPECT_EQ(r.fold_ids.size(), 24u);
  // In this mode the record carries the table, the folds and the selection; whatever belongs to a
  // fitted model or its predictions stays empty.
  for (const auto* v :
       {&r.predictions, &r.oof_predictions, &r.coefficients, &r.intercept, &r.x_mean, &r.x_scale, &r.y_mean}) {
    EXPECT_TRUE(v->empty());
  }
  EXPECT_EQ(r.n_ridge_moment_final_fits + r.n_pls_moment_final_fits, 0);

  // The scores equal those of the full run and of the moment scorers on the same folds.
  call.config.zad_score_only = 0;
  SweepResult full;
  ASSERT_EQ(call.run(ctx, d.x(), d.y(), full), QMX_STATUS_OK) << ctx.error;
  // The full run may differ from the scores-only run by rounding, so a tolerance is used here,
  // while the scorers below must match exactly.
  for (size_t i = 0; i < r.candidate_scores.size(); ++i) {
    EXPECT_NEAR(r.candidate_scores[i], full.candidate_scores[i], 1e-12) << i;
  }
  // The moments are rebuilt from the folds that the sweep reported, so the scorers see the same
  // split without repeating the fold rule.
  const sweep_test::FoldMoments m = sweep_test::fold_moments(d.X, d.Y, 24, 4, 1, r.fold_ids);
  // A separate Config is needed because the one in `call` has just been switched back to the full
  // run.
  Config only;
  only.zad_score_only = 1;
  SweepResult ridge, pls;
  ASSERT_EQ(qmx::core::score_ridge_moment_sweep(&ctx, only, m.all, m.held_out, call.lambdas.data(), 2, ridge),
            QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::score_pls1_moment_sweep(&ctx, only, m.all, m.held_out, call.counts.data(), 3, pls),
            QMX_STATUS_OK);
  const std::vector<double> scores = table_column(r, 3);
  // Two penalties come before three counts, so the joint table splits at row 2. Running both heads
  // together must not alter either head's scores, to the last bit.
  EXPECT_EQ(std::vector<double>(scores.begin(), scores.begin() + 2), table_column(ridge, 3));
  EXPECT_EQ(std::vector<double>(scores.begin() + 2, scores.end()), table_column(pls, 3));
}

TEST(MomentSweep, PlsCountsBeyondTheDataDropOut) {
  // The joint fold fit at 8 fails; the retry reaches 2, and each fold's refit at 8 fails.
  const Data d = sweep_test::rank_five();
  // Both counts lie within the allowed range, so 8 is not refused as an argument; it drops out
  // during fitting and its score becomes infinite.
  Call call;
  call.counts = {2, 8};
  call.heads = 2;
  qmx_context_s ctx;
  SweepResult r;
  ASSERT_EQ(call.run(ctx, d.x(), d.y(), r), QMX_STATUS_OK) << ctx.error;
  const std::vector<double> scores = table_column(r, 3);
  EXPECT_TRUE(std::isfinite(scores[0]));
  EXPECT_EQ(scores[1], kInf);
  EXPECT_EQ(r.selected_candidate_id, 0);
  // The candidate that dropped out is still counted, as it still has a row in the table.
  EXPECT_EQ(r.n_pls_moment_candidates, 2);
  EXPECT_EQ(r.n_pls_moment_cv_fits, 3 + 1);  // the joint fits, then one refit before 8 drops out
  EXPECT_EQ(r.n_pls_materialized_cv_fits, 0);
  EXPECT_EQ(r.oof_predictions.size(), 30u);
}

TEST(MomentSweep, PlsHeadAloneScoresAsTheMomentScorer) {
  // The PLS head alone runs its folds one at a time with one extraction each; its table,
  // fit counters and final model must be those of the scorer that fits every fold's
  // moments for each count it tries, bit for bit, also where folds fail at some counts.
  const auto rank_three_on_training_rows = [](int64_t first, int64_t last) {
    // Column 3 becomes column 0 minus column 1 on rows first to last - 1, so those rows have rank
    // 3 and cannot support a fourth component. The rows outside the range keep four independent
    // columns.
    Data d(24, 4, 1, 81);
    for (int64_t i = first; i < last; ++i) d.X[i * 4 + 3] = d.X[i * 4 + 0] - d.X[i * 4 + 1];
    return d;
  };
  const Data plain(40, 12, 1, 83), rank_five = sweep_test::rank_five();
  // Three folds of 24 rows hold 8 each. Rows 8 to 23 are what fold 0 trains on, and rows 0 to 15
  // what the last fold trains on, so in each set one fold stops at 3 while the other two can reach
  // 4.
  const Data fold0 = rank_three_on_training_rows(8, 24), fold2 = rank_three_on_training_rows(0, 16);
  Config unscaled;
  unscaled.scale_x = 0;
  unscaled.scale_y = 0;
  Config raw_x;
  raw_x.center_x = 0;
  struct Case {
    const char* name;
    const Data& data;
    Config config;
    // Some lists are out of order, so the largest count is not always the last, and a count that
    // fails may come before ones that fit. The results have to stay in the listed order.
    std::vector<int32_t> counts;
  } cases[] = {
      {"every fold fits every count", plain, Config{}, {3, 1, 7, 2}},
      {"unscaled", plain, unscaled, {1, 4, 6}},
      {"X not centred", plain, raw_x, {2, 5}},
      {"no fold reaches 8: the retry reaches 2", rank_five, Config{}, {2, 8}},
      {"no fold reaches 8, counts out of order", rank_five, Config{}, {8, 2, 6, 5, 3}},
      {"fold 0 alone stops at 3", fold0, Config{}, {1, 2, 3, 4}},
      {"fold 0 alone stops at 3, count 4 first", fold0, Config{}, {4, 2}},
      {"the last fold alone stops at 3", fold2, Config{}, {4, 3, 1}},
  };
  for (const Case& c : cases) {
    // The scores-only pass checks the folds by themselves; the second pass adds the final fit on
    // the selected count.
    for (const int32_t score_only : {1, 0}) {
      const std::string what = std::string(c.name) + (score_only ? ", scores only" : ", with the final fit");
      Call call;
      call.config = c.config;
      call.config.zad_score_only = score_only;
      call.counts = c.counts;
      call.heads = 2;
      qmx_context_s ctx;
      SweepResult r;
      ASSERT_EQ(call.run(ctx, c.data.x(), c.data.y(), r), QMX_STATUS_OK) << what << ": " << ctx.error;
      // The records the sweep takes: X's sums about the origin where no fit centres X.
      const sweep_test::FoldMoments m = sweep_test::fold_moments(c.data.X, c.data.Y, c.data.n, c.data.p, 1, r.fold_ids,
                                                                 qmx::core::sweep_sums_about(call.config, false, true));
      SweepResult want;
      ASSERT_EQ(qmx::core::score_pls1_moment_sweep(&ctx, call.config, m.all, m.held_out, c.counts.data(),
                                                   static_cast<int64_t>(c.counts.size()), want),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
      // Exact equality, with no tolerance: extracting components once per fold must take the same
      // arithmetic steps as fitting again for each count.
      EXPECT_EQ(r.candidate_scores, want.candidate_scores) << what;
      EXPECT_EQ(r.n_pls_moment_cv_fits, want.n_pls_moment_cv_fits) << what;
      EXPECT_EQ(r.selected_candidate_id, want.selected_candidate_id) << what;
      // With scores only, the sweep leaves both of these vectors empty, so these two checks say
      // something about the model in the second pass only.
      EXPECT_EQ(r.coefficients, want.coefficients) << what;
      EXPECT_EQ(r.intercept, want.intercept) << what;
    }
  }
}

TEST(MomentSweep, PlsFallsThroughToRowsWhenNoFoldFitsFromMoments) {
  // Fold 0 trains on rows 3..8, whose y is constant: no component exists there, from
  // moments or from rows; y stays integer so that its centred square is exactly 0.
  Data d(9, 2, 1, 61);
  // Rows 0 to 2 form fold 0 and get 0, the other six get 2. The remaining folds train on a mix of
  // both values, so fold 0 alone has no spread in y.
  for (int64_t i = 0; i < 9; ++i) d.Y[i] = i < 3 ? 0.0 : 2.0;
  Call call;
  call.lambdas = {1.0};
  call.counts = {1};
  qmx_context_s ctx;
  SweepResult r;
  ASSERT_EQ(call.run(ctx, d.x(), d.y(), r), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  // Ridge can still be fitted to a constant target, so it has a finite score and wins, and the PLS
  // failure does not surface as an error.
  EXPECT_EQ(r.selected_head_id, 0);
  // A table row has four values and the score is the last, so index 7 is the score of row 1, the
  // single PLS candidate.
  EXPECT_EQ(r.candidate_scores[7], kInf);
  expect_counters(r,
                  {{"n_ridge_moment_candidates", 1},
                   {"n_ridge_moment_cv_fits", 3},
                   {"n_ridge_moment_direct_cv_fits", 3},
                   {"n_ridge_moment_final_fits", 1},
                   {"n_pls_moment_cv_fits", 1},
                   {"n_pls_moment_host_cv_fits", 1},
                   {"n_pls_materialized_cv_fits", 4}},
                  "fall-through");

  // With the PLS head alone nothing scores: the record keeps the table and counts the fits
  // it tried, as a ZAD search reports them for a chain that cannot be fitted.
  call.heads = 2;
  SweepResult none;
  // The data and the count are the same as above; without Ridge there is no other candidate to
  // select, so the failure that was hidden there becomes the status of the call.
  EXPECT_EQ(call.run(ctx, d.x(), d.y(), none), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error,
               "sweep: all candidates failed; PLS with 1 component(s): Y residual became constant at component 0 "
               "(fold 0)");
  EXPECT_EQ(table_column(none, 3), std::vector<double>{kInf});
  expect_counters(
      none, {{"n_pls_moment_cv_fits", 1}, {"n_pls_moment_host_cv_fits", 1}, {"n_pls_materialized_cv_fits", 4}},
      "all failed");
}

TEST(MomentSweep, PlsHeadRefusesAPreprocessingPipeline) {
  const Data d(24, 16, 1, 71);
  // The Config holds a plain pointer to the pipeline, so it must stay alive through both loops and
  // is destroyed by this test after them.
  qmx_pipeline_s* pipeline = nullptr;
  ASSERT_EQ(qmx_pipeline_create(&pipeline), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pipeline_add_operator(pipeline, QMX_OPERATOR_SAVGOL_SMOOTH, nullptr, 0), QMX_STATUS_OK);
  // Masks 2 and 3 both contain the PLS bit and are refused, so asking for Ridge as well does not
  // save the call.
  for (const int32_t heads : {1, 2, 3}) {
    Call call;
    call.config.pipeline = pipeline;
    call.heads = heads;
    qmx_context_s ctx;
    SweepResult r = marked_record();
    if (heads == 1) {
      // Ridge never fits a model through the pipeline.
      EXPECT_EQ(call.run(ctx, d.x(), d.y(), r), QMX_STATUS_OK) << ctx.error;
      continue;
    }
    EXPECT_EQ(call.run(ctx, d.x(), d.y(), r), QMX_STATUS_UNSUPPORTED) << heads;
    EXPECT_STREQ(ctx.error, "sweep PLS head does not support a preprocessing pipeline");
    EXPECT_TRUE(untouched(r));
  }
  // These are head ids, not mask bits: 0 is Ridge and 1 is PLS.
  for (const int32_t head : {0, 1}) {
    Config config;
    config.pipeline = pipeline;
    qmx_context_s ctx;
    SweepResult r = marked_record();
    // The same 2.0 is read as a penalty for Ridge and as a component count for PLS. The final fit
    // can be called without the sweep, so it makes its own refusal, with its own message.
    const qmx_status_t s = qmx::core::run_moment_final_fit(&ctx, config, d.x(), d.y(), head, 2.0, r);
    if (head == 0) {
      EXPECT_EQ(s, QMX_STATUS_OK) << ctx.error;
      continue;
    }
    EXPECT_EQ(s, QMX_STATUS_UNSUPPORTED);
    EXPECT_STREQ(ctx.error, "sweep final PLS fit does not support a preprocessing pipeline");
    EXPECT_TRUE(untouched(r));
  }
  qmx_pipeline_destroy(pipeline);
}

}  // namespace
