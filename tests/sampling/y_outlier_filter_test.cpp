// Y outlier filter: the four rules' bounds (worked values, and NumPy's percentile, mean, std
// and median from fixtures/gen_filters.py), the degenerate training sets, the saved state,
// and the typed C interface with its own create and apply rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/byte_cursor.hpp"
#include "fixtures/filters_reference.hpp"
#include "sampling/filter_test_util.hpp"
#include "sampling/y_outlier.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/outlier_detection.h"

namespace {

namespace fx = fixtures::filters;
using filter_test::Mask;

// Serves both as the bound expected when nothing limits a side and as the training value that
// every rule must refuse.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Frees a state through the library's own function. unique_ptr skips the deleter for a null
// pointer, so a refused qmx_filter_y_outlier_state_new can be held in a State without a free call.
struct StateDeleter {
  void operator()(qmx_filter_y_outlier_state_t* s) const { qmx_filter_y_outlier_state_free(s); }
};
using State = std::unique_ptr<qmx_filter_y_outlier_state_t, StateDeleter>;

// Builds a state and trains it in one step. The default percentiles 5 and 95 are passed for every
// method because the constructor checks them. The checks are EXPECT, since ASSERT cannot be used
// in a function that returns a value.
State fitted(int32_t method, double t, const std::vector<double>& y, double lo = 5.0, double hi = 95.0) {
  State st(qmx_filter_y_outlier_state_new(method, t, lo, hi));
  EXPECT_NE(st, nullptr);
  EXPECT_EQ(qmx_filter_y_outlier_state_fit(st.get(), y.data(), static_cast<int64_t>(y.size())), QMX_STATUS_OK);
  return st;
}

// Runs apply over y and returns its mask, 1 for a kept row and 0 for a dropped one. The state must
// already be fitted or loaded, or the status check fails.
Mask keep_mask(const qmx_filter_y_outlier_state_t* st, const std::vector<double>& y, qmx_filter_stats_t* stats = nullptr) {
  // The fill value 7 is neither 0 nor 1, so a row that apply leaves unwritten shows up when the
  // mask is compared.
  Mask m(y.size(), 7);
  // Apply refuses a null stats pointer, so callers that do not want the counts get this throwaway
  // struct.
  qmx_filter_stats_t local{};
  EXPECT_EQ(qmx_filter_y_outlier_state_apply(st, y.data(), static_cast<int64_t>(y.size()), m.data(),
                                             stats != nullptr ? stats : &local),
            QMX_STATUS_OK);
  return m;
}

TEST(YOutlierFilter, WorkedBounds) {
  struct Case {
    const char* name;
    int32_t method;
    double t, lo_pct, hi_pct;
    std::vector<double> y;
    double lower, upper;
  };
  const Case cases[] = {
      {"iqr 1..4,100", 0, 1.5, 5, 95, {1, 2, 3, 4, 100}, -1.0, 7.0},
      {"iqr 0,10", 0, 1.5, 5, 95, {0, 10}, -5.0, 15.0},
      // Without spread: 1e-10 in the values' unit, the power of two nearest 4.
      {"zscore identical", 1, 3.0, 5, 95, {4, 4, 4}, 4.0 - 4e-10, 4.0 + 4e-10},
      {"mad identical", 3, 3.0, 5, 95, {4, 4, 4, 4}, 4.0 - 4e-10, 4.0 + 4e-10},
      {"zscore identical near 1", 1, 3.0, 5, 95, {0.75, 0.75, 0.75}, 0.75 - 1e-10, 0.75 + 1e-10},
      {"percentile 0 and 100", 2, 1.0, 0, 100, {3, -2, 8, 1}, -2.0, 8.0},
      {"NaN ignored", 0, 1.5, 5, 95, {1, NAN, 2, 3, 4, 100, NAN}, -1.0, 7.0},
  };
  for (const auto& c : cases) {
    State st = fitted(c.method, c.t, c.y, c.lo_pct, c.hi_pct);
    // The comparison is exact, with no tolerance. That also works for the identical values,
    // because multiplying 1e-10 by a power of two such as 4 brings no rounding of its own.
    EXPECT_EQ(st->lower, c.lower) << c.name;
    EXPECT_EQ(st->upper, c.upper) << c.name;
  }
  State iqr = fitted(0, 1.5, {1, 2, 3, 4, 100});
  qmx_filter_stats_t stats{};
  // The rows -1 and 7 lie exactly on the bounds and are kept, so both ends are inclusive. The NaN
  // row is dropped although NaN was ignored in training, and it counts as removed: 100 and NaN
  // make 2 of 8, or 0.25.
  EXPECT_EQ(keep_mask(iqr.get(), {1, 2, 3, 4, 100, NAN, -1, 7}, &stats), (Mask{1, 1, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(stats.n_total, 8);
  EXPECT_EQ(stats.n_kept, 6);
  EXPECT_EQ(stats.n_removed, 2);
  EXPECT_EQ(stats.removed_fraction, 0.25);
  // Identical training values 4: a new value 2e-10 away is inside, 8e-10 away outside.
  State z = fitted(1, 3.0, {4, 4, 4});
  EXPECT_EQ(keep_mask(z.get(), {4.0, 4.0 + 2e-10, 4.0 + 8e-10}), (Mask{1, 1, 0}));
}

// Checks all four rules on one shared data set against reference bounds. The bounds member is a
// reference, so it must name a vector that outlives the table, as the fixture vectors do.
TEST(YOutlierFilter, BoundsMatchNumPy) {
  struct Case {
    int32_t method;
    double t;
    const std::vector<double>& bounds;
  };
  const Case cases[] = {
      {0, 1.5, fx::kYIqrBounds}, {1, 3.0, fx::kYZscoreBounds}, {2, 1.0, fx::kYPercentileBounds}, {3, 3.0, fx::kYMadBounds}};
  for (const auto& c : cases) {
    State st = fitted(c.method, c.t, fx::kY, 5.0, 95.0);
    // The tolerance is relative, 1e-12 times the size of the expected bound, because the sums and
    // interpolations may round differently from NumPy's in the last digits.
    EXPECT_NEAR(st->lower, c.bounds[0], 1e-12 * std::fabs(c.bounds[0])) << c.method;
    EXPECT_NEAR(st->upper, c.bounds[1], 1e-12 * std::fabs(c.bounds[1])) << c.method;
  }
}

// Nothing to learn from: every number passes. One value: +/- 1e-10 in its unit (8 for 7.5)
// whatever the rule.
TEST(YOutlierFilter, DegenerateTrainingSets) {
  for (int32_t method = 0; method <= 3; ++method) {
    SCOPED_TRACE(method);
    // An empty set and a set of only NaN must end alike, since both leave no number after the
    // missing values are skipped. The fit still succeeds and marks the state as fitted, otherwise
    // apply would refuse it.
    for (const std::vector<double>& y : {std::vector<double>{}, std::vector<double>{NAN, NAN}}) {
      State st = fitted(method, 2.0, y);
      EXPECT_EQ(st->lower, -kInf);
      EXPECT_EQ(st->upper, kInf);
      // Even an infinite row passes bounds of minus and plus infinity, because the ends are
      // inclusive. NaN is still dropped: it compares false with everything, so it lies inside no
      // range.
      EXPECT_EQ(keep_mask(st.get(), {-1e308, 0.0, kInf, NAN}), (Mask{1, 1, 1, 0}));
    }
    // The NaN is left out, so a single number remains. The threshold of 2 does not widen the
    // result: 7.5 gives 7.5 - 8e-10 and 7.5 + 8e-10 under each method.
    State one = fitted(method, 2.0, {NAN, 7.5});
    EXPECT_EQ(one->lower, 7.5 - 8e-10);
    EXPECT_EQ(one->upper, 7.5 + 8e-10);
  }
}

// The limits hold at their edges: percentiles 0 and 100 are accepted, while -1, 100.5 and two
// equal percentiles are refused. A refusal is reported only by a null pointer, with no status.
TEST(YOutlierFilter, StateParameters) {
  struct Case {
    const char* name;
    int32_t method;
    double t, lo, hi;
    bool accepted;
  };
  const Case cases[] = {
      {"mad", 3, 1.0, 0.0, 100.0, true},
      {"method 4", 4, 1.0, 5.0, 95.0, false},
      {"negative method", -1, 1.0, 5.0, 95.0, false},
      {"zero threshold", 0, 0.0, 5.0, 95.0, false},
      {"NaN threshold passes", 0, NAN, 5.0, 95.0, true},
      {"negative lower", 2, 1.0, -1.0, 95.0, false},
      {"upper above 100", 2, 1.0, 5.0, 100.5, false},
      {"lower equals upper", 2, 1.0, 50.0, 50.0, false},
      {"NaN lower", 2, 1.0, NAN, 95.0, false},
      {"NaN upper", 2, 1.0, 5.0, NAN, false},
  };
  for (const auto& c : cases) {
    State st(qmx_filter_y_outlier_state_new(c.method, c.t, c.lo, c.hi));
    EXPECT_EQ(st != nullptr, c.accepted) << c.name;
    if (!st) continue;
    // Starting from -1 proves that the call wrote the 0. A new state already holds infinite
    // bounds, yet it counts as unfitted until a fit or a load succeeds.
    int32_t is_fitted = -1;
    EXPECT_EQ(qmx_filter_y_outlier_state_is_fitted(st.get(), &is_fitted), QMX_STATUS_OK);
    EXPECT_EQ(is_fitted, 0);
    EXPECT_EQ(st->lower, -kInf);
    EXPECT_EQ(st->upper, kInf);
  }
}

TEST(YOutlierFilter, KernelStatuses) {
  State st(qmx_filter_y_outlier_state_new(0, 1.5, 5.0, 95.0));
  const double y[2] = {1.0, 2.0};
  uint8_t m[2];
  qmx_filter_stats_t stats{};
  int32_t f = 0;
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // The calls run while the table is being filled, from top to bottom, so the order of rows
  // matters. The first row needs an unfitted state, and the last row is the one that fits it. The
  // rows between expect argument errors from apply although nothing is fitted, so those checks
  // come before the fitted check.
  const Case cases[] = {
      {"apply before fit", qmx_filter_y_outlier_state_apply(st.get(), y, 2, m, &stats), QMX_STATUS_NOT_FITTED},
      {"apply null stats", qmx_filter_y_outlier_state_apply(st.get(), y, 2, m, nullptr), QMX_STATUS_NULL_POINTER},
      {"apply null mask", qmx_filter_y_outlier_state_apply(st.get(), y, 2, nullptr, &stats), QMX_STATUS_NULL_POINTER},
      {"apply negative n", qmx_filter_y_outlier_state_apply(st.get(), y, -1, m, &stats), QMX_STATUS_INVALID_ARGUMENT},
      {"apply null y", qmx_filter_y_outlier_state_apply(st.get(), nullptr, 2, m, &stats), QMX_STATUS_NULL_POINTER},
      {"fit null state", qmx_filter_y_outlier_state_fit(nullptr, y, 2), QMX_STATUS_NULL_POINTER},
      {"fit negative n", qmx_filter_y_outlier_state_fit(st.get(), y, -1), QMX_STATUS_INVALID_ARGUMENT},
      {"fit null y", qmx_filter_y_outlier_state_fit(st.get(), nullptr, 2), QMX_STATUS_NULL_POINTER},
      {"is_fitted null state", qmx_filter_y_outlier_state_is_fitted(nullptr, &f), QMX_STATUS_NULL_POINTER},
      {"is_fitted null out", qmx_filter_y_outlier_state_is_fitted(st.get(), nullptr), QMX_STATUS_NULL_POINTER},
      {"fit empty, null y", qmx_filter_y_outlier_state_fit(st.get(), nullptr, 0), QMX_STATUS_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The fives make sure that apply writes the zeros itself. This relies on the empty fit in the
  // table's last row, without which the status would be QMX_STATUS_NOT_FITTED.
  stats = qmx_filter_stats_t{5, 5, 5, 5.0};
  EXPECT_EQ(qmx_filter_y_outlier_state_apply(st.get(), nullptr, 0, m, &stats), QMX_STATUS_OK);
  EXPECT_EQ(stats.n_total + stats.n_kept + stats.n_removed, 0);
  // With no rows the fraction must be 0 and not the NaN that 0 / 0 would give.
  EXPECT_EQ(stats.removed_fraction, 0.0);
}

// The bounds are written only at the end: a fit that runs out of memory keeps the old ones.
TEST(YOutlierFilter, FailedFitKeepsThePreviousBounds) {
  for (int32_t method = 0; method <= 3; ++method) {
    State st = fitted(method, 1.5, {1, 2, 3, 4, 100});
    const double lower = st->lower, upper = st->upper;
    // These values give other bounds than the first fit, so an early write would be noticed. Under
    // method 0 the quartiles are 17.5 and 32.5, giving -5 and 55 in place of -1 and 7.
    const std::vector<double> y = {10, 20, 30, 40};
    // Method 3 is tried with two failure points and the others with one, and each try must end in
    // out of memory. A change in how often a fit allocates means adjusting this limit.
    for (long after = 0; after < (method == 3 ? 2 : 1); ++after) {
      // The guard lives for one round of the loop only, so the failure it sets up does not reach
      // the next round or the checks below.
      qmx::testing::FailAllocation fail(after);
      EXPECT_EQ(qmx_filter_y_outlier_state_fit(st.get(), y.data(), 4), QMX_STATUS_OUT_OF_MEMORY) << method;
    }
    EXPECT_EQ(st->fitted, 1);
    EXPECT_EQ(st->lower, lower);
    EXPECT_EQ(st->upper, upper);
  }
}

// An infinite training value would make the z-score bounds NaN (every row then dropped) and
// other rules' bounds infinite: every rule refuses it with 1 and keeps its previous bounds.
// A NaN stays a missing value that is left out (WorkedBounds).
TEST(YOutlierFilter, InfiniteTrainingValuesAreRefused) {
  const std::vector<double> clean = {1, 2, 3, 4, 100, 5};
  for (int32_t method = 0; method <= 3; ++method) {
    for (double value : {kInf, -kInf}) {
      // The first, a middle and the last position are tried, so a scan that stops early or skips
      // an end would be caught.
      for (size_t at : {size_t{0}, size_t{3}, clean.size() - 1}) {
        SCOPED_TRACE(testing::Message() << "method " << method << " value " << value << " at " << at);
        State st = fitted(method, 1.5, clean);
        const double lower = st->lower, upper = st->upper;
        auto y = clean;
        y[at] = value;
        EXPECT_EQ(qmx_filter_y_outlier_state_fit(st.get(), y.data(), static_cast<int64_t>(y.size())),
                  QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(st->fitted, 1);
        EXPECT_EQ(st->lower, lower);
        EXPECT_EQ(st->upper, upper);
        // The same data on a state that was never fitted must leave it unfitted, so a refused fit
        // neither damages old bounds nor marks new ones as ready.
        State fresh(qmx_filter_y_outlier_state_new(method, 1.5, 5.0, 95.0));
        EXPECT_EQ(qmx_filter_y_outlier_state_fit(fresh.get(), y.data(), static_cast<int64_t>(y.size())),
                  QMX_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(fresh->fitted, 0);
      }
    }
  }
  // The refusal must also come through the handle functions unchanged. The handle is released by
  // hand at the end of the test.
  qmx_filter_y_outlier_handle_t* h = nullptr;
  ASSERT_EQ(qmx_outlier_detection_y_outlier_create(&h, 1, 2.0, 5.0, 95.0), QMX_STATUS_OK);
  const std::vector<double> y = {1, 2, kInf, 4};
  EXPECT_EQ(qmx_outlier_detection_y_outlier_fit(h, y.data(), 4), QMX_STATUS_INVALID_ARGUMENT);
  int32_t f = -1;
  EXPECT_EQ(qmx_outlier_detection_y_outlier_is_fitted(h, &f), QMX_STATUS_OK);
  EXPECT_EQ(f, 0);
  qmx_outlier_detection_y_outlier_destroy(h);
}

// --- Saved state ------------------------------------------------------------------------

TEST(YOutlierFilterState, RoundTripAndRefusals) {
  State src = fitted(3, 2.5, fx::kY);
  qmx_state_writer_s w;
  ASSERT_EQ(qmx_filter_y_outlier_state_save(src.get(), &w), QMX_STATUS_OK);
  // Two doubles of 8 bytes each, the lower bound first, and nothing else: no header, method or
  // threshold.
  ASSERT_EQ(w.bytes.size(), 16u);
  // The parameters are not saved: any rule's state accepts the bounds.
  State dst(qmx_filter_y_outlier_state_new(0, 1.0, 1.0, 2.0));
  qmx_state_reader_s r = qmx::core::make_state_reader(w.bytes.data(), w.bytes.size());
  ASSERT_EQ(qmx_filter_y_outlier_state_load(dst.get(), &r), QMX_STATUS_OK);
  // The target was never fitted, so this also shows that a load marks the state as fitted. Without
  // that, apply would return QMX_STATUS_NOT_FITTED.
  EXPECT_EQ(keep_mask(dst.get(), fx::kY), keep_mask(src.get(), fx::kY));

  State unfitted(qmx_filter_y_outlier_state_new(0, 1.0, 1.0, 2.0));
  qmx_state_writer_s none;
  EXPECT_EQ(qmx_filter_y_outlier_state_save(unfitted.get(), &none), QMX_STATUS_NOT_FITTED);
  // A refused save must leave the writer untouched, so that no partial record ends up among other
  // saved data.
  EXPECT_TRUE(none.bytes.empty());

  // Builds the saved form by hand, as two little-endian 64-bit patterns. This pins the byte layout
  // independently of the save function and allows pairs that a fit would not produce.
  auto encode = [](double a, double b) {
    std::vector<unsigned char> bytes(16);
    qmx::core::store_le64(bytes.data(), qmx::core::double_bits(a));
    qmx::core::store_le64(bytes.data() + 8, qmx::core::double_bits(b));
    return bytes;
  };
  const auto valid = encode(1.0, 2.0);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  // The short buffers end at different places: after a complete lower bound, one byte before the
  // end, and before any data. Each must be refused as a whole.
  const Case cases[] = {
      {"lower above upper", encode(3.0, 2.0)},
      {"NaN lower", encode(NAN, 2.0)},
      {"NaN upper", encode(1.0, NAN)},
      {"8 bytes", std::vector<unsigned char>(valid.begin(), valid.begin() + 8)},
      {"15 bytes", std::vector<unsigned char>(15, 0)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    qmx_state_reader_s rr = qmx::core::make_state_reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(qmx_filter_y_outlier_state_load(dst.get(), &rr), QMX_STATUS_CORRUPT_BUFFER) << c.name;
    // The target still holds the bounds loaded earlier, so a refused load must change neither of
    // them. Exact equality also shows that the round trip lost no digits.
    EXPECT_EQ(dst->lower, src->lower) << c.name;
    EXPECT_EQ(dst->upper, src->upper) << c.name;
  }
  // Equal bounds and infinite bounds are valid.
  const auto equal = encode(1.0, 1.0), open = encode(-kInf, kInf);
  // Infinite bounds have to load because a fit on an empty or all-NaN set produces them, and such
  // a state can be saved like any other.
  for (const auto* b : {&equal, &open}) {
    qmx_state_reader_s rr = qmx::core::make_state_reader(b->data(), b->size());
    EXPECT_EQ(qmx_filter_y_outlier_state_load(unfitted.get(), &rr), QMX_STATUS_OK);
  }
}

// --- C interface -------------------------------------------------------------------------

struct HandleDeleter {
  void operator()(qmx_filter_y_outlier_handle_t* h) const { qmx_outlier_detection_y_outlier_destroy(h); }
};
using Handle = std::unique_ptr<qmx_filter_y_outlier_handle_t, HandleDeleter>;

TEST(YOutlierFilterCApi, CreateChecksItsOwnParameters) {
  // The pointer starts as a non-null dummy so that the null check below proves that a refused
  // create clears the output. It must never be dereferenced or destroyed.
  qmx_filter_y_outlier_handle_t* raw = reinterpret_cast<qmx_filter_y_outlier_handle_t*>(0x1);
  EXPECT_EQ(qmx_outlier_detection_y_outlier_create(nullptr, 0, 1.5, 5.0, 95.0), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_y_outlier_create(&raw, 4, 1.5, 5.0, 95.0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(qmx_outlier_detection_y_outlier_create(&raw, 0, -1.0, 5.0, 95.0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_outlier_detection_y_outlier_create(&raw, 2, 1.0, 60.0, 40.0), QMX_STATUS_INVALID_ARGUMENT);
  // After the parameter test a null state can only be out of memory.
  for (long after : {0L, 1L}) {
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(qmx_outlier_detection_y_outlier_create(&raw, 0, 1.5, 5.0, 95.0), QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_EQ(raw, nullptr);
  }
  qmx_outlier_detection_y_outlier_destroy(nullptr);
}

TEST(YOutlierFilterCApi, FitApplyIsFitted) {
  qmx_filter_y_outlier_handle_t* raw = nullptr;
  ASSERT_EQ(qmx_outlier_detection_y_outlier_create(&raw, 0, 1.5, 5.0, 95.0), QMX_STATUS_OK);
  // From here the deleter releases the handle, also when a later ASSERT leaves the test early.
  Handle h(raw);
  const std::vector<double> y = {1, 2, 3, 4, 100};
  uint8_t m[5];
  qmx_filter_stats_t stats{};
  int32_t f = -1;
  ASSERT_EQ(qmx_outlier_detection_y_outlier_is_fitted(h.get(), &f), QMX_STATUS_OK);
  EXPECT_EQ(f, 0);
  struct Case {
    const char* name;
    qmx_status_t got, want;
  };
  // These calls run during initialisation, so the table must stand before the successful fit
  // below. As with the state functions, bad arguments are reported ahead of the missing fit.
  const Case before[] = {
      {"apply before fit", qmx_outlier_detection_y_outlier_apply(h.get(), y.data(), 5, m, &stats),
       QMX_STATUS_NOT_FITTED},
      {"fit null handle", qmx_outlier_detection_y_outlier_fit(nullptr, y.data(), 5), QMX_STATUS_NULL_POINTER},
      {"fit negative n", qmx_outlier_detection_y_outlier_fit(h.get(), y.data(), -1), QMX_STATUS_INVALID_ARGUMENT},
      {"fit null y", qmx_outlier_detection_y_outlier_fit(h.get(), nullptr, 1), QMX_STATUS_NULL_POINTER},
      {"apply null stats", qmx_outlier_detection_y_outlier_apply(h.get(), y.data(), 5, m, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"apply null mask", qmx_outlier_detection_y_outlier_apply(h.get(), y.data(), 5, nullptr, &stats),
       QMX_STATUS_NULL_POINTER},
      {"apply null handle", qmx_outlier_detection_y_outlier_apply(nullptr, y.data(), 5, m, &stats),
       QMX_STATUS_NULL_POINTER},
      {"apply negative n", qmx_outlier_detection_y_outlier_apply(h.get(), y.data(), -2, m, &stats),
       QMX_STATUS_INVALID_ARGUMENT},
      {"apply null y", qmx_outlier_detection_y_outlier_apply(h.get(), nullptr, 5, m, &stats), QMX_STATUS_NULL_POINTER},
      {"is_fitted null out", qmx_outlier_detection_y_outlier_is_fitted(h.get(), nullptr), QMX_STATUS_NULL_POINTER},
      {"is_fitted null handle", qmx_outlier_detection_y_outlier_is_fitted(nullptr, &f), QMX_STATUS_NULL_POINTER},
  };
  for (const auto& c : before) EXPECT_EQ(c.got, c.want) << c.name;
  ASSERT_EQ(qmx_outlier_detection_y_outlier_fit(h.get(), y.data(), 5), QMX_STATUS_OK);
  ASSERT_EQ(qmx_outlier_detection_y_outlier_is_fitted(h.get(), &f), QMX_STATUS_OK);
  EXPECT_EQ(f, 1);
  ASSERT_EQ(qmx_outlier_detection_y_outlier_apply(h.get(), y.data(), 5, m, &stats), QMX_STATUS_OK);
  // With bounds -1 and 7 only the 100 falls outside, so 4 of 5 rows stay.
  EXPECT_EQ(Mask(m, m + 5), (Mask{1, 1, 1, 1, 0}));
  EXPECT_EQ(stats.n_kept, 4);
  // Exact equality holds for 1 divided by 5. Computing the fraction as 1 - 4.0 / 5 would round
  // differently and fail here.
  EXPECT_EQ(stats.removed_fraction, 0.2);
}

}  // namespace
