// The chain: parameter resolution with its exact messages, the order of fit and transform
// checks, supervised Y handling, element types, strides and in-place use, and the transform
// carrying blocks of rows through the chain as the whole matrix would go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "preprocessing/pipeline/pipeline_test_util.hpp"
#include "preprocessing/pipeline/steps.hpp"

namespace {

using pipeline_test::f64_view;
using pipeline_test::fit_transform;
using pipeline_test::make_pipeline;
using pipeline_test::OperatorEntry;
using pipeline_test::Pipeline;
using pipeline_test::spectra;

constexpr int64_t kRows = 6;
constexpr int64_t kCols = 24;

struct ParamCase {
  int32_t kind;
  std::vector<double> params;
  qmx_status_t status;
  const char* message;               // on failure
  std::vector<double> recorded = {};  // array1 on success, where the kind records parameters
};

// One entry fitted on a 6 x 24 matrix (Y given, so the supervised kinds can fit).
TEST(PipelineFit, ParameterResolution) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ParamCase cases[] = {
      {0, {1}, QMX_STATUS_INVALID_ARGUMENT, "identity does not accept parameters in this release"},
      {1, {0}, QMX_STATUS_INVALID_ARGUMENT, "center does not accept parameters in this release"},
      {2, {1}, QMX_STATUS_INVALID_ARGUMENT, "autoscale does not accept parameters in this release"},
      {3, {1}, QMX_STATUS_INVALID_ARGUMENT, "pareto scale does not accept parameters in this release"},
      {4, {1}, QMX_STATUS_INVALID_ARGUMENT, "SNV does not accept parameters in this release"},
      {5, {1, 2}, QMX_STATUS_INVALID_ARGUMENT, "MSC does not accept parameters in this release"},
      {6, {}, QMX_STATUS_OK, "", {2}},
      {6, {1, 2}, QMX_STATUS_INVALID_ARGUMENT, "EMSC expects zero params or one polynomial degree param"},
      {6, {6}, QMX_STATUS_INVALID_ARGUMENT, "EMSC polynomial degree must be an integer in [0, 5]"},
      {7, {}, QMX_STATUS_OK, "", {1}},
      {7, {2.5}, QMX_STATUS_INVALID_ARGUMENT, "detrend polynomial degree must be an integer in [0, 5]"},
      {7, {}, QMX_STATUS_OK, "", {1}},
      {7, {1, 1}, QMX_STATUS_INVALID_ARGUMENT, "detrend polynomial expects zero params or one degree param"},
      {8, {}, QMX_STATUS_OK, "", {11, 3, 0, 1}},
      {8, {11, 3}, QMX_STATUS_OK, "", {11, 3, 0, 1}},
      {8, {11.0000000000001, 3}, QMX_STATUS_OK, "", {11, 3, 0, 1}},
      {8, {10, 3}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay window length must be an odd integer in [3, 501]"},
      {8, {11.001, 3}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay window length must be an integer in [3, 501]"},
      {8, {nan, 3}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay window length must be an integer in [3, 501]"},
      {8, {503, 3}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay window length must be an integer in [3, 501]"},
      {8, {11, 501}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay polynomial degree must be an integer in [0, 500]"},
      {8, {5, 5}, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay polynomial degree must be non-negative and smaller than the window length"},
      {8, {11}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay smooth expects zero params or window/poly_degree"},
      {8, {501, 500}, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay polynomial degree 500 is too high for accurate weights at window length 501"},
      {9, {101, 51, 2}, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay polynomial degree 51 is too high for accurate weights at window length 101"},
      {9, {}, QMX_STATUS_OK, "", {11, 3, 1, 1}},
      {9, {7, 2, 1, 0.5}, QMX_STATUS_OK, "", {7, 2, 1, 0.5}},
      {9, {7, 1, 2}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay derivative order must not exceed polynomial degree"},
      {9, {7, 2, 3}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay derivative order must be an integer in [1, 2]"},
      {9, {7, 2, 1, 0}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay delta must be finite and positive"},
      {9, {7, 2, 1, inf}, QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay delta must be finite and positive"},
      {9, {7, 2}, QMX_STATUS_INVALID_ARGUMENT,
       "Savitzky-Golay derivative expects zero params or window/poly_degree/derivative_order[/delta]"},
      {10, {}, QMX_STATUS_OK, "", {5, 3, 1}},
      {10, {101, 1, 4}, QMX_STATUS_INVALID_ARGUMENT, "Norris-Williams filter length must not exceed 501"},
      {10, {51, 51, 4}, QMX_STATUS_OK, "", {51, 51, 4}},
      {10, {4, 3, 1}, QMX_STATUS_INVALID_ARGUMENT, "Norris-Williams segment size must be an odd integer in [1, 101]"},
      {10, {5, 2, 1}, QMX_STATUS_INVALID_ARGUMENT, "Norris-Williams gap size must be an odd integer in [1, 101]"},
      {10, {5, 103, 1}, QMX_STATUS_INVALID_ARGUMENT, "Norris-Williams gap size must be an integer in [1, 101]"},
      {10, {5, 3, 5}, QMX_STATUS_INVALID_ARGUMENT, "Norris-Williams derivative order must be an integer in [1, 4]"},
      {10, {5, 3}, QMX_STATUS_INVALID_ARGUMENT, "Norris-Williams expects zero params or segment/gap/derivative_order"},
      {11, {}, QMX_STATUS_OK, "", {1e5, 0.001, 10}},
      {11, {0, 0.1, 5}, QMX_STATUS_INVALID_ARGUMENT, "ASLS lambda must be finite and positive"},
      {11, {10, 1, 5}, QMX_STATUS_INVALID_ARGUMENT, "ASLS asymmetry must be finite and in (0, 1)"},
      {11, {10, 0.1, 101}, QMX_STATUS_INVALID_ARGUMENT, "ASLS iteration count must be an integer in [1, 100]"},
      {11, {10, 0.1}, QMX_STATUS_INVALID_ARGUMENT, "ASLS baseline expects zero params or lambda/asymmetry/iterations"},
      {12, {}, QMX_STATUS_OK, ""},
      {12, {0, 1e-3}, QMX_STATUS_INVALID_ARGUMENT, "OSC max_iter must be an integer in [1, 1000]"},
      {12, {10, -1}, QMX_STATUS_INVALID_ARGUMENT, "OSC tol must be finite and positive"},
      {12, {10}, QMX_STATUS_INVALID_ARGUMENT, "OSC expects zero params or max_iter/tol"},
      {13, {20, 1e-6}, QMX_STATUS_OK, ""},
      {13, {1001, 1e-3}, QMX_STATUS_INVALID_ARGUMENT, "EPO max_iter must be an integer in [1, 1000]"},
      {13, {10, nan}, QMX_STATUS_INVALID_ARGUMENT, "EPO tol must be finite and positive"},
      {13, {}, QMX_STATUS_OK, ""},
      {13, {1, 2, 3}, QMX_STATUS_INVALID_ARGUMENT, "EPO expects zero params or max_iter/tol"},
      {14, {}, QMX_STATUS_OK, "", {1, 0}},
      {14, {21, 0}, QMX_STATUS_INVALID_ARGUMENT, "wavelet denoise levels must be an integer in [0, 20]"},
      {14, {2, -0.5}, QMX_STATUS_INVALID_ARGUMENT, "wavelet denoise threshold must be finite and non-negative"},
      {14, {2}, QMX_STATUS_INVALID_ARGUMENT, "wavelet denoise expects zero params or levels/threshold"},
  };
  const std::vector<double> X = spectra(kRows, kCols);
  const std::vector<double> Y = spectra(kRows, 2, 9);
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " with " << c.params.size() << " params");
    auto p = make_pipeline({{c.kind, c.params}});
    qmx::core::Context ctx;
    const auto xv = f64_view(X, kRows, kCols);
    const auto yv = f64_view(Y, kRows, 2);
    EXPECT_EQ(p.fit(&ctx, xv, &yv), c.status);
    if (c.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, c.message);
      EXPECT_FALSE(p.fitted);
      continue;
    }
    EXPECT_STREQ(ctx.error, "");
    ASSERT_EQ(p.states.size(), 1u);
    EXPECT_EQ(p.states[0].kind, c.kind);
    EXPECT_EQ(p.states[0].n_features, kCols);
    if (!c.recorded.empty()) {
      EXPECT_EQ(p.states[0].array1, c.recorded);
    }
    // The entry keeps the parameters as given.
    EXPECT_EQ(p.entries[0].params.size(), c.params.size());
  }
}

TEST(PipelineFit, StatesHoldTheFittedStatistics) {
  // Column means 2 and 5; sample deviations 1 and 3.
  const std::vector<double> X = {1, 2, 2, 5, 3, 8};
  struct Case {
    int32_t kind;
    std::vector<double> array0, array1;
  } cases[] = {
      {QMX_OPERATOR_CENTER, {2, 5}, {1, 1}},
      {QMX_OPERATOR_AUTOSCALE, {2, 5}, {1, 3}},
      {QMX_OPERATOR_PARETO, {2, 5}, {1, std::sqrt(3.0)}},
      {QMX_OPERATOR_MSC, {2, 5}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto p = make_pipeline({{c.kind, {}}});
    qmx::core::Context ctx;
    ASSERT_EQ(p.fit(&ctx, f64_view(X, 3, 2), nullptr), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(p.states[0].array0, c.array0);
    EXPECT_EQ(p.states[0].array1, c.array1);
    EXPECT_TRUE(p.states[0].array2.empty());
  }
  // A constant column keeps scale 1 rather than dividing by 0; one row divides by 1.
  const std::vector<double> constant = {4, 1, 4, 3};
  auto p = make_pipeline({{QMX_OPERATOR_AUTOSCALE, {}}});
  qmx::core::Context ctx;
  ASSERT_EQ(p.fit(&ctx, f64_view(constant, 2, 2), nullptr), QMX_STATUS_OK);
  EXPECT_EQ(p.states[0].array1, (std::vector<double>{1, std::sqrt(2.0)}));
  ASSERT_EQ(p.fit(&ctx, f64_view(constant, 1, 4), nullptr), QMX_STATUS_OK);
  EXPECT_EQ(p.states[0].array1, (std::vector<double>{1, 1, 1, 1}));
}

TEST(PipelineFit, FitChecksInOrder) {
  std::vector<double> X = spectra(3, 4);
  std::vector<float> Xf(X.begin(), X.end());
  const std::vector<int32_t> Xi(12, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> Xnan = X;
  Xnan[2 * 4 + 1] = nan;
  std::vector<double> Xinf = X;
  Xinf[5] = -std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    qmx_matrix_view_t x;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"negative rows", {X.data(), -1, 4, 4, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "X matrix view is invalid: invalid argument"},
      {"negative stride", {X.data(), 3, 4, -4, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_STRIDE_INVALID,
       "X matrix view is invalid: stride invalid"},
      {"null data", {nullptr, 3, 4, 4, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_NULL_POINTER,
       "X matrix view is invalid: null pointer"},
      {"i32", {const_cast<int32_t*>(Xi.data()), 3, 4, 4, 1, QMX_DTYPE_I32, 0}, QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"no rows", {nullptr, 0, 4, 4, 1, QMX_DTYPE_F64, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "pipeline fit requires at least 1 row and 1 column"},
      {"NaN", f64_view(Xnan, 3, 4), QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 2 col 1"},
      {"infinity", f64_view(Xinf, 3, 4), QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 1 col 1"},
      {"f32", {Xf.data(), 3, 4, 4, 1, QMX_DTYPE_F32, 0}, QMX_STATUS_OK, ""},
      // Column-major storage of the same matrix.
      {"strided", {X.data(), 4, 3, 1, 4, QMX_DTYPE_F64, 0}, QMX_STATUS_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pipeline({{QMX_OPERATOR_CENTER, {}}});
    qmx::core::Context ctx;
    ctx.set_error("stale");
    EXPECT_EQ(p.fit(&ctx, c.x, nullptr), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(p.fitted, c.status == QMX_STATUS_OK);
  }
}

TEST(PipelineFit, FailedFitDropsThePreviousFit) {
  const std::vector<double> X = spectra(4, 12);
  // Kind 16 is refused only once the steps before it have fitted, and those states go too.
  auto p = make_pipeline({{QMX_OPERATOR_CENTER, {}}, {QMX_OPERATOR_WHITTAKER, {}}});
  qmx::core::Context ctx;
  EXPECT_EQ(p.fit(&ctx, f64_view(X, 4, 12), nullptr), QMX_STATUS_NOT_IMPLEMENTED);
  EXPECT_STREQ(ctx.error, "pipeline operator 16 is not implemented in this release");
  EXPECT_FALSE(p.fitted);
  EXPECT_TRUE(p.states.empty());
  // An earlier failing step is reported instead of the unimplemented kind.
  auto q = make_pipeline({{QMX_OPERATOR_ASLS, {1, 2, 3}}, {QMX_OPERATOR_WHITTAKER, {}}});
  EXPECT_EQ(q.fit(&ctx, f64_view(X, 4, 12), nullptr), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ASLS asymmetry must be finite and in (0, 1)");

  // A fitted pipeline refitted on data that fails keeps its entries but nothing else.
  auto r = make_pipeline({{QMX_OPERATOR_MSC, {}}});
  ASSERT_EQ(r.fit(&ctx, f64_view(X, 4, 12), nullptr), QMX_STATUS_OK);
  const std::vector<double> flat(8, 3.0);
  EXPECT_EQ(r.fit(&ctx, f64_view(flat, 2, 4), nullptr), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_FALSE(r.fitted);
  EXPECT_TRUE(r.states.empty());
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.n_features, 12);
}

// Finite data whose column sums overflow would leave a state no buffer holds: the fit answers
// 7 naming the step and its list instead, and leaves the pipeline unfitted.
TEST(PipelineFit, NonFiniteStatisticsAreRefused) {
  const double big = std::numeric_limits<double>::max();
  const std::vector<double> X = {1, big, 2, big, 3, big};  // 3 x 2, column 1 sums past the doubles
  struct Case {
    const char* name;
    std::vector<qmx::core::OperatorEntry> chain;
    const char* message;
  } cases[] = {
      {"centring", {{QMX_OPERATOR_CENTER, {}}},
       "pipeline operator 0 fitted a non-finite value in 'array0' from finite input"},
      {"autoscaling after the identity", {{QMX_OPERATOR_IDENTITY, {}}, {QMX_OPERATOR_AUTOSCALE, {}}},
       "pipeline operator 1 fitted a non-finite value in 'array0' from finite input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.entries = c.chain;
    qmx::core::Context ctx;
    EXPECT_EQ(p.fit(&ctx, f64_view(X, 3, 2), nullptr), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_FALSE(p.fitted);
    EXPECT_TRUE(p.states.empty());
  }
}

TEST(PipelineFit, SupervisedYChecks) {
  const std::vector<double> X = spectra(kRows, kCols);
  const std::vector<double> Y = spectra(kRows, 2, 3);
  std::vector<double> Ynan = Y;
  Ynan[2 * 2 + 1] = std::numeric_limits<double>::quiet_NaN();
  const qmx_matrix_view_t good = f64_view(Y, kRows, 2);
  struct Case {
    const char* name;
    std::vector<qmx::core::OperatorEntry> entries;
    const qmx_matrix_view_t* y;
    qmx_matrix_view_t y_view;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      // Y is tested once before any step: neither SNV nor a step with bad parameters runs.
      {"null Y with OSC after SNV", {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_OSC, {}}}, nullptr, {},
       QMX_STATUS_INVALID_ARGUMENT, "supervised pipeline operator requires a non-null Y matrix at fit"},
      {"null Y with EPO after a bad step", {{QMX_OPERATOR_ASLS, {1, 2}}, {QMX_OPERATOR_EPO, {}}}, nullptr, {},
       QMX_STATUS_INVALID_ARGUMENT, "supervised pipeline operator requires a non-null Y matrix at fit"},
      {"invalid Y", {{QMX_OPERATOR_OSC, {}}}, &good, {const_cast<double*>(Y.data()), kRows, 2, 2, -1, QMX_DTYPE_F64, 0},
       QMX_STATUS_STRIDE_INVALID, "Y matrix view is invalid: stride invalid"},
      {"i64 Y", {{QMX_OPERATOR_OSC, {}}}, &good, {const_cast<double*>(Y.data()), kRows, 2, 2, 1, QMX_DTYPE_I64, 0},
       QMX_STATUS_DTYPE_MISMATCH, "Y dtype must be f64 or f32"},
      {"Y rows", {{QMX_OPERATOR_EPO, {}}}, &good, f64_view(Y, kRows - 1, 2), QMX_STATUS_SHAPE_MISMATCH,
       "Y rows (5) must match X rows (6) for supervised preprocessing"},
      {"Y without columns", {{QMX_OPERATOR_EPO, {}}}, &good, f64_view(Y, kRows, 0), QMX_STATUS_INVALID_ARGUMENT,
       "supervised preprocessing requires at least one Y column"},
      {"NaN in Y", {{QMX_OPERATOR_OSC, {}}}, &good, f64_view(Ynan, kRows, 2), QMX_STATUS_INVALID_ARGUMENT,
       "Y contains NaN or Inf at row 2 col 1"},
      // Unsupervised chains never look at Y.
      {"NaN in Y without a supervised step", {{QMX_OPERATOR_SNV, {}}}, &good, f64_view(Ynan, kRows, 2),
       QMX_STATUS_OK, ""},
      {"null Y without a supervised step", {{QMX_OPERATOR_SNV, {}}}, nullptr, {}, QMX_STATUS_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.entries = c.entries;
    qmx::core::Context ctx;
    EXPECT_EQ(p.fit(&ctx, f64_view(X, kRows, kCols), c.y == nullptr ? nullptr : &c.y_view), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    EXPECT_EQ(p.states.size(), c.status == QMX_STATUS_OK ? c.entries.size() : 0u);
  }
}

TEST(PipelineTransform, ChecksInOrderAndLeavesTheOutputAlone) {
  const std::vector<double> X = spectra(kRows, kCols);
  auto p = make_pipeline({{QMX_OPERATOR_MSC, {}}});
  qmx::core::Context ctx;
  {
    std::vector<double> out(X.size(), 7.0);
    EXPECT_EQ(p.transform(&ctx, f64_view(X, kRows, kCols), f64_view(out, kRows, kCols)), QMX_STATUS_NOT_FITTED);
    EXPECT_STREQ(ctx.error, "pipeline is not fitted");
  }
  ASSERT_EQ(p.fit(&ctx, f64_view(X, kRows, kCols), nullptr), QMX_STATUS_OK);
  std::vector<double> wide = spectra(2, kCols + 1);
  std::vector<double> flat(kCols * 2, 1.0);
  std::copy(X.begin(), X.begin() + kCols, flat.begin());  // row 0 fine, row 1 constant
  std::vector<int64_t> ints(kCols * 2);
  const std::vector<double> nan_row(kCols, NAN);
  std::vector<double> out(static_cast<size_t>(2 * (kCols + 1)), 7.0);
  struct Case {
    const char* name;
    qmx_matrix_view_t x, out;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"invalid X", {nullptr, 2, kCols, kCols, 1, QMX_DTYPE_F64, 0}, f64_view(out, 2, kCols), QMX_STATUS_NULL_POINTER,
       "X matrix view is invalid: null pointer"},
      {"i64 X", {ints.data(), 2, kCols, kCols, 1, QMX_DTYPE_I64, 0}, f64_view(out, 2, kCols),
       QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
      {"invalid output", f64_view(X, 2, kCols), {out.data(), 2, kCols, kCols, 1, static_cast<qmx_dtype_t>(9), 0},
       QMX_STATUS_INVALID_ARGUMENT, "output matrix view is invalid: invalid argument"},
      {"i32 output", f64_view(X, 2, kCols), {out.data(), 2, kCols, kCols, 1, QMX_DTYPE_I32, 0},
       QMX_STATUS_DTYPE_MISMATCH, "output dtype must be f64 or f32"},
      {"one more column", f64_view(wide, 2, kCols + 1), f64_view(out, 2, kCols + 1), QMX_STATUS_SHAPE_MISMATCH,
       "X cols (25) must match fitted pipeline cols (24)"},
      {"output rows", f64_view(X, 2, kCols), f64_view(out, 1, kCols), QMX_STATUS_SHAPE_MISMATCH,
       "pipeline output shape must match X shape"},
      {"NaN after the shape checks", f64_view(nan_row, 1, kCols), f64_view(out, 1, kCols),
       QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 0 col 0"},
      // Row 0 succeeds, row 1 fails: nothing is written.
      {"failing step", f64_view(flat, 2, kCols), f64_view(out, 2, kCols), QMX_STATUS_NUMERICAL_FAILURE,
       "MSC slope vanished at row 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.transform(&ctx, c.x, c.out), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    for (double v : out) ASSERT_EQ(v, 7.0);
  }
}

TEST(PipelineTransform, ElementTypesStridesAndInPlace) {
  const std::vector<double> X = spectra(kRows, kCols);
  auto p = make_pipeline({{QMX_OPERATOR_AUTOSCALE, {}}, {QMX_OPERATOR_DETREND, {}}});
  qmx::core::Context ctx;
  ASSERT_EQ(p.fit(&ctx, f64_view(X, kRows, kCols), nullptr), QMX_STATUS_OK);
  std::vector<double> expected(X.size());
  ASSERT_EQ(p.transform(&ctx, f64_view(X, kRows, kCols), f64_view(expected, kRows, kCols)), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");

  // In place.
  std::vector<double> in_place = X;
  ASSERT_EQ(p.transform(&ctx, f64_view(in_place, kRows, kCols), f64_view(in_place, kRows, kCols)), QMX_STATUS_OK);
  EXPECT_EQ(in_place, expected);

  // Column-major input and a padded row-major output.
  std::vector<double> colmajor(X.size());
  for (int64_t r = 0; r < kRows; ++r)
    for (int64_t j = 0; j < kCols; ++j) colmajor[j * kRows + r] = X[r * kCols + j];
  std::vector<double> padded(static_cast<size_t>(kRows * (kCols + 3)), -1.0);
  ASSERT_EQ(p.transform(&ctx, {colmajor.data(), kRows, kCols, 1, kRows, QMX_DTYPE_F64, 0},
                        {padded.data(), kRows, kCols, kCols + 3, 1, QMX_DTYPE_F64, 0}),
            QMX_STATUS_OK);
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t j = 0; j < kCols; ++j) EXPECT_EQ(padded[r * (kCols + 3) + j], expected[r * kCols + j]);
    for (int64_t j = kCols; j < kCols + 3; ++j) EXPECT_EQ(padded[r * (kCols + 3) + j], -1.0);
  }

  // f32 in, f32 out: widened on the way in, rounded on the way out.
  std::vector<float> xf(X.begin(), X.end());
  std::vector<double> widened(xf.begin(), xf.end());
  std::vector<double> expected_from_f32(X.size());
  ASSERT_EQ(p.transform(&ctx, f64_view(widened, kRows, kCols), f64_view(expected_from_f32, kRows, kCols)),
            QMX_STATUS_OK);
  std::vector<float> outf(X.size());
  ASSERT_EQ(p.transform(&ctx, {xf.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F32, 0},
                        {outf.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F32, 0}),
            QMX_STATUS_OK);
  for (size_t i = 0; i < outf.size(); ++i) EXPECT_EQ(outf[i], static_cast<float>(expected_from_f32[i]));

  // Zero rows is a valid transform.
  EXPECT_EQ(p.transform(&ctx, {nullptr, 0, kCols, kCols, 1, QMX_DTYPE_F64, 0},
                        {nullptr, 0, kCols, kCols, 1, QMX_DTYPE_F32, 0}),
            QMX_STATUS_OK);
}

TEST(PipelineTransform, EmptyChainCopiesAcrossElementTypes) {
  Pipeline p;
  const std::vector<double> X = {1.5, -2.25, 1e300, 3.0};
  qmx::core::Context ctx;
  ASSERT_EQ(p.fit(&ctx, f64_view(X, 2, 2), nullptr), QMX_STATUS_OK);
  EXPECT_TRUE(p.fitted);
  EXPECT_EQ(p.n_features, 2);
  std::vector<float> out(4, -1.0f);
  // 1e300 has no finite float: the copy would write an infinity from finite input.
  EXPECT_EQ(p.transform(&ctx, f64_view(X, 2, 2), {out.data(), 2, 2, 2, 1, QMX_DTYPE_F32, 0}),
            QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "pipeline wrote a non-finite value at row 1, column 0 from finite input");
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
  const std::vector<double> in_range = {1.5, -2.25, 3e38, 3.0};
  ASSERT_EQ(p.transform(&ctx, f64_view(in_range, 2, 2), {out.data(), 2, 2, 2, 1, QMX_DTYPE_F32, 0}), QMX_STATUS_OK);
  EXPECT_EQ(out, (std::vector<float>{1.5f, -2.25f, 3e38f, 3.0f}));
}

TEST(PipelineTransform, FittedStatesNotConsultingEntries) {
  const std::vector<double> X = spectra(kRows, kCols);
  auto p = make_pipeline({{QMX_OPERATOR_EMSC, {}}});
  qmx::core::Context ctx;
  ASSERT_EQ(p.fit(&ctx, f64_view(X, kRows, kCols), nullptr), QMX_STATUS_OK);
  std::vector<double> out(X.size());
  struct Case {
    int32_t kind;
    const char* message;
  } cases[] = {
      {QMX_OPERATOR_EMSC, "fitted EMSC operator is missing its degree"},
      {QMX_OPERATOR_DETREND, "fitted detrend operator is missing its degree"},
      {QMX_OPERATOR_SAVGOL_SMOOTH, "fitted Savitzky-Golay operator is missing parameters"},
      {QMX_OPERATOR_SAVGOL_DERIVATIVE, "fitted Savitzky-Golay operator is missing parameters"},
      {QMX_OPERATOR_NORRIS_WILLIAMS, "fitted Norris-Williams operator is missing parameters"},
      {QMX_OPERATOR_ASLS, "fitted ASLS operator is missing parameters"},
      {QMX_OPERATOR_OSC, "OSC fitted state has inconsistent dimensions"},
      {QMX_OPERATOR_EPO, "EPO fitted state has inconsistent dimensions"},
      {QMX_OPERATOR_WAVELET_DENOISE, "fitted wavelet denoise operator is missing parameters"},
      {QMX_OPERATOR_FINITE_DIFFERENCE, "fitted pipeline contains an unsupported operator"},
      {-1, "fitted pipeline contains an unsupported operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Pipeline broken = p;
    broken.states[0] = {c.kind, kCols, {}, {}, {}, {}};
    EXPECT_EQ(broken.transform(&ctx, f64_view(X, kRows, kCols), f64_view(out, kRows, kCols)),
              QMX_STATUS_INTERNAL_ERROR);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

// Every fitted state applied to the whole matrix, one step after the other: what a transform
// must give, whatever blocks of rows it carries through the chain.
std::vector<double> step_by_step(const Pipeline& p, std::vector<double> x, int64_t rows, int64_t cols) {
  std::vector<double> y(x.size());
  for (const auto& state : p.states) {
    const auto* rule = qmx::core::pipeline_ops::operator_rule(state.kind);
    EXPECT_NE(rule, nullptr);
    if (rule == nullptr) return {};
    EXPECT_EQ(rule->apply(nullptr, state, x.data(), rows, cols, y.data()), QMX_STATUS_OK);
    x.swap(y);
  }
  return x;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A chain through every kind, on widths whose blocks hold 8 rows (21 rows: blocks of 8, 8
// and 5) and 1 row, read from contiguous doubles, from floats and from a column-major view,
// written to doubles, to floats, in place, to padded rows and to an array of the caller's own.
TEST(PipelineTransform, RowBlocksGiveTheWholeMatrixBits) {
  // Ending with a step that must not write over the rows it reads.
  const std::vector<OperatorEntry> chain = {
      {QMX_OPERATOR_IDENTITY, {}},
      {QMX_OPERATOR_MSC, {}},
      {QMX_OPERATOR_EMSC, {1}},
      {QMX_OPERATOR_SNV, {}},
      {QMX_OPERATOR_SAVGOL_SMOOTH, {7, 2}},
      {QMX_OPERATOR_SAVGOL_DERIVATIVE, {11, 2, 1}},
      {QMX_OPERATOR_DETREND, {1}},
      {QMX_OPERATOR_ASLS, {1e4, 0.05, 3}},
      {QMX_OPERATOR_WAVELET_DENOISE, {2, 1e-3}},
      {QMX_OPERATOR_OSC, {}},
      {QMX_OPERATOR_EPO, {}},
      {QMX_OPERATOR_CENTER, {}},
      {QMX_OPERATOR_AUTOSCALE, {}},
      {QMX_OPERATOR_PARETO, {}},
      {QMX_OPERATOR_NORRIS_WILLIAMS, {}},
  };
  struct Size {
    int64_t rows, cols;
  } sizes[] = {{21, 2000}, {3, 20000}};
  for (const Size& z : sizes) {
    SCOPED_TRACE(testing::Message() << z.rows << " x " << z.cols);
    const int64_t n = z.rows * z.cols;
    const std::vector<double> X = spectra(z.rows, z.cols);
    const std::vector<double> Y = spectra(z.rows, 1, 5);
    Pipeline p;
    p.entries = chain;
    qmx::core::Context ctx;
    const auto yv = f64_view(Y, z.rows, 1);
    ASSERT_EQ(p.fit(&ctx, f64_view(X, z.rows, z.cols), &yv), QMX_STATUS_OK) << ctx.error;
    const std::vector<double> probe = spectra(z.rows, z.cols, 3);
    const std::vector<double> expected = step_by_step(p, probe, z.rows, z.cols);
    for (double v : expected) ASSERT_TRUE(std::isfinite(static_cast<float>(v)));
    const auto xv = f64_view(probe, z.rows, z.cols);

    std::vector<double> out(n, -1.0);
    ASSERT_EQ(p.transform(&ctx, xv, f64_view(out, z.rows, z.cols)), QMX_STATUS_OK) << ctx.error;
    EXPECT_TRUE(same_bits(out, expected));
    std::vector<double> own(n, -1.0);
    ASSERT_EQ(p.transform_into_own(&ctx, xv, f64_view(own, z.rows, z.cols)), QMX_STATUS_OK) << ctx.error;
    EXPECT_TRUE(same_bits(own, expected));
    // In place, and into rows one below X's in the same array, also for an output of the
    // caller's own (which then is not written directly).
    for (const bool into_own : {false, true}) {
      for (const int64_t shift : {0, 1}) {
        std::vector<double> shared(static_cast<size_t>(n + z.cols), -1.0);
        std::copy(probe.begin(), probe.end(), shared.begin());
        const auto v = f64_view(shared, z.rows, z.cols);
        const auto o = f64_view(shared.data() + shift * z.cols, z.rows, z.cols);
        ASSERT_EQ(into_own ? p.transform_into_own(&ctx, v, o) : p.transform(&ctx, v, o), QMX_STATUS_OK);
        EXPECT_EQ(std::memcmp(shared.data() + shift * z.cols, expected.data(), n * sizeof(double)), 0)
            << into_own << " " << shift;
      }
    }

    // Column-major X and X with padded rows (both copied a block at a time), into padded rows.
    const int64_t pitch = z.cols + 2;
    std::vector<double> colmajor(n);
    std::vector<double> padded_x(static_cast<size_t>(z.rows * pitch), -5.0);
    for (int64_t r = 0; r < z.rows; ++r) {
      for (int64_t j = 0; j < z.cols; ++j) {
        colmajor[j * z.rows + r] = probe[r * z.cols + j];
        padded_x[r * pitch + j] = probe[r * z.cols + j];
      }
    }
    const qmx_matrix_view_t strided_inputs[] = {{colmajor.data(), z.rows, z.cols, 1, z.rows, QMX_DTYPE_F64, 0},
                                                {padded_x.data(), z.rows, z.cols, pitch, 1, QMX_DTYPE_F64, 0}};
    for (const qmx_matrix_view_t& in : strided_inputs) {
      std::vector<double> padded(static_cast<size_t>(z.rows * pitch), -1.0);
      ASSERT_EQ(p.transform(&ctx, in, {padded.data(), z.rows, z.cols, pitch, 1, QMX_DTYPE_F64, 0}), QMX_STATUS_OK)
          << ctx.error;
      for (int64_t r = 0; r < z.rows; ++r) {
        ASSERT_EQ(std::memcmp(&padded[r * pitch], &expected[r * z.cols], z.cols * sizeof(double)), 0) << r;
        ASSERT_EQ(padded[r * pitch + z.cols], -1.0);
      }
    }

    // f32 in and out: widened on the way in, rounded on the way out.
    const std::vector<float> xf(probe.begin(), probe.end());
    const std::vector<double> from_f32 = step_by_step(p, std::vector<double>(xf.begin(), xf.end()), z.rows, z.cols);
    std::vector<float> outf(n, -1.0f);
    ASSERT_EQ(p.transform(&ctx, {const_cast<float*>(xf.data()), z.rows, z.cols, z.cols, 1, QMX_DTYPE_F32, 0},
                          {outf.data(), z.rows, z.cols, z.cols, 1, QMX_DTYPE_F32, 0}),
              QMX_STATUS_OK);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(outf[i], static_cast<float>(from_f32[i])) << i;
  }
}

// With several blocks of rows, a refusal is the one the whole matrix meets first: every row's
// copy before any step, and each step over every row before the next step, even where a later
// step, or a non-finite value, would be met in an earlier block. The output stays untouched.
TEST(PipelineTransform, RefusalsComeInTheWholeMatrixOrder) {
  constexpr int64_t kBlockRows = 21;  // blocks of 8, 8 and 5 rows at this width
  constexpr int64_t kWide = 2000;
  const std::vector<double> X = spectra(kBlockRows, kWide);
  // The centring's means are set to the first MSC's output of row 1, so that row reaches the
  // second MSC as zeros, which it refuses.
  auto p = make_pipeline({{QMX_OPERATOR_MSC, {}}, {QMX_OPERATOR_CENTER, {}}, {QMX_OPERATOR_MSC, {}}});
  qmx::core::Context ctx;
  ASSERT_EQ(p.fit(&ctx, f64_view(X, kBlockRows, kWide), nullptr), QMX_STATUS_OK) << ctx.error;
  std::vector<double> row1(kWide);
  ASSERT_EQ(qmx::core::pipeline_ops::operator_rule(QMX_OPERATOR_MSC)
                ->apply(nullptr, p.states[0], X.data() + kWide, 1, kWide, row1.data()),
            QMX_STATUS_OK);
  p.states[1].array0 = row1;
  // A last step whose tiny scale overflows column 0 of every row.
  auto overflowing = make_pipeline({{QMX_OPERATOR_MSC, {}}, {QMX_OPERATOR_AUTOSCALE, {}}});
  ASSERT_EQ(overflowing.fit(&ctx, f64_view(X, kBlockRows, kWide), nullptr), QMX_STATUS_OK) << ctx.error;
  overflowing.states[1].array1[0] = 1e-310;

  // A flat row is refused by the first MSC, a NaN by the copy of X.
  struct Edit {
    int64_t row;
    bool nan;
  };
  struct Case {
    const char* name;
    const Pipeline* p;
    std::vector<Edit> edits;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"the last step at row 1", &p, {}, QMX_STATUS_NUMERICAL_FAILURE, "MSC slope vanished at row 1"},
      {"and the first step at a later row", &p, {{19, false}}, QMX_STATUS_NUMERICAL_FAILURE,
       "MSC slope vanished at row 19"},
      {"and a NaN at a later row", &p, {{19, false}, {20, true}}, QMX_STATUS_INVALID_ARGUMENT,
       "X contains NaN or Inf at row 20 col 7"},
      {"overflow", &overflowing, {}, QMX_STATUS_NUMERICAL_FAILURE,
       "pipeline wrote a non-finite value at row 0, column 0 from finite input"},
      {"overflow and a step at a later row", &overflowing, {{19, false}}, QMX_STATUS_NUMERICAL_FAILURE,
       "MSC slope vanished at row 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x = X;
    for (const Edit& e : c.edits) {
      double* row = x.data() + e.row * kWide;
      if (e.nan) {
        row[7] = NAN;
      } else {
        std::fill(row, row + kWide, 2.0);
      }
    }
    for (const bool into_own : {false, true}) {
      std::vector<double> out(x.size(), -1.0);
      const auto xv = f64_view(x, kBlockRows, kWide);
      const auto ov = f64_view(out, kBlockRows, kWide);
      EXPECT_EQ(into_own ? c.p->transform_into_own(&ctx, xv, ov) : c.p->transform(&ctx, xv, ov), c.status);
      EXPECT_STREQ(ctx.error, c.message);
      if (!into_own) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -1.0; }));
      }
    }
  }
}

// A chain whose every value is shown finite beforehand writes the caller's output directly;
// anything else still holds the rows until they are known good. Either way the bits are the
// step-by-step ones, and a refusal leaves the output untouched: near the largest double (no
// bound shows the chain finite, and a row of them overflows), and a NaN in a later block.
TEST(PipelineTransform, DetrendRoutesGiveTheSameAnswers) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::vector<OperatorEntry> chain;
    int64_t rows, cols;
    double scale;
    int64_t edited_row;  // -1: none
    double edit;         // every value of the edited row, or NaN in its column 3
    bool held;           // the rows are held until known good (seen after a served call)
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"ordinary", {{QMX_OPERATOR_DETREND, {1}}}, 21, 2000, 1.0, -1, 0.0, false, QMX_STATUS_OK, ""},
      {"two steps", {{QMX_OPERATOR_DETREND, {2}}, {QMX_OPERATOR_DETREND, {0}}}, 21, 2000, 1.0, -1, 0.0, false,
       QMX_STATUS_OK, ""},
      {"few columns", {{QMX_OPERATOR_DETREND, {5}}}, 13, 7, 1.0, -1, 0.0, false, QMX_STATUS_OK, ""},
      {"near the largest double", {{QMX_OPERATOR_DETREND, {1}}}, 21, 2000, 1.5e304, -1, 0.0, true, QMX_STATUS_OK, ""},
      {"a row of the largest double", {{QMX_OPERATOR_DETREND, {1}}}, 21, 2000, 1.0, 17, kLargest, true,
       QMX_STATUS_NUMERICAL_FAILURE, "pipeline wrote a non-finite value at row 17, column 0 from finite input"},
      {"a NaN in a later block", {{QMX_OPERATOR_DETREND, {3}}}, 21, 2000, 1.0, 19, NAN, true,
       QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf at row 19 col 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.entries = c.chain;
    qmx::core::Context ctx;
    ASSERT_EQ(p.fit(&ctx, f64_view(spectra(c.rows, c.cols), c.rows, c.cols), nullptr), QMX_STATUS_OK) << ctx.error;
    std::vector<double> x = spectra(c.rows, c.cols, 4);
    for (double& v : x) v *= c.scale;
    if (c.edited_row >= 0) {
      double* row = x.data() + c.edited_row * c.cols;
      if (std::isnan(c.edit)) {
        row[3] = c.edit;
      } else {
        std::fill(row, row + c.cols, c.edit);
      }
    }
    const auto xv = f64_view(x, c.rows, c.cols);
    for (const bool into_own : {false, true}) {
      qmx::core::Context fresh;
      std::vector<double> out(x.size(), -1.0);
      const auto ov = f64_view(out, c.rows, c.cols);
      ASSERT_EQ(into_own ? p.transform_into_own(&fresh, xv, ov) : p.transform(&fresh, xv, ov), c.status)
          << fresh.error;
      // Only the held rows take the scratch the context keeps.
      if (!into_own && c.status == QMX_STATUS_OK) {
        EXPECT_EQ(fresh.kept_count > 0, c.held);
      }
      if (c.status == QMX_STATUS_OK) {
        EXPECT_TRUE(same_bits(out, step_by_step(p, x, c.rows, c.cols))) << into_own;
        continue;
      }
      EXPECT_STREQ(fresh.error, c.message);
      if (!into_own) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -1.0; }));
      }
    }
  }
}

// The result rows are held in scratch the context keeps from call to call. A later call on
// the same context, of fewer rows, of other data or refused, reads none of what an earlier
// call left there: its result is the step-by-step one and a refusal leaves the output alone;
// a call without a context gives the same.
TEST(PipelineTransform, ScratchKeptByTheContextServesLaterCalls) {
  constexpr int64_t kWide = 2000;
  auto p =
      make_pipeline({{QMX_OPERATOR_MSC, {}}, {QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_DERIVATIVE, {11, 2, 1}}});
  qmx::core::Context ctx;
  ASSERT_EQ(p.fit(&ctx, f64_view(spectra(21, kWide), 21, kWide), nullptr), QMX_STATUS_OK) << ctx.error;
  std::vector<double> flat = spectra(5, kWide, 9);
  std::fill(flat.begin() + 3 * kWide, flat.begin() + 4 * kWide, 2.0);  // MSC refuses row 3
  struct Call {
    int64_t rows;
    uint64_t seed;
    bool refused;
  } calls[] = {{21, 2, false}, {5, 3, false}, {5, 9, true}, {13, 4, false}, {21, 5, false}};
  for (const Call& c : calls) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, seed " << c.seed);
    const std::vector<double> X = c.refused ? flat : spectra(c.rows, kWide, c.seed);
    const auto xv = f64_view(X, c.rows, kWide);
    for (qmx::core::Context* context : {&ctx, static_cast<qmx::core::Context*>(nullptr)}) {
      std::vector<double> out(X.size(), -1.0);
      const qmx_status_t status = p.transform(context, xv, f64_view(out, c.rows, kWide));
      if (c.refused) {
        EXPECT_EQ(status, QMX_STATUS_NUMERICAL_FAILURE);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -1.0; }));
      } else {
        ASSERT_EQ(status, QMX_STATUS_OK) << ctx.error;
        EXPECT_TRUE(same_bits(out, step_by_step(p, X, c.rows, kWide)));
      }
    }
  }
}

}  // namespace
