// Random x-operation and rotate-translate against NumPy expressions over
// Generator(PCG64(seed)).random() draws (tests/fixtures/gen_augmentation.py), and their edges.
#include "augmentation/random_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "fixtures/augmentation_numpy.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::augmentation;
using aug_test::after_doubles;
using aug_test::same_position;
using aug_test::seeded;

// Runs two random augmentations, an element-wise x-operation and a rotate-translate, and checks
// status, output values and how far the random engine has moved. The helpers create a handle on
// the caller's engine, apply it once and destroy it, so a test can seed, run and then compare
// positions. The last test goes below the handles to the state-level functions, where null
// arguments, bad extents and failed scratch can be provoked one at a time.
constexpr double kFloatMax = 3.4028234663852886e38;

std::vector<double> spectra() { return std::vector<double>(std::begin(ref::kX), std::end(ref::kX)); }

// A refused create returns its own status and skips apply and destroy. Passing the same vector as
// X and out makes this an in-place run.
qmx_status_t x_op(qmx_pcg64_engine* g, int32_t kind, double lo, double hi, std::vector<double>& X, int64_t rows,
                  int64_t cols, std::vector<double>& out) {
  qmx_augmentation_random_x_op_s* h = nullptr;
  const qmx_status_t made = qmx_augmentation_random_x_op_create(&h, g, kind, lo, hi);
  if (made != QMX_STATUS_OK) return made;
  const qmx_status_t s =
      qmx_augmentation_random_x_op_apply(h, aug_test::view(X, rows, cols), aug_test::view(out, rows, cols));
  qmx_augmentation_random_x_op_destroy(h);
  return s;
}

qmx_status_t rotate(qmx_pcg64_engine* g, double p_range, double y_factor, std::vector<double>& X, int64_t rows,
                    int64_t cols, std::vector<double>& out) {
  qmx_augmentation_rotate_translate_s* h = nullptr;
  const qmx_status_t made = qmx_augmentation_rotate_translate_create(&h, g, p_range, y_factor);
  if (made != QMX_STATUS_OK) return made;
  const qmx_status_t s =
      qmx_augmentation_rotate_translate_apply(h, aug_test::view(X, rows, cols), aug_test::view(out, rows, cols));
  qmx_augmentation_rotate_translate_destroy(h);
  return s;
}

TEST(RandomXOp, MatchesNumpyForEachOperation) {
  // Kind 0 multiplies, 1 adds and 2 subtracts; the factor or term is drawn between lo and hi.
  struct Case {
    int32_t kind;
    double lo, hi;
    const double* expected;
  };
  const Case cases[] = {
      {0, 0.9, 1.1, ref::kXOpMultiply}, {1, -1.0, 1.0, ref::kXOpAdd}, {2, -0.5, 2.0, ref::kXOpSubtract}};
  for (const Case& c : cases) {
    std::vector<double> X = spectra();
    std::vector<double> out(X.size());
    // Every case restarts at the seed, because the expected values belong to the first draws of
    // that stream.
    qmx_pcg64_engine g = seeded(ref::kSeed);
    ASSERT_EQ(x_op(&g, c.kind, c.lo, c.hi, X, ref::kRows, ref::kCols, out), QMX_STATUS_OK);
    aug_test::expect_bits(out, c.expected, out.size(), "x-op");
    // One double is drawn per element. The position is checked apart from the values because a
    // surplus draw would leave this output right and shift whatever uses the engine next.
    EXPECT_TRUE(same_position(g, after_doubles(ref::kSeed, ref::kRows * ref::kCols))) << c.kind;
    // In place gives the same.
    g = seeded(ref::kSeed);
    ASSERT_EQ(x_op(&g, c.kind, c.lo, c.hi, X, ref::kRows, ref::kCols, X), QMX_STATUS_OK);
    EXPECT_EQ(X, out);
  }
}

TEST(RandomXOp, ResultsAreClampedToTheSinglePrecisionRange) {
  const double nan = std::nan("");
  // 1e39 is an ordinary double but lies beyond the float maximum of about 3.4e38. With lo = hi = 1
  // the factor is exactly 1, so only the clamp can change a value.
  std::vector<double> X = {1.0, -2.5, 1e39, -1e39, nan, 0.0};
  std::vector<double> out(6);
  qmx_pcg64_engine g = seeded(1);
  ASSERT_EQ(x_op(&g, 0, 1.0, 1.0, X, 2, 3, out), QMX_STATUS_OK);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], -2.5);
  EXPECT_EQ(out[2], kFloatMax);
  EXPECT_EQ(out[3], -kFloatMax);
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_EQ(out[5], 0.0);
  EXPECT_TRUE(same_position(g, after_doubles(1, 6)));

  // 1e300 swamps every finite input: -1e39 + 1e300 still clamps to the positive limit, and
  // subtracting clamps to the negative one. Index 4 is left out of the loops because it holds NaN.
  ASSERT_EQ(x_op(&g, 1, 1e300, 1e300, X, 2, 3, out), QMX_STATUS_OK);
  for (const int k : {0, 1, 2, 3, 5}) EXPECT_EQ(out[k], kFloatMax) << k;
  ASSERT_EQ(x_op(&g, 2, 1e300, 1e300, X, 2, 3, out), QMX_STATUS_OK);
  for (const int k : {0, 1, 2, 3, 5}) EXPECT_EQ(out[k], -kFloatMax) << k;
  EXPECT_TRUE(std::isnan(out[4]));
}

TEST(RotateTranslate, MatchesNumpyFromFourWholeArrays) {
  std::vector<double> X = spectra();
  std::vector<double> out(X.size());
  qmx_pcg64_engine g = seeded(ref::kSeed);
  ASSERT_EQ(rotate(&g, 2.0, 3.0, X, ref::kRows, ref::kCols, out), QMX_STATUS_OK);
  aug_test::expect_close(out, ref::kRotateTranslate, out.size(), 1e-12, "rotate-translate");
  // Four draws per row, whatever the number of columns.
  EXPECT_TRUE(same_position(g, after_doubles(ref::kSeed, 4 * ref::kRows)));
  g = seeded(ref::kSeed);
  ASSERT_EQ(rotate(&g, 2.0, 3.0, X, ref::kRows, ref::kCols, X), QMX_STATUS_OK);
  EXPECT_EQ(X, out);
}

TEST(RotateTranslate, EdgesOfTheTiltAndLift) {
  // One column (std 0) and a constant spectrum come back unchanged, after the 4r draws.
  std::vector<double> column = {1.0, -3.0, 7.5};
  std::vector<double> out(3);
  qmx_pcg64_engine g = seeded(2);
  ASSERT_EQ(rotate(&g, 4.0, 1.0, column, 3, 1, out), QMX_STATUS_OK);
  EXPECT_EQ(out, column);
  // 3 rows times 4 draws: they are taken even though no value changes.
  EXPECT_TRUE(same_position(g, after_doubles(2, 12)));
  std::vector<double> flat(8, 3.25), flat_out(8);
  ASSERT_EQ(rotate(&g, 4.0, 1.0, flat, 2, 4, flat_out), QMX_STATUS_OK);
  EXPECT_EQ(flat_out, flat);

  // p_range 0 adds only the lift, a constant per row; a negative row maximum (with a
  // positive y_factor) or a negative y_factor gives no lift at all.
  std::vector<double> X = {1.0, 2.0, 4.0, -1.0, -2.0, -4.0};
  std::vector<double> lifted(6);
  g = seeded(3);
  // The first row's maximum is 4, so it is lifted; the second row's is -1, so it must come back
  // exactly.
  ASSERT_EQ(rotate(&g, 0.0, 2.0, X, 2, 3, lifted), QMX_STATUS_OK);
  const double d0 = lifted[0] - X[0];
  EXPECT_GT(d0, 0.0);
  // Adding the lift and subtracting X again can round, hence a tolerance instead of equality.
  for (int j = 1; j < 3; ++j) EXPECT_NEAR(lifted[j] - X[j], d0, 1e-15);
  for (int j = 3; j < 6; ++j) EXPECT_EQ(lifted[j], X[j]);
  // The first row, lifted a moment ago, now stays put because of the sign of y_factor alone.
  ASSERT_EQ(rotate(&g, 0.0, -2.0, X, 2, 3, lifted), QMX_STATUS_OK);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(lifted[j], X[j]);
}

TEST(RandomOpKernels, CommonStartAndScratchFailure) {
  const qmx_aug_random_x_op_state xs{0, 0.5, 1.5};
  const qmx_aug_rotate_translate_state rs{1.0, 2.0};
  qmx_pcg64_engine g = seeded(4);
  // g is never reseeded below, so one comparison with this copy covers all the calls.
  const qmx_pcg64_engine start = g;
  double x[6] = {1, 2, 3, 4, 5, 6};
  double out[6] = {};
  EXPECT_EQ(qmx_aug_random_x_op_state_apply(nullptr, &g, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_random_x_op_state_apply(&xs, nullptr, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_random_x_op_state_apply(&xs, &g, nullptr, 2, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_random_x_op_state_apply(&xs, &g, x, 2, -3, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_aug_random_x_op_state_apply(&xs, &g, x, 0, 3, out), QMX_STATUS_OK);
  EXPECT_EQ(qmx_aug_rotate_translate_state_apply(&rs, &g, x, 2, 3, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_rotate_translate_state_apply(&rs, &g, x, -2, 3, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_aug_rotate_translate_state_apply(&rs, &g, x, 2, 0, out), QMX_STATUS_OK);
  // Fails the first allocation, then the second; both must be reported before anything is drawn or
  // written.
  for (const long k : {0L, 1L}) {
    qmx::testing::FailAllocation fail(k);
    EXPECT_EQ(qmx_aug_rotate_translate_state_apply(&rs, &g, x, 2, 3, out), QMX_STATUS_OUT_OF_MEMORY) << k;
  }
  EXPECT_TRUE(same_position(g, start));
  for (const double v : out) EXPECT_EQ(v, 0.0);
  // Kinds end at 2, and a y_factor of 0 is refused; both give a null state.
  EXPECT_EQ(qmx_aug_random_x_op_state_new(3, 0.0, 1.0), nullptr);
  EXPECT_EQ(qmx_aug_rotate_translate_state_new(1.0, 0.0), nullptr);
}

}  // namespace
