// The same data in other units give the same answer in those units. Multiplying X or y by a
// power of two scales every floating-point step exactly, so a row whose answer at X * 2^k
// (or y * 2^k) is not its answer at 1 times 2^(k * degree) holds a test or a constant in
// absolute units. Indices, labels and masks must not move at all.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "support/param_names.hpp"
#include "support/units_rows.hpp"

namespace {

using units_rows::Run;
using units_rows::Scaled;
using units_rows::Setting;

struct Case {
  Run run;
  Scaled scaled;
  int degree;                   // of the compared parts in the scaled input
  std::vector<int> exponents;   // k of the factors 2^k tried
  bool large = false;           // the 120 x 301 set instead of the 40 x 24 one
  const char* part = nullptr;   // the one continuous part compared; null for every one
};

const std::vector<int> kWide = {1, -17, -27, 23, 30};

std::vector<Case> cases() {
  const auto ints = [](const char* name, std::vector<double> v) { return units_rows::list(name, std::move(v)); };
  const Setting blocks2 = ints("n_components_per_block", {2, 2});
  return {
      // Calibration transfer: p > n on the small set (15 rows of 24) makes the cross-product singular.
      {{"preprocessing.transfer.direct_standardization"}, Scaled::kX, 1, kWide},
      {{"preprocessing.transfer.direct_standardization", {}, 15}, Scaled::kX, 1, kWide},
      {{"preprocessing.transfer.direct_standardization"}, Scaled::kX, 1, {1, -1, 3}, true},
      {{"preprocessing.transfer.robust_direct_standardization"}, Scaled::kX, 1, kWide},
      {{"preprocessing.transfer.robust_direct_standardization", {}, 15}, Scaled::kX, 1, kWide},
      {{"preprocessing.transfer.piecewise_direct_standardization"}, Scaled::kX, 1, kWide},
      {{"preprocessing.transfer.piecewise_direct_standardization", {}, 15}, Scaled::kX, 1, kWide},
      {{"preprocessing.transfer.robust_direct_standardization"}, Scaled::kX, 1, {1, -17, 23}, true},
      {{"preprocessing.baselines.saps"}, Scaled::kX, 1, {1, -17, 23}, true},
      {{"preprocessing.baselines.saps"}, Scaled::kX, 1, kWide},
      {{"preprocessing.baselines.saps", {}, 15}, Scaled::kX, 1, kWide},
      {{"preprocessing.transfer.slope_bias"}, Scaled::kX, 0, kWide},
      {{"preprocessing.transfer.slope_bias"}, Scaled::kY, 1, kWide},
      {{"models.transfer.ds"}, Scaled::kX, 1, kWide},
      {{"models.transfer.ds"}, Scaled::kX, 1, {1, 23}, true},
      {{"models.transfer.pds"}, Scaled::kX, 1, kWide},
      {{"preprocessing.orthogonalization.osc"}, Scaled::kX, 1, kWide},
      {{"preprocessing.orthogonalization.osc"}, Scaled::kY, 0, kWide},
      {{"preprocessing.orthogonalization.epo"}, Scaled::kY, 0, kWide},
      {{"augmentation.splines.spline_smoothing"}, Scaled::kX, 1, kWide},
      // PLS-family regressors.
      {{"models.pls.pls_regression"}, Scaled::kX, 0, kWide, false, "predict"},
      {{"models.pls.pls_regression"}, Scaled::kY, 1, kWide, false, "predict"},
      {{"models.pls.cppls"}, Scaled::kX, 0, kWide},
      {{"models.pls.cppls"}, Scaled::kY, 1, kWide},
      {{"models.pls.kernel"}, Scaled::kY, 1, kWide},
      {{"models.regularized.continuum_regression"}, Scaled::kX, 0, kWide},
      {{"models.regularized.continuum_regression"}, Scaled::kY, 1, kWide},
      {{"models.regularized.ridge_pls"}, Scaled::kY, 1, kWide},
      {{"models.specialized.ecr"}, Scaled::kX, 0, kWide},
      {{"models.specialized.ecr", {{"alpha", 1.0}}}, Scaled::kY, 1, kWide},
      {{"models.specialized.ecr", {{"alpha", 0.0}}}, Scaled::kY, 1, kWide},
      {{"models.specialized.tensor_pls", {{"mode_j", 4}, {"mode_k", 6}}}, Scaled::kX, 0, kWide},
      {{"models.specialized.tensor_pls", {{"mode_j", 4}, {"mode_k", 6}}}, Scaled::kY, 1, kWide},
      {{"models.specialized.gpr_pls"}, Scaled::kY, 1, kWide},
      {{"models.specialized.missing_aware_nipals"}, Scaled::kX, 0, kWide},
      {{"models.specialized.missing_aware_nipals"}, Scaled::kY, 1, kWide},
      {{"models.local.lw_pls", {{"n_neighbors", 10}}}, Scaled::kX, 0, kWide},
      {{"models.local.lw_pls", {{"n_neighbors", 10}}}, Scaled::kY, 1, kWide},
      // The domain penalty is in data units: without it the fit is exact in any units.
      {{"models.transfer.di_pls", {{"di_lambda", 0.0}}}, Scaled::kX, 0, kWide},
      {{"models.transfer.di_pls", {{"di_lambda", 0.0}}}, Scaled::kY, 1, kWide},
      {{"models.ensembles.bagging_pls"}, Scaled::kY, 1, kWide},
      {{"models.ensembles.boosting_pls"}, Scaled::kY, 1, kWide},
      {{"models.ensembles.random_subspace_pls"}, Scaled::kY, 1, kWide},
      // Multiblock.
      {{"models.multiblock.mb_pls"}, Scaled::kX, 0, kWide},
      {{"models.multiblock.mb_pls"}, Scaled::kY, 1, kWide},
      {{"models.multiblock.mir_pls"}, Scaled::kX, 0, kWide},
      {{"models.multiblock.mir_pls"}, Scaled::kY, 1, kWide},
      {{"models.multiblock.o2pls"}, Scaled::kX, 0, kWide},
      {{"models.multiblock.o2pls"}, Scaled::kY, 1, kWide},
      {{"models.multiblock.so_pls", {blocks2}}, Scaled::kX, 0, kWide},
      {{"models.multiblock.so_pls", {blocks2}}, Scaled::kY, 1, kWide},
      {{"models.multiblock.rosa"}, Scaled::kX, 0, kWide},
      {{"models.multiblock.rosa"}, Scaled::kY, 1, kWide},
      {{"models.multiblock.on_pls", {ints("n_unique_per_block", {1, 1})}}, Scaled::kX, 1, kWide},
      {{"models.multiblock.on_pls", {ints("n_unique_per_block", {1, 1})}}, Scaled::kX, 1, {1, -10}, true},
      // Classifiers: probabilities and labels do not move.
      {{"models.classification.pls_lda"}, Scaled::kX, 0, kWide},
      {{"models.classification.pls_logistic"}, Scaled::kX, 0, kWide},
      {{"models.classification.pls_qda"}, Scaled::kX, 0, kWide},
      // Procedures: PRESS is a squared error in y.
      {{"diagnostics.approximate_press"}, Scaled::kY, 2, kWide, false, "press_per_component"},
      // Variable selection: the selected columns do not move.
      {{"selection.vip_spa", {{"top_k", 5}}}, Scaled::kX, 0, {1, 23, 30}, true},
      {{"selection.variable_select", {{"top_k", 5}}}, Scaled::kX, 0, {1, 23, 30}, true},
      {{"selection.variable_select", {{"top_k", 5}}}, Scaled::kX, 0, kWide},
      {{"selection.cars"}, Scaled::kX, 0, kWide},
      {{"selection.cars"}, Scaled::kY, 0, kWide},
      {{"selection.spa", {{"top_k", 4}}}, Scaled::kX, 0, kWide},
      {{"selection.t2", {units_rows::list("alpha_thresholds", {0.05, 0.2})}}, Scaled::kX, 0, kWide},
      {{"selection.wvc", {{"top_k", 5}}}, Scaled::kY, 0, kWide},
      {{"selection.wvc", {{"top_k", 5}}}, Scaled::kX, 0, kWide},
      {{"selection.bve", {{"n_steps", 5}}}, Scaled::kY, 0, kWide},
      // ZAD operator selections and calibration.
      {{"zad_pop.calibration"}, Scaled::kX, 0, kWide},
      {{"zad_pop.calibration"}, Scaled::kY, 1, kWide},
      {{"zad_pop.operator_pls_stack"}, Scaled::kX, 0, kWide},
      {{"zad_pop.zad_chain_ridge_pls"}, Scaled::kY, 1, kWide},
      {{"zad_pop.zad_pls"}, Scaled::kX, 0, {1, -27}, true},
      {{"zad_pop.robust_hpo"}, Scaled::kY, 1, {1, -27}, true},
  };
}

std::string name_of(const Case& c) {
  std::string name = c.run.method_id;
  name += c.scaled == Scaled::kX ? " X" : " y";
  if (c.run.n_train) name += " (" + std::to_string(c.run.n_train) + " rows)";
  if (c.large) name += " (large set)";
  return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

class Units : public ::testing::TestWithParam<Case> {};

TEST_P(Units, AnswerInTheDataUnits) {
  const Case& c = GetParam();
  const units_rows::Data& data = c.large ? units_rows::large_set() : units_rows::small_set();
  qmx_context_s ctx;
  const units_rows::Outcome base = units_rows::run(&ctx, c.run, data, 1.0, 1.0);
  ASSERT_EQ(base.status, 0) << base.message;
  for (const int k : c.exponents) {
    const double factor = std::ldexp(1.0, k);
    const bool on_x = c.scaled == Scaled::kX;
    const units_rows::Outcome got = units_rows::run(&ctx, c.run, data, on_x ? factor : 1.0, on_x ? 1.0 : factor);
    ASSERT_EQ(got.status, 0) << "at 2^" << k << ": " << got.message;
    ASSERT_EQ(got.parts.size(), base.parts.size());
    for (size_t i = 0; i < base.parts.size(); ++i) {
      const units_rows::Part& b = base.parts[i];
      const units_rows::Part& g = got.parts[i];
      if (b.discrete) {
        EXPECT_EQ(g.values, b.values) << b.name << " at 2^" << k;
      } else if (!c.part || b.name == c.part) {
        EXPECT_LE(units_rows::relative_deviation(b.values, g.values, factor, c.degree), 1e-9)
            << b.name << " at 2^" << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Units, ::testing::ValuesIn(cases()), [](const ::testing::TestParamInfo<Case>& info) {
  return param_names::test_name(name_of(info.param) + "_" + std::to_string(info.index));
});

}  // namespace
