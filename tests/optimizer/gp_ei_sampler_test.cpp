// The GP-EI sampler: a whole run against a Python rewrite, the Gaussian process against
// scikit-learn, expected improvement against SciPy, when a model is fitted, and an ask that
// runs out of memory.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "fixtures/optimizer_model_based_ref.hpp"
#include "optimizer/gp_ei_sampler.hpp"
#include "optimizer/gp_model.hpp"
#include "probe_optimizer.hpp"
#include "rng/splitmix64.hpp"
#include "sampler_fixtures.hpp"
#include "space_builders.hpp"
#include "support/alloc_failure.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;
namespace ref = fixtures::optimizer_model_based;

class GpEiProbe : public GpEiSampler {
 public:
  using GpEiSampler::GpEiSampler;
  uint64_t engine_state() const { return rng_.splitmix_state; }
};

qmx_optimizer_options_t gp_options(uint64_t seed, int32_t startup, uint32_t direction = QMX_OPT_DIRECTION_MINIMIZE) {
  return sampler_options(QMX_SAMPLER_GP_EI, seed, startup, direction);
}

TEST(GpEiSampler, RunEqualsThePythonRewrite) {
  std::unique_ptr<Optimizer> opt =
      make_optimizer(fixture_space(), gp_options(ref::kGpSeed, ref::kGpStartup, QMX_OPT_DIRECTION_MAXIMIZE));
  ASSERT_NE(opt, nullptr);
  const auto& gp = static_cast<const GpEiSampler&>(*opt);
  EXPECT_EQ(gp.dims(), (std::vector<int64_t>{0, 1, 3}));
  replay_run(*opt, ref::kGpTrials, ref::kGpFailed, true, [&](const Trial& trial, size_t t) {
    EXPECT_EQ(gp.observations().at(trial.id), ref::kGpObservations[t]) << "trial " << t;
  });
  EXPECT_EQ(gp.observations().size(), ref::kGpTrials.size());
}

// scikit-learn GaussianProcessRegressor(RBF(sqrt(h), fixed), alpha=1e-6, optimizer=None) on the
// z-scored targets, its predictions rescaled.
TEST(GpModel, PredictionsEqualScikitLearn) {
  for (const auto& c : ref::kGpCases) {
    SCOPED_TRACE(::testing::Message() << c.x.size() << " points");
    const auto n = static_cast<int64_t>(c.x.size());
    const auto d = static_cast<int64_t>(c.x[0].size());
    std::vector<double> x;
    for (const auto& row : c.x) x.insert(x.end(), row.begin(), row.end());
    std::vector<double> tests;
    for (const auto& row : c.tests) tests.insert(tests.end(), row.begin(), row.end());
    const auto q = static_cast<int64_t>(c.tests.size());
    GpModel model;
    model.reserve(n, q);
    ASSERT_TRUE(model.fit(x.data(), c.y.data(), n, d));
    EXPECT_EQ(model.h(), c.h);
    EXPECT_EQ(model.y_mean(), c.y_mean);
    EXPECT_EQ(model.y_scale(), c.y_scale);
    std::vector<double> mean(q);
    std::vector<double> stddev(q);
    model.predict(tests.data(), q, mean.data(), stddev.data());
    for (int64_t i = 0; i < q; ++i) {
      EXPECT_NEAR(mean[i], c.mean[i], 1e-9) << "candidate " << i;
      EXPECT_NEAR(stddev[i], c.stddev[i], 1e-9) << "candidate " << i;
    }
  }
}

// Identical points have no spread: the scale falls back to 0.125 and the jitter keeps the
// factorization positive.
TEST(GpModel, IdenticalPoints) {
  const std::vector<double> x(8 * 2, 0.375);
  const std::vector<double> y = {1, 2, 3, 4, 5, 6, 7, 8};
  GpModel model;
  model.reserve(8, 1);
  ASSERT_TRUE(model.fit(x.data(), y.data(), 8, 2));
  EXPECT_EQ(model.h(), 0.125);
  const double at[] = {0.375, 0.375};
  double mean = 0;
  double stddev = 0;
  model.predict(at, 1, &mean, &stddev);
  EXPECT_NEAR(mean, 4.5, 1e-6);
  EXPECT_TRUE(std::isfinite(stddev));
}

// The blocked factorization takes every sum in the order of the row-by-row loop below, so
// their factors agree bit for bit at sizes around the panel and tile edges.
TEST(GpModel, BlockedCholeskyEqualsRowByRow) {
  for (const int64_t n : {1, 2, 3, 5, 63, 64, 65, 67, 130, 203}) {
    SCOPED_TRACE(::testing::Message() << "order " << n);
    qmx::rng::SplitMix64 engine(static_cast<uint64_t>(n));
    std::vector<double> points(static_cast<size_t>(n) * 3);
    for (double& v : points) v = engine.next_double();
    PackedLower a{n, GpBuffer(static_cast<size_t>(n * (n + 1) / 2))};
    for (int64_t r = 0; r < n; ++r) {
      for (int64_t c = 0; c <= r; ++c) {
        double s = 0;
        for (int k = 0; k < 3; ++k) s += (points[r * 3 + k] - points[c * 3 + k]) * (points[r * 3 + k] - points[c * 3 + k]);
        a.row(r)[c] = std::exp(-s / 0.25) + (r == c ? 1e-6 : 0.0);
      }
    }
    PackedLower expected = a;
    for (int64_t r = 0; r < n; ++r) {
      double* lr = expected.row(r);
      for (int64_t c = 0; c < r; ++c) {
        double s = 0.0;
        for (int64_t k = 0; k < c; ++k) s += lr[k] * expected.row(c)[k];
        lr[c] = (lr[c] - s) / expected.row(c)[c];
      }
      double s = 0.0;
      for (int64_t k = 0; k < r; ++k) s += lr[k] * lr[k];
      lr[r] = std::sqrt(lr[r] - s);
    }
    CholeskyScratch scratch;
    ASSERT_TRUE(cholesky_in_place(a, scratch));
    for (size_t i = 0; i < a.a.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint64_t>(a.a[i]), std::bit_cast<uint64_t>(expected.a[i])) << "entry " << i;
    }
  }
  // A matrix that is not positive definite stops at its first non-positive pivot.
  PackedLower singular{2, {1, 1, 1}};
  CholeskyScratch scratch;
  EXPECT_FALSE(cholesky_in_place(singular, scratch));
}

TEST(GpModel, CholSolve) {
  EXPECT_TRUE(chol_solve(PackedLower{}, {}).empty());
  // L = [[2], [1, 3], [-1, 0.5, 1.5]]; L L^T x = b solved back into b.
  const PackedLower l{3, {2, 1, 3, -1, 0.5, 1.5}};
  const std::vector<double> x = {0.25, -1, 2};
  const double k[3][3] = {{4, 2, -2}, {2, 10, 0.5}, {-2, 0.5, 3.5}};
  std::vector<double> b(3, 0.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) b[i] += k[i][j] * x[j];
  }
  const std::vector<double> solved = chol_solve(l, b);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(solved[i], x[i], 1e-14);
}

// The closed form against SciPy: I Phi(I / s) + s phi(I / s), 0 when s <= 1e-12.
TEST(GpEiSampler, ExpectedImprovementEqualsSciPy) {
  const GpEiSampler minimizing(fixture_space(), gp_options(1, 1));
  const GpEiSampler maximizing(fixture_space(), gp_options(1, 1, QMX_OPT_DIRECTION_MAXIMIZE));
  for (const auto& c : ref::kEiCases) {
    const GpEiSampler& opt = c.maximize ? maximizing : minimizing;
    EXPECT_NEAR(opt.expected_improvement(c.mu, c.s, c.f), c.ei, 1e-12)
        << "mu " << c.mu << " s " << c.s << " f " << c.f << (c.maximize ? " maximizing" : " minimizing");
  }
}

// A model needs n_startup_trials gathered points and at least two: with it an ask draws 64
// candidates of one uniform per numeric parameter after the base point.
TEST(GpEiSampler, FitsFromTwoObservations) {
  SearchSpace space;
  space.params.push_back(float_param("x", 0, 1));
  space.params.push_back(float_param("y", 0, 1));
  GpEiProbe opt(space, gp_options(17, 1));
  qmx::rng::SplitMix64 engine(17);
  const auto skip = [&](int draws) {
    for (int i = 0; i < draws; ++i) engine.next();
  };
  std::vector<double> x;
  std::vector<double> y;
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(opt.gather(x, y), t >= 2) << "trial " << t;
    EXPECT_EQ(y.size(), static_cast<size_t>(t));
    Trial* trial = ask_ok(opt);
    skip(2 + (t >= 2 ? 64 * 2 : 0));
    EXPECT_EQ(opt.engine_state(), engine.state) << "trial " << t;
    ASSERT_EQ(opt.tell_result(trial->id, QMX_TRIAL_COMPLETED, t == 1 ? 1.0 : 0.5, nullptr), QMX_STATUS_OK);
  }
  EXPECT_EQ(opt.enqueue({{"x", 0.5}}), QMX_STATUS_UNSUPPORTED);
}

// Without numeric parameters no model is fitted and the trials are the random sampler's.
TEST(GpEiSampler, CategoricalOnlySpaceIsRandom) {
  SearchSpace space;
  space.params.push_back(categorical("m", {"a", "b", "c"}));
  space.params.push_back(ordinal("o", {1, 2, 4, 8}, {"1", "2", "4", "8"}));
  GpEiSampler opt(space, gp_options(3, 1));
  Optimizer random(space, default_options(3));
  for (int t = 0; t < 10; ++t) {
    Trial* a = ask_ok(opt);
    Trial* b = ask_ok(random);
    for (size_t e = 0; e < a->params.size(); ++e) EXPECT_EQ(a->params[e].second.category_index, b->params[e].second.category_index);
    ASSERT_EQ(opt.tell_result(a->id, QMX_TRIAL_COMPLETED, t, nullptr), QMX_STATUS_OK);
    EXPECT_TRUE(opt.observations().at(a->id).empty());
  }
}

// An ask that runs out of memory while fitting 2,000 observations leaves the optimizer as it
// was; once memory is back the same ask gives the same trial as an optimizer that never failed.
TEST(GpEiSampler, OutOfMemoryLeavesTheOptimizerUntouched) {
  constexpr int kObservations = 2000;
  SearchSpace space;
  space.params.push_back(float_param("x", 0, 1));
  space.params.push_back(float_param("y", 0, 1));
  const qmx_optimizer_options_t options = gp_options(23, kObservations);
  GpEiProbe opt(space, options);
  GpEiProbe twin(space, options);
  for (int t = 0; t < kObservations; ++t) {
    for (GpEiProbe* o : {&opt, &twin}) {
      Trial* trial = ask_ok(*o);
      const double dx = trial->params[0].second.value - 0.3;
      const double dy = trial->params[1].second.value - 0.6;
      ASSERT_EQ(o->tell_result(trial->id, QMX_TRIAL_COMPLETED, dx * dx + dy * dy, nullptr), QMX_STATUS_OK);
    }
  }
  Trial* expected = ask_ok(twin);

  const uint64_t engine = opt.engine_state();
  const GpEiSampler::Observations observations = opt.observations();
  Trial* trial = nullptr;
  int failures = 0;
  for (long after = 0;; ++after) {
    qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
    {
      qmx::testing::FailAllocation fail(after);
      try {
        status = opt.ask(&trial);
      } catch (const std::bad_alloc&) {
        ++failures;
      }
    }
    if (status == QMX_STATUS_OK) break;
    SCOPED_TRACE(::testing::Message() << "allocation " << after << " failed");
    ASSERT_EQ(opt.engine_state(), engine);
    ASSERT_EQ(opt.next_trial_id(), kObservations);
    ASSERT_EQ(opt.event_sequence(), 2 * kObservations);
    ASSERT_EQ(opt.trials().size(), static_cast<size_t>(kObservations));
    ASSERT_EQ(opt.observations(), observations);
  }
  EXPECT_GT(failures, 10);  // the model's working memory and the trial's own allocations
  ASSERT_NE(trial, nullptr);
  ASSERT_EQ(trial->params.size(), expected->params.size());
  for (size_t e = 0; e < trial->params.size(); ++e) EXPECT_EQ(trial->params[e].second.value, expected->params[e].second.value);
  EXPECT_EQ(opt.observations(), twin.observations());
  EXPECT_EQ(opt.engine_state(), twin.engine_state());
}

}  // namespace
}  // namespace qmx::core::opt
