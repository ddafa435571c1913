// O2PLS: the entry checks, the NIPALS route against scikit-learn and a NumPy transcription,
// the SVD route against a NumPy transcription with its rank and singularity refusals, and
// both routes on data near the ends of the doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "extended_test_support.hpp"
#include "fixed_point_sets.hpp"
#include "fixtures/multiblock_ref.hpp"
#include "fixtures/o2pls_orthogonal_ref.hpp"
#include "models/multiblock/o2pls.hpp"
#include "pls_test_support.hpp"
#include "rng/splitmix64.hpp"
#include "support/alloc_failure.hpp"
#include "support/scaled_answers.hpp"

namespace {

using ext_test::rowmajor;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::O2PlsResult;
namespace ref = multiblock_ref;

constexpr int kN = ref::kO2N, kP = ref::kO2P, kQ = ref::kO2Q;

Config with_solver(qmx_solver_t solver) {
  Config c;
  c.solver = solver;
  return c;
}

void expect_empty(const O2PlsResult& r) {
  EXPECT_EQ(r.n_samples, 0u);
  EXPECT_EQ(r.n_features, 0);
  EXPECT_EQ(r.n_targets, 0);
  EXPECT_EQ(r.n_predictive, 0);
  EXPECT_EQ(r.n_x_orthogonal, 0);
  EXPECT_EQ(r.n_y_orthogonal, 0);
  for (const std::vector<double>* v : {&r.x_mean, &r.y_mean, &r.w_predictive, &r.c_predictive, &r.w_x_orthogonal,
                                       &r.c_y_orthogonal, &r.b_predictive, &r.coefficients}) {
    EXPECT_TRUE(v->empty());
  }
}

TEST(O2Pls, EntryRefusals) {
  double x_data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  float x32[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  double y_data[] = {1, 2, std::numeric_limits<double>::quiet_NaN(), 4, 5};
  const qmx_matrix_view_t X = rowmajor(x_data, 5, 2), Y = rowmajor(y_data, 5, 1);
  const qmx_matrix_view_t invalid{nullptr, 5, 2, 2, 1, QMX_DTYPE_UNKNOWN, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    int32_t a, nx, ny;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"no predictive component, before any view", invalid, invalid, 0, 0, 0, QMX_STATUS_INVALID_ARGUMENT,
       "O2PLS needs at least one predictive component"},
      {"negative Y-orthogonal count", invalid, invalid, 1, 0, -1, QMX_STATUS_INVALID_ARGUMENT,
       "orthogonal counts must be >= 0"},
      {"negative X-orthogonal count", X, Y, 1, -1, 0, QMX_STATUS_INVALID_ARGUMENT, "orthogonal counts must be >= 0"},
      {"row counts, null data", {nullptr, 5, 2, 2, 1, QMX_DTYPE_F64, 0}, {nullptr, 4, 1, 1, 1, QMX_DTYPE_F64, 0}, 1,
       0, 0, QMX_STATUS_SHAPE_MISMATCH, "X and Y must have the same row count"},
      {"F32 X", {x32, 5, 2, 2, 1, QMX_DTYPE_F32, 0}, Y, 1, 0, 0, QMX_STATUS_INVALID_ARGUMENT,
       "X must be a finite F64 row-major matrix"},
      {"NaN in Y", X, Y, 1, 0, 0, QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf"},
      {"one row", rowmajor(x_data, 1, 2), rowmajor(x_data, 1, 1), 1, 0, 0, QMX_STATUS_INVALID_ARGUMENT,
       "O2PLS requires at least 2 rows and 1 column on each side"},
      {"no targets", X, rowmajor(y_data, 5, 0), 1, 0, 0, QMX_STATUS_INVALID_ARGUMENT,
       "O2PLS requires at least 2 rows and 1 column on each side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    O2PlsResult r;
    ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(ref::kO2X1, kN, kP), rowmajor(ref::kO2Y1, kN, 1), 1, 1, 0,
                                   r),
              QMX_STATUS_OK);
    EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, c.X, c.Y, c.a, c.nx, c.ny, r), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    expect_empty(r);
  }
}

// Reference: scikit-learn PLSRegression(n_components=2, scale=False, tol=1e-14) predictions
// (tests/fixtures/gen_multiblock.py); without orthogonal components O2PLS is that model.
TEST(O2Pls, NipalsWithoutOrthogonalComponentsIsPls) {
  Context ctx;
  O2PlsResult r;
  ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(ref::kO2X1, kN, kP), rowmajor(ref::kO2Y1, kN, 1), 2, 0, 0, r),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  const std::vector<double> X(ref::kO2X1, ref::kO2X1 + kN * kP);
  ext_test::expect_near_rel(ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X, kN), ref::kO2Pred1, kN,
                            1e-9, "predictions");
  EXPECT_TRUE(r.w_x_orthogonal.empty());
  EXPECT_TRUE(r.c_y_orthogonal.empty());
  EXPECT_EQ(r.w_predictive.size(), static_cast<size_t>(kP * 2));
  EXPECT_EQ(r.c_predictive.size(), 2u);
  EXPECT_EQ(r.b_predictive.size(), 2u);
  EXPECT_EQ(r.n_samples, static_cast<uint64_t>(kN));
  EXPECT_EQ(r.n_predictive, 2);
}

// Reference: a NumPy transcription of the orthogonal power iterations and the NIPALS kernel
// (tests/fixtures/gen_multiblock.py).
TEST(O2Pls, NipalsWithOrthogonalComponentsMatchesTranscription) {
  Context ctx;
  O2PlsResult r;
  ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(ref::kO2XM, kN, kP), rowmajor(ref::kO2YM, kN, kQ), 2, 2, 1, r),
            QMX_STATUS_OK)
      << ctx.error;
  ext_test::expect_near_rel(r.x_mean, ref::kO2Nipals_x_mean, kP, 1e-14, "x_mean");
  ext_test::expect_near_rel(r.y_mean, ref::kO2Nipals_y_mean, kQ, 1e-14, "y_mean");
  ext_test::expect_near_rel(r.w_x_orthogonal, ref::kO2Nipals_w_x_orthogonal, kP * 2, 1e-9, "w_x_orthogonal");
  ext_test::expect_near_rel(r.c_y_orthogonal, ref::kO2Nipals_c_y_orthogonal, kQ, 1e-9, "c_y_orthogonal");
  ext_test::expect_near_rel(r.w_predictive, ref::kO2Nipals_w_predictive, kP * 2, 1e-9, "w_predictive");
  ext_test::expect_near_rel(r.c_predictive, ref::kO2Nipals_c_predictive, kQ * 2, 1e-9, "c_predictive");
  ext_test::expect_near_rel(r.b_predictive, ref::kO2Nipals_b_predictive, 2, 1e-9, "b_predictive");
  ext_test::expect_near_rel(r.coefficients, ref::kO2Nipals_coefficients, kP * kQ, 1e-9, "coefficients");
  EXPECT_EQ(r.n_x_orthogonal, 2);
  EXPECT_EQ(r.n_y_orthogonal, 1);
}

// With one target, once an X-orthogonal component has taken out what X holds beside y,
// the first predictive component leaves X^T y at rounding: the second is empty. Its weight
// column was that rounding, unnormalised and of X's size (from 1e-15 to 1e-3 as X went from
// 1 to 2^40, beside a unit first column); it is zero, in any units, and the model is that
// of the one component found.
TEST(O2Pls, EmptyPredictiveComponentHasZeroWeights) {
  const auto fit = [](int k, int32_t a, int32_t nx) {
    std::vector<double> X(ref::kO2X1, ref::kO2X1 + kN * kP);
    for (double& v : X) v = std::ldexp(v, k);
    Context ctx;
    O2PlsResult r;
    EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(X, kN, kP), rowmajor(ref::kO2Y1, kN, 1), a, nx, 0, r),
              QMX_STATUS_OK)
        << ctx.error;
    return r;
  };
  for (const int32_t nx : {1, 2}) {
    const O2PlsResult one = fit(0, 1, nx);
    for (const int k : {0, 40}) {
      SCOPED_TRACE(testing::Message() << nx << " X-orthogonal, X 2^" << k);
      const O2PlsResult r = fit(k, 2, nx);
      double first = 0.0;
      for (int j = 0; j < kP; ++j) {
        first += r.w_predictive[j * 2] * r.w_predictive[j * 2];
        EXPECT_EQ(r.w_predictive[j * 2 + 1], 0.0) << j;
      }
      EXPECT_NEAR(first, 1.0, 1e-14);
      EXPECT_EQ(r.b_predictive[1], 0.0);
      EXPECT_EQ(r.c_predictive[1], 0.0);
      std::vector<double> coefficients = r.coefficients;
      for (double& v : coefficients) v = std::ldexp(v, k);
      ext_test::expect_near_rel(coefficients, one.coefficients, 1e-12, "coefficients");
    }
  }
}

// NIR-like calibration data: n spectra of p wavelengths made of six broad bands with
// random intensities and a little noise, and one target linear in the intensities.
struct Spectra {
  std::vector<double> X, y;
};
Spectra band_spectra(int64_t n, int64_t p, uint64_t seed) {
  qmx::rng::SplitMix64 rng(seed);
  constexpr int kBands = 6;
  std::vector<double> shapes(static_cast<size_t>(kBands * p)), weights(kBands);
  for (int b = 0; b < kBands; ++b) {
    for (int64_t j = 0; j < p; ++j) {
      const double z = (static_cast<double>(j) - (0.1 + 0.15 * b) * static_cast<double>(p)) / (0.05 * p);
      shapes[b * p + j] = std::exp(-0.5 * z * z);
    }
  }
  for (double& v : weights) v = rng.next_double() - 0.5;
  Spectra d{std::vector<double>(static_cast<size_t>(n * p)), std::vector<double>(static_cast<size_t>(n))};
  for (int64_t i = 0; i < n; ++i) {
    double c[kBands];
    for (double& v : c) v = rng.next_double();
    for (int64_t j = 0; j < p; ++j) {
      double s = 0.01 * (rng.next_double() - 0.5);
      for (int b = 0; b < kBands; ++b) s += c[b] * shapes[b * p + j];
      d.X[i * p + j] = s;
    }
    double s = 0.01 * (rng.next_double() - 0.5);
    for (int b = 0; b < kBands; ++b) s += c[b] * weights[b];
    d.y[i] = s;
  }
  return d;
}

// The same at calibration size: X^T y of what the first predictive component leaves is
// rounding of 500 x 2000 spectra, large against any fixed threshold in the data's unit
// (it gave a second component of unit weight and b = 1.4e-15). Measured against the
// rounding the data carry it is nothing, in any units: zero weights, and the model of one
// component, bit for bit.
TEST(O2Pls, NoPredictiveComponentFromRoundingAtCalibrationSize) {
  constexpr int64_t n = 500, p = 2000;
  const Spectra d = band_spectra(n, p, 32);
  const auto fit = [&](int k, int32_t a) {
    std::vector<double> X = d.X;
    for (double& v : X) v = std::ldexp(v, k);
    Context ctx;
    O2PlsResult r;
    EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(X, n, p), rowmajor(d.y, n, 1), a, 1, 0, r), QMX_STATUS_OK)
        << ctx.error;
    return r;
  };
  const O2PlsResult one = fit(0, 1);
  for (const int k : {0, -20, 20}) {
    SCOPED_TRACE(testing::Message() << "X 2^" << k);
    const O2PlsResult r = fit(k, 2);
    for (int64_t j = 0; j < p; ++j) ASSERT_EQ(r.w_predictive[j * 2 + 1], 0.0) << j;
    EXPECT_EQ(r.b_predictive[1], 0.0);
    EXPECT_EQ(r.c_predictive[1], 0.0);
    std::vector<double> coefficients = r.coefficients;
    for (double& v : coefficients) v = std::ldexp(v, k);
    EXPECT_EQ(coefficients, one.coefficients);
  }
}

// More X-orthogonal components than the data hold beside the predictive part: what the
// orthogonal deflations and the first predictive component leave is rounding, made larger
// by normalising a weight that was nearly zero (the loading all but parallel to its
// weight). No predictive component is built from it; the model stays that of one
// component, not one with coefficients 14 or 700 times larger.
TEST(O2Pls, NoPredictiveComponentBeyondWhatOrthogonalFilteringLeaves) {
  struct Case {
    uint64_t seed;
    int64_t n, p, q;
    int32_t a, nx, ny;
  };
  const Case cases[] = {{25, 30, 3, 2, 2, 2, 1}, {26, 30, 4, 2, 3, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << c.p << " columns");
    const pls_test::Data d = pls_test::make_data(c.n, c.p, c.q, c.seed);
    Context ctx;
    O2PlsResult one, r;
    ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, d.x_view(), d.y_view(), 1, c.nx, c.ny, one), QMX_STATUS_OK);
    ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, d.x_view(), d.y_view(), c.a, c.nx, c.ny, r), QMX_STATUS_OK);
    for (int32_t k = 1; k < c.a; ++k) EXPECT_EQ(r.b_predictive[k], 0.0) << k;
    EXPECT_EQ(r.coefficients, one.coefficients);
  }
}

// Three targets, two orthogonal components asked for on each side. The power iteration of
// the first direction stopped about 1e-7 short of its fixed point, and the second orthogonal
// part on each side was that shortfall: 1e-8 .. 1e-6, normalised into a second component (a
// float64 and a long double transcription of the same short iteration agreed on it). At the
// fixed point, which the fit now serves, the first weight's loading less the weight leaves
// about 1e-15 on each side the second time: rounding, no component. The extraction ends
// there (its column stays zero) and the predictions are the data's, at X 2^k exactly the
// same. Reference: a NumPy transcription of the fit at the fixed points, run in float64 and
// long double, which agree within 1e-8 of the spread (tests/fixtures/gen_o2pls_orthogonal.py).
TEST(O2Pls, SecondOrthogonalPartsAtTheFixedPointAreRounding) {
  namespace oref = o2pls_orthogonal_ref;
  struct Case {
    uint64_t seed;
    int64_t n, p, q;
    const double* predictions;
  };
  const Case cases[] = {
      {4, 30, 8, 3, oref::kPredictions4_30x8x3},
      {36, 20, 6, 3, oref::kPredictions36_20x6x3},
      {24, 25, 10, 3, oref::kPredictions24_25x10x3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << c.n << " x " << c.p);
    const pls_test::Data d = pls_test::make_data(c.n, c.p, c.q, c.seed);
    const auto fit = [&](int k) {
      std::vector<double> X = d.X;
      for (double& v : X) v = std::ldexp(v, k);
      Context ctx;
      O2PlsResult r;
      EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(X, c.n, c.p), d.y_view(), 2, 2, 2, r), QMX_STATUS_OK)
          << ctx.error;
      return std::pair{r, ext_test::predict_affine(r.x_mean, r.y_mean, r.coefficients, X, c.n)};
    };
    const auto [r, predictions] = fit(0);
    for (const std::vector<double>* weights : {&r.w_x_orthogonal, &r.c_y_orthogonal}) {
      const size_t rows = weights->size() / 2;
      double first = 0.0, second = 0.0;
      for (size_t j = 0; j < rows; ++j) {
        first += (*weights)[j * 2] * (*weights)[j * 2];
        second += (*weights)[j * 2 + 1] * (*weights)[j * 2 + 1];
      }
      EXPECT_NEAR(first, 1.0, 1e-12);
      EXPECT_EQ(second, 0.0);
    }
    const std::vector<double> expected(c.predictions, c.predictions + c.n * c.q);
    const double spread = *std::max_element(expected.begin(), expected.end()) -
                          *std::min_element(expected.begin(), expected.end());
    for (size_t e = 0; e < expected.size(); ++e) EXPECT_NEAR(predictions[e], expected[e], 1e-6 * spread) << e;
    for (const int k : {-40, 40}) EXPECT_EQ(fit(k).second, predictions) << "X 2^" << k;
  }
}

TEST(O2Pls, SingleTargetHasNoYOrthogonalVariation) {
  Context ctx;
  O2PlsResult r;
  ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(ref::kO2X1, kN, kP), rowmajor(ref::kO2Y1, kN, 1), 1, 1, 2, r),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(r.c_y_orthogonal, std::vector<double>(2, 0.0));
  EXPECT_EQ(r.n_y_orthogonal, 2);
}

// One target and X-orthogonal components: past the first, the predictive components are
// empty by the steps themselves, yet each is one of X's. X of rank 8 (four columns repeated)
// with one orthogonal component holds 7 of them: 7 are served as empty, 8 or more refused,
// naming the component where X ran out, never served as the smaller fit they once were.
TEST(O2Pls, NipalsPredictiveCountPastTheRankIsRefused) {
  const pls_test::Data base = pls_test::make_data(30, 8, 1, 29);
  std::vector<double> X(30 * 12);
  for (int64_t i = 0; i < 30; ++i) {
    for (int64_t j = 0; j < 12; ++j) X[i * 12 + j] = base.X[i * 8 + (j < 8 ? j : j - 8)];
  }
  Context ctx;
  O2PlsResult one, held;
  ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(X, 30, 12), base.y_view(), 1, 1, 1, one), QMX_STATUS_OK);
  ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(X, 30, 12), base.y_view(), 7, 1, 1, held), QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(held.coefficients, one.coefficients);
  for (const int32_t a : {8, 11}) {
    O2PlsResult r;
    EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(X, 30, 12), base.y_view(), a, 1, 1, r),
              QMX_STATUS_NUMERICAL_FAILURE)
        << a;
    EXPECT_STREQ(ctx.error, "O2PLS predictive NIPALS score vanished at component 7");
    expect_empty(r);
  }
}

// One X column holds one predictive component. Without orthogonal components O2PLS is the core's
// NIPALS: a count past X's columns is refused before anything is sized by it (a count of 200000
// forms no count-squared inverse), where it was served as the one-component model with empty
// components after it.
TEST(O2Pls, NipalsCountPastTheColumnsIsRefusedBeforeSizing) {
  const std::vector<double> x = ext_test::first_columns(ref::kO2X1, kN, kP, 1);
  Context ctx;
  O2PlsResult one;
  ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(x, kN, 1), rowmajor(ref::kO2Y1, kN, 1), 1, 0, 0, one),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(one.b_predictive, std::vector<double>{1.0});
  for (const int32_t count : {2, 200000}) {
    SCOPED_TRACE(count);
    O2PlsResult r;
    EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, rowmajor(x, kN, 1), rowmajor(ref::kO2Y1, kN, 1), count, 0, 0, r),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(ctx.error), "n_components upper bound is 1; got " + std::to_string(count));
    expect_empty(r);
  }
}

// Reference: a NumPy transcription of the SVD route on the uncentred data
// (tests/fixtures/gen_multiblock.py); its singular-vector signs need not match ours.
TEST(O2Pls, SvdRouteMatchesTranscription) {
  struct Case {
    int32_t a, nx, ny;
    const double* coefficients;
  };
  const Case cases[] = {
      {2, 1, 1, ref::kO2Svd_2_1_1},
      {2, 0, 0, ref::kO2Svd_2_0_0},
      {1, 0, 1, ref::kO2Svd_1_0_1},
      {1, 2, 0, ref::kO2Svd_1_2_0},
      {1, 2, 1, ref::kO2Svd_1_2_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.nx) + " " + std::to_string(c.ny));
    Context ctx;
    O2PlsResult r;
    ASSERT_EQ(qmx::core::fit_o2pls(ctx, with_solver(QMX_SOLVER_SVD), rowmajor(ref::kO2XM, kN, kP),
                                   rowmajor(ref::kO2YM, kN, kQ), c.a, c.nx, c.ny, r),
              QMX_STATUS_OK)
        << ctx.error;
    ext_test::expect_near_rel(r.coefficients, c.coefficients, kP * kQ, 1e-9, "coefficients");
    EXPECT_EQ(r.x_mean, std::vector<double>(kP, 0.0));
    EXPECT_EQ(r.y_mean, std::vector<double>(kQ, 0.0));
    EXPECT_TRUE(r.w_predictive.empty());
    EXPECT_TRUE(r.w_x_orthogonal.empty());
    EXPECT_TRUE(r.b_predictive.empty());
    EXPECT_EQ(r.n_predictive, c.a);
  }
}

TEST(O2Pls, SvdRouteRefusals) {
  std::vector<double> zeros(static_cast<size_t>(kN * kP), 0.0);
  const qmx_matrix_view_t X3 = rowmajor(ref::kO2XM, kN, 3), Y2 = rowmajor(ref::kO2YM, kN, 2);
  const qmx_matrix_view_t Y3 = rowmajor(ref::kO2YM, kN, 3);
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    int32_t a, nx, ny;
    const char* message;
  };
  const Case cases[] = {
      {"orthogonal components beyond the rank", X3, Y2, 2, 1, 0, "o2pls: n + max(nx, ny) exceeds rank of (Y^T X)"},
      // Without the test the predictive step would read a third singular vector of a
      // matrix that has two.
      {"predictive components beyond the rank", X3, Y2, 3, 0, 0, "o2pls: n + max(nx, ny) exceeds rank of (Y^T X)"},
      {"X without variation", rowmajor(zeros, kN, 3), Y3, 1, 0, 0, "o2pls: predictive Tt^T Tt is singular"},
      {"no X-orthogonal scores", rowmajor(zeros, kN, 3), Y3, 1, 1, 0, "o2pls: T_Yosc^T T_Yosc is singular"},
      {"no Y-orthogonal scores", X3, rowmajor(zeros, kN, 3), 1, 0, 1, "o2pls: U_Xosc^T U_Xosc is singular"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    O2PlsResult r;
    EXPECT_EQ(qmx::core::fit_o2pls(ctx, with_solver(QMX_SOLVER_SIMPLS), c.X, c.Y, c.a, c.nx, c.ny, r),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.message);
    // The counts and the zero means stay; there are no coefficients.
    EXPECT_EQ(r.n_predictive, c.a);
    EXPECT_EQ(r.x_mean, std::vector<double>(3, 0.0));
    EXPECT_TRUE(r.coefficients.empty());
  }
}

// Two columns in units a billion times those of the others: the Gram matrices of scores
// are judged column by column, so the SVD route fits where every pivot of the small
// columns lies far below the large ones. A column that duplicates another still leaves the
// third predictive score without a pivot.
TEST(O2Pls, SvdRouteColumnsInOtherUnits) {
  const pls_test::Data d = pls_test::make_data(20, 4, 3, 1);
  std::vector<double> scaled = d.X, duplicate = d.X;
  for (int64_t i = 0; i < d.n; ++i) {
    scaled[i * 4 + 2] *= 1e9;
    scaled[i * 4 + 3] *= 1e9;
    duplicate[i * 4 + 2] = duplicate[i * 4 + 1];
  }
  const std::vector<double> three_columns = ext_test::first_columns(duplicate.data(), d.n, 4, 3);
  struct Case {
    const char* name;
    qmx_matrix_view_t X;
    int32_t a, nx, ny;
    const char* message;  // null: the fit succeeds
  };
  const Case cases[] = {
      {"X-orthogonal component", rowmajor(scaled, d.n, 4), 1, 1, 0, nullptr},
      {"three predictive components", rowmajor(scaled, d.n, 4), 3, 0, 0, nullptr},
      {"duplicate column", rowmajor(three_columns, d.n, 3), 3, 0, 0, "o2pls: predictive Tt^T Tt is singular"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    O2PlsResult r;
    const qmx_status_t s = qmx::core::fit_o2pls(ctx, with_solver(QMX_SOLVER_SVD), c.X, d.y_view(), c.a, c.nx, c.ny, r);
    if (c.message != nullptr) {
      EXPECT_EQ(s, QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(ctx.error, c.message);
      continue;
    }
    ASSERT_EQ(s, QMX_STATUS_OK) << ctx.error;
    for (const double v : r.coefficients) EXPECT_TRUE(std::isfinite(v));
  }
}

// The test spectra with X, y or both near the ends of the doubles, through the C entry:
// squares and products of the data's sizes used to leave the normal range there, and the
// fit answered 0 with fewer components or other coefficients, or refused valid data with 1
// (a Gram matrix of scores taken for singular) or 8 (an SVD that did not converge). Every
// route now gives the answer in the data's units: bit for bit at powers of two, within
// rounding at other factors (with two targets the NIPALS passes stop anywhere within their
// tolerance there, as at ordinary factors, so those take powers of two alone). Coefficients
// beyond the doubles are refused with 7; data without a predictive score keep their refusal.
TEST(O2Pls, DataNearTheEndsOfTheDoubles) {
  const units_rows::Data& d = units_rows::small_set();
  // A second target that X does not hold exactly, for orthogonal components on Y's side.
  std::vector<double> Y2(static_cast<size_t>(2 * d.n));
  for (int64_t i = 0; i < d.n; ++i) {
    Y2[2 * i] = d.y[i];
    Y2[2 * i + 1] = d.y[i] * d.y[i] + 0.1 * d.X[i * d.p + 3];
  }
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  const auto fit = [&](qmx_solver_t solver, int64_t q, int32_t a, int32_t nx, int32_t ny, double cx, double cy) {
    std::vector<double> X = d.X, Y = q == 1 ? d.y : Y2;
    for (double& v : X) v *= cx;
    for (double& v : Y) v *= cy;
    const qmx_matrix_view_t vX = rowmajor(X.data(), d.n, d.p), vY = rowmajor(Y.data(), d.n, q);
    qmx_config_s* config = nullptr;
    qmx_config_create(&config);
    qmx_config_set_solver(config, solver);
    qmx_method_result_s* result = nullptr;
    const qmx_status_t s = qmx_estimators_o2pls_fit(ctx, config, &vX, &vY, a, nx, ny, &result);
    qmx_config_destroy(config);
    return scaled_answers::outcome(ctx, s, result);
  };
  const std::vector<scaled_answers::Degree> degrees = {{"coefficients", -1, 1}, {"c_predictive", -1, 1},
                                                       {"x_mean", 1, 0},        {"y_mean", 0, 1},
                                                       {"predictions", 0, 1},   {"rmse", 0, 1}};
  struct Route {
    const char* name;
    qmx_solver_t solver;
    int64_t q;
    int32_t a, nx, ny;
    bool other_factors;  // besides powers of two
  };
  const Route routes[] = {
      {"NIPALS, one predictive component", QMX_SOLVER_NIPALS, 1, 1, 0, 0, true},
      {"NIPALS with X-orthogonal components", QMX_SOLVER_NIPALS, 1, 2, 2, 1, true},
      {"NIPALS, two targets, orthogonal components on both sides", QMX_SOLVER_NIPALS, 2, 2, 2, 1, false},
      {"SVD route", QMX_SOLVER_SVD, 1, 1, 0, 0, true},
      {"SVD route, orthogonal components on both sides", QMX_SOLVER_SVD, 2, 1, 1, 1, false},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    const units_rows::Outcome base = fit(r.solver, r.q, r.a, r.nx, r.ny, 1.0, 1.0);
    ASSERT_EQ(base.status, QMX_STATUS_OK) << base.message;
    for (const bool powers : {true, false}) {
      if (!powers && !r.other_factors) continue;
      const std::vector<scaled_answers::Factor> factors =
          powers ? scaled_answers::far_powers_of_two() : scaled_answers::far_factors();
      for (const scaled_answers::Factor& f : factors) {
        const units_rows::Outcome got = fit(r.solver, r.q, r.a, r.nx, r.ny, f.x, f.y);
        ASSERT_EQ(got.status, QMX_STATUS_OK) << f.label << ": " << got.message;
        scaled_answers::expect_scaled(base, got, f, degrees, powers ? 0.0 : 1e-12);
      }
    }
    // Coefficients of 1e600 or 1e-600 have no double.
    for (const double c : {1e-300, 1e300}) {
      const units_rows::Outcome got = fit(r.solver, r.q, r.a, r.nx, r.ny, c, 1.0 / c);
      EXPECT_EQ(got.status, QMX_STATUS_NUMERICAL_FAILURE) << c;
      EXPECT_EQ(got.message, "O2PLS coefficients leave the range of normal doubles in the units of X and Y") << c;
    }
  }
  qmx_context_destroy(ctx);

  // A column that duplicates another leaves the third predictive score without a pivot in
  // any units.
  const pls_test::Data dup = pls_test::make_data(20, 3, 3, 1);
  for (const double c : {1.0, 1e-300, 0x1p-1000, 1e300}) {
    std::vector<double> X = dup.X;
    for (int64_t i = 0; i < dup.n; ++i) X[i * 3 + 2] = X[i * 3 + 1];
    for (double& v : X) v *= c;
    Context context;
    O2PlsResult r;
    EXPECT_EQ(
        qmx::core::fit_o2pls(context, with_solver(QMX_SOLVER_SVD), rowmajor(X, dup.n, 3), dup.y_view(), 3, 0, 0, r),
        QMX_STATUS_INVALID_ARGUMENT)
        << c;
    EXPECT_STREQ(context.error, "o2pls: predictive Tt^T Tt is singular") << c;
  }
}

// Nothing is caught: the caller's boundary turns the allocation failure into its status.
TEST(O2Pls, OutOfMemoryPassesThrough) {
  for (qmx_solver_t solver : {QMX_SOLVER_NIPALS, QMX_SOLVER_SVD}) {
    SCOPED_TRACE(solver);
    Context ctx;
    O2PlsResult r;
    qmx::testing::FailAllocation fail(2);
    EXPECT_THROW(qmx::core::fit_o2pls(ctx, with_solver(solver), rowmajor(ref::kO2XM, kN, kP),
                                      rowmajor(ref::kO2YM, kN, kQ), 2, 1, 1, r),
                 std::bad_alloc);
  }
}

// The predictive weights (NIPALS, 100 passes) and the orthogonal directions (64 power passes)
// are dominant left singular vectors that the passes stop short of near a tie: with X'Y's
// leading pair 1e-6 apart, or balanced classes, they were 0.8 and 1e-3 of the spread off.
// What the passes leave is now judged against the cross-product (its Gram pair where it is
// short); a pair tied within its rounding answers 8, naming the step. References: PLS2 and
// O2PLS's NIPALS route with one X-orthogonal component in 200-bit mpmath on the same
// doubles (tests/fixtures/gen_iteration_fixed_points.py).
TEST(O2Pls, NipalsServesTheFixedPointsNearATie) {
  namespace fp = fixed_points;
  fp::expect_exact_pls2([](const fp::Set& s, int32_t components, fp::AffineFit& out, std::string& message) {
    Context ctx;
    O2PlsResult r;
    const qmx_status_t status = qmx::core::fit_o2pls(ctx, Config{}, s.x_view(), s.y_view(), components, 0, 0, r);
    message = ctx.error;
    out = {r.x_mean, r.y_mean, r.coefficients};
    return status;
  });
  const fp::Set& s = fp::kClasses;
  for (const int32_t a : {1, 2}) {
    SCOPED_TRACE(std::to_string(a) + " components after an X-orthogonal one");
    Context ctx;
    O2PlsResult r;
    ASSERT_EQ(qmx::core::fit_o2pls(ctx, Config{}, s.x_view(), s.y_view(), a, 1, 0, r), QMX_STATUS_OK) << ctx.error;
    EXPECT_LE(fp::relative_error(fp::affine_predictions(s, r.x_mean, r.y_mean, r.coefficients),
                                 a == 1 ? fp::ref::kClassesO2plsX11 : fp::ref::kClassesO2plsX12, s.n_new, s.q),
              fp::kTolerance);
  }
  // A predictive count within the tied pair has no answer, nor has an orthogonal direction of
  // it; two predictive components span it, whatever the choice.
  struct Tied {
    int32_t n_predictive, n_x_orthogonal;
    const char* message;
  };
  const Tied tied[] = {{1, 0, "O2PLS predictive NIPALS iteration failed to converge at component 0"},
                       {2, 1, "O2PLS X-orthogonal power iteration failed to converge at component 0"}};
  for (const Tied& t : tied) {
    Context ctx;
    O2PlsResult r;
    EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, fp::kTied.x_view(), fp::kTied.y_view(), t.n_predictive,
                                   t.n_x_orthogonal, 0, r),
              QMX_STATUS_CONVERGENCE_FAILED);
    EXPECT_STREQ(ctx.error, t.message);
    expect_empty(r);
  }
  Context ctx;
  O2PlsResult r;
  EXPECT_EQ(qmx::core::fit_o2pls(ctx, Config{}, fp::kTied.x_view(), fp::kTied.y_view(), 2, 0, 0, r), QMX_STATUS_OK)
      << ctx.error;
}

}  // namespace
