// Helpers shared by the coefficient-stability, UVE and EMCUVE tests: plans from training
// lists, views over the reference data, float-exact copies for the type tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fixtures/uve_r.hpp"
#include "fixtures/uve_refs.hpp"
#include "selection/selection_test_support.hpp"

namespace uve_test {

using namespace selection_test;

// One fold per training list (as listed, repeats kept); each fold tests the rows its list
// leaves out. Coefficient stability reads only the training lists.
inline ValidationPlan plan_from_train_lists(const int64_t* rows, int folds, int train, int64_t n) {
  ValidationPlan plan;
  plan.n_samples = n;
  for (int f = 0; f < folds; ++f) {
    ValidationFold fold;
    fold.train.assign(rows + f * train, rows + (f + 1) * train);
    for (int64_t i = 0; i < n; ++i) {
      if (std::find(fold.train.begin(), fold.train.end(), i) == fold.train.end()) fold.test.push_back(i);
    }
    plan.folds.push_back(std::move(fold));
  }
  return plan;
}

// The scikit-learn reference set of gen_uve_refs.py with its five Monte-Carlo folds.
struct StabilityReference {
  qmx_matrix_view_t X = rowmajor(uve_refs::kX, uve_refs::kN, uve_refs::kP);
  qmx_matrix_view_t Y = rowmajor(uve_refs::kY, uve_refs::kN, uve_refs::kQ);
  // The first target alone: a view with row stride 2 over the same array.
  qmx_matrix_view_t y0 = qmx_matrix_view_t{const_cast<double*>(uve_refs::kY), uve_refs::kN, 1, uve_refs::kQ, 1,
                                           QMX_DTYPE_F64, 0};
  ValidationPlan plan = plan_from_train_lists(uve_refs::kTrainRows, uve_refs::kFolds, uve_refs::kTrain, uve_refs::kN);
};

// The R set of gen_uve_r.R: 24 rows, 6 features, four folds of 18 training rows.
struct RReference {
  qmx_matrix_view_t X = rowmajor(uve_r::kX, uve_r::kN, uve_r::kP);
  qmx_matrix_view_t y = rowmajor(uve_r::kY, uve_r::kN, 1);
  ValidationPlan plan = kfold(uve_r::kN, uve_r::kResamples);
};

inline Config r_exact(int n_components) {
  Config config;
  config.n_components = n_components;
  config.rng_kind = 2;
  return config;
}

// Values rounded to float, held as doubles: F32 views of them read the same numbers.
inline std::vector<double> float_exact(const double* src, size_t count) {
  std::vector<double> out(src, src + count);
  for (double& v : out) v = static_cast<double>(static_cast<float>(v));
  return out;
}

}  // namespace uve_test
