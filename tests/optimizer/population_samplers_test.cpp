// The population samplers (GA, PSO, CMA-ES): whole runs against Python rewrites on the same
// draws, generation boundaries, elitism, the swarm's speed limits and the CMA-ES constants,
// weights and bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/optimizer_population_ref.hpp"
#include "optimizer/cmaes_sampler.hpp"
#include "optimizer/ga_sampler.hpp"
#include "optimizer/pso_sampler.hpp"
#include "probe_optimizer.hpp"
#include "sampler_fixtures.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;
namespace ref = fixtures::optimizer_population;

// Each case builds its sampler from the seed stored with the reference run and passes the recorded
// trials and failures to replay_run. For CMA-ES the final state of the distribution is compared as
// well, so a drift that the trials do not show still fails.
TEST(PopulationSamplers, RunsEqualThePythonRewrites) {
  const struct {
    const char* name;
    uint32_t sampler;
    const ref::PopulationRun* run;
    uint32_t direction;
  } cases[] = {
      {"ga, minimizing", QMX_SAMPLER_GA, &ref::kGa, QMX_OPT_DIRECTION_MINIMIZE},
      {"pso, maximizing", QMX_SAMPLER_PSO, &ref::kPso, QMX_OPT_DIRECTION_MAXIMIZE},
      {"cmaes, minimizing, a generation short of mu and one without scores", QMX_SAMPLER_CMAES, &ref::kCmaEs,
       QMX_OPT_DIRECTION_MINIMIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 10 is the start-up count at its default value, passed only to reach the direction
    // argument after it.
    std::unique_ptr<Optimizer> opt =
        make_optimizer(fixture_space(), sampler_options(c.sampler, c.run->seed, 10, c.direction));
    ASSERT_NE(opt, nullptr);
    replay_run(*opt, c.run->trials, c.run->failed, c.direction == QMX_OPT_DIRECTION_MAXIMIZE);
    if (c.sampler != QMX_SAMPLER_CMAES) continue;
    // The cast is unchecked. It relies on the skip above and on make_optimizer returning a
    // CmaEsSampler for this sampler value.
    const auto& cma = static_cast<const CmaEsSampler&>(*opt);
    // These comparisons have no tolerance, so reordering floating-point operations in the update
    // can break them even if the mathematics stays the same.
    EXPECT_EQ(cma.mean(), ref::kCmaMean);
    EXPECT_EQ(cma.sigma(), ref::kCmaSigma);
    EXPECT_EQ(cma.diag_c(), ref::kCmaDiagC);
    EXPECT_EQ(cma.p_sigma(), ref::kCmaPSigma);
    EXPECT_EQ(cma.p_c(), ref::kCmaPC);
    EXPECT_EQ(cma.generation(), ref::kCmaGeneration);
  }
}

// A generation waits until all its trials have left the running status: ask answers 1 and
// ask_batch stops at the boundary.
TEST(PopulationSamplers, GenerationBoundaries) {
  // The CMA-ES size of 7 agrees with the usual 4 + floor(3 ln n) for three numeric parameters: 3
  // ln 3 is about 3.3, so 4 + 3.
  const struct {
    const char* name;
    uint32_t sampler;
    int size;
  } cases[] = {{"ga", QMX_SAMPLER_GA, 16}, {"pso", QMX_SAMPLER_PSO, 16}, {"cmaes", QMX_SAMPLER_CMAES, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Optimizer> opt = make_optimizer(fixture_space(), sampler_options(c.sampler));
    for (int i = 0; i < c.size; ++i) ask_ok(*opt);
    Trial* t = nullptr;
    EXPECT_EQ(opt->ask(&t), QMX_STATUS_INVALID_ARGUMENT);
    // A refused ask uses up no id: after 16 trials the next id is still 16.
    EXPECT_EQ(opt->next_trial_id(), c.size);
    // Pruned trials leave the running status without a score. The loop stops one short, so the
    // last trial alone holds the generation open.
    for (int i = 0; i + 1 < c.size; ++i) ASSERT_EQ(opt->tell_result(i, QMX_TRIAL_PRUNED, 0, nullptr), QMX_STATUS_OK);
    EXPECT_EQ(opt->ask(&t), QMX_STATUS_INVALID_ARGUMENT);  // one still running
    // A failed trial ends the generation just as a pruned one does, and the next ask may then open
    // a new one.
    tell_failed(*opt, c.size - 1);
    EXPECT_EQ(opt->ask(&t), QMX_STATUS_OK);
    EXPECT_EQ(opt->enqueue({{"x", 0.5}}), QMX_STATUS_UNSUPPORTED);

    std::unique_ptr<Optimizer> batch = make_optimizer(fixture_space(), sampler_options(c.sampler));
    // Twenty slots exceed the largest size of 16, so the boundary cuts the batch in each case.
    std::vector<Trial*> out(20, nullptr);
    int32_t count = 0;
    EXPECT_EQ(batch->ask_batch(20, out.data(), &count), QMX_STATUS_OK);
    EXPECT_EQ(count, c.size);
    // Cleared because the first batch left 7 or 16 here, which would hide whether the refused call
    // reports any trials.
    count = 0;
    // A batch cut short still succeeds, but one that cannot deliver a single trial is an error.
    EXPECT_EQ(batch->ask_batch(20, out.data(), &count), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(count, 0);
  }
}

// Without a completed trial every score is the worst: each tournament picks its second
// contender and child 0 is member 0. Otherwise child 0 is the earliest best member.
TEST(GaSampler, EliteSurvivesUnchanged) {
  for (const bool any_completed : {false, true}) {
    SCOPED_TRACE(any_completed ? "scored generation" : "no completed trial");
    GaSampler opt(fixture_space(), sampler_options(QMX_SAMPLER_GA, 5));
    for (int i = 0; i < 16; ++i) ask_ok(opt);
    // Must be copied before the next ask, which replaces the population with its children.
    const std::vector<std::vector<double>> parents = opt.population();
    size_t elite = 0;
    for (int i = 0; i < 16; ++i) {
      // Two members share the score 0.25 and the rest fail, so the elite depends on the tie rule.
      if (any_completed && (i == 6 || i == 11)) {
        ASSERT_EQ(opt.tell_result(i, QMX_TRIAL_COMPLETED, 0.25, nullptr), QMX_STATUS_OK);  // tie: 6 wins
        elite = 6;
      } else {
        tell_failed(opt, i);
      }
    }
    // The 17th ask breeds the second generation, whose first trial has id 16.
    Trial* first = ask_ok(opt);
    EXPECT_EQ(opt.generation_start(), 16);
    EXPECT_EQ(opt.population()[0], parents[elite]);
    Trial expected;
    GaSampler twin(fixture_space(), sampler_options(QMX_SAMPLER_GA, 5));
    twin.decode_candidate(parents[elite], expected, nullptr);  // the tuple is drawn afresh
    // Only the first four parameters are compared, because the tuple is not decoded from the
    // genes.
    for (size_t e = 0; e < 4; ++e) EXPECT_EQ(first->params[e].second.value, expected.params[e].second.value);
    for (const auto& member : opt.population()) {
      for (const double gene : member) {
        EXPECT_GE(gene, 0.0);
        EXPECT_LT(gene, 1.0);
      }
    }
  }
}

TEST(PsoSampler, SpeedLimits) {
  PsoSampler opt(fixture_space(), sampler_options(QMX_SAMPLER_PSO, 9));
  for (int generation = 0; generation < 4; ++generation) {
    for (int i = 0; i < 16; ++i) {
      Trial* t = ask_ok(opt);
      // The trial's own id is needed, as ids keep counting across generations while i restarts at
      // 0.
      ASSERT_EQ(opt.tell_result(t->id, QMX_TRIAL_COMPLETED, fixture_objective(*t), nullptr), QMX_STATUS_OK);
    }
    // The first generation has the tighter limit with an open upper end, as a uniform draw has.
    // Later speeds may equal 0.5 exactly, as a clamped value can.
    const double limit = generation == 0 ? 0.1 : 0.5;
    for (const auto& v : opt.velocities()) {
      for (const double speed : v) {
        EXPECT_GE(speed, -limit);
        if (generation == 0) {
          EXPECT_LT(speed, limit);
        } else {
          EXPECT_LE(speed, limit);
        }
      }
    }
    // Still false after all 16 scores of the first generation are told: the global best is taken
    // up when the next generation starts, not by tell_result.
    EXPECT_EQ(opt.has_global_best(), generation > 0);
  }
}

TEST(CmaEsSampler, ConstantsMatchNumPy) {
  for (const auto& c : ref::kCmaConstants) {
    SCOPED_TRACE(testing::Message() << c.n << " numeric parameters");
    SearchSpace space;
    // The categorical parameter must not count towards n, which the first check below confirms.
    space.params.push_back(categorical("m", {"a", "b"}));
    for (int64_t i = 0; i < c.n; ++i) space.params.push_back(float_param("x" + std::to_string(i), 0, 1));
    CmaEsSampler opt(space, sampler_options(QMX_SAMPLER_CMAES));
    EXPECT_EQ(opt.n(), c.n);
    EXPECT_EQ(opt.lambda(), c.lambda);
    EXPECT_EQ(opt.mu(), c.mu);
    // Stops the test on a size mismatch, since the loop below indexes both lists.
    ASSERT_EQ(opt.weights().size(), c.weights.size());
    for (size_t i = 0; i < c.weights.size(); ++i) EXPECT_NEAR(opt.weights()[i], c.weights[i], 1e-15);
    const struct {
      const char* name;
      double ours;
      double numpy;
    } constants[] = {{"mueff", opt.mueff(), c.mueff}, {"c_sigma", opt.c_sigma(), c.c_sigma},
                     {"d_sigma", opt.d_sigma(), c.d_sigma}, {"c_c", opt.c_c(), c.c_c},
                     {"c_1", opt.c_1(), c.c_1},           {"c_mu", opt.c_mu(), c.c_mu},
                     {"chi_n", opt.chi_n(), c.chi_n}};
    // The tolerance is absolute up to 1 and relative above it: a constant of 4 may differ by
    // 4e-15.
    for (const auto& k : constants) EXPECT_NEAR(k.ours, k.numpy, 1e-15 * std::max(1.0, std::fabs(k.numpy))) << k.name;
  }
}

// Reaches the state the way the checkpoint does.
class CmaEsProbe : public CmaEsSampler {
 public:
  using CmaEsSampler::CmaEsSampler;
  using CmaEsSampler::diag_c_;
  using CmaEsSampler::p_sigma_;
  using CmaEsSampler::population_;
  using CmaEsSampler::sigma_;
};

// One scored member carries weight exactly 1; with its row at the mean, y and r are 0 and the
// update shows the bounds alone.
TEST(CmaEsSampler, StepSizeAndVarianceBounds) {
  const struct {
    const char* name;
    double sigma;
    double p_sigma;
    double diag_c;
    double sigma_after;
    // A negative value means that the variance is not checked in that case.
    double diag_after;
  } cases[] = {
      {"sigma shrinks below 1e-10 and diag_c below 1e-20", 1e-10, 0.0, 1e-25, 1e-10, 1e-20},
      {"a long step-size path grows sigma past 10", 9.0, 100.0, 1.0, 10.0, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmaEsProbe opt(fixture_space(), sampler_options(QMX_SAMPLER_CMAES, 3));
    // The whole generation is drawn before the state is overwritten. The edits below then reach
    // the update without having influenced the draws.
    for (int i = 0; i < opt.lambda(); ++i) ask_ok(opt);
    opt.sigma_ = c.sigma;
    // A zero path is shorter than expected and shrinks sigma, so 1e-10 is held at the lower bound.
    // A path of 100 in each of three coordinates is far longer than expected, so sigma grows from
    // 9 and stops at 10.
    opt.p_sigma_.assign(3, c.p_sigma);
    opt.diag_c_.assign(3, c.diag_c);
    opt.population_[0] = opt.mean();
    ASSERT_EQ(opt.tell_result(0, QMX_TRIAL_COMPLETED, 1.0, nullptr), QMX_STATUS_OK);
    for (int i = 1; i < opt.lambda(); ++i) tell_failed(opt, i);
    // This ask closes the generation and runs the update, so the state is read only after it.
    ask_ok(opt);
    EXPECT_EQ(opt.generation(), 1);
    EXPECT_EQ(opt.mean(), (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_EQ(opt.sigma(), c.sigma_after);
    if (c.diag_after > 0) {
      EXPECT_EQ(opt.diag_c(), (std::vector<double>(3, c.diag_after)));
    }
  }
}

TEST(CmaEsSampler, GenerationWithoutScoresKeepsTheDistribution) {
  CmaEsSampler opt(fixture_space(), sampler_options(QMX_SAMPLER_CMAES, 4));
  for (int i = 0; i < opt.lambda(); ++i) ask_ok(opt);
  const auto population = opt.population();
  for (int i = 0; i < opt.lambda(); ++i) ASSERT_EQ(opt.tell_result(i, QMX_TRIAL_PRUNED, 0, nullptr), QMX_STATUS_OK);
  ask_ok(opt);
  EXPECT_EQ(opt.generation(), 1);
  EXPECT_EQ(opt.generation_start(), opt.lambda());
  // These are the starting values of the distribution, unchanged although the generation counter
  // has advanced.
  EXPECT_EQ(opt.mean(), (std::vector<double>(3, 0.5)));
  EXPECT_EQ(opt.sigma(), 0.2);
  EXPECT_EQ(opt.diag_c(), (std::vector<double>(3, 1.0)));
  EXPECT_EQ(opt.p_sigma(), (std::vector<double>(3, 0.0)));
  EXPECT_EQ(opt.p_c(), (std::vector<double>(3, 0.0)));
  // The distribution is the same but the random stream has moved on, so the new rows differ.
  EXPECT_NE(opt.population(), population);
}

// Without numeric parameters lambda is 4, the trials are uniform draws and the generation
// counter advances every 4 trials.
TEST(CmaEsSampler, NoNumericParameters) {
  SearchSpace space;
  space.params.push_back(categorical("m", {"a", "b", "c"}));
  space.params.push_back(sorted_tuple("w", 2, 0, 1));
  CmaEsSampler opt(space, sampler_options(QMX_SAMPLER_CMAES, 12));
  EXPECT_EQ(opt.lambda(), 4);
  EXPECT_EQ(opt.mu(), 2);
  // Shares the seed with the sampler under test, so its raw uniforms repeat that sampler's draws.
  ProbeOptimizer draws(space, default_options(12));
  for (int t = 0; t < 12; ++t) {
    Trial* trial = ask_ok(opt);
    ASSERT_EQ(opt.tell_result(trial->id, QMX_TRIAL_COMPLETED, t, nullptr), QMX_STATUS_OK);
    // Each trial takes four draws in this order. Leaving one out would shift the expected values
    // of all later trials.
    const double u = draws.next_uniform();
    draws.next_uniform();  // the tuple's coordinate, drawn and unused
    const double w0 = draws.next_uniform();
    const double w1 = draws.next_uniform();
    // Truncation picks the category: u = 0.7 gives 2.1, hence index 2.
    EXPECT_EQ(trial->params[0].second.category_index, static_cast<int>(3 * u)) << "trial " << t;
    // The tuple is sorted, so its first entry is the smaller draw: 0.8 and 0.3 give 0.3.
    EXPECT_EQ(trial->params[1].second.value, std::min(w0, w1)) << "trial " << t;
    // Integer division: trial 3 still belongs to generation 0, and the ask for trial 4 starts
    // generation 1.
    EXPECT_EQ(opt.generation(), t / 4);
  }
}

}  // namespace
}  // namespace qmx::core::opt
