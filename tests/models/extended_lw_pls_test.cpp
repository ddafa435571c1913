// Locally weighted PLS: both modes against R pls and a NumPy rewrite of the weighted
// steps, the neighbour lists, the checks of fit and prediction, and the exception rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "fixtures/extended_nonlinear_r.hpp"
#include "fixtures/extended_nonlinear_sklearn.hpp"
#include "models/extended/lw_pls.hpp"
#include "pls_test_support.hpp"
#include "support/alloc_failure.hpp"
#include "sweep/operator_bank.hpp"

namespace {

using ext_test::config_with;
using ext_test::Context;
using ext_test::expect_near_rel;
using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::fit_predict_lw_pls;
using qmx::core::LwPlsResult;
using qmx::core::predict_lw_pls;

namespace rr = extended_nonlinear_r;
namespace sk = extended_nonlinear_sklearn;

// The solver field of the config chooses the LW-PLS mode: SIMPLS means a separate local fit on the
// nearest rows, NIPALS the weighted fit. The argument checks hold for both modes alike, so the
// tests of refusals and of memory failure loop over the two constants and expect the same status
// and text from each.
constexpr qmx_solver_t kKnn = QMX_SOLVER_SIMPLS;
constexpr qmx_solver_t kWeighted = QMX_SOLVER_NIPALS;

// The state a refused fit must leave. It tells most when the record was filled by an earlier
// successful fit, since stale predictions or neighbour lists would then show.
void expect_empty(const LwPlsResult& out) {
  EXPECT_EQ(out.n_samples, 0);
  EXPECT_EQ(out.n_neighbors, 0);
  EXPECT_TRUE(out.predictions.empty());
  EXPECT_TRUE(out.neighbor_indices.empty());
}

// Copies a fixture array because predict_lw_pls takes its training set as vectors. The count n is
// in doubles, not rows, so a matrix needs rows times columns.
std::vector<double> as_vector(const double* v, size_t n) { return std::vector<double>(v, v + n); }

TEST(LwPls, KnnMatchesLocalAutoscaledSimplsOfR) {
  const qmx_matrix_view_t X = rowmajor(rr::kLwX, rr::kLwN, rr::kLwP);
  const qmx_matrix_view_t Y = rowmajor(rr::kLwY, rr::kLwN, 1);
  Context ctx;
  // Plants an old message, so that the empty string expected after the call proves that a
  // successful fit clears the error.
  ctx.set_error("stale");
  LwPlsResult out;
  ASSERT_EQ(fit_predict_lw_pls(ctx, config_with(rr::kLwA, kKnn), X, Y, rr::kLwK, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  EXPECT_EQ(out.n_samples, rr::kLwN);
  EXPECT_EQ(out.n_features, rr::kLwP);
  EXPECT_EQ(out.n_targets, 1);
  EXPECT_EQ(out.n_components, rr::kLwA);
  EXPECT_EQ(out.n_neighbors, rr::kLwK);
  // Must stop the test on failure: the loop below indexes the fixture by the size of the record
  // and would read past its end if the list were longer.
  ASSERT_EQ(out.neighbor_indices.size(), std::size(rr::kLwKnnNeighbours));
  for (size_t e = 0; e < out.neighbor_indices.size(); ++e) {
    EXPECT_EQ(out.neighbor_indices[e], rr::kLwKnnNeighbours[e]) << e;
  }
  expect_near_rel(out.predictions, rr::kLwKnnPredictions, rr::kLwN, 1e-8, "in-sample");

  // New rows through the kept training set.
  const std::vector<double> Xt = as_vector(rr::kLwX, rr::kLwN * rr::kLwP), Yt = as_vector(rr::kLwY, rr::kLwN);
  std::vector<double> pred;
  // No width is passed for the training set, so it has to follow from the size of Xt and the row
  // count. Both must describe the same row-major matrix.
  ASSERT_EQ(predict_lw_pls(ctx, config_with(rr::kLwA, kKnn), Xt, Yt, rr::kLwN, rr::kLwK,
                           rowmajor(rr::kLwQueries, 3, rr::kLwP), pred),
            QMX_STATUS_OK)
      << ctx.error;
  expect_near_rel(pred, rr::kLwKnnQueryPredictions, 3, 1e-8, "new rows");
}

TEST(LwPls, WeightedMatchesTheRewriteOfItsSteps) {
  const qmx_matrix_view_t X = rowmajor(sk::kLwX, sk::kLwN, sk::kLwP);
  const qmx_matrix_view_t Y = rowmajor(sk::kLwY, sk::kLwN, sk::kLwQ);
  Context ctx;
  LwPlsResult out;
  ASSERT_EQ(fit_predict_lw_pls(ctx, config_with(sk::kLwA, kWeighted), X, Y, sk::kLwK, out), QMX_STATUS_OK);
  expect_near_rel(out.predictions, sk::kLwWeighted, sk::kLwN * sk::kLwQ, 1e-10, "in-sample");

  // The neighbour lists are the nearest rows in raw space, each row first.
  for (int64_t i = 0; i < sk::kLwN; ++i) {
    // The lists lie row by row, kLwK entries each. A row is at distance 0 from itself, so it leads
    // its own list unless an identical row with a lower index exists;
    // EqualDistancesListTheLowerIndexFirst covers that case.
    EXPECT_EQ(out.neighbor_indices[i * sk::kLwK], i);
    double previous = 0.0;
    for (int64_t j = 0; j < sk::kLwK; ++j) {
      const int64_t r = out.neighbor_indices[i * sk::kLwK + j];
      double d = 0.0;
      // Squared distances order the rows as the distances do, so no root is taken. Columns are
      // neither centred nor scaled here, which is what ties the lists to raw space.
      for (int64_t c = 0; c < sk::kLwP; ++c) d += std::pow(sk::kLwX[r * sk::kLwP + c] - sk::kLwX[i * sk::kLwP + c], 2);
      EXPECT_GE(d, previous);
      previous = d;
    }
  }

  // F32 views are widened: the same fit as the F64 copy of the rounded values.
  std::vector<float> xf(sk::kLwX, sk::kLwX + sk::kLwN * sk::kLwP), yf(sk::kLwY, sk::kLwY + sk::kLwN * sk::kLwQ);
  // The reference is widened from the rounded floats, not taken from the fixture doubles: those
  // differ by the float rounding and would give a slightly different fit.
  const std::vector<double> xr(xf.begin(), xf.end()), yr(yf.begin(), yf.end());
  LwPlsResult from_f32, from_f64;
  // The strides in these views count elements, not bytes: a row step of kLwP and a column step of
  // 1 describe packed rows of floats.
  ASSERT_EQ(fit_predict_lw_pls(ctx, config_with(sk::kLwA, kWeighted),
                               qmx_matrix_view_t{xf.data(), sk::kLwN, sk::kLwP, sk::kLwP, 1, QMX_DTYPE_F32, 0},
                               qmx_matrix_view_t{yf.data(), sk::kLwN, sk::kLwQ, sk::kLwQ, 1, QMX_DTYPE_F32, 0},
                               sk::kLwK, from_f32),
            QMX_STATUS_OK);
  ASSERT_EQ(fit_predict_lw_pls(ctx, config_with(sk::kLwA, kWeighted), rowmajor(xr, sk::kLwN, sk::kLwP),
                               rowmajor(yr, sk::kLwN, sk::kLwQ), sk::kLwK, from_f64),
            QMX_STATUS_OK);
  // Exact equality is fair because every float converts to double without loss, so both fits start
  // from identical numbers.
  EXPECT_EQ(from_f32.predictions, from_f64.predictions);
}

TEST(LwPls, WeightedFarQueryIsTheUnweightedPls1) {
  const std::vector<double> Xt = as_vector(rr::kLwX, rr::kLwN * rr::kLwP), Yt = as_vector(rr::kLwY, rr::kLwN);
  Context ctx;
  std::vector<double> pred;
  // The query is a single row and the reference an unweighted PLS1 prediction, so distance alone
  // must not make the weights vanish or the call fail; they have to even out over the training
  // rows.
  ASSERT_EQ(predict_lw_pls(ctx, config_with(rr::kLwA, kWeighted), Xt, Yt, rr::kLwN, 5,
                           rowmajor(rr::kLwFarQuery, 1, rr::kLwP), pred),
            QMX_STATUS_OK);
  expect_near_rel(pred, rr::kLwFarPrediction, 1, 1e-8, "far query");
}

TEST(LwPls, WeightedDegenerateData) {
  // All rows zero and a zero query: equal weights, no component, the target means.
  const std::vector<double> zeros(12, 0.0), Y = {1.0, 10.0, 2.0, 20.0, 6.0, 0.0, 3.0, 2.0};
  Context ctx;
  std::vector<double> pred;
  // Two components are asked of data that hold none, yet the call succeeds. This differs from
  // running out part way, which CountsPastTheDataAreRefused expects to fail.
  ASSERT_EQ(predict_lw_pls(ctx, config_with(2, kWeighted), zeros, Y, 4, 3, rowmajor(zeros, 1, 3), pred), QMX_STATUS_OK);
  // Y is 4 rows by 2 targets, row-major: (1 + 2 + 6 + 3) / 4 = 3 and (10 + 20 + 0 + 2) / 4 = 8.
  EXPECT_EQ(pred, (std::vector<double>{3.0, 8.0}));

  // A zero target column: no component, prediction 0.
  const pls_test::Data d = pls_test::make_data(9, 4, 1, 46);
  const std::vector<double> zero_y(9, 0.0);
  LwPlsResult out;
  ASSERT_EQ(fit_predict_lw_pls(ctx, config_with(2, kWeighted), d.x_view(), rowmajor(zero_y, 9, 1), 4, out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.predictions, std::vector<double>(9, 0.0));
}

// A count past what the data hold is refused, never answered by a smaller fit: past p with 1
// before anything is fitted, past the rank with 7 naming the component where the rows ran out
// (20 rows whose last two columns repeat the first two: rank 2).
TEST(LwPls, CountsPastTheDataAreRefused) {
  const pls_test::Data full = pls_test::make_data(20, 4, 1, 51);
  pls_test::Data low = full;
  for (int64_t i = 0; i < low.n; ++i) {
    // Duplicated columns stay duplicated in any subset of rows, so each local neighbourhood is
    // also limited to rank 2, not just the whole matrix.
    low.X[i * 4 + 2] = low.X[i * 4];
    low.X[i * 4 + 3] = low.X[i * 4 + 1];
  }
  struct Case {
    const char* name;
    // A reference, so full and low must outlive the table; low must also have its columns
    // overwritten before the loop reads it.
    const pls_test::Data& d;
    int32_t n_components;
    qmx_status_t status;
    const char* message;  // a part of the message
  };
  const Case cases[] = {
      {"every column", full, 4, QMX_STATUS_OK, ""},
      {"one past p", full, 5, QMX_STATUS_INVALID_ARGUMENT, "n_components upper bound is 4; got 5"},
      {"three past p", full, 7, QMX_STATUS_INVALID_ARGUMENT, "n_components upper bound is 4; got 7"},
      {"the rank", low, 2, QMX_STATUS_OK, ""},
      {"one past the rank", low, 3, QMX_STATUS_NUMERICAL_FAILURE, "at component 2"},
  };
  for (const Case& c : cases) {
    for (const qmx_solver_t mode : {kWeighted, kKnn}) {
      SCOPED_TRACE(std::string(c.name) + (mode == kKnn ? ", knn" : ", weighted"));
      Context ctx;
      LwPlsResult out;
      // Ten neighbours satisfy the lower bound n_components + 1 even for the largest count, 7 + 1
      // = 8, so the neighbour range check cannot be the one that refuses.
      EXPECT_EQ(fit_predict_lw_pls(ctx, config_with(c.n_components, mode), c.d.x_view(), c.d.y_view(), 10, out),
                c.status);
      // Searching for an empty string finds it at position 0, so this check passes for the
      // accepted cases and only constrains the refused ones.
      EXPECT_NE(std::string(ctx.error).find(c.message), std::string::npos) << ctx.error;
      if (c.status != QMX_STATUS_OK) expect_empty(out);
    }
  }
  // New rows are refused alike, the output left empty.
  Context ctx;
  // Starts with values in it, so that an empty vector afterwards shows the call cleared it.
  std::vector<double> pred(3, 1.0);
  EXPECT_EQ(predict_lw_pls(ctx, config_with(3, kWeighted), low.X, low.Y, low.n, 10, rowmajor(low.X, 2, 4), pred),
            QMX_STATUS_NUMERICAL_FAILURE);
  // The component number counts from 0: components 0 and 1 use up the rank of 2, and the third one
  // asked for fails as component 2.
  EXPECT_STREQ(ctx.error, "LW-PLS weights vanished at component 2");
  EXPECT_TRUE(pred.empty());
}

TEST(LwPls, EqualDistancesListTheLowerIndexFirst) {
  // Rows 1 and 3 are the same, as are rows 0 and 2.
  const std::vector<double> X = {0.0, 1.0, 2.0, 2.0, 0.0, 1.0, 2.0, 2.0, 5.0, 5.0};
  const std::vector<double> Y = {1.0, 2.0, 1.5, 2.0, 4.0};
  for (const qmx_solver_t mode : {kWeighted, kKnn}) {
    SCOPED_TRACE(mode);
    Context ctx;
    LwPlsResult out;
    ASSERT_EQ(fit_predict_lw_pls(ctx, config_with(1, mode), rowmajor(X, 5, 2), rowmajor(Y, 5, 1), 3, out),
              QMX_STATUS_OK)
        << ctx.error;
    // The rows are (0,1), (2,2), (0,1), (2,2), (5,5). From row 0 the squared distances are 0, 5,
    // 0, 5, 50, so rows 0 and 2 tie at 0 and the lower index goes first.
    EXPECT_EQ(out.neighbor_indices[0], 0);
    EXPECT_EQ(out.neighbor_indices[1], 2);
    EXPECT_EQ(out.neighbor_indices[2 * 3], 0);  // row 2 finds its twin 0 first
    // A row is therefore not certain to head its own list: row 2 comes second in its list, behind
    // row 0. Code that reads the lists must not take the first entry for the row itself.
    EXPECT_EQ(out.neighbor_indices[2 * 3 + 1], 2);
    EXPECT_EQ(out.neighbor_indices[3 * 3], 1);
  }
}

TEST(LwPls, FitChecksLeaveTheRecordEmpty) {
  const pls_test::Data d = pls_test::make_data(8, 3, 1, 47);
  std::vector<double> with_nan = d.X;
  // Element 5 of the 3-column matrix is row 1, column 2, away from the first row, so the check has
  // to scan beyond it.
  with_nan[5] = std::numeric_limits<double>::quiet_NaN();
  std::vector<int32_t> ints(24, 1);
  qmx_matrix_view_t bad_stride = d.x_view();
  bad_stride.row_stride = -3;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    int32_t n_components, n_neighbors;
    qmx_status_t status;
    const char* message;
  };
  // Some cases also fix the order of the checks. "one row" has 1 component and 1 neighbour, which
  // is below the required 2 as well, yet the message about the data's shape must win.
  const Case cases[] = {
      {"invalid X", bad_stride, d.y_view(), 2, 4, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"I32 Y", d.x_view(), qmx_matrix_view_t{ints.data(), 8, 1, 1, 1, QMX_DTYPE_I32, 0}, 2, 4,
       QMX_STATUS_DTYPE_MISMATCH, "Y dtype must be f64 or f32"},
      {"rows differ", d.x_view(), rowmajor(d.Y, 7, 1), 2, 4, QMX_STATUS_SHAPE_MISMATCH,
       "X and Y row counts must match"},
      {"one row", rowmajor(d.X, 1, 3), rowmajor(d.Y, 1, 1), 1, 1, QMX_STATUS_INVALID_ARGUMENT,
       "LW-PLS requires at least 2 rows, 1 X column and 1 Y column"},
      {"no component", d.x_view(), d.y_view(), 0, 4, QMX_STATUS_INVALID_ARGUMENT,
       "LW-PLS requires at least one PLS component"},
      {"neighbours = components", d.x_view(), d.y_view(), 2, 2, QMX_STATUS_INVALID_ARGUMENT,
       "LW-PLS n_neighbors must be in [n_components + 1, n_samples]"},
      {"neighbours above n", d.x_view(), d.y_view(), 2, 9, QMX_STATUS_INVALID_ARGUMENT,
       "LW-PLS n_neighbors must be in [n_components + 1, n_samples]"},
      {"NaN in X", rowmajor(with_nan, 8, 3), d.y_view(), 2, 4, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf"},
  };
  for (const Case& c : cases) {
    for (const qmx_solver_t mode : {kWeighted, kKnn}) {
      SCOPED_TRACE(std::string(c.name) + (mode == kKnn ? ", knn" : ", weighted"));
      Context ctx;
      LwPlsResult out;
      // Fills the record with a valid fit first; without this, expect_empty would pass on a record
      // the refused call never touched.
      ASSERT_EQ(fit_predict_lw_pls(ctx, config_with(2, mode), d.x_view(), d.y_view(), 4, out), QMX_STATUS_OK);
      Config config = config_with(c.n_components, mode);
      EXPECT_EQ(fit_predict_lw_pls(ctx, config, c.X, c.Y, c.n_neighbors, out), c.status);
      EXPECT_STREQ(ctx.error, c.message);
      expect_empty(out);
    }
  }
  // Every row a neighbour is accepted.
  Context ctx;
  LwPlsResult out;
  // The upper bound is inclusive: 8 neighbours of 8 rows, where the table above refuses 9.
  EXPECT_EQ(fit_predict_lw_pls(ctx, config_with(2, kKnn), d.x_view(), d.y_view(), 8, out), QMX_STATUS_OK);
}

TEST(LwPls, KnnLocalFitRefusalsPassThrough) {
  const pls_test::Data d = pls_test::make_data(8, 3, 1, 48);
  qmx::core::OperatorBank bank;
  Config config = config_with(2, kKnn);
  // The config keeps only the address, so the bank must live through the fit. A
  // default-constructed bank is enough to be refused.
  config.operator_bank = &bank;
  Context ctx;
  LwPlsResult out;
  EXPECT_EQ(fit_predict_lw_pls(ctx, config, d.x_view(), d.y_view(), 4, out), QMX_STATUS_UNSUPPORTED);
  // The text names model_fit, not LW-PLS: the neighbour mode hands back the status and message of
  // its local fit unchanged, while still emptying the record.
  EXPECT_STREQ(ctx.error, "pipelines, operator banks and gating strategies are not yet supported by model_fit");
  expect_empty(out);
}

TEST(LwPls, PredictionChecks) {
  const pls_test::Data d = pls_test::make_data(8, 3, 1, 49);
  // The first two training rows serve as valid queries, so only the argument altered in a case can
  // cause its refusal.
  const qmx_matrix_view_t queries = rowmajor(d.X, 2, 3);
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    int64_t n_train;
    int32_t n_components, n_neighbors;
    qmx_status_t status;
    const char* message;
  };
  // The training set holds 24 values in 8 rows, hence width 3 against 4 in "wider X". With 0
  // training rows the 4 neighbours would be out of range too, but the width message must come
  // first.
  const Case cases[] = {
      {"wider X", rowmajor(d.X, 2, 4), 8, 2, 4, QMX_STATUS_SHAPE_MISMATCH,
       "X width does not match the LW-PLS training set"},
      {"no training row", queries, 0, 2, 4, QMX_STATUS_SHAPE_MISMATCH,
       "X width does not match the LW-PLS training set"},
      {"no component", queries, 8, 0, 4, QMX_STATUS_INVALID_ARGUMENT, "LW-PLS requires at least one PLS component"},
      {"neighbours = components", queries, 8, 2, 2, QMX_STATUS_INVALID_ARGUMENT,
       "LW-PLS n_neighbors must be in [n_components + 1, n_samples]"},
      {"neighbours above n_train", queries, 8, 2, 9, QMX_STATUS_INVALID_ARGUMENT,
       "LW-PLS n_neighbors must be in [n_components + 1, n_samples]"},
  };
  for (const Case& c : cases) {
    for (const qmx_solver_t mode : {kWeighted, kKnn}) {
      SCOPED_TRACE(std::string(c.name) + (mode == kKnn ? ", knn" : ", weighted"));
      Context ctx;
      std::vector<double> pred(3, 1.0);
      EXPECT_EQ(predict_lw_pls(ctx, config_with(c.n_components, mode), d.X, d.Y, c.n_train, c.n_neighbors, c.X, pred),
                c.status);
      EXPECT_STREQ(ctx.error, c.message);
      EXPECT_TRUE(pred.empty());
    }
  }
}

TEST(LwPls, OutOfMemoryIsConverted) {
  const pls_test::Data d = pls_test::make_data(8, 3, 1, 50);
  for (const qmx_solver_t mode : {kWeighted, kKnn}) {
    SCOPED_TRACE(mode);
    Context ctx;
    LwPlsResult out;
    qmx_status_t s;
    {
      // The inner braces limit the guard to the one call, so the checks that follow, which may
      // allocate themselves, run after it is destroyed. The status is declared outside for that
      // reason.
      qmx::testing::FailAllocation fail(3);
      s = fit_predict_lw_pls(ctx, config_with(2, mode), d.x_view(), d.y_view(), 4, out);
    }
    // The failed allocation must come back as a status; an exception leaving the call would end
    // the test here.
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_STREQ(ctx.error, "out of memory while fitting LW-PLS");
    expect_empty(out);

    std::vector<double> pred;
    {
      qmx::testing::FailAllocation fail(2);
      s = predict_lw_pls(ctx, config_with(2, mode), d.X, d.Y, 8, 4, d.x_view(), pred);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    // The context still holds the message of the failed fit, so this also shows that prediction
    // replaces it with its own text.
    EXPECT_STREQ(ctx.error, "out of memory while predicting LW-PLS");
  }
}

}  // namespace
