// Spline augmenters against SciPy (make_interp_spline, BSpline, splrep and splev over the same
// PCG64 draws; tests/fixtures/gen_augmenters.py), the smoothing retry, edge cases, the point
// counts they refuse and their failures.
#include "augmentation/splines.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "augmentation/aug_test_support.hpp"
#include "augmentation/draws.hpp"
#include "fixtures/augmenters_ref.hpp"
#include "numerics/bspline.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace F = fixtures::augmenters;
using aug_test::run_typed;
using aug_test::vec;

constexpr int64_t R = F::kRows;
constexpr int64_t C = F::kCols;
// R and C stay signed for the matrix calls; N is the same size as an unsigned vector length.
constexpr size_t N = static_cast<size_t>(R * C);

// Returns a creation callback for run_typed with the settings already bound. They are captured by
// copy because the lambda outlives this call. The degree is fixed at 3, the one degree these tests
// create successfully.
auto x_perturb(double density, double lo, double hi) {
  return [=](qmx_augmentation_spline_x_perturbations_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_spline_x_perturbations_create(h, g, 3, density, lo, hi);
  };
}
auto y_perturb(int32_t points, double intensity) {
  return [=](qmx_augmentation_spline_y_perturbations_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_spline_y_perturbations_create(h, g, points, intensity);
  };
}
// A nonzero uniform asks for evenly spaced points, which draws nothing; 0 has the points chosen at
// random from the engine.
auto x_simplify(int32_t points, int32_t uniform) {
  return [=](qmx_augmentation_spline_x_simplification_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_spline_x_simplification_create(h, g, points, uniform);
  };
}
auto curve_simplify(int32_t points, int32_t uniform) {
  return [=](qmx_augmentation_spline_curve_simplification_s** h, qmx_rng_pcg64* g) {
    return qmx_augmentation_spline_curve_simplification_create(h, g, points, uniform);
  };
}

using SplineRun =
    std::function<qmx_status_t(const std::vector<double>&, int64_t, int64_t, std::vector<double>*, qmx_pcg64_engine*)>;
// Hides the handle type H, deduced from apply and destroy, behind the common SplineRun signature,
// so one case table can mix augmenters with different handles. The seed and functions are held by
// value, and each run passes them to run_typed again, so a runner can be called repeatedly. A
// caller that does not need the engine's final position passes null for after.
template <class H, class Create>
SplineRun runner(uint64_t seed, Create create, qmx_status_t (*apply)(H*, qmx_matrix_view_t, qmx_matrix_view_t),
                 void (*destroy)(H*)) {
  return [=](const std::vector<double>& X, int64_t rows, int64_t cols, std::vector<double>* out,
             qmx_pcg64_engine* after) { return run_typed(seed, create, apply, destroy, X, rows, cols, out, after); };
}

// The short wrappers from here on pair each creation callback with the apply and destroy functions
// of the same handle type; mixing types would not compile. The seed comes first, then the settings
// in creation order.
SplineRun xp(uint64_t seed, double density, double lo, double hi) {
  return runner(seed, x_perturb(density, lo, hi), qmx_augmentation_spline_x_perturbations_apply,
                qmx_augmentation_spline_x_perturbations_destroy);
}
SplineRun yp(uint64_t seed, int32_t points, double intensity) {
  return runner(seed, y_perturb(points, intensity), qmx_augmentation_spline_y_perturbations_apply,
                qmx_augmentation_spline_y_perturbations_destroy);
}
SplineRun xs(uint64_t seed, int32_t points, int32_t uniform) {
  return runner(seed, x_simplify(points, uniform), qmx_augmentation_spline_x_simplification_apply,
                qmx_augmentation_spline_x_simplification_destroy);
}
SplineRun cs(uint64_t seed, int32_t points, int32_t uniform) {
  return runner(seed, curve_simplify(points, uniform), qmx_augmentation_spline_curve_simplification_apply,
                qmx_augmentation_spline_curve_simplification_destroy);
}

TEST(Splines, MatchSciPy) {
  const std::vector<double> X = vec(F::kX, N);
  struct Case {
    const char* what;
    SplineRun run;
    const double* expected;
  };
  // The x and curve simplifications are compared with the same reference. With 9 uniform or 6
  // random points from the same seed, both must select the same points and so give the same
  // spline.
  const Case cases[] = {
      {"x perturbation", xp(F::kSeed, 0.25, -0.5, 0.5), F::kSplineXPerturb},
      {"y perturbation", yp(F::kSeed, 7, 0.05), F::kSplineYPerturb},
      {"uniform x simplification", xs(F::kSeed, 9, 1), F::kSimplifyUniform},
      {"uniform curve simplification", cs(F::kSeed, 9, 1), F::kSimplifyUniform},
      {"random x simplification", xs(F::kSeed, 6, 0), F::kSimplifyRandom},
      {"random curve simplification", cs(F::kSeed, 6, 0), F::kSimplifyRandom},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    ASSERT_EQ(c.run(X, R, C, &out, nullptr), QMX_STATUS_OK) << c.what;
    aug_test::expect_close(out, c.expected, N, 1e-12, c.what);
  }
}

// Rows whose fit fits the first call's knot room equal SciPy's splrep/splev; the others are
// resumed with room for m + 4 knots and end within FITPACK's tolerance of s.
TEST(Splines, SmoothingAndItsRetry) {
  struct Set {
    const double* X;
    const double* expected;
    // One flag per row. True compares the row with SciPy's values; false expects a retry, and then
    // only the quality of the fit is checked, because the resumed fit need not end on the same
    // knots.
    std::vector<bool> fits_first;
    int64_t rows, cols;
  };
  const Set sets[] = {
      {F::kSmoothX, F::kSmooth,
       std::vector<bool>(std::begin(F::kSmoothFitsFirstNest), std::end(F::kSmoothFitsFirstNest)), 6, 40},
      // m = 10: room for 8 knots, the least-squares cubic; the first row is that cubic.
      {F::kSmooth10X, F::kSmooth10, {true, false}, 2, 10},
  };
  for (const Set& set : sets) {
    const std::vector<double> X = vec(set.X, static_cast<size_t>(set.rows * set.cols));
    std::vector<double> out;
    ASSERT_EQ(run_typed(
                  1, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_spline_smoothing_create(h, g); },
                  qmx_augmentation_spline_smoothing_apply, qmx_augmentation_spline_smoothing_destroy, X, set.rows,
                  set.cols, &out),
              QMX_STATUS_OK);
    // s = max|X|^2 / m, as in the references.
    qmx::aug::RowSmoother smoother(static_cast<int32_t>(set.cols),
                                   qmx::numerics::max_abs_of(X.data(), X.size()));
    // The smoother is built once per set from the largest magnitude in the whole matrix, so the
    // rows of a set share one s. Taking the maximum row by row would change the fits and break the
    // equality with out below.
    ASSERT_TRUE(smoother.ok());
    std::vector<double> row(static_cast<size_t>(set.cols));
    for (int64_t i = 0; i < set.rows; ++i) {
      SCOPED_TRACE("m = " + std::to_string(set.cols) + ", row " + std::to_string(i));
      // Repeats the row outside the augmenter, whose output shows neither the fit's status nor
      // whether it was retried. The exact comparison on the next line ties the two together, so
      // what is learned here also holds for the augmenter's row.
      const int ier = smoother.smooth(X.data() + i * set.cols, row.data());
      for (int64_t j = 0; j < set.cols; ++j) EXPECT_EQ(row[j], out[i * set.cols + j]);
      EXPECT_EQ(smoother.retried(), !set.fits_first[i]);
      if (set.fits_first[i]) {
        for (int64_t j = 0; j < set.cols; ++j) {
          EXPECT_NEAR(row[j], set.expected[i * set.cols + j], 1e-10);
        }
      } else if (ier == 0) {
        // A status of 0 means FITPACK met its target: the residual sum fp lies within 0.1 percent
        // of s. For s = 2 that allows fp from 1.998 to 2.002.
        EXPECT_LE(std::fabs(smoother.fp() - smoother.s()), 0.001 * smoother.s());
      } else {
        // FITPACK uses -1 for an interpolating spline and -2 for a plain polynomial, neither of
        // which has to bring fp close to s. Positive codes mean the fit stopped early or was
        // refused.
        EXPECT_LE(ier, 0) << "an interpolating or polynomial fit is also a result";
      }
    }
  }
}

// Settings that return X (to rounding where a spline is fitted through it) and what they draw.
TEST(Splines, IdentitySettings) {
  // The 36 values also serve as 6 x 6 and 12 x 3 matrices in the cases below, so each case's rows
  // * cols must stay 36.
  std::vector<double> X(3 * 12), negative(3 * 12);
  for (size_t k = 0; k < X.size(); ++k) {
    X[k] = std::sin(0.4 * static_cast<double>(k)) + 0.1 * static_cast<double>(k % 12);
    // Every value is at most -1, so this matrix tests the zero-intensity case on negative input
    // alone.
    negative[k] = -1.0 - X[k] * X[k];
  }
  struct Case {
    const char* what;
    SplineRun run;
    const std::vector<double>* X;
    int64_t rows, cols;
    double tolerance;  // 0: bit for bit
    int64_t doubles;   // drawn
  };
  // The draw counts follow from the shapes. A cubic over 12 columns has 12 + 4 = 16 knots, of
  // which density 0.6 selects round(9.6) = 10; over 6 columns it has 10 knots, and 0.25 of them is
  // 2.5, rounded to the even 2. The y perturbation draws one value plus 5 for each of 3 rows, 16
  // in all. Rows of three columns are too short for a cubic, so they draw nothing.
  const Case cases[] = {
      {"x perturbation by 0: P = round(16 * 0.6) = 10 per row", xp(2, 0.6, 0.0, 0.0), &X, 3, 12, 1e-13, 3 * 10},
      {"x perturbation, 6 columns, density 0.25: P = round-half-even(2.5) = 2", xp(2, 0.25, 0.0, 0.0), &X, 6, 6, 1e-13,
       6 * 2},
      {"y perturbation of intensity 0 on negative values", yp(2, 5, 0.0), &negative, 3, 12, 0.0, 1 + 3 * 5},
      {"uniform simplification through every point", xs(2, 12, 1), &X, 3, 12, 1e-13, 0},
      {"uniform x simplification beyond the columns copies (repeated indices)", xs(2, 20, 1), &X, 3, 12, 0.0, 0},
      {"uniform curve simplification beyond the columns drops the repeats", cs(2, 20, 1), &X, 3, 12, 1e-13, 0},
      {"uniform, default point count below 4, x", xs(2, 0, 1), &X, 3, 12, 0.0, 0},
      {"uniform, default point count below 4, curve", cs(2, 0, 1), &X, 3, 12, 0.0, 0},
      {"three columns are copied", xp(2, 0.5, -1.0, 1.0), &X, 12, 3, 0.0, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    qmx_pcg64_engine after{};
    ASSERT_EQ(c.run(*c.X, c.rows, c.cols, &out, &after), QMX_STATUS_OK) << c.what;
    // An exact 0.0 in the table selects the bitwise comparison, for cases that must copy the input
    // and not refit it.
    if (c.tolerance == 0.0) {
      aug_test::expect_bits(out, c.X->data(), c.X->size(), c.what);
    } else {
      aug_test::expect_close(out, c.X->data(), c.X->size(), c.tolerance, c.what);
    }
    // Compares the engine with a fresh one of the same seed moved on by the expected number of
    // doubles. One draw too many or too few would shift the random stream for whatever uses the
    // engine next, even where the output is right. The seed 2 must match the one given to the
    // runners in the table.
    EXPECT_TRUE(aug_test::same_position(after, aug_test::after_doubles(2, c.doubles))) << c.what;
  }
}

// The curve variant keeps each evenly spaced index once, however many are asked for.
TEST(Splines, UniformCurveIndicesBeyondTheColumns) {
  const int64_t cols = 40;
  std::vector<double> X(cols);
  for (int64_t j = 0; j < cols; ++j) X[j] = std::cos(0.3 * static_cast<double>(j)) + 0.01 * static_cast<double>(j * j);
  std::vector<double> xs_all(cols);
  for (int64_t j = 0; j < cols; ++j) xs_all[j] = static_cast<double>(j);
  // The counts lie on both sides of 40 columns and of 80, where the step falls to about one half,
  // and then go far beyond. With 39 points the step is 39 / 38, and truncation selects 0 to 37 and
  // then 39, so index 38 is skipped. With 41 points it is 0.975, index 0 comes up twice, and all
  // 40 columns remain after the repeat is dropped.
  for (const int32_t c : {39, 40, 41, 45, 60, 79, 80, 81, 1000, 123457}) {
    std::vector<double> px, py;
    const double step = static_cast<double>(cols - 1) / static_cast<double>(c - 1);
    for (int64_t j = 0; j <= c - 1; ++j) {
      // The last index is set directly, because (c - 1) * step can round to just under 39 and be
      // truncated to 38. The other indices are truncated, not rounded.
      const int64_t index = j < c - 1 ? static_cast<int64_t>(static_cast<double>(j) * step) : cols - 1;
      // The indices never decrease, so comparing with the last one kept finds every repeat. A
      // repeated abscissa would leave the interpolation without a unique solution.
      if (!px.empty() && px.back() == static_cast<double>(index)) continue;
      px.push_back(static_cast<double>(index));
      py.push_back(X[index]);
    }
    const auto n = static_cast<int32_t>(px.size());
    // A cubic spline with n coefficients has n + 4 knots.
    std::vector<double> t(n + 4), coef(n + 4), expected(cols);
    ASSERT_EQ(qmx_bspline_build_not_a_knot_cubic(px.data(), py.data(), n, t.data(), coef.data()), 0) << c;
    qmx_bspline_deboor_eval_array(t.data(), coef.data(), n, 3, xs_all.data(), cols, 0, expected.data());
    std::vector<double> out;
    ASSERT_EQ(cs(1, c, 1)(X, 1, cols, &out, nullptr), QMX_STATUS_OK) << c;
    // Bitwise equality holds only if the augmenter computes the same step, drops the same repeats
    // and evaluates in the same order, so changing the formula on either side shows up here.
    aug_test::expect_bits(out, expected.data(), cols, std::to_string(c).c_str());
  }
}

// Samples on a straight line leave a fitted cubic with no residual, so smoothing must return them
// whatever s is. Four columns are also the fewest that determine a cubic.
TEST(Splines, SmoothingOfALineAndTinyRows) {
  std::vector<double> line = {0.5, 1.25, 2.0, 2.75}, out;
  ASSERT_EQ(run_typed(
                1, [](auto** h, qmx_rng_pcg64* g) { return qmx_augmentation_spline_smoothing_create(h, g); },
                qmx_augmentation_spline_smoothing_apply, qmx_augmentation_spline_smoothing_destroy, line, 1, 4, &out),
            QMX_STATUS_OK);
  aug_test::expect_close(out, line.data(), 4, 1e-13, "s = 0.25, nest 8");
  // The kernel refuses sizes before it reads X: a one-value buffer stands for the matrix.
  double one = 1.0, res = 0.0;
  EXPECT_EQ(qmx_aug_spline_smooth_state_apply(nullptr, nullptr, &one, 1, 107374180, &res), QMX_STATUS_INVALID_ARGUMENT);
  // The element count would be 2^40 * 2^30 = 2^70, which does not fit in 64 bits, so the sizes
  // must be checked before they are multiplied.
  EXPECT_EQ(qmx_aug_spline_smooth_state_apply(nullptr, nullptr, &one, int64_t{1} << 40, int64_t{1} << 30, &res),
            QMX_STATUS_INVALID_ARGUMENT);
  // Smoothing accepts a null state and a null engine, as this successful call shows; only the
  // matrix pointers and sizes are checked.
  EXPECT_EQ(qmx_aug_spline_smooth_state_apply(nullptr, nullptr, &one, 0, 5, &res), QMX_STATUS_OK);
  EXPECT_EQ(qmx_aug_spline_smooth_state_apply(nullptr, nullptr, nullptr, 1, 5, &res), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_spline_smooth_state_apply(nullptr, nullptr, &one, 1, -5, &res), QMX_STATUS_INVALID_ARGUMENT);
  // None of the calls above may write to the result, neither the refused ones nor the empty one.
  EXPECT_EQ(res, 0.0);
  std::vector<double> x(8, 2.0);
  {
    qmx::testing::FailAllocation fail(0);
    // Input and output are the same buffer here, and the kernel must report the failed allocation
    // in that case too.
    EXPECT_EQ(qmx_aug_spline_smooth_state_apply(nullptr, nullptr, x.data(), 2, 4, x.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
}

TEST(Splines, RandomSimplificationThroughTheEnds) {
  // Two drawn points and the two ends: a cubic through four of the row's values.
  const std::vector<double> X = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  std::vector<double> out;
  qmx_pcg64_engine after{};
  ASSERT_EQ(xs(5, 2, 0)(X, 1, 10, &out, &after), QMX_STATUS_OK);
  // Replays the choice on a second engine with the same seed to learn which two columns were
  // picked. Equal positions afterwards show that the choice is all the augmenter draws for its
  // single row.
  qmx_pcg64_engine g = aug_test::seeded(5);
  int64_t idx[2];
  ASSERT_EQ(qmx_aug_rng_choice_no_replace(&g, 10, 2, idx), 0);
  EXPECT_TRUE(aug_test::same_position(after, g));
  // The curve has to meet the row only at the points it was built through; the columns between
  // them may differ, so they are not checked.
  for (const int64_t j : {int64_t{0}, idx[0], idx[1], int64_t{9}}) EXPECT_NEAR(out[j], X[j], 1e-13) << j;
  // More points than columns cannot be drawn.
  EXPECT_EQ(xs(5, 11, 0)(X, 1, 10, &out, nullptr), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(cs(5, 11, 0)(X, 1, 10, &out, nullptr), QMX_STATUS_INVALID_ARGUMENT);
}

// Point counts the 32-bit spline routines cannot hold are refused before X is copied or
// anything drawn.
TEST(Splines, PointCountsBeyondThirtyTwoBits) {
  const std::vector<double> X = vec(F::kX, N);
  struct Case {
    const char* what;
    SplineRun run;
  };
  // Each of these would need INT32_MAX + 4 knots, which overflows a 32-bit count.
  const Case cases[] = {
      {"y perturbation", yp(3, INT32_MAX, 0.1)},
      {"uniform x simplification", xs(3, INT32_MAX, 1)},
      {"uniform curve simplification", cs(3, INT32_MAX, 1)},
  };
  for (const Case& c : cases) {
    std::vector<double> out;
    qmx_pcg64_engine after{};
    EXPECT_EQ(c.run(X, R, C, &out, &after), QMX_STATUS_INVALID_ARGUMENT) << c.what;
    // A copy of X would have put ordinary numbers here, so NaN throughout shows that the refusal
    // came first.
    for (double v : out) ASSERT_TRUE(std::isnan(v)) << c.what;
    EXPECT_TRUE(aug_test::same_position(after, aug_test::seeded(3))) << c.what;
  }
  // The largest count that fits, on a row it cannot cover: the x variant copies, the curve
  // variant keeps the row's own points.
  std::vector<double> out;
  // INT32_MAX - 4 points need exactly INT32_MAX knots, so the count is still accepted.
  ASSERT_EQ(xs(3, INT32_MAX - 4, 1)(X, R, C, &out, nullptr), QMX_STATUS_OK);
  aug_test::expect_bits(out, X.data(), N, "x");
  ASSERT_EQ(cs(3, INT32_MAX - 4, 1)(X, R, C, &out, nullptr), QMX_STATUS_OK);
  // The curve variant fits a spline through all the row's points, so it matches only to rounding,
  // while the x variant above copies bit for bit.
  aug_test::expect_close(out, X.data(), N, 1e-13, "curve");
}

TEST(Splines, FailuresAreReported) {
  const std::vector<double> X = vec(F::kX, N);
  std::vector<double> out(N);
  // One engine serves all the failure calls. Where it stands after each does not matter, since
  // only the returned statuses are checked.
  qmx_pcg64_engine g = aug_test::seeded(1);
  // These raw states are freed at the end of the test. The checks in between are EXPECTs, which
  // carry on after a failure; an ASSERT would return early and leak both states.
  auto* perturb = qmx_aug_spline_x_perturb_state_new(3, 0.3, -0.1, 0.1);
  auto* curve = qmx_aug_spline_y_perturb_state_new(6, 0.1);
  {
    // Each injected failure lives in its own block, so it ends before the next call. A larger
    // argument moves the failure to a later allocation.
    qmx::testing::FailAllocation fail(1);  // inside the first row's spline
    EXPECT_EQ(qmx_aug_spline_x_perturb_state_apply(perturb, &g, X.data(), R, C, out.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  {
    qmx::testing::FailAllocation fail(1);
    EXPECT_EQ(qmx_aug_spline_y_perturb_state_apply(curve, &g, X.data(), R, C, out.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  {
    qmx::testing::FailAllocation fail(2);  // the first row's choice of points
    // A failed random choice is reported as an internal error, unlike the out-of-memory status for
    // the kernel's own buffers in the next block.
    EXPECT_EQ(qmx_spline_simplify_apply_impl(&g, X.data(), R, C, 6, 0, 0, out.data()), QMX_STATUS_INTERNAL_ERROR);
  }
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_spline_simplify_apply_impl(&g, X.data(), R, C, 6, 1, 1, out.data()), QMX_STATUS_OUT_OF_MEMORY);
  }
  // Checks: the engine is needed only for random selection; the other kernels need it always.
  EXPECT_EQ(qmx_spline_simplify_apply_impl(nullptr, X.data(), R, C, 6, 0, 1, out.data()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_spline_simplify_apply_impl(nullptr, X.data(), R, C, 6, 1, 1, out.data()), QMX_STATUS_OK);
  EXPECT_EQ(qmx_spline_simplify_apply_impl(&g, nullptr, R, C, 6, 1, 1, out.data()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_spline_simplify_apply_impl(&g, X.data(), R, -1, 6, 1, 1, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_aug_spline_x_simplify_state_apply(nullptr, &g, X.data(), R, C, out.data()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_spline_x_perturb_state_apply(perturb, nullptr, X.data(), R, C, out.data()),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_spline_y_perturb_state_apply(curve, nullptr, X.data(), R, C, out.data()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_aug_spline_y_perturb_state_apply(curve, &g, X.data(), -R, C, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  // The x perturbation's state: degree 3, density in [0, 1], an ordered range.
  EXPECT_EQ(qmx_aug_spline_x_perturb_state_new(2, 0.3, -0.1, 0.1), nullptr);
  // NaN fails every comparison, so a test for density < 0 or density > 1 alone would let it
  // through.
  EXPECT_EQ(qmx_aug_spline_x_perturb_state_new(3, std::nan(""), -0.1, 0.1), nullptr);
  EXPECT_EQ(qmx_aug_spline_x_perturb_state_new(3, 1.5, -0.1, 0.1), nullptr);
  // The lower bound 0.2 exceeds the upper bound 0.1. As with the other rejected settings, the
  // result is null and there is nothing to free.
  EXPECT_EQ(qmx_aug_spline_x_perturb_state_new(3, 0.3, 0.2, 0.1), nullptr);
  qmx_aug_spline_x_perturb_state_free(perturb);
  qmx_aug_spline_y_perturb_state_free(curve);
}

}  // namespace
