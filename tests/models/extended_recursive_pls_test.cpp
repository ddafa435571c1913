// Recursive PLS: each prediction is the model road's fit and prediction on its window, the
// pass's own checks in their order, and failures that leave the record empty.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "extended_test_support.hpp"
#include "models/extended/recursive_pls.hpp"
#include "pls_test_support.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/model.h"

namespace {

using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::fit_predict_recursive_pls;
using qmx::core::RecursivePlsResult;

// A failed pass must leave no partial result: both counts are 0 and both vectors are empty. The
// feature, target and component counts are not looked at here.
void expect_empty(const RecursivePlsResult& out) {
  EXPECT_EQ(out.n_samples, 0);
  EXPECT_EQ(out.window_size, 0);
  EXPECT_TRUE(out.predictions.empty());
  EXPECT_TRUE(out.in_window.empty());
}

// Fields not set here keep Config's defaults, deflation among them, so a test that needs a
// particular deflation sets it on the returned copy.
Config config_of(qmx_algorithm_t algorithm, qmx_solver_t solver, int32_t n_components) {
  Config c;
  c.algorithm = algorithm;
  c.solver = solver;
  c.n_components = n_components;
  return c;
}

// Each predicted row is refitted through the C functions on the rows just before it. With 16 rows
// and a window of 9, row 9 comes from rows 0 .. 8 and row 15 from rows 6 .. 14, which gives 7
// predictions.
TEST(RecursivePls, EachRowIsTheModelRoadOnItsWindow) {
  const pls_test::Data d = pls_test::make_data(16, 7, 2, 41);
  struct Case {
    const char* name;
    // Handed to the pass; it differs from the window's config only in the OPLS case, where the
    // pass has to switch algorithm and solver.
    Config config;
    Config window;  // what the window fits are run with
  };
  const Case cases[] = {
      {"SVD-based PLS", config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SVD, 3),
       config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SVD, 3)},
      {"NIPALS", config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, 2),
       config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_NIPALS, 2)},
      {"PCR", config_of(QMX_ALGO_PCR, QMX_SOLVER_SVD, 2), config_of(QMX_ALGO_PCR, QMX_SOLVER_SVD, 2)},
      {"OPLS with the kernel solver becomes SIMPLS PLS", config_of(QMX_ALGO_OPLS, QMX_SOLVER_KERNEL_ALGORITHM, 3),
       config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, 3)},
  };
  constexpr int32_t kWindow = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = c.config;
    // Set on the pass's copy alone: the reference fits run with c.window, whose deflation stays at
    // the default.
    config.deflation = c.config.algorithm == QMX_ALGO_OPLS ? QMX_DEFLATION_ORTHOGONAL : QMX_DEFLATION_REGRESSION;
    Context ctx;
    // Old text put here must be gone after a successful pass, or the empty-string check below
    // fails.
    ctx.set_error("stale");
    RecursivePlsResult out;
    ASSERT_EQ(fit_predict_recursive_pls(ctx, config, d.x_view(), d.y_view(), kWindow, out), QMX_STATUS_OK) << ctx.error;
    EXPECT_STREQ(ctx.error, "");
    EXPECT_EQ(out.n_samples, 16);
    EXPECT_EQ(out.n_features, 7);
    EXPECT_EQ(out.n_targets, 2);
    EXPECT_EQ(out.n_components, c.config.n_components);
    EXPECT_EQ(out.window_size, kWindow);
    for (int64_t i = 0; i < 16; ++i) {
      SCOPED_TRACE(i);
      // Rows 0 .. 8 have fewer than 9 rows before them, so they stay unpredicted: flag 0 and exact
      // zeros. Predictions lie row by row, target k of row i at i * 2 + k.
      if (i < kWindow) {
        EXPECT_EQ(out.in_window[i], 0);
        EXPECT_EQ(out.predictions[i * 2], 0.0);
        EXPECT_EQ(out.predictions[i * 2 + 1], 0.0);
        continue;
      }
      EXPECT_EQ(out.in_window[i], 1);
      // The window ends just before row i. For i = 12 it starts at row 3, element 21 of X and
      // element 6 of Y, and covers rows 3 .. 11, so the predicted row never takes part in its own
      // fit.
      const qmx_matrix_view_t xw = rowmajor(d.X.data() + (i - kWindow) * 7, kWindow, 7);
      const qmx_matrix_view_t yw = rowmajor(d.Y.data() + (i - kWindow) * 2, kWindow, 2);
      const qmx_matrix_view_t xi = rowmajor(d.X.data() + i * 7, 1, 7);
      qmx_model_s* model = nullptr;
      ASSERT_EQ(qmx_model_fit(&ctx, &c.window, &xw, &yw, &model), QMX_STATUS_OK) << ctx.error;
      std::vector<double> want(2);
      const qmx_matrix_view_t want_view = rowmajor(want, 1, 2);
      ASSERT_EQ(qmx_model_predict(&ctx, model, &xi, &want_view), QMX_STATUS_OK);
      // The fit hands over a new model for every row, so each is released before the next row's
      // fit.
      qmx_model_destroy(model);
      // Compared by bits, not within a tolerance: a pass that updated the previous window's fit
      // and rounded differently would fail here.
      pls_test::expect_same_bits({out.predictions[i * 2], out.predictions[i * 2 + 1]}, want, "prediction");
    }
  }
}

// Some cases break two rules, and the message shows which check comes first. Window 1 with 2
// components reports the window, not the count; 5 components with window 5 also exceed the 4
// columns, yet the pass's own comparison with the window answers before any fit.
TEST(RecursivePls, ChecksInTheirOrder) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 42);
  std::vector<float> xf(40, 1.0f), yf(10, 1.0f);
  // Shape, window and component count are all acceptable here, which leaves the data type as the
  // only reason to refuse.
  const qmx_matrix_view_t x32{xf.data(), 10, 4, 4, 1, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t y32{yf.data(), 10, 1, 1, 1, QMX_DTYPE_F32, 0};
  qmx_matrix_view_t bad_y = d.y_view();
  bad_y.col_stride = -1;
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    int32_t window, n_components;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"invalid Y view", d.x_view(), bad_y, 5, 2, QMX_STATUS_INVALID_ARGUMENT, "invalid matrix view"},
      {"rows differ", d.x_view(), rowmajor(d.Y, 9, 1), 5, 2, QMX_STATUS_SHAPE_MISMATCH,
       "X and Y must have the same row count"},
      {"F32 views", x32, y32, 5, 2, QMX_STATUS_DTYPE_MISMATCH, "recursive PLS requires F64 inputs"},
      {"window 1", d.x_view(), d.y_view(), 1, 2, QMX_STATUS_INVALID_ARGUMENT, "window_size must be >= 2; got 1"},
      {"no component", d.x_view(), d.y_view(), 5, 0, QMX_STATUS_INVALID_ARGUMENT, "n_components must be >= 1"},
      {"window above n", d.x_view(), d.y_view(), 11, 2, QMX_STATUS_INVALID_ARGUMENT,
       "window_size (11) must be <= X.rows (10)"},
      {"components = window", d.x_view(), d.y_view(), 5, 5, QMX_STATUS_INVALID_ARGUMENT,
       "n_components (5) must be < window_size (5)"},
      // window - 1 components pass the pass's own test; the window fit then refuses p = 4 < 5.
      {"components = window - 1", d.x_view(), d.y_view(), 6, 5, QMX_STATUS_INVALID_ARGUMENT,
       "n_components upper bound is 4; got 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    RecursivePlsResult out;
    Config config;
    config.n_components = c.n_components;
    EXPECT_EQ(fit_predict_recursive_pls(ctx, config, c.X, c.Y, c.window, out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(out);
  }
}

// A window of all 8 rows is accepted although no row follows it, so the pass succeeds with nothing
// predicted. A window of 7 leaves exactly one prediction, row 7 from rows 0 .. 6.
TEST(RecursivePls, WindowsAtTheEndOfTheData) {
  const pls_test::Data d = pls_test::make_data(8, 3, 1, 43);
  for (const int32_t window : {8, 7}) {
    SCOPED_TRACE(window);
    Context ctx;
    ctx.set_error("stale");
    RecursivePlsResult out;
    ASSERT_EQ(fit_predict_recursive_pls(ctx, config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, 2), d.x_view(),
                                        d.y_view(), window, out),
              QMX_STATUS_OK);
    EXPECT_STREQ(ctx.error, "");
    for (int64_t i = 0; i < 8; ++i) {
      const bool predicted = window == 7 && i == 7;
      EXPECT_EQ(out.in_window[i], predicted ? 1 : 0) << i;
      if (!predicted) {
        EXPECT_EQ(out.predictions[i], 0.0) << i;
      }
    }
    // Only shows that the last row was written; its value is not compared with a reference here.
    if (window == 7) {
      EXPECT_NE(out.predictions[7], 0.0);
    }
  }
}

TEST(RecursivePls, WindowFitRefusalsPassThrough) {
  const pls_test::Data d = pls_test::make_data(20, 24, 1, 44);
  // The config holds only a pointer to this pipeline, so it must outlive both calls below.
  qmx::core::Pipeline pipeline;
  pipeline.entries = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_SMOOTH, {}}};
  Config config = config_of(QMX_ALGO_PCR, QMX_SOLVER_SVD, 2);
  config.pipeline = &pipeline;
  Context ctx;
  RecursivePlsResult out;
  // The refusal comes from the window's model fit, and its status and wording must reach the
  // caller unchanged.
  EXPECT_EQ(fit_predict_recursive_pls(ctx, config, d.x_view(), d.y_view(), 12, out), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "model_fit supports the SNV/Savitzky-Golay pipeline only with PLS regression");
  expect_empty(out);

  // With PLS regression the pipeline runs inside every window fit.
  config.algorithm = QMX_ALGO_PLS_REGRESSION;
  // Context and record are reused after the refusal, so a failed pass must not hinder the next
  // one. Row 12 is the first with 12 rows before it.
  ASSERT_EQ(fit_predict_recursive_pls(ctx, config, d.x_view(), d.y_view(), 12, out), QMX_STATUS_OK) << ctx.error;
  EXPECT_EQ(out.in_window[12], 1);
}

// A missing value ends the pass at the first window fit or prediction that reads it, and is
// named in the caller's rows, not by its place in the window or the predicted row's copy.
TEST(RecursivePls, MissingValuesNamedInTheCallersRows) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    bool in_y;
    int64_t row, col;
    double value;
    const char* message;
  };
  // The window is 6. Without translation, row 9 would be reported as row 0 of its one-row copy,
  // and Y's row 10 as row 5 of its window.
  const Case cases[] = {
      // Row 9 is first read as the row predicted after the window of rows 3 .. 8.
      {"X row predicted", false, 9, 3, std::nan(""), "X contains NaN or Inf at row 9 col 3"},
      // Row 2 is read by the first window, at its own place there.
      {"X row in the first window", false, 2, 0, kInf, "X contains NaN or Inf at row 2 col 0"},
      // Y's row 10 is first read by the window of rows 5 .. 10, as its last row.
      {"Y row in a later window", true, 10, 1, -kInf, "Y contains NaN or Inf at row 10 col 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case because the next line overwrites one element: X's row 9, column 3 is
    // element 9 * 5 + 3 = 48, Y's row 10, column 1 is element 10 * 2 + 1 = 21.
    pls_test::Data d = pls_test::make_data(14, 5, 2, 46);
    (c.in_y ? d.Y : d.X)[static_cast<size_t>(c.row * (c.in_y ? d.q : d.p) + c.col)] = c.value;
    Context ctx;
    RecursivePlsResult out;
    EXPECT_EQ(fit_predict_recursive_pls(ctx, config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, 2), d.x_view(),
                                        d.y_view(), 6, out),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
    // In the first case rows 6, 7 and 8 can be predicted before row 9 is read, so predictions
    // already made must be dropped too.
    expect_empty(out);
  }
}

TEST(RecursivePls, OutOfMemoryEmptiesTheRecord) {
  const pls_test::Data d = pls_test::make_data(10, 4, 1, 45);
  Context ctx;
  RecursivePlsResult out;
  for (const long after : {0L, 6L}) {
    SCOPED_TRACE(after);
    // Declared outside the inner block so that the status outlives the allocation guard.
    qmx_status_t s;
    {
      // The guard ends with this block, before the expectations, which may need memory themselves.
      qmx::testing::FailAllocation fail(after);
      s = fit_predict_recursive_pls(ctx, config_of(QMX_ALGO_PLS_REGRESSION, QMX_SOLVER_SIMPLS, 2), d.x_view(),
                                    d.y_view(), 5, out);
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_STREQ(ctx.error, "out of memory in recursive PLS");
    expect_empty(out);
  }
}

}  // namespace
