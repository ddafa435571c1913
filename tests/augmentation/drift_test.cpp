// Baseline drift augmenters against NumPy expressions over Generator(PCG64(seed)) draws
// (tests/fixtures/gen_augmentation.py), their degenerate ranges and their failure paths.
#include "augmentation/drift.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmentation_numpy.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::augmentation;
using aug_test::after_doubles;
using aug_test::same_position;
using aug_test::seeded;

// Seeds a generator, runs a drift kernel on a small spectra matrix, and compares the output, the
// status and the generator's final position with what they should be. Three factories hide the
// different state types behind one Kernel signature, so a test can loop over all the kernels,
// while the exported create, apply and destroy functions run against the same fixtures. Results
// depend on how many draws came before, so the generator is reset ahead of each run whose draws
// are compared.
std::vector<double> spectra() { return std::vector<double>(std::begin(ref::kX), std::end(ref::kX)); }

// The three kernels behind one signature: (generator, X, rows, cols, out).
using Kernel = std::function<qmx_status_t(qmx_pcg64_engine*, const double*, int64_t, int64_t, double*)>;

// The state is a plain struct filled on each call, with no constructor to check it. Reversed
// bounds therefore reach the apply function itself, whose refusal ChecksAndFailures tests.
Kernel linear(double o_lo, double o_hi, double s_lo, double s_hi) {
  return [=](qmx_pcg64_engine* g, const double* X, int64_t r, int64_t c, double* out) {
    const qmx_aug_linear_drift_state s{g, o_lo, o_hi, s_lo, s_hi};
    return qmx_aug_linear_drift_state_apply(&s, X, r, c, out);
  };
}

// The degree comes from lo alone, so three bounds mean degree 2, and hi must have as many entries
// as lo. The vectors are captured by value and live as long as the Kernel.
Kernel poly(std::vector<double> lo, std::vector<double> hi) {
  return [=](qmx_pcg64_engine* g, const double* X, int64_t r, int64_t c, double* out) {
    qmx_aug_poly_drift_state* s =
        qmx_aug_poly_drift_state_new(g, static_cast<int32_t>(lo.size()) - 1, lo.data(), hi.data());
    // A refused or failed construction gets a status that no test here expects, so it cannot pass
    // for an error of the apply function.
    if (s == nullptr) return QMX_STATUS_INTERNAL_ERROR;
    const qmx_status_t st = qmx_aug_poly_drift_state_apply(s, X, r, c, out);
    qmx_aug_poly_drift_state_free(s);
    return st;
  };
}

// Nothing is allocated here, so the first allocation counted in a failure test belongs to the
// apply function.
Kernel path(double sd, double floor) {
  return [=](qmx_pcg64_engine* g, const double* X, int64_t r, int64_t c, double* out) {
    const qmx_aug_path_length_state s{g, sd, floor};
    return qmx_aug_path_length_state_apply(&s, X, r, c, out);
  };
}

TEST(Drift, MatchesNumpyAndInPlaceEqualsSeparate) {
  const std::vector<double> pmin(std::begin(ref::kPolyMin), std::end(ref::kPolyMin));
  const std::vector<double> pmax(std::begin(ref::kPolyMax), std::end(ref::kPolyMax));
  struct Case {
    const char* what;
    Kernel kernel;
    const double* expected;
  };
  const Case cases[] = {
      {"linear", linear(-0.5, 0.25, 0.01, 0.03), ref::kLinearDrift},
      {"poly", poly(pmin, pmax), ref::kPolyDrift},
      {"path length", path(0.1, 0.95), ref::kPathLength},
  };
  // Each case reloads X because the second run overwrites it. That run reseeds g to repeat the
  // same draws, and its result is held against out, which has just matched the fixture.
  for (const Case& c : cases) {
    std::vector<double> X = spectra();
    std::vector<double> out(X.size());
    qmx_pcg64_engine g = seeded(ref::kSeed);
    ASSERT_EQ(c.kernel(&g, X.data(), ref::kRows, ref::kCols, out.data()), QMX_STATUS_OK) << c.what;
    aug_test::expect_bits(out, c.expected, out.size(), c.what);
    g = seeded(ref::kSeed);
    ASSERT_EQ(c.kernel(&g, X.data(), ref::kRows, ref::kCols, X.data()), QMX_STATUS_OK) << c.what;
    aug_test::expect_bits(X, out.data(), out.size(), c.what);
  }
}

// The arguments equal those of the kernel test above, so both layers answer to the same expected
// arrays.
TEST(Drift, ExportedFunctionsRunTheKernels) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  const auto xv = aug_test::view(X, ref::kRows, ref::kCols);
  const auto ov = aug_test::view(out, ref::kRows, ref::kCols);
  qmx_pcg64_engine g = seeded(ref::kSeed);
  qmx_augmentation_linear_drift_s* lh = nullptr;
  ASSERT_EQ(qmx_augmentation_linear_drift_create(&lh, &g, -0.5, 0.25, 0.01, 0.03), QMX_STATUS_OK);
  ASSERT_EQ(qmx_augmentation_linear_drift_apply(lh, xv, ov), QMX_STATUS_OK);
  aug_test::expect_bits(out, ref::kLinearDrift, out.size(), "linear");
  qmx_augmentation_linear_drift_destroy(lh);

  g = seeded(ref::kSeed);
  qmx_augmentation_poly_drift_s* ph = nullptr;
  // Degree 3 reads four bounds from each array, constant term included.
  ASSERT_EQ(qmx_augmentation_poly_drift_create(&ph, &g, 3, ref::kPolyMin, ref::kPolyMax), QMX_STATUS_OK);
  ASSERT_EQ(qmx_augmentation_poly_drift_apply(ph, xv, ov), QMX_STATUS_OK);
  aug_test::expect_bits(out, ref::kPolyDrift, out.size(), "poly");
  qmx_augmentation_poly_drift_destroy(ph);

  g = seeded(ref::kSeed);
  qmx_augmentation_path_length_s* hh = nullptr;
  ASSERT_EQ(qmx_augmentation_path_length_create(&hh, &g, 0.1, 0.95), QMX_STATUS_OK);
  ASSERT_EQ(qmx_augmentation_path_length_apply(hh, xv, ov), QMX_STATUS_OK);
  aug_test::expect_bits(out, ref::kPathLength, out.size(), "path length");
  qmx_augmentation_path_length_destroy(hh);
}

TEST(Drift, DegenerateRangesStillDraw) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  const int64_t r = ref::kRows, c = ref::kCols;

  // Fixed offset and slope: the same line on every row, after 2r draws.
  qmx_pcg64_engine g = seeded(5);
  ASSERT_EQ(linear(0.5, 0.5, 0.25, 0.25)(&g, X.data(), r, c, out.data()), QMX_STATUS_OK);
  for (int64_t i = 0; i < r; ++i) {
    for (int64_t j = 0; j < c; ++j) {
      // With slope 0.25 the line adds 0.5 - 1.0 = -0.5 at column 0 and exactly 0.5 at column 4,
      // the centre. The comparison is exact, so the grouping of the sum matters: X plus offset
      // comes first.
      EXPECT_EQ(out[i * c + j], (static_cast<double>(j) - 4.0) * 0.25 + (X[i * c + j] + 0.5));
    }
  }
  EXPECT_TRUE(same_position(g, after_doubles(5, 2 * r)));

  // One column: the centred position is 0, so exactly the offset is added.
  std::vector<double> col(X.begin(), X.begin() + r);
  std::vector<double> col_out(r);
  g = seeded(5);
  ASSERT_EQ(linear(-1.0, 2.0, -7.0, 9.0)(&g, col.data(), r, 1, col_out.data()), QMX_STATUS_OK);
  qmx_pcg64_engine u = seeded(5);
  // The offsets of all rows are drawn before any slope, so u can replay them as consecutive
  // doubles. The width is 2 - (-1) = 3; a uniform of 0.5 gives 0.5 * 3 - 1 = 0.5.
  for (int64_t i = 0; i < r; ++i) EXPECT_EQ(col_out[i], col[i] + (qmx_pcg64_engine_next_double(&u) * 3.0 + -1.0));

  // Degree 0 adds a constant per row; fixed bounds draw r (d + 1) values all the same, and one
  // column (t = -1) adds the alternating sum c0 - c1 + c2.
  g = seeded(5);
  ASSERT_EQ(poly({-1.0}, {1.0})(&g, X.data(), r, c, out.data()), QMX_STATUS_OK);
  for (int64_t i = 0; i < r; ++i) {
    for (int64_t j = 1; j < c; ++j) {
      // Subtracting X again rounds differently in each column, so the shifts agree only to a
      // tolerance.
      EXPECT_NEAR(out[i * c + j] - X[i * c + j], out[i * c] - X[i * c], 1e-15) << i << " " << j;
    }
  }
  EXPECT_TRUE(same_position(g, after_doubles(5, r)));
  g = seeded(5);
  ASSERT_EQ(poly({1.0, 2.0, 3.5}, {1.0, 2.0, 3.5})(&g, col.data(), r, 1, col_out.data()), QMX_STATUS_OK);
  // 1.0 - 2.0 + 3.5 = 2.5, the same for every row because each coefficient's bounds are equal.
  for (int64_t i = 0; i < r; ++i) EXPECT_EQ(col_out[i], 2.5 + col[i]);
  EXPECT_TRUE(same_position(g, after_doubles(5, 3 * r)));

  // Path length with std 0 scales by max(min_path_length, 1), after r normals; a wide spread
  // is held at the floor.
  g = seeded(5);
  ASSERT_EQ(path(0.0, 1.25)(&g, X.data(), r, c, out.data()), QMX_STATUS_OK);
  // With std 0 the factor before the floor is exactly 1, so a floor of 1.25 makes the clamp
  // visible.
  for (size_t k = 0; k < X.size(); ++k) EXPECT_EQ(out[k], X[k] * 1.25);
  qmx_pcg64_engine n = seeded(5);
  std::vector<double> z(r);
  qmx_pcg64_engine_standard_normal_fill(&n, z.data(), static_cast<uint64_t>(r));
  // One normal per row is spent even at std 0. The values in z serve again below, where g restarts
  // from the same seed.
  EXPECT_TRUE(same_position(g, n));
  g = seeded(5);
  ASSERT_EQ(path(1e6, 0.5)(&g, X.data(), r, c, out.data()), QMX_STATUS_OK);
  for (int64_t i = 0; i < r; ++i) {
    // A z of -0.2 gives -199999, which is raised to 0.5, while a z of 0.1 gives 100001 and stays.
    const double expected = z[i] * 1e6 + 1.0 < 0.5 ? 0.5 : z[i] * 1e6 + 1.0;
    EXPECT_EQ(out[i * c], X[i * c] * expected) << i;
  }
}

TEST(Drift, ChecksAndFailures) {
  double x[6] = {1, 2, 3, 4, 5, 6};
  double out[6] = {};
  qmx_pcg64_engine g = seeded(8);
  const qmx_pcg64_engine start = g;
  const double nan = std::nan("");
  for (const Kernel& k : {linear(0.0, 1.0, 0.0, 1.0), poly({0.0}, {1.0}), path(0.1, 0.5)}) {
    // For the polynomial this also shows that its constructor accepts a null generator and leaves
    // the refusal to apply; otherwise the wrapper would return its internal error.
    EXPECT_EQ(k(nullptr, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(k(&g, nullptr, 2, 3, out), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(k(&g, x, 2, 3, nullptr), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(k(&g, x, -2, 3, out), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(k(&g, x, 2, 0, out), QMX_STATUS_OK);
  }
  EXPECT_EQ(linear(1.0, 0.0, 0.0, 1.0)(&g, x, 2, 3, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(linear(0.0, 1.0, 1.0, 0.0)(&g, x, 2, 3, out), QMX_STATUS_INVALID_ARGUMENT);
  // Zero rows do not excuse reversed bounds: the bounds are tested before the early return for an
  // empty matrix.
  EXPECT_EQ(linear(1.0, 0.0, 0.0, 1.0)(&g, x, 0, 3, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_aug_linear_drift_state_apply(nullptr, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_TRUE(same_position(g, start));
  // A NaN bound passes the kernel's order test.
  EXPECT_EQ(linear(nan, 1.0, 0.0, 1.0)(&g, x, 2, 3, out), QMX_STATUS_OK);

  // Linear drift allocates its slopes after drawing the offsets: a failure there leaves the
  // generator one draw per row further and out unwritten.
  double untouched[6] = {};
  // The NaN case above was accepted and may have moved g, so the position is reset first.
  g = start;
  // Built before the failure is armed, since constructing a std::function can itself allocate and
  // would shift the count.
  const Kernel unit_line = linear(0.0, 1.0, 0.0, 1.0);
  {
    // The index counts from 0: the offsets' allocation succeeds and the slopes' allocation fails.
    qmx::testing::FailAllocation fail(1);
    EXPECT_EQ(unit_line(&g, x, 2, 3, untouched), QMX_STATUS_OUT_OF_MEMORY);
  }
  qmx_pcg64_engine two = start;
  qmx_pcg64_engine_next_double(&two);
  qmx_pcg64_engine_next_double(&two);
  EXPECT_TRUE(same_position(g, two));
  for (const double v : untouched) EXPECT_EQ(v, 0.0);
  // The others allocate before drawing (poly: state and bounds first, then axis and coefficients).
  const std::pair<Kernel, long> first_scratch[] = {
      {linear(0.0, 1.0, 0.0, 1.0), 0}, {path(0.1, 0.5), 0}, {poly({0.0}, {1.0}), 3}, {poly({0.0}, {1.0}), 4}};
  for (const auto& [kernel, k] : first_scratch) {
    g = start;
    {
      // For the polynomial, allocations 0 to 2 belong to its constructor, so 3 and 4 are the first
      // two made by apply.
      qmx::testing::FailAllocation fail(k);
      EXPECT_EQ(kernel(&g, x, 2, 3, untouched), QMX_STATUS_OUT_OF_MEMORY) << k;
    }
    EXPECT_TRUE(same_position(g, start)) << k;
  }
  for (const double v : untouched) EXPECT_EQ(v, 0.0);
}

TEST(PolyDriftState, RefusesAndCopies) {
  qmx_pcg64_engine g = seeded(1);
  const double lo[] = {0.0, 1.0};
  const double hi[] = {1.0, 1.0};
  const double nan_hi[] = {1.0, std::nan("")};
  EXPECT_EQ(qmx_aug_poly_drift_state_new(&g, -1, lo, hi), nullptr);
  EXPECT_EQ(qmx_aug_poly_drift_state_new(&g, 1, nullptr, hi), nullptr);
  EXPECT_EQ(qmx_aug_poly_drift_state_new(&g, 1, lo, nullptr), nullptr);
  // A NaN bound is refused here, in the last entry as well, whereas the linear kernel lets one
  // through.
  EXPECT_EQ(qmx_aug_poly_drift_state_new(&g, 1, lo, nan_hi), nullptr);
  // Swapping the arrays makes entry 0 run from 1 down to 0. The equal bounds of entry 1 are
  // allowed, as the successful construction below shows.
  EXPECT_EQ(qmx_aug_poly_drift_state_new(&g, 1, hi, lo), nullptr);
  // The constructor makes three allocations, and a failure of any one returns null.
  for (long k = 0; k < 3; ++k) {
    qmx::testing::FailAllocation fail(k);
    EXPECT_EQ(qmx_aug_poly_drift_state_new(&g, 1, lo, hi), nullptr) << k;
  }
  std::vector<double> mutable_lo = {0.0, 1.0};
  qmx_aug_poly_drift_state* s = qmx_aug_poly_drift_state_new(&g, 1, mutable_lo.data(), hi);
  ASSERT_NE(s, nullptr);
  mutable_lo[0] = 5.0;
  // The state holds its own copy of the bounds, so the caller may change or release the arrays
  // after construction.
  EXPECT_EQ(s->coeff_min[0], 0.0);
  qmx_aug_poly_drift_state_free(s);
  qmx_aug_poly_drift_state_free(nullptr);
}

}  // namespace
