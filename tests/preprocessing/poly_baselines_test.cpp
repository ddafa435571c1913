// Detrending, ModPoly and IModPoly baselines: kernels and typed interface.
#include "preprocessing/poly_baselines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/view.hpp"
#include "fixtures/baselines.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::baselines;
using qmx::core::rowmajor_f64_view;
using Kernel = std::function<qmx_status_t(const double*, int64_t, int64_t, double*)>;

// Tolerance cases need NaN as well as a negative value: every ordered comparison with NaN is
// false, so a check written as tol < 0 would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps the state calls as one Kernel: every invocation creates a state, applies it and frees it,
// so the returned closure holds only copied parameters. It can sit in a table and run any number
// of times without anyone owning a handle. The state being the first thing allocated matters to
// AllocationFailureIsNine.
Kernel detrend(int32_t polyorder) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    qmx_pp_detrend_state_t* st = qmx_pp_detrend_state_new(polyorder);
    // EXPECT and not ASSERT, because ASSERT_* returns void on failure and this lambda must return
    // a status.
    EXPECT_NE(st, nullptr);
    const qmx_status_t s = qmx_pp_detrend_state_apply(st, X, rows, cols, out);
    // The status is held in s so that the state is freed on the error path too; many cases here
    // expect apply to fail.
    qmx_pp_detrend_state_free(st);
    return s;
  };
}
// Same create, apply, free sequence as detrend, with the iteration limit and stopping tolerance
// bound into the closure. A max_iter of 0 is legal, and NoIterationsIsDetrending pins what it
// gives.
Kernel modpoly(int32_t polyorder, int32_t max_iter, double tol) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    qmx_pp_modpoly_state_t* st = qmx_pp_modpoly_state_new(polyorder, max_iter, tol);
    EXPECT_NE(st, nullptr);
    const qmx_status_t s = qmx_pp_modpoly_state_apply(st, X, rows, cols, out);
    qmx_pp_modpoly_state_free(st);
    return s;
  };
}
Kernel imodpoly(int32_t polyorder, int32_t max_iter, double tol) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    qmx_pp_imodpoly_state_t* st = qmx_pp_imodpoly_state_new(polyorder, max_iter, tol);
    EXPECT_NE(st, nullptr);
    const qmx_status_t s = qmx_pp_imodpoly_state_apply(st, X, rows, cols, out);
    qmx_pp_imodpoly_state_free(st);
    return s;
  };
}

// Pairs a kernel with the label that SCOPED_TRACE prints, so that a failure inside a shared loop
// tells which method and degree it came from.
struct Method {
  std::string name;
  Kernel kernel;
};

// Builds the three methods at one degree for tests whose expectation holds for all of them. The
// iterative two get 250 iterations and tolerance 1e-3, the values CreateTestsParameters labels as
// defaults.
std::vector<Method> methods_of_degree(int32_t polyorder) {
  const std::string d = " degree " + std::to_string(polyorder);
  return {{"detrend" + d, detrend(polyorder)},
          {"modpoly" + d, modpoly(polyorder, 250, 1e-3)},
          {"imodpoly" + d, imodpoly(polyorder, 250, 1e-3)}};
}

TEST(PolynomialBaselines, CreateTestsParameters) {
  struct Case {
    const char* name;
    std::function<qmx_status_t(bool*)> run;  // sets whether *out ended as documented
    qmx_status_t expected;
  };
  // The outer lambda binds the parameters and the inner one has the common signature bool*, so
  // three create functions with different argument lists fit in one table.
  const auto detrend_c = [](int32_t po) {
    return [=](bool* ok) {
      qmx_pp_detrend_handle_t* h = nullptr;
      // h starts null, so the test below holds in exactly two situations: OK with a handle, or an
      // error with h still null. The destroy call after it therefore also runs with a null handle
      // in the rejected cases.
      const qmx_status_t s = qmx_transform_detrend_create(&h, po);
      *ok = (s == QMX_STATUS_OK) == (h != nullptr);
      qmx_transform_detrend_destroy(h);
      return s;
    };
  };
  const auto modpoly_c = [](int32_t po, int32_t it, double tol) {
    // Same contract as for detrend_c: the handle must be non-null exactly when the status is OK,
    // and it is destroyed before the closure returns.
    return [=](bool* ok) {
      qmx_pp_modpoly_handle_t* h = nullptr;
      const qmx_status_t s = qmx_transform_modpoly_create(&h, po, it, tol);
      *ok = (s == QMX_STATUS_OK) == (h != nullptr);
      qmx_transform_modpoly_destroy(h);
      return s;
    };
  };
  const auto imodpoly_c = [](int32_t po, int32_t it, double tol) {
    return [=](bool* ok) {
      qmx_pp_imodpoly_handle_t* h = nullptr;
      const qmx_status_t s = qmx_transform_imodpoly_create(&h, po, it, tol);
      *ok = (s == QMX_STATUS_OK) == (h != nullptr);
      qmx_transform_imodpoly_destroy(h);
      return s;
    };
  };
  // The boundaries are covered from both sides: degree 0, max_iter 0 and tol 0 are accepted, while
  // -1 for any of them is refused.
  const Case cases[] = {
      {"detrend default", detrend_c(1), QMX_STATUS_OK},
      {"detrend 0", detrend_c(0), QMX_STATUS_OK},
      {"detrend -1", detrend_c(-1), QMX_STATUS_INVALID_ARGUMENT},
      {"modpoly defaults", modpoly_c(2, 250, 1e-3), QMX_STATUS_OK},
      {"modpoly max_iter 0 tol 0", modpoly_c(2, 0, 0.0), QMX_STATUS_OK},
      {"modpoly polyorder -1", modpoly_c(-1, 250, 1e-3), QMX_STATUS_INVALID_ARGUMENT},
      {"modpoly max_iter -1", modpoly_c(2, -1, 1e-3), QMX_STATUS_INVALID_ARGUMENT},
      {"modpoly tol -1", modpoly_c(2, 250, -1.0), QMX_STATUS_INVALID_ARGUMENT},
      {"modpoly tol NaN", modpoly_c(2, 250, kNaN), QMX_STATUS_INVALID_ARGUMENT},
      {"imodpoly defaults", imodpoly_c(2, 250, 1e-3), QMX_STATUS_OK},
      {"imodpoly polyorder -3", imodpoly_c(-3, 250, 1e-3), QMX_STATUS_INVALID_ARGUMENT},
      {"imodpoly tol NaN", imodpoly_c(2, 250, kNaN), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    EXPECT_EQ(c.run(&ok), c.expected);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(qmx_transform_detrend_create(nullptr, 1), QMX_STATUS_NULL_POINTER);
  // Reused below to show that a create that runs out of memory hands back no handle. The inner
  // braces end the lifetime of the failure object before h is checked.
  qmx_pp_imodpoly_handle_t* h = nullptr;
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_imodpoly_create(&h, 2, 250, 1e-3), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
}

// References (tests/fixtures/gen_baselines.py): scipy.signal.detrend for degrees 0 and 1,
// numpy.polyfit on the raw column index for degree 3 and inside the ModPoly and IModPoly
// iterations. The kernels fit on the scaled index: the same baselines, equal to rounding.
TEST(PolynomialBaselines, MatchSciPyAndNumPyReferences) {
  struct Case {
    const char* name;
    Kernel kernel;
    const double* expected;
  };
  // The iterative cases run with 50 iterations and tolerance 1e-3. Their output can depend on both
  // numbers, so changing them here means producing matching references again.
  const Case cases[] = {
      {"detrend 0 (scipy constant)", detrend(0), fx::kDetrend0},
      {"detrend 1 (scipy linear)", detrend(1), fx::kDetrend1},
      {"detrend 3 (numpy.polyfit)", detrend(3), fx::kDetrend3},
      {"modpoly 2", modpoly(2, 50, 1e-3), fx::kModpoly},
      {"imodpoly 2", imodpoly(2, 50, 1e-3), fx::kImodpoly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(fx::kRows * fx::kCols);
    ASSERT_EQ(c.kernel(fx::kX, fx::kRows, fx::kCols, out.data()), QMX_STATUS_OK);
    // The tolerance is absolute. ASSERT stops at the first element that differs, which avoids one
    // message per element but also skips the cases that follow.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], c.expected[i], 1e-12) << "element " << i;
  }
}

// With max_iter 0 both iterative methods must return the plain least-squares residual. The vectors
// are compared with exact equality, not a tolerance, so the three kernels have to reach the same
// values and not merely close ones.
TEST(PolynomialBaselines, NoIterationsIsDetrending) {
  std::vector<double> a(fx::kRows * fx::kCols), b(a.size()), c(a.size());
  for (int32_t po : {0, 1, 3}) {
    SCOPED_TRACE(po);
    ASSERT_EQ(detrend(po)(fx::kX, fx::kRows, fx::kCols, a.data()), QMX_STATUS_OK);
    ASSERT_EQ(modpoly(po, 0, 1e-3)(fx::kX, fx::kRows, fx::kCols, b.data()), QMX_STATUS_OK);
    ASSERT_EQ(imodpoly(po, 0, 1e-3)(fx::kX, fx::kRows, fx::kCols, c.data()), QMX_STATUS_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
  }
}

TEST(PolynomialBaselines, DetrendZeroSubtractsTheMean) {
  const double x[] = {1.0, 2.0, 6.0, 3.0, -4.0, 10.0};
  double out[6];
  ASSERT_EQ(detrend(0)(x, 2, 3, out), QMX_STATUS_OK);
  // Worked by hand: 1, 2, 6 sum to 9, so the mean is 3 and the residuals are -2, -1, 3. The second
  // row, 3, -4, 10, also sums to 9 and gives 0, -7, 7.
  const double expected[] = {-2.0, -1.0, 3.0, 0.0, -7.0, 7.0};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], expected[i], 1e-14);
}

// A fit of degree p has p + 1 coefficients and needs at least that many columns: degree 3 is
// refused on 3 columns and accepted on 4. Empty input succeeds without writing, and negative sizes
// are refused.
TEST(PolynomialBaselines, WidthsAndArguments) {
  struct Case {
    const char* name;
    Kernel kernel;
    int64_t rows, cols;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"degree 3 on 3 columns", detrend(3), 2, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"degree 3 on 4 columns", detrend(3), 2, 4, QMX_STATUS_OK},
      {"modpoly degree 3 on 3 columns", modpoly(3, 5, 1e-3), 2, 3, QMX_STATUS_INVALID_ARGUMENT},
      {"imodpoly degree 3 on 4 columns", imodpoly(3, 5, 1e-3), 2, 4, QMX_STATUS_OK},
      {"degree 0 on one column", detrend(0), 8, 1, QMX_STATUS_OK},
      {"no rows before the width test", detrend(5), 0, 3, QMX_STATUS_OK},
      {"no columns", modpoly(2, 5, 1e-3), 3, 0, QMX_STATUS_OK},
      {"negative rows", imodpoly(1, 5, 1e-3), -1, 4, QMX_STATUS_INVALID_ARGUMENT},
      {"negative cols", detrend(1), 1, -4, QMX_STATUS_INVALID_ARGUMENT},
  };
  // Eight values are enough for the largest accepted shapes in the table, 2 by 4 and 8 by 1. A new
  // case with more elements needs larger x and out buffers.
  std::vector<double> x(8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::exp(0.3 * static_cast<double>(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill of 7.0 is a marker: refused and empty calls must leave all eight values as they
    // were.
    std::vector<double> out(8, 7.0);
    EXPECT_EQ(c.kernel(x.data(), c.rows, c.cols, out.data()), c.expected);
    if (c.expected != QMX_STATUS_OK || c.rows * c.cols == 0) {
      for (double v : out) EXPECT_EQ(v, 7.0);
    }
  }
  std::vector<double> single(8);
  ASSERT_EQ(detrend(0)(x.data(), 8, 1, single.data()), QMX_STATUS_OK);
  for (double v : single) EXPECT_EQ(v, 0.0);  // each one-value row is its own mean
  double one = 1.0;
  // There are no rows here, yet the null input is still an error, so the pointer test has to come
  // before the early success for empty input.
  EXPECT_EQ(detrend(0)(nullptr, 0, 1, &one), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(modpoly(0, 1, 0.0)(&one, 1, 1, nullptr), QMX_STATUS_NULL_POINTER);
  // Calls the state function directly, since the Kernel wrappers always make their own state and
  // cannot pass a null one.
  EXPECT_EQ(qmx_pp_imodpoly_state_apply(nullptr, &one, 1, 1, &one), QMX_STATUS_NULL_POINTER);
}

// A line lies in the space spanned by a degree 1 or degree 2 fit, so the residual is zero and the
// iterative methods have nothing left to change. One row rises from 3 to 9 and the other falls
// from -1.5 to -49.5, which covers both slopes.
TEST(PolynomialBaselines, StraightLineIsItsOwnBaseline) {
  constexpr int64_t kRows = 2, kCols = 25;
  std::vector<double> x(kRows * kCols);
  for (int64_t k = 0; k < kCols; ++k) {
    x[k] = 3.0 + 0.25 * static_cast<double>(k);
    x[kCols + k] = -1.5 - 2.0 * static_cast<double>(k);
  }
  for (int32_t po : {1, 2}) {
    for (const Method& m : methods_of_degree(po)) {
      SCOPED_TRACE(m.name);
      // Zero is the expected answer, so the buffer starts at 99 to make an unwritten element fail.
      std::vector<double> out(x.size(), 99.0);
      ASSERT_EQ(m.kernel(x.data(), kRows, kCols, out.data()), QMX_STATUS_OK);
      for (double v : out) ASSERT_NEAR(v, 0.0, 1e-12);
    }
  }
}

// On the raw column index, R's diagonal spans 1 to about n^p and the rank test refused
// degree 5 on 1000 columns and degree 6 on 500. On the scaled index these fit, and a row
// that is a polynomial of that degree (in the raw index) is removed to rounding.
TEST(PolynomialBaselines, HighDegreesOnLongRows) {
  struct Case {
    int32_t polyorder;
    int64_t cols;
  };
  for (const Case& c : {Case{5, 1000}, Case{6, 500}}) {
    std::vector<double> x(c.cols);
    for (int64_t k = 0; k < c.cols; ++k) {
      // Dividing by the width keeps u in [0, 1), so the powers stay bounded. As u is linear in k,
      // the row is still a polynomial of the same degree in the raw index.
      const double u = static_cast<double>(k) / static_cast<double>(c.cols);
      double v = 0.0;
      // Horner evaluation from the highest power down, with coefficient 1/(j+1) for even j and
      // -2/(j+1) for odd j. Degree 5 gives 1 - u + u^2/3 - u^3/2 + u^4/5 - u^5/3, so no power is
      // absent.
      for (int32_t j = c.polyorder; j >= 0; --j) v = v * u + (j % 2 == 0 ? 1.0 : -2.0) / (j + 1);
      x[k] = v;
    }
    for (const Method& m : methods_of_degree(c.polyorder)) {
      SCOPED_TRACE(m.name + " on " + std::to_string(c.cols));
      std::vector<double> out(x.size(), 99.0);
      ASSERT_EQ(m.kernel(x.data(), 1, c.cols, out.data()), QMX_STATUS_OK);
      for (double v : out) ASSERT_NEAR(v, 0.0, 1e-11);
    }
  }
}

TEST(PolynomialBaselines, InPlaceEqualsSeparateOutput) {
  for (const Method& m : methods_of_degree(2)) {
    SCOPED_TRACE(m.name);
    std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols);
    std::vector<double> separate(x.size());
    // The separate run has to come first, because the next call overwrites x with its own result.
    // Equality is exact, so aliasing input and output may not change even the rounding.
    ASSERT_EQ(m.kernel(x.data(), fx::kRows, fx::kCols, separate.data()), QMX_STATUS_OK);
    ASSERT_EQ(m.kernel(x.data(), fx::kRows, fx::kCols, x.data()), QMX_STATUS_OK);
    EXPECT_EQ(x, separate);
  }
}

// Detrending takes whole blocks of rows side by side: each row keeps the bits a call on that
// row alone gives, whatever the degree, the width (down to degree + 1 channels), blocks of
// either size and rows left over after them, offsets and units far apart, a row holding NaN
// or Inf, and in place.
TEST(PolynomialBaselines, DetrendOfManyRowsGivesEachRowItsOwnBits) {
  for (const int32_t order : {0, 1, 2, 4, 6}) {
    for (const int64_t cols : {int64_t{order} + 1, int64_t{7}, int64_t{130}}) {
      // At least 3 rows are needed, because row 2 receives a NaN below.
      for (const int64_t rows : {int64_t{3}, int64_t{9}, int64_t{13}, int64_t{17}}) {
        SCOPED_TRACE(std::to_string(order) + " " + std::to_string(cols) + " " + std::to_string(rows));
        std::vector<double> X(static_cast<size_t>(rows * cols));
        for (int64_t i = 0; i < rows; ++i) {
          for (int64_t j = 0; j < cols; ++j) {
            const double t = static_cast<double>(j) / static_cast<double>(cols);
            const double value = std::sin(3.1 * t * static_cast<double>(i + 1)) + 1e4 * static_cast<double>(i % 3);
            // Gives neighbouring rows very different sizes: offsets cycle through 0, 10000 and
            // 20000, and scales through 2^-18, 2^-9, 1, 2^9 and 2^18. Any mixing between rows
            // fitted side by side would then show in the bits.
            X[static_cast<size_t>(i * cols + j)] = std::ldexp(value, static_cast<int>(i % 5) * 9 - 18);
          }
        }
        X[static_cast<size_t>(2 * cols)] = std::numeric_limits<double>::quiet_NaN();
        // With 3 rows the last row is row 2, so this replaces the NaN and that size tests Inf
        // alone. Larger sizes carry both, in different rows.
        X[static_cast<size_t>((rows - 1) * cols)] = std::numeric_limits<double>::infinity();
        qmx_pp_detrend_state_t* st = qmx_pp_detrend_state_new(order);
        ASSERT_NE(st, nullptr);
        std::vector<double> whole(X.size(), 7.0), alone(X.size(), 7.0);
        ASSERT_EQ(qmx_pp_detrend_state_apply(st, X.data(), rows, cols, whole.data()), QMX_STATUS_OK);
        for (int64_t i = 0; i < rows; ++i) {
          // The same state serves the whole matrix and each single row, so the only difference
          // between the two results is how many rows are passed at once.
          ASSERT_EQ(qmx_pp_detrend_state_apply(st, X.data() + i * cols, 1, cols, alone.data() + i * cols),
                    QMX_STATUS_OK);
        }
        std::vector<double> in_place = X;
        ASSERT_EQ(qmx_pp_detrend_state_apply(st, in_place.data(), rows, cols, in_place.data()), QMX_STATUS_OK);
        qmx_pp_detrend_state_free(st);
        // Compares bytes because NaN is unequal to itself, so comparing the vectors with == would
        // fail on the special rows. It also tells -0.0 from 0.0.
        EXPECT_EQ(0, std::memcmp(whole.data(), alone.data(), whole.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(in_place.data(), alone.data(), in_place.size() * sizeof(double)));
      }
    }
  }
}

// The detrending kernel tests the values as it writes them: finite rows whose fit overflows
// answer 7 through the typed transform, a row holding Inf passes its NaN on with 0, on every
// route (rows fitted one by one, in blocks, and left over after the blocks).
TEST(PolynomialBaselines, DetrendOfFiniteRowsWritingNonFiniteValuesAnswersSeven) {
  struct Case {
    int64_t rows;
    int64_t bad;  // the row that overflows or holds Inf
    bool inf;
    qmx_status_t status;
  };
  // The bad row is placed first, last or next to last for several row counts, so that it falls on
  // different routes through the kernel.
  const Case cases[] = {{1, 0, false, QMX_STATUS_NUMERICAL_FAILURE},  {3, 2, false, QMX_STATUS_NUMERICAL_FAILURE},
                        {8, 0, false, QMX_STATUS_NUMERICAL_FAILURE},  {8, 7, false, QMX_STATUS_NUMERICAL_FAILURE},
                        {13, 12, false, QMX_STATUS_NUMERICAL_FAILURE}, {13, 11, false, QMX_STATUS_NUMERICAL_FAILURE},
                        {3, 1, true, QMX_STATUS_OK},                   {8, 7, true, QMX_STATUS_OK},
                        {13, 12, true, QMX_STATUS_OK}};
  constexpr int64_t kWidth = 7;
  for (const int32_t order : {0, 1}) {
    qmx_pp_detrend_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_detrend_create(&h, order), QMX_STATUS_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(order) + " " + std::to_string(c.rows) + " " + std::to_string(c.bad) +
                   (c.inf ? " inf" : " big"));
      std::vector<double> X(static_cast<size_t>(c.rows * kWidth), 1.0), out(X.size(), 0.0);
      for (int64_t j = 0; j < kWidth; ++j) {
        // 1.7e308 is finite but close to the largest double, about 1.797e308, so adding just two
        // such values already overflows. The input is therefore finite while the fit is not.
        X[static_cast<size_t>(c.bad * kWidth + j)] = c.inf ? 1.0 : 1.7e308;
      }
      // One Inf among ones makes the input itself non-finite, which is the case that must still
      // answer OK.
      if (c.inf) X[static_cast<size_t>(c.bad * kWidth + 3)] = std::numeric_limits<double>::infinity();
      EXPECT_EQ(qmx_transform_detrend_transform(h, rowmajor_f64_view(X.data(), c.rows, kWidth),
                                                rowmajor_f64_view(out.data(), c.rows, kWidth)),
                c.status);
      for (int64_t i = 0; i < c.rows; ++i) {
        // Only the other rows are checked. They are constant ones, which degrees 0 and 1 both fit
        // exactly, so they must be near 0 whatever status the bad row causes.
        if (i == c.bad) continue;
        for (int64_t j = 0; j < kWidth; ++j) {
          EXPECT_NEAR(out[static_cast<size_t>(i * kWidth + j)], 0.0, 1e-12) << i << " " << j;
        }
      }
    }
    qmx_transform_detrend_destroy(h);
  }
}

TEST(PolynomialBaselines, AllocationFailureIsNine) {
  for (const Method& m : methods_of_degree(2)) {
    SCOPED_TRACE(m.name);
    // Moves the failing allocation one step later on each pass until the kernel gets through, so
    // each allocation reached after the state is made to fail once. Starting at 0 would fail the
    // state itself and trip the null check in the wrapper.
    for (long after = 1;; ++after) {  // allocation 0 is the state
      // Allocated before the failure object exists, so the buffer does not count among the
      // kernel's allocations.
      std::vector<double> out(fx::kRows * fx::kCols, 4.0);
      qmx_status_t s;
      {
        qmx::testing::FailAllocation fail(after);
        s = m.kernel(fx::kX, fx::kRows, fx::kCols, out.data());
      }
      if (s == QMX_STATUS_OK) break;
      ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << after;
      // A kernel that runs out of memory must not have written anything, so its allocations have
      // to come before the first output value.
      for (double v : out) ASSERT_EQ(v, 4.0);
      // Bounds the loop: if the kernel still reports failure at index 10, the test stops instead
      // of running forever.
      ASSERT_LT(after, 10);
    }
  }
}

TEST(PolynomialBaselines, TransformsCheckViewsThenRunTheKernel) {
  static double a[12], b[12];
  for (int i = 0; i < 12; ++i) a[i] = static_cast<double>(i * i);
  qmx_pp_detrend_handle_t* d = nullptr;
  qmx_pp_modpoly_handle_t* m = nullptr;
  qmx_pp_imodpoly_handle_t* im = nullptr;
  ASSERT_EQ(qmx_transform_detrend_create(&d, 2), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_modpoly_create(&m, 2, 250, 1e-3), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_imodpoly_create(&im, 2, 250, 1e-3), QMX_STATUS_OK);
  using T = std::function<qmx_status_t(qmx_matrix_view_t, qmx_matrix_view_t)>;
  // Gives the three typed transforms one signature. The lambdas capture the handles by reference,
  // so these must stay alive until the loop below has finished.
  const std::pair<const char*, T> transforms[] = {
      {"detrend", [&](qmx_matrix_view_t x, qmx_matrix_view_t o) { return qmx_transform_detrend_transform(d, x, o); }},
      {"modpoly", [&](qmx_matrix_view_t x, qmx_matrix_view_t o) { return qmx_transform_modpoly_transform(m, x, o); }},
      {"imodpoly",
       [&](qmx_matrix_view_t x, qmx_matrix_view_t o) { return qmx_transform_imodpoly_transform(im, x, o); }},
  };
  // Only the dtype tag changes; the shape matches the input, so the dtype is the only reason left
  // for refusing this view.
  qmx_matrix_view_t f32 = rowmajor_f64_view(b, 3, 4);
  f32.dtype = QMX_DTYPE_F32;
  for (const auto& [name, t] : transforms) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t(rowmajor_f64_view(a, 3, 4), f32), QMX_STATUS_DTYPE_MISMATCH);
    EXPECT_EQ(t(rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 4, 3)), QMX_STATUS_SHAPE_MISMATCH);
    // Both views agree here, so the refusal comes from the width: degree 2 needs 3 columns and
    // there are 2.
    EXPECT_EQ(t(rowmajor_f64_view(a, 6, 2), rowmajor_f64_view(b, 6, 2)), QMX_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(t(rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 3, 4)), QMX_STATUS_OK);
    // Row i holds (4i + j)^2, which is quadratic in the column j; row 1, for example, is 16 + 8j +
    // j^2.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(b[i], 0.0, 1e-9);  // rows of squares: degree 2 fits exactly
  }
  EXPECT_EQ(qmx_transform_modpoly_transform(nullptr, rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 3, 4)),
            QMX_STATUS_NULL_POINTER);
  qmx_transform_detrend_destroy(d);
  qmx_transform_modpoly_destroy(m);
  qmx_transform_imodpoly_destroy(im);
}

}  // namespace
