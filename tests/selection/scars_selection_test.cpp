// SCARS: row samples against the Python replay, the parameter checks, the sample count,
// reproducibility, the stability ranking and where a bad Y value is caught.
#include "selection/scars_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "fixtures/selection_refs.hpp"
#include "selection/cars_selection.hpp"
#include "selection/selection_frame.hpp"
#include "selection/selection_test_support.hpp"

namespace {

using namespace selection_test;
using qmx::core::ScarsSelectionResult;

// Exercises SCARS feature selection at two levels: the row sampler alone, then whole selections
// whose record is read back. The sampler tests feed sample_rows a SplitMix64 stream and compare
// either the rows or the state left behind. The tests on the reference data go through run(),
// which fixes two components and a floor of three features, so that only iterations, fraction and
// seed vary. The ranking test refits nothing: it rebuilds every decision from coefficient_scores,
// stored as one row of p values per iteration. The remaining tests call select_by_scars directly
// on small data to reach refusals, the sample floor and failures during a run.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Successive samples on one stream, bit-equal to gen_selection_refs.py's replay.
TEST(SampleRows, MatchesTheReplay) {
  for (const auto& c : selection_refs::kSampleCases) {
    // The stream outlives the inner loop, so samples two and three start where the previous one
    // stopped; reseeding per iteration would repeat the first sample.
    qmx::rng::SplitMix64 stream(c.seed);
    for (int it = 0; it < 3; ++it) {
      EXPECT_EQ(qmx::core::sample_rows(c.n, c.k, stream), std::vector<int64_t>(c.rows[it], c.rows[it] + c.k))
          << "seed " << c.seed << " iteration " << it;
    }
  }
}

// n draws per sample whatever k is, so the stream position does not depend on k.
TEST(SampleRows, DrawsOnePerRow) {
  qmx::rng::SplitMix64 a(99), b(99);
  qmx::core::sample_rows(17, 2, a);
  qmx::core::sample_rows(17, 17, b);
  EXPECT_EQ(a.state, b.state);
  // A third stream skips 17 draws without sampling, which pins the count itself: a and b could
  // agree with each other and still both use some other number.
  qmx::rng::SplitMix64 c(99);
  qmx::core::selection::skip_draws(c, 17);
  EXPECT_EQ(a.state, c.state);
}

TEST(SelectByScars, ChecksInOrder) {
  // One past the largest int32, 2147483647.
  constexpr int64_t kBeyondInt32 = int64_t{1} << 31;
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {"X dtype", [](Request& r) { r.X.dtype = QMX_DTYPE_I32; }, QMX_STATUS_DTYPE_MISMATCH,
       "X dtype must be f64 or f32"},
      {"empty", [](Request& r) { r.Y.cols = 0; }, QMX_STATUS_INVALID_ARGUMENT, "SCARS matrices must be non-empty"},
      {"no folds", [](Request& r) { r.plan.folds.clear(); }, QMX_STATUS_INVALID_ARGUMENT,
       "SCARS requires at least one validation fold"},
      {"no iterations", [](Request& r) { r.n_iterations = 0; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_iterations must be >= 1; got 0"},
      {"components", [](Request& r) { r.config.n_components = 7; }, QMX_STATUS_INVALID_ARGUMENT,
       "n_components must be in [1, 6]; got 7"},
      {"one row",
       [](Request& r) {
         // The row counts of X, Y and the plan shrink together so that they still agree, and one
         // component does not exceed one row: the refusal comes from the single row itself.
         r.X.rows = r.Y.rows = r.plan.n_samples = 1;
         r.config.n_components = 1;
       },
       QMX_STATUS_INVALID_ARGUMENT, "SCARS requires enough rows for the requested component count"},
      {"fewer rows than components",
       [](Request& r) {
         // Four components pass their own range check, [1, 6], and fail only against the three
         // rows.
         r.X.rows = r.Y.rows = r.plan.n_samples = 3;
         r.config.n_components = 4;
         r.min_features = 1;  // tested after the rows
       },
       QMX_STATUS_INVALID_ARGUMENT, "SCARS requires enough rows for the requested component count"},
      {"min_features", [](Request& r) { r.min_features = 1; }, QMX_STATUS_INVALID_ARGUMENT,
       "min_features must be in [n_components, 6]; got 1"},
      {"fraction 0", [](Request& r) { r.sample_fraction = 0.0; }, QMX_STATUS_INVALID_ARGUMENT,
       "sample_fraction must be finite and in (0, 1]"},
      {"fraction NaN", [](Request& r) { r.sample_fraction = kNaN; }, QMX_STATUS_INVALID_ARGUMENT,
       "sample_fraction must be finite and in (0, 1]"},
      {"fraction above 1", [](Request& r) { r.sample_fraction = 1.0000001; }, QMX_STATUS_INVALID_ARGUMENT,
       "sample_fraction must be finite and in (0, 1]"},
      {"fraction infinite", [](Request& r) { r.sample_fraction = std::numeric_limits<double>::infinity(); },
       QMX_STATUS_INVALID_ARGUMENT, "sample_fraction must be finite and in (0, 1]"},
      {"n beyond int32 storage",
       [](Request& r) {
         // All three row counts agree on 2^31, which leaves the size as the only thing to refuse.
         r.X = unread_view(kBeyondInt32, 6);
         r.Y = unread_view(kBeyondInt32, 1);
         r.plan.n_samples = kBeyondInt32;
       },
       QMX_STATUS_INVALID_ARGUMENT, "SCARS matrix dimensions exceed int32 result storage"},
  };
  for (const Case& c : cases) {
    // Each case spoils a fresh request, so no fault carries over into the next one.
    Request r;
    c.spoil(r);
    Context ctx;
    ScarsSelectionResult out;
    // Leftovers from an earlier use: a refusal must clear them, and the seed passed below, 7, must
    // not be recorded either, hence the expected 0.
    out.best_iteration = 3;
    out.seed = 5;
    out.selected_indices = {1};
    EXPECT_EQ(qmx::core::select_by_scars(ctx, r.config, r.X, r.Y, r.plan, r.n_iterations, r.min_features,
                                         r.sample_fraction, 7, out),
              c.status)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(out.best_iteration, -1) << c.name;
    EXPECT_EQ(out.seed, 0u) << c.name;
    EXPECT_TRUE(out.selected_indices.empty()) << c.name;
  }
}

// Runs one selection and returns its record. The checks are EXPECT because GoogleTest's ASSERT
// macros return void and cannot stand in a function that returns a value. The error text is set
// beforehand to show that a successful run clears it.
ScarsSelectionResult run(const Reference& ref, int n_iterations, double fraction, uint64_t seed) {
  Context ctx;
  ctx.set_error("stale");
  ScarsSelectionResult out;
  EXPECT_EQ(qmx::core::select_by_scars(ctx, nipals(2), ref.X, ref.Y, ref.plan, n_iterations, 3, fraction, seed, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_STREQ(ctx.error, "");
  return out;
}

// Doubles are compared exactly, without tolerance: equal seeds must repeat every bit. The echoed
// request, such as seed and fraction, is not compared.
void expect_same(const ScarsSelectionResult& a, const ScarsSelectionResult& b) {
  EXPECT_EQ(a.sample_count, b.sample_count);
  EXPECT_EQ(a.best_iteration, b.best_iteration);
  EXPECT_EQ(a.best_rmse, b.best_rmse);
  EXPECT_EQ(a.coefficient_scores, b.coefficient_scores);
  EXPECT_EQ(a.stability_scores, b.stability_scores);
  EXPECT_EQ(a.rmse_by_iteration, b.rmse_by_iteration);
  EXPECT_EQ(a.retained_counts, b.retained_counts);
  EXPECT_EQ(a.selected_indices, b.selected_indices);
}

// The same seed gives the same record; another seed other row samples.
TEST(SelectByScars, SeedFixesTheRecord) {
  const Reference ref;
  const ScarsSelectionResult a = run(ref, 6, 0.6, 2024), b = run(ref, 6, 0.6, 2024), c = run(ref, 6, 0.6, 2025);
  expect_same(a, b);
  EXPECT_EQ(a.seed, 2024u);
  EXPECT_EQ(a.sample_fraction, 0.6);
  EXPECT_EQ(a.sample_count, 24);
  EXPECT_EQ(a.n_features, selection_refs::kP);
  EXPECT_EQ(a.n_iterations, 6);
  EXPECT_EQ(a.min_features, 3);
  // Only the scores must differ, since they come from fits on the sampled rows; another seed may
  // still end in the same selection.
  EXPECT_NE(a.coefficient_scores, c.coefficient_scores);
}

// The record replays: each iteration keeps the top features by stability (the running mean
// of the normalised scores), then by this iteration's score, then the lower index; the kept
// set is the next iteration's active set and its size the CARS schedule.
TEST(SelectByScars, RanksByStabilityThenScore) {
  const Reference ref;
  const int N = 6;
  const int64_t p = selection_refs::kP;
  const ScarsSelectionResult out = run(ref, N, 0.6, 11);
  // Running sum of each feature's share of the scores. A dropped feature keeps its sum while the
  // divisor grows: a share of 0.3 in the first iteration and none after ends as 0.3 / 6 = 0.05.
  std::vector<double> acc(p, 0.0);
  std::vector<int64_t> active(p);
  for (int64_t f = 0; f < p; ++f) active[f] = f;
  for (int i = 0; i < N; ++i) {
    const double* row = out.coefficient_scores.data() + i * p;
    double total = 0.0;
    for (const int64_t f : active) total += row[f];
    for (const int64_t f : active) acc[f] += row[f] / total;
    std::vector<double> stability(p);
    for (int64_t f = 0; f < p; ++f) stability[f] = acc[f] / (i + 1);
    // The floor of 3 must match the min_features that run() passes.
    const int64_t r = qmx::core::cars_kept_count(p, 3, N, i, static_cast<int64_t>(active.size()));
    EXPECT_EQ(out.retained_counts[i], r);
    std::vector<int64_t> kept = active;
    // The comparator has no index key. Active is in ascending order, and a stable sort leaves full
    // ties that way, so the lower index wins.
    std::stable_sort(kept.begin(), kept.end(), [&](int64_t a, int64_t b) {
      if (stability[a] != stability[b]) return stability[a] > stability[b];
      return row[a] > row[b];
    });
    kept.resize(r);
    // Back to ascending order, which the next iteration's stable sort relies on for ties and in
    // which next and selected_indices are compared.
    std::sort(kept.begin(), kept.end());
    if (i + 1 < N) {
      std::vector<int64_t> next;
      for (int64_t f = 0; f < p; ++f) {
        // A nonzero score marks a feature as active, so this relies on dropped features being
        // stored as 0. The last iteration has no following row to read.
        if (out.coefficient_scores[(i + 1) * p + f] != 0.0) next.push_back(f);
      }
      EXPECT_EQ(next, kept) << "iteration " << i;
    }
    // The selection is what remains after the best iteration's cut, not the larger set that its
    // scores cover.
    if (i == out.best_iteration) {
      EXPECT_EQ(out.selected_indices, kept);
    }
    active = kept;
  }
  // Exact equality: summing in another order, or dividing at each step, could change the last bits
  // and fail here.
  for (int64_t f = 0; f < p; ++f) EXPECT_EQ(out.stability_scores[f], acc[f] / N) << "feature " << f;
  // min_element returns the first minimum, so equal RMSEs go to the earliest iteration.
  const auto best = std::min_element(out.rmse_by_iteration.begin(), out.rmse_by_iteration.end());
  EXPECT_EQ(out.best_iteration, best - out.rmse_by_iteration.begin());
  EXPECT_EQ(out.best_rmse, *best);
}

// With every row sampled the fits are CARS's: the first rows of scores agree bit for bit.
TEST(SelectByScars, FullFractionFitsEveryRow) {
  const Reference ref;
  const ScarsSelectionResult scars = run(ref, 3, 1.0, 4);
  EXPECT_EQ(scars.sample_count, selection_refs::kN);
  Context ctx;
  qmx::core::CarsSelectionResult cars;
  ASSERT_EQ(qmx::core::select_by_cars(ctx, nipals(2), ref.X, ref.Y, ref.plan, 3, 3, cars), QMX_STATUS_OK);
  // Only the first iteration is compared. There the running mean is a single share, which ranks
  // like the raw score; later the mean carries history and the active sets may part.
  const auto p = static_cast<size_t>(selection_refs::kP);
  EXPECT_EQ(std::vector<double>(scars.coefficient_scores.begin(), scars.coefficient_scores.begin() + p),
            std::vector<double>(cars.coefficient_scores.begin(), cars.coefficient_scores.begin() + p));
  EXPECT_EQ(scars.rmse_by_iteration[0], cars.rmse_by_iteration[0]);
}

// n = 10, fraction 0.05, three components: max(3, ceil(0.5)) = 3 rows per fit (uncentred,
// so that three rows carry three components).
TEST(SelectByScars, SampleCountHasAFloor) {
  const pls_test::Data d = pls_test::make_data(10, 6, 1, 3);
  Config config = nipals(3);
  // Three centred rows sum to zero in each column, so their rank is at most 2, one short of three
  // components.
  config.center_x = config.center_y = config.scale_x = config.scale_y = 0;
  Context ctx;
  ScarsSelectionResult out;
  ASSERT_EQ(qmx::core::select_by_scars(ctx, config, d.x_view(), d.y_view(), kfold(10, 5), 2, 3, 0.05, 8, out),
            QMX_STATUS_OK)
      << ctx.error;
  EXPECT_EQ(out.sample_count, 3);
}

// Y is copied with the sampled rows: an F32 Y is fitted, and a NaN in Y is met by the
// sample copy only when its row is drawn (seed 0 draws rows 2, 4 and 6 of 10 first),
// otherwise by the cross-validation.
TEST(SelectByScars, CopiesYWithTheSample) {
  const pls_test::Data d = pls_test::make_data(10, 6, 1, 5);
  const ValidationPlan plan = kfold(10, 5);
  {
    // X stays F64, so the two matrices differ in type and the run must still succeed.
    const Float32 y32(d.Y.data(), 10, 1);
    Context ctx;
    ScarsSelectionResult out;
    EXPECT_EQ(qmx::core::select_by_scars(ctx, nipals(2), d.x_view(), y32.view, plan, 1, 2, 0.3, 0, out), QMX_STATUS_OK)
        << ctx.error;
    EXPECT_EQ(out.sample_count, 3);
  }
  const struct {
    int64_t row;
    // Row 4 is in the sample and row 0 is not. The message for row 4 also shows that the sample is
    // copied before the cross-validation runs.
    const char* message;
  } cases[] = {{4, "SCARS sampled Y contains NaN or Inf"}, {0, "Y contains NaN or Inf"}};
  for (const auto& c : cases) {
    std::vector<double> y = d.Y;
    y[c.row] = kNaN;
    Context ctx;
    ScarsSelectionResult out;
    EXPECT_EQ(
        qmx::core::select_by_scars(ctx, nipals(2), d.x_view(), rowmajor(y.data(), 10, 1), plan, 1, 2, 0.3, 0, out),
        QMX_STATUS_INVALID_ARGUMENT)
        << c.row;
    EXPECT_STREQ(ctx.error, c.message);
    // For row 0 the failure comes only after the sampled fit, and even then no scores are left in
    // the result.
    EXPECT_TRUE(out.coefficient_scores.empty());
  }
  std::vector<double> x = d.X;
  // Row 6, column 1 of the 10 by 6 matrix; row 6 is among the rows that seed 0 draws.
  x[6 * 6 + 1] = kNaN;
  Context ctx;
  ScarsSelectionResult out;
  EXPECT_EQ(qmx::core::select_by_scars(ctx, nipals(2), rowmajor(x.data(), 10, 6), d.y_view(), plan, 1, 2, 0.3, 0, out),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "SCARS sampled X contains NaN or Inf");
}

}  // namespace
