// Savitzky-Golay filter: weights, the five edge modes, kernel statuses and typed interface.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures/savgol_edge_choice.hpp"
#include "fixtures/savgol_edge_outputs.hpp"
#include "fixtures/savgol_ref.hpp"
#include "preprocessing/savitzky_golay.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::savgol_ref;
namespace choice = fixtures::savgol_edge_choice;
namespace edge_outputs = fixtures::savgol_edge_outputs;

const char* const kModeNames[] = {"mirror", "constant", "nearest", "wrap", "interp"};

qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

struct Savgol {
  qmx_pp_savgol_handle_t* h = nullptr;
  Savgol(int32_t window, int32_t polyorder, int32_t deriv, double delta, int32_t mode, double cval = 0.0) {
    EXPECT_EQ(qmx_transform_savitzky_golay_create(&h, window, polyorder, deriv, delta, mode, cval), QMX_STATUS_OK);
  }
  ~Savgol() { qmx_transform_savitzky_golay_destroy(h); }
  const double* weights() const { return h->state->weights; }

  // Separate output and in place; the two must agree bit for bit.
  std::vector<double> run(const double* x, int64_t rows, int64_t cols) const {
    const size_t n = static_cast<size_t>(rows * cols);
    std::vector<double> out(n, -7.0);
    EXPECT_EQ(qmx_transform_savitzky_golay_transform(h, view(x, rows, cols), view(out.data(), rows, cols)),
              QMX_STATUS_OK);
    std::vector<double> inplace(x, x + n);
    EXPECT_EQ(qmx_transform_savitzky_golay_transform(h, view(inplace.data(), rows, cols),
                                                     view(inplace.data(), rows, cols)),
              QMX_STATUS_OK);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(inplace[i], out[i]) << "in place differs at " << i;
    return out;
  }
};

// References: SciPy's savgol_filter (tests/fixtures/gen_savgol.py) in every mode, with
// derivatives, delta and cval, on three 23-sample rows. SciPy's weights come from lstsq and
// its correlation pairs symmetric taps, the interp edges from polyfit: agreement to rounding.
TEST(SavitzkyGolay, MatchesSciPySavgolFilter) {
  const size_t n = static_cast<size_t>(ref::kRows * ref::kCols);
  for (const ref::FilterCase& c : ref::kFilterCases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window_length << " polyorder " << c.polyorder << " deriv "
                                    << c.deriv << " delta " << c.delta << " mode " << kModeNames[c.mode]
                                    << " cval " << c.cval);
    const std::vector<double> got =
        Savgol(c.window_length, c.polyorder, c.deriv, c.delta, c.mode, c.cval).run(ref::kX, ref::kRows, ref::kCols);
    double scale = 1.0;
    for (size_t i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(c.expected[i]));
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], c.expected[i], 1e-11 * scale) << "element " << i;
  }
}

// References: SciPy's savgol_coeffs(use="conv"), which lists the weights from offset +h
// down to -h, as the state stores them.
TEST(SavitzkyGolay, WeightsMatchSciPySavgolCoeffs) {
  for (const ref::CoeffCase& c : ref::kCoeffCases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window_length << " polyorder " << c.polyorder << " deriv "
                                    << c.deriv << " delta " << c.delta);
    Savgol s(c.window_length, c.polyorder, c.deriv, c.delta, 0);
    double scale = 0.0;
    for (int32_t k = 0; k < c.window_length; ++k) scale = std::fmax(scale, std::fabs(c.weights[k]));
    for (int32_t k = 0; k < c.window_length; ++k) {
      EXPECT_NEAR(s.weights()[k], c.weights[k], 1e-13 * scale) << "weight " << k;
    }
  }
}

// Window 5, polyorder 2, deriv 1 on 0 .. 9: weights -0.2 .. 0.2 by offset, every interior
// output 1, and the first output depends on how each mode extends the row.
TEST(SavitzkyGolay, LineFirstOutputPerMode) {
  std::vector<double> ramp(10);
  for (int i = 0; i < 10; ++i) ramp[static_cast<size_t>(i)] = i;
  const double offsets_minus2_to_2[] = {-0.2, -0.1, 0.0, 0.1, 0.2};
  const double first_output[] = {0.0, 0.5, 0.5, -2.0, 1.0};  // mirror, constant 0, nearest, wrap, interp
  for (int32_t mode = 0; mode <= 4; ++mode) {
    SCOPED_TRACE(kModeNames[mode]);
    Savgol s(5, 2, 1, 1.0, mode);
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(s.weights()[4 - k], offsets_minus2_to_2[k], 1e-15) << "offset " << k - 2;
    const std::vector<double> y = s.run(ramp.data(), 1, 10);
    EXPECT_NEAR(y[0], first_output[mode], 1e-14);
    for (size_t k = 2; k < 8; ++k) EXPECT_NEAR(y[k], 1.0, 1e-14) << "interior " << k;
  }
}

TEST(SavitzkyGolay, DegenerateWindows) {
  const double x[] = {3.0, -1.0, 4.0, 1.5, -5.0, 9.0, 2.0};
  for (int32_t mode = 0; mode <= 4; ++mode) {
    SCOPED_TRACE(kModeNames[mode]);
    // Window 1, polyorder 0: the row itself, or zeros for a derivative.
    const std::vector<double> copy = Savgol(1, 0, 0, 1.0, mode, 3.0).run(x, 1, 7);
    const std::vector<double> zero = Savgol(1, 0, 1, 1.0, mode, 3.0).run(x, 1, 7);
    // polyorder 1 cannot carry a second derivative: all weights are 0, constant mode included.
    const std::vector<double> zero2 = Savgol(5, 1, 2, 1.0, mode, 10.0).run(x, 1, 7);
    for (size_t k = 0; k < 7; ++k) {
      EXPECT_EQ(copy[k], x[k]) << k;
      EXPECT_EQ(zero[k], 0.0) << k;
      EXPECT_EQ(zero2[k], 0.0) << k;
    }
  }
}

TEST(SavitzkyGolay, ConstantModeFillsWithCval) {
  const std::vector<double> zeros(9, 0.0);
  const std::vector<double> y = Savgol(5, 0, 0, 1.0, 1, 10.0).run(zeros.data(), 1, 9);
  const double expected[] = {4, 2, 0, 0, 0, 0, 0, 2, 4};
  for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(y[k], expected[k], 1e-14) << k;
}

TEST(SavitzkyGolay, RowShorterThanWindow) {
  const double x[] = {1, 2, 3, 4};
  for (int32_t mode = 0; mode <= 4; ++mode) {
    Savgol s(5, 2, 0, 1.0, mode);
    std::vector<double> out(4, -7.0);
    EXPECT_EQ(qmx_transform_savitzky_golay_transform(s.h, view(x, 1, 4), view(out.data(), 1, 4)),
              QMX_STATUS_INVALID_ARGUMENT)
        << kModeNames[mode];
    EXPECT_EQ(out[0], -7.0);
  }
}

// The "interp" ends fit a polynomial of the filter's degree, so they reproduce one exactly
// (its derivatives, for a derivative filter), as does the interior. The fits on the raw
// positions used to drift here (1.5% at window 101, degree 8) or fail with 7 (window 23,
// degree 22).
TEST(SavitzkyGolay, InterpEndsReproducePolynomialsOfTheirDegree) {
  struct Case {
    int32_t window, polyorder, deriv;
    double delta;
  } cases[] = {{101, 8, 0, 1.0}, {101, 10, 1, 1.0}, {501, 6, 0, 1.0}, {41, 15, 2, 0.5}, {23, 22, 0, 1.0},
               {201, 40, 1, 2.0}, {11, 3, 1, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " polyorder " << c.polyorder << " deriv " << c.deriv);
    // P(t) = sum_i (-1)^i u^i / (i + 1) with u = (t - m) / m over a row of window + 9 values.
    const int64_t cols = c.window + 9;
    const double m = static_cast<double>(cols - 1) / 2.0;
    std::vector<double> x(static_cast<size_t>(cols)), expected(x.size());
    for (int64_t t = 0; t < cols; ++t) {
      const double u = (static_cast<double>(t) - m) / m;
      double value = 0.0, slope = 0.0, curvature = 0.0;
      for (int i = 0; i <= c.polyorder; ++i) {
        const double a = (i % 2 == 0 ? 1.0 : -1.0) / (i + 1);
        value += a * std::pow(u, i);
        if (i >= 1) slope += a * i * std::pow(u, i - 1) / m;
        if (i >= 2) curvature += a * i * (i - 1) * std::pow(u, i - 2) / (m * m);
      }
      x[static_cast<size_t>(t)] = value;
      const double derivative = c.deriv == 0 ? value : c.deriv == 1 ? slope : curvature;
      expected[static_cast<size_t>(t)] = derivative / std::pow(c.delta, c.deriv);
    }
    double scale = 0.0;
    for (double v : expected) scale = std::fmax(scale, std::fabs(v));
    const std::vector<double> y = Savgol(c.window, c.polyorder, c.deriv, c.delta, 4).run(x.data(), 1, cols);
    for (size_t k = 0; k < y.size(); ++k) ASSERT_NEAR(y[k], expected[k], 1e-10 * scale) << "output " << k;
  }
}

// The edge operators of one "interp" fit, read from the output: filtering the rows of the
// window-sized identity, row k's h first and h last outputs are column k of the left and right
// operators. The status is the filter's (7 when the fit cannot solve).
struct EdgeOperators {
  qmx_status_t status;
  std::vector<double> out;  // window x window, row k the filtered unit row k
};

EdgeOperators edge_operators(int32_t window, int32_t degree, int32_t deriv, double delta, bool legendre) {
  qmx_pp_savgol_state_t* st = qmx::testing::savgol_state_with_edge_fit(window, degree, deriv, delta, legendre);
  EXPECT_NE(st, nullptr);
  const size_t n = static_cast<size_t>(window);
  std::vector<double> identity(n * n, 0.0);
  for (size_t k = 0; k < n; ++k) identity[k * n + k] = 1.0;
  EdgeOperators ops{QMX_STATUS_NULL_POINTER, std::vector<double>(n * n, 0.0)};
  if (st != nullptr) ops.status = qmx_pp_savgol_state_apply(st, identity.data(), window, window, ops.out.data());
  qmx_pp_savgol_state_free(st);
  return ops;
}

// The comparison of every column: the raw fit's edges agree with the Legendre fit's to 1e-12 of
// the largest Legendre entry, a NaN disagreeing; a raw fit that cannot solve disagrees, and where
// the Legendre fit cannot solve, the raw one stands.
bool raw_edges_agree_on_every_column(int32_t window, int32_t degree, int32_t deriv, double delta) {
  const EdgeOperators legendre = edge_operators(window, degree, deriv, delta, true);
  const EdgeOperators raw = edge_operators(window, degree, deriv, delta, false);
  if (legendre.status != QMX_STATUS_OK) return true;
  if (raw.status != QMX_STATUS_OK) return false;
  const size_t n = static_cast<size_t>(window);
  const size_t h = (n - 1) / 2;
  double largest = 0.0;
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) {
      if (j < h || j >= n - h) largest = std::fmax(largest, std::fabs(legendre.out[k * n + j]));
    }
  }
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) {
      if (j >= h && j < n - h) continue;
      if (!(std::fabs(raw.out[k * n + j] - legendre.out[k * n + j]) <= 1e-12 * largest)) return false;
    }
  }
  return true;
}

// The "interp" ends keep the fit on the raw positions only where it agrees with the Legendre fit
// on every column of the edge operators, at windows on both sides of 501. At window 591, degree
// 6, the fourth column from the end differs most (1.5e-12), which a look at the three columns at
// each end missed: that setting now takes the Legendre fit. Wherever the choice made before was
// already the right one, the outputs keep their bits (tests/fixtures/gen_savgol_edge_choice.cpp).
TEST(SavitzkyGolay, InterpEdgeFitChosenOnEveryColumn) {
  int changed = 0;
  for (const choice::ChoiceCase& c : choice::kCases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " deriv " << c.deriv
                                    << " delta " << c.delta);
    const int expected = raw_edges_agree_on_every_column(c.window, c.degree, c.deriv, c.delta) ? 0 : 1;
    qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(c.window, c.degree, c.deriv, c.delta, 4, 0.0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->edge_legendre, expected);
    std::vector<double> x(static_cast<size_t>(c.window + 4));
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>((k * k + 3 * k) % 991) / 32.0;
    const std::vector<double> got = edge_outputs::kept_outputs(st, x);
    qmx_pp_savgol_state_free(st);
    ASSERT_FALSE(got.empty());
    if (c.legendre != expected) {
      ++changed;
      continue;
    }
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(choice::kEdges[c.offset + i]))
          << "kept edge output " << i;
    }
  }
  EXPECT_EQ(changed, 1);  // window 591, degree 6, deriv 0
}

// Comparing every column costs about 2 x window^2 x (degree + 2) units of the state's work
// count; past the budget of every state, the raw edges cannot be checked and the Legendre fit
// is taken. Degree 0 needs no comparison at any window: both fits are the same computation.
TEST(SavitzkyGolay, InterpEdgeFitBeyondTheComparedWork) {
  struct Case {
    int32_t window, degree;
    int legendre;
  } cases[] = {
      {999, 4, 0},   // within the budget with its comparison: compared, and the raw fit agrees
      {1001, 4, 1},  // past it
      {1427, 1, 0},  // likewise at degree 1
      {1429, 1, 1},
      {2371, 4, 1},  // compared before at 12 times the budget's cost, now past it
      {3751, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree);
    qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(c.window, c.degree, 0, 1.0, 4, 0.0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->edge_legendre, c.legendre);
    qmx_pp_savgol_state_free(st);
  }
}

// A derivative above the degree has zero weights and zero "interp" ends, and nothing is
// solved for them: create allocates only the state, its weights and the handle, and a
// transform (out apart from X) allocates nothing.
TEST(SavitzkyGolay, DerivativeAboveDegreeSolvesNothing) {
  struct Case {
    int32_t window, polyorder, deriv;
    double delta;
  } cases[] = {{2001, 30, 31, 1.0}, {5, 1, 2, 1.0}, {7, 0, 3, -0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " polyorder " << c.polyorder << " deriv " << c.deriv);
    qmx_pp_savgol_handle_t* h = nullptr;
    {
      qmx::testing::FailAllocation fail(3);
      ASSERT_EQ(qmx_transform_savitzky_golay_create(&h, c.window, c.polyorder, c.deriv, c.delta, 4, 0.0),
                QMX_STATUS_OK);
    }
    const int64_t cols = c.window + 6;
    std::vector<double> x(static_cast<size_t>(2 * cols)), out(x.size(), -7.0);
    for (size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.3 * static_cast<double>(k)) + 0.01 * static_cast<double>(k);
    {
      qmx::testing::FailAllocation fail(0);
      EXPECT_EQ(qmx_transform_savitzky_golay_transform(h, view(x.data(), 2, cols), view(out.data(), 2, cols)),
                QMX_STATUS_OK);
    }
    for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], 0.0) << "output " << k;
    qmx_transform_savitzky_golay_destroy(h);
  }
}

TEST(SavitzkyGolay, KernelStatuses) {
  qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(5, 2, 0, 1.0, 4, 0.0);
  qmx_pp_savgol_state_t* bad_mode = qmx_pp_savgol_state_new(5, 2, 0, 1.0, 7, 0.0);  // stored untested
  qmx_pp_savgol_state_t* mirror = qmx_pp_savgol_state_new(5, 2, 0, 1.0, 0, 0.0);
  ASSERT_NE(st, nullptr);
  ASSERT_NE(bad_mode, nullptr);
  ASSERT_NE(mirror, nullptr);
  // A state made in another mode has no edge fit to serve mode 4.
  qmx_pp_savgol_state_t switched = *mirror;
  switched.mode = 4;
  std::vector<double> x(20, 1.0), out(20, 0.0);
  struct Case {
    const char* what;
    const qmx_pp_savgol_state_t* state;
    const double* X;
    int64_t rows, cols;
    double* out;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"null X", st, nullptr, 0, 10, out.data(), QMX_STATUS_NULL_POINTER},
      {"null out", st, x.data(), 2, 10, nullptr, QMX_STATUS_NULL_POINTER},
      {"null state", nullptr, x.data(), 2, 10, out.data(), QMX_STATUS_NULL_POINTER},
      {"negative rows", st, x.data(), -1, 10, out.data(), QMX_STATUS_INVALID_ARGUMENT},
      {"no rows", st, x.data(), 0, 10, out.data(), QMX_STATUS_OK},
      {"no columns", st, x.data(), 2, 0, out.data(), QMX_STATUS_OK},
      {"stored mode 7", bad_mode, x.data(), 2, 10, out.data(), QMX_STATUS_INVALID_ARGUMENT},
      {"mode 4 without its edge fit", &switched, x.data(), 2, 10, out.data(), QMX_STATUS_INVALID_ARGUMENT},
      {"ok", st, x.data(), 2, 10, out.data(), QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_pp_savgol_state_apply(c.state, c.X, c.rows, c.cols, c.out), c.expected) << c.what;
  }
  {  // the edge-fit scratch of mode 4
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pp_savgol_state_apply(st, x.data(), 2, 10, out.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  {  // the work row of in-place use
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pp_savgol_state_apply(st, x.data(), 2, 10, x.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  qmx_pp_savgol_state_free(st);
  qmx_pp_savgol_state_free(bad_mode);
  qmx_pp_savgol_state_free(mirror);
}

TEST(SavitzkyGolay, CreateRefusesParameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    int32_t window, polyorder, deriv;
    double delta;
    int32_t mode;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"defaults", 5, 2, 0, 1.0, 0, QMX_STATUS_OK},
      {"window 0", 0, 0, 0, 1.0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"even window", 6, 2, 0, 1.0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"polyorder = window", 5, 5, 0, 1.0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative polyorder", 5, -1, 0, 1.0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative deriv", 5, 2, -1, 1.0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"delta 0", 5, 2, 1, 0.0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN delta, derivative", 5, 2, 1, nan, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"infinite delta, derivative", 5, 2, 2, inf, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"-infinite delta, derivative", 5, 2, 1, -inf, 4, QMX_STATUS_INVALID_ARGUMENT},
      {"delta^2 underflows", 5, 2, 2, 1e-200, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"delta^3 underflows, zero weights", 5, 2, 3, 1e-110, 4, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN delta unused by smoothing", 5, 2, 0, nan, 0, QMX_STATUS_OK},
      {"negative delta", 5, 2, 1, -0.5, 0, QMX_STATUS_OK},
      {"huge delta: zero derivative", 5, 2, 2, 1e300, 4, QMX_STATUS_OK},
      {"mode 5", 5, 2, 0, 1.0, 5, QMX_STATUS_INVALID_ARGUMENT},
      {"mode -1", 5, 2, 0, 1.0, -1, QMX_STATUS_INVALID_ARGUMENT},
      // The least-squares system (window x (polyorder + 1) doubles) cannot be sized: refused
      // before any allocation.
      {"system size overflows", 2147483647, 2147483646, 0, 1.0, 0, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_pp_savgol_handle_t* h = reinterpret_cast<qmx_pp_savgol_handle_t*>(&h);
    EXPECT_EQ(qmx_transform_savitzky_golay_create(&h, c.window, c.polyorder, c.deriv, c.delta, c.mode, 0.0),
              c.expected);
    EXPECT_EQ(h != nullptr, c.expected == QMX_STATUS_OK);
    qmx_transform_savitzky_golay_destroy(h);
  }
  EXPECT_EQ(qmx_pp_savgol_state_new(2147483647, 2147483646, 0, 1.0, 0, 0.0), nullptr);
  EXPECT_EQ(qmx_transform_savitzky_golay_create(nullptr, 5, 2, 0, 1.0, 0, 0.0), QMX_STATUS_NULL_POINTER);
  // state, weights, the accurate weights, the raw-power scratch, the weight routine's scratch, box
  for (long after : {0L, 1L, 2L, 3L, 4L, 5L}) {
    qmx::testing::FailAllocation fail(after);
    qmx_pp_savgol_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_savitzky_golay_create(&h, 5, 2, 0, 1.0, 0, 0.0), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(h, nullptr);
  }
  // Mode 4 also makes its edge fit: every allocation up to the first success fails with 9.
  bool made = false;
  for (long after = 0; after < 32 && !made; ++after) {
    qmx::testing::FailAllocation fail(after);
    qmx_pp_savgol_handle_t* h = nullptr;
    const qmx_status_t s = qmx_transform_savitzky_golay_create(&h, 7, 2, 0, 1.0, 4, 0.0);
    made = s == QMX_STATUS_OK;
    EXPECT_EQ(h != nullptr, made) << after;
    if (!made) {
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << after;
    }
    qmx_transform_savitzky_golay_destroy(h);
  }
  EXPECT_TRUE(made);
}

TEST(SavitzkyGolay, TypedViewChecks) {
  Savgol s(5, 2, 0, 1.0, 0);
  std::vector<double> x(20, 1.0), out(20, 0.0);
  qmx_matrix_view_t f32 = view(x.data(), 2, 10);
  f32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx_transform_savitzky_golay_transform(s.h, f32, view(out.data(), 2, 10)), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_transform_savitzky_golay_transform(s.h, view(x.data(), 2, 10), view(out.data(), 2, 9)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_savitzky_golay_transform(nullptr, view(x.data(), 2, 10), view(out.data(), 2, 10)),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_savitzky_golay_transform(s.h, view(nullptr, 0, 10), view(nullptr, 0, 10)),
            QMX_STATUS_NULL_POINTER);
}

// Same bits, zero signs included; any NaN matches any NaN (which operand's NaN an add passes
// on is the compiler's choice, as it may swap the operands).
bool same_bits_or_nan(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The interior correlation of every row filter, in each instruction-set build, against the
// plain loop it documents (each sum in increasing j from 0.0): the same bits, signed zeros
// included, over output counts that leave every kind of remainder, short
// and long tap counts and the three step pairs its callers use.
template <int TapStep, int XStep>
void expect_sliding_dot_as_plain_loop(const std::vector<double>& x, const std::vector<double>& taps, int64_t L) {
  const int64_t n = static_cast<int64_t>(x.size());
  // x index k + first + j * XStep over j = 0 .. L-1 stays inside 0 .. n-1.
  const int64_t first = XStep > 0 ? -3 : L - 1 - 3;
  const double* t = TapStep > 0 ? taps.data() : taps.data() + L - 1;
  for (const int64_t k_begin : {int64_t{3}, int64_t{4}}) {
    for (int64_t count = 0; k_begin + count + L - 1 - 3 < n && count <= 75; count += (count < 40 ? 1 : 7)) {
      const int64_t k_end = k_begin + count;
      std::vector<double> expected(static_cast<size_t>(n), 5.0);
      for (int64_t k = k_begin; k < k_end; ++k) {
        double sum = 0.0;
        for (int64_t j = 0; j < L; ++j) sum += t[j * TapStep] * x[static_cast<size_t>(k + first + j * XStep)];
        expected[static_cast<size_t>(k)] = sum;
      }
      for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
        if (!qmx::simd::isa_available(isa)) continue;
        std::vector<double> y(static_cast<size_t>(n), 5.0);
        qmx::pp::sliding_dot<TapStep, XStep>(x.data(), y.data(), k_begin, k_end, t, L, first, isa);
        for (size_t i = 0; i < y.size(); ++i) {
          ASSERT_TRUE(same_bits_or_nan(y[i], expected[i]))
              << (isa == qmx::simd::Isa::kAvx2 ? "AVX2" : "baseline") << " steps " << TapStep << "," << XStep
              << " taps " << L << " outputs " << k_begin << ".." << k_end << ": at " << i << " " << y[i] << " vs "
              << expected[i];
        }
      }
    }
  }
}

TEST(SlidingDot, EveryBuildMatchesThePlainLoopBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x(120);
  uint64_t r = 12345;
  for (double& v : x) {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<double>(static_cast<int64_t>(r >> 33) % 2001 - 1000) / 7.0;
  }
  // Zero runs (products of either sign), and one NaN and each infinity late in the row.
  for (size_t i = 10; i < 30; ++i) x[i] = i % 2 == 0 ? 0.0 : -0.0;
  x[90] = nan;
  x[97] = inf;
  x[104] = -inf;
  for (const int64_t L : {1, 2, 3, 5, 11, 12, 31}) {
    std::vector<double> taps(static_cast<size_t>(L));
    for (int64_t j = 0; j < L; ++j) taps[static_cast<size_t>(j)] = j % 3 == 1 ? -0.0 : (static_cast<double>(j) - 4.5) / 3.0;
    SCOPED_TRACE(L);
    expect_sliding_dot_as_plain_loop<-1, 1>(x, taps, L);
    expect_sliding_dot_as_plain_loop<1, 1>(x, taps, L);
    expect_sliding_dot_as_plain_loop<1, -1>(x, taps, L);
  }
}

}  // namespace
