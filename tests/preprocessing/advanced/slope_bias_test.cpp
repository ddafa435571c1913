// Slope/bias correction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/advanced_transfer.hpp"
#include "fixtures/offset_moments.hpp"
#include "preprocessing/advanced/slope_bias.hpp"

namespace {

namespace fx = fixtures::advanced_transfer;

struct SlopeBias {
  qmx_pp_slope_bias_handle_t* h = nullptr;
  SlopeBias() { EXPECT_EQ(qmx_domain_adaptation_slope_bias_create(&h), QMX_STATUS_OK); }
  ~SlopeBias() { qmx_domain_adaptation_slope_bias_destroy(h); }
  SlopeBias(const SlopeBias&) = delete;
  SlopeBias& operator=(const SlopeBias&) = delete;
};

TEST(SlopeBias, FitAndTransform) {
  SlopeBias sb;
  EXPECT_EQ(sb.h->slope, 1.0);
  EXPECT_EQ(sb.h->bias, 0.0);
  const double x[] = {1.0, 2.0, 3.0};
  const double y[] = {3.0, 5.0, 7.0};
  ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, x, y, 3), QMX_STATUS_OK);
  EXPECT_EQ(sb.h->slope, 2.0);
  EXPECT_EQ(sb.h->bias, 1.0);
  double v[] = {0.0, 10.0};
  ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, v, 2, v), QMX_STATUS_OK);  // in place
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 21.0);
}

// scipy.stats.linregress (fixture script).
TEST(SlopeBias, MatchesLinregress) {
  SlopeBias sb;
  ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, fx::kSlopeBiasX, fx::kSlopeBiasY, fx::kSlopeBiasCount),
            QMX_STATUS_OK);
  EXPECT_NEAR(sb.h->slope, fx::kSlopeBiasSlope, 1e-12);
  EXPECT_NEAR(sb.h->bias, fx::kSlopeBiasBias, 1e-10);
}

TEST(SlopeBias, Statuses) {
  const double x[] = {1.0, 2.0, 3.0};
  const double flat[] = {2.0, 2.0, 2.0};
  const double y[] = {3.0, 5.0, 7.0};
  SlopeBias sb;
  double out[3] = {-1.0, -1.0, -1.0};
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, x, 3, out), QMX_STATUS_NOT_FITTED);
  struct Case {
    const char* name;
    qmx_pp_slope_bias_handle_t* h;
    const double *x, *y;
    int64_t n;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"null handle", nullptr, x, y, 3, QMX_STATUS_NULL_POINTER},
      {"null x", sb.h, nullptr, y, 3, QMX_STATUS_NULL_POINTER},
      {"null y", sb.h, x, nullptr, 3, QMX_STATUS_NULL_POINTER},
      {"no pairs", sb.h, x, y, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"negative count", sb.h, x, y, -2, QMX_STATUS_INVALID_ARGUMENT},
      {"a single pair", sb.h, x, y, 1, QMX_STATUS_NUMERICAL_FAILURE},
      {"x without spread", sb.h, flat, y, 3, QMX_STATUS_NUMERICAL_FAILURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_fit(c.h, c.x, c.y, c.n), c.expected) << c.name;
  }
  int32_t fitted = -1;
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_is_fitted(sb.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);

  // A failed refit keeps the fitted line.
  ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, x, y, 3), QMX_STATUS_OK);
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, flat, y, 3), QMX_STATUS_NUMERICAL_FAILURE);
  const double seven[] = {7.0};
  ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, seven, 1, out), QMX_STATUS_OK);
  EXPECT_EQ(out[0], 15.0);

  // Transform: pointers first, then nothing written for n <= 0.
  out[0] = -1.0;
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, x, 0, out), QMX_STATUS_OK);
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, x, -4, out), QMX_STATUS_OK);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, nullptr, 0, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, x, 0, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(nullptr, x, 3, out), QMX_STATUS_NULL_POINTER);
}

// Readings far from zero beside their spread (a breast-cancer column spread over 0.02, plus up
// to 1e6; y plus up to 1e6): the exact least-squares line of the same doubles
// (tests/fixtures/gen_offset_moments.py), its slope to 1e-10 and its values at the readings
// to the rounding of slope x + bias. Raw sums left the line 7.9e-3 of its spread off at 1e4
// and refused 1e6 as having no spread.
TEST(SlopeBias, OffsetsCostOnlyTheirRounding) {
  namespace om = fixtures::offset_moments;
  constexpr double u = 0x1p-53;
  const double spread = *std::max_element(std::begin(om::kLineX0), std::end(om::kLineX0)) -
                        *std::min_element(std::begin(om::kLineX0), std::end(om::kLineX0));
  for (const om::LineCase& c : om::kLineCases) {
    SCOPED_TRACE(testing::Message() << "x + " << c.x_offset << ", y + " << c.y_offset);
    std::vector<double> x(std::begin(om::kLineX0), std::end(om::kLineX0));
    std::vector<double> y(std::begin(om::kLineY0), std::end(om::kLineY0));
    for (double& v : x) v += c.x_offset;
    for (double& v : y) v += c.y_offset;
    SlopeBias sb;
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, x.data(), y.data(), om::kLineCount), QMX_STATUS_OK);
    EXPECT_NEAR(sb.h->slope, c.slope, 1e-10 * std::fabs(c.slope));
    std::vector<double> line(x.size());
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, x.data(), om::kLineCount, line.data()), QMX_STATUS_OK);
    for (size_t i = 0; i < x.size(); ++i) {
      const double rounding = 4 * u * (std::fabs(sb.h->slope * x[i]) + std::fabs(sb.h->bias));
      EXPECT_NEAR(line[i], c.line[i], rounding + 1e-10 * std::fabs(c.slope) * spread) << "reading " << i;
    }
  }
}

// x all one value fixes no line, whatever the rounding of n Sxx - Sx^2 leaves of the
// determinant: 178 readings of 298.15 leave about 1e-10 of it in x's unit, far above the
// floor, and the slope then came from rounding alone. Refused, the handle keeping its line.
TEST(SlopeBias, ConstantXIsRefusedWhateverTheRoundingOfItsDeterminant) {
  constexpr int64_t kN = 178;
  std::vector<double> y(kN);
  for (int64_t i = 0; i < kN; ++i) y[static_cast<size_t>(i)] = std::sin(0.37 * static_cast<double>(i));
  const double x_line[] = {1.0, 2.0, 3.0};
  const double y_line[] = {3.0, 5.0, 7.0};
  for (const double c : {298.15, 7.5e-3, 0.1, 0.0, -3.3, 1e7, 1e-300}) {
    SCOPED_TRACE(c);
    const std::vector<double> x(kN, c);
    SlopeBias sb;
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, x_line, y_line, 3), QMX_STATUS_OK);
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, x.data(), y.data(), kN), QMX_STATUS_NUMERICAL_FAILURE);
    EXPECT_EQ(sb.h->slope, 2.0);
    EXPECT_EQ(sb.h->bias, 1.0);
  }
}

// x or y in other units give the same line in those units over the whole range of the
// doubles: x times 2^kx and y times 2^ky give exactly the slope times 2^(ky - kx) and the
// bias times 2^ky, so the corrected readings are exactly 2^ky times the ones at 1. Below
// 2^-511 or above 2^512 the squares of the sums used to leave the normal range: refused,
// NaN or another line with status 0. A line whose slope leaves the doubles (or their normal
// range, where it keeps too few digits for readings in x's units) is refused, and the handle
// keeps its line.
TEST(SlopeBias, SameLineInAnyUnits) {
  const std::vector<double> x = {1.0, 2.0, 3.5, 4.0, 6.25, 0.3};
  const std::vector<double> y = {2.9, 5.2, 8.1, 8.8, 13.9, 1.7};
  const auto scaled = [](std::vector<double> v, int k) {
    for (double& e : v) e = std::ldexp(e, k);
    return v;
  };
  SlopeBias base;
  ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(base.h, x.data(), y.data(), 6), QMX_STATUS_OK);
  std::vector<double> at_one(6);
  ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(base.h, x.data(), 6, at_one.data()), QMX_STATUS_OK);
  const int exponents[] = {-1000, -900, -700, -600, -545, -540, -530, -520, -300, -1,
                           1,     300,  520,  540,  600,  700,  900};
  struct Case {
    std::string name;
    int kx, ky;
    qmx_status_t expected;
  };
  std::vector<Case> cases;
  for (const int k : exponents) {
    cases.push_back({"x times 2^" + std::to_string(k), k, 0, QMX_STATUS_OK});
    cases.push_back({"y times 2^" + std::to_string(k), 0, k, QMX_STATUS_OK});
    cases.push_back({"x and y times 2^" + std::to_string(k), k, k, QMX_STATUS_OK});
  }
  cases.push_back({"slope 2^1100", -600, 500, QMX_STATUS_NUMERICAL_FAILURE});
  cases.push_back({"slope 2^-1100", 600, -500, QMX_STATUS_NUMERICAL_FAILURE});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> xk = scaled(x, c.kx), yk = scaled(y, c.ky);
    SlopeBias sb;
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, x.data(), y.data(), 6), QMX_STATUS_OK);
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, xk.data(), yk.data(), 6), c.expected);
    if (c.expected != QMX_STATUS_OK) {
      EXPECT_EQ(sb.h->slope, base.h->slope);
      EXPECT_EQ(sb.h->bias, base.h->bias);
      continue;
    }
    EXPECT_EQ(sb.h->slope, std::ldexp(base.h->slope, c.ky - c.kx));
    EXPECT_EQ(sb.h->bias, std::ldexp(base.h->bias, c.ky));
    std::vector<double> out(6);
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(sb.h, xk.data(), 6, out.data()), QMX_STATUS_OK);
    EXPECT_EQ(out, scaled(at_one, c.ky));
    const std::vector<double> flat(6, std::ldexp(3.0, c.kx));
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, flat.data(), yk.data(), 6), QMX_STATUS_NUMERICAL_FAILURE);
  }
  // Units that are no power of two round the readings, not the line.
  for (const double c : {1e-200, 1e200}) {
    SCOPED_TRACE(c);
    SlopeBias sb;
    const std::vector<double> xc = {x[0] * c, x[1] * c, x[2] * c, x[3] * c, x[4] * c, x[5] * c};
    ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(sb.h, xc.data(), y.data(), 6), QMX_STATUS_OK);
    EXPECT_NEAR(sb.h->slope * c, base.h->slope, 1e-14 * std::fabs(base.h->slope));
    EXPECT_NEAR(sb.h->bias, base.h->bias, 1e-14 * std::fabs(base.h->bias));
  }
}

}  // namespace
