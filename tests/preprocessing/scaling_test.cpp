// Column scaling and normalisation: baseline centring, logarithm, normalize, simple
// scaling and area normalisation, through their kernels and their typed interface.
#include "preprocessing/scaling.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/view.hpp"
#include "fixtures/scaling_refs.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::scaling;
using Matrix = std::vector<double>;

// Besides being an input value, NaN works as a marker in the case tables below: a row whose
// feature_min and feature_max are both NaN is run through simple scaling, because those kernels
// take no target range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = 4.9406564584124654e-324;  // smallest subnormal: 1 / it overflows

// The view points into m, so m must outlive it and must not be resized while it is in use. The
// shape is taken as given and not compared with m.size(): view(x, 2, 3) needs at least 6 elements.
// m is a non-const reference because the same helper serves inputs and outputs, and some tests
// pass one matrix as both.
qmx_matrix_view_t view(Matrix& m, int64_t rows, int64_t cols) {
  return qmx::core::rowmajor_f64_view(m.data(), rows, cols);
}

// Each call copies the fixture into a new vector, so a test that transforms in place cannot
// disturb the data of another test.
Matrix train() { return Matrix(ref::kTrain, ref::kTrain + ref::kRows * ref::kCols); }
Matrix test_rows() { return Matrix(ref::kTest, ref::kTest + ref::kTestRows * ref::kCols); }

// The references come from another summation and division order: a few ulps apart.
void expect_close(const Matrix& got, const double* want, const char* what) {
  // The bound is relative for references above 1 in magnitude and absolute below: 200 is matched
  // within 2e-12, but 0.001 within 1e-14. The loop runs over got.size() and want carries no
  // length, so want must hold at least that many values.
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], want[k], 1e-14 * std::fmax(1.0, std::fabs(want[k]))) << what << " element " << k;
  }
}

void expect_same_bits(const Matrix& a, const Matrix& b) {
  // The size test must come first, since memcmp reads a.size() doubles from both vectors.
  // ASSERT_EQ inside a helper leaves only the helper, so the calling test continues after a
  // mismatch.
  ASSERT_EQ(a.size(), b.size());
  // Comparing bytes is stricter than == on the values: 0.0 and -0.0 count as different, while two
  // NaNs with the same bits count as equal.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
}

// ---- Reference values (tests/fixtures/gen_scaling.py: scikit-learn MinMaxScaler and
// ---- sklearn.preprocessing.normalize(..., axis=0), NumPy sums and numpy.trapz) ----------

TEST(ScalingReference, TypedNormalizeAndSimpleScaleMatchScikitLearn) {
  Matrix x = train();
  for (const ref::MinMaxCase& c : ref::kMinMax) {
    SCOPED_TRACE(c.feature_min);
    qmx_pp_normalize_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_normalize_create(&h, c.feature_min, c.feature_max), QMX_STATUS_OK);
    Matrix out(x.size());
    // The typed transform has no fit step. It takes the column statistics from the matrix it is
    // given, so it corresponds to fit_transform in the reference and not to a separate transform.
    ASSERT_EQ(qmx_transform_normalize_transform(h, view(x, ref::kRows, ref::kCols), view(out, ref::kRows, ref::kCols)),
              QMX_STATUS_OK);
    expect_close(out, c.train, "MinMaxScaler.fit_transform");
    qmx_transform_normalize_destroy(h);
  }

  qmx_pp_simple_scale_handle_t* s = nullptr;
  ASSERT_EQ(qmx_transform_simple_scale_create(&s), QMX_STATUS_OK);
  Matrix out(x.size());
  ASSERT_EQ(qmx_transform_simple_scale_transform(s, view(x, ref::kRows, ref::kCols), view(out, ref::kRows, ref::kCols)),
            QMX_STATUS_OK);
  // Simple scaling takes no range and maps onto [0, 1], so it is compared with the first fixture
  // case. This assertion catches a reordered fixture table before its numbers are used as the
  // wrong reference.
  ASSERT_EQ(ref::kMinMax[0].feature_min, 0.0);
  expect_close(out, ref::kMinMax[0].train, "MinMaxScaler((0, 1)).fit_transform");

  qmx_pp_normalize_handle_t* n = nullptr;
  // The pair (-1, 1) does not mean a range map. It selects the norm mode, where each column is
  // divided by its Euclidean norm: a column {3, 4} becomes {0.6, 0.8} and not {-1, 1}.
  ASSERT_EQ(qmx_transform_normalize_create(&n, -1.0, 1.0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_normalize_transform(n, view(x, ref::kRows, ref::kCols), view(out, ref::kRows, ref::kCols)),
            QMX_STATUS_OK);
  expect_close(out, ref::kColumnNormalized, "normalize(axis=0)");
}

// Here the statistics come from the training rows and are applied to other rows, so a result may
// lie outside the target range. Nothing is clamped: with a fitted minimum of 0 and a range of 1, a
// new value of 2 maps to 2 on the target (0, 1). The output is therefore sized by the test rows,
// while the column count must equal the fitted one.
TEST(ScalingReference, FittedKernelsApplyTrainingStatisticsToNewRows) {
  Matrix x = train();
  Matrix t = test_rows();
  Matrix out(t.size());
  for (const ref::MinMaxCase& c : ref::kMinMax) {
    SCOPED_TRACE(c.feature_min);
    qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(c.feature_min, c.feature_max);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(qmx_pp_normalize_state_fit(st, x.data(), ref::kRows, ref::kCols), QMX_STATUS_OK);
    ASSERT_EQ(qmx_pp_normalize_apply(st, t.data(), ref::kTestRows, ref::kCols, out.data()), QMX_STATUS_OK);
    expect_close(out, c.test, "MinMaxScaler.transform");
    qmx_pp_normalize_state_free(st);
  }

  // In norm mode the new rows are divided by the norms of the training columns, not by their own.
  // This is why the reference differs from the normalize(axis=0) values used for the typed
  // transform.
  qmx_pp_normalize_state_t* norm = qmx_pp_normalize_state_new(-1.0, 1.0);
  ASSERT_EQ(qmx_pp_normalize_state_fit(norm, x.data(), ref::kRows, ref::kCols), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pp_normalize_apply(norm, t.data(), ref::kTestRows, ref::kCols, out.data()), QMX_STATUS_OK);
  expect_close(out, ref::kTestOverTrainNorms, "test / training column norms");
  qmx_pp_normalize_state_free(norm);

  // Simple scaling has two separate state types. This one is fitted and remembers the training
  // columns, while the state from qmx_pp_simple_scale_state_new, used further down, belongs to the
  // stateless apply.
  qmx_pp_simple_scale_fit_state_t* ss = qmx_pp_simple_scale_fit_state_new();
  ASSERT_EQ(qmx_pp_simple_scale_fit_state_fit(ss, x.data(), ref::kRows, ref::kCols), QMX_STATUS_OK);
  ASSERT_EQ(qmx_pp_simple_scale_fit_state_apply(ss, t.data(), ref::kTestRows, ref::kCols, out.data()), QMX_STATUS_OK);
  expect_close(out, ref::kMinMax[0].test, "MinMaxScaler((0, 1)).transform");
  qmx_pp_simple_scale_fit_state_free(ss);
}

TEST(ScalingReference, AreaNormalizationMatchesNumPy) {
  // The method code picks the measure each row is divided by: 0 is the plain sum, 1 the sum of
  // absolute values and 2 the trapezoid area. Unlike the other scalings in these tests, this one
  // works along rows and needs no statistics from a fit.
  const struct {
    int32_t method;
    const double* want;
  } cases[] = {{0, ref::kAreaSum}, {1, ref::kAreaAbsSum}, {2, ref::kAreaTrapz}};
  Matrix x = train();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    qmx_pp_area_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_area_normalization_create(&h, c.method), QMX_STATUS_OK);
    Matrix out(x.size());
    ASSERT_EQ(qmx_transform_area_normalization_transform(h, view(x, ref::kRows, ref::kCols),
                                                         view(out, ref::kRows, ref::kCols)),
              QMX_STATUS_OK);
    expect_close(out, c.want, "area");
  }
}

// ---- Exact values --------------------------------------------------------------------

struct RowCase {
  const char* name;
  int32_t method;
  // x is a single row and want must have the same length, since the test passes x.size() as the
  // column count and compares element by element.
  Matrix x;
  Matrix want;
};

TEST(AreaNormalization, RowMeasures) {
  constexpr double k53 = 9007199254740992.0;  // 2^53: adding 1 is lost
  // A row is divided by its measure unless that measure is negligible, and then it is returned
  // unchanged: {1, -1} sums to 0 and {1e-11, -1e-11} has an absolute sum of 2e-11. The trapezoid
  // uses unit spacing, so {1, 3} has area (1 + 3) / 2 = 2 and becomes {0.5, 1.5}. A single value
  // spans no interval, so its area is 0 and 7 stays 7.
  const RowCase cases[] = {
      {"sum of ones", 0, {1, 1, 1, 1, 1}, {0.2, 0.2, 0.2, 0.2, 0.2}},
      {"zero sum left unscaled", 0, {1, -1}, {1, -1}},
      {"short row summed left to right", 0, {1, 3}, {0.25, 0.75}},
      // Four lanes: (x2 + x3) + (x0 + x1) = 1, then + x4 = 2 (left to right would give 1).
      {"four-lane order", 0, {1, k53, 1, -k53, 1}, {0.5, k53 / 2, 0.5, -k53 / 2, 0.5}},
      {"absolute sum", 1, {1, -3}, {0.25, -0.75}},
      {"negligible absolute sum", 1, {1e-11, -1e-11}, {1e-11, -1e-11}},
      {"trapezoid", 2, {1, 3}, {0.5, 1.5}},
      {"trapezoid of one value", 2, {7}, {7}},
      {"negligible trapezoid", 2, {1, -1}, {1, -1}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix x = c.x;
    Matrix out(x.size());
    ASSERT_EQ(qmx_pp_area_apply_method(c.method, x.data(), 1, static_cast<int64_t>(x.size()), out.data()),
              QMX_STATUS_OK);
    // EXPECT_DOUBLE_EQ accepts up to 4 ulps, so the test holds whether the kernel divides by the
    // measure or multiplies by its reciprocal.
    for (size_t j = 0; j < x.size(); ++j) EXPECT_DOUBLE_EQ(out[j], c.want[j]) << j;
  }
}

// These calls fix which argument errors the kernel reports. A null input is refused even when
// there are no rows to read, a method outside 0 to 2 and a negative row count are invalid
// arguments, and zero rows with valid pointers succeed. With a state the method is tested at
// creation, which returns null for an unknown code.
TEST(AreaNormalization, KernelStatuses) {
  double x[2] = {1, 2}, out[2];
  EXPECT_EQ(qmx_pp_area_apply_method(0, nullptr, 0, 0, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_area_apply_method(3, x, 1, 2, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_area_apply_method(-1, x, 1, 2, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_area_apply_method(0, x, -1, 2, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_area_apply_method(0, x, 0, 2, out), QMX_STATUS_OK);
  EXPECT_EQ(qmx_pp_area_state_new(3), nullptr);
  qmx_pp_area_state_t* st = qmx_pp_area_state_new(2);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(qmx_pp_area_apply(st, x, 1, 2, out), QMX_STATUS_OK);
  // The trapezoid area of {1, 2} is (1 + 2) / 2 = 1.5, so the first element becomes 1 / 1.5.
  // Method 0 would give 1 / 3, so this also shows that the state kept method 2.
  EXPECT_DOUBLE_EQ(out[0], 1.0 / 1.5);
  EXPECT_EQ(qmx_pp_area_apply(nullptr, x, 1, 2, out), QMX_STATUS_NULL_POINTER);
  qmx_pp_area_state_free(st);
}

TEST(Normalize, TypedRangeAndNormModes) {
  // The row-major data gives the columns {1, 3, 5} and {-2, 0, 2}. Both have range 4 and an evenly
  // spaced middle value, so the range map yields 0, 0.5 and 1 without rounding and the results can
  // be compared exactly.
  Matrix x = {1, -2, 3, 0, 5, 2};  // 3 x 2
  Matrix out(6);
  qmx_pp_normalize_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_normalize_create(&h, 0.0, 1.0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_normalize_transform(h, view(x, 3, 2), view(out, 3, 2)), QMX_STATUS_OK);
  EXPECT_EQ(out, (Matrix{0, 0, 0.5, 0.5, 1, 1}));
  qmx_transform_normalize_destroy(h);

  ASSERT_EQ(qmx_transform_normalize_create(&h, -1.0, 1.0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_normalize_transform(h, view(x, 3, 2), view(out, 3, 2)), QMX_STATUS_OK);
  // The squared norms are 1 + 9 + 25 = 35 for the first column and 4 + 0 + 4 = 8 for the second.
  const double n0 = std::sqrt(35.0), n1 = std::sqrt(8.0);
  // The expected values are built as x * (1 / n) because the comparison below is exact. Writing x
  // / n would round once instead of twice and could differ in the last bit.
  const Matrix want = {1 * (1 / n0), -2 * (1 / n1), 3 * (1 / n0), 0, 5 * (1 / n0), 2 * (1 / n1)};
  EXPECT_EQ(out, want);
}

TEST(SimpleScale, ColumnOntoUnitInterval) {
  Matrix x = {2, 4, 6};
  Matrix out(3);
  qmx_pp_simple_scale_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_simple_scale_create(&h), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_simple_scale_transform(h, view(x, 3, 1), view(out, 3, 1)), QMX_STATUS_OK);
  // The minimum is 2 and the range 4, so 4 maps to (4 - 2) / 4 = 0.5. These quotients are exact,
  // which allows plain equality.
  EXPECT_EQ(out, (Matrix{0, 0.5, 1}));
}

// ---- Degenerate columns: a zero range or norm counts as 1 ------------------------------

// Columns: constant 5, all zero, and a subnormal range (and norm) whose reciprocal
// overflows: it divides all the same, so that column maps as its scaled copy would.
Matrix degenerate_training() { return {5, 0, 0, 5, 0, kTiny, 5, 0, 0}; }

struct DegenerateCase {
  const char* name;
  double feature_min, feature_max;  // simple scaling when both are NaN
  Matrix same;                      // transform of the training matrix
  Matrix fresh;                     // fitted kernel applied to {6, 1, 2 kTiny}
};

TEST(DegenerateColumns, StayFiniteInStatelessAndFittedKernels) {
  const double n0 = std::sqrt(75.0);
  // In the fresh row, 6 meets the constant column 5, whose zero range counts as 1, and gives (6 -
  // 5) / 1 = 1. The 1 over the zero column also gives 1, and 2 kTiny over a range of kTiny gives
  // 2. On the target (2, 4) these become 2 + 1 * 2 = 4, again 4, and 2 + 2 * 2 = 6. In norm mode
  // the constant column is divided by sqrt(75) instead.
  const DegenerateCase cases[] = {
      {"range (0, 1)", 0, 1, {0, 0, 0, 0, 0, 1, 0, 0, 0}, {1, 1, 2}},
      {"range (2, 4)", 2, 4, {2, 2, 2, 2, 2, 4, 2, 2, 2}, {4, 4, 6}},
      {"norms", -1, 1, {5 * (1 / n0), 0, 0, 5 * (1 / n0), 0, 1, 5 * (1 / n0), 0, 0}, {6 * (1 / n0), 1, 2}},
      {"simple scaling", kNaN, kNaN, {0, 0, 0, 0, 0, 1, 0, 0, 0}, {1, 1, 2}},
  };
  for (const DegenerateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The NaN marker has to be tested with isnan, because a comparison with == is false for NaN.
    const bool simple = std::isnan(c.feature_min);
    Matrix x = degenerate_training();
    Matrix out(9);
    const qmx_status_t s =
        simple ? qmx_pp_simple_scale_apply(qmx_pp_simple_scale_state_new(), x.data(), 3, 3, out.data())
               : qmx_pp_normalize_apply_params(x.data(), 3, 3, out.data(), c.feature_min, c.feature_max);
    ASSERT_EQ(s, QMX_STATUS_OK);
    EXPECT_EQ(out, c.same);

    // A single new row, one value per column. It shows what the stored statistics do to data that
    // was not part of the fit, which the training matrix alone cannot show for the constant and
    // zero columns.
    Matrix y = {6, 1, 2 * kTiny};
    Matrix fresh(3);
    if (simple) {
      qmx_pp_simple_scale_fit_state_t* st = qmx_pp_simple_scale_fit_state_new();
      ASSERT_EQ(qmx_pp_simple_scale_fit_state_fit(st, x.data(), 3, 3), QMX_STATUS_OK);
      // This overwrites the stateless result in out, which has been checked by now. The comparison
      // after the branches therefore tests the fitted kernel against the same expected matrix.
      ASSERT_EQ(qmx_pp_simple_scale_fit_state_apply(st, x.data(), 3, 3, out.data()), QMX_STATUS_OK);
      ASSERT_EQ(qmx_pp_simple_scale_fit_state_apply(st, y.data(), 1, 3, fresh.data()), QMX_STATUS_OK);
      qmx_pp_simple_scale_fit_state_free(st);
    } else {
      qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(c.feature_min, c.feature_max);
      ASSERT_EQ(qmx_pp_normalize_state_fit(st, x.data(), 3, 3), QMX_STATUS_OK);
      ASSERT_EQ(qmx_pp_normalize_apply(st, x.data(), 3, 3, out.data()), QMX_STATUS_OK);
      ASSERT_EQ(qmx_pp_normalize_apply(st, y.data(), 1, 3, fresh.data()), QMX_STATUS_OK);
      // The saved statistics stay the raw ones.
      if (c.feature_min == 0) {
        qmx_state_writer_s w;
        ASSERT_EQ(qmx_pp_normalize_state_save(st, &w), QMX_STATUS_OK);
        qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
        double lo[3], hi[3];
        // The saved bytes hold the minima first and the maxima second, and each read moves the
        // reader forward, so the two reads must keep this order.
        ASSERT_EQ(qmx_state_read_f64_array(&r, lo, 3), 1);
        ASSERT_EQ(qmx_state_read_f64_array(&r, hi, 3), 1);
        // The constant column is saved as minimum 5 and maximum 5. Replacing its zero range by 1
        // happens when the factors are derived, so a reloaded state can derive them again from the
        // same numbers.
        EXPECT_EQ(Matrix(lo, lo + 3), (Matrix{5, 0, 0}));
        EXPECT_EQ(Matrix(hi, hi + 3), (Matrix{5, 0, kTiny}));
      }
      qmx_pp_normalize_state_free(st);
    }
    EXPECT_EQ(out, c.same);
    EXPECT_EQ(fresh, c.fresh);
  }
}

// ---- Ranges beyond the doubles: finite in, finite out ----------------------------------

// Column 0 is small, column 1 spans both signs' 1e308. Where the plain map overflows (the
// column's range, the target range or their quotient), the column is mapped in halves; the
// exact map sends [min, max] onto the target range, ends included.
TEST(ExtremeRanges, RangeMapsStayFiniteInStatelessAndFittedKernels) {
  const Matrix x = {0.1, -1e308, 0.2, 1e308, 0.3, 0.0, 0.15, 5.0};  // 4 x 2
  struct Case {
    const char* name;
    double feature_min, feature_max;  // simple scaling when both are NaN
    Matrix want;
  };
  // Column 1 has the range 1e308 - (-1e308), which overflows to infinity, but halving both ends
  // first gives 5e307 + 5e307 = 1e308. In column 0 the value 0.15 lies a quarter of the way from
  // 0.1 to 0.3, so it maps to 2.5e307 on (0, 1e308) and to about 7.5e307 on the inverted target.
  // The value 5.0 in column 1 is negligible beside 1e308 and lands on the middle.
  const Case cases[] = {
      {"(0, 1e308)", 0, 1e308, {0, 0, 5e307, 1e308, 1e308, 5e307, 2.5e307, 5e307}},
      {"(-1e308, 1e308)", -1e308, 1e308, {-1e308, -1e308, 0, 1e308, 1e308, 0, -5e307, 0}},
      {"(1e308, 2), inverted", 1e308, 2, {1e308, 1e308, 5e307, 2, 2, 5e307, 7.5e307, 5e307}},
      {"(-DBL_MAX, DBL_MAX)", -DBL_MAX, DBL_MAX, {-DBL_MAX, -DBL_MAX, 0, DBL_MAX, DBL_MAX, 0, -DBL_MAX / 2, 0}},
      {"simple scaling", kNaN, kNaN, {0, 0, 0.5, 1, 1, 0.5, 0.25, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool simple = std::isnan(c.feature_min);
    Matrix in = x;
    Matrix stateless(8), fitted(8);
    if (simple) {
      ASSERT_EQ(qmx_pp_simple_scale_apply(qmx_pp_simple_scale_state_new(), in.data(), 4, 2, stateless.data()),
                QMX_STATUS_OK);
      qmx_pp_simple_scale_fit_state_t* st = qmx_pp_simple_scale_fit_state_new();
      ASSERT_EQ(qmx_pp_simple_scale_fit_state_fit(st, in.data(), 4, 2), QMX_STATUS_OK);
      ASSERT_EQ(qmx_pp_simple_scale_fit_state_apply(st, in.data(), 4, 2, fitted.data()), QMX_STATUS_OK);
      qmx_pp_simple_scale_fit_state_free(st);
    } else {
      ASSERT_EQ(qmx_pp_normalize_apply_params(in.data(), 4, 2, stateless.data(), c.feature_min, c.feature_max),
                QMX_STATUS_OK);
      qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(c.feature_min, c.feature_max);
      ASSERT_EQ(qmx_pp_normalize_state_fit(st, in.data(), 4, 2), QMX_STATUS_OK);
      ASSERT_EQ(qmx_pp_normalize_apply(st, in.data(), 4, 2, fitted.data()), QMX_STATUS_OK);
      qmx_pp_normalize_state_free(st);
    }
    // The stateless and fitted paths must take the same decision between the plain map and the
    // halved one, and round alike, so their results are compared as bits and not within a
    // tolerance.
    expect_same_bits(stateless, fitted);
    // Within a few roundings of the target range's magnitude.
    const double scale = simple ? 1.0 : std::fmax(std::fabs(c.feature_min), std::fabs(c.feature_max));
    for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(stateless[k], c.want[k], 1e-15 * scale) << "element " << k;
    // The training ends land on the target range's ends exactly.
    EXPECT_EQ(stateless[1], simple ? 0.0 : c.feature_min);
    // Element 3 is row 1 of column 1, which holds that column's maximum 1e308, and element 1 holds
    // its minimum -1e308. The tolerance above would let an end miss its target by a few ulps, so
    // the ends are tested for equality.
    EXPECT_EQ(stateless[3], simple ? 1.0 : c.feature_max);
  }
  // A map to an infinite or NaN end has no finite value: create refuses it.
  for (const auto& pair : {std::pair{0.0, kInf}, std::pair{-kInf, 1.0}, std::pair{kNaN, 1.0}}) {
    // The handle starts as a non-null dummy that is never dereferenced. Finding it null after the
    // call proves that a refused create clears the output, which a handle starting at null could
    // not show.
    qmx_pp_normalize_handle_t* h = reinterpret_cast<qmx_pp_normalize_handle_t*>(&h);
    EXPECT_EQ(qmx_transform_normalize_create(&h, pair.first, pair.second), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }
}

// ---- Columns and targets at the bottom of the doubles ------------------------------------

// The exact maps, in x87 extended precision (64-bit significand, exponents to 1e-4951):
// every input is exact there and each step rounds at 2^-64, far below the bound tested.
static_assert(LDBL_MANT_DIG == 64 && LDBL_MIN_EXP < -16000);

// Range maps of narrow targets over wide ranges and of subnormal ranges, and norms of
// all-subnormal columns, through the stateless and fitted kernels (the same bits), the typed
// transform and a saved and reloaded state.
//
// The bound, u = 2^-53, W = feature_max - feature_min, exact t = (x - lo) / (hi - lo) W, so
// |t| <= |W| on [lo, hi]. A column whose plain factor W / (hi - lo) falls below 2^-1024, or
// whose range is nonzero with an infinite reciprocal, is mapped by parts: frexp takes dx,
// the range and W apart exactly, (a / b) c rounds twice, dx = x - lo once (exact when it is
// subnormal), ldexp at most once more by 2^-1075 below the normal range, and the addition of
// feature_min once: |out - exact| <= 3.01 u |W| + 2^-1075 + u |out|. The plain map, kept for
// factors of at least 2^-1024 (which lose at most 2^-51 = 2u to the subnormals), rounds its
// range, W and quotient, dx and the product: 7.01 u |W| + 2^-1075 + u |out|. Tested:
// 8 u |W| + u |out| + 2^-1074. The stateless transform forms the norm n in the column's own
// unit, where nothing leaves the normal range: 8 u |x / n|. The fitted norm is stored as a
// double: one that would be rounded onto the subnormal grid (up to 5 % off for three rows)
// is refused (7), and one that is exact there keeps the stateless bound.
TEST(ExtremeRanges, NarrowTargetsAndSubnormalColumnsMapExactlyEnough) {
  // This is the unit roundoff of a double: one correctly rounded operation in the normal range is
  // off by at most u times its result.
  constexpr double u = 0x1p-53;
  struct Case {
    const char* name;
    Matrix column;                    // 3 values
    double feature_min, feature_max;  // simple scaling when both are NaN
    qmx_status_t fit = QMX_STATUS_OK;
  };
  // In the second case the plain factor is 3e-120 / 2e200 = 1.5e-320, a subnormal with few digits
  // left, so the column must be mapped by parts: 1e200 is half the range and gives 1.5e-120. Among
  // the norm cases, 1, 2 and 3 subnormal ulps have the norm sqrt(14) = 3.74 ulps, which no double
  // holds, so the fit is refused. The values 3 and 4 have a norm of exactly 5 ulps, which can be
  // stored.
  const Case cases[] = {
      {"wide range onto a narrow target near the bottom", {-1e300, 0, 1e300}, 1e-300, 2e-300},
      {"factor in the subnormals", {0, 1e200, 2e200}, 0, 3e-120},
      {"target width subnormal", {0, 1, 3}, 0, 1e-310},
      {"negative target", {1, -2, 0.5}, -1e-200, -3e-200},
      {"subnormal column onto (0, 1)", {1e-310, 2e-310, 3e-310}, 0, 1},
      {"two subnormal ulps onto (2, 4)", {0, 0x1p-1074, 0x1p-1073}, 2, 4},
      {"subnormal column, simple scaling", {3e-310, 1e-310, 2e-310}, kNaN, kNaN},
      {"subnormal column, norms", {1e-310, 2e-310, 3e-310}, -1, 1, QMX_STATUS_NUMERICAL_FAILURE},
      {"1, 2, 3 subnormal ulps, norms", {0x1p-1074, 0x1p-1073, 0x3p-1074}, -1, 1, QMX_STATUS_NUMERICAL_FAILURE},
      {"one subnormal ulp, norms", {0x1p-1074, 0, 0}, -1, 1},
      {"a subnormal 3-4-5 column, norms", {0x3p-1074, 0x4p-1074, 0}, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool simple = std::isnan(c.feature_min);
    // The mode is asked from the library's own predicate, so the reference formula below follows
    // the same rule as the kernels. Simple scaling is excluded first because its markers are NaN.
    const bool norms = !simple && qmx::pp::normalize_norm_mode(c.feature_min, c.feature_max);
    const double fmin = simple ? 0.0 : c.feature_min, fmax = simple ? 1.0 : c.feature_max;
    Matrix x = c.column;
    Matrix stateless(3), fitted(3), typed(3), reloaded(3);
    if (simple) {
      ASSERT_EQ(qmx_pp_simple_scale_apply(qmx_pp_simple_scale_state_new(), x.data(), 3, 1, stateless.data()),
                QMX_STATUS_OK);
      qmx_pp_simple_scale_fit_state_t* st = qmx_pp_simple_scale_fit_state_new();
      ASSERT_EQ(qmx_pp_simple_scale_fit_state_fit(st, x.data(), 3, 1), QMX_STATUS_OK);
      ASSERT_EQ(qmx_pp_simple_scale_fit_state_apply(st, x.data(), 3, 1, fitted.data()), QMX_STATUS_OK);
      qmx_pp_simple_scale_fit_state_free(st);
      qmx_pp_simple_scale_handle_t* h = nullptr;
      ASSERT_EQ(qmx_transform_simple_scale_create(&h), QMX_STATUS_OK);
      ASSERT_EQ(qmx_transform_simple_scale_transform(h, view(x, 3, 1), view(typed, 3, 1)), QMX_STATUS_OK);
      // Saving and loading is exercised here for the normalize state only. Copying the fitted
      // result makes the later comparison of fitted and reloaded hold for simple scaling as well.
      reloaded = fitted;
    } else {
      ASSERT_EQ(qmx_pp_normalize_apply_params(x.data(), 3, 1, stateless.data(), fmin, fmax), QMX_STATUS_OK);
      qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(fmin, fmax);
      // Where the table expects a refusal, fitted and reloaded keep their initial zeros. They are
      // left out of the later comparisons through fitted_ok, while the stateless and typed
      // transforms are still held to the full bound.
      ASSERT_EQ(qmx_pp_normalize_state_fit(st, x.data(), 3, 1), c.fit);
      if (c.fit == QMX_STATUS_OK) {
        ASSERT_EQ(qmx_pp_normalize_apply(st, x.data(), 3, 1, fitted.data()), QMX_STATUS_OK);
        qmx_state_writer_s w;
        ASSERT_EQ(qmx_pp_normalize_state_save(st, &w), QMX_STATUS_OK);
        // The saved bytes contain the column statistics but not the target range. The receiving
        // state must therefore be created with the same fmin and fmax, or it would map the same
        // statistics onto another target.
        qmx_pp_normalize_state_t* back = qmx_pp_normalize_state_new(fmin, fmax);
        qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
        ASSERT_EQ(qmx_pp_normalize_state_load(back, &r, 1), QMX_STATUS_OK);
        ASSERT_EQ(qmx_pp_normalize_apply(back, x.data(), 3, 1, reloaded.data()), QMX_STATUS_OK);
        qmx_pp_normalize_state_free(back);
      } else {
        EXPECT_EQ(st->fitted, 0);
      }
      qmx_pp_normalize_state_free(st);
      qmx_pp_normalize_handle_t* h = nullptr;
      ASSERT_EQ(qmx_transform_normalize_create(&h, fmin, fmax), QMX_STATUS_OK);
      ASSERT_EQ(qmx_transform_normalize_transform(h, view(x, 3, 1), view(typed, 3, 1)), QMX_STATUS_OK);
      qmx_transform_normalize_destroy(h);
    }
    const bool fitted_ok = c.fit == QMX_STATUS_OK;
    expect_same_bits(stateless, typed);
    if (fitted_ok) expect_same_bits(fitted, reloaded);
    // In norm mode the two paths may differ in the last bits: the stateless transform works in the
    // column's own unit, while the fitted kernel goes through a norm stored as a double. There
    // each is held to the error bound separately.
    if (!norms) expect_same_bits(stateless, fitted);

    long double lo = x[0], hi = x[0], sum = 0.0L;
    for (const double v : x) {
      lo = std::fmin(lo, static_cast<long double>(v));
      hi = std::fmax(hi, static_cast<long double>(v));
      // Casting one factor makes the product extended. In plain double arithmetic the square of
      // 1e-310 would underflow to 0 and the reference norm would be lost.
      sum += static_cast<long double>(v) * v;
    }
    const long double norm = std::sqrt(sum);
    for (size_t k = 0; k < 3; ++k) {
      long double want = 0.0L;
      double tol = 0.0;
      if (norms) {
        want = x[k] / norm;
        // This bound is purely relative, so a zero element has tolerance 0 and must come out as
        // exactly zero.
        tol = 8 * u * std::fabs(static_cast<double>(want));
        if (fitted_ok) {
          EXPECT_LE(std::fabs(static_cast<long double>(fitted[k]) - want), tol)
              << "fitted element " << k << ": " << fitted[k] << " vs " << static_cast<double>(want);
        }
      } else {
        // Dividing by the range first keeps the quotient between 0 and 1 for these inputs. One end
        // of the target is cast before the subtraction, so the width is formed in extended
        // precision and not rounded to a double.
        want = fmin + (x[k] - lo) / (hi - lo) * (static_cast<long double>(fmax) - fmin);
        // The last term is one subnormal ulp. Without it the bound would fall below the spacing of
        // the doubles for a target as narrow as 1e-310, and a correctly rounded result could fail.
        tol = 8 * u * std::fabs(fmax - fmin) + u * std::fabs(static_cast<double>(want)) + 0x1p-1074;
      }
      EXPECT_LE(std::fabs(static_cast<long double>(stateless[k]) - want), tol)
          << "element " << k << ": " << stateless[k] << " vs " << static_cast<double>(want);
    }
  }
}

// Division by the column norms at every scale of a column: copies of one column times 2^k,
// from its subnormal copies to its largest doubles, side by side in one matrix. Where the
// norm or its reciprocal leaves the normal range the column is normalised in its own
// power-of-two unit, so every copy gets the bits of the copy in ordinary units (k = 0),
// which the plain division keeps, and x / |x| to a few ulps: the squares, their sum, the
// root, the reciprocal and the product round, (rows / 2 + 4) u |x / |x|| at most. Rounding
// the norm onto the subnormal grid first was 5 % off for [1, 2, 3] 2^-1074. A zero column
// stays zero (its norm counts as 1).
TEST(ExtremeRanges, ColumnNormsAtEveryScaleOfTheColumn) {
  constexpr double u = 0x1p-53;
  constexpr double kTop = 0x1p53 - 1;  // DBL_MAX = kTop 2^971
  struct Case {
    const char* name;
    Matrix column;  // integers, exact at every scale 2^k tried
  };
  // The columns are chosen for different rounding behaviour: 300 and 400 have the exact norm 500,
  // most others an irrational one. The largest mantissas leave no spare bits, and in the column
  // with 1 beside multiples of 2^60 the small value hardly affects the norm but must still be
  // divided correctly.
  const Case cases[] = {
      {"1, 2, 3", {1, 2, 3}},
      {"mixed signs", {5, -7, 11, 2}},
      {"3-4-5", {300, 400}},
      {"mixed signs, wide", {1234, -567, 89}},
      {"four values", {1749, 851, 594, 2321}},
      {"a single value", {-3}},
      {"a zero beside a tiny value", {0x1p60 * 3, 0, 0x1p60 * 4, 1}},
      {"the largest mantissas", {kTop, -kTop, kTop}},
      {"a zero column", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows = static_cast<int64_t>(c.column.size());
    double top = 0.0;
    long double squares = 0.0L;
    for (const double v : c.column) {
      top = std::fmax(top, std::fabs(v));
      squares += static_cast<long double>(v) * v;
    }
    // Every scale from the least at which the column is exact to the largest finite one.
    const int highest = top == 0.0 ? 1023 : 1023 - std::ilogb(top);
    // Scale 0 must stay first, because column 0 of the matrix is the copy the others are compared
    // with. For {300, 400}, ilogb(400) is 8 and highest is 1015, so 400 becomes 1.5625 * 2^1023,
    // still finite, while one more doubling would overflow. A zero column has no exponent and
    // takes 1023 directly.
    const std::vector<int> scales = {0, -1074, -1060, -1045, -1024, -1022, -1000, -600, 600, highest - 1, highest};
    Matrix x(static_cast<size_t>(rows) * scales.size());
    const int64_t cols = static_cast<int64_t>(scales.size());
    for (int64_t i = 0; i < rows; ++i) {
      // Each scaled copy becomes one column, so a single call handles subnormal, ordinary and huge
      // columns together. The kernel therefore has to choose its unit per column and not per
      // matrix.
      for (int64_t j = 0; j < cols; ++j) x[i * cols + j] = std::ldexp(c.column[i], scales[j]);
    }
    Matrix out(x.size()), typed(x.size()), in_place = x;
    ASSERT_EQ(qmx_pp_normalize_apply_params(x.data(), rows, cols, out.data(), -1.0, 1.0), QMX_STATUS_OK);
    // The input and output pointers are the same here. The norms have to be complete before the
    // first element is overwritten, or later rows would contribute normalised values to them.
    ASSERT_EQ(qmx_pp_normalize_apply_params(in_place.data(), rows, cols, in_place.data(), -1.0, 1.0), QMX_STATUS_OK);
    qmx_pp_normalize_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_normalize_create(&h, -1.0, 1.0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_transform_normalize_transform(h, view(x, rows, cols), view(typed, rows, cols)), QMX_STATUS_OK);
    qmx_transform_normalize_destroy(h);
    expect_same_bits(out, typed);
    expect_same_bits(out, in_place);
    const long double norm = std::sqrt(squares);
    for (int64_t i = 0; i < rows; ++i) {
      // The reference uses the unscaled integers, since multiplying a column by 2^k multiplies its
      // norm by the same factor and leaves the quotient unchanged. One expected value per row
      // therefore serves the whole range of scales.
      const long double want = norm == 0.0L ? 0.0L : c.column[i] / norm;
      const double tol = (static_cast<double>(rows) / 2 + 4) * u * std::fabs(static_cast<double>(want));
      for (int64_t j = 0; j < cols; ++j) {
        // Equality with the first column is stricter than the tolerance test that follows. It
        // catches a scale that takes a different rounding path even when the result is still
        // accurate.
        EXPECT_EQ(out[i * cols + j], out[i * cols]) << "row " << i << " at 2^" << scales[j];
        EXPECT_LE(std::fabs(static_cast<long double>(out[i * cols + j]) - want), tol)
            << "row " << i << " at 2^" << scales[j] << ": " << out[i * cols + j] << " vs " << static_cast<double>(want);
      }
    }
    // The fitted kernel, one copy at a time. Its norm is saved as a double, so it refuses (7)
    // a copy whose norm is no double (past the largest, or between the subnormals) rather
    // than map it to zeros or several percent off; what it fits maps within (rows / 2 + 8) u
    // of x / |x| (the reciprocal of a norm past 2^1022 is subnormal and loses up to 2 bits),
    // and saves and loads to the same bits.
    for (int64_t j = 0; j < cols; ++j) {
      // Fitting the copies separately ties each status to one scale. In a joint fit, one column
      // with an unusable norm would hide which of the others can be fitted.
      Matrix copy(static_cast<size_t>(rows)), fitted(copy.size()), reloaded(copy.size());
      for (int64_t i = 0; i < rows; ++i) copy[i] = x[i * cols + j];
      qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(-1.0, 1.0);
      const qmx_status_t s = qmx_pp_normalize_state_fit(st, copy.data(), rows, 1);
      if (s != QMX_STATUS_OK) {
        qmx_pp_normalize_state_free(st);
        EXPECT_EQ(s, QMX_STATUS_NUMERICAL_FAILURE) << "at 2^" << scales[j];
        // The extended type has a much wider exponent range, so the scaled norm neither overflows
        // nor loses digits here, even where no double could hold it.
        const long double scaled = std::ldexp(norm, scales[j]);
        // The comparison with DBL_MAX comes first, so the cast is made only for values in the
        // range of a double. Casting back and comparing then tells whether the norm was held
        // exactly: sqrt(14) subnormal ulps fails, 5 ulps passes.
        const bool a_double = scaled <= DBL_MAX && static_cast<double>(scaled) == scaled;
        // A refusal is accepted in two situations: the norm exceeds the largest double, or it is
        // subnormal and falls between two doubles. An inexact norm in the normal range is no
        // excuse, because ordinary rounding costs it at most one unit roundoff.
        EXPECT_TRUE(scaled > DBL_MAX || (scaled < DBL_MIN && !a_double))
            << "refused at 2^" << scales[j] << ", norm " << static_cast<double>(scaled);
        continue;
      }
      ASSERT_EQ(qmx_pp_normalize_apply(st, copy.data(), rows, 1, fitted.data()), QMX_STATUS_OK);
      qmx_state_writer_s w;
      ASSERT_EQ(qmx_pp_normalize_state_save(st, &w), QMX_STATUS_OK);
      qmx_pp_normalize_state_free(st);
      qmx_pp_normalize_state_t* back = qmx_pp_normalize_state_new(-1.0, 1.0);
      qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
      ASSERT_EQ(qmx_pp_normalize_state_load(back, &r, 1), QMX_STATUS_OK) << "at 2^" << scales[j];
      ASSERT_EQ(qmx_pp_normalize_apply(back, copy.data(), rows, 1, reloaded.data()), QMX_STATUS_OK);
      qmx_pp_normalize_state_free(back);
      expect_same_bits(fitted, reloaded);
      for (int64_t i = 0; i < rows; ++i) {
        const long double want = norm == 0.0L ? 0.0L : c.column[i] / norm;
        // The allowance is wider than for the stateless transform, 9.5 u instead of 5.5 u for
        // three rows, because the norm passes through a stored double and its reciprocal.
        const double tol = (static_cast<double>(rows) / 2 + 8) * u * std::fabs(static_cast<double>(want));
        EXPECT_LE(std::fabs(static_cast<long double>(fitted[i]) - want), tol)
            << "fitted row " << i << " at 2^" << scales[j] << ": " << fitted[i] << " vs " << static_cast<double>(want);
      }
    }
  }
}

// Norms from squares that overflow or lose their digits below the normal range are summed
// scaled; means whose sum overflows are summed scaled.
TEST(ExtremeRanges, NormsAndMeansOfHugeAndTinyColumns) {
  // The columns are {3e200, 4e200}, {3e-170, 4e-170} and {1e308, 1e308}. Plain squares would reach
  // 9e400 and overflow in the first, and 9e-340 and vanish in the second, although the norms 5e200
  // and 5e-170 are ordinary doubles. The third has the norm 1.41e308, just below the largest
  // double.
  Matrix x = {3e200, 3e-170, 1e308, 4e200, 4e-170, 1e308};  // 2 x 3
  Matrix out(6);
  ASSERT_EQ(qmx_pp_normalize_apply_params(x.data(), 2, 3, out.data(), -1.0, 1.0), QMX_STATUS_OK);
  const Matrix want = {0.6, 0.6, 1 / std::sqrt(2.0), 0.8, 0.8, 1 / std::sqrt(2.0)};
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(out[k], want[k], 1e-15) << "element " << k;
  qmx_pp_normalize_state_t* st = qmx_pp_normalize_state_new(-1.0, 1.0);
  ASSERT_EQ(qmx_pp_normalize_state_fit(st, x.data(), 2, 3), QMX_STATUS_OK);
  // In norm mode col_max holds the column norms and not the maxima: the largest value here is
  // 4e200 but the stored number is 5e200. The tolerance of 1e186 corresponds to a relative error
  // of 2e-15.
  EXPECT_NEAR(st->col_max[0], 5e200, 1e186);
  EXPECT_NEAR(st->col_max[1], 5e-170, 1e-184);
  EXPECT_TRUE(std::isfinite(st->col_max[2]));
  qmx_pp_normalize_state_free(st);

  qmx_pp_baseline_state_t* base = qmx_pp_baseline_state_new();
  // Each column adds up to 3e308 in magnitude, which overflows, while its mean 1e308 is
  // representable. The means are expected exactly because the column's values are all equal.
  Matrix huge = {1e308, -1e308, 1e308, -1e308, 1e308, -1e308};  // 3 x 2
  ASSERT_EQ(qmx_pp_baseline_state_fit(base, huge.data(), 3, 2), QMX_STATUS_OK);
  EXPECT_EQ(base->means[0], 1e308);
  EXPECT_EQ(base->means[1], -1e308);
  qmx_pp_baseline_state_free(base);
}

// ---- Logarithm ---------------------------------------------------------------------------

TEST(LogTransform, CreateRefusesOnlyUnusableValues) {
  // Base 0 stands for the natural logarithm. Base 1 is refused since log 1 = 0 would become the
  // divisor, and a min_value of zero or below is refused since it is the floor whose logarithm
  // must exist. NaN in both places is accepted.
  const struct {
    double base, min_value;
    qmx_status_t want;
  } cases[] = {
      {1.0, 1e-8, QMX_STATUS_INVALID_ARGUMENT},
      {-2.0, 1e-8, QMX_STATUS_INVALID_ARGUMENT},
      {0.0, 0.0, QMX_STATUS_INVALID_ARGUMENT},
      {0.0, -1.0, QMX_STATUS_INVALID_ARGUMENT},
      {0.0, 1e-8, QMX_STATUS_OK},
      {kNaN, kNaN, QMX_STATUS_OK},
      {10.0, 1e-8, QMX_STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    qmx_pp_log_handle_t* h = nullptr;
    // The arguments after the handle are base, offset, the auto_offset flag and min_value. The
    // kernel constructor qmx_pp_log_state_new takes the flag first, so the two lists cannot be
    // exchanged.
    EXPECT_EQ(qmx_transform_log_transform_create(&h, c.base, 0.0, 1, c.min_value), c.want);
    EXPECT_EQ(h == nullptr, c.want != QMX_STATUS_OK);
    // The refused rows arrive here with a null handle, so this loop also relies on destroy
    // accepting null.
    qmx_transform_log_transform_destroy(h);
  }
  EXPECT_EQ(qmx_transform_log_transform_create(nullptr, 0, 0, 1, 1e-8), QMX_STATUS_NULL_POINTER);
}

TEST(LogTransform, AutoOffsetLiftsTheMinimumToMinValue) {
  qmx_pp_log_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_log_transform_create(&h, 10.0, 0.0, 1, 1e-8), QMX_STATUS_OK);
  Matrix x = {-1, 0, 9};
  Matrix out(3);
  // Unfitted with auto_offset: an empty matrix is fine, a real one is not.
  EXPECT_EQ(qmx_transform_log_transform_transform(h, view(x, 0, 3), view(out, 0, 3)), QMX_STATUS_OK);
  // With auto_offset the shift depends on the data, so there is nothing to add to a real row
  // before a fit has measured the minimum.
  EXPECT_EQ(qmx_transform_log_transform_transform(h, view(x, 1, 3), view(out, 1, 3)), QMX_STATUS_NOT_FITTED);
  int32_t fitted = -1;
  ASSERT_EQ(qmx_transform_log_transform_is_fitted(h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 0);

  ASSERT_EQ(qmx_transform_log_transform_fit(h, view(x, 1, 3)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_log_transform_is_fitted(h, &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  // The configured offset is 0 and the minimum -1, so the offset is raised by 1e-8 - (-1), which
  // moves the lowest value to min_value.
  EXPECT_EQ(h->state->fitted_offset, 1.0 + 1e-8);
  ASSERT_EQ(qmx_transform_log_transform_transform(h, view(x, 1, 3), view(out, 1, 3)), QMX_STATUS_OK);
  // Adding -1 to the stored 1 + 1e-8 cancels nearly all digits. What remains is 1e-8 with a
  // relative error near 1e-8, so the logarithm is close to -8 but not exact, and the tolerance has
  // to be this wide.
  EXPECT_NEAR(out[0], -8.0, 1e-6);
  EXPECT_DOUBLE_EQ(out[1], std::log(1.0 + 1e-8) / std::log(10.0));
  EXPECT_NEAR(out[2], 1.0, 1e-8);
  qmx_transform_log_transform_destroy(h);
}

TEST(LogTransform, FixedOffsetBasesAndFloor) {
  // The base given as 0 and the base given as e must lead to the same natural logarithm. With
  // offset 1 the input 1 becomes 2, which gives log(2) for both and exactly 1 in base 2.
  const struct {
    const char* name;
    double base;
    double want;  // for x = 1 with offset 1
  } cases[] = {
      {"natural (0)", 0.0, std::log(2.0)}, {"natural (e)", 2.718281828459045, std::log(2.0)}, {"base 2", 2.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_pp_log_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_log_transform_create(&h, c.base, 1.0, 0, 0.5), QMX_STATUS_OK);
    // With offset 1 the inputs shift to 2, 0, -2 and NaN. The zero and the negative value are
    // lifted to the floor 0.5 before the logarithm, whereas NaN has to pass through and must not
    // be turned into the floor.
    Matrix x = {1, -1, -3, kNaN};
    Matrix out(4);
    // Without auto_offset no fit is needed.
    ASSERT_EQ(qmx_transform_log_transform_transform(h, view(x, 1, 4), view(out, 1, 4)), QMX_STATUS_OK);
    const double scale = c.base == 2.0 ? std::log(2.0) : 1.0;
    EXPECT_DOUBLE_EQ(out[0], c.want);
    EXPECT_DOUBLE_EQ(out[1], std::log(0.5) / scale);  // shifted value 0 -> log(min_value)
    EXPECT_DOUBLE_EQ(out[2], std::log(0.5) / scale);
    EXPECT_TRUE(std::isnan(out[3]));
    qmx_transform_log_transform_destroy(h);
  }
}

TEST(LogTransform, KernelFitRules) {
  // The arguments are the auto_offset flag, base 0, offset 2 and min_value 1e-3. The same state is
  // fitted repeatedly below, so each successful fit has to start from the configured offset 2 and
  // not from the previous result.
  qmx_pp_log_state_t* st = qmx_pp_log_state_new(1, 0.0, 2.0, 1e-3);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(qmx_pp_log_state_fit(nullptr, nullptr, 1, 1), QMX_STATUS_NULL_POINTER);
  // The order of the tests shows here: a negative row count is reported before the null data
  // pointer, and the pointer matters only once there are rows to read.
  EXPECT_EQ(qmx_pp_log_state_fit(st, nullptr, -1, 1), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_log_state_fit(st, nullptr, 1, 1), QMX_STATUS_NULL_POINTER);
  // Empty data: the offset as given.
  ASSERT_EQ(qmx_pp_log_state_fit(st, nullptr, 0, 3), QMX_STATUS_OK);
  EXPECT_EQ(st->fitted_offset, 2.0);
  // A positive minimum keeps the offset, a lower one raises it.
  Matrix positive = {1, 2, 3};
  ASSERT_EQ(qmx_pp_log_state_fit(st, positive.data(), 1, 3), QMX_STATUS_OK);
  EXPECT_EQ(st->fitted_offset, 2.0);
  Matrix low = {-5, 1, 3};
  ASSERT_EQ(qmx_pp_log_state_fit(st, low.data(), 1, 3), QMX_STATUS_OK);
  // The lowest value -5 plus the offset 2 is -3, so the offset grows by 1e-3 + 3 to about 5.001.
  // The expression repeats this order of operations because the comparison is exact.
  EXPECT_EQ(st->fitted_offset, 2.0 + (1e-3 - (-3.0)));
  // A value that is not finite, first or later, is refused and the offset kept.
  for (Matrix bad : {Matrix{kNaN, -9, 3}, Matrix{-9, kNaN, 3}, Matrix{-9, 3, kInf}, Matrix{3, -kInf, -9}}) {
    EXPECT_EQ(qmx_pp_log_state_fit(st, bad.data(), 1, 3), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(st->fitted_offset, 2.0 + (1e-3 - (-3.0)));
  }
  qmx_pp_log_state_free(st);
  // An offset raised beyond the largest double: 7, and the fit before it stays.
  qmx_pp_log_state_t* big = qmx_pp_log_state_new(1, 0.0, 1e308, 1e308);
  ASSERT_EQ(qmx_pp_log_state_fit(big, positive.data(), 1, 3), QMX_STATUS_OK);
  Matrix far = {-1.7e308};
  // The value -1.7e308 shifted by 1e308 is -7e307, so reaching min_value 1e308 needs a raise of
  // 1.7e308. The new offset would be 2.7e308, beyond the largest double.
  EXPECT_EQ(qmx_pp_log_state_fit(big, far.data(), 1, 1), QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(big->fitted_offset, 1e308);
  qmx_pp_log_state_free(big);
}

// ---- Baseline centring -------------------------------------------------------------------

TEST(BaselineCenter, FitTransformAndInverse) {
  qmx_pp_baseline_handle_t* h = nullptr;
  ASSERT_EQ(qmx_transform_baseline_center_create(&h), QMX_STATUS_OK);
  Matrix x = {1, 10, 3, 20, 8, 60};
  Matrix out(6), back(6);
  EXPECT_EQ(qmx_transform_baseline_center_transform(h, view(x, 3, 2), view(out, 3, 2)), QMX_STATUS_NOT_FITTED);
  // A column without rows has no mean, so fitting zero rows is an invalid argument and not an
  // empty success.
  EXPECT_EQ(qmx_transform_baseline_center_fit(h, view(x, 0, 2)), QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(qmx_transform_baseline_center_fit(h, view(x, 3, 2)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_baseline_center_transform(h, view(x, 3, 2), view(out, 3, 2)), QMX_STATUS_OK);
  // The columns {1, 3, 8} and {10, 20, 60} have the means 4 and 30. Small integers keep the sums
  // and differences exact, so the inverse below must give back x without tolerance.
  EXPECT_EQ(out, (Matrix{-3, -20, -1, -10, 4, 30}));
  ASSERT_EQ(qmx_transform_baseline_center_inverse_transform(h, view(out, 3, 2), view(back, 3, 2)), QMX_STATUS_OK);
  EXPECT_EQ(back, x);
  Matrix wide(3);
  EXPECT_EQ(qmx_transform_baseline_center_transform(h, view(wide, 1, 3), view(wide, 1, 3)), QMX_STATUS_SHAPE_MISMATCH);
  // The width is tested in the kernel as well as in the typed transform, since the kernel can be
  // called directly with a raw pointer and would otherwise read means beyond the two that were
  // fitted.
  EXPECT_EQ(qmx_pp_baseline_state_apply(h->state, wide.data(), 1, 3, wide.data()), QMX_STATUS_SHAPE_MISMATCH);
  EXPECT_EQ(qmx_pp_baseline_state_apply(h->state, wide.data(), -1, 2, wide.data()), QMX_STATUS_INVALID_ARGUMENT);
  qmx_transform_baseline_center_destroy(h);
}

// ---- Typed interface: views, handles and allocation ---------------------------------------

using Run = qmx_status_t (*)(qmx_matrix_view_t X, qmx_matrix_view_t out);

// Each row ties a name to a function that creates a handle, runs one transform and returns its
// status. The tests can then treat the different transforms alike and vary only the views.
struct TypedCase {
  const char* name;
  Run run;
  char order;  // 'A' or 'B'
};

qmx_status_t run_baseline(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_baseline_handle_t* h = nullptr;
  // A failed create is reported as an internal error, a status the tests do not expect, so a
  // broken setup cannot pass for the view error under test. The run_ functions below follow the
  // same convention.
  if (qmx_transform_baseline_center_create(&h) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  Matrix fit = train();
  // The training data fixes the fitted width at kCols, so views passed to a successful run need
  // that many columns. The fit status is not examined here: if the fit failed, the transform would
  // return the not-fitted status.
  qmx_transform_baseline_center_fit(h, view(fit, ref::kRows, ref::kCols));
  const qmx_status_t s = qmx_transform_baseline_center_transform(h, X, out);
  qmx_transform_baseline_center_destroy(h);
  return s;
}
qmx_status_t run_log(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_log_handle_t* h = nullptr;
  // The auto_offset flag is 0, so the configured offset applies and the transform can run without
  // a fit.
  if (qmx_transform_log_transform_create(&h, 0.0, 0.0, 0, 1e-8) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  const qmx_status_t s = qmx_transform_log_transform_transform(h, X, out);
  qmx_transform_log_transform_destroy(h);
  return s;
}
qmx_status_t run_normalize_range(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_normalize_handle_t* h = nullptr;
  if (qmx_transform_normalize_create(&h, -2.0, 3.0) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  const qmx_status_t s = qmx_transform_normalize_transform(h, X, out);
  qmx_transform_normalize_destroy(h);
  return s;
}
qmx_status_t run_normalize_norms(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_normalize_handle_t* h = nullptr;
  if (qmx_transform_normalize_create(&h, -1.0, 1.0) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  // There is no destroy because creation for (-1, 1) hands out the same shared handle each time,
  // so repeated runs do not pile up handles. The simple scaling and area runners below rely on the
  // same property.
  return qmx_transform_normalize_transform(h, X, out);
}
qmx_status_t run_simple_scale(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_simple_scale_handle_t* h = nullptr;
  if (qmx_transform_simple_scale_create(&h) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  return qmx_transform_simple_scale_transform(h, X, out);
}
// Making the method a template parameter turns each method into its own plain function, which fits
// the function pointer type of the table. A lambda capturing the method would not convert to it.
template <int32_t kMethod>
qmx_status_t run_area(qmx_matrix_view_t X, qmx_matrix_view_t out) {
  qmx_pp_area_handle_t* h = nullptr;
  if (qmx_transform_area_normalization_create(&h, kMethod) != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
  return qmx_transform_area_normalization_transform(h, X, out);
}

constexpr TypedCase kTyped[] = {
    {"baseline", run_baseline, 'B'},
    {"log", run_log, 'B'},
    {"normalize range", run_normalize_range, 'B'},
    {"normalize norms", run_normalize_norms, 'B'},
    {"simple scale", run_simple_scale, 'A'},
    {"area sum", run_area<0>, 'B'},
    {"area abs_sum", run_area<1>, 'B'},
    {"area trapz", run_area<2>, 'B'},
};

TEST(ScalingTyped, InPlaceEqualsSeparateOutput) {
  for (const TypedCase& c : kTyped) {
    SCOPED_TRACE(c.name);
    Matrix x = train();
    Matrix out(x.size());
    // The separate output must be produced first, because the second call overwrites x with the
    // result.
    ASSERT_EQ(c.run(view(x, ref::kRows, ref::kCols), view(out, ref::kRows, ref::kCols)), QMX_STATUS_OK);
    ASSERT_EQ(c.run(view(x, ref::kRows, ref::kCols), view(x, ref::kRows, ref::kCols)), QMX_STATUS_OK);
    expect_same_bits(x, out);
  }
}

TEST(ScalingTyped, ViewOrderAndKernelPointerTests) {
  Matrix x(6), out(6);
  for (const TypedCase& c : kTyped) {
    SCOPED_TRACE(c.name);
    qmx_matrix_view_t bad_type = view(x, 2, 3);
    // Making the data type unknown breaks two rules at once, the type and the validity of the
    // view. The returned status therefore reveals which of them the transform tests first.
    bad_type.dtype = QMX_DTYPE_UNKNOWN;
    // Order A tests data types first (4); order B the view's validity (1).
    EXPECT_EQ(c.run(bad_type, view(out, 2, 3)),
              c.order == 'A' ? QMX_STATUS_DTYPE_MISMATCH : QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(c.run(view(x, 2, 3), view(out, 2, 2)), QMX_STATUS_SHAPE_MISMATCH);
    qmx_matrix_view_t strided = view(out, 2, 3);
    strided.col_stride = 2;
    EXPECT_EQ(c.run(view(x, 2, 3), strided), QMX_STATUS_STRIDE_INVALID);
    // Empty views with null data pass the view tests; the kernel tests its pointers.
    const qmx_matrix_view_t empty{nullptr, 0, ref::kCols, ref::kCols, 1, QMX_DTYPE_F64, 0};
    // The empty view is kCols wide so that it matches the fitted width of the baseline. With
    // another width that transform would stop at a shape mismatch before reaching its pointer
    // test.
    EXPECT_EQ(c.run(empty, empty), QMX_STATUS_NULL_POINTER);
  }
  EXPECT_EQ(qmx_transform_normalize_transform(nullptr, view(x, 2, 3), view(out, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_simple_scale_transform(nullptr, view(x, 2, 3), view(out, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_area_normalization_transform(nullptr, view(x, 2, 3), view(out, 2, 3)),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_baseline_center_fit(nullptr, view(x, 2, 3)), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_baseline_center_is_fitted(nullptr, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(ScalingTyped, SharedAndStaticHandles) {
  qmx_pp_normalize_handle_t *n1 = nullptr, *n2 = nullptr, *n3 = nullptr;
  ASSERT_EQ(qmx_transform_normalize_create(&n1, -1.0, 1.0), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_normalize_create(&n2, -1.0, 1.0), QMX_STATUS_OK);
  // Norm mode needs no settings of its own, so both creations return one shared handle. A range
  // such as (0, 1) below gets a handle of its own, which carries its target.
  EXPECT_EQ(n1, n2);
  qmx_transform_normalize_destroy(n1);
  ASSERT_EQ(qmx_transform_normalize_create(&n3, 0.0, 1.0), QMX_STATUS_OK);
  EXPECT_NE(n3, n1);
  qmx_transform_normalize_destroy(n3);

  qmx_pp_simple_scale_handle_t *s1 = nullptr, *s2 = nullptr;
  ASSERT_EQ(qmx_transform_simple_scale_create(&s1), QMX_STATUS_OK);
  // Creation after this destroy has to return the same pointer, which shows that destroying the
  // shared handle does not end its life.
  qmx_transform_simple_scale_destroy(s1);
  ASSERT_EQ(qmx_transform_simple_scale_create(&s2), QMX_STATUS_OK);
  EXPECT_EQ(s1, s2);

  qmx_pp_area_handle_t *a[3] = {}, *again = nullptr;
  // There is one fixed handle per method, distinguished by its method field. Asking again for a
  // method gives the same pointer back, while different methods have different ones.
  for (int32_t m = 0; m < 3; ++m) ASSERT_EQ(qmx_transform_area_normalization_create(&a[m], m), QMX_STATUS_OK);
  EXPECT_NE(a[0], a[1]);
  EXPECT_NE(a[1], a[2]);
  EXPECT_EQ(a[2]->method, 2);
  qmx_transform_area_normalization_destroy(a[2]);
  ASSERT_EQ(qmx_transform_area_normalization_create(&again, 2), QMX_STATUS_OK);
  EXPECT_EQ(again, a[2]);
  for (int32_t bad : {3, -1}) {
    // Starting from a valid handle makes the null test meaningful: a refused create has to clear
    // the pointer and not leave the old one in place.
    qmx_pp_area_handle_t* h = again;
    EXPECT_EQ(qmx_transform_area_normalization_create(&h, bad), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(h, nullptr);
  }

  // Destroyed shared handles keep working.
  Matrix x = {2, 4, 6}, out(3);
  EXPECT_EQ(qmx_transform_normalize_transform(n2, view(x, 3, 1), view(out, 3, 1)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_simple_scale_transform(s2, view(x, 3, 1), view(out, 3, 1)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_area_normalization_transform(again, view(x, 3, 1), view(out, 3, 1)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_normalize_create(nullptr, 0, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_simple_scale_create(nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_area_normalization_create(nullptr, 0), QMX_STATUS_NULL_POINTER);
}

TEST(ScalingTyped, AllocationFailures) {
  {
    qmx_pp_baseline_handle_t* h = nullptr;
    // The number given to FailAllocation counts allocations from zero, and the failure applies
    // while the guard lives. Each block has its own scope so that one guard ends before the next
    // begins.
    qmx::testing::FailAllocation fail(0);  // the kernel state
    EXPECT_EQ(qmx_transform_baseline_center_create(&h), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }
  {
    qmx_pp_log_handle_t* h = nullptr;
    // Creation allocates the kernel state first and the box second, so index 1 fails at a point
    // where the state already exists. The output handle must still be null.
    qmx::testing::FailAllocation fail(1);  // the box
    EXPECT_EQ(qmx_transform_log_transform_create(&h, 0, 0, 1, 1e-8), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }
  {
    qmx_pp_normalize_handle_t* h = nullptr;
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_normalize_create(&h, 0, 1), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }
  // Up to 4096 columns the stateless applies allocate nothing; above, one failed
  // allocation is 9.
  for (const int64_t cols : {int64_t{4096}, int64_t{4097}}) {
    SCOPED_TRACE(cols);
    // Both matrices are allocated before a guard is armed, so that an injected failure can only
    // meet the kernel. Setting x[0] to 0 gives the first column a range of 1, while the others
    // stay constant.
    Matrix x(static_cast<size_t>(2 * cols), 1.0), out(x.size());
    x[0] = 0.0;
    const qmx_status_t want = cols > 4096 ? QMX_STATUS_OUT_OF_MEMORY : QMX_STATUS_OK;
    qmx_status_t got[3];
    {
      qmx::testing::FailAllocation fail(0);
      got[0] = qmx_pp_normalize_apply_params(x.data(), 2, cols, out.data(), 0, 1);
    }
    {
      qmx::testing::FailAllocation fail(0);
      got[1] = qmx_pp_normalize_apply_params(x.data(), 2, cols, out.data(), -1, 1);
    }
    {
      qmx::testing::FailAllocation fail(0);
      got[2] = qmx_pp_simple_scale_apply(qmx_pp_simple_scale_state_new(), x.data(), 2, cols, out.data());
    }
    // The statuses are collected first and compared after the guards have gone out of scope, so
    // the assertions themselves run with allocation working normally.
    for (const qmx_status_t s : got) EXPECT_EQ(s, want);
  }
  Matrix x(2 * 4097, 3.0), out(x.size());
  // Index 1 is row 0 of column 1, which then holds 5 and 3. Row 0 maps to 1 and row 1, at index
  // 4097 + 1, to 0. This confirms that the path which allocates above 4096 columns also computes
  // correctly.
  x[1] = 5.0;
  ASSERT_EQ(qmx_pp_normalize_apply_params(x.data(), 2, 4097, out.data(), 0, 1), QMX_STATUS_OK);
  EXPECT_EQ(out[1], 1.0);
  EXPECT_EQ(out[4097 + 1], 0.0);
}

// ---- Fitted kernels: statuses, save and load ---------------------------------------------

// One fitted kernel behind a common face for the table-driven tests below.
struct Fitted {
  const char* name;
  // The pointer hides a different type per row: a handle for baseline and log, a kernel state for
  // the others. The remaining functions of a row cast it back, so a pointer from make may only be
  // passed to functions of the same row, and it has to be released with that row's destroy.
  void* (*make)();
  void (*destroy)(void*);
  qmx_status_t (*fit)(void*, const double*, int64_t, int64_t);
  qmx_status_t (*apply)(void*, const double*, int64_t, int64_t, double*);
  qmx_status_t (*save)(void*, qmx_state_writer_s*);
  qmx_status_t (*load)(void*, qmx_state_reader_s*, int64_t);
  int arrays;       // saved arrays of n_features values (the log state saves one double)
  int allocations;  // C allocations of one fit or load
};

qmx_pp_baseline_handle_t* as_baseline(void* p) { return static_cast<qmx_pp_baseline_handle_t*>(p); }
qmx_pp_log_handle_t* as_log(void* p) { return static_cast<qmx_pp_log_handle_t*>(p); }
// Null is passed on instead of being dereferenced. The tests call fit with a null object, and this
// lets the kernel's own null test answer.
qmx_pp_baseline_state_t* baseline_state(void* p) { return p == nullptr ? nullptr : as_baseline(p)->state; }
qmx_pp_log_state_t* log_state(void* p) { return p == nullptr ? nullptr : as_log(p)->state; }

// The lambdas capture nothing, so they convert to the plain function pointers of Fitted. The last
// two numbers of a row drive the tests: the range kernel saves two arrays and makes three
// allocations, the norm kernel one array and two allocations. Zero arrays marks the log kernel,
// which the array tests skip.
const Fitted kFitted[] = {
    {"baseline (handle thunks)",
     [] {
       qmx_pp_baseline_handle_t* h = nullptr;
       qmx_transform_baseline_center_create(&h);
       return static_cast<void*>(h);
     },
     [](void* p) { qmx_transform_baseline_center_destroy(as_baseline(p)); },
     [](void* p, const double* x, int64_t r, int64_t c) {
       return qmx_pp_baseline_state_fit(baseline_state(p), x, r, c);
     },
     [](void* p, const double* x, int64_t r, int64_t c, double* o) {
       return qmx_pp_baseline_state_apply(baseline_state(p), x, r, c, o);
     },
     [](void* p, qmx_state_writer_s* w) { return qmx::estimator::kernel_save(as_baseline(p), w); },
     [](void* p, qmx_state_reader_s* r, int64_t n) { return qmx::estimator::kernel_load(as_baseline(p), r, n); }, 1, 1},
    {"log with auto offset (handle thunks)",
     [] {
       qmx_pp_log_handle_t* h = nullptr;
       qmx_transform_log_transform_create(&h, 10.0, 0.5, 1, 1e-6);
       return static_cast<void*>(h);
     },
     [](void* p) { qmx_transform_log_transform_destroy(as_log(p)); },
     [](void* p, const double* x, int64_t r, int64_t c) { return qmx_pp_log_state_fit(log_state(p), x, r, c); },
     [](void* p, const double* x, int64_t r, int64_t c, double* o) {
       return qmx_pp_log_apply(log_state(p), x, r, c, o);
     },
     [](void* p, qmx_state_writer_s* w) { return qmx::estimator::kernel_save(as_log(p), w); },
     [](void* p, qmx_state_reader_s* r, int64_t n) { return qmx::estimator::kernel_load(as_log(p), r, n); }, 0, 0},
    {"normalize range", [] { return static_cast<void*>(qmx_pp_normalize_state_new(0.5, 2.0)); },
     [](void* p) { qmx_pp_normalize_state_free(static_cast<qmx_pp_normalize_state_t*>(p)); },
     [](void* p, const double* x, int64_t r, int64_t c) {
       return qmx_pp_normalize_state_fit(static_cast<qmx_pp_normalize_state_t*>(p), x, r, c);
     },
     [](void* p, const double* x, int64_t r, int64_t c, double* o) {
       return qmx_pp_normalize_apply(static_cast<qmx_pp_normalize_state_t*>(p), x, r, c, o);
     },
     [](void* p, qmx_state_writer_s* w) {
       return qmx_pp_normalize_state_save(static_cast<qmx_pp_normalize_state_t*>(p), w);
     },
     [](void* p, qmx_state_reader_s* r, int64_t n) {
       return qmx_pp_normalize_state_load(static_cast<qmx_pp_normalize_state_t*>(p), r, n);
     },
     2, 3},
    {"normalize norms", [] { return static_cast<void*>(qmx_pp_normalize_state_new(-1.0, 1.0)); },
     [](void* p) { qmx_pp_normalize_state_free(static_cast<qmx_pp_normalize_state_t*>(p)); },
     [](void* p, const double* x, int64_t r, int64_t c) {
       return qmx_pp_normalize_state_fit(static_cast<qmx_pp_normalize_state_t*>(p), x, r, c);
     },
     [](void* p, const double* x, int64_t r, int64_t c, double* o) {
       return qmx_pp_normalize_apply(static_cast<qmx_pp_normalize_state_t*>(p), x, r, c, o);
     },
     [](void* p, qmx_state_writer_s* w) {
       return qmx_pp_normalize_state_save(static_cast<qmx_pp_normalize_state_t*>(p), w);
     },
     [](void* p, qmx_state_reader_s* r, int64_t n) {
       return qmx_pp_normalize_state_load(static_cast<qmx_pp_normalize_state_t*>(p), r, n);
     },
     1, 2},
    {"simple scale", [] { return static_cast<void*>(qmx_pp_simple_scale_fit_state_new()); },
     [](void* p) { qmx_pp_simple_scale_fit_state_free(static_cast<qmx_pp_simple_scale_fit_state_t*>(p)); },
     [](void* p, const double* x, int64_t r, int64_t c) {
       return qmx_pp_simple_scale_fit_state_fit(static_cast<qmx_pp_simple_scale_fit_state_t*>(p), x, r, c);
     },
     [](void* p, const double* x, int64_t r, int64_t c, double* o) {
       return qmx_pp_simple_scale_fit_state_apply(static_cast<qmx_pp_simple_scale_fit_state_t*>(p), x, r, c, o);
     },
     [](void* p, qmx_state_writer_s* w) {
       return qmx_pp_simple_scale_fit_state_save(static_cast<qmx_pp_simple_scale_fit_state_t*>(p), w);
     },
     [](void* p, qmx_state_reader_s* r, int64_t n) {
       return qmx_pp_simple_scale_fit_state_load(static_cast<qmx_pp_simple_scale_fit_state_t*>(p), r, n);
     },
     2, 3},
};

Matrix apply_to_test(const Fitted& k, void* state) {
  Matrix t = test_rows();
  Matrix out(t.size());
  // This has to be an EXPECT, since ASSERT macros need a function returning void. The output
  // serves as a fingerprint of the fit: comparing it before and after an operation shows whether
  // the stored statistics changed.
  EXPECT_EQ(k.apply(state, t.data(), ref::kTestRows, ref::kCols, out.data()), QMX_STATUS_OK);
  return out;
}

TEST(FittedKernels, SavedStateLoadsBackToIdenticalTransforms) {
  Matrix x = train();
  for (const Fitted& k : kFitted) {
    SCOPED_TRACE(k.name);
    void* a = k.make();
    void* b = k.make();
    qmx_state_writer_s w;
    EXPECT_EQ(k.save(a, &w), QMX_STATUS_NOT_FITTED);
    // A refused save must leave the writer untouched. The same writer is used for the real save
    // below, so a stray byte would also spoil the size comparison.
    EXPECT_TRUE(w.bytes.empty());
    ASSERT_EQ(k.fit(a, x.data(), ref::kRows, ref::kCols), QMX_STATUS_OK);
    ASSERT_EQ(k.save(a, &w), QMX_STATUS_OK);
    // Each array is saved as an 8-byte count followed by its 8-byte values, so two arrays of width
    // 3 would take 2 * 8 * (1 + 3) = 64 bytes. The log kernel saves its one offset without a
    // count, which is 8 bytes.
    const size_t want_bytes = k.arrays == 0 ? 8 : static_cast<size_t>(k.arrays) * 8 * (1 + ref::kCols);
    EXPECT_EQ(w.bytes.size(), want_bytes);
    qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
    ASSERT_EQ(k.load(b, &r, ref::kCols), QMX_STATUS_OK);
    // The load has to consume exactly what the save wrote. A leftover would shift whatever is read
    // next from the same stream.
    EXPECT_EQ(r.position, r.size);
    expect_same_bits(apply_to_test(k, a), apply_to_test(k, b));
    k.destroy(a);
    k.destroy(b);
  }
}

TEST(FittedKernels, StatusesBeforeAndAfterFit) {
  Matrix x = train();
  Matrix out(x.size());
  for (const Fitted& k : kFitted) {
    SCOPED_TRACE(k.name);
    void* s = k.make();
    EXPECT_EQ(k.fit(nullptr, x.data(), 2, 2), QMX_STATUS_NULL_POINTER);
    // The object is not fitted and there are no rows, yet the null input is what gets reported.
    // The pointer test therefore comes before both the fitted test and the shortcut for empty
    // input.
    EXPECT_EQ(k.apply(s, nullptr, 0, ref::kCols, out.data()), QMX_STATUS_NULL_POINTER);
    if (k.arrays > 0) {  // the log kernel accepts empty and null-free fits alike
      EXPECT_EQ(k.fit(s, nullptr, 2, 2), QMX_STATUS_NULL_POINTER);
      EXPECT_EQ(k.fit(s, x.data(), 0, ref::kCols), QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(k.fit(s, x.data(), ref::kRows, 0), QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(k.apply(s, x.data(), 1, ref::kCols, out.data()), QMX_STATUS_NOT_FITTED);
      // The refused fits above must leave the object unfitted, as the preceding apply shows. From
      // here on the width is known, so a wrong column count can be told apart from a missing fit.
      ASSERT_EQ(k.fit(s, x.data(), ref::kRows, ref::kCols), QMX_STATUS_OK);
      EXPECT_EQ(k.apply(s, x.data(), -1, ref::kCols, out.data()), QMX_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(k.apply(s, x.data(), 1, ref::kCols - 1, out.data()), QMX_STATUS_SHAPE_MISMATCH);
      EXPECT_EQ(k.apply(s, x.data(), 0, ref::kCols, out.data()), QMX_STATUS_OK);
    }
    k.destroy(s);
  }
}

using WriteState = void (*)(qmx_state_writer_s*);

struct LoadCase {
  const char* name;
  WriteState write;
  // This is the width that load is told to expect. It is separate from the count in the bytes, so
  // a table row can make the two disagree.
  int64_t n_features;
  qmx_status_t want;
};

// The count and the number of values written are independent, so an array can announce more values
// than it contains. The values 1, 2, 3 and so on are positive, so they are also acceptable as
// column norms.
void write_array(qmx_state_writer_s* w, int64_t count, int64_t values) {
  qmx_state_write_i64(w, count);
  for (int64_t i = 0; i < values; ++i) qmx_state_write_f64(w, 1.0 + static_cast<double>(i));
}

// Refusals of the array-saving kernels; a refused load keeps the previous fit.
TEST(FittedKernels, LoadRefusesMissingOrInconsistentArrays) {
  constexpr int64_t n = ref::kCols;
  // These rows separate the possible disagreements. An array can be consistent in itself but of
  // the wrong width, or have the right count and end early. Zero width is refused although count
  // and width agree, since no fit can produce a state without columns.
  const LoadCase one_array[] = {
      {"nothing", [](qmx_state_writer_s*) {}, n, QMX_STATUS_CORRUPT_BUFFER},
      {"count off by one", [](qmx_state_writer_s* w) { write_array(w, n - 1, n - 1); }, n, QMX_STATUS_CORRUPT_BUFFER},
      {"short array", [](qmx_state_writer_s* w) { write_array(w, n, n - 1); }, n, QMX_STATUS_CORRUPT_BUFFER},
      {"zero width", [](qmx_state_writer_s* w) { write_array(w, 0, 0); }, 0, QMX_STATUS_CORRUPT_BUFFER},
      {"sound", [](qmx_state_writer_s* w) { write_array(w, n, n); }, n, QMX_STATUS_OK},
  };
  // With two arrays the fault can also lie in the second one, after the first has been read
  // successfully. Such a load must not have replaced half of the old statistics. The sound case
  // has equal minima and maxima, so its zero ranges count as 1.
  const LoadCase two_arrays[] = {
      {"nothing", [](qmx_state_writer_s*) {}, n, QMX_STATUS_CORRUPT_BUFFER},
      {"first count wrong",
       [](qmx_state_writer_s* w) {
         write_array(w, n + 1, n + 1);
         write_array(w, n, n);
       },
       n, QMX_STATUS_CORRUPT_BUFFER},
      {"second missing", [](qmx_state_writer_s* w) { write_array(w, n, n); }, n, QMX_STATUS_CORRUPT_BUFFER},
      {"second count wrong",
       [](qmx_state_writer_s* w) {
         write_array(w, n, n);
         write_array(w, n - 1, n - 1);
       },
       n, QMX_STATUS_CORRUPT_BUFFER},
      {"second short",
       [](qmx_state_writer_s* w) {
         write_array(w, n, n);
         write_array(w, n, 2);
       },
       n, QMX_STATUS_CORRUPT_BUFFER},
      {"sound",
       [](qmx_state_writer_s* w) {
         write_array(w, n, n);
         write_array(w, n, n);
       },
       n, QMX_STATUS_OK},
  };
  Matrix x = train();
  for (const Fitted& k : kFitted) {
    if (k.arrays == 0) continue;
    SCOPED_TRACE(k.name);
    // The two tables have different lengths and thus different array types, so both are copied
    // into vectors to give the conditional one type. The range-based for keeps that temporary
    // alive for the whole loop.
    for (const LoadCase& c : k.arrays == 1 ? std::vector<LoadCase>(std::begin(one_array), std::end(one_array))
                                           : std::vector<LoadCase>(std::begin(two_arrays), std::end(two_arrays))) {
      SCOPED_TRACE(c.name);
      void* s = k.make();
      // The object is fitted before each load, so a refusal can be checked against a real earlier
      // fit and not merely against an empty object.
      ASSERT_EQ(k.fit(s, x.data(), ref::kRows, ref::kCols), QMX_STATUS_OK);
      const Matrix before = apply_to_test(k, s);
      qmx_state_writer_s w;
      c.write(&w);
      qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
      EXPECT_EQ(k.load(s, &r, c.n_features), c.want);
      if (c.want != QMX_STATUS_OK) expect_same_bits(apply_to_test(k, s), before);
      k.destroy(s);
    }
  }
}

TEST(FittedKernels, AllocationFailureInFitAndLoadKeepsThePreviousFit) {
  Matrix x = train();
  for (const Fitted& k : kFitted) {
    if (k.arrays == 0) continue;
    SCOPED_TRACE(k.name);
    void* s = k.make();
    ASSERT_EQ(k.fit(s, x.data(), ref::kRows, ref::kCols), QMX_STATUS_OK);
    const Matrix before = apply_to_test(k, s);
    qmx_state_writer_s w;
    ASSERT_EQ(k.save(s, &w), QMX_STATUS_OK);
    // Every allocation of a fit (column arrays, then the derived factors) in turn.
    for (long after = 0; after < 3; ++after) {
      SCOPED_TRACE(after);
      qmx_status_t fit_status, load_status;
      {
        qmx::testing::FailAllocation fail(after);
        // This fit leaves out the first training row, so its statistics can differ from the first
        // fit. Had a failed fit already stored some of them, the comparison with before could
        // reveal it.
        fit_status = k.fit(s, x.data() + ref::kCols, ref::kRows - 1, ref::kCols);
      }
      {
        // Loading moves the reader forward, so each attempt gets a new one at the start of the
        // bytes. It is built before the guard is armed, which keeps the counted allocations to
        // those of the load.
        qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
        qmx::testing::FailAllocation fail(after);
        load_status = k.load(s, &r, ref::kCols);
      }
      // The failing indices come first, so the comparison with before is made while no later fit
      // has succeeded yet. Once after reaches the row's allocation count the injected failure is
      // no longer expected to strike, and the statuses are not examined.
      if (after < k.allocations) {
        EXPECT_EQ(fit_status, QMX_STATUS_OUT_OF_MEMORY);
        EXPECT_EQ(load_status, QMX_STATUS_OUT_OF_MEMORY);
        expect_same_bits(apply_to_test(k, s), before);
      }
    }
    k.destroy(s);
  }
}

TEST(FittedKernels, LogLoadChecksAFixedOffset) {
  const struct {
    const char* name;
    int32_t auto_offset;
    double offset, stored;
    qmx_status_t want;
  } cases[] = {
      {"auto offset takes any value", 1, 0.5, 7.25, QMX_STATUS_OK},
      {"fixed offset equal", 0, 0.5, 0.5, QMX_STATUS_OK},
      {"fixed offset different", 0, 0.5, 0.75, QMX_STATUS_CORRUPT_BUFFER},
      {"NaN offset never matches", 0, kNaN, kNaN, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_pp_log_handle_t* h = nullptr;
    ASSERT_EQ(qmx_transform_log_transform_create(&h, 0.0, c.offset, c.auto_offset, 1e-8), QMX_STATUS_OK);
    qmx_state_writer_s w;
    qmx_state_write_f64(&w, c.stored);
    qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
    EXPECT_EQ(qmx::estimator::kernel_load(h, &r, 0), c.want);  // the width is not used
    int32_t fitted = -1;
    ASSERT_EQ(qmx_transform_log_transform_is_fitted(h, &fitted), QMX_STATUS_OK);
    // A refused load leaves the new handle unfitted, although with a fixed offset it could still
    // transform without a fit.
    EXPECT_EQ(fitted, c.want == QMX_STATUS_OK ? 1 : 0);
    if (c.want == QMX_STATUS_OK) {
      EXPECT_EQ(h->state->fitted_offset, c.stored);
    }
    // A run shorter than one field.
    qmx_state_reader_s shortr = qmx::core::make_state_reader(w.bytes.data(), 7);
    // Seven bytes cannot hold the 8-byte offset. The load reports this without consuming any of
    // them, so the reader still stands at the start.
    EXPECT_EQ(qmx::estimator::kernel_load(h, &shortr, 0), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_EQ(shortr.position, 0u);
    qmx_transform_log_transform_destroy(h);
  }
}

}  // namespace
