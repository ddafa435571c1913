// The LHS sampler: strata equal to a Python rewrite, one stratum per trial and parameter,
// the fallback to the random sampler, hard-constraint retries and the bound on the strata.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/optimizer_space_filling_ref.hpp"
#include "optimizer/lhs_sampler.hpp"
#include "probe_optimizer.hpp"
#include "rng/splitmix64.hpp"
#include "space_builders.hpp"

namespace qmx::core::opt {
namespace {

using namespace test;
namespace ref = fixtures::optimizer_space_filling;

class LhsProbe : public LhsSampler {
 public:
  using LhsSampler::LhsSampler;
  using LhsSampler::override_numeric;
};

qmx_optimizer_options_t lhs_options(uint64_t seed, int32_t n_startup_trials) {
  return sampler_options(QMX_SAMPLER_LHS, seed, n_startup_trials);
}

// Numeric rows interleaved with parameters that are never stratified; the last numeric
// parameter is an integer grid so that the unit mapping shows.
SearchSpace lhs_space(size_t numeric) {
  SearchSpace s;
  for (size_t r = 0; r < numeric; ++r) {
    if (r + 1 < numeric) {
      s.params.push_back(float_param("x" + std::to_string(r), 0, 1));
    } else {
      s.params.push_back(int_param("k", 1, 20, 3));
    }
    if (r == 0) s.params.push_back(categorical("c", {"a", "b", "c"}));
  }
  s.params.push_back(sorted_tuple("w", 2, 0, 1));
  return s;
}

// gen_optimizer_space_filling.py rewrites the strata in Python (SplitMix64 seeded with the
// seed XOR 0x4C48530000000001, Fisher-Yates per row, one offset per stratum).
TEST(LhsSampler, StrataEqualThePythonRewrite) {
  for (const auto& c : ref::kLhsCases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << c.n_points << " strata");
    const SearchSpace space = lhs_space(c.points.size());
    LhsProbe opt(space, lhs_options(c.seed, c.n_points));
    ASSERT_EQ(opt.lhs_points(), c.points);
    EXPECT_EQ(opt.lhs_names().size(), c.points.size());
    EXPECT_EQ(opt.lhs_names().back(), "k");
    for (int t = 0; t < c.n_points; ++t) {
      Trial* trial = ask_ok(opt);
      size_t row = 0;
      for (const ParamSpec& spec : space.params) {
        if (!is_numeric_kind(spec.kind)) continue;
        EXPECT_EQ(trial->find(spec.name)->value, Optimizer::numeric_from_unit(spec, c.points[row][t]))
            << "trial " << t << " " << spec.name;
        ++row;
      }
    }
    // Past the strata every parameter is random.
    double value = 0;
    EXPECT_FALSE(opt.override_numeric(space.params[0], &value));
  }
}

TEST(LhsSampler, EachStratumOncePerParameter) {
  LhsSampler opt(lhs_space(3), lhs_options(77, 40));
  for (const std::vector<double>& row : opt.lhs_points()) {
    std::vector<int> strata;
    for (const double u : row) {
      ASSERT_GE(u, 0.0);
      ASSERT_LT(u, 1.0);
      strata.push_back(static_cast<int>(u * 40));
    }
    std::sort(strata.begin(), strata.end());
    for (int k = 0; k < 40; ++k) EXPECT_EQ(strata[k], k);
  }
}

// The strata never touch the optimizer's engine: with no strata the sampler is the random
// sampler, and with strata only the parameters left to the base sampler draw from it.
TEST(LhsSampler, StrataLeaveTheEngineToTheOtherParameters) {
  const SearchSpace space = lhs_space(3);
  std::unique_ptr<Optimizer> lhs = make_optimizer(space, lhs_options(11, 0));
  ASSERT_NE(lhs, nullptr);
  EXPECT_TRUE(static_cast<const LhsSampler&>(*lhs).lhs_points().empty());
  Optimizer random(space, default_options(11));
  for (int t = 0; t < 20; ++t) {
    const Trial* a = ask_ok(*lhs);
    const Trial* b = ask_ok(random);
    for (size_t e = 0; e < a->params.size(); ++e) {
      EXPECT_EQ(a->params[e].second.value, b->params[e].second.value) << "trial " << t << " entry " << e;
    }
  }

  // Stratified trials draw one value for the categorical c and two for the tuple w.
  std::unique_ptr<Optimizer> stratified = make_optimizer(space, lhs_options(11, 5));
  ASSERT_NE(stratified, nullptr);
  qmx::rng::SplitMix64 engine(11);
  for (int t = 0; t < 5; ++t) {
    const Trial* trial = ask_ok(*stratified);
    EXPECT_EQ(trial->find("c")->category_index, static_cast<int>(3 * engine.next_double())) << "trial " << t;
    const double w0 = engine.next_double();
    const double w1 = engine.next_double();
    EXPECT_EQ(trial->find("w#0")->value, std::min(w0, w1)) << "trial " << t;
    EXPECT_EQ(trial->find("w#1")->value, std::max(w0, w1)) << "trial " << t;
  }
}

// A draw refused by a hard constraint is retried with the same strata and fresh random values.
TEST(LhsSampler, ConstraintRetriesKeepTheStrata) {
  SearchSpace space;
  space.params.push_back(float_param("x", 0, 1));
  space.params.push_back(categorical("c", {"a", "b", "c", "d"}));
  // Only c = "a" is allowed: "c" present as b, c or d excludes "x".
  for (const char* label : {"b", "c", "d"}) {
    space.constraints.push_back(constraint(QMX_CONSTRAINT_EXCLUDES, {"c", "x"}, {label, ""}));
  }
  qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
  std::unique_ptr<Optimizer> opt = make_optimizer(space, lhs_options(4, 8), &status);
  ASSERT_EQ(status, QMX_STATUS_OK);
  const auto& strata = static_cast<const LhsSampler&>(*opt).lhs_points();
  for (int t = 0; t < 8; ++t) {
    Trial* trial = ask_ok(*opt);
    EXPECT_EQ(trial->params[0].second.value, strata[0][t]);
    EXPECT_EQ(trial->params[1].second.label, "a");
  }
}

// n_points x numeric parameters above 16,777,216 is refused before anything is drawn.
TEST(LhsSampler, StrataAreBounded) {
  const struct {
    int32_t startup;
    int numeric;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {100000, 200, QMX_STATUS_INVALID_ARGUMENT, "lhs strata exceed 16777216 values"},
      {16777216, 1, QMX_STATUS_OK, ""},
      {8388609, 2, QMX_STATUS_INVALID_ARGUMENT, "lhs strata exceed 16777216 values"},
      {100000, 100, QMX_STATUS_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.startup << " x " << c.numeric);
    SearchSpace space;
    for (int i = 0; i < c.numeric; ++i) space.params.push_back(float_param("x" + std::to_string(i), 0, 1));
    space.params.push_back(categorical("c", {"a", "b"}));  // not stratified
    const qmx_optimizer_options_t options = lhs_options(1, c.startup);
    std::string message = "stale";
    EXPECT_EQ(check_lhs_strata(space, options, &message), c.status);
    EXPECT_EQ(message, c.message);
    if (c.numeric != 100) continue;  // build only the case the acceptance names
    qmx_status_t status = QMX_STATUS_INTERNAL_ERROR;
    std::unique_ptr<Optimizer> opt = make_optimizer(space, options, &status, &message);
    EXPECT_EQ(status, c.status);
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(static_cast<const LhsSampler&>(*opt).lhs_points().size(), 100u);
  }
  // make_optimizer refuses after the space is validated.
  SearchSpace wide;
  for (int i = 0; i < 200; ++i) wide.params.push_back(float_param("x" + std::to_string(i), 0, 1));
  qmx_status_t status = QMX_STATUS_OK;
  std::string message;
  EXPECT_EQ(make_optimizer(wide, lhs_options(1, 100000), &status, &message), nullptr);
  EXPECT_EQ(status, QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(message, "lhs strata exceed 16777216 values");
  wide.params.push_back(float_param("x0", 0, 1));
  EXPECT_EQ(make_optimizer(wide, lhs_options(1, 100000), &status, &message), nullptr);
  EXPECT_EQ(message, "duplicate search-space parameter name: x0");
}

}  // namespace
}  // namespace qmx::core::opt
