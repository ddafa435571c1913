// The pipeline's own operator algorithms: independent references, the dense solver, the
// banded AsLS against the dense system, and the numerical refusals of each step.
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/penalised_ref.hpp"
#include "models/fixed_point_sets.hpp"
#include "fixtures/pipeline_reference.hpp"
#include "preprocessing/pipeline/operators.hpp"
#include "preprocessing/pipeline/pipeline_test_util.hpp"
#include "virazo.h"

namespace {

namespace ref = fixtures::pipeline_reference;
namespace ops = qmx::core::pipeline_ops;
using pipeline_test::fit_transform;
using pipeline_test::make_pipeline;

std::vector<double> vec(const double* p, int64_t n) { return std::vector<double>(p, p + n); }

// Every fitted operator on the same 6 x 16 spectra, against NumPy / SciPy / PyWavelets
// (see tests/fixtures/gen_pipeline_reference.py); the output is the transform of the
// training X through the fitted pipeline.
TEST(PipelineOperators, MatchIndependentReferences) {
  struct Case {
    const char* name;
    qmx::core::OperatorEntry entry;
    const double* expected;
    double tol;
  };
  const Case cases[] = {
      {"autoscale", {QMX_OPERATOR_AUTOSCALE, {}}, ref::kAutoscale, 1e-13},
      {"pareto", {QMX_OPERATOR_PARETO, {}}, ref::kPareto, 1e-13},
      {"msc", {QMX_OPERATOR_MSC, {}}, ref::kMsc, 1e-12},
      {"emsc degree 2", {QMX_OPERATOR_EMSC, {}}, ref::kEmsc2, 1e-11},
      {"detrend degree 2", {QMX_OPERATOR_DETREND, {2}}, ref::kDetrend2, 1e-12},
      {"norris-williams defaults", {QMX_OPERATOR_NORRIS_WILLIAMS, {}}, ref::kNorrisWilliams531, 1e-14},
      {"norris-williams 3/1/2", {QMX_OPERATOR_NORRIS_WILLIAMS, {3, 1, 2}}, ref::kNorrisWilliams312, 1e-14},
      {"asls",
       {QMX_OPERATOR_ASLS, {ref::kAslsLambda, ref::kAslsAsymmetry, static_cast<double>(ref::kAslsIterations)}},
       ref::kAsls, 1e-10},
      {"haar denoise", {QMX_OPERATOR_WAVELET_DENOISE, {ref::kWaveletLevels, ref::kWaveletThreshold}}, ref::kWavelet,
       1e-14},
      {"osc", {QMX_OPERATOR_OSC, {1000, 1e-30}}, ref::kOsc, 1e-10},
      {"epo", {QMX_OPERATOR_EPO, {1000, 1e-30}}, ref::kEpo, 1e-10},
  };
  const std::vector<double> X = vec(ref::kX, ref::kRows * ref::kCols);
  const std::vector<double> Y = vec(ref::kY, ref::kRows * 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pipeline({c.entry});
    const auto r = fit_transform(p, X, ref::kRows, ref::kCols, &Y, 2);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    for (size_t i = 0; i < r.out.size(); ++i) ASSERT_NEAR(r.out[i], c.expected[i], c.tol) << "element " << i;
  }
}

// SNV (population deviation) then a Savitzky-Golay first derivative with "interp" ends,
// against SciPy's savgol_filter.
TEST(PipelineOperators, SnvThenSavitzkyGolayDerivativeMatchesScipy) {
  const std::vector<double> X = vec(ref::kX, ref::kRows * ref::kCols);
  auto p = make_pipeline({{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1}}});
  const auto r = fit_transform(p, X, ref::kRows, ref::kCols);
  ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
  for (size_t i = 0; i < r.out.size(); ++i) ASSERT_NEAR(r.out[i], ref::kSnvSavgolDeriv721[i], 1e-12) << i;
}

TEST(PipelineOperators, SolveLinearSystemPivotsAndRefusesSingular) {
  // A zero leading entry forces a row swap; the solution is (1, 2, 3).
  std::vector<double> A = {0, 2, 1, 1, 1, 1, 2, 1, 3};
  std::vector<double> b = {7, 6, 13};
  ASSERT_TRUE(ops::solve_linear_system(A.data(), b.data(), 3));
  EXPECT_NEAR(b[0], 1.0, 1e-15);
  EXPECT_NEAR(b[1], 2.0, 1e-15);
  EXPECT_NEAR(b[2], 3.0, 1e-15);

  std::vector<double> singular = {1, 2, 2, 4};
  std::vector<double> rhs = {1, 2};
  EXPECT_FALSE(ops::solve_linear_system(singular.data(), rhs.data(), 2));
  // A pivot of eps is as singular as 0.
  std::vector<double> tiny = {ops::kEps, 0, 0, 1};
  std::vector<double> rhs2 = {1, 1};
  EXPECT_FALSE(ops::solve_linear_system(tiny.data(), rhs2.data(), 2));
  std::vector<double> none;
  EXPECT_TRUE(ops::solve_linear_system(none.data(), none.data(), 0));
}

// Detrending as written: per row, V'x summed along the row, G c = V'x by the dense solver on a
// fresh copy of G, then x - V c with the terms summed in order.
std::vector<double> plain_detrend(const std::vector<double>& X, int64_t rows, int64_t n, int64_t degree) {
  const int64_t k = degree + 1;
  std::vector<double> V(static_cast<size_t>(n * k));
  for (int64_t j = 0; j < n; ++j) {
    const double u = n < 2 ? 0.0 : (2.0 * static_cast<double>(j)) / static_cast<double>(n - 1) - 1.0;
    double power = 1.0;
    for (int64_t m = 0; m < k; ++m) {
      V[j * k + m] = power;
      power *= u;
    }
  }
  std::vector<double> G(static_cast<size_t>(k * k), 0.0);
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t a = 0; a < k; ++a) {
      for (int64_t b = 0; b < k; ++b) G[a * k + b] += V[j * k + a] * V[j * k + b];
    }
  }
  std::vector<double> out(X.size());
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X.data() + r * n;
    std::vector<double> c(static_cast<size_t>(k), 0.0), A = G;
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t a = 0; a < k; ++a) c[a] += V[j * k + a] * x[j];
    }
    EXPECT_TRUE(ops::solve_linear_system(A.data(), c.data(), k));
    for (int64_t j = 0; j < n; ++j) {
      double trend = 0.0;
      for (int64_t m = 0; m < k; ++m) trend += V[j * k + m] * c[m];
      out[r * n + j] = x[j] - trend;
    }
  }
  return out;
}

// The detrend runs several rows side by side and along each row in blocks of lanes; every
// value keeps the bits of the plain per-row loop, for every degree a fit accepts and two past
// them, for row counts that leave groups of every width and single rows over, for widths with
// columns past the last block of lanes, and for rows of ordinary, offset, huge, tiny,
// signed-zero and non-finite values.
TEST(PipelineOperators, DetrendKeepsThePlainLoopBits) {
  constexpr double kHuge = 1e300, kTiny = 1e-310;
  const auto value = [](int64_t r, int64_t j, int kind) {
    const double v = std::sin(0.7 * static_cast<double>(r * 31 + j)) + 0.01 * static_cast<double>(j);
    switch (kind) {
      case 1: return 1e8 + v;
      case 2: return kHuge * v;
      case 3: return kTiny * v;
      case 4: return (r + j) % 3 == 0 ? -0.0 : 0.0;
      case 5: return r == 2 && j == 1 ? NAN : (r == 5 && j == 0 ? -INFINITY : v);
      default: return v;
    }
  };
  const char* const kinds[] = {"ordinary", "offset", "huge", "tiny", "signed zeros", "non-finite"};
  for (const int64_t n : {1, 2, 3, 4, 5, 6, 7, 9, 37, 1201}) {
    for (const int64_t rows : {1, 3, 4, 5, 8, 12, 16, 21, 37}) {
      for (int kind = 0; kind < 6; ++kind) {
        std::vector<double> X(static_cast<size_t>(rows * n));
        for (int64_t r = 0; r < rows; ++r) {
          for (int64_t j = 0; j < n; ++j) X[r * n + j] = value(r, j, kind);
        }
        for (int64_t degree = 0; degree < std::min<int64_t>(n, 8); ++degree) {
          SCOPED_TRACE(testing::Message() << rows << " x " << n << ", degree " << degree << ", " << kinds[kind]);
          const std::vector<double> expected = plain_detrend(X, rows, n, degree);
          std::vector<double> out(X.size(), -1.0);
          ASSERT_EQ(ops::apply_detrend_poly(nullptr, X.data(), rows, n, degree, out.data()), QMX_STATUS_OK);
          for (size_t i = 0; i < out.size(); ++i) {
            // A NaN's payload is not part of the answer.
            if (std::isnan(expected[i]) && std::isnan(out[i])) continue;
            ASSERT_EQ(std::memcmp(&out[i], &expected[i], sizeof(double)), 0) << i << ": " << out[i] << " vs "
                                                                             << expected[i];
          }
        }
      }
    }
  }
}

// The dense AsLS of the literal algorithm (lambda D'D + diag(w) as an n x n matrix,
// Gauss-Jordan per iteration), the reference for the banded solve. False when the dense
// elimination finds the system singular; `closest` is how near x came to z at any weight
// switch.
bool dense_asls(const std::vector<double>& x, const ops::AslsParams& p, std::vector<double>& out, double* closest) {
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<double> P(static_cast<size_t>(n * n), 0.0);
  for (int64_t r = 0; r + 2 < n; ++r) {
    const double d[3] = {1, -2, 1};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) P[(r + a) * n + r + b] += d[a] * d[b];
  }
  for (double& v : P) v *= p.lambda;
  std::vector<double> w(static_cast<size_t>(n), 1.0), z;
  *closest = INFINITY;
  for (int it = 0; it < p.iterations; ++it) {
    std::vector<double> A = P;
    for (int64_t i = 0; i < n; ++i) A[i * n + i] += w[i];
    z.assign(x.size(), 0.0);
    for (int64_t i = 0; i < n; ++i) z[i] = w[i] * x[i];
    if (!ops::solve_linear_system(A.data(), z.data(), n)) return false;
    for (int64_t i = 0; i < n; ++i) {
      *closest = std::fmin(*closest, std::fabs(x[i] - z[i]));
      w[i] = x[i] > z[i] ? p.asymmetry : 1.0 - p.asymmetry;
    }
  }
  out.resize(x.size());
  for (int64_t i = 0; i < n; ++i) out[i] = x[i] - z[i];
  return true;
}

TEST(PipelineOperators, AslsBandedSolveMatchesDenseSystem) {
  struct Case {
    int64_t n;
    ops::AslsParams p;
  };
  const Case cases[] = {{3, {10.0, 0.1, 3}}, {4, {1e2, 0.05, 4}}, {60, {1e3, 0.02, 8}}, {200, {1e5, 0.001, 10}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<double> x = pipeline_test::spectra(1, c.n, static_cast<uint64_t>(c.n));
    double closest = 0;
    std::vector<double> expected;
    ASSERT_TRUE(dense_asls(x, c.p, expected, &closest));
    // No weight decided by a near tie, so both routes take the same branch everywhere.
    ASSERT_GT(closest, 1e-7);
    std::vector<double> out(x.size());
    ASSERT_EQ(ops::apply_asls(nullptr, x.data(), 1, c.n, c.p, out.data()), QMX_STATUS_OK);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-9) << i;
  }
}

TEST(PipelineOperators, AslsRefusesPivotsNotAboveEps) {
  // An alternating row with a tiny lambda: after the first solve the peaks lie above the
  // baseline and get weight 1e-20, so their pivots fall to about 6 lambda + 1e-20 < eps.
  // The band solver alone would accept them (they are not exactly 0); the dense
  // elimination refuses the same system.
  std::vector<double> x(12);
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 2 == 0) ? 1.0 : -1.0;
  const ops::AslsParams one{3e-17, 1e-20, 1};
  const ops::AslsParams two{3e-17, 1e-20, 2};
  std::vector<double> dense;
  double closest = 0;
  ASSERT_TRUE(dense_asls(x, one, dense, &closest));
  ASSERT_FALSE(dense_asls(x, two, dense, &closest));

  std::vector<double> X = x;
  X.insert(X.end(), x.begin(), x.end());
  std::vector<double> out(X.size());
  qmx::core::Context ctx;
  EXPECT_EQ(ops::apply_asls(&ctx, X.data(), 2, 12, one, out.data()), QMX_STATUS_OK);
  EXPECT_EQ(ops::apply_asls(&ctx, X.data(), 2, 12, two, out.data()), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "failed to solve ASLS baseline system at row 0");
}

// One iteration is the Whittaker smoother; against its exact solution
// (tests/fixtures/gen_penalised.py) the step stays accurate however large lambda is. The
// banded solve alone refused 1e16 with "failed to solve ASLS baseline system at row 0" and
// answered 1e30 and 1e100 with x itself (an all-zero baseline).
TEST(PipelineOperators, AslsIsExactAtHugeLambda) {
  namespace px = fixtures::penalised;
  double scale = 0.0;
  for (int64_t i = 0; i < px::kN; ++i) scale = std::fmax(scale, std::fabs(px::kX[i]));
  for (int k = 0; k < px::kLamCount; ++k) {
    if (px::kLams[k] < 1e12) continue;
    SCOPED_TRACE(px::kLams[k]);
    std::vector<double> out(px::kN);
    qmx::core::Context ctx;
    ASSERT_EQ(ops::apply_asls(&ctx, px::kX, 1, px::kN, {px::kLams[k], 0.01, 1}, out.data()), QMX_STATUS_OK);
    for (int64_t i = 0; i < px::kN; ++i) {
      ASSERT_NEAR(px::kX[i] - out[i], px::kWhittaker[k * px::kN + i], 1e-6 * scale) << i;
    }
  }
  // The largest lambda, whose penalty bands overflow, gives the line of lambda 1e300.
  std::vector<double> line(px::kN);
  qmx::core::Context ctx_max;
  ASSERT_EQ(ops::apply_asls(&ctx_max, px::kX, 1, px::kN, {DBL_MAX, 0.01, 1}, line.data()), QMX_STATUS_OK);
  ASSERT_EQ(px::kLams[px::kLamCount - 1], 1e300);
  for (int64_t i = 0; i < px::kN; ++i) {
    ASSERT_NEAR(px::kX[i] - line[i], px::kWhittaker[(px::kLamCount - 1) * px::kN + i], 1e-6 * scale) << i;
  }
  // Weights that leave the straight line to one point: a row of zeros with one dip, whose
  // other points get asymmetry 1e-300 after the first solve.
  std::vector<double> x(40, 0.0);
  x[20] = -1.0;
  std::vector<double> out(x.size());
  qmx::core::Context ctx;
  EXPECT_EQ(ops::apply_asls(&ctx, x.data(), 1, 40, {1e10, 1e-300, 2}, out.data()), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_STREQ(ctx.error, "penalised system is singular to working precision (weights too graded or lam too large)");
}

// Fits a pipeline of one ASLS step (lambda, asymmetry 0.01, `iterations`) on X through the
// exported functions and transforms X; the status of whichever failed first, and its message.
struct AslsRun {
  qmx_status_t status;
  std::string message;
  std::vector<double> out;
};

AslsRun run_asls_pipeline(const std::vector<double>& X, int64_t rows, int64_t cols, double lambda, int iterations) {
  qmx_context_s* ctx = nullptr;
  qmx_pipeline_s* p = nullptr;
  EXPECT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  EXPECT_EQ(qmx_pipeline_create(&p), QMX_STATUS_OK);
  const double params[] = {lambda, 0.01, static_cast<double>(iterations)};
  EXPECT_EQ(qmx_pipeline_add_operator(p, QMX_OPERATOR_ASLS, params, 3), QMX_STATUS_OK);
  AslsRun r{QMX_STATUS_OK, "", std::vector<double>(X.size(), 0.0)};
  const qmx_matrix_view_t xv = pipeline_test::f64_view(X, rows, cols);
  const qmx_matrix_view_t ov = pipeline_test::f64_view(r.out, rows, cols);
  r.status = qmx_pipeline_fit(ctx, p, &xv, nullptr);
  if (r.status == QMX_STATUS_OK) r.status = qmx_pipeline_transform(ctx, p, &xv, &ov);
  r.message = qmx_context_last_error(ctx);
  qmx_pipeline_destroy(p);
  qmx_context_destroy(ctx);
  return r;
}

// One iteration on rows of 40,215 points and more, from lambda about 1e16, answered 7
// "failed to solve ASLS baseline system at row 0" for well-posed systems: the step still
// tested the pivots of banded factors that the solver had set aside. It now answers as the
// typed AsLS without reweighting does (checked against exact solutions elsewhere), here
// within 1e-6 max|x|.
TEST(PipelineOperators, AslsLongRowsAtHugeLambdaMatchTheTypedWhittaker) {
  constexpr int64_t n = 41113;
  const std::vector<double> x = pipeline_test::spectra(1, n, 3);
  double scale = 0.0;
  for (double v : x) scale = std::fmax(scale, std::fabs(v));
  for (double lambda : {1e16, 1e20, 5.55e26, 1e30}) {
    SCOPED_TRACE(lambda);
    const AslsRun r = run_asls_pipeline(x, 1, n, lambda, 1);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    qmx_pp_asls_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_asls_create(&h, lambda, 0.01, 0, 0.0), QMX_STATUS_OK);
    std::vector<double> typed(n, 9.0);
    const qmx_status_t s = qmx_transform_asls_transform(h, pipeline_test::f64_view(x, 1, n),
                                                        pipeline_test::f64_view(typed, 1, n));
    qmx_transform_asls_destroy(h);
    ASSERT_EQ(s, QMX_STATUS_OK);
    for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(r.out[i], typed[i], 1e-6 * scale) << i;
  }
}

// A finite row whose correction overflows has no answer: a level row of -1.5 with one point
// at +1.5 corrects to about 3 there, representable times 2^1022 but not times 2^1023.
TEST(PipelineOperators, AslsOverflowingCorrectionIsRefused) {
  constexpr int64_t n = 40;
  std::vector<double> X(2 * n);
  for (int64_t i = 0; i < n; ++i) {
    const double v = i == 20 ? 1.5 : -1.5 + 0.01 * std::sin(static_cast<double>(i));
    X[i] = std::ldexp(v, 1022);
    X[n + i] = std::ldexp(v, 1023);
  }
  const AslsRun first = run_asls_pipeline(std::vector<double>(X.begin(), X.begin() + n), 1, n, 1e3, 3);
  ASSERT_EQ(first.status, QMX_STATUS_OK) << first.message;
  for (double v : first.out) ASSERT_TRUE(std::isfinite(v));
  const AslsRun both = run_asls_pipeline(X, 2, n, 1e3, 3);
  EXPECT_EQ(both.status, QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(both.message, "failed to solve ASLS baseline system at row 1");
}

TEST(PipelineOperators, AslsHalfAsymmetryIsWhittakerWithDoubleLambda) {
  // With asymmetry 0.5 every weight is 0.5 after the first solve, so the second solve is
  // (lambda D'D + I/2) z = x/2, the same system as (2 lambda D'D + I) z = x, exactly scaled.
  const std::vector<double> x = pipeline_test::spectra(3, 40, 7);
  std::vector<double> half(x.size()), doubled(x.size());
  ASSERT_EQ(ops::apply_asls(nullptr, x.data(), 3, 40, {250.0, 0.5, 2}, half.data()), QMX_STATUS_OK);
  ASSERT_EQ(ops::apply_asls(nullptr, x.data(), 3, 40, {500.0, 0.9, 1}, doubled.data()), QMX_STATUS_OK);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(half[i], doubled[i]) << i;
}

struct Refusal {
  const char* name;
  qmx::core::OperatorEntry entry;
  std::vector<double> X;
  int64_t rows, cols;
  qmx_status_t status;
  const char* message;
};

TEST(PipelineOperators, NumericalAndShapeRefusals) {
  const std::vector<double> constant_row = {1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 2, 4, 6, 8, 10};
  const Refusal cases[] = {
      {"msc constant reference", {QMX_OPERATOR_MSC, {}}, {1, 1, 1, 2, 2, 2}, 2, 3, QMX_STATUS_NUMERICAL_FAILURE,
       "MSC reference spectrum has zero variance"},
      {"msc constant row", {QMX_OPERATOR_MSC, {}}, constant_row, 3, 5, QMX_STATUS_NUMERICAL_FAILURE,
       "MSC slope vanished at row 1"},
      {"msc one column", {QMX_OPERATOR_MSC, {}}, {1, 2}, 2, 1, QMX_STATUS_INVALID_ARGUMENT,
       "MSC requires at least 2 columns"},
      {"emsc degree 2 on 3 columns", {QMX_OPERATOR_EMSC, {2}}, {1, 2, 4, 2, 3, 7}, 2, 3, QMX_STATUS_INVALID_ARGUMENT,
       "EMSC design requires at least degree + 2 columns"},
      {"emsc row without the reference", {QMX_OPERATOR_EMSC, {0}}, {1, 2, 4, 0, 1, 2, 3, 4, 4, 4, 4, 4}, 3, 4,
       QMX_STATUS_NUMERICAL_FAILURE, "EMSC multiplicative coefficient vanished at row 2"},
      {"detrend degree 3 on 3 columns", {QMX_OPERATOR_DETREND, {3}}, {1, 2, 3}, 1, 3, QMX_STATUS_INVALID_ARGUMENT,
       "detrend polynomial degree must be smaller than the column count"},
      {"savgol window wider than the row", {QMX_OPERATOR_SAVGOL_SMOOTH, {}}, std::vector<double>(10, 1.0), 1, 10,
       QMX_STATUS_INVALID_ARGUMENT, "Savitzky-Golay window length cannot exceed the feature width"},
      {"asls two columns", {QMX_OPERATOR_ASLS, {}}, {1, 2}, 1, 2, QMX_STATUS_INVALID_ARGUMENT,
       "ASLS baseline requires at least 3 columns"},
      {"wavelet 4 levels on 5 columns", {QMX_OPERATOR_WAVELET_DENOISE, {4, 0}}, {1, 2, 3, 4, 5}, 1, 5,
       QMX_STATUS_INVALID_ARGUMENT, "wavelet denoise levels exceed the padded signal length"},
      {"wavelet 1 level on 1 column", {QMX_OPERATOR_WAVELET_DENOISE, {1, 0}}, {1, 2}, 2, 1,
       QMX_STATUS_INVALID_ARGUMENT, "wavelet denoise levels exceed the padded signal length"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pipeline({c.entry});
    const auto r = fit_transform(p, c.X, c.rows, c.cols);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(p.fitted);
  }
}

TEST(PipelineOperators, SupervisedRefusals) {
  // X columns are exact linear functions of Y: nothing is orthogonal to Y.
  const std::vector<double> Y = {1, 0, 2, 1, 3, 5, 4, 2};
  std::vector<double> X;
  for (int r = 0; r < 4; ++r) X.insert(X.end(), {Y[r * 2] + Y[r * 2 + 1], 2 * Y[r * 2] - Y[r * 2 + 1], 3 * Y[r * 2]});
  // Y's two columns equal: singular normal equations.
  const std::vector<double> Y_twin = {1, 1, 2, 2, 4, 4, 3, 3};
  // Centred Y orthogonal to every centred X column: no external covariance.
  const std::vector<double> X_even = {1, 5, 2, 1, 5, 2, 3, 7, 4, 3, 7, 4};
  const std::vector<double> Y_odd = {1, -1, 1, -1};
  struct Case {
    const char* name;
    int32_t kind;
    const std::vector<double>& X;
    const std::vector<double>& Y;
    int64_t q;
    const char* message;
  } cases[] = {
      {"osc without orthogonal variation", QMX_OPERATOR_OSC, X, Y, 2, "OSC found no X variation orthogonal to Y"},
      {"osc with twin Y columns", QMX_OPERATOR_OSC, X_even, Y_twin, 2, "OSC Y normal equations are singular"},
      {"epo with uncorrelated Y", QMX_OPERATOR_EPO, X_even, Y_odd, 1, "EPO external covariance vanished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pipeline({{c.kind, {}}});
    const auto r = fit_transform(p, c.X, 4, 3, &c.Y, c.q);
    EXPECT_EQ(r.status, QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(PipelineOperators, ProjectionFiltersKeepTheMeanSpectrum) {
  const std::vector<double> X = vec(ref::kX, ref::kRows * ref::kCols);
  const std::vector<double> Y = vec(ref::kY, ref::kRows * 2);
  for (int32_t kind : {QMX_OPERATOR_OSC, QMX_OPERATOR_EPO}) {
    SCOPED_TRACE(kind);
    auto p = make_pipeline({{kind, {}}});
    qmx::core::Context ctx;
    const auto xv = pipeline_test::f64_view(X, ref::kRows, ref::kCols);
    const auto yv = pipeline_test::f64_view(Y, ref::kRows, 2);
    ASSERT_EQ(p.fit(&ctx, xv, &yv), QMX_STATUS_OK);
    const std::vector<double>& means = p.states[0].array0;
    std::vector<double> out(means.size());
    ASSERT_EQ(p.transform(&ctx, pipeline_test::f64_view(means, 1, ref::kCols),
                          pipeline_test::f64_view(out, 1, ref::kCols)),
              QMX_STATUS_OK);
    for (size_t j = 0; j < means.size(); ++j) EXPECT_EQ(out[j], means[j]);
  }
}

// EPO's direction is the dominant left singular vector of Xc'Yc, found by power steps that
// stop on a squared step of tol (1e-10 by default): with several columns of Y near a tie that
// left the filtered rows 0.7 (X'Y's leading pair 1e-6 apart) and 1e-4 (balanced classes) of
// their spread off. What the steps leave is now judged against Xc'Yc (its Gram pair where
// they are short); a pair tied within its rounding answers 8. References: the filter of the
// exact direction in 200-bit mpmath on the same doubles
// (tests/fixtures/gen_iteration_fixed_points.py).
TEST(PipelineOperators, EpoServesTheFixedPointOfSeveralColumns) {
  namespace fp = fixed_points;
  struct Case {
    const fp::Set& set;
    const double* want;
  };
  for (const Case& c : {Case{fp::kNear, fp::ref::kNearEpo1}, Case{fp::kClasses, fp::ref::kClassesEpo1}}) {
    SCOPED_TRACE(c.set.name);
    auto p = make_pipeline({{QMX_OPERATOR_EPO, {}}});
    qmx::core::Context ctx;
    const auto yv = c.set.y_view();
    ASSERT_EQ(p.fit(&ctx, c.set.x_view(), &yv), QMX_STATUS_OK) << ctx.error;
    std::vector<double> out(static_cast<size_t>(c.set.n_new * c.set.p));
    ASSERT_EQ(p.transform(&ctx, c.set.new_view(), pipeline_test::f64_view(out, c.set.n_new, c.set.p)), QMX_STATUS_OK);
    EXPECT_LE(fp::relative_error(out, c.want, c.set.n_new, c.set.p), fp::kTolerance);
  }
  const std::vector<double> X(fp::kTied.X, fp::kTied.X + fp::kTied.n * fp::kTied.p);
  const std::vector<double> Y(fp::kTied.Y, fp::kTied.Y + fp::kTied.n * fp::kTied.q);
  auto p = make_pipeline({{QMX_OPERATOR_EPO, {}}});
  const auto r = fit_transform(p, X, fp::kTied.n, fp::kTied.p, &Y, fp::kTied.q);
  EXPECT_EQ(r.status, QMX_STATUS_CONVERGENCE_FAILED);
  EXPECT_EQ(r.message, "EPO power iteration failed to converge");
}

// X or Y in other units give the same steps in those units: X times 2^k gives exactly 2^k
// times the output, Y times 2^k exactly the same output. The tests for a vanished variance,
// covariance or direction, and EMSC's pivots (the reference column beside the polynomial
// ones), used to read the data's scale: far from 1 they refused, or pivoted differently.
TEST(PipelineOperators, StepsInAnyUnits) {
  const std::vector<double> X = vec(ref::kX, ref::kRows * ref::kCols);
  const std::vector<double> Y = vec(ref::kY, ref::kRows * 2);
  auto scaled = [](std::vector<double> v, int k) {
    for (double& e : v) e = std::ldexp(e, k);
    return v;
  };
  struct Case {
    const char* name;
    qmx::core::OperatorEntry entry;
    bool supervised;
  };
  const Case cases[] = {
      {"msc", {QMX_OPERATOR_MSC, {}}, false},
      {"emsc degree 2", {QMX_OPERATOR_EMSC, {}}, false},
      {"osc", {QMX_OPERATOR_OSC, {1000, 1e-30}}, true},
      {"epo", {QMX_OPERATOR_EPO, {1000, 1e-30}}, true},
  };
  for (const Case& c : cases) {
    auto p = make_pipeline({c.entry});
    const auto base = fit_transform(p, X, ref::kRows, ref::kCols, &Y, 2);
    ASSERT_EQ(base.status, QMX_STATUS_OK) << c.name << ": " << base.message;
    for (const int k : {-40, -1, 1, 25}) {
      SCOPED_TRACE(std::string(c.name) + " at 2^" + std::to_string(k));
      auto px = make_pipeline({c.entry});
      const std::vector<double> Xk = scaled(X, k);
      const auto on_x = fit_transform(px, Xk, ref::kRows, ref::kCols, &Y, 2);
      ASSERT_EQ(on_x.status, QMX_STATUS_OK) << on_x.message;
      EXPECT_EQ(on_x.out, scaled(base.out, k));
      if (!c.supervised) continue;
      auto py = make_pipeline({c.entry});
      const std::vector<double> Yk = scaled(Y, k);
      const auto on_y = fit_transform(py, X, ref::kRows, ref::kCols, &Yk, 2);
      ASSERT_EQ(on_y.status, QMX_STATUS_OK) << on_y.message;
      EXPECT_EQ(on_y.out, base.out);
    }
  }
}

TEST(PipelineOperators, RowFilterEdgeCases) {
  const std::vector<double> ramp = {0, 1, 4, 9, 16, 25, 36};
  struct Case {
    const char* name;
    qmx::core::OperatorEntry entry;
    std::vector<double> X;
    std::vector<double> expected;
    double tol;
  } cases[] = {
      // Kernel (-1, 0, 1), edges clamped.
      {"norris-williams 1/1/1", {QMX_OPERATOR_NORRIS_WILLIAMS, {1, 1, 1}}, ramp, {1, 4, 8, 12, 16, 20, 11}, 0},
      // Four columns are enough for degree 2: one spectrum against itself is left as it is.
      {"emsc degree 2 on 4 columns", {QMX_OPERATOR_EMSC, {2}}, {1, 3, 2, 5}, {1, 3, 2, 5}, 1e-12},
      {"detrend degree 0 removes the mean", {QMX_OPERATOR_DETREND, {0}}, {1, 2, 3, 6}, {-2, -1, 0, 3}, 1e-15},
      {"detrend degree 1 flattens a line", {QMX_OPERATOR_DETREND, {1}}, {3, 5, 7, 9, 11}, {0, 0, 0, 0, 0}, 1e-14},
      {"detrend on one column", {QMX_OPERATOR_DETREND, {0}}, {4}, {0}, 0},
      {"haar with threshold 0 reproduces", {QMX_OPERATOR_WAVELET_DENOISE, {3, 0}}, ramp, ramp, 1e-13},
      {"haar with 0 levels copies", {QMX_OPERATOR_WAVELET_DENOISE, {0, 5}}, ramp, ramp, 0},
      {"haar on one column, 0 levels", {QMX_OPERATOR_WAVELET_DENOISE, {0, 0.5}}, {2.5}, {2.5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pipeline({c.entry});
    const auto r = fit_transform(p, c.X, 1, static_cast<int64_t>(c.X.size()));
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(r.out[i], c.expected[i], c.tol) << i;
  }
}

}  // namespace
