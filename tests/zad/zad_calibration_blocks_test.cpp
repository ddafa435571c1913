// Building blocks of the ZAD calibration: scatter branches, the Ridge and PLS paths, the
// encoding cache and the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/view.hpp"
#include "fixtures/zad_branch_offsets_ref.hpp"
#include "zad/zad_calibration_blocks.hpp"
#include "zad/zad_calibration_test_support.hpp"

namespace {

using namespace zad_cal_test;
namespace cal = qmx::core::calibration;
using qmx::core::SpectralEncoding;

std::vector<double> centred(std::vector<double> X, int64_t n, int64_t p) {
  for (int64_t j = 0; j < p; ++j) {
    double m = 0.0;
    for (int64_t i = 0; i < n; ++i) m += X[i * p + j];
    m /= static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) X[i * p + j] -= m;
  }
  return X;
}

TEST(ZadCalibrationBlocks, ScatterBranches) {
  const std::vector<double> reference{1.0, 2.0, 4.0, 3.0};
  const std::vector<double> flat{2.0, 2.0, 2.0, 2.0};
  struct Case {
    const char* name;
    int32_t type;
    std::vector<double> row, reference, expected;
  };
  const Case cases[] = {
      {"none", 0, {1.0, 5.0, 2.0, 0.0}, reference, {1.0, 5.0, 2.0, 0.0}},
      {"SNV of a constant row keeps the divisor 1", 1, {3.0, 3.0, 3.0, 3.0}, reference, {0.0, 0.0, 0.0, 0.0}},
      {"SNV", 1, {1.0, 3.0, 1.0, 3.0}, reference, {-1.0, 1.0, -1.0, 1.0}},
      {"MSC undoes an affine copy of the reference", 2, {0.5, 3.5, 9.5, 6.5}, reference, reference},
      {"MSC against a flat reference centres", 2, {1.0, 5.0, 2.0, 0.0}, flat, {-1.0, 3.0, 0.0, -2.0}},
      {"MSC of a flat row centres", 2, {4.0, 4.0, 4.0, 4.0}, reference, {0.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = cal::branch_apply(c.row, 1, 4, c.type, c.reference.data());
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(got[j], c.expected[j], 1e-14) << c.name << " " << j;
  }
}

TEST(ZadCalibrationBlocks, PrepareCentresByTheCorrectedTrainingMeans) {
  std::vector<double> X, y;
  spectra(9, 7, X, y);
  const std::vector<double> train(X.begin(), X.begin() + 6 * 7), test(X.begin() + 6 * 7, X.end());
  const cal::Branch br = cal::prepare(train, test, 6, 3, 7, cal::kBranchMsc);
  for (int64_t j = 0; j < 7; ++j) {
    double r = 0.0, column = 0.0;
    for (int64_t i = 0; i < 6; ++i) {
      r += train[i * 7 + j] / 6.0;
      column += br.train[i * 7 + j];
    }
    EXPECT_NEAR(br.reference[j], r, 1e-15);
    EXPECT_NEAR(column, 0.0, 1e-13);
  }
  const std::vector<double> corrected = cal::branch_apply(test, 3, 7, cal::kBranchMsc, br.reference.data());
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t j = 0; j < 7; ++j) EXPECT_NEAR(br.test[i * 7 + j], corrected[i * 7 + j] - br.mean[j], 1e-15);
  }
}

// One eigen-decomposition per path equals the fallback of one direct Ridge solve per
// penalty (which must not scale the columns), in the primal (width < n) and dual
// (width >= n) forms.
// Rows far from zero (reference: mpmath on the same doubles): a row mean taken as a double
// keeps eps of the offset, and every corrected value less it kept that rounding, an MSC row
// its level's too (1e-12 .. 1e-10 of the values' size at 1e4 x the spread), a direction no
// exact row holds that a fit then took as a component.
TEST(ZadCalibrationBlocks, BranchesKeepTheirDigitsBesideAnOffset) {
  namespace ref = zad_branch_offsets_ref;
  struct Kind {
    const char* name;
    int32_t type;
    const double* const* train;
    const double* const* test;
  };
  const double* const snv_train[] = {ref::kSnvTrain0, ref::kSnvTrain1, ref::kSnvTrain2, ref::kSnvTrain3};
  const double* const snv_test[] = {ref::kSnvTest0, ref::kSnvTest1, ref::kSnvTest2, ref::kSnvTest3};
  const double* const msc_train[] = {ref::kMscTrain0, ref::kMscTrain1, ref::kMscTrain2, ref::kMscTrain3};
  const double* const msc_test[] = {ref::kMscTest0, ref::kMscTest1, ref::kMscTest2, ref::kMscTest3};
  const Kind kinds[] = {{"SNV", cal::kBranchSnv, snv_train, snv_test}, {"MSC", cal::kBranchMsc, msc_train, msc_test}};
  for (const Kind& kind : kinds) {
    for (int k = 0; k < ref::kOffsets; ++k) {
      std::vector<double> train(ref::kX, ref::kX + ref::kTrain * ref::kP);
      std::vector<double> test(ref::kX + ref::kTrain * ref::kP, ref::kX + (ref::kTrain + ref::kTest) * ref::kP);
      for (double& v : train) v += ref::kOffset[k];
      for (double& v : test) v += ref::kOffset[k];
      const cal::Branch br = cal::prepare(train, test, ref::kTrain, ref::kTest, ref::kP, kind.type);
      const std::vector<double> want_train(kind.train[k], kind.train[k] + ref::kTrain * ref::kP);
      const std::vector<double> want_test(kind.test[k], kind.test[k] + ref::kTest * ref::kP);
      double size = 0.0;
      for (const double v : want_train) size = std::max(size, std::fabs(v));
      const std::string what = std::string(kind.name) + " + " + std::to_string(ref::kOffset[k]);
      for (size_t i = 0; i < want_train.size(); ++i) {
        EXPECT_NEAR(br.train[i], want_train[i], 1e-14 * size) << what << ", training value " << i;
      }
      for (size_t i = 0; i < want_test.size(); ++i) {
        EXPECT_NEAR(br.test[i], want_test[i], 1e-14 * size) << what << ", held-out value " << i;
      }
    }
  }
}

TEST(ZadCalibrationBlocks, RidgePathMatchesDirectRidgeFits) {
  struct Case {
    int64_t n, width;
  };
  const Case cases[] = {{20, 6}, {8, 8}, {8, 30}};
  const double alphas[] = {0.05, 1.0, 20.0};
  for (const Case& c : cases) {
    std::vector<double> X, y;
    spectra(c.n, c.width, X, y, 1.0);
    X = centred(X, c.n, c.width);
    y = centred(y, c.n, 1);
    cal::Path path;
    ASSERT_EQ(cal::ridge_path(X, y, c.n, c.width, alphas, 3, path), QMX_STATUS_OK);
    ASSERT_EQ(path.count, 3);
    cal::Path direct;
    ASSERT_EQ(cal::ridge_path_by_fits(X, y, c.n, c.width, alphas, 3, direct), QMX_STATUS_OK);
    ASSERT_EQ(direct.count, 3);
    for (size_t e = 0; e < path.coefficients.size(); ++e) {
      EXPECT_NEAR(path.coefficients[e], direct.coefficients[e], 1e-10)
          << c.n << "x" << c.width << " alpha " << alphas[e / c.width];
    }
  }
  // Rank-deficient square data: zero eigenvalues, finite coefficients.
  std::vector<double> X(16, 0.0), y{1.0, -1.0, 0.5, -0.5};
  for (int64_t i = 0; i < 4; ++i) X[i * 4] = X[i * 4 + 1] = y[i];
  cal::Path path;
  ASSERT_EQ(cal::ridge_path(X, y, 4, 4, alphas, 1, path), QMX_STATUS_OK);
  for (const double b : path.coefficients) EXPECT_TRUE(std::isfinite(b));
}

TEST(ZadCalibrationBlocks, PlsPathLength) {
  qmx_context_s ctx;
  struct Case {
    int64_t n, width;
    int32_t max_components, expected;
  };
  const Case cases[] = {{2, 5, 4, 1}, {12, 3, 8, 3}, {12, 20, 5, 5}};
  for (const Case& c : cases) {
    std::vector<double> X, y;
    spectra(c.n, c.width, X, y, 2.0);
    X = centred(X, c.n, c.width);
    y = centred(y, c.n, 1);
    cal::Path path;
    ASSERT_EQ(cal::pls_path(ctx, X, y, c.n, c.width, c.max_components, path), QMX_STATUS_OK) << ctx.error;
    EXPECT_EQ(path.count, c.expected) << c.n << "x" << c.width;
    EXPECT_EQ(path.coefficients.size(), static_cast<size_t>(c.expected * c.width));
  }
}

// Nodes (64, 4, 0, 1) and (64, 8, 0, 1) after the same operators share one encoding fitted
// with 8 directions per window; the smaller node keeps the first 4 of each window block.
TEST(ZadCalibrationBlocks, EncodingCacheSharesOneFitPerKey) {
  const int64_t n = 20, p = 128;
  std::vector<double> Z, y;
  spectra(n, p, Z, y);
  const Chains chains{{identity(), node(64, 4, 0, 1)},
                      {identity(), node(64, 8, 0, 1)},
                      {savgol(5, 2), node(64, 4, 0, 1)}};
  cal::LVSECache cache;
  SpectralEncoding small, large;
  ASSERT_EQ(cal::fit_lvse(chains.bank, chains.offsets.data(), 0, Z, n, p, small, &cache), QMX_STATUS_OK);
  ASSERT_EQ(cache.fits.size(), 1u);
  const SpectralEncoding& shared = cache.fits.begin()->second;
  EXPECT_EQ(shared.n_components, 8);
  ASSERT_EQ(shared.fitted_components, 16u);
  EXPECT_EQ(small.n_components, 4);
  ASSERT_EQ(small.fitted_components, 8u);
  for (int64_t r = 0; r < 8; ++r) {
    const int64_t source = (r / 4) * 8 + r % 4;
    for (int64_t j = 0; j < p; ++j) ASSERT_EQ(small.components[r * p + j], shared.components[source * p + j]) << r;
  }
  ASSERT_EQ(cal::fit_lvse(chains.bank, chains.offsets.data(), 1, Z, n, p, large, &cache), QMX_STATUS_OK);
  EXPECT_EQ(large.components, shared.components);
  EXPECT_EQ(cache.fits.size(), 1u);

  // Other operators before the node start the cache over.
  const std::vector<double> prefix = cache.prefix;
  ASSERT_EQ(cal::fit_lvse(chains.bank, chains.offsets.data(), 2, Z, n, p, small, &cache), QMX_STATUS_OK);
  EXPECT_NE(cache.prefix, prefix);
  EXPECT_EQ(cache.fits.size(), 1u);

  // Without a cache the node's own count is fitted.
  SpectralEncoding own;
  ASSERT_EQ(cal::fit_lvse(chains.bank, chains.offsets.data(), 0, Z, n, p, own, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(own.fitted_components, 8u);
}

// The screen prefers the chain whose output keeps the response's direction: spectra that are
// their response as an offset lose it to the detrend and keep it under the identity.
TEST(ZadCalibrationBlocks, ScreenPicksTheAlignedChain) {
  for (const int64_t p : {6, 40}) {  // both SVD routes
    const int64_t n = 12;
    std::vector<double> X(static_cast<size_t>(n * p)), y(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      y[i] = std::sin(1.9 * i);
      for (int64_t j = 0; j < p; ++j) X[i * p + j] = y[i] + 0.01 * std::cos(0.7 * i * j + j);
    }
    std::vector<cal::Branch> branches{cal::prepare(X, {}, n, 0, p, cal::kBranchNone)};
    branches.push_back(branches[0]);
    y = centred(y, n, 1);
    qmx_context_s ctx;
    const Chains chains{{detrend()}, {identity()}, {identity()}};
    EXPECT_EQ(cal::screen(ctx, branches, y, n, p, chains.bank, chains.offsets.data(), 3, 2),
              std::make_pair(0, 1))
        << p;
  }
}

}  // namespace
