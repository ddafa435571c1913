// Smoothing-spline fit (curfit) and spline evaluation (splev).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/smoothing_spline.hpp"
#include "numerics/smoothing_spline.hpp"

namespace {

namespace fx = fixtures::smoothing_spline;
using qmx::numerics::kCurfitInterpolating;
using qmx::numerics::kCurfitNestReached;
using qmx::numerics::kCurfitPolynomial;

// The caller's arrays of one fit, sized for the largest nest used with them.
struct FitArrays {
  int32_t n = 0;
  double fp = -1.0;
  std::vector<double> t, c, wrk;
  std::vector<int32_t> iwrk;
  FitArrays(int32_t m, int32_t k, int32_t nest)
      : t(nest, 0.0), c(nest, 0.0), wrk(static_cast<size_t>(m) * (k + 1) + static_cast<size_t>(nest) * (3 * k + 7), 0.0),
        iwrk(nest, 0) {}
};

struct Case {
  const char* name;
  const double* x;
  const double* y;
  const double* w;
  int32_t m;
  double xb, xe;
  int32_t k;
  double s;
  int32_t nest;
  int32_t n;
  int ier;
  double fp;
  const double* t;
  const double* c;
  const double* xq;
  const double* yq;
  int32_t nq;
  // Resumed call with iopt = 1 and a larger nest (nest2 = 0: none).
  int32_t nest2 = 0;
  int32_t n2 = 0;
  int ier2 = 0;
  double fp2 = 0.0;
  const double* t2 = nullptr;
  const double* c2 = nullptr;
};

#define FIXTURE_CASE(ns)                                                                                       \
  Case {                                                                                                       \
#ns, fx::ns::kX, fx::ns::kY, fx::ns::kW, static_cast<int32_t>(std::size(fx::ns::kX)), fx::ns::kXb,         \
        fx::ns::kXe, fx::ns::kK, fx::ns::kS, fx::ns::kNest, fx::ns::kN, fx::ns::kIer, fx::ns::kFp, fx::ns::kT, \
        fx::ns::kC, fx::ns::kXq, fx::ns::kYq, static_cast<int32_t>(std::size(fx::ns::kXq))                      \
  }

std::vector<Case> fixture_cases() {
  std::vector<Case> cases = {FIXTURE_CASE(smooth), FIXTURE_CASE(nest_limited), FIXTURE_CASE(interp_k3),
                             FIXTURE_CASE(interp_k2), FIXTURE_CASE(interp_k1_linear_run),
                             FIXTURE_CASE(weighted_k5), FIXTURE_CASE(augmenter)};
  for (Case& c : cases) {
    if (std::string(c.name) == "nest_limited") {
      c.nest2 = fx::nest_limited::kNest2, c.n2 = fx::nest_limited::kN2, c.ier2 = fx::nest_limited::kIer2;
      c.fp2 = fx::nest_limited::kFp2, c.t2 = fx::nest_limited::kT2, c.c2 = fx::nest_limited::kC2;
    } else if (std::string(c.name) == "augmenter") {
      c.nest2 = fx::augmenter::kNest2, c.n2 = fx::augmenter::kN2, c.ier2 = fx::augmenter::kIer2;
      c.fp2 = fx::augmenter::kFp2, c.t2 = fx::augmenter::kT2, c.c2 = fx::augmenter::kC2;
    }
  }
  return cases;
}

void expect_spline(const char* what, const FitArrays& a, int32_t k, int32_t n, double fp, const double* t,
                   const double* c) {
  // Same operations in the same order as the reference: equal bit for bit.
  ASSERT_EQ(a.n, n) << what;
  EXPECT_EQ(a.fp, fp) << what;
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(a.t[i], t[i]) << what << " t" << i;
  for (int32_t i = 0; i < n - k - 1; ++i) EXPECT_EQ(a.c[i], c[i]) << what << " c" << i;
}

TEST(Curfit, MatchesScipyFitpack) {
  // scipy.interpolate.dfitpack.curfit and splev (tests/fixtures/gen_smoothing_spline.py).
  for (const Case& cs : fixture_cases()) {
    SCOPED_TRACE(cs.name);
    FitArrays a(cs.m, cs.k, cs.nest2 > 0 ? cs.nest2 : cs.nest);
    const int ier = qmx_fitpack_curfit(0, cs.m, cs.x, cs.y, cs.w, cs.xb, cs.xe, cs.k, cs.s, cs.nest, &a.n, a.t.data(),
                                       a.c.data(), &a.fp, a.wrk.data(), a.iwrk.data());
    EXPECT_EQ(ier, cs.ier);
    expect_spline("first call", a, cs.k, cs.n, cs.fp, cs.t, cs.c);

    std::vector<double> values(cs.nq, -7.0);
    qmx_fitpack_splev(a.t.data(), a.n, a.c.data(), cs.k, cs.xq, values.data(), cs.nq);
    for (int32_t i = 0; i < cs.nq; ++i) EXPECT_EQ(values[i], cs.yq[i]) << "x " << cs.xq[i];

    if (cs.nest2 == 0) continue;
    // Resumes from the knots of the first call because its polynomial missed s.
    const int ier2 = qmx_fitpack_curfit(1, cs.m, cs.x, cs.y, cs.w, cs.xb, cs.xe, cs.k, cs.s, cs.nest2, &a.n,
                                        a.t.data(), a.c.data(), &a.fp, a.wrk.data(), a.iwrk.data());
    EXPECT_EQ(ier2, cs.ier2);
    expect_spline("resumed call", a, cs.k, cs.n2, cs.fp2, cs.t2, cs.c2);
  }
}

TEST(Curfit, InterpolatingSplineReproducesData) {
  namespace ik = fx::interp_k3;
  const int32_t m = static_cast<int32_t>(std::size(ik::kX));
  for (int32_t k : {1, 2, 3, 4, 5}) {
    FitArrays a(m, k, m + k + 1);
    ASSERT_EQ(qmx_fitpack_curfit(0, m, ik::kX, ik::kY, ik::kW, ik::kXb, ik::kXe, k, 0.0, m + k + 1, &a.n, a.t.data(),
                                 a.c.data(), &a.fp, a.wrk.data(), a.iwrk.data()),
              kCurfitInterpolating)
        << "k " << k;
    EXPECT_EQ(a.n, m + k + 1) << "k " << k;
    std::vector<double> values(m);
    qmx_fitpack_splev(a.t.data(), a.n, a.c.data(), k, ik::kX, values.data(), m);
    for (int32_t i = 0; i < m; ++i) EXPECT_NEAR(values[i], ik::kY[i], 1e-12) << "k " << k << " i " << i;
  }
  // With s = 0 but too little room the knots stop at nest.
  FitArrays a(m, 3, 10);
  EXPECT_EQ(qmx_fitpack_curfit(0, m, ik::kX, ik::kY, ik::kW, ik::kXb, ik::kXe, 3, 0.0, 10, &a.n, a.t.data(), a.c.data(),
                               &a.fp, a.wrk.data(), a.iwrk.data()),
            kCurfitNestReached);
  EXPECT_EQ(a.n, 10);
}

TEST(Curfit, NoIntervalLeftToSplit) {
  // With s = 0 and k = 1 these data are fitted exactly on every knot interval that still holds
  // data points before n reaches m + k + 1: the knot rule then has no interval to choose. Short
  // of room for the interpolation knots the fit stops with 1 on its current knots; with room it
  // moves to them and ends with the interpolating spline.
  const int32_t m = 9;
  const double x[m] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const double y[m] = {0, 1, 2, 2, 1, 1, 1, 0, 2};
  const double w[m] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  FitArrays a(m, 1, m + 2);
  EXPECT_EQ(qmx_fitpack_curfit(0, m, x, y, w, 0.0, 8.0, 1, 0.0, m + 1, &a.n, a.t.data(), a.c.data(), &a.fp,
                               a.wrk.data(), a.iwrk.data()),
            kCurfitNestReached);
  EXPECT_EQ(a.n, 9);  // below nest = 10
  EXPECT_EQ(a.fp, 0.0);
  EXPECT_EQ(qmx_fitpack_curfit(1, m, x, y, w, 0.0, 8.0, 1, 0.0, m + 2, &a.n, a.t.data(), a.c.data(), &a.fp,
                               a.wrk.data(), a.iwrk.data()),
            kCurfitInterpolating);
  ASSERT_EQ(a.n, m + 2);
  for (int32_t i = 0; i < m; ++i) EXPECT_EQ(a.t[i + 1], x[i]) << i;
  double values[m];
  qmx_fitpack_splev(a.t.data(), a.n, a.c.data(), 1, x, values, m);
  for (int32_t i = 0; i < m; ++i) EXPECT_NEAR(values[i], y[i], 1e-14) << i;
}

TEST(Curfit, CubicDataGiveThePolynomial) {
  const int32_t m = 25;
  std::vector<double> x(m), y(m), w(m, 1.0);
  for (int32_t i = 0; i < m; ++i) {
    x[i] = 0.5 * i;
    y[i] = ((0.02 * x[i] - 0.3) * x[i] + 1.0) * x[i] - 2.0;
  }
  // The second call resumes with iopt = 1, but from the polynomial again since it was enough.
  FitArrays a(m, 3, m + 4);
  for (int32_t iopt : {0, 1}) {
    ASSERT_EQ(qmx_fitpack_curfit(iopt, m, x.data(), y.data(), w.data(), x[0], x[m - 1], 3, 0.01, m + 4, &a.n,
                                 a.t.data(), a.c.data(), &a.fp, a.wrk.data(), a.iwrk.data()),
              kCurfitPolynomial)
        << "iopt " << iopt;
    EXPECT_EQ(a.n, 8);
    EXPECT_LT(a.fp, 1e-20);
    const double xq[] = {-1.0, 3.3, 12.0, 13.0};
    double yq[4];
    qmx_fitpack_splev(a.t.data(), a.n, a.c.data(), 3, xq, yq, 4);
    for (int i = 0; i < 4; ++i) {
      // Outside [xb, xe] the polynomial continues.
      const double want = ((0.02 * xq[i] - 0.3) * xq[i] + 1.0) * xq[i] - 2.0;
      EXPECT_NEAR(yq[i], want, 1e-11) << xq[i];
    }
  }
}

TEST(Splev, EmptyAndUnorderedPoints) {
  // The SciPy spline evaluated at points in reverse order: the interval search walks both ways.
  namespace sm = fx::smooth;
  std::vector<double> t(sm::kT, sm::kT + sm::kN), c(sm::kC, sm::kC + std::size(sm::kC));
  double untouched = 3.0;
  qmx_fitpack_splev(t.data(), sm::kN, c.data(), sm::kK, sm::kXq, &untouched, 0);
  EXPECT_EQ(untouched, 3.0);

  const int32_t nq = static_cast<int32_t>(std::size(sm::kXq));
  std::vector<double> reversed_x(sm::kXq, sm::kXq + nq), values(nq);
  std::reverse(reversed_x.begin(), reversed_x.end());
  qmx_fitpack_splev(t.data(), sm::kN, c.data(), sm::kK, reversed_x.data(), values.data(), nq);
  for (int32_t i = 0; i < nq; ++i) EXPECT_EQ(values[i], sm::kYq[nq - 1 - i]) << reversed_x[i];
}

}  // namespace
