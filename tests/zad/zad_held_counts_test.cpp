// ZAD-PLS and POP-PLS past what a training fold holds: a fold whose rows carry fewer
// components than max_components leaves the counts above them unscored, and the search
// chooses among the counts every fold holds, as it does when asked for no more.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zad/zad_selection_test_support.hpp"

namespace {

using namespace zad_sel_test;
using qmx::core::ZadGlobalSelectionResult;
using qmx::core::ZadPerComponentSelectionResult;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kN = 15, kP = 3;

// Two smooth columns and a third that only row 0 sets apart from what the others say:
// fold 0 (interleaved, it tests row 0) trains on rows where the third column adds nothing,
// so it holds two components while the whole data and the other folds hold three.
struct HeldCase {
  const char* name;
  std::vector<double> X, Y;
  ValidationPlan plan;
};

std::vector<HeldCase> held_cases() {
  std::vector<HeldCase> cases;
  const auto base = [](int64_t i, int64_t j) {
    return j == 0 ? 1.0 + 0.3 * i + std::sin(0.9 * i) : 2.0 - 0.1 * i + std::cos(1.7 * i);
  };
  const auto build = [&](const char* name, auto third, ValidationPlan plan) {
    HeldCase c{name, {}, {}, std::move(plan)};
    for (int64_t i = 0; i < kN; ++i) {
      const double a = base(i, 0), b = base(i, 1);
      c.X.insert(c.X.end(), {a, b, third(i, a, b)});
      c.Y.push_back(0.5 * a - b + 0.2 * std::sin(2.3 * i));
    }
    cases.push_back(std::move(c));
  };
  const ValidationPlan folds = interleaved_plan(kN, 3);
  // A dosed sample: the column is 298.15 but for row 0.
  build("constant but for one row", [](int64_t i, double, double) { return i == 0 ? 298.65 : 298.15; }, folds);
  // A repeated channel that row 0 alone tells apart.
  build("a near copy", [](int64_t i, double, double b) { return i == 0 ? b + 0.5 : b; }, folds);
  // Every column varies, but fold 0 trains on three rows: centred, they hold two components.
  ValidationPlan few = folds;
  few.folds[0].train = {1, 2, 4};
  build("three training rows", [](int64_t i, double a, double b) { return a * b + 0.05 * i * i; }, few);
  return cases;
}

OperatorBank held_bank() { return bank({identity(), savgol(3, 1)}); }

TEST(ZadHeldCounts, ZadPlsChoosesAmongTheCountsEveryFoldHolds) {
  for (const HeldCase& c : held_cases()) {
    SCOPED_TRACE(c.name);
    const auto two = select_zad(simpls_config(), held_bank(), view(c.X.data(), kN, kP), view(c.Y.data(), kN, 1),
                                c.plan, 2);
    const auto three = select_zad(simpls_config(), held_bank(), view(c.X.data(), kN, kP), view(c.Y.data(), kN, 1),
                                  c.plan, 3);
    ASSERT_EQ(two.status, QMX_STATUS_OK) << two.message;
    ASSERT_EQ(three.status, QMX_STATUS_OK) << three.message;
    EXPECT_EQ(three.message, "");
    const ZadGlobalSelectionResult &a = two.result, &b = three.result;
    ASSERT_EQ(b.rmse_curves.size(), 6u);
    for (int64_t i = 0; i < 2; ++i) {
      for (int64_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(b.rmse_curves[i * 3 + k], a.rmse_curves[i * 2 + k], 1e-12 * a.rmse_curves[i * 2 + k])
            << "operator " << i << " k " << k + 1;
      }
      EXPECT_EQ(b.rmse_curves[i * 3 + 2], kInf) << "operator " << i;
    }
    EXPECT_EQ(b.selected_operator_index, a.selected_operator_index);
    EXPECT_EQ(b.selected_n_components, a.selected_n_components);
    EXPECT_EQ(b.predictions, a.predictions);
    EXPECT_EQ(b.input_coefficients, a.input_coefficients);
    EXPECT_EQ(b.intercept, a.intercept);
  }
}

TEST(ZadHeldCounts, PopPlsStopsWhereAFoldHoldsNoMore) {
  for (const HeldCase& c : held_cases()) {
    SCOPED_TRACE(c.name);
    const auto two = select_pop(simpls_config(), held_bank(), view(c.X.data(), kN, kP), view(c.Y.data(), kN, 1),
                                c.plan, 2);
    const auto three = select_pop(simpls_config(), held_bank(), view(c.X.data(), kN, kP), view(c.Y.data(), kN, 1),
                                  c.plan, 3);
    ASSERT_EQ(two.status, QMX_STATUS_OK) << two.message;
    ASSERT_EQ(three.status, QMX_STATUS_OK) << three.message;
    EXPECT_EQ(three.message, "");
    const ZadPerComponentSelectionResult &a = two.result, &b = three.result;
    // The greedy steps before the stop are those of the smaller search, to the bit.
    ASSERT_EQ(b.component_scores.size(), 6u);
    EXPECT_EQ(std::vector<double>(b.component_scores.begin(), b.component_scores.begin() + 4), a.component_scores);
    EXPECT_EQ(b.component_scores[4], kInf);
    EXPECT_EQ(b.component_scores[5], kInf);
    EXPECT_EQ(b.prefix_scores, (std::vector<double>{a.prefix_scores[0], a.prefix_scores[1], kInf}));
    EXPECT_EQ(b.selected_operator_indices, a.selected_operator_indices);
    EXPECT_EQ(b.predictions, a.predictions);
    EXPECT_EQ(b.input_coefficients, a.input_coefficients);
    EXPECT_EQ(b.intercept, a.intercept);
  }
}

// Rows that hold no component in any fold (every spectrum the same) leave no count to choose:
// both refuse and say why.
TEST(ZadHeldCounts, NoCountHeldIsRefusedWithItsCause) {
  std::vector<double> X, Y;
  for (int64_t i = 0; i < kN; ++i) {
    X.insert(X.end(), {0.1, 298.15, 3.0});
    Y.push_back(std::sin(0.4 * i));
  }
  const ValidationPlan plan = interleaved_plan(kN, 3);
  const auto zad = select_zad(simpls_config(), held_bank(), view(X.data(), kN, kP), view(Y.data(), kN, 1), plan, 2);
  EXPECT_EQ(zad.status, QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(zad.message.rfind("ZAD global selection found no finite candidate score: fold 0 fits no component under "
                              "operator 0 (",
                              0),
            0u)
      << zad.message;
  EXPECT_TRUE(is_reset(zad.result));
  const auto pop = select_pop(simpls_config(), held_bank(), view(X.data(), kN, kP), view(Y.data(), kN, 1), plan, 2);
  EXPECT_EQ(pop.status, QMX_STATUS_NUMERICAL_FAILURE);
  EXPECT_EQ(pop.message,
            "POP selection found no finite candidate score: under every operator some training fold holds no "
            "component");
  EXPECT_TRUE(is_reset(pop.result));
}

}  // namespace
