// Moment statistics: all rows, listed rows, fold downdating and the centred part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/moments_ref.hpp"
#include "sweep/moments_test_support.hpp"

namespace {

using moments_test::expect_field_near;
using moments_test::expect_same_record;
using moments_test::view;
using qmx::core::MomentStats;
namespace ref = moments_ref;

constexpr int64_t kN = ref::kN;
constexpr int64_t kP = ref::kP;
constexpr int64_t kQ = ref::kQ;

// The fixture arrays are flat and row-major, so the range holds kN * kP values and entry (i, k)
// sits at i * kP + k. Every call builds a new vector, so a test may round or alter its copy
// without changing another test's data.
std::vector<double> fixture_x() { return {ref::kX, ref::kX + kN * kP}; }
std::vector<double> fixture_y() { return {ref::kY, ref::kY + kN * kQ}; }

// A record no operation here produces, to see that failures leave outputs alone.
MomentStats sentinel() {
  // n = 99 goes with p = q = 1, one value in x_sum and cyy, and nothing in the other buffers. A
  // call that writes part of its result before it refuses therefore shows up as a difference from
  // a fresh sentinel.
  MomentStats s;
  s.n = 99;
  s.p = 1;
  s.q = 1;
  s.x_sum = {7.0};
  s.cyy = {-3.0};
  return s;
}

// The documented loops, entry by entry in row order, over the listed rows (all rows when
// `rows` is empty), each row less the first row of X and Y, the views' reference rows.
MomentStats naive_moments(const std::vector<double>& X, const std::vector<double>& Y, int64_t n, int64_t p, int64_t q,
                          const std::vector<int64_t>& rows = {}) {
  MomentStats s;
  // Repeated indices count each time they are listed: {4, 0, 4, 4, 11} gives n = 5.
  const auto count = rows.empty() ? n : static_cast<int64_t>(rows.size());
  s.n = count, s.p = p, s.q = q;
  // The shift is row 0 of the whole matrices even when `rows` leaves row 0 out. Sums over
  // different row sets can be subtracted entry by entry because they share this shift.
  s.x_shift.assign(X.begin(), X.begin() + p);
  s.y_shift.assign(Y.begin(), Y.begin() + q);
  s.x_sum.assign(p, 0.0), s.y_sum.assign(q, 0.0);
  s.xtx.assign(p * p, 0.0), s.xty.assign(p * q, 0.0), s.yty.assign(q * q, 0.0);
  std::vector<double> x(p), y(q);
  for (int64_t r = 0; r < count; ++r) {
    const int64_t i = rows.empty() ? r : rows[r];
    // A column holding 5, 7, 10 becomes 0, 2, 5 here, so its x_sum is 7 and its xtx diagonal is
    // 29. Its mean is then 5 + 7 / 3. Row 0 itself adds nothing to the sums but still counts in n.
    for (int64_t k = 0; k < p; ++k) x[k] = X[i * p + k] - s.x_shift[k];
    for (int64_t j = 0; j < q; ++j) y[j] = Y[i * q + j] - s.y_shift[j];
    for (int64_t k = 0; k < p; ++k) s.x_sum[k] += x[k];
    for (int64_t j = 0; j < q; ++j) s.y_sum[j] += y[j];
    // Floating-point addition depends on its order, so each entry must receive its products in row
    // order to agree bit for bit with the library. The entries are independent of each other:
    // swapping the k and l loops changes nothing, but regrouping the rows would.
    for (int64_t k = 0; k < p; ++k)
      for (int64_t l = 0; l < p; ++l) s.xtx[k * p + l] += x[l] * x[k];
    for (int64_t k = 0; k < p; ++k)
      for (int64_t j = 0; j < q; ++j) s.xty[k * q + j] += y[j] * x[k];
    for (int64_t a = 0; a < q; ++a)
      for (int64_t b = 0; b < q; ++b) s.yty[a * q + b] += y[b] * y[a];
  }
  // The means and the centred part come from the library's own recomputation, so this helper is an
  // independent check of the sums alone. EXPECT is used because the ASSERT macros need a function
  // that returns void.
  qmx_context_s ctx;
  EXPECT_EQ(qmx::core::recompute_centered_moments(&ctx, s), QMX_STATUS_OK);
  return s;
}

TEST(MomentStats, MatchNumPy) {
  // Reference: NumPy X.T @ X, X.T @ Y, X.sum(0) and (X - m).T @ (X - m) (gen_moments.py).
  const MomentStats s = moments_test::moments_of(fixture_x(), fixture_y(), kN, kP, kQ);
  EXPECT_EQ(s.n, kN);
  EXPECT_EQ(s.p, kP);
  EXPECT_EQ(s.q, kQ);
  // The sums are about the first row; the raw sums are formed from them.
  const std::vector<double> X = fixture_x(), Y = fixture_y();
  // The shift is a plain copy of input values with no arithmetic on it, so exact equality holds.
  EXPECT_EQ(s.x_shift, std::vector<double>(X.begin(), X.begin() + kP));
  EXPECT_EQ(s.y_shift, std::vector<double>(Y.begin(), Y.begin() + kQ));
  // The xtx, xty, yty and sum references are taken about zero while s holds them about row 0, so
  // they are converted before comparing. The centred fields need no conversion because a common
  // shift cancels out of them.
  const MomentStats raw = moments_test::raw_sums(s);
  constexpr double kTol = 1e-12;
  // The fixture's columns are centred, so its column sums are rounding: they are compared on
  // the scale of the values summed.
  const auto sums_near = [&](const std::vector<double>& got, const double* want, const std::vector<double>& data,
                             const char* what) {
    // If the largest magnitude is 2.5, every column may differ by 2.5e-12 * kN. A bound relative
    // to the wanted sum would shrink to almost nothing here, because that sum is itself close to
    // zero.
    double largest = 0.0;
    for (const double v : data) largest = std::max(largest, std::fabs(v));
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], kTol * kN * largest) << what << " " << k;
  };
  sums_near(raw.x_sum, ref::kXSum, X, "x_sum");
  sums_near(raw.y_sum, ref::kYSum, Y, "y_sum");
  expect_field_near(raw.xtx, ref::kXtX, kP * kP, kTol, "xtx");
  expect_field_near(raw.xty, ref::kXtY, kP * kQ, kTol, "xty");
  expect_field_near(raw.yty, ref::kYtY, kQ * kQ, kTol, "yty");
  expect_field_near(s.cxx, ref::kCxx, kP * kP, kTol, "cxx");
  expect_field_near(s.cxy, ref::kCxy, kP * kQ, kTol, "cxy");
  expect_field_near(s.cyy, ref::kCyy, kQ * kQ, kTol, "cyy");
  // Exact equality depends on the form of the expression: multiplying by the reciprocal can differ
  // in the last bit from dividing by kN. Changing either side to a division may break this check.
  for (int64_t k = 0; k < kP; ++k) EXPECT_EQ(s.x_mean[k], s.x_shift[k] + s.x_sum[k] * (1.0 / kN));
  // The two triangles must agree to the last bit, not just within a tolerance.
  for (int64_t k = 0; k < kP; ++k)
    for (int64_t l = 0; l < kP; ++l) EXPECT_EQ(s.xtx[k * kP + l], s.xtx[l * kP + k]);
}

TEST(MomentStats, TiledAccumulationKeepsTheRowOrder) {
  // Bit-identical to the documented loops, the sums and the centred part included.
  struct Case {
    // The shapes run from a single entry, through fewer columns than rows, to more columns than
    // rows. With p = 270 the last case fills an xtx of 72,900 entries.
    int64_t n, p, q;
  } cases[] = {{1, 1, 1}, {9, 5, 6}, {260, 270, 3}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.n) + "x" + std::to_string(c.p) + "x" + std::to_string(c.q);
    const std::vector<double> X = moments_test::uniform(c.n * c.p, 11 + c.p);
    const std::vector<double> Y = moments_test::uniform(c.n * c.q, 5 + c.q);
    expect_same_record(moments_test::moments_of(X, Y, c.n, c.p, c.q), naive_moments(X, Y, c.n, c.p, c.q), name);
  }
}

// With one row the shift is that row, so the shifted values and their sums are zero. The mean is
// then the shift plus zero, which is why it is compared exactly.
TEST(MomentStats, OneRowGivesItsValuesAndZeroSpread) {
  const std::vector<double> X = {1.5, -2.25, 3.0};
  const std::vector<double> Y = {0.75};
  const MomentStats s = moments_test::moments_of(X, Y, 1, 3, 1);
  EXPECT_EQ(s.x_mean, X);
  EXPECT_EQ(s.y_mean, Y);
  for (double v : s.cxx) EXPECT_NEAR(v, 0.0, 1e-15);
  for (double v : s.cxy) EXPECT_NEAR(v, 0.0, 1e-15);
  EXPECT_NEAR(s.cyy[0], 0.0, 1e-15);
}

TEST(MomentStats, AnyTypeMixAndLayoutGivesTheSameRecord) {
  // Values exactly representable in F32, so the widened copies equal the F64 ones.
  std::vector<double> X = fixture_x();
  std::vector<double> Y = fixture_y();
  // The cast rounds to F32 and the assignment widens the result back, so X now holds doubles that
  // survive a trip through float unchanged. Without this the F32 cases would differ from the F64
  // ones by rounding.
  for (double& v : X) v = static_cast<float>(v);
  for (double& v : Y) v = static_cast<float>(v);
  const MomentStats expected = moments_test::moments_of(X, Y, kN, kP, kQ);

  std::vector<float> xf(X.begin(), X.end()), yf(Y.begin(), Y.end());
  // The gaps of the strided copy stay NaN, so a read at a wrong step brings a NaN into the result
  // instead of a plausible number.
  std::vector<double> x_colmajor(X.size()), x_strided(X.size() * 6, std::nan(""));
  for (int64_t i = 0; i < kN; ++i) {
    for (int64_t j = 0; j < kP; ++j) {
      // Entry (1, 2) goes to 2 * kN + 1 in the column-major copy and to 3 * kP + 4 in the strided
      // one. These positions must match the steps given in x_col and x_gap below.
      x_colmajor[j * kN + i] = X[i * kP + j];
      x_strided[i * (3 * kP) + 2 * j] = X[i * kP + j];
    }
  }
  const qmx_matrix_view_t x64 = view(X, kN, kP), y64 = view(Y, kN, kQ);
  // After the data pointer come rows, columns, the step between rows and the step between columns,
  // counted in elements. Row-major is (kP, 1), column-major (1, kN), and the gapped layout (3 *
  // kP, 2). The views point into the vectors above, which must stay alive and unresized.
  const qmx_matrix_view_t x32{xf.data(), kN, kP, kP, 1, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t y32{yf.data(), kN, kQ, kQ, 1, QMX_DTYPE_F32, 0};
  const qmx_matrix_view_t x_col{x_colmajor.data(), kN, kP, 1, kN, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t x_gap{x_strided.data(), kN, kP, 3 * kP, 2, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
  } cases[] = {
      {"F32 X, F64 Y", x32, y64},     {"F64 X, F32 Y", x64, y32}, {"F32 both", x32, y32},
      {"column-major X", x_col, y64}, {"strided X", x_gap, y32},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    MomentStats s;
    ASSERT_EQ(qmx::core::compute_moments(&ctx, c.X, c.Y, s), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    expect_same_record(s, expected, c.name);
  }
}

TEST(MomentStats, SubsetCountsListedRowsInOrder) {
  const std::vector<double> X = fixture_x(), Y = fixture_y();
  qmx_context_s ctx;
  const MomentStats full = moments_test::moments_of(X, Y, kN, kP, kQ);

  // The identity list must take the subset path to the same record as the full path, rounding
  // included.
  std::vector<int64_t> all(kN);
  for (int64_t i = 0; i < kN; ++i) all[i] = i;
  MomentStats s;
  ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, view(X, kN, kP), view(Y, kN, kQ), all.data(), kN, s),
            QMX_STATUS_OK);
  expect_same_record(s, full, "all rows in order");

  // Row 4 is listed three times and ahead of row 0, so dropping repeats or sorting the list would
  // both be noticed. The call writes into the s of the previous call, so it must replace the old
  // sums, not add to them.
  const std::vector<int64_t> repeated = {4, 0, 4, 4, 11};
  ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, view(X, kN, kP), view(Y, kN, kQ), repeated.data(), 5, s),
            QMX_STATUS_OK);
  EXPECT_EQ(s.n, 5);
  // About the views' first row, listed or not.
  expect_same_record(s, naive_moments(X, Y, kN, kP, kQ, repeated), "repeated indices");
}

TEST(MomentStats, FullMinusFoldEqualsTheComplement) {
  const std::vector<double> X = fixture_x(), Y = fixture_y();
  qmx_context_s ctx;
  const MomentStats full = moments_test::moments_of(X, Y, kN, kP, kQ);
  // Row 0 must stay out of this fold. The direct record below is taken about the first row of the
  // remaining rows, and its sums match the subtracted ones only while that is still row 0. The
  // same four indices are repeated in the loop that builds `rest`.
  const std::vector<int64_t> fold = {1, 5, 6, 12};
  std::vector<int64_t> rest;
  for (int64_t i = 0; i < kN; ++i)
    if (i != 1 && i != 5 && i != 6 && i != 12) rest.push_back(i);
  MomentStats held, train;
  ASSERT_EQ(qmx::core::compute_moments_subset(&ctx, view(X, kN, kP), view(Y, kN, kQ), fold.data(), 4, held),
            QMX_STATUS_OK);
  // The held-out record is about row 0 of the full views although the fold does not list it, so
  // both operands share a reference row and can be subtracted entry by entry.
  ASSERT_EQ(qmx::core::subtract_moments(&ctx, full, held, train), QMX_STATUS_OK);
  const MomentStats direct = moments_test::moments_of(moments_test::take_rows(X, kP, rest),
                                                      moments_test::take_rows(Y, kQ, rest), kN - 4, kP, kQ);
  EXPECT_EQ(train.n, kN - 4);
  // The entries refer to `train` and `direct` without copying, so the table has to be read before
  // `train` is overwritten further down. The tolerance is looser than for NumPy because
  // subtracting sums loses some digits.
  const struct {
    const char* name;
    const std::vector<double>& got;
    const std::vector<double>& want;
  } fields[] = {{"x_sum", train.x_sum, direct.x_sum}, {"y_sum", train.y_sum, direct.y_sum},
                {"xtx", train.xtx, direct.xtx},       {"xty", train.xty, direct.xty},
                {"yty", train.yty, direct.yty},       {"x_mean", train.x_mean, direct.x_mean},
                {"cxx", train.cxx, direct.cxx},       {"cxy", train.cxy, direct.cxy},
                {"cyy", train.cyy, direct.cyy}};
  for (const auto& f : fields) expect_field_near(f.got, f.want, 1e-10, f.name);

  // An empty held-out set reproduces the full record.
  MomentStats none;
  // The sums need their full shape even though they are all zero, while the shifts and the centred
  // part may stay unset. Subtracting zeros must then give back the full record exactly.
  none.p = kP, none.q = kQ;
  none.x_sum.assign(kP, 0.0), none.y_sum.assign(kQ, 0.0);
  none.xtx.assign(kP * kP, 0.0), none.xty.assign(kP * kQ, 0.0), none.yty.assign(kQ * kQ, 0.0);
  ASSERT_EQ(qmx::core::subtract_moments(&ctx, full, none, train), QMX_STATUS_OK);
  expect_same_record(train, full, "held-out n = 0");
}

TEST(MomentStats, SubtractionRefusals) {
  const MomentStats full = moments_test::moments_of(fixture_x(), fixture_y(), kN, kP, kQ);
  // Only p changes, so the buffers no longer fit it either. The expected shape mismatch shows that
  // p and q are compared before the buffer sizes.
  MomentStats wider = full;
  wider.p = kP + 1;
  // n = 2 leaves rows over, so the count check passes and the missing xty entry is what gets
  // refused.
  MomentStats torn = full;
  torn.n = 2;
  torn.xty.pop_back();
  // kN - (-1) is positive, so a check on the remaining count alone would let this record through.
  MomentStats negative = full;
  negative.n = -1;
  struct Case {
    const char* name;
    const MomentStats& held;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"everything held out", full, QMX_STATUS_INVALID_ARGUMENT,
       "moment subtraction would leave an empty/negative row set"},
      {"negative held-out count", negative, QMX_STATUS_INVALID_ARGUMENT,
       "moment subtraction would leave an empty/negative row set"},
      {"other p", wider, QMX_STATUS_SHAPE_MISMATCH, "moment subtraction requires matching positive p and q"},
      {"short xty", torn, QMX_STATUS_INVALID_ARGUMENT, "moment subtraction received inconsistent raw buffers"},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    MomentStats out = sentinel();
    EXPECT_EQ(qmx::core::subtract_moments(&ctx, full, c.held, out), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_same_record(out, sentinel(), c.name);
  }
  // The full record's buffers are checked as well.
  qmx_context_s ctx;
  // The torn record is now the one subtracted from. With n = kN + 5, taking away kN rows leaves 5,
  // so the refusal comes from the buffers and not from the count.
  MomentStats torn_full = torn;
  torn_full.n = kN + 5;
  MomentStats out;
  EXPECT_EQ(qmx::core::subtract_moments(&ctx, torn_full, full, out), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "moment subtraction received inconsistent raw buffers");
}

TEST(MomentStats, RecomputationChecksItsRecord) {
  MomentStats s = moments_test::moments_of(fixture_x(), fixture_y(), kN, kP, kQ);
  qmx_context_s ctx;
  // The refused records are copies, because s has to stay valid for the recomputation at the end.
  MomentStats zero = s;
  zero.n = 0;
  EXPECT_EQ(qmx::core::recompute_centered_moments(&ctx, zero), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "cannot center moments with non-positive dimensions");
  MomentStats torn = s;
  torn.yty.push_back(1.0);
  EXPECT_EQ(qmx::core::recompute_centered_moments(&ctx, torn), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "raw moment buffers have inconsistent shapes");
  // A changed raw part and its centred part move together.
  s.x_sum[0] += 1.0;
  ASSERT_EQ(qmx::core::recompute_centered_moments(&ctx, s), QMX_STATUS_OK);
  EXPECT_EQ(s.x_mean[0], s.x_shift[0] + s.x_sum[0] * (1.0 / kN));
  // The centred entry is the raw one less the squared sum over n: xtx 29, sum 7 and n = 3 give 29
  // - 49 / 3. The product is formed first and then multiplied by the reciprocal, and the exact
  // comparison relies on that order.
  EXPECT_EQ(s.cxx[0], s.xtx[0] - (s.x_sum[0] * s.x_sum[0]) * (1.0 / kN));
}

TEST(MomentStats, InputRefusalsLeaveTheOutputAlone) {
  std::vector<double> X = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 5 x 2
  std::vector<double> Y = {1, 2, 3, 4, 5};
  std::vector<double> x_nan = X, y_inf = Y;
  x_nan[6] = std::nan("");  // row 3
  // Row 4 holds the Inf and is in `listed`, while the NaN of X sits in row 3, which is not. One
  // index list thus serves both a refused and an accepted case.
  y_inf[4] = std::numeric_limits<double>::infinity();
  const int32_t labels[5] = {0, 1, 0, 1, 0};
  const qmx_matrix_view_t x = view(X, 5, 2), y = view(Y, 5, 1);
  const qmx_matrix_view_t x_null{nullptr, 5, 2, 2, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t y_bad_stride{Y.data(), 5, 1, -1, 1, QMX_DTYPE_F64, 0};
  // The view's data pointer is not const, hence the cast.
  const qmx_matrix_view_t y_int{const_cast<int32_t*>(labels), 5, 1, 1, 1, QMX_DTYPE_I32, 0};
  // The data pointer is valid and the row count is 0, so this reaches the emptiness check instead
  // of the null check.
  const qmx_matrix_view_t x_empty{X.data(), 0, 2, 2, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t y_short = view(Y, 4, 1);
  const int64_t listed[] = {0, 2, 4};
  // Row 3 holds the NaN and 9 is out of range. The NaN is expected in the message, so rows are
  // examined in list order; checking the whole list for range first would report the 9.
  const int64_t bad_later[] = {3, 9};
  const int64_t out_of_range[] = {0, 9};
  struct Case {
    const char* name;
    qmx_matrix_view_t X, Y;
    const int64_t* indices;  // null with n_indices < 0: all rows
    // With a null list, a count of 0 is reported as an empty list and a count of 2 as a null
    // pointer, so the length is checked before the pointer.
    int64_t n_indices;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"null X data", x_null, y, nullptr, -1, QMX_STATUS_NULL_POINTER, "X matrix view is invalid"},
      {"negative Y stride", x, y_bad_stride, nullptr, -1, QMX_STATUS_STRIDE_INVALID, "Y matrix view is invalid"},
      {"integer Y", x, y_int, nullptr, -1, QMX_STATUS_DTYPE_MISMATCH, "moments require F64 or F32 X and Y matrices"},
      {"no rows", x_empty, view(Y, 0, 1), nullptr, -1, QMX_STATUS_INVALID_ARGUMENT,
       "moments require non-empty X and Y"},
      {"row counts differ", x, y_short, nullptr, -1, QMX_STATUS_SHAPE_MISMATCH,
       "moments: X and Y must have the same number of rows"},
      {"NaN in X", view(x_nan, 5, 2), y, nullptr, -1, QMX_STATUS_INVALID_ARGUMENT, "X contains NaN or Inf"},
      {"Inf in Y", x, view(y_inf, 5, 1), nullptr, -1, QMX_STATUS_INVALID_ARGUMENT, "Y contains NaN or Inf"},
      {"empty list, null pointer", x, y, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT,
       "moments subset requires at least one row index"},
      {"null list", x, y, nullptr, 2, QMX_STATUS_NULL_POINTER, "moments subset row_indices must not be NULL"},
      {"index out of range", x, y, out_of_range, 2, QMX_STATUS_INVALID_ARGUMENT,
       "row_indices[1]=9 out of range [0, 5)"},
      {"NaN in a listed row before a bad index", view(x_nan, 5, 2), y, bad_later, 2, QMX_STATUS_INVALID_ARGUMENT,
       "X subset contains NaN or Inf"},
      {"Inf in a listed Y row", x, view(y_inf, 5, 1), listed, 3, QMX_STATUS_INVALID_ARGUMENT,
       "Y subset contains NaN or Inf"},
      {"NaN in an unlisted row", view(x_nan, 5, 2), y, listed, 3, QMX_STATUS_OK, ""},
  };
  for (const Case& c : cases) {
    qmx_context_s ctx;
    MomentStats out = sentinel();
    const qmx_status_t s = c.n_indices < 0
                               ? qmx::core::compute_moments(&ctx, c.X, c.Y, out)
                               : qmx::core::compute_moments_subset(&ctx, c.X, c.Y, c.indices, c.n_indices, out);
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    // The accepted case has overwritten the sentinel, so the comparison applies to refusals alone.
    if (c.status != QMX_STATUS_OK) expect_same_record(out, sentinel(), c.name);
  }
}

}  // namespace
