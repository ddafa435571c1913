// Piecewise and localized MSC through their exported calls, plus their saved state.
#include "preprocessing/advanced/local_msc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/advanced_alignment.hpp"
#include "preprocessing/advanced/advanced_test_util.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::advanced_alignment;
using advanced_test::Matrix;
using advanced_test::raw_view;
using advanced_test::reader_of;
using advanced_test::saved_arrays;
using advanced_test::view;
using qmx::pp::advanced::Window;
using qmx::pp::advanced::WindowList;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps one family's calls in a type of static functions, so a single templated test body can
// drive either family through F. The ## paste builds the handle type and function names from the
// family name, and #family becomes the text printed on failure. Save and load go to functions in
// qmx::pp::advanced, while the other members forward to the qmx_transform_ calls.
#define MSC_FAMILY(Type, family)                                                                                  \
  struct Type {                                                                                                   \
    using Handle = qmx_pp_##family##_handle_t;                                                                    \
    static constexpr const char* kName = #family;                                                                 \
    static qmx_status_t create(Handle** out, const double* ref, int64_t n_ref, int32_t window_size, double eps) { \
      return qmx_transform_##family##_create(out, ref, n_ref, window_size, eps);                                  \
    }                                                                                                             \
    static void destroy(Handle* h) { qmx_transform_##family##_destroy(h); }                                       \
    static qmx_status_t fit(Handle* h, qmx_matrix_view_t X) { return qmx_transform_##family##_fit(h, X); }        \
    static qmx_status_t transform(Handle* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {                        \
      return qmx_transform_##family##_transform(h, X, out);                                                       \
    }                                                                                                             \
    static qmx_status_t is_fitted(const Handle* h, int32_t* out) {                                                \
      return qmx_transform_##family##_is_fitted(h, out);                                                          \
    }                                                                                                             \
    static qmx_status_t save(const Handle* h, qmx_state_writer_s* w) {                                            \
      return qmx::pp::advanced::family##_state_save(h, w);                                                        \
    }                                                                                                             \
    static qmx_status_t load(Handle* h, qmx_state_reader_s* r, int64_t n) {                                       \
      return qmx::pp::advanced::family##_state_load(h, r, n);                                                     \
    }                                                                                                             \
  };

MSC_FAMILY(Piecewise, piecewise_msc)
MSC_FAMILY(Localized, localized_msc)
#undef MSC_FAMILY

template <class F>
struct Owned {
  // Stays null until create succeeds. The destructor passes it on either way, so destroy also
  // receives null when a create has failed.
  typename F::Handle* h = nullptr;
  Owned() = default;
  // A copy would hold the same handle and destroy it a second time, so ownership stays with one
  // object.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { F::destroy(h); }
};

// Fills a caller's Owned instead of returning one, because the fatal ASSERT macros need a function
// returning void and Owned cannot be copied. A failed ASSERT leaves only this helper; the calling
// test carries on with whatever handle it has.
template <class F>
void make(Owned<F>& owned, const double* ref, int64_t n_ref, int32_t window_size, double eps) {
  ASSERT_EQ(F::create(&owned.h, ref, n_ref, window_size, eps), QMX_STATUS_OK);
  ASSERT_NE(owned.h, nullptr);
}

// Runs create, fit and transform on the same X and returns the corrected matrix. With a null ref
// and n_ref 0 the reference is learned from X, otherwise the given one is used. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
template <class F>
Matrix correct(const double* ref, int64_t n_ref, int32_t window_size, double eps, const Matrix& X, int64_t rows,
               int64_t cols) {
  Owned<F> m;
  make(m, ref, n_ref, window_size, eps);
  // The fill value stands out from real results, so a cell that transform skipped shows up in the
  // later comparison.
  Matrix out(X.size(), -777.0);
  EXPECT_EQ(F::fit(m.h, view(X, rows, cols)), QMX_STATUS_OK);
  EXPECT_EQ(F::transform(m.h, view(X, rows, cols), view(out, rows, cols)), QMX_STATUS_OK);
  return out;
}

const Matrix kX = advanced_test::from(fx::kMscX, fx::kMscRows* fx::kMscCols);

template <class F>
class LocalMscFamily : public ::testing::Test {};
using Families = ::testing::Types<Piecewise, Localized>;
// Instantiates each TYPED_TEST below once for Piecewise and once for Localized, with the family
// arriving as TypeParam.
TYPED_TEST_SUITE(LocalMscFamily, Families);

TYPED_TEST(LocalMscFamily, LifecycleAndViewTests) {
  using F = TypeParam;
  EXPECT_EQ(F::create(nullptr, nullptr, 0, 4, 1e-12), QMX_STATUS_NULL_POINTER);
  {
    typename F::Handle* h = nullptr;
    // The forced failure lives only in this block, since make below has to allocate successfully.
    // A failed create must leave the caller's pointer null.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(F::create(&h, nullptr, 0, 4, 1e-12), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }
  Owned<F> m;
  make(m, nullptr, 0, 4, 1e-12);
  double x[6] = {1, 2, 3, 4, 5, 7};
  double o[6] = {};
  // The input view is wrong in several ways at once: null data, -1 rows and type code 99. The
  // answer is still NOT_FITTED, which fixes the order: the fitted state is tested before the
  // views.
  EXPECT_EQ(F::transform(m.h, raw_view(nullptr, -1, 2, 2, 1, 99), view(o, 2, 3)), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(F::transform(nullptr, view(x, 2, 3), view(o, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(F::fit(nullptr, view(x, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(F::fit(m.h, raw_view(x, 2, 3, 3, 1, QMX_DTYPE_F32)), QMX_STATUS_DTYPE_MISMATCH);
  // A column stride of 2 would skip over values; fit accepts only neighbouring columns here and
  // answers with the stride status.
  EXPECT_EQ(F::fit(m.h, raw_view(x, 2, 3, 3, 2, QMX_DTYPE_F64)), QMX_STATUS_STRIDE_INVALID);
  ASSERT_EQ(F::fit(m.h, view(x, 2, 3)), QMX_STATUS_OK);
  // The fitted width is 3. This call has an output narrower than its input, and the next has views
  // that agree with each other but are 2 columns wide, so both the output shape and the learned
  // width are checked.
  EXPECT_EQ(F::transform(m.h, view(x, 2, 3), view(o, 2, 2)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(F::transform(m.h, view(x, 3, 2), view(o, 3, 2)), QMX_STATUS_SHAPE_MISMATCH);
  // A batch without rows is valid work and succeeds, but its width still has to match the fit, as
  // the next call shows.
  EXPECT_EQ(F::transform(m.h, view(x, 0, 3), view(o, 0, 3)), QMX_STATUS_OK);
  EXPECT_EQ(F::transform(m.h, view(x, 0, 2), view(o, 0, 2)), QMX_STATUS_SHAPE_MISMATCH);
  // Starts at 0 so that the 1 below can only come from the call. The window size of 4 exceeds the
  // 3 columns, so the partition is the single clipped window from 0 up to, but not including, 3.
  int32_t flag = 0;
  EXPECT_EQ(F::is_fitted(m.h, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 1);
  // The partition is built for both families.
  EXPECT_EQ(m.h->windows, (WindowList{Window{0, 3}}));
}

TYPED_TEST(LocalMscFamily, FailedRefitKeepsTheFittedState) {
  using F = TypeParam;
  const Matrix ref10 = {1, 2, 4, 3, 2, 1, 2, 3, 5, 4};
  Matrix x10 = {1.5, 2.9, 5.1, 4.2, 3.0, 1.4, 2.8, 4.1, 6.8, 5.2};
  Matrix x12(12, 1.0);
  Owned<F> m;
  // The reference of 10 values is fixed at create, so only matrices 10 columns wide can be fitted.
  // That is what makes the 12-column refit below fail.
  make(m, ref10.data(), 10, 4, 1e-12);
  ASSERT_EQ(F::fit(m.h, view(x10, 1, 10)), QMX_STATUS_OK);
  Matrix before(10), after(10);
  ASSERT_EQ(F::transform(m.h, view(x10, 1, 10), view(before, 1, 10)), QMX_STATUS_OK);
  EXPECT_EQ(F::fit(m.h, view(x12, 1, 12)), QMX_STATUS_SHAPE_MISMATCH);
  {
    // The input is the one that fitted before, so only the allocation can fail. A fit that changed
    // the handle before its last allocation would be caught by the checks after this block.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(F::fit(m.h, view(x10, 1, 10)), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(m.h->width, 10);
  ASSERT_EQ(F::transform(m.h, view(x10, 1, 10), view(after, 1, 10)), QMX_STATUS_OK);
  // Compared exactly: the same state and the same input must give the same bits.
  EXPECT_EQ(after, before);
}

TYPED_TEST(LocalMscFamily, NoRowsLearnsNaNReference) {
  using F = TypeParam;
  Owned<F> m;
  make(m, nullptr, 0, 4, 1e-12);
  // With 0 rows the null data pointer is accepted, and the width of 5 is still learned.
  ASSERT_EQ(F::fit(m.h, raw_view(nullptr, 0, 5, 5, 1, QMX_DTYPE_F64)), QMX_STATUS_OK);
  Matrix x = {1, 2, 3, 4, 5};
  Matrix out(5);
  // No error: the arithmetic carries the NaN through.
  ASSERT_EQ(F::transform(m.h, view(x, 1, 5), view(out, 1, 5)), QMX_STATUS_OK);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
}

// Finite in, finite out at any eps above 0: a finite row whose window sums overflow answers
// 7 with out holding what was written. eps 0 and a NaN reference (no fitted rows) keep the
// documented arithmetic's answer, 0 with NaN.
TYPED_TEST(LocalMscFamily, OverflowAnswers7AboveEpsZero) {
  using F = TypeParam;
  Matrix train = {1, 2, 4, 3, 2, 1.5, 2.5, 3.5};  // 2 x 4
  struct Case {
    const char* name;
    double eps;
    // Number of rows of train shown to fit; 0 leaves the reference NaN while the width stays 4.
    int64_t fit_rows;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"default eps", 1e-12, 2, QMX_STATUS_NUMERICAL_FAILURE},
      {"eps 0.5", 0.5, 2, QMX_STATUS_NUMERICAL_FAILURE},
      {"eps 0", 0.0, 2, QMX_STATUS_OK},
      {"no fitted rows", 1e-12, 0, QMX_STATUS_OK},
  };
  // The largest double is about 1.797e308, so with either value the sum of just two columns,
  // 3.4e308 or 2e308, is already infinite.
  for (const double top : {1.7e308, 1e308}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(top));
      Owned<F> m;
      make(m, nullptr, 0, 4, c.eps);
      ASSERT_EQ(F::fit(m.h, raw_view(train.data(), c.fit_rows, 4, 4, 1, QMX_DTYPE_F64)), QMX_STATUS_OK);
      // Row 0 is ordinary and row 1 overflows, so out[4] is the first cell of the overflowing row.
      Matrix x = {1, 2, 3, 4, top, top, top, top};
      Matrix out(8, -777.0);
      EXPECT_EQ(F::transform(m.h, view(x, 2, 4), view(out, 2, 4)), c.expected);
      // Holds for the failing status too: the cell has been written with NaN and no longer holds
      // the -777 fill.
      EXPECT_TRUE(std::isnan(out[4]));
      Matrix ordinary(4);
      // Passes row 0 alone on the same handle, showing that an overflow in one call does not spoil
      // the next.
      EXPECT_EQ(F::transform(m.h, view(x, 1, 4), view(ordinary, 1, 4)), QMX_STATUS_OK);
    }
  }
}

TYPED_TEST(LocalMscFamily, SaveLoad) {
  using F = TypeParam;
  const int64_t rows = fx::kMscRows, cols = fx::kMscCols;
  Owned<F> a;
  // No reference is given, so the one learned from kX exists only in the fitted handle and must
  // travel through the saved bytes.
  make(a, nullptr, 0, 7, fx::kMscEps);
  ASSERT_EQ(F::fit(a.h, view(kX, rows, cols)), QMX_STATUS_OK);
  qmx_state_writer_s w;
  ASSERT_EQ(F::save(a.h, &w), QMX_STATUS_OK);
  Owned<F> b;
  // The second handle gets the same window size and eps as the first but is never fitted; load
  // alone has to make it usable.
  make(b, nullptr, 0, 7, fx::kMscEps);
  qmx_state_reader_s r = reader_of(w);
  ASSERT_EQ(F::load(b.h, &r, cols), QMX_STATUS_OK);
  EXPECT_EQ(b.h->windows, a.h->windows);
  Matrix oa(kX.size()), ob(kX.size());
  ASSERT_EQ(F::transform(a.h, view(kX, rows, cols), view(oa, rows, cols)), QMX_STATUS_OK);
  ASSERT_EQ(F::transform(b.h, view(kX, rows, cols), view(ob, rows, cols)), QMX_STATUS_OK);
  EXPECT_EQ(oa, ob);

  const double given[] = {1.0, 2.0, 3.0};
  // The saved array for this case holds the same three entries, yet the load is refused because
  // NaN compares unequal to itself.
  const double with_nan[] = {1.0, kNaN, 3.0};
  struct Case {
    const char* name;
    const double* created_with;
    // Arrays placed in the buffer by hand, which allows contents that no fit here would produce. A
    // single array holds the reference.
    std::vector<Matrix> saved;
    int64_t n_features;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"matching the given reference", given, {{1, 2, 3}}, 3, QMX_STATUS_OK},
      {"count mismatch", nullptr, {{1, 2, 3}}, 2, QMX_STATUS_CORRUPT_BUFFER},
      {"n_features 0", nullptr, {{}}, 0, QMX_STATUS_CORRUPT_BUFFER},
      {"one value differs from the given reference", given, {{1, 2.5, 3}}, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"length differs from the given reference", given, {{1, 2}}, 2, QMX_STATUS_CORRUPT_BUFFER},
      {"NaN never equals", with_nan, {{1, kNaN, 3}}, 3, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Case& c : cases) {
    Owned<F> m;
    // A handle created with a reference accepts only a saved one equal to it in length and values.
    // Without one, the count just has to match a positive n_features.
    make(m, c.created_with, c.created_with != nullptr ? 3 : 0, 2, 1e-12);
    qmx_state_writer_s saved = saved_arrays(c.saved);
    qmx_state_reader_s reader = reader_of(saved);
    EXPECT_EQ(F::load(m.h, &reader, c.n_features), c.expected) << F::kName << ": " << c.name;
    int32_t flag = -1;
    EXPECT_EQ(F::is_fitted(m.h, &flag), QMX_STATUS_OK);
    // A refused load must leave the handle unfitted. The start value of -1 shows that is_fitted
    // wrote the answer.
    EXPECT_EQ(flag, c.expected == QMX_STATUS_OK ? 1 : 0) << F::kName << ": " << c.name;
    if (c.expected == QMX_STATUS_OK) {
      // The buffer holds just the reference, so load rebuilds the windows from the width and the
      // window size: 3 columns in steps of 2 give 0 to 2 and a short last window 2 to 3.
      EXPECT_EQ(m.h->windows, (WindowList{Window{0, 2}, Window{2, 3}})) << F::kName << ": " << c.name;
    }
  }
}

// Reference values: np.polyfit(reference, row, 1) per window (gen_advanced_alignment.py).
TEST(LocalMsc, MatchesNumPyReference) {
  const int64_t rows = fx::kMscRows, cols = fx::kMscCols;
  const size_t count = static_cast<size_t>(rows * cols);
  struct Case {
    const char* name;
    // Chooses the family at run time, because the type argument of correct has to be known at
    // compile time and cannot sit in a table.
    bool localized;
    bool given;
    int64_t window;
    const double* expected;
  };
  // A localized window reaches half its size to both sides of a column. With 32, column 0 sees
  // columns 0 to 16, which is 17, and a middle column sees 16 + 1 + 16 = 33.
  const Case cases[] = {
      {"piecewise, given reference", false, true, fx::kPiecewiseWindow, fx::kPiecewiseGiven},
      {"piecewise, learned reference", false, false, fx::kPiecewiseWindow, fx::kPiecewiseLearned},
      // 17 columns at the edges, 33 in the middle.
      {"localized, window 32", true, true, fx::kLocalizedWindow, fx::kLocalizedGiven},
      {"localized, window 5", true, true, fx::kLocalizedSmallWindow, fx::kLocalizedSmall},
  };
  for (const Case& c : cases) {
    const double* ref = c.given ? fx::kMscReference : nullptr;
    const int64_t n_ref = c.given ? cols : 0;
    const int32_t window = static_cast<int32_t>(c.window);
    const Matrix out = c.localized ? correct<Localized>(ref, n_ref, window, fx::kMscEps, kX, rows, cols)
                                   : correct<Piecewise>(ref, n_ref, window, fx::kMscEps, kX, rows, cols);
    advanced_test::expect_near_all(out, c.expected, count, 1e-10, c.name);
  }
}

TEST(LocalMsc, FlooredSlopesAndEdgeWindows) {
  struct Case {
    const char* name;
    bool localized;
    Matrix reference, row;
    int32_t window;
    // Smallest magnitude of the slope used as divisor. The slope's sign is kept, and slope 0
    // counts as positive.
    double eps;
    Matrix expected;  // NaN where NaN is expected
  };
  // Each value becomes (value - intercept) / slope. Constant reference: the mean is 3, so 1 gives
  // (1 - 3) / 0.5 = -4. One column: the intercept is the value itself, so the result is 0 / eps =
  // 0, or 0 / 0 = NaN when eps is 0. Slope inside -eps: (0 - 1e-13) / -1e-12 = 0.1. Wide window:
  // the row is 2 * reference + 1, so the reference comes back.
  const Case cases[] = {
      // Slope 0 over a constant reference: divisor +eps, intercept the row's mean.
      {"constant reference window", false, {2, 2, 2, 2}, {1, 3, 2, 6}, 4, 0.5, {-4, 0, -2, 6}},
      {"localized, window 1", true, {1, 2, 3}, {5, 7, 4}, 1, 1e-12, {0, 0, 0}},
      {"localized, window 0", true, {1, 2, 3}, {5, 7, 4}, 0, 1e-12, {0, 0, 0}},
      {"localized, negative window", true, {1, 2, 3}, {5, 7, 4}, -3, 1e-12, {0, 0, 0}},
      {"localized, window 1, eps 0", true, {1, 2, 3}, {5, 7, 4}, 1, 0.0, {kNaN, kNaN, kNaN}},
      // Slope -1e-13 divides by -eps, the intercept keeps -1e-13: a = 1e-13.
      {"slope inside -eps", false, {1, 2}, {0, -1e-13}, 2, 1e-12, {0.1, 0.2}},
      {"piecewise, window wider than the row", false, {1, 2, 4}, {3, 5, 9}, 10, 1e-12, {1, 2, 4}},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.row.size());
    const Matrix out = c.localized ? correct<Localized>(c.reference.data(), n, c.window, c.eps, c.row, 1, n)
                                   : correct<Piecewise>(c.reference.data(), n, c.window, c.eps, c.row, 1, n);
    for (int64_t j = 0; j < n; ++j) {
      // NaN needs its own branch, since EXPECT_NEAR fails when either value is NaN.
      if (std::isnan(c.expected[j])) {
        EXPECT_TRUE(std::isnan(out[j])) << c.name << " at " << j;
      } else {
        // The tolerance is absolute up to magnitude 1 and relative above it: 1e-9 for 0.1, 6e-9
        // for 6.
        EXPECT_NEAR(out[j], c.expected[j], 1e-9 * std::max(1.0, std::fabs(c.expected[j]))) << c.name << " at " << j;
      }
    }
  }

  // Width 33 with windows of 32: the last window has one column and writes 0 there.
  Matrix x33(33);
  for (int64_t j = 0; j < 33; ++j) x33[j] = std::sin(0.3 * static_cast<double>(j)) + 0.1 * static_cast<double>(j);
  // With one fitted row and no given reference, the row is its own reference. The windows are 0 to
  // 32 and 32 to 33.
  const Matrix out = correct<Piecewise>(nullptr, 0, 32, 1e-12, x33, 1, 33);
  // Exact, because the lone value minus itself is 0 before the division by eps.
  EXPECT_EQ(out[32], 0.0);
}

TEST(LocalMsc, PiecewiseMayWriteIntoItsInput) {
  const int64_t rows = fx::kMscRows, cols = fx::kMscCols;
  // Piecewise MSC corrects each window from values it has not yet overwritten.
  const Matrix expected = correct<Piecewise>(fx::kMscReference, cols, 7, fx::kMscEps, kX, rows, cols);
  Owned<Piecewise> m;
  make(m, fx::kMscReference, cols, 7, fx::kMscEps);
  // Works on a copy, as the call overwrites its input and kX is shared by other tests.
  Matrix x = kX;
  ASSERT_EQ(Piecewise::fit(m.h, view(x, rows, cols)), QMX_STATUS_OK);
  // Input and output are the same buffer. Piecewise windows do not overlap, so a finished window
  // is not read again; localized windows do overlap, and that family is not tested this way.
  ASSERT_EQ(Piecewise::transform(m.h, view(x, rows, cols), view(x, rows, cols)), QMX_STATUS_OK);
  EXPECT_EQ(x, expected);
}

}  // namespace
