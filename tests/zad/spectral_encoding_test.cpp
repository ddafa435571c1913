// The spectral encoding object: refusals, window layout, degenerate windows, NMF sizes, and
// codes against scikit-learn PCA and NMF.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "fixtures/zad_calibration_ref.hpp"
#include "zad/spectral_encoding.hpp"

namespace {

using qmx::core::SpectralEncoding;
namespace ref = zad_calibration_ref;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Iteration limit and tolerance are filled in even for method 0, because fit checks them for this
// method too: the refusal cases below change only one of them on such an object and expect an
// invalid argument.
SpectralEncoding pca(int32_t window, int32_t components, double overlap, bool scale = true) {
  SpectralEncoding e;
  e.method = 0;
  e.window_size = window;
  e.n_components = components;
  e.max_iter = 60;
  e.overlap = overlap;
  e.tol = 1e-3;
  e.scale = scale;
  return e;
}

// Starts from the one-column window that makes a method 0 fit fail. Method 1 fits with it in the
// tests below, so the window does not limit a factorization over all columns.
SpectralEncoding nmf(int32_t components, int32_t max_iter, double tol) {
  SpectralEncoding e = pca(1, components, 0.0, false);
  e.method = 1;
  e.max_iter = max_iter;
  e.tol = tol;
  return e;
}

// Smooth random-looking data without ties or constant columns.
std::vector<double> data(int64_t rows, int64_t cols, double seed = 0.0) {
  std::vector<double> X(static_cast<size_t>(rows * cols));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) {
      // The sine of a sum has rank two over rows and columns, and the linear term is the same in
      // every row, so centring removes it. The cosine of the product i * j is what gives the data
      // further directions.
      X[i * cols + j] = std::sin(1.3 * i + 0.7 * j + seed) + 0.3 * std::cos(2.1 * i * j + seed) + 0.05 * j;
    }
  }
  return X;
}

// The braces pick the iterator-range constructor, since pointers do not convert to double. The
// caller must pass the array's true length.
std::vector<double> fixture(const double* v, size_t count) { return {v, v + count}; }

// Compares the fitted members exactly and leaves the request settings out, so an object whose
// settings were changed can still be matched with the one it was copied from.
bool same_state(const SpectralEncoding& a, const SpectralEncoding& b) {
  return a.n_features == b.n_features && a.fitted_components == b.fitted_components && a.offsets == b.offsets &&
         a.scales == b.scales && a.components == b.components;
}

// First and last column of every component row's support (-1, -1 for an all-zero row).
std::vector<std::pair<int64_t, int64_t>> supports(const SpectralEncoding& e) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const auto p = static_cast<int64_t>(e.n_features);
  for (uint64_t c = 0; c < e.fitted_components; ++c) {
    int64_t lo = -1, hi = -1;
    for (int64_t j = 0; j < p; ++j) {
      // Columns outside a component's window are exactly zero, so no tolerance is used. A zero
      // inside the window does not split the span, because only the first and last nonzero columns
      // are kept.
      if (e.components[c * p + j] != 0.0) {
        if (lo < 0) lo = j;
        hi = j;
      }
    }
    out.emplace_back(lo, hi);
  }
  return out;
}

TEST(SpectralEncoding, RefusedRequestsLeaveTheObjectUntouched) {
  const std::vector<double> X = data(6, 5);
  std::vector<double> with_nan = X;
  with_nan[7] = kNaN;
  std::vector<double> with_inf = X;
  with_inf[3] = -kInf;
  struct Case {
    const char* name;
    SpectralEncoding config;
    std::vector<double> X;
    int64_t rows, cols;
  };
  // Edits one setting of an otherwise valid request, so a refusal can be traced to that setting.
  auto changed = [](auto edit) {
    SpectralEncoding e = pca(3, 2, 0.0);
    edit(e);
    return e;
  };
  const Case cases[] = {
      {"one row", pca(3, 2, 0.0), std::vector<double>(X.begin(), X.begin() + 5), 1, 5},
      {"no column", pca(3, 2, 0.0), {}, 6, 0},
      {"size mismatch", pca(3, 2, 0.0), X, 6, 4},
      {"NaN", pca(3, 2, 0.0), with_nan, 6, 5},
      {"infinity", pca(3, 2, 0.0), with_inf, 6, 5},
      {"overlap 1", pca(3, 2, 1.0), X, 6, 5},
      {"overlap NaN", pca(3, 2, kNaN), X, 6, 5},
      {"negative tol", changed([](SpectralEncoding& e) { e.tol = -1e-3; }), X, 6, 5},
      {"method 2", changed([](SpectralEncoding& e) { e.method = 2; }), X, 6, 5},
      {"window 0", pca(0, 2, 0.0), X, 6, 5},
      {"no component", pca(3, 0, 0.0), X, 6, 5},
      {"no iteration", changed([](SpectralEncoding& e) { e.max_iter = 0; }), X, 6, 5},
      {"NMF with row standardization", changed([](SpectralEncoding& e) {
         e.method = 1;
         e.row_standardize = true;
       }),
       X, 6, 5},
  };
  // Each request meets an object holding a fitted state from other data.
  SpectralEncoding fitted = pca(3, 2, 0.0);
  // Seven columns against the five or fewer of the requests: a refused fit that had already stored
  // its width or offsets would show in the comparison.
  ASSERT_EQ(fitted.fit(data(4, 7, 1.0), 4, 7), QMX_STATUS_OK);
  for (const Case& c : cases) {
    // Settings are copied one by one onto the fitted object. Assigning the whole configuration
    // would replace the fitted state that the check is about.
    SpectralEncoding e = fitted;
    e.method = c.config.method;
    e.window_size = c.config.window_size;
    e.n_components = c.config.n_components;
    e.max_iter = c.config.max_iter;
    e.overlap = c.config.overlap;
    e.tol = c.config.tol;
    e.row_standardize = c.config.row_standardize;
    EXPECT_EQ(e.fit(c.X, c.rows, c.cols), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_TRUE(same_state(e, fitted)) << c.name;
  }
}

TEST(SpectralEncoding, WindowsFollowWidthAndOverlap) {
  using Supports = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    int32_t window;
    double overlap;
    int64_t cols;
    Supports expected;
  };
  // The step is window * (1 - overlap), rounded to nearest with ties to even, and at least 1. For
  // window 4 and overlap 0.125 it is 3.5, so 4: starts 0 and 4, then a full window moved back to
  // 10 - 4 = 6. With overlap 0 the last window is cut short instead, as 8..9 in the first case.
  const Case cases[] = {
      {4, 0.0, 10, {{0, 3}, {4, 7}, {8, 9}}},
      {4, 0.5, 10, {{0, 3}, {2, 5}, {4, 7}, {6, 9}}},
      {4, 0.9, 7, {{0, 3}, {1, 4}, {2, 5}, {3, 6}}},       // nearest integer to 0.4 is 0, raised to 1
      {4, 0.25, 10, {{0, 3}, {3, 6}, {6, 9}}},             // step 3 ends exactly at the last column
      {4, 0.4, 11, {{0, 3}, {2, 5}, {4, 7}, {6, 9}, {7, 10}}},  // 2.4 -> 2, then the tail window at 7
      {4, 0.375, 10, {{0, 3}, {2, 5}, {4, 7}, {6, 9}}},    // 2.5 goes to the even neighbour 2
      {4, 0.125, 10, {{0, 3}, {4, 7}, {6, 9}}},            // 3.5 goes to the even neighbour 4
      {20, 0.5, 10, {{0, 9}}},                             // a window wider than the spectrum
      {4, 0.0, 9, {{0, 3}, {4, 7}}},                       // a last window of one column adds nothing
  };
  for (const Case& c : cases) {
    // With one component per window, component row c is window c, so the supports read off the
    // layout directly.
    SpectralEncoding e = pca(c.window, 1, c.overlap);
    ASSERT_EQ(e.fit(data(12, c.cols), 12, c.cols), QMX_STATUS_OK) << c.window << " " << c.overlap;
    EXPECT_EQ(supports(e), c.expected) << "window " << c.window << " overlap " << c.overlap << " cols " << c.cols;
  }
}

TEST(SpectralEncoding, DegenerateWindowsAndRanks) {
  {  // Two rows: one direction per window.
    // Two centred rows are opposites of each other and span one direction. The 8 columns make two
    // windows of 4, so 2 components remain of the 3 asked for in each.
    SpectralEncoding e = pca(4, 3, 0.0);
    ASSERT_EQ(e.fit(data(2, 8), 2, 8), QMX_STATUS_OK);
    EXPECT_EQ(e.fitted_components, 2u);
  }
  {  // Every window one column wide contributes nothing.
    SpectralEncoding e = pca(1, 3, 0.0);
    EXPECT_EQ(e.fit(data(5, 6), 5, 6), QMX_STATUS_INVALID_ARGUMENT);
  }
  {  // A constant window still counts its (all-zero) directions.
    std::vector<double> X = data(6, 8);
    for (int64_t i = 0; i < 6; ++i) {
      for (int64_t j = 0; j < 4; ++j) X[i * 8 + j] = 2.5;
    }
    // The count follows from the window and row sizes, not from the numerical rank: two windows
    // with 2 directions each give 4. Rows 0 and 1 belong to the constant window.
    SpectralEncoding e = pca(4, 2, 0.0);
    ASSERT_EQ(e.fit(X, 6, 8), QMX_STATUS_OK);
    ASSERT_EQ(e.fitted_components, 4u);
    EXPECT_EQ(supports(e)[0], std::make_pair(int64_t{-1}, int64_t{-1}));
    EXPECT_EQ(supports(e)[1], std::make_pair(int64_t{-1}, int64_t{-1}));
    std::vector<double> codes;
    ASSERT_EQ(e.transform(X, 6, codes), QMX_STATUS_OK);
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(codes[i * 4], 0.0);
  }
  {  // NMF needs two columns.
    SpectralEncoding e = nmf(2, 50, 1e-4);
    EXPECT_EQ(e.fit(data(6, 1), 6, 1), QMX_STATUS_INVALID_ARGUMENT);
  }
  {  // NMF keeps fewer factors than the smaller extent.
    // The limit is one below the smaller extent: min(5, 3) - 1 = 2 factors of 3 columns, hence 6
    // stored values.
    SpectralEncoding e = nmf(10, 50, 1e-4);
    ASSERT_EQ(e.fit(data(5, 3), 5, 3), QMX_STATUS_OK);
    EXPECT_EQ(e.fitted_components, 2u);
    EXPECT_EQ(e.components.size(), 6u);
  }
}

TEST(SpectralEncoding, TransformRefusalsAndEmptyBatches) {
  SpectralEncoding e = pca(3, 2, 0.0);
  // Starts with a stale value, so the final emptiness check means something.
  std::vector<double> codes{1.0};
  EXPECT_EQ(e.transform(data(2, 6), 2, codes), QMX_STATUS_INVALID_ARGUMENT);  // unfitted
  ASSERT_EQ(e.fit(data(6, 6), 6, 6), QMX_STATUS_OK);
  // Transform takes only a row count, so the width is judged from the size: 10 values cannot be 2
  // rows of the 6 fitted columns.
  EXPECT_EQ(e.transform(data(2, 5), 2, codes), QMX_STATUS_INVALID_ARGUMENT);
  std::vector<double> bad = data(2, 6);
  bad[4] = kInf;
  EXPECT_EQ(e.transform(bad, 2, codes), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(e.transform({}, 0, codes), QMX_STATUS_OK);
  EXPECT_TRUE(codes.empty());
}

TEST(SpectralEncoding, NmfCodesOfTheColumnMinimaAreZero) {
  const std::vector<double> X = data(8, 5);
  SpectralEncoding e = nmf(3, 200, 1e-4);
  ASSERT_EQ(e.fit(X, 8, 5), QMX_STATUS_OK);
  // The offsets are the column minima, so these two rows become all zero once shifted, and their 2
  // x 3 codes must be exactly zero. The second copy is taken from the offsets because a vector may
  // not insert a range of itself.
  std::vector<double> minima(e.offsets);
  minima.insert(minima.end(), e.offsets.begin(), e.offsets.end());
  std::vector<double> codes;
  ASSERT_EQ(e.transform(minima, 2, codes), QMX_STATUS_OK);
  EXPECT_EQ(codes, std::vector<double>(6, 0.0));
}

// Per-window scikit-learn PCA(svd_solver="full") scores of the population-standardised block,
// largest training score of each direction positive (tests/fixtures/gen_zad_calibration.py).
TEST(SpectralEncoding, WindowedPcaCodesMatchScikitLearn) {
  struct Case {
    int32_t window, components;
    double overlap;
    bool scale, row_standardize;
    int cols;
    const double* codes;
    const double* new_codes;
  };
  const Case cases[] = {
      {6, 3, 0.5, true, false, ref::kPcaCols0, ref::kPcaCodes0, ref::kPcaNewCodes0},
      {8, 2, 0.0, false, false, ref::kPcaCols1, ref::kPcaCodes1, ref::kPcaNewCodes1},
      {5, 4, 0.25, true, true, ref::kPcaCols2, ref::kPcaCodes2, ref::kPcaNewCodes2},
  };
  const std::vector<double> X = fixture(ref::kEncX, ref::kEncN * ref::kEncP);
  const std::vector<double> fresh = fixture(ref::kEncNewX, ref::kEncNew * ref::kEncP);
  for (const Case& c : cases) {
    SpectralEncoding e = pca(c.window, c.components, c.overlap, c.scale);
    e.row_standardize = c.row_standardize;
    ASSERT_EQ(e.fit(X, ref::kEncN, ref::kEncP), QMX_STATUS_OK) << "window " << c.window;
    // Must stop the test on a mismatch: the loops below run over the computed codes, and the
    // reference pointers carry no length.
    ASSERT_EQ(e.fitted_components, static_cast<uint64_t>(c.cols));
    std::vector<double> codes, new_codes;
    ASSERT_EQ(e.transform(X, ref::kEncN, codes), QMX_STATUS_OK);
    ASSERT_EQ(e.transform(fresh, ref::kEncNew, new_codes), QMX_STATUS_OK);
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_NEAR(codes[i], c.codes[i], 1e-10) << "window " << c.window;
    for (size_t i = 0; i < new_codes.size(); ++i) {
      EXPECT_NEAR(new_codes[i], c.new_codes[i], 1e-10) << "window " << c.window;
    }
  }
}

// scikit-learn NMF(solver="cd", shuffle=False, init="custom") from the NNDSVD start of a NumPy
// SVD; new rows coded from W = 0 (tests/fixtures/gen_zad_calibration.py).
TEST(SpectralEncoding, NmfMatchesScikitLearnCoordinateDescent) {
  const std::vector<double> X = fixture(ref::kEncX, ref::kEncN * ref::kEncP);
  SpectralEncoding e = nmf(ref::kNmfK, ref::kNmfIter, ref::kNmfTol);
  ASSERT_EQ(e.fit(X, ref::kEncN, ref::kEncP), QMX_STATUS_OK);
  ASSERT_EQ(e.fitted_components, static_cast<uint64_t>(ref::kNmfK));
  for (int j = 0; j < ref::kEncP; ++j) {
    // A minimum is one of the input values, so no rounding enters and equality is exact. The scale
    // is a single deviation shared by all columns.
    EXPECT_EQ(e.offsets[j], ref::kNmfMinima[j]);
    EXPECT_NEAR(e.scales[j], ref::kNmfDeviation, 1e-15);
  }
  // Factors are compared in place, without matching order or scale, which works because the start
  // and the update order are both fixed.
  for (size_t i = 0; i < e.components.size(); ++i) EXPECT_NEAR(e.components[i], ref::kNmfH[i], 1e-10) << i;
  std::vector<double> codes;
  ASSERT_EQ(e.transform(fixture(ref::kEncNewX, ref::kEncNew * ref::kEncP), ref::kEncNew, codes), QMX_STATUS_OK);
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_NEAR(codes[i], ref::kNmfNewCodes[i], 1e-10) << i;
}

}  // namespace
