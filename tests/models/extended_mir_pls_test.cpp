// MIR-PLS: the inverse SIMPLS model and its regularised inversion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "extended_test_support.hpp"
#include "numerics/data_unit.hpp"
#include "pls_test_support.hpp"

namespace {

using ext_test::Config;
using ext_test::Context;
using ext_test::rowmajor;
using qmx::core::MirPlsResult;

// The inverse model C (q x p): the kernel with the centred Y as predictor.
std::vector<double> inverse_model(const pls_test::Data& d, uint64_t A) {
  return ext_test::kernel_on_centred(d.Y, d.X, d.n, d.q, d.p, A);
}

// The ridge 1e-6 in the unit of C C^T: (X's unit over Y's) squared, each the power of two
// nearest the largest magnitude of the centred data.
double ridge_of(const pls_test::Data& d) {
  const std::vector<double> X = ext_test::centred(d.X, d.n, d.p), Y = ext_test::centred(d.Y, d.n, d.q);
  const int ex = qmx::numerics::data_unit(X.data(), X.size()).exponent;
  const int ey = qmx::numerics::data_unit(Y.data(), Y.size()).exponent;
  return std::ldexp(1e-6, 2 * (ex - ey));
}

TEST(MirPls, OneResponse) {
  // Whatever n_components asks, one response allows one component: B = c^T / (c . c + r),
  // r the ridge in the data's units.
  const pls_test::Data d = pls_test::make_data(15, 6, 1, 41);
  const std::vector<double> c = inverse_model(d, 1);
  double cc = 0.0;
  for (double v : c) cc += v * v;
  Context ctx;
  MirPlsResult out;
  ASSERT_EQ(qmx::core::fit_mir_pls(ctx, ext_test::config_with(5), d.x_view(), d.y_view(), out), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");
  std::vector<double> want(6);
  for (int j = 0; j < 6; ++j) want[j] = c[j] / (cc + ridge_of(d));
  ext_test::expect_near_rel(out.coefficients, want, 1e-14, "coefficients");
}

TEST(MirPls, FewerComponentsThanResponsesStillInvert) {
  // One component, three responses: C C^T has rank one and the ridge makes it invertible.
  const pls_test::Data d = pls_test::make_data(20, 8, 3, 42);
  const std::vector<double> C = inverse_model(d, 1);
  Context ctx;
  MirPlsResult out;
  ASSERT_EQ(qmx::core::fit_mir_pls(ctx, ext_test::config_with(1), d.x_view(), d.y_view(), out), QMX_STATUS_OK);
  // B (C C^T + r I) = C^T.
  const double ridge = ridge_of(d);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) {
        double g = k == j ? ridge : 0.0;
        for (int l = 0; l < 8; ++l) g += C[k * 8 + l] * C[j * 8 + l];
        s += out.coefficients[i * 3 + k] * g;
      }
      EXPECT_NEAR(s, C[j * 8 + i], 1e-8 * std::fabs(C[j * 8 + i]) + 1e-12) << i << ", " << j;
    }
  }
}

TEST(MirPls, DegenerateResponses) {
  const pls_test::Data d = pls_test::make_data(10, 4, 2, 43);
  const std::vector<double> constant = {3, -1, 3, -1, 3, -1, 3, -1, 3, -1, 3, -1, 3, -1, 3, -1, 3, -1, 3, -1};
  Context ctx;
  MirPlsResult out;
  ASSERT_EQ(qmx::core::fit_mir_pls(ctx, ext_test::config_with(2), d.x_view(), rowmajor(constant, 10, 2), out),
            QMX_STATUS_OK);
  EXPECT_EQ(out.coefficients, std::vector<double>(8, 0.0));
  EXPECT_EQ(out.y_mean, (std::vector<double>{3, -1}));

  ASSERT_EQ(qmx::core::fit_mir_pls(ctx, ext_test::config_with(2), d.x_view(), rowmajor(nullptr, 10, 0), out),
            QMX_STATUS_OK);
  EXPECT_TRUE(out.coefficients.empty());
  EXPECT_EQ(out.x_mean.size(), 4u);
}

}  // namespace
