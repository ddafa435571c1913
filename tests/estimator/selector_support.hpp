// What the selector and sample-filter tests share: fitting a registered estimator by id on
// X with a target and fold ids, and reading back its selection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "estimator_support.hpp"
#include "virazo/estimator.h"
#include "virazo/method_result.h"

namespace selector_test {

using estimator_test::EstimatorPtr;
using estimator_test::rowmajor;

struct Data {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<double> X;
  std::vector<double> y;  // rows x y_cols
  int64_t y_cols = 1;
  std::vector<int64_t> fold_ids;  // empty: none
};

inline qmx_status_t fit(qmx_context_s* ctx, qmx_estimator_s* est, const Data& d, bool with_y = true) {
  const qmx_matrix_view_t X = rowmajor(d.X.data(), d.rows, d.cols);
  const qmx_matrix_view_t y = rowmajor(d.y.data(), d.rows, d.y_cols);
  qmx_fit_inputs_v1_t in = estimator_test::inputs_for(&X);
  if (with_y) in.y = &y;
  if (!d.fold_ids.empty()) {
    in.fold_ids = d.fold_ids.data();
    in.n_fold_ids = static_cast<int64_t>(d.fold_ids.size());
  }
  return qmx_estimator_fit(ctx, est, &in);
}

inline std::vector<int64_t> selected(const qmx_estimator_s* est) {
  int64_t count = 0;
  EXPECT_EQ(qmx_estimator_selected_indices(est, nullptr, 0, &count), QMX_STATUS_OK);
  std::vector<int64_t> out(static_cast<size_t>(count));
  EXPECT_EQ(qmx_estimator_selected_indices(est, out.data(), count, &count), QMX_STATUS_OK);
  return out;
}

// One cell of X, or of the one-column y, that is not finite, and what a fit answers to it.
struct NonFiniteCase {
  const char* what;
  const char* method_id;
  estimator_test::Settings settings;
  bool in_y;
  double value;
  const char* message;  // the refusal's text; null when the fit succeeds
};

// Fits the method on `clean` with the case's value at (row, col) of X or at row `row` of y:
// 1 with the message, or 0 without one. A refused fit leaves nothing behind: a new estimator
// stays unfitted, and one fitted on `clean` still answers `observe` as before.
template <class Observe>
void expect_non_finite_fit(const NonFiniteCase& c, const Data& clean, int64_t row, int64_t col, Observe observe) {
  SCOPED_TRACE(c.what);
  Data bad = clean;
  (c.in_y ? bad.y[static_cast<size_t>(row)] : bad.X[static_cast<size_t>(row * clean.cols + col)]) = c.value;
  const qmx_status_t status = c.message != nullptr ? QMX_STATUS_INVALID_ARGUMENT : QMX_STATUS_OK;

  const EstimatorPtr fresh = estimator_test::make_estimator(c.method_id, c.settings);
  qmx_context_s ctx;
  EXPECT_EQ(fit(&ctx, fresh.get(), bad), status);
  EXPECT_STREQ(ctx.error, c.message != nullptr ? c.message : "");
  int32_t is_fitted = -1;
  ASSERT_EQ(qmx_estimator_is_fitted(fresh.get(), &is_fitted), QMX_STATUS_OK);
  EXPECT_EQ(is_fitted, c.message != nullptr ? 0 : 1);

  const EstimatorPtr refit = estimator_test::make_estimator(c.method_id, c.settings);
  ASSERT_EQ(fit(&ctx, refit.get(), clean), QMX_STATUS_OK) << ctx.error;
  const auto before = observe(refit.get());
  EXPECT_EQ(fit(&ctx, refit.get(), bad), status);
  if (c.message != nullptr) {
    EXPECT_EQ(observe(refit.get()), before);
  }
}

// export_size, then export_to_buffer into exactly that many bytes.
inline std::vector<uint8_t> export_bytes(const qmx_estimator_s* est) {
  qmx_context_s ctx;
  uint64_t size = 0;
  EXPECT_EQ(qmx_estimator_export_size(&ctx, est, 0, &size), QMX_STATUS_OK) << ctx.error;
  std::vector<uint8_t> bytes(size);
  uint64_t written = 0;
  EXPECT_EQ(qmx_estimator_export_to_buffer(&ctx, est, 0, bytes.data(), size, &written), QMX_STATUS_OK) << ctx.error;
  return bytes;
}

inline EstimatorPtr import_bytes(const std::vector<uint8_t>& bytes) {
  qmx_context_s ctx;
  qmx_estimator_s* est = nullptr;
  EXPECT_EQ(qmx_estimator_import_from_buffer(&ctx, bytes.data(), bytes.size(), &est), QMX_STATUS_OK) << ctx.error;
  return EstimatorPtr(est);
}

}  // namespace selector_test
