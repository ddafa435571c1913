// Strict-linear operators on X: kernels, parameter rules and messages, input checks, and the
// outputs against SciPy / NumPy references (tests/fixtures/gen_zad_operators.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/penalised_ref.hpp"
#include "fixtures/zad_operators_ref.hpp"
#include "fixtures/zad_whittaker_inverse.hpp"
#include "fixtures/zad_whittaker_kept.hpp"
#include "support/alloc_failure.hpp"
#include "zad/banded_operator.hpp"
#include "zad/chains.hpp"
#include "zad/operator_kernels.hpp"
#include "zad/operator_test_support.hpp"

namespace {

namespace ref = fixtures::zad_ref;
using qmx::core::Context;
using qmx::core::OperatorEntry;
using qmx::core::zad::Kernel;
using zad_test::entry;
using zad_test::transform;
using zad_test::view;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Kernel kernel_of(const OperatorEntry& op) {
  Context ctx;
  Kernel k;
  const auto build = qmx::core::zad::kernel_builder(op.kind);
  EXPECT_NE(build, nullptr) << op.kind;
  if (build != nullptr) {
    EXPECT_EQ(build(&ctx, op, k), QMX_STATUS_OK) << ctx.error;
  }
  return k;
}

// |a - b| <= tol * scale element by element, naming the first failure.
void expect_close(const std::vector<double>& got, const double* want, size_t n, double tol, double scale,
                  const std::string& what) {
  ASSERT_EQ(got.size(), n) << what;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_LE(std::fabs(got[i] - want[i]), tol * scale) << what << " at " << i << ": " << got[i] << " vs " << want[i];
  }
}

TEST(ZadKernels, DefaultLengths) {
  struct Case {
    int32_t kind;
    size_t length;
  } cases[] = {{QMX_OPERATOR_FINITE_DIFFERENCE, 3}, {QMX_OPERATOR_SAVGOL_SMOOTH, 5},
               {QMX_OPERATOR_SAVGOL_DERIVATIVE, 5}, {QMX_OPERATOR_NORRIS_WILLIAMS, 15},
               {QMX_OPERATOR_FCK, 31},              {QMX_OPERATOR_GAUSSIAN, 9}};
  for (const Case& c : cases) EXPECT_EQ(kernel_of(entry(c.kind)).size(), c.length) << "kind " << c.kind;
  for (int32_t kind : {0, 1, 7, 12, 16, 19}) EXPECT_EQ(qmx::core::zad::kernel_builder(kind), nullptr) << kind;
}

TEST(ZadKernels, SavitzkyGolayTaps) {
  const Kernel smooth = kernel_of(entry(QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2}));
  const double smooth_want[] = {-3.0 / 35, 12.0 / 35, 17.0 / 35, 12.0 / 35, -3.0 / 35};
  const Kernel derivative = kernel_of(entry(QMX_OPERATOR_SAVGOL_DERIVATIVE));
  const double derivative_want[] = {-0.2, -0.1, 0.0, 0.1, 0.2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(smooth[i], smooth_want[i], 1e-15) << i;
    EXPECT_NEAR(derivative[i], derivative_want[i], 1e-15) << i;
  }
  // Degree 0 is a moving average.
  for (double t : kernel_of(entry(QMX_OPERATOR_SAVGOL_SMOOTH, {5, 0}))) EXPECT_NEAR(t, 0.2, 1e-16);
}

TEST(ZadKernels, FckShapes) {
  const Kernel k = kernel_of(entry(QMX_OPERATOR_FCK));
  ASSERT_EQ(k.size(), 31u);
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(k[i], -k[30 - i], 1e-17) << i;
  EXPECT_NEAR(k[15], 0.0, 1e-17);
  EXPECT_NEAR(std::fabs(k[0]), 3.13e-6, 0.01e-6);
  EXPECT_NEAR(k[16], 0.0530, 0.0001);
  EXPECT_LT(k[14], 0.0);

  // Below alpha 0.1: an L1-normalized Gaussian window, no mean removed.
  const Kernel g = kernel_of(entry(QMX_OPERATOR_FCK, {0.05, 1, 7, 2}));
  ASSERT_EQ(g.size(), 7u);
  double l1 = 0.0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_GT(g[i], 0.0) << i;
    EXPECT_EQ(g[i], g[6 - i]) << i;
    l1 += g[i];
  }
  EXPECT_NEAR(l1, 1.0, 1e-7);
  EXPECT_NEAR(g[4] / g[3], std::exp(-0.125), 1e-15);
}

// The largest alpha whose taps stay finite (15^262 is about 1.4e308) builds as before: the
// outer taps carry nearly all the weight.
TEST(ZadKernels, FckLargestFiniteAlpha) {
  const Kernel k = kernel_of(entry(QMX_OPERATOR_FCK, {262}));
  ASSERT_EQ(k.size(), 31u);
  double l1 = 0.0;
  for (double t : k) {
    EXPECT_TRUE(std::isfinite(t));
    l1 += std::fabs(t);
  }
  EXPECT_NEAR(l1, 1.0, 1e-12);
  EXPECT_GT(k[30], 0.4);
  EXPECT_LT(k[0], -0.4);
}

TEST(ZadKernels, GaussianLengthAndNormalization) {
  struct Case {
    const char* name;
    std::vector<double> params;
    size_t length;
    double centre;  // the centre tap
  } cases[] = {
      {"truncate 0, sum", {2.5, 0.0}, 1, 1.0},
      {"truncate 0, density", {2.5, 0.0, 2}, 1, 1.0 / (2.5 * 2.5066282746310002)},
      {"truncate 0, none", {2.5, 0.0, 0}, 1, 1.0},
      {"sigma 62.5 reaches 501 taps", {62.5}, 501, -1.0},
      {"radius floor(4.4 * 2 + 0.5) = 9", {2.0, 4.4}, 19, -1.0},
  };
  for (const Case& c : cases) {
    const Kernel k = kernel_of(entry(QMX_OPERATOR_GAUSSIAN, c.params));
    ASSERT_EQ(k.size(), c.length) << c.name;
    if (c.centre > 0.0) {
      EXPECT_DOUBLE_EQ(k[c.length / 2], c.centre) << c.name;
    }
  }
  // Normalization 0 keeps exp(-i^2 / (2 sigma^2)).
  const Kernel raw = kernel_of(entry(QMX_OPERATOR_GAUSSIAN, {2.0, 4.0, 0}));
  EXPECT_EQ(raw[8], 1.0);
  EXPECT_EQ(raw[9], std::exp(-0.5 / 4.0));
}

TEST(ZadStrictOperator, FiniteDifferenceSeesZerosBeyondTheEdges) {
  const double x[] = {0, 1, 4, 9};
  struct Case {
    double order;
    std::vector<double> want;
  } cases[] = {{1, {0.5, 2, 4, -2}}, {2, {1, 2, 2, -14}}};
  for (const Case& c : cases) {
    const auto o = transform(entry(QMX_OPERATOR_FINITE_DIFFERENCE, {c.order}), view(x, 1, 4));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
    EXPECT_EQ(o.out, c.want) << "order " << c.order;
    EXPECT_EQ(o.message, "");
  }
}

TEST(ZadStrictOperator, KernelLongerThanTheRow) {
  // p = 1: only the centre tap meets the row.
  const double x[] = {3.5};
  const auto o = transform(entry(QMX_OPERATOR_SAVGOL_SMOOTH), view(x, 1, 1));
  ASSERT_EQ(o.status, QMX_STATUS_OK);
  EXPECT_EQ(o.out[0], kernel_of(entry(QMX_OPERATOR_SAVGOL_SMOOTH))[2] * 3.5);
  // The default Norris-Williams kernel (15 taps) on 4 columns: column j sums the taps
  // that fall inside the row.
  const double y[] = {1.0, -2.0, 0.5, 4.0};
  const Kernel k = kernel_of(entry(QMX_OPERATOR_NORRIS_WILLIAMS));
  const auto nw = transform(entry(QMX_OPERATOR_NORRIS_WILLIAMS), view(y, 1, 4));
  ASSERT_EQ(nw.status, QMX_STATUS_OK);
  for (int j = 0; j < 4; ++j) {
    double s = 0.0;
    for (int t = 0; t < 15; ++t) {
      const int c = j - 7 + t;
      if (c >= 0 && c < 4) s += k[t] * y[c];
    }
    EXPECT_EQ(nw.out[j], s) << j;
  }
}

TEST(ZadStrictOperator, SavitzkyGolayMatchesScipy) {
  const size_t n = static_cast<size_t>(ref::kRows * ref::kCols);
  for (const ref::SavgolCase& c : ref::kSavgol) {
    const std::string name = "savgol " + std::to_string(c.window) + "/" + std::to_string(c.degree) + "/" +
                             std::to_string(c.deriv);
    const double tol = c.window <= 21 ? 1e-13 : 1e-10;
    const OperatorEntry op = c.deriv == 0 ? entry(QMX_OPERATOR_SAVGOL_SMOOTH, {double(c.window), double(c.degree)})
                                          : entry(QMX_OPERATOR_SAVGOL_DERIVATIVE,
                                                  {double(c.window), double(c.degree), double(c.deriv)});
    const Kernel k = kernel_of(op);
    expect_close(k, c.taps, static_cast<size_t>(c.window), tol, zad_test::max_abs(c.taps, c.window), name + " taps");
    const auto o = transform(op, view(ref::kX, ref::kRows, ref::kCols));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << name;
    expect_close(o.out, c.filtered, n, tol, zad_test::max_abs(c.filtered, n), name);
  }
}

TEST(ZadStrictOperator, GaussianMatchesScipy) {
  const size_t n = static_cast<size_t>(ref::kRows * ref::kCols);
  for (const ref::GaussianCase& c : ref::kGaussian) {
    const auto o = transform(entry(QMX_OPERATOR_GAUSSIAN, {c.sigma, c.truncate}), view(ref::kX, ref::kRows, ref::kCols));
    ASSERT_EQ(o.status, QMX_STATUS_OK);
    expect_close(o.out, c.filtered, n, 1e-14, zad_test::max_abs(c.filtered, n),
                 "gaussian sigma " + std::to_string(c.sigma) + " truncate " + std::to_string(c.truncate));
  }
}

TEST(ZadStrictOperator, FiniteDifferenceAndNorrisWilliamsMatchScipyCorrelate) {
  const size_t n = static_cast<size_t>(ref::kRows * ref::kCols);
  for (const ref::CorrelateCase& c : ref::kCorrelate) {
    const auto o = transform(entry(c.kind, std::vector<double>(c.params, c.params + c.n_params)),
                             view(ref::kX, ref::kRows, ref::kCols));
    ASSERT_EQ(o.status, QMX_STATUS_OK);
    expect_close(o.out, c.filtered, n, 1e-14, zad_test::max_abs(c.filtered, n),
                 "kind " + std::to_string(c.kind) + " first parameter " + std::to_string(c.params[0]));
  }
}

TEST(ZadStrictOperator, DetrendMatchesScipyAndPolyfit) {
  const int64_t p = ref::kCols;
  for (int degree = 0; degree <= 5; ++degree) {
    const auto o = transform(entry(QMX_OPERATOR_DETREND, {double(degree)}), view(ref::kX, ref::kRows, p));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << degree;
    for (int64_t i = 0; i < ref::kRows; ++i) {
      const double scale = zad_test::max_abs(ref::kX + i * p, p);
      for (int64_t k = 0; k < p; ++k) {
        ASSERT_NEAR(o.out[i * p + k], ref::kDetrend[degree][i * p + k], 1e-12 * scale)
            << "degree " << degree << " row " << i << " col " << k;
      }
    }
  }
  // The default is degree 1.
  EXPECT_EQ(transform(entry(QMX_OPERATOR_DETREND), view(ref::kX, ref::kRows, p)).out,
            transform(entry(QMX_OPERATOR_DETREND, {1}), view(ref::kX, ref::kRows, p)).out);
}

TEST(ZadStrictOperator, DetrendOnOneColumn) {
  const double x[] = {2.5, -1.0};
  const auto refused = transform(entry(QMX_OPERATOR_DETREND), view(x, 2, 1));
  EXPECT_EQ(refused.status, QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(refused.message, "ZAD detrend degree must be smaller than the column count");
  EXPECT_TRUE(refused.out.empty());
  const auto mean_removed = transform(entry(QMX_OPERATOR_DETREND, {0}), view(x, 2, 1));
  ASSERT_EQ(mean_removed.status, QMX_STATUS_OK) << mean_removed.message;
  EXPECT_EQ(mean_removed.out, (std::vector<double>{0.0, 0.0}));
}

TEST(ZadStrictOperator, WhittakerMatchesSparseSolve) {
  for (const ref::WhittakerCase& c : ref::kWhittaker) {
    const auto o = transform(entry(QMX_OPERATOR_WHITTAKER, {c.lambda}), view(c.x, 2, c.cols));
    ASSERT_EQ(o.status, QMX_STATUS_OK);
    for (int64_t i = 0; i < 2; ++i) {
      const double scale = zad_test::max_abs(c.smoothed + i * c.cols, c.cols);
      for (int64_t k = 0; k < c.cols; ++k) {
        ASSERT_NEAR(o.out[i * c.cols + k], c.smoothed[i * c.cols + k], 1e-11 * scale)
            << "p " << c.cols << " lambda " << c.lambda << " row " << i << " col " << k;
      }
    }
  }
  // Up to two columns the system is the identity.
  const double x[] = {1.5, -2.0, 0.25, 7.0};
  for (int64_t p : {1, 2}) {
    const auto o = transform(entry(QMX_OPERATOR_WHITTAKER), view(x, 4 / p, p));
    ASSERT_EQ(o.status, QMX_STATUS_OK);
    EXPECT_EQ(o.out, std::vector<double>(x, x + 4)) << "p " << p;
  }
}

// The 600-point row of the penalised solves against its exact solutions (mpmath,
// gen_penalised.py), lambda from 1e2 to 1e300 and the largest double, whose exact solution
// is the 1e300 one (both are the least-squares line to 1e-300 of themselves). The dense
// elimination alone answered 0 with errors from 1e-5 of max|x| at 1e12 to 10 at 1e16, 0.57
// from 1e20 on and NaN at the largest double; every answer is now within 1e-6 max|x|, and
// those up to 1e11, accurate before, keep their bits.
TEST(ZadStrictOperator, WhittakerIsAccurateAtEveryLambda) {
  namespace px = fixtures::penalised;
  namespace kept = fixtures::zad_whittaker_kept;
  const double scale = zad_test::max_abs(px::kX, px::kN);
  for (int k = 0; k <= px::kLamCount; ++k) {
    const double lambda = k < px::kLamCount ? px::kLams[k] : DBL_MAX;
    const double* exact = px::kWhittaker + std::min(k, px::kLamCount - 1) * px::kN;
    char what[32];
    std::snprintf(what, sizeof what, "lambda %g", lambda);
    const auto o = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(px::kX, 1, px::kN));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << what << ": " << o.message;
    expect_close(o.out, exact, px::kN, 1e-6, scale, what);
    if (k >= kept::kLamCount) continue;
    for (int64_t i = 0; i < px::kN; ++i) ASSERT_EQ(o.out[i], kept::kOut[k * px::kN + i]) << what << " at " << i;
  }
}

// Scaling a row by a power of two scales its answer exactly, up to the top of the double
// range, where the check of the elimination's answer works on the row scaled down (at 2^1021
// and up the answers once took other bits, within 1e-6).
TEST(ZadStrictOperator, WhittakerScalesByPowersOfTwo) {
  namespace px = fixtures::penalised;
  for (const int exponent : {-1000, -500, 500, 1010, 1020, 1021, 1022}) {
    std::vector<double> scaled(px::kX, px::kX + px::kN);
    for (double& v : scaled) v = std::ldexp(v, exponent);
    for (const double lambda : {1e3, 1e8, 1e14}) {
      const auto o = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(px::kX, 1, px::kN));
      const auto big = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(scaled.data(), 1, px::kN));
      ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
      ASSERT_EQ(big.status, QMX_STATUS_OK) << "2^" << exponent << ", lambda " << lambda << ": " << big.message;
      for (int64_t i = 0; i < px::kN; ++i) {
        ASSERT_EQ(big.out[i], std::ldexp(o.out[i], exponent)) << "2^" << exponent << ", lambda " << lambda << " at " << i;
      }
    }
  }
}

// Three columns: W = I + lambda d d^T with d = (1, -2, 1), whose inverse is
// I - d d^T / (1 / lambda + 6), a few roundings from exact at any lambda. The elimination
// alone answered 7 from lambda 1e16 to 1e300 and 0 with NaN at the largest double.
TEST(ZadStrictOperator, WhittakerOnThreeColumns) {
  const double X[] = {1.0, 2.0, 4.0, -3.5, 0.25, 1e3, 0.0, 0.0, 0.0, 1e-3, -7.0, 2.5};
  for (const double lambda : {1e-3, 1.0, 1e3, 1e8, 1e12, 1e16, 1e20, 1e100, 1e300, DBL_MAX}) {
    const auto o = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(X, 4, 3));
    ASSERT_EQ(o.status, QMX_STATUS_OK) << "lambda " << lambda << ": " << o.message;
    for (int64_t i = 0; i < 4; ++i) {
      const double* x = X + 3 * i;
      const double dx = (x[0] - 2.0 * x[1] + x[2]) / (1.0 / lambda + 6.0);
      const double want[3] = {x[0] - dx, x[1] + 2.0 * dx, x[2] - dx};
      for (int64_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(o.out[3 * i + k], want[k], 1e-6 * zad_test::max_abs(x, 3)) << "lambda " << lambda << " row " << i;
      }
    }
  }
}

// Rows at the top of the doubles. The smoother keeps straight lines, so a ramp up to the
// largest double is its own answer: a value past DBL_MAX by rounding is held there (within
// the 1e-6 max|x| bound of the exact value). A step of +-DBL_MAX on 8 columns smooths to
// nearly its least-squares line, whose ends lie a third beyond the step: no double, 7. On
// 3 columns the exact answer is x - d (d.x) / (1 / lambda + 6), d = (1, -2, 1).
TEST(ZadStrictOperator, WhittakerAtTheTopOfTheDoubles) {
  constexpr double M = DBL_MAX;
  std::vector<double> ramp(50), step(8, -M), step3 = {M, M, -M}, line3 = {M, 0.0, -M};
  for (size_t j = 0; j < ramp.size(); ++j) ramp[j] = M * (static_cast<double>(j) / 49.0);
  for (size_t j = 4; j < 8; ++j) step[j] = M;
  for (const double lambda : {1e-3, 1.0, 1e3, 1e6, 1e9}) {
    for (const double factor : {1.0, 0.999}) {
      std::vector<double> x = ramp;
      for (double& v : x) v *= factor;
      const auto o = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(x.data(), 1, 50));
      ASSERT_EQ(o.status, QMX_STATUS_OK) << "lambda " << lambda << ": " << o.message;
      // The ramp is a line to within a rounding of each value.
      for (size_t j = 0; j < 50; ++j) ASSERT_NEAR(o.out[j], x[j], 1e-6 * x[49]) << "lambda " << lambda << " at " << j;
    }
    const auto line = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(line3.data(), 1, 3));
    ASSERT_EQ(line.status, QMX_STATUS_OK) << line.message;
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(line.out[j], line3[j], 1e-6 * M);

    struct Refused {
      std::vector<double> rows;  // an ordinary row first
      int64_t cols, column;
    };
    const Refused refused[] = {{step, 8, 0}, {step3, 3, 0}};
    for (const Refused& r : refused) {
      std::vector<double> x(static_cast<size_t>(r.cols), 1.0);
      x.insert(x.end(), r.rows.begin(), r.rows.end());
      const auto o = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(x.data(), 2, r.cols));
      EXPECT_EQ(o.status, QMX_STATUS_NUMERICAL_FAILURE) << "lambda " << lambda << " cols " << r.cols;
      // A small lambda leaves the step's ends and overshoots beside the jump instead.
      const std::string column = r.cols == 3 || lambda >= 1e3 ? std::to_string(r.column) : "";
      EXPECT_EQ(o.message.rfind("ZAD Whittaker wrote a non-finite value at row 1, column " + column, 0), 0u)
          << o.message;
      EXPECT_TRUE(o.out.empty());
    }
  }
}

// Rows at the top of the doubles against their exact smoothings, formed in long double from
// exact inverses of W (tests/fixtures/gen_zad_whittaker_inverse.py), each within about 1e-16
// max|x| of exact: steps just below DBL_MAX, whose smoothing runs past the upper level by up
// to a few 1e-6 of it, and random rows near +-DBL_MAX. A value past DBL_MAX is held there
// only where the held answer is within 1e-6 max|x| of the exact one; the overshoot and the
// solve's own error add up, and holding on the overshoot alone answered 0 up to 1.05e-6 off.
// Every other row answers 7, and only rows whose exact smoothing leaves the doubles.
TEST(ZadStrictOperator, WhittakerHoldsAtTheTopOnlyWithinItsBound) {
  namespace inv = fixtures::zad_whittaker_inverse;
  constexpr double M = DBL_MAX;
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int held = 0, refused = 0;
  const double* inverse = inv::kInverse;
  for (const int64_t p : inv::kCols) {
    for (const double lambda : inv::kLams) {
      std::vector<std::vector<double>> rows;
      for (int64_t k = 1; k < p; ++k) {
        for (int step = 1; step <= 8; ++step) {
          for (const double base : {0.0, 1e-6, 3e-6}) {
            std::vector<double> x(static_cast<size_t>(p), M * (1.0 - base));
            for (int64_t j = 0; j < k; ++j) x[j] = M * (1.0 - base - 5e-7 * step);
            rows.push_back(x);
            rows.emplace_back(x.rbegin(), x.rend());
            for (double& v : x) v = -v;
            rows.push_back(x);
          }
        }
      }
      for (int r = 0; r < 200; ++r) {
        const double spread = std::pow(10.0, -7.5 + 3.5 * unit(rng));
        const int signs = r % 3;  // all positive, all negative, mixed
        std::vector<double> x(static_cast<size_t>(p));
        for (double& v : x) {
          v = M * (1.0 - spread * unit(rng));
          if (signs == 1 || (signs == 2 && unit(rng) < 0.5)) v = -v;
        }
        rows.push_back(x);
      }
      for (const std::vector<double>& x : rows) {
        const double size = zad_test::max_abs(x.data(), x.size());
        std::vector<long double> exact(static_cast<size_t>(p), 0.0L);
        std::vector<double> slack(static_cast<size_t>(p), 0.0);  // the reference's own rounding
        long double exact_top = 0.0L;
        for (int64_t i = 0; i < p; ++i) {
          for (int64_t j = 0; j < p; ++j) {
            exact[i] += static_cast<long double>(inverse[i * p + j]) * x[j];
            slack[i] += 0x1p-50 * std::fabs(inverse[i * p + j] * x[j]);  // |entries| <= 1: no overflow
          }
          exact_top = std::max(exact_top, std::fabs(exact[i]));
        }
        const auto o = transform(entry(QMX_OPERATOR_WHITTAKER, {lambda}), view(x.data(), 1, p));
        const std::string what = "p " + std::to_string(p) + ", lambda " + std::to_string(lambda) + ", x[0] " +
                                 std::to_string(x[0] / M) + ", x[p-1] " + std::to_string(x[p - 1] / M);
        if (o.status == QMX_STATUS_OK) {
          ASSERT_EQ(o.out.size(), x.size()) << what;
          bool at_top = false;
          for (int64_t i = 0; i < p; ++i) {
            at_top = at_top || std::fabs(o.out[i]) == M;
            ASSERT_LE(std::fabs(static_cast<long double>(o.out[i]) - exact[i]), 1e-6 * size + slack[i])
                << what << " at " << i;
          }
          held += at_top ? 1 : 0;
        } else {
          ++refused;
          ASSERT_EQ(o.status, QMX_STATUS_NUMERICAL_FAILURE) << what << ": " << o.message;
          ASSERT_EQ(o.message.rfind("ZAD Whittaker wrote a non-finite value at row 0, column ", 0), 0u) << o.message;
          ASSERT_GT(exact_top, static_cast<long double>(M)) << what;
        }
      }
      inverse += p * p;
    }
  }
  // Both outcomes are reached, many times.
  EXPECT_GT(held, 1000);
  EXPECT_GT(refused, 100);
}

TEST(ZadStrictOperator, ParameterRulesAndMessages) {
  struct Case {
    int32_t kind;
    std::vector<double> params;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {0, {1}, QMX_STATUS_INVALID_ARGUMENT, "ZAD identity does not accept parameters"},
      {15, {1, 2}, QMX_STATUS_INVALID_ARGUMENT, "ZAD finite difference expects zero params or one order param"},
      {15, {3}, QMX_STATUS_INVALID_ARGUMENT, "ZAD finite difference order must be an integer in [1, 2]"},
      {15, {1.5}, QMX_STATUS_INVALID_ARGUMENT, "ZAD finite difference order must be an integer in [1, 2]"},
      {8, {5}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay smooth expects zero params or window/poly_degree"},
      {9, {5, 2}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay derivative expects zero params or window/poly_degree/derivative_order"},
      {8, {4, 2}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]"},
      {8, {503, 2}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay window length must be an integer in [3, 501]"},
      {8, {5.1, 2}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay window length must be an integer in [3, 501]"},
      {8, {kNaN, 2}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay window length must be an integer in [3, 501]"},
      // Integer tests come before the odd-window and ordering rules.
      {8, {4, 600}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay polynomial degree must be an integer in [0, 500]"},
      {9, {4, 2, 3}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay derivative order must be an integer in [1, 2]"},
      {9, {5, 2, 0}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Savitzky-Golay derivative order must be an integer in [1, 2]"},
      {8, {7, 7}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay polynomial degree must be non-negative and smaller than the window length"},
      {9, {4, 5, 2}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]"},
      {9, {5, 1, 2}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay derivative order must not exceed polynomial degree"},
      // Degrees whose weights cannot be computed accurately (their raw powers used to
      // overflow into non-finite output), refused after the other rules.
      {8, {201, 100}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay polynomial degree 100 is too high for accurate weights at window length 201"},
      {9, {501, 500, 2}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay polynomial degree 500 is too high for accurate weights at window length 501"},
      {10, {5, 5}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Norris-Williams expects zero params or smoothing/gap/derivative_order"},
      {10, {103, 5, 1}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Norris-Williams smoothing must be an integer in [1, 101]"},
      {10, {4, 0, 1}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Norris-Williams gap must be an integer in [1, 101]"},
      {10, {4, 5, 3}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Norris-Williams derivative order must be an integer in [1, 2]"},
      {10, {4, 5, 1}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Norris-Williams smoothing must be odd"},
      {17, {1, 1}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD FCK expects zero params, alpha, or alpha/scale/kernel_size/sigma"},
      {17, {-1}, QMX_STATUS_INVALID_ARGUMENT, "ZAD FCK alpha must be finite and non-negative"},
      {17, {kInf}, QMX_STATUS_INVALID_ARGUMENT, "ZAD FCK alpha must be finite and non-negative"},
      {17, {-1, 1, 2, 3}, QMX_STATUS_INVALID_ARGUMENT, "ZAD FCK kernel size must be an integer in [3, 501]"},
      {17, {1, 0, 31, 3}, QMX_STATUS_INVALID_ARGUMENT, "ZAD FCK scale must be finite and positive"},
      {17, {1, 1, 30, 3}, QMX_STATUS_INVALID_ARGUMENT, "ZAD FCK kernel size must be odd"},
      {17, {1, 1, 31, 0}, QMX_STATUS_INVALID_ARGUMENT, "ZAD FCK sigma must be finite and positive"},
      // Taps whose |x|^alpha overflows (at the outer offset 15 from alpha 263 on, or with a
      // huge scale) would normalise to NaN.
      {17, {300}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD fractional kernel taps are not finite for alpha 300 (scale 1, kernel size 31, sigma 3)"},
      {17, {1e300}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD fractional kernel taps are not finite for alpha 1e+300 (scale 1, kernel size 31, sigma 3)"},
      {17, {263}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD fractional kernel taps are not finite for alpha 263 (scale 1, kernel size 31, sigma 3)"},
      {17, {2, 1e200, 5, 3}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD fractional kernel taps are not finite for alpha 2 (scale 1e+200, kernel size 5, sigma 3)"},
      {18, {1, 4, 1, 0}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Gaussian expects sigma[, truncate[, normalization (0, 1 or 2)]]"},
      {18, {-1, 4, 3}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Gaussian normalization must be 0 (none), 1 (sum), or 2 (density)"},
      {18, {1, 4, 0.5}, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Gaussian normalization must be 0 (none), 1 (sum), or 2 (density)"},
      {18, {0}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Gaussian sigma must be finite and positive"},
      {18, {1, -1}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Gaussian truncate must be finite and non-negative"},
      {18, {100}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Gaussian kernel length must not exceed 501"},
      {18, {1e200, 1e200}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Gaussian kernel length must not exceed 501"},
      {18, {1e-200}, QMX_STATUS_NUMERICAL_FAILURE, "failed to build ZAD Gaussian kernel"},
      {7, {1, 2}, QMX_STATUS_INVALID_ARGUMENT, "ZAD detrend expects zero params or one degree param"},
      {7, {6}, QMX_STATUS_INVALID_ARGUMENT, "ZAD detrend degree must be an integer in [0, 5]"},
      {16, {1, 2}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Whittaker expects zero params or one lambda param"},
      {16, {0}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Whittaker lambda must be finite and positive"},
      {16, {kNaN}, QMX_STATUS_INVALID_ARGUMENT, "ZAD Whittaker lambda must be finite and positive"},
      {4, {}, QMX_STATUS_UNSUPPORTED, "operator 4 is not a supported strict-linear ZAD operator"},
      {19, {}, QMX_STATUS_UNSUPPORTED, "operator 19 is not a supported strict-linear ZAD operator"},
      {-3, {}, QMX_STATUS_UNSUPPORTED, "operator -3 is not a supported strict-linear ZAD operator"},
  };
  const std::vector<double> x = zad_test::spectra(2, 8);
  for (const Case& c : cases) {
    const auto o = transform(entry(c.kind, c.params), view(x.data(), 2, 8));
    EXPECT_EQ(o.status, c.status) << c.message;
    EXPECT_EQ(o.message, c.message);
    EXPECT_TRUE(o.out.empty()) << c.message;
  }
}

// The FCK kernel size at its limit of 501 taps and just past it, on the dense transform, the
// banded form and a chain transform. At the limit all three serve the whole kernel (a scale
// of 0.01 keeps every tap inside the Gaussian window) on rows shorter and longer than it,
// and agree: the banded rows reproduce the dense outputs and the chain's output is the
// dense one. Past it each refuses with the integer test's message before anything is
// allocated (a bad_alloc would show one).
TEST(ZadStrictOperator, FckKernelSizeLimit) {
  constexpr const char* kRefused = "ZAD FCK kernel size must be an integer in [3, 501]";
  struct Case {
    const char* what;
    std::vector<double> params;
    const char* message;  // null: served
  };
  const Case cases[] = {
      {"501 taps, signed power", {1.0, 0.01, 501, 3.0}, nullptr},
      {"501 taps, Gaussian window", {0.05, 0.01, 501, 3.0}, nullptr},
      {"502 taps", {1.0, 0.01, 502, 3.0}, kRefused},
      {"503 taps", {1.0, 0.01, 503, 3.0}, kRefused},
      {"2^31 - 1 taps", {1.0, 0.01, 2147483647.0, 3.0}, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OperatorEntry op = entry(QMX_OPERATOR_FCK, c.params);
    qmx::core::zad::ChainSpec chain;
    chain.ops = {op};
    if (c.message != nullptr) {
      const std::vector<double> x = zad_test::spectra(2, 8);
      Context dense_ctx, banded_ctx, chain_ctx;
      std::vector<double> dense, chained;
      qmx::core::BandedLinearOperator banded;
      qmx_status_t dense_status, banded_status, chain_status;
      {
        qmx::testing::FailAllocation fail(0);
        dense_status = qmx::core::transform_zad_strict_operator(&dense_ctx, op, view(x.data(), 2, 8), dense);
        banded_status = qmx::core::build_zad_banded_operator(&banded_ctx, op, 8, banded);
        chain_status = qmx::core::zad::transform_chain(&chain_ctx, chain, view(x.data(), 2, 8), chained,
                                                       qmx::core::zad::kSweepChainRule);
      }
      EXPECT_EQ(dense_status, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(dense_ctx.error, c.message);
      EXPECT_EQ(banded_status, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(banded_ctx.error, c.message);
      EXPECT_EQ(chain_status, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(chain_ctx.error, c.message);
      continue;
    }
    EXPECT_EQ(kernel_of(op).size(), 501u);
    for (const int64_t p : {8, 600}) {
      SCOPED_TRACE(testing::Message() << p << " columns");
      constexpr int64_t n = 2;
      const std::vector<double> x = zad_test::spectra(n, p);
      const auto dense = transform(op, view(x.data(), n, p));
      ASSERT_EQ(dense.status, QMX_STATUS_OK) << dense.message;
      ASSERT_EQ(dense.out.size(), static_cast<size_t>(n * p));
      Context ctx;
      qmx::core::BandedLinearOperator A;
      ASSERT_EQ(qmx::core::build_zad_banded_operator(&ctx, op, p, A), QMX_STATUS_OK) << ctx.error;
      bool agree = true;
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t r = 0; r < p; ++r) {
          double s = 0.0;
          for (int32_t e = A.row_offsets[r]; e < A.row_offsets[r + 1]; ++e) s += A.values[e] * x[i * p + A.columns[e]];
          agree = agree && std::isfinite(s) && s == dense.out[i * p + r];
        }
      }
      EXPECT_TRUE(agree) << "banded rows against the dense transform";
      std::vector<double> chained;
      ASSERT_EQ(qmx::core::zad::transform_chain(&ctx, chain, view(x.data(), n, p), chained,
                                                qmx::core::zad::kSweepChainRule),
                QMX_STATUS_OK)
          << ctx.error;
      EXPECT_EQ(chained, dense.out);
    }
  }
}

TEST(ZadStrictOperator, IntegerParametersWithinTolerance) {
  const std::vector<double> x = zad_test::spectra(2, 12);
  const auto exact = transform(entry(QMX_OPERATOR_SAVGOL_DERIVATIVE, {5, 2, 1}), view(x.data(), 2, 12));
  const auto near = transform(entry(QMX_OPERATOR_SAVGOL_DERIVATIVE, {5.0000000000001, 1.9999999999999, 1}),
                              view(x.data(), 2, 12));
  ASSERT_EQ(near.status, QMX_STATUS_OK) << near.message;
  EXPECT_EQ(near.out, exact.out);
  EXPECT_EQ(transform(entry(QMX_OPERATOR_FINITE_DIFFERENCE, {2.0 + 2e-12}), view(x.data(), 2, 12)).status,
            QMX_STATUS_INVALID_ARGUMENT);
}

TEST(ZadStrictOperator, InputChecks) {
  double data[6] = {1, 2, 3, 4, 5, 6};
  qmx_matrix_view_t negative_stride = view(data, 2, 3);
  negative_stride.col_stride = -1;
  qmx_matrix_view_t null_data = view(nullptr, 2, 3);
  qmx_matrix_view_t integer = view(data, 2, 3);
  integer.dtype = QMX_DTYPE_I32;
  // Extents whose product overflows, checked before any element is read (unit strides keep
  // every offset addressable, so the view itself is valid).
  qmx_matrix_view_t huge = view(data, int64_t{1} << 33, int64_t{1} << 33);
  huge.row_stride = 1;
  double with_nan[6] = {1, 2, 3, kNaN, 5, 6};
  double with_inf[6] = {1, 2, 3, 4, -kInf, 6};
  const float float_inf[2] = {1.0f, std::numeric_limits<float>::infinity()};
  const qmx_matrix_view_t f32_inf{const_cast<float*>(float_inf), 1, 2, 2, 1, QMX_DTYPE_F32, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    int32_t kind;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"negative stride", negative_stride, 0, QMX_STATUS_STRIDE_INVALID, "X matrix view is invalid: stride invalid"},
      {"null data", null_data, 0, QMX_STATUS_NULL_POINTER, "X matrix view is invalid: null pointer"},
      {"i32", integer, 0, QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
      {"no rows", view(data, 0, 3), 0, QMX_STATUS_INVALID_ARGUMENT, "X matrix must be non-empty"},
      {"no columns", qmx_matrix_view_t{data, 2, 0, 1, 1, QMX_DTYPE_F64, 0}, 0, QMX_STATUS_INVALID_ARGUMENT, "X matrix must be non-empty"},
      {"shape overflow", huge, 0, QMX_STATUS_INVALID_ARGUMENT, "ZAD operator matrix shape is too large"},
      {"NaN", view(with_nan, 2, 3), 8, QMX_STATUS_INVALID_ARGUMENT, "ZAD operator input contains NaN or Inf"},
      {"Inf", view(with_inf, 2, 3), 16, QMX_STATUS_INVALID_ARGUMENT, "ZAD operator input contains NaN or Inf"},
      {"F32 Inf", f32_inf, 0, QMX_STATUS_INVALID_ARGUMENT, "ZAD operator input contains NaN or Inf"},
      // The input is checked before the kind is looked at.
      {"NaN with kind 19", view(with_nan, 2, 3), 19, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD operator input contains NaN or Inf"},
      {"kind 19", view(data, 2, 3), 19, QMX_STATUS_UNSUPPORTED,
       "operator 19 is not a supported strict-linear ZAD operator"},
  };
  for (const Case& c : cases) {
    const auto o = transform(entry(c.kind), c.X);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_TRUE(o.out.empty()) << c.name;
  }
}

TEST(ZadStrictOperator, ReadsAnyLayoutAndWidensF32) {
  const std::vector<double> x = zad_test::spectra(3, 10);
  const auto dense = transform(entry(QMX_OPERATOR_GAUSSIAN, {1.5}), view(x.data(), 3, 10));
  ASSERT_EQ(dense.status, QMX_STATUS_OK);
  EXPECT_EQ(dense.message, "");

  // The same matrix stored column-major.
  std::vector<double> cm(30);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 10; ++j) cm[j * 3 + i] = x[i * 10 + j];
  }
  const auto strided = transform(entry(QMX_OPERATOR_GAUSSIAN, {1.5}), qmx_matrix_view_t{cm.data(), 3, 10, 1, 3, QMX_DTYPE_F64, 0});
  EXPECT_EQ(strided.out, dense.out);

  // X viewing the output list's own storage.
  std::vector<double> aliased = x;
  Context ctx;
  ASSERT_EQ(qmx::core::transform_zad_strict_operator(&ctx, entry(QMX_OPERATOR_GAUSSIAN, {1.5}),
                                                     view(aliased.data(), 3, 10), aliased),
            QMX_STATUS_OK);
  EXPECT_EQ(aliased, dense.out);

  // Identity copies exactly; F32 values are widened.
  std::vector<float> f(x.begin(), x.end());
  const auto widened = transform(entry(QMX_OPERATOR_IDENTITY), qmx_matrix_view_t{f.data(), 3, 10, 10, 1, QMX_DTYPE_F32, 0});
  ASSERT_EQ(widened.status, QMX_STATUS_OK);
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(widened.out[i], static_cast<double>(f[i])) << i;
  EXPECT_EQ(transform(entry(QMX_OPERATOR_IDENTITY), view(x.data(), 3, 10)).out, x);
}

}  // namespace
