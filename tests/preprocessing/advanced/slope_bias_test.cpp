// Slope/bias correction.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fixtures/advanced_transfer.hpp"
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

}  // namespace
