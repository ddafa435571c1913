// Spectral aligners: cross-correlation shift, interval shift, COW and DTW, through their
// exported calls, plus their saved state.
#include "preprocessing/advanced/alignment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fixtures/advanced_alignment.hpp"
#include "fixtures/dtw_exact_ties.hpp"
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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One exported family and its saved-state operations, for the tests every aligner shares.
#define ALIGNER_FAMILY(Type, family)                                                                       \
  struct Type {                                                                                            \
    using Handle = qmx_pp_##family##_handle_t;                                                             \
    static constexpr const char* kName = #family;                                                          \
    static qmx_status_t create(Handle** out, const double* ref, int64_t n_ref, int32_t interval_size,      \
                               int32_t max_shift) {                                                        \
      return qmx_transform_##family##_create(out, ref, n_ref, interval_size, max_shift);                   \
    }                                                                                                      \
    static void destroy(Handle* h) { qmx_transform_##family##_destroy(h); }                                \
    static qmx_status_t fit(Handle* h, qmx_matrix_view_t X) { return qmx_transform_##family##_fit(h, X); } \
    static qmx_status_t transform(Handle* h, qmx_matrix_view_t X, qmx_matrix_view_t out) {                 \
      return qmx_transform_##family##_transform(h, X, out);                                                \
    }                                                                                                      \
    static qmx_status_t is_fitted(const Handle* h, int32_t* out) {                                         \
      return qmx_transform_##family##_is_fitted(h, out);                                                   \
    }                                                                                                      \
    static qmx_status_t save(const Handle* h, qmx_state_writer_s* w) {                                     \
      return qmx::pp::advanced::family##_state_save(h, w);                                                 \
    }                                                                                                      \
    static qmx_status_t load(Handle* h, qmx_state_reader_s* r, int64_t n) {                                \
      return qmx::pp::advanced::family##_state_load(h, r, n);                                              \
    }                                                                                                      \
  };

ALIGNER_FAMILY(Xcorr, xcorr_align)
ALIGNER_FAMILY(Icoshift, icoshift_align)
ALIGNER_FAMILY(Cow, cow_align)
ALIGNER_FAMILY(Dtw, dtw_align)
#undef ALIGNER_FAMILY

template <class F>
struct Owned {
  typename F::Handle* h = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { F::destroy(h); }
};

template <class F>
void make(Owned<F>& owned, const double* ref, int64_t n_ref, int32_t interval_size, int32_t max_shift) {
  ASSERT_EQ(F::create(&owned.h, ref, n_ref, interval_size, max_shift), QMX_STATUS_OK);
  ASSERT_NE(owned.h, nullptr);
}

// Fits on X (learning the reference unless one was given) and transforms X.
template <class F>
Matrix align(const double* ref, int64_t n_ref, int32_t interval_size, int32_t max_shift, const Matrix& X, int64_t rows,
             int64_t cols) {
  Owned<F> a;
  make(a, ref, n_ref, interval_size, max_shift);
  Matrix out(X.size(), -777.0);
  EXPECT_EQ(F::fit(a.h, view(X, rows, cols)), QMX_STATUS_OK);
  EXPECT_EQ(F::transform(a.h, view(X, rows, cols), view(out, rows, cols)), QMX_STATUS_OK);
  return out;
}

const Matrix kFixtureX = advanced_test::from(fx::kAlignX, fx::kAlignRows* fx::kAlignCols);

template <class F>
class AlignerFamily : public ::testing::Test {};
using Families = ::testing::Types<Xcorr, Icoshift, Cow, Dtw>;
TYPED_TEST_SUITE(AlignerFamily, Families);

TYPED_TEST(AlignerFamily, CreateAndIsFitted) {
  using F = TypeParam;
  const double ref[] = {1.0, 2.0};
  EXPECT_EQ(F::create(nullptr, ref, 2, 3, 1), QMX_STATUS_NULL_POINTER);
  Owned<F> a;
  make(a, ref, 2, 3, 1);
  int32_t flag = -1;
  EXPECT_EQ(F::is_fitted(a.h, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(F::is_fitted(a.h, nullptr), QMX_STATUS_NULL_POINTER);
  flag = -1;
  EXPECT_EQ(F::is_fitted(nullptr, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);
  F::destroy(nullptr);

  // Running out of memory in create leaves *out null.
  typename F::Handle* h = reinterpret_cast<typename F::Handle*>(&flag);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(F::create(&h, ref, 2, 3, 1), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(h, nullptr);
}

TYPED_TEST(AlignerFamily, ViewTestsInOrder) {
  using F = TypeParam;
  Owned<F> a;
  make(a, nullptr, 0, 3, 1);
  double x[6] = {1, 2, 3, 4, 5, 6};
  double o[6] = {};
  // Unfitted: 6 before any view is looked at; a null handle 2.
  EXPECT_EQ(F::transform(a.h, raw_view(nullptr, -1, 2, 2, 1, 99), raw_view(nullptr, 1, 1, 1, 1, 99)),
            QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(F::transform(nullptr, view(x, 2, 3), view(o, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(F::fit(nullptr, view(x, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(F::fit(a.h, raw_view(x, 2, 3, 3, 1, QMX_DTYPE_F32)), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(F::fit(a.h, raw_view(x, 2, 3, 4, 1, QMX_DTYPE_F64)), QMX_STATUS_STRIDE_INVALID);
  ASSERT_EQ(F::fit(a.h, view(x, 2, 3)), QMX_STATUS_OK);

  struct Case {
    const char* name;
    qmx_matrix_view_t X, out;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"X negative rows", raw_view(x, -1, 3, 3, 1, QMX_DTYPE_F64), view(o, 2, 3), QMX_STATUS_INVALID_ARGUMENT},
      {"X not f64", raw_view(x, 2, 3, 3, 1, QMX_DTYPE_I64), view(o, 2, 3), QMX_STATUS_DTYPE_MISMATCH},
      {"X column stride", raw_view(x, 2, 3, 6, 2, QMX_DTYPE_F64), view(o, 2, 3), QMX_STATUS_STRIDE_INVALID},
      {"X row stride", raw_view(x, 2, 3, 4, 1, QMX_DTYPE_F64), view(o, 2, 3), QMX_STATUS_STRIDE_INVALID},
      {"out null data", view(x, 2, 3), raw_view(nullptr, 2, 3, 3, 1, QMX_DTYPE_F64), QMX_STATUS_NULL_POINTER},
      {"out not f64", view(x, 2, 3), raw_view(o, 2, 3, 3, 1, QMX_DTYPE_F32), QMX_STATUS_DTYPE_MISMATCH},
      {"out rows", view(x, 2, 3), view(o, 1, 3), QMX_STATUS_SHAPE_MISMATCH},
      {"out cols", view(x, 2, 3), view(o, 2, 2), QMX_STATUS_SHAPE_MISMATCH},
      {"X not the fitted width", view(x, 3, 2), view(o, 3, 2), QMX_STATUS_SHAPE_MISMATCH},
      {"no rows, fitted width", view(x, 0, 3), view(o, 0, 3), QMX_STATUS_OK},
      {"no rows, other width", view(x, 0, 2), view(o, 0, 2), QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const Case& c : cases) {
    std::fill(o, o + 6, -5.0);
    EXPECT_EQ(F::transform(a.h, c.X, c.out), c.expected) << F::kName << ": " << c.name;
    if (c.expected != QMX_STATUS_OK) continue;
    for (double v : o) EXPECT_EQ(v, -5.0) << F::kName << ": " << c.name << " wrote a value";
  }
}

TYPED_TEST(AlignerFamily, GivenReferenceFixesTheWidth) {
  using F = TypeParam;
  const double ref5[] = {0, 1, 2, 1, 0};
  Matrix x7(14, 1.0);
  Matrix x5 = {0, 1, 2, 1, 0, 1, 2, 3, 2, 1};
  Matrix o5(10);
  Owned<F> a;
  make(a, ref5, 5, 3, 1);
  EXPECT_EQ(F::fit(a.h, view(x7, 2, 7)), QMX_STATUS_SHAPE_MISMATCH);
  int32_t flag = -1;
  EXPECT_EQ(F::is_fitted(a.h, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 0);
  // With no rows the given reference still fits: the rows are never read.
  ASSERT_EQ(F::fit(a.h, raw_view(nullptr, 0, 5, 5, 1, QMX_DTYPE_F64)), QMX_STATUS_OK);
  EXPECT_EQ(a.h->reference, Matrix(ref5, ref5 + 5));
  // A failed refit keeps the fitted width and reference.
  EXPECT_EQ(F::fit(a.h, view(x7, 2, 7)), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(F::transform(a.h, view(x5, 2, 5), view(o5, 2, 5)), QMX_STATUS_OK);
  EXPECT_EQ(F::transform(a.h, view(x7, 2, 7), view(x7, 2, 7)), QMX_STATUS_SHAPE_MISMATCH);

  // A pointer with count 0 is no reference: the column means are learned instead.
  Owned<F> b;
  make(b, ref5, 0, 3, 1);
  ASSERT_EQ(F::fit(b.h, view(x5, 2, 5)), QMX_STATUS_OK);
  EXPECT_EQ(b.h->reference, (Matrix{0.5, 1.5, 2.5, 1.5, 0.5}));
}

TYPED_TEST(AlignerFamily, NoRowsLearnsNaNReference) {
  using F = TypeParam;
  Owned<F> a;
  make(a, nullptr, 0, 3, 1);
  ASSERT_EQ(F::fit(a.h, raw_view(nullptr, 0, 4, 4, 1, QMX_DTYPE_F64)), QMX_STATUS_OK);
  int32_t flag = 0;
  EXPECT_EQ(F::is_fitted(a.h, &flag), QMX_STATUS_OK);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(a.h->reference.size(), 4u);
  for (double v : a.h->reference) EXPECT_TRUE(std::isnan(v));
}

TYPED_TEST(AlignerFamily, OutputMayBeTheInput) {
  using F = TypeParam;
  const int64_t rows = fx::kAlignRows, cols = fx::kAlignCols;
  const Matrix expected = align<F>(fx::kAlignReference, cols, 3, 2, kFixtureX, rows, cols);
  Owned<F> a;
  make(a, fx::kAlignReference, cols, 3, 2);
  Matrix x = kFixtureX;
  ASSERT_EQ(F::fit(a.h, view(x, rows, cols)), QMX_STATUS_OK);
  ASSERT_EQ(F::transform(a.h, view(x, rows, cols), view(x, rows, cols)), QMX_STATUS_OK);
  EXPECT_EQ(x, expected) << F::kName;
}

TYPED_TEST(AlignerFamily, SaveLoadRoundTrip) {
  using F = TypeParam;
  const int64_t rows = fx::kAlignRows, cols = fx::kAlignCols;
  Owned<F> a;
  make(a, nullptr, 0, 3, 2);
  ASSERT_EQ(F::fit(a.h, view(kFixtureX, rows, cols)), QMX_STATUS_OK);
  qmx_state_writer_s w;
  ASSERT_EQ(F::save(a.h, &w), QMX_STATUS_OK);
  EXPECT_EQ(w.bytes.size(), static_cast<size_t>(8 * (cols + 1)));

  Owned<F> b;
  make(b, nullptr, 0, 3, 2);
  qmx_state_reader_s r = reader_of(w);
  ASSERT_EQ(F::load(b.h, &r, cols), QMX_STATUS_OK);
  Matrix oa(kFixtureX.size()), ob(kFixtureX.size());
  ASSERT_EQ(F::transform(a.h, view(kFixtureX, rows, cols), view(oa, rows, cols)), QMX_STATUS_OK);
  ASSERT_EQ(F::transform(b.h, view(kFixtureX, rows, cols), view(ob, rows, cols)), QMX_STATUS_OK);
  EXPECT_EQ(oa, ob);
}

TYPED_TEST(AlignerFamily, LoadRefusals) {
  using F = TypeParam;
  const double given[] = {1.0, 2.0, 3.0};
  const double with_nan[] = {1.0, kNaN, 3.0};
  struct Case {
    const char* name;
    const double* created_with;  // reference given at creation, 3 values
    std::vector<Matrix> saved;
    int64_t n_features;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"matching", nullptr, {{1, 2, 3}}, 3, QMX_STATUS_OK},
      {"matching the given reference", given, {{1, 2, 3}}, 3, QMX_STATUS_OK},
      {"count mismatch", nullptr, {{1, 2, 3}}, 4, QMX_STATUS_CORRUPT_BUFFER},
      {"n_features 0", nullptr, {{}}, 0, QMX_STATUS_CORRUPT_BUFFER},
      {"nothing saved", nullptr, {}, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"one value differs from the given reference", given, {{1, 2, 3.5}}, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"length differs from the given reference", given, {{1, 2, 3, 4}}, 4, QMX_STATUS_CORRUPT_BUFFER},
      {"NaN never equals", with_nan, {{1, kNaN, 3}}, 3, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Case& c : cases) {
    Owned<F> a;
    make(a, c.created_with, c.created_with != nullptr ? 3 : 0, 3, 1);
    qmx_state_writer_s w = saved_arrays(c.saved);
    if (c.saved.empty()) w.bytes.resize(4);  // a truncated count word
    qmx_state_reader_s r = reader_of(w);
    EXPECT_EQ(F::load(a.h, &r, c.n_features), c.expected) << F::kName << ": " << c.name;
    int32_t flag = -1;
    EXPECT_EQ(F::is_fitted(a.h, &flag), QMX_STATUS_OK);
    EXPECT_EQ(flag, c.expected == QMX_STATUS_OK ? 1 : 0) << F::kName << ": " << c.name;
    if (c.expected == QMX_STATUS_OK) {
      EXPECT_EQ(a.h->width, c.n_features) << F::kName << ": " << c.name;
    }
  }
}

TYPED_TEST(AlignerFamily, OutOfMemoryKeepsTheFittedState) {
  using F = TypeParam;
  const int64_t rows = fx::kAlignRows, cols = fx::kAlignCols;
  Owned<F> a;
  make(a, nullptr, 0, 3, 2);
  ASSERT_EQ(F::fit(a.h, view(kFixtureX, rows, cols)), QMX_STATUS_OK);
  const Matrix before = a.h->reference;
  Matrix small(6, 1.0);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(F::fit(a.h, view(small, 2, 3)), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(a.h->width, cols);
  EXPECT_EQ(a.h->reference, before);
}

// ---- Cross-correlation and interval shift ----

TEST(XcorrAlign, WorkedExampleAndTies) {
  struct Case {
    const char* name;
    Matrix reference, row;
    int32_t max_shift;
    Matrix expected;
  };
  const Case cases[] = {
      // Shift -2 scores 30/36; the last two values repeat the row's last value.
      {"peak moved by two", {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, 3, {0, 0, 1, 0, 0, 0}},
      {"max_shift 0 copies", {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, 0, {0, 0, 0, 0, 1, 0}},
      {"negative max_shift copies", {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, -1, {0, 0, 0, 0, 1, 0}},
      // Shifts -1 and 0 both score exactly 24: the more negative one wins.
      {"tie", {0, 0, 0, 8, 0, 0, 0, 0}, {0, 0, 0, 4, 4, 0, 0, 0}, 1, {0, 0, 4, 4, 0, 0, 0, 0}},
      {"tie, wider search", {0, 0, 0, 8, 0, 0, 0, 0}, {0, 0, 0, 4, 4, 0, 0, 0}, 2, {0, 0, 4, 4, 0, 0, 0, 0}},
      // A shift past the row's length fills it with one end value, like the edge shift.
      {"huge max_shift", {5, 0, 0, 0}, {0, 0, 0, 5}, std::numeric_limits<int32_t>::max(), {5, 5, 5, 5}},
      {"NaN scores keep the row", {0, 1, 0}, {1, kNaN, 0}, 1, {1, kNaN, 0}},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.row.size());
    const Matrix out = align<Xcorr>(c.reference.data(), n, 0, c.max_shift, c.row, 1, n);
    for (int64_t j = 0; j < n; ++j) {
      if (std::isnan(c.expected[j])) {
        EXPECT_TRUE(std::isnan(out[j])) << c.name << " at " << j;
      } else {
        EXPECT_EQ(out[j], c.expected[j]) << c.name << " at " << j;
      }
    }
  }
  const double r[] = {0, 0, 1, 0, 0, 0};
  const double x[] = {0, 0, 0, 0, 1, 0};
  EXPECT_EQ(qmx::pp::advanced::best_shift(r, x, 0, 6, 3), -2);
}

// Reference values: NumPy shifting with edge indexing (gen_advanced_alignment.py).
TEST(XcorrAlign, MatchesNumPyReference) {
  const int64_t rows = fx::kAlignRows, cols = fx::kAlignCols;
  const Matrix given = align<Xcorr>(fx::kAlignReference, cols, 0, fx::kXcorrMaxShift, kFixtureX, rows, cols);
  EXPECT_EQ(given, advanced_test::from(fx::kXcorrOut, rows * cols));
}

TEST(IcoshiftAlign, MatchesNumPyReferenceAndCopiesSingleColumns) {
  const int64_t rows = fx::kAlignRows, cols = fx::kAlignCols;
  const Matrix out =
      align<Icoshift>(fx::kAlignReference, cols, fx::kIcoshiftInterval, fx::kIcoshiftMaxShift, kFixtureX, rows, cols);
  EXPECT_EQ(out, advanced_test::from(fx::kIcoshiftOut, rows * cols));
  // Windows of one column (interval_size 1, or below 1) cannot move anything.
  for (int32_t size : {1, 0, -4}) {
    EXPECT_EQ(align<Icoshift>(fx::kAlignReference, cols, size, 3, kFixtureX, rows, cols), kFixtureX) << size;
  }
}

// ---- COW ----

TEST(CowAlign, FallsBackToWholeRowShift) {
  struct Case {
    const char* name;
    int64_t n;
    int32_t interval_size;
  };
  const Case cases[] = {
      {"six columns", 6, 2},
      {"six columns, interval_size 0", 6, 0},
      {"fewer than two segments", 20, 11},
  };
  for (const Case& c : cases) {
    Matrix ref(static_cast<size_t>(c.n)), x(static_cast<size_t>(2 * c.n));
    for (int64_t j = 0; j < c.n; ++j) {
      ref[j] = std::exp(-0.5 * std::pow((j - c.n / 2.0) / 1.5, 2));
      x[j] = std::exp(-0.5 * std::pow((j - c.n / 2.0 - 2) / 1.5, 2));
      x[c.n + j] = std::exp(-0.5 * std::pow((j - c.n / 2.0 + 1) / 1.2, 2));
    }
    const Matrix cow = align<Cow>(ref.data(), c.n, c.interval_size, 3, x, 2, c.n);
    const Matrix xcorr = align<Xcorr>(ref.data(), c.n, 0, 3, x, 2, c.n);
    EXPECT_EQ(cow, xcorr) << c.name;
    EXPECT_NE(cow, x) << c.name << ": the rows should have moved";
  }
}

// 21 columns in segments of 3 with slack 1. The sample boundaries chosen for this pair are
// 0, 4, 7, 10, 13, 16, 19, 21: the last segment starts at 19 (two columns, value -1) and
// its two values are resampled to three points.
const Matrix kCowReference = {-3, -1, 1, 0, 2, -1, 1, 2, 3, -1, -3, 2, 0, 3, 0, -1, -3, 0, 1, 2, 2};
const Matrix kCowRow = {-3, -2, 0, 0, -3, 3, 2, 3, -3, 2, -1, 0, 3, -2, 2, -2, -1, 3, -1, 0, -1};
const Matrix kCowWarped = {-3, -1, 0, -3, 3, 2, 3, -3, 2, -1, 0, 3, -2, 2, -2, -1, 3, -1, 0, -0.5, -1};

TEST(CowAlign, WarpsSegmentsAlongTheBestPath) {
  EXPECT_EQ(align<Cow>(kCowReference.data(), 21, 3, 1, kCowRow, 1, 21), kCowWarped);
  // Segment lengths below 3 count as 3, and the slack is at least 1.
  struct Case {
    int32_t interval_size, max_shift;
  };
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 0}, Case{3, -7}, Case{-5, 0}}) {
    EXPECT_EQ(align<Cow>(kCowReference.data(), 21, c.interval_size, c.max_shift, kCowRow, 1, 21), kCowWarped)
        << c.interval_size << " " << c.max_shift;
  }
}

TEST(CowAlign, ShortTailValuedMinusOne) {
  // Boundaries 0, 4, 7, 9: the tail from 7 has two columns and counts exactly -1 (as 0 or
  // -2 the path would differ); its two values are stretched to three points.
  const Matrix ref = {1, -1, -2, -2, -1, -2, 1, 0, 2};
  const Matrix row = {-1, -2, -1, -1, -1, 1, -1, 2, 0};
  EXPECT_EQ(align<Cow>(ref.data(), 9, 3, 1, row, 1, 9), (Matrix{-1, -1.5, -1, -1, 1, -1, 2, 1, 0}));
}

TEST(CowAlign, FlatSegments) {
  struct Case {
    const char* name;
    Matrix reference, row;
  };
  const Case cases[] = {
      // Against a constant reference every sample range that is not constant scores 0, so
      // most candidates tie: the smallest ends give the nominal boundaries 0, 3, 6, 9, 13.
      {"ties keep the smallest end", Matrix(13, 0.0), {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 0}},
      // The constant range [3, 6) against the constant segment [3, 6) scores 1, which keeps
      // the nominal boundaries.
      {"constant against constant scores 1", {1, 1, 1, 0, 0, 0, 0, 1, 0}, {1, 1, 2, 2, 2, 2, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.row.size());
    EXPECT_EQ(align<Cow>(c.reference.data(), n, 3, 1, c.row, 1, n), c.row) << c.name;
  }
}

TEST(CowAlign, RowsEqualToOrOppositeTheReference) {
  const int64_t n = fx::kAlignCols;
  const Matrix ref = advanced_test::from(fx::kAlignReference, n);
  EXPECT_EQ(align<Cow>(ref.data(), n, 4, 2, ref, 1, n), ref);

  // Every segment correlation is -1: the path still starts at 0 and every value comes
  // from the row (interpolation stays between the row's values).
  Matrix negated(ref);
  for (double& v : negated) v = -v;
  const Matrix out = align<Cow>(ref.data(), n, 4, 2, negated, 1, n);
  const auto [lo, hi] = std::minmax_element(negated.begin(), negated.end());
  EXPECT_EQ(out[0], negated[0]);
  for (int64_t j = 0; j < n; ++j) {
    EXPECT_GE(out[j], *lo) << j;
    EXPECT_LE(out[j], *hi) << j;
  }
}

TEST(CowAlign, NonFiniteRowsStayInsideTheRow) {
  Matrix x = kCowRow;
  x[5] = kNaN;
  x[12] = std::numeric_limits<double>::infinity();
  Matrix ref = kCowReference;
  ref[9] = kNaN;
  Owned<Cow> a;
  make(a, ref.data(), 21, 3, 1);
  Matrix out(21);
  ASSERT_EQ(Cow::fit(a.h, view(x, 1, 21)), QMX_STATUS_OK);
  EXPECT_EQ(Cow::transform(a.h, view(x, 1, 21), view(out, 1, 21)), QMX_STATUS_OK);
  EXPECT_EQ(out[0], x[0]);
}

TEST(CowAlign, Resampling) {
  const double x[] = {1.0, 3.0, 7.0, 8.0};
  struct Case {
    const char* name;
    int64_t a, b, c;
    Matrix expected;
  };
  const Case cases[] = {
      {"no points", 0, 4, 0, {}},
      {"one point takes the first value", 1, 4, 1, {3.0}},
      {"same length copies", 1, 4, 3, {3.0, 7.0, 8.0}},
      {"compress", 0, 4, 3, {1.0, 5.0, 8.0}},
      {"stretch", 0, 2, 3, {1.0, 2.0, 3.0}},
      {"empty range gives zeros", 2, 2, 2, {0.0, 0.0}},
      {"one column repeats", 2, 3, 3, {7.0, 7.0, 7.0}},
  };
  for (const Case& c : cases) {
    Matrix dst(c.expected.size(), -1.0);
    qmx::pp::advanced::cow_resample(x, c.a, c.b, c.c, dst.data());
    EXPECT_EQ(dst, c.expected) << c.name;
  }
}

// ---- DTW ----

TEST(DtwAlign, MapsRowsOntoTheReference) {
  struct Case {
    const char* name;
    Matrix reference, row, expected;
  };
  const Case cases[] = {
      {"row equal to the reference", {0, 2, 5, 1, 3}, {0, 2, 5, 1, 3}, {0, 2, 5, 1, 3}},
      {"peak moved by one", {0, 0, 1, 2, 1, 0, 0}, {0, 1, 2, 1, 0, 0, 0}, {0, 0, 1, 2, 1, 0, 0}},
      // Reference position 0 takes samples 0 to 2 and averages them; positions 2 to 4
      // all take sample 4.
      {"several samples on one position", {1, 5, 3, 1, 1}, {3, 1, 0, 5, 2}, {4.0 / 3.0, 5, 2, 2, 2}},
      {"one column", {7}, {2}, {2}},
      // Equal costs step to the diagonal first, then to the previous reference position.
      {"ties", {0, 0, 1, 2, 0}, {1, 1, 0, 0, 2}, {1, 0, 0, 2, 2}},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.row.size());
    EXPECT_EQ(align<Dtw>(c.reference.data(), n, 0, 0, c.row, 1, n), c.expected) << c.name;
  }
}

// Kinked band spectra whose cost tables hold exact ties: a run of reference positions on one
// sample costs what the run on the next sample costs when as many lie above both as below.
// The table's sums round the two sides apart, and rounding chose between them (the row moved
// by up to 0.16 % of its size with the reference from the rows in another order, an ulp away).
// Each row, onto the mean of the rows in either order, takes the exact least-cost path, ties to
// the diagonal (fixtures/gen_dtw_exact_ties.py, exact rationals).
TEST(DtwAlign, ExactTiesFollowTheTieRuleNotRounding) {
  namespace ties = dtw_exact_ties;
  const struct {
    const char* name;
    int64_t p, rows;
    const double *in_order, *reordered, *X, *aligned;
  } sets[] = {
      {"96 x 36", ties::kKinkedP, ties::kKinkedRows, ties::kKinkedReferenceInOrder, ties::kKinkedReferenceReordered,
       ties::kKinkedX, ties::kKinkedAligned},
      {"60 x 64", ties::kKinkedWideP, ties::kKinkedWideRows, ties::kKinkedWideReferenceInOrder,
       ties::kKinkedWideReferenceReordered, ties::kKinkedWideX, ties::kKinkedWideAligned},
  };
  for (const auto& set : sets) {
    const Matrix X(set.X, set.X + set.rows * set.p);
    const double* references[] = {set.in_order, set.reordered};
    for (int order = 0; order < 2; ++order) {
      const Matrix got = align<Dtw>(references[order], set.p, 0, 0, X, set.rows, set.p);
      const double* want = set.aligned;
      for (int64_t i = 0; i < set.rows; ++i) {
        // A position's value is the mean of its samples, summed in path order.
        const double tol = 1e-14 * *std::max_element(want + i * set.p, want + (i + 1) * set.p);
        for (int64_t j = 0; j < set.p; ++j) {
          EXPECT_NEAR(got[i * set.p + j], want[i * set.p + j], tol)
              << set.name << (order == 0 ? ", rows in order" : ", rows reordered") << ", row " << i << ", column "
              << j;
        }
      }
    }
  }
}

// Rows whose every path step ties, on a reference they equal: the diagonal is a path of cost 0
// and the tie rule takes it, so the row comes back as it was. Each row's exact entries are
// worked out once however many steps tie (following every tie back from each step anew made
// such tables cubic in the row length).
TEST(DtwAlign, TablesOfTiesThroughoutTakeTheDiagonal) {
  const int64_t n = 600;
  Matrix constant(n, 2.5), pattern(n), wide(n);
  for (int64_t j = 0; j < n; ++j) {
    pattern[j] = (j / 2) % 2 == 0 ? 0.0 : 1.0;
    wide[j] = (j / 3) % 2 == 0 ? 1e-300 : 1e300;
  }
  const struct {
    const char* name;
    const Matrix& row;
  } cases[] = {{"constant", constant}, {"two values in pairs", pattern}, {"1e-300 and 1e300 in threes", wide}};
  for (const auto& c : cases) {
    Matrix rows = c.row;
    rows.insert(rows.end(), c.row.begin(), c.row.end());
    EXPECT_EQ(align<Dtw>(c.row.data(), n, 0, 0, rows, 2, n), rows) << c.name;
  }
}

TEST(DtwAlign, NonFiniteRowsStayInsideTheRow) {
  Matrix x = {1, kNaN, 3, std::numeric_limits<double>::infinity(), 0};
  const double ref[] = {1, 2, 3, 2, 1};
  Owned<Dtw> a;
  make(a, ref, 5, 0, 0);
  Matrix out(5);
  ASSERT_EQ(Dtw::fit(a.h, view(x, 1, 5)), QMX_STATUS_OK);
  EXPECT_EQ(Dtw::transform(a.h, view(x, 1, 5), view(out, 1, 5)), QMX_STATUS_OK);
}

TEST(DtwAlign, TableSizeIsChecked) {
  EXPECT_EQ(qmx::pp::advanced::dtw_table_cells(3), 16u);
  const int64_t too_wide[] = {std::numeric_limits<int64_t>::max(), int64_t{3037000500}};
  for (int64_t n : too_wide) {
    EXPECT_THROW((void)qmx::pp::advanced::dtw_table_cells(n), std::length_error) << n;
    // Inside the transform guard that is the status of an impossible length.
    EXPECT_EQ(qmx::pp::advanced::guard([&] {
                (void)qmx::pp::advanced::dtw_table_cells(n);
                return QMX_STATUS_OK;
              }),
              QMX_STATUS_INTERNAL_ERROR)
        << n;
  }
}

TEST(WarpingAligners, TransformOutOfMemory) {
  const int64_t rows = fx::kAlignRows, cols = fx::kAlignCols;
  Owned<Cow> cow;
  make(cow, nullptr, 0, 3, 1);
  Owned<Dtw> dtw;
  make(dtw, nullptr, 0, 0, 0);
  ASSERT_EQ(Cow::fit(cow.h, view(kFixtureX, rows, cols)), QMX_STATUS_OK);
  ASSERT_EQ(Dtw::fit(dtw.h, view(kFixtureX, rows, cols)), QMX_STATUS_OK);
  Matrix out(kFixtureX.size());
  for (long after : {0L, 3L}) {
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(Cow::transform(cow.h, view(kFixtureX, rows, cols), view(out, rows, cols)), QMX_STATUS_OUT_OF_MEMORY)
        << after;
  }
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(Dtw::transform(dtw.h, view(kFixtureX, rows, cols), view(out, rows, cols)), QMX_STATUS_OUT_OF_MEMORY);
  }
}

}  // namespace
