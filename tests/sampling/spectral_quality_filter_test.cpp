// Spectral quality filter: each rule on rows built to trip it alone, the parameter test and
// the typed C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "sampling/filter_test_util.hpp"
#include "sampling/spectral_quality.hpp"
#include "virazo/outlier_detection.h"

namespace {

using filter_test::Mask;
using filter_test::view_of;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Releases the state when the test leaves its scope, including the early return of a failed
// ASSERT.
struct StateDeleter {
  void operator()(qmx_filter_quality_state_t* s) const { qmx_filter_quality_state_free(s); }
};
using State = std::unique_ptr<qmx_filter_quality_state_t, StateDeleter>;

// The defaults keep an ordinary row: up to half NaN, up to half zeros, any variance from 0 up,
// both bounds switched off and infinities refused. A case changes just the rule it is about, so a
// dropped row points to that rule.
struct Params {
  double max_nan = 0.5, max_zero = 0.5, min_variance = 0.0;
  int32_t use_max = 0;
  double max_value = 0.0;
  int32_t use_min = 0;
  double min_value = 0.0;
  int32_t check_inf = 1;
};

// The constructor takes its arguments by position, several of them of the same type, so their
// order here has to follow its signature. Refused parameters give a null pointer, for which
// unique_ptr does not call the deleter.
State make_state(const Params& q) {
  return State(qmx_filter_quality_state_new(q.max_nan, q.max_zero, q.min_variance, q.use_max, q.max_value, q.use_min,
                                            q.min_value, q.check_inf));
}

TEST(SpectralQualityFilter, EachRule) {
  struct Case {
    const char* name;
    Params params;
    std::vector<double> row;  // four values
    uint8_t keep;
  };
  Params strict_zero;
  // With a limit of 0 a single zero is too many. The row that uses it holds -0.0, which compares
  // equal to 0.0 and therefore counts.
  strict_zero.max_zero = 0.0;
  Params variance;
  // The NaN row with this limit holds the numbers 2.0, 2.1 and 2.0. Their squared deviations add
  // up to about 0.0067, so the variance is below 0.01 and the row goes. Its NaN share of 0.25 is
  // within the default limit and is not the cause.
  variance.min_variance = 0.01;
  Params no_inf_check;
  no_inf_check.check_inf = 0;
  Params all_nan_allowed;
  // A row made of NaN alone has a share of 1.0 and passes this limit. It is still dropped, because
  // no number is left to judge.
  all_nan_allowed.max_nan = 1.0;
  Params quarter_nan;
  // One NaN in four values is a share of exactly 0.25. The limit is inclusive, so this row stays,
  // while the limit of 0.2 below drops the same row.
  quarter_nan.max_nan = 0.25;
  Params below_quarter_nan;
  below_quarter_nan.max_nan = 0.2;
  Params max_bound;
  // The bound has an effect only together with its switch; max_value is 0.0 by default and would
  // otherwise drop ordinary rows. A maximum equal to the bound is kept: 3.0 passes, 3.5 does not.
  max_bound.use_max = 1;
  max_bound.max_value = 3.0;
  Params min_bound;
  min_bound.use_min = 1;
  min_bound.min_value = 1.0;
  Params nan_max;
  nan_max.use_max = 1;
  // Every ordered comparison with NaN is false. A row is kept only if its maximum is shown to be
  // within the bound, so a NaN bound drops it; the NaN minimum below works the same way.
  nan_max.max_value = NAN;
  Params nan_min;
  nan_min.use_min = 1;
  nan_min.min_value = NAN;
  const Case cases[] = {
      {"plain row", Params{}, {1.0, 2.0, 3.0, 4.0}, 1},
      {"one NaN in four, share 0.25 allowed", quarter_nan, {1.0, NAN, 3.0, 4.0}, 1},
      {"one NaN in four, share 0.2 allowed", below_quarter_nan, {1.0, NAN, 3.0, 4.0}, 0},
      {"infinity checked", Params{}, {1.0, kInf, 3.0, 4.0}, 0},
      // Unchecked, the infinity still makes the variance NaN, which fails the variance rule.
      {"infinity unchecked", no_inf_check, {1.0, -kInf, 3.0, 4.0}, 0},
      {"one exact zero, no zeros allowed", strict_zero, {1.0, -0.0, 3.0, 4.0}, 0},
      {"half zeros allowed", Params{}, {0.0, 0.0, 3.0, 4.0}, 1},
      {"too many zeros", Params{}, {0.0, 0.0, 0.0, 4.0}, 0},
      {"NaN only", Params{}, {NAN, NAN, NAN, NAN}, 0},
      {"NaN only, every NaN allowed", all_nan_allowed, {NAN, NAN, NAN, NAN}, 0},
      {"constant row, no variance needed", Params{}, {2.0, 2.0, 2.0, 2.0}, 1},
      {"constant row, variance needed", variance, {2.0, 2.0, 2.0, 2.0}, 0},
      {"variance over the numbers only", variance, {2.0, NAN, 2.1, 2.0}, 0},
      {"maximum at the bound", max_bound, {1.0, 2.0, 3.0, 0.5}, 1},
      {"maximum above the bound", max_bound, {1.0, 2.0, 3.5, 0.5}, 0},
      {"minimum at the bound", min_bound, {1.0, 2.0, 3.0, 1.5}, 1},
      {"minimum below the bound", min_bound, {1.0, 2.0, 3.0, 0.5}, 0},
      {"NaN maximum drops", nan_max, {1.0, 2.0, 3.0, 4.0}, 0},
      {"NaN minimum drops", nan_min, {1.0, 2.0, 3.0, 4.0}, 0},
  };
  for (const auto& c : cases) {
    State st = make_state(c.params);
    ASSERT_NE(st, nullptr) << c.name;
    // Neither the 7 nor the -1 values below are possible results for one row, so an output that
    // was not written fails the checks.
    uint8_t mask = 7;
    int64_t total = -1, kept = -1, removed = -1;
    ASSERT_EQ(qmx_filter_quality_state_apply(st.get(), c.row.data(), 1, 4, &mask, &total, &kept, &removed),
              QMX_STATUS_OK)
        << c.name;
    EXPECT_EQ(mask, c.keep) << c.name;
    EXPECT_EQ(total, 1) << c.name;
    EXPECT_EQ(kept, c.keep) << c.name;
    EXPECT_EQ(removed, 1 - c.keep) << c.name;
  }
}

TEST(SpectralQualityFilter, ZeroWidthAndZeroRows) {
  State st = make_state(Params{});
  const double cell = 1.0;
  Mask m(3, 7);
  // Three rows without columns hold nothing to judge, so the call succeeds and marks all of them
  // as dropped. The three counts are optional and may be null.
  ASSERT_EQ(qmx_filter_quality_state_apply(st.get(), &cell, 3, 0, m.data(), nullptr, nullptr, nullptr), QMX_STATUS_OK);
  EXPECT_EQ(m, Mask(3, 0));
  int64_t total = 4, kept = 4, removed = 4;
  // With no rows the data pointer may be null. The counts start at 4, so the zero sum shows that
  // they were overwritten and not skipped.
  EXPECT_EQ(qmx_filter_quality_state_apply(st.get(), nullptr, 0, 5, m.data(), &total, &kept, &removed), QMX_STATUS_OK);
  EXPECT_EQ(total + kept + removed, 0);
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // The calls run while this array is being built; the loop below merely compares the statuses
  // they returned.
  const Case cases[] = {
      {"null state", qmx_filter_quality_state_apply(nullptr, &cell, 1, 1, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"null mask", qmx_filter_quality_state_apply(st.get(), &cell, 1, 1, nullptr, nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"negative rows", qmx_filter_quality_state_apply(st.get(), &cell, -1, 1, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
      {"negative width", qmx_filter_quality_state_apply(st.get(), &cell, 1, -1, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
      {"null X", qmx_filter_quality_state_apply(st.get(), nullptr, 1, 1, m.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SpectralQualityFilter, StateParameters) {
  struct Case {
    const char* name;
    double max_nan, max_zero, min_variance;
    bool accepted;
  };
  // The two shares must lie in 0 to 1 and a NaN share is refused. A NaN minimum variance is
  // accepted, although a negative one is not.
  const Case cases[] = {
      {"bounds", 0.0, 1.0, 0.0, true},   {"nan ratio above 1", 1.5, 0.5, 0.0, false},
      {"nan ratio NaN", NAN, 0.5, 0.0, false}, {"zero ratio negative", 0.5, -0.1, 0.0, false},
      {"zero ratio NaN", 0.5, NAN, 0.0, false}, {"negative variance", 0.5, 0.5, -1e-9, false},
      {"NaN variance passes", 0.5, 0.5, NAN, true},
  };
  for (const auto& c : cases) {
    // The flags 2, -1 and 9 are passed on purpose: any non-zero flag has to be stored as 1, which
    // is read back from the state below.
    State st(qmx_filter_quality_state_new(c.max_nan, c.max_zero, c.min_variance, 2, 0.0, -1, 0.0, 9));
    EXPECT_EQ(st != nullptr, c.accepted) << c.name;
    if (st) {
      EXPECT_EQ(st->use_max_value, 1);
      EXPECT_EQ(st->use_min_value, 1);
      EXPECT_EQ(st->check_inf, 1);
    }
  }
}

// Calls the destroy function of the C interface, so that a handle made by create is released on
// every way out of the test.
struct HandleDeleter {
  void operator()(qmx_filter_quality_handle_t* h) const { qmx_outlier_detection_spectral_quality_destroy(h); }
};
using Handle = std::unique_ptr<qmx_filter_quality_handle_t, HandleDeleter>;

TEST(SpectralQualityFilterCApi, ApplyFillsTheStatistics) {
  qmx_filter_quality_handle_t* raw = nullptr;
  EXPECT_EQ(qmx_outlier_detection_spectral_quality_create(nullptr, 0.1, 0.1, 0.0, 0, 0.0, 0, 0.0, 1),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_spectral_quality_create(&raw, 2.0, 0.1, 0.0, 0, 0.0, 0, 0.0, 1),
            QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(qmx_outlier_detection_spectral_quality_create(&raw, 0.1, 0.1, 1e-6, 0, 0.0, 0, 0.0, 1), QMX_STATUS_OK);
  // Ownership is taken only after the successful create. The two refused calls before it made
  // nothing that would need releasing.
  Handle h(raw);
  // Row 0 is sound. Row 1 has a NaN share of 0.25 against the limit of 0.1. Row 2 is constant, and
  // its variance of 0 is below 1e-6. Row 3 has a variance of about 0.09 and stays, so two of four
  // rows are kept.
  const std::vector<double> X = {1.0, 2.0, 3.0, 4.0,  //
                                 NAN, 2.0, 3.0, 4.0,  //
                                 5.0, 5.0, 5.0, 5.0,  //
                                 0.5, 0.7, 0.1, 0.9};
  Mask m(4, 7);
  qmx_filter_stats_t stats{};
  ASSERT_EQ(qmx_outlier_detection_spectral_quality_apply(h.get(), view_of(X, 4, 4), m.data(), &stats), QMX_STATUS_OK);
  EXPECT_EQ(m, (Mask{1, 0, 0, 1}));
  EXPECT_EQ(stats.n_total, 4);
  EXPECT_EQ(stats.n_kept, 2);
  EXPECT_EQ(stats.n_removed, 2);
  EXPECT_EQ(stats.removed_fraction, 0.5);
  // Filled with ones so that the zero expected below proves the statistics are cleared even when
  // the view is refused.
  stats = qmx_filter_stats_t{1, 1, 1, 1.0};
  const qmx_matrix_view_t strided{const_cast<double*>(X.data()), 2, 2, 4, 2, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_outlier_detection_spectral_quality_apply(h.get(), strided, m.data(), &stats), QMX_STATUS_STRIDE_INVALID);
  EXPECT_EQ(stats.n_total, 0);
  EXPECT_EQ(qmx_outlier_detection_spectral_quality_apply(h.get(), view_of(X, 4, 4), nullptr, nullptr),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_spectral_quality_apply(nullptr, view_of(X, 4, 4), m.data(), nullptr),
            QMX_STATUS_NULL_POINTER);
  // An empty view without data: no rows, all counts zero.
  stats = qmx_filter_stats_t{1, 1, 1, 1.0};
  EXPECT_EQ(qmx_outlier_detection_spectral_quality_apply(h.get(), {nullptr, 0, 4, 4, 1, QMX_DTYPE_F64, 0}, m.data(),
                                                         &stats),
            QMX_STATUS_OK);
  // With no rows the removed fraction is defined as 0.0, not as 0 / 0, which would be NaN.
  EXPECT_EQ(stats.n_total, 0);
  EXPECT_EQ(stats.removed_fraction, 0.0);
  qmx_outlier_detection_spectral_quality_destroy(nullptr);
}

}  // namespace
