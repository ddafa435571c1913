// Savitzky-Golay weights: the filter kernel and the ZAD operators against exact rational
// weights, the degrees beyond reach, and the weights of the common settings kept bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/context.hpp"
#include "fixtures/savgol_edge_outputs.hpp"
#include "fixtures/savgol_exact_weights.hpp"
#include "fixtures/savgol_kept_weights.hpp"
#include "fixtures/savgol_long_edges.hpp"
#include "numerics/qr.hpp"
#include "numerics/savgol_weights.hpp"
#include "preprocessing/savitzky_golay.hpp"
#include "support/alloc_failure.hpp"
#include "zad/operator_kernels.hpp"

namespace {

namespace exact = fixtures::savgol_exact_weights;
namespace kept = fixtures::savgol_kept_weights;
namespace long_edges = fixtures::savgol_long_edges;
namespace edge_outputs = fixtures::savgol_edge_outputs;

// The exact weights of a case for offsets -h .. h.
std::vector<double> exact_weights(const exact::ExactCase& c) {
  const int h = (c.window - 1) / 2;
  std::vector<double> w(static_cast<size_t>(c.window));
  for (int m = -h; m <= h; ++m) {
    const double v = exact::kHalfWeights[c.offset + static_cast<size_t>(std::abs(m))];
    w[static_cast<size_t>(m + h)] = m < 0 && c.deriv % 2 == 1 ? -v : v;
  }
  return w;
}

// max |got - want| within 1e-10 of max |want|, naming the first offset outside.
void expect_accurate(const double* got, const std::vector<double>& want, const char* route) {
  double largest = 0.0;
  for (double v : want) largest = std::fmax(largest, std::fabs(v));
  for (size_t k = 0; k < want.size(); ++k) {
    ASSERT_LE(std::fabs(got[k] - want[k]), 1e-10 * largest) << route << ", tap " << k << ": " << got[k] << " vs "
                                                           << want[k];
  }
}

// Reference: exact rational least squares (tests/fixtures/gen_savgol_exact_weights.py). The
// high degrees of the larger windows are where the raw-power solves used to drift (the ZAD
// normal equations) or fail (the filter's QR).
TEST(SavitzkyGolayWeights, BothRoutesMatchExactWeights) {
  for (const exact::ExactCase& c : exact::kCases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " deriv " << c.deriv);
    const std::vector<double> want = exact_weights(c);

    qmx::core::Context ctx;
    qmx::core::zad::Kernel taps;
    ASSERT_EQ(qmx::core::zad::compute_savgol_coeffs(&ctx, {c.window, c.degree, c.deriv}, taps), QMX_STATUS_OK);
    ASSERT_EQ(taps.size(), want.size());
    expect_accurate(taps.data(), want, "ZAD taps");

    qmx_pp_savgol_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_savitzky_golay_create(&h, c.window, c.degree, c.deriv, 1.0, 0, 0.0), QMX_STATUS_OK);
    // The filter stores its weights from offset +h down to -h.
    const std::vector<double> reversed(h->state->weights, h->state->weights + c.window);
    qmx_transform_savitzky_golay_destroy(h);
    expect_accurate(std::vector<double>(reversed.rbegin(), reversed.rend()).data(), want, "filter weights");
  }
}

// The filter's spacing divides a derivative's weights by delta^deriv.
TEST(SavitzkyGolayWeights, FilterSpacingScalesTheExactWeights) {
  for (const exact::ExactCase& c : exact::kCases) {
    if (c.window != 61 || c.deriv == 0) continue;
    SCOPED_TRACE(testing::Message() << "degree " << c.degree << " deriv " << c.deriv);
    std::vector<double> want = exact_weights(c);
    for (double& v : want) v /= std::pow(0.25, c.deriv);
    qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(c.window, c.degree, c.deriv, 0.25, 0, 0.0);
    ASSERT_NE(st, nullptr);
    const std::vector<double> got(st->weights, st->weights + c.window);
    qmx_pp_savgol_state_free(st);
    expect_accurate(std::vector<double>(got.rbegin(), got.rend()).data(), want, "filter weights");
  }
}

// What the library computed before for windows up to 31 and degrees up to 4 stays, bit for
// bit (tests/fixtures/gen_savgol_kept_weights.cpp).
TEST(SavitzkyGolayWeights, CommonSettingsKeepTheirWeights) {
  for (const kept::KeptCase& c : kept::kFilterCases) {
    SCOPED_TRACE(testing::Message() << "filter window " << c.window << " degree " << c.degree << " deriv " << c.deriv
                                    << " delta " << c.delta);
    qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(c.window, c.degree, c.deriv, c.delta, 0, 0.0);
    ASSERT_NE(st, nullptr);
    for (int k = 0; k < c.window; ++k) {
      EXPECT_EQ(std::bit_cast<uint64_t>(st->weights[k]), std::bit_cast<uint64_t>(kept::kFilterWeights[c.offset + k]))
          << "weight " << k;
    }
    qmx_pp_savgol_state_free(st);
  }
  for (const kept::KeptCase& c : kept::kInterpEdgeCases) {
    SCOPED_TRACE(testing::Message() << "interp edges window " << c.window << " degree " << c.degree << " deriv "
                                    << c.deriv << " delta " << c.delta);
    qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(c.window, c.degree, c.deriv, c.delta, 4, 0.0);
    ASSERT_NE(st, nullptr);
    const int cols = c.window + 4;
    const int h = (c.window - 1) / 2;
    std::vector<double> y(static_cast<size_t>(cols));
    ASSERT_EQ(qmx_pp_savgol_state_apply(st, kept::kEdgeRow, 1, cols, y.data()), QMX_STATUS_OK);
    qmx_pp_savgol_state_free(st);
    for (int j = 0; j < 2 * h; ++j) {
      const double got = y[static_cast<size_t>(j < h ? j : cols - 2 * h + j)];
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(kept::kInterpEdges[c.offset + j])) << "edge " << j;
    }
  }
  for (const kept::KeptCase& c : kept::kZadCases) {
    SCOPED_TRACE(testing::Message() << "ZAD window " << c.window << " degree " << c.degree << " deriv " << c.deriv);
    qmx::core::zad::Kernel taps;
    ASSERT_EQ(qmx::core::zad::compute_savgol_coeffs(nullptr, {c.window, c.degree, c.deriv}, taps), QMX_STATUS_OK);
    for (int k = 0; k < c.window; ++k) {
      EXPECT_EQ(std::bit_cast<uint64_t>(taps[static_cast<size_t>(k)]),
                std::bit_cast<uint64_t>(kept::kZadTaps[c.offset + k]))
          << "tap " << k;
    }
  }
}

// Past window 501 the "interp" ends keep the fits on the raw positions wherever they agree
// with the Legendre fits, as they did before the Legendre fits were added: windows 503 to 701
// at degrees 0 to 4 keep their bits (tests/fixtures/gen_savgol_long_edges.cpp).
TEST(SavitzkyGolayWeights, LongWindowsKeepTheirInterpEdges) {
  for (const long_edges::EdgeCase& c : long_edges::kCases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " deriv " << c.deriv);
    qmx_pp_savgol_state_t* st = qmx_pp_savgol_state_new(c.window, c.degree, c.deriv, c.delta, 4, 0.0);
    ASSERT_NE(st, nullptr);
    std::vector<double> x(static_cast<size_t>(c.window + 4));
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>((k * k) % 997) / 64.0;
    const std::vector<double> got = edge_outputs::kept_outputs(st, x);
    qmx_pp_savgol_state_free(st);
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(long_edges::kEdges[c.offset + i]))
          << "kept edge output " << i;
    }
  }
}

// The reach test bounds the degree by 5 sqrt(window); the work budget bounds
// window x (degree + 1) x (degree + 113) by 501 x 112 x 224, the count of the highest degree in
// reach at window 501; the "interp" edge comparison adds 2 x window^2 x (degree + 2) within the
// same budget. All on the parameters alone.
TEST(SavitzkyGolayWeights, DegreesWithinReachAndBudget) {
  struct Case {
    int64_t window, degree;
    bool in_reach, served;
  } cases[] = {
      {3, 2, true, true},          {21, 20, true, true},           {31, 27, true, true},
      {31, 28, false, false},      {101, 50, true, true},          {101, 51, false, false},
      {501, 111, true, true},      {501, 112, false, false},       {501, 500, false, false},
      {503, 111, true, false},     {4499, 20, true, true},         {4501, 20, true, false},
      {111229, 0, true, true},     {111231, 0, true, false},       {55127, 1, true, true},
      {55129, 1, true, false},     {36431, 2, true, true},         {36433, 2, true, false},
      // Served by the old count of the solves alone, window x (degree + 1)^2 <= 501 x 112^2.
      {14249, 20, true, false},    {1571135, 1, true, false},      {6284543, 0, true, false},
      {83259, 200, true, false},   {4001, 4000, false, false},
      {2147483647, 2147483646, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::numerics::savgol_degree_in_reach(c.window, c.degree), c.in_reach)
        << "window " << c.window << " degree " << c.degree;
    EXPECT_EQ(qmx::numerics::savgol_parameters_served(c.window, c.degree), c.served)
        << "window " << c.window << " degree " << c.degree;
  }
  qmx::core::Context ctx;
  EXPECT_EQ(qmx::numerics::check_savgol_degree(&ctx, "ZAD ", 501, 500), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD Savitzky-Golay polynomial degree 500 is too high for accurate weights at window length 501");
  EXPECT_EQ(qmx::numerics::check_savgol_degree(&ctx, "", 83259, 200), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error,
               "Savitzky-Golay window length 83259 with polynomial degree 200 exceeds the work limit of window length "
               "x (degree + 1) x (degree + 113) <= 12569088");
  EXPECT_EQ(qmx::numerics::check_savgol_degree(&ctx, "", 111231, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error,
               "Savitzky-Golay window length 111231 with polynomial degree 0 exceeds the work limit of window length "
               "x (degree + 1) x (degree + 113) <= 12569088");
  EXPECT_EQ(qmx::numerics::check_savgol_degree(&ctx, "", 101, 50), QMX_STATUS_OK);
  EXPECT_EQ(qmx::numerics::check_savgol_degree(&ctx, "", 501, 111), QMX_STATUS_OK);
  EXPECT_EQ(qmx::numerics::check_savgol_degree(&ctx, "", 111229, 0), QMX_STATUS_OK);
}

// The edge comparison, at the longest window compared for each degree and the next one; a
// setting not served is never compared.
TEST(SavitzkyGolayWeights, EdgeComparisonWithinTheBudget) {
  struct Case {
    int64_t window, degree;
    bool compared;
  } cases[] = {
      // At window 501 the fit on the raw positions refuses every degree above 6, so that
      // degree 111 needs no comparison.
      {3, 2, true},       {501, 6, true},      {501, 111, false},   {1427, 1, true},   {1429, 1, false},
      {1231, 2, true},    {1233, 2, false},    {999, 4, true},      {1001, 4, false},  {859, 6, true},
      {861, 6, false},    {111229, 0, false},  {111231, 0, false},  {503, 111, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmx::numerics::savgol_edge_comparison_served(c.window, c.degree), c.compared)
        << "window " << c.window << " degree " << c.degree;
  }
}

// Windows up to 501 (the pipeline's, the ZAD operators' and the model recipes') keep every
// degree in reach, and their "interp" edge comparison wherever the fit on the raw positions
// solves (where it does not, the Legendre fit is taken without a comparison), so none of
// their states changes under the budget.
TEST(SavitzkyGolayWeights, PipelineWindowsKeepTheirEdgeComparison) {
  for (int64_t n = 1; n <= 501; n += 2) {
    for (int32_t degree = 0; degree < n && qmx::numerics::savgol_degree_in_reach(n, degree); ++degree) {
      ASSERT_TRUE(qmx::numerics::savgol_parameters_served(n, degree)) << "window " << n << " degree " << degree;
      const int64_t p = int64_t{degree} + 1;
      std::vector<double> raw(static_cast<size_t>(n * p));
      std::vector<double> tau(static_cast<size_t>(p));
      std::vector<double> b(static_cast<size_t>(n), 0.0);
      for (int64_t k = 0; k < n; ++k) {
        double power = 1.0;
        for (int64_t i = 0; i < p; ++i, power *= static_cast<double>(k)) raw[static_cast<size_t>(k * p + i)] = power;
      }
      ASSERT_EQ(qmx_householder_qr(raw.data(), n, p, tau.data()), QMX_STATUS_OK);
      // Once refused, every higher degree is refused too at these windows (checked for all of them).
      if (qmx_back_solve_R(raw.data(), n, p, b.data(), b.data()) != QMX_STATUS_OK) break;
      EXPECT_TRUE(qmx::numerics::savgol_edge_comparison_served(n, degree)) << "window " << n << " degree " << degree;
    }
  }
}

// Refused before any work: no allocation is made, so an armed allocation failure is never
// reached and the answer is 1, not 9. The degree is checked whatever the derivative.
TEST(SavitzkyGolayWeights, FilterCreateRefusesUnservedParametersAtOnce) {
  struct Case {
    int32_t window, degree, deriv;
    qmx_status_t status;
  } cases[] = {
      {501, 500, 0, QMX_STATUS_INVALID_ARGUMENT},        {4001, 4000, 1, QMX_STATUS_INVALID_ARGUMENT},
      {4001, 4000, 4001, QMX_STATUS_INVALID_ARGUMENT},   {2147483647, 201, 0, QMX_STATUS_INVALID_ARGUMENT},
      {101, 51, 2, QMX_STATUS_INVALID_ARGUMENT},         {83259, 200, 0, QMX_STATUS_INVALID_ARGUMENT},
      {4501, 20, 0, QMX_STATUS_INVALID_ARGUMENT},        {111231, 0, 0, QMX_STATUS_INVALID_ARGUMENT},
      {55129, 1, 1, QMX_STATUS_INVALID_ARGUMENT},        {36433, 2, 2, QMX_STATUS_INVALID_ARGUMENT},
      {6284543, 0, 0, QMX_STATUS_INVALID_ARGUMENT},      {1571135, 1, 0, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree << " deriv " << c.deriv);
    for (const int32_t mode : {0, 4}) {
      qmx_pp_savgol_handle_t* h = nullptr;
      {
        qmx::testing::FailAllocation fail(0);
        EXPECT_EQ(qmx_transform_savitzky_golay_create(&h, c.window, c.degree, c.deriv, 1.0, mode, 0.0), c.status);
      }
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(qmx_pp_savgol_state_new(c.window, c.degree, c.deriv, 1.0, mode, 0.0), nullptr);
    }
  }
  // Served: the largest degree in reach, the budget's edge at degrees 20 and 3, a long window.
  for (const Case& c : {Case{101, 50, 2, QMX_STATUS_OK}, Case{501, 111, 0, QMX_STATUS_OK},
                        Case{4499, 20, 1, QMX_STATUS_OK}, Case{27087, 3, 1, QMX_STATUS_OK},
                        Case{111229, 0, 0, QMX_STATUS_OK}}) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " degree " << c.degree);
    qmx_pp_savgol_handle_t* h = nullptr;
    EXPECT_EQ(qmx_transform_savitzky_golay_create(&h, c.window, c.degree, c.deriv, 1.0, 0, 0.0), c.status);
    qmx_transform_savitzky_golay_destroy(h);
  }
}

}  // namespace
