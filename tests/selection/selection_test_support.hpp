// Shared pieces of the selection tests: plans from fold ids, views over the reference data
// and over hand-made layouts, and a fitted model for the importance tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/validation_plan.hpp"
#include "fixtures/selection_refs.hpp"
#include "models/fits.hpp"
#include "models/pls_test_support.hpp"

namespace selection_test {

using pls_test::rowmajor;
using qmx::core::Config;
using qmx::core::Context;
using qmx::core::Model;
using qmx::core::ModelHolder;
using qmx::core::ValidationFold;
using qmx::core::ValidationPlan;

// One fold per fold id: test rows ascending, training rows the rest ascending (the order
// scikit-learn's splitters hand to cross_val_predict).
inline ValidationPlan plan_from_fold_ids(const int64_t* fold_of, int64_t n, int folds) {
  Context ctx;
  ValidationPlan plan;
  EXPECT_EQ(qmx::core::make_external_folds_validation_plan(ctx, n, fold_of, folds, plan), QMX_STATUS_OK) << ctx.error;
  return plan;
}

// k contiguous folds over n rows.
inline ValidationPlan kfold(int64_t n, int k) {
  Context ctx;
  ValidationPlan plan;
  EXPECT_EQ(qmx::core::make_kfold_validation_plan(ctx, n, k, plan), QMX_STATUS_OK) << ctx.error;
  return plan;
}

// The reference data set of gen_selection_refs.py with its five folds.
struct Reference {
  qmx_matrix_view_t X = rowmajor(selection_refs::kX, selection_refs::kN, selection_refs::kP);
  qmx_matrix_view_t Y = rowmajor(selection_refs::kY, selection_refs::kN, 1);
  ValidationPlan plan = plan_from_fold_ids(selection_refs::kFoldOf, selection_refs::kN, selection_refs::kFolds);
};

// The configuration the references use: PLS regression by NIPALS, everything scaled.
inline Config nipals(int n_components, int store_scores = 0) {
  return pls_test::make_config(QMX_SOLVER_NIPALS, n_components, store_scores);
}

// A valid CARS or SCARS request over 10 rows and 6 columns, for tables that spoil it in
// one place.
struct Request {
  pls_test::Data data = pls_test::make_data(10, 6, 1, 5);
  qmx_matrix_view_t X = data.x_view();
  qmx_matrix_view_t Y = data.y_view();
  ValidationPlan plan = kfold(10, 5);
  Config config = nipals(2);
  int n_iterations = 3;
  int min_features = 2;
  double sample_fraction = 0.5;
};

// A column-major F64 copy of a row-major matrix, with its view.
struct ColumnMajor {
  std::vector<double> data;
  qmx_matrix_view_t view{};
  ColumnMajor(const double* rowmajor_data, int64_t rows, int64_t cols) : data(static_cast<size_t>(rows * cols)) {
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) data[j * rows + i] = rowmajor_data[i * cols + j];
    }
    view = qmx_matrix_view_t{data.data(), rows, cols, 1, rows, QMX_DTYPE_F64, 0};
  }
};

// An F32 row-major copy, with its view.
struct Float32 {
  std::vector<float> data;
  qmx_matrix_view_t view{};
  Float32(const double* src, int64_t rows, int64_t cols) : data(src, src + rows * cols) {
    view = qmx_matrix_view_t{data.data(), rows, cols, cols, 1, QMX_DTYPE_F32, 0};
  }
};

// A view of the given shape over a dummy element: enough for checks that never read data.
inline qmx_matrix_view_t unread_view(int64_t rows, int64_t cols) {
  static double dummy = 0.0;
  return qmx_matrix_view_t{&dummy, rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

}  // namespace selection_test
