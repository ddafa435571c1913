// ZAD preprocessing: every bank operator applied, outputs mixed by hard or soft gating.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/alloc_failure.hpp"
#include "zad/operator_test_support.hpp"
#include "zad/zad_preprocessing.hpp"

namespace {

using qmx::core::apply_zad_preprocessing;
using qmx::core::Context;
using qmx::core::GatingStrategy;
using qmx::core::OperatorBank;
using qmx::core::ZadPreprocessingResult;
using zad_test::entry;
using zad_test::view;

// Three rows of 12 columns, 36 values. The row count reappears in the expected message "X rows
// (3)" below, so changing kN means changing that text too.
constexpr int64_t kN = 3, kP = 12;

// Only the entries are set; whatever else a bank holds keeps its default.
OperatorBank bank_of(std::vector<qmx::core::OperatorEntry> ops) {
  OperatorBank bank;
  bank.entries = std::move(ops);
  return bank;
}

// A record holding something, so that a reset is visible.
ZadPreprocessingResult stale_record() {
  ZadPreprocessingResult r;
  r.n_samples = 9;
  r.n_features = 9;
  r.n_operators = 2;
  // Hard gating here, because a reset record carries mode 1: a mode left over from this record
  // would show up in expect_reset.
  r.mode = 0;
  r.weights = {1.0, 0.0};
  r.operator_kinds = {0, 8};
  r.operator_outputs = {1.0};
  r.transformed = {2.0};
  return r;
}

// The state a failed call must leave: zero counts, empty vectors and mode 1, not 0. The mode is
// therefore the default one, even when the refused call asked for hard gating.
void expect_reset(const ZadPreprocessingResult& r, const std::string& name) {
  EXPECT_EQ(r.n_samples, 0) << name;
  EXPECT_EQ(r.n_features, 0) << name;
  EXPECT_EQ(r.n_operators, 0) << name;
  EXPECT_EQ(r.mode, 1u) << name;
  EXPECT_TRUE(r.weights.empty() && r.operator_kinds.empty() && r.operator_outputs.empty() && r.transformed.empty())
      << name;
}

TEST(ZadPreprocessing, GatingMixesTheBranches) {
  const std::vector<double> x = zad_test::spectra(kN, kP);
  const size_t size = x.size();
  // The smoothing operator run on its own gives the expected second branch, so this test judges
  // storage and mixing rather than the filter itself.
  const auto smoothed = zad_test::transform(entry(QMX_OPERATOR_SAVGOL_SMOOTH), view(x.data(), kN, kP));
  const OperatorBank bank = bank_of({entry(QMX_OPERATOR_IDENTITY), entry(QMX_OPERATOR_SAVGOL_SMOOTH)});
  struct Case {
    const char* name;
    uint32_t gating;
    // Hard gating puts all the weight on the first operator; soft gating shares it equally, 1/2
    // each for two operators.
    std::vector<double> weights;
  } cases[] = {{"hard", 0, {1.0, 0.0}}, {"soft", 1, {0.5, 0.5}}};
  for (const Case& c : cases) {
    Context ctx;
    // A successful call must also clear an error left in the context by an earlier one.
    ctx.set_error("stale");
    ZadPreprocessingResult r = stale_record();
    ASSERT_EQ(apply_zad_preprocessing(&ctx, bank, GatingStrategy{c.gating}, view(x.data(), kN, kP), nullptr, r),
              QMX_STATUS_OK)
        << c.name << ": " << ctx.error;
    EXPECT_STREQ(ctx.error, "") << c.name;
    EXPECT_EQ(r.n_samples, kN);
    EXPECT_EQ(r.n_features, kP);
    EXPECT_EQ(r.n_operators, 2);
    EXPECT_EQ(r.mode, c.gating);
    EXPECT_EQ(r.weights, c.weights) << c.name;
    EXPECT_EQ(r.operator_kinds, (std::vector<int64_t>{0, 8})) << c.name;
    // Every branch is computed and stored whatever its weight.
    ASSERT_EQ(r.operator_outputs.size(), 2 * size);
    // Outputs are stored one whole operator after another in bank order: elements 0 to 35 are the
    // identity's copy of X, 36 to 71 the smoothed rows.
    EXPECT_EQ(std::vector<double>(r.operator_outputs.begin(), r.operator_outputs.begin() + size), x) << c.name;
    EXPECT_EQ(std::vector<double>(r.operator_outputs.begin() + size, r.operator_outputs.end()), smoothed.out)
        << c.name;
    ASSERT_EQ(r.transformed.size(), size);
    for (size_t i = 0; i < size; ++i) {
      // Exact comparison works here: halving an ordinary double is exact, so only the addition
      // rounds, and swapping its two terms gives the same bits. Under hard gating the zero-weight
      // branch must leave no trace.
      const double want = c.gating == 0 ? x[i] : smoothed.out[i] * 0.5 + x[i] * 0.5;
      EXPECT_EQ(r.transformed[i], want) << c.name << " " << i;
    }
  }

  // With a single operator the soft share is 1/1, so the mix has to return that branch bit for
  // bit.
  Context ctx;
  ZadPreprocessingResult single;
  ASSERT_EQ(apply_zad_preprocessing(&ctx, bank_of({entry(QMX_OPERATOR_IDENTITY)}), GatingStrategy{1},
                                    view(x.data(), kN, kP), nullptr, single),
            QMX_STATUS_OK);
  EXPECT_EQ(single.weights, std::vector<double>{1.0});
  EXPECT_EQ(single.transformed, x);
  EXPECT_EQ(single.operator_outputs, x);
}

// Y is optional and passed by pointer. Its column count is free, but its row count, dtype and
// strides must still pass, or the whole call is refused.
TEST(ZadPreprocessing, YIsOnlyCheckedAgainstX) {
  const std::vector<double> x = zad_test::spectra(kN, kP);
  const double y[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  qmx_matrix_view_t y_int = view(y, 3, 1);
  // Only the tag changes; the buffer still holds doubles, so the refusal has to come from the
  // dtype field.
  y_int.dtype = QMX_DTYPE_I64;
  qmx_matrix_view_t y_bad = view(y, 3, 1);
  y_bad.row_stride = -1;
  struct Case {
    const char* name;
    qmx_matrix_view_t Y;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"three targets", view(y, 3, 3), QMX_STATUS_OK, ""},
      {"other rows", view(y, 2, 1), QMX_STATUS_SHAPE_MISMATCH, "Y rows (2) must match X rows (3)"},
      {"i64", y_int, QMX_STATUS_DTYPE_MISMATCH, "Y dtype must be f64 or f32"},
      {"bad stride", y_bad, QMX_STATUS_STRIDE_INVALID, "Y matrix view is invalid: stride invalid"},
  };
  const OperatorBank bank = bank_of({entry(QMX_OPERATOR_DETREND)});
  for (const Case& c : cases) {
    Context ctx;
    ZadPreprocessingResult r = stale_record();
    // Hard gating is requested, so finding mode 1 after a refusal proves a reset and not a copy of
    // the request.
    EXPECT_EQ(apply_zad_preprocessing(&ctx, bank, GatingStrategy{0}, view(x.data(), kN, kP), &c.Y, r), c.status)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    if (c.status != QMX_STATUS_OK) expect_reset(r, c.name);
  }
}

TEST(ZadPreprocessing, Refusals) {
  const std::vector<double> x = zad_test::spectra(kN, kP);
  std::vector<double> with_nan = x;
  // Element 5 lies in row 0, column 5, a single bad value in otherwise valid data.
  with_nan[5] = std::numeric_limits<double>::quiet_NaN();
  qmx_matrix_view_t x_f32_bad = view(x.data(), kN, kP);
  // Despite the variable's name, the view is tagged I32, which is neither of the accepted types.
  x_f32_bad.dtype = QMX_DTYPE_I32;
  const OperatorBank good = bank_of({entry(QMX_OPERATOR_IDENTITY), entry(QMX_OPERATOR_GAUSSIAN)});
  struct Case {
    const char* name;
    OperatorBank bank;
    // Kept as a plain integer so the table can also hold strategies the call refuses, such as 2
    // and 5.
    uint32_t gating;
    qmx_matrix_view_t X;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"null X", good, 1, view(nullptr, kN, kP), QMX_STATUS_NULL_POINTER, "X matrix view is invalid: null pointer"},
      {"X dtype", good, 1, x_f32_bad, QMX_STATUS_DTYPE_MISMATCH, "X dtype must be f64 or f32"},
      {"empty X", good, 1, view(x.data(), 0, kP), QMX_STATUS_INVALID_ARGUMENT,
       "ZAD preprocessing requires a non-empty X matrix"},
      {"empty bank", bank_of({}), 1, view(x.data(), kN, kP), QMX_STATUS_INVALID_ARGUMENT,
       "ZAD preprocessing requires at least one operator"},
      {"gating 2", good, 2, view(x.data(), kN, kP), QMX_STATUS_UNSUPPORTED,
       "ZAD preprocessing currently supports soft and hard gating only"},
      {"gating 5", good, 5, view(x.data(), kN, kP), QMX_STATUS_UNSUPPORTED,
       "ZAD preprocessing currently supports soft and hard gating only"},
      {"bad second operator", bank_of({entry(QMX_OPERATOR_IDENTITY), entry(QMX_OPERATOR_SAVGOL_SMOOTH, {4, 2})}), 0,
       view(x.data(), kN, kP), QMX_STATUS_INVALID_ARGUMENT,
       "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]"},
      {"kind 19", bank_of({entry(QMX_OPERATOR_IDENTITY), entry(QMX_OPERATOR_NONE)}), 1, view(x.data(), kN, kP),
       QMX_STATUS_UNSUPPORTED, "operator 19 is not a supported strict-linear ZAD operator"},
      {"fitted kind", bank_of({entry(QMX_OPERATOR_SNV)}), 1, view(x.data(), kN, kP), QMX_STATUS_UNSUPPORTED,
       "operator 4 is not a supported strict-linear ZAD operator"},
      {"NaN in X, from the first operator", good, 1, view(with_nan.data(), kN, kP), QMX_STATUS_INVALID_ARGUMENT,
       "ZAD operator input contains NaN or Inf"},
  };
  // A fault in the second operator fails the call even under hard gating, where that branch would
  // weigh 0, and the valid first operator leaves no partial output behind.
  for (const Case& c : cases) {
    Context ctx;
    ZadPreprocessingResult r = stale_record();
    EXPECT_EQ(apply_zad_preprocessing(&ctx, c.bank, GatingStrategy{c.gating}, c.X, nullptr, r), c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    expect_reset(r, c.name);
  }
}

TEST(ZadPreprocessing, OutOfMemoryResetsTheRecord) {
  const std::vector<double> x = zad_test::spectra(kN, kP);
  const OperatorBank bank = bank_of({entry(QMX_OPERATOR_IDENTITY), entry(QMX_OPERATOR_WHITTAKER)});
  // Fail each allocation of the call in turn until the call no longer reaches one.
  for (long after = 0;; ++after) {
    // Context and record are rebuilt on each pass, so the message and the reset can only come from
    // this pass's failure.
    Context ctx;
    ZadPreprocessingResult r = stale_record();
    qmx_status_t s;
    {
      // The guard's scope covers just the call. The stale record is built before it, and the
      // checks, which allocate strings of their own, run after it has ended.
      qmx::testing::FailAllocation fail(after);
      s = apply_zad_preprocessing(&ctx, bank, GatingStrategy{1}, view(x.data(), kN, kP), nullptr, r);
    }
    if (s == QMX_STATUS_OK) break;
    // Any status other than success or out of memory leaves the test here, which also ends the
    // otherwise unbounded loop.
    ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_STREQ(ctx.error, "out of memory while applying ZAD preprocessing") << after;
    expect_reset(r, "allocation " + std::to_string(after));
  }
}

}  // namespace
