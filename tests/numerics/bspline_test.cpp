// Not-a-knot and natural cubic interpolating splines, de Boor evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/bspline.hpp"
#include "numerics/bspline.hpp"
#include "support/alloc_failure.hpp"

namespace {

using qmx::numerics::kBsplineNotIncreasing;
using qmx::numerics::kBsplineNullPointer;
using qmx::numerics::kBsplineOk;
using qmx::numerics::kBsplineOutOfMemory;
using qmx::numerics::kBsplineSingular;
using qmx::numerics::kBsplineTooFewPoints;

// Four points leave no interior knot, because not-a-knot drops the second and the second-to-last
// abscissa. The spline is then a single cubic through four samples of x * x, which must be x * x
// itself, also between samples: 2.25 at 1.5.
TEST(NotAKnotCubic, QuadraticSamplesGiveTheQuadratic) {
  const double x[] = {0, 1, 2, 3};
  const double y[] = {0, 1, 4, 9};
  double t[8], c[8];
  ASSERT_EQ(qmx_bspline_build_not_a_knot_cubic(x, y, 4, t, c), kBsplineOk);
  const double t_expected[] = {0, 0, 0, 0, 3, 3, 3, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], t_expected[i]) << i;
  // c has n + 4 entries like t, but n of them are coefficients; the last four are padding that
  // must be set to 0.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(c[i], 0.0) << i;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(qmx_bspline_deboor_eval(t, c, 4, 3, 0, x[i]), y[i], 1e-14) << i;
  EXPECT_NEAR(qmx_bspline_deboor_eval(t, c, 4, 3, 0, 1.5), 2.25, 1e-14);
}

TEST(NotAKnotCubic, MatchesScipyMakeInterpSpline) {
  // scipy.interpolate.make_interp_spline(x, y, k=3) (tests/fixtures/gen_bspline.py).
  namespace fx = fixtures::bspline;
  const int n = fx::kN;
  // c starts at -1 so that padding left unwritten fails the zero check below.
  std::vector<double> t(n + 4), c(n + 4, -1.0);
  ASSERT_EQ(qmx_bspline_build_not_a_knot_cubic(fx::kX, fx::kY, n, t.data(), c.data()), kBsplineOk);
  // Knots are copies of abscissae, so they must match exactly, while the coefficients come from a
  // linear solve and get a tolerance.
  for (int i = 0; i < n + 4; ++i) EXPECT_EQ(t[i], fx::kT[i]) << "t" << i;
  for (int i = 0; i < n; ++i) EXPECT_NEAR(c[i], fx::kC[i], 1e-13) << "c" << i;
  for (int i = n; i < n + 4; ++i) EXPECT_EQ(c[i], 0.0) << "c" << i;

  std::vector<double> values(fx::kQueries, -9.0);
  qmx_bspline_deboor_eval_array(t.data(), c.data(), n, 3, fx::kXq, fx::kQueries, 1, values.data());
  for (int i = 0; i < fx::kQueries; ++i) EXPECT_NEAR(values[i], fx::kNotAKnotAtXq[i], 1e-13) << "x " << fx::kXq[i];
  // An interpolating spline must return the samples. Extrapolation is off here, so both end points
  // have to count as inside the range.
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(qmx_bspline_deboor_eval(t.data(), c.data(), n, 3, 0, fx::kX[i]), fx::kY[i], 1e-13) << i;
  }
}

TEST(NotAKnotCubic, ResultCodes) {
  const double x[] = {0, 1, 2, 3, 4};
  const double y[] = {1, 2, 1, 2, 1};
  const double repeated[] = {0, 1, 1, 2};
  // Comparisons with NaN are false, so the order check must demand x[i + 1] > x[i]; rejecting on
  // x[i + 1] <= x[i] would let this input through.
  const double nan_x[] = {0, 1, std::numeric_limits<double>::quiet_NaN(), 3};
  double t[9], c[9];
  struct Case {
    const char* name;
    const double* x;
    const double* y;
    int32_t n;
    double* t;
    double* c;
    int want;
  };
  // "null before count" breaks two rules at once and fixes their order: pointers are checked
  // before the number of points. Four points are the minimum.
  const Case cases[] = {
      {"null x", nullptr, y, 5, t, c, kBsplineNullPointer},
      {"null y", x, nullptr, 5, t, c, kBsplineNullPointer},
      {"null t", x, y, 5, nullptr, c, kBsplineNullPointer},
      {"null c", x, y, 5, t, nullptr, kBsplineNullPointer},
      {"null before count", nullptr, y, 2, t, c, kBsplineNullPointer},
      {"three points", x, y, 3, t, c, kBsplineTooFewPoints},
      {"repeated x", repeated, y, 4, t, c, kBsplineNotIncreasing},
      {"NaN x", nan_x, y, 4, t, c, kBsplineNotIncreasing},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(qmx_bspline_build_not_a_knot_cubic(cs.x, cs.y, cs.n, cs.t, cs.c), cs.want) << cs.name;
  }
  for (long after : {0L, 1L}) {
    qmx::testing::FailAllocation guard(after);
    EXPECT_EQ(qmx_bspline_build_not_a_knot_cubic(x, y, 5, t, c), kBsplineOutOfMemory) << after;
  }
}

TEST(NotAKnotCubic, TinyPivotIsSingular) {
  // Two abscissae 1e-300 apart: the collocation pivots underflow below the 1e-14 test.
  const double x[] = {0.0, 1e-300, 2e-300, 1.0, 2.0};
  // The abscissae still increase strictly, so the order check accepts them and the failure has to
  // come from the solve.
  const double y[] = {0, 1, 2, 3, 4};
  double t[9], c[9];
  EXPECT_EQ(qmx_bspline_build_not_a_knot_cubic(x, y, 5, t, c), kBsplineSingular);
  // With five points t[4] is the one interior knot, the middle abscissa. A caller can thus find t
  // filled although the build returned an error.
  EXPECT_EQ(t[4], x[2]);  // the knots are written before the solve
}

TEST(DeBoor, DegreesRangesAndRefusals) {
  // Piecewise-constant (k = 0) and linear (k = 1) splines on knots 0, 1, 2, 3.
  const double t0[] = {0, 1, 2, 3};
  const double c0[] = {5, 6, 7};
  // A spline of degree k with n coefficients needs n + k + 1 knots: 4 for t0 and 5 for t1. The
  // doubled end knots of t1 make the linear spline pass through the coefficients 0, 10, 0 at x =
  // 0, 1, 2.
  const double t1[] = {0, 0, 1, 2, 2};
  const double c1[] = {0, 10, 0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    const double* t;
    const double* c;
    int32_t n;
    int32_t k;
    int extrapolate;
    double x;
    double want;
  };
  // An interior knot belongs to the interval on its right, so k = 0 at 2.0 gives 7, but the last
  // interval includes its right end. Extrapolation continues the end polynomial: the last piece
  // falls by 10 per unit from 0 at x = 2, giving -5 at 2.5. Refused arguments give 0, the same
  // value as a point outside the range.
  const Case cases[] = {
      {"k 0 first interval", t0, c0, 3, 0, 0, 0.5, 5},
      {"k 0 interior knot", t0, c0, 3, 0, 0, 2.0, 7},
      {"k 0 right end", t0, c0, 3, 0, 0, 3.0, 7},
      {"k 1 hat", t1, c1, 3, 1, 0, 0.25, 2.5},
      {"k 1 peak", t1, c1, 3, 1, 0, 1.0, 10},
      {"no extrapolation above", t1, c1, 3, 1, 0, 2.0 + 1e-12, 0},
      {"no extrapolation below", t1, c1, 3, 1, 0, -0.5, 0},
      {"extrapolated last piece", t1, c1, 3, 1, 1, 2.5, -5},
      {"extrapolated first piece", t1, c1, 3, 1, 1, -0.5, -5},
      {"k = 8 refused", t1, c1, 3, 8, 1, 0.5, 0},
      {"negative k refused", t1, c1, 3, -1, 1, 0.5, 0},
      {"k >= n refused", t1, c1, 1, 1, 1, 0.5, 0},
      {"null t", nullptr, c1, 3, 1, 1, 0.5, 0},
      {"null c", t1, nullptr, 3, 1, 1, 0.5, 0},
  };
  for (const Case& cs : cases) {
    EXPECT_DOUBLE_EQ(qmx_bspline_deboor_eval(cs.t, cs.c, cs.n, cs.k, cs.extrapolate, cs.x), cs.want) << cs.name;
  }
  // A NaN abscissa must come back as NaN and not as the 0 used for points out of range, even with
  // extrapolation off.
  EXPECT_TRUE(std::isnan(qmx_bspline_deboor_eval(t1, c1, 3, 1, 0, nan)));

  // A degree-7 spline through a polynomial of degree 7 (one interval, Bernstein form).
  double t7[16], c7[8];
  // Degree 7 is the highest accepted, since 8 is refused above. B-spline basis functions sum to 1
  // inside the range, so with equal coefficients the value is 1 at 0.3 whatever the weights.
  for (int i = 0; i < 8; ++i) {
    t7[i] = 0.0;
    t7[8 + i] = 1.0;
    c7[i] = 1.0;
  }
  EXPECT_NEAR(qmx_bspline_deboor_eval(t7, c7, 8, 7, 0, 0.3), 1.0, 1e-15);

  // With a null input the array form leaves the output alone, unlike the single evaluation, which
  // returns 0.
  double out[2] = {-1, -1};
  const double xs[] = {0.5, 1.5};
  qmx_bspline_deboor_eval_array(t1, c1, 3, 1, nullptr, 2, 1, out);
  qmx_bspline_deboor_eval_array(t1, nullptr, 3, 1, xs, 2, 1, out);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[1], -1.0);
  qmx_bspline_deboor_eval_array(t1, c1, 3, 1, xs, 2, 1, out);
  EXPECT_DOUBLE_EQ(out[0], 5.0);
  EXPECT_DOUBLE_EQ(out[1], 5.0);
}

TEST(NaturalSpline, BuildLayoutAndInterpolation) {
  const double x[] = {0, 1, 2, 3};
  // With unit spacing and zero end curvature, the inner second derivatives satisfy 4a + b = -12
  // and a + 4b = 12, so a = -4 and b = 4. The values expected at 0.5 and 1.5 follow from these.
  const double y[] = {0, 1, 0, 1};
  double knots[10], coeffs[6];
  ASSERT_EQ(qmx_bspline_build_natural(x, y, 4, knots, coeffs), kBsplineOk);
  // There are n + 6 knots, the ends fourfold and the interior abscissae once. Of the n + 2
  // coefficients, the first n are the samples themselves and the last two are 0, so the second
  // derivatives are not stored and must be worked out during evaluation.
  const double knots_expected[] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3};
  const double coeffs_expected[] = {0, 1, 0, 1, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(knots[i], knots_expected[i]) << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(coeffs[i], coeffs_expected[i]) << i;

  for (int i = 0; i < 4; ++i) EXPECT_NEAR(qmx_bspline_eval(knots, coeffs, 4, 0, x[i]), y[i], 1e-15) << i;
  // With the flag at 1 a point outside takes the nearest end sample, however far away it is: y[3]
  // = 1 above and y[0] = 0 below. This differs from the de Boor routine, which continues the
  // polynomial. With the flag at 0 the result is 0.
  EXPECT_EQ(qmx_bspline_eval(knots, coeffs, 4, 1, 3.5), 1.0);
  EXPECT_EQ(qmx_bspline_eval(knots, coeffs, 4, 1, 1e9), 1.0);
  EXPECT_EQ(qmx_bspline_eval(knots, coeffs, 4, 1, -2.0), 0.0);
  EXPECT_EQ(qmx_bspline_eval(knots, coeffs, 4, 0, 3.5), 0.0);
  EXPECT_EQ(qmx_bspline_eval(knots, coeffs, 3, 0, 1.0), 0.0);
  EXPECT_EQ(qmx_bspline_eval(nullptr, coeffs, 4, 0, 1.0), 0.0);
  EXPECT_EQ(qmx_bspline_eval(knots, nullptr, 4, 0, 1.0), 0.0);
  {
    // Evaluation needs scratch memory and has no error code, so a failed allocation shows as 0.
    // The true value at 1.5 is 0.5, which keeps the two apart.
    qmx::testing::FailAllocation guard(2);
    EXPECT_EQ(qmx_bspline_eval(knots, coeffs, 4, 0, 1.5), 0.0);
  }
  // Second derivatives (0, -4, 4, 0): at 0.5 the value is 0.5 + 0.375 * 4 / 6.
  EXPECT_DOUBLE_EQ(qmx_bspline_eval(knots, coeffs, 4, 0, 0.5), 0.75);
  // At this midpoint the second derivatives -4 and 4 cancel, leaving the mean of the samples 1 and
  // 0.
  EXPECT_DOUBLE_EQ(qmx_bspline_eval(knots, coeffs, 4, 0, 1.5), 0.5);
}

TEST(NaturalSpline, MatchesScipyCubicSpline) {
  // scipy.interpolate.CubicSpline(x, y, bc_type='natural') (tests/fixtures/gen_bspline.py).
  namespace fx = fixtures::bspline;
  const int n = fx::kN;
  std::vector<double> knots(n + 6), coeffs(n + 2);
  ASSERT_EQ(qmx_bspline_build_natural(fx::kX, fx::kY, n, knots.data(), coeffs.data()), kBsplineOk);
  std::vector<double> out(fx::kQueries, -9.0);
  qmx_bspline_eval_array(knots.data(), coeffs.data(), n, fx::kXq, fx::kQueries, 0, out.data());
  for (int i = 0; i < fx::kQueries; ++i) {
    EXPECT_NEAR(out[i], fx::kNaturalAtXq[i], 1e-13) << "x " << fx::kXq[i];
    // Single and array evaluation must agree to the last bit, not just within the tolerance
    // against the reference.
    EXPECT_EQ(qmx_bspline_eval(knots.data(), coeffs.data(), n, 0, fx::kXq[i]), out[i]) << "x " << fx::kXq[i];
  }
  qmx_bspline_eval_array(knots.data(), coeffs.data(), n, fx::kXq, fx::kQueries, 1, out.data());
  // Relies on the fixture's first and last queries lying at or beyond the ends of the samples,
  // where flag 1 gives the end sample exactly.
  EXPECT_EQ(out[0], fx::kY[0]);
  EXPECT_EQ(out[fx::kQueries - 1], fx::kY[n - 1]);
}

TEST(NaturalSpline, ArrayRefusals) {
  const double knots[] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3};
  const double coeffs[] = {0, 1, 0, 1, 0, 0};
  const double xs[] = {0.5, 1.5, 2.5};
  struct Case {
    const char* name;
    const double* knots;
    const double* coeffs;
    int32_t n;
    const double* xs;
    int32_t count;
    long fail_after;  // negative: no injected failure
    double want;      // NaN: nothing written
  };
  const double untouched = std::numeric_limits<double>::quiet_NaN();
  // Two kinds of refusal are kept apart: bad pointers, n = 1, an empty query or failed scratch
  // memory leave out as it was, while n = 2 and n = 3 overwrite it with zeros.
  const Case cases[] = {
      {"null knots", nullptr, coeffs, 4, xs, 3, -1, untouched},
      {"null xs", knots, coeffs, 4, nullptr, 3, -1, untouched},
      {"n = 1", knots, coeffs, 1, xs, 3, -1, untouched},
      {"count = 0", knots, coeffs, 4, xs, 0, -1, untouched},
      {"scratch fails", knots, coeffs, 4, xs, 3, 1, untouched},
      {"n = 3 writes zeros", knots, coeffs, 3, xs, 3, -1, 0.0},
      {"n = 2 writes zeros", knots, coeffs, 2, xs, 3, -1, 0.0},
  };
  for (const Case& cs : cases) {
    double out[3] = {-4.0, -4.0, -4.0};
    {
      // The inner block limits the injected failure to the call under test, so the guard is gone
      // before the checks run.
      qmx::testing::FailAllocation guard(cs.fail_after);
      qmx_bspline_eval_array(cs.knots, cs.coeffs, cs.n, cs.xs, cs.count, 0, out);
    }
    for (int i = 0; i < 3; ++i) {
      // NaN serves as the marker for untouched output and equals nothing, itself included, so it
      // has to be detected with isnan.
      if (std::isnan(cs.want)) {
        EXPECT_EQ(out[i], -4.0) << cs.name;
      } else if (i < cs.count) {
        EXPECT_EQ(out[i], cs.want) << cs.name;
      }
    }
  }
}

TEST(NaturalSpline, BuildResultCodes) {
  const double x[] = {0, 1, 2, 3};
  const double y[] = {0, 1, 0, 1};
  // The step from 2 to 1 breaks the order in the interior while the end points still increase, so
  // each neighbouring pair has to be checked.
  const double decreasing[] = {0, 2, 1, 3};
  double knots[10], coeffs[6];
  EXPECT_EQ(qmx_bspline_build_natural(nullptr, y, 4, knots, coeffs), kBsplineNullPointer);
  EXPECT_EQ(qmx_bspline_build_natural(x, y, 4, knots, nullptr), kBsplineNullPointer);
  EXPECT_EQ(qmx_bspline_build_natural(x, y, 3, knots, coeffs), kBsplineTooFewPoints);
  EXPECT_EQ(qmx_bspline_build_natural(decreasing, y, 4, knots, coeffs), kBsplineNotIncreasing);
}

}  // namespace
