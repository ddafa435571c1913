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

namespace {

using split_test::Indices;
using split_test::Result;
namespace ref = fixtures::splitters;

qmx_status_t kbins(const std::vector<double>& y, double test_size, uint64_t seed, int32_t n_bins, int32_t strategy,
                   qmx_split_result_t* r) {
  const qmx_split_kbins_state_t state{test_size, seed, n_bins, strategy};
  return qmx_split_kbins_apply(&state, y.data(), static_cast<int64_t>(y.size()), r);
}

class KbinsReference : public ::testing::TestWithParam<ref::KbinsCase> {};

TEST_P(KbinsReference, MatchesStratifiedShuffleSplitOnTheBins) {
  const ref::KbinsCase& c = GetParam();
  Result r;
  ASSERT_EQ(kbins(*c.y, c.test_size, c.seed, c.n_bins, c.strategy, r.out()), QMX_STATUS_OK);
  EXPECT_EQ(r.train(), c.train);
  EXPECT_EQ(r.test(), c.test);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KbinsReference, ::testing::ValuesIn(ref::kKbinsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KbinsStratified, OnlyTheLow32SeedBitsMatter) {
  const std::vector<double>& y = ref::kY_normal200;
  for (const uint64_t low : {0ull, 7ull, 0x89abcdefull}) {
    Result a, b;
    ASSERT_EQ(kbins(y, 0.3, low, 5, 1, a.out()), QMX_STATUS_OK);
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
  for (const int64_t row : r.train()) ++train_per_bin[static_cast<size_t>(row / 2)];
  EXPECT_EQ(train_per_bin, (std::vector<int>{1, 1, 1, 1, 1}));
}

TEST(KbinsStratified, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> y;
    double test_size;
    int32_t n_bins, strategy;
  };
  std::vector<double> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[static_cast<size_t>(i)] = i;
  const Case cases[] = {
      {"a bin of one row", {0, 0, 0, 10}, 0.5, 2, 0},
      {"more classes than test rows", twenty, 0.1, 5, 0},
      {"more classes than training rows", twenty, 0.9, 5, 1},
      {"NaN uniform", {1, 2, nan, 4, 5, 6}, 0.5, 2, 0},
      {"NaN quantile", {1, 2, nan, 4, 5, 6}, 0.5, 2, 1},
      {"infinity", {1, 2, inf, 4, 5, 6}, 0.5, 2, 0},
      {"one row", {1}, 0.5, 2, 0},
      {"bad fraction", {1, 2, 3, 4}, 0.0, 2, 0},
  };
  for (const Case& c : cases) {
    Result r;
    EXPECT_EQ(kbins(c.y, c.test_size, 1, c.n_bins, c.strategy, r.out()), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_TRUE(split_test::is_zeroed(r.r)) << c.name;
  }
  EXPECT_EQ(qmx_split_kbins_state_new(0, 1, 0, 0.5), nullptr);
  EXPECT_EQ(qmx_split_kbins_state_new(0, 3, 2, 0.5), nullptr);
  EXPECT_EQ(qmx_split_kbins_state_new(0, 3, -1, 0.5), nullptr);
}

TEST(KbinsStratified, EveryAllocationFailureGivesNineAndAZeroedRecord) {
  const std::vector<double>& y = ref::kY_normal40;
  for (const int32_t strategy : {0, 1}) {
    for (long after = 0; after < 20; ++after) {
      Result r;
      qmx_status_t s;
      {
        qmx::testing::FailAllocation fail(after);
        s = kbins(y, 0.25, 3, 4, strategy, r.out());
      }
      if (s == QMX_STATUS_OK) break;
      EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << strategy << " " << after;
      EXPECT_TRUE(split_test::is_zeroed(r.r)) << strategy << " " << after;
    }
  }
}

}  // namespace
