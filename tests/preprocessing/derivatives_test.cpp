// Forward differences (derivate), first and second derivative, Norris-Williams: kernels,
// typed interface and the derivate handle's state thunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixtures/derivatives_ref.hpp"
#include "preprocessing/derivatives.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace ref = fixtures::derivatives_ref;

// Wraps a contiguous row-major block: the row stride equals cols and the column stride is 1. The
// view holds a mutable pointer, so const is cast away here; const data is passed only as the input
// of a fit or a transform, never as an output.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// Largest magnitude in v, but at least 1, so that a tolerance built on it does not shrink towards
// zero when the data are tiny.
double scale_of(const double* v, size_t n) {
  double m = 1.0;
  for (size_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

// One absolute tolerance serves the whole array, so small elements are held to the scale of the
// largest. expected must hold at least got.size() values. A failed ASSERT_NEAR leaves only this
// helper; the calling test goes on.
void expect_near_all(const std::vector<double>& got, const double* expected, double rel, const char* what) {
  const double tol = rel * scale_of(expected, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], expected[i], tol) << what << ": element " << i;
  }
}

// The same-shape transforms, behind one call signature.
enum class Kind { kFirst, kSecond, kNorris };

// Owns a single handle, the one chosen by kind; the other two pointers stay null for its whole
// life.
struct SameShape {
  Kind kind;
  qmx_pp_first_derivative_handle_t* first = nullptr;
  qmx_pp_second_derivative_handle_t* second = nullptr;
  qmx_pp_norris_williams_handle_t* norris = nullptr;

  // edge_order matters only to kFirst and kSecond, while segment, gap and order matter only to
  // kNorris, which is why the Norris-Williams tests pass 0 for edge_order.
  SameShape(Kind k, double delta, int32_t edge_order, int32_t segment = 1, int32_t gap = 1, int32_t order = 1)
      : kind(k) {
    // Starting from an error means that a kind matched by none of the branches below fails the
    // check instead of passing unnoticed.
    qmx_status_t s = QMX_STATUS_INTERNAL_ERROR;
    if (k == Kind::kFirst) s = qmx_transform_first_derivative_create(&first, delta, edge_order);
    if (k == Kind::kSecond) s = qmx_transform_second_derivative_create(&second, delta, edge_order);
    if (k == Kind::kNorris) s = qmx_transform_norris_williams_create(&norris, segment, gap, order, delta);
    // EXPECT rather than ASSERT: the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(s, QMX_STATUS_OK);
  }
  // All three destroy functions run whatever the kind is, so each of them is also called with a
  // null handle.
  ~SameShape() {
    qmx_transform_first_derivative_destroy(first);
    qmx_transform_second_derivative_destroy(second);
    qmx_transform_norris_williams_destroy(norris);
  }
  // Hands back the raw status without checking it, so tests of refused shapes and views can call
  // this directly; run() is for calls that must succeed.
  qmx_status_t operator()(qmx_matrix_view_t X, qmx_matrix_view_t out) const {
    switch (kind) {
      case Kind::kFirst:
        return qmx_transform_first_derivative_transform(first, X, out);
      case Kind::kSecond:
        return qmx_transform_second_derivative_transform(second, X, out);
      case Kind::kNorris:
        return qmx_transform_norris_williams_transform(norris, X, out);
    }
    // Reached only if kind holds none of the enumerators.
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // Separate output and in place; the two must agree bit for bit.
  std::vector<double> run(const double* x, int64_t rows, int64_t cols) const {
    const size_t n = static_cast<size_t>(rows * cols);
    // The -7 fill makes an element that the transform never wrote stand out against the reference
    // values.
    std::vector<double> out(n, -7.0);
    EXPECT_EQ((*this)(view(x, rows, cols), view(out.data(), rows, cols)), QMX_STATUS_OK);
    // The input is const and may be shared between tests, so the in-place call works on a copy.
    std::vector<double> inplace(x, x + n);
    EXPECT_EQ((*this)(view(inplace.data(), rows, cols), view(inplace.data(), rows, cols)), QMX_STATUS_OK);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(inplace[i], out[i]) << "in place differs at " << i;
    return out;
  }
};

// Kept apart from SameShape because its output has order fewer columns than its input and because
// it must be fitted before it can transform. The constructor leaves the handle unfitted.
struct Derivate {
  qmx_pp_derivate_handle_t* h = nullptr;
  Derivate(int32_t order, double delta) { EXPECT_EQ(qmx_transform_derivative_create(&h, order, delta), QMX_STATUS_OK); }
  ~Derivate() { qmx_transform_derivative_destroy(h); }
};

// ---------------------------------------------------------------------------------------
// First and second derivative

// References: NumPy's gradient (tests/fixtures/gen_derivatives.py). The interior and the
// first-order edges use the same expressions as NumPy and match bit for bit; NumPy writes
// the second-order edges as a*f0 + b*f1 + c*f2 with precomputed a, b, c, so those (and
// everything the second pass derives from them) match to rounding.
TEST(FirstDerivative, MatchesNumPyGradient) {
  const size_t n = static_cast<size_t>(ref::kRows * ref::kCols);
  for (const ref::GradientCase& c : ref::kGradientCases) {
    SCOPED_TRACE(testing::Message() << "delta " << c.delta << " edge_order " << c.edge_order);
    const std::vector<double> got = SameShape(Kind::kFirst, c.delta, c.edge_order).run(ref::kX, ref::kRows, ref::kCols);
    for (size_t i = 0; i < n; ++i) {
      // i runs over the rows laid end to end, so the remainder is the column; 0 and kCols - 1 are
      // the two edges of every row.
      const int64_t col = static_cast<int64_t>(i) % ref::kCols;
      if (c.edge_order == 1 || (col > 0 && col < ref::kCols - 1)) {
        EXPECT_EQ(got[i], c.first[i]) << "element " << i;
      } else {
        EXPECT_NEAR(got[i], c.first[i], 1e-13 * scale_of(c.first, n)) << "edge element " << i;
      }
    }
    // The second derivative is compared with a tolerance throughout, since its second pass spreads
    // the rounding of the edge values into neighbouring columns.
    expect_near_all(SameShape(Kind::kSecond, c.delta, c.edge_order).run(ref::kX, ref::kRows, ref::kCols), c.second,
                    1e-13, "second derivative");
  }
}

// Second-order edges are exact on quadratics; first-order edges are the plain differences.
TEST(FirstDerivative, SquaresPerEdgeOrder) {
  const double squares[] = {0, 1, 4, 9, 16};
  struct Case {
    int32_t edge_order;
    double first[5];
    double second[5];
  };
  // With edge_order 1 the first pass gives 1 - 0 = 1 and 16 - 9 = 7 at the ends and central
  // differences such as (9 - 1) / 2 = 4 inside. The second pass runs over {1, 2, 4, 6, 7}: 2 - 1 =
  // 1 at the left end, then (4 - 1) / 2 = 1.5 and (6 - 2) / 2 = 2. All these values are exact in
  // double, so the comparison can be exact too.
  const Case cases[] = {
      {2, {0, 2, 4, 6, 8}, {2, 2, 2, 2, 2}},
      {1, {1, 2, 4, 6, 7}, {1, 1.5, 2, 1.5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "edge_order " << c.edge_order);
    const std::vector<double> first = SameShape(Kind::kFirst, 1.0, c.edge_order).run(squares, 1, 5);
    const std::vector<double> second = SameShape(Kind::kSecond, 1.0, c.edge_order).run(squares, 1, 5);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(first[static_cast<size_t>(i)], c.first[i]) << "first, column " << i;
      EXPECT_EQ(second[static_cast<size_t>(i)], c.second[i]) << "second, column " << i;
    }
  }
}

// Two columns are enough for first-order edges: both ends use the same difference, (5.5 - 3.0) /
// 0.5 = 5. Second-order edges need three points.
TEST(FirstDerivative, ShortRows) {
  const double two[] = {3.0, 5.5};
  const std::vector<double> d = SameShape(Kind::kFirst, 0.5, 1).run(two, 1, 2);
  EXPECT_EQ(d[0], 5.0);
  EXPECT_EQ(d[1], 5.0);

  struct Case {
    Kind kind;
    int32_t edge_order;
    int64_t cols;
  };
  // Each width is one column short of what its edge order needs: 2 where three points are
  // required, 1 where two are. The second derivative has the same limits as the first.
  const Case refused[] = {{Kind::kFirst, 2, 2}, {Kind::kFirst, 1, 1}, {Kind::kSecond, 2, 2}, {Kind::kSecond, 1, 1}};
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << "edge_order " << c.edge_order << ", " << c.cols << " columns");
    std::vector<double> out(2, -7.0);
    // Creation succeeds here, since the width is known only when the transform sees the view; that
    // is where the refusal comes from, and it must come before anything is written.
    EXPECT_EQ(SameShape(c.kind, 1.0, c.edge_order)(view(two, 1, c.cols), view(out.data(), 1, c.cols)),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out[0], -7.0);
  }
}

TEST(FirstDerivative, KernelStatuses) {
  qmx_pp_first_derivative_state_t* st = qmx_pp_first_derivative_state_new(1.0, 2);
  ASSERT_NE(st, nullptr);
  double x[6] = {1, 2, 3, 4, 5, 6};
  double out[6];
  // A null X is refused even with no rows, so the pointer test comes before the early return for
  // empty input that the third call below relies on.
  EXPECT_EQ(qmx_pp_first_derivative_state_apply(st, nullptr, 0, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_first_derivative_state_apply(st, x, -1, 3, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_first_derivative_state_apply(st, x, 0, 3, out), QMX_STATUS_OK);
  EXPECT_EQ(qmx_pp_first_derivative_state_apply(nullptr, x, 2, 3, out), QMX_STATUS_NULL_POINTER);
  {
    // The guard lives only in this block, so the calls after it allocate normally again. An
    // argument of 0 makes the very first allocation fail.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pp_first_derivative_state_apply(st, x, 2, 3, out), QMX_STATUS_OUT_OF_MEMORY);
  }
  qmx_pp_first_derivative_state_free(st);

  // The second derivative applies the first one twice through an intermediate buffer, so a single
  // apply has several places to run out of memory; the loop stops it at each in turn.
  qmx_pp_second_derivative_state_t* second = qmx_pp_second_derivative_state_new(1.0, 2);
  ASSERT_NE(second, nullptr);
  for (long after : {0L, 1L, 2L}) {  // the intermediate, the inner state, the first pass's work row
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(qmx_pp_second_derivative_state_apply(second, x, 2, 3, out), QMX_STATUS_OUT_OF_MEMORY) << after;
  }
  qmx_pp_second_derivative_state_free(second);
}

// ---------------------------------------------------------------------------------------
// Norris-Williams

// References: the smoothing and gap difference written independently with NumPy's pad and
// index arrays (tests/fixtures/gen_derivatives.py); agreement to rounding.
TEST(NorrisWilliams, MatchesNumPyFormulation) {
  const size_t n = static_cast<size_t>(ref::kRows * ref::kCols);
  for (const ref::NorrisCase& c : ref::kNorrisCases) {
    SCOPED_TRACE(testing::Message() << "segment " << c.segment << " gap " << c.gap << " order "
                                    << c.derivative_order << " delta " << c.delta);
    const std::vector<double> got =
        SameShape(Kind::kNorris, c.delta, 0, c.segment, c.gap, c.derivative_order).run(ref::kX, ref::kRows, ref::kCols);
    // expect_near_all takes its length from got, so a wrong size must stop the test before
    // c.expected is read.
    ASSERT_EQ(got.size(), n);
    expect_near_all(got, c.expected, 1e-13, "norris-williams");
  }
}

TEST(NorrisWilliams, HandComputed) {
  // Segment 1, gap 1: central differences inside, half the one-sided difference at the ends.
  const double x[] = {0, 1, 4, 9, 16, 25, 36};
  // Each entry is (x[i + 1] - x[i - 1]) / (2 * gap * delta) with indices held inside the row, and
  // the divisor is 4 here. Column 0 gives (1 - 0) / 4 = 0.5 / 2, column 3 gives (16 - 4) / 4 = 6 /
  // 2 and column 6 gives (36 - 25) / 4 = 5.5 / 2.
  const double unsmoothed[] = {0.5 / 2.0, 2.0 / 2.0, 4.0 / 2.0, 6.0 / 2.0, 8.0 / 2.0, 10.0 / 2.0, 5.5 / 2.0};
  const std::vector<double> a = SameShape(Kind::kNorris, 2.0, 0, 1, 1, 1).run(x, 1, 7);
  for (size_t i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(a[i], unsmoothed[i]) << i;
  // Segment 3: s = (1/3, 5/3, 14/3, 29/3, 50/3, 77/3, 97/3), then gap 1.
  const double smoothed[] = {2.0 / 3.0, 13.0 / 6.0, 4.0, 6.0, 8.0, 47.0 / 6.0, 10.0 / 3.0};
  // End values repeat in the smoothing, so s[0] = (0 + 0 + 1) / 3 and s[6] = (25 + 36 + 36) / 3.
  // The gap difference then gives (5/3 - 1/3) / 2 = 2/3 at column 0 and (97/3 - 50/3) / 2 = 47/6
  // at column 5. Thirds are not exact in double, hence the tolerance.
  const std::vector<double> b = SameShape(Kind::kNorris, 1.0, 0, 3, 1, 1).run(x, 1, 7);
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(b[i], smoothed[i], 1e-14) << i;
}

// Segments far longer than the row: the windows are mostly repeated end values. The
// kernel must keep the bits of the plain clamped sum, taking no longer for it.
TEST(NorrisWilliams, LongSegmentsKeepTheClampedSumBits) {
  // Reference for derivative order 1, written as directly as possible. Floating-point addition
  // depends on its order, so the terms must be added from left to right and divided once at the
  // end; any regrouping here could change the last bits that the test compares.
  const auto plain = [](const std::vector<double>& x, int64_t segment, int64_t gap, double delta) {
    // segment is odd, so the integer division gives a symmetric window: 9 gives h = 4 and 2 * 4 +
    // 1 = 9 terms.
    const int64_t n = static_cast<int64_t>(x.size()), h = segment / 2;
    std::vector<double> s(x.size()), d(x.size());
    for (int64_t i = 0; i < n; ++i) {
      double sum = 0.0;
      // Indices outside the row read its first or last value, so the window always has segment
      // terms. For n = 7, segment 9 and i = 0, j runs from -4 to 4 and x[0] is added five times.
      for (int64_t j = i - h; j <= i + h; ++j) sum += x[static_cast<size_t>(j < 0 ? 0 : (j >= n ? n - 1 : j))];
      s[static_cast<size_t>(i)] = sum / static_cast<double>(segment);
    }
    for (int64_t i = 0; i < n; ++i) {
      // The divisor stays 2 * gap * delta even where an index is clamped. With n = 7 and gap 2,
      // column 0 takes s[2] - s[0] and column 6 takes s[6] - s[4], both still divided by the full
      // width.
      const int64_t hi = i + gap < n ? i + gap : n - 1, lo = i - gap > 0 ? i - gap : 0;
      d[static_cast<size_t>(i)] = (s[static_cast<size_t>(hi)] - s[static_cast<size_t>(lo)]) / (2.0 * gap * delta);
    }
    return d;
  };
  const std::vector<double> x = {0.1, 0.7, -0.3, 2.2, 1.9, 0.05, 3.3};
  // The shortest segment, 9, already exceeds the 7 columns, so every window repeats at least one
  // end value; the longest consists almost entirely of repeats.
  for (int32_t segment : {9, 15, 1001, 65537, 300001}) {
    SCOPED_TRACE(segment);
    const std::vector<double> want = plain(x, segment, 2, 0.5);
    const std::vector<double> got = SameShape(Kind::kNorris, 0.5, 0, segment, 2, 1).run(x.data(), 1, 7);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  }
  // The largest segment on one column: every window is the one value.
  const double one = 2.5;
  // 2147483647 is the largest int32_t and odd, so creation accepts it. On a single column every
  // clamped neighbour is that same column, so the difference is exactly 0.
  EXPECT_EQ(SameShape(Kind::kNorris, 1.0, 0, 2147483647, 1, 2).run(&one, 1, 1)[0], 0.0);
}

// ---------------------------------------------------------------------------------------
// Creation

TEST(DerivativeCreate, RefusesParameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    int family;  // 0 derivate, 1 first, 2 second, 3 norris-williams
    // Their meaning depends on family: a is the order for 0, the edge order for 1 and 2, and the
    // segment for 3. Only family 3 reads b, as the gap, and c, as the derivative order.
    int32_t a, b, c;
    double delta;
    qmx_status_t expected;
  };
  // Only a delta equal to zero is refused. -0.0 compares equal to 0.0 and is turned down with it,
  // while NaN compares unequal to everything and is accepted.
  const Case cases[] = {
      {"derivate order 0", 0, 0, 0, 0, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"derivate delta 0", 0, 1, 0, 0, 0.0, QMX_STATUS_INVALID_ARGUMENT},
      {"derivate NaN delta", 0, 3, 0, 0, nan, QMX_STATUS_OK},
      {"first edge 0", 1, 0, 0, 0, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"first edge 3", 1, 3, 0, 0, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"first delta 0", 1, 2, 0, 0, -0.0, QMX_STATUS_INVALID_ARGUMENT},
      {"first defaults", 1, 2, 0, 0, 1.0, QMX_STATUS_OK},
      {"second edge 0", 2, 0, 0, 0, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"second delta 0", 2, 1, 0, 0, 0.0, QMX_STATUS_INVALID_ARGUMENT},
      {"second NaN delta", 2, 1, 0, 0, nan, QMX_STATUS_OK},
      {"nw segment 0", 3, 0, 5, 1, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"nw segment even", 3, 4, 5, 1, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"nw gap 0", 3, 5, 0, 1, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"nw order 0", 3, 5, 5, 0, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"nw order 3", 3, 5, 5, 3, 1.0, QMX_STATUS_INVALID_ARGUMENT},
      {"nw delta 0", 3, 5, 5, 1, 0.0, QMX_STATUS_INVALID_ARGUMENT},
      {"nw defaults", 3, 5, 5, 1, 1.0, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handle starts out as a non-null address that no create function returned, so finding
    // null afterwards proves that the failing call cleared it. A handle starting at null could not
    // tell a cleared pointer from one left alone.
    void* marker = &marker;
    qmx_status_t s = QMX_STATUS_INTERNAL_ERROR;
    bool made = false;
    // The argument order differs between families: first and second derivative take delta before
    // the edge order, the other two take it last.
    switch (c.family) {
      case 0: {
        auto* h = static_cast<qmx_pp_derivate_handle_t*>(marker);
        s = qmx_transform_derivative_create(&h, c.a, c.delta);
        // Recorded before the handle is destroyed, because the check after the switch no longer
        // has access to it.
        made = h != nullptr;
        qmx_transform_derivative_destroy(h);
        break;
      }
      case 1: {
        auto* h = static_cast<qmx_pp_first_derivative_handle_t*>(marker);
        s = qmx_transform_first_derivative_create(&h, c.delta, c.a);
        made = h != nullptr;
        qmx_transform_first_derivative_destroy(h);
        break;
      }
      case 2: {
        auto* h = static_cast<qmx_pp_second_derivative_handle_t*>(marker);
        s = qmx_transform_second_derivative_create(&h, c.delta, c.a);
        made = h != nullptr;
        qmx_transform_second_derivative_destroy(h);
        break;
      }
      default: {
        auto* h = static_cast<qmx_pp_norris_williams_handle_t*>(marker);
        s = qmx_transform_norris_williams_create(&h, c.a, c.b, c.c, c.delta);
        made = h != nullptr;
        qmx_transform_norris_williams_destroy(h);
        break;
      }
    }
    EXPECT_EQ(s, c.expected);
    EXPECT_EQ(made, c.expected == QMX_STATUS_OK) << "out-pointer must be null after a failure";
  }
  // The other arguments are valid in both calls, so the null out-pointer is the only reason to
  // refuse.
  EXPECT_EQ(qmx_transform_derivative_create(nullptr, 1, 1.0), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_norris_williams_create(nullptr, 5, 5, 1, 1.0), QMX_STATUS_NULL_POINTER);
}

TEST(DerivativeCreate, AllocationFailures) {
  for (long after : {0L, 1L}) {  // the state, then the box
    SCOPED_TRACE(after);
    qmx_pp_derivate_handle_t* d = nullptr;
    qmx_pp_first_derivative_handle_t* f = nullptr;
    qmx_pp_norris_williams_handle_t* n = nullptr;
    {
      // Every create call gets a guard of its own, so the count of allocations let through starts
      // afresh for each.
      qmx::testing::FailAllocation fail(after);
      EXPECT_EQ(qmx_transform_derivative_create(&d, 1, 1.0), QMX_STATUS_OUT_OF_MEMORY);
    }
    {
      qmx::testing::FailAllocation fail(after);
      EXPECT_EQ(qmx_transform_first_derivative_create(&f, 1.0, 2), QMX_STATUS_OUT_OF_MEMORY);
    }
    {
      qmx::testing::FailAllocation fail(after);
      EXPECT_EQ(qmx_transform_norris_williams_create(&n, 5, 5, 1, 1.0), QMX_STATUS_OUT_OF_MEMORY);
    }
    // With after = 1 the state has already been made when the box fails, and even then no
    // half-built handle may reach the caller.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(n, nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// Derivate (forward differences)

// References: NumPy's diff divided by delta multiplied by itself order times
// (tests/fixtures/gen_derivatives.py); the same subtractions, so bit for bit.
TEST(Derivate, MatchesNumPyDiff) {
  for (const ref::DiffCase& c : ref::kDiffCases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << " delta " << c.delta);
    Derivate d(c.order, c.delta);
    // Fitting records the column count, and transform refuses to run without it.
    ASSERT_EQ(qmx_transform_derivative_fit(d.h, view(ref::kX, ref::kRows, ref::kCols)), QMX_STATUS_OK);
    const int64_t out_cols = qmx_transform_derivative_output_cols(c.order, ref::kCols);
    // Each difference pass shortens a row by one column. Checked before out is sized from it,
    // since the comparison below walks c.expected with the length of out.
    ASSERT_EQ(out_cols, ref::kCols - c.order);
    std::vector<double> out(static_cast<size_t>(ref::kRows * out_cols), -7.0);
    ASSERT_EQ(qmx_transform_derivative_transform(d.h, view(ref::kX, ref::kRows, ref::kCols),
                                                 view(out.data(), ref::kRows, out_cols)),
              QMX_STATUS_OK);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.expected[i]) << "element " << i;
  }
}

TEST(Derivate, WidthsAndStatuses) {
  // Only shapes and statuses matter in this test, so the values are all alike; 30 elements are
  // more than any view below covers.
  const std::vector<double> x(30, 1.0);
  std::vector<double> out(30, -7.0);
  Derivate d(2, 1.0);
  // The shapes already agree with order 2 (5 columns in, 3 out), so the missing fit is the only
  // thing wrong with this call.
  EXPECT_EQ(qmx_transform_derivative_transform(d.h, view(x.data(), 2, 5), view(out.data(), 2, 3)),
            QMX_STATUS_NOT_FITTED);
  // Order 2 on 2 columns would leave 2 - 2 = 0 output columns, so fit demands more columns than
  // the order.
  EXPECT_EQ(qmx_transform_derivative_fit(d.h, view(x.data(), 2, 2)), QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(qmx_transform_derivative_fit(d.h, view(x.data(), 2, 5)), QMX_STATUS_OK);
  struct Case {
    const char* what;
    int64_t x_rows, x_cols, out_rows, out_cols;
    qmx_status_t expected;
  };
  // All cases run against the 5-column fit above. The second has matching shapes for order 2 (6
  // in, 4 out) and fails only because of the recorded width. The last shows that the number of
  // rows is not tied to the fit, which saw 2.
  const Case cases[] = {
      {"order 2 on 5 columns", 2, 5, 2, 3, QMX_STATUS_OK},
      {"6 columns after a 5-column fit", 2, 6, 2, 4, QMX_STATUS_SHAPE_MISMATCH},
      {"output of 4 columns", 2, 5, 2, 4, QMX_STATUS_SHAPE_MISMATCH},
      {"rows differ", 2, 5, 3, 3, QMX_STATUS_SHAPE_MISMATCH},
      {"no rows", 0, 5, 0, 3, QMX_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qmx_transform_derivative_transform(d.h, view(x.data(), c.x_rows, c.x_cols),
                                                 view(out.data(), c.out_rows, c.out_cols)),
              c.expected);
  }
  // Refitting replaces the recorded width.
  ASSERT_EQ(qmx_transform_derivative_fit(d.h, view(x.data(), 1, 6)), QMX_STATUS_OK);
  // 6 - 2 = 4 output columns: the width that was refused in the loop is now accepted.
  EXPECT_EQ(qmx_transform_derivative_transform(d.h, view(x.data(), 1, 6), view(out.data(), 1, 4)), QMX_STATUS_OK);
  EXPECT_EQ(qmx_transform_derivative_transform(nullptr, view(x.data(), 1, 6), view(out.data(), 1, 4)),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_transform_derivative_fit(nullptr, view(x.data(), 1, 6)), QMX_STATUS_NULL_POINTER);
  {
    // Handle and shapes are those of the call that just succeeded, so the failed allocation alone
    // decides the status.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_transform_derivative_transform(d.h, view(x.data(), 1, 6), view(out.data(), 1, 4)),
              QMX_STATUS_OUT_OF_MEMORY);
  }
}

TEST(Derivate, OutputCols) {
  struct Case {
    int32_t order;
    int64_t n_features, expected;
  };
  // The result is the width minus the order, never below 0: 10 - 1 = 9, while order 4 on 3 columns
  // gives 0 instead of -1. A negative order also gives 0, not a wider output. Order 0 returns the
  // width unchanged, although no handle can be created with it.
  const Case cases[] = {{3, 3, 0}, {1, 10, 9}, {-1, 10, 0}, {0, 5, 5}, {2, 0, 0}, {4, 3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_transform_derivative_output_cols(c.order, c.n_features), c.expected)
        << "order " << c.order << " width " << c.n_features;
  }
}

TEST(Derivate, StateThunks) {
  const double x[] = {1, 4, 9, 16, 25, 36, 2, 3, 5, 7, 11, 13};
  Derivate fitted(2, 0.5);
  // Never fitted directly: its width comes only from the load below, so its output shows whether a
  // restored state behaves like a fitted one.
  Derivate loaded(2, 0.5);
  qmx_state_writer_s writer;
  EXPECT_EQ(qmx::estimator::kernel_save(fitted.h, &writer), QMX_STATUS_NOT_FITTED);
  ASSERT_EQ(qmx_transform_derivative_fit(fitted.h, view(x, 2, 6)), QMX_STATUS_OK);
  EXPECT_EQ(qmx::estimator::kernel_save(fitted.h, &writer), QMX_STATUS_OK);
  // The kernel has nothing to store beyond its parameters and the width, and neither goes into the
  // bytes: the parameters are given again at creation and the width is handed to load.
  EXPECT_TRUE(writer.bytes.empty());
  EXPECT_EQ(qmx::estimator::kernel_output_cols(fitted.h, 6), 4);
  // Works on an unfitted handle too, since the order is enough: 2 - 2 = 0.
  EXPECT_EQ(qmx::estimator::kernel_output_cols(loaded.h, 2), 0);

  qmx_state_reader_s reader = qmx::core::make_state_reader(writer.bytes.data(), writer.bytes.size());
  // Width 2 leaves no output column at order 2, so load refuses it just as fit would, only with
  // another status. The handle must stay unfitted afterwards.
  EXPECT_EQ(qmx::estimator::kernel_load(loaded.h, &reader, 2), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(qmx_pp_derivate_state_is_fitted(loaded.h->state), 0);
  ASSERT_EQ(qmx::estimator::kernel_load(loaded.h, &reader, 6), QMX_STATUS_OK);
  // Load consumes nothing, in keeping with the empty save.
  EXPECT_EQ(reader.position, 0u);
  EXPECT_EQ(qmx_pp_derivate_state_is_fitted(loaded.h->state), 1);

  // The fills differ, so an element that neither transform wrote cannot make the two outputs look
  // equal.
  std::vector<double> a(8, -7.0), b(8, -8.0);
  ASSERT_EQ(qmx_transform_derivative_transform(fitted.h, view(x, 2, 6), view(a.data(), 2, 4)), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_derivative_transform(loaded.h, view(x, 2, 6), view(b.data(), 2, 4)), QMX_STATUS_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0], 8.0);  // (9 - 2*4 + 1) / 0.25
  // A null state is reported as a corrupt buffer here, unlike in fit and apply, which return the
  // null-pointer status.
  EXPECT_EQ(qmx_pp_derivate_state_load(nullptr, &reader, 6), QMX_STATUS_CORRUPT_BUFFER);
}

TEST(Derivate, KernelStatusOrder) {
  qmx_pp_derivate_state_t* st = qmx_pp_derivate_state_new(1, 1.0);
  ASSERT_NE(st, nullptr);
  double x[4] = {1, 2, 3, 4};
  double out[4];
  // The negative row count is wrong as well, so the status shows which test wins. The same call
  // after the fit reports the invalid argument instead.
  EXPECT_EQ(qmx_pp_derivate_state_apply(st, x, -1, 4, 3, out), QMX_STATUS_NOT_FITTED);  // fitted test first
  ASSERT_EQ(qmx_pp_derivate_state_fit(st, nullptr, 0, 4), QMX_STATUS_OK);               // X is not read
  EXPECT_EQ(qmx_pp_derivate_state_apply(st, nullptr, 1, 4, 3, out), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_derivate_state_apply(st, x, -1, 4, 3, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_derivate_state_apply(st, x, 1, 4, 3, out), QMX_STATUS_OK);
  EXPECT_EQ(qmx_pp_derivate_state_fit(nullptr, x, 1, 4), QMX_STATUS_NULL_POINTER);
  // state_new has no status to return, so refused parameters show up as a null pointer.
  EXPECT_EQ(qmx_pp_derivate_state_new(0, 1.0), nullptr);
  EXPECT_EQ(qmx_pp_derivate_state_new(1, 0.0), nullptr);
  qmx_pp_derivate_state_free(st);
}

// ---------------------------------------------------------------------------------------
// Typed views

TEST(DerivativeViews, OrderBChecks) {
  // An element takes 8 bytes, so element 2^60 - 1 starts at byte 2^63 - 8, which still fits in
  // int64_t, and element 2^60 starts at 2^63, which does not. kShort * kLong = 2^60 + 1 elements,
  // just enough to reach the latter.
  constexpr int64_t kSide = int64_t{1} << 30;
  constexpr int64_t kShort = (int64_t{1} << 20) + 1;
  constexpr int64_t kLong = (int64_t{1} << 40) - (int64_t{1} << 20) + 1;
  const auto f32_view = [](double* data, int64_t rows, int64_t cols) {
    qmx_matrix_view_t v = view(data, rows, cols);
    v.dtype = QMX_DTYPE_F32;
    return v;
  };
  // Twelve elements back even the huge views below, which works only because those calls are
  // refused from the view fields alone, before any element is read or written.
  std::vector<double> x(12, 1.0), out(12, 0.0);
  SameShape first(Kind::kFirst, 1.0, 2);
  qmx_matrix_view_t bad_type = view(x.data(), 3, 4);
  bad_type.dtype = QMX_DTYPE_F32;
  qmx_matrix_view_t strided = view(out.data(), 3, 4);
  strided.col_stride = 2;
  struct Case {
    const char* what;
    qmx_matrix_view_t X, out;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"F32 input", bad_type, view(out.data(), 3, 4), QMX_STATUS_DTYPE_MISMATCH},
      {"output column stride 2", view(x.data(), 3, 4), strided, QMX_STATUS_STRIDE_INVALID},
      {"columns differ", view(x.data(), 3, 4), view(out.data(), 3, 3), QMX_STATUS_SHAPE_MISMATCH},
      {"rows differ", view(x.data(), 3, 4), view(out.data(), 2, 4), QMX_STATUS_SHAPE_MISMATCH},
      {"empty with null data: the kernel's 2", view(nullptr, 0, 4), view(nullptr, 0, 4), QMX_STATUS_NULL_POINTER},
      // Byte offsets must fit in int64: 2^30 x 2^30 reaches element 2^60 - 1, so X passes and
      // the output's type decides; (2^20 + 1) x (2^40 - 2^20 + 1) reaches element 2^60.
      {"X reach at the limit", view(x.data(), kSide, kSide), f32_view(out.data(), kSide, kSide),
       QMX_STATUS_DTYPE_MISMATCH},
      {"X reach one past", view(x.data(), kShort, kLong), view(out.data(), kShort, kLong), QMX_STATUS_STRIDE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls the operator instead of run(), which would expect success and allocate rows * cols
    // elements.
    EXPECT_EQ(first(c.X, c.out), c.expected);
  }
  EXPECT_EQ(qmx_transform_first_derivative_transform(nullptr, view(x.data(), 3, 4), view(out.data(), 3, 4)),
            QMX_STATUS_NULL_POINTER);
}

}  // namespace
