// Signal helpers: the row correlation against scipy.ndimage.correlate1d (modes "reflect" and
// "mirror") and np_interp against numpy.interp (tests/fixtures/gen_augmentation.py); the
// Gaussian kernel and the second interpolation by hand.
#include "augmentation/signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmentation_numpy.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::augmentation;

using Convolve = qmx_status_t (*)(const double*, int64_t, int64_t, const double*, int64_t, double*) noexcept;

// The row is extended by one sample at each end. Reflect repeats the edge sample, so the padded
// row is 1 1 2 3 4 4 and the first sum is 1 + 1 + 2 = 4. Mirror skips the edge, giving 2 1 2 3 4 3
// and a first sum of 2 + 1 + 2 = 5. The inner sums 6 and 9 are the same in both modes.
TEST(Convolve, SmallRowByHand) {
  const double x[] = {1, 2, 3, 4};
  const double ones[] = {1, 1, 1};
  double out[4];
  ASSERT_EQ(qmx_aug_convolve_reflect(x, 1, 4, ones, 3, out), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{4, 6, 9, 11}));
  ASSERT_EQ(qmx_aug_convolve_mirror(x, 1, 4, ones, 3, out), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{5, 6, 9, 10}));
  // No reversal: an asymmetric kernel weighs the left neighbour with its first tap.
  const double ramp[] = {1, 0, 0};
  ASSERT_EQ(qmx_aug_convolve_mirror(x, 1, 4, ramp, 3, out), QMX_STATUS_OK);
  // With only the first tap set, each output is the sample to its left, and the mirrored 2 stands
  // before the first. A reversed kernel would read the right neighbour and give 2, 3, 4, 3.
  EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{2, 1, 2, 3}));
}

TEST(Convolve, MatchesScipyCorrelate1d) {
  struct Case {
    const char* what;
    // Both modes share one signature, so a function pointer in the table lets a single loop cover
    // them.
    Convolve convolve;
    const double* x;
    int64_t rows, cols;
    const double* kernel;
    int64_t taps;
    const double* expected;
  };
  const Case cases[] = {
      {"reflect 11", qmx_aug_convolve_reflect, ref::kX, ref::kRows, ref::kCols, ref::kKernel11, 11,
       ref::kCorrReflect11},
      {"mirror 11", qmx_aug_convolve_mirror, ref::kX, ref::kRows, ref::kCols, ref::kKernel11, 11, ref::kCorrMirror11},
      // Longer than two rows: the edges fold back periodically.
      {"reflect 13 on 4", qmx_aug_convolve_reflect, ref::kShort, 2, 4, ref::kKernel13, 13, ref::kCorrReflect13},
      {"mirror 13 on 4", qmx_aug_convolve_mirror, ref::kShort, 2, 4, ref::kKernel13, 13, ref::kCorrMirror13},
      // Even length: h = 3 samples before and 2 after.
      {"reflect 6", qmx_aug_convolve_reflect, ref::kShort, 2, 4, ref::kKernel6, 6, ref::kCorrReflect6},
      {"mirror 6", qmx_aug_convolve_mirror, ref::kShort, 2, 4, ref::kKernel6, 6, ref::kCorrMirror6},
  };
  for (const Case& c : cases) {
    const size_t n = static_cast<size_t>(c.rows * c.cols);
    std::vector<double> out(n);
    ASSERT_EQ(c.convolve(c.x, c.rows, c.cols, c.kernel, c.taps, out.data()), QMX_STATUS_OK) << c.what;
    aug_test::expect_close(out, c.expected, n, 1e-14, c.what);
    // In place: rows are formed from a copy.
    std::vector<double> in_place(c.x, c.x + n);
    ASSERT_EQ(c.convolve(in_place.data(), c.rows, c.cols, c.kernel, c.taps, in_place.data()), QMX_STATUS_OK);
    // Exact equality, not a tolerance: both calls must do the same arithmetic, and a row read
    // after being partly overwritten would change the later sums.
    EXPECT_EQ(in_place, out) << c.what;
  }
}

TEST(Convolve, OneTapAndOneColumn) {
  const double x[] = {1.5, -2.0, 3.25, 7.0, 0.0, -1.0};
  const double one[] = {1.0};
  const double three[] = {1.0, 2.0, 3.0};
  for (const Convolve convolve : {qmx_aug_convolve_reflect, qmx_aug_convolve_mirror}) {
    double out[6];
    ASSERT_EQ(convolve(x, 2, 3, one, 1, out), QMX_STATUS_OK);
    EXPECT_EQ(std::vector<double>(out, out + 6), std::vector<double>(x, x + 6));
    // A single column reads its one sample everywhere.
    ASSERT_EQ(convolve(x, 6, 1, three, 3, out), QMX_STATUS_OK);
    // Each tap reads the same sample, so the result is (1 + 2 + 3) * x. These samples are short
    // binary fractions, so the arithmetic is exact and EXPECT_EQ can hold.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], 6.0 * x[i]) << i;
  }
}

TEST(Convolve, ArgumentsAndScratchFailure) {
  const double x[] = {1, 2, 3, 4};
  const double k[] = {0.5, 0.5};
  // The nines mark the buffer as unwritten. The last check relies on no call in this test storing
  // anything in it, including the two that succeed on an empty matrix.
  double out[4] = {9, 9, 9, 9};
  EXPECT_EQ(qmx_aug_convolve_reflect(nullptr, 1, 4, k, 2, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_convolve_reflect(x, 1, 4, nullptr, 2, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_convolve_mirror(x, 1, 4, k, 2, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_convolve_mirror(x, -1, 4, k, 2, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_aug_convolve_mirror(x, 1, 4, k, 0, out), QMX_STATUS_INVALID_ARGUMENT);
  // Zero rows or zero columns make a valid empty matrix, unlike a negative size or a kernel
  // without taps.
  EXPECT_EQ(qmx_aug_convolve_mirror(x, 0, 4, k, 2, out), QMX_STATUS_OK);
  EXPECT_EQ(qmx_aug_convolve_mirror(x, 1, 0, k, 2, out), QMX_STATUS_OK);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_aug_convolve_reflect(x, 1, 4, k, 2, out), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(std::vector<double>(out, out + 4), std::vector<double>(4, 9.0));
}

TEST(GaussKernel, TapsAndNormalisation) {
  // A Gaussian weight cannot be negative, so the -1 fill shows which elements a build has written.
  double out[5] = {-1, -1, -1, -1, -1};
  qmx_aug_gauss_kernel_build(0, out, 1.0);
  EXPECT_EQ(out[0], -1.0);
  qmx_aug_gauss_kernel_build(1, out, 2.0);
  EXPECT_EQ(out[0], 1.0);
  qmx_aug_gauss_kernel_build(3, out, 1.5);
  EXPECT_EQ(out[0], out[2]);
  EXPECT_NEAR(out[0] + out[1] + out[2], 1.0, 1e-15);
  // The ratio cancels the normalising factor and leaves exp(-1 / (2 * sigma^2)); sigma 1.5 makes
  // the divisor 2 * 2.25 = 4.5.
  EXPECT_NEAR(out[0] / out[1], std::exp(-1.0 / 4.5), 1e-15);
  // An even count puts the extra tap on the right: offsets -1, 0, 1, 2.
  qmx_aug_gauss_kernel_build(4, out, 1.0);
  EXPECT_EQ(out[0], out[2]);
  // The centre is out[1], so out[3] has offset 2 and the ratio is exp(-4 / 2).
  EXPECT_NEAR(out[3] / out[1], std::exp(-2.0), 1e-15);
  EXPECT_NEAR(out[0] + out[1] + out[2] + out[3], 1.0, 1e-15);
  EXPECT_EQ(out[4], -1.0);
}

TEST(Interpolation, NpInterpMatchesNumpy) {
  const int64_t n = static_cast<int64_t>(std::size(ref::kInterpXNew));
  std::vector<double> out(n);
  qmx_aug_np_interp(ref::kInterpXNew, n, ref::kInterpXp, ref::kInterpFp, std::size(ref::kInterpXp), out.data());
  aug_test::expect_close(out, ref::kInterp, out.size(), 1e-14, "np_interp");
}

TEST(Interpolation, EndsTiesAndDegenerateTables) {
  const double xp[] = {0.0, 1.0, 1.0, 3.0};
  const double fp[] = {10.0, 20.0, 40.0, 0.0};
  const double nan = std::nan("");
  // Queries outside the table take its end values, 10 and 0. Inside, 0.5 gives 10 + 0.5 * 10 = 15,
  // and 2.0 lies halfway from 40 to 0, giving 20. Only 1.0, where the abscissa repeats, separates
  // the two functions.
  const double x[] = {-1.0, 0.0, 0.5, 1.0, 2.0, 3.0, 9.0, nan};
  double a[8], b[8];
  qmx_aug_np_interp(x, 8, xp, fp, 4, a);
  qmx_aug_interp_linear(x, 8, xp, fp, 4, b);
  // np_interp takes the last abscissa not above v; interp_linear the first at or above it.
  const double np_expected[] = {10.0, 10.0, 15.0, 40.0, 20.0, 0.0, 0.0};
  const double lin_expected[] = {10.0, 10.0, 15.0, 20.0, 20.0, 0.0, 0.0};
  // Stops before the NaN query, since NaN compares unequal even to itself.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(a[i], np_expected[i]) << i;
    EXPECT_EQ(b[i], lin_expected[i]) << i;
  }
  EXPECT_TRUE(std::isnan(a[7]));
  EXPECT_TRUE(std::isnan(b[7]));

  double c[2] = {7.0, 7.0};
  qmx_aug_np_interp(x, 2, xp, fp, 0, c);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[1], 0.0);
  qmx_aug_np_interp(x, 2, xp, fp, 1, c);
  EXPECT_EQ(c[1], 10.0);
  // Refilled because np_interp has overwritten both values: with an empty table np_interp writes
  // zeros, while interp_linear must leave the buffer alone.
  c[0] = c[1] = 7.0;
  qmx_aug_interp_linear(x, 2, xp, fp, 0, c);
  EXPECT_EQ(c[0], 7.0);
  qmx_aug_interp_linear(x, 2, xp, fp, 1, c);
  EXPECT_EQ(c[1], 10.0);
}

}  // namespace
