// Pruners: verdicts from the other trials' reports at the reporting step.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fixtures/optimizer_random_ref.hpp"
#include "optimizer/pruner.hpp"
#include "virazo.h"

namespace qmx::core::opt {
namespace {

constexpr int32_t kMin = QMX_OPT_DIRECTION_MINIMIZE;
constexpr int32_t kMax = QMX_OPT_DIRECTION_MAXIMIZE;

using Reports = std::vector<std::pair<int32_t, double>>;

// Trials in ask order with the given reports; ids follow positions.
TrialList trials_with(const std::vector<Reports>& reports) {
  TrialList trials;
  for (size_t i = 0; i < reports.size(); ++i) {
    auto t = std::make_unique<Trial>();
    t->id = static_cast<int64_t>(i);
    for (const auto& [step, value] : reports[i]) t->intermediate.push_back({step, value});
    trials.push_back(std::move(t));
  }
  return trials;
}

// Trial `reporter` (the last one by default) reports its last report.
bool verdict(const Pruner& pruner, const std::vector<Reports>& reports, int32_t direction, size_t reporter = SIZE_MAX) {
  const TrialList trials = trials_with(reports);
  const Trial& self = *trials[reporter == SIZE_MAX ? trials.size() - 1 : reporter];
  const IntermediateReport& r = self.intermediate.back();
  return pruner.should_prune(self, r.step, r.value, trials, direction);
}

// numpy.median of the same values (gen_optimizer_random.py).
TEST(MedianPruner, MedianMatchesNumpy) {
  for (const auto& c : fixtures::optimizer_random::kMedians) {
    std::vector<double> values = c.values;
    EXPECT_EQ(median_of(values), c.median);
  }
}

struct PrunerCase {
  const char* name;
  std::vector<Reports> reports;  // the last trial is the reporting one
  int32_t direction;
  bool prune;
};

TEST(MedianPruner, Verdicts) {
  const MedianPruner one(1, 0);
  const MedianPruner two(2, 0);
  const PrunerCase cases[] = {
      {"worse than the one peer", {{{3, 0.5}}, {{3, 0.6}}}, kMin, true},
      {"equal to the median", {{{3, 0.5}}, {{3, 0.5}}}, kMin, false},
      {"maximizing", {{{3, 0.5}}, {{3, 0.4}}}, kMax, true},
      {"maximizing better", {{{3, 0.5}}, {{3, 0.6}}}, kMax, false},
      {"median of four peers 2.5", {{{0, 1}}, {{0, 2}}, {{0, 3}}, {{0, 4}}, {{0, 2.6}}}, kMin, true},
      {"below the median of four", {{{0, 1}}, {{0, 2}}, {{0, 3}}, {{0, 4}}, {{0, 2.5}}}, kMin, false},
      {"peers at other steps only", {{{2, 0.1}, {4, 0.1}}, {{3, 0.9}}}, kMin, false},
      {"first report at the step counts", {{{1, 0.1}, {3, 0.1}}, {{3, 0.9}}}, kMin, true},
  };
  for (const PrunerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(one, c.reports, c.direction), c.prune);
  }
  EXPECT_FALSE(verdict(two, {{{3, 0.5}}, {{3, 0.6}}}, kMin));  // fewer peers than the start-up count
  EXPECT_FALSE(verdict(MedianPruner(1, 5), {{{3, 0.5}}, {{3, 0.6}}}, kMin));  // warm-up steps
  EXPECT_FALSE(verdict(one, {{{3, 0.6}}}, kMin));                               // no peers
}

TEST(AshaPruner, KeepsTheBestThirdAtEachStep) {
  const AshaPruner asha(3);
  const PrunerCase cases[] = {
      {"two peers, worse than one", {{{0, 0.2}}, {{0, 0.8}}, {{0, 0.5}}}, kMin, true},
      {"two peers, better than both", {{{0, 0.2}}, {{0, 0.8}}, {{0, 0.1}}}, kMin, false},
      {"two peers, tied with the best", {{{0, 0.2}}, {{0, 0.8}}, {{0, 0.2}}}, kMin, false},
      {"maximizing", {{{0, 0.2}}, {{0, 0.8}}, {{0, 0.5}}}, kMax, true},
      {"one peer is too few", {{{0, 0.1}}, {{0, 0.9}}}, kMin, false},
      {"five peers keep two", {{{0, 1}}, {{0, 2}}, {{0, 3}}, {{0, 4}}, {{0, 5}}, {{0, 1.5}}}, kMin, false},
      {"five peers, third place", {{{0, 1}}, {{0, 2}}, {{0, 3}}, {{0, 4}}, {{0, 5}}, {{0, 2.5}}}, kMin, true},
  };
  for (const PrunerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(asha, c.reports, c.direction), c.prune);
  }
}

// eta 3, R 9: s_max 2, three brackets (position mod 3); rungs at steps 0, 2 and 8.
TEST(HyperbandPruner, RungsAndBrackets) {
  const HyperbandPruner hb(3, 9);
  const auto bad = [](int32_t step) { return Reports{{step, 9.0}}; };
  const auto good = [](int32_t step) { return Reports{{step, 0.0}}; };
  // Seven trials before the reporter (position 7, bracket 1) or six (position 6, bracket 0);
  // its bracket-mates hold good values, the others none at that step.
  const auto field = [&](size_t reporter, int32_t step) {
    std::vector<Reports> r(reporter + 1);
    for (size_t i = 0; i < reporter; ++i) r[i] = (i % 3 == reporter % 3) ? good(step) : Reports{};
    r[reporter] = bad(step);
    return r;
  };
  const struct {
    const char* name;
    size_t reporter;
    int32_t step;
    bool prune;
  } cases[] = {
      {"bracket 0 at rung 0", 6, 0, true},
      {"bracket 0 at rung 1 (step 2)", 6, 2, true},
      {"bracket 0 at rung 2 (step 8)", 6, 8, true},
      {"step 5 is no rung", 6, 5, false},
      {"step 26 is past s_max", 6, 26, false},
      {"bracket 1 skips rung 0", 7, 0, false},
      {"bracket 1 at rung 1", 7, 2, true},
      {"bracket 2 waits for rung 2", 8, 2, false},
      {"bracket 2 at rung 2", 8, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(hb, field(c.reporter, c.step), kMin), c.prune);
  }
  // Position 2 is judged only at rung 2, against its later bracket-mates 5 and 8.
  for (const int32_t step : {0, 2, 8}) {
    SCOPED_TRACE(step);
    std::vector<Reports> r(9, good(step));
    r[2] = bad(step);
    EXPECT_EQ(verdict(hb, r, kMin, 2), step == 8);
  }
  // Peers of other brackets do not count: the reporter (position 3, bracket 0) has one
  // bracket-mate, which reported nothing at this step.
  EXPECT_FALSE(verdict(hb, {Reports{}, good(0), good(0), bad(0)}, kMin));
  // A resource below eta leaves one bracket and only rung 0.
  const HyperbandPruner small(3, 2);
  EXPECT_TRUE(verdict(small, {good(0), good(0), bad(0)}, kMin));
  EXPECT_FALSE(verdict(small, {good(2), good(2), good(2), bad(2)}, kMin));
}

TEST(RacingPruner, ConfidenceBoundsAgainstTheLeader) {
  const RacingPruner racing(0.05);
  // With 100 reports each the half-widths sqrt(ln 40 / 200) * range are small enough to
  // separate the means 0.25 and 9.75 over the range 10; with 2 reports they are not.
  Reports leader, laggard;
  for (int s = 0; s < 100; ++s) {
    leader.push_back({s, (s % 2) ? 0.5 : 0.0});
    laggard.push_back({s, (s % 2) ? 10.0 : 9.5});
  }
  const PrunerCase cases[] = {
      {"single report", {leader, {{0, 100.0}}}, kMin, false},
      {"no leader with two reports", {{{0, 0.0}}, {{0, 100.0}, {1, 100.0}}}, kMin, false},
      {"separated, minimizing", {leader, laggard}, kMin, true},
      {"separated, maximizing the leader", {laggard, leader}, kMax, true},
      {"the leader itself", {laggard, leader}, kMin, false},
      {"short histories overlap", {{{0, 0.0}, {1, 0.5}}, {{0, 10.0}, {1, 9.5}}}, kMin, false},
      {"all equal uses range 1", {{{0, 3.0}, {1, 3.0}}, {{0, 3.0}, {1, 3.0}}}, kMin, false},
  };
  for (const PrunerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(racing, c.reports, c.direction), c.prune);
  }
}

TEST(MakePruner, FromOptions) {
  qmx_optimizer_options_t o;
  qmx_optimizer_options_init(&o);
  qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
  EXPECT_EQ(make_pruner(o, &status), nullptr);
  EXPECT_EQ(status, QMX_STATUS_OK);

  o.pruner = QMX_PRUNER_MEDIAN;
  o.n_startup_trials = 0;
  auto median = make_pruner(o, &status);
  ASSERT_NE(dynamic_cast<MedianPruner*>(median.get()), nullptr);
  EXPECT_EQ(static_cast<MedianPruner&>(*median).n_startup_trials, 1);
  EXPECT_EQ(static_cast<MedianPruner&>(*median).n_warmup_steps, 0);

  o.pruner = QMX_PRUNER_ASHA;
  o.reduction_factor = 0;
  auto asha = make_pruner(o, &status);
  ASSERT_NE(dynamic_cast<AshaPruner*>(asha.get()), nullptr);
  EXPECT_EQ(static_cast<AshaPruner&>(*asha).reduction_factor, 3);

  o.pruner = QMX_PRUNER_HYPERBAND;
  o.reduction_factor = 4;
  EXPECT_EQ(make_pruner(o, &status), nullptr);
  EXPECT_EQ(status, QMX_STATUS_INVALID_ARGUMENT);
  o.max_resource = 27;
  auto hb = make_pruner(o, &status);
  EXPECT_EQ(status, QMX_STATUS_OK);
  ASSERT_NE(dynamic_cast<HyperbandPruner*>(hb.get()), nullptr);
  EXPECT_EQ(static_cast<HyperbandPruner&>(*hb).reduction_factor, 4);
  EXPECT_EQ(static_cast<HyperbandPruner&>(*hb).max_resource, 27);

  o.pruner = QMX_PRUNER_RACING;
  auto racing = make_pruner(o);
  ASSERT_NE(dynamic_cast<RacingPruner*>(racing.get()), nullptr);
  EXPECT_EQ(static_cast<RacingPruner&>(*racing).alpha, 0.05);

  o.pruner = 5;
  EXPECT_EQ(make_pruner(o, &status), nullptr);
  EXPECT_EQ(status, QMX_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(make_pruner(o), nullptr);
}

}  // namespace
}  // namespace qmx::core::opt
