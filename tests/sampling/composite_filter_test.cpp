// Composite filter: the mask join (AND / OR truth table) and the C interface that runs
// leverage and spectral quality members on one X.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sampling/composite.hpp"
#include "sampling/filter_test_util.hpp"
#include "support/alloc_failure.hpp"
#include "virazo/outlier_detection.h"

namespace {

using filter_test::Mask;
using filter_test::normal_matrix;
using filter_test::view_of;

TEST(CompositeCombine, TruthTable) {
  const Mask a = {0, 0, 1, 1, 2};
  const Mask b = {0, 1, 0, 1, 1};
  const uint8_t* masks[] = {a.data(), b.data()};
  struct Case {
    int32_t mode;
    int64_t count;
    Mask want;
  };
  // The last entry of the first mask is 2: a bitwise 2 & 1 would be 0, but the join treats both as
  // kept and writes 1. With count 1 only the first mask is read, and its 2 still comes out as 1.
  const Case cases[] = {
      {0, 2, {0, 0, 0, 1, 1}},  // AND; any non-zero byte counts as kept
      {1, 2, {0, 1, 1, 1, 1}},  // OR
      {0, 1, {0, 0, 1, 1, 1}},
      {0, 0, {1, 1, 1, 1, 1}},  // no members: every row kept
      {1, 0, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // The 7s and the -1 counters below are values a correct call cannot leave, so an output that
    // was not written shows up.
    Mask out(5, 7);
    int64_t total = -1, kept = -1, removed = -1;
    ASSERT_EQ(qmx_filter_composite_combine(c.mode, masks, c.count, 5, out.data(), &total, &kept, &removed),
              QMX_STATUS_OK);
    EXPECT_EQ(out, c.want) << c.mode << "/" << c.count;
    EXPECT_EQ(total, 5);
    EXPECT_EQ(kept, filter_test::kept(c.want));
    EXPECT_EQ(removed, 5 - kept);
  }
  const uint8_t* with_null[] = {a.data(), nullptr};
  Mask out(5);
  struct Status {
    const char* name;
    qmx_status_t got, want;
  };
  // The calls run while this table is initialised; the loop below only compares. A null member is
  // refused even under OR, not skipped. With no members a null list is allowed, and that row also
  // shows that the three counters are optional.
  const Status statuses[] = {
      {"null mask", qmx_filter_composite_combine(0, masks, 2, 5, nullptr, nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"negative n", qmx_filter_composite_combine(0, masks, 2, -1, out.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
      {"negative count", qmx_filter_composite_combine(0, masks, -1, 5, out.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
      {"mode 2", qmx_filter_composite_combine(2, masks, 2, 5, out.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_INVALID_ARGUMENT},
      {"null list", qmx_filter_composite_combine(0, nullptr, 2, 5, out.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"null member", qmx_filter_composite_combine(1, with_null, 2, 5, out.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_NULL_POINTER},
      {"no members, null list", qmx_filter_composite_combine(1, nullptr, 0, 5, out.data(), nullptr, nullptr, nullptr),
       QMX_STATUS_OK},
  };
  for (const auto& s : statuses) EXPECT_EQ(s.got, s.want) << s.name;
}

// --- C interface -------------------------------------------------------------------------

struct LeverageDeleter {
  // unique_ptr calls this only for a non-null handle, so a failed create needs no special case.
  void operator()(qmx_filter_leverage_handle_t* h) const { qmx_outlier_detection_high_leverage_destroy(h); }
};
struct QualityDeleter {
  void operator()(qmx_filter_quality_handle_t* h) const { qmx_outlier_detection_spectral_quality_destroy(h); }
};
struct CompositeDeleter {
  void operator()(qmx_filter_composite_handle_t* h) const { qmx_outlier_detection_composite_destroy(h); }
};
using Leverage = std::unique_ptr<qmx_filter_leverage_handle_t, LeverageDeleter>;
using Quality = std::unique_ptr<qmx_filter_quality_handle_t, QualityDeleter>;
using Composite = std::unique_ptr<qmx_filter_composite_handle_t, CompositeDeleter>;

// EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
// returns one; after a failed create the failure is recorded and the test goes on. Mode 0 joins
// with AND and 1 with OR, as in the truth table.
Composite make_composite(int32_t mode) {
  qmx_filter_composite_handle_t* h = nullptr;
  EXPECT_EQ(qmx_outlier_detection_composite_create(&h, mode), QMX_STATUS_OK);
  return Composite(h);
}

// The handle comes back unfitted: the fixture fits its own, and two tests keep an unfitted one on
// purpose.
Leverage make_leverage() {
  qmx_filter_leverage_handle_t* h = nullptr;
  EXPECT_EQ(qmx_outlier_detection_high_leverage_create(&h, 0, 2.0, 0, 0.0, 0, 1), QMX_STATUS_OK);
  return Leverage(h);
}

// The quality member has no fit step in these tests; it is added and applied straight after
// creation.
Quality make_quality() {
  qmx_filter_quality_handle_t* h = nullptr;
  EXPECT_EQ(qmx_outlier_detection_spectral_quality_create(&h, 0.0, 1.0, 0.0, 0, 0.0, 0, 0.0, 1), QMX_STATUS_OK);
  return Quality(h);
}

// Training rows, then a query set where row 3 has a high leverage but is a clean spectrum
// and row 1 holds a NaN (dropped by the quality member, and by the leverage member too).
struct Fixture {
  static constexpr int64_t kN = 40, kP = 3, kM = 6;
  std::vector<double> train = normal_matrix(kN, kP, 31);
  std::vector<double> query = normal_matrix(kM, kP, 32, 0.2);
  Leverage leverage = make_leverage();
  Quality quality = make_quality();
  Fixture() {
    // The matrix is row-major with 3 columns, so row 3 sits at indices 9 to 11, and the NaN below
    // goes to index 4, row 1 col 1. Only the query is altered; the fit sees the training rows as
    // generated.
    for (int64_t j = 0; j < kP; ++j) query[static_cast<size_t>(3 * kP + j)] = 9.0;
    query[static_cast<size_t>(1 * kP + 1)] = NAN;
    // EXPECT again, since the return inside ASSERT does not compile in a constructor. A failed fit
    // is recorded here and the test body still runs.
    EXPECT_EQ(qmx_outlier_detection_high_leverage_fit(leverage.get(), view_of(train, kN, kP)), QMX_STATUS_OK);
  }
};

Mask run(const qmx_filter_composite_handle_t* c, const std::vector<double>& X, int64_t n, int64_t p,
         qmx_filter_stats_t* stats) {
  // Filled with 7, so a row that the call does not write differs from both 0 and 1 when the masks
  // are compared.
  Mask m(static_cast<size_t>(n), 7);
  EXPECT_EQ(qmx_outlier_detection_composite_apply(c, view_of(X, n, p), m.data(), stats), QMX_STATUS_OK);
  return m;
}

TEST(CompositeFilterCApi, AndOrOverLeverageAndQuality) {
  Fixture f;
  struct Case {
    int32_t mode;
    Mask want;
  };
  // Row 1 is dropped by both members, so neither mode keeps it. Row 3 is dropped by leverage
  // alone: AND removes it, leaving 4 of 6 rows and a removed fraction of 2/6, while OR brings it
  // back through the quality member, leaving 5 of 6 and 1/6.
  const Case cases[] = {{0, {1, 0, 1, 0, 1, 1}}, {1, {1, 0, 1, 1, 1, 1}}};
  for (const auto& c : cases) {
    Composite comp = make_composite(c.mode);
    ASSERT_EQ(qmx_outlier_detection_composite_add_quality(comp.get(), f.quality.get()), QMX_STATUS_OK);
    ASSERT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), f.leverage.get()), QMX_STATUS_OK);
    qmx_filter_stats_t stats{};
    EXPECT_EQ(run(comp.get(), f.query, Fixture::kM, Fixture::kP, &stats), c.want) << c.mode;
    EXPECT_EQ(stats.n_total, Fixture::kM);
    EXPECT_EQ(stats.n_kept, filter_test::kept(c.want));
    EXPECT_EQ(stats.n_removed, Fixture::kM - stats.n_kept);
    EXPECT_DOUBLE_EQ(stats.removed_fraction, static_cast<double>(stats.n_removed) / Fixture::kM);
  }
}

TEST(CompositeFilterCApi, NoMembersKeepEveryRow) {
  const auto X = normal_matrix(5, 2, 33);
  // Logically an OR over nothing is false, which would drop all rows; here both modes keep them,
  // in line with the count 0 rows of the truth table.
  for (int32_t mode : {0, 1}) {
    Composite comp = make_composite(mode);
    qmx_filter_stats_t stats{};
    EXPECT_EQ(run(comp.get(), X, 5, 2, &stats), Mask(5, 1));
    EXPECT_EQ(stats.n_kept, 5);
    EXPECT_EQ(stats.removed_fraction, 0.0);
  }
}

// A failing member ends the call with its status; mask unwritten, stats zeroed.
TEST(CompositeFilterCApi, MemberFailures) {
  Fixture f;
  Leverage unfitted = make_leverage();
  struct Case {
    const char* name;
    const qmx_filter_leverage_handle_t* member;
    // Columns of the applied view. With kP - 1 = 2 the view covers the first 12 of the 18 query
    // values as a packed 6 x 2 matrix, so it is valid in itself and only disagrees with the width
    // of 3 the member was fitted on.
    int64_t width;
    qmx_status_t want;
  };
  const Case cases[] = {
      {"unfitted member", unfitted.get(), Fixture::kP, QMX_STATUS_NOT_FITTED},
      {"member fitted on another width", f.leverage.get(), Fixture::kP - 1, QMX_STATUS_SHAPE_MISMATCH},
  };
  for (const auto& c : cases) {
    // OR mode with a working quality member added first: rows it would keep do not make up for the
    // failure of the second member.
    Composite comp = make_composite(1);
    ASSERT_EQ(qmx_outlier_detection_composite_add_quality(comp.get(), f.quality.get()), QMX_STATUS_OK);
    ASSERT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(),
                                                          const_cast<qmx_filter_leverage_handle_t*>(c.member)),
              QMX_STATUS_OK);
    Mask m(Fixture::kM, 7);
    qmx_filter_stats_t stats{1, 1, 1, 1.0};
    EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), view_of(f.query, Fixture::kM, c.width), m.data(),
                                                    &stats),
              c.want)
        << c.name;
    EXPECT_EQ(m, Mask(Fixture::kM, 7)) << c.name;
    EXPECT_EQ(stats.n_total, 0) << c.name;
  }
}

// Zero rows: the members still test their fit and width; otherwise 0 with zero counts.
TEST(CompositeFilterCApi, ZeroRows) {
  Fixture f;
  Leverage unfitted = make_leverage();
  Composite comp = make_composite(0);
  ASSERT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), f.leverage.get()), QMX_STATUS_OK);
  ASSERT_EQ(qmx_outlier_detection_composite_add_quality(comp.get(), f.quality.get()), QMX_STATUS_OK);
  // One byte will do, as there are no rows to fill; it must still hold 7 afterwards.
  uint8_t m = 7;
  qmx_filter_stats_t stats{1, 1, 1, 1.0};
  // A null data pointer is accepted when there are no rows, but the width stays 3 so that the
  // fitted leverage member agrees with it.
  const qmx_matrix_view_t empty{nullptr, 0, Fixture::kP, Fixture::kP, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), empty, &m, &stats), QMX_STATUS_OK);
  EXPECT_EQ(m, 7);
  EXPECT_EQ(stats.n_total + stats.n_kept + stats.n_removed, 0);
  // 0 removed of 0 rows is reported as 0, not as the NaN of 0/0.
  EXPECT_EQ(stats.removed_fraction, 0.0);
  const qmx_matrix_view_t narrow{nullptr, 0, 1, 1, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), narrow, &m, &stats), QMX_STATUS_SHAPE_MISMATCH);
  // Members can still be added after the composite has been applied. The two earlier members pass
  // at width 3, so the status below comes from the new one.
  ASSERT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), unfitted.get()), QMX_STATUS_OK);
  EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), empty, &m, &stats), QMX_STATUS_NOT_FITTED);
}

TEST(CompositeFilterCApi, ArgumentsAndViews) {
  Fixture f;
  // A fake address that is never dereferenced: it shows that a refused create overwrites the
  // caller's pointer with null, so no stale handle is left to be destroyed.
  qmx_filter_composite_handle_t* raw = reinterpret_cast<qmx_filter_composite_handle_t*>(0x1);
  EXPECT_EQ(qmx_outlier_detection_composite_create(nullptr, 0), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_composite_create(&raw, 2), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(qmx_outlier_detection_composite_create(&raw, -1), QMX_STATUS_INVALID_ARGUMENT);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_outlier_detection_composite_create(&raw, 0), QMX_STATUS_OUT_OF_MEMORY);
  }
  Composite comp = make_composite(0);
  EXPECT_EQ(qmx_outlier_detection_composite_add_leverage(nullptr, f.leverage.get()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_composite_add_quality(nullptr, f.quality.get()), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_composite_add_quality(comp.get(), nullptr), QMX_STATUS_NULL_POINTER);
  Mask m(Fixture::kM);
  EXPECT_EQ(qmx_outlier_detection_composite_apply(nullptr, view_of(f.query, Fixture::kM, Fixture::kP), m.data(),
                                                  nullptr),
            QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), view_of(f.query, Fixture::kM, Fixture::kP), nullptr,
                                                  nullptr),
            QMX_STATUS_NULL_POINTER);
  qmx_filter_stats_t stats{1, 1, 1, 1.0};
  // The buffer still holds doubles and only the type tag differs, so the call has to refuse the
  // view on the tag. The counts are zeroed on this path too.
  const qmx_matrix_view_t i64{f.query.data(), Fixture::kM, Fixture::kP, Fixture::kP, 1, QMX_DTYPE_I64, 0};
  EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), i64, m.data(), &stats), QMX_STATUS_DTYPE_MISMATCH);
  EXPECT_EQ(stats.n_total, 0);
  // Rows of 2 values with a stride of 3 leave a gap between them. The last index, 1 * 3 + 1 = 4,
  // is inside the 18-value buffer, so it is the padding itself that the call refuses.
  const qmx_matrix_view_t padded{f.query.data(), 2, 2, 3, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), padded, m.data(), nullptr), QMX_STATUS_STRIDE_INVALID);
  qmx_outlier_detection_composite_destroy(nullptr);
}

// The add calls answer 9 when their list cannot grow; apply answers 255 when the member
// masks cannot be allocated.
TEST(CompositeFilterCApi, AllocationFailure) {
  Fixture f;
  // Fixture and composite are built before the guards, so their own allocations cannot be the ones
  // that fail.
  Composite comp = make_composite(0);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), f.leverage.get()), QMX_STATUS_OUT_OF_MEMORY);
  }
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_outlier_detection_composite_add_quality(comp.get(), f.quality.get()), QMX_STATUS_OUT_OF_MEMORY);
  }
  // The same composite is used again after two failed adds, which must therefore leave it in a
  // usable state.
  ASSERT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), f.leverage.get()), QMX_STATUS_OK);
  Mask m(Fixture::kM, 7);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_outlier_detection_composite_apply(comp.get(), view_of(f.query, Fixture::kM, Fixture::kP), m.data(),
                                                    nullptr),
              QMX_STATUS_INTERNAL_ERROR);
  }
  EXPECT_EQ(m, Mask(Fixture::kM, 7));
}

// The composite borrows: destroying it leaves the members usable, and a member may be
// added twice.
TEST(CompositeFilterCApi, MembersOutliveTheComposite) {
  Fixture f;
  {
    Composite comp = make_composite(0);
    ASSERT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), f.leverage.get()), QMX_STATUS_OK);
    // Joining a mask with itself under AND changes nothing, so the repeated member cannot alter
    // which rows are kept.
    ASSERT_EQ(qmx_outlier_detection_composite_add_leverage(comp.get(), f.leverage.get()), QMX_STATUS_OK);
    qmx_filter_stats_t stats{};
    run(comp.get(), f.query, Fixture::kM, Fixture::kP, &stats);
    EXPECT_EQ(stats.n_total, Fixture::kM);
  }
  // The composite is gone by now. Had its destroy call freed the members, this call and the apply
  // below would use a released handle, and the fixture would destroy it a second time.
  int32_t fitted = 0;
  EXPECT_EQ(qmx_outlier_detection_high_leverage_is_fitted(f.leverage.get(), &fitted), QMX_STATUS_OK);
  EXPECT_EQ(fitted, 1);
  Mask m(Fixture::kM);
  EXPECT_EQ(qmx_outlier_detection_high_leverage_apply(f.leverage.get(), view_of(f.query, Fixture::kM, Fixture::kP),
                                                      m.data(), nullptr),
            QMX_STATUS_OK);
}

}  // namespace
