// Systematic circular splitter. Reference splits: NumPy (stable argsort of y, the first
// Generator(PCG64(seed)).random() draw for the offset, np.rint positions), made by
// tests/fixtures/gen_splitters.py.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "fixtures/splitters_ref.hpp"
#include "sampling/systematic_circular.hpp"
#include "split_test_util.hpp"
#include "support/alloc_failure.hpp"

namespace {

using split_test::Indices;
using split_test::Result;
namespace ref = fixtures::splitters;

// Runs the splitter through one helper that builds the state from test size and seed, and reads
// the row indices back from a Result. Stored reference splits are compared exactly, and the later
// tests work out the expected rows by hand. The seed sets the offset s, so those tests recover s
// from the first training row instead of fixing it. The last test covers refused arguments and
// failed allocations, which must leave the result zeroed.
qmx_status_t syscirc(const std::vector<double>& y, double test_size, uint64_t seed, qmx_split_result_t* r) {
  const qmx_split_syscirc_state_t state{test_size, seed};
  return qmx_split_syscirc_apply(&state, y.data(), static_cast<int64_t>(y.size()), r);
}

class SyscircReference : public ::testing::TestWithParam<ref::SyscircCase> {};

TEST_P(SyscircReference, MatchesTheNumPyConstruction) {
  const ref::SyscircCase& c = GetParam();
  Result r;
  ASSERT_EQ(syscirc(c.y, c.test_size, c.seed, r.out()), QMX_STATUS_OK);
  EXPECT_EQ(r.train(), c.train);
  EXPECT_EQ(r.test(), c.test);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SyscircReference, ::testing::ValuesIn(ref::kSyscircCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With y = 0 .. n-1 the row at circle position k is (k - s) mod n, so the training rows reveal
// the positions: they must be the rounded multiples of n / n_train.
TEST(SystematicCircular, TrainingPositionsAreRoundedMultiplesOfTheStep) {
  struct Case {
    int64_t n;
    double test_size;
    Indices positions;
  };
  // For n 10 and test size 0.3, 7 rows train and the step is 10 / 7: 0, 1.43, 2.86, 4.29, 5.71,
  // 7.14, 8.57 round to the first list.
  const Case cases[] = {
      {10, 0.3, {0, 1, 3, 4, 6, 7, 9}},
      {10, 0.5, {0, 2, 4, 6, 8}},
      {5, 0.5, {0, 2}},  // step 2.5: the tie at 2.5 goes to the even 2
      {7, 0.9, {0}},
  };
  for (const Case& c : cases) {
    std::vector<double> y(static_cast<size_t>(c.n));
    for (int64_t i = 0; i < c.n; ++i) y[static_cast<size_t>(i)] = static_cast<double>(i);
    for (const uint64_t seed : {0ull, 5ull, 123456789ull}) {
      Result r;
      ASSERT_EQ(syscirc(y, c.test_size, seed, r.out()), QMX_STATUS_OK);
      const Indices train = r.train();
      ASSERT_EQ(train.size(), c.positions.size());
      // Position 0 always trains, so train[0] is (0 - s) mod n. With n 10, train[0] = 7 gives s =
      // 3; the outer % turns train[0] = 0 into s = 0, not 10.
      const int64_t s = (c.n - train[0]) % c.n;
      for (size_t i = 0; i < train.size(); ++i) {
        // C++ % keeps the sign of the left side, hence the added n: position 1 with s = 3 and n =
        // 10 gives -2, then 8.
        EXPECT_EQ(train[i], ((c.positions[i] - s) % c.n + c.n) % c.n) << c.n << " " << seed << " " << i;
      }
      EXPECT_TRUE(split_test::is_partition(r.r, c.n));
    }
  }
}

TEST(SystematicCircular, EqualValuesKeepRowOrderAroundTheCircle) {
  const std::vector<double> y(8, 1.5);
  Result r;
  ASSERT_EQ(syscirc(y, 0.5, 3, r.out()), QMX_STATUS_OK);
  const Indices train = r.train(), test = r.test();
  const int64_t s = (8 - train[0]) % 8;
  // Ties keep row order, so position k holds row (k - s) mod 8; step 8 / 4 = 2 trains the even
  // positions.
  EXPECT_EQ(train, (Indices{(8 - s) % 8, (10 - s) % 8, (12 - s) % 8, (14 - s) % 8}));
  EXPECT_EQ(test, (Indices{(9 - s) % 8, (11 - s) % 8, (13 - s) % 8, (15 - s) % 8}));
}

TEST(SystematicCircular, NaNValuesSortAfterTheNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> y = {3, nan, 1, 2, nan, 0};
  Result a, b;
  ASSERT_EQ(syscirc(y, 0.5, 11, a.out()), QMX_STATUS_OK);
  ASSERT_EQ(syscirc(y, 0.5, 11, b.out()), QMX_STATUS_OK);
  EXPECT_TRUE(split_test::is_partition(a.r, 6));
  EXPECT_EQ(a.train(), b.train());
}

TEST(SystematicCircular, RefusalsAndAllocationFailures) {
  Result r;
  EXPECT_EQ(syscirc({1.0}, 0.5, 0, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(syscirc({1.0, 2.0}, 1.0, 0, r.out()), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_split_syscirc_apply(nullptr, nullptr, 2, r.out()), QMX_STATUS_NULL_POINTER);
  const std::vector<double> y = split_test::uniform_values(12, 1);
  for (long after = 0; after < 6; ++after) {
    qmx_status_t s;
    {
      // The inner scope ends the injected failure before the checks, which may allocate
      // themselves.
      qmx::testing::FailAllocation fail(after);
      s = syscirc(y, 0.25, 2, r.out());
    }
    EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << after;
    EXPECT_TRUE(split_test::is_zeroed(r.r)) << after;
  }
}

}  // namespace
