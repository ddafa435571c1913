// K-bins stratified splitter. The reference splits are scikit-learn's
// StratifiedShuffleSplit(n_splits=1, test_size, random_state=seed & 0xffffffff) on the bin
// labels of the splitter's own binning rule (tests/fixtures/gen_splitters.py).
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fixtures/splitters_ref.hpp"
#include "sampling/kbins_stratified.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using split_test::Indices;
using split_test::Result;
using split_test::view;
namespace ref = fixtures::splitters;

// Runs the splitter on a state built in place instead of through qmx_split_kbins_state_new, so
// settings that creation refuses can still reach the kernel. Strategy 0 cuts equal-width bins and
// 1 cuts quantile bins.
qmx_status_t kbins(const std::vector<double>& y, double test_size, uint64_t seed, int32_t n_bins, int32_t strategy,
                   qmx_split_result_t* r) {
  // The fields are filled by position: test_size, seed, n_bins, strategy.
  // qmx_split_kbins_state_new takes the same values with the seed first and test_size last.
  const qmx_split_kbins_state_t state{test_size, seed, n_bins, strategy};
  return qmx_split_kbins_apply(&state, y.data(), static_cast<int64_t>(y.size()), r);
}

class KbinsReference : public ::testing::TestWithParam<ref::KbinsCase> {};

// Rows are compared as sequences, so the order within the training and test sets must match the
// reference, not just the membership.
TEST_P(KbinsReference, MatchesStratifiedShuffleSplitOnTheBins) {
  const ref::KbinsCase& c = GetParam();
  Result r;
  ASSERT_EQ(kbins(*c.y, c.test_size, c.seed, c.n_bins, c.strategy, r.out()), QMX_STATUS_OK);
  EXPECT_EQ(r.train(), c.train);
  EXPECT_EQ(r.test(), c.test);
}

// The case name becomes part of the test name, so names in the fixture must be unique and made of
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Fixtures, KbinsReference, ::testing::ValuesIn(ref::kKbinsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KbinsStratified, OnlyTheLow32SeedBitsMatter) {
  const std::vector<double>& y = ref::kY_normal200;
  // The last value has bit 31 set, which would expose a sign extension when the seed is narrowed
  // to 32 bits.
  for (const uint64_t low : {0ull, 7ull, 0x89abcdefull}) {
    Result a, b;
    ASSERT_EQ(kbins(y, 0.3, low, 5, 1, a.out()), QMX_STATUS_OK);
    // Only bits above the low 32 change here, so the split must stay the same as for the plain
    // seed.
    ASSERT_EQ(kbins(y, 0.3, low | (0x1234ull << 32), 5, 1, b.out()), QMX_STATUS_OK);
    EXPECT_EQ(a.train(), b.train()) << low;
    EXPECT_EQ(a.test(), b.test()) << low;
    EXPECT_TRUE(split_test::is_partition(a.r, 200)) << low;
  }
}

// y = 0 .. 9 in five equal-width bins gives five classes of two rows: one of each trains.
TEST(KbinsStratified, EveryClassIsSplitInProportion) {
  std::vector<double> y(10);
  for (int i = 0; i < 10; ++i) y[static_cast<size_t>(i)] = i;
  Result r;
  ASSERT_EQ(kbins(y, 0.5, 99, 5, 0, r.out()), QMX_STATUS_OK);
  std::vector<int> train_per_bin(5, 0);
  // The bins are 1.8 wide with edges 0, 1.8, 3.6, 5.4, 7.2 and 9. They hold rows {0, 1}, {2, 3}
  // and so on, so row / 2 is the bin: row 7 falls in bin 3.
  for (const int64_t row : r.train()) ++train_per_bin[static_cast<size_t>(row / 2)];
  EXPECT_EQ(train_per_bin, (std::vector<int>{1, 1, 1, 1, 1}));
}

// Each refusal, and what the rows lack where they lack something: the explanation names the
// bin of one row with its edges and the row, or the bins against the rows of each set.
TEST(KbinsStratified, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One refused input with the exact text expected from qmx_split_kbins_explain.
  struct Case {
    const char* name;
    std::vector<double> y;
    double test_size;
    int32_t n_bins, strategy;
    const char* why;  // nullptr: nothing to explain (the caller names the cell or the setting)
  };
  std::vector<double> twenty(20), far(44);
  for (int i = 0; i < 20; ++i) twenty[static_cast<size_t>(i)] = i;
  // 43 values from 0 to 21 and one of 4000 give bins 800 wide. The first holds 43 rows, the next
  // three are empty and the last holds row 43 alone.
  for (int i = 0; i < 43; ++i) far[static_cast<size_t>(i)] = 0.5 * i;
  far[43] = 4000.0;
  // A set needs at least one row from each non-empty bin. With 20 rows in five bins, test_size 0.1
  // leaves 2 test rows and 0.9 leaves 2 training rows, and both are fewer than five.
  const Case cases[] = {
      {"a bin of one row", {0, 0, 0, 10}, 0.5, 2, 0,
       "y bin 1 (of bins 0 to 1; y from 5 to 10) holds a single row (row 3, y = 10), which cannot be spread over both "
       "the training and the test set"},
      {"one y far above the rest", far, 0.25, 5, 0,
       "y bin 4 (of bins 0 to 4; y from 3200 to 4000) holds a single row (row 43, y = 4000), which cannot be spread "
       "over both the training and the test set"},
      {"more classes than test rows", twenty, 0.1, 5, 0,
       "5 non-empty y bins need a row each in the training and the test set; test_size 0.1 of 20 rows gives 18 "
       "training and 2 test rows"},
      {"more classes than training rows", twenty, 0.9, 5, 1,
       "5 non-empty y bins need a row each in the training and the test set; test_size 0.9 of 20 rows gives 2 "
       "training and 18 test rows"},
      {"NaN uniform", {1, 2, nan, 4, 5, 6}, 0.5, 2, 0, nullptr},
      {"NaN quantile", {1, 2, nan, 4, 5, 6}, 0.5, 2, 1, nullptr},
      {"infinity", {1, 2, inf, 4, 5, 6}, 0.5, 2, 0, nullptr},
      {"one row", {1}, 0.5, 2, 0, "a train/test split needs at least 2 rows; got 1"},
      {"bad fraction", {1, 2, 3, 4}, 0.0, 2, 0, "test_size must lie strictly between 0 and 1; got 0"},
  };
  for (const Case& c : cases) {
    Result r;
    EXPECT_EQ(kbins(c.y, c.test_size, 1, c.n_bins, c.strategy, r.out()), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    // A refusal must also leave the result record zeroed, so a caller finds no stale counts or
    // pointers in it.
    EXPECT_TRUE(split_test::is_zeroed(r.r)) << c.name;
    // The explanation is a separate call on the same settings and rows. It works the reason out
    // again and takes nothing from the failed split.
    const qmx_split_kbins_state_t state{c.test_size, 1, c.n_bins, c.strategy};
    // The preset text shows whether the buffer was written: when there is nothing to explain, the
    // function returns false and must leave it as it was.
    char why[256] = "untouched";
    const bool told = qmx_split_kbins_explain(&state, c.y.data(), static_cast<int64_t>(c.y.size()), why, sizeof why);
    EXPECT_EQ(told, c.why != nullptr) << c.name;
    EXPECT_STREQ(why, c.why != nullptr ? c.why : "untouched") << c.name;
  }
  // Rows that split have nothing to explain; one bin is refused at creation, and named.
  const qmx_split_kbins_state_t state{0.5, 1, 5, 0}, one_bin{0.5, 1, 1, 0};
  char why[256] = "untouched";
  // Twenty rows in five bins make four per bin, and test_size 0.5 gives ten rows to each set, so
  // this split is valid.
  EXPECT_FALSE(qmx_split_kbins_explain(&state, twenty.data(), 20, why, sizeof why));
  EXPECT_STREQ(why, "untouched");
  // The state is built in place because creation returns null for one bin, as checked below. The
  // explanation still has to name the setting.
  EXPECT_TRUE(qmx_split_kbins_explain(&one_bin, twenty.data(), 20, why, sizeof why));
  EXPECT_STREQ(why, "n_bins must be at least 2; got 1");
  EXPECT_EQ(qmx_split_kbins_state_new(0, 1, 0, 0.5), nullptr);
  // Only strategies 0 and 1 exist, so the values on either side of them are refused at creation.
  EXPECT_EQ(qmx_split_kbins_state_new(0, 3, 2, 0.5), nullptr);
  EXPECT_EQ(qmx_split_kbins_state_new(0, 3, -1, 0.5), nullptr);
}

// Through the procedure row, a bin of one row is the message itself ("procedure failed
// 'splitters.kbins_stratified'" alone named nothing).
TEST(KbinsStratified, TheProcedureNamesTheBin) {
  // X is constant because the bins depend on y alone. y repeats the lone far value of the refusal
  // table.
  std::vector<double> X(44 * 2, 1.0), y(44);
  for (int i = 0; i < 43; ++i) y[static_cast<size_t>(i)] = 0.5 * i;
  y[43] = 4000.0;
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  int32_t index = -1;
  ASSERT_EQ(qmx_method_find("splitters.kbins_stratified", &index), QMX_STATUS_OK);
  qmx_params_s* params = nullptr;
  // The parameters keep their defaults. The expected message therefore also depends on the default
  // being five equal-width bins, and changing that default changes the text.
  ASSERT_EQ(qmx_params_create(ctx, index, &params), QMX_STATUS_OK);
  // The views and the vectors behind them must outlive the run, since the inputs refer to them by
  // address.
  const qmx_matrix_view_t xv = view(X, 44, 2), yv = view(y, 44, 1);
  qmx_fit_inputs_v1_t in{};
  // The struct carries its own size, which has to be set before the call.
  in.struct_size = sizeof in;
  in.X = &xv;
  in.y = &yv;
  qmx_method_result_s* out = nullptr;
  EXPECT_EQ(qmx_procedure_run(ctx, index, params, &in, &out), QMX_STATUS_INVALID_ARGUMENT);
  // A refused run hands out no result, so there is nothing to release.
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(qmx_context_last_error(ctx),
               "y bin 4 (of bins 0 to 4; y from 3200 to 4000) holds a single row (row 43, y = 4000), which cannot be "
               "spread over both the training and the test set");
  // The parameters were created from the context and are destroyed before it. The error text is
  // read while the context still exists.
  qmx_params_destroy(params);
  qmx_context_destroy(ctx);
}

TEST(KbinsStratified, EveryAllocationFailureGivesNineAndAZeroedRecord) {
  const std::vector<double>& y = ref::kY_normal40;
  // Both strategies are walked separately, because their binning may allocate differently.
  for (const int32_t strategy : {0, 1}) {
    for (long after = 0; after < 20; ++after) {
      Result r;
      qmx_status_t s;
      {
        // The guard covers only the split, so the checks that follow run with normal allocation.
        qmx::testing::FailAllocation fail(after);
        s = kbins(y, 0.25, 3, 4, strategy, r.out());
      }
      // The first success shows that the failing position lies past the last allocation of this
      // strategy.
      if (s == QMX_STATUS_OK) break;
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << strategy << " " << after;
      EXPECT_TRUE(split_test::is_zeroed(r.r)) << strategy << " " << after;
    }
  }
}

}  // namespace
