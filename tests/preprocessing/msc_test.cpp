// MSC and EMSC: kernels, typed interface, reference getters and setters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "preprocessing/msc.hpp"
#include "support/alloc_failure.hpp"

namespace {

// Const is cast away because one view type describes both inputs and outputs. A view handed over
// as output must therefore refer to storage that is really writable. The values cols and 1 after
// the shape describe contiguous rows, matching how these tests lay out their vectors.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}
// The column count is derived, not passed: 5700 values in 19 rows give 300 columns. Here rows must
// be nonzero and divide the size exactly, as the integer division drops a remainder and zero rows
// would divide by zero. Calls with no rows use the pointer overload instead.
qmx_matrix_view_t view(const std::vector<double>& m, int64_t rows) {
  return view(m.data(), rows, static_cast<int64_t>(m.size()) / rows);
}

// A smooth positive spectrum with two bands.
std::vector<double> reference_spectrum(int64_t n) {
  std::vector<double> r(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // A single column would give 0 / 0 here, so n = 1 is mapped to t = 0.
    const double t = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
    // The baseline is 0.2 and the bands peak near t = 0.35 with height 1 and near t = 0.7 with
    // height 0.6. All values stay positive and far from the -99 that marks unwritten output.
    r[static_cast<size_t>(i)] =
        0.2 + std::exp(-(t - 0.35) * (t - 0.35) / 0.01) + 0.6 * std::exp(-(t - 0.7) * (t - 0.7) / 0.004);
  }
  return r;
}

// Rows offset_k + slope_k * reference.
std::vector<double> scattered(const std::vector<double>& r, const std::vector<std::pair<double, double>>& ab) {
  std::vector<double> x;
  // Rows are appended in the order of the pairs, so the result is row-major with ab.size() rows of
  // r.size() columns. Fifty reference values and three pairs give 150 values, with row 1 starting
  // at index 50.
  for (const auto& [a, b] : ab) {
    for (double v : r) x.push_back(a + b * v);
  }
  return x;
}

// Sizes are compared first so that expected[i] stays in range. A fatal assertion in a helper
// returns from the helper only: the calling test carries on after a mismatch, and just the first
// bad element is reported.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& expected, double tol,
                     const char* what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], tol) << what << " at " << i;
}

// Owns one handle for the length of a test. Copying is disabled because two owners would destroy
// the same handle twice. The constructor uses EXPECT_EQ since gtest's fatal assertions return from
// the function and cannot be used in constructors.
struct Msc {
  qmx_pp_msc_handle_t* h = nullptr;
  Msc() { EXPECT_EQ(qmx_transform_msc_create(&h), QMX_STATUS_OK); }
  ~Msc() { qmx_transform_msc_destroy(h); }
  Msc(const Msc&) = delete;
  Msc& operator=(const Msc&) = delete;
  qmx_status_t fit(const std::vector<double>& x, int64_t rows) { return qmx_transform_msc_fit(h, view(x, rows)); }
  qmx_status_t transform(const std::vector<double>& x, int64_t rows, std::vector<double>& out) {
    // The -99 fill lets a test tell elements the call wrote from those it left alone. Since this
    // overwrites out before the call reads x, the two must be different vectors; in-place tests
    // call the C function directly.
    out.assign(x.size(), -99.0);
    return qmx_transform_msc_transform(h, view(x, rows), view(out, rows));
  }
  qmx_status_t inverse(const std::vector<double>& x, int64_t rows, std::vector<double>& out) {
    out.assign(x.size(), -99.0);
    return qmx_transform_msc_inverse_transform(h, view(x, rows), view(out, rows));
  }
  int32_t fitted() const {
    // Starting from -1, which is neither of the expected answers 0 and 1, exposes a call that
    // reports success without storing a result. The check is non-fatal because the function
    // returns a value.
    int32_t f = -1;
    EXPECT_EQ(qmx_transform_msc_is_fitted(h, &f), QMX_STATUS_OK);
    return f;
  }
};

// Same ownership rules as the Msc wrapper. The polynomial degree is fixed when the handle is
// created and also decides how many columns a reference needs: degree 2 refuses 3 columns and
// accepts 4. There is no inverse here.
struct Emsc {
  qmx_pp_emsc_handle_t* h = nullptr;
  explicit Emsc(int32_t degree) { EXPECT_EQ(qmx_transform_emsc_create(&h, degree), QMX_STATUS_OK); }
  ~Emsc() { qmx_transform_emsc_destroy(h); }
  Emsc(const Emsc&) = delete;
  Emsc& operator=(const Emsc&) = delete;
  qmx_status_t fit(const std::vector<double>& x, int64_t rows) { return qmx_transform_emsc_fit(h, view(x, rows)); }
  qmx_status_t transform(const std::vector<double>& x, int64_t rows, std::vector<double>& out) {
    out.assign(x.size(), -99.0);
    return qmx_transform_emsc_transform(h, view(x, rows), view(out, rows));
  }
};

// --- MSC -------------------------------------------------------------------------------

TEST(Msc, ReferenceMapsToItselfExactly) {
  const std::vector<double> r = reference_spectrum(50);
  const std::vector<double> x = scattered(r, {{0.1, 0.9}, {-0.2, 1.1}, {0.3, 1.3}});
  Msc msc;
  ASSERT_EQ(msc.fit(x, 3), QMX_STATUS_OK);
  std::vector<double> ref(50);
  // The fitted reference is the column mean, not r itself. The offsets average 0.2 / 3 and the
  // slopes 1.1, so it is about 0.067 + 1.1 * r, and the test has to read it back before
  // transforming it.
  ASSERT_EQ(qmx_transform_msc_get_reference(msc.h, ref.data(), 50), QMX_STATUS_OK);
  std::vector<double> out;
  ASSERT_EQ(msc.transform(ref, 1, out), QMX_STATUS_OK);
  EXPECT_EQ(out, ref);  // slope 1 and intercept 0 without rounding
}

// Rows a + b * reference come back as the reference; the inverse restores them. Enough
// rows to cover whole blocks of rows and a tail.
TEST(Msc, RemovesOffsetAndSlopeAndInverts) {
  const std::vector<double> r = reference_spectrum(300);
  Msc msc;
  ASSERT_EQ(qmx_transform_msc_set_reference(msc.h, r.data(), 300), QMX_STATUS_OK);
  std::vector<std::pair<double, double>> ab;
  // Offsets run from -0.5 to 0.76 and slopes from 0.4 to 2.38, so no slope is near zero, where the
  // correction would fail. As 19 is prime, any block size from 2 to 18 leaves a tail.
  for (int k = 0; k < 19; ++k) ab.emplace_back(-0.5 + 0.07 * k, 0.4 + 0.11 * k);
  const std::vector<double> x = scattered(r, ab);
  std::vector<double> out, back;
  ASSERT_EQ(msc.transform(x, 19, out), QMX_STATUS_OK);
  std::vector<double> expected;
  for (int k = 0; k < 19; ++k) expected.insert(expected.end(), r.begin(), r.end());
  expect_near_all(out, expected, 1e-12, "corrected");
  // This has to run before the row-by-row loop below. Each one-row transform there replaces the
  // stored coefficients, after which an inverse of 19 rows would be refused.
  ASSERT_EQ(msc.inverse(out, 19, back), QMX_STATUS_OK);
  expect_near_all(back, x, 1e-12, "inverse");
  // Row by row gives the same values as all rows together.
  for (int64_t i = 0; i < 19; ++i) {
    const std::vector<double> row(x.begin() + i * 300, x.begin() + (i + 1) * 300);
    std::vector<double> one;
    ASSERT_EQ(msc.transform(row, 1, one), QMX_STATUS_OK);
    // The comparison is exact, not within a tolerance: a row's result may not depend on whether it
    // was handled in a block or in the tail. A change that rounds differently on the two paths
    // fails here.
    ASSERT_TRUE(std::equal(one.begin(), one.end(), out.begin() + i * 300)) << "row " << i;
  }
}

TEST(Msc, InPlaceEqualsSeparateOutput) {
  const std::vector<double> r = reference_spectrum(40);
  std::vector<double> x = scattered(r, {{0.4, 0.8}, {-0.1, 1.7}, {0.0, 1.0}, {1.0, 0.5}, {0.2, 2.0},
                                        {0.3, 0.3}, {0.5, 0.9}, {0.6, 1.2}, {-0.3, 1.4}});
  // Every seventh value is shifted by 0 to 0.04, for example index 7 by 0.02 and index 35 by
  // nothing. The rows are then no longer exact multiples of the reference plus an offset, so a
  // residual survives the correction and is compared too.
  for (size_t i = 0; i < x.size(); i += 7) x[i] += 0.01 * static_cast<double>(i % 5);
  Msc msc;
  ASSERT_EQ(msc.fit(x, 9), QMX_STATUS_OK);
  std::vector<double> out, back;
  ASSERT_EQ(msc.transform(x, 9, out), QMX_STATUS_OK);
  std::vector<double> inplace = x;
  ASSERT_EQ(qmx_transform_msc_transform(msc.h, view(inplace, 9), view(inplace, 9)), QMX_STATUS_OK);
  EXPECT_EQ(inplace, out);
  // The coefficients in use now come from the in-place transform just above. It ran on the same
  // data as the separate one, so they fit both this inverse and the in-place inverse that follows.
  ASSERT_EQ(msc.inverse(out, 9, back), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_msc_inverse_transform(msc.h, view(inplace, 9), view(inplace, 9)), QMX_STATUS_OK);
  EXPECT_EQ(inplace, back);
}

// The inverse uses the coefficients of the most recent successful transform, of the same
// row count.
TEST(Msc, InverseFollowsTheLatestTransform) {
  const std::vector<double> r = reference_spectrum(30);
  const std::vector<double> a = scattered(r, {{0.1, 1.1}, {0.2, 1.2}, {0.3, 1.3}, {0.4, 1.4}, {0.5, 1.5}});
  const std::vector<double> b = scattered(r, {{-0.1, 0.6}, {-0.2, 0.7}, {-0.3, 0.8}, {-0.4, 0.9}, {-0.5, 2.0}});
  Msc msc;
  ASSERT_EQ(msc.fit(a, 5), QMX_STATUS_OK);
  std::vector<double> out, back;
  // No transform has run yet, so there are no coefficients for 5 rows. The answer is a shape
  // mismatch and not NOT_FITTED, because the reference itself exists.
  EXPECT_EQ(msc.inverse(a, 5, back), QMX_STATUS_SHAPE_MISMATCH) << "right after fit";

  ASSERT_EQ(msc.transform(a, 5, out), QMX_STATUS_OK);
  const std::vector<double> four(out.begin(), out.begin() + 4 * 30);
  // The refused call must leave the stored coefficients alone, as the 5-row inverse right after it
  // still depends on them.
  EXPECT_EQ(msc.inverse(four, 4, back), QMX_STATUS_SHAPE_MISMATCH) << "4 rows after a transform of 5";
  ASSERT_EQ(msc.inverse(out, 5, back), QMX_STATUS_OK);
  expect_near_all(back, a, 1e-12, "inverse of a");

  std::vector<double> out_b;
  ASSERT_EQ(msc.transform(b, 5, out_b), QMX_STATUS_OK);
  // Passing the corrected a is deliberate. Rows of a and b are both built from r, so both correct
  // to the same reference, and only the stored coefficients decide what comes back. The reference
  // is 0.3 + 1.3 * r, so b's first row has slope 0.6 / 1.3, about 0.46, and intercept about -0.24.
  ASSERT_EQ(msc.inverse(out, 5, back), QMX_STATUS_OK);
  expect_near_all(back, b, 1e-12, "inverse now uses b's coefficients");

  // A degenerate row fails the transform and leaves the previous coefficients.
  std::vector<double> bad = a;
  // Row 2 becomes constant, so its slope is 0 and cannot be divided by. Two good rows precede it,
  // which means new coefficients may replace the old ones only once the whole call has succeeded.
  std::fill(bad.begin() + 2 * 30, bad.begin() + 3 * 30, 4.0);
  ASSERT_EQ(msc.transform(bad, 5, out), QMX_STATUS_NUMERICAL_FAILURE);
  // The inverse takes out_b because the failed call left out partly filled with -99.
  ASSERT_EQ(msc.inverse(out_b, 5, back), QMX_STATUS_OK);
  expect_near_all(back, b, 1e-12, "still b's coefficients");

  // A transform of no rows empties the cache; so do fit and set_reference.
  std::vector<double> none;
  // With zero rows nothing is written, so the const reference data can stand in as the output. The
  // next call then asks for 5 rows and is refused, since b's coefficients are gone.
  EXPECT_EQ(qmx_transform_msc_transform(msc.h, view(r.data(), 0, 30), view(r.data(), 0, 30)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_msc_inverse_transform(msc.h, view(out_b.data(), 5, 30), view(back.data(), 5, 30)),
            QMX_STATUS_SHAPE_MISMATCH);
  // The cache is filled again first. Otherwise the mismatch expected below would come from the
  // empty transform above and would say nothing about set_reference.
  ASSERT_EQ(msc.transform(b, 5, out_b), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_msc_set_reference(msc.h, r.data(), 30), QMX_STATUS_OK);
  EXPECT_EQ(msc.inverse(out_b, 5, back), QMX_STATUS_SHAPE_MISMATCH);
}

// Rows before a degenerate one keep their output; it and later rows are not written.
TEST(Msc, DegenerateRowStopsTheCall) {
  const std::vector<double> r = reference_spectrum(20);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double fill;     // value of every element of the bad row
    size_t bad_row;  // of 20 rows: inside the first block of rows, the second, or the tail
  };
  const Case cases[] = {{"constant row: slope 0", 2.5, 3},
                        {"NaN row", nan, 9},
                        {"infinite row", HUGE_VAL, 17},
                        {"constant first row", -1.0, 0}};
  Msc msc;
  ASSERT_EQ(qmx_transform_msc_set_reference(msc.h, r.data(), 20), QMX_STATUS_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<double, double>> ab(20, {0.1, 1.5});
    std::vector<double> x = scattered(r, ab);
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(c.bad_row * 20),
              x.begin() + static_cast<std::ptrdiff_t>((c.bad_row + 1) * 20), c.fill);
    std::vector<double> out;
    ASSERT_EQ(msc.transform(x, 20, out), QMX_STATUS_NUMERICAL_FAILURE);
    // With the bad row at 3, the first 60 values are corrected and the other 340 keep -99. With
    // the bad row at 0 this loop is empty. The good rows after the bad one must stay unwritten
    // even when they share its block.
    for (size_t j = 0; j < c.bad_row * 20; ++j) ASSERT_NEAR(out[j], r[j % 20], 1e-12) << j;
    for (size_t j = c.bad_row * 20; j < out.size(); ++j) ASSERT_EQ(out[j], -99.0) << j;
  }
}

TEST(Msc, FitFailuresKeepThePreviousState) {
  Msc msc;
  // Neither row is constant, only their mean is: (1 + 3) / 2, (2 + 2) / 2 and (3 + 1) / 2 are all
  // 2. The failure therefore comes from the reference having no spread, not from a check on single
  // rows.
  std::vector<double> equal_means = {1, 2, 3, 3, 2, 1};  // column means all 2
  EXPECT_EQ(msc.fit(equal_means, 2), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(msc.fitted(), 0);

  const std::vector<double> r = reference_spectrum(12);
  // The mean of one row is that row, so the stored reference equals r bit for bit and the loop
  // below can compare it exactly after each failed fit.
  ASSERT_EQ(msc.fit(r, 1), QMX_STATUS_OK);
  struct Case {
    const char* name;
    std::vector<double> x;
    int64_t rows;
    qmx_status_t expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"equal column means", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 1, QMX_STATUS_NUMERICAL_FAILURE},
      {"NaN in X", {1, nan, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1, QMX_STATUS_INVALID_ARGUMENT},
      {"one column", {1, 2, 3}, 3, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(msc.fit(c.x, c.rows), c.expected);
    std::vector<double> got(12);
    ASSERT_EQ(qmx_transform_msc_get_reference(msc.h, got.data(), 12), QMX_STATUS_OK);
    EXPECT_EQ(got, r);
  }
  // Going to the state directly skips the handle's view checks, so these two lines test the
  // kernel's own handling of zero rows and a null input.
  EXPECT_EQ(qmx_pp_msc_state_fit(msc.h->state, r.data(), 0, 12), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_msc_state_fit(msc.h->state, nullptr, 1, 12), QMX_STATUS_NULL_POINTER);
}

TEST(Msc, ReferenceGettersAndSetters) {
  Msc msc;
  int64_t size = -1;
  double buf[10];
  EXPECT_EQ(qmx_transform_msc_reference_size(msc.h, &size), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_transform_msc_get_reference(msc.h, buf, 10), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(msc.fitted(), 0);

  const std::vector<double> r = reference_spectrum(10);
  ASSERT_EQ(qmx_transform_msc_set_reference(msc.h, r.data(), 10), QMX_STATUS_OK);
  EXPECT_EQ(msc.fitted(), 1);
  ASSERT_EQ(qmx_transform_msc_reference_size(msc.h, &size), QMX_STATUS_OK);
  EXPECT_EQ(size, 10);
  ASSERT_EQ(qmx_transform_msc_get_reference(msc.h, buf, 10), QMX_STATUS_OK);
  EXPECT_TRUE(std::equal(r.begin(), r.end(), buf));
  // The length must match exactly. A larger buffer is refused just like a smaller one, so callers
  // should ask for the reference size first.
  EXPECT_EQ(qmx_transform_msc_get_reference(msc.h, buf, 9), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_msc_get_reference(msc.h, buf, 11), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_msc_get_reference(msc.h, nullptr, 10), QMX_STATUS_NULL_POINTER);

  // A saved reference restored into a new handle gives identical transforms.
  const std::vector<double> x = scattered(r, {{0.3, 0.7}, {0.05, 1.9}});
  std::vector<double> out_a, out_b;
  ASSERT_EQ(msc.transform(x, 2, out_a), QMX_STATUS_OK);
  Msc restored;
  // The buffer was filled by the successful getter above, and the refused calls in between must
  // not have changed it. The comparison of outputs is exact, so a reference is all that has to be
  // saved to reproduce a transform.
  ASSERT_EQ(qmx_transform_msc_set_reference(restored.h, buf, 10), QMX_STATUS_OK);
  ASSERT_EQ(restored.transform(x, 2, out_b), QMX_STATUS_OK);
  EXPECT_EQ(out_a, out_b);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;
    qmx_status_t expected;
  };
  // Bad input and bad arithmetic give different codes. In the last two cases each value is finite,
  // but 1.7e308 + 1.7e308 exceeds the largest double, and a mean of 0 leaves deviations of 1e200
  // whose squares overflow.
  const Case cases[] = {
      {"one value", {1.0}, QMX_STATUS_INVALID_ARGUMENT},
      {"NaN value", {1.0, nan, 2.0}, QMX_STATUS_INVALID_ARGUMENT},
      {"infinite value", {1.0, HUGE_VAL}, QMX_STATUS_INVALID_ARGUMENT},
      {"constant", {3.0, 3.0, 3.0}, QMX_STATUS_NUMERICAL_FAILURE},
      {"sum overflows", {1.7e308, 1.7e308, -1.0}, QMX_STATUS_NUMERICAL_FAILURE},
      {"squared deviations overflow", {1e200, -1e200}, QMX_STATUS_NUMERICAL_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmx_transform_msc_set_reference(msc.h, c.values.data(), static_cast<int64_t>(c.values.size())),
              c.expected);
    ASSERT_EQ(qmx_transform_msc_reference_size(msc.h, &size), QMX_STATUS_OK);
    EXPECT_EQ(size, 10) << "a failed setter leaves the reference";
  }
  EXPECT_EQ(qmx_transform_msc_set_reference(msc.h, nullptr, 10), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_msc_set_reference(nullptr, r.data(), 10), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_msc_get_reference(nullptr, buf, 10), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_msc_reference_size(nullptr, &size), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_msc_reference_size(msc.h, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(Msc, TransformChecks) {
  const std::vector<double> r = reference_spectrum(6);
  Msc msc;
  std::vector<double> out(6);
  // View tests come first; the unfitted state is the kernel's answer after them.
  EXPECT_EQ(qmx_transform_msc_transform(msc.h, view(r.data(), 1, 6), view(out.data(), 1, 5)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_msc_transform(msc.h, view(r.data(), 1, 6), view(out.data(), 1, 6)), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_transform_msc_inverse_transform(msc.h, view(r.data(), 1, 6), view(out.data(), 1, 6)),
            QMX_STATUS_NOT_FITTED);
  ASSERT_EQ(msc.fit(r, 1), QMX_STATUS_OK);
  // Two rows of three hold the same six values as the fitted row, so only the column count can
  // reveal the mismatch.
  EXPECT_EQ(qmx_transform_msc_transform(msc.h, view(r.data(), 2, 3), view(out.data(), 2, 3)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_msc_transform(nullptr, view(r.data(), 1, 6), view(out.data(), 1, 6)),
            QMX_STATUS_NULL_POINTER);
  // Only the type tag changes while the storage still holds doubles, so the refusal must come from
  // the tag.
  qmx_matrix_view_t f32 = view(r.data(), 1, 6);
  f32.dtype = QMX_DTYPE_F32;
  EXPECT_EQ(qmx_transform_msc_fit(msc.h, f32), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(qmx_transform_msc_fit(nullptr, view(r.data(), 1, 6)), QMX_STATUS_NULL_POINTER);
  int32_t fitted = 0;
  EXPECT_EQ(qmx_transform_msc_is_fitted(nullptr, &fitted), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_msc_is_fitted(msc.h, nullptr), QMX_STATUS_NULL_POINTER);
  qmx_pp_msc_state_t* st = msc.h->state;
  EXPECT_EQ(qmx_pp_msc_state_apply(st, r.data(), -1, 6, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_msc_state_inverse_apply(st, r.data(), 1, -6, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  // A null input is refused even when there are no rows to read, so callers cannot pass null for
  // an empty matrix.
  EXPECT_EQ(qmx_pp_msc_state_apply(st, nullptr, 0, 6, out.data()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_msc_state_n_features(st), 6);
  // This getter returns a count and has no status to report an error with, so a null state reads
  // as 0 features.
  EXPECT_EQ(qmx_pp_msc_state_n_features(nullptr), 0);
  qmx_transform_msc_destroy(nullptr);
}

TEST(Msc, AllocationFailures) {
  const std::vector<double> r = reference_spectrum(8);
  // The index selects which allocation fails, counting from 0. Whichever it is, the caller must
  // see a null handle and never a half-built one.
  for (long n = 0; n < 2; ++n) {  // state, box
    qmx_pp_msc_handle_t* h = nullptr;
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx_transform_msc_create(&h), QMX_STATUS_OUT_OF_MEMORY) << n;
    EXPECT_EQ(h, nullptr);
  }
  Msc msc;
  {
    // The guard lives in its own block so that allocations work again before the next call.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(msc.fit(r, 1), QMX_STATUS_OUT_OF_MEMORY);
  }
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_msc_set_reference(msc.h, r.data(), 8), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(msc.fitted(), 0);
  ASSERT_EQ(msc.fit(r, 1), QMX_STATUS_OK);
  // The output is allocated before the guard exists, and the views are made from raw pointers,
  // which leaves the transform's own allocations as the ones to fail.
  std::vector<double> out(8);
  for (long n = 0; n < 2; ++n) {  // the two coefficient arrays
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx_transform_msc_transform(msc.h, view(r.data(), 1, 8), view(out.data(), 1, 8)),
              QMX_STATUS_OUT_OF_MEMORY)
        << n;
  }
}

// --- EMSC ------------------------------------------------------------------------------

// Column position scaled to [0, 1], as a caller would build a polynomial baseline.
double pos(int64_t i, int64_t n) { return static_cast<double>(i) / static_cast<double>(n - 1); }

TEST(Emsc, RemovesPolynomialBaselines) {
  struct Case {
    const char* name;
    int32_t degree;
    int64_t cols;
    double scale;
    std::vector<double> poly;  // baseline coefficients of t^1, t^2, ... (t = i / (cols - 1))
  };
  const Case cases[] = {
      {"degree 1, a multiple of the column index", 1, 40, 1.0, {0.8}},
      {"degree 2, scaled row", 2, 60, 1.7, {-0.4, 0.9}},
      // Long spectra with high degrees: raw powers of the column index would make the
      // solve refuse these as rank-deficient.
      {"degree 5 on 2000 columns", 5, 2000, 0.6, {0.3, -0.2, 0.5, 0.1, -0.3}},
      {"degree 6 on 2000 columns", 6, 2000, 0.9, {0.3, -0.2, 0.5, 0.1, -0.3, 0.2}},
      {"degree 5 on 4000 columns", 5, 4000, 1.1, {-0.1, 0.4, 0.2, -0.3, 0.1}},
      {"degree 10 on 3000 columns", 10, 3000, 1.3, {0.1, 0.2, -0.1, 0.05, 0.3, -0.2, 0.1, 0.1, -0.05, 0.02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> r = reference_spectrum(c.cols);
    Emsc emsc(c.degree);
    ASSERT_EQ(qmx_transform_emsc_set_reference(emsc.h, r.data(), c.cols), QMX_STATUS_OK);
    std::vector<double> x(r.size());
    for (int64_t i = 0; i < c.cols; ++i) {
      double b = 0.0;
      double p = 1.0;
      // p is multiplied before it is used, so the first coefficient belongs to t^1 and the
      // baseline has no constant term. In the degree 2 case the baseline is 0 in the first column
      // and -0.4 + 0.9 = 0.5 in the last, where x is 1.7 * r + 0.5.
      for (double coef : c.poly) {
        p *= pos(i, c.cols);
        b += coef * p;
      }
      x[static_cast<size_t>(i)] = c.scale * r[static_cast<size_t>(i)] + b;
    }
    std::vector<double> out;
    ASSERT_EQ(emsc.transform(x, 1, out), QMX_STATUS_OK);
    expect_near_all(out, r, 1e-9, "corrected");
  }
}

TEST(Emsc, ConstantOffsetIsNotRemovedExactly) {
  const std::vector<double> r = reference_spectrum(50);
  Emsc emsc(2);
  ASSERT_EQ(emsc.fit(r, 1), QMX_STATUS_OK);
  std::vector<double> x = r;
  for (double& v : x) v += 0.5;
  std::vector<double> out;
  ASSERT_EQ(emsc.transform(x, 1, out), QMX_STATUS_OK);
  // The largest deviation is required to exceed a bound, which pins down a limit of the model: the
  // reference, t and t^2 cannot together reproduce a flat 0.5. Adding a constant term to the
  // design would make this test fail.
  double worst = 0.0;
  for (size_t j = 0; j < r.size(); ++j) worst = std::max(worst, std::fabs(out[j] - r[j]));
  EXPECT_GT(worst, 1e-3) << "the design has no constant column";
}

TEST(Emsc, InPlaceEqualsSeparateOutput) {
  const std::vector<double> r = reference_spectrum(30);
  std::vector<double> x;
  for (int k = 0; k < 4; ++k) {
    // Row k has scale 0.5 + k and a linear drift of 0.01 * k per column. The repeating 0, 0.1, 0.2
    // pattern is one that a cubic cannot follow, so a residual remains and in-place writing is
    // tested on more than perfect fits.
    for (int64_t i = 0; i < 30; ++i) x.push_back((0.5 + k) * r[static_cast<size_t>(i)] + 0.01 * k * i + 0.1 * (i % 3));
  }
  Emsc emsc(3);
  ASSERT_EQ(emsc.fit(x, 4), QMX_STATUS_OK);
  std::vector<double> out;
  ASSERT_EQ(emsc.transform(x, 4, out), QMX_STATUS_OK);
  std::vector<double> inplace = x;
  ASSERT_EQ(qmx_transform_emsc_transform(emsc.h, view(inplace, 4), view(inplace, 4)), QMX_STATUS_OK);
  EXPECT_EQ(inplace, out);
}

TEST(Emsc, FitAndSetReferenceChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Emsc emsc(2);
  struct Case {
    const char* name;
    std::vector<double> x;
    // The shape is stored apart from the values because the "no rows" case carries four values
    // with a row count of 0, which could not be derived from the vector.
    int64_t rows, cols;
  };
  // Each is refused with 1 by fit; the one-row ones also by set_reference.
  const Case cases[] = {
      {"3 columns for degree 2", {1, 2, 4}, 1, 3},
      {"non-finite value", {1, 2, nan, 4}, 1, 4},
      {"non-finite column mean", {1, 2, 3, 4, 1, 2, -HUGE_VAL, 4}, 2, 4},
      {"no rows", {1, 2, 3, 4}, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmx_pp_emsc_state_fit(emsc.h->state, c.x.data(), c.rows, c.cols), QMX_STATUS_INVALID_ARGUMENT);
    // Outside the one-row cases, the first four values are 1, 2, 3, 4, which form a finite
    // reference of sufficient length, so set_reference would have no reason to refuse them.
    if (c.rows == 1) {
      EXPECT_EQ(qmx_pp_emsc_state_set_reference(emsc.h->state, c.x.data(), c.cols), QMX_STATUS_INVALID_ARGUMENT);
    }
  }
  int32_t fitted = -1;
  ASSERT_EQ(qmx_transform_emsc_is_fitted(emsc.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);
  const std::vector<double> four = {1, 2, 4, 3};
  ASSERT_EQ(emsc.fit(four, 1), QMX_STATUS_OK) << "4 columns suffice for degree 2";
  ASSERT_EQ(qmx_transform_emsc_is_fitted(emsc.h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  // A failed refit or set_reference keeps the fitted reference.
  const std::vector<double> bad = {1, HUGE_VAL, 2, 5};
  EXPECT_EQ(emsc.fit(bad, 1), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_transform_emsc_set_reference(emsc.h, bad.data(), 4), QMX_STATUS_INVALID_ARGUMENT);
  std::vector<double> got(4);
  ASSERT_EQ(qmx_transform_emsc_get_reference(emsc.h, got.data(), 4), QMX_STATUS_OK);
  EXPECT_EQ(got, four);
  EXPECT_EQ(qmx_transform_emsc_fit(nullptr, view(four, 1)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_emsc_state_fit(emsc.h->state, nullptr, 1, 4), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_emsc_state_set_reference(emsc.h->state, nullptr, 4), QMX_STATUS_NULL_POINTER);
}

TEST(Emsc, ReferenceGettersAndSetters) {
  Emsc emsc(2);
  int64_t size = -1;
  double buf[12];
  EXPECT_EQ(qmx_transform_emsc_reference_size(emsc.h, &size), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_transform_emsc_get_reference(emsc.h, buf, 12), QMX_STATUS_NOT_FITTED);
  const std::vector<double> r = reference_spectrum(12);
  ASSERT_EQ(qmx_transform_emsc_set_reference(emsc.h, r.data(), 12), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_emsc_reference_size(emsc.h, &size), QMX_STATUS_OK);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(qmx_transform_emsc_get_reference(emsc.h, buf, 11), QMX_STATUS_SHAPE_MISMATCH);
  ASSERT_EQ(qmx_transform_emsc_get_reference(emsc.h, buf, 12), QMX_STATUS_OK);
  EXPECT_TRUE(std::equal(r.begin(), r.end(), buf));
  EXPECT_EQ(qmx_transform_emsc_get_reference(emsc.h, nullptr, 12), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_emsc_get_reference(nullptr, buf, 12), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_emsc_set_reference(nullptr, buf, 12), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_emsc_reference_size(nullptr, &size), QMX_STATUS_NULL_POINTER);

  // A fit and a set_reference with the fitted reference give identical transforms.
  std::vector<double> x;
  for (int k = 0; k < 3; ++k) {
    for (int64_t i = 0; i < 12; ++i) x.push_back((1.0 + k) * r[static_cast<size_t>(i)] + 0.05 * k * i);
  }
  Emsc fitted(2);
  ASSERT_EQ(fitted.fit(x, 3), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_emsc_get_reference(fitted.h, buf, 12), QMX_STATUS_OK);
  // The degree has to be given again, because the saved reference does not contain it. A different
  // degree would build another design and the outputs would no longer match.
  Emsc restored(2);
  ASSERT_EQ(qmx_transform_emsc_set_reference(restored.h, buf, 12), QMX_STATUS_OK);
  std::vector<double> out_a, out_b;
  ASSERT_EQ(fitted.transform(x, 3, out_a), QMX_STATUS_OK);
  ASSERT_EQ(restored.transform(x, 3, out_b), QMX_STATUS_OK);
  EXPECT_EQ(out_a, out_b);
}

TEST(Emsc, TransformFailures) {
  const std::vector<double> r = reference_spectrum(10);
  Emsc emsc(2);
  std::vector<double> out(10);
  EXPECT_EQ(qmx_transform_emsc_transform(emsc.h, view(r, 1), view(out, 1)), QMX_STATUS_NOT_FITTED);
  ASSERT_EQ(qmx_transform_emsc_set_reference(emsc.h, r.data(), 10), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_emsc_transform(emsc.h, view(r.data(), 2, 5), view(out.data(), 2, 5)),
            QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_transform_emsc_transform(emsc.h, view(r.data(), 0, 10), view(out.data(), 0, 10)), QMX_STATUS_OK);

  // A zero row has reference coefficient 0: 7, after the rows before it are written.
  std::vector<double> x = r;
  // The rows are now r, zeros and r. The third one is valid by itself, yet it must stay at -99
  // because the call stops at the zero row.
  x.insert(x.end(), 10, 0.0);
  x.insert(x.end(), r.begin(), r.end());
  std::vector<double> got;
  ASSERT_EQ(emsc.transform(x, 3, got), QMX_STATUS_NUMERICAL_FAILURE);
  for (size_t j = 0; j < 10; ++j) EXPECT_NEAR(got[j], r[j], 1e-12);
  for (size_t j = 10; j < 30; ++j) EXPECT_EQ(got[j], -99.0);

  // A reference that is itself a line makes the design rank-deficient: 7 from the solve.
  std::vector<double> line(10);
  for (int64_t i = 0; i < 10; ++i) line[static_cast<size_t>(i)] = 3.0 * pos(i, 10);
  // Setting this reference succeeds, although 3 * t is a multiple of the linear baseline column.
  // The dependence only shows when a transform solves the system, unlike MSC, where a constant
  // reference is refused as soon as it is set.
  ASSERT_EQ(qmx_transform_emsc_set_reference(emsc.h, line.data(), 10), QMX_STATUS_OK);
  EXPECT_EQ(emsc.transform(r, 1, got), QMX_STATUS_NUMERICAL_FAILURE);

  qmx_pp_emsc_state_t* st = emsc.h->state;
  EXPECT_EQ(qmx_pp_emsc_state_apply(st, r.data(), -1, 10, out.data()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_emsc_state_apply(st, r.data(), 1, 10, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_emsc_state_n_features(st), 10);
}

TEST(Emsc, CreateAndAllocationFailures) {
  // The handle starts as a non-null dummy that is never dereferenced. Finding null afterwards
  // proves that a failed create writes the output pointer instead of leaving it as it was.
  qmx_pp_emsc_handle_t* h = reinterpret_cast<qmx_pp_emsc_handle_t*>(uintptr_t{0x10});
  EXPECT_EQ(qmx_transform_emsc_create(&h, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qmx_transform_emsc_create(nullptr, 2), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_emsc_state_new(0), nullptr);
  EXPECT_EQ(qmx_pp_emsc_state_new(-3), nullptr);
  for (long n = 0; n < 2; ++n) {
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx_transform_emsc_create(&h, 2), QMX_STATUS_OUT_OF_MEMORY) << n;
    EXPECT_EQ(h, nullptr);
  }
  const std::vector<double> r = reference_spectrum(8);
  Emsc emsc(2);
  // Fit and set_reference are both made to fail at each of the four allocations. The handle must
  // stay unfitted every time, and it must still be usable, which the successful fit after the loop
  // confirms.
  for (long n = 0; n < 4; ++n) {  // reference, design, tau, basis
    SCOPED_TRACE(n);
    {
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(emsc.fit(r, 1), QMX_STATUS_OUT_OF_MEMORY);
    }
    {
      qmx::testing::FailAllocation fail(n);
      EXPECT_EQ(qmx_transform_emsc_set_reference(emsc.h, r.data(), 8), QMX_STATUS_OUT_OF_MEMORY);
    }
    int32_t fitted = -1;
    ASSERT_EQ(qmx_transform_emsc_is_fitted(emsc.h, &fitted), QMX_STATUS_OK);
    EXPECT_EQ(fitted, 0);
  }
  ASSERT_EQ(emsc.fit(r, 1), QMX_STATUS_OK);
  std::vector<double> out(8);
  for (long n = 0; n < 2; ++n) {  // row scratch, coefficients
    qmx::testing::FailAllocation fail(n);
    EXPECT_EQ(qmx_transform_emsc_transform(emsc.h, view(r, 1), view(out, 1)), QMX_STATUS_OUT_OF_MEMORY) << n;
  }
  qmx_transform_emsc_destroy(nullptr);
}

}  // namespace
