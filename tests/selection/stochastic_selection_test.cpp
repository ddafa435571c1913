// What the six stochastic searches share: the seed alone decides the record, failures
// after the checks leave it empty, and on a set with five informative columns each finds
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "selection/ga_selection.hpp"
#include "selection/irf_selection.hpp"
#include "selection/iriv_selection.hpp"
#include "selection/pso_selection.hpp"
#include "selection/random_frog_selection.hpp"
#include "selection/stochastic_test_support.hpp"
#include "selection/vissa_selection.hpp"
#include "support/alloc_failure.hpp"

namespace {

using namespace stochastic_test;
namespace core = qmx::core;

// Each overload flattens one record type through RecordBytes, and runner picks the overload by its
// Record type. The result is compared bit for bit, so 0.0 and -0.0 count as different. A field
// takes part in the same-seed and empty-record checks only if it is streamed here, so a field
// added to a record has to be added to its overload too.
std::string bytes_of(const core::GaSelectionResult& r) {
  RecordBytes b;
  b << r.n_features << r.n_targets << r.n_components << r.n_generations << r.population_size << r.min_features
    << r.max_features << r.mutation_rate << r.seed << r.best_rmse << r.global_scores << r.inclusion_frequencies
    << r.best_rmse_by_generation << r.mean_rmse_by_generation << r.best_subset_sizes << r.selected_indices;
  return b.bytes();
}

std::string bytes_of(const core::RandomFrogSelectionResult& r) {
  RecordBytes b;
  b << r.n_features << r.n_targets << r.n_components << r.n_iterations << r.initial_size << r.min_size << r.max_size
    << r.top_k << r.seed << r.best_rmse << r.global_scores << r.inclusion_frequencies << r.rmse_by_iteration
    << r.subset_sizes << r.selected_indices << r.best_indices;
  return b.bytes();
}

std::string bytes_of(const core::VissaSelectionResult& r) {
  RecordBytes b;
  b << r.n_features << r.n_targets << r.n_components << r.n_iterations << r.n_submodels << r.ratio_kept << r.threshold
    << r.floor_probability << r.seed << r.best_rmse << r.final_probabilities << r.inclusion_frequencies
    << r.best_rmse_by_iteration << r.mean_rmse_by_iteration << r.top_k_per_iteration << r.selected_indices;
  return b.bytes();
}

std::string bytes_of(const core::PsoSelectionResult& r) {
  RecordBytes b;
  b << r.n_features << r.n_targets << r.n_components << r.n_swarm << r.n_iterations << r.seed << r.w << r.c1 << r.c2
    << r.v_max << r.best_rmse << r.inclusion_frequencies << r.best_rmse_by_iteration << r.mean_rmse_by_iteration
    << r.selected_indices;
  return b.bytes();
}

std::string bytes_of(const core::IrivSelectionResult& r) {
  RecordBytes b;
  b << r.n_features << r.n_targets << r.n_components << r.n_rounds << r.binary_matrix_rows << r.seed
    << r.remaining_per_round << r.removed_per_round << r.selected_indices;
  return b.bytes();
}

std::string bytes_of(const core::IrfSelectionResult& r) {
  RecordBytes b;
  b << r.n_features << r.n_targets << r.n_components << r.n_iterations << r.window_size << r.initial_intervals
    << r.n_intervals << r.top_k << r.seed << r.best_rmse << r.probability << r.rmse_by_iteration << r.subset_sizes
    << r.top_k_intervals << r.selected_indices;
  return b.bytes();
}

// What one run reads. The tests keep the method fixed and swap a single member, such as a plan or
// an X view, to provoke one particular failure.
struct Input {
  Config config;
  qmx_matrix_view_t X, Y;
  // Held by reference, so the plan has to outlive the Input; the tests keep it in a local declared
  // earlier.
  const ValidationPlan& plan;
};

// One method at small settings: runs it into a fresh record and leaves the record's bytes
// in `bytes`, also when an exception leaves the call.
struct Method {
  // Also spliced into the expected error texts, as in "IRIV X contains NaN or Inf", so it must
  // match the library's spelling exactly.
  const char* name;
  bool catches;  // has its own failure wrapper; otherwise exceptions reach the caller
  // Image of a default-constructed record, the yardstick for "left empty". It is not a zero-length
  // string: scalars and the lengths of empty vectors still contribute bytes.
  std::string empty;
  std::function<qmx_status_t(Context&, const Input&, uint64_t, std::string&)> run;
};

// Wraps a search in one common signature, so that six record types fit in a single vector. Record
// must be named explicitly because it cannot be deduced from the call; the lambdas take it as
// `auto& out`.
template <class Record, class Call>
std::function<qmx_status_t(Context&, const Input&, uint64_t, std::string&)> runner(Call call) {
  return [call](Context& ctx, const Input& in, uint64_t seed, std::string& bytes) {
    // A new record per run, so a field that the search leaves alone shows its default and not a
    // value from an earlier run.
    Record record;
    try {
      const qmx_status_t s = call(ctx, in, seed, record);
      bytes = bytes_of(record);
      return s;
    } catch (...) {
      // The record goes out of scope with the exception, so its bytes are taken here; otherwise a
      // caller that catches could not check what the failed search left behind.
      bytes = bytes_of(record);
      // Rethrows the original exception, which the out-of-memory test catches as std::bad_alloc.
      throw;
    }
  };
}

// All settings except the seed are fixed inside the lambdas, so two runs on the same Input can
// differ only through the seed.
std::vector<Method> methods() {
  return {
      {"GA-PLS", true, bytes_of(core::GaSelectionResult{}),
       runner<core::GaSelectionResult>([](Context& ctx, const Input& in, uint64_t seed, auto& out) {
         return core::select_by_ga(ctx, in.config, in.X, in.Y, in.plan, 3, 5, 2, 5, 0.5, seed, out);
       })},
      {"Random Frog", true, bytes_of(core::RandomFrogSelectionResult{}),
       runner<core::RandomFrogSelectionResult>([](Context& ctx, const Input& in, uint64_t seed, auto& out) {
         return core::select_by_random_frog(ctx, in.config, in.X, in.Y, in.plan, 12, 3, 2, 6, 3, seed, out);
       })},
      {"VISSA-PLS", false, bytes_of(core::VissaSelectionResult{}),
       runner<core::VissaSelectionResult>([](Context& ctx, const Input& in, uint64_t seed, auto& out) {
         return core::select_by_vissa(ctx, in.config, in.X, in.Y, in.plan, 3, 8, 0.25, 0.5, 0.05, seed, out);
       })},
      {"PSO-PLS", false, bytes_of(core::PsoSelectionResult{}),
       runner<core::PsoSelectionResult>([](Context& ctx, const Input& in, uint64_t seed, auto& out) {
         return core::select_by_pso(ctx, in.config, in.X, in.Y, in.plan, 3, 3, 0.7, 1.5, 1.5, 4.0, seed, out);
       })},
      {"IRIV", true, bytes_of(core::IrivSelectionResult{}),
       runner<core::IrivSelectionResult>([](Context& ctx, const Input& in, uint64_t seed, auto& out) {
         return core::select_by_iriv(ctx, in.config, in.X, in.Y, in.plan, 2, seed, out);
       })},
      {"IRF", true, bytes_of(core::IrfSelectionResult{}),
       runner<core::IrfSelectionResult>([](Context& ctx, const Input& in, uint64_t seed, auto& out) {
         return core::select_by_irf(ctx, in.config, in.X, in.Y, in.plan, 15, 3, 3, 2, seed, out);
       })},
  };
}

// The toy set narrowed to its first six columns, to keep IRIV's rounds small.
struct Narrow {
  static constexpr int64_t kCols = 6;
  Toy toy;
  // Starts at the same data as the toy X and keeps its row stride of kP, so element (i, j) is kX[i
  // * kP + j] and the columns from 6 on are skipped. Y, plan and config still fit because the rows
  // are unchanged.
  qmx_matrix_view_t X{const_cast<double*>(refs::kX), refs::kN, kCols, refs::kP, 1, QMX_DTYPE_F64, 0};
};

TEST(StochasticSelection, SameSeedSameRecordOtherSeedDiffers) {
  const Narrow narrow;
  const Input in{narrow.toy.config, narrow.X, narrow.toy.Y, narrow.toy.plan};
  for (const Method& m : methods()) {
    std::string first, again, other;
    Context ctx;
    ASSERT_EQ(m.run(ctx, in, 5, first), QMX_STATUS_OK) << m.name << ": " << ctx.error;
    ASSERT_EQ(m.run(ctx, in, 5, again), QMX_STATUS_OK) << m.name;
    ASSERT_EQ(m.run(ctx, in, 6, other), QMX_STATUS_OK) << m.name;
    EXPECT_EQ(first, again) << m.name;
    EXPECT_NE(first, other) << m.name;
  }
}

// A plan that leaves sample 3 untested passes the checks and fails at the first score; X
// with a NaN in every column of one row fails at the first copy. Either way the record is
// left empty.
TEST(StochasticSelection, FailuresAfterTheChecksLeaveTheRecordEmpty) {
  const Narrow narrow;
  // A copy, since narrow.toy.plan is needed intact for the NaN half below.
  ValidationPlan untested = narrow.toy.plan;
  for (ValidationFold& fold : untested.folds) {
    // Only the test lists change: a fold testing {0, 3, 6} would keep {0, 6}. Sample 3 is then
    // tested by no fold, while the plan's n_samples still matches X.
    fold.test.erase(std::remove(fold.test.begin(), fold.test.end(), int64_t{3}), fold.test.end());
  }
  std::vector<double> x(refs::kX, refs::kX + refs::kN * refs::kP);
  // Fills the whole first row, so whichever columns a search picks, its data holds a NaN.
  std::fill(x.begin(), x.begin() + refs::kP, std::numeric_limits<double>::quiet_NaN());
  // Points into x, which therefore has to stay alive and unresized through the loop.
  const qmx_matrix_view_t bad_x{x.data(), refs::kN, Narrow::kCols, refs::kP, 1, QMX_DTYPE_F64, 0};

  for (const Method& m : methods()) {
    {
      const Input in{narrow.toy.config, narrow.X, narrow.toy.Y, untested};
      Context ctx;
      std::string bytes;
      EXPECT_EQ(m.run(ctx, in, 5, bytes), QMX_STATUS_INVALID_ARGUMENT) << m.name;
      EXPECT_STREQ(ctx.error, "sample 3 is not covered by exactly one CV test fold") << m.name;
      EXPECT_EQ(bytes, m.empty) << m.name;
    }
    {
      const Input in{narrow.toy.config, bad_x, narrow.toy.Y, narrow.toy.plan};
      Context ctx;
      std::string bytes;
      EXPECT_EQ(m.run(ctx, in, 5, bytes), QMX_STATUS_INVALID_ARGUMENT) << m.name;
      // The same status and text are expected of all six: this failure comes back as a status, so
      // having a wrapper makes no difference.
      EXPECT_EQ(std::string(ctx.error), std::string(m.name) + " X contains NaN or Inf");
      EXPECT_EQ(bytes, m.empty) << m.name;
    }
  }
}

// Allocation failures at points through a run: the methods with a wrapper answer 9 (their
// own text when their own allocation fails first), VISSA-PLS and PSO-PLS let the exception
// through unless a cross-validation caught it; the record is empty in every case.
TEST(StochasticSelection, OutOfMemoryLeavesTheRecordEmpty) {
  const Narrow narrow;
  const Input in{narrow.toy.config, narrow.X, narrow.toy.Y, narrow.toy.plan};
  for (const Method& m : methods()) {
    // Close together at the start and sparse later, to reach both the setup and the depths of a
    // run without trying every allocation.
    for (const long after : {0L, 1L, 2L, 3L, 5L, 8L, 13L, 40L, 150L, 600L, 2500L}) {
      Context ctx;
      std::string bytes;
      qmx_status_t s = QMX_STATUS_OK;
      bool thrown = false;
      {
        // Confined to this block, so that building the messages and checking the results below can
        // allocate normally.
        qmx::testing::FailAllocation guard(after);
        try {
          s = m.run(ctx, in, 5, bytes);
        } catch (const std::bad_alloc&) {
          thrown = true;
        }
      }
      const std::string what = std::string(m.name) + " failing allocation " + std::to_string(after);
      // A method marked as catching must never let the exception out; for the others both outcomes
      // are allowed.
      EXPECT_TRUE(!thrown || !m.catches) << what;
      // Larger values of `after` would not be reached either, so the loop moves on to the next
      // method.
      if (!thrown && s == QMX_STATUS_OK) break;  // the run needed fewer allocations
      if (!thrown) {
        EXPECT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << what << ": " << ctx.error;
      }
      EXPECT_EQ(bytes, m.empty) << what;
      // The text is checked only for the very first allocation. A later failure may be caught
      // inside a cross-validation, which reports it in its own words.
      if (after == 0 && m.catches) {
        EXPECT_EQ(std::string(ctx.error), std::string("out of memory while running ") + m.name + " selection");
      }
      if (after == 0 && !m.catches) {
        EXPECT_TRUE(thrown) << what;
      }
    }
  }
}

// 60 x 30 standard normal, y the sum of columns 10 to 14: every search finds the five.
TEST(StochasticSelection, SanitySetFindsTheInformativeColumns) {
  const Sanity set;
  const std::vector<int64_t> informative{10, 11, 12, 13, 14};
  // std::includes needs both ranges in ascending order, so this relies on sorted selected_indices.
  // Extra columns are accepted: {3, 10, 11, 12, 13, 14} passes, {10, 11, 12, 14} does not.
  const auto holds_informative = [&informative](const std::vector<int64_t>& selected) {
    return std::includes(selected.begin(), selected.end(), informative.begin(), informative.end());
  };
  Context ctx;
  {
    core::GaSelectionResult out;
    ASSERT_EQ(core::select_by_ga(ctx, set.config, set.X, set.Y, set.plan, 10, 20, 3, 10, 0.3, 1, out), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_TRUE(holds_informative(out.selected_indices)) << "GA-PLS";
  }
  {
    core::PsoSelectionResult out;
    ASSERT_EQ(core::select_by_pso(ctx, set.config, set.X, set.Y, set.plan, 10, 10, 0.7, 1.5, 1.5, 4.0, 1, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_TRUE(holds_informative(out.selected_indices)) << "PSO-PLS";
  }
  {
    core::IrivSelectionResult out;
    ASSERT_EQ(core::select_by_iriv(ctx, set.config, set.X, set.Y, set.plan, 10, 1, out), QMX_STATUS_OK) << ctx.error;
    EXPECT_TRUE(holds_informative(out.selected_indices)) << "IRIV";
  }
  {
    core::VissaSelectionResult out;
    ASSERT_EQ(core::select_by_vissa(ctx, set.config, set.X, set.Y, set.plan, 10, 50, 0.2, 0.5, 0.05, 1, out),
              QMX_STATUS_OK)
        << ctx.error;
    EXPECT_TRUE(holds_informative(out.selected_indices)) << "VISSA-PLS";
  }
  {
    core::RandomFrogSelectionResult out;
    ASSERT_EQ(core::select_by_random_frog(ctx, set.config, set.X, set.Y, set.plan, 200, 5, 3, 12, 5, 1, out),
              QMX_STATUS_OK)
        << ctx.error;
    // Stricter than the checks above: exactly the five columns in ascending order, with no extras.
    EXPECT_EQ(out.selected_indices, informative) << "Random Frog";
  }
  {
    core::IrfSelectionResult out;
    ASSERT_EQ(core::select_by_irf(ctx, set.config, set.X, set.Y, set.plan, 100, 5, 3, 1, 1, out), QMX_STATUS_OK)
        << ctx.error;
    // Interval k covers k .. k + 4.
    ASSERT_EQ(out.top_k_intervals.size(), 1u);
    // The best interval only has to touch the informative columns. Start 6 covers 6 to 10 and
    // reaches column 10, start 14 covers 14 to 18 and still holds column 14, while 5 or 15 would
    // miss all five.
    EXPECT_GE(out.top_k_intervals[0], 6) << "IRF";
    EXPECT_LE(out.top_k_intervals[0], 14) << "IRF";
  }
}

}  // namespace
