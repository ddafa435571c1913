// Banded form of the convolution-type operators: agreement with the dense transform, the
// compressed-row layout, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "zad/banded_operator.hpp"
#include "zad/operator_test_support.hpp"

namespace {

using qmx::core::BandedLinearOperator;
using qmx::core::build_zad_banded_operator;
using qmx::core::Context;
using qmx::core::OperatorEntry;
using zad_test::entry;
using zad_test::view;

// Outcome of one build. The message is a copy, because the Context that holds the error text ends
// with build().
struct Built {
  qmx_status_t status;
  std::string message;
  BandedLinearOperator op;
};

// Runs the builder on a fresh Context and a fresh operator, so no call can see what an earlier one
// left.
Built build(const OperatorEntry& e, int64_t p) {
  Context ctx;
  // The planted text makes clearing visible: ReproducesTheDenseRows expects an empty message,
  // which holds only if a successful build resets the error.
  ctx.set_error("stale");
  Built b;
  b.status = build_zad_banded_operator(&ctx, e, p, b.op);
  b.message = ctx.error;
  return b;
}

// Zero capacity is stricter than zero size. A vector's clear() keeps its storage, so an operator
// that was merely cleared after a larger build would fail here; the storage has to be given up as
// well.
bool is_empty(const BandedLinearOperator& A) {
  return A.n_features == 0 && A.row_offsets.empty() && A.columns.empty() && A.values.empty() &&
         A.row_offsets.capacity() == 0 && A.columns.capacity() == 0 && A.values.capacity() == 0;
}

TEST(ZadBandedOperator, ReproducesTheDenseRows) {
  const OperatorEntry ops[] = {
      entry(QMX_OPERATOR_IDENTITY),
      entry(QMX_OPERATOR_SAVGOL_SMOOTH),
      entry(QMX_OPERATOR_SAVGOL_SMOOTH, {11, 3}),
      entry(QMX_OPERATOR_SAVGOL_DERIVATIVE),
      entry(QMX_OPERATOR_SAVGOL_DERIVATIVE, {15, 3, 2}),
      entry(QMX_OPERATOR_NORRIS_WILLIAMS),
      entry(QMX_OPERATOR_NORRIS_WILLIAMS, {7, 7, 2}),
      entry(QMX_OPERATOR_FINITE_DIFFERENCE),
      entry(QMX_OPERATOR_FINITE_DIFFERENCE, {2}),
      entry(QMX_OPERATOR_FCK),
      entry(QMX_OPERATOR_FCK, {0.0}),
      entry(QMX_OPERATOR_GAUSSIAN),
      entry(QMX_OPERATOR_GAUSSIAN, {2.0, 3.0, 2}),
  };
  // Column counts below, near and above the kernel lengths (up to 31 taps here).
  for (int64_t p : {1, 2, 3, 5, 8, 16, 40}) {
    const int64_t n = 3;
    // Three different rows of input, so a wrong tap has to cancel out in each of them to go
    // unnoticed.
    const std::vector<double> x = zad_test::spectra(n, p);
    for (const OperatorEntry& op : ops) {
      const std::string name = "kind " + std::to_string(op.kind) + " (" + std::to_string(op.params.size()) +
                               " params) p " + std::to_string(p);
      const Built b = build(op, p);
      // Fatal, because the checks below index into the arrays of a built operator.
      ASSERT_EQ(b.status, QMX_STATUS_OK) << name << ": " << b.message;
      EXPECT_EQ(b.message, "") << name;
      const BandedLinearOperator& A = b.op;
      ASSERT_EQ(A.n_features, p) << name;
      // Row r owns the entries from row_offsets[r] up to but not including row_offsets[r + 1], so
      // p rows need p + 1 offsets.
      ASSERT_EQ(A.row_offsets.size(), static_cast<size_t>(p + 1)) << name;
      EXPECT_EQ(A.row_offsets[0], 0) << name;
      EXPECT_EQ(static_cast<size_t>(A.row_offsets[p]), A.columns.size()) << name;
      ASSERT_EQ(A.columns.size(), A.values.size()) << name;
      for (int64_t r = 0; r < p; ++r) {
        // Together with a first offset of 0 and a last one equal to the entry count,
        // non-decreasing offsets keep every index e inside columns and values. An empty row, with
        // two equal offsets, is allowed.
        ASSERT_LE(A.row_offsets[r], A.row_offsets[r + 1]) << name;
        for (int32_t e = A.row_offsets[r]; e < A.row_offsets[r + 1]; ++e) {
          ASSERT_TRUE(A.columns[e] >= 0 && A.columns[e] < p) << name;
          // The first entry of a row has no predecessor in that row. From the second on, columns
          // must strictly rise, which also rules out storing one column twice.
          if (e > A.row_offsets[r]) {
            ASSERT_LT(A.columns[e - 1], A.columns[e]) << name;
          }
          // Exact zeros must be left out, not stored, and no NaN or infinity may reach the values.
          ASSERT_TRUE(std::isfinite(A.values[e]) && A.values[e] != 0.0) << name;
        }
      }
      // The reference result comes from the dense transform of the same operator on the same rows.
      const auto dense = zad_test::transform(op, view(x.data(), n, p));
      ASSERT_EQ(dense.status, QMX_STATUS_OK) << name;
      // Summed in the same order from 0.0; the omitted taps are zeros.
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t r = 0; r < p; ++r) {
          double s = 0.0;
          for (int32_t e = A.row_offsets[r]; e < A.row_offsets[r + 1]; ++e) s += A.values[e] * x[i * p + A.columns[e]];
          // Equality is exact, without a tolerance. A change to the order of summation on either
          // side can alter the last bits and fail here.
          ASSERT_EQ(s, dense.out[i * p + r]) << name << " row " << i << " column " << r;
        }
      }
    }
  }
}

// Pins the stored arrays by hand-written numbers. For the finite difference on 4 columns, row 0
// keeps only 0.5 at column 1, since its left neighbour does not exist; rows 1 and 2 keep two taps
// each, and row 3 keeps only -0.5 at column 2. The offsets therefore run 0, 1, 3, 5, 6.
TEST(ZadBandedOperator, CompressedRowLayout) {
  struct Case {
    const char* name;
    OperatorEntry op;
    int64_t p;
    std::vector<int32_t> row_offsets, columns;
    std::vector<double> values;
  } cases[] = {
      {"identity", entry(QMX_OPERATOR_IDENTITY), 3, {0, 1, 2, 3}, {0, 1, 2}, {1, 1, 1}},
      // The zero centre tap is not stored.
      {"finite difference", entry(QMX_OPERATOR_FINITE_DIFFERENCE), 4, {0, 1, 3, 5, 6}, {1, 0, 2, 1, 3, 2},
       {0.5, -0.5, 0.5, -0.5, 0.5, -0.5}},
      {"gaussian truncate 0", entry(QMX_OPERATOR_GAUSSIAN, {3.0, 0.0}), 3, {0, 1, 2, 3}, {0, 1, 2}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const Built b = build(c.op, c.p);
    ASSERT_EQ(b.status, QMX_STATUS_OK) << c.name;
    EXPECT_EQ(b.op.row_offsets, c.row_offsets) << c.name;
    EXPECT_EQ(b.op.columns, c.columns) << c.name;
    // The expected values 1, 0.5 and -0.5 are exact in binary, so whole vectors can be compared
    // with ==.
    EXPECT_EQ(b.op.values, c.values) << c.name;
  }
}

// Each refusal is pinned by status and by full text, so a reworded message breaks this test. The
// first case also fixes an order: OSC would be refused by kind, but with 0 features the count is
// reported first.
TEST(ZadBandedOperator, Refusals) {
  struct Case {
    const char* name;
    OperatorEntry op;
    // Held in 64 bits like the builder's own argument. The last case passes 2147483647, the
    // largest int32 value: the offsets alone would need one element more than that, and the finite
    // difference would store 2 * 2147483647 - 2 = 4294967292 entries, past what an int32 offset
    // can hold.
    int64_t p;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"no features, before the kind", entry(QMX_OPERATOR_OSC), 0, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD banded operator requires a positive feature count"},
      {"negative features", entry(QMX_OPERATOR_IDENTITY), -4, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD banded operator requires a positive feature count"},
      {"OSC", entry(QMX_OPERATOR_OSC), 8, QMX_STATUS_UNSUPPORTED, "operator 12 is not a supported banded ZAD operator"},
      {"kind 19", entry(QMX_OPERATOR_NONE), 8, QMX_STATUS_UNSUPPORTED,
       "operator 19 is not a supported banded ZAD operator"},
      {"kind 25", entry(25), 8, QMX_STATUS_UNSUPPORTED, "operator 25 is not a supported banded ZAD operator"},
      {"Whittaker", entry(QMX_OPERATOR_WHITTAKER), 8, QMX_STATUS_UNSUPPORTED,
       "ZAD operator is not banded under the current moment route"},
      {"detrend", entry(QMX_OPERATOR_DETREND), 8, QMX_STATUS_UNSUPPORTED,
       "ZAD operator is not banded under the current moment route"},
      {"identity with a parameter", entry(QMX_OPERATOR_IDENTITY, {1}), 8, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD identity does not accept parameters"},
      {"even window", entry(QMX_OPERATOR_SAVGOL_SMOOTH, {4, 2}), 8, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]"},
      {"Gaussian sum underflow", entry(QMX_OPERATOR_GAUSSIAN, {1e-200}), 8, QMX_STATUS_NUMERICAL_FAILURE,
       "failed to build ZAD Gaussian kernel"},
      {"Savitzky-Golay degree beyond accurate weights", entry(QMX_OPERATOR_SAVGOL_SMOOTH, {201, 100}), 8,
       QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay polynomial degree 100 is too high for accurate weights at window length 201"},
      {"fractional kernel taps that overflow", entry(QMX_OPERATOR_FCK, {300}), 8, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD fractional kernel taps are not finite for alpha 300 (scale 1, kernel size 31, sigma 3)"},
      {"beyond 32-bit indices", entry(QMX_OPERATOR_FINITE_DIFFERENCE), int64_t{2147483647},
       QMX_STATUS_INVALID_ARGUMENT, "ZAD banded operator feature count exceeds int32 storage"},
  };
  for (const Case& c : cases) {
    Context ctx;
    // A failure after a successful build leaves nothing of the earlier operator.
    BandedLinearOperator A;
    // Fills A first, so that the emptiness check below has something to detect.
    ASSERT_EQ(build_zad_banded_operator(&ctx, entry(QMX_OPERATOR_SAVGOL_SMOOTH), 10, A), QMX_STATUS_OK);
    EXPECT_EQ(build_zad_banded_operator(&ctx, c.op, c.p, A), c.status) << c.name;
    // The same Context served the successful build just before, so the text seen here was set by
    // the refused call.
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_TRUE(is_empty(A)) << c.name;
  }
}

}  // namespace
